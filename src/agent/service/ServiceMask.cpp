// Component names and the masks of the service host.
#include "agent/service/ServiceMask.h"

#include <atomic>
#include <cstring>
#include <string>

#include "agent/service/ServiceControl.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/HelperProcess.h"
#include "core/SafeLocation.h"
#include "core/SetupState.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "system/OsError.h"
#include "system/OsModule.h"

namespace {

// The position in this table is the component index and so the mask bit, and must match
// ServiceComponent. The same strings are matched in mask lists and written to the trace.
const char* const kNames[kServiceComponentCount] = {
    "Trace", "Cache",       "PKCS11",     "CSP",         "KSP",   "Plugin", "RTK",   "Combined", "Event",
    "Taskbar", "Token", "Certificate", "NetControl", "TS-Register", "Crypt", "SCS", "Watch"};

// Shared by all threads of the process; the exchange in ServiceFilterMask lets just one of them
// print the banner.
std::atomic<bool> g_unsafeReported{false};

// The default stands in for an absent value only. A text that is present but names no known
// component gives 0.
u32 ReadMaskText(CConfig* config, const char* key, u32 defaultMask) {
  const char* text = nullptr;
  if (!config || !config->GetString("Service", key, &text, nullptr) || !text) return defaultMask;
  return ServiceParseMask(text);
}

// A system process of another program that loaded the library (its program
// file name does not begin with the file-name key) waits for the service.
bool IsForeignSystemProcess(const ProcessContext* ctx) {
  if (!IsRunningAsSystem()) return false;
  char path[kMaxPath];
  // Without a program path the process counts as not foreign, so it does not wait.
  if (!OsGetProgramPath(path, sizeof path)) return false;
  const char* name = std::strrchr(path, '/');
  name = name ? name + 1 : path;
  return StrCompareNoCaseN(name, ctx->key, StrLength(ctx->key)) != 0;
}

}  // namespace

const char* ComponentName(u32 index) { return index < kServiceComponentCount ? kNames[index] : "Unknown"; }

bool ComponentIndex(const char* name, u32* index) {
  if (!name) return false;
  for (u32 i = 0; i < kServiceComponentCount; ++i) {
    if (StrCompareNoCase(name, kNames[i]) == 0) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}

u32 ServiceParseMask(const char* text) {
  if (!text) return 0;
  // Only the 0x prefix selects the number form; plain digits such as "256" are looked up as a
  // component name and add nothing.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    u32 mask = 0;
    for (const char* c = text + 2; *c; ++c) {
      const char ch = *c;
      u32 digit = 0;
      if (ch >= '0' && ch <= '9') {
        digit = static_cast<u32>(ch - '0');
      } else if (ch >= 'a' && ch <= 'f') {
        digit = static_cast<u32>(ch - 'a' + 10);
      } else if (ch >= 'A' && ch <= 'F') {
        digit = static_cast<u32>(ch - 'A' + 10);
      } else {
        // The first other character ends the number and keeps what was read, so "0x1F00 x" gives
        // 0x1F00.
        break;
      }
      // Beyond eight significant digits the highest ones are shifted out.
      mask = (mask << 4) | digit;
    }
    return mask;
  }
  u32 mask = 0;
  const char* item = text;
  while (*item) {
    while (*item == ' ' || *item == '\t') ++item;
    const char* end = std::strchr(item, ',');
    std::string name = end ? std::string(item, end) : std::string(item);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    u32 index = 0;
    // A found index is at most 16, so the shift stays inside the mask. "Event, token" sets bits 8
    // and 10 and gives 0x500.
    if (ComponentIndex(name.c_str(), &index)) mask |= 1u << index;
    if (!end) break;
    item = end + 1;
  }
  return mask;
}

u32 ServiceFilterMaskWith(u32 mask, bool locationSafe, bool setupRunning, bool noService) {
  // Tested first, so an unsafe location gives Trace even for a zero mask or while setup runs.
  if (!locationSafe) return 1;
  // Bit 17 lies above the last component, so the result matches none of them yet stays non-zero.
  // Filtering it again leaves it unchanged.
  if (setupRunning || noService) return mask ? kServiceMaskNone : 0;
  return mask;
}

