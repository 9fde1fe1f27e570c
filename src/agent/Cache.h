// CCache: the client of the cache service, which keeps per-user values (such
// as a single-sign-on PIN) across the processes of one user. This build has
// no cache service, so the client answers "not available" and every value
// request fails with 6; the callers then go on without the cache.
#pragma once

#include "core/Types.h"

// Kinds 0x1000000 to 0x1FFFFFF are per-user protected values.
constexpr u32 kCacheKindUserPin = 0x1000001;

class CCache {
 public:
  CCache() = default;
  virtual ~CCache() = default;
  CCache(const CCache&) = delete;
  CCache& operator=(const CCache&) = delete;

  // True when the cache service can be used now.
  virtual bool IsServiceAvailable();
  // 0 with the value and its length in *inOutLength; 6 when the service, the
  // entry or the room is missing.
  virtual CK_RV GetServiceValue(const char* identity, u32 kind, u8* buffer, u32* inOutLength);
  // 0 or 6; no bytes (null or length 0) removes the entry.
  virtual CK_RV SetServiceValue(const char* identity, u32 kind, const u8* bytes, u32 length);
};
