#include "cards/CardYubiKey.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "cards/CardTlv.h"
#include "cards/Reader.h"
#include "core/Memory.h"
#include "core/Trace.h"

namespace {

constexpr const char* kPivSection = "SmartCard PIV";
constexpr u8 kInsVersion = 0xFD;
constexpr u8 kInsSerial = 0xF8;
constexpr u8 kInsImport = 0xFE;
constexpr u8 kInsSetManagementKey = 0xFF;
constexpr u8 kInsReset = 0xFB;
constexpr u8 kInsDeleteKey = 0xF6;
constexpr u8 kInsReadConfig = 0x1D;
constexpr u16 kVersionAes = 0x0500 | 42;         // 5.4.2: AES management keys
constexpr u16 kVersionManagement = 0x0500 | 42;  // 5.4.2: the management application
constexpr u16 kVersionAesDefault = 0x0500 | 70;  // 5.7.0: AES-192 by default, RSA 4096, delete
constexpr u32 kReaderSerialAttribute = 0x10103;
constexpr u32 kFactoryKeyLength = 24;
constexpr u8 kFormFactorFips = 0x80;

const AtrRecord kYubiKeyAtrTable[] = {
    {"3BFD1300008131FE158073C021C057597562694B657940", "Yubico", "YubiKey", 0, 0, 0},
    {"1278B384008073C021C057597562694B6579", "Yubico", "YubiKey", 0, 0, 0},
    {"3BF81300008131FE15597562696B657934D4", "Yubico", "YubiKey", 0, 0, 0},
    {"3BFC1300008131FE15597562696B65794E454F7233E1", "Yubico", "YubiKey", 0, 0, 0},
    {"3030303838383839313200", "Yubico", "YubiKey", 0, 0, 0},
    {"3B8D80018073C021C057597562694B6579F9", "Yubico", "YubiKey", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

const u8 kManagementAid[] = {0xA0, 0x00, 0x00, 0x05, 0x27, 0x47, 0x11, 0x17};

bool WriteDecimal(unsigned long long number, char* text, u32* length) {
  char digits[24];
  const int n = std::snprintf(digits, sizeof digits, "%llu", number);
  if (n <= 0) return false;
  const u32 needed = static_cast<u32>(n);
  if (!text || *length < needed) {
    *length = needed;
    return false;
  }
  std::memcpy(text, digits, needed);
  if (*length > needed) text[needed] = 0;
  *length = needed;
  return true;
}

}  // namespace

CCardYubiKey::CCardYubiKey(CReader* reader) : CCardPIV(reader) {
  cardType_ = kCardTypeYubiKey;
  vendor_ = "Yubico";
  model_ = "YubiKey";
}

CK_RV CCardYubiKey::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kYubiKeyAtrTable, text, length, withNames);
}

CCard* CCardYubiKey::CreateForAtr(CReader* reader, const u8*, u32) {
  return new (std::nothrow) CCardYubiKey(reader);
}

CCard* CCardYubiKey::CreateByName(const char* name, CReader* reader, const u8*, u32) {
  if (!CardMatchName(name, "YubiKey", nullptr)) return nullptr;
  return new (std::nothrow) CCardYubiKey(reader);
}

CK_RV CCardYubiKey::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCard::SetAtr(atr, length);
  if (rv == CKR_OK) ApplyAtrRecord(kYubiKeyAtrTable, atr, length, 0);
  return rv;
}

void CCardYubiKey::FirstUse() {
  u8 version[8] = {};
  u32 got = 3;
  u16 sw = 0;
  CK_RV rv = Exchange(0x00, kInsVersion, 0x00, 0x00, nullptr, 0, version, &got, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK || sw != 0x9000 || got < 3) {
    TraceMessage("CardYubiKey - Failed to get version");
    return;
  }
  SetVersionFromDigits(version);
  if (VersionValue() >= kVersionAesDefault) maxRsaBits_ = 4096;
}

CK_RV CCardYubiKey::GetData(u32 tag, ByteString* out) {
  EnsureFirstUse();
  return CCardPIV::GetData(tag, out);
}

