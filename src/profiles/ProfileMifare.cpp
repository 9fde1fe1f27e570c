#include "profiles/ProfileMifare.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cards/Card.h"
#include "cards/CardSettings.h"
#include "cards/Reader.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/HelperText.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "crypto/Pkcs12Key.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "system/Protect.h"

namespace {

constexpr const char* kSection = "SmartCard Mifare";
constexpr const char* kApplication = "Vemox";
constexpr const char* kSerialLabel = "TokenSerialNumber";
constexpr u8 kProfileIdMifare = 10;
constexpr u8 kDiversifier = 17;
constexpr u32 kIterations = 2000;
constexpr u32 kMaxNumbered = 99;
constexpr u32 kBlockSize = 16;
constexpr u32 kPinMax = 64;
// A key's protected form is longer than the key itself.
constexpr u32 kProtectedKeyMax = 200;

struct ModelName {
  u8 code;
  const char* name;
};
const ModelName kModels[] = {
    {0x01, "MIFARE Standard 1K"},
    {0x02, "MIFARE Standard 4K"},
    {0x03, "MIFARE Ultralight"},
    {0x26, "MIFARE Mini"},
};

bool IsHexText(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string HexOf(const u8* bytes, u32 length) {
  std::string text(2 * size_t{length} + 1, '\0');
  if (HexEncode(bytes, length, text.data(), static_cast<u32>(text.size())) < 0) return std::string();
  text.resize(2 * size_t{length});
  return text;
}

// The bytes of a hexadecimal text (with or without "0x"); false when it is
// not one.
bool DecodeHex(const std::string& text, std::string* bytes) {
  std::string digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
  if (digits.size() % 2 || (!digits.empty() && !IsHexText(digits))) return false;
  bytes->assign(digits.size() / 2, '\0');
  if (digits.empty()) return true;
  return HexDecode(digits.c_str(), static_cast<u32>(digits.size()), reinterpret_cast<u8*>(bytes->data()),
                   static_cast<u32>(bytes->size())) == static_cast<int>(bytes->size());
}

// The bytes up to the first zero.
std::string UpToZero(const std::string& bytes) {
  const size_t zero = bytes.find('\0');
  return zero == std::string::npos ? bytes : bytes.substr(0, zero);
}

std::string Latin1ToUtf8Text(const std::string& text) {
  std::string out(2 * text.size() + 1, '\0');
  const u32 n = Latin1ToUtf8(text.c_str(), out.data(), static_cast<u32>(out.size()));
  out.resize(n);
  return out;
}

std::string Utf8ToLatin1Text(const std::string& text) {
  std::string out(text.size() + 1, '\0');
  const u32 n = Utf8ToLatin1(text.c_str(), out.data(), static_cast<u32>(out.size()));
  out.resize(n);
  return out;
}

// "sector:key" (or "sector;key") into its two parts.
void SplitSectorKey(const char* name, std::string* sector, std::string* key) {
  const std::string text = name ? name : "";
  size_t at = text.find(':');
  if (at == std::string::npos) at = text.find(';');
  *sector = at == std::string::npos ? text : text.substr(0, at);
  *key = at == std::string::npos ? std::string() : text.substr(at + 1);
}

// A decimal sector number of at most three digits whose trailer block is a
// block number.
bool ParseSector(const std::string& text, u32* sector) {
  if (text.empty() || text.size() > 3) return false;
  u32 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<u32>(c - '0');
  }
  if (4 * value + 3 > 255) return false;
  *sector = value;
  return true;
}

// A key from the configuration: plain ("hex[,type]") or, without a comma
// and not hexadecimal, in the configuration's protected form.
bool TakeKey(const std::string& field, std::string* key) {
  if (field.find(',') != std::string::npos || IsHexText(field)) {
    if (field.size() > kMifareKeyMax) return false;
    *key = field;
    return true;
  }
  if (field.size() > kProtectedKeyMax) return false;
  char buffer[kProtectedKeyMax + 64] = {};
  std::memcpy(buffer, field.c_str(), field.size());
  bool ok = ProtectText(false, kSection, buffer, sizeof buffer, true);
  const u32 n = StrLength(buffer);
  ok = ok && n && n <= kMifareKeyMax;
  if (ok) key->assign(buffer, n);
  SecureWipe(buffer, sizeof buffer);
  return ok;
}

}  // namespace

CProfile* CProfileMifare::Create(CCard* card, CCardCache* cache) {
  auto* profile = new (std::nothrow) CProfileMifare(card, cache);
  if (!profile) return nullptr;
  if (profile->Initialize() != CKR_OK) {
    delete profile;
    return nullptr;
  }
  return profile;
}

