/*
 * Turns an option string into PKCS#11 load rounds and gives back 0 or 1. TestLoadCommand either
 * parses the options and runs the rounds itself, or cuts off a leading "-multi" or "-threads" with
 * its count and passes the rest on: threads come back into TestLoadCommand with it, child
 * processes receive it behind "-test other ". Within a process the calls go through the one
 * wrapper of W(), and only the caller whose C_Initialize returned CKR_OK finalises it again.
 */
#include "admin/TestLoad.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "admin/TestTool.h"
#include "core/Config.h"
#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "crypto/Random.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/HelperPkcs11Crypto.h"
#include "system/OsError.h"
#include "system/OsModule.h"
#include "system/OsProcess.h"

namespace {

constexpr const char* kDefaultPin = "907315";
constexpr CK_SLOT_ID kDefaultSlot = 100;
constexpr u32 kDefaultBits = 4096;
constexpr u32 kDefaultData = 16384;
constexpr u32 kMaxData = 64 * 1024 * 1024;
// Applies to each thread in turn, not to the whole group: with 64 workers the parent may wait up
// to 64 times 1000 seconds.
constexpr u32 kThreadWaitMs = 1000000;
constexpr u32 kProcessPollMs = 999;
// TestLoadRun takes this answer as success too, but then leaves C_Finalize to whoever initialised
// the library.
constexpr CK_RV kAlreadyInitialized = 0x191;

CWrapperPKCS11& W() { return WrapperPkcs11Get(); }

// The configured default PIN of the load test.
std::string DefaultPin() {
  CConfig* config = GetConfig();
  char* text = config ? config->GetStringDup("TestTool", "LoadTestPin", kDefaultPin, false) : nullptr;
  if (config) ReleaseConfig(config);
  // An empty configured value falls back to the built-in PIN just as a missing one does.
  std::string pin = text && *text ? text : kDefaultPin;
  if (text) {
    SecureWipe(text, StrLength(text));
    std::free(text);
  }
  return pin;
}

// One round. ok carries the verdict from step to step, so the first failure skips the remaining
// work but still reaches the clean-up at the end.
bool Round(CK_SLOT_ID slot, const std::string& pin, u32 bits, std::vector<u8>* data) {
  CK_SESSION_HANDLE session = 0;
  if (W().C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
    return false;
  CK_SESSION_INFO info{};
  bool ok = W().C_GetSessionInfo(session, &info) == CKR_OK;
  // PKCS#11 shares the login among an application's sessions on a token, so a new session may open
  // already logged in; C_Login is called only from the public state.
  if (ok && info.state == CKS_RW_PUBLIC_SESSION &&
      W().C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(pin.data())),
                  static_cast<CK_ULONG>(pin.size())) == CKR_OK)
    info.state = CKS_RW_USER_FUNCTIONS;
  ok = ok && info.state == CKS_RW_USER_FUNCTIONS;
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ok = ok && WrapperPkcs11GenerateRsaKeyPair(W(), session, bits, &publicKey, &privateKey) == CKR_OK;
  if (ok) {
    RandomBytes(data->data(), static_cast<u32>(data->size()));
    // Room for the signature of a 4096-bit key, the default size: 4096 / 8 = 512 bytes. length
    // goes in as the room and comes out as the size used.
    u8 signature[512];
    u32 length = sizeof signature;
    CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ok = HelperPkcs11SignData(session, privateKey, &sign, data->data(), static_cast<u32>(data->size()), signature,
                              &length) == CKR_OK &&
         HelperPkcs11VerifyData(session, publicKey, &sign, data->data(), static_cast<u32>(data->size()), signature,
                                length) == CKR_OK;
  }
  // A handle still 0 was never generated. Both keys go before the session closes, because
  // destroying them needs an open session.
  if (privateKey) W().C_DestroyObject(session, privateKey);
  if (publicKey) W().C_DestroyObject(session, publicKey);
  W().C_CloseSession(session);
  return ok;
}

// The options after the count: from the first '-' behind it.
const char* OptionsAfterCount(const char* text, u32* count) {
  while (*text == ' ') ++text;
  *count = static_cast<u32>(std::strtoul(text, nullptr, 0));
  // "8 -rounds 2" gives the count 8 and the rest "-rounds 2". Without any option behind the count
  // this is null, which both callers answer with 1.
  return std::strchr(text, '-');
}

bool CountInRange(const char* form, u32 count) {
  // Text that is no number parses as 0 and is refused here as well.
  if (count >= 1 && count <= kTestLoadMaxWorkers) return true;
  TraceMessage("Test - %s count %u out of range (1 to %u)", form, count, kTestLoadMaxWorkers);
  return false;
}

// Shared by the thread and its parent, which may stop waiting first.
struct Worker {
  std::string options;
  // Starts as failed, so a thread that never stores its result does not count as passed.
  std::atomic<u32> result{1};
};

u32 ThreadRun(void* parameter) {
  // The thread owns the heap-allocated pointer handed to it; releasing it drops the thread's share
  // of the Worker.
  std::unique_ptr<std::shared_ptr<Worker>> own(static_cast<std::shared_ptr<Worker>*>(parameter));
  const u32 result = TestLoadCommand((*own)->options.c_str());
  (*own)->result.store(result);
  return result;
}

