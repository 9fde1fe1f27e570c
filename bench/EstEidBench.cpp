// A whole use of the simulated EstEID 3.5 card through the real pcscd and
// its vpcd reader, vemox.so beside OpenSC's opensc-pkcs11.so on the same
// card in the same run: each operation starts at C_Initialize, waits for
// the token, reads every certificate the token offers, logs in with PIN1
// and makes one signature (RSA PKCS#1 v1.5 over a SHA-256 DigestInfo) with
// the authentication key, and ends with C_Finalize. Beside the time,
// "apdus" counts the commands the card answered per operation. The run
// ends with both modules' figures, the ratios vemox / OpenSC (below 1:
// vemox takes less), and the commands of one operation of each module
// counted by instruction byte.
//
// pcscd is one per machine: the program uses the test pcscd when one runs
// in VEMOX_PCSC_DIR, and otherwise starts its own (as root) for the run.
#include <vector>

#include "CardUseBench.h"
#include "sim/EstEidSim.h"

int main(int argc, char** argv) {
  EstEidSim card(EstEidSim::Generation::V35);
  // OpenSC: its mcrd driver.
  CardUseBench bench("EstEidBench", &card, {"vemox-esteidbench", "mcrd", ""}, "1234", CKM_RSA_PKCS,
                     CardUseBench::Sha256DigestInfo(), 0);
  return bench.Run(argc, argv, [&](std::vector<CardUseBench::Bytes>* certificates) {
    certificates->front() = card.Certificate(EstEidSim::Key::Authentication);
    return !certificates->front().empty();
  });
}
