// The fuzz target of the signing service's JSON: the input read as a sign
// request's body and as a string array. What the reader takes, written by
// the service's writer, reads back to the same values; so do the strings
// of an array. A broken invariant traps, both under libFuzzer and in the
// corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "browser/ScsJson.h"

namespace fuzz {

inline void ScsJsonRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void ScsJsonFuzzOne(const uint8_t* data, size_t size, Random&) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  ScsJsonMember members[6] = {{"version"}, {"selector"}, {"content"}, {"contentType"}, {"issuers"}, {"akis"}};
  if (ScsParseJsonObject(input.data(), static_cast<u32>(input.size()), members, 6)) {
    ScsJsonMember written[6];
    u32 count = 0;
    for (const ScsJsonMember& m : members) {
      if (!m.present) continue;
      ScsJsonRequire(m.value.size() <= size);
      written[count] = m;
      // Arrays and objects go back as they were read; the rest as strings.
      written[count].raw = m.nested;
      ++count;
    }
    const std::string text = ScsBuildJsonObject(written, count);
    ScsJsonMember again[6] = {{"version"}, {"selector"}, {"content"}, {"contentType"}, {"issuers"}, {"akis"}};
    ScsJsonRequire(ScsParseJsonObject(text.data(), static_cast<u32>(text.size()), again, 6));
    for (u32 i = 0; i < 6; ++i) {
      ScsJsonRequire(again[i].present == members[i].present && again[i].isNull == members[i].isNull &&
                     again[i].nested == members[i].nested);
      // A bare number or literal keeps its text; a string its bytes.
      ScsJsonRequire(again[i].value == members[i].value);
    }
  }
  std::vector<std::string> items;
  if (ScsParseJsonStringArray(input, &items)) {
    std::vector<std::string> back;
    const std::string array = items.empty() ? "[]" : ScsBuildJsonArray(items);
    ScsJsonRequire(ScsParseJsonStringArray(array, &back) && back == items);
  } else {
    ScsJsonRequire(items.empty());
  }
}

}  // namespace fuzz
