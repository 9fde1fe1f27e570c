// A whole use of the simulated CosmopolIC PKCS#15 card through the real
// pcscd and its vpcd reader, by vemox.so alone: OpenSC 0.23 has no driver
// for the card. Each operation starts at C_Initialize, waits for the token,
// reads every certificate the token offers, logs in with the user PIN and
// makes one signature (RSA-1024 PKCS#1 v1.5 over a SHA-256 DigestInfo)
// with the key of the user's certificate, and ends with C_Finalize. Beside
// the time, "apdus" counts the commands the card answered per operation;
// the run ends with the commands of one operation counted by instruction
// byte.
//
// pcscd is one per machine: the program uses the test pcscd when one runs
// in VEMOX_PCSC_DIR, and otherwise starts its own (as root) for the run.
#include <vector>

#include "CardUseBench.h"
#include "sim/Pkcs15Sim.h"
#include "sim/Pkcs15SimProvision.h"

int main(int argc, char** argv) {
  Pkcs15Sim card(Pkcs15Sim::Mode::CosmopolIC);
  CardUseBench bench("CosmopolicBench", &card, {"vemox-cosmopolicbench", "", ""}, "123456", CKM_RSA_PKCS,
                     CardUseBench::Sha256DigestInfo(), 0);
  return bench.Run(argc, argv, [&](std::vector<CardUseBench::Bytes>* certificates) {
    Pkcs15SimOptions options;
    options.layout = Pkcs15SimLayout::CosmopolIC;
    if (!ProvisionPkcs15Sim(&card, options)) return false;
    const SimFile* cert = card.Files().Find(std::vector<u16>{kPkcs15SimApplication, 0x4331});
    if (cert) certificates->front() = cert->content;
    return !certificates->front().empty();
  });
}
