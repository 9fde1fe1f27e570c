// The service host: components by mask, phases, rounds and events.
#include "agent/service/ServiceHost.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "agent/service/ServiceControl.h"
#include "agent/service/ServiceTokenEvent.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/GlobalLockTable.h"
#include "core/HelperProcess.h"
#include "core/Monitor.h"
#include "core/EndSession.h"
#include "core/Expand.h"
#include "core/ServiceClient.h"
#include "core/SetupState.h"
#include "core/StorageDb.h"
#include "core/StringUtil.h"
#include "agent/service/ServiceNames.h"
#include "core/Trace.h"
#include "faces/WrapperCSP.h"
#include "faces/WrapperCombined.h"
#include "faces/WrapperKSP.h"
#include "faces/WrapperPKCS11.h"
#include "faces/WrapperPlugin.h"
#include "faces/WrapperRTK.h"
#include "pki/Certificate.h"
#include "rpc/SerializeEvent.h"
#include "system/OsError.h"
#include "system/OsSession.h"
#include "system/OsThread.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadCng.h"
#include "system/OsIdentity.h"
#include "system/OsTrust.h"
#include "tokens/CertList.h"
#include "tokens/TokenList.h"
#include "winprov/CspSettings.h"
#include "winprov/ksp/KspSettings.h"

