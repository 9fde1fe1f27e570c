// The CEccKey helpers of the ECDSA and ECDH engines: the import of a key into
// CNG, ECDSA and ECDH through CNG, and the agreement and hash signing that
// pick CNG or the built-in curve arithmetic by "EngineMode".
#include <cstring>
#include <vector>

#include "core/Context.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/EccEngineUtil.h"
#include "crypto/EngineEcc.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/HelperPkcs11.h"
#include "system/LoadCng.h"

namespace {

// CNG's algorithm names and key blob magics of the curves it carries.
struct CngCurve {
  const char* curve;
  const char16_t* ecdsa;
  const char16_t* ecdh;
  char ecdsaPublic[5];
  char ecdsaPrivate[5];
  char ecdhPublic[5];
  char ecdhPrivate[5];
};

constexpr CngCurve kCngCurves[] = {
    {"secp256r1", u"ECDSA_P256", u"ECDH_P256", "ECS1", "ECS2", "ECK1", "ECK2"},
    {"secp384r1", u"ECDSA_P384", u"ECDH_P384", "ECS3", "ECS4", "ECK3", "ECK4"},
    {"secp521r1", u"ECDSA_P521", u"ECDH_P521", "ECS5", "ECS6", "ECK5", "ECK6"},
};

const CngCurve* FindCngCurve(const char* name) {
  for (const CngCurve& row : kCngCurves) {
    if (StrCompareNoCase(row.curve, name) == 0) return &row;
  }
  return nullptr;
}

// The KDF parameter list of BCryptDeriveKey (BCryptBufferDesc and its
// BCryptBuffer entries).
struct CngBuffer {
  u32 length;
  u32 type;
  const void* data;
};

struct CngBufferList {
  u32 version;
  u32 count;
  CngBuffer* buffers;
};

constexpr u32 kKdfHashAlgorithm = 0;
constexpr u32 kKdfSecretPrepend = 1;
constexpr u32 kKdfSecretAppend = 2;

struct CngKdfHash {
  u32 kdf;
  const char16_t* name;
  u32 nameBytes;  // with the terminator
};

constexpr CngKdfHash kCngKdfHashes[] = {
    {CKD_SHA1_KDF, u"SHA1", 10},
    {CKD_SHA256_KDF, u"SHA256", 14},
    {CKD_SHA384_KDF, u"SHA384", 14},
    {CKD_SHA512_KDF, u"SHA512", 14},
};

const CngKdfHash* FindCngKdfHash(u32 kdf) {
  for (const CngKdfHash& row : kCngKdfHashes) {
    if (row.kdf == kdf) return &row;
  }
  return nullptr;
}

void PutU32(u8* target, u32 value) {
  for (int i = 0; i < 4; ++i) target[i] = static_cast<u8>(value >> (8 * i));
}

// Key and provider handles that go back to CNG on every path.
struct CngKeyPair {
  void* provider = nullptr;
  void* key = nullptr;
  ~CngKeyPair() {
    if (key != nullptr) LoadBCrypt().BCryptDestroyKey(key);
    if (provider != nullptr) LoadBCrypt().BCryptCloseAlgorithmProvider(provider, 0);
  }
};

bool ModeHas(u32 bit) { return (HelperPkcs11GetEngineMode() & bit) != 0; }

}  // namespace

