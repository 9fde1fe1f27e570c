// vemox-gemsafe-sim: the GemSAFE simulator (GemSafeSim) behind one virtual
// reader of the test pcscd, driven from standard input (the commands of
// SimHost, and this one of the card's own).
//
//   vemox-gemsafe-sim [--port PORT] [--cert FILE] [--public-key]
//
// PIN 123456; --cert writes the certificate there (DER); --public-key puts
// the key descriptor in the public object list.
//
//   tries                   "ok N": the PIN's remaining tries
#include <cstdio>
#include <string>

#include "sim/GemSafeSim.h"
#include "sim/SimHost.h"

int main(int argc, char** argv) {
  SimHost::Options options;
  std::string cert;
  bool publicKey = false;
  const auto option = [&](const std::string& name, const char* value) {
    if (name == "--public-key") {
      publicKey = true;
    } else if (name == "--cert" && value) {
      cert = value;
    } else {
      return false;
    }
    return true;
  };
  if (!SimHost::ParseOptions(argc, argv, {"--public-key"}, &options, option)) return 2;
  GemSafeSim card(!publicKey);
  if (!cert.empty() && !card.WriteCertificate(cert)) {
    std::printf("error the certificate could not be written\n");
    return 1;
  }
  SimHost host(&card, [&card](const std::string& command, std::istringstream&, std::string* reply) {
    if (command != "tries") return false;
    *reply = "ok " + std::to_string(card.Tries());
    return true;
  });
  return host.Run(options.port);
}
