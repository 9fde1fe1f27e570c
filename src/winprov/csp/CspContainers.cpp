#include "winprov/csp/CspContainers.h"

#include <cstring>
#include <memory>

#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pki/CertListFilters.h"
#include "pki/Certificate.h"
#include "tokens/CertList.h"
#include "tokens/KeyList.h"
#include "tokens/TokenList.h"
#include "winprov/CspSettings.h"
#include "winprov/ProviderAgent.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspProvParams.h"

namespace {

constexpr char kReaderPrefix[] = "\\\\.\\";
constexpr u32 kReaderPrefixLength = 4;
constexpr u32 kThumbprintDigits = 40;
constexpr u32 kNameBuffer = 256;
constexpr u32 kUniqueReplace = 0x1;
constexpr u32 kUniqueFill = 0x2;
constexpr u32 kUniqueAlways = 0x10;
constexpr u32 kUniqueCutThumbprint = 0x40;

struct ListDeleter {
  void operator()(CertListEntry* list) const { CertListFree(list); }
};
using CertList = std::unique_ptr<CertListEntry, ListDeleter>;
struct KeysDeleter {
  void operator()(KeyListEntry* list) const { FreeKeyList(list); }
};
using KeyList = std::unique_ptr<KeyListEntry, KeysDeleter>;

std::vector<TokenListEntry> TokenEntries() {
  TokenListEntry* entries = nullptr;
  const u32 count = TokenListGetEntries(false, &entries);
  std::vector<TokenListEntry> copy(entries, entries + count);
  delete[] entries;
  return copy;
}

bool IsDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 9;
}

// An identifier names the container as the name, or as the name followed
// by ">" and one digit (the key pairs the provider generates).
bool KeyIdNames(const u8* id, u32 length, const std::string& name) {
  if (!id || name.empty()) return false;
  if (length == name.size()) return std::memcmp(id, name.data(), length) == 0;
  return length == name.size() + 2 && std::memcmp(id, name.data(), name.size()) == 0 &&
         id[name.size()] == '>' && id[name.size() + 1] >= '0' && id[name.size() + 1] <= '9';
}

bool SlotForm(const std::string& name, u32* slot) {
  if (name.compare(0, 4, "Slot") != 0 || !IsDigits(name.substr(4))) return false;
  *slot = static_cast<u32>(std::stoul(name.substr(4)));
  return true;
}

