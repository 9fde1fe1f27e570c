// CCardCache: the card-data cache as the profiles and the smart-card handler
// use it. Every card call is keyed by the card identity (the profile's
// serial-number text). The base caches nothing: every read misses and every
// write is accepted and forgotten, so profiles always go to the card. The
// cache service's client derives from it and fills the operations in.
#pragma once

#include "cards/CardRecords.h"
#include "core/Buffer.h"
#include "core/Types.h"

// Kinds 0x1000000 to 0x1FFFFFF are per-user protected values.
constexpr u32 kCacheKindUserPin = 0x1000001;
// The remaining tries of PIN kind k of profile index i are kept under
// CacheTriesKey(i, k).
constexpr u32 CacheTriesKey(u32 index, u8 kind) { return ((index | 0x20000) << 8) | kind; }
// SetUpdateCounter's "the counter given last".
constexpr u32 kCacheCounterLast = 0xFFFFFFFF;

class CCardCache {
 public:
  CCardCache() = default;
  virtual ~CCardCache() = default;
  CCardCache(const CCardCache&) = delete;
  CCardCache& operator=(const CCardCache&) = delete;

  // Forgets validity, update counter and cached entries.
  virtual void Reset();
  // Something is cached for the card.
  virtual bool HasCardData(const CBuffer& identity);
  // The cache service can be used now.
  virtual bool IsServiceAvailable();
  // True when the counter differs from the one kept for the card; the
  // card's cached data are then dropped and the counter kept.
  virtual bool SetUpdateCounter(const CBuffer& identity, u32 counter);
  virtual void StoreUpdateCounter(const CBuffer& identity, u32 counter);
  // 0 with the value and its length in *inOutLength; 6 when the service,
  // the entry or the room is missing.
  virtual CK_RV GetServiceValue(const char* identity, u32 kind, u8* buffer, u32* inOutLength);
  // 0 or 6; no bytes (null or length 0) removes the entry.
  virtual CK_RV SetServiceValue(const char* identity, u32 kind, const u8* bytes, u32 length);
  // 0 with the cached content of the path (out->length the capacity on
  // entry, the bytes on return); 6 when not cached or expired. A path
  // without bytes is keyed by its 4-byte big-endian reference.
  virtual CK_RV GetValue(const CBuffer& identity, const CardPath& path, ByteString* out, u32 flag);
  virtual CK_RV SetValue(const CBuffer& identity, const CardPath& path, const u8* bytes, u32 length,
                         bool isPrivate);
  // 0 when an entry was removed.
  virtual CK_RV RemoveValue(const CBuffer& identity, const CardPath& path);
  // Drops everything cached for the card (with check: only when the
  // cache's own counter check finds the data stale).
  virtual void Invalidate(const CBuffer& identity, bool check);
};
