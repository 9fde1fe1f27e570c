#include "pkcs11/Store.h"

#include <atomic>
#include <cstring>
#include <new>
#include <shared_mutex>

#include "core/Context.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

using Guard = std::lock_guard<CRecursiveSpinMutex>;

constexpr u32 kDefaultMaxObjects = 255;
constexpr u32 kMinMaxObjects = 8;
constexpr u32 kMaxMaxObjects = 0xFFFF;
constexpr u32 kTopBits = 0xF0000000;

}  // namespace

u32 Pkcs11MaxObjects() {
  const ProcessContext* ctx = ContextGet();
  const u32 value = ctx ? ctx->settings.pkcs11MaxObjects : 0;
  if (value == 0) return kDefaultMaxObjects;
  return value < kMinMaxObjects ? kMinMaxObjects : (value > kMaxMaxObjects ? kMaxMaxObjects : value);
}

CStore::~CStore() { Clear(); }

u32 CStore::Initialize(u32 first, u32 last) {
  if (first >= last) return CKR_FUNCTION_FAILED;
  Guard guard(lock_);
  const u64 capacity = static_cast<u64>(last) - first + 1;
  // A range that covers nearly all of 32 bits cannot be held.
  Entry* table = capacity <= 0xFFFFFFFFu ? new (std::nothrow) Entry[capacity]() : nullptr;
  delete[] entries_;
  entries_ = table;
  if (!table) {
    firstHandle_ = lastHandle_ = nextHandle_ = capacity_ = liveCount_ = 0;
    initialised_ = false;
    return CKR_HOST_MEMORY;
  }
  firstHandle_ = first;
  lastHandle_ = last;
  nextHandle_ = first;
  capacity_ = static_cast<u32>(capacity);
  liveCount_ = 0;
  handleCursorCount_ = objectCursorCount_ = 0;
  initialised_ = true;
  return CKR_OK;
}

void CStore::Clear() {
  Guard guard(lock_);
  RemoveAll(false);
  delete[] entries_;
  entries_ = nullptr;
  initialised_ = false;
  firstHandle_ = lastHandle_ = nextHandle_ = liveCount_ = capacity_ = 0;
  handleCursorCount_ = objectCursorCount_ = 0;
}

u32 CStore::Add(void* object, u32* handle) {
  if (handle) *handle = 0;
  // A null object would read as a free entry.
  if (!object) return CKR_FUNCTION_FAILED;
  Guard guard(lock_);
  if (!initialised_) {
    const u32 rv = Initialize(1, Pkcs11MaxObjects());
    if (rv != CKR_OK) return rv;
  }
  u32 allocated = 0;
  if (!AllocateHandle(&allocated)) return CKR_FUNCTION_FAILED;
  Entry& entry = entries_[IndexOf(allocated)];
  entry = Entry{object, allocated, 0, 0, {}};
  ++liveCount_;
  if (handle) *handle = allocated;
  return CKR_OK;
}

void CStore::MarkDeleted(u32 index) {
  Entry& entry = entries_[index];
  if (!entry.deleted && liveCount_) --liveCount_;
  entry.deleted = 1;
}

void CStore::DestroyEntry(u32 index) {
  void* object = entries_[index].object;
  ClearEntry(index);
  DestroyObject(object);
}

u32 CStore::RemoveObject(void* object) {
  Guard guard(lock_);
  if (!object || !entries_) return CKR_OBJECT_HANDLE_INVALID;
  for (u32 i = 0; i < capacity_; ++i) {
    if (entries_[i].object != object) continue;
    MarkDeleted(i);
    if (entries_[i].access == 0) DestroyEntry(i);
    return CKR_OK;
  }
  return CKR_OBJECT_HANDLE_INVALID;
}

bool CStore::HeldEntry(u32 handle, u32* index) {
  // The stored handle is compared too: a stale handle whose entry now holds
  // another object must not touch that object's access count.
  if (!Lookup(handle, index)) return false;
  return entries_[*index].handle == handle;
}

