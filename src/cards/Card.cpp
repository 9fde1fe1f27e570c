#include "cards/Card.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "cards/AtrTable.h"
#include "cards/CardSettings.h"
#include "cards/Reader.h"
#include "core/Config.h"
#include "core/Memory.h"
#include "core/TextList.h"
#include "core/Trace.h"

namespace {

constexpr u32 kMechanismRsaPkcsKeyPairGen = 0x0000;
constexpr u32 kMechanismFlagsRsaDefault = 0x67B01;
constexpr u32 kUpdateCounterSize = 6;
constexpr u8 kNetCardFamily = 4;
constexpr u32 kFreeFileTries = 31;
constexpr u32 kFlagKeyObject = 0x40000;
constexpr u32 kFlagPrivateObject = 0x10000;

void CopyPadded(const char* text, char* field, u32 size) {
  if (!field || size == 0) return;
  std::memset(field, ' ', size);
  const size_t n = std::min<size_t>(size, std::strlen(text ? text : ""));
  if (n) std::memcpy(field, text, n);
}

}  // namespace

CCard::CCard(CReader* reader) : reader_(reader) {
  std::memset(pinTries_, 0xFF, sizeof pinTries_);
}

CCard::~CCard() {
  if (reader_) reader_->CloseCardSession();
  RememberPublicKey(nullptr);
  lastReadContent_.Erase();
  serialNumber_.Erase();
  applicationPath_.Erase();
  atr_.Erase();
  applicationId_.Erase();
}

CK_RV CCard::SetAtr(const u8* atr, u32 length) { return atr_.SetData(atr, length); }

CK_RV CCard::GetMechanismList(u32* mechanisms, u32* count) {
  if (!count) return CKR_FUNCTION_FAILED;
  const u32 given = *count;
  *count = 1;
  if (!mechanisms) return CKR_OK;
  if (given == 0) return CKR_BUFFER_TOO_SMALL;
  mechanisms[0] = 1;  // CKM_RSA_PKCS
  return CKR_OK;
}

CK_RV CCard::GetMechanismInfo(u32 mechanism, MechanismInfo* info) {
  if (mechanism != 1 || !info) return CKR_MECHANISM_INVALID;
  info->minKeySize = 1024;
  info->maxKeySize = 2048;
  info->flags = kMechanismFlagsRsaDefault;
  return CKR_OK;
}

void CCard::AdjustKeySizes(u32 mechanism, MechanismInfo* info) {
  if (!info) return;
  const CardSettings& s = CardGetSettings();
  u32 limit = 0;
  if (mechanism == kMechanismRsaPkcsKeyPairGen || mechanism == 0x0001 || mechanism == 0x0003 ||
      mechanism == 0x0009) {
    limit = s.keySizeRsa;
  } else if ((mechanism >= 0x1040 && mechanism <= 0x1046) || mechanism == 0x1050) {
    limit = s.keySizeEcc;
  }
  if (!limit) return;
  info->maxKeySize = std::min(info->maxKeySize, limit >> 16);
  info->minKeySize = std::max(info->minKeySize, limit & 0xFFFF);
}

CK_RV CCard::GetSerialNumber(char* text, u32* length) {
  if (!text || !length) return CKR_FUNCTION_FAILED;
  if (*length < 15) return CKR_BUFFER_TOO_SMALL;
  CardPath path{};
  const u8 file[] = {0x3F, 0x00, 0x00, 0x02};
  CardPathSet(&path, file, sizeof file);
  u8 bytes[8] = {};
  ByteString out{sizeof bytes, bytes};
  CK_RV rv = ReadFile(&path, &out, nullptr, 0);
  if (rv != CKR_OK) return rv;
  if (out.length < 6) return CKR_DEVICE_ERROR;
  const u32 high = (u32{bytes[4]} << 8) | bytes[5];
  const u32 low = (u32{bytes[0]} << 24) | (u32{bytes[1]} << 16) | (u32{bytes[2]} << 8) | bytes[3];
  char digits[16];
  std::snprintf(digits, sizeof digits, "%05u%010u", high, low);
  std::memcpy(text, digits, 15);
  *length = 15;
  return CKR_OK;
}

