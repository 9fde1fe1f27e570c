// vemox-tpmvsc-sim: the reader of a TPM virtual smart card, as the system
// plugs one in for each card its manager made: a vpcd reader of the test
// pcscd whose card answers with the instance's ATR (the card's own
// minidriver does the work, no APDU reaches it). Driven from standard
// input with the commands of SimHost and:
//
//   atr HEX               the ATR of the next insertion
//   device ID READER      records READER as the device instance ID in the
//                         state root's device map (ID "-": withdrawn)
#include <string>

#include "core/ContextLifetime.h"
#include "platform/TpmVscManager.h"
#include "sim/CardSim.h"
#include "sim/SimHost.h"

namespace {

std::vector<u8> Unhex(const std::string& text) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  SimHost::Options options;
  if (!SimHost::ParseOptions(argc, argv, {}, &options, [](const std::string&, const char*) { return false; })) return 2;
  CardSim card;
  SimHost host(&card, [&card](const std::string& command, std::istringstream& words, std::string* reply) {
    if (command == "device") {
      std::string id, reader;
      words >> id;
      std::getline(words >> std::ws, reader);
      // The registry's hives lie under the state root of the process context.
      ContextEnsure(false);
      const bool ok = PlatformSetReaderDevice(reader.c_str(), id == "-" ? "" : id.c_str());
      *reply = ok ? "ok" : "error the device map was not written";
      return true;
    }
    if (command != "atr") return false;
    std::string hex;
    words >> hex;
    const std::vector<u8> atr = Unhex(hex);
    if (atr.size() < 2 || atr.size() > 33) {
      *reply = "error bad ATR";
    } else {
      card.SetAtr(atr);
      *reply = "ok";
    }
    return true;
  });
  return host.Run(options.port);
}
