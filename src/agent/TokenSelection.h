// The token selection of the dialogs' command options, in the form without
// any dialog: the options name the slot (and the certificate) directly.
#pragma once

#include "pkcs11/Pkcs11Definitions.h"

struct CertListEntry;

// "-thumbprint" or "-certificate" (the certificate's SHA-1 in hexadecimal),
// "-slotid" (a slot id or a token serial), "-slot" (a token label or
// serial), "-number" or "-token" (a token serial; a GUID text is turned
// into its hexadecimal digits), each with "-index" added to the slot found;
// "-logon" needs the logon record of the desktop and selects nothing here.
// Starts the PKCS#11 layer when one of the options is present. True when a
// slot was found; a certificate found by thumbprint comes as a new copy
// (std::free).
bool DlgParseTokenSelection(const char* text, CK_SLOT_ID* slot, u8** certificate, u32* length);

// The dialogs' token options: with a list asked for, "-thumbprint" (or
// "-certificate") as a one-entry certificate list (CertListFree) whose slot
// is the slot id; "-logon" finds none here. Otherwise the slot of
// "-slotid", "-slot" (the reader's name) or "-number"/"-token", the last
// two with "-index" added. Starts the PKCS#11 wrapper when a token option
// is present. True when a certificate or a slot was found.
bool DlgGetTokenOptions(const char* text, u32* slotId, CertListEntry** certificates);
// The slot whose token holds the certificate, the first slot tried first;
// 0 when none.
u32 DlgFindSlotOfCertificate(const u8* certificate, u32 length, u32 firstSlot);
