// Encoders and decoders between bytes and text: Base64, hexadecimal text, percent-encoding, and the
// conversions between UTF-8, the ANSI code page (Windows-1252) and UTF-16.
//
// All functions are stateless. "New" results are std::malloc allocations that the caller releases with
// std::free. Sizes and lengths are 32-bit byte counts (unit counts for UTF-16). No function throws.
#pragma once

#include "core/Types.h"

// Code pages understood by the converters. CP_ACP is the process's ANSI code page, which is Windows-1252.
constexpr u32 CP_ACP = 0;
constexpr u32 CP_UTF8 = 65001;
constexpr u32 kCodePageWindows1252 = 1252;

// ---- Base64 (RFC 4648 standard alphabet, "=" padding) ----

// Writes the encoding of n bytes and a terminator; -1 (nothing written) when the encoding does not fit
// with its terminator; else the text length.
int Base64EncodeTo(char* buffer, u32 size, const void* bytes, u32 n);
// New text; null for n = 0.
char* Base64Encode(const void* bytes, u32 n);
// Base64Encode into *out; returns the length or 0.
u32 Base64EncodeDup(char** out, const void* bytes, u32 n);
// New text in lines of 64 characters, each line followed by CR LF; returns the total length, 0 for n = 0.
u32 Base64EncodeLines(char** out, const void* bytes, u32 n);
// Tolerant decoder: accepts PEM armour and drops every character outside the alphabet. Returns the byte
// count, -1 when the bytes do not fit the size. Writes no terminator.
int Base64DecodeTo(u8* buffer, u32 size, const char* text, u32 textLength);
// New buffer of count + 1 bytes, terminated behind the data; returns the byte count; -1 and null for an
// empty text or a failure.
int Base64Decode(u8** out, const char* text, u32 textLength);
// Replaces the terminated text in its buffer of the given size by its decoding (encode false; at least
// one byte must result) or its encoding (encode true) when the result is shorter than the size.
bool Base64InPlace(bool encode, char* text, u32 size);
// True when each of the n characters is in the alphabet, "=", CR or LF and the characters other than CR
// and LF number a multiple of 4.
bool IsBase64TextN(const char* text, u32 n);
bool IsBase64Text(const char* text);
// Base64url (RFC 4648 section 5, without padding): new text, null for n = 0.
char* Base64UrlEncode(const void* bytes, u32 n);
// Base64url or Base64 text, padded or not: Base64Decode's contract.
int Base64UrlDecode(u8** out, const char* text, u32 textLength);

// ---- Hexadecimal text (upper-case digits out, either case and an optional "0x" in) ----

// -1 when size < 2n; else writes 2n digits, a terminator when size > 2n, and returns 2n.
int HexEncode(const void* bytes, u32 n, char* buffer, u32 size);
// New text of 2n digits.
char* HexEncodeDup(const void* bytes, u32 n);
// HexEncode with a line feed between lines of lineWidth digits (none for a width of 0); -1 when the
// digits, the line feeds and the terminator do not fit; else the text length.
int HexEncodeLines(const void* bytes, u32 n, char* buffer, u32 size, u32 lineWidth);
// Skips a leading "0x" when the length exceeds 2 and converts length / 2 pairs (an odd last digit is
// ignored); -1 when the size is smaller than the pair count; else the byte count.
int HexDecode(const char* text, u32 textLength, u8* buffer, u32 size);
// 16 * value(first) + value(second) cut to 8 bits; no validation.
u8 HexPairToByte(char first, char second);
// New terminated buffer of the decoded bytes; false (null, length 0) unless at least one byte results.
bool HexDecodeDup(const char* text, u8** out, u32* outLength);
// "0x..." is decoded as hexadecimal, anything else as Base64; new terminated buffer; false, null and
// length 0 when no byte results.
bool DecodeHexOrBase64(const char* text, u8** out, u32* outLength);
// Keeps only the hexadecimal digits of the n bytes, compacted to the front; returns their number.
u32 HexFilter(char* text, u32 n);

// ---- Percent-encoding ----

