// The .NET card profile's custom data files, the cache file and its counter,
// card properties and the serial number.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cards/CardDotNet.h"
#include "cards/Reader.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "profiles/CardCache.h"
#include "profiles/ProfileDotNet.h"
#include "system/OsTime.h"

namespace {

// Keeps an in-memory table of up to 15 custom file records in step with one information file on
// the card, and maintains the card's cache file, whose counter shows that something changed.
// LoadCustomData fills the table once; creating, deleting or updating a data object changes the
// table and WriteCustomData then rewrites the whole information file from it. The table must
// therefore be loaded before it is changed, or records on the card are lost at the next write.
// Enumeration lists four fixed objects first and then the table's data objects. Changing the cache
// file, a card property or the serial number goes directly to the card object.
constexpr const char* kCacheFilePath = "cardcf";
// One leading zero byte plus two 4-byte big-endian times: 1 + 4 + 4 = 9. The first record starts
// at this offset.
constexpr u32 kInfoHeadLength = 9;
// Room that must stay free behind an encoded record. An 8-byte record is refused unless at least 8
// + 26 = 34 bytes are available.
constexpr u32 kEncodeSlack = 26;
// Cursor values 0 to 3 of NextDataObject stand for the fixed objects; from 4 on, cursor - 4 counts
// the used custom records.
constexpr u32 kPseudoObjects = 4;
// Bounds, both included, of the record types that NextDataObject reports. The internal key and
// certificate types start at 0xC0000001, so they fall outside.
constexpr u32 kDataTypeFirst = 0x80000001;
constexpr u32 kDataTypeLast = 0x80000003;

const char kCardApplication[] = ".NET Smart Card";
const char kOwnApplication[] = "Vemox";
const char kSerialLabel[] = "TokenSerialNumber";
const char kAtrLabel[] = "ATR";
const char kCounterLabel[] = "UpdateCount";
const char kTokenLabel[] = "TokenLabel";
const char kPropertyLabel[] = "CardProperty";

// The first three bytes are widened to u32 before shifting, since a byte of 0x80 or more shifted
// by 24 would not fit a signed int. Bytes 00 00 01 02 give 258.
u32 Be32(const u8* p) { return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3]; }
void PutBe32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

// Borrows the text without copying it, so the text must outlive the result. The const is cast away
// only to fit ByteString; nothing may write through the pointer.
ByteString View(const char* text) {
  return ByteString{static_cast<u32>(std::strlen(text)), reinterpret_cast<u8*>(const_cast<char*>(text))};
}

// Exact, case-sensitive comparison including the length. A null pointer or null value matches no
// text, not even an empty one.
bool Equals(const ByteString* bytes, const char* text) {
  const size_t n = std::strlen(text);
  return bytes && bytes->value && bytes->length == n && std::memcmp(bytes->value, text, n) == 0;
}

std::string TextOf(const ByteString* bytes) {
  if (!bytes || !bytes->value || !bytes->length) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes->value), bytes->length);
}

// Value is pointed at the path's own inline storage again because the reset has just cleared it. A
// null or empty text leaves an empty path, and size goes to maxLength in either case.
void SetText(CardPath* path, const char* text, u32 size) {
  *path = CardPath{};
  path->value = path->inlineStorage;
  if (text && *text) CardPathSet(path, reinterpret_cast<const u8*>(text), static_cast<u32>(std::strlen(text)));
  path->maxLength = size;
}

// Appends tag, one length byte and the text. An empty text writes nothing and still succeeds, as
// the decoder's default is also empty. The limit must not exceed 255, or the length byte would be
// cut off; a text that is too long fails instead of being shortened.
bool PutItem(std::vector<u8>* out, u8 tag, const std::string& value, u32 limit) {
  if (value.empty()) return true;
  if (value.size() > limit) return false;
  out->push_back(tag);
  out->push_back(static_cast<u8>(value.size()));
  out->insert(out->end(), value.begin(), value.end());
  return true;
}