CK_RV CCard::GetSerialNumberText(char* field, u32 fieldLength) {
  if (!field || fieldLength == 0) return CKR_FUNCTION_FAILED;
  char number[32];
  u32 length = sizeof number;
  CK_RV rv = GetSerialNumber(number, &length);
  if (rv != CKR_OK) return rv;
  std::memset(field, ' ', fieldLength);
  if (length <= fieldLength) {
    std::memcpy(field, number, length);
  } else {
    std::memcpy(field, number + (length - fieldLength), fieldLength);
  }
  return CKR_OK;
}

void CCard::SetSerialNumber(const u8* bytes, u32 length) { serialNumber_.SetData(bytes, length); }

bool CCard::GetUpdateCounterFile(CardPath*, u32, u32) { return false; }

bool CCard::EnableUpdateCounter(u32 flag, CardPath* path) {
  if (!CardGetSettings().useInternalUpdate) return false;
  if (!updateCounterProbed_) {
    updateCounterProbed_ = true;
    CardPath file{};
    if (GetUpdateCounterFile(&file, flag, 0) && file.maxLength == kUpdateCounterSize) {
      CardPathCopy(&updateCounterFile_, file);
      updateCounterEnabled_ = true;
      TraceMessage("Card - Internal update counter enabled");
    }
  }
  if (updateCounterEnabled_ && path) CardPathCopy(path, updateCounterFile_);
  return updateCounterEnabled_;
}

u32 CCard::ReadUpdateCounter(u32 flag) {
  if (!updateCounterEnabled_) return 0;
  u8 bytes[10] = {};
  ByteString out{sizeof bytes, bytes};
  CardPath file{};
  CardPathCopy(&file, updateCounterFile_);
  if (ReadFile(&file, &out, nullptr, 0) != CKR_OK || out.length != kUpdateCounterSize || !flag) return 0;
  return (u32{bytes[5]} << 8) | bytes[4];
}

u32 CCard::IncrementUpdateCounter(PinRef* pin, u32 flag) {
  if (!updateCounterEnabled_) return 0;
  u8 bytes[10] = {};
  ByteString out{sizeof bytes, bytes};
  CardPath file{};
  CardPathCopy(&file, updateCounterFile_);
  if (ReadFile(&file, &out, nullptr, 0) != CKR_OK || out.length != kUpdateCounterSize) return 0;
  u32 pinCounter = (u32{bytes[3]} << 8) | bytes[2];
  u32 dataCounter = (u32{bytes[5]} << 8) | bytes[4];
  u32 objectCounter = bytes[1];
  u32 answer;
  if (flag) {
    pinCounter = (pinCounter + 1) & 0xFFFF;
    dataCounter = (dataCounter + 1) & 0xFFFF;
    bytes[2] = static_cast<u8>(pinCounter);
    bytes[3] = static_cast<u8>(pinCounter >> 8);
    bytes[4] = static_cast<u8>(dataCounter);
    bytes[5] = static_cast<u8>(dataCounter >> 8);
    answer = dataCounter;
  } else {
    objectCounter = (objectCounter + 1) & 0xFF;
    bytes[1] = static_cast<u8>(objectCounter);
    answer = objectCounter;
  }
  ByteString data{kUpdateCounterSize, bytes};
  CardPathCopy(&file, updateCounterFile_);
  // A counter that did not reach the card must not be taken as the card's.
  if (WriteFile(&file, &data, pin) != CKR_OK) return 0;
  TraceMessage("Card - Cache freshness %u:%u:%u", pinCounter, dataCounter, objectCounter);
  return answer;
}

