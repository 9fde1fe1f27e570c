#include "core/TraceTarget.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/CallTrace.h"
#include "core/Config.h"
#include "core/ConfigSettings.h"
#include "core/Context.h"
#include "core/ContextKey.h"
#include "core/FileUtil.h"
#include "core/GlobalLockTable.h"
#include "core/PathMacro.h"
#include "core/PathUtil.h"
#include "core/StringUtil.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "system/OsError.h"
#include "system/OsFile.h"
#include "system/OsTime.h"

namespace {

constexpr u32 kTraceLockTimeoutMs = 9999;
constexpr i64 kSizeCheckSeconds = 600;
constexpr u64 kMegabyte = 1048576;
constexpr u32 kDefaultMaxSize = 100;
constexpr u32 kIdleSleepMs = 99;
constexpr u32 kStopStepMs = 33;
constexpr u32 kStopSteps = 100;
constexpr u32 kMaxAddress = 255;
constexpr u32 kMaxDumpBytes = 16777215;

struct TargetState {
  // Guards the texts below; held only to copy them, never across a call.
  std::mutex guard;
  char path[kMaxPath] = {};
  char address[kMaxAddress + 1] = {};
  std::atomic<bool> fileOn{false};
  std::atomic<bool> serviceOn{false};

  std::atomic<u32> maxSize{0};
  std::atomic<i64> nextCheck{0};

  std::atomic<bool> redirectAll{false};
  std::atomic<bool> redirectOnFailure{false};
  std::atomic<u32> blockLimit{10};
  std::atomic<u32> failures{0};

  std::atomic<u32> queueLimit{0};
  std::mutex queueGuard;  // the list is also safe while the trace lock cannot be had
  TraceQueueNode* queue = nullptr;
  u32 queued = 0;
  u32 dropped = 0;
  std::atomic<OsThread*> writer{nullptr};
};

TargetState g_target;

std::atomic<const TraceServiceCalls*> g_serviceCalls{nullptr};

bool TraceServiceReachable() {
  const TraceServiceCalls* calls = g_serviceCalls.load(std::memory_order_acquire);
  return calls && calls->reachable && calls->reachable();
}
bool SendToTraceService(const char* line) {
  const TraceServiceCalls* calls = g_serviceCalls.load(std::memory_order_acquire);
  return calls && calls->send && calls->send(line);
}
void TraceServiceRestartPending() {
  const TraceServiceCalls* calls = g_serviceCalls.load(std::memory_order_acquire);
  if (calls && calls->restartPending) calls->restartPending();
}

std::atomic<TraceDesktopSender> g_desktopSender{nullptr};

// The desktop agent's window takes the line; false without an agent.
bool SendToDesktopAgent(const char* line, u32 length) {
  TraceDesktopSender sender = g_desktopSender.load();
  return sender && sender(line, length);
}

bool HasTarget() { return g_target.fileOn.load() || g_target.serviceOn.load(); }

void StorePath(const std::string& path, const std::string& address) {
  std::lock_guard<std::mutex> guard(g_target.guard);
  StrCopyN(g_target.path, path.c_str(), kMaxPath - 1);
  StrCopyN(g_target.address, address.c_str(), kMaxAddress);
}

std::string CopyPath() {
  std::lock_guard<std::mutex> guard(g_target.guard);
  return g_target.path;
}

TraceQueueNode* Reverse(TraceQueueNode* list) {
  TraceQueueNode* reversed = nullptr;
  while (list) {
    TraceQueueNode* next = list->next;
    list->next = reversed;
    reversed = list;
    list = next;
  }
  return reversed;
}

// Writes the lines oldest first while a target is left; the rest is freed.
void WriteQueued(TraceQueueNode* newestFirst) {
  for (TraceQueueNode* node = Reverse(newestFirst); node;) {
    TraceQueueNode* next = node->next;
    if (HasTarget()) TraceWriteTargets(node->text, node->length);
    std::free(node);
    node = next;
  }
}

void TraceDateLine() {
  char date[128];
  if (!OsFormatDateTime(0, true, date, sizeof date)) date[0] = 0;
  std::string path = CopyPath();
  TraceMessage("Trace - Date %s, '%s'", date, path.c_str());
}

// ---- the sink of the trace front ----

void SinkWriteLine(const char* line, u32 length) {
  CTraceLock lock;
  if (TraceGetCacheSize() > 0) {
    TraceQueueLine(line);
  } else {
    TraceWriteTargets(line, length);
  }
}

void SinkAppendToFile(const char* line, u32 length) {
  char path[kMaxPath];
  if (TraceCopyPath(path, sizeof path)) HelperAppendFile(reinterpret_cast<const u8*>(line), length, path);
}

void SinkEnsureLock() { CreateGlobalLock(kTraceLockIndex, kGlobalLockAnonymous, kTraceLockTimeoutMs); }

constexpr TraceSink kSink = {TraceIsFileOn, TraceIsServiceOn, TraceCheckSize, SinkWriteLine, SinkAppendToFile,
                             SinkEnsureLock};

}  // namespace

