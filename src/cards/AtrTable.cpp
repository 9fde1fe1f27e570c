#include "cards/AtrTable.h"

#include <cstring>
#include <string>

#include "core/Encoding.h"

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool AtrToHex(const u8* atr, u32 length, char* text, u32 capacity) {
  if (!text || capacity == 0) return false;
  text[0] = 0;
  if (length && !atr) return false;
  if (length > (capacity - 1) / 2) return false;
  return HexEncode(atr, length, text, capacity) >= 0;
}

bool AtrPatternCompare(const char* pattern, const char* text, u32 n) {
  if (n == 0 || !pattern || !text) return false;
  for (u32 i = 0; i < n; ++i) {
    const char p = pattern[i];
    const char t = text[i];
    if (!p || !t) return false;
    if (!IsHexDigit(p) || !IsHexDigit(t)) continue;
    if (p != t) return false;
  }
  return true;
}

bool MatchAtrPattern(const char* list, const char* atrText) {
  if (!list || !atrText) return false;
  const size_t atrLength = std::strlen(atrText);
  const char* entry = list;
  for (;;) {
    const char* end = std::strchr(entry, ';');
    const size_t entryLength = end ? static_cast<size_t>(end - entry) : std::strlen(entry);
    if (entryLength > 4 && entryLength == atrLength &&
        AtrPatternCompare(entry, atrText, static_cast<u32>(entryLength))) {
      return true;
    }
    if (!end) return false;
    entry = end + 1;
  }
}

CK_RV AtrRecordListText(const AtrRecord* table, char* text, u32* length, bool withNames) {
  if (!table || !length) return CKR_FUNCTION_FAILED;
  std::string joined;
  for (const AtrRecord* row = table; row->pattern; ++row) {
    if (withNames) {
      joined += row->model ? row->model : "";
      joined += ',';
    }
    joined += row->pattern;
    joined += ';';
  }
  const u32 needed = static_cast<u32>(joined.size() + 1);
  if (!text) {
    *length = needed;
    return CKR_OK;
  }
  if (*length < needed) {
    *length = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(text, joined.c_str(), needed);
  *length = needed;
  return CKR_OK;
}

bool FindAtrRecord(const AtrRecord* table, const u8* atr, u32 length, u32* index, u32) {
  if (!table) return false;
  char hex[2 * kAtrMaxBytes + 1];
  if (!AtrToHex(atr, length, hex, sizeof hex)) return false;
  for (u32 i = 0; table[i].pattern; ++i) {
    if (MatchAtrPattern(table[i].pattern, hex)) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}
