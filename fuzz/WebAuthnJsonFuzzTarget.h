// The fuzz target of the WebAuthn request reader: every member value found
// lies inside the input, a block value keeps its bracket pair, the n-th
// occurrences run out without a fault; base64url text decodes, and bytes
// encoded come back unchanged. A broken invariant traps, both under
// libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzDriver.h"
#include "core/Encoding.h"
#include "core/WebAuthn.h"

namespace fuzz {

inline void WebAuthnRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void WebAuthnCheckValue(const std::string& input, char* value) {
  if (!value) return;
  const size_t n = std::strlen(value);
  WebAuthnRequire(n > 0 && n <= input.size());
  // A block keeps its brackets; a quoted value may hold anything.
  const bool quoted = input.find('"' + std::string(value) + '"') != std::string::npos;
  if (value[0] == '{' && !quoted) WebAuthnRequire(value[n - 1] == '}');
  if (value[0] == '[' && !quoted) WebAuthnRequire(value[n - 1] == ']');
  WebAuthnRequire(input.find(value) != std::string::npos);
  std::free(value);
}

inline void WebAuthnJsonFuzzOne(const uint8_t* data, size_t size, Random& random) {
  // A C text, as the request file reaches the reader.
  const std::string input(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  static const char* const kNames[] = {"challenge", "rp", "id", "user", "pubKeyCredParams", "alg",
                                       "extensions", "hmacCreateSecret"};
  for (const char* name : kNames) {
    char* block = JsonGetValue(input.c_str(), name);
    if (block) {
      std::string inner = block;
      WebAuthnCheckValue(input, block);
      WebAuthnCheckValue(inner, JsonGetValue(inner.c_str(), "id"));
    }
    for (u32 n = 0; n < 6; ++n) WebAuthnCheckValue(input, JsonGetNthValue(input.c_str(), name, n));
  }
  // A name taken from the input itself.
  const size_t cut = input.empty() ? 0 : random.Below(static_cast<u32>(input.size()));
  const std::string name = input.substr(0, std::min<size_t>(cut, 32));
  WebAuthnCheckValue(input, JsonGetValue(input.c_str(), name.c_str()));

  u8* decoded = nullptr;
  int count = Base64UrlDecode(&decoded, input.c_str(), static_cast<u32>(input.size()));
  WebAuthnRequire(count <= static_cast<int>(input.size()));
  std::free(decoded);
  if (size > 0) {
    char* encoded = Base64UrlEncode(data, static_cast<u32>(size));
    WebAuthnRequire(encoded && !std::strchr(encoded, '=') && !std::strchr(encoded, '+') && !std::strchr(encoded, '/'));
    count = Base64UrlDecode(&decoded, encoded, static_cast<u32>(std::strlen(encoded)));
    WebAuthnRequire(count == static_cast<int>(size) && std::memcmp(decoded, data, size) == 0);
    std::free(decoded);
    std::free(encoded);
  }
}

}  // namespace fuzz
