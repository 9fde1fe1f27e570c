// The token selection of the dialogs' command options, in the form without
// any dialog: the options name the slot (and the certificate) directly.
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

// "-thumbprint" or "-certificate" (the certificate's SHA-1 in hexadecimal),
// "-slotid" (a slot id or a token serial), "-slot" (a token label or
// serial), "-number" or "-token" (a token serial; a GUID text is turned
// into its hexadecimal digits), each with "-index" added to the slot found;
// "-logon" needs the logon record of the desktop and selects nothing here.
// Starts the PKCS#11 layer when one of the options is present. True when a
// slot was found; a certificate found by thumbprint comes as a new copy
// (std::free).
bool DlgParseTokenSelection(const char* text, CK_SLOT_ID* slot, u8** certificate, u32* length);
