// The cache component's store of named values: one list per process,
// newest first, under global lock 18. Every entry belongs to the account
// that stored it: an account sees, lists and removes only its own entries,
// the system account (0) every entry. Names are compared byte for byte and
// occur at most once per account.
#pragma once

#include "core/Types.h"

// The global lock of the store.
constexpr u32 kCacheStoreLock = 18;
// The owner that matches every entry: the system account.
constexpr u32 kCacheSystemOwner = 0;

struct CacheStoreEntry {
  char* target = nullptr;  // deferred entries: the session the value waits for
  CacheStoreEntry* next = nullptr;
  char* name = nullptr;
  u8* value = nullptr;
  u32 valueLength = 0;
  i64 created = 0;  // seconds since 1970
  u32 waited = 0;   // milliseconds, deferred entries
  u32 owner = 0;    // the account the value belongs to
};

// Builds one entry with copies of the name, value and target; null without
// memory or name.
CacheStoreEntry* CacheStoreNewEntry(const char* name, const u8* value, u32 length, const char* target,
                                    u32 owner);
// Wipes and frees one entry (its value may be a secret).
void CacheStoreFreeEntry(CacheStoreEntry* entry, bool verbose);

// Removes the caller's entry of that name; with a length, inserts a new
// entry at the head owned by the caller. True when inserted.
bool CacheStoreSet(u32 owner, const char* name, const u8* value, u32 length, const char* target,
                   bool verbose);
// A new copy of the value with a zero byte after it (the caller frees it
// with CacheStoreFreeValue). With unprotect, a value that cannot be restored
// with the process key is removed and answers false with length 0.
bool CacheStoreGet(u32 owner, const char* name, u8** value, u32* length, bool unprotect, bool verbose);
bool CacheStoreGetText(u32 owner, const char* name, char** text, bool unprotect, bool verbose);
void CacheStoreFreeValue(u8* value, u32 length);
// Removes the first of the caller's entries of that name.
void CacheStoreRemove(u32 owner, const char* name, bool verbose);
// Removes the caller's entries created before the age (a time, not 0),
// else those beginning with the prefix, else those ending with the suffix.
void CacheStoreClear(u32 owner, i64 age, const char* prefix, const char* suffix, bool verbose);
// The middle parts of the caller's names with that prefix and suffix, each
// followed by ";", newest first; false (no list) for an empty store.
bool CacheStoreNameList(u32 owner, const char* prefix, const char* suffix, char** list);
// Frees every entry.
void CacheStoreReset(bool verbose);
// The number of entries of every account (tests and status lines).
u32 CacheStoreCount();
