// CEngineEcc: ECDSA signing and verification (CKM_ECDSA and the hashing
// ECDSA mechanisms) in software. The key lives in one CEccKey with its row of
// the curve table; the curve work runs through CNG or the built-in curve
// arithmetic, as "EngineMode" selects.
#pragma once

#include "crypto/Ecc.h"
#include "crypto/EngineAssymetric.h"

// "EngineMode" bits of the elliptic-curve operations.
constexpr u32 kEngineModeEccCng = 0x04000000;
constexpr u32 kEngineModeEccBuiltIn = 0x80000000;

class CEngineEcc : public CEngineAssymetric {
 public:
  CEngineEcc(CSession* session, CK_MECHANISM_TYPE mechanism);
  ~CEngineEcc() override;

  CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  // signature: r || s, each of the key's byte size. Verify also takes the
  // DER form.
  CK_RV Sign(CBuffer& data, CBuffer& signature) override;
  CK_RV Verify(CBuffer& signature, CBuffer& data) override;
  CK_RV SetKey(CK_OBJECT_HANDLE key) override;
  CK_RV SetParameter(const CK_MECHANISM* mechanism) override;

 protected:
  // The steps before a token signs with its own key: the operation and the
  // caller's room are checked, the signature sized and a hashing mechanism
  // digested here, so the token gets plain ECDSA. tag names the engine in
  // the trace.
  CK_RV PrepareTokenSign(const char* tag, CBuffer& data, CBuffer& signature, CK_MECHANISM_TYPE* tokenMechanism);

  CEccKey eccKey_;
  EccCurveParams* curve_ = nullptr;  // owned
};
