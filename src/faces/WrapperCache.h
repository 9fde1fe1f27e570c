// CWrapperCache: the cache operations of this process go to the service's
// cache (send mode, section "Service Cache") or, where the service is not a
// client component or "AllowLocal" lets a failed connection pass, to the
// value store kept in this process, as this process's own user. A server
// load is the service's Cache component: it listens and serves the store to
// every client.
//
// The wrapper neither loads itself nor takes a lock around a call: its owner
// (the cache client) loads it and serialises the calls.
//
// Log tag "WrapperCache".
#pragma once

#include "rpc/SerializeCache.h"

class CConfig;

class CWrapperCache : public CSerializeCache {
 public:
  CWrapperCache();
  ~CWrapperCache() override;
  CWrapperCache(const CWrapperCache&) = delete;
  CWrapperCache& operator=(const CWrapperCache&) = delete;

  // Succeeds at once when loaded. Without the connection the load fails
  // unless "AllowLocal" (default 0) lets it work locally; a server load
  // always opens its listening connection.
  bool Initialize(CConfig* config, bool server, bool withoutConnection) override;
  bool Load(CConfig* config, bool server, bool withoutConnection, bool noSend);
  void Unload() override;

  bool IsLoaded() const { return loaded_; }
  bool IsSending() const { return sending_; }

  u32 SetValue(const char* name, const u8* value, u32 length, const char* target) override;
  u32 GetValue(const char* name, u8** value, u32* length) override;
  u32 ClearValue(const char* name, u32 flags) override;
  u32 GetNameList(const char* prefix, const char* suffix, char** list) override;
  u32 Action(const char* verb, const char* text, char** reply) override;
  u32 TextInsert(u32 key, const char* record) override;
  u32 TextClear() override;
  u32 TextFind(u32 key, u32 field, const char* text, char** record) override;
  u32 TextUpdate(u32 key, u32 field, u32 value, u32 mask) override;
  u32 ProcessInfo(u32 processId, u32* parentId, char** path) override;
  u32 PingPong(u8* bytes, u32* length) override;

 private:
  bool loaded_ = false;
  bool sending_ = false;
};
