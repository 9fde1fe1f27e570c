// The PKCS#11 wrapper as the ping-pong channel of the remote-call check:
// linking this module registers it, so that a block goes in process or, in
// send mode, to the serving process and back.
#pragma once

#include "core/Types.h"

// Sends the block through the wrapper's ping-pong entry; the reply takes its
// place. The wrapper's result.
u32 PingPongEntrySend(u8* block, u32* length, u32 capacity);
