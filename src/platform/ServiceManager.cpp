/*
 * Emulates the Windows service control manager with registry records, child processes and local
 * sockets. Calls on a service load its record afresh, and those that change it write it back, so
 * processes share state through the registry while State holds just this process's handlers.
 * StartService launches a program that is expected to call StartDispatcher, whose mains register
 * handlers and report through SetStatus. ControlService calls a handler of its own process
 * directly and otherwise sends the control to ServeControls in the other process. Records,
 * handlers and endpoints are keyed by the lower-case service name.
 */
#include "platform/ServiceManager.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/Encoding.h"
#include "platform/PlatformProfile.h"
#include "platform/Registry.h"
#include "system/OsError.h"
#include "system/OsLocalSocket.h"

extern char** environ;

namespace {

constexpr u32 kManagerCreateService = 0x0002;
constexpr u32 kWinErrorAccessDenied = 5;
constexpr u32 kWinErrorInvalidHandle = 6;

// A service's record lives in the registry stand-in, where the system keeps
// it, so that every process of the machine sees the same database; the
// handler a main registered belongs to the process that runs the service.
constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";
constexpr u32 kWinErrorFileNotFound = 2;
constexpr u32 kWinErrorServiceRequestTimeout = 1053;
constexpr u32 kWinErrorServiceCannotAcceptControl = 1061;

// A snapshot of one registry record. Another process may change the key at any time, so a snapshot
// is loaded per call and not kept.
struct Service {
  PlatformService record;
  bool deleted = false;
  u32 processId = 0;
};

// The two registration functions each fill one callback and leave the other null. Callers try
// handlerEx first, and only that form receives the context.
struct LocalHandler {
  WinServiceHandlerEx handlerEx = nullptr;
  WinServiceHandler handler = nullptr;
  void* context = nullptr;
};

// Serves for manager, service and status handles alike. It carries a name and no record, so each
// use sees the current registry state. The holder frees it through CloseHandle.
struct Handle {
  u32 magic;
  bool manager;
  std::string name;  // lower case, for a service handle
};
constexpr u32 kHandleMagic = 0x53435348;

// The lock orders the threads of this process; other processes reach the same records through the
// registry and are not held by it.
struct State {
  std::recursive_mutex lock;
  std::map<std::string, LocalHandler> handlers;  // of the services this process runs, lower-case names
};

State& Shared() {
  static State* state = new State;  // outlives every static destructor
  return *state;
}

std::string Text(const char16_t* text) {
  // The converter allocates the UTF-8 text and this function frees it. Null text or a failed
  // conversion gives an empty string.
  char* narrow = nullptr;
  std::string out;
  if (text && WideToUtf8(text, &narrow) && narrow) out = narrow;
  std::free(narrow);
  return out;
}

std::u16string Wide(const std::string& text) {
  // UTF-8 never needs more UTF-16 units than it has bytes, so the byte count plus a terminator is
  // always enough: a two-byte letter takes one unit.
  std::u16string out(text.size() + 1, u'\0');
  const u32 n = Utf8ToWideBuffer(text.c_str(), out.data(), static_cast<u32>(out.size()));
  out.resize(n);
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

std::u16string KeyOf(const std::string& name) { return std::u16string(kServicesKey) + u"\\" + Wide(name); }

// A missing value, a failed read and a value of another type all come back as an empty string, so
// callers cannot tell them from stored empty text.
std::string ReadString(OsHandle key, const char16_t* value) {
  char16_t buffer[2048];
  u32 length = sizeof buffer;
  u32 type = 0;
  if (PlatformRegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<u8*>(buffer), &length) != 0 ||
      (type != kWinRegSz && type != kWinRegExpandSz)) {
    return "";
  }
  // The length is in bytes, and a stored string may lack its terminator: 8 bytes put the zero at
  // index 4. A full buffer of 4096 bytes would give index 2048, so the index is capped at 2047.
  buffer[std::min<u32>(length / 2, 2047)] = 0;
  return Text(buffer);
}

// Absent values read as 0. Load depends on this: a key without the StandIn values comes out as
// stopped, never started and not deleted.
u32 ReadDword(OsHandle key, const char16_t* value) {
  u32 data = 0;
  u32 length = sizeof data;
  u32 type = 0;
  if (PlatformRegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<u8*>(&data), &length) != 0 ||
      type != kWinRegDword) {
    return 0;
  }
  return data;
}

