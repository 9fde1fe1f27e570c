// New objects on a PKCS#15 card: the directory file that takes each, the
// place of its value, its table entry and the rewrite of the directory.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "cards/Card.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pki/DerKeyPair.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfilePKCS15.h"

namespace {

constexpr u8 kTagInteger = 0x02;
constexpr u8 kTagSequence = 0x30;
constexpr u32 kObjectsRoom = kPkcs15DirectoryFileMax - 2;
constexpr u32 kPrivateUsageMask = 0x74;
constexpr u32 kPublicUsageMask = 0x8B;
constexpr u32 kAccessMask = 0xFF0FFFFF;
constexpr u32 kRulesRoom = 256;
constexpr u32 kObjectClassPublicKey = 2;
constexpr u32 kObjectClassPrivateKey = 3;
constexpr u32 kCertificateX509 = 0;

const char* const kEncodeFailures[] = {
    "PKCS15 - Failed to encode private key info (%u)",
    "PKCS15 - Failed to encode public key info (%u)",
    "PKCS15 - Failed to encode trusted public key info (%u)",
    "PKCS15 - Failed to encode secret key info (%u)",
    "PKCS15 - Failed to encode certificates info (%u)",
    "PKCS15 - Failed to encode trusted certificates info (%u)",
    "PKCS15 - Failed to useful certificates info (%u)",
    "PKCS15 - Failed to encode data object info (%u)",
    "PKCS15 - Failed to encode authentication object info (%u)",
};

bool SameBytes(const DerValue& a, const ByteString* b) {
  const u32 n = b ? b->length : 0;
  return a.length == n && (!n || std::memcmp(a.data, b->value, n) == 0);
}

DerValue ViewOf(const ByteString* bytes) {
  return bytes && bytes->length ? DerValue{bytes->value, bytes->length} : DerValue{nullptr, 0};
}

// The 1-byte CommonObjectFlags of the flags (none when neither bit is set).
u32 CommonFlagsByte(u32 flags, u8* out) {
  DerValue bits{out, 1};
  DerPkcs15SetObjectFlags(flags, &bits);
  return out[0] ? 1 : 0;
}

// The usage of a key of the signature PIN that only signs is a
// non-repudiation usage.
void ApplySignaturePin(u8 pinKind, u32* flags) {
  if (pinKind != kPinKindSecond) return;
  if ((*flags & kPkcs15FlagSign) && !(*flags & (kPkcs15FlagEncrypt | kPkcs15FlagWrap))) {
    *flags &= ~(kPkcs15FlagSign | kPkcs15FlagRecover | kPkcs15FlagEncrypt | kPkcs15FlagWrap);
    *flags |= kPkcs15FlagNonRepudiation;
  }
}

// RSAPublicKey ::= SEQUENCE { modulus, publicExponent }.
bool EncodeRsaPublicKey(const CardKeyRecord& key, u8* out, u32* length) {
  const u32 capacity = *length;
  u32 used = 0;
  u32 n = capacity;
  if (DerEncodeUnsigned(kTagInteger, key.modulus.value, key.modulus.length, out, &n) != kDerOk) return false;
  used = n;
  n = capacity - used;
  if (DerEncodeUnsigned(kTagInteger, key.publicExponent.value, key.publicExponent.length, out + used, &n) !=
      kDerOk) {
    return false;
  }
  used += n;
  u32 total = capacity;
  if (DerPrependHeader(kTagSequence, used, out, &total) != kDerOk) return false;
  *length = total;
  return true;
}

// The first entry of a table that is unused or holds a deleted object;
// kPkcs15TableEntries when the table is full.
template <typename Entry>
u32 FreeTableSlot(const Entry* table, u32 deletedKind) {
  for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
    if (table[i].kind == 0 || table[i].kind == deletedKind) return i;
  }
  return kPkcs15TableEntries;
}

}  // namespace

bool CProfilePKCS15::IsLiveKind(u32 kind, u32 objectKind) {
  switch (kind) {
    case kPkcs15PrivateKeys:
    case kPkcs15PublicKeys:
    case kPkcs15TrustedPublicKeys:
      return objectKind == kPkcs15KeyRsa || objectKind == kPkcs15KeyEc;
    case kPkcs15SecretKeys:
      return objectKind != 0 && objectKind != kPkcs15SecretKeyFailed;
    case kPkcs15Certificates:
    case kPkcs15TrustedCertificates:
    case kPkcs15UsefulCertificates:
      return objectKind == kPkcs15CertificateX509;
    case kPkcs15DataObjects:
      return objectKind != 0 && objectKind != kPkcs15DataRemoved;
    default:
      return false;
  }
}

