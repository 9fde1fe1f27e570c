// CWrapperProxy as a process of its own: "-proxy process run|stop", the
// announcement of its process id, its window and the start by the "proxy"
// connection word.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Config.h"
#include "core/EndSession.h"
#include "core/HelperRun.h"
#include "core/Proxy.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "faces/WrapperProxy.h"
#include "platform/User32.h"
#include "rpc/Communication.h"
#include "rpc/CommunicationMemory.h"
#include "system/OsConsole.h"
#include "system/OsError.h"
#include "system/OsIdentity.h"
#include "system/OsProcess.h"
#include "system/OsSession.h"
#include "system/OsWindow.h"

namespace {

constexpr u32 kResultOk = 0;
constexpr u32 kResultFailed = 6;
constexpr u32 kAnnouncementSize = 4;
constexpr u32 kStartRetries = 30;
constexpr u32 kStartPauseMs = 99;
constexpr u32 kWindowNameSize = 256;
// Session changes that end a proxy process: its session is no longer the
// one it served.
constexpr u32 kSessionLogon = 5;
constexpr u32 kSessionLogoff = 6;

// "type rest" at the first blank, the rest at the first "," into name and
// protocol.
void SplitArguments(const char* text, std::string* type, std::string* name, std::string* protocol) {
  // Both searches may find nothing. Without a blank, substr(0, npos) gives the whole text as the
  // type and the name stays empty; without a comma the whole rest is the name. For example "a b,c"
  // gives type "a", name "b" and protocol "c", while "a" gives only a type. A null text counts as
  // empty.
  const std::string all = text ? text : "";
  const size_t blank = all.find(' ');
  *type = all.substr(0, blank);
  const std::string rest = blank == std::string::npos ? "" : all.substr(blank + 1);
  const size_t comma = rest.find(',');
  *name = rest.substr(0, comma);
  if (protocol) *protocol = comma == std::string::npos ? "" : rest.substr(comma + 1);
}

bool WriteAnnouncement(SharedArea* area, u32 processId) {
  u8 bytes[kAnnouncementSize];
  // Lowest byte first, whatever the machine's own order: process id 0x1234 is stored as 34 12 00
  // 00. FindRunningProcess puts the bytes together in the same order, so the two must change
  // together. Zero means that no process is announced.
  for (u32 i = 0; i < kAnnouncementSize; ++i) bytes[i] = static_cast<u8>(processId >> (8 * i));
  return SharedAreaAccess(area, true, bytes, kAnnouncementSize);
}

// Turns the end of the session into a close message to the window itself, so that every ending
// takes one path: the message loop in ProcessRun returns and the cleanup after it runs. Handled
// messages still go on to the default procedure.
intptr_t ProxyWindowProc(void* window, u32 message, uintptr_t wparam, intptr_t lparam) {
  if (message == kWmEndSession) {
    TraceMessage("Proxy - End session");
    OsSendWindowMessage(window, kWmClose, 0, 0, true);
  } else if (message == kWmWtsSessionChange) {
    const u32 code = static_cast<u32>(wparam);
    // Codes that OsSessionEventName has no name for are passed over, so a code added to the
    // closing test below must also have a name there.
    if (const char* name = OsSessionEventName(code)) {
      TraceMessage("Proxy - Event '%s'", name);
      if (code == kSessionConsoleDisconnect || code == kSessionRemoteDisconnect || code == kSessionLogon ||
          code == kSessionLogoff)
        OsSendWindowMessage(window, kWmClose, 0, 0, true);
    }
  }
  return OsDefWindowProc(window, message, wparam, lparam);
}

// The relay of the proxy list: the functions the core's proxy requests
// and the tool command call.
void* RelayCreate() { return new (std::nothrow) CWrapperProxy(); }
void RelayDestroy(void* relay) { delete static_cast<CWrapperProxy*>(relay); }
// The relay functions take the object as an untyped pointer, and the cast back holds only for
// pointers that RelayCreate returned. RelayCreate gives null when memory runs out, and the
// functions here other than RelayDestroy must not be called with that null.
bool RelayStart(void* relay, CConfig* config, const char* type, const char* name, const char* extra,
                const char* account, char** reply) {
  return static_cast<CWrapperProxy*>(relay)->Load(config, type, name, extra, account, reply);
}
char* RelayGetReply(void* relay, const char* account, bool) {
  return static_cast<CWrapperProxy*>(relay)->GetResponse(account);
}
char* RelayStatus(void* relay) { return static_cast<CWrapperProxy*>(relay)->StatusText(); }
bool RelayIsDead(void* relay) { return static_cast<CWrapperProxy*>(relay)->IsDead(); }
bool RelayMatches(void* relay, const char* type, const char* name) {
  return static_cast<CWrapperProxy*>(relay)->IsSameConnection(type, name);
}

// The "proxy" connection word's starter: type is the component, name the
// word's argument.
bool StartForConnection(CConfig* config, const char* connection, const char* component, char** reply) {
  // ProxyStart takes the name before the type, the reverse of Load and FindRunningProcess. Both
  // are plain strings, so the compiler would not notice a swap.
  return ProxyStart(config, connection, component, reply);
}

// Filled by position, so the order must follow the fields of ProxyRelayFunctions.
const ProxyRelayFunctions kRelayFunctions = {RelayCreate,  RelayDestroy, RelayStart,   RelayGetReply,
                                             RelayStatus,  RelayIsDead,  RelayMatches, ProxyCommand};

// Runs during static initialization, which makes the relay known without a call from elsewhere.
// The list is registered by address and has static storage, so it stays valid for the whole
// process.
[[maybe_unused]] const bool g_registered = [] {
  ProxyRegisterRelay(&kRelayFunctions);
  CommunicationSetProxyStarter(StartForConnection);
  return true;
}();

}  // namespace

