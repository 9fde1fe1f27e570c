#include "crypto/EngineKeyGenEC.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/Context.h"
#include "core/ContextKey.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/Random.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/Der.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadCng.h"
#include "system/LoadOpenSSL.h"

namespace {

// CKR_KEY_PARAMS_INVALID of the older PKCS#11 versions, which callers expect.
constexpr CK_RV kKeyParamsInvalid = 0x6B;
constexpr u32 kOidTag = 0x06;
constexpr u32 kOctetStringTag = 0x04;

// Generator name: at most 255 characters and the terminator.
constexpr u32 kGeneratorNameSize = 256;
constexpr u32 kSeedSize = 256;
// The largest curve's byte size (secp521r1).
constexpr u32 kMaxCurveBytes = 66;
constexpr CK_MECHANISM_TYPE kAnyMechanism = 0xFFFFFFFF;

// The EC byte of "EngineMode" (bits 16 to 23).
constexpr u32 kModeShift = 16;
constexpr u32 kUseBuiltIn = 0x80;

struct CurveFree {
  void operator()(EccCurveParams* curve) const { EccFreeCurve(curve); }
};
using CurvePtr = std::unique_ptr<EccCurveParams, CurveFree>;

// Wipes a block of secrets when it goes out of scope.
class WipeOnExit {
 public:
  WipeOnExit(void* block, u32 size) : block_(block), size_(size) {}
  ~WipeOnExit() { SecureWipe(block_, size_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  void* block_;
  u32 size_;
};

void CopyName(char* name, const char* text) {
  name[0] = 0;
  if (text && StrLength(text) < kGeneratorNameSize) StrCopy(name, text);
}

// 0 < d < n. A value drawn as plain random bytes can fall outside the group
// (zero, or at least the order on curves whose order is below 2^bits); such
// a key would be refused by every peer, so its generator has not delivered.
bool PrivateValueInRange(const u8* d, const EccCurveParams* curve) {
  const u32 bytes = curve->bytes;
  if (MemIsZero(d, bytes)) return false;
  // n can be one byte longer than the field (secp160r1).
  u8 order[kMaxCurveBytes + 1];
  u8 value[kMaxCurveBytes + 1] = {};
  if (!EccStoreNumber(curve->n, curve->words, order, bytes + 1)) return false;
  std::memcpy(value + 1, d, bytes);
  const bool below = std::memcmp(value, order, bytes + 1) < 0;
  SecureWipe(value, sizeof value);
  return below;
}

// Q = d * G for the private value already in the key.
bool CompleteFromPrivate(CEccKey& key, const EccCurveParams* curve) {
  if (!PrivateValueInRange(key.d, curve)) return false;
  u8 point[2 * kMaxCurveBytes];
  if (!EcMultiply(point, curve->g, key.d, curve)) return false;
  std::memcpy(key.x, point, key.bytes);
  std::memcpy(key.y, point + key.bytes, key.bytes);
  return true;
}

// ---- External generator -----------------------------------------------------

CK_RV CallExternal(ExternalGenerator generator, CK_MECHANISM_TYPE mechanism, const char* curveName,
                   u8* output, u32* outputLength) {
  u8 seed[kSeedSize];
  WipeOnExit wipe(seed, sizeof seed);
  RandomBytes(seed, sizeof seed);
  const bool named = mechanism != kAnyMechanism;
  const u8* parameter = named ? reinterpret_cast<const u8*>(curveName) : nullptr;
  const u32 parameterLength = named ? StrLength(curveName) : 0;
  try {
    return generator(mechanism, parameter, parameterLength, seed, sizeof seed, output, outputLength);
  } catch (...) {
    return CKR_FUNCTION_FAILED;
  }
}

bool GenerateExternal(const char* curveName, CEccKey& key, char* name) {
  CurvePtr curve(EccFindCurve(curveName));
  if (!curve || curve->bytes != key.bytes || key.bytes > kMaxCurveBytes) return false;
  // One byte more than a name may have, so that a name that does not fit is
  // seen even when the lookup cuts it.
  char found[kGeneratorNameSize + 1] = {};
  CK_MECHANISM_TYPE mechanism = CKM_EC_KEY_PAIR_GEN;
  ExternalGenerator generator = HelperPkcs11GetExternalGenerator(mechanism, found, sizeof found);
  if (!generator) {
    mechanism = kAnyMechanism;
    generator = HelperPkcs11GetExternalGenerator(mechanism, found, sizeof found);
  }
  if (!generator) return false;
  found[kGeneratorNameSize] = 0;

  u8 value[kMaxCurveBytes] = {};
  WipeOnExit wipe(value, sizeof value);
  u32 valueLength = key.bytes;
  if (CallExternal(generator, mechanism, curveName, value, &valueLength) != CKR_OK) return false;
  // A shorter value is a number with its leading zero bytes left out.
  if (valueLength == 0 || valueLength > key.bytes) return false;
  std::memset(key.d, 0, key.bytes);
  std::memcpy(key.d + key.bytes - valueLength, value, valueLength);
  if (!CompleteFromPrivate(key, curve.get())) return false;
  CopyName(name, found);
  return true;
}

// ---- OpenSSL ----------------------------------------------------------------

bool GenerateOpenSsl(const char* curveName, CEccKey& key, char* name) {
  CLoadOpenSSL& openSsl = LoadOpenSSL();
  char version[kGeneratorNameSize] = {};
  if (!openSsl.GetVersionText(version, sizeof version)) return false;
  CurvePtr curve(EccFindCurve(curveName));
  if (!curve || curve->bytes != key.bytes) return false;
  u8 seed[kSeedSize];
  WipeOnExit wipe(seed, sizeof seed);
  RandomBytes(seed, sizeof seed);
  openSsl.RAND_seed(seed, sizeof seed);
  if (openSsl.RAND_bytes(key.d, static_cast<int>(key.bytes)) <= 0) return false;
  key.d[0] &= EccTopByteMask(curve->bits);
  if (!CompleteFromPrivate(key, curve.get())) return false;
  CopyName(name, version);
  return true;
}

// ---- CNG ----------------------------------------------------------------------

struct CngCurve {
  const char* curve;
  const char16_t* algorithm;
  u32 bits;
  u32 magic;  // of the private blob: "ECS2", "ECS4", "ECS6" read little-endian
};

constexpr CngCurve kCngCurves[] = {
    {"secp256r1", u"ECDSA_P256", 256, 0x32534345},
    {"secp384r1", u"ECDSA_P384", 384, 0x34534345},
    {"secp521r1", u"ECDSA_P521", 521, 0x36534345},
};

constexpr u32 kCngBlobHeader = 8;  // magic, key byte size

const CngCurve* FindCngCurve(const char* curveName) {
  for (const CngCurve& row : kCngCurves) {
    if (StrCompareNoCase(row.curve, curveName) == 0) return &row;
  }
  return nullptr;
}

u32 ReadLittleEndian(const u8* bytes) {
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<u32>(bytes[3]) << 24);
}

// The first provider of the algorithm, " FIPS" appended in FIPS mode; empty
// when unknown.
void CngProviderName(CLoadBCrypt& cng, const char16_t* algorithm, char* name) {
  name[0] = 0;
  u32 count = 0;
  void* list = nullptr;
  if (cng.BCryptEnumProviders(algorithm, &count, &list, 0) >= 0 && list && count > 0) {
    // An array of records that each hold one provider name pointer.
    const char16_t* provider = *static_cast<char16_t**>(list);
    char* text = nullptr;
    if (provider && CLoad::ToText(provider, &text) && text) CopyName(name, text);
    std::free(text);
  }
  if (list) cng.BCryptFreeBuffer(list);
  u8 fips = 0;
  if (cng.BCryptGetFipsAlgorithmMode(&fips) >= 0 && fips) StrAppendBounded(name, kGeneratorNameSize, " FIPS");
}

// Exports the private blob of a new, finalised key pair into the buffer.
bool CngExportPair(CLoadBCrypt& cng, const CngCurve& row, u8* blob, u32 size, u32* length) {
  BCryptHandle algorithm = nullptr;
  if (cng.BCryptOpenAlgorithmProvider(&algorithm, row.algorithm, nullptr, 0) < 0 || !algorithm) return false;
  BCryptHandle handle = nullptr;
  bool ok = cng.BCryptGenerateKeyPair(algorithm, &handle, row.bits, 0) >= 0 && handle &&
            cng.BCryptFinalizeKeyPair(handle, 0) >= 0 &&
            cng.BCryptExportKey(handle, nullptr, u"ECCPRIVATEBLOB", blob, size, length, 0) >= 0;
  if (handle) cng.BCryptDestroyKey(handle);
  cng.BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok && *length <= size;
}

bool GenerateCng(const char* curveName, CEccKey& key, char* name) {
  const CngCurve* row = FindCngCurve(curveName);
  if (!row) return false;
  CLoadBCrypt& cng = LoadBCrypt();
  u8 blob[kCngBlobHeader + 3 * kMaxCurveBytes];
  WipeOnExit wipe(blob, sizeof blob);
  u32 length = 0;
  if (!CngExportPair(cng, *row, blob, sizeof blob, &length)) return false;
  // X, Y and d follow the header, each of the key's byte size.
  const u32 bytes = key.bytes;
  if (length < kCngBlobHeader + 3 * bytes || ReadLittleEndian(blob) != row->magic ||
      ReadLittleEndian(blob + 4) != bytes) {
    return false;
  }
  std::memcpy(key.x, blob + kCngBlobHeader, bytes);
  std::memcpy(key.y, blob + kCngBlobHeader + bytes, bytes);
  std::memcpy(key.d, blob + kCngBlobHeader + 2 * bytes, bytes);
  CngProviderName(cng, row->algorithm, name);
  return true;
}

// ---- CryptoAPI ----------------------------------------------------------------

constexpr u32 kProvRsaFull = 1;
constexpr u32 kCryptNewKeyset = 0x8;
constexpr u32 kCryptDeleteKeyset = 0x10;
constexpr u32 kPpName = 4;
constexpr u32 kPpVersion = 5;

// The key container of the generators: named after the file-name key, and
// never the unnamed default container of the user, which deleting it would
// destroy.
const char* ContainerName() {
  const char* key = ContextGetKey();
  return key && *key ? key : "vemox";
}

void DeleteContainer(CLoadAdvapi32& api, const char* container) {
  WinCryptProv unused = 0;
  api.CryptAcquireContextW(&unused, container, nullptr, kProvRsaFull, kCryptDeleteKeyset);
}

// The provider's name, a blank and its version as major.minor.
void CryptoApiProviderName(CLoadAdvapi32& api, WinCryptProv provider, char* name) {
  name[0] = 0;
  u8 text[kGeneratorNameSize] = {};
  u32 length = sizeof text - 1;
  if (!api.CryptGetProvParam(provider, kPpName, text, &length, 0)) return;
  text[length < sizeof text ? length : sizeof text - 1] = 0;
  char* utf8 = nullptr;
  if (AnsiToUtf8(reinterpret_cast<const char*>(text), &utf8) && utf8) CopyName(name, utf8);
  std::free(utf8);
  u32 version = 0;
  length = sizeof version;
  if (!api.CryptGetProvParam(provider, kPpVersion, reinterpret_cast<u8*>(&version), &length, 0)) return;
  char number[24];
  std::snprintf(number, sizeof number, " %u.%u", (version >> 8) & 0xFF, version & 0xFF);
  StrAppendBounded(name, kGeneratorNameSize, number);
}

bool GenerateCryptoApi(const char* curveName, CEccKey& key, char* name) {
  CurvePtr curve(EccFindCurve(curveName));
  if (!curve || curve->bytes != key.bytes) return false;
  CLoadAdvapi32& api = LoadAdvapi32();
  const char* container = ContainerName();
  DeleteContainer(api, container);
  WinCryptProv provider = 0;
  if (!api.CryptAcquireContextW(&provider, container, nullptr, kProvRsaFull, kCryptNewKeyset)) return false;
  char providerName[kGeneratorNameSize];
  CryptoApiProviderName(api, provider, providerName);
  const bool drawn = api.CryptGenRandom(provider, key.bytes, key.d) != 0;
  api.CryptReleaseContext(provider, 0);
  DeleteContainer(api, container);
  if (!drawn) return false;
  key.d[0] &= EccTopByteMask(curve->bits);
  if (!CompleteFromPrivate(key, curve.get())) return false;
  CopyName(name, providerName);
  return true;
}

// ---- The chain ------------------------------------------------------------------

struct OutsideGenerator {
  u32 bit;  // of the EC byte of "EngineMode"
  const char* label;
  bool (*generate)(const char* curveName, CEccKey& key, char* name);
};

constexpr OutsideGenerator kOutsideGenerators[] = {
    {0x01, "External", GenerateExternal},
    {0x02, "OpenSSL", GenerateOpenSsl},
    {0x04, "CNG", GenerateCng},
    {0x08, "CryptoAPI", GenerateCryptoApi},
};

void ClearValues(CEccKey& key) {
  SecureWipe(key.x, key.bytes);
  SecureWipe(key.y, key.bytes);
  SecureWipe(key.d, key.bytes);
}

// The first outside generator allowed by the mode that delivers.
bool GenerateOutside(const char* curveName, CEccKey& key, u32 mode, char* name) {
  u32 bits = 0;
  if (!EccGetCurveBits(curveName, &bits) || !key.Allocate(bits, true)) return false;
  for (const OutsideGenerator& generator : kOutsideGenerators) {
    if (mode != 0 && (mode & generator.bit) == 0) continue;
    name[0] = 0;
    if (generator.generate(curveName, key, name)) {
      TraceMessage("EngineKeyGenEC - %s used to generate key pair (%s)", generator.label, name);
      return true;
    }
    ClearValues(key);
  }
  return false;
}

// Curve name, OID, private flag and generator name of a generated key.
bool FinishKey(const char* curveName, CEccKey& key, const char* name) {
  char resolved[kEccNameSize];
  const char* oid = EccGetCurveOid(curveName);
  if (!EccResolveCurve(curveName, resolved, sizeof resolved, nullptr)) return false;
  StrCopy(key.curveName, resolved);
  key.curveOid[0] = 0;
  if (oid && StrLength(oid) < kEccNameSize) StrCopy(key.curveOid, oid);
  key.isPrivate = 1;
  std::free(key.generatorName);
  const u32 length = StrLength(name);
  key.generatorName = static_cast<char*>(std::malloc(length + 1));
  if (!key.generatorName) return false;
  std::memcpy(key.generatorName, name, length + 1);
  return true;
}

// CKA_EC_POINT in the system's encoding (an OCTET STRING of X || Y), with the
// private value CKA_VALUE, and CKA_GENERATOR_NAME: the generator's name, or
// the product name for a key without one.
bool ExportKeyAttributes(const CEccKey& key, bool withPrivate, CAttributes& attributes) {
  if (key.bits == 0 || !key.curveName[0] || !key.x || !key.y || key.bytes > kMaxCurveBytes) return false;
  u8 point[2 * kMaxCurveBytes + 4];
  std::memcpy(point, key.x, key.bytes);
  std::memcpy(point + key.bytes, key.y, key.bytes);
  u32 length = sizeof point;
  if (DerEncodeBytes(kOctetStringTag, point, 2 * key.bytes, point, &length) != kDerOk) return false;
  if (attributes.SetValue(CKA_EC_POINT, point, length) != CKR_OK) return false;
  if (withPrivate && (!key.d || attributes.SetValue(CKA_VALUE, key.d, key.bytes) != CKR_OK)) return false;
  const char* name = key.generatorName ? key.generatorName : ContextText(&ProcessContext::productName);
  return attributes.SetValue(CKA_GENERATOR_NAME, name, StrLength(name)) == CKR_OK;
}

CK_RV CheckTemplates(const CAttributes& publicAttributes, const CAttributes& privateAttributes) {
  return EngineCheckKeyPairTypes("EngineKeyGenEC", CKK_EC, publicAttributes, privateAttributes);
}

// The attributes every generated pair gets besides the key values.
CK_RV PrepareTemplates(CAttributes& publicAttributes, CAttributes& privateAttributes) {
  const bool alwaysSensitive = privateAttributes.EqualsBool(CKA_SENSITIVE, true);
  const bool neverExtractable = privateAttributes.EqualsBool(CKA_EXTRACTABLE, false);
  CK_RV rv = privateAttributes.SetBool(CKA_ALWAYS_SENSITIVE, alwaysSensitive);
  if (rv == CKR_OK) rv = privateAttributes.SetBool(CKA_NEVER_EXTRACTABLE, neverExtractable);
  if (rv == CKR_OK) rv = privateAttributes.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  if (rv == CKR_OK) rv = privateAttributes.SetUlong(CKA_KEY_TYPE, CKK_EC);
  if (rv == CKR_OK) rv = privateAttributes.SetBool(CKA_LOCAL, true);
  if (rv == CKR_OK) rv = privateAttributes.SetUlong(CKA_KEY_GEN_MECHANISM, CKM_EC_KEY_PAIR_GEN);
  if (rv == CKR_OK) rv = privateAttributes.CopyAttribute(CKA_EC_PARAMS, publicAttributes);
  if (rv == CKR_OK) rv = publicAttributes.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY);
  if (rv == CKR_OK) rv = publicAttributes.SetUlong(CKA_KEY_TYPE, CKK_EC);
  if (rv == CKR_OK) rv = publicAttributes.SetBool(CKA_LOCAL, true);
  if (rv == CKR_OK) rv = publicAttributes.SetUlong(CKA_KEY_GEN_MECHANISM, CKM_EC_KEY_PAIR_GEN);
  return rv;
}

}  // namespace

