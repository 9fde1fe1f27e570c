#include "crypto/EngineKeyGenRsa.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/KeyGenBackendName.h"
#include "crypto/Random.h"
#include "crypto/RsaKeyAttributes.h"
#include "pkcs11/HelperPkcs11.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadCng.h"
#include "system/LoadOpenSSL.h"

namespace {

constexpr u32 kMinBits = 512;
constexpr u32 kMaxBits = 4096;
constexpr u32 kAttempts = 5;
constexpr u32 kSeedLength = 256;

constexpr u32 kModeExternal = 0x01;
constexpr u32 kModeOpenSsl = 0x02;
constexpr u32 kModeCng = 0x04;
constexpr u32 kModeCryptoApi = 0x08;
constexpr u32 kModeBuiltIn = 0x80;

// CNG's private RSA blob: magic "RSA2", then the sizes of the parts that
// follow the header in this order.
constexpr u32 kCngRsaPrivateMagic = 0x32415352;
constexpr u32 kCngBlobHeader = 24;
// CryptoAPI's PRIVATEKEYBLOB: BLOBHEADER (8 bytes), RSAPUBKEY (magic, bit
// length, exponent), then the little-endian modulus and the two primes.
constexpr u32 kCapiBlobHeader = 20;
constexpr u32 kCapiRsaPrivateMagic = 0x32415352;
constexpr u32 kAtKeyExchange = 1;
constexpr u32 kCryptExportable = 0x1;
constexpr u32 kPrivateKeyBlob = 7;

using Bytes = std::vector<u8>;

// A generation request: the size and the public exponent without leading
// zero bytes.
struct Request {
  u32 bits;
  const u8* exponent;
  u32 exponentLength;
};

u32 ReadLe32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

u32 SignificantBits(const u8* value, u32 length) {
  u32 i = 0;
  while (i < length && value[i] == 0) ++i;
  if (i == length) return 0;
  u32 bits = (length - i) * 8;
  for (u8 top = value[i]; (top & 0x80) == 0; top <<= 1) --bits;
  return bits;
}

// Completes the pair and refuses one whose modulus is not of the size asked
// for: a short key must never pass for the requested one.
bool Complete(const Request& request, u32 modulusBits, const u8* p, u32 pLength, const u8* q, u32 qLength,
              RsaKey* key) {
  RsaKeyFree(key);
  if (RsaKeyFromPrimes(modulusBits, request.exponentLength, request.exponent, p, pLength, q, qLength, key) !=
          CKR_OK ||
      SignificantBits(key->values[kRsaModulus], key->lengths[kRsaModulus]) != request.bits) {
    RsaKeyFree(key);
    return false;
  }
  return true;
}

bool FromExternal(const Request& request, char* name, RsaKey* key) {
  ExternalGenerator generator = HelperPkcs11GetExternalGenerator(CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0);
  if (!generator || !KeyGenExternalName(CKM_RSA_PKCS_KEY_PAIR_GEN, name, kGeneratorNameSize)) return false;
  Bytes parameter(4 + request.exponentLength);
  for (u32 i = 0; i < 4; ++i) parameter[i] = static_cast<u8>(request.bits >> (8 * i));
  std::memcpy(parameter.data() + 4, request.exponent, request.exponentLength);
  u8 seed[kSeedLength];
  RandomBytes(seed, sizeof seed);
  const u32 room = request.bits / 8;
  Bytes output(room);
  u32 length = room;
  const CK_RV rv = generator(CKM_RSA_PKCS_KEY_PAIR_GEN, parameter.data(), static_cast<u32>(parameter.size()),
                             seed, sizeof seed, output.data(), &length);
  SecureWipe(seed, sizeof seed);
  // Only a length the buffer holds and that splits into two halves is taken.
  bool delivered =
      rv == CKR_OK && length > 0 && length <= room && length % 2 == 0 &&
      Complete(request, request.bits, output.data(), length / 2, output.data() + length / 2, length / 2, key);
  SecureWipe(output.data(), static_cast<u32>(output.size()));
  return delivered;
}

bool FromOpenSsl(const Request& request, char* name, RsaKey* key) {
  CLoadOpenSSL& openssl = LoadOpenSSL();
  if (!openssl.GetVersionText(name, kGeneratorNameSize)) return false;
  unsigned long exponent = 0;
  const u32 from = request.exponentLength > 4 ? request.exponentLength - 4 : 0;
  for (u32 i = from; i < request.exponentLength; ++i) exponent = (exponent << 8) | request.exponent[i];
  u8 seed[kSeedLength];
  RandomBytes(seed, sizeof seed);
  openssl.RAND_seed(seed, sizeof seed);
  SecureWipe(seed, sizeof seed);
  OpenSslRsa* rsa = openssl.RSA_generate_key(static_cast<int>(request.bits), exponent, nullptr);
  if (!rsa) return false;
  bool delivered = false;
  const OpenSslBigNum* p = nullptr;
  const OpenSslBigNum* q = nullptr;
  if (openssl.RSA_get0_factors(rsa, &p, &q) && p && q) {
    const u32 pBytes = (static_cast<u32>(openssl.BN_num_bits(p)) + 7) / 8;
    const u32 qBytes = (static_cast<u32>(openssl.BN_num_bits(q)) + 7) / 8;
    if (pBytes == qBytes && pBytes > 0 && pBytes <= kMaxBits / 16) {
      Bytes primes(2 * pBytes);
      if (openssl.BN_bn2bin(p, primes.data()) == static_cast<int>(pBytes) &&
          openssl.BN_bn2bin(q, primes.data() + pBytes) == static_cast<int>(pBytes)) {
        delivered =
            Complete(request, 16 * pBytes, primes.data(), pBytes, primes.data() + pBytes, pBytes, key);
      }
      SecureWipe(primes.data(), static_cast<u32>(primes.size()));
    }
  }
  openssl.RSA_free(rsa);
  return delivered;
}

bool CngBlobToKey(const Request& request, const u8* blob, u32 size, RsaKey* key) {
  if (size < kCngBlobHeader || ReadLe32(blob) != kCngRsaPrivateMagic) return false;
  const u64 eLength = ReadLe32(blob + 8);
  const u64 nLength = ReadLe32(blob + 12);
  const u64 pLength = ReadLe32(blob + 16);
  const u64 qLength = ReadLe32(blob + 20);
  if (kCngBlobHeader + eLength + nLength + pLength + qLength > size) return false;
  const u8* e = blob + kCngBlobHeader;
  const u8* n = e + eLength;
  const u8* p = n + nLength;
  const u8* q = p + pLength;
  if (eLength != request.exponentLength || std::memcmp(e, request.exponent, eLength) != 0) return false;
  if (pLength != qLength || pLength == 0) return false;
  if (!Complete(request, request.bits, p, static_cast<u32>(pLength), q, static_cast<u32>(qLength), key)) {
    return false;
  }
  if (key->lengths[kRsaModulus] != nLength || std::memcmp(key->values[kRsaModulus], n, nLength) != 0) {
    RsaKeyFree(key);
    return false;
  }
  return true;
}

bool FromCng(const Request& request, char* name, RsaKey* key) {
  KeyGenCngName(u"RSA", name, kGeneratorNameSize);
  CLoadBCrypt& bcrypt = LoadBCrypt();
  BCryptHandle algorithm = nullptr;
  if (bcrypt.BCryptOpenAlgorithmProvider(&algorithm, u"RSA", nullptr, 0) != 0 || !algorithm) return false;
  bool delivered = false;
  BCryptHandle pair = nullptr;
  if (bcrypt.BCryptGenerateKeyPair(algorithm, &pair, request.bits, 0) == 0 && pair) {
    u32 size = 0;
    if (bcrypt.BCryptFinalizeKeyPair(pair, 0) == 0 &&
        bcrypt.BCryptExportKey(pair, nullptr, u"RSAPRIVATEBLOB", nullptr, 0, &size, 0) == 0 && size > 0 &&
        size < 0x10000) {
      Bytes blob(size);
      if (bcrypt.BCryptExportKey(pair, nullptr, u"RSAPRIVATEBLOB", blob.data(), size, &size, 0) == 0 &&
          size <= blob.size()) {
        delivered = CngBlobToKey(request, blob.data(), size, key);
      }
      SecureWipe(blob.data(), static_cast<u32>(blob.size()));
    }
    bcrypt.BCryptDestroyKey(pair);
  }
  bcrypt.BCryptCloseAlgorithmProvider(algorithm, 0);
  return delivered;
}

bool CapiBlobToKey(const Request& request, const u8* blob, u32 size, RsaKey* key) {
  if (size < kCapiBlobHeader || ReadLe32(blob + 8) != kCapiRsaPrivateMagic) return false;
  const u32 bitLength = ReadLe32(blob + 12);
  u64 wanted = 0;
  for (u32 i = 0; i < request.exponentLength; ++i) wanted = (wanted << 8) | request.exponent[i];
  if (ReadLe32(blob + 16) != wanted || bitLength != request.bits || bitLength % 16 != 0) return false;
  const u32 nLength = bitLength / 8;
  const u32 half = bitLength / 16;
  if (static_cast<u64>(kCapiBlobHeader) + nLength + 2ull * half > size) return false;
  Bytes primes(blob + kCapiBlobHeader + nLength, blob + kCapiBlobHeader + nLength + 2 * half);
  std::reverse(primes.begin(), primes.begin() + half);
  std::reverse(primes.begin() + half, primes.end());
  const bool done = Complete(request, request.bits, primes.data(), half, primes.data() + half, half, key);
  SecureWipe(primes.data(), static_cast<u32>(primes.size()));
  return done;
}

bool FromCryptoApi(const Request& request, char* name, RsaKey* key) {
  if (request.exponentLength > 4) return false;
  uintptr_t provider = 0;
  if (!KeyGenOpenCryptoApiContainer(&provider)) return false;
  KeyGenCryptoApiProviderName(provider, name, kGeneratorNameSize);
  CLoadAdvapi32& advapi = LoadAdvapi32();
  bool delivered = false;
  WinCryptKey handle = 0;
  if (advapi.CryptGenKey(provider, kAtKeyExchange, (request.bits << 16) | kCryptExportable, &handle)) {
    u32 size = 0;
    if (advapi.CryptExportKey(handle, 0, kPrivateKeyBlob, 0, nullptr, &size) && size > 0 && size < 0x10000) {
      Bytes blob(size);
      if (advapi.CryptExportKey(handle, 0, kPrivateKeyBlob, 0, blob.data(), &size) && size <= blob.size()) {
        delivered = CapiBlobToKey(request, blob.data(), size, key);
      }
      SecureWipe(blob.data(), static_cast<u32>(blob.size()));
    }
    advapi.CryptDestroyKey(handle);
  }
  KeyGenCloseCryptoApiContainer(provider);
  return delivered;
}

struct Generator {
  u32 bit;
  bool (*make)(const Request&, char*, RsaKey*);
  const char* message;
};

constexpr Generator kGenerators[] = {
    {kModeExternal, FromExternal, "EngineKeyGenRsa - External used to generate key pair (%s)"},
    {kModeOpenSsl, FromOpenSsl, "EngineKeyGenRsa - OpenSSL used to generate key pair (%s)"},
    {kModeCng, FromCng, "EngineKeyGenRsa - CNG used to generate key pair (%s)"},
    {kModeCryptoApi, FromCryptoApi, "EngineKeyGenRsa - CryptoAPI used to generate key pair (%s)"},
};

bool Allowed(u32 mode, u32 bit) { return mode == 0 || (mode & bit) != 0; }

// One attempt: the first allowed generator that delivers a pair.
bool TryGenerators(u32 mode, const Request& request, char* name, RsaKey* key) {
  for (const Generator& generator : kGenerators) {
    if (!Allowed(mode, generator.bit)) continue;
    name[0] = 0;
    if (generator.make(request, name, key)) {
      TraceMessage(generator.message, name);
      return true;
    }
  }
  return false;
}

}  // namespace

