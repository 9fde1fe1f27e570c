// A whole use of the simulated .NET card (its minidriver file system)
// through the real pcscd and its vpcd reader, by vemox.so alone: OpenSC
// 0.23 has no driver for the card. Each operation starts at C_Initialize,
// waits for the token, reads every certificate the token offers, logs in
// with the user PIN and makes one signature (RSA-1024 PKCS#1 v1.5 over a
// SHA-256 DigestInfo) with the key of the exchange certificate, and ends
// with C_Finalize. Beside the time, "apdus" counts the commands the card
// answered per operation; the run ends with the commands of one operation
// counted by instruction byte.
//
// pcscd is one per machine: the program uses the test pcscd when one runs
// in VEMOX_PCSC_DIR, and otherwise starts its own (as root) for the run.
#include <vector>

#include "CardUseBench.h"
#include "sim/DotNetSim.h"
#include "sim/DotNetSimProvision.h"

int main(int argc, char** argv) {
  DotNetSim card;
  CardUseBench bench("DotNetBench", &card, {"vemox-dotnetbench", "", ""}, "1234", CKM_RSA_PKCS,
                     CardUseBench::Sha256DigestInfo(), 0);
  return bench.Run(argc, argv, [&](std::vector<CardUseBench::Bytes>* certificates) {
    DotNetSimProvision(&card, DotNetSimStandardKeys());
    certificates->front() = card.File("mscp\\kxc00");
    return !certificates->front().empty();
  });
}
