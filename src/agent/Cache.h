// CCache: the client of the cache service, which keeps per-user values (such
// as a single-sign-on PIN) and the data read from cards across the processes
// of one user. This build has no cache service, so the client keeps the
// base's answers: the service is not available, every value request fails
// with 6 and nothing is cached; the callers then go on without the cache.
#pragma once

#include "core/Types.h"
#include "tokens/TokenCache.h"

class CCache : public CTokenCache {
 public:
  CCache() = default;
  ~CCache() override = default;
};
