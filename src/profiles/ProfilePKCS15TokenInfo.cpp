#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "cards/Card.h"
#include "cards/CardServices.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/CardCache.h"
#include "profiles/ProfileFactory.h"
#include "profiles/ProfilePKCS15.h"
#include "system/OsTime.h"

namespace {

constexpr u32 kTokenInfoEncodedMax = 16382;
constexpr u32 kCounterBytes = 12;
constexpr u32 kLastUpdateRead = 256;
constexpr u32 kLastUpdateMin = 16;
constexpr u32 kTimeTextRoom = 32;
constexpr u32 kNumberRoom = 33;
constexpr u8 kTagGeneralizedTime = 0x18;
constexpr u32 kCounterObjectFlags = 0x20000;

const char kVemox[] = "Vemox";
const char kUpdateCount[] = "UpdateCount";

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void PutTime(u8* at, u32 time) {
  at[0] = 0x02;
  at[1] = 0x04;
  at[2] = static_cast<u8>(time >> 24);
  at[3] = static_cast<u8>(time >> 16);
  at[4] = static_cast<u8>(time >> 8);
  at[5] = static_cast<u8>(time);
}

u32 GetTime(const u8* at) { return u32{at[2]} << 24 | u32{at[3]} << 16 | u32{at[4]} << 8 | at[5]; }

bool IsCounterValue(const u8* bytes, u32 length) {
  return length == kCounterBytes && bytes[0] == 0x02 && bytes[1] == 0x04 && bytes[6] == 0x02 &&
         bytes[7] == 0x04;
}

bool EndsWithTokenInfo(const CardPath& path) {
  return path.length >= 2 && path.value && path.value[path.length - 2] == 0x50 &&
         path.value[path.length - 1] == 0x32;
}

}  // namespace

CK_RV CProfilePKCS15::EncodeSerialNumber(char* text, u32* length) {
  if (!text || !length) return CKR_ARGUMENTS_BAD;
  const u32 n = *length;
  bool decimal = true;
  for (u32 i = 0; i < n; ++i) {
    if (HexDigit(text[i]) < 0) {
      TraceMessage("PKCS15 - New card serial number contain non-hexdecimal digits");
      return CKR_OK;
    }
    if (decimal && !IsDecimalDigit(text[i])) {
      TraceMessage("PKCS15 - New card serial number contain non-digits");
      decimal = false;
    }
  }
  u8 packed[kNumberRoom + 2] = {};
  if (n > 2 * (sizeof packed - 2)) return CKR_ARGUMENTS_BAD;
  u32 at = 0;
  if (decimal) packed[at++] = static_cast<u8>((n / 10 % 10) << 4 | n % 10);
  for (u32 i = 0; i < n; i += 2) {
    const u8 high = static_cast<u8>(HexDigit(text[i]));
    const u8 low = i + 1 < n ? static_cast<u8>(HexDigit(text[i + 1])) : 0x0F;
    packed[at++] = static_cast<u8>(high << 4 | low);
  }
  std::memcpy(text, packed, at);
  *length = at;
  return CKR_OK;
}

CK_RV CProfilePKCS15::UpdateTokenInfo(const u8* label, u32 labelLength, const u8* serial, u32 serialLength,
                                      PinRef* pin) {
  std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[kPkcs15DirectoryFileMax]);
  std::unique_ptr<u8[]> encoded(new (std::nothrow) u8[kTokenInfoEncodedMax + 2]);
  if (!buffer || !encoded) return CKR_HOST_MEMORY;
  u32 size = kPkcs15DirectoryFileMax;
  Pkcs15TokenInfo info{};
  CK_RV rv = ReadTokenInfo(buffer.get(), &size, &info);
  if (rv != CKR_OK) return rv;
  if (serial) info.serialNumber = DerValue{serial, serialLength};
  if (label) info.label = DerValue{label, labelLength};
  u32 length = kTokenInfoEncodedMax;
  if (DerPkcs15EncodeTokenInfo(info, encoded.get(), &length) != kDerOk) {
    TraceMessage("PKCS15 - Failed to encode EF(TokenInfo)");
    return CKR_DEVICE_ERROR;
  }
  encoded[length] = GetFillByte();
  encoded[length + 1] = GetFillByte();
  CardPath path{};
  if (!CardPathSet(&path, tokenInfoPath_.GetData(), tokenInfoPath_.GetLength())) return CKR_FUNCTION_FAILED;
  const ByteString data{length + 2, encoded.get()};
  rv = WriteData(&path, &data, pin);
  if (rv != CKR_OK) TraceMessage("PKCS15 - Failed to write EF(TokenInfo)");
  return rv;
}

