// CEngineEccDH: ECDH key derivation. The other party's point comes with the
// mechanism parameter; the product's X goes through the KDF into the value
// of a new secret key.
#include "crypto/EngineEccDH.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Context.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/EccEngineUtil.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/NameTables.h"
#include "pki/Der.h"

namespace {

constexpr u32 kMaxParameterData = 0xFFFF;
// More key bytes than any secret key of the system can use.
constexpr u32 kMaxDerivedLength = 0x10000;

struct KdfHash {
  u32 kdf;
  u32 hash;
};

constexpr KdfHash kKdfHashes[] = {{CKD_SHA1_KDF, CKM_SHA_1},
                                  {CKD_SHA224_KDF, CKM_SHA224},
                                  {CKD_SHA256_KDF, CKM_SHA256},
                                  {CKD_SHA384_KDF, CKM_SHA384},
                                  {CKD_SHA512_KDF, CKM_SHA512}};

u32 HashOfKdf(u32 kdf) {
  for (const KdfHash& entry : kKdfHashes) {
    if (entry.kdf == kdf) return entry.hash;
  }
  return 0;
}

bool IsSupportedKdf(u32 kdf) { return kdf == CKD_NULL || HashOfKdf(kdf) != 0; }

struct KeyTypeLength {
  u32 keyType;
  u32 length;
};

constexpr KeyTypeLength kFixedKeyLengths[] = {{CKK_DES, 8}, {CKK_DES2, 16}, {CKK_DES3, 24}};

u32 ReadU32(const u8* bytes) {
  u32 value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

const u8* ReadPointer(const u8* bytes) {
  const u8* value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

bool CopyParameterData(const u8* source, u32 length, u8** copy) {
  *copy = nullptr;
  if (length == 0) return true;
  *copy = static_cast<u8*>(std::malloc(length));
  if (*copy == nullptr) return false;
  std::memcpy(*copy, source, length);
  return true;
}

void FreeParameterData(u8** data, u32* length) {
  if (*data != nullptr) {
    SecureWipe(*data, *length);
    std::free(*data);
  }
  *data = nullptr;
  *length = 0;
}

// The other party's point of the curve's byte size; besides the forms of
// EcPointDecode, an OCTET STRING that wraps 04 || X || Y.
EcPoint* DecodePeerPoint(const u8* data, u32 length, u32 size) {
  EcPoint* point = EcPointDecode(data, length, size);
  if (point != nullptr || data == nullptr || length < 2 * size + 3 || data[0] != 0x04) return point;
  const u8* content = nullptr;
  u32 contentLength = 0;
  u32 header = 0;
  if (DerGetValue(data, length, &content, &contentLength, &header) != kDerOk ||
      header + contentLength != length || contentLength != 2 * size + 1 || content[0] != 0x04) {
    return nullptr;
  }
  return EcPointNew(content + 1, content + 1 + size, size);
}

}  // namespace

CEngineEccDH::CEngineEccDH(CSession* session, CK_MECHANISM_TYPE mechanism) : CEngineEcc(session, mechanism) {
  mechanismInfo_.flags = CKF_DERIVE;
}

CEngineEccDH::~CEngineEccDH() {
  FreeParameterData(&sharedData_, &sharedDataLength_);
  FreeParameterData(&publicData_, &publicDataLength_);
}

void CEngineEccDH::WriteParameterRecord(u8 (&record)[kEcdhParameterSize]) const {
  std::memcpy(record, &kdf_, 4);
  std::memcpy(record + 4, &sharedDataLength_, 4);
  std::memcpy(record + 8, &sharedData_, 8);
  std::memcpy(record + 16, &publicDataLength_, 4);
  std::memcpy(record + 20, &publicData_, 8);
}

CK_RV CEngineEccDH::SetParameter(const CK_MECHANISM* mechanism) {
  const u8* parameter = mechanism != nullptr ? static_cast<const u8*>(mechanism->pParameter) : nullptr;
  const u32 length = mechanism != nullptr ? mechanism->ulParameterLen : 0;
  if (parameter == nullptr || length < kEcdhParameterSize) {
    TraceMessage("EngineEccDH - Parameters invalid for mechanism");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  const u32 kdf = ReadU32(parameter);
  const u32 sharedLength = ReadU32(parameter + 4);
  const u8* shared = ReadPointer(parameter + 8);
  const u32 publicLength = ReadU32(parameter + 16);
  const u8* publicData = ReadPointer(parameter + 20);
  const u64 extended = u64{kEcdhParameterSize} + sharedLength + publicLength;
  // Data that the record announces but does not point at cannot be read.
  if ((length != kEcdhParameterSize && length != extended) || (sharedLength > 0 && shared == nullptr) ||
      (publicLength > 0 && publicData == nullptr)) {
    TraceMessage("EngineEccDH - Parameters invalid for mechanism");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (sharedLength > kMaxParameterData || publicLength > kMaxParameterData) {
    TraceMessage("EngineEccDH - Parameters invalid for mechanism (too big)");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  FreeParameterData(&sharedData_, &sharedDataLength_);
  FreeParameterData(&publicData_, &publicDataLength_);
  u8* sharedCopy = nullptr;
  u8* publicCopy = nullptr;
  if (!CopyParameterData(shared, sharedLength, &sharedCopy) ||
      !CopyParameterData(publicData, publicLength, &publicCopy)) {
    std::free(sharedCopy);
    TraceMessage("EngineEccDH - Out of memory");
    return CKR_HOST_MEMORY;
  }
  sharedData_ = sharedCopy;
  sharedDataLength_ = sharedLength;
  publicData_ = publicCopy;
  publicDataLength_ = publicLength;
  if (!IsSupportedKdf(kdf)) {
    TraceMessage("EngineEccDH - Unsupported key derive function (%u)", kdf);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  kdf_ = kdf;
  if (DiagnosticMode()) {
    TraceMessage("EngineEccDH - Key derive function %s", Pkcs11KdfName(kdf));
    TraceHex("EngineEccDH - Shared info", sharedData_, sharedDataLength_);
    TraceHex("EngineEccDH - Public data", publicData_, publicDataLength_);
  }
  return CKR_OK;
}

CK_RV CEngineEccDH::DeriveKey(CAttributes& attributes, CK_OBJECT_HANDLE* key) {
  if (operation_ != kEngineDeriveKey) {
    TraceMessage("EngineEccDH - Operation not initialized");
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  operation_ = kEngineIdle;
  u32 keyType = 0;
  u32 length = 0;
  if (attributes.GetValueLength(CKA_KEY_TYPE) == sizeof(keyType)) attributes.GetUlong(CKA_KEY_TYPE, &keyType);
  for (const KeyTypeLength& entry : kFixedKeyLengths) {
    if (entry.keyType == keyType) length = entry.length;
  }
  if (length == 0) {
    if (attributes.GetValueLength(CKA_VALUE_LEN) != sizeof(length) ||
        attributes.GetUlong(CKA_VALUE_LEN, &length) != CKR_OK) {
      TraceMessage("EngineEccDH - Unable to calculate key length");
      return CKR_TEMPLATE_INCOMPLETE;
    }
    if (length == 0 || length > kMaxDerivedLength) {
      TraceMessage("EngineEccDH - Unable to calculate key length");
      return CKR_TEMPLATE_INCONSISTENT;
    }
  }
  const u32 size = eccKey_.bytes;
  EcPoint* point = DecodePeerPoint(publicData_, publicDataLength_, size);
  if (point == nullptr) {
    TraceMessage("EngineEccDH - Invalid public key data (%u bytes, curve %s)", publicDataLength_,
                 eccKey_.curveName);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  std::vector<u8> x(size, 0);
  std::vector<u8> y(size, 0);
  const bool converted = EcPointToBytes(point, size, x.data(), y.data());
  // A point off the key's curve would let the peer learn the private value
  // piece by piece on a weaker curve.
  const bool onCurve = converted && curve_ != nullptr && EcPointIsOnCurve(point, curve_);
  EcPointFree(point);
  if (!converted) {
    TraceMessage("EngineEccDH - Bad public key size");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  CEccKey other;
  if (!onCurve || !other.SetRaw(size, x.data(), y.data(), nullptr) || other.bits != eccKey_.bits) {
    TraceMessage("EngineEccDH - Bad public key");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  u8* value = static_cast<u8*>(std::malloc(length));
  if (value == nullptr) {
    TraceMessage("EngineEccDH - Out of memory");
    return CKR_HOST_MEMORY;
  }
  CK_RV rv = DeriveSecret(other, value, length);
  if (rv != CKR_OK) {
    TraceMessage("EngineEccDH - Failed to derive key value");
  } else {
    rv = attributes.SetValue(CKA_VALUE, value, length);
    if (rv == CKR_OK) rv = session_ != nullptr ? Session().CreateObject(attributes, key) : CKR_SESSION_CLOSED;
    if (rv != CKR_OK) TraceMessage("EngineEccDH - Failed to create derived key");
  }
  SecureWipe(value, length);
  std::free(value);
  return rv;
}

CK_RV CEngineEccDH::DeriveSecret(const CEccKey& other, u8* output, u32 length) {
  const u32 mode = HelperPkcs11GetEngineMode();
  if ((mode & kEngineModeEccCng) != 0 && eccKey_.isPrivate != 0 && eccKey_.d != nullptr &&
      eccKey_.EcdhCng(other, kdf_, sharedData_, sharedDataLength_, output, length)) {
    return CKR_OK;
  }
  if ((mode & kEngineModeEccBuiltIn) == 0 || other.x == nullptr || other.y == nullptr)
    return CKR_FUNCTION_FAILED;
  CBuffer point;
  CK_RV rv = point.SetData(other.x, other.bytes);
  if (rv == CKR_OK) rv = point.Append(other.y, other.bytes);
  CBuffer product;
  if (rv == CKR_OK) rv = product.SetLength(2 * eccKey_.bytes);
  if (rv == CKR_OK) rv = EcdhMultiply(point, product);
  if (rv == CKR_OK) rv = Kdf(product.GetData(), product.GetLength(), output, length);
  return rv;
}

CK_RV CEngineEccDH::EcdhMultiply(CBuffer& point, CBuffer& output) {
  const u32 size = eccKey_.bytes;
  if (point.GetLength() != 2 * size) {
    TraceMessage("EngineEccDH - Bad encrypt data length");
    return CKR_DATA_LEN_RANGE;
  }
  if (output.GetLength() < 2 * size) {
    output.SetLength(2 * size);
    TraceMessage("EngineEccDH - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  u32 written = output.GetLength();
  if (eccKey_.isPrivate == 0 || eccKey_.d == nullptr || curve_ == nullptr ||
      !EcdhDerive(eccKey_.d, point.GetData(), point.GetLength(), output.GetData(), &written, curve_)) {
    TraceMessage("EngineEccDH - Failed to encrypt data");
    return CKR_FUNCTION_FAILED;
  }
  return output.SetLength(written);
}

CK_RV CEngineEccDH::Kdf(const u8* secret, u32 secretLength, u8* output, u32 outputLength) {
  const u32 zLength = secretLength < eccKey_.bytes ? secretLength : eccKey_.bytes;
  if (kdf_ == CKD_NULL) {
    if (sharedDataLength_ > 0) {
      TraceMessage("EngineEccDH - No KDF specified for shared data");
      return CKR_MECHANISM_PARAM_INVALID;
    }
    // Repeating Z would hand out key bytes that are copies of each other.
    if (outputLength > zLength) {
      TraceMessage("EngineEccDH - Key length %u exceeds shared secret (%u bytes)", outputLength, zLength);
      return CKR_MECHANISM_PARAM_INVALID;
    }
    std::memcpy(output, secret, outputLength);
    return CKR_OK;
  }
  const u32 hash = HashOfKdf(kdf_);
  if (hash == 0) {
    TraceMessage("EngineEccDH - Unsupported KDF (%u)", kdf_);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  EcdhSharedParts parts;
  const bool twoStrings = SplitSharedData(sharedData_, sharedDataLength_, &parts);
  const u32 hashLength = DigestLength(hash);
  if (twoStrings) {
    TraceMessage("EngineEccDH - Microsoft encoded shared data");
    // Without a counter every block would be the same.
    if (outputLength > hashLength) {
      TraceMessage("EngineEccDH - Key length %u exceeds one digest (%u bytes)", outputLength, hashLength);
      return CKR_MECHANISM_PARAM_INVALID;
    }
  }
  std::vector<u8> input;
  try {
    input.reserve(parts.prependLength + zLength + 4 + parts.appendLength);
  } catch (...) {
    TraceMessage("EngineEccDH - Out of memory");
    return CKR_HOST_MEMORY;
  }
  input.insert(input.end(), parts.prepend, parts.prepend + parts.prependLength);
  input.insert(input.end(), secret, secret + zLength);
  const size_t counterAt = input.size();
  // ANSI X9.63: Hash(Z || counter || SharedInfo), the counter once per block.
  if (!twoStrings) input.insert(input.end(), 4, 0);
  input.insert(input.end(), parts.append, parts.append + parts.appendLength);
  CK_RV rv = CKR_OK;
  u8 block[kDigestMaxLength];
  for (u32 done = 0, counter = 1; done < outputLength && rv == CKR_OK; ++counter) {
    if (!twoStrings) {
      for (int i = 0; i < 4; ++i) input[counterAt + i] = static_cast<u8>(counter >> (24 - 8 * i));
    }
    u32 blockLength = sizeof(block);
    if (!DigestCompute(hash, input.data(), static_cast<u32>(input.size()), block, &blockLength) ||
        blockLength == 0) {
      TraceMessage("EngineEccDH - Digest shared data failed");
      rv = CKR_MECHANISM_PARAM_INVALID;
      break;
    }
    const u32 take = outputLength - done < blockLength ? outputLength - done : blockLength;
    std::memcpy(output + done, block, take);
    done += take;
  }
  SecureWipe(block, sizeof(block));
  SecureWipe(input.data(), static_cast<u32>(input.size()));
  return rv;
}
