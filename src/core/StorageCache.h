// What the storage database gave this process, kept while it stays the
// same: the entries of the database file as last read, under the file's
// stamp, and the plain texts of the entries already unsealed, under their
// exact sealed bytes. Every C_Initialize reads every soft token's entry;
// reading, parsing and unsealing it again is most of the cost. The plain
// texts are kept in memory only, a few at a time, and wiped when dropped
// and at process end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Types.h"
#include "system/OsFile.h"

struct StorageEntry {
  std::string name;
  std::vector<u8> bytes;
};
using StorageEntries = std::vector<StorageEntry>;

// The entries kept for the file at the path with this stamp, or null.
std::shared_ptr<const StorageEntries> StorageCacheFind(const char* path, const OsFileStamp& stamp);
// Keeps the entries read from the file at the path with this stamp.
void StorageCacheKeep(const char* path, const OsFileStamp& stamp, std::shared_ptr<const StorageEntries> entries);
// Forgets the kept entries: the process wrote the database.
void StorageCacheForgetEntries();

// New text (std::malloc'd) of the entry when these very sealed bytes were
// unsealed before, or null.
char* StorageCacheUnsealed(const char* name, const u8* sealed, u32 length);
// Keeps the plain text of the entry's sealed bytes (replacing what the
// entry had).
void StorageCacheKeepUnsealed(const char* name, const u8* sealed, u32 length, const char* text);
// Drops (wiping) everything kept.
void StorageCacheClear();
