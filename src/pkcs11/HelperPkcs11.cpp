// The engine mode and the host program's key-pair generators. Both are
// process-wide: the mode is read from the configuration once, the
// generators live in a list whose newest entry is found first.
#include "pkcs11/HelperPkcs11.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <string>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Trace.h"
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

ExternalGenerator HelperPkcs11FindExternalGenerator(CK_MECHANISM_TYPE mechanism, char* name, u32 size) {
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

void HelperPkcs11ReleaseProcessState() {
  ProcessState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.generators.clear();
  state.modeRead = false;
  state.mode = 0xFFFFFFFF;
}
