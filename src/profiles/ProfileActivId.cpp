#include "profiles/ProfileActivId.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cards/CardActivId.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/DerKeyPair.h"
#include "profiles/CardCache.h"
#include "system/OsTime.h"

namespace {

constexpr u32 kPinSettingsRead = 64;
constexpr u32 kPinSettingsMinimum = 47;
constexpr u32 kPkiSettingsRead = 96;
constexpr u32 kPkiSettingsMinimum = 48;
constexpr u32 kContainerRead = 16384;
constexpr u32 kCounterBytes = 12;
constexpr u32 kAdminKeyLength = 16;

constexpr u32 kKeyFlags = 0x3C170001;
constexpr u32 kPublicFlagsFromCard = 0x3C160001;
constexpr u32 kPublicFlags = 0x3C120001;
constexpr u32 kCertificateFlags = 0x20001;
constexpr u32 kUserPinFlags = 0x10031;
constexpr u32 kKeyPinFlags = 0x99;
constexpr u32 kUsageDecrypt = 0x01;
constexpr u32 kUsageSign = 0x02;

const u8 kCapabilityContainer[] = {0xA0, 0x00, 0x00, 0x01, 0x16, 0xDB, 0x00};
const u8 kPinApplet[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x03, 0x00};
const u8 kCounterContainer[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0x82};
const u8 kPkiAppletPrefix[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x01};
const u8 kEmptyCounter[kCounterBytes] = {0x02, 0x04, 0, 0, 0, 0, 0x02, 0x04, 0, 0, 0, 0};
const char kDefaultInitUserPin[] = "73914620";

u32 Le16(const u8* p) { return u32{p[0]} | (u32{p[1]} << 8); }
u32 Be32(const u8* p) { return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | p[3]; }
void PutBe32(u8* p, u32 value) {
  p[0] = static_cast<u8>(value >> 24);
  p[1] = static_cast<u8>(value >> 16);
  p[2] = static_cast<u8>(value >> 8);
  p[3] = static_cast<u8>(value);
}

void SetPath(CardPath* path, const u8* bytes, u32 length, u32 reference) {
  std::memset(path, 0, sizeof *path);
  CardPathSet(path, bytes, length);
  path->reference = reference;
}

bool SameBytes(const u8* a, u32 aLength, const u8* b, u32 bLength) {
  return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

}  // namespace

void ActivIdInitUserPin(CCard* card, u8 pin[kPinValueSize], u32* length) {
  char text[kPinValueSize + 2] = {};
  const char* chosen = kDefaultInitUserPin;
  if (card && card->GetSettingText("SmartCard", "ActivIdInitUserPin", 0, text, sizeof text) && text[0] &&
      std::strlen(text) <= kPinValueSize) {
    chosen = text;
  }
  const u32 n = static_cast<u32>(std::strlen(chosen));
  std::memset(pin, 0, kPinValueSize);
  std::memcpy(pin, chosen, n);
  *length = n;
  SecureWipe(text, sizeof text);
}

CProfile* CProfileActivId::Create(CCard* card, CCardCache* cache) {
  if (!card || !card->IsType(kCardTypeActivId)) return nullptr;
  CCardActivId* activId = dynamic_cast<CCardActivId*>(card);
  // A card of the type that is not of the family cannot be driven as one.
  if (!activId) return new (std::nothrow) CProfile(card, cache);
  const u8 generation =
      card->SelectApplication(kCapabilityContainer, sizeof kCapabilityContainer, nullptr) == CKR_OK ? 2 : 1;
  return new (std::nothrow) CProfileActivId(activId, cache, generation);
}

CProfileActivId::CProfileActivId(CCardActivId* card, CCardCache* cache, u8 generation)
    : CProfile(card, cache), activId_(card), generation_(generation) {
  profileId_ = kProfileIdActivId;
  versionMajor_ = generation;
  versionMinor_ = 0;
}

CProfileActivId::~CProfileActivId() { ClearCardState(); }

void CProfileActivId::ClearCardState() {
  for (ActivIdContainerCacheEntry& entry : cacheEntries_) {
    entry.tags.Erase();
    entry.values.Erase();
    entry.aidLength = 0;
    entry.loaded = false;
  }
  for (u32 i = 0; i < kActivIdKeyContainers; ++i) {
    containers_[i] = ActivIdKeyContainer{};
    certificateValues_[i].Erase();
    publicKeyValues_[i].Erase();
  }
  for (CBuffer& value : dataValues_) value.Erase();
  keysLoaded_ = false;
  dataLoaded_ = false;
  objectCounter_ = kActivIdCounterUnread;
  pinCounter_ = kActivIdCounterUnread;
}

CK_RV CProfileActivId::Initialize() {
  const CK_RV rv = CProfile::Initialize();
  if (rv != CKR_OK) {
    TraceMessage("ProfileActivId - Generic initialize failed");
    return rv;
  }
  Reload();
  IsUpdateCounterChanged(false);
  return CKR_OK;
}

void CProfileActivId::Reload() { ClearCardState(); }

// ---- texts ----

CK_RV CProfileActivId::GetPinLabel(u8, char* buffer, u32 length, bool) {
  if (!buffer || !length) return CKR_ARGUMENTS_BAD;
  static const char kLong[] = "ActivIdentity ActivCard";
  static const char kShort[] = "ActivCard";
  std::memset(buffer, ' ', length);
  if (length > sizeof kLong - 1) {
    std::memcpy(buffer, kLong, sizeof kLong - 1);
  } else {
    std::memcpy(buffer, kShort, std::min<u32>(length, sizeof kShort - 1));
  }
  return CKR_OK;
}

CK_RV CProfileActivId::GetManufacturer(char* field, u32 length) {
  if (!field || !length) return CKR_ARGUMENTS_BAD;
  static const char kName[] = "ActivIdentity";
  std::memset(field, ' ', length);
  std::memcpy(field, kName, std::min<u32>(length, sizeof kName - 1));
  return CKR_OK;
}

CK_RV CProfileActivId::GetSerialNumber(char* text, u32* length) {
  if (!text || !length || *length == 0) return CKR_ARGUMENTS_BAD;
  if (!identity_.GetLength()) {
    char serial[64];
    u32 n = sizeof serial;
    const CK_RV rv = card_->GetSerialNumber(serial, &n);
    if (rv != CKR_OK) return rv;
    if (!n || identity_.SetData(serial, n) != CKR_OK) return CKR_FUNCTION_FAILED;
  }
  const u32 n = identity_.GetLength();
  const u8* serial = identity_.GetData();
  // A short field keeps the last characters, which differ from card to card.
  if (*length < n) {
    std::memcpy(text, serial + (n - *length), *length);
  } else {
    std::memcpy(text, serial, n);
    *length = n;
  }
  return CKR_OK;
}

// ---- update counters ----

bool CProfileActivId::ReadCounterObject(u8 counter[kCounterBytes]) {
  CardPath path;
  SetPath(&path, kCounterContainer, sizeof kCounterContainer, kActivIdCounterTag);
  u8 bytes[kCounterBytes] = {};
  ByteString out{sizeof bytes, bytes};
  PinRef none{};
  if (card_->ReadFile(&path, &out, &none, 0) != CKR_OK || out.length < kCounterBytes) return false;
  if (bytes[0] != 0x02 || bytes[1] != 0x04 || bytes[6] != 0x02 || bytes[7] != 0x04) return false;
  std::memcpy(counter, bytes, kCounterBytes);
  return true;
}

u32 CProfileActivId::ReadUpdateCounter(u32 kind) {
  u32& cached = kind ? objectCounter_ : pinCounter_;
  if (cached != kActivIdCounterUnread) return cached;
  u8 counter[kCounterBytes];
  u32 value = 0;
  if (ReadCounterObject(counter)) value = Be32(counter + (kind ? 2 : 8));
  cached = value;
  return value;
}

u32 CProfileActivId::UpdateCounter(PinRef* pin, bool objectChange) {
  const u32 now = static_cast<u32>(OsGetTime(nullptr));
  u8 counter[kCounterBytes];
  if (!ReadCounterObject(counter)) std::memcpy(counter, kEmptyCounter, sizeof counter);
  PutBe32(counter + (objectChange ? 2 : 8), now);
  CardPath path;
  SetPath(&path, kCounterContainer, sizeof kCounterContainer, kActivIdCounterTag);
  const ByteString data{sizeof counter, counter};
  PinRef none{};
  const char* which = objectChange ? "object" : "pin";
  if (card_->WriteFile(&path, &data, pin ? pin : &none) == CKR_OK) {
    TraceMessage("ProfileActivId - Update %s counter modified (%u)", which, now);
  } else {
    TraceMessage("ProfileActivId - Update %s counter failed", which);
  }
  if (cache_) cache_->StoreUpdateCounter(identity_, 0);
  keysLoaded_ = false;
  LoadKeyContainers();
  return now;
}

bool CProfileActivId::IsUpdateCounterChanged(bool) {
  const u32 counter = ReadUpdateCounter(1);
  if (counter) return cache_ && cache_->SetUpdateCounter(identity_, counter);
  // A card without the object: it is made now, and what was remembered of
  // the card can no longer be trusted.
  if (cache_) cache_->SetUpdateCounter(identity_, 1);
  PinRef none{};
  FormatPinRecord(&none, true);
  return true;
}

// ---- PINs ----

CK_RV CProfileActivId::GetPinInfo(u8 kind, PinInfo* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  if (kind != kPinKindUser && kind != (kPinKindUser | kPinKindUnblock) && kind != kPinKindOfficer) {
    return CKR_FUNCTION_FAILED;
  }
  if (!LoadKeyContainers()) return CKR_FUNCTION_FAILED;
  info->path = ByteString{pinAppletAidLength_, pinAppletAid_};
  if (kind == kPinKindUser) {
    info->minLength = pinMinLength_;
    info->maxLength = std::min<u8>(pinMaxLength_, 64);
    info->storedLength = pinStoredLength_;
    info->padChar = 0xFF;
    info->flags = kUserPinFlags;
    PinRef pin{};
    pin.kind = kind;
    pin.reference = kind;
    const u32 tries = card_->GetPinTries(&pin, false);
    if (tries == 0) {
      info->flags |= kPinFlagNoTryLeft;
    } else if (tries == 1) {
      info->flags |= kPinFlagOneTryLeft;
    } else if (tries == 2) {
      info->flags |= kPinFlagTwoTriesLeft;
    }
    return CKR_OK;
  }
  info->minLength = kAdminKeyLength;
  info->maxLength = kAdminKeyLength;
  info->storedLength = kAdminKeyLength;
  info->padChar = 0x00;
  info->flags = kKeyPinFlags;
  return CKR_OK;
}

CK_RV CProfileActivId::GetPinReference(PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  pin->reference = pin->kind;
  return CKR_OK;
}

// ---- settings records ----

bool CProfileActivId::ReadPinSettings() {
  CardPath path;
  SetPath(&path, kPinApplet, sizeof kPinApplet, 0);
  u8 bytes[kPinSettingsRead] = {};
  ByteString out{sizeof bytes, bytes};
  if (ReadData(&path, &out, nullptr, 0) != CKR_OK || out.length < kPinSettingsMinimum) {
    TraceMessage("ProfileActivId - Bad PIN settings data");
    return false;
  }
  pinMinLength_ = bytes[5];
  pinMaxLength_ = bytes[6];
  pinStoredLength_ = bytes[19];
  std::memcpy(pinAppletAid_, kPinApplet, sizeof kPinApplet);
  pinAppletAidLength_ = sizeof kPinApplet;
  versionMajor_ = bytes[1];
  versionMinor_ = static_cast<u8>(bytes[2] * 10 + bytes[3] % 10);
  card_->SetVersion(versionMajor_, versionMinor_);
  TraceMessage("ProfileActivId - Framework v%X.%X.%X, Applet v%u", bytes[1], bytes[2], bytes[3], bytes[4]);
  return true;
}

bool CProfileActivId::ReadPkiSettings(u32 instance) {
  if (instance >= kActivIdKeyContainers) return false;
  u8 aid[7];
  std::memcpy(aid, kPkiAppletPrefix, sizeof kPkiAppletPrefix);
  aid[6] = static_cast<u8>(instance);
  CardPath path;
  SetPath(&path, aid, sizeof aid, 0);
  u8 bytes[kPkiSettingsRead] = {};
  ByteString out{sizeof bytes, bytes};
  if (ReadData(&path, &out, nullptr, 0) != CKR_OK) return false;
  if (out.length < kPkiSettingsMinimum) {
    TraceMessage("ProfileActivId - Bad PKI settings data");
    return false;
  }
  ActivIdKeyContainer& container = containers_[instance];
  container = ActivIdKeyContainer{};
  container.loaded = true;
  std::memcpy(container.keyPath, aid, sizeof aid);
  container.keyPathLength = sizeof aid;
  container.keyBits = bytes[28] == 0x01 ? 2048 : bytes[28] == 0x80 ? 1024 : 0;
  // The record's own length byte may claim more than it holds.
  const u32 aidLength = std::min<u32>({bytes[29], kActivIdAidRoom, out.length - 30});
  std::memcpy(container.certificateAid, bytes + 30, aidLength);
  container.certificateAidLength = aidLength;
  container.keyPresent = bytes[46] == 0x01;
  container.containerByte = bytes[47];
  return true;
}

// ---- key containers ----

bool CProfileActivId::LoadKeyContainers() {
  if (generation_ == 1) return LoadKeyContainersV1();
  if (generation_ == 2) return LoadKeyContainersV2();
  return false;
}

bool CProfileActivId::LoadKeyContainersV2() {
  TraceMessage("ProfileActivId - Only version 1 supported");
  return false;
}

ActivIdContainerCacheEntry* CProfileActivId::FindCacheEntry(const u8* aid, u32 aidLength) {
  if (!aidLength) return nullptr;
  for (ActivIdContainerCacheEntry& entry : cacheEntries_) {
    if (SameBytes(entry.aid, entry.aidLength, aid, aidLength)) return &entry;
  }
  return nullptr;
}

bool CProfileActivId::LoadKeyContainersV1() {
  if (keysLoaded_) return true;
  ClearCardState();
  if (ReadPinSettings()) {
    for (u32 n = 0; n < kActivIdKeyContainers; ++n) {
      if (!ReadPkiSettings(n)) break;
    }
  }
  for (u32 n = 0; n < kActivIdKeyContainers; ++n) {
    ActivIdKeyContainer& container = containers_[n];
    if (!container.loaded) continue;
    ActivIdContainerCacheEntry* entry =
        FindCacheEntry(container.certificateAid, container.certificateAidLength);
    if (!entry && container.certificateAidLength) {
      for (ActivIdContainerCacheEntry& free : cacheEntries_) {
        if (free.aidLength) continue;
        std::memcpy(free.aid, container.certificateAid, container.certificateAidLength);
        free.aidLength = container.certificateAidLength;
        entry = &free;
        break;
      }
    }
    if (!entry) continue;
    if (container.keyPresent && !entry->loaded) {
      CardPath path;
      SetPath(&path, entry->aid, entry->aidLength, 0);
      if (ReadContainerBuffers(&path, nullptr, &entry->tags, &entry->values)) entry->loaded = true;
    }
    if (!container.keyPresent || !entry->tags.GetLength()) continue;
    CBuffer value;
    if (activId_->GetContainerTagValue(container.containerByte, kActivIdKindKeyInfo, container.keyBits,
                                       entry->tags, entry->values, &value)) {
      const u32 n = std::min<u32>(value.GetLength(), kActivIdKeyInfoRoom);
      std::memcpy(container.keyInfo, value.GetData(), n);
      container.keyInfoLength = n;
    }
    container.certificatePresent = activId_->HasContainerTag(container.containerByte, kActivIdKindCertificate,
                                                             container.keyBits, entry->tags);
    container.publicKeyPresent = activId_->HasContainerTag(container.containerByte, kActivIdKindPublicKey,
                                                           container.keyBits, entry->tags);
  }
  if (TraceIsMessageOn()) {
    for (u32 n = 0; n < kActivIdKeyContainers; ++n) {
      const ActivIdKeyContainer& container = containers_[n];
      if (!container.loaded) continue;
      char hex[2 * kActivIdAidRoom + 1] = {};
      static const char kHex[] = "0123456789ABCDEF";
      for (u32 i = 0; i < container.certificateAidLength; ++i) {
        hex[2 * i] = kHex[container.certificateAid[i] >> 4];
        hex[2 * i + 1] = kHex[container.certificateAid[i] & 0x0F];
      }
      TraceMessage("ProfileActivId - PKI #%u key %s (%u bits) certificate %s %s %.2u", n + 1,
                   container.keyPresent ? "active" : "unused", container.keyBits,
                   container.certificatePresent ? "active" : "unused", hex, container.containerByte);
    }
  }
  keysLoaded_ = true;
  return true;
}

bool CProfileActivId::ReadContainerBuffers(const CardPath* container, PinRef* pin, CBuffer* tags,
                                           CBuffer* values) {
  if (!container || !tags || !values) return false;
  tags->Clear();
  values->Clear();
  CBuffer room;
  if (room.Reset(kContainerRead) != CKR_OK || room.SetLength(kContainerRead) != CKR_OK) return false;
  CardPath path;
  SetPath(&path, container->value, container->length, 0);
  ByteString out{kContainerRead, room.GetData()};
  if (ReadData(&path, &out, pin, 0) != CKR_OK || out.length <= 3) return false;
  const u8* bytes = room.GetData();
  const u32 tagLength = Le16(bytes) + 2;
  if (tagLength + 2 > out.length) return false;
  const u32 valueLength = Le16(bytes + tagLength) + 2;
  if (tagLength + valueLength > out.length || tags->SetData(bytes, tagLength) != CKR_OK ||
      values->SetData(bytes + tagLength, valueLength) != CKR_OK) {
    tags->Clear();
    values->Clear();
    return false;
  }
  return true;
}

bool CProfileActivId::WriteContainerBuffers(const CardPath* container, const CBuffer& tags,
                                            const CBuffer& values, PinRef* pin) {
  if (!container) return false;
  CBuffer image;
  if (image.Assign(tags) != CKR_OK || image.AppendCopy(values) != CKR_OK) return false;
  CardPath path;
  SetPath(&path, container->value, container->length, 0);
  const ByteString data{image.GetLength(), image.GetData()};
  return WriteData(&path, &data, pin) == CKR_OK;
}

bool CProfileActivId::SetTagValue(CBuffer* tags, CBuffer* values, u32 tag, const u8* value, u32 length) {
  if (!tags || !values) return false;
  if (activId_->HasTag(tag, *tags) && activId_->RemoveTag(tag, tags, values) != CKR_OK) return false;
  if (length && activId_->AppendTag(tag, value, length, tags, values) != CKR_OK) return false;
  // Buffers that do not add up would be written back with the value
  // where no reader finds it.
  CBuffer found;
  if (!length) return !activId_->GetTagValue(tag, *tags, *values, &found) && !activId_->HasTag(tag, *tags);
  return activId_->GetTagValue(tag, *tags, *values, &found) && found.GetLength() == length &&
         std::memcmp(found.GetData(), value, length) == 0;
}

bool CProfileActivId::RemoveContainerTags(CBuffer* tags, CBuffer* values, u8 containerByte) {
  u32 index = 0;
  u32 tag = 0;
  while (activId_->GetTagAt(index, *tags, &tag)) {
    if (static_cast<u8>(tag >> 24) == containerByte && activId_->RemoveTag(tag, tags, values) == CKR_OK) {
      TraceMessage("ProfileActivId - Removed tag 0x%.8X", tag);
      continue;
    }
    ++index;
  }
  return true;
}

bool CProfileActivId::CacheContainerBuffers(const u8* aid, u32 aidLength, CBuffer* tags, CBuffer* values) {
  ActivIdContainerCacheEntry* entry = nullptr;
  for (ActivIdContainerCacheEntry& candidate : cacheEntries_) {
    if (candidate.loaded && SameBytes(candidate.aid, candidate.aidLength, aid, aidLength)) {
      entry = &candidate;
      break;
    }
  }
  if (!entry) {
    for (ActivIdContainerCacheEntry& candidate : cacheEntries_) {
      if (!candidate.loaded) {
        entry = &candidate;
        break;
      }
    }
  }
  if (!entry || aidLength > kActivIdAidRoom) {
    tags->Erase();
    values->Erase();
    return false;
  }
  entry->tags.Erase();
  entry->values.Erase();
  entry->tags = std::move(*tags);
  entry->values = std::move(*values);
  tags->Erase();
  values->Erase();
  std::memcpy(entry->aid, aid, aidLength);
  entry->aidLength = aidLength;
  entry->loaded = true;
  return true;
}

bool CProfileActivId::FindCachedTagValue(const CardPath* path, CBuffer* value) {
  if (!path || !path->value || !value) return false;
  for (const ActivIdContainerCacheEntry& entry : cacheEntries_) {
    if (!entry.loaded || !SameBytes(entry.aid, entry.aidLength, path->value, path->length)) continue;
    return activId_->GetTagValue(path->reference, entry.tags, entry.values, value);
  }
  return false;
}

bool CProfileActivId::RewriteTag(const u8* aid, u32 aidLength, u32 tag, const u8* value, u32 length,
                                 PinRef* pin) {
  CardPath path;
  SetPath(&path, aid, aidLength, 0);
  CBuffer tags;
  CBuffer values;
  if (!ReadContainerBuffers(&path, pin, &tags, &values)) {
    // A container never written holds two empty buffers.
    const u8 empty[2] = {0, 0};
    if (tags.SetData(empty, 2) != CKR_OK || values.SetData(empty, 2) != CKR_OK) return false;
  }
  if (!SetTagValue(&tags, &values, tag, value, length)) return false;
  if (!WriteContainerBuffers(&path, tags, values, pin)) return false;
  CacheContainerBuffers(aid, aidLength, &tags, &values);
  return true;
}

bool CProfileActivId::FindContainerByPath(const CardPath* path, u32* index) {
  if (!path || !path->value) return false;
  for (u32 n = 0; n < kActivIdKeyContainers; ++n) {
    const ActivIdKeyContainer& container = containers_[n];
    if (container.loaded &&
        SameBytes(container.keyPath, container.keyPathLength, path->value, path->length)) {
      *index = n;
      return true;
    }
  }
  u8 containerByte = 0;
  u32 kind = 0;
  u32 bits = 0;
  activId_->SplitContainerTag(path->reference, &containerByte, &kind, &bits);
  for (u32 n = 0; n < kActivIdKeyContainers; ++n) {
    const ActivIdKeyContainer& container = containers_[n];
    if (container.loaded && container.containerByte == containerByte &&
        SameBytes(container.certificateAid, container.certificateAidLength, path->value, path->length)) {
      *index = n;
      return true;
    }
  }
  return false;
}

bool CProfileActivId::FindContainerById(const ByteString* id, u32* index) {
  // Identifiers are stored cut to 64 bytes, and so are looked for.
  const u32 length = id && id->value ? std::min<u32>(id->length, kActivIdFieldMax) : 0;
  for (u32 n = 0; n < kActivIdKeyContainers; ++n) {
    const ActivIdKeyContainer& container = containers_[n];
    if (!container.keyPresent || container.keyInfoLength != length + 3) continue;
    if (length && std::memcmp(container.keyInfo + 3, id->value, length) != 0) continue;
    *index = n;
    return true;
  }
  return false;
}

bool CProfileActivId::FindEmptyContainer(u32 keyBits, u32* index) {
  for (u32 n = 0; n < kActivIdKeyContainers; ++n) {
    const ActivIdKeyContainer& container = containers_[n];
    if (container.loaded && !container.keyPresent && container.keyBits == keyBits) {
      *index = n;
      return true;
    }
  }
  return false;
}

void CProfileActivId::SetContainerPath(CardPath* path, u32 index, u32 kind) {
  const ActivIdKeyContainer& container = containers_[index];
  SetPath(path, container.certificateAid, container.certificateAidLength,
          CCardActivId::MakeContainerTag(container.containerByte, kind, container.keyBits));
}

void CProfileActivId::HandOver(CardPath* path, CBuffer* room) {
  if (!FindCachedTagValue(path, room)) return;
  path->hasInlineValue = 1;
  path->inlineValue = room->GetData();
  path->inlineLength = room->GetLength();
}

// ---- enumeration ----

CK_RV CProfileActivId::NextPrivateKey(u32* cursor, ProfileObjectEntry* entry, PinRef*) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (!LoadKeyContainers()) return CKR_FUNCTION_FAILED;
  for (u32 n = *cursor; n < kActivIdKeyContainers; ++n) {
    ActivIdKeyContainer& container = containers_[n];
    if (!container.keyPresent) continue;
    std::memset(entry, 0, sizeof *entry);
    entry->type = CKK_RSA;
    entry->flags = kKeyFlags;
    if (container.keyInfoLength >= 4)
      entry->id = ByteString{container.keyInfoLength - 3, container.keyInfo + 3};
    SetPath(&entry->path, container.keyPath, container.keyPathLength, n);
    *cursor = n + 1;
    return CKR_OK;
  }
  *cursor = kActivIdKeyContainers;
  return CKR_FUNCTION_FAILED;
}

