// The key container list of an Oberthur IAS ECC card, which its own
// middleware reads to pair keys with certificates. No profile of that card
// family is built here, so no list can be written: both calls log their
// failure and answer false.
#pragma once

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

bool OberthurSetContainer(CK_SESSION_HANDLE session, u8 keyUsage, const u8* id, u32 idLength);
bool OberthurRemoveContainer(CK_SESSION_HANDLE session, const u8* id, u32 idLength);
