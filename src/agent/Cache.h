// CCache: the card-data cache of a token or smart-card handler. The files
// and data objects read from a card are kept per card in a configuration
// text: one section named by the card key with an entry per object ("time
// as 10 digits:hexadecimal bytes", "?" for bytes never written) and
// "UpdateCount", and a section "UnknownStatus". The text lives in the
// cache service (kind 0, shared by the user's processes), with
// "CachePersistent" also in the private "cache" storage file, and in
// memory for the last card used (which is never read where the service
// or the file should be). The same object keeps the token's single
// values in the service (the cached PIN, the PIN tries).
//
// Log tag "Cache".
#pragma once

#include <string>

#include "core/Buffer.h"
#include "core/Mutex.h"
#include "core/Types.h"
#include "tokens/TokenCache.h"

class CConfig;

class CCache : public CTokenCache {
 public:
  CCache();
  ~CCache() override;

  // The card-cache set of the profiles and tokens.
  void Reset() override;
  bool HasCardData(const CBuffer& identity) override;
  bool IsServiceAvailable() override;
  bool SetUpdateCounter(const CBuffer& identity, u32 counter) override;
  void StoreUpdateCounter(const CBuffer& identity, u32 counter) override;
  CK_RV GetServiceValue(const char* identity, u32 kind, u8* buffer, u32* inOutLength) override;
  CK_RV SetServiceValue(const char* identity, u32 kind, const u8* bytes, u32 length) override;
  CK_RV GetValue(const CBuffer& identity, const CardPath& path, ByteString* out, u32 flag) override;
  CK_RV SetValue(const CBuffer& identity, const CardPath& path, const u8* bytes, u32 length,
                 bool isPrivate) override;
  CK_RV RemoveValue(const CBuffer& identity, const CardPath& path) override;
  void Invalidate(const CBuffer& identity, bool check) override;

  // The same by card key text.
  CK_RV ReadData(const std::string& key, const CardPath& path, ByteString* out, bool der);
  CK_RV WriteData(const std::string& key, const CardPath& path, const u8* bytes, u32 length, bool skip);
  CK_RV RemoveData(const std::string& key, const CardPath& path);
  void Clear(const std::string& key, bool unknownStatus);
  bool CheckUpdateCounter(const std::string& key, u32 counter);
  void SetCounter(const std::string& key, u32 counter);
  bool HasEntries(const std::string& key);
  bool IsEnabled(const std::string& key) const;
  void ClearMemory();
  // Makes the text the one kept in memory for the card, as if this object
  // had last stored it (without a service it is what the next load finds).
  void SetMemoryText(const std::string& key, const std::string& text);
  void ServiceNotResponding();

  // The entry name of an object: its path bytes, or for a path without
  // bytes its reference as 4 big-endian bytes, in upper-case hexadecimal.
  static std::string MakeEntryKey(const CardPath& path);
  // Converts hexadecimal text into out (out->length the capacity on entry,
  // the bytes converted on return); false when a character was not a
  // digit. With der, the object's DER header lowers the capacity.
  static bool HexToBytes(const char* text, u32 textLength, ByteString* out, bool der);

 protected:
  // Seconds since 1970; tests move the clock.
  virtual i64 Now();
  // The card's text is kept where the user's other processes see it (the
  // service or the cache file). Without such a place nothing is cached: a
  // copy of this process alone would miss what another process changes.
  virtual bool HasSharedPlace();

 private:
  struct Guard;
  // The settings, read with every reset: a card's reads ask the
  // configuration nothing.
  struct Settings {
    u32 acceptUnknown = 0;
    i32 validity = 1440;
    bool validateCounter = true;
    u32 reconnect = 10;
    bool persistent = false;
    u32 maxBlob = 1024;
  };
  static Settings ReadSettings();
  bool LoadText(const std::string& key, CConfig* config);
  bool LoadFromService(const std::string& key, std::string* text);
  bool LoadFromFile(const std::string& key, std::string* text);
  void SaveText(const std::string& key, CConfig* config);
  void StoreText(const std::string& key, const std::string& text);
  bool AcceptUnknownStatus(const std::string& key, CConfig* config);
  bool SeenToday(const std::string& key);
  void ResetCounter(const std::string& key, CConfig* config, bool known);

  CMutex lock_;
  Settings settings_;
  i32 validity_ = 0;
  u32 counter_ = 0xFFFFFFFF;
  std::string seenDate_;
  std::string seen_;
  std::string memoryKey_;
  std::string memoryData_;
  i64 disabledUntil_ = 0;
};

// The card key of a profile's identity: its bytes up to the first zero.
std::string CacheCardKey(const CBuffer& identity);
