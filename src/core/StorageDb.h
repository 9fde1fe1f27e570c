// The storage database: a second configuration source beside the user's
// local configuration (or inside it, or in the host program's external
// storage) that keeps soft tokens and other per-user records as data
// entries. Every value is stored protected twice over: bound to this
// device (ProtectText's bytes under the store's key name) and then to the
// user (OsProtectUserBytes), so a copy of the file is of no use on another
// machine or to another account. A database file is kept at mode 0600.
//
// The database of the user is looked for only in that user's own profile:
// a local configuration that points into another user's profile folder
// gives no storage path at all.
//
// Every function opens and closes its own configuration object; readers of
// a database file reuse its entries while the file is unchanged (see
// StorageCache). "New" texts are std::malloc'd for the caller to free.
#pragma once

#include "core/Types.h"
#include "system/OsFile.h"

class CConfig;

// The key name that every storage value is protected under.
constexpr const char* kStorageKeyName = "vstdb";
// Soft-token entries are this prefix, the application name, "_" and the
// token name.
constexpr const char* kStorageSoftTokenPrefix = "vsc_";
// The result of a failed HelperCacheSet.
constexpr u32 kStorageFailed = 6;
// The result of a HelperCacheSet that failed for want of room: the database
// would outgrow what can be read back. Nothing was written.
constexpr u32 kStorageFull = 0x31;

// The local configuration's companion for a name ("db", "cache"): in a file
// "_" and the name go before the file name's extension; in the registry
// the subkey "\_" and the name in upper case. At most 258 characters.
bool HelperGetConfigCompanionPath(const char* name, char* buffer, u32 size);
// New text with the path of the storage database, or null.
char* StorageGetPath();
// While one of these lives, StorageGetPath resolves the path once and gives
// that again (a C_Initialize asks for it many times, and resolving it walks
// the profile folders through their links).
class StoragePathHold {
 public:
  StoragePathHold();
  ~StoragePathHold();
  StoragePathHold(const StoragePathHold&) = delete;
  StoragePathHold& operator=(const StoragePathHold&) = delete;
};
// Opens the object on the storage database (created when missing and
// writable). True on success.
bool StorageOpen(bool writable, CConfig* config);
bool StorageHasEntry(const char* name);
// New plain text of the entry, or null when missing or not readable.
char* HelperCacheGet(const char* name);
// Stores the text protected, or deletes the entry for null; marks the
// database changed in either case. 0 on success, kStorageFull when the
// database has no room for it, else kStorageFailed.
u32 HelperCacheSet(const char* name, const char* text);
// New Base64 text of the entry's stored bytes from the first user profile
// whose storage database holds it (the value stays protected), or null.
char* StorageFindInAllProfiles(const char* name);
// The database's modification time; when it reads as 0, the time after
// having it written.
i64 StorageGetTime();
// Writes a new modification time when `before` is 0 or the database still
// shows it.
void StorageTouch(i64 before);
// The version of the database file as it is now, so that a reader can tell
// a change without reading it. False where there is no file to ask (the
// registry, the host program's storage): the caller must read then.
bool StorageGetStamp(OsFileStamp* stamp);
// New ';' list of the entry names that begin with the prefix, the prefix
// removed; with skipDated names ending in '.' and a 15-character time
// stamp ('.20231215093512Z') are left out. Null when none.
char* StorageListEntries(const char* prefix, bool skipDated);
// The tool command "-clear temp" and the service's refresh: deletes the
// process's temporary files, the cache companion file and section "Temp".
void HelperClearTemp();
