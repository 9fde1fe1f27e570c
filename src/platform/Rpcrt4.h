// The RPC runtime's stand-in ("rpcrt4"): UuidFromStringW, the parser of the
// 36-character UUID text (8-4-4-4-12 hexadecimal digits of either case, no
// braces). RPC_S_OK (0) with the UUID, or RPC_S_INVALID_STRING_UUID (1705)
// and the nil UUID; a null text is the nil UUID.
#pragma once

#include "core/Guid.h"
#include "core/Types.h"
#include "platform/PlatformLibrary.h"

constexpr i32 kRpcInvalidStringUuid = 1705;

const PlatformFunction* PlatformRpcrt4Functions(u32* count);
