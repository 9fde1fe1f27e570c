// The rules that attribute sets obey beyond their types and sizes.
#include "pkcs11/AttributeRules.h"

#include <cstring>
#include <mutex>
#include <string>

#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "pkcs11/Attributes.h"
#include "pkcs11/NameTables.h"
#include "pkcs11/Object.h"

// ---------------------------------------------------------------------------
// Template rules by operation.

namespace {

using Guard = std::lock_guard<CRecursiveSpinMutex>;
constexpr u32 kAllOnes = 0xFFFFFFFF;

// A type the operation sets itself; the copy rule refuses CKA_EXTRACTABLE
// only when it would make a key extractable again.
struct RefusedType {
  u32 type;
  bool onlyWhenTrue;
};

constexpr RefusedType kCreateRefused[] = {{CKA_LOCAL, false},
                                          {CKA_TRUSTED, false},
                                          {CKA_MODULUS_BITS, false},
                                          {CKA_ALWAYS_SENSITIVE, false},
                                          {CKA_NEVER_EXTRACTABLE, false},
                                          {CKA_VALUE_BITS, false},
                                          {CKA_VALUE_LEN, false}};
constexpr RefusedType kCopyRefused[] = {{CKA_LOCAL, false},        {CKA_TRUSTED, false},
                                        {CKA_MODULUS_BITS, false}, {CKA_ALWAYS_SENSITIVE, false},
                                        {CKA_EXTRACTABLE, true},   {CKA_NEVER_EXTRACTABLE, false},
                                        {CKA_VALUE_BITS, false}};
constexpr RefusedType kDeriveRefused[] = {{CKA_LOCAL, false},
                                          {CKA_TRUSTED, false},
                                          {CKA_MODULUS_BITS, false},
                                          {CKA_ALWAYS_SENSITIVE, false},
                                          {CKA_NEVER_EXTRACTABLE, false},
                                          {CKA_VALUE, false},
                                          {CKA_VALUE_BITS, false}};
constexpr RefusedType kGenerateRefused[] = {{CKA_LOCAL, false},
                                            {CKA_TRUSTED, false},
                                            {CKA_ALWAYS_SENSITIVE, false},
                                            {CKA_NEVER_EXTRACTABLE, false},
                                            {CKA_MODULUS, false},
                                            {CKA_PRIVATE_EXPONENT, false},
                                            {CKA_VALUE, false},
                                            {CKA_PRIME_1, false},
                                            {CKA_PRIME_2, false},
                                            {CKA_EXPONENT_1, false},
                                            {CKA_EXPONENT_2, false},
                                            {CKA_COEFFICIENT, false},
                                            {CKA_PRIME, false}};

template <size_t N>
bool HoldsNone(const CAttributes& templ, const RefusedType (&refused)[N], const char* operation) {
  for (const RefusedType& rule : refused) {
    const bool held = rule.onlyWhenTrue ? templ.EqualsBool(rule.type, true) : templ.Has(rule.type);
    if (held) {
      TraceMessage("Attributes - All specified attributes may not be specified for %s", operation);
      return false;
    }
  }
  return true;
}

}  // namespace

