// The fuzz target of the wininet stand-in's readers of what a server
// answers: the HTTP response head (status, Content-Length, the limits on
// its size and lines), the FTP reply and the passive-mode address. Every
// length stays within the input, a whole head or reply stays whole when
// more bytes follow, and a cut one is never taken for whole. A broken
// invariant traps, both under libFuzzer and in the corpus replay of the
// normal test run.
#pragma once

#include <cstdint>
#include <string>

#include "FuzzDriver.h"
#include "admin/WinInet.h"

namespace fuzz {

inline void WinInetRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void WinInetRepliesFuzzOne(const uint8_t* data, size_t size, Random& random) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const u32 n = static_cast<u32>(input.size());

  WinInetResponseHead head;
  int parsed = WinInetParseResponseHead(input.data(), n, &head);
  if (parsed > 0) {
    WinInetRequire(head.headLength > 0 && head.headLength <= n && head.status >= 100 && head.status <= 999);
    WinInetResponseHead again;
    const std::string longer = input + "trailing body bytes";
    WinInetRequire(WinInetParseResponseHead(longer.data(), static_cast<u32>(longer.size()), &again) == 1 &&
                   again.headLength == head.headLength && again.status == head.status &&
                   again.length == head.length);
    if (head.headLength > 1) {
      const u32 cut = random.Below(head.headLength);
      WinInetResponseHead part;
      WinInetRequire(WinInetParseResponseHead(input.data(), cut, &part) <= 0);
    }
  }

  u32 code = 0, consumed = 0;
  parsed = WinInetParseFtpReply(input.data(), n, &code, &consumed);
  if (parsed > 0) {
    WinInetRequire(consumed > 0 && consumed <= n && code >= 100 && code <= 999);
    u32 code2 = 0, consumed2 = 0;
    WinInetRequire(WinInetParseFtpReply(input.data(), consumed, &code2, &consumed2) == 1 && code2 == code &&
                   consumed2 == consumed);
  }

  std::string text = input;
  u8 address[4];
  u16 port = 0;
  if (WinInetParsePassive(text.c_str(), address, &port)) WinInetRequire(port != 0);
}

}  // namespace fuzz