CEngineKeyGenRsa::CEngineKeyGenRsa(CSession* session, CK_MECHANISM_TYPE mechanism)
    : CEngineRsa(session, mechanism, kPaddingRaw) {
  mechanismInfo_ = CK_MECHANISM_INFO{kMinBits, kMaxBits, CKF_GENERATE_KEY_PAIR};
}

CEngineKeyGenRsa::~CEngineKeyGenRsa() = default;

CK_RV CEngineKeyGenRsa::Init(u32 operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  const CK_RV rv = CEngine::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    TraceMessage("EngineKeyGenRsa - Generic initialization failed");
    return rv;
  }
  if (operation != kEngineGenerate) {
    TraceMessage("EngineKeyGenRsa - Key generation operation has no key parameter");
    return CKR_MECHANISM_INVALID;
  }
  if ((mechanism != nullptr && mechanism->ulParameterLen != 0) || key != 0) {
    TraceMessage("EngineKeyGenRsa - No parameters for mechanism");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  return CKR_OK;
}

namespace {

// An empty set may never have been given a block; values need one.
CK_RV Prepare(CAttributes& attributes) {
  return attributes.GetCount() == 0 ? attributes.Allocate(16, 256) : CKR_OK;
}

CK_RV SetKeyAttributes(CAttributes& attributes, CK_OBJECT_CLASS keyClass) {
  CK_RV rv = Prepare(attributes);
  if (rv == CKR_OK) rv = attributes.SetUlong(CKA_CLASS, keyClass);
  if (rv == CKR_OK) rv = attributes.SetUlong(CKA_KEY_TYPE, CKK_RSA);
  if (rv == CKR_OK) rv = attributes.SetBool(CKA_LOCAL, true);
  if (rv == CKR_OK) rv = attributes.SetUlong(CKA_KEY_GEN_MECHANISM, CKM_RSA_PKCS_KEY_PAIR_GEN);
  return rv;
}

}  // namespace

