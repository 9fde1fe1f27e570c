// The service host: components by mask, phases, rounds and events.
#include "agent/service/ServiceHost.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "agent/service/ServiceTokenEvent.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/GlobalLockTable.h"
#include "core/HelperProcess.h"
#include "core/Monitor.h"
#include "core/StorageDb.h"
#include "agent/service/ServiceNames.h"
#include "core/Trace.h"
#include "faces/WrapperCSP.h"
#include "faces/WrapperPKCS11.h"
#include "pki/Certificate.h"
#include "rpc/SerializeEvent.h"
#include "system/OsError.h"
#include "system/OsSession.h"
#include "system/OsThread.h"
#include "system/OsTrust.h"
#include "tokens/TokenList.h"

namespace {

constexpr u32 kLockTokenState = 6;
constexpr u32 kLockHost = 7;
constexpr u32 kRoundWaitMs = 99;

std::atomic<const ServiceComponentCalls*> g_registeredComponents[kServiceComponentCount];

// The server-side wrappers of the faces and the event server.
void* CreatePkcs11(CConfig* config) {
  auto* wrapper = new (std::nothrow) CWrapperPKCS11();
  if (wrapper && (!wrapper->Load(config, true, false, false) || !wrapper->IsServing())) {
    delete wrapper;
    return nullptr;
  }
  return wrapper;
}

void* CreateCsp(CConfig* config) {
  auto* wrapper = new (std::nothrow) CWrapperCSP();
  if (wrapper && (!wrapper->Load(config, true, false, false) || !wrapper->IsServing())) {
    delete wrapper;
    return nullptr;
  }
  return wrapper;
}

void* CreateEvent(CConfig* config) {
  auto* server = new (std::nothrow) CSerializeEvent();
  if (server && !server->InitializeEvent(config, true, false, nullptr, nullptr)) {
    delete server;
    return nullptr;
  }
  return server;
}

template <typename T>
void ShutdownObject(void* object) {
  static_cast<T*>(object)->ShutdownTransport();
}

template <typename T>
void FreeObject(void* object) {
  auto* served = static_cast<T*>(object);
  served->ShutdownTransport();
  served->Unload();
  delete served;
}

void FreeEvent(void* object) {
  auto* server = static_cast<CSerializeEvent*>(object);
  server->TerminateActions();
  server->Unload();
  delete server;
}

const ServiceComponentCalls kPkcs11Calls = {CreatePkcs11, nullptr, FreeObject<CWrapperPKCS11>};
const ServiceComponentCalls kCspCalls = {CreateCsp, nullptr, FreeObject<CWrapperCSP>};
const ServiceComponentCalls kEventCalls = {CreateEvent, ShutdownObject<CSerializeEvent>, FreeEvent};

// The key storage face (4) and the combined dispatcher (7) register
// themselves; the other components come with their own modules.
const ServiceComponentCalls* CallsOf(u32 index) {
  switch (index) {
    case kComponentPkcs11:
      return &kPkcs11Calls;
    case kComponentCsp:
      return &kCspCalls;
    case kComponentEvent:
      return &kEventCalls;
    default:
      return index < kServiceComponentCount ? g_registeredComponents[index].load() : nullptr;
  }
}

bool InMask(const CServiceHost* host, u32 index) { return (host->componentMask & (1u << index)) != 0; }

// Preloads of section "Service": only "pkcs11" has a face in this build.
struct Preloads {
  bool pkcs11 = false;
};

void Preload(CConfig* config, Preloads* preloads) {
  const char* list = nullptr;
  if (!config->GetString("Service", "Preload", &list, nullptr) || !list) return;
  std::string text = list;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    if (item == "pkcs11" && !preloads->pkcs11) {
      const CK_RV rv = WrapperPkcs11Get().C_Initialize(nullptr);
      preloads->pkcs11 = rv == CKR_OK;
    }
    start = end + 1;
  }
}

void ReleasePreloads(Preloads* preloads) {
  if (preloads->pkcs11) WrapperPkcs11Get().C_Finalize(nullptr);
  preloads->pkcs11 = false;
}

// The system service is watched by the process monitor only when an
// administrator runs it; the agent's registration goes through the
// service's "monitor" request, which comes with the taskbar.
void RegisterMonitor(CServiceHost* host) {
  if (host->user || !IsRunningAsSystem()) return;
  char* id = HelperMonitorServiceStart("-service system");
  if (!id) return;
  std::strncpy(host->monitorId, id, sizeof host->monitorId - 1);
  std::free(id);
}

