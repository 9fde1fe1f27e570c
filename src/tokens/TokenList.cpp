#include "tokens/TokenList.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cards/ReaderExtern.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Encoding.h"
#include "core/ErrorName.h"
#include "core/Expand.h"
#include "core/HelperProcess.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "system/LoadPCSC.h"
#include "system/OsError.h"
#include "system/OsProcess.h"
#include "tokens/CardDatabase.h"
#include "tokens/CertList.h"
#include "tokens/KeyList.h"

namespace {

constexpr u32 kPinStateFlags = 0x770000;
constexpr u32 kTimerActiveOnly = 0x80000000;

void CopyField(char* out, size_t size, const u8* field, size_t width) {
  size_t n = width < size - 1 ? width : size - 1;
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == 0)) --n;
  std::memcpy(out, field, n);
  out[n] = 0;
}

void CopyText(char* out, size_t size, const char* text) {
  size_t n = text ? std::strlen(text) : 0;
  if (n >= size) n = size - 1;
  if (n) std::memcpy(out, text, n);
  out[n] = 0;
}

u64 NowMs() {
  return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}

const CK_FUNCTION_LIST* Fns() { return HelperPkcs11GetFunctions(); }

const char* ErrorName(u32 rv) {
  const char* name = HelperErrorName(rv);
  return name ? name : "";
}

// The slot kinds of the slot id ranges (as the convenience layer numbers
// them), for the kind mask and the configuration section.
u32 SlotKind(u32 slot) {
  if (slot >= 1 && slot <= 90) return 0;
  if (slot >= 100 && slot <= 199) return 1;
  if (slot >= 300 && slot <= 399) return 2;
  if (slot >= 91 && slot <= 99) return 3;
  if (slot == kTokenListSessionSlot) return 4;
  if (slot >= 400 && slot <= 431) return 5;
  return 255;
}

const char* KindSection(u32 kind) {
  static const char* const names[] = {"SmartCard", "TokenVSC",     "TokenCSP",
                                      "TokenTPM",  "TokenSession", "TokenRTK"};
  return kind < 6 ? names[kind] : nullptr;
}

struct ReaderNode {
  std::string name;
  bool present = false;
  std::string atrHex;
};

struct ExternalSlot {
  std::string readerName;
  PcscContext context = 0;
  PcscHandle card = 0;
  u32 slotId = 0;
  u32 users = 0;
};

struct Snapshot {
  u32 mode = 0;
  // PKCS#11 part
  bool initialised = false;
  u32 eventCounter = 0xFFFFFFFF;
  std::vector<TokenListEntry> entries;
  u32 sessionSlot = 0;
  // PC/SC part
  PcscDword scope = 0;
  PcscContext context = 0;
  bool hasContext = false;
  std::string nameAllow, nameDeny;
  std::vector<ReaderNode> readers;
  // timer part
  u64 due = 0;
  u32 period = 0;
  bool trackExternal = false;
  std::vector<ExternalSlot> external;
  CertListEntry* certificates = nullptr;
  bool certificatesRead = false;
  KeyListEntry* keys = nullptr;
  bool keysRead = false;

  u32 Kind() const { return mode & 0x0F; }
  void DropDerived() {
    CertListFree(certificates);
    certificates = nullptr;
    certificatesRead = false;
    FreeKeyList(keys);
    keys = nullptr;
    keysRead = false;
  }
  ~Snapshot() { DropDerived(); }
};

std::mutex g_wrapperCallsLock;
TokenListWrapperCalls g_wrapperCalls{};
std::atomic<bool> g_listChanged{false};

TokenListWrapperCalls WrapperCalls() {
  std::lock_guard<std::mutex> guard(g_wrapperCallsLock);
  return g_wrapperCalls;
}

}  // namespace

class CTokenList {
 public:
  std::recursive_mutex lock;
  u32 users = 0;
  std::unique_ptr<Snapshot> snapshot;
  u32 mode = 0;
  bool disabled = false;
  // The PIN flags the convenience layer reported, also without a snapshot.
  std::map<u32, u32> pinFlags;
  u32 refreshes = 0;

  bool Create(u32 wantedMode, CConfig* config, const char* readerName);
  void Free();
  bool Ensure() {
    if (!snapshot && !disabled) Create(mode, nullptr, nullptr);
    return snapshot != nullptr;
  }
  bool Refresh(u32 slot, bool reset);
  bool RefreshPkcs11(u32 slot, bool reset);
  bool RefreshReaders();
  bool RefreshTimer();
  void Details(TokenListEntry* entry, bool withDetails);
  TokenListEntry* EntryOf(u32 slot);
  CertListEntry* Certificates();
  bool AddExternal(const char* readerName);
  void RemoveExternal(const char* readerName);
};

namespace {

bool CTokenListCreateKind2(Snapshot* s, const char* readerName) {
  if (HelperPkcs11IsWrapperInitialized()) return true;
  const TokenListWrapperCalls calls = WrapperCalls();
  CK_RV rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  if (calls.initialize) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = kInitializeExternalOnly | CKF_OS_LOCKING_OK;
    rv = calls.initialize(readerName ? &args : nullptr);
  } else {
    rv = HelperPkcs11EnsureInitialized();
  }
  if (rv != CKR_OK) return false;
  s->initialised = calls.initialize != nullptr;
  s->trackExternal = readerName != nullptr;
  return true;
}

}  // namespace

