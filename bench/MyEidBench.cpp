// A whole use of the simulated MyEID card, personalised by OpenSC's
// pkcs15-init as its issuer would (the PKCS#15 application, the user PIN,
// an RSA-2048 key made on the card and a certificate for it), through the
// real pcscd and its vpcd reader, vemox.so beside OpenSC's
// opensc-pkcs11.so on the same card in the same run: each operation starts
// at C_Initialize, waits for the token, reads every certificate the token
// offers, logs in with the user PIN and makes one signature (PKCS#1 v1.5
// over a SHA-256 DigestInfo) with the key of the certificate, and ends
// with C_Finalize. Beside the time, "apdus" counts the commands the card
// answered per operation. The run ends with both modules' figures, the
// ratios vemox / OpenSC (below 1: vemox takes less), and the commands of
// one operation of each module counted by instruction byte.
//
// pcscd is one per machine: the program uses the test pcscd when one runs
// in VEMOX_PCSC_DIR, and otherwise starts its own (as root) for the run.
// pkcs15-init, pkcs15-tool and openssl must be installed.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CardUseBench.h"
#include "sim/MyEidSim.h"

namespace {

using Bytes = std::vector<u8>;

// pkcs15-init's steps, then the certificate: an authority of its own
// certifies the public key the card made.
bool Personalise(const std::string& reader, Bytes* certificate) {
  char folder[] = "/tmp/vemox-myeidbench-init-XXXXXX";
  if (!mkdtemp(folder)) return false;
  const std::string dir = folder;
  const std::string r = " --reader '" + reader + "' ";
  const std::string init = "pkcs15-init" + r;
  const std::string script =
      "set -e; cd '" + dir + "'; exec >init.log 2>&1\n"
      // pcscd may not have seen the card yet.
      "for i in $(seq 40); do opensc-tool" + r + "--atr >/dev/null 2>&1 && break; sleep 0.5; done\n" + init +
      "--create-pkcs15 --so-pin 87654321 --so-puk 12345678 --pin 1234 --puk 11223344 --label vemox-MyEID\n" +
      init + "--store-pin --auth-id 01 --label User-PIN --pin 1234 --puk 11223344 --so-pin 87654321\n" + init +
      "--generate-key rsa/2048 --auth-id 01 --id 45 --label RSA-key --pin 1234 --so-pin 87654321\n"
      "pkcs15-tool" +
      r + "--read-public-key 45 -o key.pem\n" +
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj '/CN=vemox MyEID authority' -days 2 "
      "-out ca.pem\n"
      "openssl x509 -new -subj '/CN=vemox MyEID' -days 2 -CA ca.pem -CAkey ca.key -force_pubkey key.pem "
      "-out cert.pem\n" +
      init + "--store-certificate cert.pem --id 45 --label Certificate --pin 1234 --so-pin 87654321\n" + init +
      "--finalize --so-pin 87654321\n"
      "openssl x509 -in cert.pem -outform DER -out cert.der\n";
  std::ofstream(dir + "/init.sh") << script;
  const bool ok = std::system(("sh '" + dir + "/init.sh'").c_str()) == 0;
  if (ok) {
    std::ifstream in(dir + "/cert.der", std::ios::binary);
    certificate->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    std::ifstream log(dir + "/init.log");
    std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
  }
  std::filesystem::remove_all(dir);
  return ok && !certificate->empty();
}

}  // namespace

int main(int argc, char** argv) {
  MyEidSim card;
  // OpenSC: its myeid driver.
  CardUseBench bench("MyEidBench", &card, {"vemox-myeidbench", "myeid", ""}, "1234", CKM_RSA_PKCS,
                     CardUseBench::Sha256DigestInfo(), 0);
  bench.PersonaliseInReader([](const std::string& reader, std::vector<Bytes>* certificates) {
    return Personalise(reader, &certificates->front());
  });
  return bench.Run(argc, argv, [](std::vector<Bytes>*) { return true; });
}
