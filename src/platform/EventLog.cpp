// The event-log stand-in.
#include "platform/EventLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "core/Encoding.h"
#include "core/StringUtil.h"
#include "core/XmlText.h"
#include "platform/Advapi32.h"
#include "platform/PlatformLibrary.h"
#include "platform/PlatformText.h"
#include "system/OsError.h"
#include "system/OsFolder.h"

namespace {

constexpr u32 kErrorInvalidHandle = 6;
constexpr u32 kErrorNotSupported = 50;
constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kErrorOutOfMemory = 14;
constexpr u32 kErrorInsufficientBuffer = 122;
constexpr u32 kErrorInvalidData = 13;
constexpr u32 kRpcServerUnavailable = 1722;
constexpr u32 kErrorEvtInvalidQuery = 15001;
constexpr u32 kErrorEvtChannelNotFound = 15007;
constexpr const char* kClassicChannel = "Application";
constexpr u64 kClassicKeywords = 0x0080000000000000ull;
// The FILETIME value of 1 January 1970: FILETIME counts 100 ns steps from 1601, record times count
// milliseconds from 1970.
constexpr u64 kFileTimeOf1970 = 116444736000000000ull;

// Runs the body of an API function so that no C++ exception reaches a caller that expects a return
// value and a last error. Whatever is thrown is reported as out of memory, together with the given
// failure value.
template <typename R, typename F>
R Guarded(R failure, F&& body) {
  try {
    return body();
  } catch (...) {
    OsSetLastError(kErrorOutOfMemory);
    return failure;
  }
}

// ---- the channel files ----

std::string Escape(const std::string& text) {
  // A tab separates fields and a line feed ends a record, so neither may appear raw in a text. The
  // backslash is escaped as well, or a literal backslash followed by "t" would come back as a tab.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool Unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    // Steps onto the character after the backslash. A backslash at the very end has none, so the
    // text is rejected, as it is for an escape that Escape does not produce.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        *out += '\\';
        break;
      case 't':
        *out += '\t';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

bool ParseNumber(const std::string& text, u64 limit, u64* value) {
  // Twenty digits is the length of the largest u64, so longer text cannot be a plain number in
  // range.
  if (text.empty() || text.size() > 20) return false;
  u64 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    u64 digit = static_cast<u64>(c - '0');
    // Tests before multiplying, so v cannot wrap. With limit 65535 and v 6553, digit 5 passes
    // (65530 / 10 = 6553) and digit 6 fails (65529 / 10 = 6552).
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// Empty fields are kept: n tabs give n + 1 fields. A record with one empty string therefore
// differs from a record with no strings.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

bool ParseLine(const std::string& line, PlatformEventRecord* record) {
  std::vector<std::string> f = SplitTabs(line);
  // Seven fixed fields come first: record number, time, source, type, category, event id, SID.
  // Whatever follows is the event's strings, possibly none. The order must match FormatLine.
  if (f.size() < 7) return false;
  u64 type = 0, category = 0, id = 0;
  if (!ParseNumber(f[0], ~u64{0}, &record->record) || !ParseNumber(f[1], ~u64{0}, &record->timeMs) ||
      !ParseNumber(f[3], 0xFFFF, &type) || !ParseNumber(f[4], 0xFFFF, &category) ||
      !ParseNumber(f[5], 0xFFFFFFFF, &id) || !Unescape(f[2], &record->source)) {
    return false;
  }
  record->type = static_cast<u16>(type);
  record->category = static_cast<u16>(category);
  record->eventId = static_cast<u32>(id);
  // A dash stands for no SID, so the field is not left empty in the file.
  record->sid = f[6] == "-" ? "" : f[6];
  record->strings.clear();
  for (size_t i = 7; i < f.size(); ++i) {
    std::string text;
    if (!Unescape(f[i], &text)) return false;
    record->strings.push_back(std::move(text));
  }
  return true;
}

// The inverse of ParseLine. Source and strings are escaped; the numbers and the SID are written as
// they are, so a SID text must not contain a tab or line feed.
std::string FormatLine(const PlatformEventRecord& r) {
  std::string line = std::to_string(r.record) + "\t" + std::to_string(r.timeMs) + "\t" + Escape(r.source) +
                     "\t" + std::to_string(r.type) + "\t" + std::to_string(r.category) + "\t" +
                     std::to_string(r.eventId) + "\t" + (r.sid.empty() ? "-" : r.sid);
  for (const std::string& text : r.strings) line += "\t" + Escape(text);
  return line + "\n";
}

bool ReadAll(int fd, std::string* content) {
  content->clear();
  // Reads from the start whatever the current position. Moving it does not disturb the writer,
  // whose descriptor is opened with O_APPEND and so writes at the end.
  if (lseek(fd, 0, SEEK_SET) < 0) return false;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) return false;
    if (n == 0) return true;
    content->append(chunk, static_cast<size_t>(n));
  }
}

void ParseContent(const std::string& content, std::vector<PlatformEventRecord>* records) {
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    // A line without its line feed is a write in progress or cut off.
    if (end == std::string::npos) break;
    PlatformEventRecord record;
    // A complete line that does not parse is skipped, and reading goes on with the next, so one
    // damaged record does not hide the later ones.
    if (ParseLine(content.substr(start, end - start), &record)) records->push_back(std::move(record));
    start = end + 1;
  }
}

