// CEngineKeyGenRsa: CKM_RSA_PKCS_KEY_PAIR_GEN. It checks the two templates,
// makes the key pair with the first generator the engine mode allows (a host
// program's generator, OpenSSL, CNG, CryptoAPI, then the built-in one), tests
// every pair made outside, and creates both key objects through the session.
#pragma once

#include "crypto/EngineRsa.h"

class CEngineKeyGenRsa : public CEngineRsa {
 public:
  CEngineKeyGenRsa(CSession* session, CK_MECHANISM_TYPE mechanism = 0);
  ~CEngineKeyGenRsa() override;

  CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) override;

  // Fills the key record with a tested pair of the requested size and public
  // exponent (big-endian bytes). 0, or CKR_FUNCTION_FAILED.
  virtual CK_RV GenerateRsaKey(u32 modulusBits, const u8* exponent, u32 exponentLength, RsaKey* key);
  // Looks on the session's token for one public key matching the template and
  // its private counterpart. 0 with both handles, else CKR_FUNCTION_FAILED
  // with both handles 0.
  virtual CK_RV FindExistingKeyPair(CAttributes& publicAttributes, CK_OBJECT_HANDLE* publicKey,
                                    CK_OBJECT_HANDLE* privateKey);
};
