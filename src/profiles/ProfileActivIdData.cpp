// The data objects of CProfileActivId: three fixed ones and up to sixteen
// stored ones, each the value of its own tag in the private or the public
// container, with their attributes in a directory under one tag of the
// public container.
#include <algorithm>
#include <cstring>

#include "cards/CardActivId.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfileActivId.h"

namespace {

// With fields of at most 64 bytes the largest record takes 15 + 3 * 64 = 207 bytes, so sixteen
// records need 3312 and fit easily.
constexpr u32 kDirectoryRoom = 16384;
// Bytes of a record without its texts: tag, flags and data type at four bytes each, then one
// length byte for each of the three texts, 12 + 3 = 15.
constexpr u32 kRecordFixed = 15;
// Tags for new objects start right after the directory's own tag, so a value cannot overwrite the
// directory.
constexpr u32 kFirstObjectTag = kActivIdDirectoryTag + 1;
constexpr u32 kLastObjectTag = kActivIdDirectoryTag + 0xFE;
constexpr u32 kCounterFlags = 0x1200FF;

// The code below passes sizeof kPublicContainer for whichever container ContainerOf returns, so
// the private and the public identifier must keep the same length.
const u8 kPrivateContainer[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0x81};
const u8 kCounterContainer[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0x82};
const u8 kPublicContainer[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0x83};
const char kApplication[] = "ActivCard";

// Wraps a text without copying it or counting its closing zero. The result points at the caller's
// characters, so it suits literals; the const is cast away just to fit ByteString.
ByteString TextString(const char* text) {
  return ByteString{static_cast<u32>(std::strlen(text)), reinterpret_cast<u8*>(const_cast<char*>(text))};
}

// The private flag alone decides the container, so it must be the same when a value is written and
// when it is looked up again.
const u8* ContainerOf(u32 flags) { return (flags & kObjectPrivate) ? kPrivateContainer : kPublicContainer; }

// Numbers in the directory are stored high byte first, whatever the machine's own order:
// 0x00000102 is kept as 00 00 01 02.
u32 Be32(const u8* p) { return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3]; }
void PutBe32(u8* p, u32 value) {
  p[0] = static_cast<u8>(value >> 24);
  p[1] = static_cast<u8>(value >> 16);
  p[2] = static_cast<u8>(value >> 8);
  p[3] = static_cast<u8>(value);
}

// The path's reference carries the tag, which is what FindDataObject later looks up.
void SetPath(CardPath* path, const u8* bytes, u32 length, u32 reference) {
  std::memset(path, 0, sizeof *path);
  CardPathSet(path, bytes, length);
  path->reference = reference;
}

// A field of a record: at most 64 bytes are kept.
void TakeField(const u8* bytes, u32 length, u8* field, u8* fieldLength) {
  const u32 n = std::min<u32>(length, kActivIdFieldMax);
  // The copy is skipped for an empty field because bytes may be null then, as CopyField passes it.
  if (n) std::memcpy(field, bytes, n);
  *fieldLength = static_cast<u8>(n);
}

// A missing value counts as fitting; CopyField then stores it as an empty field.
bool TooBig(const ByteString* value) { return value && value->length > kActivIdFieldMax; }

void CopyField(const ByteString* value, u8* field, u8* fieldLength) {
  const u32 n = value && value->value ? value->length : 0;
  TakeField(value ? value->value : nullptr, n, field, fieldLength);
}

}  // namespace

// Cursor values 0 to 2 give the fixed objects and n from 3 on gives stored object n - 3, so 5
// yields the third entry in use. The cursor advances even when the call fails; the error from
// NextStoredDataObject ends the listing.
CK_RV CProfileActivId::NextDataObject(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  const u32 n = (*cursor)++;
  if (n < 3) {
    std::memset(entry, 0, sizeof *entry);
    entry->type = kDataTypePlain;
    entry->application = TextString(kApplication);
    entry->flags = kObjectSlotMask;
    if (n == 0) {
      entry->label = TextString("TokenSerialNumber");
      MakeTag3(&entry->path, kTagSerialNumber);
      entry->path.maxLength = 32;
    } else if (n == 1) {
      entry->label = TextString("ATR");
      MakeTag3(&entry->path, kTagAtr);
      entry->path.maxLength = 64;
    } else {
      entry->label = TextString("UpdateCount");
      SetPath(&entry->path, kCounterContainer, sizeof kCounterContainer, kActivIdCounterTag);
      entry->path.maxLength = 12;
      entry->flags = kCounterFlags;
    }
    return CKR_OK;
  }
  LoadDataObjects();
  const CK_RV rv = NextStoredDataObject(n - 3, entry);
  if (rv == CKR_OK) entry->flags |= kObjectSlotMask;
  return rv;
}