void TraceRegisterTargets() { TraceSetSink(&kSink); }

void TraceRegisterServiceCalls(const TraceServiceCalls* calls) {
  g_serviceCalls.store(calls, std::memory_order_release);
}

CTraceLock::CTraceLock() : held_(LockByIndex(kTraceLockIndex)) {}

CTraceLock::~CTraceLock() {
  if (held_) UnlockByIndex(kTraceLockIndex);
}

// ---- the path ----

void TraceSetPath(const char* text) {
  try {
    if (!text || !*text) {
      // The queue is emptied into the old target before that target goes.
      TraceStopQueue();
      StorePath("", "");
      g_target.fileOn.store(false);
      g_target.serviceOn.store(false);
      g_target.failures.store(0);
    } else if (StrLength(text) < kMaxPath) {
      CreateGlobalLock(kTraceLockIndex, kGlobalLockAnonymous, kTraceLockTimeoutMs);
      std::string file;
      std::string address;
      bool service = false;
      if (std::strncmp(text, "server", 6) == 0) {
        const char* comma = std::strchr(text + 6, ',');
        if (comma) file = comma + 1;
        service = TraceServiceReachable();
        if (service && text[6] == ' ') {
          const char* start = text + 7;
          size_t n = comma ? static_cast<size_t>(comma - start) : std::strlen(start);
          if (n >= 1 && n <= kMaxAddress) address.assign(start, n);
        }
      } else {
        file = text;
      }
      if (!file.empty()) {
        char expanded[kMaxPath];
        StrCopyN(expanded, file.c_str(), kMaxPath - 1);
        bool ok = HelperExpandPathEx(expanded, sizeof expanded, false) && TraceIsLogFileName(expanded);
        file = ok ? expanded : "";
      }
      StorePath(file, address);
      g_target.fileOn.store(!file.empty());
      g_target.serviceOn.store(service);
      // A new target starts afresh: no failures counted, size looked at
      // with the next line.
      g_target.failures.store(0);
      g_target.nextCheck.store(0);
    }
    if (HasTarget()) TraceDateLine();
    if (g_target.serviceOn.load()) TraceServiceRestartPending();
  } catch (...) {
  }
}

void TraceReloadPathFrom(CSettingsSource* local, CSettingsSource* shared) {
  if (!local && !shared) return;
  char value[kMaxPath] = {};
  // Read before the trace lock is taken: the configuration takes locks of
  // its own, which are held while it traces.
  if (!(local && local->GetText("Trace", "Path", value, sizeof value)) &&
      !(shared && shared->GetText("Trace", "Path", value, sizeof value))) {
    value[0] = 0;
  }
  if (!value[0] || StrCompareNoCase(value, "none") == 0) {
    CTraceLock lock;
    TraceRotateFile(true);
    value[0] = 0;
  }
  // Applied outside the lock: switching off waits for the writer thread,
  // which needs the lock to finish.
  TraceSetPath(value);
}

void TraceReloadPath() {
  CSettingsSource* local = OpenContextSettings(true);
  CSettingsSource* shared = OpenContextSettings(false);
  TraceReloadPathFrom(local, shared);
  CloseContextSettings(local);
  CloseContextSettings(shared);
}

void TraceDumpData(const char* name, const void* bytes, u32 length) {
  if (!name || !bytes || !DiagnosticMode() || !TraceIsMessageOn() || length >= kMaxDumpBytes) return;
  try {
    std::string path = CopyPath();
    if (path.empty()) return;
    size_t separator = path.find_last_of("/\\");
    std::string folder = separator == std::string::npos ? "" : path.substr(0, separator + 1);
    std::string dump = folder + "~" + ContextGetKey() + ".txt";
    CConfig* config = OpenConfigFile(dump.c_str(), true, false, false);
    if (!config) return;
    config->SetData(name, static_cast<const u8*>(bytes), length);
    ReleaseConfig(config);
  } catch (...) {
  }
}

