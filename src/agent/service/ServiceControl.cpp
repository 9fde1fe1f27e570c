// The service host as a process and its control from outside.
#include "agent/service/ServiceControl.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <mutex>
#include <string>
#include <vector>

#include "agent/service/ServiceHooks.h"
#include "agent/service/ServiceHost.h"
#include "agent/service/ServiceMask.h"
#include "agent/service/ServiceNames.h"
#include "agent/Taskbar.h"
#include "core/Command.h"
#include "core/Config.h"
#include "core/EndSession.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/FileUtil.h"
#include "core/HelperProcess.h"
#include "core/HelperRun.h"
#include "core/Monitor.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "core/Encoding.h"
#include "rpc/Serialize.h"
#include "system/LoadSrvMgr.h"
#include "system/LoadUser32.h"
#include "system/LoadWTS.h"
#include "system/OsError.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsIdentity.h"
#include "system/OsModule.h"
#include "system/OsProcess.h"
#include "system/OsThread.h"
#include "system/Registry.h"

namespace {

constexpr u32 kPassMs = 333;
// With kPassMs this limits a stop to about 10 seconds of waiting.
constexpr u32 kStopWaits = 30;
constexpr u32 kLoopService = 1;
constexpr u32 kLoopWindow = 2;
constexpr u32 kLoopStatusFile = 3;
// Stop (1), shutdown (4), power event (0x40), session change (0x80) and preshutdown (0x100). Pause
// and continue (2) is not among them.
constexpr u32 kAcceptedControls = 0x1C5;
constexpr u32 kControlShutdown = 5;
constexpr u32 kControlPause = 2;
constexpr u32 kControlContinue = 3;
constexpr u32 kControlPowerEvent = 13;
constexpr u32 kControlSessionChange = 14;
constexpr u32 kControlPreshutdown = 15;
constexpr u32 kManagerAllAccess = 0xF003F;
constexpr u32 kServiceAllAccess = 0xF01FF;
constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr char kRunKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// The status record that the control handler and the service thread share.
struct StatusRecord {
  WinServiceStatus status{};
  void* handle = nullptr;
};
StatusRecord g_status;
char g_serviceName[256];

// The host is stored before the state, both with release order, so a thread that acquires the new
// state also sees the host that belongs to it.
void SetLoop(u32 state, CServiceHost* host) {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return;
  __atomic_store_n(&ctx->serviceHost, static_cast<void*>(host), __ATOMIC_RELEASE);
  __atomic_store_n(&ctx->serviceLoopState, state, __ATOMIC_RELEASE);
}

// Null without a context and outside the main loop, so events that arrive then carry no host.
CServiceHost* RunningHost() {
  const ProcessContext* ctx = ContextGet();
  return ctx ? static_cast<CServiceHost*>(__atomic_load_n(&ctx->serviceHost, __ATOMIC_ACQUIRE)) : nullptr;
}

// The current reported state; a pending start counts as running.
u32 ReportedState() { return __atomic_load_n(&g_status.status.currentState, __ATOMIC_ACQUIRE); }

std::string ReadFileText(const char* path) {
  u8* data = nullptr;
  const u32 n = HelperReadFile(&data, path);
  std::string text = data ? std::string(reinterpret_cast<char*>(data), n) : std::string();
  std::free(data);
  return text;
}

// Takes decimal digits up to the first line break. The limit of 10 characters keeps the sum far
// inside 64 bits, so the range test below is reliable: "4294967295" passes, "4294967296" does not.
bool ParseProcessId(const std::string& text, u32* processId) {
  if (text.empty() || text.size() > 10) return false;
  u64 value = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r') break;
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<u64>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return false;
  *processId = static_cast<u32>(value);
  return true;
}

// The status file names this process while the loop may run.
bool StatusFileNamesSelf(bool user) {
  u32 id = 0;
  return ServiceReadStatusFile(user, &id) && id == OsGetCurrentProcessId();
}

// The status file is the run flag: the loop goes on while the file holds this process id. It ends
// when ServiceWriteStatusFile puts "0" there or deletes the file, or when another process writes
// its own id.
void StatusFileLoop(bool user, bool debug) {
  char path[kMaxPath];
  if (!ServiceWriteStatusFile(user, false)) return;
  ServiceStatusFilePath(user, path, sizeof path);
  TraceMessage("Service - Set status %s (%s)", "running", path);
  for (u32 pass = 1; StatusFileNamesSelf(user); ++pass) {
    // Every third pass, so about once a second; the stop condition is looked at three times as
    // often.
    if (pass % 3 == 0) MonitorCheck(debug);
    OsSleep(kPassMs);
  }
}

// Reports RUNNING once, then polls the state that ServiceControlHandler sets. STOP_PENDING makes
// ServiceIsRunning false, so a stop is noticed after about a third of a second, or later if a
// monitor check is under way.
void ServiceLoop(bool debug) {
  for (u32 pass = 1;; ++pass) {
    if (pass == 1) ServiceSetStatus(kServiceRunning, 0, 0, 0);
    if (!ServiceIsRunning()) break;
    if (pass % 3 == 0) MonitorCheck(debug);
    OsSleep(kPassMs);
  }
}

intptr_t AgentWindowProcedure(void* window, u32 message, uintptr_t wparam, intptr_t lparam) {
  // Destroying the window is enough to end WindowLoop, see there; no quit message is posted.
  if (message == kWmClose) {
    LoadUser32().DestroyWindow(window);
    return 0;
  }
  return WinUser::DefWindowProcW(window, message, wparam, lparam);
}

// The session names seen by the control handler, kept for the events of a
// session that has just ended.
std::mutex g_sessionNamesLock;
// Created by the first ServiceSessionName call that lists sessions and freed when the main loop
// ends, both under the lock. It may be null at any other time.
std::map<u32, std::string>* g_sessionNames = nullptr;

void FreeSessionNames() {
  std::lock_guard<std::mutex> hold(g_sessionNamesLock);
  delete g_sessionNames;
  g_sessionNames = nullptr;
}

// The notification of a session change (WTSSESSION_NOTIFICATION).
struct SessionNotification {
  u32 size;
  u32 sessionId;
};

constexpr u32 kManagerConnectEnumerate = 0x14;
constexpr u32 kServiceQueryStatus = 4;
constexpr u32 kWaitStepMs = 33;
constexpr u32 kListWaits = 30;

// The result may point into the argument, so the string must outlive it. ServiceWaitRunning keeps
// its name in a local variable for this reason.
const char* OwnName(const std::string& name) {
  return StrCompareNoCase(name.c_str(), "self") == 0 ? ServiceName() : name.c_str();
}

// The ";"-separated names, each up to 255 characters.
std::vector<std::string> SplitNames(const char* names) {
  // "a; self ;;b" gives "a", "self" and "b". Blanks around a name are removed, empty names are
  // skipped, and a name over 255 characters is dropped rather than cut.
  std::vector<std::string> list;
  std::string text = names ? names : "";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(start, end - start);
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty() && name.size() <= 255) list.push_back(name);
    start = end + 1;
  }
  return list;
}

