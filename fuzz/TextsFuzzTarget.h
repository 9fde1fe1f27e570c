// The text parsers of outside names and addresses: the input as a
// distinguished name whose attribute values are picked (a short name, a
// dotted identifier, a name from the input itself) into buffers of every
// size, and as percent-encoded and plain text, whose encoding decodes back
// to it. A broken invariant traps, both under libFuzzer and in the corpus
// replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "core/DnText.h"
#include "core/Encoding.h"

namespace fuzz {

inline void TextsRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void TextsCheckDn(const std::string& text, Random& random) {
  const char* names[] = {"CN", "O", "OU", "C", "E", "2.5.4.3", "1.2.840.113549.1.9.1", "SERIALNUMBER", ""};
  std::string chosen = names[random.Below(sizeof names / sizeof names[0])];
  if (random.Below(4) == 0 && !text.empty()) {
    const size_t at = random.Below(static_cast<u32>(text.size()));
    chosen = text.substr(at, random.Below(8));
  }
  const u32 size = random.Below(300);
  std::vector<char> buffer(size + 1, 'x');
  char* found = DnGetAttributeValues(text.c_str(), chosen.c_str(), buffer.data(), size);
  if (found) {
    TextsRequire(found == buffer.data() && size > 0 && std::strlen(found) < size);
  } else if (size > 0) {
    TextsRequire(buffer[0] == 0);
  }
  TextsRequire(buffer[size] == 'x');  // nothing written past the size
}

inline void TextsCheckUrl(const uint8_t* data, size_t size, const std::string& text, Random& random) {
  char* encoded = nullptr;
  const int length = UrlEncode(&encoded, data, static_cast<u32>(size));
  if (length >= 0 && encoded) {
    TextsRequire(static_cast<size_t>(length) == std::strlen(encoded));
    char* decoded = nullptr;
    const u32 back = UrlDecodeEx(&decoded, encoded, true);
    TextsRequire(decoded && back == size && (size == 0 || std::memcmp(decoded, data, size) == 0));
    std::free(decoded);
    const u32 room = random.Below(static_cast<u32>(length) + 8);
    std::vector<char> buffer(room + 1, 'x');
    const u32 copied = UrlEncodeTo(buffer.data(), room, data, static_cast<u32>(size));
    TextsRequire(copied == 0 || (copied == static_cast<u32>(length) && copied < room));
    TextsRequire(buffer[room] == 'x');
  }
  std::free(encoded);
  for (bool keepPlus : {false, true}) {
    char* decoded = nullptr;
    const u32 back = UrlDecodeEx(&decoded, text.c_str(), keepPlus);
    TextsRequire(back <= text.size());
    std::free(decoded);
  }
  char* escaped = nullptr;
  if (UrlEscapeUnsafe(&escaped, text.c_str(), static_cast<u32>(std::strlen(text.c_str())))) {
    TextsRequire(escaped != nullptr && !HasUnsafeUrlChar(escaped));
  }
  std::free(escaped);
  std::vector<char> inPlace(text.begin(), text.end());
  inPlace.resize(inPlace.size() + random.Below(64) + 1, 0);
  UrlEncodeInPlace(inPlace.data(), static_cast<u32>(inPlace.size()));
  TextsRequire(inPlace.back() == 0 || std::memchr(inPlace.data(), 0, inPlace.size()) != nullptr);
  std::vector<char> decodeInPlace(text.begin(), text.end());
  decodeInPlace.push_back(0);
  UrlDecodeInPlace(decodeInPlace.data(), static_cast<u32>(decodeInPlace.size()));
  const char* parameters[] = {"a", "pin", "url", "x y", ""};
  std::free(UrlGetParameter(text.c_str(), parameters[random.Below(5)]));
}

inline void TextsFuzzOne(const uint8_t* data, size_t size, Random& random) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TextsCheckDn(text, random);
  TextsCheckUrl(data, size, text, random);
}

}  // namespace fuzz