// Zero is left out, since the decoder starts from zero anyway. The value 0x80000001 under tag 0x80
// becomes the six bytes 80 04 80 00 00 01.
void PutNumber(std::vector<u8>* out, u8 tag, u32 value) {
  if (!value) return;
  u8 bytes[4];
  PutBe32(bytes, value);
  out->push_back(tag);
  out->push_back(4);
  out->insert(out->end(), bytes, bytes + 4);
}

}  // namespace

// ---- the record format ----

bool DotNetDecodeCustomRecord(const u8* bytes, u32 length, DotNetCustomRecord* record) {
  if (!bytes || !record || length < 2) return false;
  const u32 total = (u32{bytes[0]} << 8) | bytes[1];
  // The stored length counts its own two bytes, so less than 2 is impossible, and it may not reach
  // past the given bytes. Until here the caller's record is untouched.
  if (total < 2 || total > length) return false;
  *record = DotNetCustomRecord{};
  u32 at = 2;
  // Walks the tag, length, value items. With a total of 8, one 4-byte number fills bytes 2 to 7
  // and the loop ends at 8; a single leftover byte is ignored.
  while (at + 2 <= total) {
    const u8 tag = bytes[at];
    const u32 n = bytes[at + 1];
    // An item that runs past the record ends the walk, but the items read before it are kept and
    // the record still counts as used.
    if (at + 2 + n > total) break;
    const u8* value = bytes + at + 2;
    const std::string text(reinterpret_cast<const char*>(value), n);
    switch (tag) {
      case 0x80:
        // A number of any other width is skipped and the field keeps its zero.
        if (n == 4) record->type = Be32(value);
        break;
      case 0x81:
        record->path = text;
        break;
      case 0x82:
        record->label = text;
        break;
      case 0x83:
        record->application = text;
        break;
      case 0x84:
        record->objectId = text;
        break;
      case 0x85:
        if (n == 4) record->flags = Be32(value);
        break;
      case 0x86:
        if (n == 4) record->size = Be32(value);
        break;
      // Unknown tags are stepped over by their length. They are not stored, so the next
      // WriteCustomData drops them from the card.
      default:
        break;
    }
    at += 2 + n;
  }
  record->used = true;
  return true;
}

bool DotNetEncodeCustomRecord(const DotNetCustomRecord& record, u8* out, u32 room, u32* length) {
  if (!out || !length) return false;
  // Two placeholder bytes for the total length, filled in once all items are appended.
  std::vector<u8> bytes = {0, 0};
  PutNumber(&bytes, 0x80, record.type);
  if (!PutItem(&bytes, 0x81, record.path, 255) || !PutItem(&bytes, 0x82, record.label, 254) ||
      !PutItem(&bytes, 0x83, record.application, 254) || !PutItem(&bytes, 0x84, record.objectId, 254)) {
    return false;
  }
  PutNumber(&bytes, 0x85, record.flags);
  PutNumber(&bytes, 0x86, record.size);
  // The texts' limits cap a record at 2 + 18 + 257 + 3 * 256 = 1045 bytes, so the two-byte length
  // is enough. Nothing is written to out before this check passes.
  if (bytes.size() > 0xFFFF || bytes.size() + kEncodeSlack > room) return false;
  bytes[0] = static_cast<u8>(bytes.size() >> 8);
  bytes[1] = static_cast<u8>(bytes.size());
  std::memcpy(out, bytes.data(), bytes.size());
  *length = static_cast<u32>(bytes.size());
  return true;
}

