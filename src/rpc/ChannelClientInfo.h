// What the client machine told this process about itself in the opening
// exchange of a virtual channel (its name, its frame limit), kept for the
// remote-desktop add-in. One item per type; a later one replaces it.
#pragma once

#include "core/Types.h"

constexpr u8 kChannelInfoClientName = 0;
constexpr u8 kChannelInfoMaxTransmit = 1;
constexpr u32 kChannelInfoMaxLength = 255;

// False for types other than the two above and for longer values.
bool ChannelClientInfoSet(u8 type, const u8* value, u32 length);
// Copies the item's value; false when none is kept or it does not fit (the
// length then tells the size needed).
bool ChannelClientInfoGet(u8 type, u8* buffer, u32 size, u32* length);
// Forgets both items.
void ChannelClientInfoClear();