CK_RV CProfilePKCS15::SetTokenInfo(const CK_TOKEN_INFO* info, PinRef* pin) {
  if (!info) return CKR_ARGUMENTS_BAD;
  u32 n = sizeof info->label;
  while (n && (info->label[n - 1] == ' ' || info->label[n - 1] == 0)) --n;
  const CK_RV rv = UpdateTokenInfo(info->label, n, nullptr, 0, pin);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to set token info");
    return rv;
  }
  return SetText(&label_, info->label, n) ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV CProfilePKCS15::SetSerialNumber(const u8* bytes, u32 length, PinRef* pin) {
  if (!bytes || !length || length > 2 * kNumberRoom) return CKR_ARGUMENTS_BAD;
  char serial[2 * kNumberRoom + 2] = {};
  std::memcpy(serial, bytes, length);
  u32 n = length;
  if (EncodeSerialNumber(serial, &n) != CKR_OK) {
    TraceMessage("PKCS15 - Failed to encode card serial number");
    return CKR_FUNCTION_FAILED;
  }
  const CK_RV rv = UpdateTokenInfo(nullptr, 0, reinterpret_cast<const u8*>(serial), n, pin);
  if (rv != CKR_OK) {
    TraceMessage("PKCS15 - Failed to set token info");
    return rv;
  }
  identity_.SetData(bytes, length);
  InvalidateCache();
  return CKR_OK;
}

CK_RV CProfilePKCS15::SpecialPkcs15Handling(void*, CardPath* path, u32, u32 size, ByteString* content) {
  if (!path || !content) return CKR_ARGUMENTS_BAD;
  return PersonalizeTokenInfo(*path, size, content);
}

CK_RV CProfilePKCS15::PersonalizeTokenInfo(const CardPath& path, u32 capacity, ByteString* content) {
  if (!EndsWithTokenInfo(path) || !content->value || !content->length) return CKR_OK;
  Pkcs15TokenInfo info{};
  if (DerPkcs15DecodeTokenInfo(&info, content->value, content->length) != kDerOk) return CKR_OK;
  char number[kNumberRoom + 2] = {};
  if (CardServiceGetPrefixedVariable("number", number, kNumberRoom)) {
    TraceMessage("PKCS15 - Update card serial number");
    if (!number[0]) {
      u32 n = kNumberRoom - 1;
      if (GetSerialNumber(number, &n) == CKR_OK && n) {
        number[n] = 0;
        TraceMessage("PKCS15 - Number read '%s'", number);
      } else {
        u32 room = kNumberRoom;
        std::memset(number, 0, sizeof number);
        if (GenerateCardNumber(number, &room)) TraceMessage("PKCS15 - Number generated '%s'", number);
      }
    }
    u32 n = static_cast<u32>(std::strlen(number));
    if (n && EncodeSerialNumber(number, &n) == CKR_OK) {
      info.serialNumber = DerValue{reinterpret_cast<const u8*>(number), n};
    }
  }
  std::unique_ptr<u8[]> encoded(new (std::nothrow) u8[std::max<u32>(capacity, 1)]);
  if (!encoded) return CKR_HOST_MEMORY;
  u32 length = capacity;
  if (DerPkcs15EncodeTokenInfo(info, encoded.get(), &length) != kDerOk) {
    TraceMessage("PKCS15 - Failed to encode token info");
    return CKR_FUNCTION_FAILED;
  }
  const u8 last = content->value[content->length - 1];
  std::memset(content->value, last == 0x00 || last == 0xFF ? last : 0x00, capacity);
  std::memcpy(content->value, encoded.get(), length);
  content->length = length;
  return CKR_OK;
}

bool CProfilePKCS15::IsCounterProfile() {
  if (index_ == 0) return true;
  TraceMessage("PKCS15 - Only update counter for first profile (%u)", index_);
  return false;
}

bool CProfilePKCS15::GetCardUpdateMark(CardPath* path) {
  if (GetPinExpire() != 0) return false;
  if (lastUpdatePath_.length) {
    if (path) CardPathCopy(path, lastUpdatePath_);
    return true;
  }
  return card_ && card_->EnableUpdateCounter(1, path);
}

