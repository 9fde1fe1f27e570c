#include "system/LoadPCSC.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/ErrorName.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "platform/TpmVscManager.h"
#include "system/OsError.h"

namespace {

// The names of the record's entry points, in its order.
constexpr const char* kEntryNames[kPcscEntryCount] = {"SCardEstablishContext",
                                                      "SCardReleaseContext",
                                                      "SCardListReaders",
                                                      "SCardGetStatusChange",
                                                      "SCardConnect",
                                                      "SCardReconnect",
                                                      "SCardDisconnect",
                                                      "SCardBeginTransaction",
                                                      "SCardEndTransaction",
                                                      "SCardStatus",
                                                      "SCardTransmit",
                                                      "SCardGetAttrib",
                                                      "SCardControl",
                                                      "SCardCancel",
                                                      "SCardGetTransmitCount",
                                                      "SCardGetReaderDeviceInstanceId",
                                                      "SCardListCards",
                                                      "SCardAccessStartedEvent",
                                                      "SCardReleaseStartedEvent"};

constexpr u32 kReleaseAttempts = 100;
constexpr u32 kReleasePauseMs = 9;
// One UTF-16 unit never takes more than three bytes of UTF-8 (a surrogate
// pair takes four for its two units).
constexpr PcscDword kUtf8BytesPerUnit = 3;

// The library's entry points as this platform types them.
using FnEstablishContext = PcscLong (*)(PcscDword, const void*, const void*, PcscContext*);
using FnContext = PcscLong (*)(PcscContext);
using FnListReaders = PcscLong (*)(PcscContext, const char*, char*, PcscDword*);
using FnListReadersW = PcscLong (*)(PcscContext, const char16_t*, char16_t*, PcscDword*);
using FnGetStatusChange = PcscLong (*)(PcscContext, PcscDword, PcscReaderState*, PcscDword);
using FnGetStatusChangeW = PcscLong (*)(PcscContext, PcscDword, PcscReaderStateW*, PcscDword);
using FnConnect = PcscLong (*)(PcscContext, const char*, PcscDword, PcscDword, PcscHandle*, PcscDword*);
using FnConnectW = PcscLong (*)(PcscContext, const char16_t*, PcscDword, PcscDword, PcscHandle*, PcscDword*);
using FnReconnect = PcscLong (*)(PcscHandle, PcscDword, PcscDword, PcscDword, PcscDword*);
using FnCard = PcscLong (*)(PcscHandle);
using FnCardDisposition = PcscLong (*)(PcscHandle, PcscDword);
using FnStatus = PcscLong (*)(PcscHandle, char*, PcscDword*, PcscDword*, PcscDword*, u8*, PcscDword*);
using FnStatusW = PcscLong (*)(PcscHandle, char16_t*, PcscDword*, PcscDword*, PcscDword*, u8*, PcscDword*);
using FnTransmit = PcscLong (*)(PcscHandle, const PcscIoRequest*, const u8*, PcscDword, PcscIoRequest*, u8*,
                                PcscDword*);
using FnGetAttrib = PcscLong (*)(PcscHandle, PcscDword, u8*, PcscDword*);
using FnControl = PcscLong (*)(PcscHandle, PcscDword, const void*, PcscDword, void*, PcscDword, PcscDword*);
using FnGetTransmitCount = PcscLong (*)(PcscHandle, PcscDword*);
using FnDeviceInstanceId = PcscLong (*)(PcscContext, const char*, char*, PcscDword*);
using FnDeviceInstanceIdW = PcscLong (*)(PcscContext, const char16_t*, char16_t*, PcscDword*);
using FnListCards = PcscLong (*)(PcscContext, const u8*, const GUID*, PcscDword, char*, PcscDword*);
using FnListCardsW = PcscLong (*)(PcscContext, const u8*, const GUID*, PcscDword, char16_t*, PcscDword*);
using FnAccessStartedEvent = void* (*)();
using FnReleaseStartedEvent = void (*)();

template <typename Fn>
Fn Entry(const PcscImplementation& record, PcscEntry entry) {
  return reinterpret_cast<Fn>(record.entries[entry]);
}

bool IsWideEntry(const PcscImplementation& record, PcscEntry entry) {
  return (record.wideEntries & (1u << entry)) != 0;
}

// The library's LONG result as the 32-bit code of this interface.
u32 Result(PcscLong rv) { return static_cast<u32>(rv); }

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// A temporary UTF-16 copy of a text argument; null stays null.
bool WideCopy(const char* text, Owned<char16_t>* out) {
  char16_t* wide = nullptr;
  if (!CLoad::ToWide(text, &wide)) return false;
  out->reset(wide);
  return true;
}

// A zeroed wide buffer of the caller's capacity counted in characters.
Owned<char16_t> WideBuffer(PcscDword units) {
  if (units == 0 || units > (PcscDword{1} << 30)) return nullptr;
  return Owned<char16_t>(static_cast<char16_t*>(std::calloc(units, sizeof(char16_t))));
}

PcscDword WideCountToBytes(PcscDword units) {
  return units > SCARD_AUTOALLOCATE / kUtf8BytesPerUnit ? SCARD_AUTOALLOCATE - 1 : units * kUtf8BytesPerUnit;
}

// UTF-8 of a wide text of at most `units` characters (terminated or not).
bool NameToUtf8(const char16_t* text, PcscDword units, std::string* out) {
  PcscDword n = 0;
  while (n < units && text[n]) ++n;
  out->clear();
  if (n == 0) return true;
  Owned<char16_t> copy(static_cast<char16_t*>(std::calloc(n + 1, sizeof(char16_t))));
  if (!copy) return false;
  std::memcpy(copy.get(), text, n * sizeof(char16_t));
  char* utf8 = nullptr;
  if (!CLoad::ToText(copy.get(), &utf8)) return false;
  Owned<char> owned(utf8);
  out->assign(utf8);
  return true;
}

// A wide multi-string of `units` characters into the caller's buffer of
// `capacity` bytes. Every name reaches the caller or none does: when the
// converted list does not fit, the answer is the two-call one (insufficient
// buffer with the length needed), never a list with names left out.
u32 MultiStringToUtf8(const char16_t* wide, PcscDword units, char* out, PcscDword capacity,
                      PcscDword* length) {
  std::string list;
  std::string name;
  for (PcscDword at = 0; at < units && wide[at];) {
    if (!NameToUtf8(wide + at, units - at, &name)) return SCARD_E_NO_MEMORY;
    list.append(name);
    list.push_back('\0');
    while (at < units && wide[at]) ++at;
    ++at;  // the name's terminator
  }
  list.push_back('\0');
  const PcscDword needed = static_cast<PcscDword>(list.size());
  *length = needed;
  if (needed > capacity) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(out, list.data(), list.size());
  return SCARD_S_SUCCESS;
}

// One converted name into the caller's buffer: copied with its terminator
// when it fits, else the two-call answer with the length needed.
u32 NameToCaller(const char16_t* wide, PcscDword units, char* out, PcscDword capacity, PcscDword* length) {
  std::string name;
  if (!NameToUtf8(wide, units, &name)) return SCARD_E_NO_MEMORY;
  *length = static_cast<PcscDword>(name.size() + 1);
  if (name.size() >= capacity) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(out, name.c_str(), name.size() + 1);
  return SCARD_S_SUCCESS;
}

// The reader list always ends with two zero bytes: a list that the library
// returned without its final terminator gains one.
void RepairReaderList(char* readers, PcscDword* length, PcscDword capacity) {
  if (!readers || !length || capacity == SCARD_AUTOALLOCATE) return;
  const PcscDword n = *length;
  if (n > 1 && n < capacity && readers[n - 2] != 0) {
    readers[n] = 0;
    *length = n + 1;
  }
}

// A text result of the wide entry points: received into a wide buffer of
// the caller's capacity and converted back by the given converter (one
// name, or the multi-strings of SCardListReaders and SCardListCards).
// Without a caller buffer the library's character count becomes a byte
// count that surely suffices.
using WideConverter = u32 (*)(const char16_t*, PcscDword, char*, PcscDword, PcscDword*);

template <typename Call>
u32 WideResult(char* out, PcscDword* length, Call call, WideConverter convert) {
  if (!out || !length) {
    u32 rv = call(nullptr, length);
    if (length && (rv == SCARD_S_SUCCESS || rv == SCARD_E_INSUFFICIENT_BUFFER)) {
      *length = WideCountToBytes(*length);
    }
    return rv;
  }
  const PcscDword capacity = *length;
  if (capacity == SCARD_AUTOALLOCATE) return SCARD_E_INVALID_PARAMETER;
  Owned<char16_t> wide = WideBuffer(capacity);
  if (!wide) return SCARD_E_NO_MEMORY;
  PcscDword units = capacity;
  u32 rv = call(wide.get(), &units);
  if (rv == SCARD_E_INSUFFICIENT_BUFFER) *length = WideCountToBytes(units);
  if (rv != SCARD_S_SUCCESS) return rv;
  return convert(wide.get(), units < capacity ? units : capacity, out, capacity, length);
}

template <typename Call>
u32 WideTextResult(char* out, PcscDword* length, Call call) {
  return WideResult(out, length, call, NameToCaller);
}

template <typename Call>
u32 WideListResult(char* out, PcscDword* length, Call call) {
  return WideResult(out, length, call, MultiStringToUtf8);
}

// The caller's reader states with wide reader names, for the duration of
// one call; the names and the copy are freed on every path.
struct WideStates {
  explicit WideStates(PcscDword n)
      : count(n), entries(static_cast<PcscReaderStateW*>(std::calloc(n ? n : 1, sizeof(PcscReaderStateW)))) {}
  ~WideStates() {
    if (!entries) return;
    for (PcscDword i = 0; i < count; ++i) std::free(const_cast<char16_t*>(entries[i].szReader));
    std::free(entries);
  }
  WideStates(const WideStates&) = delete;
  WideStates& operator=(const WideStates&) = delete;