const Pkcs15ObjectValue* CProfilePKCS15::ValueAt(u32 kind, u32 i, u32* objectKind) const {
  if (tablesMissing_ || i >= kPkcs15TableEntries) return nullptr;
  switch (kind) {
#define PKCS15_VALUE(table)             \
  *objectKind = tables_->table[i].kind; \
  return &tables_->table[i].value;
    case kPkcs15PrivateKeys:
      PKCS15_VALUE(privateKeys)
    case kPkcs15PublicKeys:
      PKCS15_VALUE(publicKeys)
    case kPkcs15TrustedPublicKeys:
      PKCS15_VALUE(trustedPublicKeys)
    case kPkcs15SecretKeys:
      PKCS15_VALUE(secretKeys)
    case kPkcs15Certificates:
      PKCS15_VALUE(certificates)
    case kPkcs15TrustedCertificates:
      PKCS15_VALUE(trustedCertificates)
    case kPkcs15UsefulCertificates:
      PKCS15_VALUE(usefulCertificates)
    case kPkcs15DataObjects:
      PKCS15_VALUE(dataObjects)
#undef PKCS15_VALUE
    default:
      return nullptr;
  }
}

bool CProfilePKCS15::StoreValue(const ByteString* bytes, DerValue* value) {
  *value = DerValue{nullptr, 0};
  if (!bytes || !bytes->length) return true;
  const u8* stored = StoreBytes(bytes->value, bytes->length);
  if (!stored) return false;
  *value = DerValue{stored, bytes->length};
  return true;
}

bool CProfilePKCS15::FileSize(const CardPath& given, PinRef* pin, u32* size) {
  if (!card_ || !size) return false;
  CardPath path{};
  CardPathCopy(&path, given);
  path.reference = 0;
  path.maxLength = 0;
  if (card_->SelectPath(&path) != CKR_OK) return false;
  std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[kPkcs15DirectoryFileMax]);
  if (!buffer) return false;
  // A transparent file reads to its end: the size the card keeps for it.
  ByteString out{kPkcs15DirectoryFileMax, buffer.get()};
  PinRef none{};
  CK_RV rv = card_->ReadFile(&path, &out, &none, 0);
  if (rv != CKR_OK && pin && pin->kind != kPinKindNone) {
    out.length = kPkcs15DirectoryFileMax;
    rv = card_->ReadFile(&path, &out, pin, 0);
  }
  SecureWipe(buffer.get(), kPkcs15DirectoryFileMax);
  if (rv != CKR_OK) return false;
  *size = out.length;
  return true;
}

bool CProfilePKCS15::IsKeyIdInUse(const ByteString* id, bool privateKey) {
  if (tablesMissing_) return false;
  for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
    if (privateKey) {
      const Pkcs15KeyEntry& key = tables_->privateKeys[i];
      if (key.kind == kPkcs15KeyRsa && SameBytes(key.key.iD, id)) return true;
    } else {
      const Pkcs15PublicKeyEntry& key = tables_->publicKeys[i];
      if (key.kind == kPkcs15KeyRsa && SameBytes(key.key.iD, id)) return true;
    }
  }
  return false;
}