bool DotNetParseInfoFile(const u8* bytes, u32 length, DotNetInfoFile* info) {
  if (!info) return false;
  *info = DotNetInfoFile{};
  // The output has already been reset, so a refused file leaves no records and zero times rather
  // than old values.
  if (!bytes || length < kInfoHeadLength || bytes[0] != 0) return false;
  info->pinChangeTime = Be32(bytes + 1);
  info->reserved = Be32(bytes + 5);
  u32 at = kInfoHeadLength;
  // Stops after 15 records, the size of the array; further records in the file are not read.
  while (at + 2 <= length && info->count < kDotNetCustomRecords) {
    const u32 total = (u32{bytes[at]} << 8) | bytes[at + 1];
    // A total below 2 would not move the position past the length field, so it ends the list, as
    // does a record cut off by the file's end. Records found earlier stay valid and the function
    // still returns true.
    if (total < 2 || at + total > length) break;
    if (!DotNetDecodeCustomRecord(bytes + at, total, &info->records[info->count])) break;
    ++info->count;
    at += total;
  }
  return true;
}

// Zero means that the bytes did not parse as a cache file.
u32 DotNetCacheFileCounter(const u8* bytes, u32 length) {
  MdCacheFile file;
  if (!file.Parse(bytes, length)) return 0;
  return file.CombinedCounter();
}

// ---- files ----

const char* CProfileDotNet::GetRootFolder() { return "mscp"; }

