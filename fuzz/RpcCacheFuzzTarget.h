// Hostile cache requests to the serving side: truncated and oversized
// items, missing texts, unknown calls, as an ordinary user and as this
// process. The service actions answer a canned reply here (the real ones
// start relays, watches and processes); the value store, the name list,
// the clear rules and the deferred queue run as they are.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "RpcServiceFuzzFrame.h"
#include "rpc/CacheStore.h"
#include "rpc/SerializeCache.h"

namespace fuzz {

class CFuzzCache : public CSerializeCache {
 public:
  // The session's user never comes: conversion would run as that user.
  u8* ConvertValue(const char*, const u8*, u32, u32* convertedLength) override {
    *convertedLength = 0;
    return nullptr;
  }
  u32 RunAction(const OsPeerIdentity&, const char* verb, const char* text, char** reply) override {
    *reply = nullptr;
    if (std::strcmp(verb, "echo") != 0) return 0x54;
    *reply = strdup(text ? text : "");
    return 0;
  }
};

inline CFuzzCache& CacheFuzzServer() {
  static CFuzzCache* server = [] {
    auto* s = new CFuzzCache;
    s->Initialize(nullptr, true, true);
    s->SetMaxTransmitSize(16 * 1024);
    return s;
  }();
  return *server;
}

inline void RpcCacheFuzzOne(const uint8_t* data, size_t size, Random& random) {
  static const CommunicationCaller user = [] {
    CommunicationCaller c;
    c.known = true;
    c.userId = 40001;
    return c;
  }();
  // The store lives as long as the process: kept small between inputs.
  if (CacheStoreCount() > 512) CacheStoreReset(false);
  ServiceFuzzOne(CacheFuzzServer(), 0x400, 11, random.Coin() ? &user : nullptr, data, size, random);
}

}  // namespace fuzz
