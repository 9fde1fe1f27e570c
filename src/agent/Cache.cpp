#include "agent/Cache.h"

#include <new>

namespace {

// Every token and card handler gets its client from here once the agent is
// linked in.
[[maybe_unused]] const bool g_tokenCache =
    (TokenRegisterCacheFactory([]() -> CTokenCache* { return new (std::nothrow) CCache(); }), true);

}  // namespace