CEngineKeyGenEC::CEngineKeyGenEC(CSession* session, CK_MECHANISM_TYPE mechanism)
    : CEngine(session, mechanism) {
  const char* name = nullptr;
  u32 bits = 0;
  u32 smallest = 0;
  u32 largest = 0;
  for (u32 position = 0; EccEnumCurves(&name, &bits, &position);) {
    if (smallest == 0 || bits < smallest) smallest = bits;
    if (bits > largest) largest = bits;
  }
  mechanismInfo_.ulMinKeySize = smallest;
  mechanismInfo_.ulMaxKeySize = largest;
  mechanismInfo_.flags = CKF_GENERATE_KEY_PAIR;
}

CEngineKeyGenEC::~CEngineKeyGenEC() = default;

CK_RV CEngineKeyGenEC::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const CK_RV rv = CEngine::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    TraceMessage("EngineKeyGenEC - Generic initialization failed");
    return rv;
  }
  if (operation != kEngineGenerate) {
    TraceMessage("EngineKeyGenEC - Key generation operation has no key parameter");
    return CKR_MECHANISM_INVALID;
  }
  if ((mechanism != nullptr && mechanism->ulParameterLen != 0) || key != 0) {
    TraceMessage("EngineKeyGenEC - No parameters for mechanism");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  return CKR_OK;
}

