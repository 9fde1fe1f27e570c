// The key operations of the CryptoAPI provider other than generation and
// the use of keys: the user's keys, key parameters, export and import as
// key blobs, duplicates and destruction. A key handle stands for one
// PKCS#11 object: the public key of a pair (its private key found when
// needed) or a secret key.
//
// Log tag "CSP".
#pragma once

#include "core/Types.h"

struct CspContext;
struct CspKey;

constexpr u32 kCspKpIv = 1;
constexpr u32 kCspKpSalt = 2;
constexpr u32 kCspKpPadding = 3;
constexpr u32 kCspKpMode = 4;
constexpr u32 kCspKpModeBits = 5;
constexpr u32 kCspKpPermissions = 6;
constexpr u32 kCspKpAlgId = 7;
constexpr u32 kCspKpBlockLength = 8;
constexpr u32 kCspKpKeyLength = 9;
constexpr u32 kCspKpSaltEx = 10;
constexpr u32 kCspKpEffectiveKeyLength = 19;
constexpr u32 kCspKpCertificate = 26;
constexpr u32 kCspKpPinId = 43;
constexpr u32 kCspKpPinInfo = 44;
constexpr u32 kCspKpNoNeedPin = 0x80544200;
constexpr u32 kCspPinInfoSize = 36;
constexpr u32 kCspCryptExportable = 1;
constexpr u32 kCspCryptOaep = 0x40;

bool GetUserKey(u32 context, u32 keySpec, u32* key);
bool GetKeyParam(u32 context, u32 key, u32 param, u8* data, u32* length, u32 flags);
bool SetKeyParam(u32 context, u32 key, u32 param, const u8* data, u32 flags);
bool ExportKey(u32 context, u32 key, u32 exportKey, u32 blobType, u32 flags, u8* data, u32* length);
bool ImportKey(u32 context, const u8* data, u32 length, u32 importKey, u32 flags, u32* key);
bool DuplicateKey(u32 context, u32 key, u32* reserved, u32 flags, u32* newKey);
bool DestroyKey(u32 context, u32 key);
bool DeriveKey(u32 context, u32 algId, u32 baseHash, u32 flags, u32* key);

// The session the key's object lives in: the cached session of its key
// spec, else the context's.
u32 CspKeySession(CspContext* context, const CspKey* key);
// The key context's own session, opened read-only on the default slot when
// it has none; 0 when none can be opened.
u32 CspEnsureSession(CspContext* context);
