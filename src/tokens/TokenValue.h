// Named text values kept on a token: the token's public value object and its
// private one (readable and writable only after a user login). Each is a data
// object of application "Vemox" that holds lines of the form name=value.
#pragma once

#include "core/Types.h"

class CToken;

// Copies the named value and a terminator into the buffer; false when the
// token, the object or the value is missing, when it does not fit, or for a
// private value without a user login.
bool TokenValueGet(CToken* token, bool isPrivate, const char* name, char* buffer, u32 capacity);
// Sets the named value (null or "" removes it) and writes the object back;
// false when it could not be written or when the name or the value would not
// survive the encoding (a name with '=', a line break in either, an empty
// name).
bool TokenValueSet(CToken* token, bool isPrivate, const char* name, const char* value);
