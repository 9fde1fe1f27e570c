// CEngineEccDHLocal: ECDH for tokens whose keys live in a local key store.
// For a non-extractable token key the token computes the agreement; the
// engine's KDF then turns it into the key value as for a software key.
#pragma once

#include "crypto/EngineEccDH.h"

class CEngineToken;

class CEngineEccDHLocal : public CEngineEccDH {
 public:
  // token: not owned; it must outlive the engine.
  CEngineEccDHLocal(CSession* session, CK_MECHANISM_TYPE mechanism, CEngineToken* token);
  ~CEngineEccDHLocal() override;

  // For a token key the token is asked with the engine's mechanism and its
  // ECDH parameter record, and returns the raw agreement (X first) into the
  // output.
  CK_RV EcdhMultiply(CBuffer& point, CBuffer& output) override;

 protected:
  bool KeyHeldByToken() const { return keyOnToken_ != 0 && keyExtractable_ == 0; }

  CEngineToken* token_;
};
