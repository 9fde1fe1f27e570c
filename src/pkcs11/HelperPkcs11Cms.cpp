#include "pkcs11/HelperPkcs11Cms.h"

#include <cstring>

#include "core/Trace.h"
#include "crypto/Random.h"
#include "crypto/SoftDigest.h"
#include "pki/Der.h"

namespace {

constexpr u8 kTagInteger = 0x02;
constexpr u8 kTagOctetString = 0x04;
constexpr u8 kTagNull = 0x05;
constexpr u8 kTagOid = 0x06;
constexpr u8 kTagSequence = 0x30;

constexpr char kOidRsaEncryption[] = "1.2.840.113549.1.1.1";
constexpr char kOidRsaesOaep[] = "1.2.840.113549.1.1.7";
constexpr char kOidMgf1[] = "1.2.840.113549.1.1.8";
constexpr char kOidPSpecified[] = "1.2.840.113549.1.1.9";
constexpr char kOidRsassaPss[] = "1.2.840.113549.1.1.10";
constexpr char kOidSha1[] = "1.3.14.3.2.26";

constexpr Pkcs11ContentCipher kCiphers[] = {
    {"des-cbc", "1.3.14.3.2.7", CKK_DES, CKM_DES_CBC_PAD, 8, 8},
    {"des3-cbc", "1.2.840.113549.3.7", CKK_DES3, CKM_DES3_CBC_PAD, 24, 8},
    {"rc2-128-cbc", "1.2.840.113549.3.2", CKK_RC2, CKM_RC2_CBC_PAD, 16, 8},
    {"rc4-128-cbc", "1.2.840.113549.3.4", CKK_RC4, CKM_RC4, 16, 0},
    {"aes-128-cbc", "2.16.840.1.101.3.4.1.2", CKK_AES, CKM_AES_CBC_PAD, 16, 16},
    {"aes-192-cbc", "2.16.840.1.101.3.4.1.22", CKK_AES, CKM_AES_CBC_PAD, 24, 16},
    {"aes-256-cbc", "2.16.840.1.101.3.4.1.42", CKK_AES, CKM_AES_CBC_PAD, 32, 16},
};

// The CMS key wraps are schemes of their own (RFC 3217, RFC 3394), not the
// plain ciphers whose keys they use.
constexpr Pkcs11KeyWrap kWraps[] = {
    {"1.2.840.113549.3.7", "1.2.840.113549.1.9.16.3.6", CKM_DES3_CMS_WRAP, CKK_DES3, 24, 192},
    {"2.16.840.1.101.3.4.1.2", "2.16.840.1.101.3.4.1.5", CKM_AES_KEY_WRAP, CKK_AES, 16, 128},
    {"2.16.840.1.101.3.4.1.22", "2.16.840.1.101.3.4.1.25", CKM_AES_KEY_WRAP, CKK_AES, 24, 192},
    {"2.16.840.1.101.3.4.1.42", "2.16.840.1.101.3.4.1.45", CKM_AES_KEY_WRAP, CKK_AES, 32, 256},
};

struct KeyAgreement {
  const char* oid;
  CK_MECHANISM_TYPE derive;
  CK_MECHANISM_TYPE hash;
};

constexpr KeyAgreement kAgreements[] = {
    {"1.3.133.16.840.63.0.2", CKM_ECDH1_DERIVE, CKM_SHA_1},
    {"1.3.132.1.11.0", CKM_ECDH1_DERIVE, CKM_SHA224},
    {"1.3.132.1.11.1", CKM_ECDH1_DERIVE, CKM_SHA256},
    {"1.3.132.1.11.2", CKM_ECDH1_DERIVE, CKM_SHA384},
    {"1.3.132.1.11.3", CKM_ECDH1_DERIVE, CKM_SHA512},
    {"1.3.133.16.840.63.0.3", kCkmEcdh1CofactorDerive, CKM_SHA_1},
    {"1.3.132.1.14.0", kCkmEcdh1CofactorDerive, CKM_SHA224},
    {"1.3.132.1.14.1", kCkmEcdh1CofactorDerive, CKM_SHA256},
    {"1.3.132.1.14.2", kCkmEcdh1CofactorDerive, CKM_SHA384},
    {"1.3.132.1.14.3", kCkmEcdh1CofactorDerive, CKM_SHA512},
    {"1.3.133.16.840.63.0.16", kCkmEcmqvDerive, CKM_SHA_1},
    {"1.3.132.1.15.0", kCkmEcmqvDerive, CKM_SHA224},
    {"1.3.132.1.15.1", kCkmEcmqvDerive, CKM_SHA256},
    {"1.3.132.1.15.2", kCkmEcmqvDerive, CKM_SHA384},
    {"1.3.132.1.15.3", kCkmEcmqvDerive, CKM_SHA512},
};

struct Hash {
  const char* oid;
  CK_MECHANISM_TYPE mechanism;
  u32 kdf;
  u32 mgf;
  CK_MECHANISM_TYPE rsa;
  CK_MECHANISM_TYPE ec;
  u8 prefixLength;
  u8 prefix[19];
};

// clang-format off
constexpr Hash kHashes[] = {
    {"1.2.840.113549.2.5", CKM_MD5, 0, 0, CKM_MD5_RSA_PKCS, 0, 18,
     {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {kOidSha1, CKM_SHA_1, CKD_SHA1_KDF, CKG_MGF1_SHA1, CKM_SHA1_RSA_PKCS, CKM_ECDSA_SHA1, 15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
    {"2.16.840.1.101.3.4.2.4", CKM_SHA224, CKD_SHA224_KDF, CKG_MGF1_SHA224, CKM_SHA224_RSA_PKCS, CKM_ECDSA_SHA224, 19,
     {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1C}},
    {"2.16.840.1.101.3.4.2.1", CKM_SHA256, CKD_SHA256_KDF, CKG_MGF1_SHA256, CKM_SHA256_RSA_PKCS, CKM_ECDSA_SHA256, 19,
     {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
    {"2.16.840.1.101.3.4.2.2", CKM_SHA384, CKD_SHA384_KDF, CKG_MGF1_SHA384, CKM_SHA384_RSA_PKCS, CKM_ECDSA_SHA384, 19,
     {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
    {"2.16.840.1.101.3.4.2.3", CKM_SHA512, CKD_SHA512_KDF, CKG_MGF1_SHA512, CKM_SHA512_RSA_PKCS, CKM_ECDSA_SHA512, 19,
     {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
};
// clang-format on

struct VerifyAlgorithm {
  const char* oid;
  CK_MECHANISM_TYPE mechanism;
};

constexpr VerifyAlgorithm kVerifyAlgorithms[] = {
    {"1.2.840.113549.1.1.4", CKM_MD5_RSA_PKCS},
    {"1.2.840.113549.1.1.5", CKM_SHA1_RSA_PKCS},
    {kOidRsassaPss, CKM_RSA_PKCS_PSS},
    {"1.2.840.113549.1.1.11", CKM_SHA256_RSA_PKCS},
    {"1.2.840.113549.1.1.12", CKM_SHA384_RSA_PKCS},
    {"1.2.840.113549.1.1.13", CKM_SHA512_RSA_PKCS},
    {"1.2.840.113549.1.1.14", CKM_SHA224_RSA_PKCS},
};

struct KeyGen {
  CK_KEY_TYPE keyType;
  CK_MECHANISM_TYPE mechanism;
};

constexpr KeyGen kKeyGens[] = {{CKK_RC2, CKM_RC2_KEY_GEN},
                               {CKK_RC4, CKM_RC4_KEY_GEN},
                               {CKK_DES, CKM_DES_KEY_GEN},
                               {CKK_DES3, CKM_DES3_KEY_GEN},
                               {CKK_AES, CKM_AES_KEY_GEN}};

bool Same(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

const Hash* FindHash(CK_MECHANISM_TYPE mechanism) {
  for (const Hash& hash : kHashes) {
    if (hash.mechanism == mechanism) return &hash;
  }
  return nullptr;
}

void PutU32(std::vector<u8>& block, u32 at, u32 value) { std::memcpy(block.data() + at, &value, 4); }

// The elements of a DER content, one after the other; any malformed element
// stops the walk as a failure.
class DerWalk {
 public:
  DerWalk(const u8* data, u32 length) : data_(data), left_(data != nullptr ? length : 0) {}

  bool AtEnd() const { return left_ == 0; }
  u8 Tag() const { return left_ > 0 ? data_[0] : 0; }
  // The next element: its whole encoding and its content.
  bool Next(DerValue* element, DerValue* content) {
    if (left_ < 2) return false;
    const u8* inner = nullptr;
    u32 innerLength = 0;
    u32 header = 0;
    if (DerGetValue(data_, left_, &inner, &innerLength, &header) != kDerOk) return false;
    const u64 total = u64{header} + innerLength;
    if (total > left_) return false;
    if (element) *element = {data_, static_cast<u32>(total)};
    if (content) *content = {inner, innerLength};
    data_ += total;
    left_ -= static_cast<u32>(total);
    return true;
  }

 private:
  const u8* data_;
  u32 left_;
};

// An AlgorithmIdentifier element: its OID text and its parameter bytes.
bool ReadAlgorithm(const DerValue& element, DerAlgorithm* algorithm) {
  if (element.length < 2 || element.data[0] != kTagSequence) return false;
  if (DerDecodeAlgorithm(element.data, element.length, algorithm) != kDerOk) return false;
  return algorithm->oid.der != nullptr && algorithm->oid.der[0] == kTagOid;
}

// Absent and NULL parameters are both "none".
bool NoParameters(const DerValue& parameters) {
  return parameters.length == 0 ||
         (parameters.length == 2 && parameters.data[0] == kTagNull && parameters.data[1] == 0);
}

// The hash of a hash AlgorithmIdentifier.
bool ReadHashAlgorithm(const DerValue& element, CK_MECHANISM_TYPE* hash) {
  DerAlgorithm algorithm{};
  if (!ReadAlgorithm(element, &algorithm)) return false;
  *hash = HelperPkcs11HashOfOid(algorithm.oid.text);
  return *hash != 0 && FindHash(*hash)->mgf != 0;
}

// MGF1 with its hash; only MGF1 is known.
bool ReadMgfAlgorithm(const DerValue& element, u32* mgf) {
  DerAlgorithm algorithm{};
  if (!ReadAlgorithm(element, &algorithm) || !Same(algorithm.oid.text, kOidMgf1)) return false;
  CK_MECHANISM_TYPE hash = CKM_SHA_1;
  if (!NoParameters(algorithm.parameters)) {
    DerWalk walk(algorithm.parameters.data, algorithm.parameters.length);
    DerValue inner{};
    if (!walk.Next(&inner, nullptr) || !walk.AtEnd() || !ReadHashAlgorithm(inner, &hash)) return false;
  }
  *mgf = HelperPkcs11GetMgf(hash);
  return *mgf != 0;
}

// The content of the SEQUENCE of a parameter set; a content given bare is
// taken as it is.
bool SequenceContent(const u8* parameters, u32 length, DerValue* content) {
  *content = {parameters, 0};
  if (parameters == nullptr || length == 0) return true;
  if (length == 2 && parameters[0] == kTagNull && parameters[1] == 0) return true;
  if (parameters[0] != kTagSequence) {
    *content = {parameters, length};
    return true;
  }
  DerWalk walk(parameters, length);
  return walk.Next(nullptr, content) && walk.AtEnd();
}

// The one element inside an explicit tag's content.
bool ExplicitElement(const DerValue& content, DerValue* element) {
  DerWalk walk(content.data, content.length);
  return walk.Next(element, nullptr) && walk.AtEnd();
}

bool ReadSmallInteger(const DerValue& element, u32* value) {
  DerUInt32 number{};
  if (element.length < 3 || element.data[0] != kTagInteger) return false;
  if (DerDecodeUInt32(element.data, element.length, &number, kTagInteger) != kDerOk) return false;
  *value = number.value;
  return true;
}

void AppendElement(std::vector<u8>& out, u8 tag, const u8* content, u32 length) {
  out.push_back(tag);
  if (length < 0x80) {
    out.push_back(static_cast<u8>(length));
  } else if (length < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<u8>(length));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<u8>(length >> 8));
    out.push_back(static_cast<u8>(length));
  }
  out.insert(out.end(), content, content + length);
}

void AppendElement(std::vector<u8>& out, u8 tag, const std::vector<u8>& content) {
  AppendElement(out, tag, content.data(), static_cast<u32>(content.size()));
}

bool AppendOid(std::vector<u8>& out, const char* text) {
  u8 oid[kDerOidTextSize];
  u32 length = sizeof oid;
  if (DerEncodeOid(text, oid, &length) != kDerOk) return false;
  out.insert(out.end(), oid, oid + length);
  return true;
}

// SEQUENCE { OID, NULL }.
bool AppendAlgorithmWithNull(std::vector<u8>& out, const char* oid) {
  std::vector<u8> content;
  if (!AppendOid(content, oid)) return false;
  content.push_back(kTagNull);
  content.push_back(0);
  AppendElement(out, kTagSequence, content);
  return true;
}

bool CopyOut(const std::vector<u8>& bytes, u8* buffer, u32* length) {
  const u32 size = static_cast<u32>(bytes.size());
  if (buffer == nullptr || *length < size) {
    *length = size;
    return false;
  }
  std::memcpy(buffer, bytes.data(), size);
  *length = size;
  return true;
}

void SetIvMechanism(const Pkcs11ContentCipher& cipher, const u8* iv, Pkcs11CmsMechanism* mechanism) {
  mechanism->Clear();
  mechanism->type = cipher.mechanism;
  if (cipher.ivLength == 0) return;
  if (cipher.keyType == CKK_RC2) {
    // Effective bits 0: the key length decides.
    mechanism->parameter.assign(kRc2CbcParameterSize, 0);
    std::memcpy(mechanism->parameter.data() + 4, iv, 8);
  } else {
    mechanism->parameter.assign(iv, iv + cipher.ivLength);
  }
}

}  // namespace

CK_MECHANISM Pkcs11CmsMechanism::Get() {
  if (type == CKM_RSA_PKCS_OAEP && parameter.size() == kOaepParameterSize) {
    const u8* source = sourceData.empty() ? nullptr : sourceData.data();
    std::memcpy(parameter.data() + 12, &source, sizeof source);
    PutU32(parameter, 20, static_cast<u32>(sourceData.size()));
  }
  return CK_MECHANISM{type, parameter.empty() ? nullptr : parameter.data(),
                      static_cast<u32>(parameter.size())};
}

void Pkcs11CmsMechanism::Clear() {
  type = 0;
  parameter.clear();
  sourceData.clear();
}

const Pkcs11ContentCipher* HelperPkcs11FindCipherByName(const char* name) {
  for (const Pkcs11ContentCipher& cipher : kCiphers) {
    if (Same(cipher.name, name)) return &cipher;
  }
  return nullptr;
}

const Pkcs11ContentCipher* HelperPkcs11FindCipherByOid(const char* oid) {
  for (const Pkcs11ContentCipher& cipher : kCiphers) {
    if (Same(cipher.oid, oid)) return &cipher;
  }
  return nullptr;
}

const char* HelperPkcs11GetCipherOid(const char* name) {
  const Pkcs11ContentCipher* cipher = HelperPkcs11FindCipherByName(name);
  return cipher != nullptr ? cipher->oid : nullptr;
}

CK_RV HelperPkcs11GetCipherMechanism(const char* oid, const u8* iv, u32 ivLength,
                                     Pkcs11CmsMechanism* mechanism, const Pkcs11ContentCipher** found) {
  const Pkcs11ContentCipher* cipher = HelperPkcs11FindCipherByOid(oid);
  if (cipher == nullptr || mechanism == nullptr) return CKR_FUNCTION_FAILED;
  u8 fresh[16];
  if (iv != nullptr) {
    if (cipher->ivLength == 0 || ivLength != cipher->ivLength) {
      TraceMessage("HelperPKCS11 - Bad iv parameter");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  } else {
    RandomBytes(fresh, sizeof fresh);
    iv = fresh;
  }
  SetIvMechanism(*cipher, iv, mechanism);
  if (found) *found = cipher;
  return CKR_OK;
}

CK_RV HelperPkcs11MapContentCipher(const u8* bytes, u32 length, Pkcs11CmsMechanism* mechanism,
                                   const Pkcs11ContentCipher** found) {
  if (mechanism == nullptr) return CKR_FUNCTION_FAILED;
  mechanism->Clear();
  DerWalk walk(bytes, length);
  DerValue element{};
  DerAlgorithm algorithm{};
  if (!walk.Next(&element, nullptr) || !ReadAlgorithm(element, &algorithm)) return CKR_FUNCTION_FAILED;
  const Pkcs11ContentCipher* cipher = HelperPkcs11FindCipherByOid(algorithm.oid.text);
  if (cipher == nullptr) {
    TraceMessage("HelperPKCS11 - Unknown algorithm %s", algorithm.oid.text);
    return CKR_FUNCTION_FAILED;
  }
  const DerValue& parameters = algorithm.parameters;
  u8 iv[16] = {};
  if (cipher->ivLength == 0) {
    if (!NoParameters(parameters)) return CKR_ATTRIBUTE_VALUE_INVALID;
    SetIvMechanism(*cipher, iv, mechanism);
  } else if (NoParameters(parameters)) {
    SetIvMechanism(*cipher, iv, mechanism);
    // Without parameters RC2 has no IV to give.
    if (cipher->keyType == CKK_RC2) mechanism->parameter.clear();
  } else if (cipher->keyType == CKK_RC2) {
    if (parameters.length < 8) return CKR_ATTRIBUTE_VALUE_INVALID;
    SetIvMechanism(*cipher, parameters.data + parameters.length - 8, mechanism);
  } else {
    DerWalk inner(parameters.data, parameters.length);
    DerValue value{};
    if (inner.Tag() != kTagOctetString || !inner.Next(nullptr, &value) || !inner.AtEnd() ||
        value.length != cipher->ivLength) {
      TraceMessage("HelperPKCS11 - Bad iv parameter");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    SetIvMechanism(*cipher, value.data, mechanism);
  }
  if (found) *found = cipher;
  return CKR_OK;
}

const char* HelperPkcs11GetKeyWrapOid(const char* contentOid) {
  for (const Pkcs11KeyWrap& wrap : kWraps) {
    if (Same(wrap.contentOid, contentOid)) return wrap.wrapOid;
  }
  return nullptr;
}

const Pkcs11KeyWrap* HelperPkcs11FindKeyWrap(const char* wrapOid) {
  for (const Pkcs11KeyWrap& wrap : kWraps) {
    if (Same(wrap.wrapOid, wrapOid)) return &wrap;
  }
  return nullptr;
}

const char* HelperPkcs11GetKeyTransportOid(const char* contentOid) {
  const Pkcs11ContentCipher* cipher = HelperPkcs11FindCipherByOid(contentOid);
  return cipher != nullptr && cipher->keyType == CKK_AES ? kOidRsaesOaep : kOidRsaEncryption;
}

CK_RV HelperPkcs11GetUnwrapMechanism(const char* oid, Pkcs11CmsMechanism* mechanism) {
  if (mechanism == nullptr) return CKR_FUNCTION_FAILED;
  mechanism->Clear();
  if (Same(oid, kOidRsaEncryption)) {
    mechanism->type = CKM_RSA_PKCS;
    return CKR_OK;
  }
  if (Same(oid, kOidRsaesOaep)) {
    mechanism->type = CKM_RSA_PKCS_OAEP;
    mechanism->parameter.assign(kOaepParameterSize, 0);
    PutU32(mechanism->parameter, 0, CKM_SHA_1);
    PutU32(mechanism->parameter, 4, CKG_MGF1_SHA1);
    PutU32(mechanism->parameter, 8, CKZ_DATA_SPECIFIED);
    return CKR_OK;
  }
  const Pkcs11KeyWrap* wrap = HelperPkcs11FindKeyWrap(oid);
  if (wrap == nullptr) return CKR_FUNCTION_FAILED;
  mechanism->type = wrap->unwrapMechanism;
  return CKR_OK;
}

CK_RV HelperPkcs11MapKeyAgreementOid(const char* oid, CK_MECHANISM_TYPE* derive, CK_MECHANISM_TYPE* kdfHash) {
  for (const KeyAgreement& agreement : kAgreements) {
    if (!Same(agreement.oid, oid)) continue;
    if (derive) *derive = agreement.derive;
    if (kdfHash) *kdfHash = agreement.hash;
    return CKR_OK;
  }
  return CKR_FUNCTION_FAILED;
}

const char* HelperPkcs11GetKeyAgreementOid(const char* contentOid) {
  const Pkcs11ContentCipher* cipher = HelperPkcs11FindCipherByOid(contentOid);
  if (cipher == nullptr || cipher->keyLength < 48) return "1.3.132.1.11.1";
  return cipher->keyLength < 64 ? "1.3.132.1.11.2" : "1.3.132.1.11.3";
}

u32 HelperPkcs11GetKdf(CK_MECHANISM_TYPE hash) {
  if (hash == 0) return CKD_NULL;
  const Hash* found = FindHash(hash);
  return found != nullptr ? found->kdf : 0;
}

u32 HelperPkcs11GetMgf(CK_MECHANISM_TYPE hash) {
  const Hash* found = FindHash(hash);
  return found != nullptr ? found->mgf : 0;
}

CK_MECHANISM_TYPE HelperPkcs11HashOfOid(const char* oid) {
  for (const Hash& hash : kHashes) {
    if (Same(hash.oid, oid)) return hash.mechanism;
  }
  return 0;
}

CK_MECHANISM_TYPE HelperPkcs11GetSignMechanism(CK_KEY_TYPE keyType, CK_MECHANISM_TYPE hash) {
  if (keyType != CKK_RSA && keyType != CKK_EC) return 0;
  if (hash == 0) return keyType == CKK_RSA ? CKM_RSA_PKCS : CKM_ECDSA;
  const Hash* found = FindHash(hash);
  if (found == nullptr) return 0;
  return keyType == CKK_RSA ? found->rsa : found->ec;
}

CK_RV HelperPkcs11GetVerifyMechanism(const char* oid, const u8* parameters, u32 length,
                                     Pkcs11CmsMechanism* mechanism) {
  if (mechanism == nullptr) return CKR_FUNCTION_FAILED;
  mechanism->Clear();
  for (const VerifyAlgorithm& algorithm : kVerifyAlgorithms) {
    if (!Same(algorithm.oid, oid)) continue;
    if (algorithm.mechanism == CKM_RSA_PKCS_PSS)
      return HelperPkcs11GetPssParameters(parameters, length, mechanism);
    mechanism->type = algorithm.mechanism;
    return CKR_OK;
  }
  return CKR_FUNCTION_FAILED;
}

CK_RV HelperPkcs11GetKeyGenMechanism(CK_KEY_TYPE keyType, CK_MECHANISM_TYPE* mechanism) {
  for (const KeyGen& entry : kKeyGens) {
    if (entry.keyType != keyType) continue;
    if (mechanism) *mechanism = entry.mechanism;
    return CKR_OK;
  }
  return CKR_FUNCTION_FAILED;
}

bool HelperPkcs11BuildDigestInfo(CK_MECHANISM_TYPE hash, const u8* digest, u32 digestLength, u8* buffer,
                                 u32* length) {
  if (length == nullptr) return false;
  const Hash* found = nullptr;
  if (hash != 0) {
    found = FindHash(hash);
    if (found == nullptr || DigestLength(hash) != digestLength) {
      *length = 0;
      return false;
    }
  }
  const u32 prefix = found != nullptr ? found->prefixLength : 0;
  const u32 need = prefix + digestLength;
  if (buffer == nullptr) {
    *length = need;
    return need != 0;
  }
  if (*length < need || (digest == nullptr && digestLength != 0)) {
    *length = 0;
    return false;
  }
  if (prefix) std::memcpy(buffer, found->prefix, prefix);
  if (digestLength) std::memmove(buffer + prefix, digest, digestLength);
  *length = need;
  return need != 0;
}

CK_RV HelperPkcs11GetPssParameters(const u8* parameters, u32 length, Pkcs11CmsMechanism* mechanism) {
  if (mechanism == nullptr) return CKR_FUNCTION_FAILED;
  mechanism->Clear();
  DerValue content{};
  if (!SequenceContent(parameters, length, &content)) return CKR_FUNCTION_FAILED;
  mechanism->type = CKM_RSA_PKCS_PSS;
  if (parameters == nullptr || length == 0) return CKR_OK;
  CK_MECHANISM_TYPE hash = CKM_SHA_1;
  u32 mgf = CKG_MGF1_SHA1;
  u32 salt = kPssDefaultSaltLength;
  DerWalk walk(content.data, content.length);
  u8 last = 0;
  while (!walk.AtEnd()) {
    const u8 tag = walk.Tag();
    DerValue inner{}, element{};
    // The fields are optional, but when present they come in order.
    if (tag < 0xA0 || tag > 0xA3 || tag <= last || !walk.Next(nullptr, &inner) ||
        !ExplicitElement(inner, &element)) {
      mechanism->Clear();
      return CKR_FUNCTION_FAILED;
    }
    last = tag;
    u32 trailer = 0;
    const bool ok = tag == 0xA0   ? ReadHashAlgorithm(element, &hash)
                    : tag == 0xA1 ? ReadMgfAlgorithm(element, &mgf)
                    : tag == 0xA2 ? ReadSmallInteger(element, &salt)
                                  : ReadSmallInteger(element, &trailer) && trailer == 1;
    if (!ok) {
      mechanism->Clear();
      return CKR_FUNCTION_FAILED;
    }
  }
  mechanism->parameter.assign(kPssParameterSize, 0);
  PutU32(mechanism->parameter, 0, hash);
  PutU32(mechanism->parameter, 4, mgf);
  PutU32(mechanism->parameter, 8, salt);
  return CKR_OK;
}

int HelperPkcs11EncodePssParameters(const char* hashOid, u8* buffer, u32* length) {
  if (length == nullptr) return kDerBadTag;
  const CK_MECHANISM_TYPE hash = HelperPkcs11HashOfOid(hashOid);
  if (hash == 0 || HelperPkcs11GetMgf(hash) == 0) return kDerBadOid;
  std::vector<u8> content;
  if (hash != CKM_SHA_1) {
    std::vector<u8> hashAlgorithm, mgf, mgfContent, field;
    if (!AppendAlgorithmWithNull(hashAlgorithm, hashOid) || !AppendOid(mgfContent, kOidMgf1))
      return kDerBadOid;
    mgfContent.insert(mgfContent.end(), hashAlgorithm.begin(), hashAlgorithm.end());
    AppendElement(mgf, kTagSequence, mgfContent);
    AppendElement(content, 0xA0, hashAlgorithm);
    AppendElement(content, 0xA1, mgf);
    const u8 salt = static_cast<u8>(DigestLength(hash));
    AppendElement(field, kTagInteger, &salt, 1);
    AppendElement(content, 0xA2, field);
  }
  std::vector<u8> sequence;
  AppendElement(sequence, kTagSequence, content);
  return CopyOut(sequence, buffer, length) ? kDerOk : kDerBufferTooSmall;
}

CK_RV HelperPkcs11ParseOaepParameters(const u8* parameters, u32 length, Pkcs11CmsMechanism* mechanism) {
  if (mechanism == nullptr) return CKR_FUNCTION_FAILED;
  CK_RV rv = HelperPkcs11GetUnwrapMechanism(kOidRsaesOaep, mechanism);
  if (rv != CKR_OK) return rv;
  DerValue content{};
  if (!SequenceContent(parameters, length, &content)) {
    mechanism->Clear();
    return CKR_FUNCTION_FAILED;
  }
  CK_MECHANISM_TYPE hash = CKM_SHA_1;
  u32 mgf = CKG_MGF1_SHA1;
  DerWalk walk(content.data, content.length);
  u8 last = 0;
  while (!walk.AtEnd()) {
    const u8 tag = walk.Tag();
    DerValue inner{}, element{};
    if (tag < 0xA0 || tag > 0xA2 || tag <= last || !walk.Next(nullptr, &inner) ||
        !ExplicitElement(inner, &element)) {
      mechanism->Clear();
      return CKR_FUNCTION_FAILED;
    }
    last = tag;
    bool ok = false;
    if (tag == 0xA0) {
      ok = ReadHashAlgorithm(element, &hash);
    } else if (tag == 0xA1) {
      ok = ReadMgfAlgorithm(element, &mgf);
    } else {
      DerAlgorithm source{};
      if (ReadAlgorithm(element, &source) && Same(source.oid.text, kOidPSpecified)) {
        DerWalk label(source.parameters.data, source.parameters.length);
        DerValue value{};
        ok = label.Tag() == kTagOctetString && label.Next(nullptr, &value) && label.AtEnd();
        if (ok) mechanism->sourceData.assign(value.data, value.data + value.length);
      }
    }
    if (!ok) {
      mechanism->Clear();
      return CKR_FUNCTION_FAILED;
    }
  }
  PutU32(mechanism->parameter, 0, hash);
  PutU32(mechanism->parameter, 4, mgf);
  return CKR_OK;
}

CK_RV HelperPkcs11BuildSharedInfo(const char* wrapOid, u8* buffer, u32* length) {
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  const Pkcs11KeyWrap* wrap = HelperPkcs11FindKeyWrap(wrapOid);
  if (wrap == nullptr) return CKR_FUNCTION_FAILED;
  std::vector<u8> content, bits;
  if (!AppendAlgorithmWithNull(content, wrapOid)) return CKR_FUNCTION_FAILED;
  const u8 keyBits[4] = {static_cast<u8>(wrap->keyBits >> 24), static_cast<u8>(wrap->keyBits >> 16),
                         static_cast<u8>(wrap->keyBits >> 8), static_cast<u8>(wrap->keyBits)};
  AppendElement(bits, kTagOctetString, keyBits, 4);
  AppendElement(content, 0xA2, bits);
  std::vector<u8> sequence;
  AppendElement(sequence, kTagSequence, content);
  return CopyOut(sequence, buffer, length) ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

CK_RV HelperPkcs11MapKeyTransRecipient(const u8* keyAlgorithm, u32 keyLength, const u8* contentAlgorithm,
                                       u32 contentLength, Pkcs11KeyTransRecipient* recipient) {
  if (recipient == nullptr) return CKR_FUNCTION_FAILED;
  DerWalk walk(keyAlgorithm, keyLength);
  DerValue element{};
  DerAlgorithm algorithm{};
  if (!walk.Next(&element, nullptr) || !ReadAlgorithm(element, &algorithm)) return CKR_FUNCTION_FAILED;
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (Same(algorithm.oid.text, kOidRsaesOaep)) {
    rv = HelperPkcs11ParseOaepParameters(algorithm.parameters.data, algorithm.parameters.length,
                                         &recipient->keyMechanism);
  } else if (Same(algorithm.oid.text, kOidRsaEncryption)) {
    rv = HelperPkcs11GetUnwrapMechanism(kOidRsaEncryption, &recipient->keyMechanism);
  } else {
    TraceMessage("HelperPKCS11 - Unknown algorithm %s", algorithm.oid.text);
  }
  if (rv != CKR_OK) return rv;
  return HelperPkcs11MapContentCipher(contentAlgorithm, contentLength, &recipient->contentMechanism,
                                      &recipient->content);
}

CK_RV HelperPkcs11MapKeyAgreeRecipient(const u8* agreeAlgorithm, u32 agreeLength, const u8* contentAlgorithm,
                                       u32 contentLength, Pkcs11KeyAgreeRecipient* recipient) {
  if (recipient == nullptr) return CKR_FUNCTION_FAILED;
  DerWalk walk(agreeAlgorithm, agreeLength);
  DerValue element{};
  DerAlgorithm algorithm{};
  if (!walk.Next(&element, nullptr) || !ReadAlgorithm(element, &algorithm)) return CKR_FUNCTION_FAILED;
  DerWalk inner(algorithm.parameters.data, algorithm.parameters.length);
  DerValue wrapElement{};
  DerAlgorithm wrapAlgorithm{};
  if (!inner.Next(&wrapElement, nullptr) || !ReadAlgorithm(wrapElement, &wrapAlgorithm)) {
    return CKR_FUNCTION_FAILED;
  }
  recipient->wrap = HelperPkcs11FindKeyWrap(wrapAlgorithm.oid.text);
  if (recipient->wrap == nullptr) return CKR_FUNCTION_FAILED;
  CK_RV rv = HelperPkcs11GetUnwrapMechanism(wrapAlgorithm.oid.text, &recipient->unwrapMechanism);
  if (rv == CKR_OK) {
    rv = HelperPkcs11MapKeyAgreementOid(algorithm.oid.text, &recipient->deriveMechanism, &recipient->kdfHash);
  }
  if (rv != CKR_OK) return rv;
  return HelperPkcs11MapContentCipher(contentAlgorithm, contentLength, &recipient->contentMechanism,
                                      &recipient->content);
}