CK_RV CheckCallerTemplate(const CK_ATTRIBUTE* templ, u32 count) {
  if (templ == nullptr) return CKR_OK;  // the callers judge a missing template
  for (u32 i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = templ[i];
    if (a.pValue == nullptr && a.ulValueLen != 0) {
      TraceMessage("Attributes - Type %s has a length but no value", Pkcs11AttributeName(a.type));
      return CKR_ARGUMENTS_BAD;
    }
    const u32 fixed = AttributeFixedSize(a.type);
    // A 64-bit CK_ULONG is taken as the attribute sets take it.
    if (fixed != 0 && a.ulValueLen != fixed && !(fixed == 4 && a.ulValueLen == 8)) {
      TraceMessage("Attributes - Type %s of %u bytes (expected %u)", Pkcs11AttributeName(a.type), a.ulValueLen,
                   fixed);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  return CKR_OK;
}

bool CheckCreate(const CAttributes& templ) { return HoldsNone(templ, kCreateRefused, "create"); }
bool CheckCopy(const CAttributes& templ) { return HoldsNone(templ, kCopyRefused, "copy"); }
bool CheckDerive(const CAttributes& templ) { return HoldsNone(templ, kDeriveRefused, "derive"); }
bool CheckUnwrap(const CAttributes& templ) { return HoldsNone(templ, kDeriveRefused, "unwrap"); }
bool CheckGenerate(const CAttributes& templ) { return HoldsNone(templ, kGenerateRefused, "generate"); }

CK_RV CheckFixedAttributes(const CAttributes& object, const CAttributes& changes, bool copy) {
  u32 type = 0, flags = 0, length = 0, index = kAllOnes;
  const void* value = nullptr;
  while (changes.GetEntryFields(&type, &flags, &value, &length, &index) == CKR_OK) {
    if (type == CKA_TRUSTED) continue;
    if (copy && (type == CKA_TOKEN || type == CKA_PRIVATE || type == CKA_MODIFIABLE)) continue;
    // Set only by the token that made the key; a caller never gives them.
    const bool tokenFlag = type == CKA_LOCAL || type == CKA_ALWAYS_SENSITIVE || type == CKA_NEVER_EXTRACTABLE;
    if (!tokenFlag && object.Has(type) && object.EqualsValue(type, value, length)) continue;
    const bool isTrue = length == 1 && value != nullptr && *static_cast<const u8*>(value) != 0;
    bool refused = false;
    if (type == CKA_SENSITIVE) {
      refused = !isTrue;
    } else if (type == CKA_EXTRACTABLE) {
      refused = isTrue;
    } else {
      refused = tokenFlag || type == CKA_CLASS || type == CKA_KEY_TYPE || type == CKA_CERTIFICATE_TYPE ||
                type == CKA_KEY_GEN_MECHANISM || ObjectIsReadOnlyAttribute(object, type);
    }
    if (refused) {
      TraceMessage("Attributes - Type %s may not be changed", Pkcs11AttributeName(type));
      return CKR_ATTRIBUTE_READ_ONLY;
    }
  }
  return CKR_OK;
}

void RemoveInternal(CAttributes& set) {
  static constexpr u32 kDerived[] = {
      CKA_LOCAL,      CKA_TRUSTED,   CKA_MODULUS_BITS,   CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE,
      CKA_VALUE_BITS, CKA_VALUE_LEN, CKA_NONREPUDIATION, CKA_DUPLICATE,        CKA_UPDATE_SLOT,
      CKA_DISABLED};
  for (u32 type : kDerived) set.Remove(type);
}

// ---------------------------------------------------------------------------
// The final check of a new object.

namespace {

enum class KeyKind { kOther, kRsaPrivate, kEcPrivate, kSecret };

KeyKind KindOf(const CAttributes& set) {
  if (set.EqualsUlong(CKA_CLASS, CKO_SECRET_KEY)) return KeyKind::kSecret;
  if (!set.EqualsUlong(CKA_CLASS, CKO_PRIVATE_KEY)) return KeyKind::kOther;
  if (set.EqualsUlong(CKA_KEY_TYPE, CKK_RSA)) return KeyKind::kRsaPrivate;
  if (set.EqualsUlong(CKA_KEY_TYPE, CKK_EC)) return KeyKind::kEcPrivate;
  return KeyKind::kOther;
}

bool MayLackValue(KeyKind kind, u32 type, bool extractable) {
  switch (kind) {
    case KeyKind::kRsaPrivate:
      return type == CKA_MODULUS || (type >= CKA_PUBLIC_EXPONENT && type <= CKA_COEFFICIENT);
    case KeyKind::kEcPrivate:
      return type == CKA_VALUE || type == CKA_EC_PARAMS;
    case KeyKind::kSecret:
      return type == CKA_VALUE && !extractable;
    case KeyKind::kOther:
      break;
  }
  return false;
}

bool HasValue(const CAttributes& set, u32 type) {
  const void* value = nullptr;
  u32 length = 0;
  return set.GetValueRef(type, &value, &length) == CKR_OK && value && value != kAttributePlaceholder &&
         length;
}

// Removes the placeholders a key may lack; false at the first one it may not.
bool RemovePlaceholders(CAttributes& set, KeyKind kind, bool* removed) {
  const bool extractable = set.EqualsBool(CKA_EXTRACTABLE, true);
  AttributeEntry* entry = nullptr;
  for (u32 index = 0xFFFFFFFF; set.Next(&entry, &index) == CKR_OK;) {
    if (entry->value != kAttributePlaceholder) continue;
    if (!MayLackValue(kind, entry->type, extractable)) {
      TraceMessage("Attributes - Type %s is not valid", Pkcs11AttributeName(entry->type));
      return false;
    }
    set.Remove(entry->type);
    *removed = true;
    --index;  // the next entry has moved into this position
  }
  return true;
}

// A key whose secret is not in memory must stay on its token and never leave it.
bool HasEnoughKeyMaterial(const CAttributes& set, KeyKind kind) {
  const bool inMemoryOnly = set.EqualsBool(CKA_EXTRACTABLE, true) || !set.EqualsBool(CKA_TOKEN, true);
  if (!inMemoryOnly) return true;
  bool enough = true;
  if (kind == KeyKind::kRsaPrivate) {
    const bool fromPrimes =
        HasValue(set, CKA_PRIME_1) && HasValue(set, CKA_PRIME_2) && HasValue(set, CKA_PUBLIC_EXPONENT);
    enough = fromPrimes || (HasValue(set, CKA_PRIVATE_EXPONENT) && HasValue(set, CKA_MODULUS));
  } else {
    enough = false;
  }
  if (!enough) TraceMessage("Attributes - Not enough key attributes available");
  return enough;
}

bool CheckEcValues(const CAttributes& set) {
  if (!set.EqualsUlong(CKA_KEY_TYPE, CKK_EC) || !set.Has(CKA_EC_PARAMS)) return true;
  const void* params = nullptr;
  u32 paramsLength = 0;
  set.GetValueRef(CKA_EC_PARAMS, &params, &paramsLength);
  if (params == kAttributePlaceholder) return true;
  const auto* oid = static_cast<const u8*>(params);
  const void* value = nullptr;
  u32 length = 0;
  if (set.EqualsUlong(CKA_CLASS, CKO_PUBLIC_KEY)) {
    set.GetValueRef(CKA_EC_POINT, &value, &length);
    if (value == kAttributePlaceholder ||
        !EcValidatePublicPoint(oid, paramsLength, static_cast<const u8*>(value), length)) {
      TraceMessage("Attributes - CKA_EC_POINT not valid for CKA_EC_PARAMS");
      return false;
    }
  } else if (set.EqualsUlong(CKA_CLASS, CKO_PRIVATE_KEY) && set.Has(CKA_VALUE)) {
    set.GetValueRef(CKA_VALUE, &value, &length);
    if (value == kAttributePlaceholder ||
        !EcValidatePrivateValue(oid, paramsLength, static_cast<const u8*>(value), length)) {
      TraceMessage("Attributes - CKA_VALUE not valid for CKA_EC_PARAMS");
      return false;
    }
  }
  return true;
}

// A value given for the attribute (no placeholder), or null.
const u8* GivenValue(const CAttributes& set, u32 type, u32* length) {
  const void* value = nullptr;
  if (set.GetValueRef(type, &value, length) != CKR_OK || value == nullptr || value == kAttributePlaceholder) {
    return nullptr;
  }
  return static_cast<const u8*>(value);
}

bool IsZero(const u8* value, u32 length) {
  u8 any = 0;
  for (u32 i = 0; i < length; ++i) any |= value[i];
  return any == 0;
}

// The lengths a secret key of the type may have; the types not listed take
// any length.
struct SecretLengths {
  u32 keyType;
  u32 least;
  u32 most;
  u32 step;
};
constexpr SecretLengths kSecretLengths[] = {
    {CKK_AES, 16, 32, 8}, {CKK_DES, 8, 8, 1},  {CKK_DES2, 16, 16, 1},
    {CKK_DES3, 24, 24, 1}, {CKK_RC2, 1, 128, 1}, {CKK_RC4, 5, 256, 1},
};
// The smallest RSA key the token's mechanisms take.
constexpr u32 kRsaLeastModulusBits = 512;

// Key values no mechanism can use: a secret of a length its cipher does not
// have, an RSA key too short for any padding or with a private exponent of
// zero (whose "decryption" gives back the input), an EC key of zero.
bool CheckKeyValues(const CAttributes& set, KeyKind kind) {
  u32 keyType = 0;
  if (set.GetUlong(CKA_KEY_TYPE, &keyType) != CKR_OK) return true;
  u32 length = 0;
  if (kind == KeyKind::kSecret) {
    // A key that keeps its value elsewhere has none here to judge.
    const void* value = nullptr;
    if (set.GetValueRef(CKA_VALUE, &value, &length) != CKR_OK || value == kAttributePlaceholder) return true;
    for (const SecretLengths& row : kSecretLengths) {
      if (row.keyType != keyType) continue;
      if (length < row.least || length > row.most || (length - row.least) % row.step != 0) {
        TraceMessage("Attributes - Bad key length %u bytes for key type 0x%X", length, keyType);
        return false;
      }
    }
    return true;
  }
  if (kind == KeyKind::kRsaPrivate) {
    const u8* modulus = GivenValue(set, CKA_MODULUS, &length);
    if (modulus) {
      while (length > 0 && modulus[0] == 0) {
        ++modulus;
        --length;
      }
      u32 bits = 8 * length;
      for (u8 top = length ? modulus[0] : 0; bits > 0 && (top & 0x80) == 0; top = static_cast<u8>(top << 1)) --bits;
      if (bits < kRsaLeastModulusBits) {
        TraceMessage("Attributes - RSA modulus of %u bits too short", bits);
        return false;
      }
    }
    const u8* exponent = GivenValue(set, CKA_PRIVATE_EXPONENT, &length);
    if (exponent && IsZero(exponent, length)) {
      TraceMessage("Attributes - RSA private exponent zero");
      return false;
    }
  }
  return true;
}

void CleanLabel(CAttributes& set) {
  const void* value = nullptr;
  u32 length = 0;
  if (set.GetValueRef(CKA_LABEL, &value, &length) != CKR_OK || !value || value == kAttributePlaceholder)
    return;
  // The entry's value lies in the set's own block, so the label changes in place.
  auto* bytes = static_cast<u8*>(const_cast<void*>(value));
  for (u32 i = 0; i < length; ++i) {
    if (bytes[i] == ';') bytes[i] = ' ';
  }
}

}  // namespace

bool ValidateKeyAttributes(CAttributes& set) {
  const KeyKind kind = KindOf(set);
  bool removed = false;
  bool valid = RemovePlaceholders(set, kind, &removed);
  if (removed && kind != KeyKind::kOther && !HasEnoughKeyMaterial(set, kind)) valid = false;
  if (!CheckEcValues(set)) valid = false;
  if (valid && !CheckKeyValues(set, kind)) valid = false;
  if (set.EqualsBool(CKA_TRUSTED, true) && set.EqualsBool(CKA_MODIFIABLE, true)) {
    set.SetBool(CKA_MODIFIABLE, false);
  }
  CleanLabel(set);
  return valid;
}

// ---------------------------------------------------------------------------
// Templates in the trace.

bool TemplateIsPrivate(const CK_ATTRIBUTE* attributes, u32 count) {
  if (!attributes) return false;
  for (u32 i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = attributes[i];
    if (a.type == CKA_PRIVATE) {
      return a.ulValueLen == 1 && a.pValue && *static_cast<const u8*>(a.pValue) != 0;
    }
    if (a.type == CKA_CLASS && a.ulValueLen == 4 && a.pValue) {
      u32 value = 0;
      std::memcpy(&value, a.pValue, 4);
      if (value == CKO_PRIVATE_KEY || value == CKO_SECRET_KEY) return true;
    }
  }
  return false;
}

void TraceTemplate(const CK_ATTRIBUTE* attributes, u32 count) {
  if (!TraceIsMessageOn() || !attributes) return;
  const bool showAll = !TemplateIsPrivate(attributes, count);
  for (u32 i = 0; i < count; ++i) {
    TraceAttribute(i, attributes[i].type, attributes[i].pValue, attributes[i].ulValueLen, showAll);
  }
}
