#include "winprov/CspErrorMap.h"

namespace {

struct ErrorRow {
  u32 provider;
  u32 win32;
};

constexpr ErrorRow kRows[] = {
    {kNteNoMemory, 8},            // ERROR_NOT_ENOUGH_MEMORY
    {kNteNotFound, 1168},         // ERROR_NOT_FOUND
    {kNteFail, 1627},             // ERROR_FUNCTION_FAILED
    {kNteInvalidHandle, 6},       // ERROR_INVALID_HANDLE
    {kNteInvalidParameter, 87},   // ERROR_INVALID_PARAMETER
    {kNteBufferTooSmall, 234},    // ERROR_MORE_DATA
    {kNteNotSupported, 120},      // ERROR_CALL_NOT_IMPLEMENTED
    {kNteNoMoreItems, 259},       // ERROR_NO_MORE_ITEMS
};

}  // namespace

u32 CspErrorToWin32(u32 code) {
  for (const ErrorRow& row : kRows)
    if (row.provider == code) return row.win32;
  return code;
}

u32 KspPinResultToScard(u32 result) {
  if (result == 0xA0 || result == 0xA1) return kScardWWrongChv;
  if (result == 0xA4) return kScardWChvBlocked;
  if (result == 0x100) return 0;
  return kNteInternalError;
}