CK_RV CProfileDotNet::GetCustomFilePath(i32 n, char* buffer, u32 room) {
  if (!CCardDotNet::GetCustomFileName(n, buffer, room)) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

// Resets the slot to defaults, which also clears its used flag. Other slots keep their index;
// records are not moved up to close the gap. Any other slot number outside the table does nothing.
void CProfileDotNet::FreeCustomRecords(i32 slot) {
  for (u32 s = 0; s < kDotNetCustomRecords; ++s) {
    if (slot == -1 || static_cast<u32>(slot) == s) custom_[s] = DotNetCustomRecord{};
  }
}

CK_RV CProfileDotNet::DecodeCustomRecord(const u8* bytes, u32 length, u32 slot) {
  if (slot >= kDotNetCustomRecords) return CKR_FUNCTION_FAILED;
  return DotNetDecodeCustomRecord(bytes, length, &custom_[slot]) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Every encoding failure is reported as a buffer that is too small, including a text over its
// length limit.
CK_RV CProfileDotNet::EncodeCustomRecord(u32 slot, u8* out, u32 room, u32* length) {
  if (slot >= kDotNetCustomRecords) return CKR_FUNCTION_FAILED;
  return DotNetEncodeCustomRecord(custom_[slot], out, room, length) ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

CK_RV CProfileDotNet::LoadCustomData() {
  // Reads the card only once. Later calls return at once and keep the table as it is, with changes
  // that are not written yet.
  if (customLoaded_ || infoMissing_) return CKR_OK;
  char name[kDotNetPathMax + 1] = {};
  CK_RV rv = GetCustomFilePath(-1, name, sizeof name);
  if (rv != CKR_OK) return rv;
  CardPath path;
  SetText(&path, name, 0);
  std::vector<u8> bytes(kDotNetInfoFileMax);
  ByteString out{kDotNetInfoFileMax, bytes.data()};
  PinRef none{};
  rv = ReadData(&path, &out, &none, 0);
  // A failed read returns before the table is cleared and leaves customLoaded_ false, so the next
  // call tries again.
  if (rv != CKR_OK) return rv;
  FreeCustomRecords(-1);
  pinChangeTime_ = 0;
  reservedTime_ = 0;
  // Set before parsing, so a file that was read but has no valid head counts as loaded with no
  // records.
  customLoaded_ = true;
  DotNetInfoFile info;
  // The reported length is capped at the buffer size so that the parser stays inside the buffer.
  if (!DotNetParseInfoFile(bytes.data(), std::min<u32>(out.length, kDotNetInfoFileMax), &info)) return CKR_OK;
  pinChangeTime_ = info.pinChangeTime;
  reservedTime_ = info.reserved;
  for (u32 s = 0; s < info.count; ++s) {
    custom_[s] = info.records[s];
    TraceMessage("ProfileDotNet - Custom data %u available (%.*s)", s, static_cast<int>(custom_[s].path.size()),
                 custom_[s].path.c_str());
  }
  return CKR_OK;
}

// Rebuilds the information file from the table and both times and writes it whole. Free slots are
// skipped, so records may sit in lower slots after the file is next loaded: used slots 0, 2 and 5
// come back as 0, 1 and 2.
CK_RV CProfileDotNet::WriteCustomData(PinRef* pin) {
  std::vector<u8> bytes(kDotNetInfoFileMax);
  bytes[0] = 0;
  PutBe32(bytes.data() + 1, pinChangeTime_);
  PutBe32(bytes.data() + 5, reservedTime_);
  u32 at = kInfoHeadLength;
  for (u32 s = 0; s < kDotNetCustomRecords; ++s) {
    if (!custom_[s].used) continue;
    u32 n = 0;
    // Encoding happens before any card access, so a record that cannot be encoded leaves the file
    // on the card as it was. Fifteen records of the largest size need 9 + 15 * 1045 = 15684 bytes,
    // and with the slack of 26 they still fit into 16384.
    if (EncodeCustomRecord(s, bytes.data() + at, kDotNetInfoFileMax - at, &n) != CKR_OK)
      return CKR_BUFFER_TOO_SMALL;
    at += n;
  }
  char name[kDotNetPathMax + 1] = {};
  CK_RV rv = GetCustomFilePath(-1, name, sizeof name);
  if (rv != CKR_OK) return rv;
  // Read, write and execute conditions for the case that the file is created; 0xFF is also the
  // read condition CreateDataObject gives to objects that are not private.
  const u8 access[3] = {0xFF, 0x01, 0x00};
  const ByteString data{at, bytes.data()};
  // Tried without a PIN first; the caller's PIN is used only if that fails and its kind is not 0.
  rv = WriteOrCreateFile(name, access, nullptr, &data, true);
  if (rv != CKR_OK && pin && pin->kind) rv = WriteOrCreateFile(name, access, pin, &data, true);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to write or create custom data file");
    return rv;
  }
  // A failed garbage collection is only traced, because the file has been written by then.
  if (dotNet_->ForceGarbageCollection() != CKR_OK) TraceMessage("ProfileDotNet - Failed to force garbage collector");
  // The file now exists and matches the table, so both the member flag and the cached property
  // stop saying that it is missing.
  infoMissing_ = false;
  customLoaded_ = true;
  SetCachedProperty(kDotNetPropertyInfoMissing, 0);
  return CKR_OK;
}

// Changes memory only; the caller must call WriteCustomData to store the record. Slot -1 takes the
// first free slot, and a given slot is overwritten. A full table or a slot out of range gives
// CKR_DEVICE_MEMORY.
CK_RV CProfileDotNet::SetCustomRecord(u32 type, const char* path, const ByteString* label,
                                      const ByteString* application, const ByteString* objectId, u32 flags, i32 slot) {
  if (slot == -1) {
    for (u32 s = 0; s < kDotNetCustomRecords && slot < 0; ++s) {
      if (!custom_[s].used) slot = static_cast<i32>(s);
    }
    if (slot < 0) return CKR_DEVICE_MEMORY;
  } else if (slot < 0 || static_cast<u32>(slot) >= kDotNetCustomRecords) {
    return CKR_DEVICE_MEMORY;
  }
  FreeCustomRecords(slot);
  DotNetCustomRecord& r = custom_[slot];
  r.used = true;
  r.type = type;
  r.path = path ? path : "";
  r.label = TextOf(label);
  r.application = TextOf(application);
  r.objectId = TextOf(objectId);
  r.flags = flags;
  // The length is not known here. CreateDataObject fills it in afterwards.
  r.size = 0;
  return CKR_OK;
}

i32 CProfileDotNet::FindCustomRecordByPath(const CardPath* path) {
  char text[kDotNetPathMax + 1];
  CCardDotNet::PathText(path, text);
  // Without this check an empty path would match a used record that has no path.
  if (!text[0]) return -1;
  for (u32 s = 0; s < kDotNetCustomRecords; ++s) {
    if (custom_[s].used && custom_[s].path == text) return static_cast<i32>(s);
  }
  return -1;
}

CK_RV CProfileDotNet::NextCustomObject(u32 state, ProfileObjectEntry* entry, u32* slotOut) {
  u32 seen = 0;
  for (u32 s = 0; s < kDotNetCustomRecords; ++s) {
    if (!custom_[s].used) continue;
    // Skips used records until state of them have passed. With slots 0, 2 and 5 used, state 1
    // yields slot 2.
    if (seen++ != state) continue;
    const DotNetCustomRecord& r = custom_[s];
    std::memset(entry, 0, sizeof *entry);
    entry->type = r.type;
    // A record without a stored size announces the largest information file size, 16384, as its
    // upper bound.
    SetText(&entry->path, r.path.c_str(), r.size ? r.size : kDotNetInfoFileMax);
    auto view = [](const std::string& t) {
      // The entry borrows the record's strings. Its label, application and objectId become invalid
      // when the slot is freed or filled again.
      return ByteString{static_cast<u32>(t.size()), t.empty() ? nullptr : reinterpret_cast<u8*>(const_cast<char*>(t.data()))};
    };
    entry->label = view(r.label);
    entry->application = view(r.application);
    entry->objectId = view(r.objectId);
    entry->flags = r.flags | userRole_;
    if (slotOut) *slotOut = s;
    return CKR_OK;
  }
  return CKR_FUNCTION_FAILED;
}

// ---- data objects ----

CK_RV CProfileDotNet::NextDataObject(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (*cursor < kPseudoObjects) {
    std::memset(entry, 0, sizeof *entry);
    entry->path.value = entry->path.inlineStorage;
    entry->type = kDataTypeFirst;
    entry->application = View(kCardApplication);
    entry->flags = kObjectSlotMask;
    switch (*cursor) {
      case 0:
        MakeTag3(&entry->path, kTagSerialNumber);
        entry->path.maxLength = 32;
        entry->label = View(kSerialLabel);
        break;
      case 1:
        MakeTag3(&entry->path, kTagAtr);
        entry->path.maxLength = 64;
        entry->label = View(kAtrLabel);
        break;
      case 2: {
        SetText(&entry->path, kCacheFilePath, 6);
        entry->label = View(kCounterLabel);
        entry->flags = 0x200FF;
        CReader* reader = card_->GetReader();
        // Added unless a reader is present and reports itself as static; with no reader the flag
        // is set too.
        if (!(reader && reader->IsStatic())) entry->flags |= kObjectSensitive;
        break;
      }
      default:
        MakeTag3(&entry->path, kTagPinLabel);
        entry->path.maxLength = 256;
        entry->label = View(kTokenLabel);
        entry->application = View(kOwnApplication);
        entry->flags = 0x5000FF;
        break;
    }
    ++*cursor;
    return CKR_OK;
  }
  LoadCustomData();
  while (true) {
    u32 slot = 0;
    const u32 state = *cursor - kPseudoObjects;
    if (NextCustomObject(state, entry, &slot) != CKR_OK) return CKR_FUNCTION_FAILED;
    // The cursor moves on before the type check, so records of internal keys and certificates are
    // passed over for good and the loop cannot stall on one.
    ++*cursor;
    if (custom_[slot].type >= kDataTypeFirst && custom_[slot].type <= kDataTypeLast) return CKR_OK;
  }
}

// The value is one byte for the property, one byte for its flags, then the data. Bytes 05 00 AA
// set property 5 with flags 0 and the single data byte AA; a value of exactly two bytes passes no
// data.
CK_RV CProfileDotNet::SetCardProperty(const ByteString* value, PinRef* pin) {
  if (!value || !value->value || value->length < 2) {
    TraceMessage("ProfileDotNet - Property and/or flags missing");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CK_RV rv = VerifyCaller(pin, "ProfileDotNet - Failed to verify pin");
  if (rv != CKR_OK) return rv;
  std::vector<u8> data(value->value + 2, value->value + value->length);
  rv = dotNet_->SetProperty(value->value[0], data.empty() ? nullptr : data.data(), static_cast<u32>(data.size()),
                            value->value[1], nullptr);
  if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to set card property");
  return rv;
}

CK_RV CProfileDotNet::CreateDataObject(u32 type, const ByteString* label, const ByteString* application,
                                       const ByteString* objectId, const ByteString* value, u32 flags, PinRef* pin,
                                       CardPath* path) {
  if (!value || !path) return CKR_ARGUMENTS_BAD;
  // This application and label pair is a command, not an object: the value goes to the card as a
  // property, no file or record is made, and path is left unset.
  if (Equals(application, kCardApplication) && Equals(label, kPropertyLabel)) return SetCardProperty(value, pin);
  LoadCustomData();
  char name[kDotNetPathMax + 1] = {};
  bool found = false;
  for (i32 n = 0; n < static_cast<i32>(kDotNetCustomRecords) && !found; ++n) {
    if (GetCustomFilePath(n, name, sizeof name) != CKR_OK) continue;
    found = true;
    // A name is taken only if no used record has it. If records hold the first two names, the loop
    // settles on n = 2. This also makes the later search by path land on the new record.
    for (const DotNetCustomRecord& r : custom_) found = found && !(r.used && r.path == name);
  }
  if (!found) {
    TraceMessage("ProfileDotNet - Failed to get data file path (all in use)");
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = Prepare(pin);
  if (rv != CKR_OK) return rv;
  const u8 pinKind = pin ? pin->kind : 0;
  // Role 0 remains when there is no PIN and the object is not one that always belongs to the user;
  // the access conditions below then fall back to the user.
  const u8 role = (pinKind == kPinKindUser || IsAlwaysUserObject(application, label)) ? kPinKindUser : pinKind;
  // Internal keys and certificates carry only the creating role in their flags; other types also
  // get the user role bits and the officer.
  if (type >= kDotNetTypeInternalPublicKey && type <= kDotNetTypeInternalKey3) {
    flags |= role;
  } else {
    flags |= role | userRole_ | kPinKindOfficer;
  }
  // A private object created with the user PIN gets the user as both reader and writer; without
  // the private flag the reader becomes 0xFF and the writer stays the user.
  const u8 reader = (flags & kObjectPrivate) ? (role ? role : kPinKindUser) : 0xFF;
  const u8 access[3] = {reader, role ? role : kPinKindUser, 0x00};
  // The data file is written before its record, so a failure here leaves the information file
  // without an entry for a file that was not made.
  rv = WriteOrCreateFile(name, access, pin, value, false);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to create data file");
    return rv;
  }
  rv = SetCustomRecord(type, name, label, application, objectId, flags, -1);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to set data meta info");
    return rv;
  }
  CardPath created;
  // SetCustomRecord does not return the slot it chose, so the record is found again by its name to
  // store the size before the information file is written.
  SetText(&created, name, 0);
  const i32 slot = FindCustomRecordByPath(&created);
  if (slot >= 0) custom_[slot].size = value->length;
  rv = WriteCustomData(pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to write data meta info");
    return rv;
  }
  SetText(path, name, value->length);
  return CKR_OK;
}

CK_RV CProfileDotNet::DeleteDataObject(CardPath* path, PinRef* pin) {
  if (!path) return CKR_ARGUMENTS_BAD;
  LoadCustomData();
  const i32 slot = FindCustomRecordByPath(path);
  // A path without a record counts as already deleted, and the card is not touched.
  if (slot < 0) return CKR_OK;
  FreeCustomRecords(slot);
  // The record is removed from the card before the file. If this write fails, the data file stays;
  // if the later delete fails, the file is no longer listed.
  CK_RV rv = WriteCustomData(pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to write data meta info");
    return rv;
  }
  rv = Prepare(pin);
  if (rv == CKR_OK) rv = card_->DeleteFile(path, pin && pin->kind ? pin : nullptr);
  // Done whether or not the delete succeeded, since the record is gone in both cases; the delete's
  // result is still what the caller gets.
  if (cache_) WriteObjectByPath(path, nullptr, false);
  if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to delete data file");
  return rv;
}

// Chooses by path: the serial number tag, the cache file, or a custom record. Other paths fail,
// including those of the remaining fixed objects, unless a record has that path.
CK_RV CProfileDotNet::UpdateValue(CardPath* path, u32, const ByteString* value, PinRef* pin) {
  if (!path || !value) return CKR_ARGUMENTS_BAD;
  if (IsTag3(path, kTagSerialNumber)) return SetSerialNumber(value->value, value->length, pin);
  if (CCardDotNet::PathEquals(path, kCacheFilePath)) {
    CK_RV rv = SetCacheFile(value, pin);
    if (rv != CKR_OK) {
      TraceMessage("ProfileDotNet - Failed to update card cache file");
      return rv;
    }
    const bool zeros = value->length == kMdCacheFileSize &&
                       std::all_of(value->value, value->value + value->length, [](u8 b) { return b == 0; });
    LoadCustomData();
    // Writing a cache file of zeros also clears the PIN change time. The information file is
    // rewritten only if that time was set, and a failure there is traced without failing the
    // update, as the cache file is already written.
    if (zeros && pinChangeTime_) {
      pinChangeTime_ = 0;
      if (WriteCustomData(pin) != CKR_OK) TraceMessage("ProfileDotNet - Failed to reset pin update time");
    }
    return CKR_OK;
  }
  LoadCustomData();
  const i32 slot = FindCustomRecordByPath(path);
  if (slot < 0) return CKR_FUNCTION_FAILED;
  custom_[slot].size = value->length;
  CK_RV rv = WriteData(path, value, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to write data value");
    return rv;
  }
  // The information file holds the size, so it must be rewritten after the value even though the
  // path and label stay the same.
  rv = WriteCustomData(pin);
  if (rv != CKR_OK) TraceMessage("ProfileDotNet - Failed to write custom data info");
  return rv;
}

// ---- the cache file ----

u32 CProfileDotNet::CacheFileCounter(const u8* bytes, u32 length) { return DotNetCacheFileCounter(bytes, length); }

u32 CProfileDotNet::ReadUpdateCounter() {
  u8 bytes[16] = {};
  u32 length = sizeof bytes;
  // Length goes in as the buffer size and comes back as the bytes read. A failed read gives 0, the
  // same as a file that does not parse.
  if (dotNet_->ReadFile(kCacheFilePath, bytes, &length) != CKR_OK) return 0;
  return CacheFileCounter(bytes, length);
}

CK_RV CProfileDotNet::SetCacheFile(const ByteString* value, PinRef* pin) {
  // The exact length is required before parsing, which is why the result of Parse is not checked.
  if (!value || !value->value || value->length != kMdCacheFileSize) return CKR_FUNCTION_FAILED;
  MdCacheFile file;
  file.Parse(value->value, value->length);
  TraceMessage("ProfileDotNet - Set cache freshness %u:%u:%u", u32{file.containersFreshness},
               u32{file.filesFreshness}, u32{file.pinsFreshness});
  CK_RV rv = VerifyCaller(pin, "ProfileDotNet - Failed to verify pin");
  if (rv != CKR_OK) return rv;
  rv = dotNet_->WriteFile(kCacheFilePath, value->value, value->length);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to write cache file '%s'", kCacheFilePath);
    return rv;
  }
  // The local cache takes over the new counter at once, so the next IsUpdateCounterChanged
  // compares the card with this value and not with the one before the write.
  if (cache_) cache_->SetUpdateCounter(identity_, file.CombinedCounter());
  return CKR_OK;
}

// Reads the cache file, raises the chosen counters and writes it back. The read comes before the
// PIN check, so an unreadable file ends the call without verifying. The new counter is only
// returned; unlike SetCacheFile, this does not store it in the local cache.
u32 CProfileDotNet::BumpCacheFile(bool containers, bool files, bool pins, PinRef* pin) {
  u8 bytes[16] = {};
  u32 length = sizeof bytes;
  if (dotNet_->ReadFile(kCacheFilePath, bytes, &length) != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to read cache file '%s'", kCacheFilePath);
    return 0;
  }
  if (VerifyCaller(pin, "ProfileDotNet - Failed to verify pin") != CKR_OK) return 0;
  MdCacheFile file;
  // A file of another length starts the counters afresh.
  if (!file.Parse(bytes, length)) file = MdCacheFile{};
  // Bump takes the PIN flag first, while this method takes it last; keep the order when changing
  // either call.
  file.Bump(pins, containers, files);
  TraceMessage("ProfileDotNet - Cache freshness %u:%u:%u", u32{file.containersFreshness}, u32{file.filesFreshness},
               u32{file.pinsFreshness});
  u8 out[kMdCacheFileSize];
  file.Serialize(out);
  if (dotNet_->WriteFile(kCacheFilePath, out, sizeof out) != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to write cache file '%s'", kCacheFilePath);
    return 0;
  }
  return file.CombinedCounter();
}

u32 CProfileDotNet::UpdateCounter(PinRef* pin, bool objectsChanged) {
  // The time is recorded only for a user PIN change on a profile with PIN expiry. Loading first
  // matters, because WriteCustomData would otherwise write the table without the card's records.
  if (pin && pin->kind == kPinKindUser && !objectsChanged && GetPinExpire() != 0) {
    LoadCustomData();
    pinChangeTime_ = static_cast<u32>(OsGetTime(nullptr));
    if (WriteCustomData(pin) == CKR_OK) {
      TraceMessage("ProfileDotNet - Update time modified: %.8X", pinChangeTime_);
    } else {
      TraceMessage("ProfileDotNet - Failed to modify update time");
    }
  }
  // An object change raises the container and file counters, anything else only the PIN counter.
  // This runs even if storing the time failed.
  const u32 counter = BumpCacheFile(objectsChanged, objectsChanged, !objectsChanged, pin);
  if (!counter) TraceMessage("ProfileDotNet - Failed to update card cache file");
  return counter;
}

bool CProfileDotNet::IsUpdateCounterChanged(bool) {
  const u32 counter = ReadUpdateCounter();
  // SetUpdateCounter both stores the counter just read and reports the result, so asking twice
  // without a change on the card compares equal values the second time. Without a cache the answer
  // is false.
  return cache_ && cache_->SetUpdateCounter(identity_, counter);
}

CK_RV CProfileDotNet::SetSerialNumber(const u8* bytes, u32 length, PinRef* pin) {
  if (!bytes || !length) return CKR_ARGUMENTS_BAD;
  // Invalidated before the card is changed, so a failure further down also leaves the cache
  // invalidated; the second call after success covers whatever was cached in between.
  if (cache_) cache_->Invalidate(identity_, false);
  CK_RV rv = Prepare(pin);
  if (rv != CKR_OK) return rv;
  rv = dotNet_->SetSerialNumber(bytes, length, pin && pin->kind ? pin : nullptr);
  if (rv != CKR_OK) {
    TraceMessage("ProfileDotNet - Failed to set card serial number");
    return rv;
  }
  // The bytes are kept with their length, so zero bytes inside the serial number survive.
  serial_.assign(reinterpret_cast<const char*>(bytes), length);
  if (cache_) cache_->Invalidate(identity_, false);
  return CKR_OK;
}