void WriteString(OsHandle key, const char16_t* value, const std::string& text, u32 type) {
  const std::u16string wide = Wide(text);
  // The registry counts bytes and includes the terminator, so a three-letter text is written as (3
  // + 1) * 2 = 8 bytes.
  PlatformRegSetValueExW(key, value, 0, type, reinterpret_cast<const u8*>(wide.c_str()),
                         static_cast<u32>((wide.size() + 1) * sizeof(char16_t)));
}

void WriteDword(OsHandle key, const char16_t* value, u32 data) {
  PlatformRegSetValueExW(key, value, 0, kWinRegDword, reinterpret_cast<const u8*>(&data), sizeof data);
}

bool ProcessAlive(u32 processId) {
  if (!processId) return false;
  // A child of this process that ended is reaped here, so that it does not
  // count as alive.
  int status = 0;
  // For a child still running waitpid returns 0, and for a process that is not a child it returns
  // -1; both go on to the signal test.
  if (waitpid(static_cast<pid_t>(processId), &status, WNOHANG) == static_cast<pid_t>(processId)) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists but
  // belongs to another account, so it counts as alive.
  return kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM;
}

// The record of a service, or false; a running state whose process has
// ended reads as stopped.
bool Load(const std::string& name, Service* service) {
  OsHandle key = nullptr;
  if (PlatformRegOpenKeyExW(kWinHkeyLocalMachine, KeyOf(name).c_str(), 0, kWinKeyRead, &key) != 0) return false;
  service->record.binaryPath = ReadString(key, u"ImagePath");
  // Either value is enough to make the key a service. A bare key with neither is treated as no
  // service, even though it can be opened.
  const bool exists = !service->record.binaryPath.empty() || ReadDword(key, u"Type") != 0;
  // ObjectName keeps the name in the case it was created with, while the key is lower case;
  // without it the key name is used.
  service->record.name = ReadString(key, u"ObjectName");
  if (service->record.name.empty()) service->record.name = name;
  service->record.displayName = ReadString(key, u"DisplayName");
  service->record.startType = ReadDword(key, u"Start");
  service->record.state = ReadDword(key, u"StandInState");
  service->record.starts = ReadDword(key, u"StandInStarts");
  service->processId = ReadDword(key, u"StandInProcess");
  service->deleted = ReadDword(key, u"StandInDeleted") != 0;
  PlatformRegCloseKey(key);
  if (service->record.state == 0) service->record.state = kServiceStopped;
  // This corrects the loaded copy only and writes nothing. A service whose process died while
  // running or pending can therefore be started again without a separate cleanup.
  if (service->record.state != kServiceStopped && service->processId && !ProcessAlive(service->processId)) {
    service->record.state = kServiceStopped;
  }
  return exists;
}

// With full false just the four StandIn values are written, so a state change leaves the name,
// path and start type alone. The key is created when absent, so a Store after Erase would bring a
// bare key back.
void Store(const std::string& name, const Service& service, bool full) {
  OsHandle key = nullptr;
  if (PlatformRegCreateKeyExW(kWinHkeyLocalMachine, KeyOf(name).c_str(), 0, nullptr, 0, kWinKeyAllAccess, nullptr,
                              &key, nullptr) != 0) {
    return;
  }
  if (full) {
    WriteString(key, u"ObjectName", service.record.name, kWinRegSz);
    WriteString(key, u"DisplayName", service.record.displayName, kWinRegSz);
    WriteString(key, u"ImagePath", service.record.binaryPath, kWinRegExpandSz);
    WriteDword(key, u"Start", service.record.startType);
    // A nonzero Type lets Load recognise the service even when its ImagePath is empty.
    WriteDword(key, u"Type", 0x10);
  }
  WriteDword(key, u"StandInState", service.record.state);
  WriteDword(key, u"StandInStarts", service.record.starts);
  WriteDword(key, u"StandInProcess", service.processId);
  WriteDword(key, u"StandInDeleted", service.deleted ? 1 : 0);
  PlatformRegCloseKey(key);
}

void Erase(const std::string& name) { PlatformRegDeleteKeyW(kWinHkeyLocalMachine, KeyOf(name).c_str()); }

