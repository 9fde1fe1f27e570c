// The work of the six container functions of CARD_DATA on a context's key
// containers, run inside the minidriver's entry frame.
//
// Log tag "MD".
#pragma once

#include "core/Types.h"
#include "platform/CardData.h"

class CMiniDriverContext;

u32 MiniDriverCreateContainerEx(CMiniDriverContext* context, u32 index, u32 flags, u32 keySpec, u32 keyBits,
                                const u8* keyData, u32 pinId);
u32 MiniDriverDeleteContainer(CMiniDriverContext* context, u32 index, u32 reserved);
u32 MiniDriverGetContainerInfo(CMiniDriverContext* context, u32 index, u32 flags, CONTAINER_INFO* info);
u32 MiniDriverGetContainerProperty(CMiniDriverContext* context, u32 index, const char16_t* property, u8* buffer,
                                   u32 size, u32* length, u32 flags);
u32 MiniDriverSetContainerProperty(CMiniDriverContext* context, u32 index, const char16_t* property,
                                   const u8* data, u32 length, u32 flags);
