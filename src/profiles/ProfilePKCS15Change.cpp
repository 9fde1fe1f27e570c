// Changes to the objects of a PKCS#15 card: deletion, new iD, label or
// value, and the reset that empties the token but keeps its PINs and
// directory files.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cards/Card.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "core/TraceTarget.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfilePKCS15.h"

namespace {

constexpr u32 kClassData = 0;
constexpr u32 kClassCertificate = 1;
constexpr u32 kClassPublicKey = 2;
constexpr u32 kClassPrivateKey = 3;
constexpr u32 kPathHexRoom = 2 * kCardPathInline + 1;

bool SamePath(const DerValue& a, const CardPath& b) {
  return a.length == b.length && a.length && std::memcmp(a.data, b.value, a.length) == 0;
}

u32 IndexOf(const Pkcs15ObjectValue& value) { return value.path.index.present ? value.path.index.value : 0; }
u32 LengthOf(const Pkcs15ObjectValue& value) { return value.path.length.present ? value.path.length.value : 0; }

// The object's value: its path bytes and index match, or for a key its
// reference.
bool ValueMatches(const Pkcs15ObjectValue& value, const DerUInt32* keyReference, const CardPath& path) {
  if (!SamePath(value.path.path, path)) return false;
  if (keyReference && keyReference->present) return keyReference->value == path.reference;
  return IndexOf(value) == path.reference;
}

// The area an object's value takes, for its release.
CardPath AreaOf(const Pkcs15ObjectValue& value, u32 length) {
  CardPath area{};
  if (!CardPathSet(&area, value.path.path.data, value.path.path.length)) CardPathSet(&area, nullptr, 0);
  area.reference = IndexOf(value);
  area.maxLength = length;
  return area;
}

struct DeleteRow {
  const char* missing;
  const char* release;
  const char* update;
};

const DeleteRow kDeleteRows[] = {
    {"PKCS15 - Private key not found, so assume success", "PKCS15 - Failed to release private key area",
     "PKCS15 - Failed to update PrKDF (ODF entry %u)"},
    {"PKCS15 - Public key not found, so assume success", "PKCS15 - Failed to release public key area",
     "PKCS15 - Failed to update PuKDF (ODF entry %u)"},
    {"PKCS15 - Certificate not found, so assume success", "PKCS15 - Failed to release certificate area",
     "PKCS15 - Failed to update CDF (ODF entry %u)"},
    {"PKCS15 - Data object not found, so assume success", "PKCS15 - Failed to release data object area",
     "PKCS15 - Failed to update DODF (ODF entry %u)"},
};

enum DeleteWhat { kDeletePrivateKey, kDeletePublicKey, kDeleteCertificate, kDeleteData };

}  // namespace

CK_RV CProfilePKCS15::DeletePrivateKey(CardPath* path, PinRef* pin) {
  return DeleteObject(kDeletePrivateKey, path, pin);
}
CK_RV CProfilePKCS15::DeletePublicKey(CardPath* path, PinRef* pin) {
  return DeleteObject(kDeletePublicKey, path, pin);
}
CK_RV CProfilePKCS15::DeleteCertificate(CardPath* path, PinRef* pin) {
  return DeleteObject(kDeleteCertificate, path, pin);
}
CK_RV CProfilePKCS15::DeleteDataObject(CardPath* path, PinRef* pin) { return DeleteObject(kDeleteData, path, pin); }

