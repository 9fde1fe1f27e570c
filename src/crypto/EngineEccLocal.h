// CEngineEccLocal: ECDSA for tokens whose keys live in a local key store.
// A non-extractable token key signs on the token; every other key, and
// every verification, runs in software.
#pragma once

#include "crypto/EngineEcc.h"

class CEngineToken;

class CEngineEccLocal : public CEngineEcc {
 public:
  // token: not owned; it must outlive the engine.
  CEngineEccLocal(CSession* session, CK_MECHANISM_TYPE mechanism, CEngineToken* token);
  ~CEngineEccLocal() override;

  // signature: r || s as the token delivers it.
  CK_RV Sign(CBuffer& data, CBuffer& signature) override;

 protected:
  bool KeyHeldByToken() const { return keyOnToken_ != 0 && keyExtractable_ == 0; }

  CEngineToken* token_;
};