CK_RV CProfilePKCS15::BuildAccessRules(u32, const DerValue&, u8*, u32* length) {
  if (length) *length = 0;
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CProfilePKCS15::WriteDirectory(u32 odfIndex, PinRef* pin) {
  if (tablesMissing_) return CKR_HOST_MEMORY;
  if (odfIndex >= odf_->count || odfIndex >= kPkcs15OdfEntries) {
    TraceMessage("PKCS15 - Unknown ODF entry");
    return CKR_FUNCTION_FAILED;
  }
  const Pkcs15OdfEntry& odfEntry = odf_->entries[odfIndex];
  const u32 kind = odfEntry.kind;
  if (kind > kPkcs15AuthObjects) {
    TraceMessage("PKCS15 - Unknown ODF entry");
    return CKR_FUNCTION_FAILED;
  }
  // A table not read would write the file empty.
  if (!(loadedKinds_ & Pkcs15KindBit(kind)) &&
      (LoadDirectories(Pkcs15KindBit(kind), pin) != CKR_OK || !(loadedKinds_ & Pkcs15KindBit(kind)))) {
    TraceMessage("PKCS15 - Failed to write DF (ODF entry %u)", odfIndex);
    return CKR_FUNCTION_FAILED;
  }
  std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[kPkcs15DirectoryFileMax]);
  if (!buffer) return CKR_HOST_MEMORY;
  u32 used = 0;
  for (u32 t = 0; t < kPkcs15TableEntries; ++t) {
    u32 objectKind = 0;
    u32 directory = kPkcs15NoDirectory;
    if (!CommonAt(kind, t, &objectKind, &directory) || directory != odfIndex || !objectKind) continue;
    u32 n = kObjectsRoom - used;
    int rc = kDerOk;
    switch (kind) {
      case kPkcs15PrivateKeys:
        if (objectKind == kPkcs15KeyDeleted) continue;
        rc = DerPkcs15EncodePrivateKey(tables_->privateKeys[t], buffer.get() + used, &n);
        break;
      case kPkcs15PublicKeys:
        if (objectKind == kPkcs15KeyDeleted) continue;
        rc = DerPkcs15EncodePublicKey(tables_->publicKeys[t], buffer.get() + used, &n);
        break;
      case kPkcs15TrustedPublicKeys:
        if (objectKind == kPkcs15KeyDeleted) continue;
        rc = DerPkcs15EncodePublicKey(tables_->trustedPublicKeys[t], buffer.get() + used, &n);
        break;
      case kPkcs15Certificates:
        if (objectKind == kPkcs15CertificateDeleted) continue;
        rc = DerPkcs15EncodeCertificate(tables_->certificates[t], buffer.get() + used, &n);
        break;
      case kPkcs15TrustedCertificates:
        if (objectKind == kPkcs15CertificateDeleted) continue;
        rc = DerPkcs15EncodeCertificate(tables_->trustedCertificates[t], buffer.get() + used, &n);
        break;
      case kPkcs15UsefulCertificates:
        if (objectKind == kPkcs15CertificateDeleted) continue;
        rc = DerPkcs15EncodeCertificate(tables_->usefulCertificates[t], buffer.get() + used, &n);
        break;
      case kPkcs15DataObjects:
        if (objectKind == kPkcs15DataRemoved) continue;
        rc = DerPkcs15EncodeDataObject(&tables_->dataObjects[t], buffer.get() + used, &n);
        break;
      default:
        // Secret keys and authentication objects have no writer.
        rc = kDerUnsupported;
        break;
    }
    if (rc != kDerOk) {
      TraceMessage(kEncodeFailures[kind], t);
      TraceMessage("PKCS15 - Failed to encode %u (%u)", odfIndex, static_cast<u32>(rc));
      return CKR_FUNCTION_FAILED;
    }
    used += n;
  }
  if (odfEntry.form != kPkcs15OdfFormPath) {
    TraceMessage("PKCS15 - We only support writing with indirect DF values");
    return CKR_FUNCTION_FAILED;
  }
  const u8 fill = GetFillByte();
  buffer[used++] = fill;
  buffer[used++] = fill;

  CardPath path{};
  if (!CardPathSet(&path, odfEntry.path.path.data, odfEntry.path.path.length)) return CKR_FUNCTION_FAILED;
  if (profileId_ == kProfileIdIso7816_15) {
    u32 size = 0;
    if (FileSize(path, pin, &size) && size > used) {
      const u32 to = std::min(size, kPkcs15DirectoryFileMax);
      std::memset(buffer.get() + used, fill, to - used);
      used = to;
    }
  }
  path.reference = odfEntry.path.index.present ? odfEntry.path.index.value : 0;
  const ByteString data{used, buffer.get()};
  CK_RV rv = CKR_OK;
  if (GetPinCount() < 2) {
    rv = WriteData(&path, &data, pin);
  } else {
    // The application that holds the directory stays selected.
    pinPadVerified_ = true;
    PinRef none{};
    rv = WriteData(&path, &data, &none);
    if (rv != CKR_OK) rv = WriteData(&path, &data, pin);
    pinPadVerified_ = false;
  }
  if (rv != CKR_OK) TraceMessage("PKCS15 - Failed to write DF (ODF entry %u)", odfIndex);
  return rv;
}

CK_RV CProfilePKCS15::WriteDirectoryWithRetries(u32 kind, u32 flags, u8 pinKind, u32* directory, PinRef* pin,
                                                bool retry) {
  CK_RV rv = WriteDirectory(*directory, pin);
  if (rv == CKR_OK || !retry || *directory == 0) return rv;
  u32 last = *directory;
  while (true) {
    u32 next = last;
    if (FindDirectoryFile(kind, flags, pinKind, &next) != CKR_OK) break;
    *directory = next;
    rv = WriteDirectory(next, pin);
    if (rv == CKR_OK) return CKR_OK;
    last = next;
  }
  return rv;
}

namespace {

// The area of a create, given back unless the create succeeded; and the
// dynamic area forgotten at the end of the create.
struct CreateScope {
  CardPath* dynamicArea;
  ~CreateScope() { *dynamicArea = CardPath{}; }
};

}  // namespace

CK_RV CProfilePKCS15::WriteCertificate(u32 type, const ByteString* label, const ByteString* id,
                                       const ByteString* value, u32 flags, PinRef* pin, CardPath* path) {
  if (tablesMissing_) return CKR_HOST_MEMORY;
  LoadDirectories(Pkcs15KindBit(kPkcs15PrivateKeys), pin);
  const u8 pinKind = pin ? pin->kind : kPinKindUser;
  u32 index = 0;
  if (FindPrivateKeyById(ViewOf(id), &index) != CKR_OK) {
    if (pinKind == kPinKindOfficer) return WriteTrustedCertificate(type, label, id, value, flags, pin, path);
    LoadDirectories(Pkcs15KindBit(kPkcs15UsefulCertificates), pin);
    if (HasDirectoryFile(kPkcs15UsefulCertificates, flags, pinKind))
      return WriteUsefulCertificate(type, label, id, value, flags, pin, path);
  }
  return WriteCertificateTo(kPkcs15Certificates, type, label, id, value, flags, pin, path);
}