bool CProfilePKCS15::ReadLastUpdate() {
  if (!lastUpdatePath_.length || !card_) return false;
  u8 bytes[kLastUpdateRead + 1] = {};
  ByteString out{kLastUpdateRead, bytes};
  CardPath path{};
  CardPathCopy(&path, lastUpdatePath_);
  PinRef none{};
  if (card_->ReadFile(&path, &out, &none, 0) != CKR_OK) {
    lastUpdatePath_ = CardPath{};
    return false;
  }
  u32 n = std::min(out.length, kLastUpdateRead);
  while (n > 14 && bytes[n - 1] == 0) --n;
  const u8* text = bytes;
  if (n > 15 && bytes[0] == kTagGeneralizedTime && bytes[1] <= n - 2) {
    text = bytes + 2;
    n = bytes[1];
  }
  if (n <= 13) return false;
  TraceMessage("PKCS15 - Last update '%.*s'", static_cast<int>(n), reinterpret_cast<const char*>(text));
  const i64 time = HelperParseTimeN(reinterpret_cast<const char*>(text), n);
  lastUpdateTime_ = time > 0 ? static_cast<u64>(time) : 0;
  return true;
}

u32 CProfilePKCS15::GetLastUpdateTime() { return static_cast<u32>(lastUpdateTime_); }

u32 CProfilePKCS15::WriteLastUpdate(PinRef* pin) {
  if (lastUpdatePath_.length && card_) {
    CardPath path{};
    CardPathCopy(&path, lastUpdatePath_);
    // The file keeps its size: what it holds now tells it.
    u8 current[kLastUpdateRead] = {};
    ByteString out{sizeof current, current};
    PinRef none{};
    if (card_->SelectPath(&path) == CKR_OK && card_->ReadFile(&path, &out, &none, 0) == CKR_OK &&
        out.length >= kLastUpdateMin && out.length <= kLastUpdateRead) {
      u8 bytes[kLastUpdateRead] = {};
      char text[kTimeTextRoom] = {};
      if (HelperFormatGeneralizedTime(0, text, sizeof text)) {
        const u32 n = static_cast<u32>(std::strlen(text));
        bytes[0] = kTagGeneralizedTime;
        bytes[1] = static_cast<u8>(n);
        std::memcpy(bytes + 2, text, std::min(n, out.length - 2));
        const ByteString data{out.length, bytes};
        CardPathCopy(&path, lastUpdatePath_);
        if (card_->WriteFile(&path, &data, pin) == CKR_OK) {
          TraceMessage("PKCS15 - New last update '%.*s'", static_cast<int>(n), text);
          const i64 now = OsGetTime(nullptr);
          lastUpdateTime_ = now > 0 ? static_cast<u64>(now) : 0;
        }
      }
    }
  }
  return GetLastUpdateTime();
}

bool CProfilePKCS15::FindUpdateCounterObject(PinRef* pin, ProfileObjectEntry* entry, u32* index) {
  u32 cursor = 0;
  while (cursor < kPkcs15TableEntries) {
    ProfileObjectEntry found{};
    const u32 before = cursor;
    const CK_RV rv = NextStoredDataObject(&cursor, &found, pin);
    if (cursor <= before) break;
    if (rv != CKR_OK && cursor >= kPkcs15TableEntries) break;
    if (rv != CKR_OK) continue;
    if (found.objectId.length || !IsUpdateCounterObject(found.application, found.label)) continue;
    *entry = found;
    CardPathCopy(&entry->path, found.path);
    *index = cursor - 1;
    return true;
  }
  return false;
}

u32 CProfilePKCS15::ReadUpdateCounter(u32 kind) {
  if (!IsCounterProfile()) return 0;
  u32 start = card_ && card_->EnableUpdateCounter(1, nullptr) ? card_->ReadUpdateCounter(kind) : 0;
  if (kind == 1 && ReadLastUpdate()) start = GetLastUpdateTime();
  if (kind == 0) {
    if (counterCache_ != kPkcs15CounterUnread) return counterCache_;
    if (start == 0) start = kPkcs15CounterUnread;
  }
  ProfileObjectEntry entry{};
  u32 index = 0;
  if (!FindUpdateCounterObject(nullptr, &entry, &index) || !card_) return start;
  if (entry.path.length == 2 && NeedsApplicationSelect(&entry.path)) SelectApplication(nullptr);
  u8 bytes[kCounterBytes] = {};
  ByteString out{kCounterBytes, bytes};
  PinRef none{};
  if (card_->ReadFile(&entry.path, &out, &none, 0) != CKR_OK) return start;
  if (IsCounterValue(bytes, out.length)) {
    counterCache_ = GetTime(bytes + 6);
    return kind == 1 ? GetTime(bytes) : counterCache_;
  }
  TraceMessage("PKCS15 - Bad update counter");
  tables_->dataObjects[index].kind = kPkcs15DataRemoved;
  TraceMessage("PKCS15 - Data object '%.*s' will be removed at next update",
               static_cast<int>(entry.label.length), reinterpret_cast<const char*>(entry.label.value));
  return start;
}

