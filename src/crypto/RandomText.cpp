#include "crypto/RandomText.h"

#include <cstring>

#include "core/Memory.h"
#include "crypto/Random.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

bool IsByteClass(u8 flags) { return flags == kRandomNonZeroBytes || flags == kRandomAnyBytes; }

bool Accepts(u8 flags, u8 c) {
  if (flags == kRandomAnyBytes) return true;
  if (flags == kRandomNonZeroBytes) return c != 0;
  return ((flags & kRandomDigits) != 0 && c >= '0' && c <= '9') ||
         ((flags & kRandomUpper) != 0 && c >= 'A' && c <= 'Z') ||
         ((flags & kRandomLower) != 0 && c >= 'a' && c <= 'z');
}

}  // namespace

CK_RV GenerateRandomText(u8 flags, void* buffer, u32 count) {
  if (count == 0) return CKR_OK;
  // Without an accepted class the draw would never end.
  if (buffer == nullptr ||
      (!IsByteClass(flags) && (flags & (kRandomDigits | kRandomUpper | kRandomLower)) == 0)) {
    return CKR_ARGUMENTS_BAD;
  }
  u8* out = static_cast<u8*>(buffer);
  u8 chunk[8];
  u32 written = 0;
  while (written < count) {
    RandomBytes(chunk, sizeof(chunk));
    for (u32 i = 0; i < sizeof(chunk) && written < count; ++i)
      if (Accepts(flags, chunk[i])) out[written++] = chunk[i];
  }
  SecureWipe(chunk, sizeof(chunk));
  // Random bytes stay random, and a check digit means nothing among letters:
  // only numeric texts carry one.
  if (!IsByteClass(flags) && (flags & (kRandomDigits | kRandomUpper | kRandomLower)) == kRandomDigits) {
    return LuhnCheckDigit(static_cast<char*>(buffer), count);
  }
  return CKR_OK;
}

CK_RV GenerateRandomBuffer(u8 flags, CBuffer& buffer) {
  const CK_RV rv = buffer.SetLength(buffer.capacity);
  if (rv != CKR_OK) return rv;
  return GenerateRandomText(flags, buffer.GetData(), buffer.GetLength());
}

CK_RV LuhnCheckDigit(char* text, u32 count) {
  if (count == 0) return CKR_OK;
  if (text == nullptr) return CKR_ARGUMENTS_BAD;
  u32 sum = 0;
  bool doubled = true;  // the digit next to the check position is doubled
  for (u32 i = count - 1; i-- > 0; doubled = !doubled) {
    if (text[i] < '0' || text[i] > '9') return CKR_ARGUMENTS_BAD;
    u32 digit = static_cast<u32>(text[i] - '0');
    if (doubled) {
      digit *= 2;
      if (digit > 9) digit -= 9;
    }
    sum += digit;
  }
  text[count - 1] = static_cast<char>('0' + (10 - sum % 10) % 10);
  return CKR_OK;
}