const char* TraceGetPath() { return g_target.path; }

bool TraceCopyPath(char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  try {
    std::string path = CopyPath();
    if (path.empty() || path.size() >= size) return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
  } catch (...) {
    return false;
  }
}

bool TraceIsFileOn() { return g_target.fileOn.load(std::memory_order_acquire); }

bool TraceIsServiceOn() { return g_target.serviceOn.load(std::memory_order_acquire); }

void TraceClearService() { g_target.serviceOn.store(false); }

const char* TraceGetServiceAddress() { return g_target.address; }

bool TraceIsLogFileName(const char* name) {
  const char* dot = StrFindLastChar(name, '.');
  if (!dot) return false;
  return StrCompareNoCase(dot + 1, "txt") == 0 || StrCompareNoCase(dot + 1, "log") == 0;
}

bool TraceIsPrivateFolder(const char* path) {
  if (!TraceIsLogFileName(path) || StrLength(path) >= kMaxPath) return false;
  char folder[kMaxPath];
  StrCopy(folder, path);
  if (!HelperStripFileName(folder) || !folder[0]) return false;
  OsFileInfo info{};
  if (!OsGetFileInfo(folder, &info) || !info.directory) return false;
  u32 n = StrLength(folder);
  while (n > 1 && (folder[n - 1] == '/' || folder[n - 1] == '\\')) folder[--n] = 0;
  const char* name = HelperGetFileName(folder);
  return StrCompareNoCase(name, ContextGetKey()) == 0 || StrCompareNoCase(name, "temp") == 0 ||
         StrCompareNoCase(name, "tmp") == 0;
}

// ---- size and rotation ----

void TraceRotateFile(bool deleteFile) {
  try {
    std::string path = CopyPath();
    if (path.empty()) return;
    std::string backup = path + ".bak";
    if (OsFileExists(backup.c_str())) HelperDeleteFile(backup.c_str());
    if (deleteFile) {
      HelperDeleteFile(path.c_str());
    } else {
      HelperMoveFile(path.c_str(), backup.c_str());
    }
  } catch (...) {
  }
}

void TraceCheckSize() {
  if (!TraceIsFileOn()) return;
  i64 now = OsGetTime(nullptr);
  i64 next = g_target.nextCheck.load();
  if (now <= next) return;
  // One thread looks; the others go on writing.
  if (!g_target.nextCheck.compare_exchange_strong(next, now + kSizeCheckSeconds)) return;
  try {
    std::string path = CopyPath();
    u64 size = HelperGetFileSize(path.c_str());
    u32 megabytes = g_target.maxSize.load();
    if (megabytes == 0) megabytes = kDefaultMaxSize;
    if (size != 0 && size > megabytes * kMegabyte) TraceRotateFile(false);
  } catch (...) {
  }
}

void TraceSetMaxSize(u32 megabytes) {
  g_target.maxSize.store(megabytes);
  g_target.nextCheck.store(0);
}

void TraceSetCacheSize(u32 lines) {
  u32 old = g_target.queueLimit.exchange(lines);
  // Switching the queue off hands what it holds to the target.
  if (old > 0 && lines == 0) TraceStopQueue();
}

u32 TraceGetCacheSize() { return g_target.queueLimit.load(std::memory_order_acquire); }

void TraceSetRedirectOptions(bool redirectAll, bool redirectOnFailure, u32 blockLimit) {
  g_target.redirectAll.store(redirectAll);
  g_target.redirectOnFailure.store(redirectOnFailure);
  g_target.blockLimit.store(blockLimit);
}

void TraceApplySettings(const ContextTraceSettings& settings) {
  if (settings.hasUseCache) TraceSetCacheSize(settings.useCache);
  if (settings.hasMaxSize) TraceSetMaxSize(settings.maxSize);
  TraceSetTimeOptions(settings.useLocalTime, settings.useDateTime, settings.useProcessName);
  if (settings.hasCall) TraceSetCallMask(settings.call);
  TraceSetIncludeEvent(settings.includeEvent);
  TraceSetRedirectOptions(settings.redirectAll, settings.redirectOnFailure, settings.blockWriteOnFailure);
  TraceSetPath(settings.path);
}