void UnregisterMonitor(CServiceHost* host) {
  if (!host->monitorId[0]) return;
  if (!host->user) HelperMonitorServiceStop("-service system", host->monitorId);
  host->monitorId[0] = 0;
}

u32 RoundThread(void* parameter) {
  ServiceUpdateRound(static_cast<CServiceHost*>(parameter), false);
  return 0;
}

}  // namespace

void ServiceRegisterComponent(u32 index, const ServiceComponentCalls* calls) {
  if (index < kServiceComponentCount) g_registeredComponents[index].store(calls);
}

void* ServiceCreateComponent(u32 index, CServiceHost* host, CConfig* config) {
  if (index == kComponentToken) return ServiceTokenEventStart(host, config);
  const ServiceComponentCalls* calls = CallsOf(index);
  return calls && calls->create ? calls->create(config) : nullptr;
}

void ServiceDestroyComponent(u32 index, void* object) {
  if (!object) return;
  if (index == kComponentToken) {
    ServiceTokenEventFree(static_cast<CServiceTokenEvent*>(object));
    return;
  }
  const ServiceComponentCalls* calls = CallsOf(index);
  if (calls && calls->free) calls->free(object);
}

void ServiceStart(CServiceHost* host, CConfig* config) {
  for (u32 index = 0; index < kServiceComponentCount; ++index) {
    if (!InMask(host, index)) continue;
    host->components[index] = ServiceCreateComponent(index, host, config);
    // The encrypted-drive component holds no object and is never marked.
    if (index != kComponentCrypt) ServiceSetComponentRunning(index, host->components[index] != nullptr);
  }
}

void ServiceStop(CServiceHost* host) {
  for (u32 index = kServiceComponentCount; index-- > 0;) {
    void* object = host->components[index];
    if (!InMask(host, index) || !object) continue;
    if (index == kComponentToken) {
      ServiceTokenEventStop(static_cast<CServiceTokenEvent*>(object));
      continue;
    }
    const ServiceComponentCalls* calls = CallsOf(index);
    if (calls && calls->stop) calls->stop(object);
  }
}

void ServiceCleanup(CServiceHost* host) {
  for (u32 index = kServiceComponentCount; index-- > 0;) {
    if (!InMask(host, index)) continue;
    ServiceDestroyComponent(index, host->components[index]);
    host->components[index] = nullptr;
    ServiceSetComponentRunning(index, false);
  }
}

void ServiceUpdateRound(CServiceHost* host, bool complete) {
  if (!host) return;
  {
    IndexLock lock(kLockHost);
    const char* kind = complete ? "complete" : "start";
    if (!complete) host->roundRunning = true;
    TraceMessage("Service - Update round %s ...", kind);
    if (complete || !host->stopping) {
      void* token = host->components[kComponentToken];
      if (InMask(host, kComponentToken) && token) {
        ServiceTokenEventRound(static_cast<CServiceTokenEvent*>(token), complete);
      }
    }
    TraceMessage("Service - Update round %s ... DONE", kind);
    if (complete) host->roundRunning = false;
  }
  // Only the certificate propagation completes a round; without it no
  // round may stay open, or the token component starts no second one and
  // the stop waits for ever.
  if (!complete && !host->components[kComponentCertificate]) ServiceUpdateRound(host, true);
}

void ServiceStartRoundThread(CServiceHost* host) {
  OsThread* thread = OsThreadCreate(RoundThread, host);
  if (thread) OsThreadClose(thread);
}

void ServicePowerEvent(CServiceHost* host, u32 code) {
  if (!host) return;
  const char* name = PowerEventName(code);
  if (!name) return;
  IndexLock lock(kLockHost);
  TraceEvent("System", name, nullptr);
  TraceMessage("Service - Power '%s'", name);
  void* token = host->components[kComponentToken];
  if (token) ServiceTokenEventSession(static_cast<CServiceTokenEvent*>(token), code, name);
}

void ServiceSessionEvent(CServiceHost* host, u32 code, const char* winStation) {
  if (!host) return;
  const char* name = SessionEventName(code);
  if (!name) return;
  IndexLock lock(kLockHost);
  TraceEvent("System", name, winStation);
  if (winStation) {
    TraceMessage("Service - Event '%s' '%s'", name, winStation);
  } else {
    TraceMessage("Service - Event '%s'", name);
    OsSetSessionStatus(code);
  }
  void* token = host->components[kComponentToken];
  if (token) ServiceTokenEventSession(static_cast<CServiceTokenEvent*>(token), code, name);
}