u64 NowMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole seconds and nanoseconds both become milliseconds: 5 s and 250000000 ns give 5250.
  return static_cast<u64>(now.tv_sec) * 1000 + static_cast<u64>(now.tv_nsec) / 1000000;
}

// ---- handles ----

constexpr u32 kSourceMagic = 0x45565352;        // "EVSR"
// The magic must stay the first member of all four handle structs: EvtClose reads it through a
// plain u32 pointer before it knows which kind it was given.
constexpr u32 kSubscriptionMagic = 0x45565342;  // "EVSB"
constexpr u32 kEventMagic = 0x45564556;         // "EVEV"
constexpr u32 kContextMagic = 0x45564358;       // "EVCX"

struct SourceObject {
  u32 magic = kSourceMagic;
  std::string name;
};

// Holds copies of the channel and the record, so rendering does not depend on the publisher's
// data.
struct EventObject {
  u32 magic = kEventMagic;
  std::string channel;
  PlatformEventRecord record;
};

struct ContextObject {
  u32 magic = kContextMagic;
};

// Owned by shared_ptr, since a delivery in progress and the subscription list may both hold it.
// The raw pointer doubles as the handle given to the caller.
struct SubscriptionObject {
  u32 magic = kSubscriptionMagic;
  std::string channel;
  WinEvtSubscribeCallback callback = nullptr;
  void* context = nullptr;
  // Recursive, because a callback may close its own subscription or write to the same channel, and
  // both lock this again on the same thread.
  std::recursive_mutex delivery;  // held while a callback runs
  bool closed = false;            // under delivery
};

// Lock order: Deliver takes this lock while holding a subscription's delivery lock. Code that
// holds this one must therefore release it before taking a delivery lock, or two threads can block
// each other.
struct HandleState {
  std::mutex lock;
  std::set<void*> handles;  // every live handle of the four kinds
  std::vector<std::shared_ptr<SubscriptionObject>> subscriptions;
};

HandleState& State() {
  // Allocated and not destroyed, so handles can still be used while other static objects are being
  // torn down.
  static HandleState* state = new HandleState;
  return *state;
}

void* AddHandle(void* handle) {
  HandleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.handles.insert(handle);
  return handle;
}

template <typename T>
T* FindHandle(void* handle, u32 magic) {
  HandleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Membership is tested before the object is touched: a pointer not in the set may point to freed
  // memory, and reading its magic would be invalid.
  if (!handle || s.handles.count(handle) == 0) return nullptr;
  T* object = static_cast<T*>(handle);
  return object->magic == magic ? object : nullptr;
}

