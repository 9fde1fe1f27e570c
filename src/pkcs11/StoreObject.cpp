#include "pkcs11/StoreObject.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>

#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pki/DerCertificate.h"

namespace {

using Guard = std::lock_guard<CRecursiveSpinMutex>;

constexpr u32 kSortKeyMax = 22;
constexpr u32 kSortByDay = 1;
// A time text of more than 12 characters ending in "Z" drops its time of day.
constexpr u32 kTimeOfDayLength = 7;

struct TimeView {
  const u8* data;
  u32 length;
};

bool DecodeCertificate(const CAttributes& object, CDerCertificate& certificate) {
  const void* value = nullptr;
  u32 length = 0;
  if (object.GetValueRef(CKA_VALUE, &value, &length) != CKR_OK || !value || !length) return false;
  return certificate.Load(static_cast<const u8*>(value), length) == kDerOk;
}

// The characters of a DER time element without its tag and length.
TimeView TimeContent(const DerValue& element) {
  if (!element.data || element.length < 2 || element.data[1] >= 0x80) return {nullptr, 0};
  const u32 length = std::min<u32>(element.data[1], element.length - 2);
  return {element.data + 2, length};
}

bool SameView(const DerValue& a, const DerValue& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

}  // namespace

CStoreObject::~CStoreObject() {
  RemoveAll(false);
  // The base destructor's Clear would no longer reach this class's
  // DestroyObject, so the table is dropped here.
  Clear();
}

void CStoreObject::DestroyObject(void* object) {
  if (!object) return;
  CObject* stored = static_cast<CObject*>(object);
  RemoveDependingObjects(stored);
  delete stored;
}

u32 CStoreObject::AddObject(CObject* object, u32* handle) {
  if (object) object->Dump();
  Guard guard(lock_);
  u32 added = 0;
  const u32 rv = Add(object, &added);
  if (rv == CKR_OK) TraceMessage("StoreObject - Added 0x%.4X", added);
  if (handle) *handle = rv == CKR_OK ? added : 0;
  // An object the store did not take must not mark a stored one as a
  // duplicate.
  if (rv == CKR_OK) FlagOlderDuplicate(object, added);
  return rv;
}

u32 CStoreObject::AddOwnedObject(CObject* object, u32* handle, u32 owner) {
  Guard guard(lock_);
  u32 added = 0;
  const u32 rv = AddObject(object, &added);
  if (handle) *handle = added;
  u32 index = 0;
  if (rv == CKR_OK && HeldEntry(added, &index)) {
    entries_[index].owner = owner;
    entries_[index].owned = 1;
  }
  return rv;
}

u32 CStoreObject::FindObjects(const CAttributes& templ, u32* handles, u32* count, u8 accessMask,
                              bool loggedIn) {
  if (!count) return CKR_OK;
  const u32 wanted = *count;
  u32 found = 0;
  // The entries are walked directly, in the order of the object iteration,
  // so that a search run from inside an object's destruction does not
  // disturb an iteration in progress. The walk only reads: searches from
  // several threads share the lock.
  const auto walk = [&] {
    for (u32 i = 0, seen = 0; entries_ && i < capacity_ && seen < liveCount_ && found < wanted; ++i) {
      const Entry& entry = entries_[i];
      if (!entry.object || entry.deleted) continue;
      ++seen;
      const CObject* object = static_cast<const CObject*>(entry.object);
      if (!object->Matches(templ) || !object->IsVisible(accessMask, loggedIn)) continue;
      if (handles) handles[found] = entry.handle;
      ++found;
    }
  };
  if (lock_.HeldByCaller()) {
    walk();
  } else {
    std::shared_lock<CRecursiveSpinMutex> shared(lock_);
    walk();
  }
  *count = found;
  if (handles && found > 1) SortHandles(handles, found);
  return CKR_OK;
}

u32 CStoreObject::FindObjectsExact(const CAttributes& templ, u32* handles, u32 wanted, u8 accessMask,
                                   bool loggedIn) {
  u32 count = wanted;
  FindObjects(templ, handles, &count, accessMask, loggedIn);
  return count < wanted ? CKR_DEVICE_ERROR : CKR_OK;
}

bool CStoreObject::HasMatch(const CAttributes& templ) {
  u32 handle = 0;
  u32 count = 1;
  FindObjects(templ, &handle, &count, 0xFF, true);
  return count == 1;
}

u32 CStoreObject::RemoveMatching(u32 type, const void* value, u32 length) {
  return RemoveMatchingOf(nullptr, type, value, length);
}

u32 CStoreObject::RemoveMatchingOf(const u32* owner, u32 type, const void* value, u32 length) {
  Guard guard(lock_);
  for (u32 i = 0; entries_ && i < capacity_; ++i) {
    Entry& entry = entries_[i];
    if (!entry.object) continue;
    if (owner && (!entry.owned || entry.owner != *owner)) continue;
    CObject* object = static_cast<CObject*>(entry.object);
    if (!object->Has(type) || !object->EqualsValue(type, value, length)) continue;
    MarkDeleted(i);
    if (entry.access != 0) continue;
    ClearEntry(i);
    delete object;
  }
  return CKR_OK;
}

u32 CStoreObject::RemoveMatchingBool(u32 type, u8 value) { return RemoveMatching(type, &value, 1); }

u32 CStoreObject::RemoveOwnedMatchingBool(u32 owner, u32 type, u8 value) {
  return RemoveMatchingOf(&owner, type, &value, 1);
}

void CStoreObject::SetSortMode(u32 mode) {
  Guard guard(lock_);
  if (mode <= 2) sortMode_ = mode;
}

void CStoreObject::SortHandles(u32* handles, u32 count) {
  Guard guard(lock_);
  if (sortMode_ == 0 || !handles || !entries_) return;
  auto keyOf = [this](u32 handle) -> const char* {
    u32 index = 0;
    if (!HeldEntry(handle, &index) || !entries_[index].sortKey[0]) return nullptr;
    return entries_[index].sortKey;
  };
  bool swapped = true;
  while (swapped) {
    swapped = false;
    for (u32 i = 0; i < count && !swapped; ++i) {
      const char* ki = keyOf(handles[i]);
      if (!ki) continue;
      for (u32 j = i + 1; j < count; ++j) {
        const char* kj = keyOf(handles[j]);
        if (!kj) continue;
        u32 k = static_cast<u32>(std::min(std::strlen(ki), std::strlen(kj)));
        if (sortMode_ == kSortByDay && k > 12 && ki[k - 1] == 'Z') k -= kTimeOfDayLength;
        if (StrCompareN(ki, kj, k) < 0) {
          std::swap(handles[i], handles[j]);
          swapped = true;
          break;
        }
      }
    }
  }
}

void CStoreObject::FlagOlderDuplicate(CObject* object, u32 handle) {
  if (!object || !object->EqualsUlong(CKA_CLASS, CKO_CERTIFICATE)) return;
  CAttributes search;
  if (search.Allocate(4, 0) != CKR_OK || search.SetUlong(CKA_CLASS, CKO_CERTIFICATE) != CKR_OK ||
      search.CopyAttribute(CKA_ISSUER, *object) != CKR_OK ||
      search.CopyAttribute(CKA_SUBJECT, *object) != CKR_OK || search.SetBool(CKA_DUPLICATE, false) != CKR_OK)
    return;
  CDerCertificate certificate;
  if (!DecodeCertificate(*object, certificate) || !certificate.notBefore.length ||
      !certificate.notAfter.length)
    return;

  Guard guard(lock_);
  u32 index = 0;
  if (!HeldEntry(handle, &index) || entries_[index].object != object) return;
  const TimeView time = TimeContent(certificate.notBefore);
  const u32 keyLength = std::min(time.length, kSortKeyMax);
  std::memset(entries_[index].sortKey, 0, sizeof entries_[index].sortKey);
  if (keyLength) std::memcpy(entries_[index].sortKey, time.data, keyLength);

  for (u32 i = 0, seen = 0; i < capacity_ && seen < liveCount_; ++i) {
    const Entry& entry = entries_[i];
    if (!entry.object || entry.deleted) continue;
    ++seen;
    CObject* other = static_cast<CObject*>(entry.object);
    if (other == object || !other->Matches(search)) continue;
    CDerCertificate otherCertificate;
    if (!DecodeCertificate(*other, otherCertificate) ||
        !SameView(otherCertificate.keyUsage, certificate.keyUsage) ||
        otherCertificate.notBefore.length != certificate.notBefore.length)
      continue;
    const bool newIsOlder = std::memcmp(certificate.notBefore.data, otherCertificate.notBefore.data,
                                        certificate.notBefore.length) < 0;
    (newIsOlder ? object : other)->SetBool(CKA_DUPLICATE, true);
    return;
  }
}

void CStoreObject::RemoveDependingObjects(CObject* object) {
  if (!object || !object->EqualsUlong(CKA_CLASS, CKO_PRIVATE_KEY) || !object->EqualsUlong(CKA_OFFSET, 0))
    return;
  // Without a path any public key at offset 0 would match.
  if (!object->Has(CKA_PATH)) return;
  CAttributes search;
  if (search.Allocate(3, 0) != CKR_OK || search.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY) != CKR_OK ||
      search.CopyAttribute(CKA_PATH, *object) != CKR_OK ||
      search.CopyAttribute(CKA_OFFSET, *object) != CKR_OK)
    return;
  Guard guard(lock_);
  u32 handle = 0;
  u32 count = 1;
  FindObjects(search, &handle, &count, 0xFF, false);
  if (count != 1) return;
  TraceMessage("StoreObject - Remove depending 0x%.4X", handle);
  // This code holds no access of its own on the public key: it is only
  // marked deleted, so a call still using it keeps it until its release.
  u32 index = 0;
  if (!HeldEntry(handle, &index)) return;
  MarkDeleted(index);
  if (entries_[index].access == 0) DestroyEntry(index);
}