// Lists every subkey by lower-case name, whether or not it passes Load's test for a service;
// callers filter the result.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  OsHandle key = nullptr;
  if (PlatformRegOpenKeyExW(kWinHkeyLocalMachine, kServicesKey, 0, kWinKeyRead, &key) != 0) return names;
  for (u32 index = 0;; ++index) {
    char16_t name[256];
    // The length is both input and output, so it must be set to the full buffer size again for
    // each key.
    u32 length = 256;
    if (PlatformRegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
    names.push_back(Lower(Text(name)));
  }
  PlatformRegCloseKey(key);
  return names;
}

// The kind is checked as well as the mark, so a manager handle given where a service handle is due
// fails with the invalid-handle error.
Handle* AsHandle(void* handle, bool manager) {
  auto* h = static_cast<Handle*>(handle);
  if (!h || h->magic != kHandleMagic || h->manager != manager) {
    OsSetLastError(kWinErrorInvalidHandle);
    return nullptr;
  }
  return h;
}

// The service of a handle, or false with the last error set.
bool ServiceOf(void* handle, std::string* name, Service* service) {
  Handle* h = AsHandle(handle, false);
  if (!h) return false;
  if (!Load(h->name, service)) {
    OsSetLastError(kWinErrorServiceDoesNotExist);
    return false;
  }
  *name = h->name;
  return true;
}

// The control endpoint of a running service: a local socket named after
// the machine's state root and the service.
std::string EndpointOf(const std::string& name) { return PlatformEndpointName("vemox-scm-", name); }

// The program and its arguments of a command line: a quoted or a plain
// first word, then words separated by blanks (quotes group). No shell.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      // A quote marks a word as begun even if nothing follows, which keeps empty arguments: -k ""
      // x gives three words, the second empty. Without this the empty one would vanish.
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

bool Launch(const std::string& commandLine, u32* processId) {
  std::vector<std::string> words = SplitCommandLine(commandLine);
  // The program must be an absolute path to something executable. There is no search of PATH, and
  // a relative or empty first word fails before a process is made.
  if (words.empty() || words[0].empty() || words[0][0] != '/' || access(words[0].c_str(), X_OK) != 0) return false;
  std::vector<char*> argv;
  // The pointers refer into words, which must stay unchanged until posix_spawn returns; the null
  // entry after them ends the list.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  *processId = static_cast<u32>(pid);
  return true;
}

// A control for a service in another process: four bytes of control and
// four of event type; the answer is four bytes of result.
// A control on the wire: the code, its event type and, for a session
// change, the session the notification names.
constexpr u32 kControlSessionChange = 14;
struct SessionNotification {
  u32 size;
  u32 sessionId;
};

bool SendControl(const std::string& name, u32 control, u32 eventType = 0, u32 sessionId = 0) {
  const int socket = OsLocalConnect(EndpointOf(name).c_str());
  if (socket < 0) return false;
  // Three 32-bit values make a 12-byte request, and ServeControls accepts exactly that size, so
  // both ends must change together.
  const u32 request[3] = {control, eventType, sessionId};
  u32 answer = 0;
  // Success means that a whole answer arrived, whatever its value. A refused peer or a closed
  // connection gives false, which sends ControlService to its fallback.
  const bool sent = OsLocalSend(socket, request, sizeof request) &&
                    OsLocalReceive(socket, &answer, sizeof answer, 30000) == static_cast<i32>(sizeof answer);
  OsLocalClose(socket);
  return sent;
}

void* OpenManager(const char16_t*, const char16_t*, u32 access) {
  // Creating services is for administrators.
  if ((access & kManagerCreateService) && geteuid() != 0) {
    OsSetLastError(kWinErrorAccessDenied);
    return nullptr;
  }
  return new Handle{kHandleMagic, true, ""};
}

void* CreateService(void* manager, const char16_t* name, const char16_t* display, u32, u32, u32 startType, u32,
                    const char16_t* binary, const char16_t*, u32*, const char16_t*, const char16_t*,
                    const char16_t*) {
  if (!AsHandle(manager, true) || !name) return nullptr;
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  const std::string key = Lower(Text(name));
  Service existing;
  // A service marked for deletion still occupies its name until its record is erased, and the two
  // cases give different errors.
  if (Load(key, &existing)) {
    OsSetLastError(existing.deleted ? kWinErrorServiceMarkedForDelete : kWinErrorServiceExists);
    return nullptr;
  }
  Service service;
  service.record.name = Text(name);
  service.record.displayName = Text(display);
  service.record.binaryPath = Text(binary);
  service.record.startType = startType;
  Store(key, service, true);
  return new Handle{kHandleMagic, false, key};
}