  bool Fill(const PcscReaderState* states) {
    if (!entries) return false;
    for (PcscDword i = 0; i < count; ++i) {
      char16_t* name = nullptr;
      if (!CLoad::ToWide(states[i].szReader, &name)) return false;
      PcscReaderStateW& w = entries[i];
      w.szReader = name;
      w.pvUserData = states[i].pvUserData;
      w.dwCurrentState = states[i].dwCurrentState;
      w.dwEventState = states[i].dwEventState;
      w.cbAtr = states[i].cbAtr;
      std::memcpy(w.rgbAtr, states[i].rgbAtr, sizeof w.rgbAtr);
    }
    return true;
  }

  // The states and the ATR go back; the caller's names and user data stay.
  void CopyBack(PcscReaderState* states) const {
    for (PcscDword i = 0; i < count; ++i) {
      const PcscReaderStateW& w = entries[i];
      states[i].dwCurrentState = w.dwCurrentState;
      states[i].dwEventState = w.dwEventState;
      states[i].cbAtr = w.cbAtr;
      std::memcpy(states[i].rgbAtr, w.rgbAtr, w.cbAtr < kPcscMaxAtrSize ? w.cbAtr : kPcscMaxAtrSize);
    }
  }

  PcscDword count;
  PcscReaderStateW* entries;
};

}  // namespace

