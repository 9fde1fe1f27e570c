// CStore: maps 32-bit handles from a fixed range to objects. Handles are
// handed out in rising order, wrapping at the range's end; callers hold access
// counts on objects, and a removed object is destroyed only when the last
// access is given back.
#pragma once

#include <mutex>

#include "core/RecursiveSpinMutex.h"
#include "core/Types.h"

class CStore {
 public:
  CStore() = default;
  virtual ~CStore();
  CStore(const CStore&) = delete;
  CStore& operator=(const CStore&) = delete;

  // 6 unless first < last; 2 when the table cannot be allocated.
  virtual u32 Initialize(u32 first, u32 last);
  virtual void Clear();
  // 0, or 6 when no handle is free (or the object is null); from a success on
  // the store owns the object, on a failure the caller still does.
  virtual u32 Add(void* object, u32* handle);
  // 0x82 when no entry holds the object.
  virtual u32 RemoveObject(void* object);
  // Gives back the caller's access and removes the handle. Remove and
  // Release touch nothing unless the entry holds exactly this handle.
  virtual void Remove(u32 handle);
  virtual void RemoveAll(bool force);
  virtual bool Acquire(u32 handle, void** object);
  virtual void Release(u32 handle);
  // Gives back one access unless that is more than a count going down (the
  // last access of a removed entry, an entry not held, no access to give):
  // false then, and the caller goes on with Release. Runs nothing of the
  // objects, so it may be called where their destruction could not.
  bool ReleaseUnlessLast(u32 handle);
  virtual bool IsInUse(u32 handle);
  // Live handles: start with 0, continue with the previous answer, 0 at the end.
  virtual u32 NextHandle(u32 handle);
  virtual bool Contains(const void* object);
  virtual bool IsValid(u32 handle);
  virtual u32 GetCount();
  // Live objects: *handle 0 (or outside the range) restarts; null at the end.
  virtual void* Next(u32* handle);
  virtual void ClearEntry(u32 index);
  virtual u32 IndexOf(u32 handle) const;
  virtual u32 NextCandidate(u32 handle) const;
  virtual bool Lookup(u32 handle, u32* index);
  virtual bool AllocateHandle(u32* handle);
  virtual void DestroyObject(void* object);
  virtual u32 PurgeDeleted(bool force);

  bool AcquireObject(u32 handle, void** object) { return Acquire(handle, object); }
  void RemoveAllObjects() { RemoveAll(false); }

 protected:
  // Marks the entry deleted, counting it out once.
  void MarkDeleted(u32 index);
  // Frees the entry first, then destroys its object, so that code run by the
  // destruction sees the entry gone.
  void DestroyEntry(u32 index);
  // The entry holds an object stored under exactly this handle.
  bool HeldEntry(u32 handle, u32* index);
  // The same without taking the lock, for a caller that shares it.
  bool HeldEntryShared(u32 handle, u32* index) const;
  u32 StartIndex(u32 previous, bool restart) const;

  struct Entry {
    void* object;
    u32 handle;
    u32 access;
    u8 deleted;
    char sortKey[23];
    // Who put the object here, when the store's user tells (the slot of a
    // session object); owned says whether owner is set.
    u32 owner = 0;
    u8 owned = 0;
  };

  bool initialised_ = false;
  u32 firstHandle_ = 0;
  u32 lastHandle_ = 0;
  u32 nextHandle_ = 0;
  u32 liveCount_ = 0;
  u32 capacity_ = 0;
  Entry* entries_ = nullptr;
  u32 handleCursorCount_ = 0;
  u32 objectCursorCount_ = 0;
  // Recursive: DestroyObject may run under it and call back into the store.
  CRecursiveSpinMutex lock_;
};

// The object limit: "MaxObjects" of section "PKCS11" as the process context
// holds it, kept within 8..65535; 255 without a context or before the
// setting was read.
u32 Pkcs11MaxObjects();