CK_RV CProfilePKCS15::DeleteObject(u32 what, CardPath* path, PinRef* pin) {
  if (!path || what > kDeleteData) return CKR_ARGUMENTS_BAD;
  if (tablesMissing_) return CKR_HOST_MEMORY;
  const DeleteRow& row = kDeleteRows[what];
  u32 mask = 0;
  switch (what) {
    case kDeletePrivateKey:
      mask = Pkcs15KindBit(kPkcs15PrivateKeys);
      break;
    case kDeletePublicKey:
      mask = Pkcs15KindBit(kPkcs15PublicKeys);
      break;
    case kDeleteCertificate:
      mask = Pkcs15KindBit(kPkcs15Certificates) | Pkcs15KindBit(kPkcs15UsefulCertificates) |
             Pkcs15KindBit(kPkcs15TrustedCertificates);
      break;
    default:
      mask = Pkcs15KindBit(kPkcs15DataObjects);
      break;
  }
  LoadDirectories(mask, pin);

  // The entry: its kind field, the kind it gets when deleted, its
  // directory, value and common part.
  u32* kindField = nullptr;
  u32 deletedKind = kPkcs15KeyDeleted;
  u32* directory = nullptr;
  const Pkcs15ObjectValue* value = nullptr;
  const Pkcs15CommonObject* common = nullptr;
  u32 length = 0;
  if (what == kDeletePrivateKey) {
    for (u32 i = 0; i < kPkcs15TableEntries && !kindField; ++i) {
      Pkcs15KeyEntry& e = tables_->privateKeys[i];
      if ((e.kind != kPkcs15KeyRsa && e.kind != kPkcs15KeyEc) || e.directory == kPkcs15NoDirectory) continue;
      if (!ValueMatches(e.value, &e.key.keyReference, *path) && !ValueMatches(e.value, nullptr, *path)) continue;
      kindField = &e.kind;
      directory = &e.directory;
      value = &e.value;
      common = &e.common;
      length = LengthOf(e.value);
      if (!length && e.kind == kPkcs15KeyRsa && IndexOf(e.value) == 0 && e.modulusLength.present)
        length = e.modulusLength.value;
    }
  } else if (what == kDeletePublicKey) {
    for (u32 i = 0; i < kPkcs15TableEntries && !kindField; ++i) {
      Pkcs15PublicKeyEntry& e = tables_->publicKeys[i];
      if (e.kind != kPkcs15KeyRsa || e.directory == kPkcs15NoDirectory) continue;
      if (!ValueMatches(e.value, &e.key.keyReference, *path) && !ValueMatches(e.value, nullptr, *path)) continue;
      kindField = &e.kind;
      directory = &e.directory;
      value = &e.value;
      common = &e.common;
      length = LengthOf(e.value);
    }
  } else if (what == kDeleteCertificate) {
    deletedKind = kPkcs15CertificateDeleted;
    Pkcs15CertificateEntry* tables[] = {tables_->certificates, tables_->usefulCertificates,
                                        tables_->trustedCertificates};
    for (Pkcs15CertificateEntry* table : tables) {
      for (u32 i = 0; i < kPkcs15TableEntries && !kindField; ++i) {
        Pkcs15CertificateEntry& e = table[i];
        if (e.kind != kPkcs15CertificateX509 || e.directory == kPkcs15NoDirectory) continue;
        if (!ValueMatches(e.value, nullptr, *path)) continue;
        kindField = &e.kind;
        directory = &e.directory;
        value = &e.value;
        common = &e.common;
        length = LengthOf(e.value);
      }
    }
  } else {
    deletedKind = kPkcs15DataRemoved;
    for (u32 i = 0; i < kPkcs15TableEntries && !kindField; ++i) {
      Pkcs15DataObjectEntry& e = tables_->dataObjects[i];
      if (e.kind != kPkcs15DataOpaque || e.directory == kPkcs15NoDirectory) continue;
      if (!ValueMatches(e.value, nullptr, *path)) continue;
      kindField = &e.kind;
      directory = &e.directory;
      value = &e.value;
      common = &e.common;
      length = LengthOf(e.value);
    }
  }
  if (!kindField) {
    TraceMessage("%s", row.missing);
    return resetInProgress_ ? CKR_FUNCTION_FAILED : CKR_OK;
  }

  const u32 kind = *kindField;
  *kindField = deletedKind;
  path->maxLength = length;
  // The directory goes first: while it still names the object, its value
  // must stay where it is.
  CK_RV rv = WriteDirectory(*directory, pin);
  if (rv != CKR_OK) {
    *kindField = kind;
    TraceMessage(row.update, *directory);
    return rv;
  }
  u32 flags = 0;
  DerPkcs15GetObjectFlags(common->flags, &flags);
  const CardPath area = AreaOf(*value, length);
  if (area.length && ReleaseArea(flags, common->authId, area, pin) != CKR_OK) {
    // The object is gone from the card; only its space stays taken.
    TraceMessage("%s", row.release);
  }
  *directory = kPkcs15NoDirectory;
  return CKR_OK;
}