u32 ServiceFilterMask(u32 mask) {
  const ProcessContext* ctx = ContextGet();
  const bool safe = HelperIsLocationSafe();
  if (!safe && !g_unsafeReported.exchange(true)) {
    TraceBanner("OS", "WARNING: Unsafe location will block some functionality, i.e. SSO");
  }
  return ServiceFilterMaskWith(mask, safe, SetupIsRunning(true), ctx && ctx->serviceNoService);
}

u32 ServiceReadActiveMask(bool user, CConfig* config) {
  const u32 mask = user ? ReadMaskText(config, "ActiveUser", kServiceDefaultUserMask)
                        : ReadMaskText(config, "ActiveSystem", kServiceDefaultSystemMask);
  return ServiceFilterMask(mask);
}

u32 ServiceReadClientMask(CConfig* config) {
  u32 mask = 0;
  if (!config || !config->GetDword("Service", "ActiveClient", &mask, nullptr)) {
    // With both defaults and no condition in force this is 0x11F00 | 3 = 0x11F03. Both parts are
    // already filtered, and the filter below does not alter them while conditions stay the same.
    mask = ServiceReadActiveMask(true, config) | ServiceReadActiveMask(false, config);
  }
  return ServiceFilterMask(mask);
}

bool ServiceIsClientComponent(u32 index) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || index >= kServiceComponentCount) return false;
  // Zero means not computed yet. Threads that meet here on the first call may each compute the
  // mask and store it.
  u32 mask = __atomic_load_n(&ctx->serviceClientMask, __ATOMIC_ACQUIRE);
  if (mask == 0) {
    CConfig* config = GetConfig();
    mask = ServiceReadClientMask(config);
    u32 wait = 0;
    if (mask && config) config->GetDword("Service", "WaitRunning", &wait, nullptr);
    if (config) ReleaseConfig(config);
    // An empty result is stored as the non-zero marker, otherwise every later call would read the
    // configuration again.
    if (!mask) mask = kServiceMaskNone;
    // Stored before the wait, so calls made meanwhile find the mask and do not start a wait of
    // their own.
    __atomic_store_n(&ctx->serviceClientMask, mask, __ATOMIC_RELEASE);
    // A system process of another program that loaded the library may come
    // up before the service does.
    if (wait && mask != kServiceMaskNone && IsForeignSystemProcess(ctx)) ServiceWaitRunning(nullptr, wait);
  }
  // The stored mask is filtered on each call, so a setup that starts later or the no-service
  // switch takes effect without recomputing it.
  return (ServiceFilterMask(mask) & (1u << index)) != 0;
}

bool ServiceIsClientComponentIn(u32 index, CConfig* config) {
  if (index >= kServiceComponentCount) return false;
  return (ServiceReadClientMask(config) & (1u << index)) != 0;
}

bool ServiceIsComponentRunning(u32 index) {
  const ProcessContext* ctx = ContextGet();
  // The bound is the width of the mask, not the component count; it keeps the shift defined.
  if (!ctx || index >= 32) return false;
  return (__atomic_load_n(&ctx->serviceRunningMask, __ATOMIC_ACQUIRE) & (1u << index)) != 0;
}

void ServiceSetComponentRunning(u32 index, bool running) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || index >= 32) return;
  const u32 bit = 1u << index;
  // The atomic update keeps bits that other threads change at the same time, and returns the
  // earlier mask, so a repeated call with the same state traces nothing.
  const u32 before = running ? __atomic_fetch_or(&ctx->serviceRunningMask, bit, __ATOMIC_ACQ_REL)
                             : __atomic_fetch_and(&ctx->serviceRunningMask, ~bit, __ATOMIC_ACQ_REL);
  if (((before & bit) != 0) != running) {
    TraceMessage("Service - Component '%s' %s", ComponentName(index), running ? "running" : "stopped");
  }
}

void ServiceSetNoService(bool on) {
  ProcessContext* ctx = ContextGet();
  // ServiceFilterMask reads this switch on every call, so it also acts on a client mask that is
  // already stored.
  if (ctx) ctx->serviceNoService = on;
}
