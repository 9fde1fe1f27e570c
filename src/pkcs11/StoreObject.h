// CStoreObject: the handle table of PKCS#11 objects (a token's objects, and
// the session objects of the core), with template search, newest-first sorting
// of certificates and the duplicate and depending-object rules.
#pragma once

#include "pkcs11/Object.h"
#include "pkcs11/Store.h"

class CStoreObject : public CStore {
 public:
  CStoreObject() = default;
  ~CStoreObject() override;

  void DestroyObject(void* object) override;

  // Traces the object, adds it and flags an older duplicate certificate.
  virtual u32 AddObject(CObject* object, u32* handle);
  // The same, the entry marked as the owner's (the slot of a session).
  u32 AddOwnedObject(CObject* object, u32* handle, u32 owner);
  // Handles of the matching objects the login may see, at most *count (a
  // null array only counts); always 0.
  virtual u32 FindObjects(const CAttributes& templ, u32* handles, u32* count, u8 accessMask, bool loggedIn);
  // 0x30 when fewer than the wanted count matched.
  virtual u32 FindObjectsExact(const CAttributes& templ, u32* handles, u32 wanted, u8 accessMask, bool loggedIn);
  virtual bool HasMatch(const CAttributes& templ);
  virtual u32 RemoveMatching(u32 type, const void* value, u32 length);
  virtual u32 RemoveMatchingBool(u32 type, u8 value);
  // Only the matching objects added for this owner.
  u32 RemoveOwnedMatchingBool(u32 owner, u32 type, u8 value);
  // 0 none, 1 by day, 2 by full time; values above 2 are ignored.
  virtual void SetSortMode(u32 mode);

  CObject* AcquireObject(u32 handle) {
    void* object = nullptr;
    return Acquire(handle, &object) ? static_cast<CObject*>(object) : nullptr;
  }

 protected:
  virtual void SortHandles(u32* handles, u32 count);
  virtual void FlagOlderDuplicate(CObject* object, u32 handle);
  virtual void RemoveDependingObjects(CObject* object);
  // Every object with the attribute's value; with an owner, only that
  // owner's.
  u32 RemoveMatchingOf(const u32* owner, u32 type, const void* value, u32 length);

  u32 sortMode_ = 2;
};
