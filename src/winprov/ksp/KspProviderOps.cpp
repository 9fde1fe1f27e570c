#include "winprov/ksp/KspProviderOps.h"

#include <cstring>
#include <new>
#include <string>

#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pki/CapiNames.h"
#include "pki/Certificate.h"
#include "pki/CertListEntry.h"
#include "pki/DerCertificate.h"
#include "rpc/KspMemory.h"
#include "tokens/CertList.h"
#include "winprov/CspErrorMap.h"
#include "winprov/ksp/KspCall.h"
#include "winprov/ksp/KspCertificates.h"
#include "winprov/ksp/KspHandleStore.h"
#include "winprov/ksp/KspKey.h"
#include "winprov/ksp/KspKeyList.h"
#include "winprov/ksp/KspProvider.h"
#include "winprov/ksp/KspSettings.h"

namespace {

constexpr u32 kMaxProviderName = 256;
constexpr u32 kThumbprintDigits = 40;
constexpr u32 kMachineKeyFlag = 0x20;
constexpr u32 kEnumFlags = kKspSilentFlag | kMachineKeyFlag;
constexpr u32 kLastEnumIndex = 254;

// A name "\\.\reader\key" names a reader and the key after it.
bool KspSplitKeyName(const std::u16string& whole, std::string* reader, std::u16string* key) {
  reader->clear();
  *key = whole;
  if (whole.compare(0, 4, u"\\\\.\\") != 0) return false;
  const size_t end = whole.find(u'\\', 4);
  if (end == std::u16string::npos) return false;
  *reader = KspUtf8(whole.substr(4, end - 4));
  *key = whole.substr(end + 1);
  return true;
}

KspKey* FindByName(KspProvider* provider, const std::u16string& name) {
  for (KspKey* key : provider->keys) {
    if (!key) break;
    if (key->name == name) return key;
  }
  return nullptr;
}

// The same certificate by its thumbprint: the key's name in its 40-digit
// form against the given long form's.
KspKey* FindByShortName(KspProvider* provider, const std::u16string& shortName) {
  for (KspKey* key : provider->keys) {
    if (!key) break;
    const u32 own = key->name.size() == kThumbprintDigits ? kThumbprintDigits : KspShortNameLength(key->name);
    if (own != 0 && key->name.compare(0, own, shortName) == 0) return key;
  }
  return nullptr;
}

// The key whose certificate a CryptoAPI container name resolves to.
KspKey* KspOpenKeyByContainer(KspProvider* provider, const std::u16string& whole) {
  const std::string given = KspUtf8(whole);
  std::string name = given;
  if (name.compare(0, 4, "\\\\.\\") == 0 && !name.empty() && name.back() == ')') {
    const size_t end = name.find('\\', 4);
    if (end != std::string::npos) name = name.substr(end + 1);
  }
  CertListEntry* entry = KspResolveContainer(name.c_str(), given.c_str());
  if (!entry) return nullptr;
  u8* der = nullptr;
  u32 length = 0;
  KspKey* found = nullptr;
  if (entry->certificate && entry->certificate->cert.GetData(&der, &length) == 0 && der) {
    for (KspKey* key : provider->keys) {
      if (!key) break;
      KspProperty* property = nullptr;
      if (KspFindProperty(key, u"SmartCardKeyCertificate", &property) == 0 && property->value.size() == length &&
          std::memcmp(property->value.data(), der, length) == 0) {
        found = key;
        break;
      }
    }
  }
  CertListFree(entry);
  return found;
}

u32 DoOpenProvider(KspHandle* handle, const char16_t* name, u32 flags) {
  TraceMessage("KSP - Provider '%s'", KspUtf8(name).c_str());
  KspTraceFlags(flags);
  if (!handle) return kNteInvalidParameter;
  *handle = 0;
  if (!name || KspWideLength(name, kMaxProviderName) > kMaxProviderName) return kNteInvalidParameter;
  const KspSettings* settings = KspGetSettings();
  if (!settings) return kNteNotSupported;
  if (settings->blockDuringManagement && HelperPkcs11IsTokenManagementBlocked()) return kNteFail;
  auto* provider = new (std::nothrow) KspProvider;
  if (!provider) return kNteNoMemory;
  provider->name = name;
  if (!KspNewHandle(kKspProviderKind, provider, &provider->handle)) {
    delete provider;
    return kNteInternalError;
  }
  provider->flags = settings->flags;
  provider->implementationType = settings->implementationType;
  provider->openFlags = flags;
  *handle = provider->handle;
  if (KspPkcs11Initialize() == CKR_OK) {
    provider->pkcs11Initialized = true;
    if (settings->keepConnected) {
      KspPkcs11Initialize();
      TraceMessage("KSP - Keep connected active (will not release PKCS11)");
    }
    KspHasNewEvent(provider);
    KspLoadKeys(provider);
  }
  return 0;
}

u32 DoFreeProvider(KspHandle handle) {
  KspProvider* provider = KspGetProvider(handle, nullptr, false);
  if (!provider) return kNteInvalidHandle;
  KspRemoveHandle(provider->handle);
  // The sessions go before the wrapper's use does.
  KspFreeKeys(provider);
  if (provider->pkcs11Initialized) KspPkcs11Finalize();
  delete provider;
  return 0;
}

u32 DoOpenKey(KspHandle handle, KspHandle* out, const char16_t* name, u32 legacySpec, u32 flags) {
  TraceMessage("KSP - Key name '%s'", KspUtf8(name).c_str());
  TraceMessage("KSP - Legacy key spec %s (0x%.8X)", CapiAlgName(legacySpec), legacySpec);
  KspTraceFlags(flags);
  if (!out) return kNteInvalidParameter;
  *out = 0;
  if (!name) return kNteInternalError;
  const std::u16string whole = name;
  std::string reader;
  std::u16string keyName;
  const bool hasReader = KspSplitKeyName(whole, &reader, &keyName);
  KspProvider* provider = KspGetProvider(handle, hasReader ? reader.c_str() : nullptr, true);
  if (!provider) return kNteInvalidHandle;
  KspKey* key = keyName.empty() ? nullptr : FindByName(provider, keyName);
  if (!key) {
    const u32 shortLength = KspShortNameLength(keyName);
    if (shortLength != 0) key = FindByShortName(provider, keyName.substr(0, shortLength));
  }
  if (key) {
    key->openFlags = flags;
    *out = key->handle;
    return 0;
  }
  if (legacySpec != 0) key = KspOpenKeyByContainer(provider, whole);
  if (!key) return kNteInvalidParameter;
  *out = key->handle;
  return 0;
}

u32 DoEnumKeys(KspHandle handle, const char16_t* scope, KspKeyName** keyName, void** state, u32 flags) {
  TraceMessage("KSP - Scope '%s'", KspUtf8(scope).c_str());
  KspTraceFlags(flags);
  KspProvider* provider = KspGetProvider(handle, nullptr, true);
  if (!provider) return kNteInvalidHandle;
  if (!keyName || !state) return kNteInvalidParameter;
  if (flags & ~kEnumFlags) return kNteBadFlags;
  if (flags & kMachineKeyFlag) return kNteNotSupported;
  if (!*state) {
    *state = &provider->enumIndex;
    provider->enumIndex = 0;
  }
  if (provider->enumIndex > kLastEnumIndex || !provider->keys[provider->enumIndex]) return kNteNoMoreItems;
  KspKey* key = provider->keys[provider->enumIndex];
  KspProperty* algorithm = nullptr;
  KspProperty* nameProperty = nullptr;
  if (KspFindProperty(key, u"Algorithm Name", &algorithm) != 0 || KspFindProperty(key, u"Name", &nameProperty) != 0)
    return kNteInternalError;
  const u32 algorithmBytes = static_cast<u32>(algorithm->value.size());
  const u32 nameBytes = static_cast<u32>(nameProperty->value.size());
  auto* block = static_cast<u8*>(KspAllocate(sizeof(KspKeyName) + algorithmBytes + nameBytes + 2 * sizeof(char16_t)));
  if (!block) return kNteNoMemory;
  auto* record = reinterpret_cast<KspKeyName*>(block);
  auto* algorithmText = reinterpret_cast<char16_t*>(block + sizeof(KspKeyName));
  std::memcpy(algorithmText, algorithm->value.data(), algorithmBytes);
  auto* nameText = reinterpret_cast<char16_t*>(block + sizeof(KspKeyName) + algorithmBytes + sizeof(char16_t));
  std::memcpy(nameText, nameProperty->value.data(), nameBytes);
  record->pszAlgid = algorithmText;
  record->pszName = nameText;
  record->dwLegacyKeySpec = key->kind;
  record->dwFlags = 0;
  *keyName = record;
  ++provider->enumIndex;
  TraceMessage("KSP - Found '%s'", KspUtf8(nameText).c_str());
  return 0;
}

u32 DoFreeKey(KspHandle providerHandle, KspHandle keyHandle) {
  KspProvider* provider = KspGetProvider(providerHandle, nullptr, false);
  auto* key = provider ? static_cast<KspKey*>(KspLookupHandle(keyHandle, kKspKeyKind)) : nullptr;
  // A secret borrows its private key's session: FreeSecret ends it.
  if (!key || key->secret) return kNteInvalidHandle;
  if (!key->name.empty()) return 0;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (functions && key->session && key->object) functions->C_DestroyObject(key->session, key->object);
  if (functions && key->session) functions->C_CloseSession(key->session);
  KspFreeKey(key);
  return 0;
}

}  // namespace

