// CEngineKeyGenEC: generation of an EC key pair on a named curve
// (CKM_EC_KEY_PAIR_GEN). The pair comes from the first generator that the EC
// byte of "EngineMode" allows and that delivers: a host program's external
// generator, OpenSSL, CNG, CryptoAPI, then the built-in generator.
#pragma once

#include "crypto/Engine.h"

class CEccKey;
struct EccCurve;

class CEngineKeyGenEC : public CEngine {
 public:
  explicit CEngineKeyGenEC(CSession* session, CK_MECHANISM_TYPE mechanism = CKM_EC_KEY_PAIR_GEN);
  ~CEngineKeyGenEC() override;

  CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) override;

  // The curve name of CKA_EC_PARAMS (the DER OID of a named curve) into the
  // buffer of the size; 0, or 0x6B (CKR_KEY_PARAMS_INVALID) for anything
  // else, explicit curve parameters included.
  virtual CK_RV LoadCurve(const u8* parameters, u32 length, char* name, u32 size);
};

// Generates a key pair of the named curve into the key with the generators
// that "EngineMode" allows; the generator's name goes into the key. 0 or
// CKR_FUNCTION_FAILED.
CK_RV EcGenerateWithBackends(const char* curveName, CEccKey* key);

// A pair of the row's curve: the private value (the row's byte size) and
// X || Y (twice that) into the outputs. The result of EcGenerateWithBackends
// (CKR_FUNCTION_FAILED also when memory is short).
CK_RV EcGenerateForCurve(const EccCurve& curve, u8* privateValue, u8* publicPoint);
