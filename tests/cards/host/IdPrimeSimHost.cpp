// vemox-idprime-sim: the IDPrime simulator (IdPrimeSim) with its minidriver
// file system behind one virtual reader of the test pcscd, driven from
// standard input (the commands of SimHost, and these of the card's own).
//
//   vemox-idprime-sim [--port PORT] [--pin PIN] [--sis] [--idprime930]
//
// PIN 1 (reference 0x11) and PIN 2 (0x83) both take PIN; --sis makes the
// card an IDPrime SIS card (minor version 21, with a key map). Secure
// messaging takes the test DES master key 404142...4F. --idprime930 gives
// the card the ATR of an IDPrime 930, which OpenSC's idprime driver also
// takes.
//
//   file FID                "ok HEX": the content of the file (hex FID)
//   listed DIR NAME         "ok FID": the file list's entry, 0 when none
#include <cstdio>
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
  bool idprime930 = false;
  const auto option = [&](const std::string& name, const char*) {
    if (name == "--sis") {
      sis = true;
    } else if (name == "--idprime930") {
      idprime930 = true;
    } else {
      return false;
    }
    return true;
  };
  if (!SimHost::ParseOptions(argc, argv, {"--sis", "--idprime930"}, &options, option)) return 2;
  const std::vector<u8> atr930 = {0x3B, 0x7F, 0x96, 0x00, 0x00, 0x80, 0x31, 0x80, 0x65, 0xB0,
                                  0x84, 0x61, 0x60, 0xFB, 0x12, 0x0F, 0xFD, 0x82, 0x90, 0x00};
  IdPrimeSim card(idprime930 ? atr930 : IdPrimeSim::MdAtr());
  card.SetVersionText(sis ? "v4.21" : "v4.51");
  card.SetPin(0x11, options.pin, options.puk);
  card.SetPin(0x83, options.pin, options.puk);
  std::vector<u8> master;
  for (u8 i = 0; i < 16; ++i) master.push_back(static_cast<u8>(0x40 + i));
  card.SetMasterKey(master);
  card.SetChaining(true);
  card.InstallMinidriver();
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
