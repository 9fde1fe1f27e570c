#include "pki/CertStores.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/HelperProcess.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "logon/CredentialWrapList.h"
#include "pki/CapiNames.h"
#include "pki/CertListFilters.h"
#include "pki/Certificate.h"
#include "system/LoadCrypt32.h"
#include "system/OsProcess.h"
#include "system/OsSession.h"
#include "tokens/CertList.h"
#include "winprov/CspSettings.h"

namespace {

std::atomic<CertificateProviderFallback> g_providerFallback{nullptr};

constexpr u32 kStorePathLimit = 255;
constexpr u32 kListFieldLimit = 31;
constexpr u32 kCustomWithoutSettings = 0xFF;
constexpr u32 kDefaultMemoryStoreFlags = 0x2004;
constexpr u32 kNonRepudiation = 0x40;
constexpr u32 kNameSize = 256;
constexpr u32 kSystemStoreFlags = kWinX509AsnEncoding | kWinPkcs7AsnEncoding;
constexpr char kMoverSection[] = "Service Mover";
constexpr char kRootListKey[] = "AllowRootThumbprint";
constexpr char kOidExtendedKeyUsageText[] = "2.5.29.37";

const char* Shown(const char* text) { return text ? text : ""; }

std::u16string Wide(const char* text) {
  std::u16string wide;
  if (!text) return wide;
  char16_t* converted = nullptr;
  Utf8ToWide(text, &converted);
  if (converted) wide = converted;
  std::free(converted);
  return wide;
}

// A name given that is no UTF-8 text would not read back as it was given
// (or would be stored empty and lose the key provider data with it).
bool IsStorableName(const char* text) {
  if (!text || !text[0]) return true;
  const std::u16string wide = Wide(text);
  char* back = nullptr;
  if (!wide.empty()) WideToUtf8(wide.c_str(), &back);
  const bool same = back && std::strcmp(back, text) == 0;
  std::free(back);
  return same;
}

std::string Narrow(const char16_t* text) {
  std::string narrow;
  if (!text || !text[0]) return narrow;
  char* converted = nullptr;
  WideToUtf8(text, &converted);
  if (converted) narrow = converted;
  std::free(converted);
  return narrow;
}

bool RecordDer(CertificateRecord* record, const u8** der, u32* length) {
  u8* bytes = nullptr;
  if (!record || record->cert.GetData(&bytes, length) != 0 || !bytes || !*length) return false;
  *der = bytes;
  return true;
}

void* OpenSystem(const char* name, u32 location) {
  const std::u16string wide = Wide(name);
  return LoadCrypt32().CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvSystemW),
                                     kSystemStoreFlags, 0, location | kWinCertStoreOpenExisting,
                                     wide.c_str());
}

void* OpenMemory() {
  const ProcessContext* ctx = ContextGet();
  const u32 flags = ctx ? ctx->settings.memoryStoreFlags : kDefaultMemoryStoreFlags;
  return LoadCrypt32().CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvMemory), 0, 0, flags,
                                     nullptr);
}

std::vector<u8> ReadProperty(const WinCertContext* context, u32 id) {
  CLoadCrypt32& crypt = LoadCrypt32();
  u32 size = 0;
  std::vector<u8> value;
  if (!crypt.CertGetCertificateContextProperty(context, id, nullptr, &size) || size == 0) return value;
  value.resize(size);
  if (!crypt.CertGetCertificateContextProperty(context, id, value.data(), &size)) size = 0;
  value.resize(size);
  return value;
}

// A narrow text property up to its NUL.
std::string TextProperty(const WinCertContext* context, u32 id) {
  const std::vector<u8> value = ReadProperty(context, id);
  std::string text(value.begin(), value.end());
  return text.substr(0, text.find('\0'));
}

u32 NumberProperty(const WinCertContext* context, u32 id) {
  const std::vector<u8> value = ReadProperty(context, id);
  u32 number = 0;
  for (size_t i = 0; i < value.size() && i < 4; ++i) number |= static_cast<u32>(value[i]) << (8 * i);
  return number;
}

std::string WideProperty(const WinCertContext* context, u32 id) {
  const std::vector<u8> value = ReadProperty(context, id);
  std::u16string wide;
  for (size_t i = 0; i + 1 < value.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(value[i] | (value[i + 1] << 8));
    if (!unit) break;
    wide.push_back(unit);
  }
  return Narrow(wide.c_str());
}