// Without the length test an empty product name would be a prefix of every name, and the start and
// stop lists would accept them all.
bool BeginsWithProduct(const std::string& name) {
  const ProcessContext* ctx = ContextGet();
  const u32 length = ctx ? StrLength(ctx->productName) : 0;
  return length && StrCompareNoCaseN(name.c_str(), ctx->productName, length) == 0;
}

void* CreateAgentWindow(u32 attempts) { return ServiceCreateWindow(AgentWindowProcedure, nullptr, attempts); }

void WindowLoop() {
  void* window = CreateAgentWindow(3);
  if (!window) return;
  CLoadUser32& user32 = LoadUser32();
  WinMessage message{};
  // GetMessageW returns -1 once its window is destroyed, and 0 for a quit message. The test for
  // more than 0 ends the loop in both cases; a test for "not 0" would spin after WM_CLOSE.
  while (user32.GetMessageW(&message, window, 0, 0) > 0) {
    user32.TranslateMessage(&message);
    user32.DispatchMessageW(&message);
  }
  // Still a window only when the loop ended without WM_CLOSE, for example by a quit message.
  if (user32.IsWindow(window)) user32.DestroyWindow(window);
}

// Stops the agent of this session: WM_CLOSE to its window, then a wait
// for its process.
void StopAgentWindow() {
  void* window = ServiceFindWindow(nullptr, false);
  if (!window) return;
  CLoadUser32& user32 = LoadUser32();
  u32 processId = 0;
  WinUser::GetWindowThreadProcessId(window, &processId);
  user32.PostMessageW(window, kWmClose, 0, 0);
  // When the window belongs to this process, waiting would mean waiting for itself to end.
  if (processId == OsGetCurrentProcessId()) return;
  for (u32 i = 0; i < kStopWaits; ++i) {
    // The process is watched rather than the window, because it lives on for a while after its
    // window is gone. The window is the substitute when no process id was found.
    if (processId ? !OsIsProcessRunning(processId) : !user32.IsWindow(window)) break;
    OsSleep(kPassMs);
  }
}

// The host program of the install folder, for starts as a process.
bool HostProgramPath(char* path, u32 size) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !OsGetInstallDirectory(path, size)) return false;
  // The slash is added only when the folder does not already end in one.
  if (path[0] && path[StrLength(path) - 1] != '/') StrAppendBounded(path, size, "/");
  return StrAppendBounded(path, size, ctx->hostProgramName);
}

// The manager's service: opened with full access.
struct OpenedService {
  void* manager = nullptr;
  void* service = nullptr;
  // Closes whatever was opened, so a caller may return at any point, also when OpenService got the
  // manager but not the service. The service handle goes before its manager.
  ~OpenedService() {
    CLoadSrvMgr& srv = LoadSrvMgr();
    if (service) srv.CloseServiceHandle(service);
    if (manager) srv.CloseServiceHandle(manager);
  }
};