CK_RV CProfilePKCS15::WriteTrustedCertificate(u32 type, const ByteString* label, const ByteString* id,
                                              const ByteString* value, u32 flags, PinRef* pin, CardPath* path) {
  return WriteCertificateTo(kPkcs15TrustedCertificates, type, label, id, value, flags, pin, path);
}

CK_RV CProfilePKCS15::WriteUsefulCertificate(u32 type, const ByteString* label, const ByteString* id,
                                             const ByteString* value, u32 flags, PinRef* pin, CardPath* path) {
  return WriteCertificateTo(kPkcs15UsefulCertificates, type, label, id, value, flags, pin, path);
}

CK_RV CProfilePKCS15::WriteCertificateTo(u32 kind, u32 type, const ByteString* label, const ByteString* id,
                                         const ByteString* value, u32 flags, PinRef* pin, CardPath* path) {
  if (!path || !value || (value->length && !value->value)) return CKR_ARGUMENTS_BAD;
  if (tablesMissing_) return CKR_HOST_MEMORY;
  CreateScope scope{&dynamicArea_};
  const char* locate = kind == kPkcs15Certificates          ? "PKCS15 - Failed to locate CDF"
                       : kind == kPkcs15TrustedCertificates ? "PKCS15 - Failed to locate a suitable trusted CDF"
                                                            : "PKCS15 - Failed to locate a suitable useful CDF";
  if (type != kCertificateX509) {
    TraceMessage("PKCS15 - Unsupported certificate type");
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = LoadDirectories(Pkcs15KindBit(kind), pin);
  if (rv != CKR_OK) return rv;
  const u8 pinKind = pin ? pin->kind : kPinKindUser;
  u32 directory = 0;
  rv = FindDirectoryFile(kind, flags, pinKind, &directory);
  if (rv != CKR_OK) {
    TraceMessage("%s", locate);
    return rv;
  }
  u32 pinIndex = 0;
  rv = FindPinObject(pinKind, &pinIndex);
  if (rv != CKR_OK) return rv;
  const DerValue owner = tables_->authObjects[pinIndex].authId;
  CardPath area{};
  area.maxLength = value->length;
  rv = AllocateArea(0, flags, owner, pin, &area);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to locate a suitable memory area");
    return rv;
  }
  Pkcs15CertificateEntry* table = kind == kPkcs15Certificates          ? tables_->certificates
                                  : kind == kPkcs15TrustedCertificates ? tables_->trustedCertificates
                                                                       : tables_->usefulCertificates;
  const u32 slot = FreeTableSlot(table, kPkcs15CertificateDeleted);
  if (slot == kPkcs15TableEntries) {
    ReleaseArea(flags, owner, area, pin);
    TraceMessage("PKCS15 - Internal limitation, can't handle more objects");
    return CKR_DEVICE_ERROR;
  }
  rv = WriteData(&area, value, pin);
  if (rv != CKR_OK) {
    ReleaseArea(flags, owner, area, pin);
    TraceMessage("PKCS15 - Failed to write certificate");
    return rv;
  }
  Pkcs15CertificateEntry entry{};
  entry.kind = kPkcs15CertificateX509;
  u8 flagByte = 0;
  const ByteString flagBytes{CommonFlagsByte(flags, &flagByte), &flagByte};
  const ByteString areaPath{area.length, area.value};
  if (!StoreValue(label, &entry.common.label) || !StoreValue(&flagBytes, &entry.common.flags) ||
      !StoreValue(id, &entry.iD) || !StoreValue(&areaPath, &entry.value.path.path)) {
    ReleaseArea(flags, owner, area, pin);
    return CKR_HOST_MEMORY;
  }
  entry.common.authId = owner;
  entry.value.path.index = DerUInt32{area.reference, 1};
  entry.value.path.length = DerUInt32{area.maxLength, 1};
  entry.directory = directory;
  // A retired entry taken keeps its place in the walks when given back.
  const Pkcs15CertificateEntry previous = table[slot];
  table[slot] = entry;
  rv = WriteDirectoryWithRetries(kind, flags, pinKind, &table[slot].directory, pin, true);
  if (rv != CKR_OK) {
    ReleaseArea(flags, owner, area, pin);
    const u32 last = table[slot].directory;
    table[slot] = previous;
    TraceMessage("PKCS15 - Failed to update CDF (%u)", last);
    return rv;
  }
  CardPathCopy(path, area);
  return CKR_OK;
}

