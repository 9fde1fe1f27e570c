// The echo step of the ping-pong test of remote channels: a block carries its
// payload and an 8-byte trailer, the first 8 bytes of the SHA-256 digest of
// the payload.
#pragma once

#include "core/Types.h"

constexpr u32 kReverseDigestTrailer = 8;

// Checks the trailer, reverses the payload in place and writes the trailer
// of the reversed payload. CKR_FUNCTION_FAILED for a null block, a length of
// 8 or less, a wrong trailer or a failed digest; the block is then unchanged.
CK_RV ReverseWithDigest(u8* block, u32 length);