bool RemoveHandle(void* handle) {
  HandleState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // True for just one caller per handle, which lets PlatformDeregisterEventSource decide who
  // deletes the object.
  return s.handles.erase(handle) == 1;
}

void Deliver(SubscriptionObject& subscription, const std::string& channel,
             const PlatformEventRecord& record) {
  std::lock_guard<std::recursive_mutex> guard(subscription.delivery);
  // Publish works from a snapshot, so a subscription may have been closed since it was picked; its
  // callback must then not run.
  if (subscription.closed) return;
  auto* event = new EventObject{kEventMagic, channel, record};
  // Registered before the callback runs, because EvtRender accepts just those events that are in
  // the handle set.
  AddHandle(event);
  try {
    subscription.callback(kWinEvtSubscribeActionDeliver, subscription.context, event);
  } catch (...) {
    // A callback's exception stays with the subscription.
  }
  // The event handle of a callback lives until the callback returns.
  RemoveHandle(event);
  delete event;
}

void Publish(const std::string& channel, const PlatformEventRecord& record) {
  // The targets are copied under the lock and called after its release. Deliver needs that lock
  // for the event handle, and a callback may subscribe or close. The shared pointers keep a
  // subscription alive if it is closed in between.
  std::vector<std::shared_ptr<SubscriptionObject>> targets;
  {
    HandleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& subscription : s.subscriptions) {
      // Channel names match without regard to case, so a subscriber to "application" gets what is
      // written to "Application".
      if (StrCompareNoCase(subscription->channel.c_str(), channel.c_str()) == 0)
        targets.push_back(subscription);
    }
  }
  for (const auto& subscription : targets) Deliver(*subscription, channel, record);
}

// ---- rendering ----

u16 LevelOf(u16 type) {
  switch (type) {
    case kWinEventLogErrorType:
      return 2;
    case kWinEventLogWarningType:
      return 3;
    case kWinEventLogInformationType:
      return 4;
    // Types other than these three, such as audit events, render as level 0.
    default:
      return 0;
  }
}

