// The engine mode and the host program's key-pair generators. Both are
// process-wide: the mode is read from the configuration once, the
// generators live in a list whose newest entry is found first.
#include "pkcs11/HelperPkcs11.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11Variables.h"
#include "pkcs11/NameTables.h"

namespace {

struct GeneratorRecord {
  CK_MECHANISM_TYPE mechanism;
  std::string name;
  ExternalGenerator function;
};

struct ProcessState {
  std::mutex lock;
  bool modeRead = false;
  u32 mode = 0xFFFFFFFF;
  std::list<GeneratorRecord> generators;  // newest first
};

ProcessState& State() {
  static ProcessState* state = new ProcessState;  // never destroyed: used until the very end of the process
  return *state;
}

}  // namespace

u32 HelperPkcs11GetEngineMode() {
  ProcessState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.modeRead) return state.mode;
  u32 value = 0;
  if (!GetConfigNumber("PKCS11", "EngineMode", &value, false) || value == 0) value = 0xFFFFFFFF;
  // Keep the value only once there is a process context to keep it in;
  // before that the configuration cannot be read yet either.
  if (ContextGet()) {
    state.mode = value;
    state.modeRead = true;
  }
  TraceMessage("HelperPKCS11 - Engine mode 0x%.8X", value);
  return value;
}

CK_RV HelperPkcs11AddExternalGenerator(CK_MECHANISM_TYPE mechanism, const char* name,
                                       ExternalGenerator function) {
  if (!ContextGet()) return CKR_FUNCTION_FAILED;
  if (!function) return CKR_ARGUMENTS_BAD;
  try {
    ProcessState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.generators.push_front(GeneratorRecord{mechanism, name ? name : "", function});
    TraceMessage("HelperPKCS11 - Added '%s' for mechanism %s", state.generators.front().name.c_str(),
                 Pkcs11MechanismName(static_cast<u32>(mechanism)));
    return CKR_OK;
  } catch (...) {
    return CKR_HOST_MEMORY;
  }
}

ExternalGenerator HelperPkcs11GetExternalGenerator(CK_MECHANISM_TYPE mechanism, char* name, u32 size) {
  if (name && size) name[0] = 0;
  ProcessState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  for (const GeneratorRecord& record : state.generators) {
    if (record.mechanism != mechanism) continue;
    if (name && size) {
      size_t length = std::min<size_t>(record.name.size(), size - 1);
      std::memcpy(name, record.name.data(), length);
      name[length] = 0;
    }
    return record.function;
  }
  return nullptr;
}

void HelperPkcs11FreeExternalGenerators() {
  ProcessState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.generators.clear();
}

void HelperPkcs11ReleaseProcessState() {
  ProcessState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.generators.clear();
  state.modeRead = false;
  state.mode = 0xFFFFFFFF;
}

namespace {

[[maybe_unused]] const bool g_releaseStep = ContextAddReleaseStep(HelperPkcs11ReleaseProcessState);

std::mutex g_wrapperLock;
const CK_FUNCTION_LIST* g_functions = nullptr;
bool g_external = false;

constexpr CK_RV kNotInitialized = 0x190;

}  // namespace

void HelperPkcs11RegisterWrapper(const Pkcs11WrapperCalls* calls) {
  std::lock_guard<std::mutex> guard(g_wrapperLock);
  g_functions = calls ? calls->functions : nullptr;
  g_external = calls && calls->external;
}

namespace {
std::atomic<Pkcs11WrapperInitializer> g_initializer{nullptr};
}  // namespace

void HelperPkcs11RegisterInitializer(Pkcs11WrapperInitializer initializer) { g_initializer.store(initializer); }

CK_RV HelperPkcs11EnsureInitialized() {
  if (HelperPkcs11IsWrapperInitialized()) return CKR_OK;
  const Pkcs11WrapperInitializer initializer = g_initializer.load();
  if (!initializer) return kNotInitialized;
  const CK_RV rv = initializer();
  return rv == CKR_OK && HelperPkcs11IsWrapperInitialized() ? CKR_OK : kNotInitialized;
}

bool HelperPkcs11IsBuiltIn() {
  std::lock_guard<std::mutex> guard(g_wrapperLock);
  return g_functions && !g_external;
}

bool HelperPkcs11IsWrapperInitialized() { return HelperPkcs11GetFunctions() != nullptr; }

const CK_FUNCTION_LIST* HelperPkcs11GetFunctions() {
  std::lock_guard<std::mutex> guard(g_wrapperLock);
  return g_functions;
}

CK_RV HelperPkcs11OpenSession(CK_SLOT_ID slot, CK_SESSION_HANDLE* session) {
  if (!session) return CKR_ARGUMENTS_BAD;
  *session = 0;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !functions->C_OpenSession) return kNotInitialized;
  return functions->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, session);
}

void HelperPkcs11CloseSession(CK_SESSION_HANDLE session) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (session && functions && functions->C_CloseSession) functions->C_CloseSession(session);
}

std::vector<CK_OBJECT_HANDLE> HelperPkcs11FindObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* search,
                                                      CK_ULONG count) {
  std::vector<CK_OBJECT_HANDLE> handles;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !session || functions->C_FindObjectsInit(session, search, count) != CKR_OK)
    return handles;
  CK_OBJECT_HANDLE batch[32];
  CK_ULONG found = 0;
  while (functions->C_FindObjects(session, batch, 32, &found) == CKR_OK && found > 0)
    handles.insert(handles.end(), batch, batch + found);
  functions->C_FindObjectsFinal(session);
  return handles;
}

CK_RV HelperPkcs11GetVariable(const char* name, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  char full[128];
  if (!HelperPkcs11MakeVariableName(nullptr, name, 0, full, sizeof full)) return CKR_FUNCTION_FAILED;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !functions->C_GetVariable) return kNotInitialized;
  return functions->C_GetVariable(full, buffer, size);
}

CK_RV HelperPkcs11SetVariable(const char* name, const char* value) {
  char full[128];
  if (!HelperPkcs11MakeVariableName(nullptr, name, 0, full, sizeof full)) return CKR_FUNCTION_FAILED;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !functions->C_SetVariable) return kNotInitialized;
  return functions->C_SetVariable(full, value);
}

CK_RV HelperPkcs11GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !functions->C_GetSlotInfo) return kNotInitialized;
  return functions->C_GetSlotInfo(slot, info);
}

bool HelperPkcs11IsSmartCardSlot(CK_SLOT_ID slot) { return slot >= 1 && slot <= 90; }
