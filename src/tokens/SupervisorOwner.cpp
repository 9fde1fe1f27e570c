#include "tokens/SupervisorOwner.h"

#include <atomic>

#include "core/Context.h"

CSupervisorOwner::~CSupervisorOwner() = default;

// Counted from inside card work, which may hold a handler's lock: the core
// lock could be held by a caller waiting for that handler, so the counter is
// stepped atomically instead.
void TokenCountChange() {
  if (ProcessContext* ctx = ContextGet()) std::atomic_ref<u32>(ctx->pkcs11EventCounter).fetch_add(1);
}
