// EF(UnusedSpace): the free areas of the application's files, their
// allocation to new object values and their release, and new files when
// the list has no room.
#include <algorithm>
#include <cstring>
#include <new>

#include "cards/Card.h"
#include "core/Encoding.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfilePKCS15.h"

namespace {

constexpr u32 kFlagCardKey = kObjectCardKey;
constexpr u32 kFlagPrivate = kObjectPrivate;
constexpr u8 kModeRead = 0x80;
constexpr u8 kModeUpdate = 0x40;
constexpr u8 kModeExecute = 0x20;
constexpr u32 kTrailer = 2;
constexpr u32 kPathHexRoom = 2 * kCardPathInline + 1;

bool SameBytes(const DerValue& a, const DerValue& b) {
  return a.length == b.length && (!a.length || std::memcmp(a.data, b.data, a.length) == 0);
}

bool SamePath(const DerValue& a, const CardPath& b) {
  return a.length == b.length && a.length && std::memcmp(a.data, b.value, a.length) == 0;
}

u32 Start(const Pkcs15UnusedSpace& e) { return e.path.index.present ? e.path.index.value : 0; }
u32 Size(const Pkcs15UnusedSpace& e) { return e.path.length.present ? e.path.length.value : 0; }

void SetArea(Pkcs15UnusedSpace* e, u32 start, u32 size) {
  e->path.index = DerUInt32{start, 1};
  e->path.length = DerUInt32{size, 1};
}

void RemoveAt(Pkcs15UnusedSpaceList* list, u32 i) {
  for (u32 j = i + 1; j < list->count; ++j) list->entries[j - 1] = list->entries[j];
  --list->count;
  list->entries[list->count] = Pkcs15UnusedSpace{};
}

u8 ModeByte(const Pkcs15AccessRule& rule) { return rule.accessMode.length ? rule.accessMode.data[0] : 0; }

bool RuleOfId(const Pkcs15AccessRule& rule, const DerValue& authId) {
  return rule.condition.kind == kPkcs15ConditionAuthId && SameBytes(rule.condition.authId, authId);
}

// Whether the free entry may take a value of the owner and kind in flags.
bool Suitable(const Pkcs15UnusedSpace& e, u32 flags, const DerValue& authId) {
  const Pkcs15AccessRules& rules = e.accessControlRules;
  const bool generated = flags & kFlagCardKey;
  const bool isPrivate = flags & kFlagPrivate;
  if (rules.count == 0) {
    // Nothing says who may read such an area: no place for a private value.
    if (isPrivate && !generated) return false;
    return e.authId.length == 0 || SameBytes(e.authId, authId);
  }
  bool suitable = !generated && !isPrivate;
  for (u32 r = 0; r < rules.count && r < kPkcs15AccessRules; ++r) {
    const Pkcs15AccessRule& rule = rules.rules[r];
    const u8 mode = ModeByte(rule);
    if (RuleOfId(rule, authId) && rule.accessMode.length) {
      if (mode & kModeExecute) suitable = generated;
      if (mode & kModeRead) suitable = isPrivate && !generated;
    } else if (rule.condition.kind == kPkcs15ConditionAlways) {
      if (mode & kModeRead) suitable = !isPrivate;
    } else if (!generated) {
      suitable = false;
    }
  }
  return suitable;
}

}  // namespace

bool CProfilePKCS15::HasUnusedSpace() {
  if (!unusedSpacePath_.GetLength() || !card_) return false;
  CardPath path{};
  if (!CardPathSet(&path, unusedSpacePath_.GetData(), unusedSpacePath_.GetLength()) ||
      card_->IsFileMissing(&path)) {
    unusedSpacePath_.Clear();
    return false;
  }
  return true;
}

