// Readers and writers of number, GUID and digit text. Every function works on
// caller buffers or returns a new heap text that the caller frees.
#pragma once

#include "core/Guid.h"
#include "core/Types.h"

// Number to text (upper-case hexadecimal or plain decimal). The bounded
// writers never write past the size and leave an empty text when the value
// does not fit.
bool NumberToHex(u32 value, char* buffer, u32 size);
char* NumberToHexDup(u32 value);
bool NumberToHex64(u64 value, char* buffer, u32 size);
bool NumberToDecimal(i32 value, char* buffer, u32 size);
bool UnsignedToDecimal(u32 value, char* buffer, u32 size, bool zeroPad);
// The text's buffer must hold width + 1 characters.
void PadLeftZeros(char* text, u32 width);
u32 SecondsToDays(u32 seconds);

// Text to number. Decimal with an optional leading "-", or hexadecimal after
// a lower-case "0x"; reading stops at the first character that does not fit.
i64 ParseNumberN(const char* text, u32 n);
i64 TextToNumber(const char* text);
i64 TextToNumberN(const char* text, u32 n);
u32 ParseNumber(const char* text);
u32 HexToNumber(const char* text);
// Value of a hexadecimal digit of either case, -1 for any other character.
int HexDigitValue(char c);
u32 ParseDigitsAt(const char* text, u32 start, u32 count);
bool IsDigits(const char* text, u32 n);
bool IsDigitString(const char* text);
bool VersionToBytes(const char* text, u8 version[2]);

// GUID text: 36 upper-case characters, 38 in braces.
bool GuidToText(const GUID& guid, char* buffer, u32 size, bool braces);
bool GuidBlobToText(const u8* bytes, u32 count, char* buffer, u32 size, bool braces);
void GuidTextToHex(char* text);
// Inserts blanks into a long identifier for display; the buffer holds size
// characters. True when the text was regrouped.
bool FormatNumberGroups(char* text, u32 size);

// BCD digit blocks and nibble PIN blocks.
int BcdEncodeDigits(const char* digits, u32 count, u8* buffer, u32 size);
bool BcdIsValid(const u8* block, u32 n);
int BcdDecodeDigits(const u8* block, u32 n, char* buffer, u32 size);
CK_RV PinDigitsFromBlock(const u8* block, u32 length, char* buffer, u32 size);
u8* DecimalToBytes(const char* text, u32* length);
void NibblesMulAdd(u8* nibbles, u32 length, u32 digit);

// Other text checks.
bool IsTimestampText(const char* text);
