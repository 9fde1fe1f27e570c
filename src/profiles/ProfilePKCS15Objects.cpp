#include <cstring>

#include "cards/Card.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfilePKCS15.h"

namespace {

constexpr const char* kPkcs15Section = "SmartCard PKCS15";
constexpr CK_RV kEnd = CKR_DEVICE_ERROR;
constexpr u32 kKeyTypeRsa = 0;  // CKK_RSA
constexpr u32 kKeyTypeEc = 3;   // CKK_EC
constexpr u32 kCertificateX509 = 0;
constexpr u32 kSecretKeyTypes[] = {0, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
constexpr u32 kCookieTableMask = 0xF0000000;
constexpr u32 kCookieIndexMask = 0x0FFFFFFF;
constexpr u32 kCookieTrusted = 0x00000000;
constexpr u32 kCookieUseful = 0x40000000;
constexpr u32 kCookieOwn = 0x80000000;
constexpr u32 kFlagsTrusted = 0x800FF;
constexpr u32 kFlagsUpdateCount = 0x1200FF;
constexpr u32 kDataTypeBase = 0x80000000;

const char kVemox[] = "Vemox";
const char kUpdateCount[] = "UpdateCount";
const char kApplicationPkcs15[] = "PKCS #15";
const char kApplicationIso[] = "ISO/IEC 7816-15";

ByteString Text(const char* text) {
  return ByteString{static_cast<u32>(std::strlen(text)), reinterpret_cast<u8*>(const_cast<char*>(text))};
}

ByteString View(const DerValue& value) { return ByteString{value.length, const_cast<u8*>(value.data)}; }

bool ByPath(const Pkcs15ObjectValue& value) { return value.valueForm == 0 && value.referenceForm == 0; }

bool SameBytes(const DerValue& a, const DerValue& b) {
  return a.length == b.length && (!a.length || std::memcmp(a.data, b.data, a.length) == 0);
}

u32 CommonFlags(const Pkcs15CommonObject& common) {
  u32 flags = 0;
  DerPkcs15GetObjectFlags(common.flags, &flags);
  return flags;
}

template <typename Entry>
u32 KeyFlags(const Entry& entry) {
  u32 flags = CommonFlags(entry.common);
  DerPkcs15GetAccessFlags(entry.key.accessFlags, &flags);
  DerPkcs15GetKeyUsage(entry.key.usage, &flags);
  return flags;
}

}  // namespace

void CProfilePKCS15::FillKeyPath(const Pkcs15ObjectValue& value, const DerUInt32* keyReference,
                                 CardPath* path) {
  *path = CardPath{};
  if (!CardPathSet(path, value.path.path.data, value.path.path.length)) CardPathSet(path, nullptr, 0);
  if (keyReference && keyReference->present) {
    path->reference = keyReference->value;
    path->maxLength = 0;
    return;
  }
  path->reference = value.path.index.present ? value.path.index.value : 0;
  path->maxLength = value.path.length.present ? value.path.length.value : 0;
}

bool CProfilePKCS15::IsUserConsentIgnored(u8 slot) {
  char text[8] = {};
  return GetSettingText(kPkcs15Section, "IgnoreUserConsent", slot, text, sizeof text) &&
         StrCompareNoCase(text, "true") == 0;
}

CK_RV CProfilePKCS15::FindPrivateKeyById(const DerValue& id, u32* index) {
  if (!index || tablesMissing_) return CKR_ARGUMENTS_BAD;
  for (u32 i = 0; i < kPkcs15TableEntries; ++i) {
    const Pkcs15KeyEntry& key = tables_->privateKeys[i];
    if ((key.kind == kPkcs15KeyRsa || key.kind == kPkcs15KeyEc) && SameBytes(key.key.iD, id)) {
      *index = i;
      return CKR_OK;
    }
  }
  TraceMessage("PKCS15 - Failed to locate private key object");
  return CKR_DEVICE_ERROR;
}

CK_RV CProfilePKCS15::GetPrivateKeyPinSlot(const DerValue& id, u8* slot) {
  u32 index = 0;
  if (FindPrivateKeyById(id, &index) != CKR_OK) return CKR_FUNCTION_FAILED;
  const Pkcs15KeyEntry& key = tables_->privateKeys[index];
  return GetPinSlotForAuthId(key.common.authId, slot, &key.common.accessControlRules);
}

CK_RV CProfilePKCS15::NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef* pin) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (tablesMissing_) return CKR_HOST_MEMORY;
  LoadDirectories(Pkcs15KindBit(kPkcs15PrivateKeys), pin);
  for (u32 i = *cursor; i < kPkcs15TableEntries; ++i) {
    const Pkcs15KeyEntry& key = tables_->privateKeys[i];
    if (key.kind == 0) break;
    if ((key.kind != kPkcs15KeyRsa && key.kind != kPkcs15KeyEc) || !ByPath(key.value)) continue;
    *cursor = i + 1;
    *entry = ProfileObjectEntry{};
    entry->type = key.kind == kPkcs15KeyRsa ? kKeyTypeRsa : kKeyTypeEc;
    entry->id = View(key.key.iD);
    entry->label = View(key.common.label);
    FillKeyPath(key.value, &key.key.keyReference, &entry->path);
    u32 flags = KeyFlags(key);
    u8 slot = 0;
    GetPinSlotForAuthId(key.common.authId, &slot, &key.common.accessControlRules);
    if (key.common.userConsent.present && key.common.userConsent.value && !IsUserConsentIgnored(slot))
      flags |= kObjectAlwaysAuthenticate;
    flags |= u32{slot} | u32{slot} << kObjectGuardShift;
    if (!key.value.path.path.length) flags |= kObjectCardKey;
    entry->flags = flags;
    return CKR_OK;
  }
  *cursor = kPkcs15TableEntries;
  return kEnd;
}