bool SetBlob(const WinCertContext* context, u32 id, const void* bytes, u32 length) {
  WinCryptBlob blob{length, static_cast<u8*>(const_cast<void*>(bytes))};
  return LoadCrypt32().CertSetCertificateContextProperty(context, id, 0, &blob) != 0;
}

// The description and the friendly name, when there is one; a
// certificate without key provider data gets only these.
bool SetFriendlyName(const WinCertContext* context, const std::u16string& name) {
  if (name.empty()) return true;
  const u32 bytes = static_cast<u32>((name.size() + 1) * sizeof(char16_t));
  return SetBlob(context, kCertPropDescription, name.c_str(), bytes) &&
         SetBlob(context, kWinCertFriendlyNamePropId, name.c_str(), bytes);
}

u32 AllowedCustomProperties() {
  const CspSettings* settings = CspGetSettings();
  return settings ? settings->allowCustomProperty : kCustomWithoutSettings;
}

bool SetCustomProperties(const WinCertContext* context, u32 slotId, const char* readerName,
                         const char* tokenSerial, u32 tokenFlags, u32 flags) {
  const u32 allowed = AllowedCustomProperties();
  bool ok = true;
  const auto number = [&](u32 id, u32 value) {
    if (!value || !(allowed & (1u << (id - kCertPropSlotId)))) return;
    const u8 bytes[4] = {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
                         static_cast<u8>(value >> 24)};
    ok = SetBlob(context, id, bytes, 4) && ok;
  };
  const auto text = [&](u32 id, const char* value) {
    if (!value || !value[0] || !(allowed & (1u << (id - kCertPropSlotId)))) return;
    ok = SetBlob(context, id, value, StrLength(value) + 1) && ok;
  };
  number(kCertPropSlotId, slotId);
  text(kCertPropReaderName, readerName);
  text(kCertPropTokenSerial, tokenSerial);
  number(kCertPropTokenFlags, tokenFlags);
  number(kCertPropEntryFlags, flags);
  return ok;
}

// Walks the store until the visitor answers false (it keeps a context it
// answers false for: the context is then the caller's).
template <typename Visit>
void ForEach(void* store, Visit visit) {
  CLoadCrypt32& crypt = LoadCrypt32();
  const WinCertContext* context = nullptr;
  while ((context = crypt.CertEnumCertificatesInStore(store, context)) != nullptr) {
    if (!visit(context)) return;
  }
}

// The first certificate of the user's store the test accepts, as a
// context of its own.
template <typename Test>
const WinCertContext* FindInUserStore(const char* storeName, Test test) {
  void* store = CertStoreOpenUser(storeName ? storeName : "MY");
  if (!store) return nullptr;
  const WinCertContext* found = nullptr;
  ForEach(store, [&](const WinCertContext* context) {
    if (!test(context)) return true;
    found = context;
    return false;
  });
  CertStoreClose(store);
  return found;
}

CertificateRecord* RecordOf(const WinCertContext* context) {
  if (!context) return nullptr;
  CertificateRecord* record = CertificateFromContext(context);
  LoadCrypt32().CertFreeCertificateContext(context);
  return record;
}

bool SameDer(const WinCertContext* context, const u8* der, u32 length) {
  return context && der && context->cbCertEncoded == length &&
         std::memcmp(context->pbCertEncoded, der, length) == 0;
}

bool ProviderListed(const char* providerList, const std::string& provider) {
  std::vector<std::string> names;
  if (!SplitTextList(providerList, &names)) return false;
  for (const std::string& name : names) {
    if (name == provider) return true;
    if (name.find('*') != std::string::npos && StrMatchWildcard(provider.c_str(), name.c_str())) return true;
  }
  return false;
}

std::string DefaultProviderList(const char* providerList) {
  if (providerList) return providerList;
  const CspSettings* settings = CspGetSettings();
  return settings ? settings->providerName : std::string();
}

// [Service Mover] "AllowRootThumbprint": the roots a token may make trust
// anchors of.
bool RootIsListed(CertificateRecord* record) {
  char* list = GetConfigStringDup(kMoverSection, kRootListKey, false);
  const std::string thumbprints = list ? list : "";
  std::free(list);
  for (size_t start = 0; start < thumbprints.size();) {
    const size_t end = std::min(thumbprints.find(';', start), thumbprints.size());
    if (record->cert.MatchThumbprint(thumbprints.substr(start, end - start).c_str())) return true;
    start = end + 1;
  }
  return false;
}