CK_RV CEngineKeyGenEC::LoadCurve(const u8* parameters, u32 length, char* name, u32 size) {
  if (!parameters || length < 3 || parameters[0] != kOidTag || !name || size == 0) return kKeyParamsInvalid;
  // The parameters are exactly one OID element: whatever follows it would
  // be stored with the keys unread.
  u32 header = 0;
  const int content = DerDecodeHeader(parameters, length, &header);
  if (content < 0 || static_cast<u64>(header) + static_cast<u32>(content) != length) return kKeyParamsInvalid;
  char oid[kDerOidTextSize];
  if (DerOidToText(parameters, length, oid, sizeof oid) != kDerOk) return kKeyParamsInvalid;
  u32 bits = 0;
  if (!EccResolveCurve(oid, name, size, &bits)) return kKeyParamsInvalid;
  TraceMessage("EngineKeyGenEC - Using elliptic curve '%s'", name);
  return CKR_OK;
}

CK_RV CEngineKeyGenEC::GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                                       CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  operation_ = kEngineIdle;
  CK_RV rv = CheckTemplates(publicAttributes, privateAttributes);
  if (rv != CKR_OK) return rv;
  const void* parameters = nullptr;
  u32 length = 0;
  if (!publicAttributes.Has(CKA_EC_PARAMS) ||
      publicAttributes.GetValueRef(CKA_EC_PARAMS, &parameters, &length) != CKR_OK) {
    TraceMessage("EngineKeyGenEC - Attribute CKA_EC_PARAMS missing");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  char curve[kEccNameSize];
  if (LoadCurve(static_cast<const u8*>(parameters), length, curve, sizeof curve) != CKR_OK) {
    TraceMessage("EngineKeyGenEC - Attribute CKA_EC_PARAMS invalid (or unsupported)");
    return kKeyParamsInvalid;
  }
  rv = PrepareTemplates(publicAttributes, privateAttributes);
  if (rv != CKR_OK) return rv;

  CEccKey key;
  rv = EcGenerateWithBackends(curve, &key);
  if (rv != CKR_OK) {
    TraceMessage("EngineKeyGenEC - Failed to generate key pair");
    return rv;
  }
  if (!ExportKeyAttributes(key, true, privateAttributes)) {
    TraceMessage("EngineKeyGenEC - Failed to convert private key");
    return CKR_FUNCTION_FAILED;
  }
  if (!ExportKeyAttributes(key, false, publicAttributes)) {
    TraceMessage("EngineKeyGenEC - Failed to convert public key");
    return CKR_FUNCTION_FAILED;
  }
  if (!session_) return CKR_OK;
  {
    std::vector<u8> point(1 + 2 * static_cast<size_t>(key.bytes), 0x04);
    std::memcpy(point.data() + 1, key.x, key.bytes);
    std::memcpy(point.data() + 1 + key.bytes, key.y, key.bytes);
    rv = EngineDefaultKeyPairId(publicAttributes, privateAttributes, point.data(),
                                static_cast<u32>(point.size()));
    if (rv != CKR_OK) return rv;
  }

  CK_OBJECT_HANDLE privateHandle = 0;
  rv = Session().CreateObject(privateAttributes, &privateHandle);
  if (rv != CKR_OK) {
    TraceMessage("EngineKeyGenEC - Failed to create private key");
    return rv;
  }
  CK_OBJECT_HANDLE publicHandle = 0;
  rv = Session().CreateObject(publicAttributes, &publicHandle);
  if (rv != CKR_OK) {
    Session().DestroyObject(privateHandle);
    TraceMessage("EngineKeyGenEC - Failed to create public key");
    return rv;
  }
  if (publicKey) *publicKey = publicHandle;
  if (privateKey) *privateKey = privateHandle;
  return CKR_OK;
}

