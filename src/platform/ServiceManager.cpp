#include "platform/ServiceManager.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/Encoding.h"
#include "system/OsError.h"

namespace {

constexpr u32 kManagerCreateService = 0x0002;
constexpr u32 kWinErrorAccessDenied = 5;
constexpr u32 kWinErrorInvalidHandle = 6;

struct Service {
  PlatformService record;
  WinServiceHandlerEx handlerEx = nullptr;
  WinServiceHandler handler = nullptr;
  void* context = nullptr;
  bool deleted = false;
};

struct Handle {
  u32 magic;
  bool manager;
  std::string name;  // lower case, for a service handle
};
constexpr u32 kHandleMagic = 0x53435348;

struct State {
  std::recursive_mutex lock;
  std::map<std::string, Service> services;  // lower-case names
};

State& Shared() {
  static State* state = new State;  // outlives every static destructor
  return *state;
}

std::string Text(const char16_t* text) {
  char* narrow = nullptr;
  std::string out;
  if (text && WideToUtf8(text, &narrow) && narrow) out = narrow;
  std::free(narrow);
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

Handle* AsHandle(void* handle, bool manager) {
  auto* h = static_cast<Handle*>(handle);
  if (!h || h->magic != kHandleMagic || h->manager != manager) {
    OsSetLastError(kWinErrorInvalidHandle);
    return nullptr;
  }
  return h;
}

// The service of a handle, or null with the last error set.
Service* ServiceOf(void* handle) {
  Handle* h = AsHandle(handle, false);
  if (!h) return nullptr;
  State& s = Shared();
  auto it = s.services.find(h->name);
  if (it == s.services.end()) {
    OsSetLastError(kWinErrorServiceDoesNotExist);
    return nullptr;
  }
  return &it->second;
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
  auto it = s.services.find(key);
  if (it != s.services.end()) {
    OsSetLastError(it->second.deleted ? kWinErrorServiceMarkedForDelete : kWinErrorServiceExists);
    return nullptr;
  }
  Service service;
  service.record.name = Text(name);
  service.record.displayName = Text(display);
  service.record.binaryPath = Text(binary);
  service.record.startType = startType;
  s.services.emplace(key, service);
  return new Handle{kHandleMagic, false, key};
}

void* OpenService(void* manager, const char16_t* name, u32) {
  if (!AsHandle(manager, true) || !name) return nullptr;
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  const std::string key = Lower(Text(name));
  auto it = s.services.find(key);
  if (it == s.services.end() || it->second.deleted) {
    OsSetLastError(kWinErrorServiceDoesNotExist);
    return nullptr;
  }
  return new Handle{kHandleMagic, false, key};
}

i32 DeleteService(void* service) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Service* record = ServiceOf(service);
  if (!record) return 0;
  if (record->deleted) {
    OsSetLastError(kWinErrorServiceMarkedForDelete);
    return 0;
  }
  // A running service is removed once it stopped, as the system does.
  if (record->record.state == kServiceStopped) {
    s.services.erase(Lower(record->record.name));
  } else {
    record->deleted = true;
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

i32 StartService(void* service, u32, const char16_t**) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Service* record = ServiceOf(service);
  if (!record) return 0;
  if (record->record.state != kServiceStopped) {
    OsSetLastError(kWinErrorServiceAlreadyRunning);
    return 0;
  }
  record->record.state = kServiceRunning;
  ++record->record.starts;
  return 1;
}

void FillStatus(const Service& service, WinServiceStatus* status) {
  if (!status) return;
  *status = WinServiceStatus{0x10, service.record.state, 1, 0, 0, 0, 0};
}

i32 ControlService(void* service, u32 control, WinServiceStatus* status) {
  State& s = Shared();
  WinServiceHandlerEx handlerEx = nullptr;
  WinServiceHandler handler = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    Service* record = ServiceOf(service);
    if (!record) return 0;
    if (record->record.state == kServiceStopped) {
      OsSetLastError(kWinErrorServiceNotActive);
      return 0;
    }
    handlerEx = record->handlerEx;
    handler = record->handler;
    context = record->context;
    // Without a running main nothing answers: the stop is taken at once.
    if (!handlerEx && !handler && control == kServiceControlStop) record->record.state = kServiceStopped;
  }
  // The handler runs without the lock: it reports through SetServiceStatus.
  if (handlerEx) {
    handlerEx(control, 0, nullptr, context);
  } else if (handler) {
    handler(control);
  }
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Service* record = ServiceOf(service);
  if (!record) return 1;
  FillStatus(*record, status);
  return 1;
}

i32 QueryStatus(void* service, WinServiceStatus* status) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Service* record = ServiceOf(service);
  if (!record || !status) return 0;
  FillStatus(*record, status);
  return 1;
}

// A status handle is the service's handle record.
void* RegisterHandler(const char16_t* name, WinServiceHandlerEx handlerEx, WinServiceHandler handler, void* context) {
  if (!name) return nullptr;
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  const std::string key = Lower(Text(name));
  auto it = s.services.find(key);
  if (it == s.services.end()) {
    OsSetLastError(kWinErrorServiceDoesNotExist);
    return nullptr;
  }
  it->second.handlerEx = handlerEx;
  it->second.handler = handler;
  it->second.context = context;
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
  Service* record = ServiceOf(statusHandle);
  if (!record || !status) return 0;
  record->record.state = status->currentState;
  if (status->currentState == kServiceStopped) {
    record->handlerEx = nullptr;
    record->handler = nullptr;
    if (record->deleted) s.services.erase(Lower(record->record.name));
  }
  return 1;
}

// Runs every service main of the table on a thread of its own and returns
// when all have ended. Only services of the database can be run.
i32 StartDispatcher(const WinServiceTableEntry* table) {
  if (!table || !table->name) {
    OsSetLastError(kWinErrorFailedServiceControllerConnect);
    return 0;
  }
  std::vector<std::thread> mains;
  for (const WinServiceTableEntry* entry = table; entry->name && entry->main; ++entry) {
    {
      State& s = Shared();
      std::lock_guard<std::recursive_mutex> guard(s.lock);
      if (!s.services.count(Lower(Text(entry->name)))) {
        OsSetLastError(kWinErrorFailedServiceControllerConnect);
        break;
      }
    }
    WinServiceMain main = entry->main;
    char16_t* name = entry->name;
    mains.emplace_back([main, name] {
      char16_t* arguments[] = {name, nullptr};
      main(1, arguments);
    });
  }
  const bool any = !mains.empty();
  for (std::thread& thread : mains) thread.join();
  return any ? 1 : 0;
}

}  // namespace

std::vector<PlatformService> PlatformServices() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  std::vector<PlatformService> out;
  for (const auto& [key, service] : s.services) out.push_back(service.record);
  return out;
}

void PlatformServicesClear() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.services.clear();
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
