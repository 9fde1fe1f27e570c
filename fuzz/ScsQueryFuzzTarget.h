// The fuzz target of the signing service's query parameters: the input as a
// request line, read for the protocol's parameter names; and the input as a
// value, percent-encoded into a request line, which reads back to the same
// bytes. A broken invariant traps, both under libFuzzer and in the corpus
// replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzDriver.h"
#include "browser/ScsRequest.h"
#include "core/Encoding.h"

namespace fuzz {

inline void ScsQueryRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void ScsQueryFuzzOne(const uint8_t* data, size_t size, Random&) {
  const char* text = reinterpret_cast<const char*>(data);
  for (const char* name : {"content", "contentType", "signatureType", "hashAlgorithm", ""}) {
    std::string value;
    if (ScsGetQueryParameter(text, static_cast<u32>(size), name, &value)) ScsQueryRequire(value.size() < size);
  }
  char* encoded = UrlEncodeDup(data, static_cast<u32>(size));
  if (!encoded) return;
  const std::string line = std::string("GET /sign?x=1&Content=") + encoded + "&content=2 HTTP/1.1\r\n\r\n";
  std::free(encoded);
  std::string value;
  ScsQueryRequire(ScsGetQueryParameter(line.data(), static_cast<u32>(line.size()), "content", &value));
  ScsQueryRequire(value == std::string(text, size));
}

}  // namespace fuzz
