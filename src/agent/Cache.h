// CCache: the client of the cache service, which keeps per-user values (such
// as a single-sign-on PIN) across the processes of one user. This build has
// no cache service, so the client answers "not available" and every value
// request fails with 6; the callers then go on without the cache.
#pragma once

#include "core/Types.h"
#include "tokens/TokenCache.h"

class CCache : public CTokenCache {
 public:
  CCache() = default;
  ~CCache() override = default;

  bool IsServiceAvailable() override;
  CK_RV GetServiceValue(const char* identity, u32 kind, u8* buffer, u32* inOutLength) override;
  CK_RV SetServiceValue(const char* identity, u32 kind, const u8* bytes, u32 length) override;
};
