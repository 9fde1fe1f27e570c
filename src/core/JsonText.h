// JSON text (RFC 8259) as far as the native-messaging wrapper needs it: white
// space, string tokens with every escape (\u sequences and surrogate pairs
// included), a value passed over whole, and the string token of a text.
// Input is a byte range; nothing is allocated but the encoder's result.
#pragma once

#include <string>
#include <string_view>

#include "core/Types.h"

// Objects and arrays nested deeper than this are refused.
constexpr u32 kJsonMaxDepth = 64;

// The first byte at or after at that is not JSON white space (or end).
const char* JsonSkipSpace(const char* at, const char* end);
// The string token at *at (its opening quote) decoded into out as UTF-8,
// *outLength bytes, and *at moved past its closing quote. out may lie in
// the same buffer at or before *at: decoding never writes past what it has
// read. With out null the token is only checked. False, *at unchanged, for
// a token that is no valid JSON string (a bad escape, a lone surrogate, a
// control character, bytes that are not UTF-8, no closing quote); out may
// then hold part of the text.
bool JsonDecodeString(const char** at, const char* end, char* out, u32* outLength);
// Moves *at past one value (and the white space before it); false, *at
// unchanged, when none is there or it is broken.
bool JsonSkipValue(const char** at, const char* end);
// The text as a string token, quotes included: the quote, the backslash and
// the control characters escaped; a byte that is not part of UTF-8 becomes
// the \u escape of its own value.
std::string JsonEncodeString(std::string_view text);
