/*
 * Keeps a log of session actions, counted refusals and a lock flag in one shared State behind a
 * mutex. SetSuspendState suspends nothing: it asks PlatformSessionRefused first and, if not
 * refused, logs the request through PlatformSessionRecord.
 */
#include "platform/SessionActions.h"

#include <map>
#include <mutex>

namespace {

struct State {
  std::mutex lock;
  std::vector<PlatformSessionAction> actions;
  std::map<std::string, u32> refusals;
  bool locked = false;
};

State& Shared() {
  static State* state = new State;  // outlives every static destructor
  return *state;
}

u8 SetSuspendState(u8 hibernate, u8 force, u8) {
  const char* action = hibernate ? "hibernate" : "sleep";
  // Both session calls take the mutex themselves and it is not recursive, so this function must
  // not hold it.
  if (PlatformSessionRefused(action)) return 0;
  PlatformSessionRecord(action, force != 0);
  return 1;
}

const PlatformFunction kPowrprof[] = {{"SetSuspendState", PlatformAddress(SetSuspendState)}};

}  // namespace

void PlatformSessionRecord(const char* action, bool force) {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  s.actions.push_back({action ? action : "", force});
  // Only the "lock" action touches the flag; clearing it takes PlatformSetWorkstationLocked or
  // PlatformSessionClear.
  if (action && std::string(action) == "lock") s.locked = true;
}

std::vector<PlatformSessionAction> PlatformSessionActions() {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.actions;
}

void PlatformSessionClear() {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  s.actions.clear();
  s.refusals.clear();
  s.locked = false;
}

bool PlatformWorkstationLocked() {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.locked;
}

void PlatformSetWorkstationLocked(bool locked) {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  s.locked = locked;
}

void PlatformSessionRefuse(const char* action, u32 times) {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  // The new count replaces the old one, and 0 cancels the refusals.
  s.refusals[action ? action : ""] = times;
}

bool PlatformSessionRefused(const char* action) {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.refusals.find(action ? action : "");
  if (it == s.refusals.end() || it->second == 0) return false;
  // Each refusal is used up by asking: after a count of 2, two calls are refused and the third
  // passes.
  --it->second;
  return true;
}

const PlatformFunction* PlatformPowrprofFunctions(u32* count) {
  *count = 1;
  return kPowrprof;
}
