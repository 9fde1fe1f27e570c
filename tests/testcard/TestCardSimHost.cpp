// vemox-testcard-sim: the simulated test card (TestCardSim) behind one
// virtual reader of the test pcscd, driven line by line from standard input
// so that shell tests can insert, remove and mistreat the card.
//
//   vemox-testcard-sim [--port PORT] [--serial N] [--pin PIN] [--puk PUK]
//
// Without --port a free reader of the fixture is claimed (VEMOX_PCSC_DIR);
// its lock lasts as long as the program. The first line out is
// "ready PORT<TAB>READER NAME". Commands, each answered by one line that
// starts with "ok" or "error":
//   insert                  connect to the reader (the card goes in)
//   remove                  disconnect (the card goes out)
//   connected               "ok yes" or "ok no"
//   hostile MODE [COUNT]    MODE short, empty, long or disconnect: the next
//                           COUNT commands (default 1) get that answer
//   status SW...            the next commands get these status words (hex)
//   trap INS MODE|SW [COUNT]  the next COUNT commands (default 1) with
//                           instruction INS (hex) get the hostile answer or
//                           the status word
//   tries                   "ok N": the PIN's remaining tries
//   signatures              "ok N": signatures made so far
//   commands                "ok N": commands answered so far
//   quit                    remove the card and end (also at end of input)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "sim/SimReader.h"
#include "sim/TestCardSim.h"
#include "sim/VpcdClient.h"

namespace {

void Say(const std::string& line) { std::cout << line << std::endl; }

bool ParseMode(const std::string& word, CardSim::Hostile* mode) {
  if (word == "short") {
    *mode = CardSim::Hostile::ShortAnswer;
  } else if (word == "empty") {
    *mode = CardSim::Hostile::EmptyAnswer;
  } else if (word == "long") {
    *mode = CardSim::Hostile::LongAnswer;
  } else if (word == "disconnect") {
    *mode = CardSim::Hostile::Disconnect;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  u16 port = 0;
  u32 serial = 1;
  std::string pin = "123456";
  std::string puk = "12345678";
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s: %s needs a value\n", argv[0], option.c_str());
      return 2;
    }
    const char* value = argv[++i];
    if (option == "--port") {
      port = static_cast<u16>(std::strtoul(value, nullptr, 10));
    } else if (option == "--serial") {
      serial = static_cast<u32>(std::strtoul(value, nullptr, 10));
    } else if (option == "--pin") {
      pin = value;
    } else if (option == "--puk") {
      puk = value;
    } else {
      std::fprintf(stderr, "%s: unknown option %s\n", argv[0], option.c_str());
      return 2;
    }
  }

  SimReader reader;
  std::string name = "?";
  if (!port) {
    if (!reader.Claim()) {
      Say("error " + reader.Error());
      return 1;
    }
    port = reader.Port();
    name = reader.Name();
  }
  TestCardSim card(serial, pin, puk);
  VpcdClient client(&card, port);
  Say("ready " + std::to_string(port) + "\t" + name);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command.empty()) continue;
    if (command == "insert") {
      // A link the card dropped itself is closed before the new one.
      if (!client.IsConnected()) client.Remove();
      Say(client.Insert() ? "ok" : "error no vpcd on port " + std::to_string(port));
    } else if (command == "remove") {
      client.Remove();
      Say("ok");
    } else if (command == "connected") {
      Say(client.IsConnected() ? "ok yes" : "ok no");
    } else if (command == "hostile") {
      std::string word;
      u32 count = 1;
      words >> word >> count;
      CardSim::Hostile mode;
      if (!ParseMode(word, &mode)) {
        Say("error unknown mode '" + word + "'");
        continue;
      }
      card.SetHostile(mode, count ? count : 1);
      Say("ok");
    } else if (command == "status") {
      std::string word;
      u32 n = 0;
      while (words >> word) {
        card.InjectStatus({static_cast<u16>(std::strtoul(word.c_str(), nullptr, 16))});
        ++n;
      }
      Say(n ? "ok" : "error no status word");
    } else if (command == "trap") {
      std::string ins;
      std::string what;
      u32 count = 1;
      words >> ins >> what >> count;
      CardSim::Hostile mode = CardSim::Hostile::None;
      const u16 sw = static_cast<u16>(std::strtoul(what.c_str(), nullptr, 16));
      if (ins.empty() || (!ParseMode(what, &mode) && sw == 0)) {
        Say("error usage: trap INS MODE|SW");
        continue;
      }
      card.ArmOnInstruction(static_cast<u8>(std::strtoul(ins.c_str(), nullptr, 16)), mode, sw,
                            count ? count : 1);
      Say("ok");
    } else if (command == "tries") {
      Say("ok " + std::to_string(card.PinTries()));
    } else if (command == "signatures") {
      Say("ok " + std::to_string(card.SignatureCount()));
    } else if (command == "commands") {
      Say("ok " + std::to_string(card.CommandCount()));
    } else if (command == "quit") {
      break;
    } else {
      Say("error unknown command '" + command + "'");
    }
  }
  client.Remove();
  Say("ok bye");
  return 0;
}
