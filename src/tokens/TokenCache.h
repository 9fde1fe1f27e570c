// CTokenCache: the cache service's client as a token uses it, to keep its
// single-sign-on PIN across the processes of one user. The agent supplies
// the client; until it registers one, tokens go on without a cache.
#pragma once

#include "core/Types.h"

// Kinds 0x1000000 to 0x1FFFFFF are per-user protected values.
constexpr u32 kCacheKindUserPin = 0x1000001;

class CTokenCache {
 public:
  CTokenCache() = default;
  virtual ~CTokenCache() = default;
  CTokenCache(const CTokenCache&) = delete;
  CTokenCache& operator=(const CTokenCache&) = delete;

  // True when the cache service can be used now.
  virtual bool IsServiceAvailable() = 0;
  // 0 with the value and its length in *inOutLength; 6 when the service, the
  // entry or the room is missing.
  virtual CK_RV GetServiceValue(const char* identity, u32 kind, u8* buffer, u32* inOutLength) = 0;
  // 0 or 6; no bytes (null or length 0) removes the entry.
  virtual CK_RV SetServiceValue(const char* identity, u32 kind, const u8* bytes, u32 length) = 0;
};

// Makes a new client (the caller owns it), or null.
using TokenCacheFactory = CTokenCache* (*)();
// Registers (or with null withdraws) the maker of the clients.
void TokenRegisterCacheFactory(TokenCacheFactory factory);
// A new client from the registered maker; null without one.
CTokenCache* TokenCacheCreate();