CK_RV CEngineKeyGenRsa::GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  operation_ = kEngineIdle;
  if (publicKey) *publicKey = 0;
  if (privateKey) *privateKey = 0;
  if (const CK_RV rv = EngineCheckKeyPairTypes("EngineKeyGenRsa", CKK_RSA, publicAttributes, privateAttributes); rv != CKR_OK) {
    return rv;
  }
  if (!publicAttributes.Has(CKA_PUBLIC_EXPONENT)) {
    TraceMessage("EngineKeyGenRsa - CKA_PUBLIC_EXPONENT missing");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if (!publicAttributes.Has(CKA_MODULUS_BITS)) {
    TraceMessage("EngineKeyGenRsa - CKA_MODULUS_BITS missing");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  u32 bits = 0;
  if (publicAttributes.GetUlong(CKA_MODULUS_BITS, &bits) != CKR_OK || bits < kMinBits || bits > kMaxBits) {
    TraceMessage("EngineKeyGenRsa - CKA_MODULUS_BITS too big or too small");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  Bytes exponent;
  try {
    const u8* value = static_cast<const u8*>(publicAttributes.GetValuePointer(CKA_PUBLIC_EXPONENT));
    const u32 length = publicAttributes.GetValueLength(CKA_PUBLIC_EXPONENT);
    if (value && value != kAttributePlaceholder) exponent.assign(value, value + length);
  } catch (...) {
    return CKR_HOST_MEMORY;
  }

  CK_RV rv = Prepare(privateAttributes);
  if (rv == CKR_OK)
    rv = privateAttributes.SetBool(CKA_ALWAYS_SENSITIVE, privateAttributes.EqualsBool(CKA_SENSITIVE, true));
  if (rv == CKR_OK) {
    rv = privateAttributes.SetBool(CKA_NEVER_EXTRACTABLE,
                                   privateAttributes.EqualsBool(CKA_EXTRACTABLE, false));
  }
  if (rv == CKR_OK) rv = SetKeyAttributes(privateAttributes, CKO_PRIVATE_KEY);
  if (rv == CKR_OK) rv = SetKeyAttributes(publicAttributes, CKO_PUBLIC_KEY);
  if (rv != CKR_OK) return rv;

  RsaKeyFree(&rsaKey_);
  rv = GenerateRsaKey(bits, exponent.data(), static_cast<u32>(exponent.size()), &rsaKey_);
  if (rv != CKR_OK) {
    TraceMessage("EngineKeyGenRsa - Failed to generate key pair");
    return rv;
  }
  rsaKey_.isPrivate = 1;
  if (RsaKeyToAttributes(&rsaKey_, privateAttributes) != CKR_OK) {
    TraceMessage("EngineKeyGenRsa - Failed to convert private key");
    return CKR_FUNCTION_FAILED;
  }
  if (session_ == nullptr) return CKR_OK;
  rsaKey_.isPrivate = 0;
  if (RsaKeyToAttributes(&rsaKey_, publicAttributes) != CKR_OK) {
    TraceMessage("EngineKeyGenRsa - Failed to convert public key");
    return CKR_FUNCTION_FAILED;
  }
  rv = EngineDefaultKeyPairId(publicAttributes, privateAttributes,
                              static_cast<const u8*>(publicAttributes.GetValuePointer(CKA_MODULUS)),
                              publicAttributes.GetValueLength(CKA_MODULUS));
  if (rv != CKR_OK) return rv;

  CK_OBJECT_HANDLE privateHandle = 0;
  rv = Session().CreateObject(privateAttributes, &privateHandle);
  if (rv != CKR_OK) {
    TraceMessage("EngineKeyGenRsa - Failed to create private key");
    return rv;
  }
  CK_OBJECT_HANDLE publicHandle = 0;
  rv = Session().CreateObject(publicAttributes, &publicHandle);
  if (rv != CKR_OK) {
    Session().DestroyObject(privateHandle);
    TraceMessage("EngineKeyGenRsa - Failed to create public key");
    return rv;
  }
  if (publicKey) *publicKey = publicHandle;
  if (privateKey) *privateKey = privateHandle;
  return CKR_OK;
}

CK_RV CEngineKeyGenRsa::GenerateRsaKey(u32 modulusBits, const u8* exponent, u32 exponentLength, RsaKey* key) {
  // Leading zero bytes carry nothing; every generator compares the bare value.
  while (exponentLength > 0 && exponent[0] == 0) {
    ++exponent;
    --exponentLength;
  }
  // An exponent that no RSA key can have (even, 1, or longer than the
  // built-in generator takes) is refused before any generator is asked.
  if (exponentLength == 0 || exponentLength > 8 || (exponent[exponentLength - 1] & 1) == 0 ||
      (exponentLength == 1 && exponent[0] == 1) || modulusBits < kMinBits || modulusBits > kMaxBits) {
    return CKR_FUNCTION_FAILED;
  }
  const u32 mode = HelperPkcs11GetEngineMode() & 0xFF;
  const Request request{modulusBits, exponent, exponentLength};
  char* name = static_cast<char*>(std::calloc(kGeneratorNameSize, 1));
  if (name != nullptr) {
    for (u32 attempt = 0; attempt < kAttempts; ++attempt) {
      if (!TryGenerators(mode, request, name, key)) continue;
      if (RsaKeyTest(key) != CKR_OK) {
        TraceMessage("EngineKeyGenRsa - Test of key pair failed");
        RsaKeyFree(key);
        continue;
      }
      std::free(key->generatorName);
      key->generatorName = name;
      return CKR_OK;
    }
    std::free(name);
  }
  if (!Allowed(mode, kModeBuiltIn)) return CKR_FUNCTION_FAILED;
  RsaKeyFree(key);
  return RsaGenerateKey(modulusBits, exponent, exponentLength, key) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CEngineKeyGenRsa::FindExistingKeyPair(CAttributes& publicAttributes, CK_OBJECT_HANDLE* publicKey,
                                            CK_OBJECT_HANDLE* privateKey) {
  *publicKey = 0;
  *privateKey = 0;
  if (session_ == nullptr || Session().GetToken() == nullptr) return CKR_FUNCTION_FAILED;
  publicAttributes.Remove(CKA_VERIFY_RECOVER);
  CK_OBJECT_HANDLE found = 0;
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (publicAttributes.Has(CKA_ID)) {
    const u32 idLength = publicAttributes.GetValueLength(CKA_ID);
    CAttributes search;
    rv = search.Allocate(3, 16 + idLength);
    if (rv == CKR_OK) rv = search.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    if (rv == CKR_OK) rv = search.SetBool(CKA_TOKEN, true);
    if (rv == CKR_OK) rv = search.CopyAttribute(CKA_ID, publicAttributes);
    if (rv == CKR_OK) rv = Session().FindObject(search, &found);
  } else {
    CAttributes search;
    rv = search.CopyFrom(publicAttributes);
    if (rv == CKR_OK) {
      // Ever looser: a stored key may lack the usage flags a new template asks for.
      rv = Session().FindObject(search, &found);
      for (u32 type : {CKA_MODIFIABLE, CKA_ENCRYPT}) {
        if (rv == CKR_OK) break;
        search.Remove(type);
        rv = Session().FindObject(search, &found);
      }
    }
  }
  CK_OBJECT_HANDLE counterpart = 0;
  if (rv != CKR_OK || found == 0 || FindCounterpartKey(found, &counterpart) != CKR_OK || counterpart == 0) {
    return CKR_FUNCTION_FAILED;
  }
  TraceMessage("EngineKeyGenRsa - A matching key pair found (0x%.4X 0x%.4X)", found, counterpart);
  *publicKey = found;
  *privateKey = counterpart;
  return CKR_OK;
}