CK_RV CProfilePKCS15::UpdateId(CardPath* path, u32 objectClass, const ByteString* id, PinRef* pin) {
  if (!path || !id) return CKR_ARGUMENTS_BAD;
  if (tablesMissing_) return CKR_HOST_MEMORY;
  const u8 pinKind = pin ? pin->kind : kPinKindUser;
  DerValue* field = nullptr;
  u32 directory = kPkcs15NoDirectory;
  if (objectClass == kClassPrivateKey || objectClass == kClassPublicKey) {
    const bool isPrivate = objectClass == kClassPrivateKey;
    LoadDirectories(Pkcs15KindBit(isPrivate ? kPkcs15PrivateKeys : kPkcs15PublicKeys), pin);
    for (u32 i = 0; i < kPkcs15TableEntries && !field; ++i) {
      const u32 kind = isPrivate ? tables_->privateKeys[i].kind : tables_->publicKeys[i].kind;
      if (kind != kPkcs15KeyRsa && kind != kPkcs15KeyEc) continue;
      Pkcs15CommonObject& common = isPrivate ? tables_->privateKeys[i].common : tables_->publicKeys[i].common;
      Pkcs15CommonKey& key = isPrivate ? tables_->privateKeys[i].key : tables_->publicKeys[i].key;
      const Pkcs15ObjectValue& value = isPrivate ? tables_->privateKeys[i].value : tables_->publicKeys[i].value;
      const u32 dir = isPrivate ? tables_->privateKeys[i].directory : tables_->publicKeys[i].directory;
      if (dir == kPkcs15NoDirectory || !IsObjectOfPin(common.authId, pinKind)) continue;
      if (!ValueMatches(value, &key.keyReference, *path)) continue;
      field = &key.iD;
      directory = dir;
      path->maxLength = LengthOf(value);
    }
  } else if (objectClass == kClassCertificate) {
    LoadDirectories(Pkcs15KindBit(kPkcs15Certificates) | Pkcs15KindBit(kPkcs15UsefulCertificates) |
                        Pkcs15KindBit(kPkcs15TrustedCertificates),
                    pin);
    Pkcs15CertificateEntry* tables[] = {tables_->certificates, tables_->usefulCertificates,
                                        tables_->trustedCertificates};
    for (Pkcs15CertificateEntry* table : tables) {
      for (u32 i = 0; i < kPkcs15TableEntries && !field; ++i) {
        Pkcs15CertificateEntry& e = table[i];
        if (e.kind != kPkcs15CertificateX509 || e.directory == kPkcs15NoDirectory) continue;
        if (!IsObjectOfPin(e.common.authId, pinKind) || !ValueMatches(e.value, nullptr, *path)) continue;
        field = &e.iD;
        directory = e.directory;
        path->maxLength = LengthOf(e.value);
      }
    }
  }
  if (!field) {
    TraceMessage("PKCS15 - Object not found");
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  if (field->length == id->length && (!id->length || std::memcmp(field->data, id->value, id->length) == 0))
    return CKR_OK;
  const DerValue old = *field;
  if (!StoreValue(id, field)) return CKR_HOST_MEMORY;
  const CK_RV rv = WriteDirectory(directory, pin);
  if (rv != CKR_OK) {
    *field = old;
    TraceMessage("PKCS15 - Failed to update xDF (ODF entry %u)", directory);
  }
  return rv;
}

CK_RV CProfilePKCS15::UpdateLabel(CardPath* path, u32, const ByteString* label, PinRef* pin) {
  if (!path || !label) return CKR_ARGUMENTS_BAD;
  if (tablesMissing_) return CKR_HOST_MEMORY;
  LoadDirectories(Pkcs15KindBit(kPkcs15PrivateKeys) | Pkcs15KindBit(kPkcs15PublicKeys) |
                      Pkcs15KindBit(kPkcs15Certificates) | Pkcs15KindBit(kPkcs15DataObjects),
                  pin);
  const u8 pinKind = pin ? pin->kind : kPinKindUser;
  DerValue stored{};
  if (!StoreValue(label, &stored)) return CKR_HOST_MEMORY;
  bool matched = false;
  // One object: relabelled and its directory written.
  auto change = [&](Pkcs15CommonObject& common, u32 directory) -> CK_RV {
    matched = true;
    const DerValue old = common.label;
    common.label = stored;
    const CK_RV rv = WriteDirectory(directory, pin);
    if (rv != CKR_OK) {
      common.label = old;
      TraceMessage("PKCS15 - Failed to update xDF (ODF entry %u)", directory);
    }
    return rv;
  };
  auto keyMatches = [&](const Pkcs15ObjectValue& value, const DerUInt32& reference) {
    if (path->length) return ValueMatches(value, nullptr, *path);
    return reference.present && LengthOf(value) == 0 && reference.value == path->reference;
  };
  for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
    Pkcs15KeyEntry& e = tables_->privateKeys[i];
    if ((e.kind != kPkcs15KeyRsa && e.kind != kPkcs15KeyEc) || e.directory == kPkcs15NoDirectory) continue;
    if (!IsObjectOfPin(e.common.authId, pinKind) || !keyMatches(e.value, e.key.keyReference)) continue;
    const CK_RV rv = change(e.common, e.directory);
    if (rv != CKR_OK) return rv;
  }
  for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
    Pkcs15PublicKeyEntry& e = tables_->publicKeys[i];
    if ((e.kind != kPkcs15KeyRsa && e.kind != kPkcs15KeyEc) || e.directory == kPkcs15NoDirectory) continue;
    if (!IsObjectOfPin(e.common.authId, pinKind) || !keyMatches(e.value, e.key.keyReference)) continue;
    const CK_RV rv = change(e.common, e.directory);
    if (rv != CKR_OK) return rv;
  }
  for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
    Pkcs15CertificateEntry& e = tables_->certificates[i];
    if (e.kind != kPkcs15CertificateX509 || e.directory == kPkcs15NoDirectory) continue;
    if (!IsObjectOfPin(e.common.authId, pinKind) || !ValueMatches(e.value, nullptr, *path)) continue;
    const CK_RV rv = change(e.common, e.directory);
    if (rv != CKR_OK) return rv;
  }
  for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
    Pkcs15DataObjectEntry& e = tables_->dataObjects[i];
    if (e.kind != kPkcs15DataOpaque || e.directory == kPkcs15NoDirectory) continue;
    if (!IsObjectOfPin(e.common.authId, pinKind) || !ValueMatches(e.value, nullptr, *path)) continue;
    const CK_RV rv = change(e.common, e.directory);
    if (rv != CKR_OK) return rv;
  }
  if (!matched) {
    TraceMessage("PKCS15 - Object not found");
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  return CKR_OK;
}

