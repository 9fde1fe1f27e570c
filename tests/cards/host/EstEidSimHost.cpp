// vemox-esteid-sim: the EstEID simulator (EstEidSim) behind one virtual
// reader of the test pcscd, driven from standard input (the commands of
// SimHost, and these of the card's own).
//
//   vemox-esteid-sim [--port PORT] [--generation 10|11|30|35] [--certs DIR]
//
// PIN1 1234, PIN2 12345 and PUK 12345678; --certs writes the two
// certificates there (auth.der, sign.der).
//
//   tries REF               "ok N": the remaining tries of PIN reference REF
//                           (1 PIN1, 2 PIN2, 0 PUK)
//   pin REF                 "ok VALUE": the PIN's value now
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/EstEidSim.h"
#include "sim/SimHost.h"

int main(int argc, char** argv) {
  SimHost::Options options;
  std::string certs;
  EstEidSim::Generation generation = EstEidSim::Generation::V35;
  const auto option = [&](const std::string& name, const char* value) {
    if (name == "--certs") {
      certs = value;
    } else if (name == "--generation") {
      const std::string g = value;
      if (g == "10") {
        generation = EstEidSim::Generation::V10;
      } else if (g == "11") {
        generation = EstEidSim::Generation::V11;
      } else if (g == "30") {
        generation = EstEidSim::Generation::V30;
      } else if (g == "35") {
        generation = EstEidSim::Generation::V35;
      } else {
        return false;
      }
    } else {
      return false;
    }
    return true;
  };
  if (!SimHost::ParseOptions(argc, argv, {}, &options, option)) return 2;

  EstEidSim card(generation);
  if (!certs.empty() && !card.WriteCertificates(certs)) {
    std::printf("error the certificates could not be written\n");
    return 1;
  }
  SimHost host(&card, [&card](const std::string& command, std::istringstream& words, std::string* reply) {
    std::string argument;
    words >> argument;
    const u8 reference = static_cast<u8>(std::strtoul(argument.c_str(), nullptr, 10));
    if (command == "tries") {
      *reply = "ok " + std::to_string(card.Tries(reference));
    } else if (command == "pin") {
      *reply = "ok " + card.PinValue(reference);
    } else {
      return false;
    }
    return true;
  });
  return host.Run(options.port);
}