CK_RV CProfilePKCS15::CreateDataObject(u32 type, const ByteString* label, const ByteString* application,
                                       const ByteString* objectId, const ByteString* value, u32 flags,
                                       PinRef* pin, CardPath* path) {
  if (!path) return CKR_ARGUMENTS_BAD;
  if (tablesMissing_) return CKR_HOST_MEMORY;
  CreateScope scope{&dynamicArea_};
  if (type != kPkcs15DataTypeOpaque) {
    TraceMessage("PKCS15 - Unsupported data object type");
    return CKR_FUNCTION_FAILED;
  }
  if (!value || !value->length || !value->value) {
    TraceMessage("PKCS15 - The data object must have a value");
    return CKR_DEVICE_ERROR;
  }
  CK_RV rv = LoadDirectories(Pkcs15KindBit(kPkcs15DataObjects), pin);
  if (rv != CKR_OK) return rv;
  const u8 pinKind = pin ? pin->kind : kPinKindUser;
  u32 directory = 0;
  if (FindDirectoryFile(kPkcs15DataObjects, flags, pinKind, &directory) != CKR_OK) {
    TraceMessage("PKCS15 - Failed to locate a suitable DODF");
    return CKR_DEVICE_MEMORY;
  }
  u32 pinIndex = 0;
  rv = FindPinObject(pinKind, &pinIndex);
  if (rv != CKR_OK) return rv;
  const DerValue owner = tables_->authObjects[pinIndex].authId;
  CardPath area{};
  area.maxLength = value->length;
  rv = AllocateArea(kPkcs15DataTypeOpaque, flags, owner, pin, &area);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to locate a suitable memory area");
    return rv;
  }
  Pkcs15DataObjectEntry* table = tables_->dataObjects;
  const u32 slot = FreeTableSlot(table, kPkcs15DataRemoved);
  if (slot == kPkcs15TableEntries) {
    ReleaseArea(flags, owner, area, pin);
    TraceMessage("PKCS15 - Internal limitation, can't handle more objects");
    return CKR_DEVICE_ERROR;
  }
  rv = WriteData(&area, value, pin);
  if (rv != CKR_OK) {
    ReleaseArea(flags, owner, area, pin);
    TraceMessage("PKCS15 - Failed to write data object");
    return rv;
  }
  Pkcs15DataObjectEntry entry{};
  entry.kind = kPkcs15DataOpaque;
  u8 flagByte = 0;
  const ByteString flagBytes{CommonFlagsByte(flags, &flagByte), &flagByte};
  const ByteString areaPath{area.length, area.value};
  DerValue oid{};
  if (!StoreValue(label, &entry.common.label) || !StoreValue(&flagBytes, &entry.common.flags) ||
      !StoreValue(application, &entry.applicationName) || !StoreValue(objectId, &oid) ||
      !StoreValue(&areaPath, &entry.value.path.path)) {
    ReleaseArea(flags, owner, area, pin);
    return CKR_HOST_MEMORY;
  }
  if (oid.length) {
    entry.applicationOID.der = oid.data;
    entry.applicationOID.length = oid.length;
  }
  entry.common.authId = owner;
  entry.value.path.index = DerUInt32{area.reference, 1};
  entry.value.path.length = DerUInt32{area.maxLength, 1};
  entry.directory = directory;
  const Pkcs15DataObjectEntry previous = table[slot];
  table[slot] = entry;
  rv = WriteDirectory(directory, pin);
  if (rv != CKR_OK) {
    ReleaseArea(flags, owner, area, pin);
    table[slot] = previous;
    TraceMessage("PKCS15 - Failed to update DODF (%u)", directory);
    return rv;
  }
  CardPathCopy(path, area);
  return CKR_OK;
}