CK_RV CProfilePKCS15::NextPublicKey(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (tablesMissing_) return CKR_HOST_MEMORY;
  LoadDirectories(Pkcs15KindBit(kPkcs15PrivateKeys), nullptr);
  LoadDirectories(Pkcs15KindBit(kPkcs15PublicKeys), nullptr);
  if (tables_->publicKeys[0].kind == 0) return NextDerivedPublicKey(cursor, entry);
  for (u32 i = *cursor; i < kPkcs15TableEntries; ++i) {
    const Pkcs15PublicKeyEntry& key = tables_->publicKeys[i];
    if (key.kind == 0) break;
    if ((key.kind != kPkcs15KeyRsa && key.kind != kPkcs15KeyEc) || !ByPath(key.value)) continue;
    *cursor = i + 1;
    *entry = ProfileObjectEntry{};
    entry->type = key.kind == kPkcs15KeyRsa ? kKeyTypeRsa : kKeyTypeEc;
    entry->id = View(key.key.iD);
    entry->label = View(key.common.label);
    FillKeyPath(key.value, &key.key.keyReference, &entry->path);
    u32 flags = KeyFlags(key);
    u8 own = 0;
    GetPinSlotForAuthId(key.common.authId, &own, &key.common.accessControlRules);
    u8 shown = 0;
    u32 index = 0;
    if (FindPrivateKeyById(key.key.iD, &index) == CKR_OK) {
      GetPrivateKeyPinSlot(key.key.iD, &shown);
    } else {
      shown = kObjectSlotMask;
    }
    flags |= u32{shown} | u32{own} << kObjectGuardShift;
    // A public key that its issuer keeps in a file (native FALSE, or no
    // access flags at all) is read from there, not from the card's key.
    if (key.value.path.path.length && ((key.key.nativePresent && !key.key.native) || !key.key.accessFlags.data))
      flags &= ~kObjectCardKey;
    if (!key.value.path.path.length) flags |= kObjectCardKey;
    entry->flags = flags;
    return CKR_OK;
  }
  *cursor = kPkcs15TableEntries;
  return kEnd;
}

