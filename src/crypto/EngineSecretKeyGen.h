// CEngineSecretKeyGen: generation of a secret key (DES, triple DES, AES, RC2,
// RC4) from the software random generator, stored through the session.
#pragma once

#include "crypto/Engine.h"

class CEngineSecretKeyGen : public CEngine {
 public:
  CEngineSecretKeyGen(CSession* session, CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE keyType);
  ~CEngineSecretKeyGen() override;

  CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV GenerateKey(CAttributes& attributes, CK_OBJECT_HANDLE* key) override;

  CK_KEY_TYPE GetKeyType() const { return keyType_; }

 protected:
  // The key length in bytes the template asks for, or the failure.
  CK_RV KeyLength(const CAttributes& attributes, u32* length) const;

  CK_KEY_TYPE keyType_;
};
