// The process-wide token list as the PKCS#11 convenience layer reaches it:
// the PIN flags remembered per slot and the refresh after a token change.
// Only these answers exist so far; the list keeps nothing else.
#pragma once

#include "core/Types.h"

// Forgets what the list knows of the slot (0: of every slot) so that the
// next look reads the token again.
void TokenListRefresh(u32 slot);
// Remembers the PIN flags of the slot's entry; returns the flags.
u32 TokenListSetPinFlags(u32 slot, u32 flags);
// The remembered PIN flags; false when none are known for the slot.
bool TokenListGetPinFlags(u32 slot, u32* flags);
// How many refreshes have run in this process.
u32 TokenListRefreshCount();
