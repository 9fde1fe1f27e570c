// CEngineDigest: the digest, HMAC and AES-CMAC mechanisms on one software
// digest context, which is also the operation state it saves and restores.
#pragma once

#include "crypto/Engine.h"
#include "crypto/SoftDigest.h"

class CEngineDigest : public CEngine {
 public:
  CEngineDigest(CSession* session, CK_MECHANISM_TYPE mechanism);
  ~CEngineDigest() override;

  CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV GetOperationState(CBuffer& state) override;
  CK_RV SetOperationState(const CBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                          CK_OBJECT_HANDLE authenticationKey) override;
  CK_RV Digest(CBuffer& data, CBuffer& output) override;
  CK_RV DigestUpdate(CBuffer& data) override;
  CK_RV DigestKey(CK_OBJECT_HANDLE key) override;
  CK_RV DigestFinal(CBuffer& output) override;
  CK_RV Sign(CBuffer& data, CBuffer& signature) override;
  CK_RV Verify(CBuffer& signature, CBuffer& data) override;
  // True when the key's CKA_VALUE was read and is not empty.
  virtual bool LoadKeyValue(CK_OBJECT_HANDLE key);

 protected:
  CSoftDigest context_;
  CBuffer keyValue_;
};

// The digests for card code, straight over a caller's context.
u32 EngineDigestSize(CK_MECHANISM_TYPE mechanism);
CK_RV EngineDigestInit(CSoftDigest* context, CK_MECHANISM_TYPE mechanism, const u8* key, u32 keyLength);
CK_RV EngineDigestUpdate(CSoftDigest* context, const void* data, u32 length);
CK_RV EngineDigestFinal(CSoftDigest* context, u8* output, u32* length);
