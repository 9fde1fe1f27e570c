/*
 * Sends trace lines and trace commands of this process to a trace server, and runs that server
 * inside the service or as a separate process. A call passes the gate, takes a use of the one
 * shared client, sends, and gives the use back through CheckResult, which also retires a client
 * whose transport failed. The shared State holds the client under a mutex, while its atomic flags
 * steer the gate and the monitor thread. The monitor lives as long as the stored process id is not
 * zero, so the stop path clears that id before it asks the server to end.
 */
#include "agent/service/ServiceTrace.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "agent/Report.h"
#include "agent/service/ServiceHost.h"
#include "agent/service/ServiceMask.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/GlobalLockTable.h"
#include "core/HelperRunClient.h"
#include "core/Option.h"
#include "core/PathMacro.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "core/TraceTool.h"
#include "rpc/Communication.h"
#include "system/OsError.h"
#include "system/OsFolder.h"
#include "system/OsProcess.h"
#include "system/OsTime.h"
#include "system/OsWindow.h"

namespace {

constexpr u32 kGateLock = 13;
// The one result that CheckResult takes as a failed client. Another nonzero result fails the call
// but keeps the client.
constexpr u32 kTransportFailure = 0x80FFFFFF;
constexpr i64 kRetrySeconds = 600;
constexpr u32 kStartWaitMs = 10000;
constexpr u32 kStepMs = 100;
constexpr u32 kProcessCheckMs = 1000;
constexpr u32 kActivityCheckMs = 10000;
constexpr u32 kSeparateProcess = 1;
constexpr u32 kMonitorThread = 2;
constexpr u32 kMonitorFile = 4;

// A retryTime of 0 means that no wait is pending. The failed flag is set when one use failed while
// others were still out; busy marks a running non-write call, and listening marks a process that
// is itself serving.
struct State {
  std::mutex guard;  // the singleton, its uses, retry time and failure flag
  CServiceTrace* client = nullptr;
  u32 uses = 0;
  i64 retryTime = 0;
  bool failed = false;
  std::atomic<bool> busy{false};
  std::atomic<bool> listening{false};
  std::atomic<u32> separate{0};
  std::atomic<u32> processId{0};
  std::atomic<OsThread*> monitor{nullptr};
};

State& TheState() {
  static State* state = new State;  // used by trace lines until the very end
  return *state;
}

i64 Now() { return OsGetTime(nullptr); }

// A trace line written while this thread sends one would come back here.
thread_local bool t_sending = false;

// The separate process's server: the stop call leaves its transport
// stopping, which ends the listen loop.
class CTraceListener : public CSerializeTrace {
 public:
  bool Serving() {
    // A server without a transport counts as stopped, so the listen loop does not wait on it.
    const u32 state = transport_ ? transport_->GetState() : kCommunicationStopped;
    return state != kCommunicationStopping && state != kCommunicationStopped;
  }
};

struct TraceComponent {
  CSerializeTrace* server = nullptr;
  bool separate = false;
};

void MonitorLine(const std::string& path, const char* message, u32 processId) {
  if (path.empty()) return;
  char time[64] = {};
  TraceFormatTime(time, sizeof time, true);
  char line[256];
  const int n = std::snprintf(line, sizeof line, "%s - %s (%u)\n", time, message, processId);
  if (n <= 0) return;
  // The file is opened and closed for each line, so every line is on record even if the process
  // ends abruptly.
  if (FILE* file = std::fopen(path.c_str(), "ae")) {
    std::fwrite(line, 1, static_cast<size_t>(n), file);
    std::fclose(file);
  }
}

// The file path is settled once at the start; without the monitor file bit it stays empty and
// MonitorLine writes nothing. The thread ends when the process id becomes 0.
u32 MonitorThread(void*) {
  State& state = TheState();
  const std::string path = (state.separate.load() & kMonitorFile) ? TraceMonitorPath() : std::string();
  MonitorLine(path, "Monitor started", state.processId.load());
  u32 sinceProcess = 0;
  u32 sinceActivity = 0;
  // Neither 0 nor 1, so the first answer is recorded whichever state it reports.
  int active = -1;
  while (const u32 processId = state.processId.load()) {
    OsSleep(kStepMs);
    // Time is counted in sleep steps and not by a clock: ten steps of 100 ms make one process
    // check.
    sinceProcess += kStepMs;
    sinceActivity += kStepMs;
    if (sinceProcess >= kProcessCheckMs) {
      sinceProcess = 0;
      // The id is read a second time so that a stop requested during the process check does not
      // lead to a restart.
      if (!OsIsProcessRunning(processId) && state.processId.load()) {
        MonitorLine(path, "Service process dead", processId);
        // On success this stores the new id, which the loop picks up on its next turn. If the
        // program cannot be started, the old id stays and the next check tries again. While
        // state.monitor holds this thread, no second monitor is started.
        const bool restarted = StartTraceService();
        MonitorLine(path, restarted ? "Service restart success" : "Service restart failed",
                    restarted ? state.processId.load() : 0);
      }
    }
    if (sinceActivity >= kActivityCheckMs) {
      sinceActivity = 0;
      bool on = false;
      if (!TraceServiceActive(&on)) {
        MonitorLine(path, "Service not responding", processId);
      } else if (static_cast<int>(on) != active) {
        active = on;
        MonitorLine(path, on ? "Service active" : "Service inactive", processId);
      }
    }
  }
  MonitorLine(path, "Monitor stopped", OsGetCurrentProcessId());
  // The thread takes its own handle out and closes it. The null left behind is what
  // TraceServiceStop waits for.
  if (OsThread* self = state.monitor.exchange(nullptr)) ThreadClose(self);
  return 0;
}

// One gated call with a client; the call takes the client's use.
template <typename Call>
bool GatedCall(bool write, Call call) {
  // A trace line written on this thread during a call is refused here instead of entering the gate
  // again.
  if (t_sending || !TraceServiceLock(write)) return false;
  t_sending = true;
  // Writes respect the retry time, while the other calls force a new attempt even when the last
  // one failed moments ago.
  CServiceTrace* client = GetTraceServiceClient(true, !write);
  // The call gives the use back and may thereby delete the client, so the pointer must not be used
  // after it.
  const bool ok = client && call(client) == 0;
  t_sending = false;
  TraceServiceUnlock(write);
  return ok;
}

// Asks for a client on the same terms as a line write would, and returns the use at once. Nothing
// is sent: having an initialised client is the whole test.
bool Reachable() {
  CServiceTrace* client = nullptr;
  if (t_sending || !TraceServiceLock(true)) return false;
  client = GetTraceServiceClient(true, false);
  if (client) client->Release(false);
  TraceServiceUnlock(true);
  return client != nullptr;
}

bool Send(const char* line) { return TraceServiceWrite(line); }

const TraceServiceCalls kTargetCalls = {Reachable, Send, TraceServiceRestartPending};

void Listen(const char* options) { TraceServiceListen(options); }
void Quit() { TraceServiceStop(); }
const TraceServiceCommands kCommands = {Listen, Quit};

void* Create(CServiceHost* host, CConfig* config) { return ServiceTraceStart(host, config); }

const ServiceComponentCalls kComponentCalls = {Create, nullptr, ServiceTraceFree, nullptr, nullptr, nullptr};

bool RunClientState(bool* on) { return TraceServiceActive(on); }

const HelperRunClient kRunClient = {nullptr,          nullptr,           RunClientState, TraceServiceEnable,
                                    TraceServiceDisable, TraceServiceClear, nullptr};

// The registrations run as a side effect of initialising this constant, before main in a plainly
// linked program.
[[maybe_unused]] const bool g_registered =
    (TraceRegisterServiceCalls(&kTargetCalls), TraceRegisterServiceCommands(&kCommands),
     ServiceRegisterComponent(kComponentTrace, &kComponentCalls), ReportRegisterRunClient(&kRunClient), true);

}  // namespace

