// vemox-passport-sim: the ePassport file-layout simulator (PassportSim)
// behind one virtual reader of the test pcscd, driven from standard input
// (the commands of SimHost, and this one of the card's own).
//
//   vemox-passport-sim [--port PORT]
//
//   atr                     "ok HEX": the chip's ATR, for the name the
//                           configuration gives it
#include <cstdio>
#include <string>

#include "sim/PassportSim.h"
#include "sim/SimHost.h"

int main(int argc, char** argv) {
  SimHost::Options options;
  if (!SimHost::ParseOptions(argc, argv, {}, &options, [](const std::string&, const char*) { return false; })) return 2;
  PassportSim card;
  SimHost host(&card, [](const std::string& command, std::istringstream&, std::string* reply) {
    if (command != "atr") return false;
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (const auto b : PassportSim::DefaultAtr()) {
      hex += kHex[b >> 4];
      hex += kHex[b & 0x0F];
    }
    *reply = "ok " + hex;
    return true;
  });
  return host.Run(options.port);
}
