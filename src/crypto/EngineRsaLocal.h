// CEngineRsaLocal: the RSA engine of tokens whose keys live in a local key
// store. The private-key steps of a non-extractable token key go to the
// token; every other key, and every public-key step, runs in software.
#pragma once

#include "crypto/EngineRsa.h"

class CEngineToken;

class CEngineRsaLocal : public CEngineRsa {
 public:
  // token: not owned; it must outlive the engine.
  CEngineRsaLocal(CSession* session, CK_MECHANISM_TYPE mechanism, u32 padding, CEngineToken* token);
  ~CEngineRsaLocal() override;

  CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV Decrypt(CBuffer& data, CBuffer& output) override;
  CK_RV Sign(CBuffer& data, CBuffer& signature) override;
  CK_RV SignRecover(CBuffer& data, CBuffer& signature) override;

 protected:
  // True when the key is a token object that cannot leave the token.
  bool KeyHeldByToken() const { return keyOnToken_ != 0 && keyExtractable_ == 0; }
  CK_RV HandPaddingToToken(const CK_MECHANISM* mechanism);

  CEngineToken* token_;
  // Set when the engine pads and the token only does raw RSA.
  u8 padsInSoftware_ = 0;
  // Set once the token was given the parameter record, which it then has to
  // be withdrawn from.
  bool recordGiven_ = false;
};