void ServiceSetTokenEntries(CServiceHost* host, const TokenListEntry* entries, u32 count) {
  if (!host) return;
  TokenListEntry* copy = nullptr;
  if (entries && count) {
    copy = static_cast<TokenListEntry*>(std::malloc(sizeof(TokenListEntry) * count));
    if (!copy) count = 0;
    if (copy) std::memcpy(copy, entries, sizeof(TokenListEntry) * count);
  }
  IndexLock lock(kLockTokenState);
  std::free(host->tokenEntries);
  host->tokenEntries = copy;
  host->tokenCount = copy ? count : 0;
  host->detailsFilled = false;
  for (u32 i = 0; i < host->tokenCount; ++i) {
    const TokenListEntry& entry = copy[i];
    if (GetMainSlotId(entry.slotId) != entry.slotId) continue;
    if (entry.present) {
      TraceMessage("Service - Slot '%s' '%s'", entry.description, entry.serialNumber);
    } else {
      TraceMessage("Service - Slot '%s' empty", entry.description);
    }
  }
}

TokenListEntry* ServiceGetTokenEntries(CServiceHost* host, u32* count) {
  if (count) *count = 0;
  if (!host) return nullptr;
  IndexLock lock(kLockTokenState);
  if (!host->tokenCount) return nullptr;
  auto* copy = static_cast<TokenListEntry*>(std::malloc(sizeof(TokenListEntry) * host->tokenCount));
  if (!copy) return nullptr;
  std::memcpy(copy, host->tokenEntries, sizeof(TokenListEntry) * host->tokenCount);
  if (count) *count = host->tokenCount;
  return copy;
}

u32* ServiceGetSlotIds(CServiceHost* host, u32* count) {
  if (count) *count = 0;
  if (!host) return nullptr;
  IndexLock lock(kLockTokenState);
  auto* ids = static_cast<u32*>(std::malloc(sizeof(u32) * (host->tokenCount + 1)));
  if (!ids) return nullptr;
  u32 n = 0;
  for (u32 i = 0; i < host->tokenCount; ++i) {
    if (host->tokenEntries[i].present && host->tokenEntries[i].slotId) ids[n++] = host->tokenEntries[i].slotId;
  }
  if (count) *count = n;
  return ids;
}

void RunService(bool user, void (*mainLoop)(bool user, CServiceHost* host, bool debug)) {
  CServiceHost host;
  host.user = user;
  CConfig* config = GetConfig();
  if (!config) return;
  if (TraceIsMessageOn()) host.debug = config->GetDwordDefault("Service", "Debug", 0) != 0;
  host.componentMask = ServiceReadActiveMask(user, config);
  if (host.componentMask & ((1u << kComponentNetControl) | (1u << kComponentScs)))
    host.componentMask |= 1u << kComponentCertificate;
  if (host.componentMask & (1u << kComponentCertificate)) host.componentMask |= 1u << kComponentToken;
  const char* kind = user ? "user" : "system";
  Preloads preloads;
  {
    IndexLock lock(kLockHost);
    TraceMessage("Service - Platform '%s'", OsGetPlatformNameText());
    if (user) OsSetSessionStatus(0);
    Preload(config, &preloads);
    TraceMessage("Service - Start %s ...", kind);
    ServiceStart(&host, config);
    TraceMessage("Service - Start %s ... done", kind);
    RegisterMonitor(&host);
  }
  ReleaseConfig(config);

  if (mainLoop) mainLoop(user, &host, host.debug);

  host.stopping = true;
  ServiceTokenEventJoin(static_cast<CServiceTokenEvent*>(host.components[kComponentToken]));
  while (host.roundRunning) OsSleep(kRoundWaitMs);
  {
    IndexLock lock(kLockHost);
    TraceMessage("Service - Stop %s ... ", kind);
    ServiceStop(&host);
    TraceMessage("Service - Stop %s ... done", kind);
    TraceMessage("Service - Cleanup %s ... ", kind);
    ServiceCleanup(&host);
    TraceMessage("Service - Cleanup %s ... done", kind);
  }
  UnregisterMonitor(&host);
  ReleasePreloads(&preloads);
  {
    IndexLock lock(kLockTokenState);
    std::free(host.tokenEntries);
    host.tokenEntries = nullptr;
    host.tokenCount = 0;
  }
  MonitorRemoveAll();
  HelperClearTemp();
  ProcessContext* ctx = ContextGet();
  if (ctx) ctx->serviceLoopState = 255;
}