bool OpenService(const char* name, OpenedService* opened) {
  CLoadSrvMgr& srv = LoadSrvMgr();
  opened->manager = srv.OpenSCManagerW(nullptr, nullptr, kManagerAllAccess);
  if (!opened->manager) {
    TraceMessage("Service - Failed to open manager %s", OsGetLastErrorText());
    return false;
  }
  opened->service = srv.OpenServiceW(opened->manager, name, kServiceAllAccess);
  if (!opened->service) {
    TraceMessage("Service - Failed to open '%s' %s", name, OsGetLastErrorText());
    return false;
  }
  return true;
}

// Runs the command line of the HKLM "Run" value of the name: a program,
// quoted when it holds blanks, and its arguments.
bool RunRunValue(const char* name) {
  char line[2048];
  u32 length = sizeof line;
  if (RegistryGetString(RegistryParseRoot("HKLM"), kRunKey, name, line, &length) != 0) return false;
  std::string text = line;
  std::string program;
  std::string arguments;
  // A quoted line such as "/opt/my app/host" -service user, with quotes around the path, gives the
  // program /opt/my app/host and the arguments -service user. A missing end quote is refused.
  // Without quotes the first blank ends the program.
  if (!text.empty() && text[0] == '"') {
    const size_t end = text.find('"', 1);
    if (end == std::string::npos) return false;
    program = text.substr(1, end - 1);
    arguments = text.substr(end + 1);
  } else {
    const size_t end = text.find(' ');
    program = text.substr(0, end);
    arguments = end == std::string::npos ? "" : text.substr(end);
  }
  while (!arguments.empty() && arguments[0] == ' ') arguments.erase(0, 1);
  return !program.empty() && OsCreateProcess(program.c_str(), arguments.c_str(), 0, false, false, false, nullptr);
}

// An empty rest matches whatever word is asked for, which is how a bare "start", "stop" or
// "restart" acts on both the system and the user host.
bool ArgumentIs(const char* rest, const char* word) {
  if (!*rest) return true;
  return rest[0] == ' ' && StrCompareNoCaseN(rest + 1, word, StrLength(word)) == 0;
}

u32 RunServiceCommand(void*, const char* line, const char*) { return ServiceCommand(line); }

// Which components run in this process, for the faces' send decision.
[[maybe_unused]] const bool g_registered = [] {
  // These registrations run while the program is loading, so the command and the hooks need no
  // call from elsewhere.
  CommandRegister("-service ", RunServiceCommand);
  CSerialize::SetComponentRunningHook(ServiceIsComponentRunning);
  CSerialize::SetClientComponentHook(ServiceIsClientComponent);
  ServiceRegisterHooks();
  return true;
}();

}  // namespace

// Built on first use and kept in g_serviceName. Without a context the result is empty and nothing
// is kept, so a later call can still succeed. The same holds for a product name too long for the
// buffer.
const char* ServiceName() {
  const ProcessContext* ctx = ContextGet();
  if (!ctx) return "";
  // 8 is the length of " Service"; the strict comparison leaves room for the terminator.
  if (!g_serviceName[0] && StrLength(ctx->productName) + 8 < sizeof g_serviceName) {
    std::snprintf(g_serviceName, sizeof g_serviceName, "%s Service", ctx->productName);
  }
  return g_serviceName;
}

// Makes "<service> - <given> - Window", or "<service> - Window" without a given name. True with an
// empty buffer means that no name could be made, so callers must test the first character as well.
bool ServiceWindowName(const char* given, char* buffer, u32 size) {
  if (!buffer || !size) return false;
  buffer[0] = 0;
  const char* service = ServiceName();
  const u32 givenLength = given ? StrLength(given) + 3 : 0;
  // Up to 243 characters pass here and " - Window" adds 9, so the result of at most 252 fits the
  // 256-element buffers of the callers.
  if (!service[0] || StrLength(service) + givenLength >= 244) return true;
  std::string name = service;
  if (given && *given) name += std::string(" - ") + given;
  name += " - Window";
  if (name.size() >= size) return false;
  StrCopy(buffer, name.c_str());
  return true;
}

bool ServiceStatusFilePath(bool user, char* buffer, u32 size) {
  const ProcessContext* ctx = ContextGet();
  // The user's own state folder: the temporary folder of this system is
  // shared between the users.
  if (!ctx || !OsGetUserDataDirectory(false, buffer, size, true)) return false;
  if (buffer[0] && buffer[StrLength(buffer) - 1] != '/' && !StrAppendBounded(buffer, size, "/")) return false;
  // The context key and the suffix keep the files of the user and the system host apart in the
  // same folder.
  return StrAppendBounded(buffer, size, ctx->key) && StrAppendBounded(buffer, size, user ? "_user.bin" : "_system.bin");
}

