// The 16-byte card identifier that the CryptoAPI utilities make of a
// token's serial number text.
#pragma once

#include "core/Types.h"

// Only the last 2 * length characters count: all hexadecimal digits give
// their value padded with "F" in front (exactly 2 * length digits are in
// GUID byte order: the first four bytes, the next two and the next two
// reversed); other text gives 0xEE and its last length - 1 characters.
// False for length 15 or less.
bool SmartCardGuidFromText(const char* text, u8* guid, u32 length);