namespace {

// Lock 6 guards the host's token list, its count, the details flag and the certificate list. Lock
// 7 is held while components are started, stopped, freed, given a round or given an event, so
// these never overlap.
constexpr u32 kLockTokenState = 6;
constexpr u32 kLockHost = 7;
// This is a polling step. ServiceEndSession takes up to 30 of them, 30 x 99 = 2970 ms, while
// RunService repeats it without a limit until the open round is completed.
constexpr u32 kRoundWaitMs = 99;

// An entry stays null until its module registers. The pointer itself is stored, not a copy of the
// table, so a registered table must live as long as the host uses it.
std::atomic<const ServiceComponentCalls*> g_registeredComponents[kServiceComponentCount];

// The server-side wrappers of the faces and the event server.
void* CreatePkcs11(CServiceHost*, CConfig* config) {
  // A wrapper that loads but does not serve counts as a failure too. The null result leaves the
  // component's place in the host empty, and stop, rounds and events then pass it by.
  auto* wrapper = new (std::nothrow) CWrapperPKCS11();
  if (wrapper && (!wrapper->Load(config, true, false, false) || !wrapper->IsServing())) {
    delete wrapper;
    return nullptr;
  }
  return wrapper;
}

void* CreateCsp(CServiceHost*, CConfig* config) {
  auto* wrapper = new (std::nothrow) CWrapperCSP();
  if (wrapper && (!wrapper->Load(config, true, false, false) || !wrapper->IsServing())) {
    delete wrapper;
    return nullptr;
  }
  return wrapper;
}

void* CreateKsp(CServiceHost*, CConfig* config) {
  auto* wrapper = new (std::nothrow) CWrapperKSP();
  if (wrapper && (!wrapper->Load(config, true, false, false) || !wrapper->IsServing())) {
    delete wrapper;
    return nullptr;
  }
  return wrapper;
}

// The plug-in object's table, served to the embedding interface of other
// processes.
void* CreatePlugin(CServiceHost*, CConfig* config) {
  auto* wrapper = new (std::nothrow) CWrapperPlugin();
  if (wrapper && (!wrapper->Load(config, true, false) || !wrapper->IsServing())) {
    delete wrapper;
    return nullptr;
  }
  return wrapper;
}

void* CreateRtk(CServiceHost*, CConfig* config) {
  auto* wrapper = new (std::nothrow) CWrapperRTK();
  if (wrapper && (!wrapper->Load(config, true, false, false) || !wrapper->IsServing())) {
    delete wrapper;
    return nullptr;
  }
  return wrapper;
}

// The dispatcher relays to this process's own wrappers, which the
// components before it made serving.
void* CreateCombined(CServiceHost*, CConfig* config) {
  // This create hook runs in index order, so the combined component's index must stay above those
  // of the wrappers it relays to.
  auto* dispatcher = new (std::nothrow) CWrapperCombined();
  if (dispatcher && !dispatcher->LoadDefault(config, false)) {
    delete dispatcher;
    return nullptr;
  }
  return dispatcher;
}

void* CreateEvent(CServiceHost*, CConfig* config) {
  auto* server = new (std::nothrow) CSerializeEvent();
  if (server && !server->InitializeEvent(config, true, false, nullptr, nullptr)) {
    delete server;
    return nullptr;
  }
  return server;
}

// Used as a stop hook, this closes the transport while the object itself stays alive, because
// other components may not have been stopped yet. FreeObject later calls ShutdownTransport a
// second time on the same object.
template <typename T>
void ShutdownObject(void* object) {
  static_cast<T*>(object)->ShutdownTransport();
}

// The transport is shut down before Unload because wrappers without a stop hook come here with it
// still open. The cast is unchecked, so T must be the type that the create hook of the same table
// made.
template <typename T>
void FreeObject(void* object) {
  auto* served = static_cast<T*>(object);
  served->ShutdownTransport();
  served->Unload();
  delete served;
}

// Unlike FreeObject, this does not shut the transport down. It relies on ServiceStop having done
// so through the stop hook, and ends the actions before it unloads.
void FreeEvent(void* object) {
  auto* server = static_cast<CSerializeEvent*>(object);
  server->TerminateActions();
  server->Unload();
  delete server;
}

void* CreateToken(CServiceHost* host, CConfig* config) { return ServiceTokenEventStart(host, config); }
void StopToken(void* object) { ServiceTokenEventStop(static_cast<CServiceTokenEvent*>(object)); }
void FreeToken(void* object) { ServiceTokenEventFree(static_cast<CServiceTokenEvent*>(object)); }
void RoundToken(void* object, bool complete) {
  ServiceTokenEventRound(static_cast<CServiceTokenEvent*>(object), complete);
}
void EventToken(void* object, u32 code, const char* name, const char*) {
  ServiceTokenEventSession(static_cast<CServiceTokenEvent*>(object), code, name);
}

// The members are create, stop, free, round and event, in that order. Hooks left out at the end
// are null, which is why the callers test a hook before they use it.
const ServiceComponentCalls kPkcs11Calls = {CreatePkcs11, nullptr, FreeObject<CWrapperPKCS11>};
const ServiceComponentCalls kCspCalls = {CreateCsp, nullptr, FreeObject<CWrapperCSP>};
const ServiceComponentCalls kKspCalls = {CreateKsp, nullptr, FreeObject<CWrapperKSP>};
const ServiceComponentCalls kPluginCalls = {CreatePlugin, nullptr, FreeObject<CWrapperPlugin>};
const ServiceComponentCalls kRtkCalls = {CreateRtk, nullptr, FreeObject<CWrapperRTK>};
const ServiceComponentCalls kCombinedCalls = {CreateCombined, ShutdownObject<CWrapperCombined>,
                                              FreeObject<CWrapperCombined>};
const ServiceComponentCalls kEventCalls = {CreateEvent, ShutdownObject<CSerializeEvent>, FreeEvent};
const ServiceComponentCalls kTokenCalls = {CreateToken, StopToken, FreeToken, RoundToken, EventToken};

// The other components come with their own modules and register.
const ServiceComponentCalls* CallsOf(u32 index) {
  // Built-in indexes are answered before the registered tables are looked at, so registering a
  // table for one of them has no effect. An index out of range gives null.
  switch (index) {
    case kComponentPkcs11:
      return &kPkcs11Calls;
    case kComponentCsp:
      return &kCspCalls;
    case kComponentKsp:
      return &kKspCalls;
    case kComponentPlugin:
      return &kPluginCalls;
    case kComponentRtk:
      return &kRtkCalls;
    case kComponentCombined:
      return &kCombinedCalls;
    case kComponentEvent:
      return &kEventCalls;
    case kComponentToken:
      return &kTokenCalls;
    default:
      return index < kServiceComponentCount ? g_registeredComponents[index].load() : nullptr;
  }
}

// Bit n of the mask stands for component n: index 3 tests 1 << 3 = 8. The mask shows what was
// asked for, not what runs, since a component whose creation failed keeps its bit.
bool InMask(const CServiceHost* host, u32 index) { return (host->componentMask & (1u << index)) != 0; }

// What section "Service" key "Preload" took, to be released at the end.
struct Preloads {
  // A zero or false member means not taken. The same value keeps a repeated item from being taken
  // twice and tells ReleasePreloads what to give back.
  bool pkcs11 = false;
  WinCryptProv cspContext = 0;
  NCryptHandle kspProvider = 0;
};

constexpr u32 kVerifyContext = 0xF0000000;

void PreloadCsp(Preloads* preloads) {
  char name[256];
  u32 type = 0;
  if (!CspGetProviderName(name, sizeof name, &type)) return;
  WinCryptProv context = 0;
  // No key container is named, which goes with the verify-only flag: the context serves to hold
  // the provider, not to reach stored private keys. A failure is silent and leaves cspContext 0.
  if (LoadAdvapi32().CryptAcquireContextW(&context, nullptr, name, type, kVerifyContext)) {
    preloads->cspContext = context;
  }
}

void PreloadKsp(Preloads* preloads) {
  char16_t* name = KspGetProviderName();
  if (!name) return;
  NCryptHandle provider = 0;
  // Zero is success for this call. The provider name is owned here and freed whether or not the
  // provider opened.
  if (LoadNCrypt().NCryptOpenStorageProvider(&provider, name, 0) == 0) preloads->kspProvider = provider;
  std::free(name);
}

void Preload(CConfig* config, Preloads* preloads) {
  const char* list = nullptr;
  if (!config->GetString("Service", "Preload", &list, nullptr) || !list) return;
  std::string text = list;
  size_t start = 0;
  // With "pkcs11;csp" (10 characters) the first pass ends at 6 and takes "pkcs11", and the second
  // runs from 7 to 10 and takes "csp". Start is then 11 and the loop ends. Items must match
  // exactly, so one with a space or a capital letter is ignored, as is an empty one.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    if (item == "pkcs11" && !preloads->pkcs11) {
      const CK_RV rv = WrapperPkcs11Get().C_Initialize(nullptr);
      // Only CKR_OK counts as taken. If the library was already initialized by someone else, the
      // call returns another code and ReleasePreloads will not finalize it under that user.
      preloads->pkcs11 = rv == CKR_OK;
    } else if (item == "csp" && !preloads->cspContext) {
      PreloadCsp(preloads);
    } else if (item == "ksp" && !preloads->kspProvider) {
      PreloadKsp(preloads);
    }
    start = end + 1;
  }
}

