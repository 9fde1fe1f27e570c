// A whole use of the simulated IAS ECC card (the Gemalto model, its keys as
// key objects by reference) through the real pcscd and its vpcd reader,
// vemox.so beside OpenSC's opensc-pkcs11.so on the same card in the same
// run: each operation starts at C_Initialize, waits for the token, reads
// every certificate the token offers, logs in with the user PIN and makes
// one signature (RSA-1024 PKCS#1 v1.5 over a SHA-256 DigestInfo, which the
// card signs by INTERNAL AUTHENTICATE) with the key of the user's
// certificate, and ends with C_Finalize. Beside the time, "apdus" counts
// the commands the card answered per operation. The run ends with both
// modules' figures, the ratios vemox / OpenSC (below 1: vemox takes less),
// and the commands of one operation of each module counted by instruction
// byte.
//
// pcscd is one per machine: the program uses the test pcscd when one runs
// in VEMOX_PCSC_DIR, and otherwise starts its own (as root) for the run.
#include <vector>

#include "CardUseBench.h"
#include "sim/IasEccSim.h"
#include "sim/Pkcs15SimProvision.h"

int main(int argc, char** argv) {
  IasEccSim card(IasEccSim::AtrOf("3B7F9600000031B8644070141073940180829000"), IasEccSim::Model::Gemalto);
  // OpenSC: its iasecc driver.
  CardUseBench bench("IasEccBench", &card, {"vemox-iasecc-bench", "iasecc", ""}, "123456", CKM_RSA_PKCS,
                     CardUseBench::Sha256DigestInfo(), 0);
  return bench.Run(argc, argv, [&](std::vector<CardUseBench::Bytes>* certificates) {
    if (!card.IssuePkcs15("123456", "12345678", "")) return false;
    certificates->front() = card.FileContent({kPkcs15SimApplication, 0x4331});
    return !certificates->front().empty();
  });
}
