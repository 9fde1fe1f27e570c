// The private-key operations of CARD_DATA on the token, through the
// PKCS#11 session of the container's role. Run inside the minidriver's
// entry frame.
//
// Log tag "MD".
#pragma once

#include "core/Types.h"
#include "platform/CardData.h"

class CMiniDriverContext;

// Signing flags of the interface.
constexpr u32 kMdSignHashFormats = 0x7;
constexpr u32 kMdSignSizeOnly = 0x20000000;
constexpr u32 kMdSignPaddingInfo = 0x40000000;
// Padding types.
constexpr u32 kMdPaddingNone = 1;
constexpr u32 kMdPaddingPkcs1 = 2;
constexpr u32 kMdPaddingPss = 4;
constexpr u32 kMdPaddingOaep = 8;

u32 MiniDriverSignData(CMiniDriverContext* context, CARD_SIGNING_INFO* info);