CK_RV CProfilePKCS15::UpdateValue(CardPath* path, u32 objectClass, const ByteString* value, PinRef* pin) {
  if (!path) return CKR_ARGUMENTS_BAD;
  if (tablesMissing_) return CKR_HOST_MEMORY;
  if (!value || !value->length || !value->value) {
    TraceMessage("PKCS15 - A value must be specified, null to acceptable");
    return CKR_DEVICE_ERROR;
  }
  if (IsTag3(path, kTagSerialNumber)) return SetSerialNumber(value->value, value->length, pin);
  if (IsTag3(path, kTagPinLabel)) {
    CK_TOKEN_INFO info{};
    std::memset(info.label, ' ', sizeof info.label);
    std::memcpy(info.label, value->value, std::min<u32>(value->length, sizeof info.label));
    return SetTokenInfo(&info, pin);
  }
  if (lastUpdatePath_.length && lastUpdatePath_.length == path->length &&
      std::memcmp(lastUpdatePath_.value, path->value, path->length) == 0) {
    return WriteData(path, value, pin);
  }
  if (objectClass != kClassData) {
    TraceMessage("PKCS15 - Only data objects may update value");
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  LoadDirectories(Pkcs15KindBit(kPkcs15DataObjects), pin);
  Pkcs15DataObjectEntry* found = nullptr;
  for (u32 i = 0; i < kPkcs15TableEntries && !found; ++i) {
    Pkcs15DataObjectEntry& e = tables_->dataObjects[i];
    if (e.kind == kPkcs15DataOpaque && e.directory != kPkcs15NoDirectory && ValueMatches(e.value, nullptr, *path))
      found = &e;
  }
  if (!found) {
    // Writing at a path no object names could overwrite another's value.
    TraceMessage("PKCS15 - Data object not found");
    return CKR_OBJECT_HANDLE_INVALID;
  }
  CardPath area = AreaOf(found->value, LengthOf(found->value));
  if (value->length != area.maxLength) {
    u32 flags = 0;
    DerPkcs15GetObjectFlags(found->common.flags, &flags);
    CK_RV rv = ReallocateArea(kPkcs15DataTypeOpaque, value->length, flags, found->common.authId, pin, &area);
    dynamicArea_ = CardPath{};
    if (rv != CKR_OK) {
      TraceMessage("PKCS15 - Failed to get new area for data object value");
      return rv;
    }
    // The store keeps the old bytes for views made before.
    const ByteString newPath{area.length, area.value};
    DerValue stored{};
    if (!StoreValue(&newPath, &stored)) return CKR_HOST_MEMORY;
    found->value.path.path = stored;
    found->value.path.index = DerUInt32{area.reference, 1};
    found->value.path.length = DerUInt32{area.maxLength, 1};
    rv = WriteDirectory(found->directory, pin);
    if (rv != CKR_OK) {
      TraceMessage("PKCS15 - Failed to update DODF (ODF entry %u)", found->directory);
      return rv;
    }
  }
  area.maxLength = value->length;
  const CK_RV rv = WriteData(&area, value, pin);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to write new data object value");
    return rv;
  }
  CardPathCopy(path, area);
  return CKR_OK;
}

