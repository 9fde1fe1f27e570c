// The fuzz target of the JSON pieces of the native-messaging wrapper: the
// input passed over as a value and decoded as a string token from each
// quote, into its own buffer and in place alike, and encoded back. A decoded
// token encodes to a token that decodes to the same bytes; a value or token
// never ends beyond the input; in-place decoding gives what decoding into
// another buffer gives. A broken invariant traps, both under libFuzzer and
// in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "core/Encoding.h"
#include "core/JsonText.h"

namespace fuzz {

inline void JsonRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline bool JsonDecodeAll(const std::string& token, std::string* out) {
  const char* at = token.data();
  out->assign(token.size(), '\0');
  u32 length = 0;
  if (!JsonDecodeString(&at, token.data() + token.size(), out->data(), &length)) return false;
  out->resize(length);
  return at == token.data() + token.size();
}

inline void JsonFuzzOne(const uint8_t* data, size_t size, Random& random) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const char* begin = input.data();
  const char* end = begin + input.size();

  const char* at = begin;
  if (JsonSkipValue(&at, end)) JsonRequire(at > begin && at <= end);

  // Every quote (up to a bound) as the start of a string token.
  u32 tried = 0;
  for (size_t quote = input.find('"'); quote != std::string::npos && tried < 16;
       quote = input.find('"', quote + 1), ++tried) {
    const char* token = begin + quote;
    std::vector<char> out(size, '\0');
    u32 length = 0;
    const char* after = token;
    if (!JsonDecodeString(&after, end, out.data(), &length)) {
      JsonRequire(after == token);
      continue;
    }
    JsonRequire(after > token && after <= end && length <= static_cast<u32>(after - token));
    const std::string decoded(out.data(), length);
    // In place, the text written to the front of the buffer.
    std::string buffer = input;
    const char* place = buffer.data() + quote;
    u32 placed = 0;
    const u32 front = random.Below(static_cast<u32>(quote) + 1);
    JsonRequire(JsonDecodeString(&place, buffer.data() + buffer.size(), buffer.data() + front, &placed));
    JsonRequire(std::string(buffer.data() + front, placed) == decoded);
    // Encoded and decoded again: the same bytes.
    std::string back;
    JsonRequire(JsonDecodeAll(JsonEncodeString(decoded), &back) && back == decoded);
  }

  // Any bytes encode to a token that decodes; UTF-8 comes back as it was.
  std::string back;
  JsonRequire(JsonDecodeAll(JsonEncodeString(input), &back));
  bool utf8 = true;
  for (size_t i = 0; i < input.size() && utf8;) {
    const u32 n = Utf8SequenceLength(input.data() + i, static_cast<u32>(input.size() - i));
    utf8 = n != 0;
    i += n;
  }
  if (utf8) JsonRequire(back == input);
}

}  // namespace fuzz
