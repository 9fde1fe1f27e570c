// The smart-card minidriver face: the export CardAcquireContext, which binds
// a caller's CARD_DATA (its PC/SC context and card handle) to a context of
// the minidriver and fills in the Card* functions of the negotiated
// version, and the frame every one of those functions runs in: global lock
// 21, the call lines of trace group 4, the context lookup, and the result's
// error text, which also becomes the thread's last error.
//
// Log tag "MD".
#pragma once

#include "core/Types.h"
#include "platform/CardData.h"

constexpr u32 kMiniDriverLock = 21;
constexpr u32 kMiniDriverCallGroup = 4;

// 0, or an SCARD or Windows error code. The only export of the face.
extern "C" __attribute__((visibility("default"))) u32 CardAcquireContext(CARD_DATA* cardData, u32 flags);
