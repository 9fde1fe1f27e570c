#include "core/ServiceRequest.h"

#include <cstring>

std::vector<std::string> ServiceSplitWords(const char* text) {
  std::vector<std::string> words;
  if (!text || !text[0]) return words;
  const char* start = text;
  for (const char* p = text;; ++p) {
    if (*p == ' ' || *p == 0) {
      words.emplace_back(start, static_cast<size_t>(p - start));
      if (*p == 0) break;
      start = p + 1;
    }
  }
  return words;
}

bool ServiceParseNumber(const char* text, u32* value) {
  if (!text || !value) return false;
  *value = 0;
  u32 base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (!text[0]) return false;
  u64 number = 0;
  for (const char* p = text; *p; ++p) {
    u32 digit = 0;
    if (*p >= '0' && *p <= '9') {
      digit = static_cast<u32>(*p - '0');
    } else if (base == 16 && *p >= 'a' && *p <= 'f') {
      digit = static_cast<u32>(*p - 'a' + 10);
    } else if (base == 16 && *p >= 'A' && *p <= 'F') {
      digit = static_cast<u32>(*p - 'A' + 10);
    } else {
      return false;
    }
    number = number * base + digit;
    if (number > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<u32>(number);
  return true;
}

bool ServiceAccountMatches(const char* asked, const char* peerAccount) {
  if (!asked || !asked[0] || !peerAccount || !peerAccount[0]) return false;
  std::string name(asked);
  if (const size_t at = name.find('@'); at != std::string::npos) {
    name.resize(at);
  } else if (const size_t slash = name.find('\\'); slash != std::string::npos) {
    name.erase(0, slash + 1);
  }
  return name == peerAccount;
}
