/*
 * Reads certificates from tokens, CryptoAPI providers, key storage providers and open stores into
 * one kind of linked list. CertListReadSourceWith settles the provider's name and type and passes
 * control to the reader for the source. The two provider readers work through a table of function
 * pointers, so the same code runs against the system's routers or a substitute. New entries go in
 * front of the list, so the provider and store readers reverse it to restore the source's order.
 * CertListSourcesRegister has to run before the token lists and the certificate code can reach
 * these functions through their hooks.
 */
#include "winprov/certs/CertListSources.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Context.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "pki/CapiNames.h"
#include "pki/CertListEntry.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "platform/CertStore.h"
#include "platform/PlatformText.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadCrypt32.h"
#include "tokens/CertList.h"
#include "winprov/CspSettings.h"
#include "winprov/csp/CspAcquire.h"
#include "winprov/csp/CspKeys.h"
#include "winprov/csp/CspProvParams.h"
#include "winprov/ksp/KspCustomKeyInfo.h"
#include "winprov/ksp/KspSettings.h"

namespace {

constexpr u32 kCryptFirst = 1;
constexpr u32 kAtKeyExchange = 1;
constexpr u32 kAtSignature = 2;
constexpr u32 kContainerRoom = 256;
constexpr u32 kSerialRoom = 256;
// Limits the property read and is checked again in CertListAddKspKey, which can also be called
// directly; a longer certificate is left out, not cut.
constexpr u32 kKspCertificateRoom = 16384;
constexpr u32 kKspKeyInfoRoom = 256;
constexpr u32 kNCryptSilent = 0x40;

// ---- The router's calls ----

i32 RouterAcquire(uintptr_t* prov, const char* container, const char* provider, u32 type, u32 flags) {
  // The library is looked up inside each call, so the tables below can be built without loading
  // advapi32 or the CNG library.
  return LoadAdvapi32().CryptAcquireContextW(prov, container, provider, type, flags);
}
i32 RouterRelease(uintptr_t prov, u32 flags) { return LoadAdvapi32().CryptReleaseContext(prov, flags); }
i32 RouterGetProvParam(uintptr_t prov, u32 param, u8* data, u32* length, u32 flags) {
  return LoadAdvapi32().CryptGetProvParam(prov, param, data, length, flags);
}
i32 RouterGetUserKey(uintptr_t prov, u32 keySpec, uintptr_t* key) {
  return LoadAdvapi32().CryptGetUserKey(prov, keySpec, key);
}
i32 RouterGetKeyParam(uintptr_t key, u32 param, u8* data, u32* length, u32 flags) {
  return LoadAdvapi32().CryptGetKeyParam(key, param, data, length, flags);
}
i32 RouterDestroyKey(uintptr_t key) { return LoadAdvapi32().CryptDestroyKey(key); }

CngStatus RouterOpen(NCryptHandle* provider, const char16_t* name, u32 flags) {
  return LoadNCrypt().NCryptOpenStorageProvider(provider, name, flags);
}
CngStatus RouterEnumKeys(NCryptHandle provider, const char16_t* scope, void** keyName, void** state,
                         u32 flags) {
  return LoadNCrypt().NCryptEnumKeys(provider, scope, keyName, state, flags);
}
CngStatus RouterOpenKey(NCryptHandle provider, NCryptHandle* key, const char16_t* name, u32 keySpec,
                        u32 flags) {
  return LoadNCrypt().NCryptOpenKey(provider, key, name, keySpec, flags);
}
CngStatus RouterGetProperty(NCryptHandle object, const char16_t* property, u8* output, u32 size, u32* result,
                            u32 flags) {
  return LoadNCrypt().NCryptGetProperty(object, property, output, size, result, flags);
}
CngStatus RouterFreeBuffer(void* buffer) { return LoadNCrypt().NCryptFreeBuffer(buffer); }
CngStatus RouterFreeObject(NCryptHandle object) { return LoadNCrypt().NCryptFreeObject(object); }

// The initialisers are positional and must follow the member order of the struct in the header.
const CertListCspCalls kRouterCsp = {RouterAcquire,    RouterRelease,     RouterGetProvParam,
                                     RouterGetUserKey, RouterGetKeyParam, RouterDestroyKey};
const CertListKspCalls kRouterKsp = {RouterOpen,        RouterEnumKeys,   RouterOpenKey,
                                     RouterGetProperty, RouterFreeBuffer, RouterFreeObject};

// The key record NCryptEnumKeys hands out.
struct KeyName {
  char16_t* name;
  char16_t* algorithm;
  u32 legacyKeySpec;
  u32 flags;
};

// A provider parameter of any length: the length first, then the bytes.
bool ReadProvParam(const CertListCspCalls& calls, uintptr_t prov, u32 param, std::vector<u8>* value) {
  u32 length = 0;
  if (!calls.getProvParam(prov, param, nullptr, &length, 0) || length == 0) return false;
  value->assign(length, 0);
  if (!calls.getProvParam(prov, param, value->data(), &length, 0) || length > value->size()) return false;
  value->resize(length);
  return true;
}

// The certificate of one key of the context, added in front.
CertListEntry* AddKeyCertificate(const CertListCspCalls& calls, uintptr_t prov, u32 keySpec,
                                 const char* providerName, u32 providerType, CertListEntry* list) {
  uintptr_t key = 0;
  // Many containers hold only one of the two key kinds, so a missing key is normal and leaves the
  // list as it was.
  if (!calls.getUserKey(prov, keySpec, &key) || !key) return list;
  u32 length = 0;
  if (calls.getKeyParam(key, kCspKpCertificate, nullptr, &length, 0) && length) {
    std::vector<u8> der(length);
    if (calls.getKeyParam(key, kCspKpCertificate, der.data(), &length, 0) && length <= der.size())
      list = CertListAddCspCertificate(list, providerName, providerType, der.data(), length);
  }
  calls.destroyKey(key);
  return list;
}

// The numbers of "Custom Key Info" when the property is one.
struct KeyInfo {
  u32 slotId = 0;
  const char* readerName = nullptr;
  const char* tokenSerial = nullptr;
  u32 tokenFlags = 0;
};

// The caller owns the text buffer and must keep it as long as info, because the reader name and
// serial are plain pointers that may lead into it. After false, info may be partly filled.
bool ReadKeyInfo(const u8* bytes, u32 length, std::vector<char>* text, KeyInfo* info) {
  if (!bytes || !length || length > kKspKeyInfoRoom) return false;
  text->assign(bytes, bytes + length);
  return KspParseCustomKeyInfo(text->data(), length, &info->slotId, &info->readerName, &info->tokenSerial,
                               &info->tokenFlags);
}

// A property of the key into a buffer of that room; false when absent.
bool ReadKeyProperty(const CertListKspCalls& calls, NCryptHandle key, const char16_t* name, u32 room,
                     std::vector<u8>* value) {
  value->assign(room, 0);
  u32 length = 0;
  if (calls.getProperty(key, name, value->data(), room, &length, kNCryptSilent) != 0 || length > room) {
    value->clear();
    return false;
  }
  value->resize(length);
  return true;
}

// The result is to be released with std::free. calloc takes one unit more than the text needs, and
// that zeroed unit is the terminator; null text gives an empty string.
char16_t* Wide(const char* text) {
  const std::u16string wide = PlatformToUtf16(text ? text : "");
  auto* copy = static_cast<char16_t*>(std::calloc(wide.size() + 1, sizeof(char16_t)));
  if (copy && !wide.empty()) std::memcpy(copy, wide.data(), wide.size() * sizeof(char16_t));
  return copy;
}

// The pointer leads into the given string and is good only while that string lives unchanged.
const char* NonEmpty(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The key storage provider's name when its settings exist.
std::string KspName() {
  // Loads the settings on first need. They are fetched again afterwards because the name is read
  // only when they are really there; otherwise the result is empty.
  if (!KspGetSettings() && !KspLoadSettings(false)) return std::string();
  if (!KspGetSettings()) return std::string();
  char16_t* wide = KspGetProviderName();
  std::string name = PlatformToUtf8(wide);
  std::free(wide);
  return name;
}

}  // namespace

const CertListCspCalls& CertListRouterCspCalls() { return kRouterCsp; }
const CertListKspCalls& CertListRouterKspCalls() { return kRouterKsp; }

void CertListSourcesRegister() {
  CertListRegisterSourceReader(CertListReadSourceWith);
  CertificateRegisterProviderFallback(CertificateKeyStorageProviderFor);
}

// ---- Choosing the source ----

CertListEntry* CertListReadSourceWith(u32 kind, const char* providerName, u32 providerType, u32 slotFilter) {
  // The upper four bits select the source and the lower four are ignored here, so 0x35 reads like
  // 0x30. Values such as 0x10 have no reader and give null.
  const u32 source = kind & 0xF0;
  if (source != 0x00 && source != 0x20 && source != 0x30 && source != 0x40) return nullptr;
  std::string name = providerName ? providerName : "";
  // Without a name the configured provider replaces name and type together, so a type passed in
  // without a name does not survive when settings exist. The token sources go on even if the name
  // stays empty.
  if (name.empty()) {
    if (source == 0x40) {
      name = KspName();
      providerType = 0;
    } else if (const CspSettings* settings = CspGetSettings()) {
      name = settings->providerName;
      providerType = settings->type;
    }
    if (name.empty() && (source == 0x30 || source == 0x40)) return nullptr;
  }
  // A failed lookup may have touched the type, so it is set back to 0. Key storage providers are
  // left out because their entries carry type 0 anyway.
  if (providerType == 0 && source != 0x40 && !name.empty() &&
      !CapiGetProviderType(name.c_str(), &providerType))
    providerType = 0;
  if (source == 0x30) return CertListReadCsp(name.c_str(), providerType);
  if (source == 0x40) return CertListReadKsp(name.c_str());
  return CertListReadPkcs11(NonEmpty(name), providerType, slotFilter);
}

// ---- The own tokens ----

CertListEntry* CertListReadPkcs11(const char* providerName, u32 providerType, u32 slotFilter) {
  if (!HelperPkcs11GetFunctions()) return nullptr;
  CK_SLOT_ID* slots = nullptr;
  const u32 count = HelperPkcs11GetSlotList(true, &slots);
  CertListEntry* list = nullptr;
  for (u32 i = 0; i < count; ++i) {
    const u32 slot = static_cast<u32>(slots[i]);
    // Both sides are reduced to their main slot, so a filter naming one slot of a reader lets
    // through the others of that reader too.
    if (slotFilter && GetMainSlotId(slot) != GetMainSlotId(slotFilter)) continue;
    list = CertListReadSlotAs(slot, providerName, providerType, list);
  }
  std::free(slots);
  CertListFillTokenIdentity(list);
  return list;
}

// Reads a token only for an entry that still lacks its serial or flags, then hands both values on
// to later entries. Those are often complete when the outer loop reaches them, which saves a token
// access for each certificate. An entry that was complete from the start is skipped and hands
// nothing on.
void CertListFillTokenIdentity(CertListEntry* list) {
  for (CertListEntry* entry = list; entry; entry = entry->next) {
    if (!entry->slotId) continue;
    const bool hasSerial = entry->tokenSerial && entry->tokenSerial[0];
    if (hasSerial && entry->tokenFlags) continue;
    char serial[kSerialRoom] = {};
    CK_FLAGS flags = 0;
    // The serial is requested only when it is missing, so one already known is not replaced. If
    // the read fails, the entry stays as it is and a later entry of the same slot tries again.
    if (!HelperPkcs11GetTokenIdentity(entry->slotId, nullptr, 0, hasSerial ? nullptr : serial,
                                      hasSerial ? 0 : kSerialRoom, nullptr, 0, nullptr, 0, &flags, nullptr))
      continue;
    if (!hasSerial && serial[0]) CertListSetText(&entry->tokenSerial, serial);
    if (!entry->tokenFlags) entry->tokenFlags = static_cast<u32>(flags);
    // The serial goes to every slot of the same reader, but flags only to the identical slot. With
    // two slots of one reader, the second gets the serial here and still needs its own read for
    // the flags.
    for (CertListEntry* later = entry->next; later; later = later->next) {
      if ((!later->tokenSerial || !later->tokenSerial[0]) && entry->tokenSerial && later->slotId &&
          GetMainSlotId(later->slotId) == GetMainSlotId(entry->slotId))
        CertListSetText(&later->tokenSerial, entry->tokenSerial);
      if (!later->tokenFlags && later->slotId == entry->slotId) later->tokenFlags = entry->tokenFlags;
    }
  }
}

char* CertificateKeyStorageProviderFor(const u8* der, u32 length) {
  // Only settings already loaded count; this check keeps KspName from loading them as a side
  // effect.
  const KspSettings* settings = KspGetSettings();
  if (!settings) return nullptr;
  // An empty rule admits every certificate.
  if (!settings->allowCertificate.empty() &&
      !CertificateMatchRuleData(der, length, settings->allowCertificate.c_str()))
    return nullptr;
  const std::string name = KspName();
  if (name.empty()) return nullptr;
  char* copy = static_cast<char*>(std::malloc(name.size() + 1));
  if (copy) std::memcpy(copy, name.c_str(), name.size() + 1);
  return copy;
}

bool CapiIsOwnProvider(const char16_t* name) {
  if (!name || !name[0]) return false;
  const std::string text = PlatformToUtf8(name);
  if (text.empty()) return false;
  const CspSettings* settings = CspGetSettings();
  // Both comparisons are exact, so a name differing only in case is not recognised as the own
  // provider.
  if (settings && settings->providerName == text) return true;
  return KspGetSettings() && KspName() == text;
}

// ---- A CryptoAPI provider ----

CertListEntry* CertListAddCspCertificate(CertListEntry* list, const char* providerName, u32 providerType,
                                         const u8* der, u32 derLength) {
  return CertListAddDer(list, providerName, providerType, 0, nullptr, nullptr, 0, nullptr, 0, 0, der,
                        derLength);
}

CertListEntry* CertListReadCsp(const char* providerName, u32 providerType) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return nullptr;
  return CertListReadCspWith(kRouterCsp, ctx->settings.cspReadInfoMode, providerName, providerType);
}

