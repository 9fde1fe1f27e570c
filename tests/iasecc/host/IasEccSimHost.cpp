// vemox-iasecc-sim: the IAS ECC card simulator behind one virtual reader of
// the test pcscd, driven from standard input (the commands of SimHost, and
// these of the card's own), for checks with OpenSC's tools.
//
//   vemox-iasecc-sim [--port PORT] [--atr HEX] [--pin PIN] [--puk PUK] [--certs DIR]
//
// The card (the Gemalto row's ATR unless given) carries EF.ATR/INFO 2F01
// and the PKCS#15 application of Pkcs15SimProvision as its files, user
// PIN 1 with its PUK 3, and the application's RSA keys as key objects by
// reference (1 for PIN 1, 2 for PIN 2), their certificates in DIR.
//
//   file PATH               "ok HEX": the content of the file (PATH the hex
//                           file ids below the master file)
//   sent INS                "ok P1P2 ...": each command with that
//                           instruction (hex) since the last "clear"
//   clear                   forgets the commands received so far
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/IasEccSim.h"
#include "sim/SimHost.h"

namespace {

using Bytes = std::vector<u8>;

std::string ToHex(const Bytes& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (u8 b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

u8 Byte(const std::string& text) { return static_cast<u8>(std::strtoul(text.c_str(), nullptr, 16)); }

std::vector<u16> Path(const std::string& text) {
  std::vector<u16> path;
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    path.push_back(static_cast<u16>(std::strtoul(text.substr(i, 4).c_str(), nullptr, 16)));
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  SimHost::Options common;
  common.pin = "1234";
  std::string atr = "3B7F9600000031B8644070141073940180829000";
  std::string certFolder;
  const auto option = [&](const std::string& name, const char* value) {
    if (name == "--certs") {
      certFolder = value;
      return true;
    }
    if (name != "--atr") return false;
    atr = value;
    return true;
  };
  if (!SimHost::ParseOptions(argc, argv, {}, &common, option)) return 2;
  const bool gemalto = atr.rfind("3B7F", 0) == 0;
  IasEccSim card(IasEccSim::AtrOf(atr.c_str()), gemalto ? IasEccSim::Model::Gemalto : IasEccSim::Model::Oberthur);
  if (!card.IssuePkcs15(common.pin, common.puk, certFolder)) {
    std::printf("error the card could not be made\n");
    return 1;
  }
  SimHost host(&card, [&](const std::string& command, std::istringstream& words, std::string* reply) {
    std::string argument;
    words >> argument;
    if (command == "file") {
      const Bytes content = card.FileContent(Path(argument));
      *reply = card.HasFile(Path(argument)) ? "ok " + ToHex(content) : "error no file " + argument;
    } else if (command == "sent") {
      const u8 ins = Byte(argument);
      std::string list;
      for (const Bytes& apdu : card.Received()) {
        if (apdu.size() >= 4 && apdu[1] == ins) list += " " + ToHex({apdu[2], apdu[3]});
      }
      *reply = "ok" + list;
    } else if (command == "clear") {
      card.ClearReceived();
      *reply = "ok";
    } else {
      return false;
    }
    return true;
  });
  return host.Run(common.port);
}
