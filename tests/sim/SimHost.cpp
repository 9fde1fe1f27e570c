#include "sim/SimHost.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "sim/CardSim.h"
#include "sim/SimReader.h"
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

bool SimHost::ParseOptions(int argc, char** argv, std::initializer_list<const char*> flags, Options* common,
                           const Option& option) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    bool flag = false;
    for (const char* f : flags) flag = flag || name == f;
    if (!flag && i + 1 >= argc) {
      std::fprintf(stderr, "%s: %s needs a value\n", argv[0], name.c_str());
      return false;
    }
    const char* value = flag ? nullptr : argv[++i];
    if (name == "--port" && value) {
      common->port = static_cast<u16>(std::strtoul(value, nullptr, 10));
    } else if (name == "--pin" && value) {
      common->pin = value;
    } else if (name == "--puk" && value) {
      common->puk = value;
    } else if (!option(name, value)) {
      std::fprintf(stderr, "%s: unknown option %s\n", argv[0], name.c_str());
      return false;
    }
  }
  return true;
}

SimHost::SimHost(CardSim* card, CardCommand cardCommand)
    : card_(card), cardCommand_(std::move(cardCommand)) {}

std::string SimHost::Answer(const std::string& command, std::istringstream& words) {
  if (command == "hostile") {
    std::string word;
    u32 count = 1;
    words >> word >> count;
    CardSim::Hostile mode;
    if (!ParseMode(word, &mode)) return "error unknown mode '" + word + "'";
    card_->SetHostile(mode, count ? count : 1);
    return "ok";
  }
  if (command == "status") {
    std::string word;
    u32 n = 0;
    while (words >> word) {
      card_->InjectStatus({static_cast<u16>(std::strtoul(word.c_str(), nullptr, 16))});
      ++n;
    }
    return n ? "ok" : "error no status word";
  }
  if (command == "trap") {
    std::string ins;
    std::string what;
    u32 count = 1;
    words >> ins >> what >> count;
    CardSim::Hostile mode = CardSim::Hostile::None;
    const u16 sw = static_cast<u16>(std::strtoul(what.c_str(), nullptr, 16));
    if (ins.empty() || (!ParseMode(what, &mode) && sw == 0)) return "error usage: trap INS MODE|SW";
    card_->ArmOnInstruction(static_cast<u8>(std::strtoul(ins.c_str(), nullptr, 16)), mode, sw,
                            count ? count : 1);
    return "ok";
  }
  if (command == "commands") return "ok " + std::to_string(card_->CommandCount());
  std::string reply;
  if (cardCommand_ && cardCommand_(command, words, &reply)) return reply;
  return "error unknown command '" + command + "'";
}

int SimHost::Run(u16 port) {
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
  VpcdClient client(card_, port);
  Say("ready " + std::to_string(port) + "\t" + name);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command.empty()) continue;
    if (command == "quit") break;
    if (command == "insert") {
      // A link the card dropped itself is closed before the new one.
      if (!client.IsConnected()) client.Remove();
      Say(client.Insert() ? "ok" : "error no vpcd on port " + std::to_string(port));
    } else if (command == "remove") {
      client.Remove();
      Say("ok");
    } else if (command == "connected") {
      Say(client.IsConnected() ? "ok yes" : "ok no");
    } else {
      Say(Answer(command, words));
    }
  }
  client.Remove();
  Say("ok bye");
  return 0;
}