CProfileMifare::CProfileMifare(CCard* card, CCardCache* cache) : CProfile(card, cache) {
  profileId_ = kProfileIdMifare;
  versionMajor_ = 1;
  versionMinor_ = 0;
  manufacturer_ = "MIFARE";
}

CProfileMifare::~CProfileMifare() {
  for (MifareValueObject& object : objects_) {
    SecureWipe(object.value.data(), static_cast<u32>(object.value.size()));
    SecureWipe(object.key.data(), static_cast<u32>(object.key.size()));
    SecureWipe(object.writeKey.data(), static_cast<u32>(object.writeKey.size()));
  }
  WipeKey();
}

void CProfileMifare::WipeKey() {
  SecureWipe(protectionKey_, sizeof protectionKey_);
  keySet_ = false;
}

CK_RV CProfileMifare::Initialize() {
  if (IsInitialized()) return CKR_OK;
  CK_RV rv = CProfile::Initialize();
  if (rv != CKR_OK) {
    TraceMessage("ProfileMifare - Generic initialize failed");
    return rv;
  }
  objects_.clear();
  try {
    objects_.reserve(kMifareMaxObjects);
    capacity_ = kMifareMaxObjects;
  } catch (...) {
    capacity_ = 2;
  }
  u8 atr[64];
  u32 atrLength = sizeof atr;
  if (card_->GetAtr(atr, &atrLength) == CKR_OK && atrLength >= 15) {
    for (const ModelName& model : kModels) {
      if (atr[14] == model.code) StrCopyN(model_, model.name, sizeof model_ - 1);
    }
  }
  rv = LockReader();
  if (rv != CKR_OK) {
    TraceMessage("ProfileMifare - Failed to connect reader");
    return rv;
  }
  rv = GetValue("Number", nullptr, cardNumber_, sizeof cardNumber_);
  if (rv != CKR_OK) {
    TraceMessage("ProfileMifare - Failed to read identifier");
  } else {
    rv = LoadDataList(false);
    if (rv != CKR_OK) TraceMessage("ProfileMifare - Failed to load data list");
  }
  if (rv == CKR_OK) {
    TraceMessage("ProfileMifare - Loaded contactless card '%s'", cardNumber_);
    application_ = kApplication;
    const u32 n = StrLength(cardNumber_);
    card_->SetSerialNumber(reinterpret_cast<const u8*>(cardNumber_), n);
    identity_.SetData(cardNumber_, n);
  }
  ReleaseReader();
  if (rv != CKR_OK) initialized_ = false;
  return rv;
}

CK_RV CProfileMifare::LockReader() {
  CReader* reader = card_ ? card_->GetReader() : nullptr;
  if (!reader) {
    TraceMessage("ProfileMifare - Failed to lock reader");
    return CKR_FUNCTION_FAILED;
  }
  // A session the caller holds already (the handler's) is used as it is.
  if (lockDepth_++ == 0) {
    lockedHere_ = !reader->IsConnected();
    if (lockedHere_) reader->SetKeepConnected(true);
  }
  return CKR_OK;
}

void CProfileMifare::ReleaseReader() {
  if (lockDepth_ == 0 || --lockDepth_ != 0) return;
  CReader* reader = card_ ? card_->GetReader() : nullptr;
  if (reader && lockedHere_ && !reader->EndSession()) TraceMessage("ProfileMifare - Failed to release reader");
  lockedHere_ = false;
}

CK_RV CProfileMifare::GetPinLabel(u8, char* buffer, u32 length, bool) {
  if (!buffer || !length) return CKR_ARGUMENTS_BAD;
  StrCopyN(buffer, model_, length - 1);
  return CKR_OK;
}

CK_RV CProfileMifare::GetSerialNumberText(char* field, u32 length) {
  if (!field || !length) return CKR_ARGUMENTS_BAD;
  StrCopyN(field, cardNumber_, length - 1);
  return CKR_OK;
}

CK_RV CProfileMifare::GetSerialNumber(char* text, u32* length) {
  if (!text || !length) return CKR_ARGUMENTS_BAD;
  const u32 n = StrLength(cardNumber_);
  if (n > *length) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(text, cardNumber_, n);
  *length = n;
  return CKR_OK;
}

CK_RV CProfileMifare::GetPinInfo(u8 kind, PinInfo* info) {
  const CK_RV rv = CProfile::GetPinInfo(kind, info);
  if (rv != CKR_OK) return rv;
  u32 minimum = 4;
  u32 maximum = 8;
  CardConfigHold hold(GetConfig());
  if (hold.config) {
    const u32 configuredMin = hold.config->GetDwordDefault(kSection, "PinMinLen", 0);
    const u32 configuredMax = hold.config->GetDwordDefault(kSection, "PinMaxLen", 0);
    if (configuredMin) minimum = std::max<u32>(configuredMin, 2);
    if (configuredMax) maximum = std::min<u32>(configuredMax, kPinMax);
  }
  minimum = std::min(minimum, maximum);
  info->minLength = static_cast<u8>(minimum);
  info->maxLength = static_cast<u8>(maximum);
  info->storedLength = static_cast<u8>(maximum);
  info->flags = kPinFlagUnblockDisabled | kPinFlagInitialized;
  return CKR_OK;
}