bool CTokenList::Create(u32 wantedMode, CConfig* config, const char* readerName) {
  if (wantedMode == 0) wantedMode = kTokenListDefaultMode;
  auto s = std::make_unique<Snapshot>();
  s->mode = wantedMode;
  const u32 kind = wantedMode & 0x0F;
  CConfig* own = nullptr;
  if (!config && (kind == kTokenListKindReaders || kind == kTokenListKindTimer)) config = own = GetConfig();
  bool ok = true;
  if (kind == kTokenListKindPkcs11) {
    ok = CTokenListCreateKind2(s.get(), readerName);
  } else if (kind == kTokenListKindReaders) {
    char text[256] = {};
    if (config && config->GetStringCopy("SmartCardReader", "NameAllow", text, sizeof text, ""))
      s->nameAllow = text;
    text[0] = 0;
    if (config && config->GetStringCopy("SmartCardReader", "NameDeny", text, sizeof text, ""))
      s->nameDeny = text;
    const u32 fallback = IsRunningAsSystem() ? 2 : 0;
    s->scope = config ? config->GetDwordDefault("SmartCardReader PCSC", "Scope", fallback) : fallback;
  } else if (kind == kTokenListKindTimer) {
    s->period = config ? config->GetDwordDefault("Service Mover", "UpdatePoll", 2997) : 2997;
  } else if (kind != kTokenListKindNone) {
    ok = false;
  }
  if (own) ReleaseConfig(own);
  if (!ok) return false;
  snapshot = std::move(s);
  return true;
}

void CTokenList::Free() {
  if (!snapshot) return;
  Snapshot* s = snapshot.get();
  while (!s->external.empty()) {
    ExternalSlot& slot = s->external.back();
    slot.users = 1;
    RemoveExternal(slot.readerName.c_str());
  }
  if (s->hasContext) LoadPcsc().SCardReleaseContext(nullptr, s->context);
  const bool finalize = s->initialised;
  snapshot.reset();
  if (finalize) {
    const TokenListWrapperCalls calls = WrapperCalls();
    if (calls.finalize) calls.finalize();
  }
}

TokenListEntry* CTokenList::EntryOf(u32 slot) {
  if (!snapshot) return nullptr;
  for (TokenListEntry& entry : snapshot->entries) {
    if (entry.slotId == slot) return &entry;
  }
  return nullptr;
}

bool CTokenList::Refresh(u32 slot, bool reset) {
  if (!Ensure()) return false;
  bool changed = false;
  switch (snapshot->Kind()) {
    case kTokenListKindPkcs11:
      changed = RefreshPkcs11(slot, reset);
      break;
    case kTokenListKindReaders:
      changed = RefreshReaders();
      break;
    case kTokenListKindTimer:
      changed = RefreshTimer();
      break;
    default:
      break;
  }
  if (changed) snapshot->DropDerived();
  return changed;
}

bool CTokenList::RefreshPkcs11(u32 slot, bool reset) {
  const CK_FUNCTION_LIST* functions = Fns();
  if (!functions) return false;
  Snapshot* s = snapshot.get();
  if (reset && functions->C_Reinitialize) functions->C_Reinitialize(0xFFFFFFFF);
  if (slot != 0) {
    for (TokenListEntry& entry : s->entries) {
      CK_TOKEN_INFO info{};
      if (functions->C_GetTokenInfo(entry.slotId, &info) == CKR_OK) entry.tokenFlags = info.flags;
    }
    return false;
  }
  if (functions->C_HasNewEvent) {
    u32 counter = s->eventCounter;
    if (functions->C_HasNewEvent(&counter) != CKR_OK) return false;
    s->eventCounter = counter;
  } else {
    // Another maker's library has no new-event query: the first look reads
    // its slots, and later ones when it reports a slot event.
    CK_SLOT_ID eventSlot = 0;
    const bool first = s->eventCounter == 0xFFFFFFFF;
    if (!first && (!functions->C_WaitForSlotEvent ||
                   functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &eventSlot, nullptr) != CKR_OK)) {
      return false;
    }
    s->eventCounter = first ? 0 : s->eventCounter + 1;
  }
  CK_ULONG count = 0;
  std::vector<CK_SLOT_ID> ids;
  for (int round = 0; round < 10; ++round) {
    if (functions->C_GetSlotList(0, nullptr, &count) != CKR_OK) return false;
    ids.assign(count, 0);
    if (count == 0) break;
    const CK_RV rv = functions->C_GetSlotList(0, ids.data(), &count);
    if (rv == CKR_OK) break;
    if (rv != CKR_BUFFER_TOO_SMALL) return false;
  }
  ids.resize(count);
  std::vector<TokenListEntry> fresh;
  s->sessionSlot = 0;
  for (CK_SLOT_ID id : ids) {
    if (id == kTokenListSessionSlot) {
      s->sessionSlot = kTokenListSessionSlot;
      continue;
    }
    CK_SLOT_INFO info{};
    if (functions->C_GetSlotInfo(id, &info) != CKR_OK) continue;
    TokenListEntry entry{};
    entry.slotId = id;
    entry.present = (info.flags & CKF_TOKEN_PRESENT) ? 1 : 0;
    entry.slotFlags = info.flags;
    entry.pinType = -1;
    CopyField(entry.description, sizeof entry.description, info.slotDescription, sizeof info.slotDescription);
    if (std::strcmp(entry.description, "Empty Slot") == 0 ||
        std::strcmp(entry.description, "Virtual Slot") == 0)
      continue;
    fresh.push_back(entry);
  }
  bool differs = fresh.size() != s->entries.size();
  for (size_t i = 0; !differs && i < fresh.size(); ++i) {
    const TokenListEntry* old = EntryOf(fresh[i].slotId);
    differs = !old || old->slotFlags != fresh[i].slotFlags;
  }
  if (differs) {
    s->entries = std::move(fresh);
  } else {
    // The same slots may hold other tokens now: their details are read again.
    for (TokenListEntry& entry : s->entries) {
      entry.label[0] = 0;
      entry.serialNumber[0] = 0;
    }
  }
  return true;
}