CertListEntry* CertListReadCspWith(const CertListCspCalls& calls, u32 readInfoMode, const char* providerName,
                                   u32 providerType) {
  if (!providerName || !providerName[0]) return nullptr;
  uintptr_t prov = 0;
  // A verify context names no container and needs no private key; it serves only to query the
  // provider.
  if (!calls.acquire(&prov, nullptr, providerName, providerType, kCryptVerifyContext | kCryptSilent)) {
    TraceMessage("CSP - No context of '%s'", providerName);
    return nullptr;
  }
  CertListEntry* list = nullptr;
  const CspSettings* settings = CspGetSettings();
  const bool own = settings && settings->providerName == providerName;
  // Mode 1 relies on a parameter read as the own provider's list text, so for another provider it
  // falls through to the store branch at the end.
  if (readInfoMode == 1 && own) {
    std::vector<u8> text;
    if (ReadProvParam(calls, prov, kCspPpUserCertBuffer, &text))
      list = CertListFromText(text.data(), static_cast<u32>(text.size()));
  } else if (readInfoMode == 2) {
    std::vector<std::string> containers;
    // The first-flag is set for the first call only; repeating it would restart the enumeration
    // and return the same name forever. Any failing call ends the loop, whether the names ran out
    // or an error occurred.
    for (u32 flags = kCryptFirst;; flags = 0) {
      char name[kContainerRoom] = {};
      // The call overwrites the length, so it is set to the full room again in each round.
      u32 length = sizeof name;
      if (!calls.getProvParam(prov, kCspPpEnumContainers, reinterpret_cast<u8*>(name), &length, flags)) break;
      name[sizeof name - 1] = 0;
      containers.emplace_back(name);
    }
    // All names are collected before the first container is opened. Each one then gets a context
    // of its own, without the verify flag, because its keys are needed.
    for (const std::string& container : containers) {
      uintptr_t keyProv = 0;
      if (!calls.acquire(&keyProv, container.c_str(), providerName, providerType, kCryptSilent)) continue;
      list = AddKeyCertificate(calls, keyProv, kAtKeyExchange, providerName, providerType, list);
      list = AddKeyCertificate(calls, keyProv, kAtSignature, providerName, providerType, list);
      calls.release(keyProv, 0);
    }
    // Entries were added in front: containers A and B with an exchange key each give B, A, and the
    // reversal makes it A, B.
    list = CertListReverse(list);
  } else {
    void* store = nullptr;
    u32 length = sizeof store;
    // The parameter's value is a store handle, not certificate data, so the buffer is the pointer
    // variable itself. The handle is the caller's to close, which happens before the provider is
    // released.
    if (calls.getProvParam(prov, kCspPpUserCertStore, reinterpret_cast<u8*>(&store), &length, 0) && store) {
      list = CertListReadStoreHandle(store, nullptr, nullptr);
      LoadCrypt32().CertCloseStore(store, 0);
    }
  }
  calls.release(prov, 0);
  return list;
}