CK_RV CProfileMifare::DeriveProtectionKey(const PinRef* pin, u8* key, u32 length) {
  if (!pin || !key || pin->length >= kPinMax) return CKR_FUNCTION_FAILED;
  char text[kPinMax + 1] = {};
  std::memcpy(text, pin->value, pin->length);
  const int rv = Pkcs12DeriveKey(text, kDiversifier, reinterpret_cast<const u8*>(cardNumber_),
                                 StrLength(cardNumber_), kIterations, key, length);
  SecureWipe(text, sizeof text);
  return rv == 0 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Nothing goes to the card: the PIN only derives the key of the private
// values, so any PIN "verifies".
CK_RV CProfileMifare::VerifyPin(PinRef* pin, bool) {
  if (!pin || pin->empty) return CKR_ARGUMENTS_BAD;
  u8 key[sizeof protectionKey_];
  const CK_RV rv = DeriveProtectionKey(pin, key, sizeof key);
  if (rv == CKR_OK) {
    std::memcpy(protectionKey_, key, sizeof key);
    keySet_ = true;
    pin->verified = 1;
  }
  SecureWipe(key, sizeof key);
  return rv;
}

CK_RV CProfileMifare::ChangePin(PinRef* oldPin, PinRef* newPin) {
  if (!oldPin || !newPin) return CKR_ARGUMENTS_BAD;
  // A mistyped old PIN would re-encipher every private value into garbage:
  // it must give the key of the login.
  if (!keySet_) {
    TraceMessage("ProfileMifare - A pin change needs the login first");
    return CKR_USER_NOT_LOGGED_IN;
  }
  u8 oldKey[sizeof protectionKey_];
  u8 newKey[sizeof protectionKey_];
  CK_RV rv = DeriveProtectionKey(oldPin, oldKey, sizeof oldKey);
  const bool same = rv == CKR_OK && keySet_ && std::memcmp(oldKey, protectionKey_, sizeof oldKey) == 0;
  SecureWipe(oldKey, sizeof oldKey);
  if (!same) {
    TraceMessage("ProfileMifare - Old pin is not the pin of the login");
    return CKR_PIN_INCORRECT;
  }
  rv = DeriveProtectionKey(newPin, newKey, sizeof newKey);
  if (rv != CKR_OK) return rv;
  std::vector<MifareValueObject> saved = objects_;
  bool anyPrivate = false;
  for (MifareValueObject& object : objects_) {
    if (!object.isPrivate) continue;
    anyPrivate = true;
    rv = CryptPrivateValue(false, &object.value);
    if (rv != CKR_OK) {
      TraceMessage("ProfileMifare - Failed to process private value with old pin");
      break;
    }
  }
  u8 previous[sizeof protectionKey_];
  std::memcpy(previous, protectionKey_, sizeof previous);
  if (rv == CKR_OK) {
    std::memcpy(protectionKey_, newKey, sizeof newKey);
    for (MifareValueObject& object : objects_) {
      if (!object.isPrivate) continue;
      rv = CryptPrivateValue(true, &object.value);
      if (rv != CKR_OK) {
        TraceMessage("ProfileMifare - Failed to process private value with new pin");
        break;
      }
    }
  }
  if (rv == CKR_OK && anyPrivate) rv = WriteValues(true, true);
  if (rv != CKR_OK) {
    // The values in memory stay those of the old key.
    objects_ = saved;
    std::memcpy(protectionKey_, previous, sizeof previous);
  }
  for (MifareValueObject& object : saved) SecureWipe(object.value.data(), static_cast<u32>(object.value.size()));
  SecureWipe(previous, sizeof previous);
  SecureWipe(newKey, sizeof newKey);
  return rv;
}

CK_RV CProfileMifare::CryptPrivateValue(bool encrypt, std::string* text) {
  if (!text) return CKR_ARGUMENTS_BAD;
  if (text->size() % 16) {
    TraceMessage("ProfileMifare - Private data must be multiple of 16 hexadecimal characters");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (!text->empty() && !IsHexText(*text)) {
    TraceMessage("ProfileMifare - Private data must be hexadecimal encoded");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  std::string bytes;
  if (!DecodeHex(*text, &bytes)) return CKR_ATTRIBUTE_VALUE_INVALID;
  u8 iv[8] = {};
  const u32 rv = bytes.empty() ? 0
                               : DesCrypt(reinterpret_cast<u8*>(bytes.data()), static_cast<u32>(bytes.size()),
                                          protectionKey_, sizeof protectionKey_, encrypt, true, iv);
  if (rv != 0) {
    TraceMessage("ProfileMifare - Failed to 3DES encrypt");
    SecureWipe(bytes.data(), static_cast<u32>(bytes.size()));
    return CKR_FUNCTION_FAILED;
  }
  SecureWipe(text->data(), static_cast<u32>(text->size()));
  *text = HexOf(reinterpret_cast<const u8*>(bytes.data()), static_cast<u32>(bytes.size()));
  SecureWipe(bytes.data(), static_cast<u32>(bytes.size()));
  return CKR_OK;
}

CK_RV CProfileMifare::ReadData(CardPath* path, ByteString* out, PinRef*, u32) {
  if (!path || !out) return CKR_ARGUMENTS_BAD;
  switch (path->reference) {
    case kMifareSerialObject: {
      const u32 n = StrLength(cardNumber_);
      if (!out->value || out->length < n) return CKR_BUFFER_TOO_SMALL;
      std::memcpy(out->value, cardNumber_, n);
      out->length = n;
      return CKR_OK;
    }
    case kMifarePublicObject:
      return GetValueList(false, out);
    case kMifarePrivateObject:
      return GetValueList(true, out);
    default:
      return CKR_DEVICE_ERROR;
  }
}

CK_RV CProfileMifare::WriteData(CardPath* path, const ByteString* data, PinRef*) {
  if (!path || !data) return CKR_ARGUMENTS_BAD;
  if (path->reference == kMifareSerialObject) {
    TraceMessage("ProfileMifare - Card serial number may not be updated");
    return CKR_FUNCTION_FAILED;
  }
  if (path->reference != kMifarePublicObject && path->reference != kMifarePrivateObject) {
    TraceMessage("ProfileMifare - Unknown file id");
    return CKR_DEVICE_ERROR;
  }
  const bool privateValues = path->reference == kMifarePrivateObject;
  CK_RV rv = ParseValueList(privateValues, data);
  if (rv == CKR_OK) {
    rv = WriteValues(true, privateValues);
    // The values in memory must be those the card holds.
    if (rv != CKR_OK) LoadDataList(true);
  }
  return rv;
}

CK_RV CProfileMifare::UpdateValue(CardPath* path, u32 objectClass, const ByteString* value, PinRef* pin) {
  if (objectClass != CKO_DATA) {
    TraceMessage("ProfileMifare - Only data object values may be updated");
    return CKR_FUNCTION_FAILED;
  }
  return WriteData(path, value, pin);
}

CK_RV CProfileMifare::NextDataObject(u32* cursor, ProfileObjectEntry* entry) {
  if (!cursor || !entry) return CKR_ARGUMENTS_BAD;
  if (*cursor > 2) return CKR_DEVICE_ERROR;
  std::memset(entry, 0, sizeof *entry);
  entry->type = kDataTypePlain;
  entry->path.value = entry->path.inlineStorage;
  entry->path.maxLength = *cursor == 0 ? 32 : kMifareListSize;
  const char* application = *cursor == 0 ? manufacturer_ : application_.c_str();
  entry->application = ByteString{StrLength(application), reinterpret_cast<u8*>(const_cast<char*>(application))};
  switch (*cursor) {
    case 0:
      entry->path.reference = kMifareSerialObject;
      entry->label = ByteString{StrLength(kSerialLabel), reinterpret_cast<u8*>(const_cast<char*>(kSerialLabel))};
      entry->flags = kObjectSlotMask;
      break;
    case 1:
      entry->path.reference = kMifarePublicObject;
      entry->flags = kObjectModifiable | kObjectSlotMask;
      break;
    default:
      entry->path.reference = kMifarePrivateObject;
      entry->flags = kObjectModifiable | kObjectPrivate | kObjectSlotMask;
      break;
  }
  ++*cursor;
  return CKR_OK;
}

CK_RV CProfileMifare::SetVariable(const char* name, const char* value) {
  std::string sector;
  std::string key;
  SplitSectorKey(name, &sector, &key);
  CK_RV rv = LockReader();
  if (rv == CKR_OK) {
    rv = WriteValue(sector.c_str(), key.c_str(), value ? value : "");
    ReleaseReader();
  }
  SecureWipe(key.data(), static_cast<u32>(key.size()));
  return rv;
}

CK_RV CProfileMifare::GetVariable(const char* name, char* value, u32 size) {
  std::string sector;
  std::string key;
  if (name && std::strncmp(name, "info:", 5) == 0) {
    sector = name;
  } else {
    SplitSectorKey(name, &sector, &key);
  }
  CK_RV rv = LockReader();
  if (rv == CKR_OK) {
    rv = GetValue(sector.c_str(), key.c_str(), value, size);
    ReleaseReader();
  }
  SecureWipe(key.data(), static_cast<u32>(key.size()));
  return rv;
}

bool CProfileMifare::SplitValueList(const u8* list, u32 length,
                                    std::vector<std::pair<std::string, std::string>>* entries) {
  if (!list || !length || list[0] != 0x00 || !entries) return false;
  entries->clear();
  // Three zero bytes in a row end the list.
  u32 end = length;
  for (u32 i = 0; i + 2 < length; ++i) {
    if (!list[i] && !list[i + 1] && !list[i + 2]) {
      end = i;
      break;
    }
  }
  u32 at = 1;
  while (at < end) {
    if (list[at] != 0x00) return false;
    ++at;
    const u32 nameStart = at;
    while (at < end && list[at]) ++at;
    std::string name(reinterpret_cast<const char*>(list + nameStart), at - nameStart);
    if (at < end) ++at;
    const u32 valueStart = at;
    while (at < end && list[at]) ++at;
    std::string value(reinterpret_cast<const char*>(list + valueStart), at - valueStart);
    if (at < end) ++at;
    entries->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

CK_RV CProfileMifare::GetValueList(bool privateValues, ByteString* out) {
  if (!out || !out->value || !out->length) {
    TraceMessage("ProfileMifare - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  std::string list(1, '\0');
  for (const MifareValueObject& object : objects_) {
    if (object.isPrivate != privateValues) continue;
    std::string value = object.value;
    if (privateValues) {
      std::string plain = object.value;
      if (CryptPrivateValue(false, &plain) == CKR_OK) {
        std::string bytes;
        DecodeHex(plain, &bytes);
        value = UpToZero(bytes);
        SecureWipe(bytes.data(), static_cast<u32>(bytes.size()));
      } else {
        TraceMessage("ProfileMifare - Failed to process private value");
      }
      SecureWipe(plain.data(), static_cast<u32>(plain.size()));
    }
    list += '\0';
    list += Latin1ToUtf8Text(object.name);
    list += '\0';
    list += Latin1ToUtf8Text(value);
    list += '\0';
    SecureWipe(value.data(), static_cast<u32>(value.size()));
  }
  CK_RV rv = CKR_OK;
  if (list.size() > out->length) {
    TraceMessage("ProfileMifare - Buffer too small");
    rv = CKR_BUFFER_TOO_SMALL;
  } else {
    std::memcpy(out->value, list.data(), list.size());
    out->length = static_cast<u32>(list.size());
  }
  SecureWipe(list.data(), static_cast<u32>(list.size()));
  return rv;
}

bool CProfileMifare::FitsSector(const MifareValueObject& object, size_t storedLength) const {
  if (storedLength <= kMifareSectorData) return true;
  TraceMessage("ProfileMifare - Value of '%s' does not fit its sector (%u bytes)", object.name.c_str(),
               static_cast<u32>(storedLength));
  return false;
}

CK_RV CProfileMifare::ParseValueList(bool privateValues, const ByteString* list) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (!list || !list->value || !list->length || list->value[0] != 0x00) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (!SplitValueList(list->value, list->length, &entries)) {
    TraceMessage("ProfileMifare - Bad buffer format");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (privateValues && !keySet_) {
    TraceMessage("ProfileMifare - Private values need the pin");
    return CKR_USER_NOT_LOGGED_IN;
  }
  std::vector<MifareValueObject*> targets;
  for (auto& [name, value] : entries) {
    if (name.empty()) {
      TraceMessage("ProfileMifare - Bad buffer format");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    name = Utf8ToLatin1Text(name);
    value = Utf8ToLatin1Text(value);
    MifareValueObject* target = nullptr;
    for (MifareValueObject& object : objects_) {
      if (object.isPrivate == privateValues && object.name == name) target = &object;
    }
    if (!target) {
      TraceMessage("ProfileMifare - Data '%s' not available in configuration", name.c_str());
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Nothing is stored when one value cannot be written whole: a private
    // value is stored as the hexadecimal text of whole cipher blocks.
    const size_t stored = privateValues ? 2 * ((value.size() + 7) / 8 * 8) : value.size();
    if (!FitsSector(*target, stored)) return CKR_ATTRIBUTE_VALUE_INVALID;
    targets.push_back(target);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string value = entries[i].second;
    if (privateValues) {
      value.resize((value.size() + 7) / 8 * 8, '\0');
      std::string text = HexOf(reinterpret_cast<const u8*>(value.data()), static_cast<u32>(value.size()));
      SecureWipe(value.data(), static_cast<u32>(value.size()));
      const CK_RV rv = CryptPrivateValue(true, &text);
      if (rv != CKR_OK) return rv;
      value = text;
    }
    targets[i]->value = value;
    SecureWipe(entries[i].second.data(), static_cast<u32>(entries[i].second.size()));
  }
  return CKR_OK;
}

CK_RV CProfileMifare::WriteValues(bool lock, bool privateValues) {
  if (lock && LockReader() != CKR_OK) {
    TraceMessage("ProfileMifare - Failed to connect");
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = CKR_OK;
  for (const MifareValueObject& object : objects_) {
    if (object.isPrivate != privateValues) continue;
    const std::string text =
        "0x" + (object.value.empty() ? std::string(32, '0')
                                     : HexOf(reinterpret_cast<const u8*>(object.value.data()),
                                             static_cast<u32>(object.value.size())));
    rv = WriteValue(object.sector.c_str(), object.writeKey.c_str(), text.c_str());
    if (rv != CKR_OK) {
      TraceMessage("ProfileMifare - Failed to update '%s' value", object.name.c_str());
      break;
    }
  }
  if (lock) ReleaseReader();
  return rv;
}

bool CProfileMifare::ParseObjectConfig(CConfig* config, u32* counter, MifareValueObject* object) {
  if (!config || !counter || !object) return false;
  if (*counter >= kMaxNumbered) return false;
  const char* line = config->GetNumbered(kSection, counter);
  if (!line || *counter > kMaxNumbered) return false;
  return ParseObjectLine(line, *counter, object);
}

bool CProfileMifare::ParseObjectLine(const char* line, u32 number, MifareValueObject* object) {
  if (!line || !object) return false;
  std::vector<std::string> fields;
  const std::string text = line;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  const std::string& head = fields[0];
  const size_t comma = head.find(',');
  const std::string name = head.substr(0, comma);
  if (name.empty() || name.size() > kMifareNameMax) {
    TraceMessage("ProfileMifare - Missing name for object %u", number);
    return false;
  }
  const std::string kind = comma == std::string::npos ? std::string() : head.substr(comma + 1);
  if (StrCompareNoCase(kind.c_str(), "public") != 0 && StrCompareNoCase(kind.c_str(), "private") != 0) {
    TraceMessage("ProfileMifare - Missing public/private type for object %u", number);
    return false;
  }
  MifareValueObject made;
  made.name = name;
  made.isPrivate = StrCompareNoCase(kind.c_str(), "private") == 0;
  made.sector = fields.size() > 1 ? fields[1] : std::string();
  if (made.sector.size() > 3) made.sector.clear();
  if (fields.size() < 3 || fields[2].empty() || !TakeKey(fields[2], &made.key)) {
    TraceMessage("ProfileMifare - Missing key for object %u", number);
    return false;
  }
  made.writeKey = made.key;
  if (fields.size() > 3 && !fields[3].empty() && !TakeKey(fields[3], &made.writeKey)) {
    TraceMessage("ProfileMifare - Missing key for object %u", number);
    return false;
  }
  *object = std::move(made);
  return true;
}

CK_RV CProfileMifare::LoadDataList(bool lock) {
  if (lock && LockReader() != CKR_OK) {
    TraceMessage("ProfileMifare - Failed to connect");
    return CKR_FUNCTION_FAILED;
  }
  objects_.clear();
  CardConfigHold hold(GetConfig());
  u32 counter = 0;
  MifareValueObject object;
  while (objects_.size() < capacity_ && ParseObjectConfig(hold.config, &counter, &object)) {
    char value[2 * 64 + 3];
    if (GetValue(object.sector.c_str(), object.key.c_str(), value, sizeof value) != CKR_OK ||
        std::strncmp(value, "0x", 2) != 0) {
      continue;
    }
    std::string bytes;
    if (!DecodeHex(value, &bytes)) continue;
    object.value = UpToZero(bytes);
    if (object.value.size() >= kMifareValueSize) object.value.resize(kMifareValueSize - 1);
    objects_.push_back(object);
    SecureWipe(value, sizeof value);
  }
  if (lock) ReleaseReader();
  return CKR_OK;
}

CK_RV CProfileMifare::GetValue(const char* name, const char* key, char* buffer, u32 size) {
  if (!name || !buffer || !size) return CKR_FUNCTION_FAILED;
  buffer[0] = 0;
  if (StrCompareNoCase(name, "number") == 0) return GetCardNumber(buffer, size);
  if (StrCompareNoCase(name, "reader") == 0) {
    CReader* reader = card_ ? card_->GetReader() : nullptr;
    if (!reader) return CKR_FUNCTION_FAILED;
    return reader->GetName(buffer, size, false);
  }
  if (std::strncmp(name, "info:", 5) == 0) {
    if (size < 9) return CKR_FUNCTION_FAILED;
    if (std::strcmp(name + 5, "FileVersion") == 0)
      return HelperFormatVersion(4, true, buffer, size) ? CKR_OK : CKR_FUNCTION_FAILED;
    StrCopyN(buffer, "???", size - 1);
    return CKR_OK;
  }
  u32 sector = 0;
  if (!ParseSector(name, &sector)) return CKR_FUNCTION_FAILED;
  CK_RV rv = AuthenticateSector(true, 4 * sector, key ? key : "");
  if (rv != CKR_OK) return CKR_FUNCTION_FAILED;
  u8 data[64];
  u32 length = 0;
  for (u32 block = 4 * sector; block < 4 * sector + 4; ++block) {
    u32 got = 0;
    if (ReadBinary(block, data + length, kBlockSize, &got) == CKR_OK && got == kBlockSize) length += got;
  }
  std::string text = "0x" + HexOf(data, length);
  SecureWipe(data, sizeof data);
  StrCopyN(buffer, text.c_str(), size - 1);
  SecureWipe(text.data(), static_cast<u32>(text.size()));
  return CKR_OK;
}

CK_RV CProfileMifare::WriteValue(const char* sectorText, const char* key, const char* hexText) {
  u32 sector = 0;
  std::string bytes;
  if (!sectorText || !ParseSector(sectorText, &sector) || !hexText || !DecodeHex(hexText, &bytes) ||
      bytes.empty())
    return CKR_FUNCTION_FAILED;
  // The trailer is never written: a value gets the three data blocks.
  if (bytes.size() > kMifareSectorData) {
    TraceMessage("ProfileMifare - Value of %u bytes does not fit sector %u", static_cast<u32>(bytes.size()), sector);
    SecureWipe(bytes.data(), static_cast<u32>(bytes.size()));
    return CKR_FUNCTION_FAILED;
  }
  // A value that ends inside a block gets a zero after it, so that a
  // shorter value never runs into the bytes of a longer one before it.
  const size_t padded = std::min<size_t>((bytes.size() / kBlockSize + 1) * kBlockSize, kMifareSectorData);
  bytes.resize(padded, '\0');
  CK_RV rv = AuthenticateSector(false, 4 * sector, key ? key : "");
  for (u32 at = 0; rv == CKR_OK && at < bytes.size(); at += kBlockSize) {
    rv = UpdateBinary(4 * sector + at / kBlockSize, reinterpret_cast<const u8*>(bytes.data()) + at);
  }
  SecureWipe(bytes.data(), static_cast<u32>(bytes.size()));
  return rv == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CProfileMifare::ReadUid(u8* buffer, u32 size, u32* length) {
  if (!buffer || !length) return CKR_ARGUMENTS_BAD;
  u8 answer[256];
  u32 got = sizeof answer;
  u16 sw = 0;
  CK_RV rv = SendApdu(0xFF, 0xCA, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
  if (rv != CKR_OK || sw != 0x9000 || got == 0 || got > size) return CKR_FUNCTION_FAILED;
  for (u32 i = 0; i < got; ++i) buffer[i] = answer[got - 1 - i];
  *length = got;
  return CKR_OK;
}

CK_RV CProfileMifare::GetCardNumber(char* text, u32 size) {
  u8 uid[16];
  u32 length = 0;
  CK_RV rv = ReadUid(uid, sizeof uid, &length);
  if (rv != CKR_OK) return rv;
  // The text and its terminator must fit, whatever the card claims.
  if (!text || size < 2 * length + 1 || HexEncode(uid, length, text, size) < 0) {
    if (text && size) text[0] = 0;
    return CKR_BUFFER_TOO_SMALL;
  }
  return CKR_OK;
}

CK_RV CProfileMifare::AuthenticateSector(bool readDefault, u32 block, const char* keyText) {
  const std::string text = keyText ? keyText : "";
  const size_t comma = text.find(',');
  std::string hex = text.substr(0, comma);
  u8 keyType = readDefault ? kMifareKeyA : kMifareKeyB;
  if (comma != std::string::npos) {
    const std::string suffix = text.substr(comma + 1);
    if (StrCompareNoCase(suffix.c_str(), "A") == 0) {
      keyType = kMifareKeyA;
    } else if (StrCompareNoCase(suffix.c_str(), "B") == 0) {
      keyType = kMifareKeyB;
    } else {
      char* end = nullptr;
      const unsigned long number = std::strtoul(suffix.c_str(), &end, 0);
      if (suffix.empty() || *end || number > 0xFF) return CKR_ARGUMENTS_BAD;
      keyType = static_cast<u8>(number);
    }
  }
  std::string key;
  const bool decoded = DecodeHex(hex, &key);
  SecureWipe(hex.data(), static_cast<u32>(hex.size()));
  CK_RV rv = CKR_ARGUMENTS_BAD;
  if (decoded && (key.size() == 6 || key.size() == 12)) {
    rv = LoadKeyAndAuthenticate(block, keyType, 0, reinterpret_cast<const u8*>(key.data()),
                                static_cast<u32>(key.size()));
  }
  SecureWipe(key.data(), static_cast<u32>(key.size()));
  return rv;
}

CK_RV CProfileMifare::LoadKeyAndAuthenticate(u32 block, u8 keyType, u8 keyNumber, const u8* key, u32 keyLength) {
  if (block > 255 || (keyType != kMifareKeyA && keyType != kMifareKeyB) || keyNumber > 0x9F || !key ||
      (keyLength != 6 && keyLength != 12))
    return CKR_ARGUMENTS_BAD;
  u16 sw = 0;
  CCard::SecretScope secret(card_);
  CK_RV rv = SendApdu(0xFF, 0x82, 0x20, keyNumber, key, keyLength, nullptr, nullptr, &sw);
  if (rv != CKR_OK || sw != 0x9000) {
    TraceMessage("ProfileMifare - Failed to load key");
    return CKR_FUNCTION_FAILED;
  }
  const u8 data[5] = {0x01, 0x00, static_cast<u8>(block), keyType, keyNumber};
  rv = SendApdu(0xFF, 0x86, 0x00, 0x00, data, sizeof data, nullptr, nullptr, &sw);
  if (rv != CKR_OK || sw != 0x9000) {
    TraceMessage("ProfileMifare - Failed to authenticate block %u", block);
    return CKR_PIN_INCORRECT;
  }
  return CKR_OK;
}

CK_RV CProfileMifare::ReadBlock(u8 block, u8* buffer, u32* length) {
  if (!length) return CKR_ARGUMENTS_BAD;
  return ReadBinary(block, buffer, *length, length);
}

CK_RV CProfileMifare::WriteBlock(u8 block, const u8* data, u32 length) {
  if (length != kBlockSize) return CKR_ARGUMENTS_BAD;
  return UpdateBinary(block, data);
}

CK_RV CProfileMifare::ReadBinary(u32 block, u8* buffer, u32 size, u32* length) {
  if (block > 255 || !buffer || !length || size < kBlockSize) return CKR_ARGUMENTS_BAD;
  u32 got = kBlockSize;
  u16 sw = 0;
  CK_RV rv;
  if (block % 4 == 3) {
    // A sector trailer may read with its key B: only its size is traced.
    u8 command[5] = {0xFF, 0xB0, 0x00, static_cast<u8>(block), kBlockSize};
    u8 answer[kBlockSize + 2];
    const ByteString sent{sizeof command, command};
    ByteString received{sizeof answer, answer};
    rv = card_ ? card_->TransmitSecret(&sent, &received) : CKR_FUNCTION_FAILED;
    if (rv == CKR_OK && received.length == kBlockSize + 2) {
      sw = static_cast<u16>((answer[kBlockSize] << 8) | answer[kBlockSize + 1]);
      std::memcpy(buffer, answer, kBlockSize);
    } else if (rv == CKR_OK) {
      got = 0;
    }
    SecureWipe(answer, sizeof answer);
  } else {
    rv = SendApdu(0xFF, 0xB0, 0x00, static_cast<u8>(block), nullptr, 0, buffer, &got, &sw);
  }
  if (rv != CKR_OK || sw != 0x9000 || got != kBlockSize) return CKR_FUNCTION_FAILED;
  *length = got;
  return CKR_OK;
}

CK_RV CProfileMifare::UpdateBinary(u32 block, const u8* data) {
  if (block > 255 || !data) return CKR_ARGUMENTS_BAD;
  // A sector trailer carries the sector's keys.
  CCard::SecretScope secret(block % 4 == 3 ? card_ : nullptr);
  u16 sw = 0;
  const CK_RV rv = SendApdu(0xFF, 0xD6, 0x00, static_cast<u8>(block), data, kBlockSize, nullptr, nullptr, &sw);
  return rv == CKR_OK && sw == 0x9000 ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CProfileMifare::SendApdu(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                               u32* responseLength, u16* sw) {
  if (!card_) return CKR_FUNCTION_FAILED;
  return card_->SendCommand(cla, ins, p1, p2, data, length, response, responseLength, sw);
}
