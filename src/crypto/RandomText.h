// Random texts and byte strings of chosen character classes, with the Luhn
// check digit for numeric texts.
#pragma once

#include "core/Buffer.h"
#include "core/Types.h"

// Character classes of GenerateRandomText; the three letter and digit bits
// combine, the two byte classes stand alone.
constexpr u8 kRandomDigits = 0x40;
constexpr u8 kRandomUpper = 0x20;
constexpr u8 kRandomLower = 0x10;
constexpr u8 kRandomNonZeroBytes = 0xFE;
constexpr u8 kRandomAnyBytes = 0xFF;

// Fills count characters (no terminator) drawn from the classes of the
// flags. A numeric text (the digit class alone) ends with its Luhn check
// digit; random bytes and texts with letters are never altered afterwards.
// 0, or CKR_ARGUMENTS_BAD for flags that accept no character or a null
// buffer.
CK_RV GenerateRandomText(u8 flags, void* buffer, u32 count);
// Sets the buffer's length to its capacity and fills it all.
CK_RV GenerateRandomBuffer(u8 flags, CBuffer& buffer);
// Replaces the last of count characters by the Luhn check digit (ISO/IEC
// 7812-1) of the characters before it. 0 (nothing to do for count 0), or
// CKR_ARGUMENTS_BAD when one of them is not a decimal digit (text unchanged).
CK_RV LuhnCheckDigit(char* text, u32 count);
