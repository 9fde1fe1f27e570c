// The key storage operations with a token key: SignHash and Decrypt with
// its private key, VerifySignature and Encrypt with its public key on the
// token. Signatures and cipher texts are big-endian, as CNG has them.
#pragma once

#include "rpc/SerializeKSP.h"

namespace kspop {

u32 SignHash(KspHandle provider, KspHandle key, const void* padding, const u8* hash, u32 hashLength,
             u8* signature, u32 signatureLength, u32* result, u32 flags);
u32 VerifySignature(KspHandle provider, KspHandle key, const void* padding, const u8* hash, u32 hashLength,
                    const u8* signature, u32 signatureLength, u32 flags);
u32 Decrypt(KspHandle provider, KspHandle key, const u8* input, u32 inputLength, const void* padding, u8* output,
            u32 outputLength, u32* result, u32 flags);
u32 Encrypt(KspHandle provider, KspHandle key, const u8* input, u32 inputLength, const void* padding, u8* output,
            u32 outputLength, u32* result, u32 flags);

}  // namespace kspop
