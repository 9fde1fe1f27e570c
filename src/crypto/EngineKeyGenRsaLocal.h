// CEngineKeyGenRsaLocal: RSA key-pair generation for tokens whose keys live
// in a local key store. A pair meant for the token is made by the token;
// session pairs are made in software.
#pragma once

#include "crypto/EngineKeyGenRsa.h"

class CEngineToken;

class CEngineKeyGenRsaLocal : public CEngineKeyGenRsa {
 public:
  // token: not owned; it must outlive the engine.
  CEngineKeyGenRsaLocal(CSession* session, CK_MECHANISM_TYPE mechanism, CEngineToken* token);
  ~CEngineKeyGenRsaLocal() override;

  CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) override;

 protected:
  CEngineToken* token_;
};
