// CEngineRsa: the PKCS#11 RSA mechanisms in software. It loads the key's
// components into one RSA key record at Init, prepares the data (digest,
// DigestInfo or PSS hash) and runs the flows and paddings of its base; the
// raw steps are the software RSA primitive.
#pragma once

#include "crypto/EngineAssymetric.h"
#include "crypto/Rsa.h"

class CEngineRsa : public CEngineAssymetric {
 public:
  // padding: kPaddingRaw, kPaddingPkcs1, kPaddingOaep or kPaddingPss; the
  // mechanism argument selects the digest of the hashing mechanisms.
  CEngineRsa(CSession* session, CK_MECHANISM_TYPE mechanism, u32 padding);
  ~CEngineRsa() override;

  CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV SetKey(CK_OBJECT_HANDLE key) override;
  CK_RV PrivateOperation(u8* block, u32 length) override;
  CK_RV PublicOperation(u8* block, u32 length) override;
  CK_RV PrepareData(CBuffer& data) override;

 protected:
  RsaKey rsaKey_;
};

// For an RSA private key, fills in every component from the public exponent
// and the primes; 0 for every other class or key type.
CK_RV CompleteRsaPrivateAttributes(CK_OBJECT_CLASS objectClass, CAttributes& attributes);
