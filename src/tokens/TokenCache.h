// CTokenCache: the cache service's client as a token uses it, to keep its
// single-sign-on PIN across the processes of one user, and as the smart-card
// handler uses it for its card data. The agent supplies the client; until it
// registers one, tokens go on without a cache.
#pragma once

#include "core/Types.h"
#include "profiles/CardCache.h"

class CTokenCache : public CCardCache {
 public:
  CTokenCache() = default;
  ~CTokenCache() override = default;
};

// Makes a new client (the caller owns it), or null.
using TokenCacheFactory = CTokenCache* (*)();
// Registers (or with null withdraws) the maker of the clients.
void TokenRegisterCacheFactory(TokenCacheFactory factory);
// A new client from the registered maker; null without one.
CTokenCache* TokenCacheCreate();