CK_RV CProfileActivId::NextPublicKey(u32* cursor, ProfileObjectEntry* entry) {
  const CK_RV rv = NextPrivateKey(cursor, entry, nullptr);
  if (rv != CKR_OK) return rv;
  const u32 n = *cursor - 1;
  if (!containers_[n].publicKeyPresent) {
    entry->flags = kPublicFlagsFromCard;
    return CKR_OK;
  }
  entry->flags = kPublicFlags;
  SetContainerPath(&entry->path, n, kActivIdKindPublicKey);
  HandOver(&entry->path, &publicKeyValues_[n]);
  return CKR_OK;
}

CK_RV CProfileActivId::NextCertificate(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (!LoadKeyContainers()) return CKR_FUNCTION_FAILED;
  for (u32 n = *cursor; n < kActivIdKeyContainers; ++n) {
    ActivIdKeyContainer& container = containers_[n];
    if (!container.certificatePresent) continue;
    std::memset(entry, 0, sizeof *entry);
    entry->type = CKC_X_509;
    entry->flags = kCertificateFlags;
    if (container.keyInfoLength >= 4)
      entry->id = ByteString{container.keyInfoLength - 3, container.keyInfo + 3};
    SetContainerPath(&entry->path, n, kActivIdKindCertificate);
    HandOver(&entry->path, &certificateValues_[n]);
    *cursor = n + 1;
    return CKR_OK;
  }
  *cursor = kActivIdKeyContainers;
  return CKR_FUNCTION_FAILED;
}

