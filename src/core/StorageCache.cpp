#include "core/StorageCache.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Memory.h"
#include "core/StringUtil.h"

namespace {

constexpr size_t kUnsealedEntries = 16;

struct Unsealed {
  std::string name;
  std::vector<u8> sealed;
  std::vector<char> text;  // with its terminating zero
  u64 lastUse = 0;
};

void Wipe(std::vector<char>& text) {
  if (!text.empty()) SecureWipe(text.data(), static_cast<u32>(text.size()));
  text.clear();
}

// Made on first use, so that a token loaded by another static's
// constructor finds it ready; its destructor wipes what is left at exit.
struct Cache {
  std::mutex lock;
  bool closed = false;
  std::string path;
  OsFileStamp stamp{};
  std::shared_ptr<const StorageEntries> entries;
  std::vector<Unsealed> unsealed;
  u64 clock = 0;

  void DropUnsealed() {
    for (Unsealed& entry : unsealed) Wipe(entry.text);
    unsealed.clear();
  }
  ~Cache() {
    std::lock_guard<std::mutex> hold(lock);
    DropUnsealed();
    entries.reset();
    closed = true;
  }
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

Unsealed* FindUnsealed(Cache& cache, const char* name) {
  for (Unsealed& entry : cache.unsealed) {
    if (StrCompareNoCase(entry.name.c_str(), name) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<const StorageEntries> StorageCacheFind(const char* path, const OsFileStamp& stamp) {
  if (!path) return nullptr;
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  if (cache.closed || !cache.entries || cache.path != path || !(cache.stamp == stamp)) return nullptr;
  return cache.entries;
}

void StorageCacheKeep(const char* path, const OsFileStamp& stamp, std::shared_ptr<const StorageEntries> entries) {
  if (!path || !entries) return;
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  if (cache.closed) return;
  try {
    cache.path = path;
    cache.stamp = stamp;
    cache.entries = std::move(entries);
  } catch (...) {
    cache.entries.reset();
  }
}

void StorageCacheForgetEntries() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  cache.entries.reset();
}

char* StorageCacheUnsealed(const char* name, const u8* sealed, u32 length) {
  if (!name || !sealed || !length) return nullptr;
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  if (cache.closed) return nullptr;
  Unsealed* entry = FindUnsealed(cache, name);
  if (!entry || entry->sealed.size() != length || std::memcmp(entry->sealed.data(), sealed, length) != 0)
    return nullptr;
  char* text = static_cast<char*>(std::malloc(entry->text.size()));
  if (!text) return nullptr;
  std::memcpy(text, entry->text.data(), entry->text.size());
  entry->lastUse = ++cache.clock;
  return text;
}

void StorageCacheKeepUnsealed(const char* name, const u8* sealed, u32 length, const char* text) {
  if (!name || !name[0]) return;
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  if (cache.closed) return;
  try {
    Unsealed* entry = FindUnsealed(cache, name);
    if (entry) {
      Wipe(entry->text);
    } else if (sealed && length && text) {
      if (cache.unsealed.size() >= kUnsealedEntries) {
        Unsealed* oldest = &cache.unsealed.front();
        for (Unsealed& other : cache.unsealed) {
          if (other.lastUse < oldest->lastUse) oldest = &other;
        }
        Wipe(oldest->text);
        entry = oldest;
      } else {
        entry = &cache.unsealed.emplace_back();
      }
      entry->name = name;
    }
    if (!entry) return;
    if (!sealed || !length || !text) {
      entry->sealed.clear();
      return;
    }
    entry->sealed.assign(sealed, sealed + length);
    const size_t size = std::strlen(text) + 1;
    entry->text.assign(text, text + size);
    entry->lastUse = ++cache.clock;
  } catch (...) {
    cache.DropUnsealed();
  }
}

void StorageCacheClear() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> hold(cache.lock);
  cache.DropUnsealed();
  cache.entries.reset();
}