CK_RV CProfilePKCS15::SelectUnusedSpace(bool retry) {
  if (!card_) return CKR_FUNCTION_FAILED;
  CardPath path{};
  if (!CardPathSet(&path, unusedSpacePath_.GetData(), unusedSpacePath_.GetLength())) return CKR_FUNCTION_FAILED;
  CK_RV rv = card_->SelectPath(&path);
  if (rv == CKR_OK) return CKR_OK;
  if (retry && unusedSpacePath_.GetLength() == 2) {
    PinInfo info{};
    CardPath directory{};
    static const u8 kMaster[] = {0x3F, 0x00};
    if (GetPinInfo(kPinKindUser, &info) == CKR_OK && info.path.length && info.path.value) {
      CardPathSet(&directory, info.path.value, info.path.length);
    } else {
      CardPathSet(&directory, kMaster, sizeof kMaster);
    }
    if (card_->SelectPath(&directory) == CKR_OK) {
      CardPathSet(&path, unusedSpacePath_.GetData(), 2);
      rv = card_->SelectPath(&path);
      if (rv == CKR_OK) return CKR_OK;
    }
  }
  TraceMessage("ProfilePKCS15 - Failed to select EF(UnusedSpace)");
  return rv;
}

CK_RV CProfilePKCS15::ReadUnusedSpace(u8* buffer, u32* length) {
  if (!buffer || !length || !card_) return CKR_ARGUMENTS_BAD;
  // With several user PINs each may own another application: the file is
  // found by its full path.
  if (GetPinCount() > 1) card_->SetApplicationId(nullptr, 0);
  CardPath path{};
  if (!CardPathSet(&path, unusedSpacePath_.GetData(), unusedSpacePath_.GetLength())) return CKR_FUNCTION_FAILED;
  ByteString out{*length, buffer};
  PinRef none{};
  const CK_RV rv = card_->ReadFile(&path, &out, &none, 0);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to read EF(UnusedSpace)");
    return rv;
  }
  *length = out.length;
  TraceDumpData("unused.bin", buffer, out.length);
  return CKR_OK;
}

CK_RV CProfilePKCS15::WriteUnusedSpace(const u8* buffer, u32 length, PinRef* pin) {
  if (!card_) return CKR_FUNCTION_FAILED;
  if (GetPinCount() > 1) card_->SetApplicationId(nullptr, 0);
  CardPath path{};
  if (!CardPathSet(&path, unusedSpacePath_.GetData(), unusedSpacePath_.GetLength())) return CKR_FUNCTION_FAILED;
  const ByteString data{length, const_cast<u8*>(buffer)};
  PinRef none{};
  CK_RV rv = card_->WriteFile(&path, &data, &none);
  if (rv != CKR_OK && pin && pin->kind != kPinKindNone) {
    rv = PreparePin(kPinModeVerify, pin);
    if (rv == CKR_OK) rv = card_->WriteFile(&path, &data, pin);
  }
  if (rv != CKR_OK) TraceMessage("PKCS15 - Failed to write EF(UnusedSpace)");
  // What the cache held of the file is no longer the card's.
  WriteObjectByPath(&path, nullptr, false);
  return rv;
}

CK_RV CProfilePKCS15::DecodeUnusedSpace(const u8* bytes, u32 length, Pkcs15UnusedSpaceList* list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  list->count = 0;
  u32 at = 0;
  while (bytes && at < length && list->count < kPkcs15UnusedSpaceEntries) {
    if (length - at >= 2 && bytes[at] == 0xFF && bytes[at + 1] == 0xFF) break;
    u32 header = 0;
    const int content = DerDecodeHeader(bytes + at, length - at, &header);
    if (content <= 2 || header + static_cast<u32>(content) > length - at) break;
    const u32 size = header + static_cast<u32>(content);
    Pkcs15UnusedSpace& entry = list->entries[list->count];
    entry = Pkcs15UnusedSpace{};
    if (DerPkcs15DecodeUnusedSpace(&entry, bytes + at, size) != kDerOk) {
      TraceMessage("PKCS15 - Failed to decode unused space (%u)", list->count);
      entry = Pkcs15UnusedSpace{};
      break;
    }
    ++list->count;
    at += size;
  }
  MergeUnusedSpace(list);
  TraceMessage("PKCS15 - EF(UnusedSpace) have %u elements", list->count);
  return CKR_OK;
}