bool CTokenList::RefreshReaders() {
  Snapshot* s = snapshot.get();
  CLoadPCSC& pcsc = LoadPcsc();
  if (!s->hasContext) {
    if (pcsc.SCardEstablishContext(nullptr, s->scope, nullptr, nullptr, &s->context) != 0) {
      TraceMessage("TokenEvent - Unable to connect PC/SC");
      OsSleep(333);
      return false;
    }
    s->hasContext = true;
  }
  PcscDword length = 0;
  std::vector<char> names;
  u32 rv = pcsc.SCardListReaders(nullptr, s->context, nullptr, nullptr, &length);
  if (rv == 0 && length > 0) {
    names.assign(length + 1, 0);
    rv = pcsc.SCardListReaders(nullptr, s->context, nullptr, names.data(), &length);
  }
  if (rv != 0 && rv != SCARD_E_NO_READERS_AVAILABLE) {
    TraceMessage("TokenEvent - Unable to list PC/SC readers");
    pcsc.SCardReleaseContext(nullptr, s->context);
    s->hasContext = false;
    return false;
  }
  std::vector<std::string> listed;
  if (rv == 0) {
    for (const char* name = names.data(); name < names.data() + names.size() && *name;
         name += std::strlen(name) + 1)
      listed.emplace_back(name);
  }
  bool changed = false;
  for (const std::string& name : listed) {
    if (!s->nameAllow.empty() && s->nameAllow.find(name) == std::string::npos &&
        name.find(s->nameAllow) == std::string::npos)
      continue;
    if (!s->nameDeny.empty() &&
        (s->nameDeny.find(name) != std::string::npos || name.find(s->nameDeny) != std::string::npos))
      continue;
    bool known = false;
    for (const ReaderNode& node : s->readers) known = known || node.name == name;
    if (!known) {
      ReaderNode node;
      node.name = name;
      s->readers.push_back(node);
      changed = true;
    }
  }
  for (size_t i = s->readers.size(); i-- > 0;) {
    bool still = false;
    for (const std::string& name : listed) still = still || name == s->readers[i].name;
    if (!still) {
      s->readers.erase(s->readers.begin() + static_cast<long>(i));
      changed = true;
    }
  }
  for (ReaderNode& node : s->readers) {
    PcscReaderState state{};
    state.szReader = node.name.c_str();
    if (pcsc.SCardGetStatusChange(nullptr, s->context, 100, &state, 1) != 0) continue;
    const bool present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    if (present != node.present) changed = true;
    node.present = present;
    node.atrHex.clear();
    if (present && state.cbAtr > 0 && state.cbAtr <= kPcscMaxAtrSize) {
      char* hex = HexEncodeDup(state.rgbAtr, static_cast<u32>(state.cbAtr));
      if (hex) node.atrHex = hex;
      std::free(hex);
    }
  }
  if (changed) g_listChanged.store(true);
  return changed;
}

bool CTokenList::RefreshTimer() {
  Snapshot* s = snapshot.get();
  const u32 period = s->period & 0x00FFFFFF;
  if (period == 0) return false;
  if (s->period & kTimerActiveOnly) {
    u32 session = 0;
    if (!OsFindSession(nullptr, &session)) return false;
  }
  const u64 now = NowMs();
  if (now < s->due) return false;
  s->due = now + period;
  return true;
}