// With two uses out and the first failing, uses drops to 1 and the failure is only noted; the
// second release reaches 0, sees the note and destroys the client. A client without a failure is
// kept at 0 uses, ready for the next call.
void CServiceTrace::Release(bool failed) {
  State& state = TheState();
  bool destroy = false;
  {
    std::lock_guard<std::mutex> guard(state.guard);
    if (state.uses) --state.uses;
    if (failed && state.uses) {
      state.failed = true;
      return;
    }
    if (!state.uses && (failed || state.failed)) {
      if (state.client == this) state.client = nullptr;
      // New clients that are not forced are refused until this time, 600 seconds ahead.
      state.retryTime = Now() + kRetrySeconds;
      state.failed = false;
      destroy = true;
    }
  }
  // Done after the mutex is dropped. The mutex is not recursive, and a trace line written while
  // unloading would ask for it again in TraceServiceLock.
  if (destroy) {
    Unload();
    delete this;
  }
}

// Each overridden call below ends here, so one call uses up exactly one use taken from
// GetTraceServiceClient.
void CServiceTrace::CheckResult(u32 result) { Release(result == kTransportFailure); }

u32 CServiceTrace::TraceWrite(const char* line) {
  const u32 result = CSerializeTrace::TraceWrite(line);
  // The object may be gone after this line, which is why the result is kept in a local.
  CheckResult(result);
  return result;
}
u32 CServiceTrace::TraceActive(bool* active) {
  const u32 result = CSerializeTrace::TraceActive(active);
  CheckResult(result);
  return result;
}
u32 CServiceTrace::TraceEnable() {
  const u32 result = CSerializeTrace::TraceEnable();
  CheckResult(result);
  return result;
}
u32 CServiceTrace::TraceDisable() {
  const u32 result = CSerializeTrace::TraceDisable();
  CheckResult(result);
  return result;
}
u32 CServiceTrace::TraceClear() {
  const u32 result = CSerializeTrace::TraceClear();
  CheckResult(result);
  return result;
}
u32 CServiceTrace::TraceCopy(const char* target) {
  const u32 result = CSerializeTrace::TraceCopy(target);
  CheckResult(result);
  return result;
}
u32 CServiceTrace::TraceStop() {
  const u32 result = CSerializeTrace::TraceStop();
  CheckResult(result);
  return result;
}