CK_RV CProfilePKCS15::EncodeUnusedSpace(Pkcs15UnusedSpaceList* list, u8* buffer, u32* length, bool pad) {
  if (!list || !buffer || !length || *length <= 1) return CKR_DEVICE_ERROR;
  MergeUnusedSpace(list);
  TraceMessage("PKCS15 - EF(UnusedSpace) have %u elements", list->count);
  const u32 room = *length;
  u32 used = 0;
  for (u32 i = 0; i < list->count; ++i) {
    u32 n = room - used >= kTrailer ? room - used - kTrailer : 0;
    if (!n || DerPkcs15EncodeUnusedSpace(list->entries[i], buffer + used, &n) != kDerOk) {
      TraceMessage("PKCS15 - Failed to encode unused space (%u)", i);
      return CKR_DEVICE_ERROR;
    }
    used += n;
  }
  buffer[used++] = 0x00;
  buffer[used++] = 0x00;
  if (pad) {
    std::memset(buffer + used, 0, room - used);
  } else {
    *length = used;
  }
  return CKR_OK;
}

void CProfilePKCS15::MergeUnusedSpace(Pkcs15UnusedSpaceList* list) {
  if (!list) return;
  for (u32 i = 0; i < list->count; ++i) {
    for (u32 j = i + 1; j < list->count;) {
      Pkcs15UnusedSpace& a = list->entries[i];
      const Pkcs15UnusedSpace& b = list->entries[j];
      const u32 aStart = Start(a);
      const u32 bStart = Start(b);
      const u64 aEnd = u64{aStart} + Size(a);
      const u64 bEnd = u64{bStart} + Size(b);
      if (!a.path.path.length || !SameBytes(a.path.path, b.path.path) || aEnd < bStart || bEnd < aStart) {
        ++j;
        continue;
      }
      const u32 low = std::min(aStart, bStart);
      const u64 high = std::max(aEnd, bEnd);
      SetArea(&a, low, static_cast<u32>(high - low));
      RemoveAt(list, j);
      // The grown entry may now touch one it was compared with before.
      j = i + 1;
    }
  }
}

bool CProfilePKCS15::IsKeyArea(const Pkcs15UnusedSpaceList& list, u32 index) {
  if (index >= list.count) return false;
  const Pkcs15AccessRules& rules = list.entries[index].accessControlRules;
  for (u32 r = 0; r < rules.count && r < kPkcs15AccessRules; ++r) {
    if (ModeByte(rules.rules[r]) & kModeExecute) return true;
  }
  return false;
}

bool CProfilePKCS15::EraseArea(CardPath* area, PinRef* pin) {
  if (!area || !area->maxLength) return false;
  std::unique_ptr<u8[]> fill(new (std::nothrow) u8[area->maxLength]);
  if (!fill) return false;
  std::memset(fill.get(), GetFillByte(), area->maxLength);
  const ByteString data{area->maxLength, fill.get()};
  return WriteData(area, &data, pin) == CKR_OK;
}

bool CProfilePKCS15::ReadUnusedSpaceList(std::unique_ptr<u8[]>* bytes, Pkcs15UnusedSpaceList* list) {
  bytes->reset(new (std::nothrow) u8[kPkcs15DirectoryFileMax]);
  if (!*bytes) return false;
  u32 length = kPkcs15DirectoryFileMax;
  if (ReadUnusedSpace(bytes->get(), &length) != CKR_OK) return false;
  return DecodeUnusedSpace(bytes->get(), length, list) == CKR_OK;
}

CK_RV CProfilePKCS15::WriteUnusedSpaceList(Pkcs15UnusedSpaceList* list, PinRef* pin) {
  std::unique_ptr<u8[]> out(new (std::nothrow) u8[kPkcs15DirectoryFileMax]);
  if (!out) return CKR_HOST_MEMORY;
  u32 length = kPkcs15DirectoryFileMax;
  CK_RV rv = EncodeUnusedSpace(list, out.get(), &length, false);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to encode EF(UnusedSpace)");
    return rv;
  }
  rv = WriteUnusedSpace(out.get(), length, pin);
  if (rv != CKR_OK) TraceMessage("PKCS15 - Failed to write EF(UnusedSpace)");
  return rv;
}

