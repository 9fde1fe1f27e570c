// vemox-piv-sim: the PIV simulator (PivSim) behind one virtual reader of
// the test pcscd, driven from standard input (the commands of SimHost, and
// these of the card's own).
//
//   vemox-piv-sim [--port PORT] [--yubikey] [--certs DIR] [--free REF] [--nonrepudiation REF]
//                 [--pin PIN] [--puk PUK]
//
// The card is made at start: PIN 123456 and PUK 12345678 unless given, the
// published factory management key (3DES), RSA-2048 keys in 9A and 9D and
// P-256 keys in 9C, 9E and 82, each with a certificate, and the data
// objects of PivSimProvision. --certs writes the certificates (9a.der ...
// 9e.der, 82.der) and their authority's (ca.der) there.
// --free leaves the key reference REF (hex) empty; --nonrepudiation adds
// that usage to the certificate of REF. --yubikey gives the
// card a YubiKey's ATR (and its commands).
//
//   tries                   "ok N": the PIN's remaining tries
//   puk-tries               "ok N": the PUK's remaining tries
//   key REF                 "ok yes" or "ok no": a key is in the reference (hex)
//   pubkey REF              "ok HEX": the key's public part (RSA modulus, or
//                           the EC point X||Y)
//   object TAG              "ok HEX": the data object's content, "ok" when absent
//   mgmkey HEX              "ok yes" when HEX is the card's management key
//                           now, else "ok no"
//   resets                  "ok N": resets to the factory state so far
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimHost.h"

namespace {

using Bytes = std::vector<u8>;

Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<u8>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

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
  bool yubikey = false;
  std::string certs;
  u8 freeReference = 0;
  u8 nonRepudiationReference = 0;
  const auto option = [&](const std::string& name, const char* value) {
    if (name == "--yubikey") {
      yubikey = true;
    } else if (name == "--certs") {
      certs = value;
    } else if (name == "--free") {
      freeReference = static_cast<u8>(std::strtoul(value, nullptr, 16));
    } else if (name == "--nonrepudiation") {
      nonRepudiationReference = static_cast<u8>(std::strtoul(value, nullptr, 16));
    } else {
      return false;
    }
    return true;
  };
  const bool parsed = SimHost::ParseOptions(argc, argv, {"--yubikey"}, &options, option);
  if (!parsed) return 2;

  PivSim card(yubikey ? PivSim::YubiKeyAtr() : PivSim::PivAtr());
  card.SetPin(options.pin);
  card.SetPuk(options.puk);
  if (!ProvisionPivSim(&card, certs, freeReference, nonRepudiationReference)) {
    std::printf("error the card could not be made\n");
    return 1;
  }
  SimHost host(&card, [&card](const std::string& command, std::istringstream& words, std::string* reply) {
    std::string argument;
    words >> argument;
    if (command == "tries") {
      *reply = "ok " + std::to_string(card.PinTries());
    } else if (command == "puk-tries") {
      *reply = "ok " + std::to_string(card.PukTries());
    } else if (command == "key") {
      *reply = card.HasKey(static_cast<u8>(std::strtoul(argument.c_str(), nullptr, 16))) ? "ok yes" : "ok no";
    } else if (command == "pubkey") {
      const Bytes key = card.PublicKey(static_cast<u8>(std::strtoul(argument.c_str(), nullptr, 16)));
      *reply = key.empty() ? "error no key" : "ok " + ToHex(key);
    } else if (command == "object") {
      const Bytes content = card.Object(static_cast<u32>(std::strtoul(argument.c_str(), nullptr, 16)));
      *reply = content.empty() ? "ok" : "ok " + ToHex(content);
    } else if (command == "mgmkey") {
      *reply = card.ManagementKey() == Hex(argument) ? "ok yes" : "ok no";
    } else if (command == "resets") {
      *reply = "ok " + std::to_string(card.ResetCount());
    } else {
      return false;
    }
    return true;
  });
  return host.Run(options.port);
}