CK_RV CProfilePKCS15::CreatePrivateKey(CardKeyRecord* key, const ByteString* id, const ByteString* label,
                                       u32 flags, PinRef* pin, CardPath* path) {
  if (!key || !path) return CKR_ARGUMENTS_BAD;
  if (tablesMissing_ || !card_) return CKR_HOST_MEMORY;
  // An import hands the private key to the card, in whatever form.
  CCard::SecretScope secret(key->generate ? nullptr : card_);
  CreateScope scope{&dynamicArea_};
  if (key->keyType != kCardKeyRsa && key->keyType != kCardKeyEc) {
    TraceMessage("PKCS15 - Unsupported key type");
    return CKR_FUNCTION_FAILED;
  }
  if (flags & kPkcs15FlagExtractable) {
    TraceMessage("PKCS15 - Key may not be extractable");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CK_RV rv = LoadDirectories(Pkcs15KindBit(kPkcs15PrivateKeys), pin);
  if (rv != CKR_OK) return rv;
  if (IsKeyIdInUse(id, true)) {
    TraceMessage("PKCS15 - Key id already in use");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // 0x40000: the key lives among the card's keys, made there or imported
  // into a key of the card (the record says which); its private value never
  // goes into a file that could be read. A key to be made is the card's too.
  const bool cardKey = (flags & kObjectCardKey) != 0 || key->generate != 0;
  const u8 pinKind = pin ? pin->kind : kPinKindUser;
  u32 directory = 0;
  rv = FindDirectoryFile(kPkcs15PrivateKeys, flags, pinKind, &directory);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to locate a suitable PrKDF");
    return rv;
  }
  u32 pinIndex = 0;
  rv = FindPinObject(pinKind, &pinIndex);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to locate a suitable memory area");
    return rv;
  }
  const Pkcs15AuthObjectEntry& pinObject = tables_->authObjects[pinIndex];
  const DerValue owner = pinObject.authId;

  u32 wanted = 0;
  const u32 modulusBytes = std::max<u32>(key->modulus.length, (key->modulusBits + 7) / 8);
  const u32 encodingRoom = std::max<u32>(6 * modulusBytes, 1024);
  std::unique_ptr<u8[]> encoding(new (std::nothrow) u8[encodingRoom]);
  if (!encoding) return CKR_HOST_MEMORY;
  u32 encodingLength = 0;
  if (cardKey) {
    u32 first = 0;
    u32 second = 0;
    if (card_->GetKeyObjectSize(key->modulusBits, &first, &second) == CKR_OK) wanted = first;
  } else {
    CDerKeyPair der;
    int rc = kDerBadTag;
    if (key->keyType == kCardKeyRsa) {
      rc = der.SetRsaPrivateKey(key->publicExponent.value, key->publicExponent.length, key->modulus.value,
                                key->modulus.length, key->privateExponent.value, key->privateExponent.length,
                                key->prime1.value, key->prime1.length, key->prime2.value, key->prime2.length,
                                key->exponent1.value, key->exponent1.length, key->exponent2.value,
                                key->exponent2.length, key->coefficient.value, key->coefficient.length, 0);
    } else {
      rc = der.SetEcKey(key->curve, key->curveLength, key->coordinateLength, key->x, key->y, key->privateValue);
    }
    encodingLength = encodingRoom;
    if (rc == kDerOk) rc = der.Encode(encoding.get(), &encodingLength);
    if (rc != kDerOk) {
      SecureWipe(encoding.get(), encodingRoom);
      TraceMessage("PKCS15 - Failed to encode private key");
      return CKR_FUNCTION_FAILED;
    }
    wanted = encodingLength;
  }
  const u32 areaFlags = cardKey ? flags | kObjectCardKey : flags & ~kObjectCardKey;
  CardPath area{};
  area.maxLength = wanted;
  rv = AllocateArea(0, areaFlags, owner, pin, &area);
  if (rv != CKR_OK) {
    SecureWipe(encoding.get(), encodingRoom);
    TraceMessage("PKCS15 - Failed to locate a suitable memory area");
    return rv;
  }
  const u32 slot = FreeTableSlot(tables_->privateKeys, kPkcs15KeyDeleted);
  if (slot == kPkcs15TableEntries) {
    SecureWipe(encoding.get(), encodingRoom);
    ReleaseArea(areaFlags, owner, area, pin);
    TraceMessage("PKCS15 - Internal limitation, can't handle more objects");
    return CKR_DEVICE_ERROR;
  }
  const u8 access[2] = {pinKind, pinKind};
  if (cardKey) {
    const bool local = area.length <= 2;
    if (local) SelectApplication(nullptr);
    card_->DeleteFile(&area, pin);
    if (local) SelectApplication(nullptr);
    rv = card_->GenerateKeyPair(key, access, pin, &area);
    if (rv != CKR_OK) TraceMessage("PKCS15 - Failed to create private key");
  } else {
    const ByteString data{encodingLength, encoding.get()};
    rv = WriteData(&area, &data, pin);
    if (rv != CKR_OK) TraceMessage("PKCS15 - Failed to write private key");
  }
  SecureWipe(encoding.get(), encodingRoom);
  if (rv != CKR_OK) {
    ReleaseArea(areaFlags, owner, area, pin);
    return rv;
  }

  u32 keyFlags = flags;
  ApplySignaturePin(pinKind, &keyFlags);
  Pkcs15KeyEntry entry{};
  entry.kind = key->keyType == kCardKeyRsa ? kPkcs15KeyRsa : kPkcs15KeyEc;
  u8 flagByte = 0;
  const ByteString flagBytes{CommonFlagsByte(keyFlags, &flagByte), &flagByte};
  u8 accessByte[1] = {};
  DerValue accessBits{accessByte, 1};
  DerPkcs15SetAccessFlags(keyFlags, &accessBits);
  const ByteString accessBytes{accessByte[0] ? 1u : 0u, accessByte};
  u8 usage[2] = {};
  DerValue usageBits{usage, 2};
  DerPkcs15SetKeyUsage(keyFlags, &usageBits);
  usage[0] &= kPrivateUsageMask;
  const ByteString usageBytes{usage[1] ? 2u : 1u, usage};
  u8 rules[kRulesRoom];
  u32 rulesLength = sizeof rules;
  ByteString rulesBytes{0, rules};
  if (pinObject.common.accessControlRules.length &&
      BuildAccessRules(kObjectClassPrivateKey, owner, rules, &rulesLength) == CKR_OK)
    rulesBytes.length = rulesLength;
  const bool hasReference = key->keyId != 0;
  CardPath stored{};
  if (key->generatedPathSet && key->generatedPathLength) {
    CardPathSet(&stored, key->generatedPath, std::min<u32>(key->generatedPathLength, kCardPathInline));
  } else {
    CardPathCopy(&stored, area);
  }
  const ByteString storedPath{stored.length, stored.value};
  if (!StoreValue(label, &entry.common.label) || !StoreValue(&flagBytes, &entry.common.flags) ||
      !StoreValue(id, &entry.key.iD) || !StoreValue(&accessBytes, &entry.key.accessFlags) ||
      !StoreValue(&usageBytes, &entry.key.usage) || !StoreValue(&rulesBytes, &entry.common.accessControlRules) ||
      !StoreValue(&storedPath, &entry.value.path.path)) {
    ReleaseArea(areaFlags, owner, area, pin);
    return CKR_HOST_MEMORY;
  }
  entry.common.authId = owner;
  if (pinKind == kPinKindSecond) {
    entry.common.userConsent = DerUInt32{1, 1};
    keyFlags |= kObjectAlwaysAuthenticate;
  }
  if (hasReference) entry.key.keyReference = DerUInt32{key->keyId, 1};
  if (entry.kind == kPkcs15KeyRsa) entry.modulusLength = DerUInt32{key->modulusBits, 1};
  if (!(key->generatedPathSet && key->generatedPathLength) && !hasReference) {
    entry.value.path.index = DerUInt32{area.reference, 1};
    entry.value.path.length = DerUInt32{area.maxLength, 1};
  }
  entry.directory = directory;
  const Pkcs15KeyEntry previous = tables_->privateKeys[slot];
  tables_->privateKeys[slot] = entry;
  rv = WriteDirectoryWithRetries(kPkcs15PrivateKeys, flags, pinKind, &tables_->privateKeys[slot].directory, pin,
                                 true);
  if (rv != CKR_OK) {
    ReleaseArea(areaFlags, owner, area, pin);
    const u32 last = tables_->privateKeys[slot].directory;
    tables_->privateKeys[slot] = previous;
    TraceMessage("PKCS15 - Failed to update PrKDF (%u)", last);
    return rv;
  }
  key->objectFlags = keyFlags;
  const Pkcs15KeyEntry& written = tables_->privateKeys[slot];
  FillKeyPath(written.value, &written.key.keyReference, path);
  return CKR_OK;
}