u32 KspShortNameLength(const std::u16string& name) {
  if (name.size() <= kThumbprintDigits + 2 || name[kThumbprintDigits] != u' ' ||
      name[kThumbprintDigits + 1] != u'(' || name.back() != u')') {
    return 0;
  }
  return kThumbprintDigits;
}

namespace kspop {

u32 OpenProvider(KspHandle* provider, const char16_t* name, u32 flags) {
  return KspRun("OpenProvider", [&] { return DoOpenProvider(provider, name, flags); });
}

u32 FreeProvider(KspHandle provider) {
  return KspRun("FreeProvider", [&] { return DoFreeProvider(provider); });
}

u32 OpenKey(KspHandle provider, KspHandle* key, const char16_t* name, u32 legacySpec, u32 flags) {
  return KspRun("OpenKey", [&] { return DoOpenKey(provider, key, name, legacySpec, flags); });
}

u32 EnumKeys(KspHandle provider, const char16_t* scope, KspKeyName** keyName, void** state, u32 flags) {
  return KspRun("EnumKeys", [&] { return DoEnumKeys(provider, scope, keyName, state, flags); });
}

u32 FreeKey(KspHandle provider, KspHandle key) {
  return KspRun("FreeKey", [&] { return DoFreeKey(provider, key); });
}

}  // namespace kspop