void CTokenList::Details(TokenListEntry* entry, bool withDetails) {
  if (!snapshot || snapshot->Kind() != kTokenListKindPkcs11 || !HelperPkcs11IsWrapperInitialized()) return;
  if (!entry->present || entry->serialNumber[0]) return;
  const CK_FUNCTION_LIST* functions = Fns();
  CK_TOKEN_INFO info{};
  if (!functions || functions->C_GetTokenInfo(entry->slotId, &info) != CKR_OK) return;
  CopyField(entry->label, sizeof entry->label, info.label, sizeof info.label);
  if (!withDetails) return;
  CopyField(entry->serialNumber, sizeof entry->serialNumber, info.serialNumber, sizeof info.serialNumber);
  CopyField(entry->manufacturer, sizeof entry->manufacturer, info.manufacturerID, sizeof info.manufacturerID);
  CopyField(entry->model, sizeof entry->model, info.model, sizeof info.model);
  entry->tokenFlags = info.flags;
  entry->minPinLength = info.ulMinPinLen;
  entry->maxPinLength = info.ulMaxPinLen;
  const char* section = KindSection(SlotKind(entry->slotId));
  CConfig* config = section ? GetConfig() : nullptr;
  if (config) {
    u32 type = 0;
    if (config->GetDword(section, "PinType", &type, nullptr)) entry->pinType = static_cast<i32>(type);
    config->GetStringCopy(section, "PinPolicy", entry->pinPolicy, sizeof entry->pinPolicy, "");
    ReleaseConfig(config);
  }
}

CertListEntry* CTokenList::Certificates() {
  // A list made just now has read no slot yet.
  const bool fresh = !snapshot;
  if (!Ensure()) return nullptr;
  if (fresh) Refresh(0, false);
  Snapshot* s = snapshot.get();
  if (!s->certificatesRead) {
    s->certificatesRead = true;
    if (s->Kind() == kTokenListKindPkcs11) {
      for (const TokenListEntry& entry : s->entries) {
        if (entry.present) s->certificates = CertListReadSlot(entry.slotId, s->certificates);
      }
    } else {
      s->certificates = CertListReadSource(s->mode);
    }
  }
  return s->certificates;
}

bool CTokenList::AddExternal(const char* readerName) {
  Snapshot* s = snapshot.get();
  for (ExternalSlot& slot : s->external) {
    if (slot.readerName == readerName) {
      ++slot.users;
      return true;
    }
  }
  CLoadPCSC& pcsc = LoadPcsc();
  ExternalSlot slot;
  slot.readerName = readerName;
  u32 rv = 0;
  bool established = false;
  for (int attempt = 0; attempt < 11 && !established; ++attempt) {
    if (attempt) OsSleep(99);
    rv = pcsc.SCardEstablishContext(nullptr, 2, nullptr, nullptr, &slot.context);
    established = rv == 0;
    if (!established) TraceMessage("TokenEvent - Establish reader context failed %s", ErrorName(rv));
  }
  if (!established) return false;
  bool present = false;
  for (int attempt = 0; attempt < 10 && !present; ++attempt) {
    PcscReaderState state{};
    state.szReader = readerName;
    rv = pcsc.SCardGetStatusChange(nullptr, slot.context, 99, &state, 1);
    present = rv == 0 && (state.dwEventState & SCARD_STATE_PRESENT);
    if (!present) {
      TraceMessage("TokenEvent - Card not present (0x%.4X)", static_cast<u32>(state.dwEventState));
      OsSleep(99);
    }
  }
  PcscDword protocol = 0;
  if (present) {
    rv = pcsc.SCardConnect(nullptr, slot.context, readerName, SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY,
                           &slot.card, &protocol);
    if (rv != 0) TraceMessage("TokenEvent - Connect card failed %s", ErrorName(rv));
  }
  if (!present || rv != 0) {
    pcsc.SCardReleaseContext(nullptr, slot.context);
    return false;
  }
  ExternalSlotRecord record{};
  record.kind = kExternalSlotPcsc;
  record.pcscContext = static_cast<u64>(slot.context);
  record.pcscCard = static_cast<u64>(slot.card);
  const CK_FUNCTION_LIST* functions = Fns();
  u32 first = 0, count = 0;
  if (!functions || !functions->C_AddExternalSlot ||
      functions->C_AddExternalSlot(&record, &first, &count) != CKR_OK) {
    pcsc.SCardDisconnect(nullptr, slot.card, SCARD_LEAVE_CARD);
    pcsc.SCardReleaseContext(nullptr, slot.context);
    return false;
  }
  slot.slotId = first;
  slot.users = 1;
  s->external.push_back(slot);
  return true;
}

void CTokenList::RemoveExternal(const char* readerName) {
  Snapshot* s = snapshot.get();
  for (size_t i = 0; i < s->external.size(); ++i) {
    ExternalSlot& slot = s->external[i];
    if (slot.readerName != readerName) continue;
    if (--slot.users > 0) return;
    const CK_FUNCTION_LIST* functions = Fns();
    if (functions && functions->C_RemoveExternalSlot) functions->C_RemoveExternalSlot(slot.slotId);
    CLoadPCSC& pcsc = LoadPcsc();
    pcsc.SCardDisconnect(nullptr, slot.card, SCARD_LEAVE_CARD);
    pcsc.SCardReleaseContext(nullptr, slot.context);
    s->external.erase(s->external.begin() + static_cast<long>(i));
    return;
  }
}

// ---- the functions ----

