// Keys across the key storage provider's boundary: the import of a peer's
// elliptic-curve public key (for a secret agreement) as a session object of
// the default slot, and the export of an RSA key as CNG's public, private
// or full private key blob.
#pragma once

#include <vector>

#include "rpc/SerializeKSP.h"

struct KspKey;
struct KspProvider;

constexpr u32 kKspRsaPublicMagic = 0x31415352;       // "RSA1"
constexpr u32 kKspRsaPrivateMagic = 0x32415352;      // "RSA2"
constexpr u32 kKspRsaFullPrivateMagic = 0x33415352;  // "RSA3"
constexpr u32 kKspExportLegacyFlag = 0x800;

// What ExportKey writes.
enum class KspRsaBlobKind { kPublic, kPrivate, kFullPrivate };

// The header of six 32-bit numbers, then the values big-endian; with
// output null only the size. A private blob leaves only a key the token
// lets go (extractable and not sensitive): else NTE_BAD_KEY_STATE.
u32 KspExportRsaBlob(KspRsaBlobKind kind, bool silent, KspProvider* provider, KspKey* key, u8* output,
                     u32 outputLength, u32* result);

// The caller's BCRYPT_ECCKEY_BLOB behind the CryptoAPI PUBLICKEYBLOB header
// (CALG_ECDH) that the key blob reader takes; false for a blob longer than
// any elliptic-curve key.
bool KspEccImportBlob(const u8* data, u32 length, std::vector<u8>* blob);

namespace kspop {

u32 ImportKey(KspHandle provider, KspHandle importKey, const char16_t* blobType, const KspBufferDesc* parameters,
              KspHandle* key, const u8* data, u32 dataLength, u32 flags);
u32 ExportKey(KspHandle provider, KspHandle key, KspHandle exportKey, const char16_t* blobType,
              const KspBufferDesc* parameters, u8* output, u32 outputLength, u32* result, u32 flags);

}  // namespace kspop