// ---- life cycle ----

CLoadPCSC::CLoadPCSC(const char* library) : library_(StrDuplicate(library ? library : kPcscLibraryName)) {}

CLoadPCSC::~CLoadPCSC() {
  Unload();
  LoadUnregister(this);
  std::free(library_);
}

bool CLoadPCSC::Resolve() {
  if (IsLoaded()) return !closing_.load();
  std::lock_guard<std::recursive_mutex> guard(pcscLock_);
  if (!closing_.load() && !missing_.load() && IsNotTried()) LoadWinscard();
  return IsLoaded() && !closing_.load();
}

void CLoadPCSC::ResetFailed() {
  missing_.store(false);
  CLoad::ResetFailed();
}

void* CLoadPCSC::GetProc(const char* name, bool* wide) {
  void* entry = GetProcAddress(name);
  if (entry) return entry;
  std::string wideName = std::string(name) + "W";
  entry = GetProcAddress(wideName.c_str());
  if (entry) {
    *wide = true;
    wide_.store(true);
  }
  return entry;
}

bool CLoadPCSC::LoadWinscard() {
  if (!library_ || !Load(library_)) {
    TraceMessage("PCSC - Implementation %s %s", "missing", wide_.load() ? "(unicode)" : "");
    return false;
  }
  auto* record = static_cast<PcscImplementation*>(std::calloc(1, sizeof(PcscImplementation)));
  bool complete = record != nullptr;
  if (record) {
    implementations_ = record;
    for (u32 i = 0; i < kPcscEntryCount; ++i) {
      bool wide = false;
      record->entries[i] = GetProc(kEntryNames[i], &wide);
      if (wide) record->wideEntries |= 1u << i;
      if (i < kPcscMandatoryCount && !record->entries[i]) {
        complete = false;
        break;
      }
    }
  }
  if (!complete) {
    Unload();
    missing_.store(true);
    TraceMessage("PCSC - Implementation %s %s", "missing", wide_.load() ? "(unicode)" : "");
    return false;
  }
  TraceMessage("PCSC - Implementation %s %s", "available", wide_.load() ? "(unicode)" : "");
  return true;
}