namespace {

struct Held {
  CTokenList* list;
  std::unique_lock<std::recursive_mutex> guard;
  explicit Held(CTokenList* l) : list(l), guard(l->lock) {}
  CTokenList* operator->() { return list; }
};

Held Hold() { return Held(TokenListGet()); }

u32 Kind(CTokenList* list) { return list->snapshot ? list->snapshot->Kind() : 0; }

bool SameGroup(u32 a, u32 b) { return GetMainSlotId(a) == GetMainSlotId(b); }

std::vector<TokenListEntry>* Entries(CTokenList* list) {
  return list->snapshot && list->snapshot->Kind() == kTokenListKindPkcs11 ? &list->snapshot->entries
                                                                          : nullptr;
}

bool CertificateBytes(const CertListEntry* node, const u8** data, u32* length) {
  if (!node->certificate) return false;
  u8* bytes = nullptr;
  if (node->certificate->cert.GetData(&bytes, length) != 0) return false;
  *data = bytes;
  return *data && *length;
}

void Stamp(CTokenList* list, CertListEntry* node) {
  const TokenListEntry* entry = list->EntryOf(node->slotId);
  if (!entry) return;
  node->tokenFlags = entry->tokenFlags;
  CertListSetText(&node->tokenSerial, entry->serialNumber);
}

}  // namespace

CTokenList* TokenListGet() {
  static CTokenList* list = new CTokenList;  // used until the very end of the process
  return list;
}

bool TokenListOpen(u32 mode, CConfig* config, const char* readerName) {
  Held list = Hold();
  ++list->users;
  if (list->users == 1) {
    list->mode = mode;
    list->disabled = false;
    if (!list->Create(mode, config, readerName)) return false;
  } else if (!list->Ensure()) {
    return false;
  }
  if (readerName && readerName[0] && list->snapshot->trackExternal && !list->AddExternal(readerName))
    return false;
  list->Refresh(0, false);
  return true;
}

void TokenListRelease(const char* readerName) {
  Held list = Hold();
  if (list->users == 0) return;
  --list->users;
  if (readerName && readerName[0] && list->snapshot) list->RemoveExternal(readerName);
  if (list->users == 0) list->Free();
}

void TokenListSetEnabled(bool on) {
  Held list = Hold();
  if (list->users == 0) return;
  list->disabled = !on;
  if (on) {
    list->Ensure();
  } else {
    list->Free();
  }
}

void TokenListRefresh(u32 slot) {
  Held list = Hold();
  if (slot == 0) {
    list->pinFlags.clear();
  } else {
    list->pinFlags.erase(slot);
  }
  ++list->refreshes;
  if (list->snapshot) list->Refresh(slot, false);
}

bool TokenListRefreshForce() {
  Held list = Hold();
  if (!list->Ensure()) return false;
  Snapshot* s = list->snapshot.get();
  bool changed = false;
  if (s->Kind() == kTokenListKindPkcs11) {
    const CK_FUNCTION_LIST* functions = Fns();
    u32 counter = s->eventCounter;
    changed = functions && functions->C_HasNewEvent && functions->C_HasNewEvent(&counter) == CKR_OK;
  } else if (s->Kind() == kTokenListKindReaders) {
    changed = list->RefreshReaders();
  }
  if (changed) s->DropDerived();
  return changed;
}

bool TokenListNext(bool mainSlotsOnly, bool withDetails, TokenListEntry* entry, u32* index) {
  Held list = Hold();
  if (!entry || !index || !list->Ensure()) return false;
  if (*index == 0) list->Refresh(0, false);
  Snapshot* s = list->snapshot.get();
  if (s->Kind() == kTokenListKindPkcs11) {
    while (*index < s->entries.size()) {
      TokenListEntry& found = s->entries[(*index)++];
      if (mainSlotsOnly && GetMainSlotId(found.slotId) != found.slotId) continue;
      list->Details(&found, withDetails);
      *entry = found;
      if (mainSlotsOnly) {
        char* cut = std::strstr(entry->label, " (");
        if (cut) *cut = 0;
      }
      return true;
    }
    return false;
  }
  if (s->Kind() == kTokenListKindReaders) {
    if (*index >= s->readers.size()) return false;
    const ReaderNode& node = s->readers[(*index)++];
    std::memset(entry, 0, sizeof *entry);
    entry->pinType = -1;
    entry->present = node.present ? 1 : 0;
    if (node.name.size() < sizeof entry->description)
      CopyText(entry->description, sizeof entry->description, node.name.c_str());
    if (node.present && !node.atrHex.empty()) {
      u8 atr[kPcscMaxAtrSize];
      const int length =
          HexDecode(node.atrHex.c_str(), static_cast<u32>(node.atrHex.size()), atr, sizeof atr);
      if (length <= 0 ||
          !HelperGetCardNameByAtr(atr, static_cast<u32>(length), entry->label, sizeof entry->label,
                                  entry->serialNumber, sizeof entry->serialNumber)) {
        entry->label[0] = 0;
        entry->serialNumber[0] = 0;
      }
    }
    return true;
  }
  return false;
}

bool TokenListExists() {
  Held list = Hold();
  return list->snapshot != nullptr;
}

u32 TokenListGetMode() {
  Held list = Hold();
  return list->snapshot ? list->snapshot->mode : 0;
}