CServiceTrace* GetTraceServiceClient(bool create, bool force) {
  State& state = TheState();
  {
    std::lock_guard<std::mutex> guard(state.guard);
    if (state.client) {
      ++state.uses;
      return state.client;
    }
    // An existing client is handed out above even when create is false or a retry time is pending;
    // these conditions only hold back the making of a new one.
    if (!create || (!force && state.retryTime && Now() < state.retryTime)) return nullptr;
  }
  // Built without the mutex, so other threads are not held up by the initialisation. The price is
  // that two threads may build one each, which is settled below.
  auto* client = new CServiceTrace;
  const char* address = TraceGetServiceAddress();
  if (address && address[0]) client->SetSendName((std::string("net ") + address).c_str());
  CConfig* config = GetConfig();
  const bool ok = config && client->Initialize(config, false, false);
  if (config) ReleaseConfig(config);
  std::lock_guard<std::mutex> guard(state.guard);
  // A client that failed to initialise starts the retry wait. In either case the new object is
  // dropped, and if another thread has stored its client meanwhile, that one is used.
  if (!ok || state.client) {
    if (!ok) state.retryTime = Now() + kRetrySeconds;
    client->Unload();
    delete client;
    if (!state.client) return nullptr;
    ++state.uses;
    return state.client;
  }
  state.client = client;
  state.uses = 1;
  state.retryTime = 0;
  return client;
}

bool TraceServiceLock(bool write) {
  State& state = TheState();
  // These tests refuse at once instead of waiting for the lock. A running non-write call therefore
  // turns away writes as well.
  if (state.listening.load() || state.busy.load()) return false;
  {
    std::lock_guard<std::mutex> guard(state.guard);
    if (state.failed) return false;
  }
  if (!LockByIndex(kGateLock)) return false;
  if (!write) {
    // Another call may have set busy since the test above; the exchange lets just one of them
    // through.
    if (state.busy.exchange(true)) {
      UnlockByIndex(kGateLock);
      return false;
    }
  }
  return true;
}

// The argument must be the one given to TraceServiceLock. Busy is cleared before the lock is
// released, since the next holder could otherwise find it still set and be refused.
void TraceServiceUnlock(bool write) {
  if (!write) TheState().busy.store(false);
  UnlockByIndex(kGateLock);
}

bool TraceServiceWrite(const char* text) {
  return text && GatedCall(true, [text](CServiceTrace* client) { return client->TraceWrite(text); });
}
bool TraceServiceActive(bool* active) {
  bool on = false;
  const bool ok = GatedCall(false, [&on](CServiceTrace* client) { return client->TraceActive(&on); });
  // After a failed call the caller reads false, never a stale value.
  if (active) *active = ok && on;
  return ok;
}
bool TraceServiceEnable() {
  return GatedCall(false, [](CServiceTrace* client) { return client->TraceEnable(); });
}
bool TraceServiceDisable() {
  return GatedCall(false, [](CServiceTrace* client) { return client->TraceDisable(); });
}
bool TraceServiceClear() {
  return GatedCall(false, [](CServiceTrace* client) { return client->TraceClear(); });
}
bool TraceServiceCopy(const char* path) {
  return path && GatedCall(false, [path](CServiceTrace* client) { return client->TraceCopy(path); });
}

bool TraceServiceStop() {
  State& state = TheState();
  // The monitor has to end before the server does, or it would take the stopped process for a dead
  // one and start it again. The wait below is limited to 10 seconds.
  state.processId.store(0);  // the monitor's stop signal
  for (u32 waited = 0; state.monitor.load() && waited < kStartWaitMs; waited += kStepMs) OsSleep(kStepMs);
  return GatedCall(false, [](CServiceTrace* client) { return client->TraceStop(); });
}

void TraceServiceRelease() {
  State& state = TheState();
  CServiceTrace* client = nullptr;
  {
    std::lock_guard<std::mutex> guard(state.guard);
    client = state.uses ? state.client : nullptr;
  }
  if (client) client->Release(false);
}

