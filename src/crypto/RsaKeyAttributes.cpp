#include "crypto/RsaKeyAttributes.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Trace.h"
#include "pkcs11/Attributes.h"
#include "pkcs11/NameTables.h"

namespace {

constexpr u32 kMaxModulusBytes = kRsaMaxModulusBits / 8;

bool Present(const RsaKey* key, u32 component) {
  return key->values[component] != nullptr && key->lengths[component] > 0;
}

// The value of a type when the set holds a usable one: present, known and
// not empty. An entry marked unavailable (all-ones length) counts as missing.
const u8* UsableValue(const CAttributes& attributes, u32 type, u32* length) {
  const void* value = attributes.GetValuePointer(type);
  *length = attributes.GetValueLength(type);
  if (value == nullptr || value == kAttributePlaceholder || *length == 0 || *length == 0xFFFFFFFF) {
    *length = 0;
    return nullptr;
  }
  return static_cast<const u8*>(value);
}

// Copies the value of one component into a fresh heap string. False only
// when memory runs out; a missing value is logged when it is wanted.
bool LoadComponent(const CAttributes& attributes, u32 component, bool logMissing, RsaKey* key) {
  u32 length = 0;
  const u8* value = UsableValue(attributes, kRsaAttributeTypes[component], &length);
  if (value == nullptr) {
    if (logMissing)
      TraceMessage("RSA - Parameter %s missing", Pkcs11AttributeName(kRsaAttributeTypes[component]));
    return true;
  }
  u8* copy = static_cast<u8*>(std::malloc(length));
  if (copy == nullptr) return false;
  std::memcpy(copy, value, length);
  key->values[component] = copy;
  key->lengths[component] = length;
  return true;
}

// A big-endian number without its leading zero bytes.
void SkipLeadingZeros(const u8*& bytes, u32& length) {
  while (length > 0 && *bytes == 0) {
    ++bytes;
    --length;
  }
}

bool SameNumber(const u8* a, u32 aLength, const u8* b, u32 bLength) {
  SkipLeadingZeros(a, aLength);
  SkipLeadingZeros(b, bLength);
  return aLength == bLength && std::memcmp(a, b, aLength) == 0;
}

// A key record that frees itself.
struct ScopedKey {
  RsaKey key;
  ScopedKey() { RsaKeyInit(&key); }
  ~ScopedKey() { RsaKeyFree(&key); }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
};

}  // namespace

CK_RV RsaKeyLoadPrivate(bool required, const CAttributes& attributes, RsaKey* key) {
  // Nothing of an earlier key may survive into this one.
  RsaKeyFreeComponents(key);
  key->modulusBits = 0;
  key->isPrivate = 1;
  for (u32 i = 0; i < kRsaComponentCount; ++i) {
    if (!LoadComponent(attributes, i, required, key)) {
      RsaKeyFreeComponents(key);
      return CKR_HOST_MEMORY;
    }
  }
  if (required && (!Present(key, kRsaPrivateExponent) || !Present(key, kRsaModulus))) {
    RsaKeyFreeComponents(key);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  key->modulusBits = key->lengths[kRsaModulus] * 8;
  return CKR_OK;
}

CK_RV RsaKeyLoadPublic(const CAttributes& attributes, RsaKey* key) {
  RsaKeyFreeComponents(key);
  key->modulusBits = 0;
  key->isPrivate = 0;
  for (const u32 component : {kRsaModulus, kRsaPublicExponent}) {
    if (!LoadComponent(attributes, component, true, key)) {
      RsaKeyFreeComponents(key);
      return CKR_HOST_MEMORY;
    }
  }
  if (!Present(key, kRsaModulus) || !Present(key, kRsaPublicExponent)) {
    RsaKeyFreeComponents(key);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  key->modulusBits = key->lengths[kRsaModulus] * 8;
  return CKR_OK;
}

CK_RV RsaKeyToAttributes(const RsaKey* key, CAttributes& attributes) {
  static constexpr u32 kPublicOrder[] = {kRsaPublicExponent, kRsaModulus};
  static constexpr u32 kPrivateOrder[] = {kRsaPrivateExponent, kRsaPrime1,    kRsaPrime2,
                                          kRsaExponent1,       kRsaExponent2, kRsaCoefficient};
  const auto write = [&](u32 component) {
    return attributes.SetValue(kRsaAttributeTypes[component], key->values[component],
                               key->lengths[component]);
  };
  for (const u32 component : kPublicOrder) {
    if (const CK_RV rv = write(component); rv != CKR_OK) return rv;
  }
  if (key->isPrivate == 1) {
    for (const u32 component : kPrivateOrder) {
      if (const CK_RV rv = write(component); rv != CKR_OK) return rv;
    }
  }
  if (!attributes.Has(CKA_GENERATOR_NAME)) {
    const char* name = key->generatorName != nullptr ? key->generatorName : "";
    return attributes.SetValue(CKA_GENERATOR_NAME, name, static_cast<u32>(std::strlen(name)));
  }
  return CKR_OK;
}

CK_RV RsaCompletePrivateKey(CAttributes& attributes) {
  std::lock_guard<CRecursiveSpinMutex> guard(attributes.lock_);
  u32 eLength = 0;
  u32 pLength = 0;
  u32 qLength = 0;
  const u8* e = UsableValue(attributes, CKA_PUBLIC_EXPONENT, &eLength);
  const u8* p = UsableValue(attributes, CKA_PRIME_1, &pLength);
  const u8* q = UsableValue(attributes, CKA_PRIME_2, &qLength);
  if (e == nullptr || p == nullptr || q == nullptr) return CKR_OK;
  if (pLength != qLength) {
    TraceMessage("RSA - Not equal size of prime numbers");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // The values point into this set's block, which the writes below may
  // move: the key record takes its own copies first.
  ScopedKey completed;
  if (pLength > kMaxModulusBytes ||
      RsaKeyFromPrimes(16 * pLength, eLength, e, p, pLength, q, qLength, &completed.key) != CKR_OK) {
    TraceMessage("RSA - Unable to complete extern private key");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  u32 modulusLength = 0;
  const u8* modulus = UsableValue(attributes, CKA_MODULUS, &modulusLength);
  if (modulus != nullptr && !SameNumber(modulus, modulusLength, completed.key.values[kRsaModulus],
                                        completed.key.lengths[kRsaModulus])) {
    TraceMessage("RSA - Bad modulus value");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (RsaKeyToAttributes(&completed.key, attributes) != CKR_OK) {
    TraceMessage("RSA - Unable to convert private key to attribute list");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return CKR_OK;
}
