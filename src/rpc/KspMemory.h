// Memory the key storage provider hands its callers: KspAllocate gives it
// out and KspFree takes back only what it gave (anything else is logged and
// left alone), so that a caller's FreeBuffer cannot free a foreign pointer.
#pragma once

#include "core/Types.h"

void* KspAllocate(u32 size);
// True when the pointer came from KspAllocate (null is accepted as well).
bool KspFree(void* pointer);
