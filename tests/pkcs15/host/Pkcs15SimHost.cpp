// vemox-pkcs15-sim: the PKCS#15 card simulator (Pkcs15Sim) behind one
// virtual reader of the test pcscd, driven from standard input (the
// commands of SimHost, and these of the card's own).
//
//   vemox-pkcs15-sim [--port PORT] [--cosmopolic] [--blank] [--setcos441] [--last-update]
//                    [--certs DIR] [--script FILE] [--pin PIN] [--puk PUK]
//
// The card is made at start as Pkcs15SimProvision makes it: a SetCOS 4.4
// card with two user PINs (PIN and PUK given, or 123456 and 12345678; the
// second 654321 and 87654321), an officer's PIN 11223344, a key and a
// certificate per user PIN and three data objects; --cosmopolic makes a
// CosmopolIC card, --blank a SetCOS card with its master file only;
// --setcos441 has the card answer with the ATR of a SetCOS 4.4.1 card as its
// maker delivers it (Pkcs15Sim::SetCos441Atr).
// --cardos43 and --cardos5 put the same image on a CardOS card, holding the
// maker's default administration key or, with --factory, none (nor any
// file); the CardOS 5 card also has a P-256 key (ec.der its certificate).
// --iso7816 puts the application under the ISO/IEC 7816-15 AID.
// --last-update has EF(TokenInfo) name a lastUpdate file. --certs writes
// the certificates (user.der, sign.der, ca.der) and the data objects'
// contents (public.bin, private.bin) there. --script writes the
// initialisation script that personalises the blank card to FILE.
//
//   tries REF               "ok N": the PIN's remaining tries (REF hex)
//   puk-tries REF           "ok N": the tries of the PIN's unblocking value
//   verified REF            "ok yes" or "ok no": the PIN is verified now
//   file PATH               "ok HEX": the content of the file (PATH the hex
//                           file ids below the master file), "error" when
//                           there is none
//   key PATH                "ok yes" or "ok no": a key is in the file
//   touch                   the card changes as another program would
//                           change it: the update-counter object's and the
//                           lastUpdate file's times move on; "ok TIME"
//   sent INS                "ok P2 ...": the P2 of each command with that
//                           instruction (hex) since the last "clear"
//   adminkey                "ok HEX" (CardOS): the administration key, or
//                           "ok factory"
//   refused                 "ok N" (CardOS): secured commands refused for
//                           their MAC
//   clear                   forgets the commands received so far
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "sim/Pkcs15Sim.h"
#include "sim/Pkcs15SimProvision.h"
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
  Pkcs15SimOptions options;
  std::string scriptFile;
  Pkcs15Sim::Mode mode = Pkcs15Sim::Mode::SetCos44;
  bool factory = false;
  bool plainSetCos = false;
  const auto option = [&](const std::string& name, const char* value) {
    if (name == "--cosmopolic") {
      options.layout = Pkcs15SimLayout::CosmopolIC;
    } else if (name == "--cardos43") {
      mode = Pkcs15Sim::Mode::CardOs43;
      options.keysByReference = true;
    } else if (name == "--cardos5") {
      mode = Pkcs15Sim::Mode::CardOs5;
      options.ecKey = true;
      options.keysByReference = true;
    } else if (name == "--factory") {
      factory = true;
    } else if (name == "--iso7816") {
      options.iso7816 = true;
    } else if (name == "--blank") {
      options.layout = Pkcs15SimLayout::Blank;
    } else if (name == "--setcos441") {
      plainSetCos = true;
    } else if (name == "--last-update") {
      options.lastUpdateFile = true;
    } else if (name == "--certs") {
      options.certFolder = value;
    } else if (name == "--script") {
      scriptFile = value;
    } else {
      return false;
    }
    return true;
  };
  if (!SimHost::ParseOptions(argc, argv, {"--cosmopolic", "--blank", "--last-update", "--cardos43", "--cardos5", "--factory", "--setcos441",
                                                 "--iso7816"},
                             &common, option))
    return 2;
  options.secrets.userPin = common.pin;
  options.secrets.userPuk = common.puk;

  if (!scriptFile.empty()) {
    std::ofstream(scriptFile) << Pkcs15SimInitScript(options.secrets, mode != Pkcs15Sim::Mode::SetCos44);
  }
  if (options.layout == Pkcs15SimLayout::CosmopolIC) mode = Pkcs15Sim::Mode::CosmopolIC;
  Pkcs15Sim card(mode);
  if (!ProvisionPkcs15Sim(&card, options)) {
    std::printf("error the card could not be made\n");
    return 1;
  }
  if (factory) card.SetFactoryState();
  if (plainSetCos) card.SetAtr(Pkcs15Sim::SetCos441Atr());
  u32 lastTouch = static_cast<u32>(std::time(nullptr));
  SimHost host(&card, [&](const std::string& command, std::istringstream& words, std::string* reply) {
    std::string argument;
    words >> argument;
    if (command == "tries") {
      *reply = "ok " + std::to_string(card.PinTries(Byte(argument)));
    } else if (command == "puk-tries") {
      *reply = "ok " + std::to_string(card.PukTries(Byte(argument)));
    } else if (command == "verified") {
      *reply = card.PinVerified(Byte(argument)) ? "ok yes" : "ok no";
    } else if (command == "file") {
      const SimFile* file = card.Files().Find(Path(argument));
      *reply = file && !file->dedicated ? "ok " + ToHex(file->content) : "error no file " + argument;
    } else if (command == "key") {
      *reply = card.HasKey(Path(argument)) ? "ok yes" : "ok no";
    } else if (command == "touch") {
      // At least a second later than the last change, so that the marks
      // differ even within one second.
      const u32 now = static_cast<u32>(std::time(nullptr));
      lastTouch = now > lastTouch ? now : lastTouch + 1;
      const std::vector<u16> counter = {kPkcs15SimApplication, kPkcs15SimUpdateCount};
      const std::vector<u16> lastUpdate = {kPkcs15SimApplication, kPkcs15SimLastUpdate};
      if (SimFile* file = card.Files().Find(counter)) {
        const Bytes old = file->content;
        const u32 pinTime = old.size() == 12
                                ? static_cast<u32>(old[8] << 24 | old[9] << 16 | old[10] << 8 | old[11])
                                : lastTouch;
        file->content = Pkcs15SimUpdateCountValue(lastTouch, pinTime);
      }
      if (SimFile* file = card.Files().Find(lastUpdate)) {
        file->content = Pkcs15SimLastUpdateValue(lastTouch, file->content.size());
      }
      *reply = "ok " + std::to_string(lastTouch);
    } else if (command == "sent") {
      const u8 ins = Byte(argument);
      std::string list;
      for (const Bytes& apdu : card.Received()) {
        if (apdu.size() >= 4 && apdu[1] == ins) list += " " + ToHex({apdu[3]});
      }
      *reply = "ok" + list;
    } else if (command == "adminkey") {
      *reply = card.InFactoryState() ? "ok factory" : "ok " + ToHex(card.AdminKey());
    } else if (command == "refused") {
      *reply = "ok " + std::to_string(card.RefusedMacs());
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