bool GeneratedForm(const std::string& name, u32* slot) {
  if (name.size() < kThumbprintDigits + 4 || name[kThumbprintDigits] != ' ' ||
      name[kThumbprintDigits + 1] != '(' || name.back() != ')')
    return false;
  if (name.substr(0, kThumbprintDigits).find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
    return false;
  const std::string digits = name.substr(kThumbprintDigits + 2, name.size() - kThumbprintDigits - 3);
  if (!IsDigits(digits)) return false;
  *slot = static_cast<u32>(std::stoul(digits));
  return true;
}

// A container name as the names of the generated form compare: without its
// reader prefix.
std::string WithoutReader(const char* name) {
  if (!name) return std::string();
  const char* rest = nullptr;
  CspReaderOfName(name, &rest);
  return rest ? rest : name;
}

bool SameGroup(u32 slot, u32 group) { return group == 0 || GetMainSlotId(slot) == GetMainSlotId(group); }

void Take(const CertListEntry* entry, CspResolution* out) {
  out->slotId = entry->slotId;
  out->keyId.assign(entry->keyId, entry->keyId + entry->keyIdLength);
  CertListFree(out->certificate);
  out->certificate = CertListCopyEntry(entry);
}

// Among the certificates (of the slot's reader, 0: of all): by thumbprint
// (at least 40 characters) or by key identifier.
bool FindCertificate(const CertListEntry* list, const std::string& name, u32 group, CspResolution* out) {
  const std::string thumbprint = name.size() >= kThumbprintDigits ? name.substr(0, kThumbprintDigits) : "";
  for (const CertListEntry* entry = list; entry; entry = entry->next) {
    if (!entry->certificate || !SameGroup(entry->slotId, group)) continue;
    if ((!thumbprint.empty() && entry->certificate->cert.MatchThumbprint(thumbprint.c_str())) ||
        KeyIdNames(entry->keyId, entry->keyIdLength, name)) {
      Take(entry, out);
      return true;
    }
  }
  return false;
}

bool FindKeyIn(const KeyListEntry* keys, const std::string& name, CspResolution* out) {
  for (const KeyListEntry* key = keys; key; key = key->next) {
    if (!KeyIdNames(key->id, key->idLength, name)) continue;
    out->slotId = key->slot;
    out->keyId.assign(key->id, key->id + key->idLength);
    return true;
  }
  return false;
}

// Among the keys of every slot of the reader (0: of all): a signature key
// lies on the second PIN's slot beside the first.
bool FindKey(const std::string& name, u32 group, CspResolution* out) {
  if (!group) return FindKeyIn(KeyList(TokenListGetKeys(0)).get(), name, out);
  for (const TokenListEntry& entry : TokenEntries()) {
    if (entry.present && SameGroup(entry.slotId, group) &&
        FindKeyIn(KeyList(TokenListGetKeys(entry.slotId)).get(), name, out))
      return true;
  }
  return false;
}

// The entry of the reader: the slot it describes, else a present token of
// that label (a soft token has no reader of its own name).
const TokenListEntry* ReaderEntry(const std::string& reader, const std::vector<TokenListEntry>& entries) {
  for (const TokenListEntry& entry : entries)
    if (reader == entry.description) return &entry;
  for (const TokenListEntry& entry : entries)
    if (entry.present && reader == entry.label) return &entry;
  return nullptr;
}

// "\\.\reader\container": the reader's token, and the container among its
// certificates and keys; an unknown container leaves the slot alone.
bool ResolveReaderForm(const std::string& name, const std::string& reader, const std::string& container,
                       const std::vector<TokenListEntry>& entries, bool* waited, CspResolution* out) {
  const TokenListEntry* found = ReaderEntry(reader, entries);
  if (!found) return false;
  if (!found->present) {
    *waited = true;
    if (!CspWaitForToken(found->slotId, nullptr)) return false;
  }
  out->slotId = found->slotId;
  if (container.empty()) return true;
  CertList certificates(TokenListGetCertificates(found->slotId));
  if (FindCertificate(certificates.get(), container, found->slotId, out)) return true;
  // A key made in a context of this very name carries the whole name.
  if (FindKey(container, found->slotId, out) || FindKey(name, found->slotId, out)) return true;
  out->slotId = found->slotId;
  return true;
}

// Waits for a token in the reader: for the card of a listed reader, else
// for the reader itself. False when there is nothing to wait for.
bool WaitForReader(const std::string& reader, const std::vector<TokenListEntry>& entries) {
  for (const TokenListEntry& entry : entries) {
    if (reader == entry.description) return !entry.present && CspWaitForToken(entry.slotId, nullptr);
  }
  return CspWaitForToken(0, reader.c_str());
}

bool ResolveGenerated(const std::string& name, u32 slot, CspResolution* out) {
  CertList certificates(TokenListGetCertificates(0));
  for (const CertListEntry* entry = certificates.get(); entry; entry = entry->next) {
    if (entry->slotId == slot && entry->containerName && WithoutReader(entry->containerName) == name) {
      Take(entry, out);
      return true;
    }
  }
  for (const CertListEntry* entry = certificates.get(); entry; entry = entry->next) {
    const std::string own = WithoutReader(entry->containerName);
    if (own.size() >= kThumbprintDigits &&
        own.compare(0, kThumbprintDigits, name, 0, kThumbprintDigits) == 0) {
      Take(entry, out);
      return true;
    }
  }
  return false;
}

// One pass over the forms; the caller's list of tokens is not empty.
bool ResolveOnce(const std::string& name, const std::string& reader, const std::string& container,
                 bool creating, const std::vector<TokenListEntry>& entries, bool* waited,
                 CspResolution* out) {
  if (creating) {
    const TokenListEntry* chosen = nullptr;
    const TokenListEntry* named = reader.empty() ? nullptr : ReaderEntry(reader, entries);
    if (named && named->present) chosen = named;
    for (const TokenListEntry& entry : entries) {
      if (chosen) break;
      if (entry.present) chosen = &entry;
    }
    const std::string& keyId = reader.empty() ? name : container;
    if (!chosen || keyId.empty()) return false;
    out->slotId = chosen->slotId;
    out->keyId.assign(keyId.begin(), keyId.end());
    return true;
  }
  if (name.compare(0, kReaderPrefixLength, kReaderPrefix) == 0) {
    const char* rest = nullptr;
    const std::string named = CspReaderOfName(name.c_str(), &rest);
    return ResolveReaderForm(name, named, rest ? rest : "", entries, waited, out);
  }
  u32 slot = 0;
  if (SlotForm(name, &slot)) {
    if (slot == 0) return false;
    out->slotId = slot;
    return true;
  }
  if (GeneratedForm(name, &slot)) return ResolveGenerated(name, slot, out);
  CertList certificates(TokenListGetCertificates(0));
  return FindCertificate(certificates.get(), name, 0, out) || FindKey(name, 0, out);
}

// The certificate entries PP_ENUMCONTAINERS lists: of the allowed token
// kinds and certificate rule.
CertListEntry* AllowedCertificates(const CspSettings& settings) {
  return CertListFilterTokenKinds(TokenListGetCertificates(0), settings.allowToken,
                                  settings.allowCertificate.c_str());
}

bool IsPrintableAscii(const u8* bytes, u32 length) {
  for (u32 i = 0; i < length; ++i) {
    if (bytes[i] < 0x20 || bytes[i] > 0x7E) return false;
  }
  return length > 0;
}

bool AddName(std::vector<std::string>* names, u32 room, const std::string& name) {
  if (names->size() >= room || name.empty()) return false;
  for (const std::string& known : *names) {
    if (known == name) return false;
  }
  names->push_back(name);
  return true;
}

void BuildContainerList(CspContext* context, const CspSettings& settings) {
  CertList certificates(AllowedCertificates(settings));
  const u32 room = 2 * CertListCount(certificates.get()) + 10;
  std::vector<std::string> names;
  const std::string& own = context->containerName;
  const char* rest = nullptr;
  const bool bareReader = !CspReaderOfName(own.c_str(), &rest).empty() && rest && !rest[0];
  if (!own.empty() && !bareReader && own.compare(0, 4, "Slot") != 0) AddName(&names, room, own);
  if (settings.storeContainerName) {
    KeyList keys(TokenListGetKeys(0));
    for (const KeyListEntry* key = keys.get(); key; key = key->next) {
      if (!HelperPkcs11IsSlotOfKinds(key->slot, settings.allowToken) || key->idLength < 3) continue;
      const u8* id = key->id;
      const u32 n = key->idLength;
      if (id[n - 2] != '>' || (id[n - 1] != '1' && id[n - 1] != '2') || !IsPrintableAscii(id, n - 2))
        continue;
      const std::string name(reinterpret_cast<const char*>(id), n - 2);
      if (AddName(&names, room, name)) TraceMessage("CSP - Add container '%s'", name.c_str());
    }
  }
  for (const CertListEntry* entry = certificates.get(); entry; entry = entry->next) {
    if (!entry->containerName || !SameGroup(entry->slotId, context->slotId)) continue;
    if (entry->certificate && entry->certificate->cert.IsCa(false)) continue;
    if (settings.noInternalContainerName) {
      TraceMessage("CSP - Ignore internal container '%s'", entry->containerName);
      continue;
    }
    AddName(&names, room, entry->containerName);
  }
  context->containers = std::move(names);
  context->containerIndex = 0;
}

}  // namespace

