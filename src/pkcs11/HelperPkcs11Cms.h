// The algorithm tables of CMS enveloped data and signatures as PKCS#11 sees
// them: content ciphers, key wraps, key transport and key agreement, KDF and
// MGF values, signature and key-generation mechanisms, DigestInfo prefixes,
// and the readers and writers of the algorithm parameters (IVs, RC2, OAEP,
// PSS, ECC-CMS-SharedInfo). Nothing here calls PKCS#11.
#pragma once

#include <vector>

#include "pkcs11/Pkcs11Definitions.h"

constexpr CK_MECHANISM_TYPE kCkmEcdh1CofactorDerive = 0x1051;
constexpr CK_MECHANISM_TYPE kCkmEcmqvDerive = 0x1052;

// The packed blocks of this platform (32-bit CK_ULONG, 8-byte pointers).
constexpr u32 kOaepParameterSize = 24;       // hash, MGF, source, source data pointer, length
constexpr u32 kPssParameterSize = 12;        // hash, MGF, salt length
constexpr u32 kRc2CbcParameterSize = 12;     // effective bits, 8-byte IV
constexpr u32 kEcdhParameterBlockSize = 28;  // KDF, shared length, pointer, public length, pointer
// PSS without a salt length means 20 bytes (RFC 4055).
constexpr u32 kPssDefaultSaltLength = 20;

// A mechanism with the parameter block it owns. Get() points the mechanism
// (and an OAEP block's source data) at this object's own bytes, so the
// object must stay in place while the mechanism is in use.
struct Pkcs11CmsMechanism {
  CK_MECHANISM_TYPE type = 0;
  std::vector<u8> parameter;
  std::vector<u8> sourceData;  // an OAEP label

  CK_MECHANISM Get();
  void Clear();
};

struct Pkcs11ContentCipher {
  const char* name;
  const char* oid;
  CK_KEY_TYPE keyType;
  CK_MECHANISM_TYPE mechanism;
  u32 keyLength;
  u32 ivLength;  // 0 for RC4
};

struct Pkcs11KeyWrap {
  const char* contentOid;
  const char* wrapOid;
  CK_MECHANISM_TYPE unwrapMechanism;
  CK_KEY_TYPE kekKeyType;
  u32 kekLength;
  u32 keyBits;  // of the SharedInfo
};

// Null for an unknown name or OID.
const Pkcs11ContentCipher* HelperPkcs11FindCipherByName(const char* name);
const Pkcs11ContentCipher* HelperPkcs11FindCipherByOid(const char* oid);
const char* HelperPkcs11GetCipherOid(const char* name);
// The cipher's mechanism for encryption: the given IV, or a fresh one when
// none is given. 6 for an unknown OID; 0x13 for an IV the cipher cannot take
// (any IV for RC4), after "HelperPKCS11 - Bad iv parameter".
CK_RV HelperPkcs11GetCipherMechanism(const char* oid, const u8* iv, u32 ivLength,
                                     Pkcs11CmsMechanism* mechanism, const Pkcs11ContentCipher** cipher);
// The content cipher of a DER AlgorithmIdentifier, its IV or RC2 parameters
// taken from the identifier's parameters. 6 for an unknown cipher or
// unreadable DER, 0x13 for parameters of the wrong size.
CK_RV HelperPkcs11MapContentCipher(const u8* algorithm, u32 length, Pkcs11CmsMechanism* mechanism,
                                   const Pkcs11ContentCipher** cipher);

// The wrap of a content cipher OID; null when there is none.
const char* HelperPkcs11GetKeyWrapOid(const char* contentOid);
const Pkcs11KeyWrap* HelperPkcs11FindKeyWrap(const char* wrapOid);
const char* HelperPkcs11GetKeyTransportOid(const char* contentOid);
// The unwrap mechanism of a key-encryption OID; 6 for any other.
CK_RV HelperPkcs11GetUnwrapMechanism(const char* oid, Pkcs11CmsMechanism* mechanism);
// The derive mechanism and the KDF hash of a key-agreement OID; 6 otherwise.
CK_RV HelperPkcs11MapKeyAgreementOid(const char* oid, CK_MECHANISM_TYPE* derive, CK_MECHANISM_TYPE* kdfHash);
const char* HelperPkcs11GetKeyAgreementOid(const char* contentOid);

