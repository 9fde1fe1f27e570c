// A whole use of the simulated CardOS 4.3 PKCS#15 card (its keys as key
// objects by reference) through the real pcscd and its vpcd reader,
// vemox.so beside OpenSC's opensc-pkcs11.so on the same card in the same
// run: each operation starts at C_Initialize, waits for the token, reads
// every certificate the token offers, logs in with the user PIN and makes
// one signature (RSA-1024 PKCS#1 v1.5 over a SHA-256 DigestInfo) with the
// key of the user's certificate, and ends with C_Finalize. Beside the time,
// "apdus" counts the commands the card answered per operation. The run
// ends with both modules' figures, the ratios vemox / OpenSC (below 1:
// vemox takes less), and the commands of one operation of each module
// counted by instruction byte.
//
// pcscd is one per machine: the program uses the test pcscd when one runs
// in VEMOX_PCSC_DIR, and otherwise starts its own (as root) for the run.
#include <vector>

#include "CardUseBench.h"
#include "sim/Pkcs15Sim.h"
#include "sim/Pkcs15SimProvision.h"

int main(int argc, char** argv) {
  Pkcs15Sim card(Pkcs15Sim::Mode::CardOs43);
  // OpenSC: its cardos driver.
  CardUseBench bench("CardOsBench", &card, {"vemox-cardosbench", "cardos", ""}, "123456", CKM_RSA_PKCS,
                     CardUseBench::Sha256DigestInfo(), 0);
  return bench.Run(argc, argv, [&](std::vector<CardUseBench::Bytes>* certificates) {
    Pkcs15SimOptions options;
    options.keysByReference = true;
    if (!ProvisionPkcs15Sim(&card, options)) return false;
    const SimFile* cert = card.Files().Find(std::vector<u16>{kPkcs15SimApplication, 0x4331});
    if (cert) certificates->front() = cert->content;
    return true;
  });
}