void ReleasePreloads(Preloads* preloads) {
  if (preloads->kspProvider) LoadNCrypt().NCryptFreeObject(preloads->kspProvider);
  if (preloads->cspContext) LoadAdvapi32().CryptReleaseContext(preloads->cspContext, 0);
  if (preloads->pkcs11) WrapperPkcs11Get().C_Finalize(nullptr);
  *preloads = Preloads{};
}

// The system service is watched by the process monitor only when an
// administrator runs it; the agent asks the service to watch it, and only
// while its taskbar runs.
void RegisterMonitor(CServiceHost* host) {
  // This must run after ServiceStart, because the agent's case looks at the created taskbar object
  // and not at the mask. Without an id nothing is recorded, and UnregisterMonitor then does
  // nothing.
  char* id = nullptr;
  if (host->user) {
    if (host->components[kComponentTaskbar]) id = HelperMonitorUserStart("-service user");
  } else if (IsRunningAsSystem() || OsIsAdministrator()) {
    id = HelperMonitorServiceStart("-service system");
  }
  if (!id) return;
  // The copy never writes the last byte, so the text is terminated only because monitorId is
  // zeroed beforehand. A longer id is cut.
  std::strncpy(host->monitorId, id, sizeof host->monitorId - 1);
  std::free(id);
}

