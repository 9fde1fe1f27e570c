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
// A 4-byte little-endian number as the item's value.
bool ChannelClientInfoSetNumber(u8 type, u32 value);

// Fills the items the way the client machine describes itself: first the
// items of the cache entry "VCD" (Base64 of [type][length][value] items),
// then the name replaced by "<platform>|<hardware address>|<version>" and
// its terminating zero. Run before the first query is answered.
void ChannelClientInfoPrepare();
// Stores the items of the "VCD" form until one does not fit or is refused,
// or fewer than 3 bytes would remain; returns how many were stored.
u32 ChannelClientInfoLoadItems(const u8* bytes, u32 length);
