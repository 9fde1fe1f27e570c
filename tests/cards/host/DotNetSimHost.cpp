// vemox-dotnet-sim: the .NET card simulator (DotNetSim) with its minidriver
// file system behind one virtual reader of the test pcscd, driven from
// standard input (the commands of SimHost, and these of the card's own).
//
//   vemox-dotnet-sim [--port PORT] [--certs DIR]
//
// User PIN 1234, role-4 PIN 5678, administrator key 24 zero bytes; the
// exchange key of container 0 and the signature key of container 1, each
// with its certificate; --certs writes those (kxc00.der, ksc01.der).
//
//   tries ROLE              "ok N": the remaining tries of the card role
//   pin ROLE                "ok TEXT": the role's PIN now
//   containers              "ok N": the key containers in use
//   file PATH               "ok HEX" of the card file (backslashes as in the card), "error" when missing
//   files                   "ok NAME ..." of every card file
#include <cstdio>
#include <string>

#include "sim/DotNetSim.h"
#include "sim/DotNetSimProvision.h"
#include "sim/SimHost.h"

namespace {

bool WriteFile(const std::string& path, const DotNetSim::Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::string HexText(const DotNetSim::Bytes& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (u8 b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  SimHost::Options options;
  std::string certs;
  const auto option = [&](const std::string& name, const char* value) {
    if (name == "--certs" && value) {
      certs = value;
      return true;
    }
    return false;
  };
  if (!SimHost::ParseOptions(argc, argv, {}, &options, option)) return 2;
  DotNetSim card;
  DotNetSimProvision(&card, DotNetSimStandardKeys());
  if (!certs.empty() && (!WriteFile(certs + "/kxc00.der", card.File("mscp\\kxc00")) ||
                         !WriteFile(certs + "/ksc01.der", card.File("mscp\\ksc01")))) {
    std::printf("error the certificates could not be written\n");
    return 1;
  }
  SimHost host(&card, [&card](const std::string& command, std::istringstream& words, std::string* reply) {
    std::string argument;
    words >> argument;
    const u8 role = static_cast<u8>(std::strtoul(argument.c_str(), nullptr, 10));
    if (command == "tries") {
      *reply = "ok " + std::to_string(card.Tries(role));
    } else if (command == "pin") {
      const DotNetSim::Bytes pin = card.Pin(role);
      *reply = "ok " + std::string(pin.begin(), pin.end());
    } else if (command == "containers") {
      *reply = "ok " + std::to_string(card.ContainerCount());
    } else if (command == "file") {
      *reply = card.HasFile(argument) ? "ok " + HexText(card.File(argument)) : "error no such file";
    } else if (command == "files") {
      std::string names;
      for (const std::string& name : card.FileNames()) names += " " + name;
      *reply = "ok" + names;
    } else {
      return false;
    }
    return true;
  });
  return host.Run(options.port);
}