// Reads the public container once and decodes the directory from it. dataLoaded_ is set before any
// reading, so later calls return at once and work on the table in memory, which the changing
// methods keep up to date themselves.
bool CProfileActivId::LoadDataObjects() {
  if (dataLoaded_) return true;
  dataLoaded_ = true;
  // Reuses the slot already held by the public container, or else takes the first one not loaded.
  ActivIdContainerCacheEntry* entry = FindCacheEntry(kPublicContainer, sizeof kPublicContainer);
  if (!entry) {
    for (ActivIdContainerCacheEntry& candidate : cacheEntries_) {
      if (!candidate.loaded) {
        entry = &candidate;
        break;
      }
    }
  }
  if (!entry) return true;
  std::memcpy(entry->aid, kPublicContainer, sizeof kPublicContainer);
  entry->aidLength = sizeof kPublicContainer;
  CardPath path;
  SetPath(&path, kPublicContainer, sizeof kPublicContainer, 0);
  entry->tags.Erase();
  entry->values.Erase();
  ReadContainerBuffers(&path, nullptr, &entry->tags, &entry->values);
  entry->loaded = true;
  CBuffer directory;
  if (activId_->GetTagValue(kActivIdDirectoryTag, entry->tags, entry->values, &directory) &&
      DecodeDataObjectDirectory(directory.GetData(), directory.GetLength())) {
    TraceMessage("ProfileActivId - Loaded data objects");
  }
  return true;
}

// Parses records made of tag, flags and data type, then label, application and object id, each
// with its length byte in front. With a label of 5 bytes, an application of 9 and an empty object
// id, the length bytes sit at 12, 18 and 28 and the next record starts at 29.
bool CProfileActivId::DecodeDataObjectDirectory(const u8* bytes, u32 length) {
  // The table is emptied first, so a damaged record leaves those before it in place and the rest
  // unused.
  for (ActivIdDataObjectEntry& entry : dataObjects_) entry = ActivIdDataObjectEntry{};
  if (!bytes) return length == 0;
  u32 at = 0;
  for (u32 k = 0; k < kActivIdDataObjects && at < length; ++k) {
    const u32 left = length - at;
    const u8* record = bytes + at;
    if (left < kRecordFixed) return false;
    const u32 labelLength = record[12];
    // The + 1 makes sure that the next length byte lies within the data before it is read.
    if (13 + labelLength + 1 > left) return false;
    const u32 applicationLength = record[13 + labelLength];
    if (14 + labelLength + applicationLength + 1 > left) return false;
    const u32 objectIdLength = record[14 + labelLength + applicationLength];
    const u32 size = kRecordFixed + labelLength + applicationLength + objectIdLength;
    if (size > left) return false;
    ActivIdDataObjectEntry& entry = dataObjects_[k];
    entry.inUse = true;
    entry.tag = Be32(record);
    entry.flags = Be32(record + 4);
    entry.dataType = Be32(record + 8);
    TakeField(record + 13, labelLength, entry.label, &entry.labelLength);
    TakeField(record + 14 + labelLength, applicationLength, entry.application, &entry.applicationLength);
    TakeField(record + 15 + labelLength + applicationLength, objectIdLength, entry.objectId,
              &entry.objectIdLength);
    // Advances by the stored size, not by what TakeField kept, so a text over the limit is cut in
    // memory without losing the start of the next record.
    at += size;
  }
  return true;
}

// Writes the layout that DecodeDataObjectDirectory reads. Unused entries are skipped, so an object
// can sit at an earlier index after a reload. Fails rather than cuts when the next record would
// pass capacity.
bool CProfileActivId::EncodeDataObjectDirectory(CBuffer* out, u32 capacity) {
  if (!out) return false;
  out->Clear();
  for (const ActivIdDataObjectEntry& entry : dataObjects_) {
    if (!entry.inUse) continue;
    const u32 size = kRecordFixed + entry.labelLength + entry.applicationLength + entry.objectIdLength;
    if (out->GetLength() + size > capacity) return false;
    u8 head[13];
    PutBe32(head, entry.tag);
    PutBe32(head + 4, entry.flags);
    PutBe32(head + 8, entry.dataType);
    head[12] = entry.labelLength;
    if (out->Append(head, sizeof head) != CKR_OK || out->Append(entry.label, entry.labelLength) != CKR_OK ||
        out->AppendByte(entry.applicationLength) != CKR_OK ||
        out->Append(entry.application, entry.applicationLength) != CKR_OK ||
        out->AppendByte(entry.objectIdLength) != CKR_OK ||
        out->Append(entry.objectId, entry.objectIdLength) != CKR_OK) {
      return false;
    }
  }
  return true;
}