// False for a missing file and for contents that are not a process id; the output is then
// unchanged. The stop mark "0" does read successfully, as process id 0.
bool ServiceReadStatusFile(bool user, u32* processId) {
  char path[kMaxPath];
  if (!ServiceStatusFilePath(user, path, sizeof path) || !OsFileExists(path)) return false;
  return ParseProcessId(ReadFileText(path), processId);
}

// Writes this process id to start, or ends the recorded process and removes the file to stop. A
// stop returns true even if the process outlived the wait.
bool ServiceWriteStatusFile(bool user, bool stop) {
  char path[kMaxPath];
  if (!ServiceStatusFilePath(user, path, sizeof path)) return false;
  if (!stop) {
    const std::string text = std::to_string(OsGetCurrentProcessId());
    // The write is atomic because the polling loop takes anything but its own id as a stop: a
    // half-written "1234" read as "12" would end the host.
    return OsWriteFileAtomic(path, reinterpret_cast<const u8*>(text.data()), text.size());
  }
  u32 processId = 0;
  // Id 0 and ended processes need no wait; for them the leftover file is just deleted.
  if (ServiceReadStatusFile(user, &processId) && processId && OsIsProcessRunning(processId)) {
    // StatusFileLoop in the other process sees an id that is not its own and leaves. The file is
    // deleted only after the wait for that process, about 10 seconds at most.
    OsWriteFileAtomic(path, reinterpret_cast<const u8*>("0"), 1);
    for (u32 i = 0; i < kStopWaits && OsIsProcessRunning(processId); ++i) OsSleep(kPassMs);
  }
  OsDeleteFile(path);
  TraceMessage("Service - Set status %s (%s)", "stopped", path);
  return true;
}

bool ServiceRunAsProcess(CConfig* config) {
  CConfig* use = config ? config : GetConfig();
  const bool on = use && use->GetDwordDefault("Service", "RunAsProcess", 0) != 0;
  // Only a configuration fetched here is released, not one passed in.
  if (use && !config) ReleaseConfig(use);
  return on;
}

// Runs one of three loops until the host is told to stop: by status file, by window message or by
// service state. The RunAsProcess setting is asked first, so it overrides the choice between user
// and system.
void ServiceMainLoop(bool user, CServiceHost* host, bool debug) {
  try {
    if (ServiceRunAsProcess(nullptr)) {
      SetLoop(kLoopStatusFile, host);
      StatusFileLoop(user, debug);
    } else if (user) {
      SetLoop(kLoopWindow, host);
      WindowLoop();
    } else {
      SetLoop(kLoopService, host);
      ServiceLoop(debug);
    }
  } catch (...) {
    // The exception ends here so that the loop state and session names below are cleared on this
    // way out too.
    TraceBanner("Service", "EXCEPTION: Internal thrown (will shutdown)");
    OsSleep(999);
  }
  SetLoop(0, nullptr);
  FreeSessionNames();
}

bool ServiceLaunch(bool system, CConfig* config) {
  if (ServiceRunAsProcess(config)) {
    // As a process, the system host is started only by a caller running as system and the user
    // host only by one that is not; the other combination fails without a start.
    if (system != IsRunningAsSystem()) return false;
    char program[kMaxPath];
    if (!HostProgramPath(program, sizeof program)) return false;
    const std::string arguments = system ? "-service system" : "-service user";
    return OsCreateProcess(program, arguments.c_str(), 0, false, false, false, nullptr);
  }
  if (system) {
    (void)ServiceControlSelf(false);
    // True means only that the start was requested, since the outcome of the service call is
    // dropped. ServiceWaitRunning tells whether the service came up.
    return true;
  }
  // An administrator's start does not start the agent.
  if (OsIsAdministrator()) return false;
  // The user agent has no service entry; its command line is the one stored under the service name
  // in the HKLM "Run" key.
  return RunRunValue(ServiceName());
}

void ServiceStopHost(bool system) {
  if (ServiceRunAsProcess(nullptr)) {
    const bool privileged = IsRunningAsSystem() || OsIsAdministrator();
    // A privileged caller stops only the system host this way and any other caller only the user
    // host. A mismatch returns without touching a status file.
    if (system != privileged) return;
    // The argument is turned round because the status file functions ask for "user", not "system".
    ServiceWriteStatusFile(!system, true);
    return;
  }
  if (system) {
    (void)ServiceControlSelf(true);
    return;
  }
  StopAgentWindow();
}

