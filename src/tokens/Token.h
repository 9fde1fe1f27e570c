// CToken: the base of every token kind. The engines ask it for token objects
// and hand it private-key steps; its CreateEngine is the software engine table.
#pragma once

#include "core/Buffer.h"
#include "pkcs11/Attributes.h"
#include "pkcs11/Cryptoki.h"

class CEngine;
class CSession;

class CToken {
 public:
  CToken() = default;
  virtual ~CToken();
  CToken(const CToken&) = delete;
  CToken& operator=(const CToken&) = delete;

  // A new engine for the mechanism from the software table, or null after
  // logging "Token - Mechanism %s not supported".
  virtual CEngine* CreateEngine(CK_MECHANISM_TYPE mechanism, CSession* session);
  // The set lists the wanted types; each is replaced by the object's value.
  virtual CK_RV GetAttributes(CK_OBJECT_HANDLE object, CAttributes& attributes);
  // Token objects matching the search set, at most *count of them; *count
  // becomes the number found.
  virtual CK_RV FindObjects(const CAttributes& search, CK_OBJECT_HANDLE* handles, u32* count);
  // The token's number (its slot id).
  virtual u32 GetNumber() const;
  // True when the token applies the mechanism's OAEP or PSS parameters itself.
  virtual bool SetMechanismParameters(const CK_MECHANISM* mechanism);
  // The RSA engine's padding parameter record for the next private-key steps.
  virtual void SetPaddingParameters(const void* parameters);
  virtual bool HasCapability(u32 number);
  // The private-key steps of a key the token holds. CK_RV; 0x150 when the
  // output is too short; the base has no keys and answers 0x54.
  virtual CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& data, CBuffer& signature);
  virtual CK_RV Decrypt(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& input, CBuffer& output);
  // ECDH with the 28-byte parameter record of the mechanism; the output's
  // length becomes what was delivered.
  virtual CK_RV DeriveKey(CK_OBJECT_HANDLE key, const CK_MECHANISM* mechanism, CBuffer& output);
  // ECDH agreement on the card with the other party's point.
  virtual CK_RV DeriveKeyOnCard(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism, const CBuffer& otherPoint,
                                CBuffer& output);
  // Generates and stores a key pair on the token.
  virtual CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, CAttributes& publicTemplate,
                                CAttributes& privateTemplate, CK_OBJECT_HANDLE* publicKey,
                                CK_OBJECT_HANDLE* privateKey);

 protected:
  const void* paddingParameters_ = nullptr;
};
