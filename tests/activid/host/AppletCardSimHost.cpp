// vemox-appletcard-sim: the ActivIdentity or the Buypass simulator behind one
// virtual reader of the test pcscd, driven from standard input (the
// commands of SimHost, and these of the card's own).
//
//   vemox-appletcard-sim --card activid|buypass [--port PORT] [--no-counter] [--certs DIR]
//
// ActivIdentity: user PIN 12345678, PKI applet 0 (2048 bits) holds a key
// with identifier 01, its certificate ("ActivId Test") and public key; the
// other seven are empty; --no-counter leaves the counter object out.
// Buypass: pockets 0 UPINO, 1 BID PIN, 2 UPINC, 3 UPINO, all empty; PINs
// 1111 (UPINO), 5555 (BID PIN), 2222 (UPINC); status file and EF(DIR) of
// version 5. --certs writes the ActivIdentity certificate (activid.der)
// there.
//
//   counter                 ActivIdentity: "ok HEX" the counter object, "ok" when none
//   key N                   "ok yes" or "ok no": a key is in applet or pocket N
//   keypub N                "ok HEX": the key's SubjectPublicKeyInfo
//   state P                 Buypass: "ok N" the pocket's state
//   file ID                 Buypass: "ok HEX" the file (hex ID)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim/ActivIdSim.h"
#include "sim/ActivIdSimIssue.h"
#include "sim/BuypassSim.h"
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

}  // namespace

int main(int argc, char** argv) {
  SimHost::Options options;
  std::string kind;
  std::string certs;
  bool counter = true;
  const auto option = [&](const std::string& name, const char* value) {
    if (name == "--card") {
      kind = value;
    } else if (name == "--no-counter") {
      counter = false;
    } else if (name == "--certs") {
      certs = value;
    } else {
      return false;
    }
    return true;
  };
  if (!SimHost::ParseOptions(argc, argv, {"--no-counter"}, &options, option)) return 2;

  if (kind == "activid") {
    ActivIdSim card;
    const Bytes certificate = ActivIdSimIssue(&card, counter);
    if (certificate.empty()) {
      std::printf("error the card could not be made\n");
      return 1;
    }
    if (!certs.empty()) {
      std::ofstream out(certs + "/activid.der", std::ios::binary);
      out.write(reinterpret_cast<const char*>(certificate.data()),
                static_cast<std::streamsize>(certificate.size()));
    }
    SimHost host(&card, [&card](const std::string& command, std::istringstream& words, std::string* reply) {
      std::string argument;
      words >> argument;
      const u8 n = static_cast<u8>(std::strtoul(argument.c_str(), nullptr, 16));
      if (command == "counter") {
        Bytes value;
        *reply =
            card.TagValue(ActivIdSim::DataContainerAid(0x82), 0x471100, &value) ? "ok " + ToHex(value) : "ok";
      } else if (command == "key") {
        *reply = card.HasKey(n) ? "ok yes" : "ok no";
      } else if (command == "keypub") {
        *reply = card.HasKey(n) ? "ok " + ToHex(card.Key(n)->PublicKeyInfo()) : "error no key";
      } else {
        return false;
      }
      return true;
    });
    return host.Run(options.port);
  }
  if (kind == "buypass") {
    BuypassSim card;
    card.AddTokenContent({1, 4, 2, 1});
    card.SetPin(0x80, "1111");
    card.SetPin(0x82, "5555");
    card.SetPin(0x81, "2222");
    SimHost host(&card, [&card](const std::string& command, std::istringstream& words, std::string* reply) {
      std::string argument;
      words >> argument;
      const unsigned long n = std::strtoul(argument.c_str(), nullptr, 16);
      if (command == "key") {
        *reply = card.Key(static_cast<u8>(n)) ? "ok yes" : "ok no";
      } else if (command == "keypub") {
        const ActivIdSimKey* key = card.Key(static_cast<u8>(n));
        *reply = key ? "ok " + ToHex(key->PublicKeyInfo()) : "error no key";
      } else if (command == "state") {
        *reply = "ok " + std::to_string(card.PocketState(static_cast<u8>(n)));
      } else if (command == "file") {
        *reply = "ok " + ToHex(card.File(static_cast<u16>(n)));
      } else {
        return false;
      }
      return true;
    });
    return host.Run(options.port);
  }
  std::printf("error --card activid or --card buypass\n");
  return 2;
}