CK_RV CProfilePKCS15::DeleteAllObjects(PinRef* pin) {
  struct Kind {
    const char* deleting;
    const char* failure;
  };
  static const Kind kKinds[] = {
      {"PKCS15 - Delete data object '%.*s'", "PKCS15 - Failed to delete data object"},
      {"PKCS15 - Delete certificate '%.*s'", "PKCS15 - Failed to delete certificate"},
      {"PKCS15 - Delete private key '%.*s'", "PKCS15 - Failed to delete private key"},
      {"PKCS15 - Delete public key '%.*s'", "PKCS15 - Failed to delete public key"},
  };
  CK_RV last = CKR_OK;
  for (u32 k = 0; k < 4; ++k) {
    // A deletion changes the table the walk reads: the kind is listed whole first.
    std::vector<ProfileObjectEntry> objects;
    // Each path points into its own record: the records must not move.
    objects.reserve(4 * kPkcs15TableEntries);
    u32 cursor = 0;
    for (u32 guard = 0; guard < 4 * kPkcs15TableEntries; ++guard) {
      ProfileObjectEntry entry{};
      CK_RV rv = CKR_OK;
      switch (k) {
        case 0:
          rv = NextStoredDataObject(&cursor, &entry, pin);
          break;
        case 1:
          rv = NextCertificate(&cursor, &entry);
          break;
        case 2:
          rv = NextPrivateKey(&cursor, &entry, pin);
          break;
        default:
          rv = NextPublicKey(&cursor, &entry);
          break;
      }
      if (rv != CKR_OK) {
        last = rv;
        break;
      }
      objects.push_back(entry);
      CardPathCopy(&objects.back().path, entry.path);
    }
    for (ProfileObjectEntry& object : objects) {
      TraceMessage(kKinds[k].deleting, static_cast<int>(object.label.length),
                   reinterpret_cast<const char*>(object.label.value));
      CardPath path{};
      CardPathCopy(&path, object.path);
      CK_RV rv = CKR_OK;
      switch (k) {
        case 0:
          rv = DeleteDataObject(&path, pin);
          break;
        case 1:
          rv = DeleteCertificate(&path, pin);
          break;
        case 2:
          rv = DeletePrivateKey(&path, pin);
          break;
        default:
          rv = DeletePublicKey(&path, pin);
          break;
      }
      if (rv != CKR_OK) TraceMessage("%s", kKinds[k].failure);
    }
  }
  return last;
}

