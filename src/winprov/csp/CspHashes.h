// The CryptoAPI provider's hash objects as local operations. A hash is
// computed in software, but keeps its data unhashed while it is small (up
// to 65536 bytes), so that a signature can hand the raw data to a token
// mechanism that hashes on the card. A hash is collecting (data kept, no
// value), digesting (the data went into the digest) or set (its value
// given with HP_HASHVAL).
//
// Each operation answers TRUE or FALSE with the thread's last error, and
// reaches only the hashes made under the context it is given.
//
// Log tag "CSP".
#pragma once

#include "core/Types.h"

struct CspHash;

constexpr u32 kCspHashRawLimit = 65536;
constexpr u32 kCspHpAlgid = 1;
constexpr u32 kCspHpHashVal = 2;
constexpr u32 kCspHpHashSize = 4;
constexpr u32 kCspCryptLittleEndian = 1;

bool CreateHash(u32 context, u32 algId, u32 key, u32 flags, u32* hash);
bool HashData(u32 context, u32 hash, const u8* data, u32 length, u32 flags);
bool HashSessionKey(u32 context, u32 hash, u32 key, u32 flags);
bool GetHashParam(u32 context, u32 hash, u32 param, u8* data, u32* length, u32 flags);
bool SetHashParam(u32 context, u32 hash, u32 param, const u8* data, u32 flags);
bool DuplicateHash(u32 context, u32 hash, u32* reserved, u32 flags, u32* newHash);
// FALSE with NTE_BAD_HASH for a hash that is not the context's.
bool DestroyHash(u32 context, u32 hash);

// The record of a hash made under the context (logged "CSP - Get hash
// handle"), or null.
CspHash* CspGetContextHash(u32 context, u32 hash);
// The data is still kept unhashed.
bool CspHashIsRaw(const CspHash& hash);
// The hash ALG_ID of a PKCS#11 digest mechanism; 0 when none serves it.
u32 CspHashAlgIdOfDigest(u32 digest);
// Ends the collecting: the kept data goes into the digest and is freed.
bool CspHashFinish(CspHash* hash);
// The value (at most *length bytes; *length becomes its length): the set
// value, or the digest of what came so far, computed on a copy so that
// the hash stays usable.
bool CspHashValue(const CspHash& hash, u8* value, u32* length);
