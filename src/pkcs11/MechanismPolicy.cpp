#include "pkcs11/MechanismPolicy.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "pkcs11/NameTables.h"

namespace {

struct Policy {
  std::mutex lock;
  bool loaded = false;
  char** allow = nullptr;  // null: no list
  char** deny = nullptr;
};

Policy& ThePolicy() {
  static Policy policy;
  return policy;
}

char** ReadList(CConfig* config, const char* key) {
  char* text = config->GetStringDup("PKCS11", key, nullptr, false);
  if (!text) return nullptr;
  char** list = TextListSplit(text, ';');
  std::free(text);
  return list;
}

void Load(Policy& policy) {
  if (policy.loaded) return;
  policy.loaded = true;
  CConfig* config = GetConfig();
  if (!config) return;
  policy.allow = ReadList(config, "MechanismAllow");
  policy.deny = ReadList(config, "MechanismDeny");
  ReleaseConfig(config);
}

bool MatchesAny(const char* name, char* const* list) {
  for (u32 i = 0; list[i]; ++i) {
    if (StrMatchWildcard(name, list[i])) return true;
  }
  return false;
}

}  // namespace

bool MechanismPolicyIsAllowed(u32 mechanism) {
  const char* name = Pkcs11MechanismName(mechanism);
  // The name table answers a number text for a value it does not know.
  if (!name || std::strncmp(name, "CKM_", 4) != 0) {
    TraceMessage("CryptoKi - Unknown mechanism 0x%.8X", mechanism);
    return false;
  }
  Policy& policy = ThePolicy();
  std::lock_guard<std::mutex> guard(policy.lock);
  Load(policy);
  const bool refused =
      (policy.allow && !MatchesAny(name, policy.allow)) || (policy.deny && MatchesAny(name, policy.deny));
  if (refused) TraceMessage("CryptoKi - Mechanism BLOCKED by policy: %s", name);
  return !refused;
}

void MechanismPolicyRelease() {
  Policy& policy = ThePolicy();
  std::lock_guard<std::mutex> guard(policy.lock);
  TextListFree(&policy.allow);
  TextListFree(&policy.deny);
  policy.loaded = false;
}

namespace {

// The policy lasts as long as the process context.
[[maybe_unused]] const bool g_releaseStep = ContextAddReleaseStep(MechanismPolicyRelease);

}  // namespace
