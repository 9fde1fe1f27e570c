// CEngineEccDH: CKM_ECDH1_DERIVE with the PKCS#11 key-derivation functions
// CKD_NULL and CKD_SHA1_KDF to CKD_SHA512_KDF (ANSI X9.63). The derived
// secret key is created through the session.
#pragma once

#include "crypto/EngineEcc.h"

// The caller's CK_ECDH1_DERIVE_PARAMS: 32-bit fields, byte packing.
constexpr u32 kEcdhParameterSize = 28;

class CEngineEccDH : public CEngineEcc {
 public:
  explicit CEngineEccDH(CSession* session, CK_MECHANISM_TYPE mechanism = CKM_ECDH1_DERIVE);
  ~CEngineEccDH() override;

  CK_RV DeriveKey(CAttributes& attributes, CK_OBJECT_HANDLE* key) override;
  CK_RV SetParameter(const CK_MECHANISM* mechanism) override;

  // The product of the own private value and the other party's point
  // X || Y (twice the byte size): X || Y into the output, whose length on
  // entry is its room.
  virtual CK_RV EcdhMultiply(CBuffer& point, CBuffer& output);
  // The derived key value of `length` bytes from the other party's key.
  virtual CK_RV DeriveSecret(const CEccKey& other, u8* output, u32 length);
  // The engine's KDF over the shared secret (the X of the product first).
  virtual CK_RV Kdf(const u8* secret, u32 secretLength, u8* output, u32 outputLength);

 protected:
  // The engine's parameters as a CK_ECDH1_DERIVE_PARAMS record that points
  // at the engine's copies (valid while the engine lives).
  void WriteParameterRecord(u8 (&record)[kEcdhParameterSize]) const;

  u32 kdf_ = 0;
  u8* sharedData_ = nullptr;  // own copy
  u32 sharedDataLength_ = 0;
  u8* publicData_ = nullptr;  // own copy
  u32 publicDataLength_ = 0;
};
