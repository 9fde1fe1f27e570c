// What the attribute sets know about attribute types: which types they
// accept, the value sizes, and the trace form of a set.
#include "pkcs11/AttributeTypes.h"

#include <cstring>
#include <mutex>
#include <string>

#include "core/Trace.h"
#include "pkcs11/Attributes.h"
#include "pkcs11/NameTables.h"

namespace {

constexpr u32 kAllOnes = 0xFFFFFFFF;
// Search-only key of the session token's object search; never traced.
constexpr u32 kSearchOnlyType = 0xFFFF000A;
constexpr u32 kMaxValueSize = 0x10000;

struct TypeRange {
  u32 first;
  u32 last;
};

constexpr TypeRange kValidTypes[] = {
    {CKA_CLASS, CKA_LABEL},
    {CKA_APPLICATION, CKA_OBJECT_ID},
    {CKA_CERTIFICATE_TYPE, CKA_SERIAL_NUMBER},
    {CKA_TRUSTED, CKA_CERTIFICATE_CATEGORY},
    {CKA_KEY_TYPE, CKA_DERIVE},
    {CKA_START_DATE, CKA_END_DATE},
    {CKA_MODULUS, CKA_COEFFICIENT},
    {CKA_PRIME, CKA_BASE},
    {CKA_VALUE_BITS, CKA_ALWAYS_SENSITIVE},
    {CKA_KEY_GEN_MECHANISM, CKA_KEY_GEN_MECHANISM},
    {CKA_MODIFIABLE, CKA_DESTROYABLE},
    {CKA_EC_PARAMS, CKA_EC_POINT},
    {CKA_ALWAYS_AUTHENTICATE, CKA_ALWAYS_AUTHENTICATE},
    {CKA_MECHANISM_TYPE, CKA_MECHANISM_TYPE},
    {CKA_PROFILE_ID, CKA_PROFILE_ID},
    {0x80000000, 0x8000FFFF},
    {0xFFFF0000, 0xFFFFFFFF},
};

constexpr u32 kHwFeatureType = 0x300;

constexpr TypeRange kFourByteTypes[] = {
    {CKA_CLASS, CKA_CLASS},
    {CKA_CERTIFICATE_TYPE, CKA_CERTIFICATE_TYPE},
    {CKA_CERTIFICATE_CATEGORY, CKA_CERTIFICATE_CATEGORY},
    {CKA_KEY_TYPE, CKA_KEY_TYPE},
    {CKA_MODULUS_BITS, CKA_MODULUS_BITS},
    {CKA_VALUE_BITS, CKA_VALUE_LEN},
    {CKA_KEY_GEN_MECHANISM, CKA_KEY_GEN_MECHANISM},
    {kHwFeatureType, kHwFeatureType},
    {CKA_MECHANISM_TYPE, CKA_MECHANISM_TYPE},
};

constexpr TypeRange kOneByteTypes[] = {
    {CKA_TOKEN, CKA_PRIVATE},          {CKA_TRUSTED, CKA_TRUSTED},
    {CKA_SENSITIVE, CKA_DERIVE},       {CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE},
    {CKA_MODIFIABLE, CKA_DESTROYABLE}, {CKA_ALWAYS_AUTHENTICATE, CKA_ALWAYS_AUTHENTICATE},
};

template <size_t N>
bool InRanges(const TypeRange (&ranges)[N], u32 type) {
  for (const TypeRange& range : ranges) {
    if (type >= range.first && type <= range.last) return true;
  }
  return false;
}

}  // namespace

// Types whose values are shown in every trace.
constexpr u32 kAlwaysShownTypes[] = {
    CKA_LABEL, CKA_APPLICATION, CKA_OBJECT_ID, CKA_ISSUER,  CKA_SERIAL_NUMBER,  CKA_SUBJECT,
    CKA_ID,    CKA_START_DATE,  CKA_END_DATE,  CKA_MODULUS, CKA_PUBLIC_EXPONENT};

// Types whose values are key material or secrets in every object kind: never
// traced, whatever the object.
constexpr u32 kSecretTypes[] = {CKA_VALUE,      CKA_PRIVATE_EXPONENT, CKA_PRIME_1,     CKA_PRIME_2,
                                CKA_EXPONENT_1, CKA_EXPONENT_2,       CKA_COEFFICIENT, CKA_PASSWORD};