// A service marked for deletion cannot be opened anew, but handles opened earlier keep working
// while its record exists.
void* OpenService(void* manager, const char16_t* name, u32) {
  if (!AsHandle(manager, true) || !name) return nullptr;
  const std::string key = Lower(Text(name));
  Service service;
  if (!Load(key, &service) || service.deleted) {
    OsSetLastError(kWinErrorServiceDoesNotExist);
    return nullptr;
  }
  return new Handle{kHandleMagic, false, key};
}

i32 DeleteService(void* service) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  std::string name;
  Service record;
  if (!ServiceOf(service, &name, &record)) return 0;
  if (record.deleted) {
    OsSetLastError(kWinErrorServiceMarkedForDelete);
    return 0;
  }
  // A running service is removed once it stopped, as the system does.
  if (record.record.state == kServiceStopped) {
    Erase(name);
  } else {
    // The record stays for the process still running; SetStatus erases it when that process
    // reports that it has stopped.
    record.deleted = true;
    Store(name, record, false);
  }
  return 1;
}

i32 CloseHandle(void* handle) {
  auto* h = static_cast<Handle*>(handle);
  if (!h || h->magic != kHandleMagic) {
    OsSetLastError(kWinErrorInvalidHandle);
    return 0;
  }
  h->magic = 0;
  delete h;
  return 1;
}

// Starting runs the service's command line as a process of its own, which
// reaches the dispatcher; until its main reports, the state is pending.
i32 StartService(void* service, u32, const char16_t**) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  std::string name;
  Service record;
  if (!ServiceOf(service, &name, &record)) return 0;
  // Any state but stopped refuses the start, pending included, so a second call cannot launch a
  // second process while the first is coming up.
  if (record.record.state != kServiceStopped) {
    OsSetLastError(kWinErrorServiceAlreadyRunning);
    return 0;
  }
  u32 processId = 0;
  if (!Launch(record.record.binaryPath, &processId)) {
    OsSetLastError(kWinErrorFileNotFound);
    return 0;
  }
  record.processId = processId;
  record.record.state = kServiceStartPending;
  ++record.record.starts;
  Store(name, record, false);
  return 1;
}

// Only the state comes from the record. The other fields are fixed, so exit codes or wait hints
// that a main passed to SetStatus do not appear here.
void FillStatus(const Service& service, WinServiceStatus* status) {
  if (!status) return;
  *status = WinServiceStatus{0x10, service.record.state, 1, 0, 0, 0, 0};
}

i32 ControlService(void* service, u32 control, WinServiceStatus* status) {
  State& s = Shared();
  LocalHandler handler;
  std::string name;
  Service record;
  {
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (!ServiceOf(service, &name, &record)) return 0;
    if (record.record.state == kServiceStopped) {
      OsSetLastError(kWinErrorServiceNotActive);
      return 0;
    }
    // The handler is copied while the lock is held, so the call below does not depend on the map
    // entry, which SetStatus removes when the service stops.
    auto it = s.handlers.find(name);
    if (it != s.handlers.end()) handler = it->second;
  }
  // The handler runs without the lock: it reports through SetServiceStatus.
  if (handler.handlerEx) {
    handler.handlerEx(control, 0, nullptr, handler.context);
  } else if (handler.handler) {
    handler.handler(control);
  } else if (!SendControl(name, control)) {
    if (control != kServiceControlStop) {
      // The recorded process id picks the error: with one, a process was started but did not take
      // the control; without one, there is nobody to ask.
      OsSetLastError(record.processId ? kWinErrorServiceCannotAcceptControl : kWinErrorServiceRequestTimeout);
      return 0;
    }
    // Without a main that answers, the stop is taken at once: a process
    // that never reached the dispatcher is ended.
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (record.processId && ProcessAlive(record.processId)) kill(static_cast<pid_t>(record.processId), SIGTERM);
    // The process is not going to report for itself, so the stop is recorded here and the id
    // cleared, which allows a new start.
    record.record.state = kServiceStopped;
    record.processId = 0;
    Store(name, record, false);
  }
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  // The record is read again because the handler may have changed it. If the service was marked
  // for deletion and has stopped, the record is gone; the control still succeeded, and status is
  // left untouched.
  if (!Load(name, &record)) return 1;
  FillStatus(record, status);
  return 1;
}

