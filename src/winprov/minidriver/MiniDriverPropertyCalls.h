// The card-level properties of CARD_DATA (CardGetProperty,
// CardSetProperty) and the older queries that answer from the same values
// (capabilities, free space, key sizes). Run inside the minidriver's entry
// frame.
//
// Log tag "MD".
#pragma once

#include "core/Types.h"
#include "platform/CardData.h"

class CMiniDriverContext;

u32 MiniDriverGetProperty(CMiniDriverContext* context, const char16_t* name, u8* buffer, u32 size,
                          u32* length, u32 flags);
u32 MiniDriverSetProperty(CMiniDriverContext* context, const char16_t* name, const u8* data, u32 length,
                          u32 flags);
u32 MiniDriverQueryCapabilities(CMiniDriverContext* context, CARD_CAPABILITIES* capabilities);
u32 MiniDriverQueryFreeSpace(CMiniDriverContext* context, u32 flags, CARD_FREE_SPACE_INFO* info);
u32 MiniDriverQueryKeySizes(CMiniDriverContext* context, u32 keySpec, u32 flags, CARD_KEY_SIZES* sizes);
