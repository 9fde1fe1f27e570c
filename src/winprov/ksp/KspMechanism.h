// The PKCS#11 mechanism of a key storage operation from its CNG padding
// flags and padding record: PKCS#1 v1.5 with the DigestInfo of the named
// hash, PSS and OAEP with their parameters in the library's own mechanism
// form (the face converts them where they leave the library), raw RSA for
// decryption and ECDSA for EC keys.
#pragma once

#include <vector>

#include "core/Types.h"
#include "pkcs11/HelperPkcs11Cms.h"

constexpr u32 kKspNoPadding = 0x1;    // NCRYPT_NO_PADDING_FLAG
constexpr u32 kKspPadPkcs1 = 0x2;     // NCRYPT_PAD_PKCS1_FLAG
constexpr u32 kKspPadOaep = 0x4;      // NCRYPT_PAD_OAEP_FLAG
constexpr u32 kKspPadPss = 0x8;       // NCRYPT_PAD_PSS_FLAG

// "SHA1", "SHA256", "SHA384", "SHA512" (exactly); 0 for any other name.
u32 KspHashMechanism(const char16_t* name);
// The MGF1 of a hash mechanism; MGF1 with SHA-1 for any other.
u32 KspMgfOfHash(u32 hash);

// A mechanism with the data it is to sign when that differs from the
// caller's hash.
struct KspSignPlan {
  Pkcs11CmsMechanism mechanism;
  bool prepared = false;
  std::vector<u8> data;
  ~KspSignPlan();
};

// PKCS#1 (with the DigestInfo of the record's hash), PSS ({hash, MGF1 of
// it, salt length}), else ECDSA for an EC kind; RSA without a padding flag
// signs nothing. NTE_INVALID_PARAMETER for what cannot be signed.
u32 KspSignMechanism(u32 kind, const void* padding, u32 flags, const u8* hash, u32 hashLength,
                     KspSignPlan* plan);
// PKCS#1, OAEP ({hash, MGF1 of it, data specified, the label}) or raw.
u32 KspCipherMechanism(const void* padding, u32 flags, Pkcs11CmsMechanism* mechanism);