i32 QueryStatus(void* service, WinServiceStatus* status) {
  std::string name;
  Service record;
  if (!ServiceOf(service, &name, &record) || !status) return 0;
  FillStatus(record, status);
  return 1;
}

// A status handle is the service's handle record.
void* RegisterHandler(const char16_t* name, WinServiceHandlerEx handlerEx, WinServiceHandler handler, void* context) {
  if (!name) return nullptr;
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  const std::string key = Lower(Text(name));
  Service record;
  if (!Load(key, &record)) {
    OsSetLastError(kWinErrorServiceDoesNotExist);
    return nullptr;
  }
  // Registering again replaces the earlier handler. The entry lasts until the service reports
  // stopped or the database is cleared.
  s.handlers[key] = LocalHandler{handlerEx, handler, context};
  return new Handle{kHandleMagic, false, key};
}

void* RegisterHandlerW(const char16_t* name, WinServiceHandler handler) {
  return RegisterHandler(name, nullptr, handler, nullptr);
}

void* RegisterHandlerExW(const char16_t* name, WinServiceHandlerEx handler, void* context) {
  return RegisterHandler(name, handler, nullptr, context);
}

i32 SetStatus(void* statusHandle, const WinServiceStatus* status) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  std::string name;
  Service record;
  if (!ServiceOf(statusHandle, &name, &record) || !status) return 0;
  record.record.state = status->currentState;
  // The reporting process becomes the recorded owner, which Load later tests for life; a stopped
  // service has none.
  record.processId = status->currentState == kServiceStopped ? 0 : static_cast<u32>(getpid());
  if (status->currentState == kServiceStopped) {
    s.handlers.erase(name);
    // This returns before Store, which would create the key again.
    if (record.deleted) {
      Erase(name);
      return 1;
    }
  }
  Store(name, record, false);
  return 1;
}

// Who may control a service from another process: the system account and
// the account that runs it.
bool PeerMayControl(int socket) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel supplies the peer's credentials, so the client cannot choose them in its message.
  // If they cannot be read, the peer is refused.
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == 0 || peer.uid == geteuid();
}

// Serves the controls of other processes until every main of the table
// has ended.
void ServeControls(const std::vector<std::string>& names, const std::atomic<u32>* running) {
  std::vector<int> listeners;
  for (const std::string& name : names) {
    const int listener = OsLocalListen(EndpointOf(name).c_str());
    // A failed listener is kept as a negative entry so that listeners[i] still belongs to
    // names[i].
    listeners.push_back(listener);
  }
  while (running->load() > 0) {
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (listeners[i] < 0) continue;
      // The bounded wait lets the loop return to the running count; a wait without limit would
      // keep StartDispatcher from finishing after the last main ended.
      const int connection = OsLocalAccept(listeners[i], 50);
      if (connection < 0) continue;
      u32 request[3] = {};
      if (PeerMayControl(connection) &&
          OsLocalReceive(connection, request, sizeof request, 2000) == static_cast<i32>(sizeof request)) {
        // The notification lives on this stack frame, so a handler may use the pointer only during
        // the call. Controls other than a session change get null data.
        SessionNotification notification{sizeof notification, request[2]};
        void* data = request[0] == kControlSessionChange ? &notification : nullptr;
        LocalHandler handler;
        {
          State& s = Shared();
          // The lock covers the lookup only. A handler may wait for its main's thread, and that
          // thread needs the same lock in SetStatus.
          std::lock_guard<std::recursive_mutex> guard(s.lock);
          auto it = s.handlers.find(names[i]);
          if (it != s.handlers.end()) handler = it->second;
        }
        if (handler.handlerEx) {
          handler.handlerEx(request[0], request[1], data, handler.context);
        } else if (handler.handler) {
          handler.handler(request[0]);
        }
        // The handler's result is not passed on; the arrival of these four bytes is what the
        // sender checks.
        const u32 answer = 0;
        OsLocalSend(connection, &answer, sizeof answer);
      }
      OsLocalClose(connection);
    }
  }
  for (int listener : listeners) {
    if (listener >= 0) OsLocalClose(listener);
  }
}

