#include "cards/PcscSettings.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "cards/CardServices.h"
#include "cards/CardSettings.h"
#include "core/Config.h"
#include "core/GlobalLockTable.h"
#include "core/HelperProcess.h"
#include "core/Language.h"
#include "core/StringUtil.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "system/LoadPCSC.h"
#include "system/OsError.h"
#include "system/OsIdentity.h"

namespace {

constexpr const char* kSection = "SmartCardReader PCSC";
constexpr u32 kNotifiedListLock = 15;
constexpr u32 kDefaultNotifyTimeout = 600000;
constexpr u32 kListBufferSize = 1951;

PcscState gState;
std::atomic<CLoadPCSC*> gLoader{nullptr};
// The notified reader list (guarded by the numbered lock 15, and by this
// mutex where the lock table is not available).
std::mutex gListGuard;
std::string gNotifiedList;
bool gHaveNotifiedList = false;

struct ModeKey {
  const char* key;
  u32 bit;
};
const ModeKey kModeKeys[] = {
    {"ModeAllowUnload", kPcscModeAllowUnload},
    {"ModeCallTrace", kPcscModeCallTrace},
    {"ModeCheckPinPad", kPcscModeCheckPinPad},
    {"ModeForceNotification", kPcscModeForceNotification},
    {"ModeReuseContext", kPcscModeReuseContext},
    {"ModeReuseListContext", kPcscModeReuseListContext},
    {"ModeExclusive", kPcscModeExclusive},
    {"ModeSingleConnection", kPcscModeSingleConnection},
    {"ModeSkipNotification", kPcscModeSkipNotification},
    {"ModeStayConnected", kPcscModeStayConnected},
    {"ModeUnknownPresent", kPcscModeUnknownPresent},
    {"ModeUseCritical", kPcscModeUseCritical},
};

const char* OnOff(bool on) { return on ? "ON" : "OFF"; }

char* Duplicate(const char* text) {
  if (!text) text = "";
  const size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

void LogSettings() {
  const u32 m = gState.mode.load();
  TraceMessage("PCSC - ModeAllowUnload:       %s", OnOff(m & kPcscModeAllowUnload));
  TraceMessage("PCSC - ModeCallTrace:         %s", OnOff(m & kPcscModeCallTrace));
  TraceMessage("PCSC - ModeCheckInfoAllow:    '%s'", gState.checkInfoAllow ? gState.checkInfoAllow : "");
  TraceMessage("PCSC - ModeCheckInfoDeny:     '%s'", gState.checkInfoDeny ? gState.checkInfoDeny : "");
  TraceMessage("PCSC - ModeCheckPinPad:       %s", OnOff(m & kPcscModeCheckPinPad));
  TraceMessage("PCSC - ModeForceNotification: %s", OnOff(m & kPcscModeForceNotification));
  TraceMessage("PCSC - ModeReuseContext:      %s", OnOff(m & kPcscModeReuseContext));
  TraceMessage("PCSC - ModeReuseListContext:  %s", OnOff(m & kPcscModeReuseListContext));
  TraceMessage("PCSC - ModeExclusive:         %s", OnOff(m & kPcscModeExclusive));
  TraceMessage("PCSC - ModeSingleConnection:  %s", OnOff(m & kPcscModeSingleConnection));
  TraceMessage("PCSC - ModeSkipNotification:  %s", OnOff(m & kPcscModeSkipNotification));
  TraceMessage("PCSC - ModeStayConnected:     %s", OnOff(m & kPcscModeStayConnected));
  TraceMessage("PCSC - ModeUnknownPresent:    %s", OnOff(m & kPcscModeUnknownPresent));
  TraceMessage("PCSC - ModeUseCritical:       %s", OnOff(m & kPcscModeUseCritical));
  TraceMessage("PCSC - StateTimeout:          %s", OnOff(gState.stateTimeout > 0));
  TraceMessage("PCSC - Notification:          %s", OnOff(gState.notification.load()));
  TraceMessage("PCSC - Size ULONG:            %u-bits", 32u);
  if (gState.scope == SCARD_SCOPE_USER) {
    TraceMessage("PCSC - Scope:                 USER");
  } else if (gState.scope == SCARD_SCOPE_SYSTEM) {
    TraceMessage("PCSC - Scope:                 SYSTEM");
  } else {
    TraceMessage("PCSC - Scope:                 %u", gState.scope);
  }
}

void LoadNotifiedList(PcscContext context) {
  TraceMessage("ReaderPCSC - Load notify reader list ...");
  std::string buffer(kListBufferSize, '\0');
  PcscDword length = kListBufferSize;
  u32 rv = PcscLoader().SCardListReaders(nullptr, context, nullptr, buffer.data(), &length);
  if (rv != SCARD_S_SUCCESS) length = 0;
  SetNotifiedReaderList(buffer.data(), static_cast<u32>(length));
  TraceMessage("ReaderPCSC - Load notify reader list ... done");
}

u32 NotificationThread(void*) {
  const u32 timeout = gState.stateTimeout ? gState.stateTimeout : kDefaultNotifyTimeout;
  TraceMessage("ReaderPCSC - Notification thread started (timeout %u ms)", timeout);
  CLoadPCSC& pcsc = PcscLoader();
  PcscContext context = 0;
  bool haveContext = false;
  bool failed = false;
  PcscReaderState state{};
  state.szReader = kPcscPnpReader;
  while (gState.notification.load()) {
    if (failed) {
      while (gState.notification.load() && !WaitService()) {
      }
      failed = false;
      if (!gState.notification.load()) break;
    }
    if (!haveContext) {
      u32 rv = pcsc.SCardEstablishContext(nullptr, gState.scope, nullptr, nullptr, &context);
      if (rv == SCARD_S_SUCCESS) {
        haveContext = true;
        gState.reusedListContext = context;
        LoadNotifiedList(context);
      } else {
        if (rv != SCARD_E_NO_SERVICE && rv != SCARD_E_SERVICE_STOPPED) {
          TraceMessage("ReaderPCSC - Unexpected establish context result, rc = %s", OsGetErrorString(rv));
        }
        failed = true;
      }
      gState.notificationStarted.store(true);
      gState.notificationChanged.Notify();
      continue;
    }
    u32 rv = pcsc.SCardGetStatusChange(nullptr, context, timeout, &state, 1);
    if (rv == SCARD_S_SUCCESS) {
      state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
      LoadNotifiedList(context);
      // A pause before the next wait; a stop ends it.
      gState.notificationChanged.WaitFor(99, [] { return !gState.notification.load(); });
    } else if (rv == SCARD_E_TIMEOUT) {
      TraceMessage("ReaderPCSC - Notify timeout (will continue)");
    } else {
      if (gState.notification.load()) {
        TraceMessage("ReaderPCSC - Notify status result, rc = %s", OsGetErrorString(rv));
      }
      SetNotifiedReaderList(nullptr, 0);
      state.dwCurrentState = 0;
      state.dwEventState = 0;
      pcsc.SCardReleaseContext(nullptr, context);
      gState.reusedListContext = 0;
      haveContext = false;
      failed = true;
    }
  }
  if (haveContext) {
    pcsc.SCardReleaseContext(nullptr, context);
    gState.reusedListContext = 0;
  }
  SetNotifiedReaderList(nullptr, 0);
  gState.notification.store(false);
  TraceMessage("ReaderPCSC - Notification thread finished");
  gState.notificationChanged.Apply([] { gState.notificationRunning.store(false); });
  return 0;
}

}  // namespace

PcscState& PcscGetState() { return gState; }

CLoadPCSC& PcscLoader() {
  CLoadPCSC* loader = gLoader.load();
  return loader ? *loader : LoadPcsc();
}

void pcsc_internal::SetLoader(CLoadPCSC* loader) { gLoader.store(loader); }

const char* PcscDispositionName(u32 disposition) {
  switch (disposition) {
    case 0:
      return "leave";
    case 1:
      return "reset";
    case 2:
      return "unpower";
    case 3:
      return "eject";
    default:
      return "unknown";
  }
}

void LoadPcscSettings(CConfig* config, bool notificationAllowed) {
  u32 mode = ConfigIsSectionEnabled(config, kSection) ? kPcscModeEnabled : 0;
  gState.scope = OsIsAdministrator() ? SCARD_SCOPE_SYSTEM : SCARD_SCOPE_USER;
  gState.waitService = true;
  gState.disposition = 0;
  u32 minutes = 0;
  std::free(gState.checkInfoAllow);
  std::free(gState.checkInfoDeny);
  gState.checkInfoAllow = nullptr;
  gState.checkInfoDeny = nullptr;
  if (config) {
    for (const ModeKey& k : kModeKeys) {
      if (CardConfigBool(config, kSection, k.key, false)) mode |= k.bit;
    }
    const char* text = nullptr;
    gState.checkInfoAllow = Duplicate(config->GetString(kSection, "ModeCheckInfoAllow", &text, nullptr) ? text : "");
    text = nullptr;
    gState.checkInfoDeny = Duplicate(config->GetString(kSection, "ModeCheckInfoDeny", &text, nullptr) ? text : "");
    minutes = config->GetDwordDefault(kSection, "StateTimeout", 0);
    gState.scope = config->GetDwordDefault(kSection, "Scope", gState.scope);
    gState.waitService = CardConfigBool(config, kSection, "WaitService", true);
    gState.disposition = config->GetDwordDefault(kSection, "DisconnectStatus", 0);
  }
  if (!notificationAllowed) {
    mode &= ~kPcscModeForceNotification;
    mode |= kPcscModeSkipNotification;
  }
  gState.stateTimeout = minutes * 60000;
  const bool notification =
      (mode & kPcscModeForceNotification) || (gState.stateTimeout > 0 && !(mode & kPcscModeSkipNotification));
  gState.notification.store(notification);
  gState.notificationChanged.Notify();
  // Status waits need their own context and must not hold the loader lock.
  if (notification || gState.stateTimeout > 0) mode &= ~(kPcscModeUseCritical | kPcscModeSingleConnection);
  if (mode & kPcscModeReuseContext) mode &= ~kPcscModeAllowUnload;
  gState.pinPadLanguage = 0;
  if (mode & kPcscModeCheckPinPad) {
    char code[16] = {};
    if (LanguageObject().GetCurrent(code, sizeof code)) gState.pinPadLanguage = LanguageObject().GetLanguageId(code);
  }
  gState.mode.store(mode);
  if (mode & kPcscModeEnabled) LogSettings();
  if (notification) StartNotificationThread();
  PcscLoader().SetMode(mode);
}

void PcscShutdown() {
  StopNotificationThread();
  CLoadPCSC& pcsc = PcscLoader();
  if (gState.reusedListContext) pcsc.SCardReleaseContext(nullptr, gState.reusedListContext);
  if (gState.reusedContext && gState.reusedContext != gState.reusedListContext) {
    pcsc.SCardReleaseContext(nullptr, gState.reusedContext);
  }
  gState.reusedListContext = 0;
  gState.reusedContext = 0;
  SetNotifiedReaderList(nullptr, 0);
  std::free(gState.checkInfoAllow);
  std::free(gState.checkInfoDeny);
  gState.checkInfoAllow = nullptr;
  gState.checkInfoDeny = nullptr;
  PcscRelease();
}

bool IsPcscEnabled() { return PcscModeOn(kPcscModeEnabled); }

bool PcscAcquire() {
  if (gState.userCount.load() == 0 && !PcscLoader().Resolve()) return false;
  gState.userCount.fetch_add(1);
  return true;
}

void PcscRelease() {
  u32 count = gState.userCount.load();
  while (count > 0 && !gState.userCount.compare_exchange_weak(count, count - 1)) {
  }
  if (count == 1 && PcscModeOn(kPcscModeAllowUnload)) PcscLoader().Unload();
}

u32 EstablishContext(PcscContext* context, const char* implementation) {
  if (!context) return SCARD_E_INVALID_PARAMETER;
  const bool reuse = !implementation && PcscModeOn(kPcscModeReuseContext);
  if (reuse && gState.reusedContext) {
    *context = gState.reusedContext;
    return SCARD_S_SUCCESS;
  }
  u32 rv = PcscLoader().SCardEstablishContext(implementation, gState.scope, nullptr, nullptr, context);
  if (rv == SCARD_S_SUCCESS && reuse) gState.reusedContext = *context;
  return rv;
}

u32 ReleaseContext(PcscContext context, bool force, const char* implementation) {
  if (!force && PcscModeOn(kPcscModeReuseContext)) return SCARD_S_SUCCESS;
  if (context == gState.reusedContext) gState.reusedContext = 0;
  return PcscLoader().SCardReleaseContext(implementation, context);
}

CK_RV ListReaders(char* buffer, u32* length, const char* implementation) {
  CLoadPCSC& pcsc = PcscLoader();
  if (!buffer || !length || !pcsc.IsImplementationAvailable(implementation)) return CKR_FUNCTION_FAILED;
  if (!IsPcscEnabled()) {
    *length = 0;
    return CKR_OK;
  }
  if (!implementation && gState.notification.load()) return GetNotifiedReaderList(buffer, length);
  PcscContext context = 0;
  bool reused = false;
  if (!implementation && gState.reusedListContext) {
    context = gState.reusedListContext;
    reused = true;
  } else {
    u32 rv = EstablishContext(&context, implementation);
    if (rv == SCARD_E_NO_SERVICE || rv == SCARD_E_NO_READERS_AVAILABLE) {
      *length = 0;
      return CKR_OK;
    }
    if (rv != SCARD_S_SUCCESS) {
      TraceMessage("PCSC - Establish context failed, rc = %s", OsGetErrorString(rv));
      return CKR_DEVICE_ERROR;
    }
  }
  PcscDword size = *length;
  u32 rv = pcsc.SCardListReaders(implementation, context, nullptr, buffer, &size);
  CK_RV result = CKR_OK;
  if (rv == SCARD_S_SUCCESS) {
    *length = static_cast<u32>(size);
  } else if (rv == SCARD_E_NO_READERS_AVAILABLE) {
    *length = 0;
  } else {
    TraceMessage("PCSC - List readers failed, rc = %s (%u)", OsGetErrorString(rv), static_cast<u32>(size));
    *length = 0;
    result = CKR_DEVICE_ERROR;
  }
  if (!reused) {
    if (!implementation && PcscModeOn(kPcscModeReuseListContext) && result == CKR_OK) {
      gState.reusedListContext = context;
    } else {
      ReleaseContext(context, false, implementation);
    }
  }
  return result;
}

void SetNotifiedReaderList(const char* names, u32 length) {
  TraceMessage("ReaderPCSC - Set notify reader list ...");
  bool updated = false;
  {
    IndexLock numbered(kNotifiedListLock);
    std::lock_guard<std::mutex> guard(gListGuard);
    if (length == 0 || !names) {
      updated = gHaveNotifiedList;
      gNotifiedList.clear();
      gHaveNotifiedList = false;
    } else {
      std::string next(names, length);
      updated = !gHaveNotifiedList || next != gNotifiedList;
      gNotifiedList = std::move(next);
      gHaveNotifiedList = true;
    }
  }
  CardServiceRequestReaderDetect();
  TraceMessage("ReaderPCSC - Set notify reader list ... %s", updated ? "updated" : "same");
}

CK_RV GetNotifiedReaderList(char* buffer, u32* length) {
  if (!length) return CKR_FUNCTION_FAILED;
  if (!gState.notificationRunning.load()) return CKR_FUNCTION_FAILED;
  IndexLock numbered(kNotifiedListLock);
  std::lock_guard<std::mutex> guard(gListGuard);
  if (!gHaveNotifiedList) {
    *length = 0;
    return CKR_OK;
  }
  const u32 n = static_cast<u32>(gNotifiedList.size());
  if (!buffer || *length < n) {
    *length = 0;
    return CKR_FUNCTION_FAILED;
  }
  std::memcpy(buffer, gNotifiedList.data(), n);
  *length = n;
  return CKR_OK;
}

void StartNotificationThread() {
  if (!gState.notification.load() || gState.notificationRunning.load()) return;
  gState.notificationStarted.store(false);
  gState.notificationRunning.store(true);
  gState.notificationThread = StartThread(&NotificationThread, nullptr);
  if (!gState.notificationThread) {
    gState.notificationRunning.store(false);
    return;
  }
  const auto started = [] { return gState.notificationStarted.load() || !gState.notification.load(); };
  while (!started()) gState.notificationChanged.WaitFor(9, started);
}

void StopNotificationThread() {
  if (!gState.notificationThread) return;
  gState.notification.store(false);
  gState.notificationChanged.Notify();
  if (gState.reusedListContext) PcscLoader().SCardCancel(nullptr, gState.reusedListContext);
  // The cancel wakes the thread's wait at once; the steps only bound it.
  const auto ended = [] { return !gState.notificationRunning.load(); };
  for (int i = 0; i < 30 && !ended(); ++i) {
    if (gState.reusedListContext) PcscLoader().SCardCancel(nullptr, gState.reusedListContext);
    gState.notificationChanged.WaitFor(33, ended);
  }
  TraceMessage("ReaderPCSC - Reader poll thread stop %s", ended() ? "OK" : "FAILED");
  // The thread uses the process-wide state: it must be gone before that
  // state is released.
  while (!ended()) gState.notificationChanged.WaitFor(9, ended);
  ThreadJoin(gState.notificationThread, 1000);
  ThreadClose(gState.notificationThread);
  gState.notificationThread = nullptr;
}

bool WaitService() {
  TraceMessage("ReaderPCSC - Wait service ...");
  CLoadPCSC& pcsc = PcscLoader();
  OsHandle event = gState.waitService ? pcsc.SCardAccessStartedEvent(nullptr) : nullptr;
  if (event) {
    // The started event is not offered by every implementation; where it is,
    // the loader hands back a handle that the wait below only polls.
    pcsc.SCardReleaseStartedEvent(nullptr);
  }
  const auto stopped = [] { return !gState.notification.load(); };
  for (u32 waited = 0; waited < 999 && !stopped(); waited += 99)
    gState.notificationChanged.WaitFor(99, stopped);
  TraceMessage("ReaderPCSC - Wait service ... %s", "OK");
  return true;
}