CK_RV CCardYubiKey::GetSerialNumber(char* text, u32* length) {
  if (!length) return CKR_FUNCTION_FAILED;
  EnsureFirstUse();
  if (versionMajor_ != 5) {
    // Older keys name their serial number as the reader's.
    u8 serial[64] = {};
    u32 n = sizeof serial - 1;
    CK_RV rv = reader_ ? reader_->GetAttribute(kReaderSerialAttribute, serial, &n) : CKR_FUNCTION_FAILED;
    while (rv == CKR_OK && n && serial[n - 1] == 0) --n;
    if (rv != CKR_OK || n < 3) return CKR_FUNCTION_FAILED;
    if (!text || *length < n) {
      *length = n;
      return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(text, serial, n);
    if (*length > n) text[n] = 0;
    *length = n;
    return CKR_OK;
  }
  u8 answer[8] = {};
  u32 got = 4;
  u16 sw = 0;
  CK_RV rv = Exchange(0x00, kInsSerial, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK || sw != 0x9000 || got != 4) return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
  const u32 number = (u32{answer[0]} << 24) | (u32{answer[1]} << 16) | (u32{answer[2]} << 8) | answer[3];
  if (number == 0) return CKR_FUNCTION_FAILED;
  return WriteDecimal(number, text, length) ? CKR_OK : CKR_BUFFER_TOO_SMALL;
}

bool CCardYubiKey::GetPublishedManagementKey(u8* key, u32* length) {
  if (!key || !length || *length < kFactoryKeyLength) return false;
  // The maker's published key: 01 02 .. 08, three times.
  for (u32 i = 0; i < kFactoryKeyLength; ++i) key[i] = static_cast<u8>(i % 8 + 1);
  *length = kFactoryKeyLength;
  return true;
}

u8 CCardYubiKey::AlgorithmFor(u32 keyLength) {
  EnsureFirstUse();
  const u16 version = VersionValue();
  if (version < kVersionAes) return 0;
  if (keyLength == 16) return kPivAlgorithmAes128;
  if (keyLength == 32) return kPivAlgorithmAes256;
  bool aes = false;
  if (keyLength == 24 && GetSettingBool(kPivSection, "ManagementKeyAES", 0, &aes)) {
    return aes ? kPivAlgorithmAes192 : kPivAlgorithm3Des;
  }
  return version >= kVersionAesDefault ? kPivAlgorithmAes192 : kPivAlgorithm3Des;
}

u8 CCardYubiKey::ManagementKeyAlgorithm(u32 keyLength) {
  if (managementKeyAlgorithm_ == kPivAlgorithmUndecided) managementKeyAlgorithm_ = AlgorithmFor(keyLength);
  return managementKeyAlgorithm_;
}

CK_RV CCardYubiKey::SetManagementKey(PinRef* oldKey, PinRef* newKey) {
  if (!newKey || (newKey->length != 16 && newKey->length != 24 && newKey->length != 32)) {
    TraceMessage("CardYubiKey - Bad key size (must be 16/24/32 bytes)");
    return CKR_PIN_LEN_RANGE_CARD;
  }
  PinRef old;
  MakeManagementPin(&old, oldKey ? oldKey->value : nullptr, oldKey ? oldKey->length : 0);
  CK_RV rv = VerifyPin(&old);
  PinRefWipe(&old);
  if (rv != CKR_OK) {
    TraceMessage("CardYubiKey - Unable to verify old management key");
    return rv;
  }
  // The new key's own algorithm: the one in use belongs to the old key.
  u8 algorithm = AlgorithmFor(newKey->length);
  if (algorithm == 0) algorithm = kPivAlgorithm3Des;
  u8 data[3 + 32];
  data[0] = algorithm;
  data[1] = kPivManagementKeyReference;
  data[2] = static_cast<u8>(newKey->length);
  std::memcpy(data + 3, newKey->value, newKey->length);
  {
    SecretScope secret(this);
    rv = PlainCommand(0x00, kInsSetManagementKey, 0xFF, 0xFF, data, 3 + newKey->length);
  }
  SecureWipe(data, sizeof data);
  if (rv != CKR_OK) {
    TraceMessage("CardYubiKey - Failed to set new management key");
    return rv;
  }
  managementKeyAlgorithm_ = VersionValue() < kVersionAes ? 0 : algorithm;
  return CKR_OK;
}

CK_RV CCardYubiKey::ResetCard(PinRef* pin) { return ResetToFactory(pin, kInsReset, true, "CardYubiKey"); }

CK_RV CCardYubiKey::SendImport(u8 algorithm, u8 keyReference, const u8* data, u32 length) {
  u16 sw = 0;
  CK_RV rv;
  {
    SecretScope secret(this);
    rv = SendChained(kInsImport, algorithm, keyReference, data, length, nullptr, nullptr, &sw,
                     kCardTimeoutKeyOperation);
  }
  if (rv == CKR_OK && sw != 0x9000) rv = CKR_DEVICE_ERROR;
  return rv;
}

CK_RV CCardYubiKey::ImportKey(CardKeyPair* key) {
  if (!key) return CKR_FUNCTION_FAILED;
  if (key->keyType == kCardKeyRsa) return ImportRsaKey(key);
  if (key->keyType == kCardKeyEc) return ImportEcKey(key);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardYubiKey::ImportRsaKey(CardKeyPair* key) {
  SecretScope secret(this);
  const u32 modulusBytes = key->modulus.length ? key->modulus.length : key->modulusBits / 8;
  const u8 algorithm = AlgorithmIdForSize(modulusBytes);
  if (!IsRsaAlgorithm(algorithm)) return CKR_FUNCTION_NOT_SUPPORTED;
  const CardKeyValue256* parts[] = {&key->prime1, &key->prime2, &key->exponent1, &key->exponent2,
                                    &key->coefficient};
  u32 total = 0;
  for (const CardKeyValue256* part : parts) {
    if (part->length == 0 || part->length > kKeyValueSmall) return CKR_DEVICE_ERROR;
    total += 4 + part->length;
  }
  u8* data = new (std::nothrow) u8[total];
  if (!data) return CKR_HOST_MEMORY;
  u32 n = 0;
  u8 tag = 0x01;
  for (const CardKeyValue256* part : parts) {
    data[n++] = tag++;
    n += CardPutTlvLength(part->length, data + n);
    std::memcpy(data + n, part->value, part->length);
    n += part->length;
  }
  CK_RV rv = SendImport(algorithm, key->keyId, data, n);
  SecureWipe(data, total);
  delete[] data;
  return rv;
}

CK_RV CCardYubiKey::ImportEcKey(CardKeyPair* key) {
  SecretScope secret(this);
  u8 data[2 + kEcCoordinateSize];
  u32 length = 0;
  u8 algorithm = 0;
  CK_RV rv = EncodeEcImport(key, data, &length, &algorithm);
  if (rv == CKR_OK) rv = SendImport(algorithm, key->keyId, data, length);
  SecureWipe(data, sizeof data);
  return rv;
}

CK_RV CCardYubiKey::DeleteKey(CardPath* key, PinRef* pin) {
  if (!key) return CKR_FUNCTION_FAILED;
  EnsureFirstUse();
  if (VersionValue() < kVersionAesDefault) return CCardPIV::DeleteKey(key, pin);
  if (pin && pin->kind) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardYubiKey - Failed to verify pin");
      return rv;
    }
  }
  CK_RV rv = PlainCommand(0x00, kInsDeleteKey, 0xFF, GetKeyReference(key), nullptr, 0);
  if (rv != CKR_OK) {
    TraceMessage("CardYubiKey - Failed to delete key");
    return rv;
  }
  RememberPublicKey(nullptr);
  return CKR_OK;
}