void TraceServiceRestartPending() {
  State& state = TheState();
  {
    std::lock_guard<std::mutex> guard(state.guard);
    if (!state.retryTime) return;
    state.retryTime = 0;
  }
  // Called without the mutex, because the lines it writes come back through the gate, which takes
  // it.
  TraceStartup(true);
}

void TraceServiceReset() {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.guard);
  state.retryTime = 0;
  state.failed = false;
}

u32 TraceServiceProcessId() { return TheState().processId.load(); }

std::string TraceMonitorPath() {
  ProcessContext* ctx = ContextGet();
  char folder[kMaxPath] = {};
  if (!ctx || !OsGetTempDirectory(folder, sizeof folder)) return {};
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + ctx->key + "_trace_monitor.txt";
}

// Asks for the trace state until the new process answers, at most 101 times, from 0 to 10000 ms in
// steps of 100. The id is stored before the first try, so it stays set even when no answer comes
// in time.
bool StartTraceService() {
  State& state = TheState();
  char program[kMaxPath] = {};
  if (!HelperFindHostProgram(program, sizeof program)) return false;
  const std::string arguments = "-trace listen -silent -parent " + std::to_string(OsGetCurrentProcessId());
  u32 processId = 0;
  if (!OsCreateProcess(program, arguments.c_str(), 0, false, false, false, &processId)) return false;
  state.processId.store(processId);
  for (u32 waited = 0; waited <= kStartWaitMs; waited += kStepMs) {
    {
      std::lock_guard<std::mutex> guard(state.guard);
      // A failed try in the previous pass sets the retry time again, which would hold back line
      // writes of other threads.
      state.retryTime = 0;
    }
    bool on = false;
    if (TraceServiceActive(&on)) {
      if (!state.monitor.load() && (state.separate.load() & kMonitorThread)) {
        OsThread* thread = StartThread(MonitorThread, nullptr);
        OsThread* none = nullptr;
        // The handle is stored only while the slot is empty; otherwise it is closed here.
        if (thread && !state.monitor.compare_exchange_strong(none, thread)) ThreadClose(thread);
      }
      return true;
    }
    OsSleep(kStepMs);
  }
  return false;
}

void* ServiceTraceStart(CServiceHost*, CConfig* config) {
  State& state = TheState();
  u32 separate = 0;
  if (!config || !config->GetDword("Service Trace", "SeparateProcess", &separate, nullptr)) separate = 0;
  state.separate.store(separate);
  auto* component = new TraceComponent;
  component->separate = (separate & kSeparateProcess) != 0;
  if (component->separate) {
    StartTraceService();
  } else {
    // Keeps this process from acting as a client while its own server is being set up.
    state.listening.store(true);
    auto* server = new CSerializeTrace;
    if (server->Initialize(config, true, false)) {
      component->server = server;
    } else {
      delete server;
    }
    state.listening.store(false);
  }
  // If an earlier client attempt failed, the start-up lines are sent now that a server may be
  // there.
  TraceServiceRestartPending();
  return component;
}

void ServiceTraceFree(void* object) {
  auto* component = static_cast<TraceComponent*>(object);
  if (!component) return;
  if (component->separate) {
    // Also ends the monitor, so the separate process is not started again.
    TraceServiceStop();
  } else if (component->server) {
    component->server->ShutdownTransport();
    component->server->Unload();
    delete component->server;
  }
  delete component;
}

void TraceServiceListen(const char* options) {
  const char* text = options ? options : "";
  const bool silent = HelperHasOption(text, "-silent");
  char address[256] = {};
  char path[260] = {};
  HelperGetOption(text, "-address", address, sizeof address);
  HelperGetOption(text, "-path", path, sizeof path);
  u32 parent = 0;
  // A parent that is missing, invalid or already gone becomes 0, which means that no parent is
  // watched and the loop ends by a stop call or a key.
  if (!HelperGetOptionNumber(text, "-parent", &parent) || parent == 0xFFFFFFFF || !OsIsProcessRunning(parent))
    parent = 0;
  State& state = TheState();
  // Stays set while the server runs, so that this process never sends its own trace lines to
  // itself.
  state.listening.store(true);
  auto* server = new CTraceListener;
  CConfig* config = GetConfig();
  const bool serving = config && server->Listen(config, address, path, !silent);
  u32 pass = 0;
  while (serving && server->Serving()) {
    OsSleep(kStepMs);
    if (parent && !OsIsProcessRunning(parent)) break;
    // The key is polled on every tenth pass, about once a second, while the parent is checked on
    // every pass.
    if (++pass % 10 == 0) {
      const i32 key = OsPollKey();
      if (key == 'x' || key == 'q' || key == 'X' || key == 'Q') break;
    }
  }
  server->ShutdownTransport();
  server->Unload();
  delete server;
  if (config) ReleaseConfig(config);
  state.listening.store(false);
}
