#include "tokens/RtkTokenList.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/NumberText.h"

namespace {

std::atomic<const RtkFunctionList*> g_remoteTable{nullptr};

constexpr size_t kBytesPerToken = 274;
constexpr size_t kBytesPerCertificate = 17;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::string Hex(u32 value) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

std::string RtkFieldText(const u8* field, u32 width) {
  std::string text;
  for (u32 i = 0; i < width && field[i]; ++i) {
    const char c = static_cast<char>(field[i]);
    if (c != ',' && c != ';' && c != '|') text += c;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string RtkFormatTokenList(const RtkTokenList& list) {
  size_t room = 0;
  for (const RtkToken& token : list) room += kBytesPerToken + kBytesPerCertificate * token.certificates.size();
  std::string text;
  // Each part goes in whole or not at all, with room kept for the end.
  auto add = [&](const std::string& part) {
    if (text.size() + part.size() + 1 <= room) text += part;
  };
  for (size_t i = 0; i < list.size(); ++i) {
    const RtkToken& t = list[i];
    if (i) add("|");
    add(Hex(t.key) + "," + t.description);
    add(";" + t.label + "," + t.serial + "," + t.manufacturer + "," + t.model + "," + Hex(t.flags) + "," +
        Hex(t.versions));
    for (size_t c = 0; c < t.certificates.size(); ++c) add((c ? "," : ";") + t.certificates[c].name);
  }
  return text;
}

RtkTokenList ParseRtkTokenList(const char* text) {
  RtkTokenList list;
  if (!text || !*text) return list;
  for (const std::string& record : Split(text, '|')) {
    const size_t first = record.find(';');
    if (first == std::string::npos) continue;
    const size_t second = record.find(';', first + 1);
    if (second == std::string::npos) continue;
    const std::vector<std::string> head = Split(record.substr(0, first), ',');
    const std::vector<std::string> info = Split(record.substr(first + 1, second - first - 1), ',');
    if (head.size() < 2 || info.size() < 6) continue;
    RtkToken token;
    token.key = HexToNumber(head[0].c_str());
    token.description = head[1];
    token.label = info[0];
    token.serial = info[1];
    token.manufacturer = info[2];
    token.model = info[3];
    token.flags = HexToNumber(info[4].c_str());
    token.versions = HexToNumber(info[5].c_str());
    for (std::string& name : Split(record.substr(second + 1), ',')) token.certificates.push_back({name, ""});
    RtkToken* known = nullptr;
    for (RtkToken& each : list)
      if (each.key == token.key) known = &each;
    if (known) {
      for (RtkCertificate& c : token.certificates) known->certificates.push_back(std::move(c));
    } else {
      list.push_back(std::move(token));
    }
  }
  return list;
}

void TokenRegisterRemoteTokenTable(const RtkFunctionList* table) { g_remoteTable.store(table); }

const RtkFunctionList* TokenRemoteTokenTable() { return g_remoteTable.load(); }
