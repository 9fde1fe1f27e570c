// vemox-testcard-sim: the simulated test card (TestCardSim) behind one
// virtual reader of the test pcscd, driven from standard input (the
// commands of SimHost, and these of the card's own).
//
//   vemox-testcard-sim [--port PORT] [--serial N] [--pin PIN] [--puk PUK]
//
//   tries                   "ok N": the PIN's remaining tries
//   signatures              "ok N": signatures made so far
#include <cstdlib>
#include <string>

#include "sim/SimHost.h"
#include "sim/TestCardSim.h"

int main(int argc, char** argv) {
  SimHost::Options options;
  u32 serial = 1;
  const bool parsed =
      SimHost::ParseOptions(argc, argv, {}, &options, [&](const std::string& name, const char* value) {
        if (name != "--serial") return false;
        serial = static_cast<u32>(std::strtoul(value, nullptr, 10));
        return true;
      });
  if (!parsed) return 2;

  TestCardSim card(serial, options.pin, options.puk);
  SimHost host(&card, [&card](const std::string& command, std::istringstream&, std::string* reply) {
    if (command == "tries") {
      *reply = "ok " + std::to_string(card.PinTries());
    } else if (command == "signatures") {
      *reply = "ok " + std::to_string(card.SignatureCount());
    } else {
      return false;
    }
    return true;
  });
  return host.Run(options.port);
}
