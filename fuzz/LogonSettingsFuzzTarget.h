// The logon code's readers of configuration and registry texts: the input
// as a type-prefixed list (each type's value must be a part of the text
// and fit its buffer), as a GUID text (one that parses comes back in the
// same digits), and through the hexadecimal and parenthesis helpers. A
// broken invariant traps, both under libFuzzer and in the corpus replay of
// the normal test run.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzDriver.h"
#include "core/NumberText.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonHelpers.h"

namespace fuzz {

inline void LogonSettingsRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void LogonSettingsFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 1024) return;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string line = text.substr(0, text.find('\0'));
  for (u32 type = 0; type <= 9; ++type) {
    char value[24];
    std::memset(value, 'z', sizeof value);
    if (CredentialKindTextOf(line.c_str(), type, value, sizeof value)) {
      const size_t n = std::strlen(value);
      LogonSettingsRequire(n < sizeof value);
      LogonSettingsRequire(line.find(std::string(value, n)) != std::string::npos);
      LogonSettingsRequire(std::strchr(value, ';') == nullptr);
    }
  }
  GUID guid{};
  if (ParseGuidText(line.c_str(), &guid)) {
    char back[64];
    LogonSettingsRequire(GuidToText(guid, back, sizeof back, false));
    std::string digits = line;
    if (digits.size() >= 2 && digits.front() == '{') digits = digits.substr(1, digits.size() - 2);
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    LogonSettingsRequire(digits == back);
  } else {
    LogonSettingsRequire(std::memcmp(&guid, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16) == 0);
  }
  char hex[1024 * 5 / 2 + 2];
  CredentialHexText(data, static_cast<u32>(size > 400 ? 400 : size), hex);
  LogonSettingsRequire(std::strlen(hex) <= (size > 400 ? 400 : size) * 5 / 2);
  std::string stripped = line;
  StripParenthesized(stripped.data());
  LogonSettingsRequire(std::strlen(stripped.c_str()) <= line.size());
}

}  // namespace fuzz
