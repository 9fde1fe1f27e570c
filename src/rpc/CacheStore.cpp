/*
 * Keeps named byte values in one singly linked list, with each entry owned by an account. The
 * public functions that touch the list hold StoreLock for the whole operation, and what they hand
 * out are copies, so no caller keeps a pointer into the list. Sees decides which entries an
 * account can reach, and RemoveWhere does all the unlinking. Values are wiped before their memory
 * is freed.
 */
#include "rpc/CacheStore.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/GlobalLockTable.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "system/OsTime.h"
#include "system/Protect.h"

namespace {

// The list of the process, under global lock 18; the inner mutex keeps the
// list whole while the lock table is not there (before the context exists or
// after it went).
struct StoreList {
  std::recursive_mutex guard;
  CacheStoreEntry* head = nullptr;
};

StoreList& Store() {
  static StoreList* list = new StoreList;  // outlives every static destructor
  return *list;
}

class StoreLock {
 public:
  // Members are built in declaration order, so the table lock is taken before the inner mutex and
  // released after it.
  StoreLock() : table_(kCacheStoreLock), inner_(Store().guard) {}

 private:
  IndexLock table_;
  std::lock_guard<std::recursive_mutex> inner_;
};

bool Sees(u32 owner, const CacheStoreEntry* entry) {
  return owner == kCacheSystemOwner || entry->owner == owner;
}

bool StartsWith(const char* name, const char* prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

bool EndsWith(const char* name, const char* suffix) {
  // The length test keeps the comparison from starting before the name does.
  const size_t n = std::strlen(name), m = std::strlen(suffix);
  return n >= m && std::memcmp(name + n - m, suffix, m) == 0;
}

// Unlinks and frees every entry the test picks.
template <typename Test>
void RemoveWhere(Test test, bool verbose) {
  // Walks the links rather than the entries, so removing the head needs no special case. After a
  // removal the same link already leads to the next entry.
  CacheStoreEntry** link = &Store().head;
  while (CacheStoreEntry* e = *link) {
    if (test(e)) {
      *link = e->next;
      CacheStoreFreeEntry(e, verbose);
    } else {
      link = &e->next;
    }
  }
}

}  // namespace

CacheStoreEntry* CacheStoreNewEntry(const char* name, const u8* value, u32 length, const char* target,
                                    u32 owner) {
  if (!name || (!value && length)) return nullptr;
  auto* entry = new (std::nothrow) CacheStoreEntry;
  if (!entry) return nullptr;
  entry->name = StrDuplicate(name);
  // Asks for at least one byte, since malloc(0) may return null and would look like a failure.
  entry->value = static_cast<u8*>(std::malloc(length ? length : 1));
  entry->target = target ? StrDuplicate(target) : nullptr;
  if (!entry->name || !entry->value || (target && !entry->target)) {
    // Works on a half-built entry: the missing parts are null, and valueLength is still 0, so no
    // unset bytes are wiped.
    CacheStoreFreeEntry(entry, false);
    return nullptr;
  }
  if (length) std::memcpy(entry->value, value, length);
  entry->valueLength = length;
  entry->created = OsGetTime(nullptr);
  entry->owner = owner;
  return entry;
}

void CacheStoreFreeEntry(CacheStoreEntry* entry, bool verbose) {
  if (!entry) return;
  if (verbose && entry->name) TraceMessage("CacheStore - Remove '%s'", entry->name);
  if (entry->value) {
    SecureWipe(entry->value, entry->valueLength);
    std::free(entry->value);
  }
  std::free(entry->name);
  std::free(entry->target);
  delete entry;
}

bool CacheStoreSet(u32 owner, const char* name, const u8* value, u32 length, const char* target,
                   bool verbose) {
  if (!name) return false;
  StoreLock lock;
  // Removing first keeps names unique per account. For the system account this takes out every
  // account's entry of that name, and the new one then belongs to the system account.
  RemoveWhere([&](const CacheStoreEntry* e) { return Sees(owner, e) && std::strcmp(e->name, name) == 0; },
              verbose);
  // Length 0 is how a value is deleted; the answer is false because nothing was inserted.
  if (length == 0) return false;
  CacheStoreEntry* entry = CacheStoreNewEntry(name, value, length, target, owner);
  if (!entry) return false;
  entry->next = Store().head;
  Store().head = entry;
  if (verbose) TraceMessage("CacheStore - Insert '%s' %u bytes", name, length);
  return true;
}

void CacheStoreFreeValue(u8* value, u32 length) {
  if (!value) return;
  // Also covers the terminator, so the length has to be the one that CacheStoreGet returned.
  SecureWipe(value, length + 1);
  std::free(value);
}

bool CacheStoreGet(u32 owner, const char* name, u8** value, u32* length, bool unprotect, bool verbose) {
  if (value) *value = nullptr;
  if (length) *length = 0;
  if (!name || !value) return false;
  StoreLock lock;
  CacheStoreEntry* found = nullptr;
  // New entries go in at the head, so the system account gets the newest when several accounts use
  // the name.
  for (CacheStoreEntry* e = Store().head; e; e = e->next) {
    if (Sees(owner, e) && std::strcmp(e->name, name) == 0) {
      found = e;
      break;
    }
  }
  if (!found) {
    if (verbose) TraceMessage("CacheStore - Get '%s' missing", name);
    return false;
  }
  // Restoring needs room for the terminator beyond the data.
  const u32 capacity = found->valueLength + 1;
  u8* copy = static_cast<u8*>(std::calloc(capacity, 1));
  if (!copy) return false;
  std::memcpy(copy, found->value, found->valueLength);
  u32 n = found->valueLength;
  // n goes in as the stored length and comes back as the restored one.
  if (unprotect && !ProtectMemory(false, copy, &n, capacity)) {
    TraceMessage("CacheStore - Bad protection '%s' (%u bytes)", name, found->valueLength);
    CacheStoreFreeValue(copy, found->valueLength);
    // Picks the entry by address, so another account's entry of the same name stays.
    const CacheStoreEntry* bad = found;
    RemoveWhere([&](const CacheStoreEntry* e) { return e == bad; }, verbose);
    return false;
  }
  if (n < capacity) copy[n] = 0;
  if (verbose) TraceMessage("CacheStore - Get '%s' %u bytes", name, n);
  *value = copy;
  if (length) *length = n;
  return true;
}

bool CacheStoreGetText(u32 owner, const char* name, char** text, bool unprotect, bool verbose) {
  if (text) *text = nullptr;
  u8* value = nullptr;
  u32 length = 0;
  if (!text || !CacheStoreGet(owner, name, &value, &length, unprotect, verbose)) return false;
  *text = reinterpret_cast<char*>(value);
  return true;
}

void CacheStoreRemove(u32 owner, const char* name, bool verbose) {
  if (!name) return;
  StoreLock lock;
  // Stops after one removal. This matters for the system account, which may see the name several
  // times and loses only the newest.
  bool done = false;
  RemoveWhere(
      [&](const CacheStoreEntry* e) {
        if (done || !Sees(owner, e) || std::strcmp(e->name, name) != 0) return false;
        done = true;
        return true;
      },
      verbose);
}

void CacheStoreClear(u32 owner, i64 age, const char* prefix, const char* suffix, bool verbose) {
  if (verbose)
    TraceMessage("CacheStore - Clear '%s' '%s'", prefix && prefix[0] ? prefix : "-",
                 suffix && suffix[0] ? suffix : "-");
  StoreLock lock;
  RemoveWhere(
      [&](const CacheStoreEntry* e) {
        if (!Sees(owner, e)) return false;
        // The filters do not combine: a nonzero age hides prefix and suffix, and a prefix hides
        // the suffix. With none of them, nothing is removed.
        if (age) return e->created < age;
        if (prefix && prefix[0]) return StartsWith(e->name, prefix);
        if (suffix && suffix[0]) return EndsWith(e->name, suffix);
        return false;
      },
      verbose);
}

bool CacheStoreNameList(u32 owner, const char* prefix, const char* suffix, char** list) {
  if (list) *list = nullptr;
  if (!list) return false;
  const char* p = prefix ? prefix : "";
  const char* s = suffix ? suffix : "";
  const size_t pn = std::strlen(p), sn = std::strlen(s);
  StoreLock lock;
  bool any = false;
  std::string text;
  for (const CacheStoreEntry* e = Store().head; e; e = e->next) {
    if (!Sees(owner, e)) continue;
    // Set before the name is tested, so visible entries without a match give an empty list and
    // true, not false.
    any = true;
    const size_t n = std::strlen(e->name);
    // The middle part must not be empty. The length test also stops prefix and suffix from sharing
    // characters, as "ab" and "bc" would in "abc".
    if (n <= pn + sn || !StartsWith(e->name, p) || !EndsWith(e->name, s)) continue;
    // With prefix "pin-" and suffix "-x", the name "pin-card-x" adds "card;".
    text.append(e->name + pn, n - pn - sn);
    text.push_back(';');
  }
  if (!any) return false;
  *list = StrDuplicate(text.c_str());
  return *list != nullptr;
}

void CacheStoreReset(bool verbose) {
  if (verbose) TraceMessage("CacheStore - Reset");
  StoreLock lock;
  // Ignores ownership, and removes without a trace line for each entry.
  RemoveWhere([](const CacheStoreEntry*) { return true; }, false);
}

u32 CacheStoreCount() {
  StoreLock lock;
  u32 n = 0;
  for (const CacheStoreEntry* e = Store().head; e; e = e->next) ++n;
  return n;
}
