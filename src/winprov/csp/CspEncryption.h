// Decryption and encryption of the CryptoAPI provider with token keys:
// RSA key transport (the private key of a pair decrypts, its public key
// encrypts; cipher texts cross the boundary little-endian), ECDH through
// Encrypt with an EC public key (the peer's point in, the shared secret
// out), and the symmetric ciphers of session keys in CBC (with padding) and
// ECB mode, also over several calls. Encryption and decryption each keep
// their own mark of an open multi-part operation in the context.
//
// Log tag "CSP".
#pragma once

#include "core/Types.h"

struct CspContext;
struct CspKey;

// In place: *length in, the data; out, the plain text.
bool Decrypt(u32 context, u32 key, u32 hash, bool final, u32 flags, u8* data, u32* length);
// In place in a buffer of bufferLength bytes; without data *length becomes
// the length the result needs.
bool Encrypt(u32 context, u32 key, u32 hash, bool final, u32 flags, u8* data, u32* length, u32 bufferLength);

// The PKCS#11 mechanism of a secret key of the type in the key's mode, its
// parameter written to param (room: *paramLength, out: its length); false
// for a type without one.
bool CspCipherMechanism(const CspKey& key, u32 keyType, u32* mechanism, u8* param, u32* paramLength);
