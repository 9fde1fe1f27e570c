// The readers of CMS algorithm parameters: RSASSA-PSS-params,
// RSAES-OAEP-params, content-cipher identifiers with their IVs and RC2
// parameters, and the two recipient kinds that combine them. The first byte
// chooses the reader, the rest is its input; a result that is accepted must
// describe a mechanism block of the size its kind has. A broken invariant
// traps, both under libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "pkcs11/HelperPkcs11Cms.h"

namespace fuzz {

inline void CmsRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline u32 CmsU32(const std::vector<u8>& block, u32 at) {
  u32 value = 0;
  std::memcpy(&value, block.data() + at, 4);
  return value;
}

inline void CmsCheckPss(Pkcs11CmsMechanism& mechanism) {
  CmsRequire(mechanism.type == CKM_RSA_PKCS_PSS);
  CmsRequire(mechanism.parameter.empty() || mechanism.parameter.size() == kPssParameterSize);
  if (mechanism.parameter.empty()) return;
  CmsRequire(HelperPkcs11GetMgf(CmsU32(mechanism.parameter, 0)) != 0);
  CmsRequire(CmsU32(mechanism.parameter, 4) >= CKG_MGF1_SHA1 &&
             CmsU32(mechanism.parameter, 4) <= CKG_MGF1_SHA224);
}

inline void CmsCheckOaep(Pkcs11CmsMechanism& mechanism, size_t inputSize) {
  CmsRequire(mechanism.type == CKM_RSA_PKCS_OAEP);
  CmsRequire(mechanism.parameter.size() == kOaepParameterSize);
  CmsRequire(mechanism.sourceData.size() <= inputSize);
  const CK_MECHANISM get = mechanism.Get();
  CmsRequire(get.pParameter == mechanism.parameter.data() && get.ulParameterLen == kOaepParameterSize);
  const u8* source = nullptr;
  std::memcpy(&source, mechanism.parameter.data() + 12, sizeof source);
  CmsRequire(CmsU32(mechanism.parameter, 20) == mechanism.sourceData.size());
  CmsRequire(mechanism.sourceData.empty() ? source == nullptr : source == mechanism.sourceData.data());
}

inline void CmsCheckContent(const Pkcs11CmsMechanism& mechanism, const Pkcs11ContentCipher* cipher) {
  CmsRequire(cipher != nullptr && mechanism.type == cipher->mechanism);
  const size_t size = mechanism.parameter.size();
  if (cipher->keyType == CKK_RC2) {
    CmsRequire(size == 0 || (size == kRc2CbcParameterSize && CmsU32(mechanism.parameter, 0) == 0));
  } else {
    CmsRequire(size == cipher->ivLength);
  }
}

inline void CmsParamsFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size < 1) return;
  const u8* input = data + 1;
  const u32 length = static_cast<u32>(size - 1);
  switch (data[0] % 5) {
    case 0: {
      Pkcs11CmsMechanism mechanism;
      if (HelperPkcs11GetPssParameters(input, length, &mechanism) == CKR_OK) CmsCheckPss(mechanism);
      break;
    }
    case 1: {
      Pkcs11CmsMechanism mechanism;
      if (HelperPkcs11ParseOaepParameters(input, length, &mechanism) == CKR_OK) CmsCheckOaep(mechanism, size);
      break;
    }
    case 2: {
      Pkcs11CmsMechanism mechanism;
      const Pkcs11ContentCipher* cipher = nullptr;
      if (HelperPkcs11MapContentCipher(input, length, &mechanism, &cipher) == CKR_OK) {
        CmsCheckContent(mechanism, cipher);
      }
      break;
    }
    case 3: {
      // Two identifiers: the split point comes from the generator.
      const u32 split = random.Below(length + 1);
      Pkcs11KeyTransRecipient recipient;
      if (HelperPkcs11MapKeyTransRecipient(input, split, input + split, length - split, &recipient) ==
          CKR_OK) {
        CmsRequire(recipient.keyMechanism.type == CKM_RSA_PKCS ||
                   recipient.keyMechanism.type == CKM_RSA_PKCS_OAEP);
        if (recipient.keyMechanism.type == CKM_RSA_PKCS_OAEP) CmsCheckOaep(recipient.keyMechanism, size);
        CmsCheckContent(recipient.contentMechanism, recipient.content);
      }
      break;
    }
    default: {
      const u32 split = random.Below(length + 1);
      Pkcs11KeyAgreeRecipient recipient;
      if (HelperPkcs11MapKeyAgreeRecipient(input, split, input + split, length - split, &recipient) ==
          CKR_OK) {
        CmsRequire(recipient.wrap != nullptr && recipient.kdfHash != 0);
        CmsRequire(recipient.unwrapMechanism.type == recipient.wrap->unwrapMechanism);
        CmsCheckContent(recipient.contentMechanism, recipient.content);
      }
      break;
    }
  }
}

}  // namespace fuzz
