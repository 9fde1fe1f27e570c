// The configuration text parsers: the input as a configuration text in both
// modes, its model written back and read again (the second reading must
// give the same text: what the model writes, it reads), and as the text of
// a file source whose sections, keys and data entries are enumerated and
// changed, the changed text read back. A broken invariant traps, both
// under libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzDriver.h"
#include "core/ConfigFile.h"
#include "core/ConfigText.h"

namespace fuzz {

inline void ConfigRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// What a reader can see of a model: every named key's value as the lookup
// finds it, and the data entries. In structured mode the text before the
// first header is dropped, so keys of the unnamed section (which only a
// broken header line lets in) do not count there.
inline bool ConfigSameView(CConfigText& a, CConfigText& b, bool structured) {
  if (a.Data().size() != b.Data().size()) return false;
  for (const ConfigDataEntry& data : a.Data()) {
    const ConfigDataEntry* other = b.FindData(data.name);
    if (!other || other->bytes != data.bytes) return false;
  }
  for (const ConfigSection& section : a.Sections()) {
    if (structured && section.name.empty()) continue;
    for (const ConfigEntry& entry : section.entries) {
      if (entry.name.empty()) continue;
      bool foundA = false, foundB = false;
      const char* valueA = a.FindValue(section.name, entry.name, &foundA);
      const char* valueB = b.FindValue(section.name, entry.name, &foundB);
      if (foundA != foundB || (valueA == nullptr) != (valueB == nullptr)) return false;
      if (valueA && std::string_view(valueA) != valueB) return false;
    }
  }
  return true;
}

inline void ConfigCheckText(std::string_view text, bool structured) {
  CConfigText model;
  if (!model.Parse(text, structured)) return;
  for (const ConfigSection& section : model.Sections()) ConfigRequire(section.name.size() <= kConfigMaxName);
  // What the model writes reads back as the same view, and from then on
  // the text stays as it is (a key without a name, which no lookup finds,
  // may go at the first rewrite).
  const std::string written = model.Serialize();
  CConfigText again;
  ConfigRequire(again.Parse(written, structured));
  ConfigRequire(ConfigSameView(model, again, structured) && ConfigSameView(again, model, structured));
  const std::string rewritten = again.Serialize();
  CConfigText third;
  ConfigRequire(third.Parse(rewritten, structured) && third.Serialize() == rewritten);
  model.Sort();
  CConfigText sorted;
  ConfigRequire(sorted.Parse(model.Serialize(), structured));
}

inline void ConfigCheckFile(const uint8_t* data, size_t size, Random& random) {
  CConfigFile file;
  if (!file.Parse(reinterpret_cast<const char*>(data), static_cast<u32>(size), random.Coin())) return;
  u32 sections = 0;
  std::vector<std::string> names;
  for (u32 cursor = 0; const char* section = file.EnumSections(&cursor);) {
    ConfigRequire(++sections <= size + 1);
    names.emplace_back(section);
  }
  for (const std::string& section : names) {
    u32 keys = 0;
    const char* value = nullptr;
    for (u32 cursor = 0; const char* key = file.EnumKeys(section.c_str(), &value, &cursor);) {
      ConfigRequire(++keys <= size + 1);
      const char* again = nullptr;
      if (key[0] && file.GetValue(section.c_str(), key, &again)) ConfigRequire(again != nullptr);
    }
  }
  const u8* bytes = nullptr;
  u32 length = 0;
  for (u32 cursor = 0; const char* name = file.EnumData(&bytes, &length, &cursor);) {
    ConfigRequire(bytes != nullptr || length == 0);
    const u8* found = nullptr;
    u32 foundLength = 0;
    if (file.GetData(name, &found, &foundLength)) ConfigRequire(foundLength <= size);
  }
  // A change that the source takes reads back as made.
  const std::string section = names.empty() ? "Fuzz" : names[random.Below(static_cast<u32>(names.size()))];
  if (file.SetValue(section.c_str(), "FuzzKey", "fuzz value")) {
    const char* value = nullptr;
    ConfigRequire(file.GetValue(section.c_str(), "FuzzKey", &value) && std::string_view(value) == "fuzz value");
  }
  const u8 blob[] = {1, 2, 3, 0, 255};
  if (file.SetData("FuzzData", blob, sizeof blob)) {
    const u8* found = nullptr;
    u32 foundLength = 0;
    ConfigRequire(file.GetData("FuzzData", &found, &foundLength) && foundLength == sizeof blob);
  }
  if (random.Coin()) file.Delete(section.c_str(), random.Coin() ? "FuzzKey" : nullptr);
  if (random.Coin()) file.Sort();
  const char* text = nullptr;
  u32 textLength = 0;
  if (file.GetText(&text, &textLength)) {
    CConfigFile reread;
    ConfigRequire(reread.Parse(text, textLength, true) || textLength >= kConfigMaxText);
  }
}

inline void ConfigFuzzOne(const uint8_t* data, size_t size, Random& random) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ConfigCheckText(text, true);
  ConfigCheckText(text, false);
  ConfigCheckFile(data, size, random);
}

}  // namespace fuzz