// It may be called twice: ServiceEndSession unregisters early, and RunService comes here again at
// its end. The emptied id makes the second call return at once.
void UnregisterMonitor(CServiceHost* host) {
  if (!host->monitorId[0]) return;
  if (host->user) {
    HelperMonitorUserStop("-service user", host->monitorId);
  } else {
    HelperMonitorServiceStop("-service system", host->monitorId);
  }
  host->monitorId[0] = 0;
}

// Every component of the mask that has the hook, in index order.
template <typename Hook>
void EachComponent(CServiceHost* host, Hook hook) {
  // Null objects are skipped, so a hook never sees a component that failed to start. Both callers
  // hold lock 7, which keeps the objects from being freed during the walk.
  for (u32 index = 0; index < kServiceComponentCount; ++index) {
    const ServiceComponentCalls* calls = InMask(host, index) ? CallsOf(index) : nullptr;
    if (calls && host->components[index]) hook(calls, host->components[index]);
  }
}

// The end-session watch raises its abort event in the running host.
std::atomic<CServiceHost*> g_endSessionHost{nullptr};

void EndSessionEvent(void* host, u32 code, const char* winStation) {
  ServiceSessionEvent(static_cast<CServiceHost*>(host), code, winStation);
}

bool WatchHasSessionAction(u32 code) {
  // The host is read once into a local, so the test and the use see the same pointer even if
  // RegisterEndSession clears it in between. Without a host, a watch object or the hook, the
  // answer is false.
  CServiceHost* host = g_endSessionHost.load();
  const ServiceComponentCalls* calls = CallsOf(kComponentWatch);
  return host && calls && calls->hasSessionAction && host->components[kComponentWatch] &&
         calls->hasSessionAction(code);
}

void RegisterEndSession(CServiceHost* host) {
  // The host is stored before the callbacks are registered, so a callback that comes at once
  // already finds it. Null withdraws both, which RunService does before its local host is torn
  // down.
  g_endSessionHost = host;
  if (!host) {
    EndSessionRegisterServices(nullptr);
    return;
  }
  EndSessionServices services;
  services.host = host;
  services.WatchHasSessionAction = WatchHasSessionAction;
  services.ServiceSessionEvent = EndSessionEvent;
  EndSessionRegisterServices(&services);
}

// Asks the service to watch for an abort of this session's end, when that
// is configured and the watch component acts on it.
void SendEndSession() {
  ProcessContext* ctx = ContextGet();
  CConfig* config = GetConfig();
  char* list = config ? config->GetStringDup("Service", "EndSessionAbort", kEndSessionAbortDefault, false) : nullptr;
  if (config) ReleaseConfig(config);
  // A missing configuration or list and the word "none" in any letter case all switch the request
  // off.
  const bool off = !list || StrCompareNoCase(list, "none") == 0;
  std::free(list);
  if (!ctx || off || !WatchHasSessionAction(kSessionAbortEnd)) return;
  char text[512] = "start {wts:win-station-name} {userid}";
  // The placeholders are replaced in the same buffer, so the expanded text must fit its 512 bytes.
  // If the expansion fails, no request is sent.
  if (ExpandVariables(text, sizeof text)) SendServiceRequest("endsession", text, nullptr);
}

u32 RoundThread(void* parameter) {
  ServiceUpdateRound(static_cast<CServiceHost*>(parameter), false);
  return 0;
}

// Copies of the entries; the caller holds lock 6.
TokenListEntry* CopyEntries(const TokenListEntry* entries, u32 count) {
  // Null stands both for an empty list and for a failed allocation. The copy is bytewise, so it is
  // right only while an entry owns no memory of its own.
  if (!entries || !count) return nullptr;
  auto* copy = static_cast<TokenListEntry*>(std::malloc(sizeof(TokenListEntry) * count));
  if (copy) std::memcpy(copy, entries, sizeof(TokenListEntry) * count);
  return copy;
}

}  // namespace

