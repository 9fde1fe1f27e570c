#include "tokens/TokenCache.h"

#include <atomic>

namespace {

std::atomic<TokenCacheFactory> g_factory{nullptr};

}  // namespace

void TokenRegisterCacheFactory(TokenCacheFactory factory) { g_factory.store(factory); }

CTokenCache* TokenCacheCreate() {
  const TokenCacheFactory factory = g_factory.load();
  return factory != nullptr ? factory() : nullptr;
}