// Starts or stops a service and waits until it reports the wanted state. Already being in that
// state counts as success.
bool ServiceControl(bool stop, const char* name) {
  if (!name || !*name) return false;
  OpenedService opened;
  if (!OpenService(name, &opened)) return false;
  CLoadSrvMgr& srv = LoadSrvMgr();
  const u32 wanted = stop ? kServiceStopped : kServiceRunning;
  WinServiceStatus status{};
  if (!srv.QueryServiceStatus(opened.service, &status)) {
    TraceMessage("Service - Failed to query '%s' %s", name, OsGetLastErrorText());
    return false;
  }
  if (status.currentState == wanted) {
    TraceMessage("Service - Already %s '%s'", stop ? "stopped" : "started", name);
    return true;
  }
  const i32 sent = stop ? srv.ControlService(opened.service, kServiceControlStop, &status)
                        : srv.StartServiceW(opened.service, 0, nullptr);
  if (!sent) {
    TraceMessage("Service - Update '%s' failed %s", name, OsGetLastErrorText());
    return false;
  }
  // 100 waits of 99 ms, about 10 seconds. False after this loop means that the state was not seen
  // in time, although the request itself was accepted.
  for (u32 i = 0; i < 100; ++i) {
    if (srv.QueryServiceStatus(opened.service, &status) && status.currentState == wanted) {
      TraceMessage("Service - %s '%s'", stop ? "Stopped" : "Started", name);
      return true;
    }
    OsSleep(99);
  }
  return false;
}

// Each failure on the way is logged only: the launch at the end is tried regardless and the result
// is always true. A service that already exists makes the creation fail but is still started.
bool ServiceInstall(bool system) {
  if (system) {
    char program[kMaxPath];
    if (HostProgramPath(program, sizeof program)) {
      // The quotes keep a path with blanks together. "-service main" brings the started process
      // through ServiceCommand to the dispatcher and so to ServiceMain.
      const std::string line = std::string("\"") + program + "\" -service main";
      CLoadSrvMgr& srv = LoadSrvMgr();
      void* manager = srv.OpenSCManagerW(nullptr, nullptr, kManagerAllAccess);
      if (!manager) {
        TraceMessage("Service - Failed to open service manager");
      } else {
        // The three numbers are a service in its own process (16), automatic start (2) and normal
        // error handling (1).
        void* service = srv.CreateServiceW(manager, ServiceName(), ServiceName(), kServiceAllAccess, 16, 2, 1,
                                           line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!service) {
          TraceMessage("Service - Failed to install service");
        } else {
          const ProcessContext* ctx = ContextGet();
          // The length counts the terminator as well, hence 1 for an empty text.
          RegistrySetValue(RegistryParseRoot("HKLM"), (std::string(kServicesKey) + ServiceName()).c_str(),
                           "Description", kWinRegSz, ctx ? ctx->productTitle : "",
                           ctx ? StrLength(ctx->productTitle) + 1 : 1);
          srv.CloseServiceHandle(service);
        }
        srv.CloseServiceHandle(manager);
      }
    }
  }
  ServiceLaunch(system, nullptr);
  return true;
}

bool ServiceUninstall() {
  const std::string key = std::string(kServicesKey) + ServiceName();
  if (RegistryKeyExists(RegistryParseRoot("HKLM"), key.c_str())) {
    // The service is stopped first because Windows only marks a running service for deletion and
    // removes it once it has stopped.
    ServiceStopHost(true);
    CLoadSrvMgr& srv = LoadSrvMgr();
    void* manager = srv.OpenSCManagerW(nullptr, nullptr, kManagerAllAccess);
    if (!manager) {
      TraceMessage("Service - Failed to open service manager");
    } else {
      void* service = srv.OpenServiceW(manager, ServiceName(), kServiceAllAccess);
      if (!service) {
        TraceMessage("Service - Failed to open service");
      } else {
        if (!srv.DeleteService(service)) TraceMessage("Service - Failed to delete service");
        srv.CloseServiceHandle(service);
      }
      srv.CloseServiceHandle(manager);
    }
  }
  char value[8];
  u32 length = sizeof value;
  const i32 run = RegistryGetString(RegistryParseRoot("HKLM"), kRunKey, ServiceName(), value, &length);
  // The 8-byte buffer only tests for existence. 234 is ERROR_MORE_DATA: a command line longer than
  // the buffer is reported this way and counts as present, just like a short one that fits.
  if (run == 0 || run == 234) {
    ServiceStopHost(false);
    RegistryDelete(RegistryParseRoot("HKLM"), kRunKey, ServiceName());
  }
  return true;
}