bool TokenListModeMatches(u32 mode) {
  Held list = Hold();
  if (!list->snapshot) return false;
  const u32 own = list->snapshot->mode;
  if (mode >= 16 && (mode & 0xF0) != (own & 0xF0)) return false;
  if ((mode & 0x0F) && (mode & 0x0F) != (own & 0x0F)) return false;
  return true;
}

bool TokenListFind(u32 slotId, const char* description, TokenListEntry* entry) {
  Held list = Hold();
  if (!list->Ensure()) return false;
  list->Refresh(0, false);
  std::vector<TokenListEntry>* entries = Entries(list.list);
  if (!entries) return false;
  for (TokenListEntry& found : *entries) {
    if ((slotId && found.slotId == slotId) ||
        (description && std::strcmp(found.description, description) == 0)) {
      list->Details(&found, true);
      if (entry) *entry = found;
      return true;
    }
  }
  return false;
}

bool TokenListFindBySerial(const char* serial, TokenListEntry* entry) {
  Held list = Hold();
  if (!serial || !serial[0] || !list->Ensure()) return false;
  list->Refresh(0, false);
  std::vector<TokenListEntry>* entries = Entries(list.list);
  if (!entries) return false;
  for (TokenListEntry& found : *entries) {
    list->Details(&found, true);
    if (std::strcmp(found.serialNumber, serial) == 0) {
      if (entry) *entry = found;
      return true;
    }
  }
  return false;
}

char* TokenListGetSlotDescription(u32 slotId) {
  Held list = Hold();
  if (!list->Ensure()) return nullptr;
  const TokenListEntry* entry = list->EntryOf(slotId);
  if (!entry) return nullptr;
  const size_t n = std::strlen(entry->description);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy) std::memcpy(copy, entry->description, n + 1);
  return copy;
}

u32 TokenListGetSlotByDescription(const char* description) {
  Held list = Hold();
  if (!description || !list->Ensure()) return 0;
  std::vector<TokenListEntry>* entries = Entries(list.list);
  if (!entries) return 0;
  for (const TokenListEntry& entry : *entries) {
    if (std::strcmp(entry.description, description) == 0) return entry.slotId;
  }
  return 0;
}

bool TokenListFindByCertificate(const u8* certificate, u32 length, TokenListEntry* entry) {
  Held list = Hold();
  if (!certificate || !length || !entry) return false;
  for (const CertListEntry* node = list->Certificates(); node; node = node->next) {
    const u8* data = nullptr;
    u32 size = 0;
    if (!CertificateBytes(node, &data, &size) || size != length ||
        std::memcmp(data, certificate, length) != 0)
      continue;
    std::memset(entry, 0, sizeof *entry);
    entry->pinType = -1;
    entry->slotId = node->slotId;
    if (TokenListEntry* slot = list->EntryOf(node->slotId)) {
      list->Details(slot, true);
      *entry = *slot;
    }
    return entry->slotId != 0 || entry->serialNumber[0] != 0;
  }
  return false;
}

u32 TokenListGetSlotOfCertificate(const u8* certificate, u32 length) {
  Held list = Hold();
  if (!certificate || !length) return 0;
  for (const CertListEntry* node = list->Certificates(); node; node = node->next) {
    const u8* data = nullptr;
    u32 size = 0;
    if (CertificateBytes(node, &data, &size) && size == length && std::memcmp(data, certificate, length) == 0)
      return node->slotId;
  }
  return 0;
}

CertListEntry* TokenListFindByThumbprint(const char* thumbprint) {
  Held list = Hold();
  if (!thumbprint) return nullptr;
  for (const CertListEntry* node = list->Certificates(); node; node = node->next) {
    if (node->certificate && node->certificate->cert.MatchThumbprint(thumbprint))
      return CertListCopyEntry(node);
  }
  return nullptr;
}

CertListEntry* TokenListGetCertificates(u32 slotId) {
  Held list = Hold();
  CertListEntry* copy = CertListCopyMatching(list->Certificates(), slotId, nullptr);
  for (CertListEntry* node = copy; node; node = node->next) {
    if (TokenListEntry* entry = list->EntryOf(node->slotId)) list->Details(entry, true);
    Stamp(list.list, node);
  }
  return copy;
}

u32 TokenListGetEntries(bool mainSlotsOnly, TokenListEntry** entries) {
  if (!entries) return 0;
  *entries = nullptr;
  Held list = Hold();
  if (!list->Ensure()) return 0;
  list->Refresh(0, false);
  std::vector<TokenListEntry> out;
  if (list->snapshot->Kind() == kTokenListKindPkcs11) {
    for (TokenListEntry& entry : list->snapshot->entries) {
      if (mainSlotsOnly && GetMainSlotId(entry.slotId) != entry.slotId) continue;
      list->Details(&entry, true);
      out.push_back(entry);
    }
  } else {
    TokenListEntry entry{};
    u32 cursor = 0;
    while (TokenListNext(mainSlotsOnly, true, &entry, &cursor)) out.push_back(entry);
  }
  if (out.empty()) return 0;
  *entries = new (std::nothrow) TokenListEntry[out.size()];
  if (!*entries) return 0;
  std::memcpy(*entries, out.data(), out.size() * sizeof(TokenListEntry));
  return static_cast<u32>(out.size());
}