void CCard::SetApplicationPath(const u8* bytes, u32 length) { applicationPath_.SetData(bytes, length); }

CK_RV CCard::SelectApplication(const u8*, u32, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CCard::SelectPath(CardPath*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CCard::SetSecurityEnvironment(const CardPath*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCard::SelectApplicationPath() {
  if (applicationPath_.GetLength()) {
    CardPath path{};
    if (!CardPathSet(&path, applicationPath_.GetData(), applicationPath_.GetLength())) return CKR_FUNCTION_FAILED;
    return SelectPath(&path);
  }
  return SelectApplication(nullptr, 0, nullptr);
}

CK_RV CCard::ListFiles(const CardPath*, CBuffer* out, bool) {
  if (out) out->Clear();
  return CKR_OK;
}

u32 CCard::GetPinTries(const PinRef* pin, bool) {
  if (!pin) return kPinTriesUnknown;
  for (const PinTries& entry : pinTries_) {
    if (entry.kind == pin->kind && entry.reference == pin->reference) return entry.tries;
  }
  return kPinTriesUnknown;
}

void CCard::SetPinTries(const PinRef* pin, u32 tries) {
  if (!pin) return;
  PinTries* free = nullptr;
  for (PinTries& entry : pinTries_) {
    if (entry.kind == pin->kind && entry.reference == pin->reference) {
      entry.tries = tries;
      return;
    }
    if (!free && entry.kind == 0xFF && entry.reference == 0xFF) free = &entry;
  }
  if (!free) return;
  free->kind = pin->kind;
  free->reference = pin->reference;
  free->tries = tries;
}

CK_RV CCard::VerifyPinChecked(PinRef* pin) {
  if (!pin) return CKR_FUNCTION_FAILED;
  const bool pinPad = UsePinPad();
  if (!(pinPad && !pin->verified)) {
    if (pinPad && pin->verified && !(reader_ && (reader_->GetPinPadCommand() & kPinPadVerify))) {
      TraceMessage("Card - Ignore pin verify, since pin pad");
      return CKR_OK;
    }
    if (pin->verified && pin->length == 0) {
      TraceMessage("Card - Ignore pin verify, since value not available");
      return CKR_OK;
    }
  }
  CK_RV rv = VerifyPin(pin);
  if (rv == CKR_OK) {
    SetPinTries(pin, 3);
  } else if (rv == CKR_PIN_LOCKED_CARD) {
    SetPinTries(pin, 0);
  } else if ((lastSw_ & 0xFF00) == 0x6300) {
    SetPinTries(pin, lastSw_ & 0x0F);
  }
  return rv;
}

CK_RV CCard::VerifyPin(PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CCard::ChangePin(PinRef*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CCard::UnblockPin(PinRef*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCard::ExternalAuthenticate(const u8* cryptogram, u32 length) {
  ByteString record{length, const_cast<u8*>(cryptogram)};
  return ExternalAuthenticateRecord(&record);
}

bool CCard::IsChallengeMode() { return challengeMode_; }

void CCard::SetChallengeMode(bool on) {
  if (challengeMode_ == on) return;
  challengeMode_ = on;
  TraceMessage("Card - Challenge: %s", on ? "ON" : "OFF");
}

CK_RV CCard::ResetCard(PinRef*) { return CKR_OK; }

CK_RV CCard::PrepareInitToken(PinRef*) { return CKR_OK; }
CK_RV CCard::ActivateApplication(PinRef*) { return CKR_OK; }
CK_RV CCard::CreateDirectory(u32, const ByteString*, const u8*, PinRef*, CardPath*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CCard::CreateFile(u32, const ByteString*, const u8*, PinRef*, CardPath*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CCard::CreatePinObject(u32, const ByteString*, const u8*, PinRef*, CardPath*, const char*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CCard::GenerateKeyPair(CardKeyPair*, const u8*, PinRef*, CardPath*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CCard::DeleteFile(const CardPath*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CCard::EraseCard(PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CCard::DeleteAllKeys(PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CCard::CheckKeyAccess(const CardPath*, u32, u32, bool*) { return CKR_FUNCTION_NOT_SUPPORTED; }
bool CCard::IsKeySizeSupported(u32, u32, u32, u32) { return true; }
CK_RV CCard::IsSelectedObject(const CardPath*, u32, bool*) { return CKR_FUNCTION_NOT_SUPPORTED; }
bool CCard::IsFileMissing(CardPath* path) { return SelectPath(path) != CKR_OK; }
CK_RV CCard::ReadFile(CardPath*, ByteString*, PinRef*, u32) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CCard::ReadPublicKey(CardPath*, CardKeyPair*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CCard::WriteFile(CardPath*, const ByteString*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CCard::SecretKeyDecrypt(u32, CardPath*, PinRef*, const ByteString*, ByteString*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CCard::Decrypt(u32, const void*, CardPath*, PinRef*, const ByteString*, ByteString*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CCard::Sign(u32, CardPath*, PinRef*, const ByteString*, ByteString*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CCard::DeriveKey(u32, CardPath*, PinRef*, const ByteString*, ByteString*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

u8 CCard::GetKeyReference(const CardPath* path) { return path ? static_cast<u8>(path->reference) : 0; }

void CCard::InitPathRecord(u32 reference, CardPath* path) {
  if (!path) return;
  std::memset(path, 0, sizeof *path);
  path->value = path->inlineStorage;
  path->reference = reference;
}

CK_RV CCard::GetKeyObjectSize(u32, u32*, u32*) { return CKR_FUNCTION_FAILED; }

CK_RV CCard::SeedRandom(u8, const u8*, u32) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCard::FindFreeFileId(u32, u32 objectFlags, u32, CardPath* path) {
  if (!path) return CKR_FUNCTION_FAILED;
  TraceMessage("Card - Search for suitable file ...");
  const u32 prefix = applicationPath_.GetLength();
  bool found = false;
  if (prefix + 2 <= kCardPathInline) {
    const bool key = objectFlags & kFlagKeyObject;
    const u8 first = key ? 0x4B : 0x43;
    const u8 base = key ? 0x00 : (objectFlags & kFlagPrivateObject) ? 0x20 : 0x10;
    for (u32 n = 1; n <= kFreeFileTries && !found; ++n) {
      CardPath candidate{};
      u8 bytes[kCardPathInline];
      if (prefix) std::memcpy(bytes, applicationPath_.GetData(), prefix);
      bytes[prefix] = first;
      bytes[prefix + 1] = static_cast<u8>(base | n);
      CardPathSet(&candidate, bytes, prefix + 2);
      if (SelectPath(&candidate) != CKR_OK) {
        TraceMessage("Card - File id not used");
        CardPathSet(path, bytes, prefix + 2);
        found = true;
      } else {
        TraceMessage("Card - File id already exists");
      }
    }
  }
  TraceMessage("Card - Search for suitable file ... %s", found ? "done" : "failed");
  return found ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV CCard::ReaderControl(u32 code, const ByteString* input, ByteString* output) {
  if (!reader_) return CKR_FUNCTION_NOT_SUPPORTED;
  return reader_->Control(code, input, output);
}

bool CCard::ModelMatches(const char* pattern) { return StrMatchWildcard(model_, pattern); }

bool CCard::AtrMatches(const char* pattern) {
  if (!pattern) return false;
  const u32 length = atr_.GetLength();
  if (std::strlen(pattern) != 2 * size_t{length} || length > kAtrMaxBytes) return false;
  char hex[2 * kAtrMaxBytes + 1];
  if (!AtrToHex(atr_.GetData(), length, hex, sizeof hex)) return false;
  return AtrPatternCompare(pattern, hex, 2 * length);
}

bool CCard::ApplyAtrRecord(const AtrRecord* table, const u8* atr, u32 length, u32 defaultIndex) {
  u32 index = 0;
  if (!FindAtrRecord(table, atr, length, &index, defaultIndex)) return false;
  const AtrRecord& row = table[index];
  SetVendorModel(row.vendor, row.model);
  if (row.versionMajor || row.versionMinor) {
    versionMajor_ = row.versionMajor;
    versionMinor_ = row.versionMinor;
  }
  atrFlags_ = row.flags;
  return true;
}

void CCard::SetVendorModel(const char* vendor, const char* model) {
  if (vendor) vendor_ = vendor;
  if (model) model_ = model;
}

bool CCard::UseCompressionLengthHeader() { return GetFamily() != 12; }

bool CCard::OpenSecureMessaging() { return false; }
void CCard::CloseSecureMessaging() {}

bool CCard::ForceSecureMessaging() {
  secureMessagingResult_ = OpenSecureMessaging() ? 1 : 0;
  if (secureMessagingResult_ && reader_) {
    reader_->SetOwner(this);
    if (reader_->GetLockDelay() == 0) reader_->StartLockDelay(0);
  }
  return secureMessagingResult_ != 0;
}

void CCard::RememberPublicKey(const CardKeyPair* key) {
  if (!key) {
    if (rememberedKey_) {
      SecureWipe(rememberedKey_, sizeof *rememberedKey_);
      delete rememberedKey_;
      rememberedKey_ = nullptr;
    }
    return;
  }
  if (!key->valid) return;
  if (!rememberedKey_) {
    rememberedKey_ = new (std::nothrow) CardKeyPair;
    if (!rememberedKey_) return;
  }
  CardKeyPair& r = *rememberedKey_;
  std::memset(&r, 0, sizeof r);
  r.keyId = key->keyId;
  r.keyType = key->keyType;
  if (key->keyType == kCardKeyRsa) {
    r.modulusBits = key->modulusBits;
    r.modulus = key->modulus;
    r.publicExponent = key->publicExponent;
  } else if (key->keyType == kCardKeyEc) {
    r.curveLength = key->curveLength;
    std::memcpy(r.curve, key->curve, sizeof r.curve);
    r.coordinateLength = key->coordinateLength;
    std::memcpy(r.x, key->x, sizeof r.x);
    std::memcpy(r.y, key->y, sizeof r.y);
  }
}

bool CCard::GetRememberedPublicKey(u32 reference, CardKeyPair* key) {
  if (!rememberedKey_ || !key || reference == 0 || rememberedKey_->keyId != reference) return false;
  std::memset(key, 0, sizeof *key);
  const CardKeyPair& r = *rememberedKey_;
  key->valid = 1;
  key->keyId = r.keyId;
  key->keyType = r.keyType;
  key->modulusBits = r.modulusBits;
  key->modulus = r.modulus;
  key->publicExponent = r.publicExponent;
  key->curveLength = r.curveLength;
  std::memcpy(key->curve, r.curve, sizeof key->curve);
  key->coordinateLength = r.coordinateLength;
  std::memcpy(key->x, r.x, sizeof key->x);
  std::memcpy(key->y, r.y, sizeof key->y);
  return true;
}

CK_RV CCard::MapStatusWord(u16) { return CKR_FUNCTION_FAILED; }

bool CCard::IsHarmlessProprietary(const u8*, u32) { return false; }

bool CCard::IsMifareCard() {
  {
    CardConfigHold hold(GetConfig());
    if (!hold.config || hold.config->GetDwordDefault("SmartCard Mifare", "Enable", 0) == 0) return false;
  }
  if (!reader_ || reader_->GetKind() != kReaderKindPcsc) return false;
  const std::string name = reader_->Name();
  for (const char* mark : {"Contactless", "-CL", " CL", "CL "}) {
    if (name.find(mark) != std::string::npos) return true;
  }
  u8 uid[256];
  u32 length = sizeof uid;
  u16 sw = 0;
  return SendCommand(0xFF, 0xCA, 0x00, 0x00, nullptr, 0, uid, &length, &sw) == CKR_OK && sw == 0x9000;
}

CK_RV CCard::GetAtr(u8* buffer, u32* length) const {
  if (!buffer || !length) return CKR_FUNCTION_FAILED;
  *length = std::min(*length, atr_.GetLength());
  if (*length) std::memcpy(buffer, atr_.GetData(), *length);
  return CKR_OK;
}

CK_RV CCard::GetAtrHex(char* text, u32 capacity) const {
  if (!atr_.GetLength()) return CKR_FUNCTION_FAILED;
  if (!text || capacity < 2 * atr_.GetLength() + 1) return CKR_BUFFER_TOO_SMALL;
  return AtrToHex(atr_.GetData(), atr_.GetLength(), text, capacity) ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

CK_RV CCard::GetVendor(char* field, u32 size) const {
  CopyPadded(vendor_, field, size);
  return CKR_OK;
}

CK_RV CCard::GetModel(char* field, u32 size) const {
  CopyPadded(model_, field, size);
  return CKR_OK;
}

CK_RV CCard::GetVendorModel(char* field, u32 size) const {
  if (!field || size == 0) return CKR_OK;
  std::memset(field, ' ', size);
  const size_t vendorLength = std::strlen(vendor_);
  const size_t modelLength = std::strlen(model_);
  const size_t half = modelLength / 2;
  bool skipVendor = half >= vendorLength / 2 && vendorLength >= half &&
                    std::strncmp(model_, vendor_, half) == 0;
  if (vendorLength + 1 + modelLength >= size) skipVendor = true;
  size_t at = 0;
  if (!skipVendor) {
    std::memcpy(field, vendor_, vendorLength);
    at = vendorLength + 1;
  }
  if (at < size) std::memcpy(field + at, model_, std::min(modelLength, size - at));
  return CKR_OK;
}

CK_RV CCard::GetVersion(u8* major, u8* minor) const {
  if (major) *major = versionMajor_;
  if (minor) *minor = versionMinor_;
  return CKR_OK;
}

void CCard::SetVersion(u8 major, u8 minor) {
  if (major == versionMajor_ && minor == versionMinor_) return;
  versionMajor_ = major;
  versionMinor_ = minor;
  TraceMessage("Card - Updated version %u.%u.%u", major, minor / 10, minor % 10);
}

bool CCard::IsType(CardType type) const {
  if ((type & 0xFF) != (cardType_ & 0xFF)) return false;
  return type < 256 || (type >> 8) == (cardType_ >> 8);
}

bool CCard::UsePinPad() {
  if (!reader_ || !reader_->HasPinPad()) return pinPadState_ == 1;
  if (pinPadState_ == 0) {
    if (GetFamily() == kNetCardFamily) {
      pinPadState_ = 2;
      TraceMessage("Card - Pin pad not supported '%s'", ".NET Smart Card");
    } else {
      pinPadState_ = 1;
    }
  }
  return pinPadState_ == 1;
}

void CCard::SetApplicationId(const u8* aid, u32 length) {
  if (!aid || !length) {
    applicationId_.Erase();
    return;
  }
  applicationId_.SetData(aid, length);
}

void CCard::NoteSelected(const CardPath* path) {
  if (!reader_ || !path || !path->value || !path->length ||
      selectedPath_.SetData(path->value, path->length) != CKR_OK) {
    selectedPath_.Erase();
    return;
  }
  selectedAt_ = reader_->ExchangeCount();
}

bool CCard::IsSelectedLast(const u8* path, u32 length) const {
  return reader_ && path && length && selectedPath_.GetLength() == length &&
         selectedAt_ == reader_->ExchangeCount() && std::memcmp(selectedPath_.GetData(), path, length) == 0;
}
