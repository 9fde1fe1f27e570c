// CEnginePbeKeyGen: the PKCS#12 password-based key generation of PKCS#11
// (CKM_PBE_SHA1_DES3_EDE_CBC): the triple DES key derived from the password
// bytes as given (PKCS#12 files take the BMPString with its terminator),
// the salt and the count, and the IV beside it into the caller's buffer
// when one is given. Applications that import PKCS#12 files into a token
// (NSS) run it to decrypt the file's keys there.
#pragma once

#include "crypto/EngineSecretKeyGen.h"

class CEnginePbeKeyGen : public CEngineSecretKeyGen {
 public:
  CEnginePbeKeyGen(CSession* session, CK_MECHANISM_TYPE mechanism);
  ~CEnginePbeKeyGen() override;

  CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV GenerateKey(CAttributes& attributes, CK_OBJECT_HANDLE* key) override;

 private:
  CBuffer password_;
  CBuffer salt_;
  u32 iterations_ = 0;
  u8* initVector_ = nullptr;  // the caller's, written by GenerateKey
};
