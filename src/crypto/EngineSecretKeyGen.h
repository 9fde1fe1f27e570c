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
  // The template's class and key type, when given, must be those made.
  CK_RV CheckTemplate(const CAttributes& attributes) const;

  CK_KEY_TYPE keyType_;
};

// Stores the value as a secret key of the key type, made by the mechanism:
// class and key type set, marked local, created through the session.
// A key derived from a password is no secret of the token (whoever knows
// the password derives it): unless the template says otherwise it may be
// read, so that the application can use it where it needs it.
CK_RV EngineStoreSecretKey(CEngineSession session, CAttributes& attributes, CK_KEY_TYPE keyType,
                           CK_MECHANISM_TYPE mechanism, const u8* value, u32 length, CK_OBJECT_HANDLE* key);
CK_RV EngineStorePasswordKey(CEngineSession session, CAttributes& attributes, CK_KEY_TYPE keyType,
                             CK_MECHANISM_TYPE mechanism, const u8* value, u32 length, CK_OBJECT_HANDLE* key);

// Password-based derivations with more iterations are refused rather than
// run for minutes.
constexpr u32 kEngineMaxIterations = 10000000;

// A copy of the length bytes a mechanism parameter points at, for an engine
// that keeps them past its Init; a null source of non-zero length is no
// value (false).
bool EngineCopyParameter(CBuffer& target, const void* source, u32 length);