// ---- writing ----

void TraceWriteTargets(const char* line, u32 length) {
  if (!line) return;
  if (TraceIsServiceOn() && SendToTraceService(line)) return;
  if (!TraceIsFileOn()) return;
  if (!g_target.redirectAll.load()) {
    if (TraceAppendToFile(line, length)) return;
    if (!g_target.redirectOnFailure.load()) return;
  }
  if (!SendToDesktopAgent(line, length)) g_target.redirectOnFailure.store(false);
}

void TraceSetDesktopAgentSender(TraceDesktopSender sender) { g_desktopSender.store(sender); }

bool TraceAppendToFile(const char* line, u32 length) {
  try {
    std::string path = CopyPath();
    if (path.empty()) return true;
    u32 limit = g_target.blockLimit.load();
    if (limit != 0 && g_target.failures.load() > limit) return false;
    if (!HelperAppendFile(reinterpret_cast<const u8*>(line), length, path.c_str())) {
      g_target.failures.fetch_add(1);
      return false;
    }
    g_target.failures.store(0);
    return true;
  } catch (...) {
    return false;
  }
}

u32 TraceGetWriteFailures() { return g_target.failures.load(); }

// ---- the queue ----

void TraceQueueLine(const char* line) {
  if (!line || TraceGetCacheSize() == 0 || !HasTarget()) return;
  if (!g_target.writer.load()) {
    OsThread* writer = StartThread(TraceWriterThread, nullptr);
    if (!writer) return;
    g_target.writer.store(writer);
  }
  u32 length = StrLength(line);
  auto* node = static_cast<TraceQueueNode*>(std::malloc(sizeof(TraceQueueNode) + length));
  if (!node) return;
  node->length = length;
  std::memcpy(node->text, line, length + 1);
  try {
    std::lock_guard<std::mutex> guard(g_target.queueGuard);
    if (g_target.queued < TraceGetCacheSize()) {
      node->next = g_target.queue;
      g_target.queue = node;
      ++g_target.queued;
      return;
    }
    ++g_target.dropped;
  } catch (...) {
  }
  std::free(node);
}

TraceQueueNode* TraceTakeQueue(u32* dropped) {
  CTraceLock lock;
  try {
    std::lock_guard<std::mutex> guard(g_target.queueGuard);
    TraceQueueNode* list = g_target.queue;
    if (dropped) *dropped = g_target.dropped;
    g_target.queue = nullptr;
    g_target.queued = 0;
    g_target.dropped = 0;
    return list;
  } catch (...) {
    if (dropped) *dropped = 0;
    return nullptr;
  }
}

void TraceFreeQueue(TraceQueueNode* list) {
  while (list) {
    TraceQueueNode* next = list->next;
    std::free(list);
    list = next;
  }
}

u32 TraceWriterThread(void* /*parameter*/) {
  // Whatever the file helpers might trace while writing is not traced again.
  TraceEnterWrite();
  while (TraceGetCacheSize() > 0 && HasTarget() && !ThreadShouldStop()) {
    u32 dropped = 0;
    TraceQueueNode* list = TraceTakeQueue(&dropped);
    if (!list) {
      OsSleep(kIdleSleepMs);
      continue;
    }
    // Lines once taken are written while a target is left, also when the
    // queue is being switched off meanwhile: none is lost on the way.
    WriteQueued(list);
  }
  {
    CTraceLock lock;
    ThreadClose(g_target.writer.exchange(nullptr));
  }
  TraceLeaveWrite();
  return 0;
}

bool TraceWriterRunning() { return g_target.writer.load() != nullptr; }

void TraceStopQueue() {
  g_target.queueLimit.store(0);
  for (u32 i = 0; i < kStopSteps && g_target.writer.load(); ++i) OsSleep(kStopStepMs);
  if (g_target.writer.load()) return;  // still busy: it keeps what it holds
  // Lines queued after the writer's last look are written here, in order.
  u32 dropped = 0;
  TraceQueueNode* rest = TraceTakeQueue(&dropped);
  if (!rest) return;
  CTraceLock lock;
  WriteQueued(rest);
}
