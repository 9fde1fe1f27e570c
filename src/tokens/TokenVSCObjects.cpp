// The objects of a soft token: every change is made to the blob held in
// memory, enciphered and written back whole; a failure puts back the copy
// taken at the start.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/Config.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Mutex.h"
#include "core/StorageDb.h"
#include "core/Trace.h"
#include "system/OsTime.h"
#include "tokens/SoftTokenBlob.h"
#include "tokens/TokenVSC.h"
#include "tokens/VscAdmin.h"

namespace {

constexpr u32 kFirstVendorType = 0xFFFF0000;
constexpr u32 kAttributeHeaderSize = 12;

u32 ReadBe32(const u8* p) { return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3]; }

void WriteBe32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

bool IsKeyClass(u32 objectClass) {
  return objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY;
}

// The counter's next value: two tagged times, of the last object change and
// of the last PIN change.
void NextCounterValue(u8* value, bool objectsChanged, bool pinChanged) {
  value[0] = value[6] = 0x02;
  value[1] = value[7] = 0x04;
  const u32 now = static_cast<u32>(OsGetTime(nullptr));
  if (objectsChanged) WriteBe32(value + 2, now);
  if (pinChanged) WriteBe32(value + 8, now);
}

}  // namespace

void CTokenVSC::RestoreBlob(CBuffer& saved, bool savedPlain) {
  blob_ = std::move(saved);
  blobPlain_ = savedPlain;
  pending_.Clear();
}

CK_RV CTokenVSC::EncodePending(CObject& object) {
  u32 type = 0, flags = 0, length = 0, index = 0xFFFFFFFF;
  const void* value = nullptr;
  bool append = false;
  CK_RV rv = CKR_OK;
  pending_.Erase();
  while (rv == CKR_OK && object.GetEntryFields(&type, &flags, &value, &length, &index) == CKR_OK) {
    if (type >= kFirstVendorType) continue;
    rv = AppendPendingAttribute(type, flags, value == kAttributePlaceholder ? nullptr : value,
                                value == kAttributePlaceholder ? 0 : length, append);
    append = true;
  }
  return rv;
}

u32 CTokenVSC::RecordCount() const {
  return blob_.GetLength() >= kSoftBlobHeaderSize ? blob_.GetByte(kSoftBlobCountOffset) : 0;
}

// ---- private values ----

