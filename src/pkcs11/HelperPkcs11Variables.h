// CryptoKi variables as the convenience layer uses them: names with the
// product prefix, numbered names, and the challenge/response facts of a slot.
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

// The prefix of every variable the system sets for itself.
constexpr char kVariablePrefix[] = "vemox-";

// "vemox-", then "part-" when a part is given, the name and the number in
// decimal when it is not 0. False (empty text) when it does not fit or the
// name is null or empty.
bool HelperPkcs11MakeVariableName(const char* part, const char* name, u32 number, char* buffer, u32 size);
// The variable of the name made with the number and without a part; 6 when
// the name cannot be made.
CK_RV HelperPkcs11GetVariableNumbered(const char* name, u32 number, char* buffer, u32 size);
// The text is exactly "vemox-", the part, "-" and the name.
bool HelperPkcs11IsVariableName(const char* text, const char* part, const char* name);
// The text begins with "vemox-", the part and "-"; that prefix's length is
// given out (when asked for).
bool HelperPkcs11HasVariablePrefix(const char* part, const char* text, u32* length);
// The response length (4..32) and time-out in seconds (10..3600) of a
// challenge/response login on the slot; a value out of range counts as 0.
// True when both are non-zero.
bool HelperPkcs11GetChallengeResponseInfo(CK_SLOT_ID slot, u32* length, u32* timeout);
// "product;maker;version,special,package,true|false;language" as a new text
// (std::free); the boolean tells whether the install directory holds the
// library under its Windows name. Null before the process context exists.
char* HelperPkcs11BuildSystemInfo();
