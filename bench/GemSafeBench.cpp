// A whole use of the simulated GemSAFE V1 card through the real pcscd and
// its vpcd reader, vemox.so beside OpenSC's opensc-pkcs11.so on the same
// card in the same run: each operation starts at C_Initialize, waits for
// the token, reads every certificate the token offers, logs in with the
// user PIN and makes one signature (RSA-1024 PKCS#1 v1.5 over a SHA-1
// DigestInfo, the longest input OpenSC's gemsafeV1 driver signs) with the
// key of the card's certificate, and ends with C_Finalize. Beside the time,
// "apdus" counts the commands the card answered per operation. The run
// ends with both modules' figures, the ratios vemox / OpenSC (below 1:
// vemox takes less), and the commands of one operation of each module
// counted by instruction byte.
//
// The card's ATR is one that SetCOS Xpresso cards share: vemox is told the
// card by an ATR assignment. pcscd is one per machine: the program uses the
// test pcscd when one runs in VEMOX_PCSC_DIR, and otherwise starts its own
// (as root) for the run.
#include <string>
#include <vector>

#include "CardUseBench.h"
#include "sim/GemSafeSim.h"

namespace {

using Bytes = std::vector<u8>;

// A DigestInfo of SHA-1 over a digest of 20 bytes 5A.
const Bytes kDigestInfo = [] {
  Bytes out = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  out.resize(out.size() + 20, 0x5A);
  return out;
}();

std::string AtrText() {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (u8 b : GemSafeSim::DefaultAtr()) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  GemSafeSim card;
  // vemox: the ATR assignment. OpenSC: its gemsafeV1 driver.
  CardUseBench bench("GemSafeBench", &card,
                     {"vemox-gemsafebench", "gemsafeV1", "[ATR]\n1=" + AtrText() + ",GemXpresso\n"}, "123456",
                     CKM_RSA_PKCS, kDigestInfo, 0);
  return bench.Run(argc, argv, [&](std::vector<Bytes>* certificates) {
    certificates->front() = card.Certificate();
    return !certificates->front().empty();
  });
}