u32 CProfilePKCS15::UpdateCounter(PinRef* pin, bool objectChange) {
  if (!IsCounterProfile()) return 0;
  u32 answer = 0;
  if (card_ && card_->EnableUpdateCounter(1, nullptr))
    answer = card_->IncrementUpdateCounter(pin, objectChange);
  if (objectChange && ReadLastUpdate()) answer = WriteLastUpdate(pin);
  if (!pin || pin->kind != kPinKindUser) return answer;

  const u32 now = static_cast<u32>(OsGetTime(nullptr));
  u32 objectTime = now;
  u32 pinTime = now;
  if (objectChange) {
    pinTime = ReadUpdateCounter(0);
    if (pinTime == 0 || pinTime == kPkcs15CounterUnread) pinTime = now;
  } else {
    objectTime = ReadUpdateCounter(1);
    if (objectTime == 0 || objectTime == kPkcs15CounterUnread) objectTime = now;
  }
  counterCache_ = pinTime;
  u8 value[kCounterBytes];
  PutTime(value, objectTime);
  PutTime(value + 6, pinTime);
  const ByteString data{kCounterBytes, value};

  ProfileObjectEntry entry{};
  u32 index = 0;
  if (FindUpdateCounterObject(pin, &entry, &index)) {
    u32 size = entry.path.maxLength;
    if (!size && card_) {
      u8 current[kCounterBytes + 4] = {};
      ByteString out{sizeof current, current};
      PinRef none{};
      CardPath path{};
      CardPathCopy(&path, entry.path);
      if (card_->ReadFile(&path, &out, &none, 0) == CKR_OK) size = out.length;
    }
    if (size == kCounterBytes) {
      if (WriteData(&entry.path, &data, pin) == CKR_OK) {
        TraceMessage("PKCS15 - Card update object modified (%u:%u)", objectTime, pinTime);
      } else {
        TraceMessage("PKCS15 - Failed to modify card update object");
      }
      return now;
    }
    TraceMessage("PKCS15 - Remove bad update counter (%u bytes)", size);
    DeleteDataObject(&entry.path, pin);
  }
  if (GetCardUpdateMark(nullptr)) {
    TraceMessage("PKCS15 - Not using card update object");
    return now;
  }
  const ByteString label{sizeof kUpdateCount - 1, reinterpret_cast<u8*>(const_cast<char*>(kUpdateCount))};
  const ByteString application{sizeof kVemox - 1, reinterpret_cast<u8*>(const_cast<char*>(kVemox))};
  const ByteString noOid{0, nullptr};
  CardPath path{};
  if (CreateDataObject(kDataTypePlain, &label, &application, &noOid, &data, kCounterObjectFlags, pin,
                       &path) == CKR_OK) {
    TraceMessage("PKCS15 - Card update object created");
  } else {
    TraceMessage("PKCS15 - Failed to create card update object");
  }
  return now;
}

bool CProfilePKCS15::IsUpdateCounterChanged(bool) { return CheckUpdateCounter(nullptr); }

bool CProfilePKCS15::CheckUpdateCounter(PinRef* pin) {
  if (!IsCounterProfile()) return false;
  const u32 counter = ReadUpdateCounter(1);
  const bool unmarked = counter == 0 || (GetPinExpire() != 0 && counterCache_ == kPkcs15CounterUnread &&
                                         pin && pin->kind == kPinKindUser);
  bool changed = false;
  if (unmarked) {
    if (ProfileGetSettings().createUpdateCounter && pin && pin->kind == kPinKindUser &&
        !CheckPinPad(kPinKindUser) && HasDirectoryFile(kPkcs15DataObjects, 0, kPinKindUser)) {
      UpdateCounter(pin, true);
      changed = true;
    }
    if (cache_) cache_->Invalidate(identity_, true);
  } else if (cache_) {
    changed = cache_->SetUpdateCounter(identity_, counter);
  }
  if (changed) counterCache_ = kPkcs15CounterUnread;
  return changed;
}