void CLoadPCSC::FreeImplementations() {
  while (implementations_) {
    PcscImplementation* next = implementations_->next;
    std::free(implementations_->name);
    std::free(implementations_);
    implementations_ = next;
  }
}

bool CLoadPCSC::ReleaseImplementations() {
  closing_.store(true);
  for (u32 attempt = 0; attempt < kReleaseAttempts; ++attempt) {
    {
      std::lock_guard<std::recursive_mutex> guard(pcscLock_);
      bool inUse = false;
      for (PcscImplementation* r = implementations_; r; r = r->next) inUse = inUse || r->useCount != 0;
      if (!inUse) {
        FreeImplementations();
        return true;
      }
    }
    OsSleep(kReleasePauseMs);
  }
  return false;
}

void CLoadPCSC::Unload() {
  if (IsNotTried() && !implementations_) {
    CLoad::Unload();
    return;
  }
  // Calls still running after the last attempt keep their records and the
  // library: freeing it would pull the code from under them.
  if (!ReleaseImplementations()) return;
  std::lock_guard<std::recursive_mutex> guard(pcscLock_);
  TraceMessage("PCSC - Implementation released");
  CLoad::Unload();
  // Released completely: the next call may load the library again.
  closing_.store(false);
}

// ---- records ----

PcscImplementation* CLoadPCSC::AcquireImplementation(const char* name) {
  std::lock_guard<std::recursive_mutex> guard(pcscLock_);
  if (closing_.load() || !Resolve()) return nullptr;
  for (PcscImplementation* r = implementations_; r; r = r->next) {
    bool match = r->name ? name && std::strcmp(r->name, name) == 0 : name == nullptr;
    if (match) {
      ++r->useCount;
      return r;
    }
  }
  return nullptr;
}

void CLoadPCSC::ReleaseImplementation(PcscImplementation* record) {
  if (!record) return;
  std::lock_guard<std::recursive_mutex> guard(pcscLock_);
  if (record->useCount > 0) --record->useCount;
}

bool CLoadPCSC::IsImplementationAvailable(const char* name) {
  PcscImplementation* record = AcquireImplementation(name);
  ReleaseImplementation(record);
  return record != nullptr;
}

// ---- the frame of every wrapper ----

u32 CLoadPCSC::BeginCall(const char* traceName) {
  const u32 mode = mode_.load();
  if (mode & kPcscModeUseCritical) pcscLock_.lock();
  if (mode & kPcscModeCallTrace) TraceMessage("PCSC - %s ...", traceName);
  return mode;
}

void CLoadPCSC::EndCall(u32 mode, const char* traceName, const char* resultText) {
  if (mode & kPcscModeCallTrace) TraceMessage("PCSC - %s ... %s", traceName, resultText ? resultText : "");
  if (mode & kPcscModeUseCritical) pcscLock_.unlock();
}

void CLoadPCSC::EndCall(u32 mode, const char* traceName, u32 result) {
  // The name is looked up only for a line that is written.
  const char* text = nullptr;
  if (mode & kPcscModeCallTrace)
    text = result == SCARD_S_SUCCESS ? "SCARD_S_SUCCESS" : HelperErrorName(result);
  EndCall(mode, traceName, text);
}