bool IsSecretAttributeType(u32 type) {
  for (u32 secret : kSecretTypes) {
    if (secret == type) return true;
  }
  return false;
}

bool IsTraceHiddenType(u32 type, u32 length) {
  for (u32 shown : kAlwaysShownTypes) {
    if (shown == type) return false;
  }
  return length != 1 && length != 4;
}

// An object whose key material or private flag hides values in the trace.
bool IsPrivateObject(const CAttributes& set) {
  if (!set.Has(CKA_CLASS) || !set.Has(CKA_PRIVATE)) return false;
  return set.EqualsBool(CKA_PRIVATE, true) || set.EqualsUlong(CKA_CLASS, CKO_PRIVATE_KEY) ||
         set.EqualsUlong(CKA_CLASS, CKO_SECRET_KEY);
}

namespace {

bool IsPrintable(const u8* bytes, u32 length) {
  for (u32 i = 0; i < length; ++i) {
    if (bytes[i] < 0x20 || bytes[i] > 0x7F) return false;
  }
  return true;
}

std::string HexValue(const u8* bytes, u32 length, bool hidden) {
  static const char kDigits[] = "0123456789ABCDEF";
  const u32 shown = length < 256 ? length : 256;
  std::string text;
  text.reserve(shown * 2 + 16);
  for (u32 i = 0; i < shown; ++i) {
    if (hidden) {
      text += "~~";
    } else {
      text += kDigits[bytes[i] >> 4];
      text += kDigits[bytes[i] & 0xF];
    }
  }
  if (length > 4) {
    if (length > 256) text += "...";
    text += " (" + std::to_string(length) + ")";
  }
  return text;
}

}  // namespace

void TraceAttribute(u32 index, u32 type, const void* value, u32 length, bool showAll) {
  if (!TraceIsMessageOn() || type == kSearchOnlyType) return;
  const std::string head = "Template[" + std::to_string(index) + "] type:  " + Pkcs11AttributeName(type);
  TraceMessage("  %s", head.c_str());
  const auto* bytes = static_cast<const u8*>(value);
  if (length == kAllOnes) {
    TraceMessage("              value: [unavailable]");
  } else if (value == kAttributePlaceholder) {
    TraceMessage("              value: [invalid]");
  } else if (!value) {
    TraceMessage("              value: [null] (%u)", length);
  } else if (length == 0) {
    TraceMessage("              value: [empty]");
  } else {
    const bool hidden = IsSecretAttributeType(type) || (!showAll && IsTraceHiddenType(type, length));
    const bool printable = type == CKA_LABEL
                               ? IsPrintable(bytes, length)
                               : !hidden && length != 1 && length != 4 && IsPrintable(bytes, length);
    if (printable) {
      TraceMessage("              value: '%.*s'", static_cast<int>(length),
                   reinterpret_cast<const char*>(bytes));
    } else {
      TraceMessage("              value: 0x%s", HexValue(bytes, length, hidden).c_str());
    }
  }
}

u32 AttributeFixedSize(u32 type) {
  if (InRanges(kFourByteTypes, type)) return 4;
  if (InRanges(kOneByteTypes, type)) return 1;
  return 0;
}

bool CAttributes::IsValidType(u32 type) const {
  if (InRanges(kValidTypes, type)) return true;
  TraceMessage("Attributes - Type %s is invalid", Pkcs11AttributeName(type));
  return false;
}

bool CAttributes::IsValidSize(u32 type, u32 length) const {
  if (length == 0) return true;
  const u32 fixed = AttributeFixedSize(type);
  if (fixed && length != fixed) {
    TraceMessage("Attributes - Value size invalid (expected %u bytes)", fixed);
    return false;
  }
  if (length > kMaxValueSize) {
    TraceMessage("Attributes - Value too big (%d bytes)", static_cast<int>(length));
    return false;
  }
  return true;
}

void CAttributes::Dump() const {
  std::lock_guard<CRecursiveSpinMutex> guard(lock_);
  if (!TraceIsMessageOn()) return;
  const bool showAll = !IsPrivateObject(*this);
  AttributeEntry* entry = nullptr;
  for (u32 index = kAllOnes; Next(&entry, &index) == CKR_OK;) {
    TraceAttribute(index, entry->type, entry->value, entry->length, showAll);
  }
}