std::string HostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends even a name that was
  // cut short.
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// The system properties: the variants, then their strings and the SID.
bool RenderValues(const EventObject& event, u32 size, void* buffer, u32* used, u32* count) {
  std::u16string provider = PlatformToUtf16(event.record.source);
  std::u16string channel = PlatformToUtf16(event.channel);
  std::u16string computer = PlatformToUtf16(HostName());
  std::vector<u8> sid;
  // A SID text that cannot be converted is treated as absent, so the event still renders, without
  // a user.
  if (!event.record.sid.empty() && !PlatformSidFromText(event.record.sid.c_str(), &sid)) sid.clear();
  const u32 head = kWinEvtSystemPropertyCount * sizeof(WinEvtVariant);
  // Size in bytes with the terminator: "Application" has 11 units and takes 24 bytes.
  auto units = [](const std::u16string& s) { return static_cast<u32>((s.size() + 1) * sizeof(char16_t)); };
  u32 need = head + units(provider) + units(channel) + units(computer) + static_cast<u32>(sid.size());
  // The needed size is reported before the buffer is checked, so a caller can ask with a null
  // buffer, allocate, and call again.
  if (used) *used = need;
  if (count) *count = kWinEvtSystemPropertyCount;
  if (!buffer || size < need) {
    OsSetLastError(kErrorInsufficientBuffer);
    return false;
  }
  auto* v = static_cast<WinEvtVariant*>(buffer);
  // Cleared first, so properties that are not filled in below keep a zero type and value.
  std::memset(buffer, 0, head);
  u8* data = static_cast<u8*>(buffer) + head;
  auto putString = [&](WinEvtSystemProperty at, const std::u16string& s) {
    std::memcpy(data, s.c_str(), units(s));
    // The variants point into the caller's own buffer. It has to stay in place while they are
    // used; a byte copy of it would still point to the original.
    v[at].StringVal = reinterpret_cast<const char16_t*>(data);
    v[at].Type = kWinEvtVarTypeString;
    data += units(s);
  };
  putString(kWinEvtSystemProviderName, provider);
  putString(kWinEvtSystemChannel, channel);
  putString(kWinEvtSystemComputer, computer);
  const PlatformEventRecord& r = event.record;
  // The 32-bit id is split in two: 0xC0001234 gives event id 0x1234 here and qualifiers 0xC000 in
  // the next property.
  v[kWinEvtSystemEventID] = {{.UInt16Val = static_cast<u16>(r.eventId & 0xFFFF)}, 0, kWinEvtVarTypeUInt16};
  v[kWinEvtSystemQualifiers] = {{.UInt16Val = static_cast<u16>(r.eventId >> 16)}, 0, kWinEvtVarTypeUInt16};
  v[kWinEvtSystemLevel] = {{.ByteVal = static_cast<u8>(LevelOf(r.type))}, 0, kWinEvtVarTypeByte};
  v[kWinEvtSystemTask] = {{.UInt16Val = r.category}, 0, kWinEvtVarTypeUInt16};
  v[kWinEvtSystemKeywords] = {{.UInt64Val = kClassicKeywords}, 0, kWinEvtVarTypeUInt64};
  // One millisecond is 10000 steps of 100 ns; the offset then moves the origin from 1970 to 1601.
  v[kWinEvtSystemTimeCreated] = {
      {.FileTimeVal = r.timeMs * 10000 + kFileTimeOf1970}, 0, kWinEvtVarTypeFileTime};
  v[kWinEvtSystemEventRecordId] = {{.UInt64Val = r.record}, 0, kWinEvtVarTypeUInt64};
  if (!sid.empty()) {
    // putString has moved data past the three strings, so the SID lands in the last bytes counted
    // in need.
    std::memcpy(data, sid.data(), sid.size());
    v[kWinEvtSystemUserID].SidVal = data;
    v[kWinEvtSystemUserID].Type = kWinEvtVarTypeSid;
  }
  return true;
}

