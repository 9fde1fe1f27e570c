// Elliptic-curve secret agreement with a token key: the secret names the
// private key's session and object and keeps the peer's point; DeriveKey
// with the "HASH" function gives hash(prepend || Z || append) over the raw
// shared value Z, as CNG computes it.
#pragma once

#include <vector>

#include "rpc/SerializeKSP.h"

// Parameter types of the derivation's list.
constexpr u32 kKspKdfHashAlgorithm = 0;
constexpr u32 kKspKdfSecretPrepend = 1;
constexpr u32 kKspKdfSecretAppend = 2;

// What a "HASH" parameter list asks for: the hash mechanism (SHA-1 unless
// named) and the bytes around the secret. NTE_BAD_ALGID for an unknown
// hash, NTE_INVALID_PARAMETER for a list whose buffers are missing.
struct KspHashKdf {
  u32 hash = 0;
  std::vector<u8> prepend;
  std::vector<u8> append;
};
u32 KspParseKdfParameters(const KspBufferDesc* parameters, KspHashKdf* kdf);
// hash(prepend || Z || append) of the token's raw ECDH secret Z with the
// peer's uncompressed point, cut to outputLength; false when the token or
// the hash fails.
bool KspHashSecret(u32 session, u32 privateKey, const std::vector<u8>& peerPoint, const KspHashKdf& kdf,
                   u8* output, u32 outputLength, u32* written);

namespace kspop {

u32 SecretAgreement(KspHandle provider, KspHandle privateKey, KspHandle publicKey, KspHandle* secret, u32 flags);
u32 DeriveKey(KspHandle provider, KspHandle secret, const char16_t* kdf, const KspBufferDesc* parameters,
              u8* output, u32 outputLength, u32* result, u32 flags);
u32 FreeSecret(KspHandle provider, KspHandle secret);

}  // namespace kspop