CK_RV CProfilePKCS15::AllocateArea(u32 objectType, u32 flags, const DerValue& authId, PinRef* pin,
                                   CardPath* area) {
  if (!area || !card_) return CKR_ARGUMENTS_BAD;
  const u32 wanted = area->maxLength;
  CK_RV earlier = CKR_FUNCTION_FAILED;
  if (HasUnusedSpace()) {
    std::unique_ptr<u8[]> bytes;
    std::unique_ptr<Pkcs15UnusedSpaceList> list = NewUnusedSpaceList();
    if (!list) return CKR_HOST_MEMORY;
    if (!ReadUnusedSpaceList(&bytes, list.get())) {
      earlier = CKR_FUNCTION_FAILED;
    } else if (list->count == 0) {
      TraceMessage("PKCS15 - No suitable entry found in EF(UnusedSpace)");
      earlier = CKR_DEVICE_MEMORY;
    } else {
      const bool generated = flags & kFlagCardKey;
      bool sizeChecked = false;
      u32 chosen = kPkcs15UnusedSpaceEntries;
      for (u32 k = list->count; k-- > 0 && chosen == kPkcs15UnusedSpaceEntries;) {
        const Pkcs15UnusedSpace& e = list->entries[k];
        if (e.ignored.length) continue;
        if (Size(e) != 0 && Size(e) < wanted && !generated) continue;
        bool suitable = Suitable(e, flags, authId);
        if (!suitable) continue;
        CardPath candidate{};
        if (!CardPathSet(&candidate, e.path.path.data, e.path.path.length)) continue;
        candidate.reference = Start(e);
        candidate.maxLength = Size(e);
        if (e.accessControlRules.count == 0 && e.path.path.length) {
          bool allowed = true;
          if (card_->CheckKeyAccess(&candidate, GetPinCardReference(pin ? pin->kind : kPinKindUser), flags,
                                    &allowed) == CKR_OK) {
            suitable = allowed;
          }
        }
        if (suitable && wanted > 0 && generated) {
          bool allowed = true;
          if (card_->IsSelectedObject(&candidate, wanted, &allowed) == CKR_OK) suitable = allowed;
          sizeChecked = true;
        }
        // A key the card makes takes its file whole: never one that keeps
        // other objects' values.
        if (suitable && generated && e.path.path.length) {
          CardPath whole{};
          CardPathSet(&whole, e.path.path.data, e.path.path.length);
          suitable = !FileHoldsOtherValues(whole);
        }
        if (suitable && generated && !e.path.path.length && e.path.index.present) {
          suitable = card_->IsKeySizeSupported(objectType, wanted, flags, e.path.index.value);
        }
        if (suitable) chosen = k;
      }
      if (chosen == kPkcs15UnusedSpaceEntries) {
        TraceMessage("PKCS15 - No suitable entry found in EF(UnusedSpace)");
        earlier = CKR_DEVICE_MEMORY;
      } else {
        Pkcs15UnusedSpace& e = list->entries[chosen];
        CardPath found{};
        CardPathSet(&found, e.path.path.data, e.path.path.length);
        found.reference = Start(e);
        found.maxLength = wanted;
        if (Size(e) && wanted > 0 && Size(e) > wanted) {
          SetArea(&e, Start(e) + wanted, Size(e) - wanted);
        } else {
          RemoveAt(list.get(), chosen);
        }
        if (sizeChecked) SelectUnusedSpace(true);
        earlier = WriteUnusedSpaceList(list.get(), pin);
        if (earlier == CKR_OK) {
          if (found.length && !StoreBytes(found.value, found.length)) return CKR_HOST_MEMORY;
          CardPathCopy(area, found);
          return CKR_OK;
        }
      }
    }
  }

  // A file of its own for the value.
  if (SelectApplication(nullptr) != CKR_OK) return earlier;
  if (pin && pin->kind != kPinKindNone && PreparePin(kPinModeVerify, pin) != CKR_OK) return earlier;
  CardPath created{};
  created.maxLength = wanted;
  if (GetNewObjectPath(objectType, flags, wanted, nullptr, &created) != CKR_OK) return earlier;
  created.reference = 0;
  created.maxLength = wanted;
  dynamicArea_ = CardPath{};
  CardPathCopy(&dynamicArea_, created);
  CardPathCopy(area, created);
  if (flags & kFlagCardKey) return CKR_OK;
  const u8 kind = pin ? pin->kind : kPinKindNone;
  const u8 access[2] = {(flags & kFlagPrivate) ? kind : u8{0xFF}, kind};
  if (card_->CreateFile(wanted, nullptr, access, pin, area) != CKR_OK) {
    dynamicArea_ = CardPath{};
    return earlier;
  }
  TraceMessage("PKCS15 - Memory area created");
  return CKR_OK;
}

