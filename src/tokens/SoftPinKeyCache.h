// The soft tokens' PIN keys, derived once per process: every C_Initialize
// tries the default password on every token, and every login derives two
// keys, each an iterated PKCS#12 derivation. A derived key is kept in memory
// only, under a keyed digest of what went into it (the identifier, salt,
// iteration count and PIN; the PIN itself is never kept), a few at a time;
// a dropped entry and every entry at process end are wiped.
#pragma once

#include "core/Types.h"

// The largest key the cache keeps; longer ones are derived each time.
constexpr u32 kSoftPinCacheKeyMax = 128;

// Derives (or finds) outLength bytes for the PIN text (pinLength bytes, no
// zero byte), the identifier, the salt and the iteration count, as
// Pkcs12DeriveKey does; 0, or -1 when the derivation fails.
int SoftPinKeyDerive(const u8* pin, u32 pinLength, u8 id, const u8* salt, u32 saltLength, u32 iterations,
                     u8* out, u32 outLength);
// Both keys of a PIN for two identifiers at once (a login needs the MAC key
// and the cipher key): those not kept are derived side by side, in about
// the time of one.
int SoftPinKeyDeriveTwo(const u8* pin, u32 pinLength, u8 firstId, u8 secondId, const u8* salt, u32 saltLength,
                        u32 iterations, u8* first, u8* second, u32 outLength);
// Drops (wiping) every key derived with this salt: the PIN behind it changed
// or the salt is no longer used.
void SoftPinKeyForgetSalt(const u8* salt, u32 saltLength);
// Drops every key.
void SoftPinKeyForgetAll();
// How many derivations were really computed in this process.
u64 SoftPinKeyDerivationCount();
