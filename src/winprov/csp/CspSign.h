// Signing and verifying CryptoAPI hashes with token keys. A hash whose data
// is still unhashed goes to the token with the combined mechanism (the
// token hashes, CKM_SHA256_RSA_PKCS and the like, where the token has the
// mechanism); one that was digested or set with HP_HASHVAL, or whose token
// lacks the mechanism, goes as a DigestInfo with CKM_RSA_PKCS (the bare
// value with CRYPT_NOHASHOID, and always for EC keys with CKM_ECDSA).
// RSA signatures cross the CryptoAPI boundary little-endian; EC signatures
// stay r then s, big-endian, as the token made them.
//
// Log tag "CSP".
#pragma once

#include "core/Buffer.h"
#include "core/Types.h"

struct CspHash;

constexpr u32 kCspCryptNoHashOid = 1;

// The mechanism and the bytes to hand to the token for the hash and key.
// A hash that gives up its unhashed data is digested here.
bool CspPrepareSignData(u32 flags, CspHash* hash, u32 session, u32 key, u32* mechanism, CBuffer* data);

bool SignHash(u32 context, u32 hash, u32 keySpec, const char16_t* description, u32 flags, u8* signature,
              u32* length);
// The key is a key handle of the context (its public key).
bool VerifySignature(u32 context, u32 hash, const u8* signature, u32 length, u32 publicKey,
                     const char16_t* description, u32 flags);