void ServiceRegisterComponent(u32 index, const ServiceComponentCalls* calls) {
  // The token component is refused because its table is built in. Passing null withdraws an
  // earlier registration.
  if (index < kServiceComponentCount && index != kComponentToken) g_registeredComponents[index].store(calls);
}

void* ServiceCreateComponent(u32 index, CServiceHost* host, CConfig* config) {
  const ServiceComponentCalls* calls = CallsOf(index);
  return calls && calls->create ? calls->create(host, config) : nullptr;
}

void ServiceDestroyComponent(u32 index, void* object) {
  if (!object) return;
  const ServiceComponentCalls* calls = CallsOf(index);
  if (calls && calls->free) calls->free(object);
}

void ServiceStart(CServiceHost* host, CConfig* config) {
  // Components are created in ascending index order, so a later one can build on those before it.
  // A failure does not stop the loop; that component is just marked as not running.
  for (u32 index = 0; index < kServiceComponentCount; ++index) {
    if (!InMask(host, index)) continue;
    host->components[index] = ServiceCreateComponent(index, host, config);
    // The encrypted-drive component holds no object and is never marked.
    if (index != kComponentCrypt) ServiceSetComponentRunning(index, host->components[index] != nullptr);
  }
}

void ServiceStop(CServiceHost* host) {
  // The walk goes downwards, so dependants stop before what they build on. The decrement inside
  // the test also visits index 0 and ends without the unsigned counter wrapping: a count of 3
  // gives 2, 1, 0.
  for (u32 index = kServiceComponentCount; index-- > 0;) {
    void* object = host->components[index];
    if (!InMask(host, index) || !object) continue;
    const ServiceComponentCalls* calls = CallsOf(index);
    if (calls && calls->stop) calls->stop(object);
  }
}

// This runs after ServiceStop has gone through all components, so nothing is freed while another
// still waits to be stopped. The place is emptied after the free, so a later walk skips it.
void ServiceCleanup(CServiceHost* host) {
  for (u32 index = kServiceComponentCount; index-- > 0;) {
    if (!InMask(host, index)) continue;
    ServiceDestroyComponent(index, host->components[index]);
    host->components[index] = nullptr;
    ServiceSetComponentRunning(index, false);
  }
}