// Waits for a service to report RUNNING; null or "self" means this program's own. It asks only for
// connect, enumerate and query rights, unlike OpenService with its full access.
bool ServiceWaitRunning(const char* name, u32 timeout) {
  const std::string wanted = name ? name : "self";
  const char* service = OwnName(wanted);
  CLoadSrvMgr& srv = LoadSrvMgr();
  void* manager = service[0] ? srv.OpenSCManagerW(nullptr, nullptr, kManagerConnectEnumerate) : nullptr;
  void* opened = nullptr;
  bool running = false;
  for (u32 waited = 0; manager && !running; waited += kWaitStepMs) {
    // Opening is tried again on each pass, so a service that is installed during the wait is still
    // found.
    if (!opened) opened = srv.OpenServiceW(manager, service, kServiceQueryStatus);
    WinServiceStatus status{};
    running = opened && srv.QueryServiceStatus(opened, &status) && status.currentState == kServiceRunning;
    // The state is checked before the time, so a timeout of 0 still gives one look. A timeout of
    // 100 looks at 0, 33, 66, 99 and 132 ms and then gives up.
    if (running || waited >= timeout) break;
    OsSleep(kWaitStepMs);
  }
  if (opened) srv.CloseServiceHandle(opened);
  if (manager) srv.CloseServiceHandle(manager);
  TraceMessage("Service - Wait '%s' running %s", service, running ? "OK" : "FAILED");
  return running;
}

// An administrator starts each name as a service. Anyone else can only run the "Run" value of a
// name that begins with the product name; other names are logged as failed.
void ServiceStartList(const char* names) {
  const bool administrator = OsIsAdministrator();
  for (const std::string& item : SplitNames(names)) {
    const char* name = OwnName(item);
    TraceMessage("Service - Start '%s' ...", name);
    bool done = false;
    if (administrator) {
      done = ServiceControl(false, name);
    } else if (BeginsWithProduct(name)) {
      done = RunRunValue(name);
    }
    TraceMessage("Service - Start '%s' ... %s", name, done ? "OK" : "FAILED");
  }
}

void ServiceStopList(const char* names) {
  CLoadUser32& user32 = LoadUser32();
  // Counted over the whole list, not per name: all windows together get about 3 seconds, and once
  // that is used up the remaining ones receive WM_CLOSE without a wait.
  u32 waits = 0;
  for (const std::string& item : SplitNames(names)) {
    const std::string name = OwnName(item);
    // Windows of other programs are never sent a close message through this list.
    if (!BeginsWithProduct(name)) continue;
    // The bare name is tried as class and title first, then the form with " - Window" that
    // ServiceWindowName produces.
    void* window = user32.FindWindowW(name.c_str(), name.c_str());
    if (!window) {
      const std::string windowName = name + " - Window";
      window = user32.FindWindowW(windowName.c_str(), windowName.c_str());
    }
    if (!window) continue;
    user32.PostMessageW(window, kWmClose, 0, 0);
    while (waits < kListWaits && user32.IsWindow(window)) {
      OsSleep(99);
      ++waits;
    }
  }
}

// Creates the window by which other processes find and stop this one; its name serves as both
// class and title. Null when no name can be made, the name is taken or all attempts fail.
void* ServiceCreateWindow(intptr_t (*procedure)(void*, u32, uintptr_t, intptr_t), const char* given, u32 attempts) {
  char name[256];
  if (!ServiceWindowName(given, name, sizeof name) || !name[0]) return nullptr;
  CLoadUser32& user32 = LoadUser32();
  for (u32 attempt = 0; attempt < attempts; ++attempt) {
    // A window of this name means that another instance is there already, so this ends at once
    // instead of using up the attempts.
    if (user32.FindWindowW(name, name)) {
      TraceMessage("Service - Create window '%s' %s", name, "FAILED");
      return nullptr;
    }
    char16_t className[256];
    Utf8ToWideBuffer(name, className, 256);
    WinWindowClass windowClass{};
    windowClass.procedure = procedure ? procedure : WinUser::DefWindowProcW;
    windowClass.instance = OsGetOwnModule();
    windowClass.className = className;
    // The result is not checked: on a second attempt the class is registered already, and if it is
    // really missing the creation below fails.
    user32.RegisterClassW(&windowClass);
    void* window = user32.CreateWindowExW(0, name, name, 0, 0, 0, 0, 0, nullptr, nullptr, OsGetOwnModule(), nullptr);
    TraceMessage("Service - Create window '%s' %s", name, window ? "OK" : "FAILED");
    if (window) return window;
    // No pause after the last attempt, as nothing follows it.
    if (attempt + 1 < attempts) OsSleep(99);
  }
  return nullptr;
}

void* ServiceFindWindow(const char* given, bool quiet) {
  char name[256];
  if (!ServiceWindowName(given, name, sizeof name) || !name[0]) return nullptr;
  void* window = LoadUser32().FindWindowW(name, name);
  if (!quiet) TraceMessage("Service - Window '%s' is %s", name, window ? "available" : "missing");
  return window;
}