bool TokenListFindSlotOfKinds(bool presentOnly, u32 kinds, u32* slotId) {
  Held list = Hold();
  if (!list->Ensure()) return false;
  std::vector<TokenListEntry>* entries = Entries(list.list);
  if (!entries) return false;
  for (const TokenListEntry& entry : *entries) {
    const u32 kind = SlotKind(entry.slotId);
    if (kind > 31 || !(kinds & (1u << kind))) continue;
    if (presentOnly && !entry.present) continue;
    if (slotId) *slotId = entry.slotId;
    return true;
  }
  return false;
}

bool TokenListHasNoCertificates(u32 slotId) {
  Held list = Hold();
  for (const CertListEntry* node = list->Certificates(); node; node = node->next) {
    if (SameGroup(node->slotId, slotId)) return false;
  }
  return true;
}

bool TokenListIsTokenPresent(u32 slotId) {
  Held list = Hold();
  if (!list->Ensure()) return false;
  if (slotId == kTokenListSessionSlot) return list->snapshot->sessionSlot == kTokenListSessionSlot;
  const TokenListEntry* entry = list->EntryOf(slotId);
  return entry && entry->present;
}

bool TokenListIsSingleToken(u32 slotId) {
  if (slotId == 0) return true;
  Held list = Hold();
  std::vector<TokenListEntry>* entries = list->Ensure() ? Entries(list.list) : nullptr;
  if (!entries) return false;
  u32 present = 0;
  for (const TokenListEntry& entry : *entries) {
    if (entry.present && SameGroup(entry.slotId, slotId)) ++present;
  }
  return present == 1;
}

bool TokenListIsLoggedIn(u32 slotId) {
  if (slotId == 0) return false;
  Held list = Hold();
  std::vector<TokenListEntry>* entries = list->Ensure() ? Entries(list.list) : nullptr;
  if (!entries) return false;
  auto loggedIn = [](u32 state) { return state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_SO_FUNCTIONS; };
  if (slotId != 0xFFFFFFFF) {
    const TokenListEntry* entry = list->EntryOf(slotId);
    return entry && loggedIn(entry->sessionState);
  }
  const CK_FUNCTION_LIST* functions = Fns();
  bool any = false;
  for (TokenListEntry& entry : *entries) {
    entry.sessionState = 0;
    if (!entry.present || !functions) continue;
    CK_SESSION_HANDLE session = 0;
    if (functions->C_OpenSession(entry.slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                 &session) != CKR_OK)
      continue;
    CK_SESSION_INFO info{};
    if (functions->C_GetSessionInfo(session, &info) == CKR_OK) entry.sessionState = info.state;
    functions->C_CloseSession(session);
    any = any || loggedIn(entry.sessionState);
  }
  return any;
}

u32 TokenListSetPinFlags(u32 slot, u32 flags) {
  Held list = Hold();
  list->pinFlags[slot] = flags;
  if (Kind(list.list) != kTokenListKindPkcs11) return flags;
  TokenListEntry* entry = list->EntryOf(slot);
  if (!entry) return flags;
  entry->tokenFlags = (entry->tokenFlags & ~kPinStateFlags) | (flags & kPinStateFlags);
  return entry->tokenFlags;
}

bool TokenListGetPinFlags(u32 slot, u32* flags) {
  Held list = Hold();
  auto found = list->pinFlags.find(slot);
  if (found == list->pinFlags.end()) return false;
  if (flags) *flags = found->second;
  return true;
}

u32 TokenListRefreshCount() {
  Held list = Hold();
  return list->refreshes;
}

bool TokenListWaitFor(const char* description, u32 slotId, u32 waitKind, u32 amount) {
  const u32 tries = waitKind == 1 ? (amount + 99) / 99 : amount;
  for (u32 attempt = 0; attempt < tries; ++attempt) {
    if (attempt) OsSleep(99);
    Held list = Hold();
    if (!list->Ensure()) return false;
    if (waitKind == 2) {
      const CK_FUNCTION_LIST* functions = Fns();
      if (functions && functions->C_Reinitialize) functions->C_Reinitialize(slotId ? slotId : 0xFFFFFFFF);
    }
    if (description && description[0]) {
      list->snapshot->eventCounter = 0xFFFFFFFF;
      list->Refresh(0, false);
      if (TokenListGetSlotByDescription(description) != 0) return true;
    } else {
      list->snapshot->eventCounter = 0xFFFFFFFF;
      list->Refresh(0, false);
      const TokenListEntry* entry = list->EntryOf(slotId);
      if (entry && entry->present) return true;
    }
  }
  return false;
}

KeyListEntry* TokenListGetKeys(u32 slotId) {
  Held list = Hold();
  std::vector<TokenListEntry>* entries = list->Ensure() ? Entries(list.list) : nullptr;
  if (!entries) return nullptr;
  Snapshot* s = list->snapshot.get();
  if (!s->keysRead) {
    std::vector<u32> slots;
    for (const TokenListEntry& entry : *entries) {
      if (entry.present && (slotId == 0 || SameGroup(entry.slotId, slotId))) slots.push_back(entry.slotId);
    }
    s->keys = ReadKeyList(slots.data(), static_cast<u32>(slots.size()));
    s->keysRead = true;
  }
  return CopyKeyList(s->keys, slotId);
}