// A round has two halves: the start sets roundRunning and calls the round hooks with false, and
// the completion calls them with true and then clears the flag. When the start completes its own
// round, it does so after leaving the block, so lock 7 is released between the halves.
void ServiceUpdateRound(CServiceHost* host, bool complete) {
  if (!host) return;
  {
    IndexLock lock(kLockHost);
    const char* kind = complete ? "complete" : "start";
    if (!complete) host->roundRunning = true;
    TraceMessage("Service - Update round %s ...", kind);
    if (complete || !host->stopping) {
      EachComponent(host, [complete](const ServiceComponentCalls* calls, void* object) {
        if (calls->round) calls->round(object, complete);
      });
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
  // Only the thread's handle is given up here; nobody is handed a way to wait for it. If the
  // thread cannot be created, no round starts and the caller is not told.
  if (thread) OsThreadClose(thread);
}

namespace {

// The caller holds lock 7. The name is never null here, because both callers drop codes that have
// no name.
void DispatchEvent(CServiceHost* host, u32 code, const char* name, const char* winStation) {
  EachComponent(host, [&](const ServiceComponentCalls* calls, void* object) {
    if (calls->event) calls->event(object, code, name, winStation);
  });
}

}  // namespace

void ServicePowerEvent(CServiceHost* host, u32 code) {
  if (!host) return;
  const char* name = PowerEventName(code);
  if (!name) return;
  IndexLock lock(kLockHost);
  TraceEvent("System", name, nullptr);
  TraceMessage("Service - Power '%s'", name);
  DispatchEvent(host, code, name, nullptr);
}

void ServiceSessionEvent(CServiceHost* host, u32 code, const char* winStation) {
  if (!host) return;
  const char* name = SessionEventName(code);
  if (!name) return;
  IndexLock lock(kLockHost);
  TraceEvent("System", name, winStation);
  // A win-station name means the event concerns the session named. Without one it is this
  // process's own session, and only then is the process-wide session status changed.
  if (winStation) {
    TraceMessage("Service - Event '%s' '%s'", name, winStation);
  } else {
    TraceMessage("Service - Event '%s'", name);
    OsSetSessionStatus(code);
  }
  DispatchEvent(host, code, name, winStation);
}

void ServiceEndSession(CServiceHost* host, bool query) {
  if (!host) return;
  // A query only tells the components that the session may end, and can still be followed by
  // nothing. The real end first withdraws the monitor and sends the abort request, before the host
  // that both depend on is told to stop.
  if (!query) {
    UnregisterMonitor(host);
    SendEndSession();
  }
  ServiceSessionEvent(host, query ? kSessionQueryEnd : kSessionEnd, nullptr);
  if (query) return;
  ServiceStopHost(false);
  const ProcessContext* ctx = ContextGet();
  // The wait ends early when the loop state is 0 or 255; RunService stores 255 as its last step.
  // After 30 tries it gives up, so the end of the session is held up for about three seconds at
  // most.
  for (u32 i = 0; ctx && i < 30; ++i) {
    const u32 state = __atomic_load_n(&ctx->serviceLoopState, __ATOMIC_ACQUIRE);
    if (state == 0 || state == 255) break;
    OsSleep(kRoundWaitMs);
  }
}

// The return value says whether the action was answered, and the answer itself goes to result.
// Both outputs are cleared first, so they hold 0 and null after any failure.
bool ServiceSendEventEx(const char* action, const TokenListEntry* entry, const u8* certificate,
                        u32 certificateLength, const char* text, const char* sendName, u32 timeoutMs,
                        u32* result, char** output, bool toSessionUser) {
  if (result) *result = 0;
  if (output) *output = nullptr;
  if (!action) return false;
  CConfig* config = GetConfig();
  if (!config) return false;
  CertificateRecord* record = certificate && certificateLength ? CertificateCreate(certificate, certificateLength)
                                                               : nullptr;
  bool answered = false;
  // An event without a certificate is sent with a null record, but one whose certificate cannot be
  // parsed is not sent at all. The client lives in this block so that it is destroyed before the
  // record and the configuration are released.
  if (!certificate || !certificateLength || record) {
    CSerializeEvent client;
    client.SetSessionServer(toSessionUser);
    if (client.InitializeEvent(config, false, false, nullptr, sendName)) {
      u32 value = 0;
      answered = client.Action(action, entry, record, text, &value, true, output, timeoutMs) == 0;
      if (result) *result = value;
      client.Unload();
    }
  }
  if (record) CertificateFree(record);
  ReleaseConfig(config);
  return answered;
}

bool ServiceSendEvent(const char* action, const TokenListEntry* entry, const u8* certificate,
                      u32 certificateLength, const char* text, const char* sendName) {
  u32 result = 0;
  // An answer other than 0 is a failure here: with result 5, ServiceSendEventEx returns true and
  // this returns false.
  return ServiceSendEventEx(action, entry, certificate, certificateLength, text, sendName, 0, &result, nullptr) &&
         result == 0;
}

void ServiceSetTokenEntries(CServiceHost* host, const TokenListEntry* entries, u32 count) {
  if (!host) return;
  // The source is the caller's array and not the host's list, so the copy can be made before lock
  // 6 is taken. If it fails, the host ends up with an empty list instead of the old one.
  TokenListEntry* copy = CopyEntries(entries, count);
  IndexLock lock(kLockTokenState);
  std::free(host->tokenEntries);
  host->tokenEntries = copy;
  host->tokenCount = copy ? count : 0;
  host->detailsFilled = false;
  for (u32 i = 0; i < host->tokenCount; ++i) {
    const TokenListEntry& entry = copy[i];
    // Only the trace skips entries whose main slot is a different one; they stay in the list.
    if (GetMainSlotId(entry.slotId) != entry.slotId) continue;
    if (entry.present) {
      TraceMessage("Service - Slot '%s' '%s'", entry.description, entry.serialNumber);
    } else {
      TraceMessage("Service - Slot '%s' empty", entry.description);
    }
  }
}

TokenListEntry* ServiceGetTokenEntries(CServiceHost* host, bool fillDetails, bool refreshFlags, u32* count) {
  if (count) *count = 0;
  if (!host) return nullptr;
  IndexLock lock(kLockTokenState);
  if (!host->tokenCount) return nullptr;
  // Details are filled once per list, in the host's own entries, so later calls reuse them until
  // ServiceSetTokenEntries puts in a new list.
  if (fillDetails && !host->detailsFilled) {
    TokenListFillDetails(host->tokenEntries, host->tokenCount);
    host->detailsFilled = true;
  }
  if (refreshFlags) {
    for (u32 i = 0; i < host->tokenCount; ++i) {
      TokenListEntry& entry = host->tokenEntries[i];
      CK_TOKEN_INFO info{};
      // The flags are asked for anew on each such call, with lock 6 held. A token that does not
      // answer keeps the flags it had.
      if (entry.present && WrapperPkcs11Get().C_GetTokenInfo(entry.slotId, &info) == CKR_OK) {
        entry.tokenFlags = static_cast<u32>(info.flags);
      }
    }
  }
  // The caller gets a copy of its own, to be released with std::free, and may use it after the
  // lock is gone.
  TokenListEntry* copy = CopyEntries(host->tokenEntries, host->tokenCount);
  if (copy && count) *count = host->tokenCount;
  return copy;
}

u32* ServiceGetSlotIds(CServiceHost* host, u32* count) {
  if (count) *count = 0;
  if (!host) return nullptr;
  IndexLock lock(kLockTokenState);
  // The extra element keeps the allocation from being of size 0, so null means no host or no
  // memory, while an empty list gives a valid pointer and count 0. Present slots 1 and 0 and an
  // absent slot 4 give just {1}.
  auto* ids = static_cast<u32*>(std::malloc(sizeof(u32) * (host->tokenCount + 1)));
  if (!ids) return nullptr;
  u32 n = 0;
  for (u32 i = 0; i < host->tokenCount; ++i) {
    if (host->tokenEntries[i].present && host->tokenEntries[i].slotId) ids[n++] = host->tokenEntries[i].slotId;
  }
  if (count) *count = n;
  return ids;
}

bool ServiceFindTokenEntry(CServiceHost* host, const CertListEntry* node, TokenListEntry* entry) {
  if (!host || !node) return false;
  IndexLock lock(kLockTokenState);
  for (u32 i = 0; i < host->tokenCount; ++i) {
    const TokenListEntry& candidate = host->tokenEntries[i];
    // Slot id 0 counts as no slot and never matches. The first entry that fits by slot or by
    // reader name wins, so an earlier match by name goes before a later one by slot.
    const bool sameSlot = node->slotId && candidate.slotId == node->slotId;
    const bool sameReader = node->readerName && std::strcmp(candidate.description, node->readerName) == 0;
    if (!sameSlot && !sameReader) continue;
    if (entry) *entry = candidate;
    return true;
  }
  return false;
}

bool ServiceHasTokens(CServiceHost* host, u32 flags) {
  if (!host) return false;
  IndexLock lock(kLockTokenState);
  // Bit 1 asks for certificates and bit 2 for a present token; 3 is true when either is there, and
  // 0 is always false.
  if ((flags & 1) && host->certificates) return true;
  if (flags & 2) {
    for (u32 i = 0; i < host->tokenCount; ++i) {
      if (host->tokenEntries[i].present) return true;
    }
  }
  return false;
}

// The list belongs to the host from here on, and is freed even when there is no host, so the
// caller must not touch it again. The old list is freed after the lock is left, which keeps the
// lock short.
void ServiceSetCertificates(CServiceHost* host, CertListEntry* list) {
  if (!host) {
    CertListFree(list);
    return;
  }
  CertListEntry* before = nullptr;
  {
    IndexLock lock(kLockTokenState);
    before = host->certificates;
    host->certificates = list;
  }
  CertListFree(before);
}

CertListEntry* ServiceCopyCertificates(CServiceHost* host) {
  if (!host) return nullptr;
  IndexLock lock(kLockTokenState);
  return host->certificates ? CertListCopy(host->certificates) : nullptr;
}

void ServiceEnableTokenEvents(CServiceHost* host, bool on) {
  if (!host) return;
  host->tokenEventsOff = !on;
  TokenListSetEnabled(on);
}

bool ServiceTokenEventsEnabled(CServiceHost* host) { return host && !host->tokenEventsOff; }

bool ServiceHasMonitorClient(CServiceHost* host) { return host && host->monitorId[0] && SetupIsClientRegistered(); }

void RunService(bool user, void (*mainLoop)(bool user, CServiceHost* host, bool debug)) {
  CServiceHost host;
  host.user = user;
  CConfig* config = GetConfig();
  if (!config) return;
  if (TraceIsMessageOn()) host.debug = config->GetDwordDefault("Service", "Debug", 0) != 0;
  host.componentMask = ServiceReadActiveMask(user, config);
  // The order of these two tests matters: the first may add the certificate component, which the
  // second needs to see to add the token component. A mask with only the Scs bit ends with Scs,
  // certificate and token.
  if (host.componentMask & ((1u << kComponentNetControl) | (1u << kComponentScs)))
    host.componentMask |= 1u << kComponentCertificate;
  if (host.componentMask & (1u << kComponentCertificate)) host.componentMask |= 1u << kComponentToken;
  const char* kind = user ? "user" : "system";
  Preloads preloads;
  {
    IndexLock lock(kLockHost);
    TraceMessage("Service - Platform '%s'", OsGetPlatformNameText());
    if (user) OsSetSessionStatus(0);
    // Preloads are taken before the components start and released after they are cleaned up, so
    // they span the components' whole life.
    Preload(config, &preloads);
    TraceMessage("Service - Start %s ...", kind);
    ServiceStart(&host, config);
    TraceMessage("Service - Start %s ... done", kind);
    RegisterMonitor(&host);
  }
  ReleaseConfig(config);
  RegisterEndSession(&host);

  if (mainLoop) mainLoop(user, &host, host.debug);

  RegisterEndSession(nullptr);
  // The flag is set before the waits below, which run without lock 7 because completing an open
  // round needs that lock. Waiting inside the lock would never end.
  host.stopping = true;
  ServiceTokenEventJoin(static_cast<CServiceTokenEvent*>(host.components[kComponentToken]));
  while (host.roundRunning) OsSleep(kRoundWaitMs);
  {
    // Stop and cleanup share one hold of the lock, so no round or event can reach a component that
    // is stopped but not yet freed.
    IndexLock lock(kLockHost);
    TraceMessage("Service - Stop %s ... ", kind);
    ServiceStop(&host);
    TraceMessage("Service - Stop %s ... done", kind);
    TraceMessage("Service - Cleanup %s ... ", kind);
    ServiceCleanup(&host);
    TraceMessage("Service - Cleanup %s ... done", kind);
  }
  // A client installation keeps the agent watched across its restarts.
  if (!(user && SetupIsClientRegistered())) UnregisterMonitor(&host);
  ReleasePreloads(&preloads);
  {
    // The lists go after ServiceCleanup, since components may still read or replace them until
    // they are freed.
    IndexLock lock(kLockTokenState);
    std::free(host.tokenEntries);
    host.tokenEntries = nullptr;
    host.tokenCount = 0;
    CertListFree(host.certificates);
    host.certificates = nullptr;
  }
  MonitorRemoveAll();
  HelperClearTemp();
  ProcessContext* ctx = ContextGet();
  if (ctx) ctx->serviceLoopState = 255;
}