CK_RV CTokenVSC::EncryptPrivateValues(const u8* key) {
  if (pending_.GetLength() > 0) {
    if (pending_.GetByte(1) != 0 && !loggedIn_) {
      pending_.Clear();
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (blob_.GetLength() < kSoftBlobHeaderSize || RecordCount() >= kSoftBlobMaxRecords) {
      pending_.Clear();
      return CKR_DEVICE_MEMORY;
    }
    const CK_RV rv = blob_.Append(pending_.GetData(), pending_.GetLength());
    pending_.Erase();
    if (rv != CKR_OK) return rv;
    blob_.SetByte(kSoftBlobCountOffset, static_cast<u8>(RecordCount() + 1));
  }
  if (blobPlain_) {
    const CK_RV rv = SoftBlobCryptPrivateValues(blob_, key, keyLength_);
    if (rv != CKR_OK) return rv;
    if (key != key_) std::memcpy(key_, key, sizeof key_);
    blobPlain_ = false;
  }
  return CKR_OK;
}

CK_RV CTokenVSC::DecryptPrivateValues(const u8* key) {
  if (blob_.GetLength() <= kSoftBlobCountOffset) {
    TraceMessage("TokenVSC - Token data not available");
    return CKR_USER_NOT_LOGGED_IN;
  }
  if (!blobPlain_) {
    const CK_RV rv = SoftBlobCryptPrivateValues(blob_, key, keyLength_);
    if (rv != CKR_OK) return rv;
    if (key != key_) std::memcpy(key_, key, sizeof key_);
    blobPlain_ = true;
  }
  return CKR_OK;
}

// ---- records ----

CK_RV CTokenVSC::AppendPendingAttribute(u32 type, u32 flags, const void* value, u32 length, bool append) {
  if (!append || pending_.GetLength() < 2) {
    pending_.Erase();
    const u8 start[2] = {0, 0};
    const CK_RV rv = pending_.SetData(start, 2);
    if (rv != CKR_OK) return rv;
  }
  if (pending_.GetByte(0) == 0xFF) return CKR_ATTRIBUTE_VALUE_INVALID;  // the count is one byte
  u8 header[kAttributeHeaderSize];
  WriteBe32(header, type);
  WriteBe32(header + 4, flags);
  WriteBe32(header + 8, length);
  CK_RV rv = pending_.Append(header, sizeof header);
  if (rv == CKR_OK && length > 0) rv = pending_.Append(value, length);
  if (rv != CKR_OK) return rv;
  pending_.SetByte(0, static_cast<u8>(pending_.GetByte(0) + 1));
  if (type == CKA_PRIVATE && length > 0 && value != nullptr && *static_cast<const u8*>(value) != 0)
    pending_.SetByte(1, 1);
  return CKR_OK;
}

CK_RV CTokenVSC::ReplaceAttributeValue(u32 type, const void* value, u32 length, u32 position) {
  if (position >= RecordCount()) {
    TraceMessage("TokenVSC - Failed to find object on VSC (bad position)");
    return CKR_DEVICE_ERROR;
  }
  const u32 offset = SoftBlobRecordOffset(blob_.GetData(), blob_.GetLength(), position);
  const u32 size = offset == 0 ? 0 : SoftBlobRecordSize(blob_.GetData(), blob_.GetLength(), offset);
  if (size == 0) {
    TraceMessage("TokenVSC - Bad encoding");
    return CKR_DEVICE_ERROR;
  }
  const u8* blob = blob_.GetData();
  const u32 attributes = blob[offset];
  u32 p = offset + 2;
  for (u32 i = 0; i < attributes; ++i) {
    const u32 oldLength = ReadBe32(blob + p + 8);
    if (ReadBe32(blob + p) != type) {
      p += kAttributeHeaderSize + oldLength;
      continue;
    }
    CBuffer rebuilt;
    CK_RV rv = rebuilt.Reserve(blob_.GetLength() - oldLength + length);
    if (rv == CKR_OK) rv = rebuilt.Append(blob, p + 8);
    u8 lengthField[4];
    WriteBe32(lengthField, length);
    if (rv == CKR_OK) rv = rebuilt.Append(lengthField, 4);
    if (rv == CKR_OK && length > 0) rv = rebuilt.Append(value, length);
    const u32 tail = p + kAttributeHeaderSize + oldLength;
    if (rv == CKR_OK && tail < blob_.GetLength()) rv = rebuilt.Append(blob + tail, blob_.GetLength() - tail);
    if (rv != CKR_OK) return rv;
    blob_ = std::move(rebuilt);
    return CKR_OK;
  }
  TraceMessage("TokenVSC - Failed to find object on VSC");
  return CKR_DEVICE_ERROR;
}

bool CTokenVSC::IsIdUsed(u32 objectClass, const CAttributes& templ) {
  if (!IsKeyClass(objectClass) || !templ.Has(CKA_ID)) return false;
  CAttributes search;
  if (search.Allocate(2, 4 + templ.GetValueLength(CKA_ID)) != CKR_OK ||
      search.SetUlong(CKA_CLASS, objectClass) != CKR_OK || search.CopyAttribute(CKA_ID, templ) != CKR_OK)
    return false;
  return objects_.HasMatch(search);
}

// ---- object operations ----

CK_RV CTokenVSC::CreateObject(CAttributes& templ, CK_OBJECT_HANDLE* handle) {
  CK_RV rv = CKR_OK;
  {
    LockGuard guard(*this);
    StoreLock store(*this);
    templ.Dump();
    rv = FollowStore();
    if (rv != CKR_OK) return rv;
    if (RecordCount() >= kSoftBlobMaxRecords) {
      TraceMessage("TokenVSC - Too many objects (%u supported)", kSoftBlobMaxRecords);
      return CKR_DEVICE_MEMORY;
    }
    // The stored token counts, with the private objects a logged-out user
    // does not see.
    const u32 allowed = Pkcs11MaxObjects();
    if (RecordCount() >= allowed) {
      TraceMessage("TokenVSC - Too many objects (%u allowed)", allowed);
      return CKR_DEVICE_MEMORY;
    }
    CObject* object = new (std::nothrow) CObject();
    if (object == nullptr) return CKR_HOST_MEMORY;
    rv = object->InitializeFromTemplate(templ);
    if (rv != CKR_OK) {
      TraceMessage("TokenVSC - Failed to initialize new object");
      delete object;
      return rv;
    }
    if (!stateChange_ && IsStateTemplate(*object)) {
      TraceMessage("TokenVSC - Modify of object not allowed");
      delete object;
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    u32 objectClass = 0xFFFFFFFF;
    object->GetUlong(CKA_CLASS, &objectClass);
    if (IsIdUsed(objectClass, *object)) {
      TraceMessage("TokenVSC - CKA_ID already used");
      delete object;
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    CounterChange counter;
    const bool touch = !IsUpdateCounterTemplate(templ) && !IsStateTemplate(templ);
    if (touch) FindUpdateCounter(&counter);
    rv = EncodePending(*object);
    CBuffer saved;
    if (rv == CKR_OK) rv = saved.Assign(blob_);
    const bool savedPlain = blobPlain_;
    if (rv == CKR_OK) {
      rv = DecryptPrivateValues(key_);
      if (rv != CKR_OK) TraceMessage("TokenVSC - Failed to decode token");
    }
    if (rv == CKR_OK) {
      rv = EncryptPrivateValues(key_);
      if (rv != CKR_OK) TraceMessage("TokenVSC - Failed to encode token");
    }
    const u32 position = RecordCount() - 1;
    if (rv == CKR_OK && touch) StageUpdateCounter(&counter);
    if (rv == CKR_OK) {
      rv = WriteBlob();
      if (rv != CKR_OK) TraceMessage("TokenVSC - Failed to write token");
    }
    if (rv != CKR_OK) {
      RestoreBlob(saved, savedPlain);
      delete object;
      return rv == CKR_BUFFER_TOO_SMALL ? CKR_ATTRIBUTE_VALUE_INVALID : rv;
    }
    u32 newHandle = 0;
    object->SetUlong(CKA_POSITION, position);
    const CK_RV added = objects_.AddObject(object, &newHandle);
    if (added != CKR_OK) delete object;
    CommitUpdateCounter(&counter);
    if (added != CKR_OK) {
      TraceMessage("TokenVSC - Failed to get object handle");
      return CKR_FUNCTION_FAILED;
    }
    if (handle != nullptr) *handle = newHandle;
  }
  return CKR_OK;
}

CK_RV CTokenVSC::SetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes) {
  {
    LockGuard guard(*this);
    StoreLock store(*this);
    if (const CK_RV followed = FollowStore(); followed != CKR_OK) return followed;
    CounterChange counter;
    FindUpdateCounter(&counter);
    // The object changed here is not staged as the counter: staying one,
    // nothing moves it; ceasing to be one, a new counter takes over.
    if (counter.handle == handle) counter.handle = 0;
    CObject* object = objects_.AcquireObject(handle);
    if (object == nullptr) {
      TraceMessage("TokenVSC - Object handle invalid");
      return CKR_OBJECT_HANDLE_INVALID;
    }
    struct Release {
      CStoreObject& store;
      u32 handle;
      ~Release() { store.Release(handle); }
    } release{objects_, handle};

    u32 objectClass = 0xFFFFFFFF;
    object->GetUlong(CKA_CLASS, &objectClass);
    if (attributes.Has(CKA_ID)) {
      // The object's own identifier set again is no other object's.
      CAttributes search;
      u32 found[2] = {};
      u32 count = 2;
      if (search.Allocate(2, 4 + attributes.GetValueLength(CKA_ID)) == CKR_OK &&
          search.SetUlong(CKA_CLASS, objectClass) == CKR_OK &&
          search.CopyAttribute(CKA_ID, attributes) == CKR_OK) {
        objects_.FindObjects(search, found, &count, 0xFF, true);
      } else {
        count = 0;
      }
      for (u32 i = 0; i < count; ++i) {
        if (found[i] == handle) continue;
        TraceMessage("TokenVSC - Specified CKA_ID already used");
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
    }
    u32 position = 0;
    if (object->GetUlong(CKA_POSITION, &position) != CKR_OK || position >= RecordCount()) {
      TraceMessage("TokenVSC - Failed to get location of object");
      return CKR_FUNCTION_FAILED;
    }
    if (!object->EqualsBool(CKA_MODIFIABLE, true) || (!stateChange_ && IsStateTemplate(*object))) {
      TraceMessage("TokenVSC - Modify of object not allowed");
      return CKR_ATTRIBUTE_READ_ONLY;
    }
    CBuffer saved;
    if (saved.Assign(blob_) != CKR_OK) return CKR_HOST_MEMORY;
    const bool savedPlain = blobPlain_;
    CK_RV rv = CKR_OK;
    if (object->EqualsBool(CKA_PRIVATE, true)) {
      rv = DecryptPrivateValues(key_);
      if (rv != CKR_OK) TraceMessage("TokenVSC - Failed to decode object");
    }
    // The change is made on a copy, so that a failed write leaves the object
    // as it was.
    CObject merged;
    if (rv == CKR_OK) rv = merged.CopyFrom(*object);
    if (rv == CKR_OK) rv = merged.Merge(attributes, false);
    if (rv != CKR_OK && rv != CKR_HOST_MEMORY) TraceMessage("TokenVSC - Failed to modify object");
    u32 type = 0, flags = 0, length = 0, index = 0xFFFFFFFF;
    const void* value = nullptr;
    while (rv == CKR_OK && attributes.GetEntryFields(&type, &flags, &value, &length, &index) == CKR_OK) {
      if (type >= kFirstVendorType) continue;
      const void* stored = nullptr;
      u32 storedLength = 0;
      merged.GetValueRef(type, &stored, &storedLength);
      rv = ReplaceAttributeValue(type, stored, storedLength, position);
    }
    // The object as it will be decides, as the counter and state objects
    // are told by their values.
    if (rv == CKR_OK && !IsUpdateCounterTemplate(merged) && !IsStateTemplate(merged))
      StageUpdateCounter(&counter);
    if (rv == CKR_OK) {
      rv = WriteBlob();
      if (rv != CKR_OK) TraceMessage("TokenVSC - Failed to write token");
    }
    if (rv == CKR_OK) rv = object->Merge(attributes, false);
    if (rv != CKR_OK) {
      RestoreBlob(saved, savedPlain);
      return rv;
    }
    CommitUpdateCounter(&counter);
  }
  return CKR_OK;
}

CK_RV CTokenVSC::DestroyObject(CK_OBJECT_HANDLE handle) {
  {
    LockGuard guard(*this);
    StoreLock store(*this);
    if (const CK_RV followed = FollowStore(); followed != CKR_OK) return followed;
    CObject* object = objects_.AcquireObject(handle);
    if (object == nullptr) {
      TraceMessage("TokenVSC - Object handle invalid");
      return CKR_OBJECT_HANDLE_INVALID;
    }
    // The access is held until the handle is removed.
    bool held = true;
    struct Release {
      CStoreObject& store;
      u32 handle;
      bool& held;
      ~Release() {
        if (held) store.Release(handle);
      }
    } release{objects_, handle, held};
    u32 position = 0;
    const bool touch = !IsUpdateCounterObject(handle) && !IsStateObject(handle);
    if (!touch && !stateChange_ && IsStateObject(handle)) {
      TraceMessage("TokenVSC - Modify of object not allowed");
      return CKR_ATTRIBUTE_READ_ONLY;
    }
    if (object->GetUlong(CKA_POSITION, &position) != CKR_OK) {
      TraceMessage("TokenVSC - Failed to get location of object");
      return CKR_FUNCTION_FAILED;
    }
    if (position >= RecordCount()) {
      TraceMessage("TokenVSC - Bad location of object (%u %u)", position, RecordCount());
      return CKR_FUNCTION_FAILED;
    }
    CounterChange counter;
    if (touch) FindUpdateCounter(&counter);
    CBuffer saved;
    if (saved.Assign(blob_) != CKR_OK) return CKR_HOST_MEMORY;
    const bool savedPlain = blobPlain_;
    CK_RV rv = DecryptPrivateValues(key_);
    if (rv != CKR_OK) {
      TraceMessage("TokenVSC - Failed to decode object");
      return rv;
    }
    // Staged before the cut: the counter's record stays where its object
    // says until the positions move below, and a new one ends the blob.
    if (touch) StageUpdateCounter(&counter);
    const u32 offset = SoftBlobRecordOffset(blob_.GetData(), blob_.GetLength(), position);
    const u32 size = offset == 0 ? 0 : SoftBlobRecordSize(blob_.GetData(), blob_.GetLength(), offset);
    if (size == 0) {
      TraceMessage("TokenVSC - Bad location of object (%u %u)", position, RecordCount());
      RestoreBlob(saved, savedPlain);
      return CKR_FUNCTION_FAILED;
    }
    u8* data = blob_.GetData();
    const u32 total = blob_.GetLength();
    std::memmove(data + offset, data + offset + size, total - offset - size);
    blob_.SetLength(total - size);
    blob_.SetByte(kSoftBlobCountOffset, static_cast<u8>(RecordCount() - 1));
    rv = WriteBlob();
    if (rv != CKR_OK) {
      TraceMessage("TokenVSC - Failed to write token");
      RestoreBlob(saved, savedPlain);
      return rv;
    }
    held = false;
    objects_.Remove(handle);
    u32 other = 0;
    while ((other = objects_.NextHandle(other)) != 0) {
      CObject* later = objects_.AcquireObject(other);
      if (later == nullptr) continue;
      u32 laterPosition = 0;
      if (later->GetUlong(CKA_POSITION, &laterPosition) == CKR_OK && laterPosition > position)
        later->SetUlong(CKA_POSITION, laterPosition - 1);
      objects_.Release(other);
    }
    CommitUpdateCounter(&counter);
  }
  return CKR_OK;
}

CK_RV CTokenVSC::LoadObjects() {
  if (const CK_RV rv = FollowStore(); rv != CKR_OK) return rv;
  {
    // Loaded already (every search asks): nothing changes.
    StateGuard state(*this);
    if (blob_.GetLength() < kSoftBlobHeaderSize) return CKR_OK;
    if (objectsLoaded_ && !(loggedIn_ && !loadedLoggedIn_)) return CKR_OK;
  }
  LockGuard guard(*this);
  if (blob_.GetLength() < kSoftBlobHeaderSize) return CKR_OK;
  if (objectsLoaded_ && !(loggedIn_ && !loadedLoggedIn_)) return CKR_OK;
  if (loggedIn_ && DecryptPrivateValues(key_) != CKR_OK) return CKR_DEVICE_ERROR;
  const u32 count = RecordCount();
  const bool firstLoad = !objectsLoaded_;
  u32 offset = kSoftBlobHeaderSize;
  for (u32 i = 0; i < count; ++i) {
    const u32 size = SoftBlobRecordSize(blob_.GetData(), blob_.GetLength(), offset);
    if (size == 0) {
      TraceMessage("TokenVSC - Invalid token encoding");
      objectsLoaded_ = true;
      loadedLoggedIn_ = loggedIn_;
      return CKR_DEVICE_ERROR;
    }
    const u8* record = blob_.GetData() + offset;
    const bool isPrivate = record[1] != 0;
    if (isPrivate ? loggedIn_ : firstLoad) {
      CObject* object = new (std::nothrow) CObject();
      if (object == nullptr) {
        TraceMessage("TokenVSC - Out of memory");
      } else if (object->InitializeFromData(record[0], record + 2, size - 2) != CKR_OK ||
                 object->SetUlong(CKA_POSITION, i) != CKR_OK) {
        TraceMessage("TokenVSC - Failed to initialize object");
        delete object;
      } else {
        u32 handle = 0;
        if (objects_.AddObject(object, &handle) != CKR_OK) delete object;
      }
    }
    offset += size;
  }
  objectsLoaded_ = true;
  loadedLoggedIn_ = loggedIn_;
  return CKR_OK;
}

// ---- the update counter and the reset ----

bool CTokenVSC::IsUpdateCounterTemplate(const CAttributes& templ) {
  return templ.EqualsUlong(CKA_CLASS, CKO_DATA) && templ.EqualsString(CKA_LABEL, "UpdateCount") &&
         templ.EqualsString(CKA_APPLICATION, "Vemox");
}

bool CTokenVSC::IsUpdateCounterObject(CK_OBJECT_HANDLE handle) {
  CObject* object = objects_.AcquireObject(handle);
  if (object == nullptr) return false;
  const bool result = IsUpdateCounterTemplate(*object);
  objects_.Release(handle);
  return result;
}

bool CTokenVSC::IsStateObject(CK_OBJECT_HANDLE handle) {
  CObject* object = objects_.AcquireObject(handle);
  if (object == nullptr) return false;
  const bool result = IsStateTemplate(*object);
  objects_.Release(handle);
  return result;
}

void CTokenVSC::TouchUpdateCounter(bool objectsChanged, bool pinChanged) {
  u8 value[kSoftUpdateCountSize] = {};
  CK_OBJECT_HANDLE handle = FindStateObject("UpdateCount");
  if (handle != 0) {
    if (CObject* object = objects_.AcquireObject(handle); object != nullptr) {
      const void* stored = nullptr;
      u32 length = 0;
      if (object->GetValueRef(CKA_VALUE, &stored, &length) == CKR_OK && length == sizeof value)
        std::memcpy(value, stored, sizeof value);
      objects_.Release(handle);
    }
  } else {
    CAttributes templ;
    if (BuildStateTemplate(templ, "UpdateCount", value, sizeof value, true) != CKR_OK ||
        CreateObject(templ, &handle) != CKR_OK)
      return;
  }
  NextCounterValue(value, objectsChanged, pinChanged);
  CAttributes change;
  if (change.Allocate(1, sizeof value) != CKR_OK || change.SetValue(CKA_VALUE, value, sizeof value) != CKR_OK)
    return;
  if (SetAttributes(handle, change) == CKR_OK) TraceMessage("TokenVSC - Update counter set");
}

void CTokenVSC::FindUpdateCounter(CounterChange* change) { change->handle = FindStateObject("UpdateCount"); }

void CTokenVSC::StageUpdateCounter(CounterChange* change) {
  u8* value = change->value;
  if (change->handle != 0) {
    CObject* object = objects_.AcquireObject(change->handle);
    if (object == nullptr) return;
    const void* stored = nullptr;
    u32 length = 0;
    if (object->GetValueRef(CKA_VALUE, &stored, &length) == CKR_OK && length == kSoftUpdateCountSize)
      std::memcpy(value, stored, kSoftUpdateCountSize);
    u32 position = 0;
    const bool usable =
        object->EqualsBool(CKA_MODIFIABLE, true) && object->GetUlong(CKA_POSITION, &position) == CKR_OK;
    objects_.Release(change->handle);
    NextCounterValue(value, true, false);
    change->staged =
        usable && ReplaceAttributeValue(CKA_VALUE, value, kSoftUpdateCountSize, position) == CKR_OK;
    return;
  }
  // A token without a counter gets one with its first change, limited as
  // any new object is.
  const u32 count = RecordCount();
  if (count >= kSoftBlobMaxRecords || count >= Pkcs11MaxObjects()) return;
  NextCounterValue(value, true, false);
  CAttributes templ;
  auto object = std::make_unique<CObject>();
  CK_RV rv = BuildStateTemplate(templ, "UpdateCount", value, kSoftUpdateCountSize, true);
  if (rv == CKR_OK) rv = object->InitializeFromTemplate(templ);
  if (rv == CKR_OK) rv = EncodePending(*object);
  if (rv == CKR_OK) rv = blob_.Append(pending_.GetData(), pending_.GetLength());
  pending_.Erase();
  if (rv != CKR_OK) return;
  blob_.SetByte(kSoftBlobCountOffset, static_cast<u8>(count + 1));
  change->created = std::move(object);
  change->staged = true;
}

void CTokenVSC::CommitUpdateCounter(CounterChange* change) {
  if (!change->staged) return;
  if (change->created != nullptr) {
    u32 added = 0;
    if (change->created->SetUlong(CKA_POSITION, RecordCount() - 1) == CKR_OK &&
        objects_.AddObject(change->created.get(), &added) == CKR_OK)
      change->created.release();
  } else {
    CObject* object = objects_.AcquireObject(change->handle);
    if (object == nullptr) return;
    CAttributes set;
    if (set.Allocate(1, kSoftUpdateCountSize) == CKR_OK &&
        set.SetValue(CKA_VALUE, change->value, kSoftUpdateCountSize) == CKR_OK)
      object->Merge(set, false);
    objects_.Release(change->handle);
  }
  TraceMessage("TokenVSC - Update counter set");
}

CK_RV CTokenVSC::ResetToken(const CBuffer& pin) {
  if (pin.GetLength() > 0 || !loggedIn_) {
    const CK_RV rv = Login(CKU_USER, pin);
    if (rv != CKR_OK) return rv;
  }
  bool destroyed = true;
  while (destroyed) {
    destroyed = false;
    u32 handle = 0;
    while ((handle = objects_.NextHandle(handle)) != 0) {
      CObject* object = objects_.AcquireObject(handle);
      if (object == nullptr) continue;
      u32 position = 0xFFFFFFFF;
      object->GetUlong(CKA_POSITION, &position);
      const bool keep = position == 0 || IsUpdateCounterTemplate(*object);
      objects_.Release(handle);
      if (keep) continue;
      if (DestroyObject(handle) == CKR_OK) {
        destroyed = true;
        break;
      }
    }
  }
  return CKR_OK;
}

// ---- following the stored token ----

CTokenVSC::StoreLock::StoreLock(CTokenVSC& token)
    : lock_(token.storeLock_), held_(lock_ != nullptr && lock_->Lock() == CKR_OK) {
  if (lock_ != nullptr && !held_) TraceMessage("TokenVSC - Token lock not obtained");
}

CTokenVSC::StoreLock::~StoreLock() {
  if (held_) lock_->Unlock();
}

void CTokenVSC::NoteStoreStamp() { storeStamped_ = StorageGetStamp(&storeStamp_); }

CK_RV CTokenVSC::FollowStore() {
  if (!TokenCallNeedsCheck(this)) return CKR_OK;
  const CK_RV rv = FollowStoreNow();
  if (rv == CKR_OK) TokenCallChecked(this);
  return rv;
}

CK_RV CTokenVSC::FollowStoreNow() {
  // The stamp is taken before the read: a change after it shows next time.
  OsFileStamp stamp{};
  const bool stamped = StorageGetStamp(&stamp);
  return FollowStoreFrom(stamped, stamp);
}

CK_RV CTokenVSC::FollowStoreFrom(bool stamped, const OsFileStamp& stamp) {
  {
    // Unchanged (nearly always): attribute reads go on meanwhile.
    StateGuard state(*this);
    if (name_ == nullptr || blob_.GetLength() < kSoftBlobHeaderSize) return CKR_OK;
    if (stamped && storeStamped_ && stamp == storeStamp_) return CKR_OK;
  }
  LockGuard guard(*this);
  if (name_ == nullptr || blob_.GetLength() < kSoftBlobHeaderSize) return CKR_OK;
  if (stamped && storeStamped_ && stamp == storeStamp_) return CKR_OK;
  bool isProtected = false;
  char* text = nullptr;
  CK_RV rv = VscReadStorageEx(name_, &text, &isProtected);
  if (rv != CKR_OK || text == nullptr) {
    std::free(text);
    if (rv != CKR_OK) return rv;
    // A token not yet stored has nothing to follow; one removed elsewhere
    // must not be written back.
    if (blobDigest_ == nullptr) return CKR_OK;
    TraceMessage("TokenVSC - Data for '%s' missing", name_);
    return CKR_TOKEN_NOT_PRESENT;
  }
  char* digest = DigestText(text);
  if (digest != nullptr && blobDigest_ != nullptr && std::strcmp(digest, blobDigest_) == 0) {
    std::free(digest);
    std::free(text);
    storeStamp_ = stamp;
    storeStamped_ = stamped;
    return CKR_OK;
  }
  u8* bytes = nullptr;
  const int n = Base64Decode(&bytes, text, static_cast<u32>(std::strlen(text)));
  std::free(text);
  CBuffer stored;
  rv = n >= static_cast<int>(kSoftBlobHeaderSize) ? stored.SetData(bytes, static_cast<u32>(n)) : CKR_DEVICE_ERROR;
  if (bytes != nullptr) {
    SecureWipe(bytes, n > 0 ? static_cast<u32>(n) : 0);
    std::free(bytes);
  }
  if (rv != CKR_OK) {
    std::free(digest);
    TraceMessage("TokenVSC - Invalid token encoding");
    return rv;
  }
  TraceMessage("TokenVSC - Token '%s' changed by another process", name_);
  AdoptStoredBlob(stored);
  // Another process may have set the first PIN.
  if (HasPin()) tokenInfo_.flags |= CKF_USER_PIN_INITIALIZED;
  machineProtected_ = isProtected;
  std::free(blobDigest_);
  blobDigest_ = digest;
  storeStamp_ = stamp;
  storeStamped_ = stamped;
  LoadFailureCount();
  return CKR_OK;
}

namespace {

// One record of a blob as the alignment sees it: where it stands and its
// bytes with private values deciphered.
struct RecordView {
  u32 position;
  const u8* data;
  u32 size;
  u32 handle;  // 0 for a record of the new blob
};

bool SameRecord(const RecordView& a, const RecordView& b) {
  return a.size == b.size && std::memcmp(a.data, b.data, a.size) == 0;
}

// The same attribute types in the same order: what a change of values in
// place leaves of a record (a change never adds or removes attributes).
bool SameShape(const RecordView& a, const RecordView& b) {
  if (a.data[0] != b.data[0] || a.data[1] != b.data[1]) return false;
  u32 p = 2, q = 2;
  for (u32 i = 0; i < a.data[0]; ++i) {
    if (std::memcmp(a.data + p, b.data + q, 4) != 0) return false;
    p += kAttributeHeaderSize + ReadBe32(a.data + p + 8);
    q += kAttributeHeaderSize + ReadBe32(b.data + q + 8);
  }
  return true;
}

// The records this login may see, in blob order.
std::vector<RecordView> Records(const CBuffer& blob, bool withPrivate) {
  std::vector<RecordView> views;
  const u32 count = blob.GetLength() >= kSoftBlobHeaderSize ? blob.GetByte(kSoftBlobCountOffset) : 0;
  u32 offset = kSoftBlobHeaderSize;
  for (u32 i = 0; i < count; ++i) {
    const u32 size = SoftBlobRecordSize(blob.GetData(), blob.GetLength(), offset);
    if (size == 0) break;
    const u8* record = blob.GetData() + offset;
    if (record[1] == 0 || withPrivate) views.push_back({i, record, size, 0});
    offset += size;
  }
  return views;
}

}  // namespace

// Objects are told apart only by their content: a process changes the
// stored token by appending records, cutting records out and changing
// values in place, so the records common to both versions, in order, are
// the objects that stayed. Between two such records, as many records on
// either side with the same attribute types are the same objects with
// changed values; anything else is removed or new. A handle therefore never
// passes to another object: at worst an object changed elsewhere gets a new
// handle.
void CTokenVSC::AdoptStoredBlob(CBuffer& stored) {
  // Another PIN, or a token initialised anew: the held key opens nothing.
  if (loggedIn_ && (blob_.GetLength() < kSoftBlobHeaderSize ||
                    std::memcmp(blob_.GetData() + kSoftBlobSaltOffset, stored.GetData() + kSoftBlobSaltOffset,
                                kSoftBlobSaltSize + kSoftBlobVerifierSize) != 0)) {
    TraceMessage("TokenVSC - Pin changed by another process");
    Logout();
  }
  if (!objectsLoaded_) {
    blob_ = std::move(stored);
    blobPlain_ = false;
    NotePinStamp();
    return;
  }
  const bool withPrivate = loggedIn_;
  CBuffer before, after;
  if (before.Assign(blob_) != CKR_OK || after.Assign(stored) != CKR_OK) return;
  if (withPrivate) {
    if (!blobPlain_) SoftBlobCryptPrivateValues(before, key_, keyLength_);
    SoftBlobCryptPrivateValues(after, key_, keyLength_);
  }
  std::vector<RecordView> old = Records(before, withPrivate);
  const std::vector<RecordView> fresh = Records(after, withPrivate);
  // The handle of each loaded object by its position.
  std::vector<u32> handleAt(RecordCount(), 0);
  u32 handle = 0;
  while ((handle = objects_.NextHandle(handle)) != 0) {
    CObject* object = objects_.AcquireObject(handle);
    if (object == nullptr) continue;
    u32 position = 0;
    if (object->GetUlong(CKA_POSITION, &position) == CKR_OK && position < handleAt.size())
      handleAt[position] = handle;
    objects_.Release(handle);
  }
  std::vector<RecordView> loaded;
  for (RecordView& view : old) {
    if (view.position < handleAt.size() && handleAt[view.position] != 0) {
      view.handle = handleAt[view.position];
      loaded.push_back(view);
    }
  }
  // matchOf[j]: the old record that the new record j continues, or none.
  constexpr size_t kNone = ~size_t{0};
  std::vector<size_t> matchOf(fresh.size(), kNone);
  std::vector<bool> kept(loaded.size(), false);
  size_t next = 0, gapOld = 0, gapNew = 0;
  auto closeGap = [&](size_t oldEnd, size_t newEnd) {
    if (oldEnd - gapOld != newEnd - gapNew) return;
    for (size_t k = 0; k < oldEnd - gapOld; ++k)
      if (!SameShape(loaded[gapOld + k], fresh[gapNew + k])) return;
    for (size_t k = 0; k < oldEnd - gapOld; ++k) {
      matchOf[gapNew + k] = gapOld + k;
      kept[gapOld + k] = true;
    }
  };
  for (size_t j = 0; j < fresh.size(); ++j) {
    size_t i = next;
    while (i < loaded.size() && !SameRecord(loaded[i], fresh[j])) ++i;
    if (i == loaded.size()) continue;
    closeGap(i, j);
    matchOf[j] = i;
    kept[i] = true;
    next = i + 1;
    gapOld = next;
    gapNew = j + 1;
  }
  // After the last common record new ones may have been appended: nothing
  // there is taken for a changed object.
  for (size_t i = 0; i < loaded.size(); ++i) {
    if (kept[i]) continue;
    if (objects_.AcquireObject(loaded[i].handle) != nullptr) objects_.Remove(loaded[i].handle);
  }
  for (size_t j = 0; j < fresh.size(); ++j) {
    const RecordView& view = fresh[j];
    CObject record;
    const bool changed = matchOf[j] == kNone || !SameRecord(loaded[matchOf[j]], view);
    if (changed && record.InitializeFromData(view.data[0], view.data + 2, view.size - 2) != CKR_OK) {
      TraceMessage("TokenVSC - Failed to initialize object");
      continue;
    }
    if (matchOf[j] == kNone) {
      CObject* object = new (std::nothrow) CObject();
      if (object == nullptr || object->CopyFrom(record) != CKR_OK ||
          object->SetUlong(CKA_POSITION, view.position) != CKR_OK) {
        delete object;
        continue;
      }
      u32 added = 0;
      if (objects_.AddObject(object, &added) != CKR_OK) delete object;
      continue;
    }
    const u32 same = loaded[matchOf[j]].handle;
    if (CObject* object = objects_.AcquireObject(same); object != nullptr) {
      if (changed) object->CopyFrom(record);
      object->SetUlong(CKA_POSITION, view.position);
      objects_.Release(same);
    }
  }
  SecureWipe(before.GetData(), before.GetLength());
  SecureWipe(after.GetData(), after.GetLength());
  blob_ = std::move(stored);
  blobPlain_ = false;
  loadedLoggedIn_ = loggedIn_;
  NotePinStamp();
}

CK_RV CTokenVSC::GetAttributes(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool all) {
  const CK_RV rv = FollowStore();
  if (rv != CKR_OK) return rv;
  CRecursiveSpinMutex::ReadHold hold(objectsLock_);
  return CopyAttributes(handle, attributes, all);
}
