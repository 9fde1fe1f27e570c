#include "winprov/ksp/KspKey.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Encoding.h"
#include "core/Trace.h"
#include "winprov/CspErrorMap.h"
#include "winprov/ksp/KspHandleStore.h"

namespace {

constexpr u32 kMaxLookupName = 64;
// A stored name with its terminator fits 64 bytes.
constexpr u32 kMaxStoredNameBytes = 64;

struct KindNames {
  const char16_t* algorithm;
  const char16_t* group;
};
constexpr KindNames kKinds[] = {
    {u"RSA", u"RSA"},          {u"RSA", u"RSA"},          {u"ECDSA_P256", u"ECDSA"}, {u"ECDSA_P384", u"ECDSA"},
    {u"ECDSA_P521", u"ECDSA"}, {u"ECDH_P256", u"ECDH"},   {u"ECDH_P384", u"ECDH"},   {u"ECDH_P521", u"ECDH"},
};

bool ValidKind(u32 kind) { return kind >= 1 && kind <= 8; }

}  // namespace

const char16_t* KspKindAlgorithmName(u32 kind) { return ValidKind(kind) ? kKinds[kind - 1].algorithm : u"UNKNOWN"; }
const char16_t* KspKindAlgorithmGroup(u32 kind) { return ValidKind(kind) ? kKinds[kind - 1].group : u"UNKNOWN"; }
bool KspKindIsEc(u32 kind) { return kind >= kKspKindEcdsaP256 && kind <= kKspKindEcdhP521; }

u32 KspNewKey(KspKey** key) {
  *key = nullptr;
  auto* made = new (std::nothrow) KspKey;
  if (!made) return kNteNoMemory;
  if (!KspNewHandle(kKspKeyKind, made, &made->handle)) {
    delete made;
    return kNteFail;
  }
  *key = made;
  return 0;
}

void KspFreeKey(KspKey* key) {
  if (!key) return;
  if (key->handle) KspRemoveHandle(key->handle);
  delete key;
}

u32 KspFindProperty(KspKey* key, const char16_t* name, KspProperty** entry) {
  *entry = nullptr;
  if (!name || KspWideLength(name, kMaxLookupName) > kMaxLookupName) return kNteInvalidParameter;
  const std::u16string wanted(name);
  if (wanted == u"Modified" || wanted == u"Security Descr" || wanted == u"Use Count") return kNteNotSupported;
  std::u16string lookup = wanted;
  if (wanted == u"KeyLength" || wanted == u"PublicKeyLength") {
    lookup = u"Length";
    TraceMessage("KSP - Map '%s' to '%s'", KspUtf8(wanted).c_str(), KspUtf8(lookup).c_str());
  }
  for (KspProperty& property : key->properties) {
    if (!property.name.empty() && property.name == lookup) {
      *entry = &property;
      return 0;
    }
  }
  return kNteInvalidParameter;
}

u32 KspSetProperty(KspKey* key, const char16_t* name, const void* value, u32 length) {
  if (!name || !value || length == 0) return kNteInvalidParameter;
  const u32 units = KspWideLength(name, kMaxStoredNameBytes);
  if (units == 0 || (units + 1) * 2 > kMaxStoredNameBytes) return kNteInvalidParameter;
  KspProperty* slot = nullptr;
  for (KspProperty& property : key->properties) {
    if (property.name.empty() || property.name == name) {
      slot = &property;
      break;
    }
  }
  if (!slot) return kNteInternalError;
  slot->name.clear();
  slot->value.clear();
  try {
    slot->value.assign(static_cast<const u8*>(value), static_cast<const u8*>(value) + length);
    slot->name = name;
  } catch (...) {
    slot->name.clear();
    slot->value.clear();
    return kNteNoMemory;
  }
  return 0;
}

u32 KspSetPropertyText(KspKey* key, const char16_t* name, const std::u16string& text) {
  return KspSetProperty(key, name, text.c_str(), static_cast<u32>((text.size() + 1) * sizeof(char16_t)));
}

u32 KspSetPropertyU32(KspKey* key, const char16_t* name, u32 value) {
  u8 bytes[4];
  for (u32 i = 0; i < 4; ++i) bytes[i] = static_cast<u8>(value >> (8 * i));
  return KspSetProperty(key, name, bytes, 4);
}

u32 KspSetPropertyPointer(KspKey* key, const char16_t* name, u64 value) {
  u8 bytes[8];
  for (u32 i = 0; i < 8; ++i) bytes[i] = static_cast<u8>(value >> (8 * i));
  return KspSetProperty(key, name, bytes, 8);
}

u32 KspSetPropertyAnsi(KspKey* key, const char16_t* name, const std::string& text) {
  return KspSetProperty(key, name, text.c_str(), static_cast<u32>(text.size() + 1));
}

bool KspGetPropertyU32(KspKey* key, const char16_t* name, u32* value) {
  KspProperty* entry = nullptr;
  if (KspFindProperty(key, name, &entry) != 0 || entry->value.size() != 4) return false;
  *value = 0;
  for (u32 i = 0; i < 4; ++i) *value |= static_cast<u32>(entry->value[i]) << (8 * i);
  return true;
}

std::string KspUtf8(const char16_t* text) {
  if (!text) return std::string();
  char* narrow = nullptr;
  WideToUtf8(text, &narrow);
  std::string out = narrow ? narrow : "";
  std::free(narrow);
  return out;
}

std::string KspUtf8(const std::u16string& text) { return KspUtf8(text.c_str()); }

std::u16string KspWide(const std::string& text) {
  char16_t* wide = nullptr;
  Utf8ToWide(text.c_str(), &wide);
  std::u16string out = wide ? wide : u"";
  std::free(wide);
  return out;
}

u32 KspWideLength(const char16_t* text, u32 limit) {
  if (!text) return 0;
  u32 n = 0;
  while (n <= limit && text[n] != 0) ++n;
  return n;
}
