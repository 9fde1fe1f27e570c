#include "winprov/ksp/KspCustomKeyInfo.h"

#include <cstring>

#include "core/NumberText.h"
#include "tokens/TokenList.h"

namespace {

bool HasComma(const char* text) { return text && std::strchr(text, ',') != nullptr; }

}  // namespace

bool KspCustomKeyInfo(const char* readerName, const char* tokenSerial, u32 tokenFlags, u32 slotId,
                      std::string* text) {
  if (HasComma(readerName) || HasComma(tokenSerial)) return false;
  *text = std::string(readerName ? readerName : "") + "," + (tokenSerial ? tokenSerial : "") + "," +
          std::to_string(tokenFlags) + "," + std::to_string(slotId);
  return true;
}

bool KspParseCustomKeyInfo(char* text, u32 length, u32* slotId, const char** readerName,
                           const char** tokenSerial, u32* tokenFlags) {
  if (!text || length == 0 || !slotId || !readerName || !tokenSerial || !tokenFlags) return false;
  // The text ends at its only NUL, the last byte: nothing is read beyond.
  const void* end = std::memchr(text, 0, length);
  if (!end || static_cast<const char*>(end) != text + length - 1) return false;
  char* first = std::strchr(text, ',');
  if (!first) return false;
  char* second = std::strchr(first + 1, ',');
  if (!second) return false;
  *first = '\0';
  *second = '\0';
  char* rest = second + 1;
  if (*rest == '\0') return false;
  *readerName = text;
  *tokenSerial = first + 1;
  *tokenFlags = static_cast<u32>(TextToNumber(rest));
  *slotId = *text ? TokenListGetSlotByDescription(text) : 0;
  const char* fourth = std::strchr(rest, ',');
  if (*slotId != 0 && fourth && fourth[1] >= '0' && fourth[1] <= '9') {
    // The reader's three slots follow its first one.
    const u32 position = static_cast<u32>(TextToNumber(fourth + 1)) % 3;
    if (position == 2) *slotId += 1;
    if (position == 0) *slotId += 2;
  }
  return true;
}