// The store a certificate goes to by the mode, or null with the reason
// traced.
const char* TargetStore(CertificateRecord* record, u32 mode) {
  if (!record->cert.IsCa(false)) return "MY";
  if (!(mode & kCertModeCaStores)) return nullptr;
  if (OsIsWorkstationLocked(false)) {
    TraceMessage("Helper - Workstation locked, CA will not be stored");
    return nullptr;
  }
  if (CertStoreContainsNamed("ROOT", record)) return nullptr;
  if (!record->cert.IsRootCa()) return "CA";
  if (!RootIsListed(record)) {
    TraceMessage("Helper - Root CA not listed in '%s', will not be stored", kRootListKey);
    return nullptr;
  }
  return "ROOT";
}

bool EndsWith(const u8* value, u32 length, const u8* tail, u32 tailLength) {
  return value && tail && tailLength && length >= tailLength &&
         std::memcmp(value + length - tailLength, tail, tailLength) == 0;
}

// The entry into a memory store with its data, friendly name and wrap
// record; the slot's record too for a slot of this process.
bool AddToMemoryStore(void* store, const CertListEntry* entry, const char* friendlyName, bool slotRecord) {
  const u8* der = nullptr;
  u32 length = 0;
  if (!RecordDer(entry->certificate, &der, &length)) return false;
  const bool added =
      CertStoreAddCertificate(store, der, length, entry->providerName, entry->providerType,
                              entry->containerName, entry->keySpec, friendlyName, true, false, entry->slotId,
                              entry->readerName, entry->tokenSerial, entry->tokenFlags, entry->flags, true);
  if (added && slotRecord)
    BuildWrapRecordForSlot(entry->providerName, entry->containerName, entry->keySpec, entry->slotId,
                           entry->tokenFlags, der, length);
  return added;
}

}  // namespace

// ---- Opening ----

void* CertStoreOpenUser(const char* name) {
  if (!name) return nullptr;
  if (!IsRunningAsSystem()) return LoadCrypt32().CertOpenSystemStoreW(0, name);
  // Without a session whose user is known (root at a console, a test) the
  // system account's own stores stand for the user's.
  char sid[kNameSize] = {};
  if (!OsGetUserSidText(sid, sizeof sid)) return LoadCrypt32().CertOpenSystemStoreW(0, name);
  const std::string path = std::string(sid) + "\\" + name;
  if (path.size() > kStorePathLimit) return nullptr;
  void* store = OpenSystem(path.c_str(), kWinCertSystemStoreUsers);
  if (!store) TraceMessage("Helper - Failed to open store '%s'", path.c_str());
  return store;
}

void* CertStoreOpenMachine(const char* name) {
  if (!name) return nullptr;
  return OpenSystem(name, kWinCertSystemStoreLocalMachine);
}

void* CertStoreOpenPair(const char* name, void** machineStore) {
  const char* storeName = name ? name : "MY";
  if (machineStore) *machineStore = CertStoreOpenMachine(storeName);
  return CertStoreOpenUser(storeName);
}

void CertStoreClose(void* store) {
  if (store) LoadCrypt32().CertCloseStore(store, 0);
}

// ---- Contents ----

bool CertStoreContainsDer(void* store, const u8* der, u32 length) {
  if (!store || !der || !length) return false;
  bool found = false;
  ForEach(store, [&](const WinCertContext* context) {
    found = SameDer(context, der, length);
    if (found) LoadCrypt32().CertFreeCertificateContext(context);
    return !found;
  });
  return found;
}

bool CertStoreContains(void* store, CertificateRecord* record) {
  const u8* der = nullptr;
  u32 length = 0;
  return RecordDer(record, &der, &length) && CertStoreContainsDer(store, der, length);
}

bool CertStoreContainsNamed(const char* storeName, CertificateRecord* record) {
  void* store = CertStoreOpenUser(storeName);
  const bool found = CertStoreContains(store, record);
  CertStoreClose(store);
  return found;
}