CK_RV CProfilePKCS15::NextDerivedPublicKey(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (tablesMissing_) return CKR_HOST_MEMORY;
  LoadDirectories(Pkcs15KindBit(kPkcs15Certificates), nullptr);
  LoadDirectories(Pkcs15KindBit(kPkcs15PrivateKeys), nullptr);
  LoadDirectories(Pkcs15KindBit(kPkcs15PublicKeys), nullptr);
  for (u32 i = *cursor; i < kPkcs15TableEntries; ++i) {
    const Pkcs15KeyEntry& key = tables_->privateKeys[i];
    if (key.kind == 0) break;
    if (key.kind != kPkcs15KeyRsa || !ByPath(key.value)) continue;
    for (u32 c = 0; c < kPkcs15TableEntries; ++c) {
      const Pkcs15CertificateEntry& certificate = tables_->certificates[c];
      if (certificate.kind == 0) break;
      if (certificate.kind != kPkcs15CertificateX509 || !ByPath(certificate.value) ||
          !SameBytes(certificate.iD, key.key.iD))
        continue;
      FillCertificate(certificate, kCookieOwn, entry);
      // The public key comes out of the certificate, which is not changed.
      entry->type = kKeyTypeRsa;
      entry->flags &= ~kObjectModifiable;
      *cursor = i + 1;
      return CKR_OK;
    }
    u32 inner = i;
    const CK_RV rv = NextPrivateKey(&inner, entry, nullptr);
    if (rv != CKR_OK) break;
    // Read from the key's file or the card: neither private nor changeable.
    entry->flags &= ~(kObjectPrivate | kObjectModifiable);
    *cursor = i + 1;
    return CKR_OK;
  }
  *cursor = kPkcs15TableEntries;
  return kEnd;
}

CK_RV CProfilePKCS15::NextSecretKey(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (tablesMissing_) return CKR_HOST_MEMORY;
  LoadDirectories(Pkcs15KindBit(kPkcs15SecretKeys), nullptr);
  for (u32 i = *cursor; i < kPkcs15TableEntries; ++i) {
    const Pkcs15SecretKeyEntry& key = tables_->secretKeys[i];
    if (key.kind == 0) break;
    if (key.kind >= kPkcs15SecretKeyFailed || !ByPath(key.value)) continue;
    *cursor = i + 1;
    *entry = ProfileObjectEntry{};
    entry->type = kSecretKeyTypes[key.kind];
    entry->id = View(key.key.iD);
    entry->label = View(key.common.label);
    FillKeyPath(key.value, nullptr, &entry->path);
    u8 slot = 0;
    GetPinSlotForAuthId(key.common.authId, &slot, &key.common.accessControlRules);
    entry->flags = KeyFlags(key) | u32{slot} | u32{slot} << kObjectGuardShift;
    return CKR_OK;
  }
  *cursor = kPkcs15TableEntries;
  return kEnd;
}

void CProfilePKCS15::FillCertificate(const Pkcs15CertificateEntry& certificate, u32 table,
                                     ProfileObjectEntry* entry) {
  *entry = ProfileObjectEntry{};
  entry->type = kCertificateX509;
  entry->id = View(certificate.iD);
  entry->label = View(certificate.common.label);
  FillKeyPath(certificate.value, nullptr, &entry->path);
  u32 flags = CommonFlags(certificate.common);
  if (table == kCookieTrusted) {
    entry->flags = flags | kFlagsTrusted;
    return;
  }
  u8 own = 0;
  GetPinSlotForAuthId(certificate.common.authId, &own, &certificate.common.accessControlRules);
  u8 shown = 0;
  u32 index = 0;
  if (FindPrivateKeyById(certificate.iD, &index) == CKR_OK) {
    GetPrivateKeyPinSlot(certificate.iD, &shown);
  } else {
    shown = table == kCookieUseful ? static_cast<u8>(kObjectSlotMask) : own;
  }
  entry->flags = flags | u32{shown} | u32{own} << kObjectGuardShift;
}

CK_RV CProfilePKCS15::NextCertificate(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (tablesMissing_) return CKR_HOST_MEMORY;
  u32 table = *cursor & kCookieTableMask;
  u32 from = *cursor & kCookieIndexMask;
  while (true) {
    const Pkcs15CertificateEntry* entries = nullptr;
    if (table == kCookieTrusted) {
      LoadDirectories(Pkcs15KindBit(kPkcs15TrustedCertificates), nullptr);
      entries = tables_->trustedCertificates;
    } else if (table == kCookieUseful) {
      LoadDirectories(Pkcs15KindBit(kPkcs15UsefulCertificates), nullptr);
      entries = tables_->usefulCertificates;
    } else if (table == kCookieOwn) {
      LoadDirectories(Pkcs15KindBit(kPkcs15PrivateKeys), nullptr);
      LoadDirectories(Pkcs15KindBit(kPkcs15Certificates), nullptr);
      entries = tables_->certificates;
    } else {
      return kEnd;
    }
    for (u32 i = from; i < kPkcs15TableEntries; ++i) {
      const Pkcs15CertificateEntry& certificate = entries[i];
      if (certificate.kind == 0) break;
      if (certificate.kind != kPkcs15CertificateX509 || !ByPath(certificate.value)) continue;
      FillCertificate(certificate, table, entry);
      *cursor = table | (i + 1);
      return CKR_OK;
    }
    if (table == kCookieOwn) {
      *cursor = kCookieOwn | kPkcs15TableEntries;
      return kEnd;
    }
    table = table == kCookieTrusted ? kCookieUseful : kCookieOwn;
    from = 0;
  }
}

