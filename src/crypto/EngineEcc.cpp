// CEngineEcc: ECDSA with the key's CEccKey and curve row. Signatures are
// r || s of the key's byte size each; verification also takes DER.
#include "crypto/EngineEcc.h"

#include <vector>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/EccEngineUtil.h"
#include "pkcs11/HelperPkcs11.h"

namespace {

constexpr u32 kUnavailable = 0xFFFFFFFF;
constexpr u32 kEccMechanismFlags = CKF_SIGN | CKF_VERIFY | CKF_DERIVE;

struct MechanismDigest {
  CK_MECHANISM_TYPE mechanism;
  CK_MECHANISM_TYPE digest;
};

constexpr MechanismDigest kMechanismDigests[] = {
    {CKM_ECDSA_SHA1, CKM_SHA_1},    {CKM_ECDSA_SHA224, CKM_SHA224}, {CKM_ECDSA_SHA256, CKM_SHA256},
    {CKM_ECDSA_SHA384, CKM_SHA384}, {CKM_ECDSA_SHA512, CKM_SHA512},
};

CK_MECHANISM_TYPE DigestOfMechanism(CK_MECHANISM_TYPE mechanism) {
  for (const MechanismDigest& entry : kMechanismDigests) {
    if (entry.mechanism == mechanism) return entry.digest;
  }
  return 0;
}

bool UsesPrivateKey(u32 operation) { return operation == kEngineSign || operation == kEngineDeriveKey; }

CK_MECHANISM_INFO EccMechanismInfo(u32 flags) {
  CK_MECHANISM_INFO info{0, 0, flags};
  const char* name = nullptr;
  u32 bits = 0;
  u32 position = 0;
  while (EccEnumCurves(&name, &bits, &position)) {
    if (info.ulMinKeySize == 0 || bits < info.ulMinKeySize) info.ulMinKeySize = bits;
    if (bits > info.ulMaxKeySize) info.ulMaxKeySize = bits;
  }
  return info;
}

}  // namespace

CEngineEcc::CEngineEcc(CSession* session, CK_MECHANISM_TYPE mechanism)
    : CEngineAssymetric(session, mechanism, kPaddingRaw) {
  digestMechanism_ = DigestOfMechanism(mechanism);
  mechanismInfo_ = EccMechanismInfo(kEccMechanismFlags);
}

CEngineEcc::~CEngineEcc() { EccFreeCurve(curve_); }

CK_RV CEngineEcc::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const CK_RV rv = CEngineAssymetric::Init(operation, mechanism, key);
  if (rv != CKR_OK) TraceMessage("EngineEcc - Generic initialization failed");
  return rv;
}

CK_RV CEngineEcc::SetParameter(const CK_MECHANISM* mechanism) {
  return CEngineAssymetric::SetParameter(mechanism);
}