bool CertStoreAddCertificate(void* store, const u8* der, u32 length, const char* providerName,
                             u32 providerType, const char* containerName, u32 keySpec,
                             const char* friendlyName, bool always, bool documentSigning, u32 slotId,
                             const char* readerName, const char* tokenSerial, u32 tokenFlags, u32 flags,
                             bool buildWrapRecord) {
  if (!store || !der || !length) return false;
  if (!IsStorableName(providerName) || !IsStorableName(containerName)) {
    TraceMessage("Helper - Failed to add certificate '%s' (provider or container name is no text)",
                 Shown(friendlyName));
    return false;
  }
  bool inStore = !always && CertStoreContainsDer(store, der, length);
  bool ok = inStore;
  if (!inStore) {
    CLoadCrypt32& crypt = LoadCrypt32();
    // The properties are set on a context of no store and go into the store
    // with the certificate: a reader of the store never sees it without its
    // key provider data.
    const WinCertContext* staged = crypt.CertCreateCertificateContext(kWinX509AsnEncoding, der, length);
    ok = staged != nullptr;
    if (ok) {
      CertificateRecord* record = CertificateFromContext(staged);
      if (documentSigning && record && record->cert.HasKeyUsage(kNonRepudiation))
        CertSetUsageList(staged, kOidDocumentSigning);
      CertificateFree(record);
      ok = (providerName && providerName[0]) || (containerName && containerName[0])
               ? CertSetKeyProvInfoText(staged, providerName, providerType, containerName, keySpec,
                                        friendlyName, slotId, readerName, tokenSerial, tokenFlags, flags)
               : SetFriendlyName(staged, Wide(friendlyName));
    }
    if (ok)
      ok = crypt.CertAddCertificateContextToStore(store, staged, kWinCertStoreAddReplaceExisting, nullptr) != 0;
    inStore = ok;
    if (staged) crypt.CertFreeCertificateContext(staged);
    if (ok)
      TraceMessage("Helper - Added '%s' '%s/%s' (%u bytes)", Shown(friendlyName), Shown(providerName),
                   Shown(containerName), length);
    else
      TraceMessage("Helper - Failed to add certificate '%s'", Shown(friendlyName));
  }
  // The list knows no token label here; the slot's record fills it in.
  if (buildWrapRecord && inStore)
    BuildWrapRecord(providerName, containerName, readerName, keySpec, "", tokenSerial, tokenFlags, der,
                    length);
  return ok;
}

bool CertStoreAddEntry(CertificateRecord* record, const char* providerName, u32 providerType,
                       const char* containerName, u32 keySpec, u32 slotId, const char* readerName,
                       const char* tokenSerial, u32 tokenFlags, u32 flags, u32 mode) {
  const u8* der = nullptr;
  u32 length = 0;
  if (!(mode & (kCertModeUserStore | kCertModeMachineStore)) || !RecordDer(record, &der, &length))
    return false;
  char friendlyName[kNameSize] = {};
  CspCertificateFriendlyName(record, friendlyName, sizeof friendlyName);
  char defaultContainer[kNameSize] = {};
  if (!containerName &&
      CertificateDefaultContainerName(der, length, 0, defaultContainer, sizeof defaultContainer))
    containerName = defaultContainer;
  if ((mode & kCertModeLegacyKeySpec) && keySpec)
    keySpec = CapiIsSignatureKeySpec(keySpec) ? kCapiAtSignature : kCapiAtKeyExchange;
  const char* storeName = TargetStore(record, mode);
  if (!storeName) return false;
  void* machine = nullptr;
  void* user = CertStoreOpenPair(storeName, &machine);
  const bool always = (mode & kCertModeAddAlways) != 0;
  const bool documentSigning = (mode & kCertModeDocumentSigning) != 0;
  bool result = false;
  if (mode & kCertModeUserStore) {
    result = CertStoreAddCertificate(user, der, length, providerName, providerType, containerName, keySpec,
                                     friendlyName, always, documentSigning, slotId, readerName, tokenSerial,
                                     tokenFlags, flags, true);
    if (!result) TraceMessage("Helper - Failed to add in user store");
  }
  if (mode & kCertModeMachineStore) {
    if (CertStoreAddCertificate(machine, der, length, providerName, providerType, containerName, keySpec,
                                friendlyName, always, documentSigning, slotId, readerName, tokenSerial,
                                tokenFlags, flags, false))
      result = true;
    else
      TraceMessage("Helper - Failed to add in machine store");
  }
  CertStoreClose(user);
  CertStoreClose(machine);
  return result;
}

// ---- Properties ----