bool CWrapperProxy::GetWindowName(const char* name, u32 processId, char* buffer, u32 size) {
  // Beyond the name the text needs one underscore, at most ten digits for a 32-bit number and the
  // terminating zero, 12 in all; the test asks for 13. With the name "web" the longest result is
  // "web_4294967295", 15 bytes with its zero, and a buffer of at least 16 is required.
  if (!name || !buffer || size < StrLength(name) + 13) return false;
  std::snprintf(buffer, size, "%s_%u", name, processId);
  if (TraceIsOn()) TraceMessage("WrapperProxy - Window: '%s'", buffer);
  return true;
}

char* CWrapperProxy::GetMemoryMapName(const char* type, const char* name, CConfig* config) {
  // The name is worked out once and kept, so an object serves a single type and name: a later call
  // with another pair would still get the first name. The listening connection set on the object
  // is preferred; before a Load it is built from type and name. The result is a copy that the
  // caller frees, or null if no object name can be formed.
  if (memoryMapName_.empty()) {
    std::string listen = listen_;
    if (listen.empty()) {
      char* built = nullptr;
      char* connect = nullptr;
      if (BuildConnections(config, type, name, nullptr, &built, &connect)) listen = built;
      std::free(built);
      std::free(connect);
    }
    char buffer[kMemoryNameSize] = {};
    if (listen.empty() || !MemoryConnectionObjectName(config, listen.c_str(), "pid", buffer, sizeof buffer))
      return nullptr;
    memoryMapName_ = buffer;
    if (detail_) TraceMessage("WrapperProxy - Memory map: '%s'", buffer);
  }
  return StrDuplicate(memoryMapName_.c_str());
}

