// The built-in English and Swedish texts: what a language shows when the
// configuration has no section for it or its section lacks a text. The
// configuration always wins, so an administrator can change every text.
#pragma once

#include "core/Types.h"

// The built-in text of a language's key ("0102", "id", ...); null when the
// language is not built in or has no such text. Codes compare
// case-insensitively.
const char* LanguageBuiltInText(const char* code, const char* key);
// True when the language is built in.
bool LanguageIsBuiltIn(const char* code);
// The code of built-in language n (0, 1, ...); null after the last.
const char* LanguageBuiltInCode(u32 index);