bool CertSetKeyProvInfo(const WinCertContext* context, const char16_t* providerName, u32 providerType,
                        const char16_t* containerName, u32 keySpec, const char16_t* friendlyName, u32 slotId,
                        const char* readerName, const char* tokenSerial, u32 tokenFlags, u32 flags) {
  if (!context) return false;
  CLoadCrypt32& crypt = LoadCrypt32();
  std::u16string container = containerName ? containerName : u"";
  std::u16string provider = providerName ? providerName : u"";
  WinCryptKeyProvInfo info{};
  info.pwszContainerName = container.data();
  info.pwszProvName = provider.data();
  info.dwProvType = providerType;
  info.dwKeySpec = keySpec;
  if (!crypt.CertSetCertificateContextProperty(context, kWinCertKeyProvInfoPropId, 0, &info)) return false;
  if (friendlyName) SetFriendlyName(context, friendlyName);
  return SetCustomProperties(context, slotId, readerName, tokenSerial, tokenFlags, flags);
}

bool CertSetKeyProvInfoText(const WinCertContext* context, const char* providerName, u32 providerType,
                            const char* containerName, u32 keySpec, const char* friendlyName, u32 slotId,
                            const char* readerName, const char* tokenSerial, u32 tokenFlags, u32 flags) {
  const std::u16string provider = Wide(providerName);
  const std::u16string container = Wide(containerName);
  const std::u16string name = Wide(friendlyName);
  return CertSetKeyProvInfo(context, provider.c_str(), providerType, container.c_str(), keySpec, name.c_str(),
                            slotId, readerName, tokenSerial, tokenFlags, flags);
}

bool CertSetUsageList(const WinCertContext* context, const char* oidList) {
  std::vector<std::string> oids;
  if (!context || !SplitTextList(oidList, &oids)) return false;
  CertificateRecord* record = CertificateFromContext(context);
  if (record && !record->cert.IsCa(false) && record->cert.HasExtension(kOidExtendedKeyUsageText) == 0) {
    std::erase_if(oids,
                  [&](const std::string& oid) { return !record->cert.HasExtendedKeyUsage(oid.c_str()); });
  }
  CertificateFree(record);
  std::vector<char*> pointers;
  for (std::string& oid : oids) pointers.push_back(oid.data());
  WinCertEnhKeyUsage usage{static_cast<u32>(pointers.size()), pointers.data()};
  return LoadCrypt32().CertSetEnhancedKeyUsage(context, &usage) != 0;
}

bool CertGetKeyProvInfo(const WinCertContext* context, CertKeyProvData* data) {
  if (!context) return false;
  const std::vector<u8> bytes = ReadProperty(context, kWinCertKeyProvInfoPropId);
  if (bytes.size() < sizeof(WinCryptKeyProvInfo)) return false;
  if (!data) return true;
  const auto* info = reinterpret_cast<const WinCryptKeyProvInfo*>(bytes.data());
  *data = CertKeyProvData{};
  data->providerName = Narrow(info->pwszProvName);
  data->providerType = info->dwProvType;
  data->containerName = Narrow(info->pwszContainerName);
  data->keySpec = info->dwKeySpec;
  data->description = WideProperty(context, kCertPropDescription);
  data->slotId = NumberProperty(context, kCertPropSlotId);
  data->readerName = TextProperty(context, kCertPropReaderName);
  data->tokenSerial = TextProperty(context, kCertPropTokenSerial);
  data->tokenFlags = NumberProperty(context, kCertPropTokenFlags);
  data->flags = NumberProperty(context, kCertPropEntryFlags);
  return true;
}

// ---- Removing ----

bool CertStoreRemoveIfProvider(void* store, const char* providerList, const u8* der, u32 length,
                               const char* friendlyName) {
  if (!store || !der || !length) return false;
  CLoadCrypt32& crypt = LoadCrypt32();
  const WinCertContext* wanted = crypt.CertCreateCertificateContext(kWinX509AsnEncoding, der, length);
  if (!wanted) return false;
  const WinCertContext* copy =
      crypt.CertFindCertificateInStore(store, kWinX509AsnEncoding, 0, kWinCertFindExisting, wanted, nullptr);
  crypt.CertFreeCertificateContext(wanted);
  if (!copy) return false;
  CertKeyProvData data;
  if (!CertGetKeyProvInfo(copy, &data) || !ProviderListed(providerList, data.providerName)) {
    crypt.CertFreeCertificateContext(copy);
    return false;
  }
  // The deletion frees the context, as it does on Windows.
  if (!crypt.CertDeleteCertificateFromStore(copy)) return false;
  TraceMessage("Helper - Removed '%s' '%s/%s'", friendlyName && friendlyName[0] ? friendlyName : "-",
               data.providerName.c_str(), data.containerName.c_str());
  return true;
}

