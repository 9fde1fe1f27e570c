// CEngineKeyGenEccLocal: EC key-pair generation for tokens whose keys live
// in a local key store. A pair meant for the token is made by the token as
// a signing and agreement pair; session pairs are made in software.
#pragma once

#include "crypto/EngineKeyGenEC.h"

class CEngineToken;

class CEngineKeyGenEccLocal : public CEngineKeyGenEC {
 public:
  // token: not owned; it must outlive the engine.
  CEngineKeyGenEccLocal(CSession* session, CK_MECHANISM_TYPE mechanism, CEngineToken* token);
  ~CEngineKeyGenEccLocal() override;

  CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) override;

 protected:
  CEngineToken* token_;
};
