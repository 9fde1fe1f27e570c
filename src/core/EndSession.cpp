#include "core/EndSession.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/Context.h"
#include "core/Encoding.h"
#include "core/GlobalLockTable.h"
#include "core/StringUtil.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "platform/EventLog.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadEventLog.h"
#include "system/LoadKernel32.h"
#include "system/OsError.h"
#include "system/OsIdentity.h"
#include "system/OsPeer.h"

namespace {

constexpr u32 kPollMs = 99;
// A watch thread notices an empty list within one poll; this bound only
// matters when its subscription hangs in a delivery that never returns.
constexpr u32 kStopWaitMs = 30000;
constexpr u32 kRequestRefused = 6;
constexpr u32 kNotifyForThisSession = 0;
constexpr size_t kMaxEntryLength = 255;
constexpr u32 kSidTextSize = 192;

// ---- registered services ----

struct Registered {
  std::mutex guard;
  EndSessionServices services;
  SessionNotificationFunctions notification;
};

Registered& Registry() {
  static Registered* registered = new Registered;
  return *registered;
}

EndSessionServices CurrentServices() {
  Registered& r = Registry();
  std::lock_guard<std::mutex> hold(r.guard);
  return r.services;
}

SessionNotificationFunctions CurrentNotification() {
  Registered& r = Registry();
  std::lock_guard<std::mutex> hold(r.guard);
  return r.notification;
}

bool WatchHasAbortAction() {
  EndSessionServices services = CurrentServices();
  try {
    return services.WatchHasSessionAction && services.WatchHasSessionAction(kSessionAbortEnd);
  } catch (...) {
    return false;
  }
}

void RaiseAbortEnd(const char* winStation) {
  EndSessionServices services = CurrentServices();
  if (!services.ServiceSessionEvent) return;
  try {
    services.ServiceSessionEvent(services.host, kSessionAbortEnd, winStation);
  } catch (...) {
    // The host's trouble must not end the event-log delivery.
  }
}

// ---- the item list and the watch thread's handle (lock 26) ----

// A thread that saw the list empty after a newer one was started; it
// releases its handle itself when it ends.
struct RetiredThread {
  u64 generation;
  OsThread* handle;
};

struct WatchState {
  EndSessionItem* items = nullptr;
  OsThread* thread = nullptr;  // the newest watch thread
  u64 generation = 0;          // of that thread; 0 is never a thread's
  bool watching = false;       // that thread has not yet seen the list empty
  std::vector<RetiredThread> retired;
};

// Kept for the life of the process: a watch thread may still be finishing
// while the process exits.
WatchState& State() {
  static WatchState* state = new WatchState;
  return *state;
}

class ListLock {
 public:
  ListLock() : held_(LockByIndex(kEndSessionLockIndex)) {}
  ~ListLock() {
    if (held_) UnlockByIndex(kEndSessionLockIndex);
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

bool Missing(const char* text) { return !text || !text[0]; }

bool Matches(const EndSessionItem* item, const char* winStation, const char* user) {
  return (!winStation || std::strcmp(item->winStation, winStation) == 0) &&
         (!user || std::strcmp(item->user, user) == 0);
}

void FreeItemMemory(EndSessionItem* item) {
  std::free(item->winStation);
  std::free(item->user);
  std::free(item);
}

EndSessionItem* NewItem(const char* winStation, const char* user) {
  auto* item = static_cast<EndSessionItem*>(std::calloc(1, sizeof(EndSessionItem)));
  if (!item) return nullptr;
  item->winStation = StrDuplicate(winStation);
  item->user = StrDuplicate(user);
  if (!item->winStation || !item->user) {
    FreeItemMemory(item);
    return nullptr;
  }
  return item;
}

// Unlinks every item that matches; the caller frees them outside the lock.
EndSessionItem* TakeAllLocked(const char* winStation, const char* user) {
  EndSessionItem* taken = nullptr;
  EndSessionItem** tail = &taken;
  for (EndSessionItem** link = &State().items; *link;) {
    EndSessionItem* item = *link;
    if (!Matches(item, winStation, user)) {
      link = &item->next;
      continue;
    }
    *link = item->next;
    item->next = nullptr;
    *tail = item;
    tail = &item->next;
  }
  return taken;
}

void FreeChain(EndSessionItem* chain) {
  while (chain) {
    EndSessionItem* next = chain->next;
    EndSessionAbortFree(chain);
    chain = next;
  }
}

bool AddLocked(const char* winStation, const char* user) {
  WatchState& s = State();
  for (EndSessionItem* item = s.items; item; item = item->next) {
    if (std::strcmp(item->winStation, winStation) == 0 && std::strcmp(item->user, user) == 0) {
      TraceMessage("Helper - End session abort item added '%s' '%s'", winStation, user);
      return true;
    }
  }
  char* list = HelperGetEndSessionAbortList();
  const bool enabled = list != nullptr;
  std::free(list);
  if (!enabled || !WatchHasAbortAction()) return false;
  EndSessionItem* item = NewItem(winStation, user);
  if (!item) return false;
  item->next = s.items;
  s.items = item;
  TraceMessage("Helper - End session abort item added '%s' '%s'", winStation, user);
  return true;
}

u32 WatchThread(void* parameter);

void StartWatchLocked() {
  WatchState& s = State();
  if (s.watching) return;
  if (s.thread) {
    // The old thread is on its way out; it gives its handle back itself.
    try {
      s.retired.push_back({s.generation, s.thread});
    } catch (...) {
      ThreadClose(s.thread);
    }
    s.thread = nullptr;
  }
  const u64 generation = s.generation + 1;
  s.generation = generation;
  s.thread = StartThread(WatchThread, reinterpret_cast<void*>(static_cast<std::uintptr_t>(generation)));
  s.watching = s.thread != nullptr;
}

// Adds the item and makes sure a watch thread runs; true when listed.
bool StartItem(const char* winStation, const char* user) {
  if (Missing(winStation) || Missing(user)) return false;
  ListLock lock;
  if (!lock.held() || !AddLocked(winStation, user)) return false;
  StartWatchLocked();
  return true;
}

// True when the watch of that generation (0: a scan) should end. A watch
// thread that sees the list empty stops counting as the watcher in the
// same step, so that an item added a moment later starts a new thread.
bool WatchShouldEnd(u64 generation) {
  if (ThreadShouldStop()) return true;
  ListLock lock;
  if (!lock.held()) return true;
  WatchState& s = State();
  if (s.items) return false;
  if (generation != 0 && generation == s.generation) s.watching = false;
  return true;
}

void WatchEnded(u64 generation) {
  ListLock lock;
  if (!lock.held()) return;
  WatchState& s = State();
  if (generation == s.generation) {
    if (s.thread) ThreadClose(s.thread);
    s.thread = nullptr;
    s.watching = false;
    return;
  }
  for (auto it = s.retired.begin(); it != s.retired.end(); ++it) {
    if (it->generation == generation) {
      ThreadClose(it->handle);
      s.retired.erase(it);
      return;
    }
  }
}

bool WatchGone() {
  ListLock lock;
  if (!lock.held()) return true;
  const WatchState& s = State();
  return !s.thread && s.retired.empty();
}

// ---- the System log ----

// The properties of a delivered event that decide whether it reports an
// aborted end of session.
struct AbortEventFacts {
  u32 level = 0;
  u32 eventId = 0;
  u32 qualifiers = 0;
  std::string provider;
  const void* sid = nullptr;
};

class RenderContext {
 public:
  RenderContext()
      : handle_(LoadEventViewer().EvtCreateRenderContext(0, nullptr, kWinEvtRenderContextSystem)) {}
  ~RenderContext() {
    if (handle_) LoadEventViewer().EvtClose(handle_);
  }
  RenderContext(const RenderContext&) = delete;
  RenderContext& operator=(const RenderContext&) = delete;
  WinEvtHandle get() const { return handle_; }

 private:
  WinEvtHandle handle_;
};

// The system properties of the event; false when they cannot be rendered.
bool RenderSystem(WinEvtHandle context, WinEvtHandle event, std::vector<u64>* storage) {
  CLoadEventViewer& viewer = LoadEventViewer();
  u32 used = 0;
  u32 count = 0;
  viewer.EvtRender(context, event, kWinEvtRenderEventValues, 0, nullptr, &used, &count);
  if (used < kWinEvtSystemPropertyCount * sizeof(WinEvtVariant)) return false;
  storage->assign((used + sizeof(u64) - 1) / sizeof(u64), 0);
  const u32 size = static_cast<u32>(storage->size() * sizeof(u64));
  return viewer.EvtRender(context, event, kWinEvtRenderEventValues, size, storage->data(), &used, &count) &&
         count >= kWinEvtSystemPropertyCount;
}

bool ReadFacts(const WinEvtVariant* v, AbortEventFacts* facts) {
  const WinEvtVariant& provider = v[kWinEvtSystemProviderName];
  const WinEvtVariant& id = v[kWinEvtSystemEventID];
  const WinEvtVariant& qualifiers = v[kWinEvtSystemQualifiers];
  const WinEvtVariant& level = v[kWinEvtSystemLevel];
  const WinEvtVariant& user = v[kWinEvtSystemUserID];
  if (provider.Type != kWinEvtVarTypeString || !provider.StringVal || id.Type != kWinEvtVarTypeUInt16 ||
      qualifiers.Type != kWinEvtVarTypeUInt16 || level.Type != kWinEvtVarTypeByte ||
      user.Type != kWinEvtVarTypeSid || !user.SidVal) {
    return false;
  }
  char* name = nullptr;
  WideToUtf8(provider.StringVal, &name);
  if (name) facts->provider = name;
  std::free(name);
  facts->eventId = id.UInt16Val;
  facts->qualifiers = qualifiers.UInt16Val;
  facts->level = level.ByteVal;
  facts->sid = user.SidVal;
  return !facts->provider.empty();
}

// New UTF-8 text of the SID, or null.
char* SidText(const void* sid) {
  char16_t* wide = nullptr;
  if (!LoadAdvapi32().ConvertSidToStringSidW(sid, &wide) || !wide) return nullptr;
  char* text = nullptr;
  WideToUtf8(wide, &text);
  LoadKernel32().LocalFree(wide);
  if (text && !text[0]) {
    std::free(text);
    text = nullptr;
  }
  return text;
}

void HandleEvent(WinEvtHandle event) {
  RenderContext context;
  if (!context.get()) return;
  std::vector<u64> storage;
  if (!RenderSystem(context.get(), event, &storage)) return;
  AbortEventFacts facts;
  if (!ReadFacts(reinterpret_cast<const WinEvtVariant*>(storage.data()), &facts)) return;
  if (!HelperIsEndSessionAbortEvent(facts.level, facts.eventId, facts.qualifiers, facts.provider.c_str()))
    return;
  char* user = SidText(facts.sid);
  if (!user) return;
  EndSessionAborted(user);
  std::free(user);
}

u32 EventCallback(u32 action, void* /*context*/, WinEvtHandle event) {
  if (action != kWinEvtSubscribeActionDeliver) return 0;
  try {
    HandleEvent(event);
  } catch (...) {
    // Nothing may reach the event log's delivery.
  }
  return 0;
}

// Subscribes to the System log and keeps the subscription while the watch
// should go on ("subscribe" for the watch thread, "scan" for a scan).
void WatchSystemLog(u32 flags, const char* kind, u64 generation) {
  CLoadEventViewer& viewer = LoadEventViewer();
  WinEvtHandle subscription =
      viewer.EvtSubscribe(nullptr, nullptr, u"System", nullptr, nullptr, nullptr, EventCallback, flags);
  if (!subscription) {
    TraceMessage("Helper - Event viewer %s reports failed %s", kind, OsGetErrorText(OsGetLastError()));
    return;
  }
  TraceMessage("Helper - Event viewer %s reports started", kind);
  while (!WatchShouldEnd(generation)) OsSleep(kPollMs);
  viewer.EvtClose(subscription);
  TraceMessage("Helper - Event viewer %s reports stopped", kind);
}

u32 WatchThread(void* parameter) {
  const u64 generation = static_cast<u64>(reinterpret_cast<std::uintptr_t>(parameter));
  try {
    WatchSystemLog(kWinEvtSubscribeToFutureEvents, "subscribe", generation);
  } catch (...) {
    // The handle must be given back whatever happened.
  }
  WatchEnded(generation);
  return 0;
}

// ---- the match list ----

bool ParseDecimal(std::string_view text, u32* value) {
  if (text.empty() || text.size() > 10) return false;
  u64 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<u64>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *value = static_cast<u32>(v);
  return true;
}

// "level event-id qualifiers", single blanks.
bool ParseItem(std::string_view item, u32 numbers[3]) {
  for (int i = 0; i < 3; ++i) {
    const size_t blank = i < 2 ? item.find(' ') : std::string_view::npos;
    if (i < 2 && blank == std::string_view::npos) return false;
    if (!ParseDecimal(item.substr(0, blank), &numbers[i])) return false;
    item = blank == std::string_view::npos ? std::string_view() : item.substr(blank + 1);
  }
  return true;
}

bool EntryMatches(std::string_view entry, const u32 wanted[3], const char* provider) {
  if (entry.size() > kMaxEntryLength) return false;
  const size_t colon = entry.find(':');
  if (colon == std::string_view::npos || entry.substr(0, colon) != provider) return false;
  std::string_view items = entry.substr(colon + 1);
  for (;;) {
    const size_t comma = items.find(',');
    u32 numbers[3];
    if (ParseItem(items.substr(0, comma), numbers) && numbers[0] == wanted[0] && numbers[1] == wanted[1] &&
        numbers[2] == wanted[2]) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    items.remove_prefix(comma + 1);
  }
}

// ---- requests ----

std::vector<std::string> SplitWords(const char* text) {
  std::vector<std::string> words;
  std::string_view rest(text);
  for (;;) {
    const size_t blank = rest.find(' ');
    words.emplace_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) return words;
    rest.remove_prefix(blank + 1);
  }
}

bool IsPeersUser(const OsPeerIdentity& peer, const std::string& user) {
  char sid[kSidTextSize];
  u32 size = sizeof sid;
  return peer.account[0] && OsGetAccountSid(peer.account, reinterpret_cast<u8*>(sid), &size, true) &&
         user == sid;
}

bool MayNameUser(const OsPeerIdentity& peer, const std::vector<std::string>& words) {
  return peer.administrator || (OsPeerOwnsSession(&peer, words[1].c_str()) && IsPeersUser(peer, words[2]));
}

bool MayNameSession(const OsPeerIdentity& peer, const std::vector<std::string>& words) {
  return OsPeerOwnsSession(&peer, words[1].c_str());
}

bool MayStopAll(const OsPeerIdentity& peer, const std::vector<std::string>&) { return peer.administrator; }

u32 RunStart(const std::vector<std::string>& w) { return EndSessionAbortStart(w[1].c_str(), w[2].c_str()); }
u32 RunStop(const std::vector<std::string>& w) { return EndSessionAbortStop(w[1].c_str()); }
u32 RunStopAll(const std::vector<std::string>&) { return EndSessionAbortStopAll(); }
u32 RunScan(const std::vector<std::string>& w) { return EndSessionAbortScan(w[1].c_str(), w[2].c_str()); }

struct RequestForm {
  const char* command;
  size_t words;  // the command word included
  bool (*allowed)(const OsPeerIdentity& peer, const std::vector<std::string>& words);
  u32 (*run)(const std::vector<std::string>& words);
};

const RequestForm kRequests[] = {
    {"start", 3, MayNameUser, RunStart},
    {"stop", 2, MayNameSession, RunStop},
    {"stop-all", 1, MayStopAll, RunStopAll},
    {"scan", 3, MayNameUser, RunScan},
};

u32 RunRequest(const OsPeerIdentity& peer, const char* request) {
  const std::vector<std::string> words = SplitWords(request);
  for (const RequestForm& form : kRequests) {
    if (words[0] != form.command) continue;
    if (words.size() != form.words) return kRequestRefused;
    for (const std::string& word : words) {
      if (word.empty()) return kRequestRefused;
    }
    if (!form.allowed(peer, words)) {
      TraceMessage("Helper - End session request '%s' of process %u refused", form.command, peer.processId);
      return kRequestRefused;
    }
    return form.run(words);
  }
  return kRequestRefused;
}

}  // namespace

void EndSessionRegisterServices(const EndSessionServices* services) {
  Registered& r = Registry();
  std::lock_guard<std::mutex> hold(r.guard);
  r.services = services ? *services : EndSessionServices{};
}

void SessionNotificationRegister(const SessionNotificationFunctions* functions) {
  Registered& r = Registry();
  std::lock_guard<std::mutex> hold(r.guard);
  r.notification = functions ? *functions : SessionNotificationFunctions{};
}

u32 HelperEndSessionRequest(const char* request, char** reply) {
  if (reply) *reply = nullptr;
  OsPeerIdentity self;
  if (!OsGetSelfIdentity(&self)) return kRequestRefused;
  return HelperEndSessionRequestFrom(&self, request, nullptr);
}

u32 HelperEndSessionRequestFrom(const OsPeerIdentity* peer, const char* request, char** reply) {
  if (reply) *reply = nullptr;
  if (!peer || !request) return kRequestRefused;
  try {
    return RunRequest(*peer, request);
  } catch (...) {
    return kRequestRefused;
  }
}

bool EndSessionAbortAdd(const char* winStation, const char* user) {
  if (Missing(winStation) || Missing(user)) return false;
  try {
    ListLock lock;
    return lock.held() && AddLocked(winStation, user);
  } catch (...) {
    return false;
  }
}

EndSessionItem* EndSessionAbortTake(const char* winStation, const char* user) {
  ListLock lock;
  if (!lock.held()) return nullptr;
  for (EndSessionItem** link = &State().items; *link; link = &(*link)->next) {
    EndSessionItem* item = *link;
    if (Matches(item, winStation, user)) {
      *link = item->next;
      item->next = nullptr;
      return item;
    }
  }
  return nullptr;
}

void EndSessionAbortFree(EndSessionItem* item) {
  if (!item) return;
  TraceMessage("Helper - End session abort item removed '%s' '%s'", item->winStation, item->user);
  FreeItemMemory(item);
}

u32 EndSessionAbortStart(const char* winStation, const char* user) {
  try {
    StartItem(winStation, user);
  } catch (...) {
  }
  return 0;
}

u32 EndSessionAbortScan(const char* winStation, const char* user) {
  try {
    // Without an item of its own the scan would wait for other users'.
    if (StartItem(winStation, user)) WatchSystemLog(kWinEvtSubscribeStartAtOldestRecord, "scan", 0);
  } catch (...) {
  }
  return 0;
}

u32 EndSessionAbortStop(const char* winStation) {
  if (!winStation) return 0;
  EndSessionItem* taken = nullptr;
  {
    ListLock lock;
    if (!lock.held()) return 0;
    taken = TakeAllLocked(winStation, nullptr);
  }
  FreeChain(taken);
  return 0;
}

u32 EndSessionAbortStopAll() {
  EndSessionItem* taken = nullptr;
  {
    ListLock lock;
    if (!lock.held()) return 0;
    taken = State().items;
    State().items = nullptr;
  }
  FreeChain(taken);
  for (u32 waited = 0; !WatchGone() && waited < kStopWaitMs; waited += kPollMs) OsSleep(kPollMs);
  return 0;
}

char* HelperGetEndSessionAbortList() {
  const ProcessContext* ctx = ContextGet();
  const char* list =
      ctx && ctx->settings.endSessionAbort ? ctx->settings.endSessionAbort : kEndSessionAbortDefault;
  if (std::strcmp(list, "none") == 0) return nullptr;
  return StrDuplicate(list);
}

bool HelperIsEndSessionAbortEvent(u32 level, u32 eventId, u32 qualifiers, const char* provider) {
  TraceMessage("Helper - Event viewer report '%s' %u %u %u", provider, level, eventId, qualifiers);
  if (!provider) return false;
  char* list = HelperGetEndSessionAbortList();
  if (!list) return false;
  const u32 wanted[3] = {level & 0xFF, eventId, qualifiers};
  bool found = false;
  std::string_view rest(list);
  for (;;) {
    const size_t semicolon = rest.find(';');
    if (EntryMatches(rest.substr(0, semicolon), wanted, provider)) {
      found = true;
      break;
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  std::free(list);
  return found;
}

void EndSessionAborted(const char* user) {
  if (!user) return;
  TraceMessage("Helper - End session aborted user '%s'", user);
  // Taken all at once, so that a host that lists the user again while it
  // handles the event cannot keep this loop going.
  EndSessionItem* taken = nullptr;
  {
    ListLock lock;
    if (!lock.held()) return;
    taken = TakeAllLocked(nullptr, user);
  }
  while (taken) {
    EndSessionItem* next = taken->next;
    TraceMessage("Helper - End session aborted desktop '%s'", taken->winStation);
    RaiseAbortEnd(taken->winStation);
    EndSessionAbortFree(taken);
    taken = next;
  }
}

bool HelperSetSessionNotification(OsHandle window, bool on) {
  if (!window) return false;
  const SessionNotificationFunctions f = CurrentNotification();
  i32 done = 0;
  try {
    if (on && f.WTSRegisterSessionNotification) {
      done = f.WTSRegisterSessionNotification(window, kNotifyForThisSession);
    } else if (!on && f.WTSUnRegisterSessionNotification) {
      done = f.WTSUnRegisterSessionNotification(window);
    }
  } catch (...) {
    done = 0;
  }
  if (!done) return false;
  TraceMessage(on ? "System - Session notification enabled" : "System - Session notification disabled");
  return true;
}
