// Whole uses of the simulated EstEID 3.5 card through the real pcscd and
// its vpcd reader, vemox.so beside OpenSC's opensc-pkcs11.so on the same
// card in the same run: each operation starts at C_Initialize, waits for
// the token, reads every certificate the token offers, logs in with PIN1,
// finds the authentication key and ends with C_Finalize;
// "InitializeListSign" also makes one signature with it (RSA PKCS#1 v1.5
// over a SHA-256 DigestInfo). OpenSC 0.23's mcrd driver lists the card's
// RSA keys but offers no signature mechanism for them, so the signing use
// is vemox's alone and "InitializeListLogin" is the one both do. Beside
// the time, "apdus" counts the commands the card answered per operation.
// The run ends with both modules' figures, the ratios vemox / OpenSC
// (below 1: vemox takes less), and the commands of one operation of each
// module counted by instruction byte.
//
// pcscd is one per machine: the program uses the test pcscd when one runs
// in VEMOX_PCSC_DIR, and otherwise starts its own (as root) for the run.
#include <vector>

#include "CardUseBench.h"
#include "sim/EstEidSim.h"

int main(int argc, char** argv) {
  EstEidSim card(EstEidSim::Generation::V35);
  // OpenSC: its mcrd driver.
  CardUse login{"InitializeListLogin", CKM_RSA_PKCS, {}, 0, {}};
  CardUse sign{"InitializeListSign", CKM_RSA_PKCS, CardUseBench::Sha256DigestInfo(), 0, {}};
  sign.openSc = false;
  CardUseBench bench("EstEidBench", &card, {"vemox-esteidbench", "mcrd", ""}, "1234", {login, sign});
  return bench.Run(argc, argv, [&](std::vector<CardUseBench::Bytes>* certificates) {
    for (CardUseBench::Bytes& certificate : *certificates)
      certificate = card.Certificate(EstEidSim::Key::Authentication);
    return !certificates->front().empty();
  });
}