CK_RV EcGenerateWithBackends(const char* curveName, CEccKey* key) {
  if (!curveName || !key) return CKR_FUNCTION_FAILED;
  const u32 mode = (HelperPkcs11GetEngineMode() >> kModeShift) & 0xFF;
  char name[kGeneratorNameSize] = {};
  if (GenerateOutside(curveName, *key, mode, name)) {
    if (FinishKey(curveName, *key, name)) return CKR_OK;
    key->Clear();
    return CKR_FUNCTION_FAILED;
  }
  if (mode == 0 || (mode & kUseBuiltIn) != 0) {
    if (EcGenerateKeyPair(curveName, key) == CKR_OK && FinishKey(curveName, *key, "")) return CKR_OK;
  }
  key->Clear();
  return CKR_FUNCTION_FAILED;
}

CK_RV EcGenerateForCurve(const EccCurve& curve, u8* privateValue, u8* publicPoint) {
  if (!privateValue || !publicPoint || !curve.name) return CKR_FUNCTION_FAILED;
  CEccKey key;
  const CK_RV rv = EcGenerateWithBackends(curve.name, &key);
  if (rv != CKR_OK) return rv;
  if (key.bytes != curve.bytes) return CKR_FUNCTION_FAILED;
  std::memcpy(privateValue, key.d, curve.bytes);
  std::memcpy(publicPoint, key.x, curve.bytes);
  std::memcpy(publicPoint + curve.bytes, key.y, curve.bytes);
  return CKR_OK;
}
