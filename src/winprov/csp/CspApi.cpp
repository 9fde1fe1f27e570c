#include "winprov/csp/CspApi.h"

#include <vector>

#include "core/CallTrace.h"
#include "core/Context.h"
#include "core/GlobalLockTable.h"
#include "system/OsError.h"
#include "winprov/CspErrorMap.h"

namespace {

constexpr u32 kCspCallLock = 2;
constexpr char kComponent[] = "CSP";

// Whether each open bracket of this thread took the lock, innermost last:
// the prompt's flag may change while a call runs.
thread_local std::vector<bool> t_held;

}  // namespace

void CspApiEnter(const char* name) {
  const ProcessContext* ctx = ContextGet();
  const bool skip = ctx && ctx->credentialPromptOpen;
  const bool held = !skip && LockByIndex(kCspCallLock);
  t_held.push_back(held);
  TraceCall(kCspCallGroup, kComponent, name, nullptr);
}

void CspApiLeave(const char* name, bool success) {
  u32 code = 0;
  if (!success) code = CspErrorToWin32(OsGetLastError());
  const char* result = success ? "OK" : OsGetErrorText(code);
  TraceCall(kCspCallGroup, kComponent, name, result ? result : "?");
  const bool held = !t_held.empty() && t_held.back();
  if (!t_held.empty()) t_held.pop_back();
  if (held) UnlockByIndex(kCspCallLock);
  if (!success) OsSetLastError(code);
}