CK_RV CProfilePKCS15::CreatePublicKey(CardKeyRecord* key, const ByteString* id, const ByteString* label,
                                      u32 flags, PinRef* pin, CardPath* path) {
  if (!key || !path) return CKR_ARGUMENTS_BAD;
  if (tablesMissing_ || !card_) return CKR_HOST_MEMORY;
  CreateScope scope{&dynamicArea_};
  if (key->keyType != kCardKeyRsa) {
    TraceMessage("PKCS15 - Unsupported key type");
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = LoadDirectories(Pkcs15KindBit(kPkcs15PrivateKeys) | Pkcs15KindBit(kPkcs15PublicKeys), pin);
  if (rv != CKR_OK) return rv;
  if (IsKeyIdInUse(id, false)) {
    TraceMessage("PKCS15 - Key id already in use");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const u8 pinKind = pin ? pin->kind : kPinKindUser;
  u32 directory = 0;
  rv = FindDirectoryFile(kPkcs15PublicKeys, flags, pinKind, &directory);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to locate a suitable PuKDF");
    return rv;
  }
  u32 pinIndex = 0;
  rv = FindPinObject(pinKind, &pinIndex);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to locate a suitable memory area");
    return rv;
  }
  const Pkcs15AuthObjectEntry& pinObject = tables_->authObjects[pinIndex];
  const DerValue owner = pinObject.authId;

  // A key the card keeps: the public key names it instead of holding a value.
  CardPath keyPath{};
  bool hasReference = key->keyId != 0;
  if (!hasReference) {
    for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
      const Pkcs15KeyEntry& privateKey = tables_->privateKeys[i];
      if (privateKey.kind != kPkcs15KeyRsa || !SameBytes(privateKey.key.iD, id)) continue;
      if (privateKey.key.keyReference.present) {
        CardPath reference{};
        FillKeyPath(privateKey.value, &privateKey.key.keyReference, &reference);
        std::unique_ptr<CardKeyRecord> read(new (std::nothrow) CardKeyRecord());
        if (read && card_->ReadPublicKey(&reference, read.get()) == CKR_OK) {
          key->keyId = static_cast<u8>(privateKey.key.keyReference.value);
          hasReference = true;
          if (privateKey.value.path.path.length)
            CardPathSet(&keyPath, privateKey.value.path.path.data, privateKey.value.path.path.length);
          SecureWipe(read.get(), sizeof *read);
        }
      }
      break;
    }
  }
  u32 keyFlags = flags;
  CardPath area{};
  bool allocated = false;
  if (hasReference) {
    CardPathCopy(&area, keyPath);
    area.reference = 0;
    area.maxLength = 0;
  } else {
    keyFlags = (keyFlags & kAccessMask) | kPkcs15FlagExtractable;
    const u32 room = 2 * std::max<u32>(key->modulus.length, 64) + 32;
    std::unique_ptr<u8[]> encoding(new (std::nothrow) u8[room]);
    if (!encoding) return CKR_HOST_MEMORY;
    u32 length = room;
    if (!key->modulus.length || !key->publicExponent.length || !EncodeRsaPublicKey(*key, encoding.get(), &length)) {
      TraceMessage("PKCS15 - Failed to encode public key");
      return CKR_FUNCTION_FAILED;
    }
    area.maxLength = length;
    rv = AllocateArea(0, keyFlags, owner, pin, &area);
    if (rv != CKR_OK) {
      TraceMessage("PKCS15 - Failed to locate a suitable memory area");
      return rv;
    }
    allocated = true;
    const ByteString data{length, encoding.get()};
    rv = WriteData(&area, &data, pin);
    if (rv != CKR_OK) {
      ReleaseArea(keyFlags, owner, area, pin);
      TraceMessage("PKCS15 - Failed to write public key");
      return rv;
    }
  }
  const u32 slot = FreeTableSlot(tables_->publicKeys, kPkcs15KeyDeleted);
  if (slot == kPkcs15TableEntries) {
    if (allocated) ReleaseArea(keyFlags, owner, area, pin);
    TraceMessage("PKCS15 - Internal limitation, can't handle more objects");
    return CKR_DEVICE_ERROR;
  }
  ApplySignaturePin(pinKind, &keyFlags);
  Pkcs15PublicKeyEntry entry{};
  entry.kind = kPkcs15KeyRsa;
  u8 flagByte = 0;
  const ByteString flagBytes{CommonFlagsByte(keyFlags, &flagByte), &flagByte};
  u8 accessByte[1] = {};
  DerValue accessBits{accessByte, 1};
  DerPkcs15SetAccessFlags(keyFlags, &accessBits);
  const ByteString accessBytes{accessByte[0] ? 1u : 0u, accessByte};
  u8 usage[2] = {};
  DerValue usageBits{usage, 2};
  DerPkcs15SetKeyUsage(keyFlags, &usageBits);
  usage[0] &= kPublicUsageMask;
  const ByteString usageBytes{usage[1] ? 2u : 1u, usage};
  u8 rules[kRulesRoom];
  u32 rulesLength = sizeof rules;
  ByteString rulesBytes{0, rules};
  if (pinObject.common.accessControlRules.length &&
      BuildAccessRules(kObjectClassPublicKey, owner, rules, &rulesLength) == CKR_OK)
    rulesBytes.length = rulesLength;
  const ByteString areaPath{area.length, area.value};
  if (!StoreValue(label, &entry.common.label) || !StoreValue(&flagBytes, &entry.common.flags) ||
      !StoreValue(id, &entry.key.iD) || !StoreValue(&accessBytes, &entry.key.accessFlags) ||
      !StoreValue(&usageBytes, &entry.key.usage) || !StoreValue(&rulesBytes, &entry.common.accessControlRules) ||
      !StoreValue(&areaPath, &entry.value.path.path)) {
    if (allocated) ReleaseArea(keyFlags, owner, area, pin);
    return CKR_HOST_MEMORY;
  }
  entry.common.authId = owner;
  if (pinKind == kPinKindSecond) entry.common.userConsent = DerUInt32{1, 1};
  const bool native = key->generate || hasReference;
  entry.key.nativePresent = 1;
  entry.key.native = native ? 1 : 0;
  if (hasReference) {
    entry.key.keyReference = DerUInt32{key->keyId, 1};
  } else {
    entry.value.path.index = DerUInt32{area.reference, 1};
    entry.value.path.length = DerUInt32{area.maxLength, 1};
  }
  entry.modulusLength = DerUInt32{key->modulusBits ? key->modulusBits : 8 * key->modulus.length, 1};
  entry.directory = directory;
  const Pkcs15PublicKeyEntry previous = tables_->publicKeys[slot];
  tables_->publicKeys[slot] = entry;
  rv = WriteDirectoryWithRetries(kPkcs15PublicKeys, flags, pinKind, &tables_->publicKeys[slot].directory, pin,
                                 true);
  if (rv != CKR_OK) {
    if (allocated) ReleaseArea(keyFlags, owner, area, pin);
    const u32 last = tables_->publicKeys[slot].directory;
    tables_->publicKeys[slot] = previous;
    TraceMessage("PKCS15 - Failed to update PuKDF (%u)", last);
    return rv;
  }
  const Pkcs15PublicKeyEntry& written = tables_->publicKeys[slot];
  FillKeyPath(written.value, &written.key.keyReference, path);
  return CKR_OK;
}

CK_RV CProfilePKCS15::GenerateKeyPair(CardKeyRecord* key, const ByteString* id, const ByteString* publicLabel,
                                      const ByteString* privateLabel, u32 publicFlags, u32 privateFlags,
                                      PinRef* pin, CardPath* publicPath, CardPath* privatePath) {
  if (!key || !publicPath || !privatePath) return CKR_ARGUMENTS_BAD;
  key->generate = 1;
  CK_RV rv = CreatePrivateKey(key, id, privateLabel, privateFlags | kObjectLocal, pin, privatePath);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to generate private key");
    return rv;
  }
  rv = CreatePublicKey(key, id, publicLabel, publicFlags, pin, publicPath);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to create public key");
    CardPathCopy(publicPath, *privatePath);
  }
  return CKR_OK;
}
