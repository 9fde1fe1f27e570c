#include "crypto/EngineDigest.h"
#include "crypto/EngineDigestParam.h"
#include "crypto/EngineEcc.h"
#include "crypto/EngineEccDH.h"
#include "crypto/EngineKeyGenEC.h"
#include "crypto/EngineKeyGenRsa.h"
#include "crypto/EnginePbeKeyGen.h"
#include "crypto/EngineRsa.h"
#include "crypto/EngineSecretLeaves.h"

namespace {

using Maker = CEngine* (*)(CSession* session, CK_MECHANISM_TYPE mechanism);

template <u32 kMechanism, u32 kPadding>
CEngine* MakeRsa(CSession* session, CK_MECHANISM_TYPE) {
  return new CEngineRsa(session, kMechanism, kPadding);
}

template <u32 kPadding>
CEngine* MakeRsaAs(CSession* session, CK_MECHANISM_TYPE mechanism) {
  return new CEngineRsa(session, mechanism, kPadding);
}

template <class Engine>
CEngine* Make(CSession* session, CK_MECHANISM_TYPE mechanism) {
  return new Engine(session, mechanism);
}

template <class Engine>
CEngine* MakeFixed(CSession* session, CK_MECHANISM_TYPE) {
  return new Engine(session);
}

struct Row {
  CK_MECHANISM_TYPE mechanism;
  Maker make;
};

// OAEP and the plain PSS engine carry CKM_RSA_X_509 as their mechanism: the
// padding code, not the number, selects what they do.
constexpr Row kSoftwareTable[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, MakeFixed<CEngineKeyGenRsa>},
    {CKM_RSA_PKCS, MakeRsa<CKM_RSA_PKCS, 1>},
    {CKM_RSA_X_509, MakeRsa<CKM_RSA_X_509, 0>},
    {CKM_MD5_RSA_PKCS, MakeRsaAs<1>},
    {CKM_SHA1_RSA_PKCS, MakeRsaAs<1>},
    {CKM_RSA_PKCS_OAEP, MakeRsa<CKM_RSA_X_509, 3>},
    {CKM_RSA_PKCS_PSS, MakeRsa<CKM_RSA_X_509, 4>},
    {CKM_SHA1_RSA_PKCS_PSS, MakeRsaAs<4>},
    {CKM_SHA256_RSA_PKCS, MakeRsaAs<1>},
    {CKM_SHA384_RSA_PKCS, MakeRsaAs<1>},
    {CKM_SHA512_RSA_PKCS, MakeRsaAs<1>},
    {CKM_SHA224_RSA_PKCS, MakeRsaAs<1>},
    {CKM_SHA256_RSA_PKCS_PSS, MakeRsaAs<4>},
    {CKM_SHA384_RSA_PKCS_PSS, MakeRsaAs<4>},
    {CKM_SHA512_RSA_PKCS_PSS, MakeRsaAs<4>},
    {CKM_SHA224_RSA_PKCS_PSS, MakeRsaAs<4>},
    {CKM_RC2_KEY_GEN, Make<CEngineSecretKeyGenRC2>},
    {CKM_RC2_ECB, Make<CEngineSecretRC2>},
    {CKM_RC2_CBC, Make<CEngineSecretRC2>},
    {CKM_RC2_CBC_PAD, Make<CEngineSecretRC2>},
    {CKM_RC4_KEY_GEN, Make<CEngineSecretKeyGenRC4>},
    {CKM_RC4, Make<CEngineSecretRC4>},
    {CKM_DES_KEY_GEN, Make<CEngineSecretKeyGenDES>},
    {CKM_DES_ECB, Make<CEngineSecretDES>},
    {CKM_DES_CBC, Make<CEngineSecretDES>},
    {CKM_DES_CBC_PAD, Make<CEngineSecretDES>},
    {CKM_DES3_KEY_GEN, Make<CEngineSecretKeyGenDES3>},
    {CKM_DES3_ECB, Make<CEngineSecretDES3>},
    {CKM_DES3_CBC, Make<CEngineSecretDES3>},
    {CKM_DES3_CBC_PAD, Make<CEngineSecretDES3CBCPAD>},
    {CKM_AES_KEY_GEN, Make<CEngineSecretKeyGenAES>},
    {CKM_AES_ECB, Make<CEngineSecretAES>},
    {CKM_AES_CBC, Make<CEngineSecretAES>},
    {CKM_AES_CBC_PAD, Make<CEngineSecretAES>},
    {CKM_AES_KEY_WRAP, Make<CEngineSecretAES>},
    {CKM_DES3_CMS_WRAP, Make<CEngineSecretDES3>},
    {CKM_MD5, Make<CEngineDigest>},
    {CKM_SHA_1, Make<CEngineDigest>},
    {CKM_SHA224, Make<CEngineDigest>},
    {CKM_SHA256, Make<CEngineDigest>},
    {CKM_SHA384, Make<CEngineDigest>},
    {CKM_SHA512, Make<CEngineDigest>},
    {CKM_SHA_1_HMAC, Make<CEngineDigest>},
    {CKM_SHA224_HMAC, Make<CEngineDigest>},
    {CKM_SHA256_HMAC, Make<CEngineDigest>},
    {CKM_SHA384_HMAC, Make<CEngineDigest>},
    {CKM_SHA512_HMAC, Make<CEngineDigest>},
    {CKM_AES_CMAC, Make<CEngineDigest>},
    {CKM_PKCS5_PBKD2, Make<CEngineDigestParam>},
    {CKM_PBE_SHA1_DES3_EDE_CBC, Make<CEnginePbeKeyGen>},
    {CKM_EC_KEY_PAIR_GEN, MakeFixed<CEngineKeyGenEC>},
    {CKM_ECDSA, Make<CEngineEcc>},
    {CKM_ECDSA_SHA1, Make<CEngineEcc>},
    {CKM_ECDSA_SHA224, Make<CEngineEcc>},
    {CKM_ECDSA_SHA256, Make<CEngineEcc>},
    {CKM_ECDSA_SHA384, Make<CEngineEcc>},
    {CKM_ECDSA_SHA512, Make<CEngineEcc>},
    {CKM_ECDH1_DERIVE, MakeFixed<CEngineEccDH>},
};

}  // namespace

CEngine* EngineCreateSoftware(CK_MECHANISM_TYPE mechanism, CSession* session) {
  for (const Row& row : kSoftwareTable)
    if (row.mechanism == mechanism) return row.make(session, mechanism);
  return nullptr;
}