void TokenListFillDetails(TokenListEntry* entries, u32 count) {
  Held list = Hold();
  if (!entries || !list->Ensure()) return;
  for (u32 i = 0; i < count; ++i) list->Details(&entries[i], true);
}

bool TokenListGetMaxValidity(const TokenListEntry* entry, bool inDays, i64* value) {
  if (!entry || entry->slotId == 0) return false;
  Held list = Hold();
  i64 best = -1;
  for (const CertListEntry* node = list->Certificates(); node; node = node->next) {
    if (!node->certificate || !SameGroup(node->slotId, entry->slotId)) continue;
    const i64 left = CertificateGetRemainingValidity(node->certificate, inDays, nullptr);
    if (left > best) best = left;
  }
  if (value) *value = best;
  return true;
}

bool TokenListIsTemporaryToken(CConfig* config, const TokenListEntry* entry,
                               const CertListEntry* certificate) {
  if (!entry) return false;
  const char* section = KindSection(SlotKind(entry->slotId));
  if (!section) return false;
  CConfig* own = config ? nullptr : GetConfig();
  CConfig* use = config ? config : own;
  if (!use) return false;
  bool temporary = false;
  char models[512] = {};
  if (use->GetStringCopy(section, "TemporaryModel", models, sizeof models, "") && models[0]) {
    for (char* item = std::strtok(models, ";"); item && !temporary; item = std::strtok(nullptr, ";")) {
      if (std::strlen(item) > 16) item[16] = 0;
      temporary = item[0] && std::strncmp(entry->model, item, std::strlen(item)) == 0;
    }
  }
  if (!temporary && certificate && certificate->certificate) {
    const u32 validity = use->GetDwordDefault(section, "TemporaryValidity", 90);
    if (validity != 0) {
      const bool days = validity < 366;
      i64 total = -1;
      CertificateGetRemainingValidity(certificate->certificate, days, &total);
      temporary = total >= 0 && total <= static_cast<i64>(validity);
    }
  }
  if (own) ReleaseConfig(own);
  return temporary;
}

void TokenListRegisterWrapperCalls(const TokenListWrapperCalls* calls) {
  std::lock_guard<std::mutex> guard(g_wrapperCallsLock);
  g_wrapperCalls = calls ? *calls : TokenListWrapperCalls{};
}

// ---- the token context of the placeholders ----

namespace {

bool ListActive() {
  Held list = Hold();
  return list->snapshot != nullptr;
}

TokenListEntry* NewCopy(const TokenListEntry& entry) {
  auto* copy = new (std::nothrow) TokenListEntry;
  if (copy) *copy = entry;
  return copy;
}

TokenListEntry* ContextFind(u32 slotId, const char* label) {
  Held list = Hold();
  std::vector<TokenListEntry>* entries = list->Ensure() ? Entries(list.list) : nullptr;
  if (!entries) return nullptr;
  for (TokenListEntry& entry : *entries) {
    if (slotId && entry.slotId != slotId) continue;
    list->Details(&entry, true);
    if (!slotId && (!label || std::strcmp(entry.label, label) != 0)) continue;
    return NewCopy(entry);
  }
  return nullptr;
}

TokenListEntry* ContextCreate(TokenListEntry* given, u32 slotId) {
  if (given && given->serialNumber[0] && given->label[0] && given->model[0]) return given;
  TokenListEntry found{};
  if (!TokenListFind(slotId, nullptr, &found)) return nullptr;
  return NewCopy(found);
}

void ContextFree(TokenListEntry* context) { delete context; }

bool ContextFields(const TokenListEntry* context, ExpandTokenFields* fields) {
  if (!context || !fields) return false;
  fields->slotId = context->slotId;
  fields->present = context->present != 0;
  fields->slotDescription = context->description;
  fields->serialNumber = context->serialNumber;
  fields->manufacturer = context->manufacturer;
  fields->label = context->label;
  fields->model = context->model;
  fields->flags = context->tokenFlags;
  return true;
}

u32 NodeSlot(const CertListEntry* node) {
  if (node->slotId) return node->slotId;
  return node->certificate ? node->certificate->tag : 0;
}

const CDerCertificate* NodeCertificate(const CertListEntry* node) {
  return node->certificate ? &node->certificate->cert : nullptr;
}

void RegisterTokenContext() {
  ExpandServices services{};
  services.nodeSlotId = NodeSlot;
  services.nodeCertificate = NodeCertificate;
  services.tokenListActive = ListActive;
  services.tokenContextFind = ContextFind;
  services.tokenContextCreate = ContextCreate;
  services.tokenContextFree = ContextFree;
  services.tokenFields = ContextFields;
  ExpandRegisterServices(services);
}

// The token placeholders are there once the process context is.
[[maybe_unused]] const bool g_createStep = ContextAddCreateStep(RegisterTokenContext);

}  // namespace