// Looks up the announced process id and answers 0 unless that process is still running. When text
// is given, it receives "listen|connect" as a string of its own for the caller, and stays null if
// no process is found.
u32 CWrapperProxy::FindRunningProcess(const char* type, const char* name, CConfig* config, char** text) {
  if (text) *text = nullptr;
  if (!type || !*type || !name || !*name) return 0;
  char* mapName = GetMemoryMapName(type, name, config);
  if (!mapName) return 0;
  // Only an announcement of this account (or the system account) counts:
  // the opener refuses objects that another user made.
  SharedArea area;
  u32 processId = 0;
  // Set back first, so that an owner from an earlier lookup does not linger. ProcessStop reads
  // this field after the lookup to decide whether it may stop the process.
  announcementOwner_ = 0;
  if (SharedAreaOpen(mapName, kAnnouncementSize, false, &area)) {
    announcementOwner_ = area.ownerId;
    u8 bytes[kAnnouncementSize] = {};
    if (SharedAreaAccess(&area, false, bytes, kAnnouncementSize))
      processId = static_cast<u32>(bytes[0]) | static_cast<u32>(bytes[1]) << 8 | static_cast<u32>(bytes[2]) << 16 |
                  static_cast<u32>(bytes[3]) << 24;
    SharedAreaClose(&area);
  }
  std::free(mapName);
  // An announcement can outlive a process that ended without clearing it, so the id alone is not
  // enough and the process itself is checked.
  if (processId == 0 || !OsIsProcessRunning(processId)) return 0;
  if (text) {
    std::string listen = listen_;
    std::string connect = connect_;
    if (listen.empty()) {
      char* built = nullptr;
      char* sending = nullptr;
      if (BuildConnections(config, type, name, nullptr, &built, &sending)) {
        listen = built;
        connect = sending;
      }
      std::free(built);
      std::free(sending);
    }
    *text = StrDuplicate((listen + "|" + connect).c_str());
  }
  TraceMessage("WrapperProxy - Running process %u", processId);
  return processId;
}

// Runs the relay until its window is closed. The order is load, announce, create the window, run
// the loop, then undo these steps. The result is success only if the window came into being.
u32 CWrapperProxy::ProcessRun(const char* arguments) {
  TraceMessage("WrapperProxy - Process started");
  // It outlives the client that started it, whose output may be a pipe.
  OsDetachStandardStreams();
  std::string type, name, protocol;
  SplitArguments(arguments, &type, &name, &protocol);
  CConfig* config = GetConfig();
  u32 result = kResultFailed;
  // One process per type and name: a second one leaves at once.
  const bool other = config && ProxyIsPlainWord(type.c_str()) && ProxyIsPlainWord(name.c_str()) &&
                     FindRunningProcess(type.c_str(), name.c_str(), config, nullptr) != 0;
  if (other) {
    TraceMessage("WrapperProxy - Process already running for %s/%s", type.c_str(), name.c_str());
  } else if (config && Load(config, type.c_str(), name.c_str(), protocol.c_str(), nullptr, nullptr)) {
    // The announcement is written after Load has succeeded, so a ProxyStart that is polling for it
    // sees the process id only when the relay is loaded.
    const u32 self = OsGetCurrentProcessId();
    SharedArea area;
    char* mapName = GetMemoryMapName(type.c_str(), name.c_str(), config);
    const bool announced = mapName && SharedAreaOpen(mapName, kAnnouncementSize, true, &area) &&
                           WriteAnnouncement(&area, self);
    std::free(mapName);
    char windowName[kWindowNameSize];
    // The window's name holds the name and this process id, and serves as both its class and its
    // title. ProcessStop rebuilds the same text from the announced id to find the window.
    void* window = GetWindowName(name.c_str(), self, windowName, sizeof windowName)
                       ? OsCreateWindow(windowName, windowName, ProxyWindowProc)
                       : nullptr;
    if (window) {
      // Without this registration the window gets no session change messages, and a logoff or
      // disconnect would not reach ProxyWindowProc. It is taken back while the window still
      // exists.
      HelperSetSessionNotification(window, true);
      TraceMessage("WrapperProxy - Process running");
      result = kResultOk;
      OsRunMessageLoop(window);
      TraceMessage("WrapperProxy - Process stopping");
      HelperSetSessionNotification(window, false);
      OsDestroyWindow(window);
    }
    // Zero takes the announcement back, so lookups from now on report no process.
    if (announced) WriteAnnouncement(&area, 0);
    SharedAreaClose(&area);
  }
  if (config) ReleaseConfig(config);
  TraceMessage("WrapperProxy - Process stopped");
  return result;
}

