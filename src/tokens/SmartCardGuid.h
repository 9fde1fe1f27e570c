// The 16-byte card identifier that the CryptoAPI utilities make of a
// token's serial number text, and the text Windows shows of one.
#pragma once

#include "core/Types.h"

// Only the last 2 * length characters count: all hexadecimal digits give
// their value padded with "F" in front (exactly 2 * length digits are in
// GUID byte order: the first four bytes, the next two and the next two
// reversed); other text gives 0xEE and its last length - 1 characters.
// False for length 15 or less.
bool SmartCardGuidFromText(const char* text, u8* guid, u32 length);
// The 0xEE form gives its characters back (up to its first zero byte, all
// of them printable); any other identifier its upper-case hexadecimal
// digits with leading "F"s taken off while more than six digits remain, so
// a short serial comes back padded ("1234" as "FF1234"). False for length
// 15 or less or a text buffer below 2 * length + 1.
bool SmartCardGuidToText(const u8* guid, u32 length, char* text, u32 textLength);