template <typename Body>
u32 CLoadPCSC::Run(const char* traceName, const char* impl, Body&& body) {
  const u32 mode = BeginCall(traceName);
  // The body stores the library's result as soon as the library returns,
  // so that a failure in the conversions after it keeps that result.
  u32 result = SCARD_F_INTERNAL_ERROR;
  bool thrown = false;
  PcscImplementation* record = nullptr;
  try {
    record = AcquireImplementation(impl);
    if (record) body(*record, result);
  } catch (...) {
    thrown = true;
  }
  ReleaseImplementation(record);
  if (thrown) OnException(this);
  EndCall(mode, traceName, result);
  return result;
}

// ---- wrappers ----

u32 CLoadPCSC::SCardEstablishContext(const char* impl, PcscDword scope, const void* reserved1,
                                     const void* reserved2, PcscContext* context) {
  return Run("EstablishContext", impl, [&](const PcscImplementation& r, u32& rv) {
    if (auto fn = Entry<FnEstablishContext>(r, kPcscEstablishContext)) {
      rv = Result(fn(scope, reserved1, reserved2, context));
    }
  });
}

u32 CLoadPCSC::SCardReleaseContext(const char* impl, PcscContext context) {
  return Run("ReleaseContext", impl, [&](const PcscImplementation& r, u32& rv) {
    if (auto fn = Entry<FnContext>(r, kPcscReleaseContext)) rv = Result(fn(context));
  });
}

u32 CLoadPCSC::SCardListReaders(const char* impl, PcscContext context, const char* groups, char* readers,
                                PcscDword* length) {
  return Run("ListReaders", impl, [&](const PcscImplementation& r, u32& rv) {
    if (!r.entries[kPcscListReaders]) return;
    const PcscDword capacity = readers && length ? *length : 0;
    if (IsWideEntry(r, kPcscListReaders)) {
      Owned<char16_t> wideGroups;
      if (!WideCopy(groups, &wideGroups)) {
        rv = SCARD_E_NO_MEMORY;
        return;
      }
      auto fn = Entry<FnListReadersW>(r, kPcscListReaders);
      rv = WideListResult(readers, length, [&](char16_t* buffer, PcscDword* units) {
        return rv = Result(fn(context, wideGroups.get(), buffer, units));
      });
    } else {
      rv = Result(Entry<FnListReaders>(r, kPcscListReaders)(context, groups, readers, length));
    }
    if (rv == SCARD_S_SUCCESS) RepairReaderList(readers, length, capacity);
  });
}

u32 CLoadPCSC::SCardGetStatusChange(const char* impl, PcscContext context, PcscDword timeout,
                                    PcscReaderState* states, PcscDword count) {
  return Run("GetStatusChange", impl, [&](const PcscImplementation& r, u32& rv) {
    if (!r.entries[kPcscGetStatusChange]) return;
    if (!IsWideEntry(r, kPcscGetStatusChange)) {
      rv = Result(Entry<FnGetStatusChange>(r, kPcscGetStatusChange)(context, timeout, states, count));
      return;
    }
    if (count > 0 && !states) {
      rv = SCARD_E_INVALID_PARAMETER;
      return;
    }
    WideStates wide(count);
    if (!wide.Fill(states)) {
      rv = SCARD_E_NO_MEMORY;
      return;
    }
    rv = Result(Entry<FnGetStatusChangeW>(r, kPcscGetStatusChange)(context, timeout, wide.entries, count));
    wide.CopyBack(states);
  });
}

u32 CLoadPCSC::SCardConnect(const char* impl, PcscContext context, const char* reader, PcscDword shareMode,
                            PcscDword preferredProtocols, PcscHandle* card, PcscDword* activeProtocol) {
  return Run("Connect", impl, [&](const PcscImplementation& r, u32& rv) {
    if (!r.entries[kPcscConnect]) return;
    if (!IsWideEntry(r, kPcscConnect)) {
      rv = Result(Entry<FnConnect>(r, kPcscConnect)(context, reader, shareMode, preferredProtocols, card,
                                                    activeProtocol));
      return;
    }
    Owned<char16_t> wideReader;
    if (!WideCopy(reader, &wideReader)) {
      rv = SCARD_E_NO_MEMORY;
      return;
    }
    rv = Result(Entry<FnConnectW>(r, kPcscConnect)(context, wideReader.get(), shareMode, preferredProtocols,
                                                   card, activeProtocol));
  });
}

