/*
 * Answers the COM runtime's requests for class objects, for unloading and for registration. A
 * class request is offered to the credential provider, the shell extension and the scriptable
 * control in turn, while the unload answer combines the reference counts of all three.
 * Registration goes through a setup callback that must have been stored beforehand, and without a
 * process context both registration exports fail. Shared state is held in atomics, except the
 * compatibility version text, which has a mutex.
 */
#include "browser/ComServer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agent/shellext/ShellExtensionFactory.h"
#include "browser/ActiveXSetup.h"
#include "browser/CredentialProviderFactory.h"
#include "browser/PluginCtl.h"
#include "browser/PluginCtlFactory.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/ErrorText.h"
#include "core/HelperProcess.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "platform/ComDispatch.h"
#include "system/OsModule.h"

#define VEMOX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr u32 kMaxCompatibilityVersion = 8;

std::atomic<bool> g_started{false};
std::atomic<u32> g_locks{0};
std::atomic<bool> g_exportRegistration{false};
std::atomic<ComSetupAll> g_setupAll{nullptr};
std::mutex g_compatibilityLock;
char g_compatibility[kMaxCompatibilityVersion + 1] = "";

// S_FALSE is a success code and not an error, so it gets its own word instead of an error text.
const char* ResultText(i32 rv) {
  if (rv == kComOk) return "OK";
  if (rv == kComFalse) return "FALSE";
  return ErrorCodeText(static_cast<u32>(rv));
}

// Runs at each request for the compatibility class id, so a changed setting is picked up then.
// Without a setting the version is "0700"; longer values are cut to 8 characters.
void ReadCompatibilityVersion() {
  char* value = GetConfigStringDup("Plugin", "CompabilityVersion", false);
  std::lock_guard<std::mutex> guard(g_compatibilityLock);
  StrCopyN(g_compatibility, value ? value : "0700", kMaxCompatibilityVersion);
  g_compatibility[kMaxCompatibilityVersion] = '\0';
  std::free(value);
}

void StartModule() { ComModuleInit(false); }

// Initializing this constant hooks the module into the context's creation and release as the
// library loads. The release step is added only if the create step was accepted.
[[maybe_unused]] const bool g_steps = ContextAddCreateStep(StartModule) && ContextAddReleaseStep(ComModuleTerm);

}  // namespace

void ComSetSetupAll(ComSetupAll setup) { g_setupAll.store(setup); }

bool ComIsExportRegistration() { return g_exportRegistration.load(); }

void ComModuleInit(bool) {
  // Thread notifications are not sent on this platform, and the type
  // library is the control's member table: nothing else to start.
  g_started.exchange(true);
}

void ComModuleTerm() { g_started.store(false); }

void ComModuleLock() { g_locks.fetch_add(1); }

void ComModuleUnlock() {
  u32 count = g_locks.load();
  // The count stops at zero: a plain subtraction on 0 would wrap to 4294967295, and the library
  // would then report itself in use. A failed exchange reloads count, so the zero test is repeated
  // on the fresh value.
  while (count > 0 && !g_locks.compare_exchange_weak(count, count - 1)) {
  }
}

u32 ActiveXHasReferences() {
  const u32 count = g_locks.load();
  if (count) TraceMessage("ActiveX - Reference count %u", count);
  return count;
}

// Has a side effect: a match on the compatibility id also loads the version text, while the
// control's own id leaves that text as it was.
bool IsPluginCtlClsid(const GUID* clsid) {
  if (!ContextGet() || !clsid) return false;
  if (std::memcmp(clsid, &kClsidPluginCtl, sizeof(GUID)) == 0) return true;
  if (std::memcmp(clsid, &kClsidPluginCtlCompatibility, sizeof(GUID)) != 0) return false;
  ReadCompatibilityVersion();
  return true;
}

const char* ComCompatibilityVersion() {
  std::lock_guard<std::mutex> guard(g_compatibilityLock);
  return g_compatibility;
}

VEMOX_EXPORT i32 DllGetClassObject(const GUID* clsid, const GUID* iid, void** object) {
  TraceMessage("COM - DllGetClassObject ...");
  i32 rv = kComClassNotAvailable;
  if (object) {
    rv = CreateCredentialProviderClassObject(clsid, iid, object);
    if (rv != kComOk) rv = ShellExtensionClassObject(clsid, iid, object);
    // Reached only when the first two have refused the id. If the control does not match either,
    // the shell extension's refusal is what the caller gets.
    if (rv != kComOk && IsPluginCtlClsid(clsid)) rv = CPluginCtlFactory::Get(iid, object);
  }
  TraceMessage("COM - DllGetClassObject ... %s", ResultText(rv));
  return rv;
}

VEMOX_EXPORT i32 DllCanUnloadNow() {
  TraceMessage("COM - DllCanUnloadNow ...");
  const u32 global = CredentialProviderGlobalCount();
  const ProcessContext* ctx = ContextGet();
  if (global) {
    TraceMessage("CredentialProvider - Global reference count %u", global);
    if (ctx && (ctx->settings.referenceCountMode & 2)) HelperTraceProcessUsage();
  }
  const u32 shell = ShellExtensionCount();
  if (shell) TraceMessage("ShellExtension - Reference count %u", shell);
  const u32 activeX = ActiveXHasReferences();
  i32 rv = kComOk;
  if (global || shell || activeX) {
    rv = kComFalse;
    // Unloading under a living object would crash its caller: the setting
    // only says what the answer would have been.
    if (ctx && (ctx->settings.referenceCountMode & 4))
      TraceMessage("COM - DllCanUnloadNow would answer OK although references remain");
  }
  TraceMessage("COM - DllCanUnloadNow ... %s", ResultText(rv));
  return rv;
}

namespace {

// The setup of every face with the library's folder, marked as coming
// through the COM exports.
bool RunSetupAll(bool install) {
  const ComSetupAll setup = g_setupAll.load();
  if (!setup) return false;
  char directory[kMaxPath] = "";
  OsGetLibraryDirectory(directory, sizeof directory);
  // Raised only around the callback, so code running inside the setup can tell that it was started
  // by a COM export.
  g_exportRegistration.store(true);
  const bool ok = setup(install, directory);
  g_exportRegistration.store(false);
  return ok;
}

}  // namespace

VEMOX_EXPORT i32 DllRegisterServer() {
  TraceMessage("COM - DllRegisterServer ...");
  const i32 rv = ContextGet() && RunSetupAll(true) ? kComOk : kComUnexpected;
  TraceMessage("COM - DllRegisterServer ... %s", ResultText(rv));
  return rv;
}

VEMOX_EXPORT i32 DllUnregisterServer() {
  TraceMessage("COM - DllUnregisterServer ...");
  i32 rv = kComUnexpected;
  if (ContextGet()) {
    // The control is removed before the general setup runs, and with a callback stored this result
    // is the export's answer. Without one the control is still removed, but the answer is
    // kComUnexpected.
    rv = UnregisterActiveX();
    if (!g_setupAll.load()) {
      rv = kComUnexpected;
    } else {
      RunSetupAll(false);
    }
  }
  TraceMessage("COM - DllUnregisterServer ... %s", ResultText(rv));
  return rv;
}