CK_RV CProfilePKCS15::ReallocateArea(u32 objectType, u32 size, u32 flags, const DerValue& authId, PinRef* pin,
                                     CardPath* area) {
  if (!area) return CKR_ARGUMENTS_BAD;
  if (size == area->maxLength) return CKR_OK;
  CK_RV rv = ReleaseArea(flags, authId, *area, pin);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to release area");
    return rv;
  }
  area->maxLength = size;
  rv = AllocateArea(objectType, flags, authId, pin, area);
  if (rv != CKR_OK) TraceMessage("PKCS15 - Failed to allocate area");
  return rv;
}

CK_RV CProfilePKCS15::ReleaseArea(u32 flags, const DerValue& authId, const CardPath& given, PinRef* pin) {
  if (!card_) return CKR_FUNCTION_FAILED;
  CardPath area{};
  CardPathCopy(&area, given);
  if (!HasUnusedSpace()) {
    if (pin && pin->kind != kPinKindNone) {
      const CK_RV rv = PreparePin(kPinModeVerify, pin);
      if (rv != CKR_OK) return rv;
    }
    return card_->DeleteFile(&area, pin);
  }
  if (dynamicArea_.length && dynamicArea_.length == area.length &&
      std::memcmp(dynamicArea_.value, area.value, area.length) == 0 &&
      dynamicArea_.reference == area.reference && dynamicArea_.maxLength == area.maxLength) {
    dynamicArea_ = CardPath{};
    TraceMessage("PKCS15 - Dynamic area released");
    return CKR_OK;
  }
  std::unique_ptr<Pkcs15UnusedSpaceList> list = NewUnusedSpaceList();
  std::unique_ptr<u8[]> bytes(new (std::nothrow) u8[kPkcs15DirectoryFileMax]);
  if (!list || !bytes) return CKR_HOST_MEMORY;
  u32 length = kPkcs15DirectoryFileMax;
  if (ReadUnusedSpace(bytes.get(), &length) != CKR_OK) {
    const CK_RV rv = card_->DeleteFile(&area, pin);
    if (rv != CKR_OK) TraceMessage("PKCS15 - Failed to read EF(UnusedSpace)");
    return rv;
  }
  if (DecodeUnusedSpace(bytes.get(), length, list.get()) != CKR_OK) {
    TraceMessage("PKCS15 - Failed to decode EF(UnusedSpace)");
    return CKR_FUNCTION_FAILED;
  }

  const u32 start = area.reference;
  const u32 size = area.maxLength;
  const u64 end = u64{start} + size;
  bool grown = false;
  bool sameFile = false;
  for (u32 i = 0; i < list->count; ++i) {
    Pkcs15UnusedSpace& e = list->entries[i];
    if (!SamePath(e.path.path, area)) continue;
    sameFile = true;
    if (!size) continue;
    if (Start(e) == end) {
      SetArea(&e, start, Size(e) + size);
    } else if (u64{Start(e)} + Size(e) == start) {
      SetArea(&e, Start(e), Size(e) + size);
    } else {
      continue;
    }
    grown = true;
    // The grown entry may now meet one on the other side: one entry.
    MergeUnusedSpace(list.get());
    break;
  }

  bool deleteTried = false;
  if (!grown) {
    bool add = sameFile;
    if (!sameFile) {
      if (start == 0 || size == 0) {
        // An area at the start of a file is the whole file only when no
        // other object keeps its value there.
        if (!FileHoldsOtherValues(area)) {
          deleteTried = true;
          if (card_->DeleteFile(&area, pin) == CKR_OK) {
            SelectUnusedSpace(true);
            return CKR_OK;
          }
        }
      }
      add = true;
    }
    if (add) {
      const bool generated = flags & kFlagCardKey;
      if (!generated && start == 0 && size == 0) {
        TraceMessage("PKCS15 - Failed to add empty entry for EF(UnusedSpace)");
        return CKR_OK;
      }
      if (!generated && size && !EraseArea(&area, pin)) {
        TraceMessage("PKCS15 - Failed to reset new empty entry for EF(UnusedSpace)");
        return CKR_OK;
      }
      if (list->count >= kPkcs15UnusedSpaceEntries) {
        TraceMessage("PKCS15 - Failed to add new entries EF(UnusedSpace)");
        return CKR_DEVICE_ERROR;
      }
      static const u8 kExecute = kModeExecute;
      static const u8 kUpdate = kModeUpdate;
      static const u8 kUpdateRead = kModeUpdate | kModeRead;
      Pkcs15UnusedSpace& e = list->entries[list->count++];
      e = Pkcs15UnusedSpace{};
      e.path.path = DerValue{area.value, area.length};
      SetArea(&e, start, size);
      e.authId = authId;
      e.accessControlRules.count = 1;
      Pkcs15AccessRule& rule = e.accessControlRules.rules[0];
      rule.accessMode =
          DerValue{generated ? &kExecute : (flags & kFlagPrivate) ? &kUpdateRead : &kUpdate, 1};
      rule.condition.kind = kPkcs15ConditionAuthId;
      rule.condition.authId = authId;
      if (deleteTried) SelectUnusedSpace(true);
    }
  }
  return WriteUnusedSpaceList(list.get(), pin);
}