CspResolution::~CspResolution() { CertListFree(certificate); }

CertListEntry* CspResolution::TakeCertificate() {
  CertListEntry* taken = certificate;
  certificate = nullptr;
  return taken;
}

std::string CspReaderOfName(const char* name, const char** rest) {
  if (rest) *rest = nullptr;
  if (!name || std::strncmp(name, kReaderPrefix, kReaderPrefixLength) != 0) return std::string();
  const char* reader = name + kReaderPrefixLength;
  const char* end = std::strchr(reader, '\\');
  if (!end) return std::string();
  if (rest) *rest = end + 1;
  return std::string(reader, end);
}

bool CspResolveContainer(const char* name, const char* argument, bool creating, CspResolution* resolution) {
  if (!name || !resolution) return false;
  const char* rest = nullptr;
  const std::string reader = CspReaderOfName(argument ? argument : name, &rest);
  const std::string container = rest ? rest : "";
  bool waited = false;
  for (u32 pass = 0; pass < (reader.empty() ? 1u : 2u); ++pass) {
    const std::vector<TokenListEntry> entries = TokenEntries();
    if (!entries.empty() && ResolveOnce(name, reader, container, creating, entries, &waited, resolution))
      return true;
    if (reader.empty() || pass > 0 || waited || !WaitForReader(reader, entries)) break;
  }
  return false;
}

