// The named text values of a token (see TokenValue) reached by slot id.
#pragma once

#include "core/Types.h"
#include "tokens/TokenValue.h"

class CToken;

// Hands out the token of a slot id, or null; the slot table registers it.
using TokenResolver = CToken* (*)(u32 slotId);

// Registers (or with null withdraws) the resolver of the slot-id functions.
void HelperPkcs11SetTokenResolver(TokenResolver resolver);

// Copies the named value and a terminator into the buffer; false when the
// token, the object or the value is missing, when it does not fit, or for a
// private value without a user login.
bool HelperPkcs11GetTokenValue(u32 slotId, bool isPrivate, const char* name, char* buffer, u32 capacity);
// Sets the named value (null or "" removes it) and writes the object back;
// false when it could not be written or when the name or the value would not
// survive the encoding (a name with '=', a line break in either, an empty
// name).
bool HelperPkcs11SetTokenValue(u32 slotId, bool isPrivate, const char* name, const char* value);