// ---- A key storage provider ----

CertListEntry* CertListAddKspKey(CertListEntry* list, const char* providerName, const char* keyName,
                                 const u8* certificate, u32 certificateLength, const u8* keyInfo,
                                 u32 keyInfoLength) {
  if (!certificate || !certificateLength || certificateLength > kKspCertificateRoom) return list;
  CertificateRecord* record = CertificateCreate(certificate, certificateLength);
  if (!record) return list;
  std::vector<char> text;
  KeyInfo info;
  // Key info that is absent or unreadable does not cost the certificate its entry: the reset drops
  // half-parsed values, leaving slot 0 and no token data.
  if (!ReadKeyInfo(keyInfo, keyInfoLength, &text, &info)) info = KeyInfo();
  record->tag = info.slotId;
  // Provider type 0 is how Windows key provider data marks a key storage provider.
  return CertListAdd(list, providerName, 0, keyName, 0, info.slotId,
                     info.readerName && info.readerName[0] ? info.readerName : nullptr,
                     info.tokenSerial && info.tokenSerial[0] ? info.tokenSerial : nullptr, info.tokenFlags,
                     nullptr, 0, 0, record);
}

CertListEntry* CertListReadKsp(const char* providerName) {
  return CertListReadKspWith(kRouterKsp, providerName);
}