// Keeps the library initialised around all threads, so that a thread which finds it initialised
// does not finalise it under the others. Unlike TestLoadRun, this accepts nothing but CKR_OK from
// C_Initialize.
u32 Threads(const char* text) {
  u32 count = 0;
  const char* options = OptionsAfterCount(text, &count);
  if (!options) return 1;
  if (!CountInRange("Thread", count)) return 1;
  if (W().C_Initialize(nullptr) != CKR_OK) return 1;
  std::vector<std::shared_ptr<Worker>> workers;
  std::vector<OsThread*> threads;
  for (u32 i = 0; i < count; ++i) {
    auto worker = std::make_shared<Worker>();
    worker->options = options;
    auto* handed = new std::shared_ptr<Worker>(worker);
    OsThread* thread = StartThread(ThreadRun, handed);
    // No thread took the pointer over, so it is freed here. The null thread is still stored, which
    // keeps both vectors in step by index.
    if (!thread) delete handed;
    workers.push_back(worker);
    threads.push_back(thread);
  }
  u32 result = 0;
  for (u32 i = 0; i < count; ++i) {
    if (!threads[i]) {
      result = 1;
    } else if (!ThreadWaitExit(threads[i], kThreadWaitMs)) {
      TraceMessage("Test - Load thread %u did not end", i);
      ThreadClose(threads[i]);
      result = 1;
    } else if (workers[i]->result.load() != 0) {
      result = 1;
    }
  }
  W().C_Finalize(nullptr);
  return result;
}

u32 Processes(const char* text) {
  u32 count = 0;
  const char* options = OptionsAfterCount(text, &count);
  if (!options) return 1;
  if (!CountInRange("Process", count)) return 1;
  char program[4096] = {};
  if (!OsGetProgramPath(program, sizeof program)) return 1;
  const std::string arguments = std::string("-test other ") + options;
  std::vector<u32> children;
  for (u32 i = 0; i < count; ++i) {
    u32 id = 0;
    // An id of 0 counts as not started. Children that did start are still waited for, even when
    // the result is already 1.
    if (OsCreateProcessEx(program, arguments.c_str(), 0, true, false, false, &id, nullptr) && id)
      children.push_back(id);
  }
  for (u32 id : children)
    while (OsIsProcessRunning(id)) OsSleep(kProcessPollMs);
  return children.size() == count ? 0 : 1;
}

}  // namespace

// A zero in the options selects the default, so slot 0 cannot be asked for. The rounds stop at the
// first that fails.
bool TestLoadRun(const TestLoadOptions& options) {
  const u32 rounds = options.rounds ? options.rounds : 1;
  const CK_SLOT_ID slot = options.slotId ? options.slotId : kDefaultSlot;
  const u32 bits = options.keyBits ? options.keyBits : kDefaultBits;
  const u32 size = options.dataSize ? options.dataSize : kDefaultData;
  // Checked before the buffer is allocated: 64 MiB is the largest size accepted.
  if (size > kMaxData) {
    TraceMessage("Test - Data size %u too large", size);
    return false;
  }
  std::string pin = options.pin[0] ? options.pin : DefaultPin();
  std::vector<u8> data(size);
  const CK_RV initialized = W().C_Initialize(nullptr);
  bool ok = initialized == CKR_OK || initialized == kAlreadyInitialized;
  for (u32 round = 0; ok && round < rounds; ++round) ok = Round(slot, pin, bits, &data);
  if (initialized == CKR_OK) W().C_Finalize(nullptr);
  SecureWipe(pin.data(), static_cast<u32>(pin.size()));
  return ok;
}

u32 TestLoadCommand(const char* text) {
  if (!text) text = "";
  while (*text == ' ') ++text;
  // The compared length includes the blank, so "-multi" must be a word of its own, and it is
  // recognised only at the very start.
  if (StrCompareNoCaseN(text, "-multi ", 7) == 0) return Processes(text + 7);
  if (StrCompareNoCaseN(text, "-threads ", 9) == 0) return Threads(text + 9);
  TestLoadOptions options;
  const struct {
    const char* name;
    u32* value;
  } kNumbers[] = {{"-rounds", &options.rounds},
                  {"-key-size", &options.keyBits},
                  {"-data-size", &options.dataSize},
                  {"-slotid", &options.slotId}};
  // A number given without a value counts as none.
  for (const auto& number : kNumbers) {
    // After this, 0 stands for both a missing option and one without a number, and TestLoadRun
    // replaces it with its default.
    if (!HelperGetOptionNumber(text, number.name, number.value) || *number.value == 0xFFFFFFFF) *number.value = 0;
  }
  // A "-pin" that cannot be read ends the command instead of falling back to the default PIN.
  if (HelperHasOption(text, "-pin") && !TestReadSecretOption(text, "-pin", options.pin, sizeof options.pin))
    return 1;
  const bool ok = TestLoadRun(options);
  SecureWipe(options.pin, sizeof options.pin);
  return ok ? 0 : 1;
}