bool RenderXml(const EventObject& event, u32 size, void* buffer, u32* used, u32* count) {
  const PlatformEventRecord& r = event.record;
  std::string xml =
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='" +
      XmlEscape(r.source) + "'/><EventID Qualifiers='" + std::to_string(r.eventId >> 16) + "'>" +
      std::to_string(r.eventId & 0xFFFF) + "</EventID><Level>" + std::to_string(LevelOf(r.type)) +
      "</Level><Task>" + std::to_string(r.category) + "</Task><EventRecordID>" + std::to_string(r.record) +
      "</EventRecordID><Channel>" + XmlEscape(event.channel) + "</Channel><Computer>" +
      XmlEscape(HostName()) + "</Computer>" +
      (r.sid.empty() ? "<Security/>" : "<Security UserID='" + XmlEscape(r.sid) + "'/>") +
      "</System><EventData>";
  // One Data element per string, in the order reported. The text is escaped because it comes from
  // the program that logs and may hold markup characters.
  for (const std::string& text : r.strings) xml += "<Data>" + XmlEscape(text) + "</Data>";
  xml += "</EventData></Event>";
  std::u16string wide = PlatformToUtf16(xml);
  // A size in bytes with the terminator, while wide.size() counts UTF-16 units.
  u32 need = static_cast<u32>((wide.size() + 1) * sizeof(char16_t));
  if (used) *used = need;
  if (count) *count = 0;
  if (!buffer || size < need) {
    OsSetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::memcpy(buffer, wide.c_str(), need);
  return true;
}

// ---- the wevtapi functions ----

WinEvtHandle EvtSubscribe(WinEvtHandle session, OsHandle signalEvent, const char16_t* channelPath,
                          const char16_t* query, WinEvtHandle bookmark, void* context,
                          WinEvtSubscribeCallback callback, u32 flags) {
  return Guarded<WinEvtHandle>(nullptr, [&]() -> WinEvtHandle {
    // Only the local log, the push model and the two start points.
    if (session || bookmark || signalEvent) return OsSetLastError(kErrorNotSupported), nullptr;
    if (!callback ||
        (flags != kWinEvtSubscribeToFutureEvents && flags != kWinEvtSubscribeStartAtOldestRecord)) {
      return OsSetLastError(kErrorInvalidParameter), nullptr;
    }
    std::string filter = PlatformToUtf8(query);
    // An empty query and "*" both mean all events. Any other filter fails openly, so the caller
    // does not receive events it meant to exclude.
    if (!filter.empty() && filter != "*") return OsSetLastError(kErrorEvtInvalidQuery), nullptr;
    std::string channel = PlatformToUtf8(channelPath);
    std::string path;
    // The path itself is not used here; building it is the test of whether the channel name is
    // acceptable.
    if (!PlatformEventLogPath(channel.c_str(), &path))
      return OsSetLastError(kErrorEvtChannelNotFound), nullptr;
    auto subscription = std::make_shared<SubscriptionObject>();
    subscription->channel = channel;
    subscription->callback = callback;
    subscription->context = context;
    std::vector<PlatformEventRecord> existing;
    // Old records are loaded just for the oldest-record start. A channel with no file yet reads as
    // an empty list, so it can be subscribed to before its first event.
    if (flags == kWinEvtSubscribeStartAtOldestRecord && !PlatformEventLogRead(channel.c_str(), &existing)) {
      return OsSetLastError(kErrorInvalidData), nullptr;
    }
    {
      HandleState& s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      // The list owns the object; the handle set merely knows its address. EvtClose has to take it
      // out of both.
      s.subscriptions.push_back(subscription);
      s.handles.insert(subscription.get());
    }
    // Stored events are delivered on the calling thread, in file order, before EvtSubscribe
    // returns, so the context must be ready for use at the time of the call.
    for (const PlatformEventRecord& record : existing) Deliver(*subscription, channel, record);
    OsSetLastError(0);
    return subscription.get();
  });
}

i32 EvtClose(WinEvtHandle handle) {
  return Guarded<i32>(0, [&]() -> i32 {
    std::shared_ptr<SubscriptionObject> subscription;
    {
      HandleState& s = State();
      std::lock_guard<std::mutex> guard(s.lock);
      if (!handle || s.handles.count(handle) == 0) return OsSetLastError(kErrorInvalidHandle), 0;
      u32 magic = *static_cast<u32*>(handle);
      // The event of a callback is the subscription's to close.
      if (magic == kEventMagic) return 1;
      s.handles.erase(handle);
      if (magic == kContextMagic) {
        delete static_cast<ContextObject*>(handle);
        return 1;
      }
      auto it = std::find_if(s.subscriptions.begin(), s.subscriptions.end(),
                             [handle](const auto& p) { return p.get() == handle; });
      if (it == s.subscriptions.end()) return OsSetLastError(kErrorInvalidHandle), 0;
      // Takes a reference before the list drops its own, so the object and its mutex outlive the
      // guard below. Being declared outside this block, it is released after that guard.
      subscription = *it;
      s.subscriptions.erase(it);
    }
    // Waits for a callback in flight on another thread.
    std::lock_guard<std::recursive_mutex> guard(subscription->delivery);
    // A Publish that already picked this subscription finds the flag in Deliver and skips the
    // callback. Once EvtClose returns, no new callback starts for it.
    subscription->closed = true;
    return 1;
  });
}

WinEvtHandle EvtCreateRenderContext(u32 pathCount, const char16_t** paths, u32 flags) {
  return Guarded<WinEvtHandle>(nullptr, [&]() -> WinEvtHandle {
    (void)paths;
    // Only the system properties: value paths need an XPath engine.
    if (flags != kWinEvtRenderContextSystem || pathCount != 0)
      return OsSetLastError(kErrorNotSupported), nullptr;
    // The context carries no settings. Its handle merely shows that system properties were asked
    // for, and EvtRender checks that it is live.
    return AddHandle(new ContextObject);
  });
}

i32 EvtRender(WinEvtHandle context, WinEvtHandle fragment, u32 flags, u32 bufferSize, void* buffer, u32* used,
              u32* propertyCount) {
  return Guarded<i32>(0, [&]() -> i32 {
    // Events are live just while their callback runs, so a handle kept for later fails here as
    // invalid.
    auto* event = FindHandle<EventObject>(fragment, kEventMagic);
    if (!event) return OsSetLastError(kErrorInvalidHandle), 0;
    if (flags == kWinEvtRenderEventValues) {
      if (!FindHandle<ContextObject>(context, kContextMagic)) return OsSetLastError(kErrorInvalidHandle), 0;
      return RenderValues(*event, bufferSize, buffer, used, propertyCount) ? 1 : 0;
    }
    // XML rendering takes no context. Passing one ends in the invalid parameter error below.
    if (flags == kWinEvtRenderEventXml && !context) {
      return RenderXml(*event, bufferSize, buffer, used, propertyCount) ? 1 : 0;
    }
    return OsSetLastError(kErrorInvalidParameter), 0;
  });
}

const PlatformFunction kWevtapiFunctions[] = {
    {"EvtSubscribe", PlatformAddress(EvtSubscribe)},
    {"EvtClose", PlatformAddress(EvtClose)},
    {"EvtCreateRenderContext", PlatformAddress(EvtCreateRenderContext)},
    {"EvtRender", PlatformAddress(EvtRender)},
};

}  // namespace