void CStore::Remove(u32 handle) {
  Guard guard(lock_);
  u32 index = 0;
  if (!HeldEntry(handle, &index)) return;
  Entry& entry = entries_[index];
  if (entry.access) --entry.access;
  MarkDeleted(index);
  if (entry.access == 0) DestroyEntry(index);
}

void CStore::RemoveAll(bool force) {
  Guard guard(lock_);
  if (!entries_) return;
  for (u32 i = 0; i < capacity_; ++i) {
    if (!entries_[i].object) continue;
    MarkDeleted(i);
    if (force || entries_[i].access == 0) DestroyEntry(i);
  }
}

bool CStore::HeldEntryShared(u32 handle, u32* index) const {
  if (!initialised_ || !entries_) return false;
  *index = IndexOf(handle);
  const Entry& entry = entries_[*index];
  return entry.object != nullptr && entry.handle == handle;
}

bool CStore::Acquire(u32 handle, void** object) {
  if (object) *object = nullptr;
  // Taking and giving back an access is what every call does on every
  // object it reads, from all threads at once: it needs the table to stay
  // as it is, not to be alone in it. The counts change atomically; adding
  // and removing entries takes the lock alone.
  if (!lock_.HeldByCaller()) {
    std::shared_lock<CRecursiveSpinMutex> shared(lock_);
    u32 index = 0;
    if (!HeldEntryShared(handle, &index) || entries_[index].deleted) return false;
    std::atomic_ref<u32> access(entries_[index].access);
    u32 count = access.load(std::memory_order_relaxed);
    do {
      if (count == 0xFFFFFFFF) return false;
    } while (!access.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel));
    if (object) *object = entries_[index].object;
    return true;
  }
  Guard guard(lock_);
  u32 index = 0;
  if (HeldEntry(handle, &index) && !entries_[index].deleted && entries_[index].access != 0xFFFFFFFF) {
    ++entries_[index].access;
    if (object) *object = entries_[index].object;
    return true;
  }
  return false;
}