bool CspWaitForToken(u32 slotId, const char* readerName) {
  const CspSettings* settings = CspGetSettings();
  if (!settings) return false;
  u32 kind = settings->tokenPresentMode;
  u32 amount = settings->tokenPresentValue;
  if (kind != kCspTokenPresentWait && kind != kCspTokenPresentReload) {
    kind = 0;
    amount = 1;
  }
  // A slot waits for its token, a reader that is not listed for the reader.
  return TokenListWaitFor(slotId ? nullptr : readerName, slotId, kind, amount);
}

u32 CspSelectSlot() {
  const CspSettings* settings = CspGetSettings();
  u32 slot = 0;
  if (!settings || !TokenListFindSlotOfKinds(true, settings->allowToken, &slot)) return 0;
  return slot;
}

u32 CspAskInsertToken(const CertListEntry* certificate) {
  const CspSettings* settings = CspGetSettings();
  if (!settings || !settings->insertAllowed) return 0;
  u8* der = nullptr;
  u32 length = 0;
  if (certificate && certificate->certificate) certificate->certificate->cert.GetData(&der, &length);
  u32 slot = certificate ? certificate->slotId : 0;
  if (WinprovInsertToken(CspParentWindow(), der, length, &slot) != kWinprovDialogOk || slot == 0) return 0;
  TokenListRefresh(0);
  return TokenListIsTokenPresent(slot) ? slot : 0;
}

u32 CspCreateSoftToken(const char* name) {
  if (!name || name[0] != '\\') return 0;
  const char* end = std::strchr(name + 1, '\\');
  if (!end || end == name + 1) return 0;
  const std::string label(name + 1, end);
  CK_SLOT_ID slot = 0;
  if (HelperPkcs11CreateToken(nullptr, 0, label.c_str(), 0, 0, 0, nullptr, nullptr, nullptr, &slot) != CKR_OK)
    return 0;
  TokenListRefresh(0);
  return static_cast<u32>(slot);
}

bool CspEnumContainers(CspContext* context, bool first, std::string* name) {
  const CspSettings* settings = CspGetSettings();
  if (!context || !name || !settings) return false;
  if (first) BuildContainerList(context, *settings);
  if (context->containerIndex >= context->containers.size()) return false;
  const std::string& next = context->containers[context->containerIndex];
  if (next.size() + 1 > kNameBuffer) {
    TraceMessage("CSP - container name buffer too small");
    return false;
  }
  *name = next;
  ++context->containerIndex;
  return true;
}

bool CspGetContainerName(CspContext* context, bool unique, u32 size, std::string* name) {
  const CspSettings* settings = CspGetSettings();
  if (!context || !name || !settings) return false;
  std::string text = context->containerName;
  if (text.empty()) {
    if (size <= 7) return false;
    text = "Slot" + std::to_string(context->slotId);
  }
  const u32 bits = settings->uniqueContainerName;
  const char* rest = nullptr;
  const std::string reader = CspReaderOfName(text.c_str(), &rest);
  if (((bits & kUniqueAlways) || unique) && (bits & (kUniqueReplace | kUniqueFill)) && !reader.empty() &&
      rest && !rest[0]) {
    if (context->containers.empty()) BuildContainerList(context, *settings);
    if (!context->containers.empty()) {
      const std::string& firstName = context->containers.front();
      if (bits & kUniqueReplace) {
        text = firstName;
      } else if (text.size() + firstName.size() < size) {
        text += firstName;
      }
    }
  }
  if (bits & kUniqueCutThumbprint) {
    const size_t last = text.rfind('\\');
    const size_t start = last == std::string::npos ? 0 : last + 1;
    if (text.size() > start + kThumbprintDigits && text[start + kThumbprintDigits] == ' ')
      text.resize(start + kThumbprintDigits);
  }
  if (text.size() >= size) return false;
  *name = text;
  return true;
}