CertListEntry* CertListReadKspWith(const CertListKspCalls& calls, const char* providerName) {
  if (!providerName || !providerName[0]) return nullptr;
  char16_t* wideName = Wide(providerName);
  if (!wideName) return nullptr;
  NCryptHandle provider = 0;
  const CngStatus opened = calls.open(&provider, wideName, 0);
  std::free(wideName);
  if (opened != 0 || !provider) {
    TraceMessage("Helper - No key storage provider '%s'", providerName);
    return nullptr;
  }
  CertListEntry* list = nullptr;
  void* state = nullptr;
  for (;;) {
    void* record = nullptr;
    // state carries the position from call to call and must be handed back unchanged; it is freed
    // once after the loop, while each record is freed in its own round.
    if (calls.enumKeys(provider, nullptr, &record, &state, kNCryptSilent) != 0 || !record) break;
    const auto* key = static_cast<const KeyName*>(record);
    const std::string name = PlatformToUtf8(key->name);
    NCryptHandle handle = 0;
    if (!name.empty() &&
        calls.openKey(provider, &handle, key->name, key->legacyKeySpec, key->flags | kNCryptSilent) == 0 &&
        handle) {
      std::vector<u8> certificate, keyInfo;
      if (ReadKeyProperty(calls, handle, u"SmartCardKeyCertificate", kKspCertificateRoom, &certificate) &&
          !certificate.empty()) {
        // The result is ignored on purpose: on failure keyInfo is empty and the key is added
        // without token data.
        ReadKeyProperty(calls, handle, u"Custom Key Info", kKspKeyInfoRoom, &keyInfo);
        list = CertListAddKspKey(
            list, providerName, name.c_str(), certificate.data(), static_cast<u32>(certificate.size()),
            keyInfo.empty() ? nullptr : keyInfo.data(), static_cast<u32>(keyInfo.size()));
      }
      calls.freeObject(handle);
    }
    // Freed only here because key->name is still needed to open the key; name is a separate copy.
    calls.freeBuffer(record);
  }
  if (state) calls.freeBuffer(state);
  calls.freeObject(provider);
  return CertListReverse(list);
}

