// vemox-idprime-sim: the IDPrime simulator (IdPrimeSim) with its minidriver
// file system behind one virtual reader of the test pcscd, driven from
// standard input (the commands of SimHost, and these of the card's own).
//
//   vemox-idprime-sim [--port PORT] [--pin PIN] [--sis] [--md830] [--provision FILE]
//
// PIN 1 (reference 0x11) and PIN 2 (0x83) both take PIN (zero-padded to 16
// bytes on an SIS card); --sis makes the card an IDPrime SIS card (minor
// version 21, with a key map). Secure messaging takes the test DES master
// key 404142...4F. --md830 makes the card an IDPrime MD 830-revB as its
// issuer leaves it: its ATR and applet version, and an issued key with its
// compressed certificate in container 0. --provision puts such a key into
// container 0 of the other cards too (under the reference of their
// applet); the certificate's DER goes to FILE.
//
//   file FID                "ok HEX": the content of the file (hex FID)
//   listed DIR NAME         "ok FID": the file list's entry, 0 when none
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/IdPrimeSim.h"
#include "sim/SimHost.h"

namespace {

std::string Hex(const std::vector<u8>& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (u8 b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  SimHost::Options options;
  bool sis = false;
  bool md830 = false;
  std::string provision;
  const auto option = [&](const std::string& name, const char* value) {
    if (name == "--provision" && value) {
      provision = value;
    } else if (name == "--sis") {
      sis = true;
    } else if (name == "--md830") {
      md830 = true;
    } else {
      return false;
    }
    return true;
  };
  if (!SimHost::ParseOptions(argc, argv, {"--sis", "--md830"}, &options, option)) return 2;
  IdPrimeSim card(md830 ? IdPrimeSim::Md830Atr() : IdPrimeSim::MdAtr());
  card.SetVersionText(sis ? "v4.21" : "v4.51");
  // An SIS card keeps its PINs zero-padded to 16 bytes, as hosts send them.
  std::string pin = options.pin;
  if (sis && pin.size() < 16) pin.resize(16, '\0');
  card.SetPin(0x11, pin, options.puk);
  card.SetPin(0x83, pin, options.puk);
  std::vector<u8> master;
  for (u8 i = 0; i < 16; ++i) master.push_back(static_cast<u8>(0x40 + i));
  card.SetMasterKey(master);
  card.SetChaining(true);
  bool made = true;
  if (md830) {
    made = card.IssueMd830(provision);
  } else {
    card.InstallMinidriver();
    // A v4.5x applet keeps container 0's key-exchange key under 0x10.
    if (!provision.empty()) made = card.ProvisionContainer(0, 0x10, "Vemox-0-issued", provision);
  }
  if (!made) {
    std::printf("error the container could not be provisioned\n");
    return 1;
  }
  SimHost host(&card, [&card](const std::string& command, std::istringstream& words, std::string* reply) {
    if (command == "file") {
      std::string fid;
      words >> fid;
      const u16 id = static_cast<u16>(std::stoul(fid, nullptr, 16));
      *reply = card.HasFile(id) ? "ok " + Hex(card.FileContent(id)) : "error no file";
      return true;
    }
    if (command == "listed") {
      std::string directory, name;
      words >> directory >> name;
      char text[8];
      std::snprintf(text, sizeof text, "%04X", card.ListedFile(directory, name));
      *reply = std::string("ok ") + text;
      return true;
    }
    return false;
  });
  return host.Run(options.port);
}