CK_RV CProfilePKCS15::ResetUnusedSpace(PinRef* pin) {
  if (!HasUnusedSpace()) return CKR_OK;
  CardPath unusedPath{};
  if (!CardPathSet(&unusedPath, unusedSpacePath_.GetData(), unusedSpacePath_.GetLength()))
    return CKR_FUNCTION_FAILED;
  std::unique_ptr<u8[]> bytes(new (std::nothrow) u8[kPkcs15DirectoryFileMax]);
  std::unique_ptr<Pkcs15UnusedSpaceList> list = NewUnusedSpaceList();
  if (!bytes || !list) return CKR_HOST_MEMORY;
  u32 fileSize = 0;
  u32 length = kPkcs15DirectoryFileMax;
  u32 sized = 0;
  const bool haveSize = FileSize(unusedPath, pin, &sized) && sized;
  ByteString configured{haveSize ? std::min(sized, kPkcs15DirectoryFileMax) : kPkcs15DirectoryFileMax,
                        bytes.get()};
  CK_RV rv = CKR_OK;
  if (ReadFileById(0x5033, &configured, 0)) {
    rv = SelectUnusedSpace(false);
    if (rv != CKR_OK) {
      TraceMessage("PKCS15 - Failed to select EF(UnusedSpace)");
      return rv;
    }
    length = configured.length;
  } else {
    rv = ReadUnusedSpace(bytes.get(), &length);
    if (rv != CKR_OK) {
      TraceMessage("PKCS15 - Failed to read EF(UnusedSpace)");
      return rv;
    }
  }
  fileSize = haveSize ? std::min(sized, kPkcs15DirectoryFileMax) : length;
  TraceDumpData("unused.bin", bytes.get(), length);
  rv = DecodeUnusedSpace(bytes.get(), length, list.get());
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to decode EF(UnusedSpace)");
    return rv;
  }
  const u8 pinKind = pin ? pin->kind : kPinKindUser;
  for (u32 i = 0; i < list->count;) {
    Pkcs15UnusedSpace& e = list->entries[i];
    u8 slot = kPinKindUser;
    const bool known = GetPinSlotForAuthId(e.authId, &slot, nullptr) == CKR_OK;
    if (!known) slot = kPinKindUser;
    bool duplicate = false;
    for (u32 j = 0; j < i && !duplicate; ++j) {
      const DerValue& other = list->entries[j].path.path;
      duplicate = other.length == e.path.path.length &&
                  (!other.length || std::memcmp(other.data, e.path.path.data, other.length) == 0);
    }
    CardPath path{};
    const bool hasPath = e.path.path.length && CardPathSet(&path, e.path.path.data, e.path.path.length);
    if (duplicate || (hasPath && card_->SelectPath(&path) != CKR_OK)) {
      TraceMessage("PKCS15 - Remove bad entry %u", i);
      for (u32 j = i + 1; j < list->count; ++j) list->entries[j - 1] = list->entries[j];
      --list->count;
      continue;
    }
    if (!hasPath || slot != pinKind || IsKeyArea(*list, i)) {
      ++i;
      continue;
    }
    u32 size = 0;
    if (!FileSize(path, pin, &size) || !size) {
      TraceMessage("PKCS15 - Unable to reset EF(UnusedSpace) entry %u (no size)", i);
      ++i;
      continue;
    }
    std::unique_ptr<u8[]> fill(new (std::nothrow) u8[size]);
    if (!fill) return CKR_HOST_MEMORY;
    std::memset(fill.get(), GetFillByte(), size);
    const ByteString data{size, fill.get()};
    path.reference = 0;
    if (WriteData(&path, &data, pin) != CKR_OK) {
      TraceMessage("PKCS15 - Unable to reset EF(UnusedSpace) entry %u", i);
    } else {
      e.path.index = DerUInt32{0, 1};
      e.path.length = DerUInt32{size, 1};
    }
    ++i;
  }
  std::unique_ptr<u8[]> out(new (std::nothrow) u8[kPkcs15DirectoryFileMax]);
  if (!out) return CKR_HOST_MEMORY;
  u32 outLength = std::max<u32>(fileSize, 2);
  rv = EncodeUnusedSpace(list.get(), out.get(), &outLength, true);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to encode EF(UnusedSpace)");
    return rv;
  }
  TraceDumpData("unused.bin", out.get(), outLength);
  rv = WriteUnusedSpace(out.get(), outLength, pin);
  if (rv != CKR_OK) TraceMessage("PKCS15 - Failed to write EF(UnusedSpace)");
  return rv;
}