// New text with every byte outside 'A'-'Z', 'a'-'z', '0'-'9', '_' as "%XX"; returns the length, -1 when
// allocation fails.
int UrlEncode(char** out, const void* bytes, u32 n);
char* UrlEncodeDup(const void* bytes, u32 n);
// The encoding copied and terminated when its length is less than the size; returns the length, 0 when
// it does not fit.
u32 UrlEncodeTo(char* buffer, u32 size, const void* bytes, u32 n);
// Replaces a non-empty text by its encoding when that is shorter than the size.
bool UrlEncodeInPlace(char* text, u32 size);
// New text with only the characters outside the URL-safe set as "%XX"; true when the result is not empty.
bool UrlEscapeUnsafe(char** out, const char* text, u32 n);
bool HasUnsafeUrlChar(const char* text);
bool IsUrlSafeChar(char c);
// New decoded text ("%XX" to the byte, "+" to a blank unless keepPlus); returns the length.
u32 UrlDecodeEx(char** out, const char* text, bool keepPlus);
u32 UrlDecode(char** out, const char* text);
// Decodes in place keeping "+"; returns the new length, 0 for an empty text or when not copied.
u32 UrlDecodeInPlace(char* text, u32 size);
// New text of the value of a query parameter (case-sensitive name), percent-decoded with "+" kept; null
// when absent or when the name is empty.
char* UrlGetParameter(const char* url, const char* name);

// ---- Code pages ----
// Converters report failure as 0 with an empty text; invalid UTF-8 input is replaced by U+FFFD.

u32 MultiByteToWideDup(u32 codePage, const char* text, char16_t** out);
u32 WideToMultiByteDup(u32 codePage, const char16_t* text, char** out);
u32 Utf8ToWide(const char* text, char16_t** out);
u32 WideToUtf8(const char16_t* text, char** out);
u32 AnsiToUtf8(const char* text, char** out);
u32 AnsiToUtf8Strict(const char* text, char** out);
u32 Utf8ToAnsi(const char* text, char** out);
u32 Utf8ToAnsiStrict(const char* text, char** out);
// True when the text survives the UTF-8 to ANSI to UTF-8 round trip unchanged and not empty.
bool IsUtf8Text(const char* text);
// The length (1 to 4) of the well-formed UTF-8 sequence at text, of the available bytes; 0 for an
// ill-formed one (overlong forms, surrogates and values beyond U+10FFFF included) or none.
u32 Utf8SequenceLength(const char* text, u32 available);
// The UTF-8 of a Unicode scalar value (not a surrogate, at most U+10FFFF) into out (room for 4); its
// length, 0 for any other value.
u32 Utf8FromCodePoint(u32 codePoint, char* out);
// True when every byte before the terminator or the n-th byte lies in 0x20 to 0x7E.
bool IsPrintableAscii(const char* text, u32 n);
// Copy of a text of either narrow form as UTF-8.
bool AnsiToUtf8Dup(const char* text, char** out);
// Copy of a text in ANSI: a UTF-8 text is converted, anything else is copied.
bool Utf8ToAnsiDup(const char* text, char** out);
// AnsiToUtf8Dup, then UTF-8 to UTF-16; returns the unit count (0 with an empty text on failure).
u32 TextToWide(const char* text, char16_t** out);
// UTF-8 of the text cut to at most size - 1 bytes at a character boundary and terminated; returns the
// bytes kept.
u32 WideToUtf8Buffer(const char16_t* text, char* buffer, u32 size);
// UTF-16 of the text cut to at most size - 1 units without splitting a surrogate pair and terminated;
// returns the units kept.
u32 Utf8ToWideBuffer(const char* text, char16_t* buffer, u32 size);

// ---- ISO 8859-1 ----

// Bytes of 0x80 and above become two UTF-8 bytes; stops before a character that would not fit with the
// terminator; returns the output length.
u32 Latin1ToUtf8(const char* text, char* buffer, u32 size);
// Two-byte UTF-8 sequences become one byte; at most size - 1 bytes and a terminator; returns the length.
u32 Utf8ToLatin1(const char* text, char* buffer, u32 size);