u32 CertificateRemoveFromMy(CertificateRecord* record, const char* providerList) {
  const u8* der = nullptr;
  u32 length = 0;
  if (!RecordDer(record, &der, &length) || record->cert.IsCa(false)) return 0;
  const std::string providers = DefaultProviderList(providerList);
  if (providers.empty()) return 0;
  char friendlyName[kNameSize] = {};
  CspCertificateFriendlyName(record, friendlyName, sizeof friendlyName);
  void* machine = nullptr;
  void* user = CertStoreOpenPair("MY", &machine);
  u32 removed = 0;
  for (void* store : {user, machine}) {
    if (!store) continue;
    if (CertStoreRemoveIfProvider(store, providers.c_str(), der, length, friendlyName)) ++removed;
    LoadCrypt32().CertCloseStore(store, kWinCertCloseStoreForce);
  }
  return removed;
}

u32 CertStoreRemoveProviderCertificates(void* store, const char* providerList, CertListEntry* keepList) {
  if (!store || !providerList || !providerList[0]) return 0;
  // Read first: a deletion would end the walk.
  std::vector<std::vector<u8>> certificates;
  ForEach(store, [&](const WinCertContext* context) {
    certificates.emplace_back(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
    return true;
  });
  u32 removed = 0;
  for (const std::vector<u8>& der : certificates) {
    const u32 length = static_cast<u32>(der.size());
    if (CertListFindDer(keepList, der.data(), length, 0, nullptr)) continue;
    char friendlyName[kNameSize] = {};
    CspGetCertificateFriendlyName(der.data(), length, friendlyName, sizeof friendlyName);
    if (CertStoreRemoveIfProvider(store, providerList, der.data(), length, friendlyName)) ++removed;
  }
  return removed;
}

u32 CertStoreRemoveNamedProvider(void* store, const char* providerName, CertListEntry* keepList, const char* tag) {
  if (!store || !providerName) return 0;
  CLoadCrypt32& crypt = LoadCrypt32();
  u32 removed = 0;
  const WinCertContext* context = nullptr;
  while ((context = crypt.CertFindCertificateInStore(store, kWinX509AsnEncoding, 0, kWinCertFindAny, nullptr,
                                                     context)) != nullptr) {
    if (CertListFindDer(keepList, context->pbCertEncoded, context->cbCertEncoded, 0, nullptr)) continue;
    CertKeyProvData data;
    if (!CertGetKeyProvInfo(context, &data) || data.providerName != providerName) continue;
    const std::string container = data.containerName, description = data.description;
    // Deleting frees the context and ends the walk: start again.
    if (!crypt.CertDeleteCertificateFromStore(context)) {
      context = nullptr;
      break;
    }
    TraceMessage("%s - Removed '%s/%s' '%s'", tag, providerName, container.c_str(), description.c_str());
    ++removed;
    context = nullptr;
  }
  if (context) crypt.CertFreeCertificateContext(context);
  return removed;
}

u32 CertStoreAddList(void* store, CertListEntry* list, const char* providerName, u32 providerType,
                     const char* friendlyTemplate, bool skipCa, const char* tag) {
  if (!store) return 0;
  u32 added = 0;
  for (CertListEntry* entry = list; entry; entry = entry->next) {
    u8* der = nullptr;
    u32 length = 0;
    if (!entry->certificate || entry->certificate->cert.GetData(&der, &length) != 0 || !der) continue;
    if (skipCa && entry->certificate->cert.IsCa(false)) continue;
    char friendlyName[kNameSize] = {};
    if (friendlyTemplate && *friendlyTemplate &&
        !entry->certificate->cert.FormatName(friendlyTemplate, friendlyName, sizeof friendlyName))
      friendlyName[0] = 0;
    if (CertStoreAddCertificate(store, der, length, providerName ? providerName : entry->providerName,
                                providerName ? providerType : entry->providerType, entry->containerName,
                                entry->keySpec, friendlyName, true, false, entry->slotId, entry->readerName,
                                entry->tokenSerial, entry->tokenFlags, entry->flags, false)) {
      TraceMessage("%s - Added '%s/%s' '%s'", tag, entry->providerName ? entry->providerName : "",
                   entry->containerName ? entry->containerName : "", friendlyName);
      ++added;
    }
  }
  return added;
}

u32 CertStoreRemoveAllProvider(const char* providerList, CertListEntry* keepList) {
  const std::string providers = DefaultProviderList(providerList);
  if (providers.empty()) return 0;
  void* machine = nullptr;
  void* user = CertStoreOpenPair("MY", &machine);
  u32 removed = 0;
  for (void* store : {user, machine}) {
    removed += CertStoreRemoveProviderCertificates(store, providers.c_str(), keepList);
    CertStoreClose(store);
  }
  return removed;
}

void* CertStoreExportWithKeys(const char* storeName, CertificateRecord* record) {
  const u8* der = nullptr;
  u32 length = 0;
  if (!RecordDer(record, &der, &length)) return nullptr;
  void* source = CertStoreOpenUser(storeName ? storeName : "MY");
  if (!source) return nullptr;
  void* copy = OpenMemory();
  CLoadCrypt32& crypt = LoadCrypt32();
  u32 copied = 0;
  ForEach(source, [&](const WinCertContext* context) {
    if (!copy || !SameDer(context, der, length)) return true;
    const WinCertContext* added = nullptr;
    if (crypt.CertAddEncodedCertificateToStore(copy, kWinX509AsnEncoding, der, length,
                                               kWinCertStoreAddReplaceExisting, &added)) {
      const std::vector<u8> info = ReadProperty(context, kWinCertKeyProvInfoPropId);
      if (info.size() >= sizeof(WinCryptKeyProvInfo) &&
          crypt.CertSetCertificateContextProperty(added, kWinCertKeyProvInfoPropId, 0, info.data()))
        ++copied;
    }
    if (added) crypt.CertFreeCertificateContext(added);
    return true;
  });
  CertStoreClose(source);
  if (copied) return copy;
  CertStoreClose(copy);
  return nullptr;
}

// ---- Finders ----

const WinCertContext* CertStoreFindByThumbprint(const char* storeName, const char* thumbprint) {
  if (!thumbprint) return nullptr;
  return FindInUserStore(storeName, [&](const WinCertContext* context) {
    return CertificateMatchThumbprint(context->pbCertEncoded, context->cbCertEncoded, thumbprint);
  });
}

const WinCertContext* CertFindByThumbprint(const char* thumbprint) {
  const WinCertContext* found = CertStoreFindByThumbprint("MY", thumbprint);
  return found ? found : CertStoreFindByThumbprint("AddressBook", thumbprint);
}

const WinCertContext* CertStoreFindDer(const char* storeName, const u8* der, u32 length) {
  if (!der || !length) return nullptr;
  return FindInUserStore(storeName,
                         [&](const WinCertContext* context) { return SameDer(context, der, length); });
}

const WinCertContext* CertStoreFindCertificate(const char* storeName, CertificateRecord* record) {
  const u8* der = nullptr;
  u32 length = 0;
  return RecordDer(record, &der, &length) ? CertStoreFindDer(storeName, der, length) : nullptr;
}

CertificateRecord* CertStoreGetCertificate(const char* storeName, const u8* der, u32 length) {
  return RecordOf(CertStoreFindDer(storeName, der, length));
}

CertificateRecord* CertStoreFindMatching(const char* storeName, const char* pattern, const u8* keyId,
                                         u32 keyIdLength) {
  if (!pattern && (!keyId || !keyIdLength)) return nullptr;
  return RecordOf(FindInUserStore(storeName, [&](const WinCertContext* context) {
    if (pattern) return CertificateMatchContainer(pattern, 0, context->pbCertEncoded, context->cbCertEncoded);
    CertificateRecord* record = CertificateFromContext(context);
    const u8* value = nullptr;
    u32 valueLength = 0;
    const bool match = record && record->cert.GetSubjectKeyId(&value, &valueLength) &&
                       EndsWith(value, valueLength, keyId, keyIdLength);
    CertificateFree(record);
    return match;
  }));
}

CertificateRecord* CertStoreFindIssuerSerial(const char* storeName, const u8* issuer, u32 issuerLength,
                                             const u8* serial, u32 serialLength) {
  if (!issuer || !serial) return nullptr;
  return RecordOf(FindInUserStore(storeName, [&](const WinCertContext* context) {
    CertificateRecord* record = CertificateFromContext(context);
    const bool match =
        record && record->cert.MatchIssuerAndSerial(issuer, issuerLength, serial, serialLength);
    CertificateFree(record);
    return match;
  }));
}

u32 CertStoreTrace(void* store) {
  if (!store) return 0;
  u32 count = 0;
  ForEach(store, [&](const WinCertContext* context) {
    CertKeyProvData data;
    if (CertGetKeyProvInfo(context, &data)) {
      TraceMessage("CSP - Certificate '%s' '%s' '%s' '%s' '%s'", data.providerName.c_str(),
                   data.containerName.c_str(), data.description.c_str(), data.readerName.c_str(),
                   data.tokenSerial.c_str());
    } else {
      char name[kNameSize] = {};
      CertificateRecord* record = CertificateFromContext(context);
      const bool named = record && CertificateGetFriendlyName(nullptr, record, name, sizeof name) && name[0];
      CertificateFree(record);
      if (named)
        TraceMessage("CSP - Certificate '%s' in store at index %u (%u bytes)", name, count,
                     context->cbCertEncoded);
      else
        TraceMessage("CSP - Bad certificate in store at index %u (%u bytes)", count, context->cbCertEncoded);
    }
    ++count;
    return true;
  });
  return count;
}

bool SplitTextList(const char* text, std::vector<std::string>* fields) {
  if (fields) fields->clear();
  if (!text || !text[0] || !fields) return false;
  const std::string all = text;
  size_t start = 0;
  while (start <= all.size()) {
    const size_t end = std::min(all.find(';', start), all.size());
    fields->push_back(all.substr(start, std::min<size_t>(end - start, kListFieldLimit)));
    start = end + 1;
  }
  return true;
}

// ---- The providers' certificates ----

void CertificateRegisterProviderFallback(CertificateProviderFallback fallback) { g_providerFallback.store(fallback); }

char* CertificateProviderFor(const u8* der, u32 length, u32* providerType) {
  if (providerType) *providerType = 0;
  const CspSettings* settings = CspGetSettings();
  const bool admitted = settings && !settings->providerName.empty() &&
                        (settings->allowCertificate.empty() ||
                         CertificateMatchRuleData(der, length, settings->allowCertificate.c_str()));
  if (!admitted) {
    const CertificateProviderFallback fallback = g_providerFallback.load();
    return fallback ? fallback(der, length) : nullptr;
  }
  if (providerType) *providerType = settings->type;
  return StrDuplicate(settings->providerName.c_str());
}

CertListEntry* CertListSelectForSlot(bool endEntity, u32 slotId, u32 tokenKinds, const char* rule,
                                     u32 sortFlags, bool* hadCertificates) {
  CertListEntry* list = TokenCertificatesForSlot(slotId, tokenKinds, rule, sortFlags);
  if (hadCertificates) *hadCertificates = list != nullptr;
  if (endEntity) CertListMarkLastUsed(list);
  CertListEntry** link = &list;
  while (*link) {
    CertListEntry* entry = *link;
    const bool ca = entry->certificate && entry->certificate->cert.IsCa(false);
    if (ca != endEntity) {
      link = &entry->next;
      continue;
    }
    *link = entry->next;
    entry->next = nullptr;
    CertListFree(entry);
  }
  return list;
}

void* CertMemoryStoreForSlot(bool endEntity, u32 slotId, u32 tokenKinds, const char* rule, u32 sortFlags,
                             bool allowEmpty, const char* friendlyNameTemplate) {
  bool any = false;
  CertListEntry* list = CertListSelectForSlot(endEntity, slotId, tokenKinds, rule, sortFlags, &any);
  if (!any && !allowEmpty) return nullptr;
  void* store = OpenMemory();
  for (const CertListEntry* entry = list; store && entry; entry = entry->next) {
    char friendlyName[kNameSize] = {};
    if (!CertificateGetFriendlyName(friendlyNameTemplate, entry->certificate, friendlyName,
                                    sizeof friendlyName))
      friendlyName[0] = 0;
    if (!AddToMemoryStore(store, entry, friendlyName, true))
      TraceMessage("CSP - Certificate not added to the memory store");
  }
  CertListFree(list);
  return store;
}

void* CertMemoryStoreFromText(const u8* data, u32 length) {
  const CspSettings* settings = CspGetSettings();
  if (!settings || (!settings->allowEmptyMemoryStore && length < 2)) return nullptr;
  void* store = OpenMemory();
  if (!store) return nullptr;
  CertListEntry* list = data ? CertListFromText(data, length) : nullptr;
  for (const CertListEntry* entry = list; entry; entry = entry->next) {
    char friendlyName[kNameSize] = {};
    CspCertificateFriendlyName(entry->certificate, friendlyName, sizeof friendlyName);
    if (!AddToMemoryStore(store, entry, friendlyName, false))
      TraceMessage("CSP - Certificate not added to the memory store");
  }
  CertListFree(list);
  return store;
}
