// CEngineDigestParam: CKM_PKCS5_PBKD2. As a digest operation C_Digest
// answers the first PBKDF2-HMAC-SHA-1 block of the password and salt given
// with the mechanism (the data is not used); as key generation it derives
// the key the template asks for (its type and length) with the HMAC the
// parameters name, as applications that import PKCS#12 files into a token
// (NSS) run it.
#pragma once

#include "crypto/EngineDigest.h"

// The mechanism parameter as the interface lays it out: 32-bit lengths, byte
// packing, 48 bytes. The password length is a value, not a pointer.
#pragma pack(push, 1)
struct CK_PKCS5_PBKD2_PARAMS {
  CK_ULONG saltSource;
  void* pSaltSourceData;
  CK_ULONG ulSaltSourceDataLen;
  CK_ULONG iterations;
  CK_ULONG prf;
  void* pPrfData;
  CK_ULONG ulPrfDataLen;
  u8* pPassword;
  CK_ULONG ulPasswordLen;
};
#pragma pack(pop)
static_assert(sizeof(CK_PKCS5_PBKD2_PARAMS) == 48, "the parameter layout is the interface's");

class CEngineDigestParam : public CEngineDigest {
 public:
  CEngineDigestParam(CSession* session, CK_MECHANISM_TYPE mechanism);
  ~CEngineDigestParam() override;

  CK_RV Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV Digest(CBuffer& data, CBuffer& output) override;
  CK_RV DigestUpdate(CBuffer& data) override;
  CK_RV DigestKey(CK_OBJECT_HANDLE key) override;
  CK_RV DigestFinal(CBuffer& output) override;
  CK_RV GenerateKey(CAttributes& attributes, CK_OBJECT_HANDLE* key) override;

 protected:
  u32 digest_ = 0;  // the HMAC's digest of a key generation
  CK_PKCS5_PBKD2_PARAMS parameters_{};
  CBuffer salt_;
  CBuffer prfData_;
  CBuffer password_;
};
