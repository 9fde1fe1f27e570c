// vemox-myeid-sim: the MyEID simulator (MyEidSim) behind one virtual reader
// of the test pcscd, driven from standard input (the commands of SimHost,
// and these of the card's own). The card starts blank, as a MyEID card
// leaves the factory.
//
//   vemox-myeid-sim [--port PORT]
//
//   activated               "ok yes" or "ok no": the applet is operational
//   tries REF               "ok N": the remaining tries of PIN reference REF
//   dump DIR                writes every transparent file to DIR, named by
//                           its path of file ids in hex (3F0050154401.bin)
//   key PATH                "ok yes" or "ok no": the key file at PATH (hex
//                           ids below the MF) holds a key
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sim/MyEidSim.h"
#include "sim/SimHost.h"

namespace {

std::vector<u16> ParsePath(const std::string& hex) {
  std::vector<u16> path;
  for (size_t i = 0; i + 4 <= hex.size(); i += 4) {
    path.push_back(static_cast<u16>(std::strtoul(hex.substr(i, 4).c_str(), nullptr, 16)));
  }
  return path;
}

bool Dump(MyEidSim& card, const SimFile* file, const std::string& name, const std::string& folder, int* count) {
  for (const auto& child : file->children) {
    char id[8];
    std::snprintf(id, sizeof id, "%04X", child->id);
    const std::string childName = name + id;
    if (child->dedicated) {
      if (!Dump(card, child.get(), childName, folder, count)) return false;
      continue;
    }
    if (card.HasKey(ParsePath(childName.substr(4)))) continue;
    std::ofstream out(folder + "/" + childName + ".bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(child->content.data()), static_cast<std::streamsize>(child->content.size()));
    if (!out) return false;
    ++*count;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  SimHost::Options options;
  if (!SimHost::ParseOptions(argc, argv, {}, &options, [](const std::string&, const char*) { return false; })) {
    return 2;
  }
  MyEidSim card(MyEidSim::Mode::MyEid);
  SimHost host(&card, [&card](const std::string& command, std::istringstream& words, std::string* reply) {
    std::string argument;
    words >> argument;
    if (command == "activated") {
      *reply = card.Activated() ? "ok yes" : "ok no";
    } else if (command == "tries") {
      *reply = "ok " + std::to_string(card.PinTries(static_cast<u8>(std::strtoul(argument.c_str(), nullptr, 10))));
    } else if (command == "key") {
      *reply = card.HasKey(ParsePath(argument)) ? "ok yes" : "ok no";
    } else if (command == "dump") {
      int count = 0;
      if (argument.empty() || !Dump(card, card.Files().Find({}), "3F00", argument, &count)) {
        *reply = "error the files could not be written";
      } else {
        *reply = "ok " + std::to_string(count);
      }
    } else {
      return false;
    }
    return true;
  });
  return host.Run(options.port);
}