u32 CLoadPCSC::SCardReconnect(const char* impl, PcscHandle card, PcscDword shareMode,
                              PcscDword preferredProtocols, PcscDword initialization,
                              PcscDword* activeProtocol) {
  return Run("Reconnect", impl, [&](const PcscImplementation& r, u32& rv) {
    if (auto fn = Entry<FnReconnect>(r, kPcscReconnect)) {
      rv = Result(fn(card, shareMode, preferredProtocols, initialization, activeProtocol));
    }
  });
}

u32 CLoadPCSC::SCardDisconnect(const char* impl, PcscHandle card, PcscDword disposition) {
  return Run("Disconnect", impl, [&](const PcscImplementation& r, u32& rv) {
    if (auto fn = Entry<FnCardDisposition>(r, kPcscDisconnect)) rv = Result(fn(card, disposition));
  });
}

u32 CLoadPCSC::SCardBeginTransaction(const char* impl, PcscHandle card) {
  return Run("BeginTransaction", impl, [&](const PcscImplementation& r, u32& rv) {
    if (auto fn = Entry<FnCard>(r, kPcscBeginTransaction)) rv = Result(fn(card));
  });
}

u32 CLoadPCSC::SCardEndTransaction(const char* impl, PcscHandle card, PcscDword disposition) {
  return Run("EndTransaction", impl, [&](const PcscImplementation& r, u32& rv) {
    if (auto fn = Entry<FnCardDisposition>(r, kPcscEndTransaction)) rv = Result(fn(card, disposition));
  });
}

u32 CLoadPCSC::SCardStatus(const char* impl, PcscHandle card, char* readerName, PcscDword* nameLength,
                           PcscDword* state, PcscDword* protocol, u8* atr, PcscDword* atrLength) {
  return Run("Status", impl, [&](const PcscImplementation& r, u32& rv) {
    if (!r.entries[kPcscStatus]) return;
    if (!IsWideEntry(r, kPcscStatus)) {
      rv = Result(
          Entry<FnStatus>(r, kPcscStatus)(card, readerName, nameLength, state, protocol, atr, atrLength));
      return;
    }
    auto fn = Entry<FnStatusW>(r, kPcscStatus);
    rv = WideTextResult(readerName, nameLength, [&](char16_t* buffer, PcscDword* units) {
      return rv = Result(fn(card, buffer, units, state, protocol, atr, atrLength));
    });
  });
}

u32 CLoadPCSC::SCardTransmit(const char* impl, PcscHandle card, const PcscIoRequest* sendPci, const u8* send,
                             PcscDword sendLength, PcscIoRequest* receivePci, u8* receive,
                             PcscDword* receiveLength) {
  return Run("Transmit", impl, [&](const PcscImplementation& r, u32& rv) {
    if (auto fn = Entry<FnTransmit>(r, kPcscTransmit)) {
      rv = Result(fn(card, sendPci, send, sendLength, receivePci, receive, receiveLength));
    }
  });
}

u32 CLoadPCSC::SCardGetAttrib(const char* impl, PcscHandle card, PcscDword attribute, u8* buffer,
                              PcscDword* length) {
  return Run("GetAttrib", impl, [&](const PcscImplementation& r, u32& rv) {
    if (auto fn = Entry<FnGetAttrib>(r, kPcscGetAttrib)) rv = Result(fn(card, attribute, buffer, length));
  });
}

u32 CLoadPCSC::SCardControl(const char* impl, PcscHandle card, PcscDword code, const void* in,
                            PcscDword inLength, void* out, PcscDword outSize, PcscDword* returned) {
  return Run("Control", impl, [&](const PcscImplementation& r, u32& rv) {
    if (auto fn = Entry<FnControl>(r, kPcscControl)) {
      rv = Result(fn(card, code, in, inLength, out, outSize, returned));
    }
  });
}

u32 CLoadPCSC::SCardCancel(const char* impl, PcscContext context) {
  return Run("Cancel", impl, [&](const PcscImplementation& r, u32& rv) {
    if (auto fn = Entry<FnContext>(r, kPcscCancel)) rv = Result(fn(context));
  });
}