// Turns a channel name into a file path and doubles as the name check. "App/Ops" becomes
// "eventlog/App_Ops.log" under the state root, while a backslash or non-ASCII byte makes the call
// fail.
bool PlatformEventLogPath(const char* channel, std::string* path) {
  if (!channel || !channel[0] || !path) return false;
  std::string file;
  for (const char* p = channel; *p; ++p) {
    char c = *p;
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == ' ';
    if (c == '/')
      c = '_';  // "Provider/Operational"
    else if (!plain)
      return false;
    file += c;
  }
  // A leading dot is refused, which rules out "..", and the length cap leaves room for the
  // extension within usual file name limits.
  if (file[0] == '.' || file.size() > 200) return false;
  char root[kMaxPath];
  if (!OsGetStateRoot(false, root, sizeof root)) return false;
  std::string folder = root;
  if (folder.empty() || folder.back() != '/') folder += '/';
  *path = folder + "eventlog/" + file + ".log";
  return true;
}

bool PlatformEventLogRead(const char* channel, std::vector<PlatformEventRecord>* records) {
  return Guarded(false, [&] {
    if (!records) return false;
    records->clear();
    std::string path;
    if (!PlatformEventLogPath(channel, &path)) return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A channel that was not written to yet has no file; that counts as success with no records.
    // Other open errors fail.
    if (fd < 0) return errno == ENOENT;
    std::string content;
    // The shared lock waits for a writer holding the exclusive one, so a record is not read half
    // written. Closing the descriptor releases it.
    bool ok = flock(fd, LOCK_SH) == 0 && ReadAll(fd, &content);
    close(fd);
    if (ok) ParseContent(content, records);
    return ok;
  });
}

bool PlatformEventLogWrite(const char* channel, PlatformEventRecord* record) {
  return Guarded(false, [&] {
    std::string path;
    if (!record || !PlatformEventLogPath(channel, &path)) return false;
    std::string folder = path.substr(0, path.rfind('/'));
    // Creates one level only, so the state root must exist already. A folder that is already there
    // is fine.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = false;
    // Held from reading the last number to appending the new line. Without it two processes could
    // give out the same record number.
    if (flock(fd, LOCK_EX) == 0) {
      // The next record number follows the last one in the file.
      std::string content;
      if (ReadAll(fd, &content)) {
        std::vector<PlatformEventRecord> existing;
        ParseContent(content, &existing);
        // The first record gets 1. After that it is the last readable number plus one, so a file
        // ending in record 7 continues with 8. The caller's record receives the number.
        record->record = existing.empty() ? 1 : existing.back().record + 1;
        // A time of zero means now; a caller can set another value to keep its own timestamp.
        if (record->timeMs == 0) record->timeMs = NowMs();
        std::string line = FormatLine(*record);
        // A line cut off by a crash must not swallow the new record.
        if (!content.empty() && content.back() != '\n') line = "\n" + line;
        ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      }
    }
    close(fd);
    // Runs after close has released the file lock. A callback that reads or writes this channel
    // opens the file anew, and flock would make that second descriptor wait for the first without
    // end.
    if (ok) Publish(channel, *record);
    return ok;
  });
}

