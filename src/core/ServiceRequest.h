// Small readers shared by the service's request handlers ("monitor",
// "proxy", "endsession"): words separated by single blanks, strict
// numbers, and account names compared with what the connection's peer is.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

// The words between single blanks; two blanks in a row give an empty word,
// so that a missing field is seen as missing.
std::vector<std::string> ServiceSplitWords(const char* text);
// Decimal or "0x" hexadecimal, the whole text, at most 32 bits.
bool ServiceParseNumber(const char* text, u32* value);
// The asked account names the peer's account: equal, also behind a
// "DOMAIN\" prefix or before an "@domain" suffix.
bool ServiceAccountMatches(const char* asked, const char* peerAccount);
