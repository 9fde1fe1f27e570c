// The logon records kept for other processes: the input as the values the
// cache service hands back (a credential's text, a pin pad's progress),
// read through the logon helpers; and as credential-wrapping records,
// stored, searched by field and changed in their hex fields. A broken
// invariant traps, both under libFuzzer and in the corpus replay of the
// normal test run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzDriver.h"
#include "FuzzRoot.h"
#include "core/LogonRecord.h"
#include "logon/CredentialWrapList.h"

namespace fuzz {

inline void LogonRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// What the fake cache service answers: the next piece of the input.
struct LogonPieces {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t at = 0;
};
inline LogonPieces g_logonPieces;

inline bool LogonCacheGet(const char*, u32, const char*, u8** value, u32* length) {
  LogonPieces& p = g_logonPieces;
  if (p.at >= p.size) return false;
  size_t n = p.data[p.at++];
  if (n > p.size - p.at) n = p.size - p.at;
  *value = static_cast<u8*>(std::malloc(n ? n : 1));
  if (!*value) return false;
  if (n) std::memcpy(*value, p.data + p.at, n);
  p.at += n;
  *length = static_cast<u32>(n);
  return true;
}
inline bool LogonCacheStore(const char*, u32, const char*, const u8*, u32) { return true; }
inline bool LogonCacheText(const char*, u32, const char*, const char*) { return true; }
inline bool LogonProtectedKind(u32 kind) { return kind == kCacheKindLogonPin; }

// A record is the text it was made from.
inline CertRecord* LogonRecordFromText(const char* text) {
  return text[0] ? reinterpret_cast<CertRecord*>(strdup(text)) : nullptr;
}
inline void LogonRecordFree(CertRecord* record) { std::free(record); }
inline const char* LogonRecordLabel(const CertRecord* record) { return reinterpret_cast<const char*>(record); }

inline void LogonCheckCache(const uint8_t* data, size_t size) {
  static const LogonCacheClient client{LogonCacheGet, LogonCacheStore, LogonCacheText, LogonCacheStore,
                                       LogonProtectedKind};
  static const LogonCredentialServices services{LogonRecordFromText, nullptr, LogonRecordFree, LogonRecordLabel,
                                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  LogonRegisterCacheClient(&client);
  LogonRegisterCredentialServices(&services);
  g_logonPieces = {data, size, 0};
  for (const char* station : {"Console", "RDP-Tcp#3", ""}) {
    if (CertRecord* record = HelperGetCredential(station)) {
      LogonRequire(std::strlen(reinterpret_cast<const char*>(record)) < size);
      LogonRecordFree(record);
    }
  }
  u32 progress = 0;
  if (HelperGetPinPadProgress("Reader 0", &progress)) LogonRequire(g_logonPieces.at <= size);
  LogonRegisterCacheClient(nullptr);
  LogonRegisterCredentialServices(nullptr);
}

inline void LogonCheckWrapList(const uint8_t* data, size_t size, Random& random) {
  ClearWrapRecords(true);
  // Records cut from the input at its line feeds.
  std::vector<std::string> records;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at <= text.size() && records.size() < 16;) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    records.emplace_back(line.c_str());  // a record is a C text: up to a zero byte
    at = end + 1;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const u32 key = static_cast<u32>(i + 1);
    if (!SetWrapRecord(true, key, records[i].c_str())) continue;
    char* kept = GetWrapRecord(true, key);
    LogonRequire(kept != nullptr && records[i] == kept);
    std::free(kept);
    // The record is its CSP and container's: found by them, kept from
    // another account.
    const size_t first = records[i].find(';');
    const size_t second = first == std::string::npos ? first : records[i].find(';', first + 1);
    char* named = WrapListGetByNames(key, records[i].substr(0, second).c_str());
    LogonRequire(named != nullptr && records[i] == named);
    std::free(named);
    LogonRequire(!WrapListSetAs(kWrapAnyOwner - 1, key, records[i].c_str()));
    const u32 index = random.Below(10);
    if (char* field = GetWrapRecordField(records[i].c_str(), index)) {
      LogonRequire(std::strlen(field) <= records[i].size());
      if (field[0] && std::strlen(field) < 255) {
        char* found = FindWrapRecordByField(true, index, field);
        LogonRequire(found != nullptr);
        std::free(found);
      }
      std::free(field);
    }
    const u32 before = static_cast<u32>(records[i].size());
    if (UpdateWrapRecordNumber(true, key, index, static_cast<u32>(random.Next()), static_cast<u32>(random.Next()))) {
      char* changed = GetWrapRecord(true, key);
      LogonRequire(changed != nullptr && std::strlen(changed) == before);
      std::free(changed);
    }
  }
  ClearWrapRecords(true);
}

inline void LogonFuzzOne(const uint8_t* data, size_t size, Random& random) {
  FuzzRoot();
  LogonCheckCache(data, size);
  LogonCheckWrapList(data, size, random);
}

}  // namespace fuzz
