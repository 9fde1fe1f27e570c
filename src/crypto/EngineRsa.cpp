// CEngineRsa: software RSA for every PKCS#11 RSA mechanism. The key's
// components travel from the session into the engine's attribute set and on
// into one RSA key record; the flows and paddings are the base's.
#include "crypto/EngineRsa.h"

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/RsaKeyAttributes.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/NameTables.h"

namespace {

constexpr u32 kMinKeyBits = 512;
constexpr u32 kMaxKeyBits = 4096;
constexpr u32 kRsaMechanismFlags = CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY |
                                   CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
// Room for one component: the largest modulus and a little slack.
constexpr u32 kComponentRoom = kMaxKeyBits / 8 + 8;
constexpr u32 kUnavailable = 0xFFFFFFFF;

struct MechanismDigest {
  CK_MECHANISM_TYPE mechanism;
  CK_MECHANISM_TYPE digest;
};

constexpr MechanismDigest kMechanismDigests[] = {
    {CKM_MD2_RSA_PKCS, CKM_MD2},       {CKM_MD5_RSA_PKCS, CKM_MD5},
    {CKM_SHA1_RSA_PKCS, CKM_SHA_1},    {CKM_SHA1_RSA_PKCS_PSS, CKM_SHA_1},
    {CKM_SHA224_RSA_PKCS, CKM_SHA224}, {CKM_SHA224_RSA_PKCS_PSS, CKM_SHA224},
    {CKM_SHA256_RSA_PKCS, CKM_SHA256}, {CKM_SHA256_RSA_PKCS_PSS, CKM_SHA256},
    {CKM_SHA384_RSA_PKCS, CKM_SHA384}, {CKM_SHA384_RSA_PKCS_PSS, CKM_SHA384},
    {CKM_SHA512_RSA_PKCS, CKM_SHA512}, {CKM_SHA512_RSA_PKCS_PSS, CKM_SHA512},
};

CK_MECHANISM_TYPE DigestOfMechanism(CK_MECHANISM_TYPE mechanism) {
  for (const MechanismDigest& entry : kMechanismDigests) {
    if (entry.mechanism == mechanism) return entry.digest;
  }
  return 0;
}

bool IsPrivateOperation(u32 operation) {
  return operation == kEngineDecrypt || operation == kEngineSign || operation == kEngineSignRecover ||
         operation == kEngineUnwrapKey;
}

u32 LeadingZeroBits(u8 byte) {
  u32 bits = 0;
  for (u8 mask = 0x80; mask != 0 && (byte & mask) == 0; mask >>= 1) ++bits;
  return bits;
}

}  // namespace

CEngineRsa::CEngineRsa(CSession* session, CK_MECHANISM_TYPE mechanism, u32 padding)
    : CEngineAssymetric(session, mechanism, padding) {
  RsaKeyInit(&rsaKey_);
  mechanismInfo_ = CK_MECHANISM_INFO{kMinKeyBits, kMaxKeyBits, kRsaMechanismFlags};
  digestMechanism_ = DigestOfMechanism(mechanism);
}

CEngineRsa::~CEngineRsa() { RsaKeyFree(&rsaKey_); }

CK_RV CEngineRsa::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const CK_RV rv = CEngineAssymetric::Init(operation, mechanism, key);
  if (rv != CKR_OK) TraceMessage("EngineRsa - Generic initialization failed");
  return rv;
}

