/*
 * Runs the tests of the "-test " command, which is registered while the program's static objects
 * are set up. TestCommand walks a table of prefixes and hands the text behind the first match to
 * that row's function, whose result becomes the command's. Small adapters fit tests of another
 * signature to the table. The container test starts a thread for each name; these threads report
 * through a shared failure count and a shared thread counter, which the starting thread polls
 * until it is back at zero.
 */
#include "admin/TestCommand.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "admin/CredentialProviderTest.h"
#include "admin/TestCspApps.h"
#include "admin/TestLoad.h"
#include "admin/TestPluginScript.h"
#include "admin/TestTool.h"
#include "agent/dialogs/DlgFrontEnd.h"
#include "core/Command.h"
#include "core/Config.h"
#include "core/MutexCounter.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "faces/ManagerVDP.h"
#include "faces/WfapiSetup.h"
#include "faces/WrapperCSP.h"
#include "faces/WrapperPKCS11.h"
#include "platform/Advapi32.h"
#include "system/Load.h"
#include "system/OsError.h"
#include "system/OsProcess.h"

namespace {

constexpr u32 kPathRoom = 4096;
constexpr u32 kNameRoom = 256;
constexpr u32 kMaxSessions = 1024;
constexpr u32 kMaxContainers = 64;
constexpr u32 kContainerPollMs = 99;
constexpr u32 kKpCertificate = 26;

CWrapperPKCS11& W() { return WrapperPkcs11Get(); }

// Checks only that a configuration object can be had; it is released at once.
u32 RunConfig(const char*) {
  CConfig* config = GetConfig();
  if (!config) return 1;
  ReleaseConfig(config);
  return 0;
}

// The sub-command must match exactly, case and single blanks included; other text does nothing and
// counts as success.
u32 RunCsp(const char* rest) {
  while (*rest == ' ') ++rest;
  constexpr const char kRead[] = "-read containers ";
  if (std::strncmp(rest, kRead, sizeof kRead - 1) != 0) return 0;
  return TestReadContainers(rest + sizeof kRead - 1);
}

u32 Nothing(const char*) { return 0; }

u32 RunWts(const char* rest) {
  while (*rest == ' ') ++rest;
  if (StrCompareNoCaseN(rest, "wfapi", 5) != 0) return 0;
  return WfapiMessageTest(rest);
}

// The channel test gives no result here, so the command reports success.
u32 RunVdp(const char* rest) {
  VdpTestCommand(rest);
  return 0;
}

// A 64-bit number is checked first, so that a negative or too large one is refused instead of
// being cut to another process's id.
u32 RunProcess(const char* rest) {
  const i64 id = TextToNumber(rest);
  if (id < 0 || id > 0xFFFFFFFF) return 1;
  TestProcessTree(static_cast<u32>(id));
  return 0;
}

u32 RunLoad(const char* rest) {
  while (*rest == ' ') ++rest;
  return TestLoadLibrary(rest) ? 0 : 1;
}

// A prefix that ends in a blank needs a word break after it. One without matches longer words too,
// and its function gets the rest with any leading blank, which is why several adapters skip
// blanks.
struct TestEntry {
  const char* prefix;
  bool caseSensitive;
  u32 (*run)(const char* rest);
};

// In the order the prefixes are compared.
const TestEntry kTests[] = {
    {"cp ", false, CredentialProviderTest},
    {"plugin ", false, TestPluginScript},
    {"tool", false, TestToolCommand},
    {"other ", false, TestLoadCommand},
    {"app ", false, TestAppCommand},
    {"config", false, RunConfig},
    {"csp", false, RunCsp},
    {"ksp", false, Nothing},
    // The smart-card key storage provider of Windows does not exist here.
    {"md", false, Nothing},
    {"pkcs11", false, TestPkcs11Command},
    {"dlg ", false, DlgTestImage},
    {"tls ", false, Nothing},
    {"wfapi ", false, Nothing},
    {"wts ", false, RunWts},
    {"vdp ", false, RunVdp},
    {"process ", false, RunProcess},
    {"load ", true, RunLoad},
};

u32 RunTest(void*, const char*, const char* rest) { return TestCommand(rest); }

[[maybe_unused]] const bool g_registered = CommandRegister("-test ", RunTest);

// ---- container reads ----

CMutexCounter& ContainerThreads() {
  static CMutexCounter counter;
  return counter;
}
std::atomic<u32> g_containerFailures{0};

// Thread body for one container: opens it, gets its key and reads the certificate, silently so
// that no dialog can block the test. It owns the name passed in and frees it on return.
u32 ReadContainer(void* parameter) {
  std::unique_ptr<std::string> name(static_cast<std::string*>(parameter));
  CWrapperCSP& csp = WrapperCspGet();
  CspHandle context = 0, key = 0;
  bool ok = false;
  if (csp.CPAcquireContext(&context, name->c_str(), kWinCryptSilent, nullptr)) {
    u32 length = 0;
    // The first call only asks for the length; a key with no certificate gives 0 and counts as a
    // failure.
    if (csp.CPGetUserKey(context, 1, &key) && csp.CPGetKeyParam(context, key, kKpCertificate, nullptr, &length, 0) &&
        length) {
      std::vector<u8> certificate(length);
      const bool read = csp.CPGetKeyParam(context, key, kKpCertificate, certificate.data(), &length, 0) != 0;
      // The key is destroyed whether or not the read worked, and the read counts only when both
      // succeeded.
      if (csp.CPDestroyKey(context, key) && read) {
        TraceMessage("CSP - Read certificate %u bytes", length);
        ok = true;
      }
    }
    csp.CPReleaseContext(context, 0);
  }
  if (!ok) g_containerFailures.fetch_add(1);
  // Must stay behind the failure count: once the counter is zero, the waiting thread reads the
  // failures and returns.
  ContainerThreads().Decrement();
  return 0;
}

}  // namespace