bool CEccKey::EccKeyToCng(bool privateKey, bool ecdh, void** provider, void** key) const {
  const CngCurve* row = FindCngCurve(curveName);
  if (row == nullptr || x == nullptr || y == nullptr || bytes == 0 || provider == nullptr || key == nullptr) {
    return false;
  }
  const char* magic = ecdh ? (privateKey ? row->ecdhPrivate : row->ecdhPublic)
                           : (privateKey ? row->ecdsaPrivate : row->ecdsaPublic);
  std::vector<u8> blob(8 + (privateKey ? 3 : 2) * bytes, 0);
  std::memcpy(blob.data(), magic, 4);
  PutU32(blob.data() + 4, bytes);
  std::memcpy(blob.data() + 8, x, bytes);
  std::memcpy(blob.data() + 8 + bytes, y, bytes);
  if (privateKey && d != nullptr) std::memcpy(blob.data() + 8 + 2 * bytes, d, bytes);
  if (!privateKey) TraceHex("Engine - Key data", blob.data(), static_cast<u32>(blob.size()));
  CLoadBCrypt& cng = LoadBCrypt();
  bool opened = false;
  if (*provider == nullptr) {
    if (cng.BCryptOpenAlgorithmProvider(provider, ecdh ? row->ecdh : row->ecdsa, nullptr, 0) != 0) {
      *provider = nullptr;
      SecureWipe(blob.data(), static_cast<u32>(blob.size()));
      return false;
    }
    opened = true;
  }
  const CngStatus status =
      cng.BCryptImportKeyPair(*provider, nullptr, privateKey ? u"ECCPRIVATEBLOB" : u"ECCPUBLICBLOB", key,
                              blob.data(), static_cast<u32>(blob.size()), 0);
  SecureWipe(blob.data(), static_cast<u32>(blob.size()));
  if (status != 0) {
    *key = nullptr;
    if (opened || *provider != nullptr) cng.BCryptCloseAlgorithmProvider(*provider, 0);
    *provider = nullptr;
    return false;
  }
  return true;
}

bool CEccKey::EccSignCng(const u8* hash, u32 hashLength, u8* signature, u32* signatureLength) const {
  if (signatureLength == nullptr) return false;
  CngKeyPair handles;
  if (!EccKeyToCng(true, false, &handles.provider, &handles.key)) return false;
  u32 written = 0;
  if (LoadBCrypt().BCryptSignHash(handles.key, nullptr, hash, hashLength, signature, *signatureLength,
                                  &written, 0) != 0) {
    return false;
  }
  *signatureLength = written;
  return true;
}

bool CEccKey::EccVerifyCng(const u8* hash, u32 hashLength, const u8* signature, u32 signatureLength,
                           bool* valid) const {
  CngKeyPair handles;
  if (!EccKeyToCng(false, false, &handles.provider, &handles.key)) return false;
  const CngStatus status = LoadBCrypt().BCryptVerifySignature(handles.key, nullptr, hash, hashLength,
                                                              signature, signatureLength, 0);
  if (valid != nullptr) *valid = status == 0;
  return true;
}

bool CEccKey::EcdhCng(const CEccKey& other, u32 kdf, const u8* sharedData, u32 sharedDataLength, u8* output,
                      u32 length) const {
  EcdhSharedParts parts;
  SplitSharedData(sharedData, sharedDataLength, &parts);
  const bool hasShared = parts.appendLength + parts.prependLength > 0;
  const bool truncate = (kdf == 0 || kdf == CKD_NULL) && !hasShared;
  const CngKdfHash* hash = FindCngKdfHash(kdf);
  // CKD_NULL with shared data and CKD_SHA224_KDF have no CNG form; the
  // built-in path answers them.
  if (!truncate && hash == nullptr) return false;

  CngKeyPair own;
  if (!EccKeyToCng(true, true, &own.provider, &own.key)) return false;
  CngKeyPair peer;
  if (!other.EccKeyToCng(false, true, &peer.provider, &peer.key)) return false;
  CLoadBCrypt& cng = LoadBCrypt();
  void* secret = nullptr;
  if (cng.BCryptSecretAgreement(own.key, peer.key, &secret, 0) != 0) return false;

  CngBuffer entries[3];
  CngBufferList list{0, 0, entries};
  if (hash != nullptr) {
    entries[list.count++] = CngBuffer{hash->nameBytes, kKdfHashAlgorithm, hash->name};
    if (parts.prependLength > 0)
      entries[list.count++] = CngBuffer{parts.prependLength, kKdfSecretPrepend, parts.prepend};
    if (parts.appendLength > 0)
      entries[list.count++] = CngBuffer{parts.appendLength, kKdfSecretAppend, parts.append};
  }
  const char16_t* function = truncate ? u"TRUNCATE" : u"HASH";
  const void* parameters = truncate ? nullptr : &list;
  bool done = false;
  u32 size = 0;
  if (cng.BCryptDeriveKey(secret, function, parameters, nullptr, 0, &size, 0) == 0 && size >= length) {
    std::vector<u8> derived(size, 0);
    u32 written = 0;
    if (cng.BCryptDeriveKey(secret, function, parameters, derived.data(), size, &written, 0) == 0 &&
        written >= length && written <= size) {
      // The raw secret comes little-endian.
      if (truncate) {
        for (u32 i = 0; i < written / 2; ++i) std::swap(derived[i], derived[written - 1 - i]);
      }
      std::memcpy(output, derived.data(), length);
      done = true;
    }
    SecureWipe(derived.data(), size);
  }
  cng.BCryptDestroySecret(secret);
  return done;
}

