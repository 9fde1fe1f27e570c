#include "crypto/SecretMechanism.h"

#include <array>

namespace {

constexpr u32 kCipherFlags = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
constexpr u32 kCbcPad = kSecretModeCbc | kSecretModePadding;

// DES and triple-DES sizes count the parity bits.
constexpr u32 kWrapFlags = CKF_WRAP | CKF_UNWRAP;

constexpr std::array<SecretMechanism, 20> kMechanisms = {{
    {CKM_RC2_KEY_GEN, CKK_RC2, 0, 40, 1024, CKF_GENERATE},
    {CKM_RC2_ECB, CKK_RC2, kSecretModeEcb, 40, 1024, kCipherFlags},
    {CKM_RC2_CBC, CKK_RC2, kSecretModeCbc, 40, 1024, kCipherFlags},
    {CKM_RC2_CBC_PAD, CKK_RC2, kCbcPad, 40, 1024, kCipherFlags},
    {CKM_RC4_KEY_GEN, CKK_RC4, 0, 40, 2048, CKF_GENERATE},
    {CKM_RC4, CKK_RC4, kSecretModeStream, 40, 2048, kCipherFlags},
    {CKM_DES_KEY_GEN, CKK_DES, 0, 64, 64, CKF_GENERATE},
    {CKM_DES_ECB, CKK_DES, kSecretModeEcb, 64, 64, kCipherFlags},
    {CKM_DES_CBC, CKK_DES, kSecretModeCbc, 64, 64, kCipherFlags},
    {CKM_DES_CBC_PAD, CKK_DES, kCbcPad, 64, 64, kCipherFlags},
    {CKM_DES3_KEY_GEN, CKK_DES3, 0, 192, 192, CKF_GENERATE},
    {CKM_DES3_ECB, CKK_DES3, kSecretModeEcb, 192, 192, kCipherFlags},
    {CKM_DES3_CBC, CKK_DES3, kSecretModeCbc, 192, 192, kCipherFlags},
    {CKM_DES3_CBC_PAD, CKK_DES3, kCbcPad, 192, 192, kCipherFlags},
    {CKM_AES_KEY_GEN, CKK_AES, 0, 128, 256, CKF_GENERATE},
    {CKM_AES_ECB, CKK_AES, kSecretModeEcb, 128, 256, kCipherFlags},
    {CKM_AES_CBC, CKK_AES, kSecretModeCbc, 128, 256, kCipherFlags},
    {CKM_AES_CBC_PAD, CKK_AES, kCbcPad, 128, 256, kCipherFlags},
    {CKM_AES_KEY_WRAP, CKK_AES, kSecretModeKeyWrap, 128, 256, kWrapFlags},
    {CKM_DES3_CMS_WRAP, CKK_DES3, kSecretModeKeyWrap, 192, 192, kWrapFlags},
}};

}  // namespace

const SecretMechanism* SecretMechanismFind(CK_MECHANISM_TYPE mechanism) {
  for (const SecretMechanism& row : kMechanisms)
    if (row.mechanism == mechanism) return &row;
  return nullptr;
}

bool SecretMechanismInfo(CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) {
  const SecretMechanism* row = SecretMechanismFind(mechanism);
  if (info != nullptr) {
    *info = row != nullptr ? CK_MECHANISM_INFO{row->minimumBits, row->maximumBits, row->flags}
                           : CK_MECHANISM_INFO{0, 0, 0};
  }
  return row != nullptr;
}
