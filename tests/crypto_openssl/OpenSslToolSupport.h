// Helpers of the tests that run the `openssl` command-line tool: files in the
// test's folder, commands, and a small reader for the DER the tool writes.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/Types.h"

namespace openssltool {

using ByteVector = std::vector<u8>;

inline bool WriteFile(const std::string& path, const ByteVector& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline ByteVector ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteVector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Quote(const std::string& path) { return "'" + path + "'"; }

// True when the command exits with 0; its output is discarded.
inline bool RunCommand(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

struct DerReader {
  const ByteVector& der;
  size_t at = 0;

  // The content of the next element with the tag; false on anything else. A
  // constructed element (a SEQUENCE, a context tag) is stepped into, any
  // other stepped over.
  bool Next(u8 tag, ByteVector* content) {
    if (at + 2 > der.size() || der[at] != tag) return false;
    size_t length = der[at + 1];
    at += 2;
    if (length & 0x80) {
      const size_t octets = length & 0x7F;
      if (octets == 0 || octets > 3 || at + octets > der.size()) return false;
      length = 0;
      for (size_t i = 0; i < octets; ++i) length = length << 8 | der[at++];
    }
    if (at + length > der.size()) return false;
    if (content)
      content->assign(der.begin() + static_cast<long>(at), der.begin() + static_cast<long>(at + length));
    at += (tag & 0x20) != 0 ? 0 : length;
    return true;
  }
};

}  // namespace openssltool