// Writes the complete directory from dataObjects_, so callers change the table first and handle a
// failure themselves. It goes to the public container for private objects too; only their values
// are kept apart.
bool CProfileActivId::StoreDataObjectDirectory(PinRef* pin) {
  CBuffer directory;
  if (directory.Reserve(kDirectoryRoom) != CKR_OK) {
    TraceMessage("ProfileActivId - Out of memory");
    return false;
  }
  if (!EncodeDataObjectDirectory(&directory, kDirectoryRoom)) {
    TraceMessage("ProfileActivId - Encode data objects failed");
    return false;
  }
  if (!RewriteTag(kPublicContainer, sizeof kPublicContainer, kActivIdDirectoryTag, directory.GetData(),
                  directory.GetLength(), pin)) {
    TraceMessage("ProfileActivId - Failed to update data information");
    return false;
  }
  return true;
}

// Counts only entries in use: with 0, 2 and 3 in use, n = 1 gives entry 2. Label, application and
// object id point into dataObjects_, so they hold only until that entry changes.
CK_RV CProfileActivId::NextStoredDataObject(u32 n, ProfileObjectEntry* entry) {
  if (!entry) return CKR_ARGUMENTS_BAD;
  u32 seen = 0;
  for (u32 k = 0; k < kActivIdDataObjects; ++k) {
    ActivIdDataObjectEntry& object = dataObjects_[k];
    if (!object.inUse) continue;
    if (seen++ != n) continue;
    std::memset(entry, 0, sizeof *entry);
    entry->type = object.dataType;
    entry->label = ByteString{object.labelLength, object.label};
    entry->application = ByteString{object.applicationLength, object.application};
    entry->objectId = ByteString{object.objectIdLength, object.objectId};
    entry->flags = object.flags;
    SetPath(&entry->path, ContainerOf(object.flags), sizeof kPublicContainer, object.tag);
    // dataValues_ runs parallel to dataObjects_, so both take the same index.
    HandOver(&entry->path, &dataValues_[k]);
    return CKR_OK;
  }
  return CKR_FUNCTION_FAILED;
}

// Picks the first unused entry and the lowest tag that no entry in use holds; with the first and
// third tag taken, the second is given. The entry is not marked here, so the caller must set inUse
// or the next call hands it out again.
bool CProfileActivId::AllocateDataObject(u32* index) {
  LoadDataObjects();
  for (u32 k = 0; k < kActivIdDataObjects; ++k) {
    if (dataObjects_[k].inUse) continue;
    for (u32 tag = kFirstObjectTag; tag <= kLastObjectTag; ++tag) {
      bool taken = false;
      for (const ActivIdDataObjectEntry& other : dataObjects_)
        taken = taken || (other.inUse && other.tag == tag);
      if (taken) continue;
      dataObjects_[k] = ActivIdDataObjectEntry{};
      dataObjects_[k].tag = tag;
      *index = k;
      return true;
    }
    return false;
  }
  return false;
}

// With load false only what an earlier call has loaded is seen. The result points into the table,
// so writing through it changes what the next directory write stores.
ActivIdDataObjectEntry* CProfileActivId::FindDataObject(u32 tag, bool load) {
  if (load) LoadDataObjects();
  for (ActivIdDataObjectEntry& entry : dataObjects_) {
    if (entry.inUse && entry.tag == tag) return &entry;
  }
  return nullptr;
}