// ---- An open store ----

CertListEntry* CertListReadStoreHandle(void* store, const char* providerFilter, CertListEntry* list) {
  if (!store) return list;
  CLoadCrypt32& crypt = LoadCrypt32();
  // Reversing before and after turns adding in front into appending: list A, B and store C, D go
  // through B, A and D, C, B, A to A, B, C, D.
  list = CertListReverse(list);
  const WinCertContext* context = nullptr;
  while ((context = crypt.CertFindCertificateInStore(store, kWinX509AsnEncoding, 0, kWinCertFindAny, nullptr,
                                                     context)) != nullptr) {
    CertificateRecord* record = CertificateCreate(context->pbCertEncoded, context->cbCertEncoded);
    // Continuing is fine for the context too, since the next find call frees it.
    if (!record) continue;
    CertKeyProvData data;
    if (CertGetKeyProvInfo(context, &data)) {
      if (providerFilter && data.providerName != providerFilter) {
        // A record goes to the list or is freed here; the paths that filter a certificate out must
        // free it themselves.
        CertificateFree(record);
        continue;
      }
      record->tag = data.slotId;
      list = CertListAdd(list, NonEmpty(data.providerName), data.providerType, NonEmpty(data.containerName),
                         data.keySpec, data.slotId, NonEmpty(data.readerName), NonEmpty(data.tokenSerial),
                         data.tokenFlags, nullptr, 0, data.flags, record);
    } else if (providerFilter) {
      CertificateFree(record);
    } else {
      list = CertListAddCertificate(list, record);
    }
  }
  return CertListReverse(list);
}

CertListEntry* CertListReadUserStore(const char* storeName, const char* providerFilter, CertListEntry* list) {
  void* store = CertStoreOpenUser(storeName ? storeName : "MY");
  if (!store) return list;
  list = CertListReadStoreHandle(store, providerFilter, list);
  // The store was opened here, so it is closed here; CertListReadStoreHandle leaves the handle
  // open for its caller.
  CertStoreClose(store);
  return list;
}