u32 CLoadPCSC::SCardGetTransmitCount(const char* impl, PcscHandle card, PcscDword* count) {
  return Run("GetTransmitCount", impl, [&](const PcscImplementation& r, u32& rv) {
    if (auto fn = Entry<FnGetTransmitCount>(r, kPcscGetTransmitCount)) rv = Result(fn(card, count));
  });
}

u32 CLoadPCSC::SCardGetReaderDeviceInstanceId(const char* impl, PcscContext context, const char* reader,
                                              char* id, PcscDword* length) {
  return Run("GetReaderDeviceInstanceId", impl, [&](const PcscImplementation& r, u32& rv) {
    if (!r.entries[kPcscGetReaderDeviceInstanceId]) {
      // pcsc-lite has none: the platform's device map stands in for it.
      std::string device;
      if (!impl && length && PlatformReaderDevice(reader, &device)) {
        const PcscDword needed = static_cast<PcscDword>(device.size() + 1);
        if (id && *length < needed) {
          rv = SCARD_E_INSUFFICIENT_BUFFER;
        } else {
          if (id) std::memcpy(id, device.c_str(), needed);
          rv = SCARD_S_SUCCESS;
        }
        *length = needed;
      }
      return;
    }
    if (!IsWideEntry(r, kPcscGetReaderDeviceInstanceId)) {
      rv = Result(Entry<FnDeviceInstanceId>(r, kPcscGetReaderDeviceInstanceId)(context, reader, id, length));
      return;
    }
    Owned<char16_t> wideReader;
    if (!WideCopy(reader, &wideReader)) {
      rv = SCARD_E_NO_MEMORY;
      return;
    }
    auto fn = Entry<FnDeviceInstanceIdW>(r, kPcscGetReaderDeviceInstanceId);
    rv = WideTextResult(id, length, [&](char16_t* buffer, PcscDword* units) {
      return rv = Result(fn(context, wideReader.get(), buffer, units));
    });
  });
}

u32 CLoadPCSC::SCardListCards(const char* impl, PcscContext context, const u8* atr, const GUID* interfaces,
                              PcscDword interfaceCount, char* cards, PcscDword* length) {
  return Run("ListCards", impl, [&](const PcscImplementation& r, u32& rv) {
    if (!r.entries[kPcscListCards]) return;
    if (!IsWideEntry(r, kPcscListCards)) {
      rv = Result(
          Entry<FnListCards>(r, kPcscListCards)(context, atr, interfaces, interfaceCount, cards, length));
      return;
    }
    auto fn = Entry<FnListCardsW>(r, kPcscListCards);
    rv = WideListResult(cards, length, [&](char16_t* buffer, PcscDword* units) {
      return rv = Result(fn(context, atr, interfaces, interfaceCount, buffer, units));
    });
  });
}

OsHandle CLoadPCSC::SCardAccessStartedEvent(const char* impl) {
  const u32 mode = BeginCall("AccessStartedEvent");
  OsHandle event = nullptr;
  bool thrown = false;
  PcscImplementation* record = nullptr;
  try {
    record = AcquireImplementation(impl);
    if (record) {
      if (auto fn = Entry<FnAccessStartedEvent>(*record, kPcscAccessStartedEvent)) event = fn();
    }
  } catch (...) {
    thrown = true;
  }
  ReleaseImplementation(record);
  if (thrown) OnException(this);
  EndCall(mode, "AccessStartedEvent", "DONE");
  return event;
}

void CLoadPCSC::SCardReleaseStartedEvent(const char* impl) {
  const u32 mode = BeginCall("ReleaseStartedEvent");
  bool thrown = false;
  PcscImplementation* record = nullptr;
  try {
    record = AcquireImplementation(impl);
    if (record) {
      if (auto fn = Entry<FnReleaseStartedEvent>(*record, kPcscReleaseStartedEvent)) fn();
    }
  } catch (...) {
    thrown = true;
  }
  ReleaseImplementation(record);
  if (thrown) OnException(this);
  EndCall(mode, "ReleaseStartedEvent", "DONE");
}

// ---- the process-wide object ----

CLoadPCSC& LoadPcsc() {
  static CLoadPCSC loader;
  static const bool registered = (LoadRegister(&loader, kPcscLibraryName, true), true);
  (void)registered;
  return loader;
}