CK_RV CProfilePKCS15::ResetDirectoryFiles(PinRef* pin) {
  CK_RV rv = CKR_OK;
  for (u32 e = 0; e < odf_->count && e < kPkcs15OdfEntries; ++e) {
    const Pkcs15OdfEntry& entry = odf_->entries[e];
    if (entry.form != kPkcs15OdfFormPath || entry.kind == kPkcs15AuthObjects) continue;
    CardPath path{};
    if (!CardPathSet(&path, entry.path.path.data, entry.path.path.length)) continue;
    rv = card_->SelectPath(&path);
    if (rv != CKR_OK) {
      TraceMessage("PKCS15 - Failed to select file");
      continue;
    }
    u32 size = 0;
    if (!FileSize(path, pin, &size) || !size) continue;
    size = std::min(size, kPkcs15DirectoryFileMax);
    std::unique_ptr<u8[]> content(new (std::nothrow) u8[size]);
    if (!content) return CKR_HOST_MEMORY;
    ByteString data{size, content.get()};
    const ByteString name{path.length, path.value};
    if (!ReadFile(&name, &data, GetFillByte())) {
      std::memset(content.get(), GetFillByte(), size);
      data.length = size;
    }
    rv = WriteData(&path, &data, pin);
    if (rv != CKR_OK) TraceMessage("PKCS15 - Failed to reset file (ODF entry %u)", e);
  }
  return rv;
}

CK_RV CProfilePKCS15::ResetToken(PinRef* pin) {
  if (tablesMissing_ || !card_) return CKR_HOST_MEMORY;
  resetInProgress_ = true;
  InvalidateCache();
  if (TraceIsMessageOn()) {
    CBuffer files;
    if (card_->ListFiles(nullptr, &files, false) == CKR_OK && files.GetLength()) {
      const std::string text(reinterpret_cast<const char*>(files.GetData()), files.GetLength());
      size_t at = 0;
      while (at < text.size()) {
        size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        const std::string id = text.substr(at, std::min<size_t>(end - at, kPathHexRoom));
        if (!id.empty() && id[0]) TraceMessage("PKCS15 - File found: 0x%s", id.c_str());
        at = end + 1;
      }
    }
  }
  CK_RV rv = PreparePin(kPinModeVerify, pin);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Format pin failed");
    resetInProgress_ = false;
    return rv;
  }
  if (!HasUnusedSpace()) DeleteAllObjects(pin);
  rv = ResetUnusedSpace(pin);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Update EF(UnusedSpace) failed");
  } else {
    rv = ResetDirectoryFiles(pin);
    if (rv != CKR_OK) TraceMessage("PKCS15 - Update EF(ODF) failed");
  }
  if (rv == CKR_OK) {
    ReleaseCardData();
    DecodeEfDir();
    rv = Initialize();
  }
  resetInProgress_ = false;
  return rv;
}
