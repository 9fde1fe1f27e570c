// A whole use of the simulated IDPrime MD card (its minidriver file system,
// one issued RSA-2048 key with its compressed certificate in container 0)
// through the real pcscd and its vpcd reader, vemox.so beside OpenSC's
// opensc-pkcs11.so on the same card in the same run: each operation starts
// at C_Initialize, waits for the token, reads every certificate the token
// offers, logs in with PIN 1 and makes one signature (SHA256-RSA-PKCS, the
// module hashing) with the key of the issued certificate, and ends with
// C_Finalize. Beside the time, "apdus" counts the commands the card
// answered per operation. The run ends with both modules' figures and the
// ratios vemox / OpenSC (below 1: vemox takes less), and the commands of
// one operation of each module counted by instruction byte.
//
// The card is an IDPrime MD 830-revB as its issuer leaves it. pcscd is one
// per machine: the
// program uses the test pcscd when one runs in VEMOX_PCSC_DIR, and
// otherwise starts its own (as root) for the run. vemox's state and
// OpenSC's configuration live in a private folder in /tmp; both modules see
// only the benchmark's reader.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CardUseBench.h"
#include "sim/IdPrimeSim.h"

namespace {

using Bytes = std::vector<u8>;

constexpr const char* kPin = "123456";
// vemox's settings take the card's secure-messaging master key by ATR.
constexpr const char* kAtrText = "3B7F96000080318065B084565110120FFE829000";

// As the simulator host makes it: PIN 1 and PIN 2 123456, the test
// master key, the issued key in container 0.
bool MakeCard(IdPrimeSim* card, Bytes* userCertificate) {
  card->SetPin(0x11, kPin, "");
  card->SetPin(0x83, kPin, "");
  Bytes master;
  for (u8 i = 0; i < 16; ++i) master.push_back(static_cast<u8>(0x40 + i));
  card->SetMasterKey(master);
  card->SetChaining(true);
  char name[] = "/tmp/vemox-primemdbench-cert-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return false;
  close(fd);
  const bool ok = card->IssueMd830(name);
  std::ifstream in(name, std::ios::binary);
  userCertificate->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::filesystem::remove(name);
  return ok && !userCertificate->empty();
}

}  // namespace

int main(int argc, char** argv) {
  IdPrimeSim card{IdPrimeSim::Md830Atr()};
  // vemox: the card's secure-messaging key besides. OpenSC: its idprime
  // driver. The signed message: 1000 bytes 5A.
  CardUseBench bench(
      "PrimeMdBench", &card,
      {"vemox-primemdbench", "idprime",
       std::string("[SmartCard Keys]\n1=clear,404142434445464748494A4B4C4D4E4F ") + kAtrText + "\n"},
      kPin, CKM_SHA256_RSA_PKCS, Bytes(1000, 0x5A), 256);
  return bench.Run(argc, argv,
                   [&](std::vector<Bytes>* certificates) { return MakeCard(&card, &certificates->front()); });
}
