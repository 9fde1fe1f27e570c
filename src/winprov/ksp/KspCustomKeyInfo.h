// "Custom Key Info": the token data of a key storage key as one 8-bit text
// of four fields joined with ",": reader name, token serial, token flags
// and slot id (both decimal), NUL-terminated. Windows keeps it with the
// certificates it propagates, and the certificate source reads it back.
#pragma once

#include <string>

#include "core/Types.h"

// The text without its NUL; false (no property) when the reader name or
// the serial holds a comma. Absent texts give empty fields.
bool KspCustomKeyInfo(const char* readerName, const char* tokenSerial, u32 tokenFlags, u32 slotId,
                      std::string* text);
// Reads the text of `length` bytes (its NUL the last), cutting it in place
// at its first two commas: the reader name and the serial point into it,
// the flags are the number after the second comma. The slot is the
// token-list slot of that reader (0 when none), moved to the reader's
// second or third slot by a fourth field. False for a length that is not
// the text's with its NUL, a missing comma or nothing after the second.
bool KspParseCustomKeyInfo(char* text, u32 length, u32* slotId, const char** readerName,
                           const char** tokenSerial, u32* tokenFlags);