// Asks the announced process to close its window and does not wait for it to end. A failed result
// means only that type or name is not a plain word; finding nothing to stop counts as success.
u32 CWrapperProxy::ProcessStop(const char* arguments) {
  std::string type, name;
  SplitArguments(arguments, &type, &name, nullptr);
  if (!ProxyIsPlainWord(type.c_str()) || !ProxyIsPlainWord(name.c_str())) return kResultFailed;
  CConfig* config = GetConfig();
  const u32 processId = config ? FindRunningProcess(type.c_str(), name.c_str(), config, nullptr) : 0;
  // Only the proxy's own account, or the system account, stops it.
  const bool own = announcementOwner_ == OsGetUserId() || OsIsSystemAccount();
  if (processId && !own) TraceMessage("WrapperProxy - Stop of process %u refused", processId);
  if (processId && own) {
    char windowName[kWindowNameSize];
    void* window = GetWindowName(name.c_str(), processId, windowName, sizeof windowName)
                       ? OsFindWindow(windowName, windowName)
                       : nullptr;
    // Only the window of the announced process is told to close.
    if (window && OsGetWindowProcessId(window) == processId) OsSendWindowMessage(window, kWmClose, 0, 0, true);
  }
  if (config) ReleaseConfig(config);
  return kResultOk;
}

u32 ProxyCommand(const char* text) {
  const char* command = text ? text : "";
  // The blank belongs to the prefix, so 4 and 5 are also the offsets at which the arguments begin:
  // "run a b" hands "a b" to ProcessRun. Other text is left alone and answered with success.
  const bool run = StrCompareN(command, "run ", 4) == 0;
  const bool stop = StrCompareN(command, "stop ", 5) == 0;
  if (!run && !stop) return kResultOk;
  CWrapperProxy proxy;
  return run ? proxy.ProcessRun(command + 4) : proxy.ProcessStop(command + 5);
}

// Makes sure a proxy process for the pair is running, and returns true only once its announcement
// can be read. On failure text is null.
bool ProxyStart(CConfig* config, const char* name, const char* type, char** text) {
  if (text) *text = nullptr;
  if (!type || !*type || !name || !*name || !config) return false;
  // The words go on the command line of the new process.
  if (!ProxyIsPlainWord(type) || !ProxyIsPlainWord(name)) {
    TraceMessage("WrapperProxy - Type or name not a plain word");
    return false;
  }
  CWrapperProxy proxy;
  char* mapName = proxy.GetMemoryMapName(type, name, config);
  // Without an announcement no process could ever be found again: every
  // call would start one more.
  if (!mapName) {
    TraceMessage("WrapperProxy - No process announcement for %s/%s", type, name);
    return false;
  }
  std::free(mapName);
  // A process already running is reused, and text is filled from it.
  if (proxy.FindRunningProcess(type, name, config, text)) return true;
  const std::string command = std::string("-proxy process run ") + type + " " + name;
  if (!HelperRunCommand(command.c_str(), true)) return false;
  // The new process needs time to load before it announces itself. The loop looks 31 times
  // (attempts 0 to 30) with 99 ms after each miss, so it gives up after about 3.1 seconds plus the
  // time of the lookups.
  for (u32 attempt = 0; attempt <= kStartRetries; ++attempt) {
    if (proxy.FindRunningProcess(type, name, config, text)) return true;
    OsSleep(kStartPauseMs);
  }
  return false;
}