CK_RV CEccKey::EccKeyAgree(const CEccKey& other, u8* output, u32 length) const {
  if (output == nullptr) return CKR_FUNCTION_FAILED;
  if (ModeHas(kEngineModeEccCng) && EcdhCng(other, 0, nullptr, 0, output, length)) return CKR_OK;
  if (!ModeHas(kEngineModeEccBuiltIn)) return CKR_FUNCTION_FAILED;
  EccCurveParams* curve = EccFindCurve(curveName);
  if (curve == nullptr) return CKR_FUNCTION_FAILED;
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (length == curve->bytes && length == bytes && length == other.bytes && d != nullptr &&
      other.x != nullptr && other.y != nullptr) {
    EcPoint* point = EcPointNew(other.x, other.y, bytes);
    std::vector<u8> product(2 * bytes, 0);
    // A point off the curve would leak the private value piece by piece.
    if (point != nullptr && EcPointIsOnCurve(point, curve) && EcMultiply(product.data(), point, d, curve)) {
      std::memcpy(output, product.data(), length);
      rv = CKR_OK;
    }
    SecureWipe(product.data(), static_cast<u32>(product.size()));
    EcPointFree(point);
  }
  EccFreeCurve(curve);
  return rv;
}

CK_RV CEccKey::EccKeySignHash(u32 digestMechanism, const u8* data, u32 dataLength, u8* signature,
                              u32* signatureLength) const {
  const u32 mode = HelperPkcs11GetEngineMode();
  if ((mode & 0xFF000000) == 0 || signatureLength == nullptr || bytes == 0 || isPrivate == 0) {
    return CKR_FUNCTION_FAILED;
  }
  const u32 mechanism = digestMechanism != 0 ? digestMechanism : EccHashForSize(bytes);
  if (mechanism == 0) return CKR_FUNCTION_FAILED;
  u8 digest[kDigestMaxLength];
  u32 digestLength = sizeof(digest);
  if (!DigestCompute(mechanism, data, dataLength, digest, &digestLength)) return CKR_FUNCTION_FAILED;
  if (digestLength > 2 * bytes) return CKR_DATA_LEN_RANGE;
  if (signature == nullptr || *signatureLength < 2 * bytes) {
    *signatureLength = 2 * bytes;
    return CKR_BUFFER_TOO_SMALL;
  }
  u32 room = *signatureLength;
  if ((mode & kEngineModeEccCng) != 0 && EccSignCng(digest, digestLength, signature, &room)) {
    *signatureLength = room;
    return CKR_OK;
  }
  *signatureLength = 2 * bytes;
  if ((mode & kEngineModeEccBuiltIn) == 0 || d == nullptr) return CKR_FUNCTION_FAILED;
  EccCurveParams* curve = EccFindCurve(curveName);
  const bool signedHash = curve != nullptr && EcdsaSign(signature, d, nullptr, digest, digestLength, curve);
  EccFreeCurve(curve);
  return signedHash ? CKR_OK : CKR_FUNCTION_FAILED;
}