// Runs every service main of the table on a thread of its own, serves the
// controls of other processes, and returns when all mains have ended. Only
// services of the database can be run.
i32 StartDispatcher(const WinServiceTableEntry* table) {
  if (!table || !table->name) {
    OsSetLastError(kWinErrorFailedServiceControllerConnect);
    return 0;
  }
  std::vector<std::string> names;
  for (const WinServiceTableEntry* entry = table; entry->name && entry->main; ++entry) {
    Service record;
    const std::string name = Lower(Text(entry->name));
    // An unknown service ends the scan, but the entries before it still run; with none before it
    // the call fails.
    if (!Load(name, &record)) {
      OsSetLastError(kWinErrorFailedServiceControllerConnect);
      break;
    }
    names.push_back(name);
  }
  if (names.empty()) return 0;
  // The count starts at the full number before a thread exists. Counting up as mains start could
  // let ServeControls see 0 and leave early.
  std::atomic<u32> running{static_cast<u32>(names.size())};
  std::thread controls([&names, &running] { ServeControls(names, &running); });
  std::vector<std::thread> mains;
  // names[i] matches table[i] because the scan above stops at the first entry it cannot take and
  // never skips one.
  for (size_t i = 0; i < names.size(); ++i) {
    WinServiceMain main = table[i].main;
    char16_t* name = table[i].name;
    mains.emplace_back([main, name, &running] {
      // The main gets its service name as the sole argument, followed by a null. The array lives
      // on the thread's stack until main returns.
      char16_t* arguments[] = {name, nullptr};
      main(1, arguments);
      running.fetch_sub(1);
    });
  }
  // The mains are joined first, since the control thread ends only when they have brought the
  // count to 0. Both joins must precede the return, because the threads refer to names and
  // running.
  for (std::thread& thread : mains) thread.join();
  controls.join();
  return 1;
}

}  // namespace

// This goes through the socket even when the service runs in the calling process. The name is
// lowered to match the endpoint the dispatcher listens on.
bool PlatformServiceNotify(const char* name, u32 control, u32 eventType, u32 sessionId) {
  if (!name) return false;
  return SendControl(Lower(name), control, eventType, sessionId);
}

std::vector<PlatformService> PlatformServices() {
  std::vector<PlatformService> out;
  for (const std::string& name : Names()) {
    Service record;
    // Keys without an ImagePath are left out; services marked for deletion are still listed while
    // their record exists.
    if (Load(name, &record) && !record.record.binaryPath.empty()) out.push_back(record.record);
  }
  return out;
}

void PlatformServicesClear() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.handlers.clear();
  // Names returns a finished list, so erasing keys does not shift the enumeration. Keys without an
  // ImagePath stay, and running service processes are not ended.
  for (const std::string& name : Names()) {
    Service record;
    if (Load(name, &record) && !record.record.binaryPath.empty()) Erase(name);
  }
}

const PlatformFunction* PlatformServiceFunctions(u32* count) {
  static const PlatformFunction kServices[] = {
      {"OpenSCManagerW", PlatformAddress(OpenManager)},
      {"CreateServiceW", PlatformAddress(CreateService)},
      {"OpenServiceW", PlatformAddress(OpenService)},
      {"DeleteService", PlatformAddress(DeleteService)},
      {"CloseServiceHandle", PlatformAddress(CloseHandle)},
      {"StartServiceW", PlatformAddress(StartService)},
      {"ControlService", PlatformAddress(ControlService)},
      {"SetServiceStatus", PlatformAddress(SetStatus)},
      {"QueryServiceStatus", PlatformAddress(QueryStatus)},
      {"RegisterServiceCtrlHandlerW", PlatformAddress(RegisterHandlerW)},
      {"RegisterServiceCtrlHandlerExW", PlatformAddress(RegisterHandlerExW)},
      {"StartServiceCtrlDispatcherW", PlatformAddress(StartDispatcher)},
  };
  *count = sizeof kServices / sizeof kServices[0];
  return kServices;
}