void CStore::Release(u32 handle) {
  if (!lock_.HeldByCaller()) {
    {
      std::shared_lock<CRecursiveSpinMutex> shared(lock_);
      u32 index = 0;
      if (!HeldEntryShared(handle, &index)) return;
      Entry& entry = entries_[index];
      std::atomic_ref<u32> access(entry.access);
      u32 count = access.load(std::memory_order_relaxed);
      do {
        if (count == 0) break;
      } while (!access.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
      // Only the last access of a removed entry has more to do.
      if (!entry.deleted || count > 1) return;
    }
    // Destroyed alone in the table; whoever got there first meanwhile
    // leaves nothing to do.
    Guard guard(lock_);
    u32 index = 0;
    if (HeldEntry(handle, &index) && entries_[index].deleted && entries_[index].access == 0) DestroyEntry(index);
    return;
  }
  Guard guard(lock_);
  u32 index = 0;
  if (!HeldEntry(handle, &index)) return;
  Entry& entry = entries_[index];
  if (entry.access) --entry.access;
  if (entry.deleted && entry.access == 0) DestroyEntry(index);
}

bool CStore::ReleaseUnlessLast(u32 handle) {
  if (lock_.HeldByCaller()) return false;
  std::shared_lock<CRecursiveSpinMutex> shared(lock_);
  u32 index = 0;
  if (!HeldEntryShared(handle, &index)) return false;
  Entry& entry = entries_[index];
  // Removal marks entries under the lock alone, so the mark stays while the
  // lock is shared.
  std::atomic_ref<u32> access(entry.access);
  u32 count = access.load(std::memory_order_relaxed);
  do {
    if (count == 0 || (entry.deleted && count == 1)) return false;
  } while (!access.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
  return true;
}

bool CStore::IsInUse(u32 handle) {
  Guard guard(lock_);
  u32 index = 0;
  return Lookup(handle, &index) && entries_[index].access != 0;
}

u32 CStore::StartIndex(u32 previous, bool restart) const {
  // The walk goes on at the entry after the previous answer; it never wraps
  // back to the start, where it would hand out the same handles again.
  if (restart || previous < firstHandle_ || previous > lastHandle_) return 0;
  return IndexOf(previous) + 1;
}

u32 CStore::NextHandle(u32 handle) {
  Guard guard(lock_);
  const bool restart = handle == 0;
  if (restart) handleCursorCount_ = 0;
  if (!entries_ || handleCursorCount_ >= liveCount_) return 0;
  ++handleCursorCount_;
  for (u32 i = StartIndex(handle, restart); i < capacity_; ++i) {
    if (entries_[i].object && !entries_[i].deleted) return entries_[i].handle;
  }
  return 0;
}

bool CStore::Contains(const void* object) {
  Guard guard(lock_);
  if (!object || !entries_) return false;
  for (u32 i = 0; i < capacity_; ++i)
    if (entries_[i].object == object) return true;
  return false;
}

bool CStore::IsValid(u32 handle) {
  Guard guard(lock_);
  u32 index = 0;
  return HeldEntry(handle, &index);
}

u32 CStore::GetCount() {
  Guard guard(lock_);
  return liveCount_;
}

void* CStore::Next(u32* handle) {
  if (!handle) return nullptr;
  Guard guard(lock_);
  const u32 previous = *handle;
  const bool restart = previous == 0 || previous < firstHandle_ || previous > lastHandle_;
  if (restart) objectCursorCount_ = 0;
  if (entries_ && objectCursorCount_ < liveCount_) {
    ++objectCursorCount_;
    for (u32 i = StartIndex(previous, restart); i < capacity_; ++i) {
      const Entry& entry = entries_[i];
      if (!entry.object || entry.deleted) continue;
      if (entry.handle == previous) return nullptr;
      *handle = entry.handle;
      return entry.object;
    }
  }
  *handle = 0;
  return nullptr;
}

void CStore::ClearEntry(u32 index) {
  Guard guard(lock_);
  if (entries_ && index < capacity_) entries_[index] = Entry{};
}

u32 CStore::IndexOf(u32 handle) const { return capacity_ ? (handle - firstHandle_) % capacity_ : 0; }

u32 CStore::NextCandidate(u32 handle) const {
  const u32 next = handle + 1;
  if (next > lastHandle_ || next < firstHandle_ || (next & kTopBits) != (firstHandle_ & kTopBits))
    return firstHandle_;
  return next;
}

bool CStore::Lookup(u32 handle, u32* index) {
  Guard guard(lock_);
  const u32 at = IndexOf(handle);
  if (index) *index = at;
  return initialised_ && entries_ && entries_[at].object != nullptr;
}

bool CStore::AllocateHandle(u32* handle) {
  Guard guard(lock_);
  if (!entries_ || !handle) return false;
  u32 candidate = nextHandle_;
  for (u64 step = 0; step <= capacity_; ++step) {
    if (!entries_[IndexOf(candidate)].object) {
      nextHandle_ = NextCandidate(candidate);
      *handle = candidate;
      return true;
    }
    candidate = NextCandidate(candidate);
  }
  return false;
}

void CStore::DestroyObject(void*) {}

u32 CStore::PurgeDeleted(bool force) {
  Guard guard(lock_);
  u32 purged = 0;
  for (u32 i = 0; entries_ && i < capacity_; ++i) {
    Entry& entry = entries_[i];
    if (!entry.object || !entry.deleted || (!force && entry.access != 0)) continue;
    TraceMessage("Store - Remove %u (access count %u)", entry.handle, entry.access);
    entry.access = 0;
    Remove(entry.handle);
    ++purged;
  }
  return purged;
}
