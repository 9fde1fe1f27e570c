#include "agent/Cache.h"

#include <new>

// No cache service runs beside this build: the client stays inert, and the
// token kinds that would keep their PIN there simply do without it.

bool CCache::IsServiceAvailable() { return false; }

CK_RV CCache::GetServiceValue(const char*, u32, u8*, u32* inOutLength) {
  if (inOutLength != nullptr) *inOutLength = 0;
  return CKR_FUNCTION_FAILED;
}

CK_RV CCache::SetServiceValue(const char*, u32, const u8*, u32) { return CKR_FUNCTION_FAILED; }

namespace {

// Every token gets its client from here once the agent is linked in.
[[maybe_unused]] const bool g_tokenCache =
    (TokenRegisterCacheFactory([]() -> CTokenCache* { return new (std::nothrow) CCache(); }), true);

}  // namespace