OsHandle PlatformRegisterEventSourceW(const char16_t* server, const char16_t* source) {
  return Guarded<OsHandle>(nullptr, [&]() -> OsHandle {
    // A null or empty server name means the local machine; a remote one is reported as
    // unreachable.
    if (server && server[0]) return OsSetLastError(kRpcServerUnavailable), nullptr;
    std::string name = PlatformToUtf8(source);
    if (name.empty()) return OsSetLastError(kErrorInvalidParameter), nullptr;
    auto* object = new SourceObject;
    object->name = name;
    return AddHandle(object);
  });
}

i32 PlatformDeregisterEventSource(OsHandle source) {
  return Guarded<i32>(0, [&]() -> i32 {
    auto* object = FindHandle<SourceObject>(source, kSourceMagic);
    // Two threads may both find the object, but removal succeeds for one of them, and that one
    // deletes it.
    if (!object || !RemoveHandle(object)) return OsSetLastError(kErrorInvalidHandle), 0;
    delete object;
    return 1;
  });
}

i32 PlatformReportEventW(OsHandle source, u16 type, u16 category, u32 eventId, void* userSid, u16 count,
                         u32 dataSize, const char16_t** strings, void* data) {
  return Guarded<i32>(0, [&]() -> i32 {
    (void)dataSize;
    (void)data;
    auto* object = FindHandle<SourceObject>(source, kSourceMagic);
    if (!object) return OsSetLastError(kErrorInvalidHandle), 0;
    if (count && !strings) return OsSetLastError(kErrorInvalidParameter), 0;
    PlatformEventRecord record;
    record.source = object->name;
    record.type = type;
    record.category = category;
    record.eventId = eventId;
    // The binary SID is stored as text, the form FormatLine writes and RenderValues converts back.
    if (userSid && !PlatformSidToText(userSid, &record.sid)) return OsSetLastError(kErrorInvalidParameter), 0;
    for (u16 i = 0; i < count; ++i) record.strings.push_back(PlatformToUtf8(strings[i]));
    // Events reported this way go to the Application channel whatever the source; the source name
    // is kept in the record and shows up as the provider.
    if (!PlatformEventLogWrite(kClassicChannel, &record)) {
      // Some failures on the write path set no error of their own. This gives the caller a nonzero
      // code in that case and keeps one that is already set.
      if (OsGetLastError() == 0) OsSetLastError(kErrorInvalidData);
      return 0;
    }
    return 1;
  });
}

const PlatformFunction* PlatformWevtapiFunctions(u32* count) {
  if (count) *count = sizeof kWevtapiFunctions / sizeof kWevtapiFunctions[0];
  return kWevtapiFunctions;
}

const PlatformFunction* PlatformEventSourceFunctions(u32* count) {
  // Built on the first call, so it is complete even when asked for during another file's static
  // initialisation.
  static const PlatformFunction kEventSourceFunctions[] = {
      {"RegisterEventSourceW", PlatformAddress(PlatformRegisterEventSourceW)},
      {"DeregisterEventSource", PlatformAddress(PlatformDeregisterEventSource)},
      {"ReportEventW", PlatformAddress(PlatformReportEventW)},
  };
  if (count) *count = sizeof kEventSourceFunctions / sizeof kEventSourceFunctions[0];
  return kEventSourceFunctions;
}
