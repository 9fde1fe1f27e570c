// Text conversions at the UTF-16 boundary of the stand-in libraries: the
// stand-ins take and give the system's UTF-16 text and keep UTF-8 inside.
#pragma once

#include <cstdlib>
#include <string>

#include "core/Encoding.h"

// An absent text or one that does not convert gives an empty text.
inline std::string PlatformToUtf8(const char16_t* text) {
  if (!text) return {};
  char* out = nullptr;
  std::string result;
  if (WideToUtf8(text, &out) != 0 && out) result = out;
  std::free(out);
  return result;
}

inline std::u16string PlatformToUtf16(const std::string& text) {
  if (text.empty()) return {};
  char16_t* wide = nullptr;
  u32 n = Utf8ToWide(text.c_str(), &wide);
  std::u16string result(wide ? wide : u"", wide ? n : 0);
  std::free(wide);
  return result;
}