u32 TestCommand(const char* text) {
  if (!text) text = "";
  while (*text == ' ') ++text;
  for (const TestEntry& entry : kTests) {
    const u32 length = StrLength(entry.prefix);
    const bool match = entry.caseSensitive ? std::strncmp(text, entry.prefix, length) == 0
                                           : StrCompareNoCaseN(text, entry.prefix, length) == 0;
    if (match) return entry.run(text + length);
  }
  // Records the text as an unknown sub-command, for which the call then fails.
  CommandSetUnknownSubcommand(text);
  return kCommandFailed;
}

void TestProcessTree(u32 processId) {
  if (processId == 0) processId = OsGetCurrentProcessId();
  TraceMessage("OS - Dump process tree for %u", processId);
  // An ancestry ends at the first process; a loop in it is not followed.
  for (u32 id = processId, depth = 0; id != 0 && depth < 256; ++depth) {
    // Cleared on each round, so that no path of the previous process remains.
    char path[kPathRoom] = {};
    if (!OsGetProcessPath(id, path, sizeof path)) {
      TraceMessage("OS - Unable to get application path (%u)", id);
      return;
    }
    TraceMessage("OS - Path '%s'", path);
    const u32 parent = OsGetParentProcessId(id);
    if (parent == 0) {
      TraceMessage("OS - Unable to get parent process id");
      return;
    }
    id = parent;
  }
}

// Initializes on request, then handles either a variable or sessions, the variable first if both
// are given. The library is finalized only if this call initialized it.
u32 TestPkcs11Command(const char* text) {
  if (!text) text = "";
  const bool initialize = HelperHasOption(text, "-initialize");
  const bool initialized = initialize && W().C_Initialize(nullptr) == CKR_OK;
  if (initialize && !initialized) return 1;
  u32 result = 0;
  char variable[kNameRoom] = {};
  if (HelperGetOption(text, "-variable", variable, sizeof variable)) {
    char* equals = std::strchr(variable, '=');
    // Splits at the first equals sign, so "A=B=C" sets A to "B=C"; without one the variable is
    // read and traced.
    if (equals) {
      *equals = 0;
      result = W().C_SetVariable(variable, equals + 1) == CKR_OK ? 0 : 1;
    } else {
      char value[kNameRoom] = {};
      result = W().C_GetVariable(variable, value, sizeof value) == CKR_OK ? 0 : 1;
      if (result == 0) TraceMessage("Test - Variable: %s", value);
    }
  } else if (HelperHasOption(text, "-session")) {
    u32 slot = 0, count = 1;
    HelperGetOptionNumber(text, "-session", &slot);
    // A count of 0 or of all one bits is taken as 1.
    if (HelperGetOptionNumber(text, "-count", &count) && (count == 0xFFFFFFFF || count == 0)) count = 1;
    if (count > kMaxSessions) {
      TraceMessage("Test - Session count %u out of range (1 to %u)", count, kMaxSessions);
      result = 1;
    }
    // The sessions stay open until the process ends or C_Finalize.
    for (u32 i = 0; result == 0 && i < count; ++i) {
      // The handles are not kept, and the first session that fails to open ends the loop.
      CK_SESSION_HANDLE session = 0;
      if (W().C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) result = 1;
    }
  }
  if (initialized) W().C_Finalize(nullptr);
  return result;
}

// Starts the readers, waits for all of them and sums up. An empty list starts none and gives 1.
// The counters belong to the whole process, so runs must not overlap.
u32 TestReadContainers(const char* list) {
  if (!list) list = "";
  g_containerFailures.store(0);
  u32 started = 0;
  for (const char* at = list; *at;) {
    const char* end = std::strchr(at, ';');
    const size_t length = end ? static_cast<size_t>(end - at) : std::strlen(at);
    // A name that is too long is not read but makes the result 1; the other names still run.
    if (length >= kNameRoom) {
      TraceMessage("Test - Container name too long (%u characters)", static_cast<u32>(length));
      g_containerFailures.fetch_add(1);
    } else if (length && started < kMaxContainers) {
      auto* name = new std::string(at, length);
      // Before the start, or the wait below could see zero while a new thread has not yet counted
      // itself.
      ContainerThreads().Increment();
      OsThread* thread = StartThread(ReadContainer, name);
      if (thread) {
        // The handle is not needed, as the end of the thread is seen through the counter.
        ThreadClose(thread);
        ++started;
      } else {
        // No thread took the name over, so it is freed and the count taken back here.
        delete name;
        ContainerThreads().Decrement();
        g_containerFailures.fetch_add(1);
      }
    }
    if (!end) break;
    at = end + 1;
  }
  while (ContainerThreads().Get() != 0) OsSleep(kContainerPollMs);
  return started && g_containerFailures.load() == 0 ? 0 : 1;
}