// Returns the window station name of a session, or null. The caller frees it with free(), as
// ServiceControlHandler does.
char* ServiceSessionName(u32 sessionId) {
  CLoadWTS& wts = LoadWTS();
  WtsSessionInfo* sessions = nullptr;
  u32 count = 0;
  std::string found;
  // Held to the end, since the map is both filled and searched below.
  std::lock_guard<std::mutex> hold(g_sessionNamesLock);
  if (wts.WTSEnumerateSessionsW(nullptr, 0, 1, &sessions, &count) && sessions) {
    // If the allocation fails the function still answers from the live list; only the memory of
    // ended sessions is lost.
    if (!g_sessionNames) g_sessionNames = new (std::nothrow) std::map<u32, std::string>;
    for (u32 i = 0; i < count; ++i) {
      if (!sessions[i].winStationName || !sessions[i].winStationName[0]) continue;
      char* name = nullptr;
      WideToUtf8(sessions[i].winStationName, &name);
      if (!name) continue;
      // The name of each listed session is kept, not just the wanted one, so that a later event
      // finds it after that session has left the list.
      if (g_sessionNames) (*g_sessionNames)[sessions[i].sessionId] = name;
      if (sessions[i].sessionId == sessionId) found = name;
      std::free(name);
    }
    wts.WTSFreeMemory(sessions);
  }
  // Reached when the session has ended or could not be listed; the name last seen under its id is
  // used.
  if (found.empty() && g_sessionNames) {
    auto it = g_sessionNames->find(sessionId);
    if (it != g_sessionNames->end()) found = it->second;
  }
  return found.empty() ? nullptr : StrDuplicate(found.c_str());
}

bool ServiceControlSelf(bool stop) { return ServiceControl(stop, ServiceName()); }

// Records the state for this process and reports it to the service manager. Without a handle, as
// when the host was not started by the manager, the result is false but the state is still
// recorded, so ServiceLoop works the same way.
bool ServiceSetStatus(u32 state, u32 exitCode, u32 checkPoint, u32 waitHint) {
  WinServiceStatus& status = g_status.status;
  status.serviceType = 16;
  status.win32ExitCode = exitCode;
  status.checkPoint = checkPoint;
  status.waitHint = waitHint;
  // While starting, the service accepts no controls, so no stop request can arrive before the loop
  // runs.
  status.controlsAccepted = state == kServiceStartPending ? 0 : kAcceptedControls;
  // Stored last and with release order, so a thread that reads the new state also sees the fields
  // set above.
  __atomic_store_n(&status.currentState, state, __ATOMIC_RELEASE);
  const char* name = ServiceStateName(state);
  TraceMessage("Service - Set service status '%s' ...", name);
  const bool done = g_status.handle && LoadSrvMgr().SetServiceStatus(g_status.handle, &status) != 0;
  TraceMessage("Service - Set service status '%s' ... %s", name, done ? "OK" : "FAILED");
  return done;
}

bool ServiceIsRunning() {
  const u32 state = ReportedState();
  return state == kServiceRunning || state == kServiceStartPending;
}

// Runs on the service manager's call and must return soon, so a stop only changes the state here;
// ServiceLoop notices it and the host ends on the service thread.
u32 ServiceControlHandler(u32 control, u32 eventType, void* eventData, void*) {
  TraceMessage("Service - Control '%s' (%u)", ServiceControlName(control), eventType);
  switch (control) {
    case kServiceControlStop:
    case kControlShutdown:
    case kControlPreshutdown: {
      const u32 state = ReportedState();
      // A shutdown can follow a stop. Reporting again would set the check point back to 1 while
      // the reporter in ServiceMain is already counting up.
      if (state == kServiceStopped || state == kServiceStopPending) break;
      HelperWriteMonitorKey("");
      // STOPPED follows once the host has ended; until then the check
      // point rises.
      ServiceSetStatus(kServiceStopPending, 0, 1, 999);
      break;
    }
    case kControlPause:
    case kControlContinue:
    case kServiceControlInterrogate:
      ServiceSetStatus(kServiceRunning, 0, 0, 0);
      break;
    case kControlPowerEvent:
      ServicePowerEvent(RunningHost(), eventType);
      break;
    case kControlSessionChange: {
      const auto* notification = static_cast<const SessionNotification*>(eventData);
      char* name = notification ? ServiceSessionName(notification->sessionId) : nullptr;
      // Without a name, for a session neither listed nor remembered, the event is dropped.
      if (name) ServiceSessionEvent(RunningHost(), eventType, name);
      std::free(name);
      break;
    }
    default:
      break;
  }
  return 0;
}