// The ECDH KDF value of a hash mechanism (0: CKD_NULL); 0 when unknown.
u32 HelperPkcs11GetKdf(CK_MECHANISM_TYPE hash);
// The MGF1 value of a hash mechanism; 0 when unknown.
u32 HelperPkcs11GetMgf(CK_MECHANISM_TYPE hash);
// The hash mechanism of a hash OID text; 0 when unknown.
CK_MECHANISM_TYPE HelperPkcs11HashOfOid(const char* oid);

// By the key's type and a hash mechanism (0: none); 0 when not listed.
CK_MECHANISM_TYPE HelperPkcs11GetSignMechanism(CK_KEY_TYPE keyType, CK_MECHANISM_TYPE hash);
// The mechanism of an RSA signature OID with its DER parameters; 6 when
// unknown or when PSS parameters cannot be read.
CK_RV HelperPkcs11GetVerifyMechanism(const char* oid, const u8* parameters, u32 length,
                                     Pkcs11CmsMechanism* mechanism);
CK_RV HelperPkcs11GetKeyGenMechanism(CK_KEY_TYPE keyType, CK_MECHANISM_TYPE* mechanism);

// The DigestInfo of a hash (hash mechanism 0: no prefix). A null buffer
// gives the needed length; a hash of the wrong length or a short buffer
// gives length 0. True when the length is not 0.
bool HelperPkcs11BuildDigestInfo(CK_MECHANISM_TYPE hash, const u8* digest, u32 digestLength, u8* buffer,
                                 u32* length);

// RSASSA-PSS-params (the content or the whole SEQUENCE; empty: every
// default) to CKM_RSA_PKCS_PSS with its block. 6 for an unknown hash, an MGF
// other than MGF1, or unreadable DER.
CK_RV HelperPkcs11GetPssParameters(const u8* parameters, u32 length, Pkcs11CmsMechanism* mechanism);
// The DER RSASSA-PSS-params for a hash OID; the DER result, -1 for an
// unknown hash.
int HelperPkcs11EncodePssParameters(const char* hashOid, u8* buffer, u32* length);
// RSAES-OAEP-params to CKM_RSA_PKCS_OAEP with its block; 6 as for PSS.
CK_RV HelperPkcs11ParseOaepParameters(const u8* parameters, u32 length, Pkcs11CmsMechanism* mechanism);

// The ECC-CMS-SharedInfo of a wrap OID (RFC 5753). 6 for an unknown wrap,
// 0x150 when the buffer is short (the length then holds the need).
CK_RV HelperPkcs11BuildSharedInfo(const char* wrapOid, u8* buffer, u32* length);

// A key-transport recipient: the key-encryption AlgorithmIdentifier and the
// content-encryption one.
struct Pkcs11KeyTransRecipient {
  Pkcs11CmsMechanism keyMechanism;
  Pkcs11CmsMechanism contentMechanism;
  const Pkcs11ContentCipher* content = nullptr;
};
CK_RV HelperPkcs11MapKeyTransRecipient(const u8* keyAlgorithm, u32 keyLength, const u8* contentAlgorithm,
                                       u32 contentLength, Pkcs11KeyTransRecipient* recipient);

// A key-agreement recipient: the key-agreement AlgorithmIdentifier (whose
// parameters are the key-wrap AlgorithmIdentifier) and the content one.
struct Pkcs11KeyAgreeRecipient {
  CK_MECHANISM_TYPE deriveMechanism = 0;
  CK_MECHANISM_TYPE kdfHash = 0;
  const Pkcs11KeyWrap* wrap = nullptr;
  Pkcs11CmsMechanism unwrapMechanism;
  Pkcs11CmsMechanism contentMechanism;
  const Pkcs11ContentCipher* content = nullptr;
};
CK_RV HelperPkcs11MapKeyAgreeRecipient(const u8* agreeAlgorithm, u32 agreeLength, const u8* contentAlgorithm,
                                       u32 contentLength, Pkcs11KeyAgreeRecipient* recipient);