// ---- keys and certificates ----

CK_RV CProfileActivId::CreatePrivateKey(CardKeyRecord* key, const ByteString* id, const ByteString*,
                                        u32 flags, PinRef* pin, CardPath* path) {
  if (!key || !path) return CKR_ARGUMENTS_BAD;
  if (key->keyType != kCardKeyRsa) {
    TraceMessage("ProfileActivId - Bad key type, only rsa allowed");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (!LoadKeyContainers()) return CKR_FUNCTION_FAILED;
  u32 n = 0;
  if (FindContainerById(id, &n)) {
    TraceMessage("ProfileActivId - Key id already used");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (!FindEmptyContainer(key->modulusBits, &n)) {
    TraceMessage("ProfileActivId - No empty containers available");
    return CKR_DEVICE_MEMORY;
  }
  CK_RV rv = PreparePin(kPinModeVerify, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfileActivId - Format pin failed");
    return rv;
  }
  ActivIdKeyContainer& container = containers_[n];
  SetPath(path, container.keyPath, container.keyPathLength, n);
  rv = card_->GenerateKeyPair(key, nullptr, pin, path);
  if (rv != CKR_OK) {
    TraceMessage("ProfileActivId - Failed to create key");
    return rv;
  }
  container.keyPresent = true;
  const u32 idLength = id && id->value ? std::min<u32>(id->length, kActivIdFieldMax) : 0;
  container.keyInfo[0] = 0x00;
  container.keyInfo[1] = (flags & (kObjectEncrypt | kObjectWrap)) ? kUsageDecrypt : kUsageSign;
  container.keyInfo[2] = 0x01;
  if (idLength) std::memcpy(container.keyInfo + 3, id->value, idLength);
  container.keyInfoLength = idLength + 3;
  CardPath infoPath;
  SetContainerPath(&infoPath, n, kActivIdKindKeyInfo);
  const ByteString info{container.keyInfoLength, container.keyInfo};
  if (WriteData(&infoPath, &info, pin) != CKR_OK) {
    TraceMessage("ProfileActivId - Failed to write key info value");
    CardPath keyPath;
    CardPathCopy(&keyPath, *path);
    DeletePrivateKey(&keyPath, pin);
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV CProfileActivId::GenerateKeyPair(CardKeyRecord* key, const ByteString* id,
                                       const ByteString* publicLabel, const ByteString* privateLabel,
                                       u32 publicFlags, u32 privateFlags, PinRef* pin, CardPath* publicPath,
                                       CardPath* privatePath) {
  if (!key || !publicPath || !privatePath) return CKR_ARGUMENTS_BAD;
  key->generate = 1;
  CK_RV rv = CreatePrivateKey(key, id, privateLabel, privateFlags | kObjectLocal, pin, privatePath);
  if (rv != CKR_OK) {
    TraceMessage("ProfileActivId - Failed to generate private key");
    return rv;
  }
  key->keyType = kCardKeyRsa;
  rv = CreatePublicKey(key, id, publicLabel, publicFlags, pin, publicPath);
  if (rv != CKR_OK) TraceMessage("ProfileActivId - Failed to create public key");
  return rv;
}

CK_RV CProfileActivId::CreatePublicKey(CardKeyRecord* key, const ByteString* id, const ByteString*, u32,
                                       PinRef* pin, CardPath* path) {
  if (!key || !path) return CKR_ARGUMENTS_BAD;
  if (key->keyType != kCardKeyRsa) {
    TraceMessage("ProfileActivId - Only rsa keys supported");
    return CKR_FUNCTION_FAILED;
  }
  u32 n = 0;
  if (!LoadKeyContainers() || !FindContainerById(id, &n)) {
    TraceMessage("ProfileActivId - Failed to get key container");
    return CKR_FUNCTION_FAILED;
  }
  CDerKeyPair der;
  CBuffer encoded;
  const u32 room = key->modulus.length + key->publicExponent.length + 48;
  if (encoded.Reset(room) != CKR_OK || encoded.SetLength(room) != CKR_OK) {
    TraceMessage("ProfileActivId - Failed to encode public key");
    return CKR_HOST_MEMORY;
  }
  u32 length = room;
  if (key->modulus.length > kKeyValueLarge || key->publicExponent.length > kKeyValueLarge ||
      der.SetRsaPublicKey(key->publicExponent.value, key->publicExponent.length, key->modulus.value,
                          key->modulus.length, 0) != kDerOk ||
      der.Encode(encoded.GetData(), &length) != kDerOk) {
    TraceMessage("ProfileActivId - Failed to encode public key");
    return CKR_FUNCTION_FAILED;
  }
  SetContainerPath(path, n, kActivIdKindPublicKey);
  const ByteString data{length, encoded.GetData()};
  const CK_RV rv = WriteData(path, &data, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfileActivId - Failed to write public key value");
    return rv;
  }
  containers_[n].publicKeyPresent = true;
  return CKR_OK;
}

CK_RV CProfileActivId::ReadKey(CardPath* path, CardKeyRecord* key, PinRef* pin) {
  if (!path || !key) return CKR_ARGUMENTS_BAD;
  u32 n = 0;
  if (path->value && LoadKeyContainers() && FindContainerByPath(path, &n)) {
    const ActivIdKeyContainer& container = containers_[n];
    if (!SameBytes(container.keyPath, container.keyPathLength, path->value, path->length)) {
      CardPath keyPath;
      SetPath(&keyPath, container.keyPath, container.keyPathLength, n);
      return CProfile::ReadKey(&keyPath, key, pin);
    }
  }
  return CProfile::ReadKey(path, key, pin);
}

CK_RV CProfileActivId::WriteCertificate(u32, const ByteString*, const ByteString* id, const ByteString* value,
                                        u32, PinRef* pin, CardPath* path) {
  if (!value || !path) return CKR_ARGUMENTS_BAD;
  u32 n = 0;
  if (!LoadKeyContainers() || !FindContainerById(id, &n)) {
    TraceMessage("ProfileActivId - Failed to get key container");
    return CKR_FUNCTION_FAILED;
  }
  SetContainerPath(path, n, kActivIdKindCertificate);
  const CK_RV rv = WriteData(path, value, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfileActivId - Failed to write certificate value");
    return rv;
  }
  containers_[n].certificatePresent = true;
  return CKR_OK;
}

CK_RV CProfileActivId::UpdateId(CardPath* path, u32, const ByteString* id, PinRef* pin) {
  u32 n = 0;
  if (!LoadKeyContainers() || !FindContainerByPath(path, &n)) {
    TraceMessage("ProfileActivId - Key object not found");
    return CKR_FUNCTION_FAILED;
  }
  u32 other = 0;
  if (FindContainerById(id, &other)) {
    if (other != n) {
      TraceMessage("ProfileActivId - Key id already used");
      return CKR_FUNCTION_FAILED;
    }
    TraceMessage("ProfileActivId - Key id already updated");
    return CKR_OK;
  }
  ActivIdKeyContainer& container = containers_[n];
  if (container.keyInfoLength < 3) {
    container.keyInfo[0] = 0x00;
    container.keyInfo[1] = kUsageDecrypt;
    container.keyInfo[2] = 0x01;
  }
  const u32 idLength = id && id->value ? std::min<u32>(id->length, kActivIdFieldMax) : 0;
  if (idLength) std::memcpy(container.keyInfo + 3, id->value, idLength);
  container.keyInfoLength = idLength + 3;
  if (!FindCacheEntry(container.certificateAid, container.certificateAidLength)) return CKR_OK;
  CardPath infoPath;
  SetContainerPath(&infoPath, n, kActivIdKindKeyInfo);
  const ByteString info{container.keyInfoLength, container.keyInfo};
  const CK_RV rv = WriteData(&infoPath, &info, pin);
  if (rv != CKR_OK) TraceMessage("ProfileActivId - Failed to update key info");
  return rv;
}

CK_RV CProfileActivId::DeleteCertificate(CardPath* path, PinRef* pin) {
  u32 n = 0;
  if (!LoadKeyContainers() || !FindContainerByPath(path, &n)) {
    TraceMessage("ProfileActivId - Failed to get key container");
    return CKR_FUNCTION_FAILED;
  }
  const CK_RV rv = card_->DeleteFile(path, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfileActivId - Failed to delete certificate value");
    return rv;
  }
  containers_[n].certificatePresent = false;
  return CKR_OK;
}

CK_RV CProfileActivId::DeletePrivateKey(CardPath* path, PinRef* pin) {
  u32 n = 0;
  if (!LoadKeyContainers() || !FindContainerByPath(path, &n)) {
    TraceMessage("ProfileActivId - Failed to get key container");
    return CKR_FUNCTION_FAILED;
  }
  ActivIdKeyContainer& container = containers_[n];
  if (container.certificatePresent) {
    TraceMessage("ProfileActivId - Certificate present, must be deleted before key");
    return CKR_FUNCTION_FAILED;
  }
  CardPath keyPath;
  SetPath(&keyPath, container.keyPath, container.keyPathLength, n);
  const CK_RV rv = card_->DeleteFile(&keyPath, pin);
  if (rv != CKR_OK) {
    TraceMessage("ProfileActivId - Failed to delete key");
    return rv;
  }
  container.keyPresent = false;
  container.publicKeyPresent = false;
  container.keyInfoLength = 0;
  CardPath certificates;
  SetPath(&certificates, container.certificateAid, container.certificateAidLength, 0);
  CBuffer tags;
  CBuffer values;
  if (!ReadContainerBuffers(&certificates, pin, &tags, &values) ||
      !RemoveContainerTags(&tags, &values, container.containerByte) ||
      !WriteContainerBuffers(&certificates, tags, values, pin)) {
    TraceMessage("ProfileActivId - Failed to remove certificate tag value");
    return CKR_OK;
  }
  CacheContainerBuffers(container.certificateAid, container.certificateAidLength, &tags, &values);
  return CKR_OK;
}

CK_RV CProfileActivId::DeletePublicKey(CardPath* path, PinRef* pin) {
  u32 n = 0;
  if (!LoadKeyContainers() || !FindContainerByPath(path, &n) || !containers_[n].publicKeyPresent)
    return CKR_OK;
  ActivIdKeyContainer& container = containers_[n];
  container.publicKeyPresent = false;
  const u32 tag =
      CCardActivId::MakeContainerTag(container.containerByte, kActivIdKindPublicKey, container.keyBits);
  if (!RewriteTag(container.certificateAid, container.certificateAidLength, tag, nullptr, 0, pin)) {
    TraceMessage("ProfileActivId - Failed to remove public key tag value");
  }
  return CKR_OK;
}

// ---- token initialisation and reset ----

CK_RV CProfileActivId::InitToken(PinRef* soPin, const ByteString*) {
  if (!soPin) return CKR_ARGUMENTS_BAD;
  CK_RV rv = PreparePin(kPinModeVerify, soPin);
  PinRef user{};
  user.kind = kPinKindUser;
  ActivIdInitUserPin(card_, user.value, &user.length);
  CardPath applet;
  SetPath(&applet, kPinApplet, sizeof kPinApplet, 0);
  if (rv == CKR_OK) rv = card_->SelectPath(&applet);
  if (rv == CKR_OK) rv = card_->UnblockPin(soPin, &user);
  if (rv != CKR_OK) {
    PinRefWipe(&user);
    TraceMessage("ProfileActivId - Failed to reset user pin");
    return rv;
  }
  // The objects go under the new user PIN: the card's containers and keys
  // answer to it, not to the administration key.
  user.prepared = 0;
  PreparePin(kPinModeVerify, &user);
  // Certificates first: a key with its certificate cannot go.
  auto nextPrivate = [this](u32* cursor, ProfileObjectEntry* entry) {
    return NextPrivateKey(cursor, entry, nullptr);
  };
  for (u32 pass = 0; pass < 3; ++pass) {
    const char* name = pass == 0 ? "certificate" : pass == 1 ? "private key" : "public key";
    u32 cursor = 0;
    ProfileObjectEntry entry{};
    while ((pass == 0   ? NextCertificate(&cursor, &entry)
            : pass == 1 ? nextPrivate(&cursor, &entry)
                        : NextPublicKey(&cursor, &entry)) == CKR_OK) {
      CardPath path;
      CardPathCopy(&path, entry.path);
      const CK_RV removed = pass == 0   ? DeleteCertificate(&path, &user)
                            : pass == 1 ? DeletePrivateKey(&path, &user)
                                        : DeletePublicKey(&path, &user);
      TraceMessage(removed == CKR_OK ? "ProfileActivId - Removed %s '%.*s'"
                                     : "ProfileActivId - Failed to remove %s '%.*s'",
                   name, static_cast<int>(entry.label.length),
                   reinterpret_cast<const char*>(entry.label.value));
    }
  }
  LoadDataObjects();
  for (u32 n = 0;;) {
    ProfileObjectEntry entry{};
    if (NextStoredDataObject(n, &entry) != CKR_OK) break;
    CardPath path;
    CardPathCopy(&path, entry.path);
    const CK_RV removed = DeleteDataObject(&path, &user);
    TraceMessage(removed == CKR_OK ? "ProfileActivId - Removed data object '%.*s'"
                                   : "ProfileActivId - Failed to remove data object '%.*s'",
                 static_cast<int>(entry.label.length), reinterpret_cast<const char*>(entry.label.value));
    if (removed != CKR_OK) ++n;
  }
  PinRefWipe(&user);

  u8 defaultKey[kAdminKeyLength];
  activId_->DefaultAdminKey(defaultKey);
  if (soPin->length == kAdminKeyLength && std::memcmp(soPin->value, defaultKey, kAdminKeyLength) == 0) {
    SecureWipe(defaultKey, sizeof defaultKey);
    return CKR_OK;
  }
  PinRef current{};
  current.kind = kPinKindOfficer;
  current.reference = kPinKindOfficer;
  current.prepared = 1;
  std::memcpy(current.value, defaultKey, kAdminKeyLength);
  current.length = kAdminKeyLength;
  SecureWipe(defaultKey, sizeof defaultKey);
  rv = card_->SelectPath(&applet);
  if (rv == CKR_OK) rv = card_->ChangePin(&current, soPin);
  PinRefWipe(&current);
  if (rv != CKR_OK) {
    TraceMessage("ProfileActivId - Failed to restore so key");
    return rv;
  }
  return CKR_OK;
}

CK_RV CProfileActivId::ResetToken(PinRef* pin) {
  CK_RV rv = VerifyPin(pin, true);
  if (rv != CKR_OK) {
    TraceMessage("ProfileActivId - Failed to verify pin before reset");
    return rv;
  }
  CK_RV first = CKR_OK;
  auto note = [&first](CK_RV result) {
    if (first == CKR_OK) first = result;
  };
  LoadKeyContainers();
  for (u32 n = 0; n < kActivIdKeyContainers; ++n) {
    const ActivIdKeyContainer& container = containers_[n];
    if (!container.keyPresent) continue;
    CardPath path;
    SetPath(&path, container.keyPath, container.keyPathLength, n);
    const CK_RV removed = card_->DeleteFile(&path, pin);
    if (removed != CKR_OK) {
      TraceMessage("ProfileActivId - Reset key container %u FAILED", n);
      note(removed);
    }
  }
  LoadDataObjects();
  for (u32 n = 0; n < kActivIdDataObjects; ++n) {
    const ActivIdDataObjectEntry& object = dataObjects_[n];
    if (!object.inUse) continue;
    ProfileObjectEntry entry{};
    u32 index = 0;
    for (u32 i = 0; i < n; ++i) index += dataObjects_[i].inUse ? 1 : 0;
    if (NextStoredDataObject(index, &entry) != CKR_OK) continue;
    CardPath path;
    CardPathCopy(&path, entry.path);
    const CK_RV removed = DeleteDataObject(&path, pin);
    if (removed != CKR_OK) {
      TraceMessage("ProfileActivId - Reset data container %u FAILED", n);
      note(removed);
    }
  }
  for (u32 n = 0; n < kActivIdCacheEntries; ++n) {
    const ActivIdContainerCacheEntry& entry = cacheEntries_[n];
    if (!entry.aidLength) continue;
    CardPath path;
    SetPath(&path, entry.aid, entry.aidLength, 0xFFFFFFFF);
    const CK_RV removed = card_->DeleteFile(&path, pin);
    if (removed != CKR_OK) {
      TraceMessage("ProfileActivId - Reset certificate buffer %u FAILED", n);
      note(removed);
    }
  }
  ClearCardState();
  return first;
}