CK_RV CEngineEcc::SetKey(CK_OBJECT_HANDLE key) {
  if (!IsKeyUsable(key, CKK_EC)) {
    TraceMessage("EngineEcc - Bad key type");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  const bool withPrivate = UsesPrivateKey(operation_);
  CK_OBJECT_HANDLE publicKey = key;
  if (withPrivate) {
    const CK_RV rv = FindCounterpartKey(key, &publicKey);
    if (rv != CKR_OK) {
      TraceMessage("EngineEcc - Corresponding public key not found");
      return rv;
    }
  }
  CK_ATTRIBUTE lengths[2] = {{CKA_EC_PARAMS, nullptr, 0}, {CKA_EC_POINT, nullptr, 0}};
  if (Session().GetAttributeValue(publicKey, lengths, 2, true) != CKR_OK ||
      lengths[0].ulValueLen == kUnavailable || lengths[1].ulValueLen == kUnavailable) {
    TraceMessage("EngineEcc - Failed to get length of public key attributes");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  std::vector<u8> params(lengths[0].ulValueLen + 1, 0);
  std::vector<u8> point(lengths[1].ulValueLen + 1, 0);
  CK_ATTRIBUTE values[2] = {{CKA_EC_PARAMS, params.data(), lengths[0].ulValueLen},
                            {CKA_EC_POINT, point.data(), lengths[1].ulValueLen}};
  if (Session().GetAttributeValue(publicKey, values, 2, true) != CKR_OK) {
    TraceMessage("EngineEcc - Failed to get public key attribute values");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  std::vector<u8> value;
  bool hasValue = false;
  if (withPrivate) {
    CK_ATTRIBUTE length = {CKA_VALUE, nullptr, 0};
    if (Session().GetAttributeValue(key, &length, 1, true) != CKR_OK || length.ulValueLen == kUnavailable ||
        length.ulValueLen == 0) {
      // A key that stays on its token does its private step there.
      if (keyExtractable_ != 0) {
        TraceMessage("EngineEcc - Failed to get length of private key value");
        return CKR_KEY_TYPE_INCONSISTENT;
      }
    } else {
      value.assign(length.ulValueLen, 0);
      CK_ATTRIBUTE read = {CKA_VALUE, value.data(), length.ulValueLen};
      if (Session().GetAttributeValue(key, &read, 1, true) != CKR_OK) {
        SecureWipe(value.data(), static_cast<u32>(value.size()));
        TraceMessage("EngineEcc - Failed to get private key attribute values");
        return CKR_KEY_TYPE_INCONSISTENT;
      }
      value.resize(read.ulValueLen);
      hasValue = true;
    }
  }
  EccFreeCurve(curve_);
  curve_ = EccFindCurveByOid(params.data(), values[0].ulValueLen);
  if (curve_ == nullptr) {
    SecureWipe(value.data(), static_cast<u32>(value.size()));
    TraceMessage("EngineEcc - Failed to create context");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  const bool loaded = eccKey_.Load(params.data(), values[0].ulValueLen, point.data(), values[1].ulValueLen,
                                   hasValue ? value.data() : nullptr, static_cast<u32>(value.size()));
  SecureWipe(value.data(), static_cast<u32>(value.size()));
  if (!loaded) {
    TraceMessage("EngineEcc - Failed to decode key parameter");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  keyLength_ = 2 * eccKey_.bytes;
  keyBits_ = eccKey_.bits;
  return CKR_OK;
}

CK_RV CEngineEcc::Sign(CBuffer& data, CBuffer& signature) {
  if (operation_ != kEngineSign) {
    TraceMessage("EngineEcc - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  const u32 size = eccKey_.bytes;
  if (signature.GetLength() < 2 * size) {
    signature.SetLength(2 * size);
    TraceMessage("EngineEcc - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = kEngineIdle;
  if (digestMechanism_ != 0) {
    CBuffer digest;
    CK_RV rv = DigestData(data, digest);
    if (rv == CKR_OK) rv = data.SetData(digest.GetData(), digest.GetLength());
    if (rv != CKR_OK) {
      TraceMessage("EngineEcc - Failed to digest data");
      return rv;
    }
  }
  if (data.GetLength() > 2 * size) {
    TraceMessage("EngineEcc - Invalid data length");
    return CKR_DATA_LEN_RANGE;
  }
  CK_RV rv = signature.SetLength(2 * size);
  if (rv != CKR_OK) return rv;
  const u32 mode = HelperPkcs11GetEngineMode();
  u32 room = signature.GetLength();
  if ((mode & kEngineModeEccCng) != 0 &&
      eccKey_.EccSignCng(data.GetData(), data.GetLength(), signature.GetData(), &room) && room == 2 * size) {
    return CKR_OK;
  }
  if ((mode & kEngineModeEccBuiltIn) != 0 && eccKey_.d != nullptr && eccKey_.isPrivate != 0 &&
      curve_ != nullptr &&
      EcdsaSign(signature.GetData(), eccKey_.d, nullptr, data.GetData(), data.GetLength(), curve_)) {
    return CKR_OK;
  }
  TraceMessage("EngineEcc - Failed to sign data");
  return CKR_FUNCTION_FAILED;
}

CK_RV CEngineEcc::Verify(CBuffer& signature, CBuffer& data) {
  if (operation_ != kEngineVerify) {
    TraceMessage("EngineEcc - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  operation_ = kEngineIdle;
  if (digestMechanism_ != 0) {
    CBuffer digest;
    CK_RV rv = DigestData(data, digest);
    if (rv == CKR_OK) rv = data.SetData(digest.GetData(), digest.GetLength());
    if (rv != CKR_OK) {
      TraceMessage("EngineEcc - Failed to digest data");
      return rv;
    }
  }
  const u32 size = eccKey_.bytes;
  CK_RV rv = EcdsaSignatureFromDer(signature, size);
  if (rv != CKR_OK) {
    TraceMessage("EngineEcc - Failed to decode signature");
    return rv;
  }
  bool valid = false;
  if (signature.GetLength() != 2 * size) {
    TraceMessage("EngineEcc - Invalid signature length (%u bytes)", signature.GetLength());
  } else {
    const u32 mode = HelperPkcs11GetEngineMode();
    bool decided = false;
    if ((mode & kEngineModeEccCng) != 0) {
      decided = eccKey_.EccVerifyCng(data.GetData(), data.GetLength(), signature.GetData(),
                                     signature.GetLength(), &valid);
    }
    if (!decided && (mode & kEngineModeEccBuiltIn) != 0 && curve_ != nullptr) {
      valid =
          EcdsaVerify(signature.GetData(), eccKey_.x, eccKey_.y, data.GetData(), data.GetLength(), curve_);
    }
  }
  if (!valid) {
    TraceMessage("EngineEcc - Failed to verify data");
    return CKR_SIGNATURE_INVALID;
  }
  return CKR_OK;
}

CK_RV CEngineEcc::PrepareTokenSign(const char* tag, CBuffer& data, CBuffer& signature,
                                   CK_MECHANISM_TYPE* tokenMechanism) {
  if (operation_ != kEngineSign) {
    TraceMessage("%s - Operation not initialized", tag);
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  if (signature.GetLength() < keyLength_) {
    signature.SetLength(keyLength_);
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = kEngineIdle;
  // The card learns the key size from the output: its room is the key's.
  CK_RV rv = signature.SetLength(keyLength_);
  if (rv == CKR_OK) rv = signature.Reserve(keyLength_);
  if (rv != CKR_OK) return rv;
  *tokenMechanism = mechanism_;
  if (digestMechanism_ == 0) return CKR_OK;
  CBuffer digest;
  rv = DigestData(data, digest);
  if (rv == CKR_OK) rv = data.SetData(digest.GetData(), digest.GetLength());
  if (rv != CKR_OK) {
    TraceMessage("%s - Failed to digest data", tag);
    return rv;
  }
  *tokenMechanism = CKM_ECDSA;
  return CKR_OK;
}