bool CProfilePKCS15::FileHoldsOtherValues(const CardPath& area) {
  if (tablesMissing_ || !area.length) return false;
  for (u32 kind = kPkcs15PrivateKeys; kind < kPkcs15AuthObjects; ++kind) {
    for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
      u32 objectKind = 0;
      const Pkcs15ObjectValue* value = ValueAt(kind, i, &objectKind);
      if (!value || !IsLiveKind(kind, objectKind)) continue;
      if (!SamePath(value->path.path, area)) continue;
      const u32 start = value->path.index.present ? value->path.index.value : 0;
      const u32 size = value->path.length.present ? value->path.length.value : 0;
      if (start != area.reference || size != area.maxLength) return true;
    }
  }
  return false;
}

CK_RV CProfilePKCS15::GetNewObjectPath(u32 objectKind, u32 flags, u32 size, const CardKeyRecord* key,
                                       CardPath* path) {
  const CK_RV rv = CProfile::GetNewObjectPath(objectKind, flags, size, key, path);
  if (rv == CKR_OK || (flags & kFlagCardKey) || !card_) return rv;
  const u32 prefix = applicationPath_.GetLength();
  if (prefix < 1 || prefix > 30) return rv;
  u8 bytes[kCardPathInline];
  std::memcpy(bytes, applicationPath_.GetData(), prefix);
  for (u32 low = 0; low <= 0xFE; ++low) {
    bytes[prefix] = 0xF0;
    bytes[prefix + 1] = static_cast<u8>(low);
    CardPath candidate{};
    CardPathSet(&candidate, bytes, prefix + 2);
    if (card_->SelectPath(&candidate) == CKR_OK) continue;
    char text[kPathHexRoom] = {};
    HexEncode(bytes, prefix + 2, text, sizeof text);
    TraceMessage("ProfilePKCS15 - Unused path %s", text);
    CardPathSet(path, bytes, prefix + 2);
    return CKR_OK;
  }
  return rv;
}

bool CProfilePKCS15::GetUnusedSpaceTotals(const DerValue& authId, u32* privateBytes, u32* publicBytes) {
  if (!privateBytes || !publicBytes) return false;
  std::unique_ptr<u8[]> bytes;
  std::unique_ptr<Pkcs15UnusedSpaceList> list = NewUnusedSpaceList();
  if (!list || !ReadUnusedSpaceList(&bytes, list.get())) return false;
  *privateBytes = 0;
  *publicBytes = 0;
  for (u32 i = 0; i < list->count; ++i) {
    const Pkcs15UnusedSpace& e = list->entries[i];
    if (!Size(e)) continue;
    const Pkcs15AccessRules& rules = e.accessControlRules;
    if (rules.count == 0) {
      if (SameBytes(e.authId, authId)) *privateBytes += Size(e);
    } else if (rules.count == 1) {
      const Pkcs15AccessRule& rule = rules.rules[0];
      if (rule.condition.kind == kPkcs15ConditionAlways) {
        *publicBytes += Size(e);
      } else if (RuleOfId(rule, authId)) {
        if (ModeByte(rule) & kModeRead) {
          *privateBytes += Size(e);
        } else {
          *publicBytes += Size(e);
        }
      }
    }
  }
  return true;
}
