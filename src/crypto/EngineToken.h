// CEngineToken: a token as its engines reach it: the key objects it holds and
// the private-key steps that an engine hands back to it. The token kinds
// implement it through CToken.
#pragma once

#include "core/Buffer.h"
#include "pkcs11/Attributes.h"
#include "pkcs11/Pkcs11Definitions.h"

class CEngineToken {
 public:
  virtual ~CEngineToken() = default;

  // The token's slot id.
  virtual u32 GetNumber() const = 0;
  virtual bool HasCapability(u32 number) = 0;
  // With all set and an empty set every attribute of the object is merged
  // in; otherwise the listed types are filled.
  virtual CK_RV GetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool all = false) = 0;
  // Token objects matching the template, at most *count; *count becomes the
  // number found.
  virtual CK_RV FindObjects(const CAttributes& templ, CK_OBJECT_HANDLE* handles, u32* count) = 0;

  // True when the token applies the mechanism's OAEP or PSS parameters itself.
  virtual bool TakeMechanismParameters(const CK_MECHANISM* mechanism) = 0;
  // The RSA engine's padding parameter block for the next private-key steps
  // (null withdraws it).
  virtual void SetMechanismParameters(const void* parameters) = 0;

  // The private-key steps of a key the token holds; 0x150 when the output
  // is too short.
  virtual CK_RV Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input,
                        CBuffer& output) = 0;
  virtual CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& data,
                     CBuffer& signature) = 0;
  // ECDH with the 28-byte parameter record of the mechanism; the output's
  // length becomes what was delivered.
  virtual CK_RV DeriveKey(CK_OBJECT_HANDLE key, const CK_MECHANISM* mechanism, CBuffer& output) = 0;
  virtual CK_RV DeriveKeyOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& otherPoint,
                                CBuffer& output) = 0;
  virtual CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, CAttributes& publicTemplate,
                                CAttributes& privateTemplate, CK_OBJECT_HANDLE* publicKey,
                                CK_OBJECT_HANDLE* privateKey) = 0;
};