// Writes the value first and its directory record second. The entry is filled before both because
// StoreDataObjectDirectory encodes whatever the table holds, and a failed write empties it again.
CK_RV CProfileActivId::CreateDataObject(u32 type, const ByteString* label, const ByteString* application,
                                        const ByteString* objectId, const ByteString* value, u32 flags,
                                        PinRef* pin, CardPath* path) {
  if (!path) return CKR_ARGUMENTS_BAD;
  u32 k = 0;
  if (!LoadDataObjects() || !AllocateDataObject(&k)) return CKR_FUNCTION_FAILED;
  if (TooBig(label) || TooBig(application) || TooBig(objectId)) {
    TraceMessage("ProfileActivId - Attribute value too big");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (!value || !value->length || !value->value) {
    TraceMessage("ProfileActivId - Empty data objects may not be created");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  ActivIdDataObjectEntry& entry = dataObjects_[k];
  entry.inUse = true;
  entry.flags = flags;
  entry.dataType = type;
  CopyField(label, entry.label, &entry.labelLength);
  CopyField(application, entry.application, &entry.applicationLength);
  CopyField(objectId, entry.objectId, &entry.objectIdLength);
  const u8* container = ContainerOf(flags);
  if (!RewriteTag(container, sizeof kPublicContainer, entry.tag, value->value, value->length, pin)) {
    TraceMessage("ProfileActivId - Failed to update data value");
    entry = ActivIdDataObjectEntry{};
    return CKR_FUNCTION_FAILED;
  }
  if (!StoreDataObjectDirectory(pin)) {
    // The value without its record would be lost to every reader.
    const u32 tag = entry.tag;
    entry = ActivIdDataObjectEntry{};
    RewriteTag(container, sizeof kPublicContainer, tag, nullptr, 0, pin);
    return CKR_FUNCTION_FAILED;
  }
  TraceMessage("ProfileActivId - New data object (tag 0x%.8X)", entry.tag);
  SetPath(path, container, sizeof kPublicContainer, entry.tag);
  return CKR_OK;
}

// The object keeps its tag and container. A path whose tag has no entry in the table is reported
// as read-only.
CK_RV CProfileActivId::UpdateValue(CardPath* path, u32, const ByteString* value, PinRef* pin) {
  if (!path || !value) return CKR_ARGUMENTS_BAD;
  ActivIdDataObjectEntry* entry = LoadDataObjects() ? FindDataObject(path->reference, true) : nullptr;
  if (!entry) return CKR_ATTRIBUTE_READ_ONLY;
  if (!RewriteTag(ContainerOf(entry->flags), sizeof kPublicContainer, entry->tag, value->value, value->length,
                  pin)) {
    TraceMessage("ProfileActivId - Failed to update data value");
    return CKR_FUNCTION_FAILED;
  }
  if (!StoreDataObjectDirectory(pin)) return CKR_FUNCTION_FAILED;
  TraceMessage("ProfileActivId - Updated data object (tag 0x%.8X)", entry->tag);
  return CKR_OK;
}

// The label lives only in the directory, so the value is not written again.
CK_RV CProfileActivId::UpdateLabel(CardPath* path, u32 objectClass, const ByteString* label, PinRef* pin) {
  if (!path || objectClass != CKO_DATA) return CKR_ATTRIBUTE_READ_ONLY;
  ActivIdDataObjectEntry* entry = FindDataObject(path->reference, false);
  if (!entry) return CKR_ATTRIBUTE_READ_ONLY;
  if (TooBig(label)) {
    TraceMessage("ProfileActivId - Label too big");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // The old label is kept to undo the change if the directory cannot be written. Its bytes and
  // length are enough, as nothing reads past labelLength.
  u8 previous[kActivIdFieldMax];
  const u8 previousLength = entry->labelLength;
  std::memcpy(previous, entry->label, previousLength);
  CopyField(label, entry->label, &entry->labelLength);
  if (!StoreDataObjectDirectory(pin)) {
    std::memcpy(entry->label, previous, previousLength);
    entry->labelLength = previousLength;
    return CKR_FUNCTION_FAILED;
  }
  TraceMessage("ProfileActivId - Updated data object (tag 0x%.8X)", entry->tag);
  return CKR_OK;
}

// The entry is marked unused up front, so the directory written later leaves it out. If the value
// cannot be removed the mark is taken back; once the value is gone the entry stays unused even
// when the directory write fails.
CK_RV CProfileActivId::DeleteDataObject(CardPath* path, PinRef* pin) {
  if (!path) return CKR_ARGUMENTS_BAD;
  ActivIdDataObjectEntry* entry = LoadDataObjects() ? FindDataObject(path->reference, true) : nullptr;
  if (!entry) return CKR_FUNCTION_FAILED;
  const u32 tag = entry->tag;
  entry->inUse = false;
  // Only inUse was cleared, so the flags still lead to the right container.
  if (!RewriteTag(ContainerOf(entry->flags), sizeof kPublicContainer, tag, nullptr, 0, pin)) {
    TraceMessage("ProfileActivId - Failed to update data value");
    entry->inUse = true;
    return CKR_FUNCTION_FAILED;
  }
  if (!StoreDataObjectDirectory(pin)) return CKR_FUNCTION_FAILED;
  TraceMessage("ProfileActivId - Removed data object (tag 0x%.8X)", tag);
  *entry = ActivIdDataObjectEntry{};
  return CKR_OK;
}