CK_RV CEngineRsa::SetKey(CK_OBJECT_HANDLE key) {
  if (!IsKeyUsable(key, CKK_RSA)) {
    TraceMessage("EngineRsa - Bad key type");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  const bool isPrivate = IsPrivateOperation(operation_);
  const u32 count = isPrivate ? static_cast<u32>(kRsaComponentCount) : 2u;
  CBuffer area;
  if (CK_RV rv = area.SetLength(count * kComponentRoom); rv != CKR_OK) return rv;
  CK_ATTRIBUTE read[kRsaComponentCount];
  for (u32 i = 0; i < count; ++i) {
    read[i] = CK_ATTRIBUTE{kRsaAttributeTypes[i], area.GetData() + i * kComponentRoom, kComponentRoom};
  }
  const CK_RV readResult = Session().GetAttributeValue(key, read, count, true);
  const bool modulusRead = read[0].ulValueLen != 0 && read[0].ulValueLen != kUnavailable;
  const bool done =
      readResult == CKR_OK || (isPrivate && readResult == CKR_ATTRIBUTE_TYPE_INVALID && modulusRead);

  RsaKeyFree(&rsaKey_);
  CK_RV rv = keyAttributes_.Allocate(count, count * kComponentRoom);
  keyLength_ = 0;
  keyBits_ = 0;
  for (u32 i = 0; done && rv == CKR_OK && i < count; ++i) {
    const u8* value = static_cast<const u8*>(read[i].pValue);
    u32 length = read[i].ulValueLen;
    if (length == 0 || length == kUnavailable || length > kComponentRoom) continue;
    if (i == kRsaModulus) {
      // A stored leading zero byte is no part of the block size.
      while (length > 0 && value[0] == 0) {
        ++value;
        --length;
      }
      if (length == 0) continue;
      keyLength_ = length;
      keyBits_ = 8 * length - LeadingZeroBits(value[0]);
    }
    rv = keyAttributes_.SetValue(read[i].type, value, length);
  }
  SecureWipe(area.GetData(), area.GetLength());
  if (rv != CKR_OK) {
    TraceMessage("EngineRsa - Failed to initialize key attribute list");
    return rv;
  }
  if (keyBits_ < kMinKeyBits || keyBits_ > kMaxKeyBits) {
    TraceMessage("EngineRsa - Bad key size %u bits (expected %u > %u)", keyBits_, kMinKeyBits, kMaxKeyBits);
  }
  if (isPrivate) {
    rv = RsaKeyLoadPrivate(keyExtractable_ != 0, keyAttributes_, &rsaKey_);
    // Every block's size comes from the modulus: a key without one is of no use.
    if (rv == CKR_OK && keyLength_ == 0) rv = CKR_ATTRIBUTE_VALUE_INVALID;
    if (rv != CKR_OK) TraceMessage("EngineRsa - Failed to convert private key");
  } else {
    rv = RsaKeyLoadPublic(keyAttributes_, &rsaKey_);
    if (rv != CKR_OK) TraceMessage("EngineRsa - Failed to convert public key");
  }
  return rv;
}

CK_RV CEngineRsa::PrivateOperation(u8* block, u32 length) { return RsaPrivate(&rsaKey_, block, length); }

CK_RV CEngineRsa::PublicOperation(u8* block, u32 length) { return RsaPublic(&rsaKey_, block, length); }

CK_RV CEngineRsa::PrepareData(CBuffer& data) {
  if (digestMechanism_ != 0) {
    CBuffer digestInfo;
    const CK_RV rv = EncodeDigestInfo(data, digestInfo);
    return rv != CKR_OK ? rv : data.SetData(digestInfo.GetData(), digestInfo.GetLength());
  }
  if (padding_ != kPaddingPss) return CKR_OK;
  if (parameters_.hashAlg == 0) {
    parameters_.hashAlg = DigestMechanismFromLength(data.GetLength());
    TraceMessage("EngineRsa - Set hash algorithm %s", Pkcs11MechanismName(parameters_.hashAlg));
    return CKR_OK;
  }
  const u32 hashLength = DigestLength(parameters_.hashAlg);
  // PKCS#11's form of CKM_RSA_PKCS_PSS: the caller gives the digest.
  if (parameters_.predigested) {
    if (hashLength != data.GetLength()) {
      TraceMessage("EngineRsa - Digest of %u bytes expected (got %u)", hashLength, data.GetLength());
      return CKR_DATA_LEN_RANGE;
    }
    return CKR_OK;
  }
  if (hashLength == data.GetLength() && EngineIsOptionSet("rsa-pkcs-pss", "allow-pre-digested")) {
    TraceMessage("EngineRsa - Data already digested (size %u)", hashLength);
    return CKR_OK;
  }
  u8 digest[kDigestMaxLength];
  u32 length = sizeof(digest);
  if (!DigestCompute(parameters_.hashAlg, data.GetData(), data.GetLength(), digest, &length)) {
    return CKR_MECHANISM_INVALID;
  }
  return data.SetData(digest, length);
}

CK_RV CompleteRsaPrivateAttributes(CK_OBJECT_CLASS objectClass, CAttributes& attributes) {
  u32 keyType = kUnavailable;
  if (objectClass != CKO_PRIVATE_KEY || attributes.GetValueLength(CKA_KEY_TYPE) != sizeof(keyType) ||
      attributes.GetUlong(CKA_KEY_TYPE, &keyType) != CKR_OK || keyType != CKK_RSA) {
    return CKR_OK;
  }
  return RsaCompletePrivateKey(attributes);
}