void ServiceMain(u32, char16_t**) {
  // Clears the record of an earlier run before the handler can touch it.
  g_status = StatusRecord{};
  g_status.status.serviceType = 16;
  // The handle comes first because ServiceSetStatus cannot reach the manager without it.
  g_status.handle = LoadSrvMgr().RegisterServiceCtrlHandlerExW(ServiceName(), ServiceControlHandler, nullptr);
  if (!g_status.handle) {
    TraceMessage("Service - Failed to register service control handler");
    return;
  }
  ServiceSetStatus(kServiceStartPending, 0, 0, 0);
  // The host ends after the loop saw STOP_PENDING; it may take a while to
  // free its components, so the pending report goes on until it has.
  std::atomic<bool> ended{false};
  struct Reporter {
    std::atomic<bool>* ended;
    static u32 Run(void* parameter) {
      auto* self = static_cast<Reporter*>(parameter);
      // Starts at 2 because the control handler reported the pending stop with check point 1. A
      // rising number tells the manager that the stop is making progress.
      for (u32 point = 2; !self->ended->load(); ++point) {
        // About one second between reports, cut into steps of 99 ms so that the join below does
        // not wait long.
        for (u32 i = 0; i < 10 && !self->ended->load(); ++i) OsSleep(99);
        if (!self->ended->load() && ReportedState() == kServiceStopPending) ServiceSetStatus(kServiceStopPending, 0, point, 999);
      }
      return 0;
    }
  } reporter{&ended};
  OsThread* thread = OsThreadCreate(Reporter::Run, &reporter);
  // The host's run is this call: once it returns, the host counts as ended.
  HelperRunCommand("-service system", false);
  ended = true;
  if (thread) {
    // The thread uses "ended" and "reporter" on this stack, so it must finish before the function
    // returns. Joining before the last report also keeps a late STOP_PENDING from following
    // STOPPED.
    OsThreadJoin(thread, 0xFFFFFFFF);
    OsThreadClose(thread);
  }
  ServiceSetStatus(kServiceStopped, 0, 0, 0);
}

// Gives the process's main thread to the service manager, which calls ServiceMain. The call
// returns only after the service has stopped, so the local name buffer lives long enough; it fails
// in a process the manager did not start.
bool ServiceStartDispatcher() {
  char16_t name[256];
  Utf8ToWideBuffer(ServiceName(), name, 256);
  // The empty entry marks the end of the table.
  WinServiceTableEntry table[2] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!LoadSrvMgr().StartServiceCtrlDispatcherW(table)) {
    TraceMessage("Service - Failed to start service");
    return false;
  }
  return true;
}

// Carries out one "-service" command line. Lines with another prefix and unknown words do nothing
// and return 0, so 0 does not prove that something was done.
u32 ServiceCommand(const char* commandLine) {
  if (!commandLine || StrCompareNoCaseN(commandLine, "-service ", 9) != 0) return 0;
  const char* word = commandLine + 9;
  // Compares a prefix without regard to case. A match also proves that the text has that many
  // characters, so word[length] may be read afterwards, but not before.
  const auto is = [word](const char* name, u32 length) { return StrCompareNoCaseN(word, name, length) == 0; };
  // Three letters are enough, so "sys" and "system" both run the system host.
  if (is("sys", 3)) {
    RunService(false, ServiceMainLoop);
  } else if (is("user", 4) && word[4] == 0) {
    RunService(true, ServiceMainLoop);
  } else if (is("main", 4) && word[4] == 0) {
    return ServiceStartDispatcher() ? 0 : kCommandFailed;
  } else if (is("start", 5) && (word[5] == 0 || word[5] == ' ')) {
    const char* rest = word + 5;
    const bool system = ArgumentIs(rest, "system");
    const bool user = ArgumentIs(rest, "user");
    if (system) ServiceLaunch(true, nullptr);
    if (user) ServiceLaunch(false, nullptr);
    // Here the rest is not empty, since an empty one matches both words above; the + 1 steps over
    // the blank, so " a;b" is passed on as "a;b".
    if (!system && !user) ServiceStartList(rest + 1);
  } else if (is("restart", 7) && (word[7] == 0 || word[7] == ' ')) {
    const char* rest = word + 7;
    if (ArgumentIs(rest, "system")) {
      // The stop returns before the launch begins, so the old host has had its waiting time to end
      // before a new one is started.
      ServiceStopHost(true);
      ServiceLaunch(true, nullptr);
    }
    if (ArgumentIs(rest, "user")) {
      ServiceStopHost(false);
      ServiceLaunch(false, nullptr);
    }
  } else if (is("stop", 4) && (word[4] == 0 || word[4] == ' ')) {
    const char* rest = word + 4;
    const bool system = ArgumentIs(rest, "system");
    const bool user = ArgumentIs(rest, "user");
    if (system) ServiceStopHost(true);
    if (user) ServiceStopHost(false);
    if (!system && !user) ServiceStopList(rest + 1);
  } else {
    // The notification-area icon's commands.
    static const struct {
      const char* word;
      u32 command;
    } kTaskbarWords[] = {{"refresh", 2}, {"progress", 20}, {"pause", 16}, {"continue", 17}};
    for (const auto& entry : kTaskbarWords) {
      const u32 length = StrLength(entry.word);
      if (!is(entry.word, length) || word[length] != 0) continue;
      // The icon answers only "progress"; the other words succeed when its
      // window took them.
      const bool reached = ServiceFindWindow("Taskbar", true) != nullptr;
      const bool answered = TaskbarSendCommand(entry.command);
      return (entry.command == 20 ? answered : reached) ? 0 : kCommandFailed;
    }
  }
  return 0;
}