bool CCardYubiKey::ReadFormFactor(u8* formFactor) {
  if (formFactorRead_) {
    *formFactor = formFactor_;
    return formFactorKnown_;
  }
  EnsureFirstUse();
  if (VersionValue() < kVersionManagement) return false;
  formFactorRead_ = true;
  if (SelectAid(kManagementAid, sizeof kManagementAid, nullptr, nullptr) != CKR_OK) return false;
  u8 answer[256] = {};
  u32 got = sizeof answer;
  u16 sw = 0;
  CK_RV rv = Exchange(0x00, kInsReadConfig, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  ReselectApplication();
  if (rv != CKR_OK || sw != 0x9000 || got < 1 || answer[0] != got - 1) return false;
  // One-byte tags and lengths.
  for (u32 at = 1; at + 2 <= got;) {
    const u8 tag = answer[at];
    const u8 length = answer[at + 1];
    if (at + 2 + length > got) return false;
    if (tag == 0x04 && length == 1) {
      formFactor_ = answer[at + 2];
      formFactorKnown_ = true;
      *formFactor = formFactor_;
      return true;
    }
    at += 2 + length;
  }
  return false;
}

bool CCardYubiKey::IsFips(bool updateModel) {
  u8 formFactor = 0;
  const bool fips = ReadFormFactor(&formFactor) && (formFactor & kFormFactorFips);
  TraceMessage("CardYubiKey - FIPS %s", fips ? "on" : "off");
  if (fips && updateModel) model_ = "YubiKey FIPS";
  return fips;
}

bool CCardYubiKey::IsBio() {
  u8 formFactor = 0;
  if (!ReadFormFactor(&formFactor)) return false;
  const u8 kind = formFactor & 0x0F;
  if (kind != 6 && kind != 7) return false;
  model_ = "YubiKey Bio";
  return true;
}