CK_RV CProfilePKCS15::NextDataObject(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  *entry = ProfileObjectEntry{};
  CardPath mark{};
  const bool marked = GetCardUpdateMark(&mark);
  const u32 synthetic = marked ? 4 : 3;
  const u32 c = *cursor;
  if (c < synthetic) {
    entry->type = kDataTypePlain;
    entry->application = Text(profileId_ == kProfileIdIso7816_15 ? kApplicationIso : kApplicationPkcs15);
    switch (c) {
      case 0:
        entry->label = Text("TokenSerialNumber");
        MakeTag3(&entry->path, kTagSerialNumber);
        entry->path.maxLength = 32;
        entry->flags = 0x200FF;
        break;
      case 1:
        entry->label = Text("ATR");
        MakeTag3(&entry->path, kTagAtr);
        entry->path.maxLength = 64;
        entry->flags = 0xFF;
        break;
      case 2:
        entry->label = Text("TokenLabel");
        entry->application = Text(kVemox);
        MakeTag3(&entry->path, kTagPinLabel);
        entry->path.maxLength = 256;
        entry->flags = 0x5200FF;
        break;
      default:
        entry->label = Text(kUpdateCount);
        entry->application = Text(kVemox);
        CardPathCopy(&entry->path, mark);
        entry->flags = kFlagsUpdateCount;
        break;
    }
    *cursor = c + 1;
    return CKR_OK;
  }
  u32 stored = c - synthetic;
  const CK_RV rv = NextStoredDataObject(&stored, entry, nullptr);
  *cursor = stored + synthetic;
  return rv;
}

CK_RV CProfilePKCS15::NextStoredDataObject(u32* cursor, ProfileObjectEntry* entry, PinRef* pin) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (tablesMissing_) return CKR_HOST_MEMORY;
  LoadDirectories(Pkcs15KindBit(kPkcs15DataObjects), pin);
  for (u32 i = *cursor; i < kPkcs15TableEntries; ++i) {
    const Pkcs15DataObjectEntry& data = tables_->dataObjects[i];
    if (data.kind == kPkcs15DataNone) {
      *cursor = i;
      return kEnd;
    }
    if (data.kind > kPkcs15DataOid || !ByPath(data.value)) continue;
    *cursor = i + 1;
    *entry = ProfileObjectEntry{};
    entry->type = kDataTypeBase + data.kind;
    entry->label = View(data.common.label);
    entry->application = View(data.applicationName);
    entry->objectId = ByteString{data.applicationOID.der ? data.applicationOID.length : 0,
                                 const_cast<u8*>(data.applicationOID.der)};
    FillKeyPath(data.value, nullptr, &entry->path);
    if (data.kind == kPkcs15DataOpaque && IsUpdateCounterObject(entry->application, entry->label)) {
      entry->flags = kFlagsUpdateCount;
      return CKR_OK;
    }
    u8 slot = 0x01;
    const CK_RV rv = GetPinSlotForAuthId(data.common.authId, &slot, &data.common.accessControlRules);
    if (rv != CKR_OK) slot = 0x01;
    u32 flags = CommonFlags(data.common) | u32{slot} | u32{slot} << kObjectGuardShift;
    if (slot == kPinKindOfficer) flags |= kObjectSlotMask;
    entry->flags = flags;
    return rv;
  }
  *cursor = kPkcs15TableEntries;
  return kEnd;
}

bool CProfilePKCS15::IsUpdateCounterObject(const ByteString& application, const ByteString& label) {
  return application.length == sizeof kVemox - 1 && application.value &&
         std::memcmp(application.value, kVemox, application.length) == 0 &&
         label.length == sizeof kUpdateCount - 1 && label.value &&
         std::memcmp(label.value, kUpdateCount, label.length) == 0;
}
