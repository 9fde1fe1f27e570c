#include "cards/CardSwissbit.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "core/Memory.h"
#include "core/Trace.h"

namespace {

constexpr const char* kPivSection = "SmartCard PIV";
constexpr u8 kInsVersion = 0xFD;
constexpr u8 kInsImport = 0x24;
constexpr u8 kInsSetManagementKey = 0xFF;
constexpr u8 kInsReset = 0xFB;
constexpr u8 kInsSerial = 0x28;
constexpr u32 kSerialAnswerMinimum = 8;

const AtrRecord kSwissbitAtrTable[] = {
    {"3BD518FF81B1FE451FC38073C821106F", "Swissbit", "iShield", 0, 0, 0},
    {"3B8580018073C821100E", "Swissbit", "iShield", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

const u8 kSerialAid[] = {0xD2, 0x76, 0x00, 0x01, 0x62, 0x4B, 0x65, 0x79, 0x01};
const u8 kContactlessAtr[] = {0x3B, 0x85, 0x80, 0x01};

bool IsAes(u8 algorithm) {
  return algorithm == kPivAlgorithmAes128 || algorithm == kPivAlgorithmAes192 ||
         algorithm == kPivAlgorithmAes256;
}

}  // namespace

CCardSwissbit::CCardSwissbit(CReader* reader, const u8* atr, u32 atrLength) : CCardPIV(reader) {
  cardType_ = kCardTypeSwissbit;
  vendor_ = "Swissbit";
  model_ = "iShield";
  if (atr && atrLength >= sizeof kContactlessAtr &&
      std::memcmp(atr, kContactlessAtr, sizeof kContactlessAtr) == 0)
    TraceMessage("CardSwissbit - Contactless mode detected (NFC/VCI)");
}

CK_RV CCardSwissbit::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kSwissbitAtrTable, text, length, withNames);
}

CCard* CCardSwissbit::CreateForAtr(CReader* reader, const u8* atr, u32 length) {
  return new (std::nothrow) CCardSwissbit(reader, atr, length);
}

CCard* CCardSwissbit::CreateByName(const char* name, CReader* reader, const u8* atr, u32 length) {
  if (!CardMatchName(name, "iShield", nullptr)) return nullptr;
  return new (std::nothrow) CCardSwissbit(reader, atr, length);
}

CK_RV CCardSwissbit::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCard::SetAtr(atr, length);
  if (rv == CKR_OK) ApplyAtrRecord(kSwissbitAtrTable, atr, length, 0);
  return rv;
}

void CCardSwissbit::FirstUse() {
  u8 version[256] = {};
  u32 got = sizeof version;
  u16 sw = 0;
  CK_RV rv = Exchange(0x00, kInsVersion, 0x00, 0x00, nullptr, 0, version, &got, &sw);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK || got < 3) {
    TraceMessage("CardSwissbit - Failed to get version");
    return;
  }
  SetVersionFromDigits(version);
}

CK_RV CCardSwissbit::GetData(u32 tag, ByteString* out) {
  EnsureFirstUse();
  return CCardPIV::GetData(tag, out);
}

CK_RV CCardSwissbit::GetSerialNumber(char* text, u32* length) {
  if (!length) return CKR_FUNCTION_FAILED;
  if (!serialNumber_.GetLength()) {
    CK_RV rv = SelectAid(kSerialAid, sizeof kSerialAid, nullptr, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardSwissbit - Failed to select applet for serial number");
      return rv;
    }
    u8 answer[256];
    u32 got = sizeof answer;
    u16 sw = 0;
    rv = Exchange(0x00, kInsSerial, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    ReselectApplication();
    if (rv != CKR_OK) {
      TraceMessage("CardSwissbit - Failed to get serial number");
      return rv;
    }
    if (got < kSerialAnswerMinimum) {
      TraceMessage("CardSwissbit - Response too short for serial number");
      return CKR_FUNCTION_FAILED;
    }
    unsigned long long number = 0;
    for (u32 i = 3; i < 8; ++i) number = (number << 8) | answer[i];
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%llu", number);
    TraceMessage("CardSwissbit - Serial number (decimal): %s", digits);
    SetSerialNumber(reinterpret_cast<const u8*>(digits), static_cast<u32>(n));
  }
  const u32 n = serialNumber_.GetLength();
  if (!text || *length < n) {
    *length = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(text, serialNumber_.GetData(), n);
  if (*length > n) text[n] = 0;
  *length = n;
  return CKR_OK;
}

u8 CCardSwissbit::ManagementKeyAlgorithm(u32 keyLength) {
  u8 algorithm = kPivAlgorithm3Des;
  bool aes = false;
  if (keyLength == 16) {
    algorithm = kPivAlgorithmAes128;
  } else if (keyLength == 32) {
    algorithm = kPivAlgorithmAes256;
  } else if (keyLength == 24 && GetSettingBool(kPivSection, "ManagementKeyAES", 0, &aes) && aes) {
    algorithm = kPivAlgorithmAes192;
  }
  TraceMessage("CardSwissbit - Using management key algorithm: 0x%02X for key length %u", algorithm,
               keyLength);
  return algorithm;
}

CK_RV CCardSwissbit::VerifyPin(PinRef* pin) {
  SecretScope secret(this);
  if (!pin || pin->kind != kPinKindOfficer) return CCardPIV::VerifyPin(pin);
  u8 key[32];
  u32 keyLength = sizeof key;
  if (pin->length > sizeof key) return CKR_FUNCTION_FAILED;
  if (!ManagementKeyValue(pin, key, &keyLength)) return CKR_PIN_INCORRECT_CARD;
  const u8 algorithm = ManagementKeyAlgorithm(keyLength);
  bool challengeFailed = false;
  CK_RV rv =
      AuthenticateManagementKeyWith(key, keyLength, algorithm, IsAes(algorithm) ? 32 : 12, &challengeFailed);
  if (rv != CKR_OK && challengeFailed) {
    // Some tokens hold a key of the other cipher than its length suggests.
    const u8 other = algorithm == kPivAlgorithm3Des ? kPivAlgorithmAes192 : kPivAlgorithm3Des;
    rv = AuthenticateManagementKeyWith(key, keyLength, other, 32, &challengeFailed);
  }
  SecureWipe(key, sizeof key);
  return rv;
}

CK_RV CCardSwissbit::SetManagementKey(PinRef* oldKey, PinRef* newKey) {
  if (!newKey || (newKey->length != 16 && newKey->length != 24 && newKey->length != 32)) {
    TraceMessage("CardSwissbit - Bad key size (must be 16 bytes)");
    return CKR_PIN_LEN_RANGE_CARD;
  }
  CK_RV rv = CKR_OK;
  if (oldKey && oldKey->length) {
    PinRef old;
    MakeManagementPin(&old, oldKey->value, oldKey->length);
    rv = VerifyPin(&old);
    PinRefWipe(&old);
    if (rv != CKR_OK) {
      TraceMessage("CardSwissbit - Unable to verify old management key");
      return rv;
    }
  }
  u8 data[3 + 32];
  data[0] = ManagementKeyAlgorithm(newKey->length);
  data[1] = kPivManagementKeyReference;
  data[2] = static_cast<u8>(newKey->length);
  std::memcpy(data + 3, newKey->value, newKey->length);
  {
    SecretScope secret(this);
    rv = PlainCommand(0x00, kInsSetManagementKey, 0xFF, 0xFF, data, 3 + newKey->length);
  }
  SecureWipe(data, sizeof data);
  if (rv != CKR_OK) TraceMessage("CardSwissbit - Failed to set new management key");
  return rv;
}

CK_RV CCardSwissbit::ResetCard(PinRef* pin) { return ResetToFactory(pin, kInsReset, false, "CardSwissbit"); }

CK_RV CCardSwissbit::ImportKey(CardKeyPair* key) {
  if (!key) return CKR_FUNCTION_FAILED;
  if (key->keyType == kCardKeyRsa) return ImportRsaKey(key);
  if (key->keyType == kCardKeyEc) return ImportEcKey(key);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardSwissbit::ImportRsaPart(u8 algorithm, u8 keyReference, u8 tag, const u8* value, u32 length,
                                   const char* name) {
  if (length == 0 || length > kKeyValueLarge) return CKR_DEVICE_ERROR;
  u8* data = new (std::nothrow) u8[length + 8];
  if (!data) return CKR_HOST_MEMORY;
  // 30 L { tag L value }, lengths of one, two or three bytes.
  u8 inner[3];
  const u32 innerHeader = length < 128 ? 1 : length < 256 ? 2 : 3;
  if (innerHeader == 1) {
    inner[0] = static_cast<u8>(length);
  } else if (innerHeader == 2) {
    inner[0] = 0x81;
    inner[1] = static_cast<u8>(length);
  } else {
    inner[0] = 0x82;
    inner[1] = static_cast<u8>(length >> 8);
    inner[2] = static_cast<u8>(length);
  }
  const u32 body = 1 + innerHeader + length;
  u32 n = 0;
  data[n++] = 0x30;
  if (body < 128) {
    data[n++] = static_cast<u8>(body);
  } else if (body < 256) {
    data[n++] = 0x81;
    data[n++] = static_cast<u8>(body);
  } else {
    data[n++] = 0x82;
    data[n++] = static_cast<u8>(body >> 8);
    data[n++] = static_cast<u8>(body);
  }
  data[n++] = tag;
  std::memcpy(data + n, inner, innerHeader);
  n += innerHeader;
  std::memcpy(data + n, value, length);
  n += length;
  TraceMessage("CardSwissbit - Importing RSA %s, total length: %u", name, n);
  u16 sw = 0;
  CK_RV rv;
  {
    SecretScope secret(this);
    rv = SendChained(kInsImport, algorithm, keyReference, data, n, nullptr, nullptr, &sw,
                     kCardTimeoutKeyOperation);
  }
  SecureWipe(data, length + 8);
  delete[] data;
  if (rv == CKR_OK && sw != 0x9000) rv = CKR_DEVICE_ERROR;
  if (rv != CKR_OK) {
    TraceMessage("CardSwissbit - Failed to import RSA %s, status: 0x%04X", name, sw);
    return rv;
  }
  TraceMessage("CardSwissbit - RSA %s imported successfully", name);
  return CKR_OK;
}

CK_RV CCardSwissbit::ImportRsaKey(CardKeyPair* key) {
  SecretScope secret(this);
  const u32 modulusBytes = key->modulus.length ? key->modulus.length : key->modulusBits / 8;
  const u8 algorithm = AlgorithmIdForSize(modulusBytes);
  if (!IsRsaAlgorithm(algorithm)) return CKR_FUNCTION_NOT_SUPPORTED;
  CK_RV rv = ImportRsaPart(algorithm, key->keyId, 0x81, key->modulus.value, key->modulus.length, "modulus");
  if (rv == CKR_OK) {
    rv = ImportRsaPart(algorithm, key->keyId, 0x82, key->publicExponent.value, key->publicExponent.length,
                       "public exponent");
  }
  if (rv == CKR_OK) {
    rv = ImportRsaPart(algorithm, key->keyId, 0x83, key->privateExponent.value, key->privateExponent.length,
                       "private exponent");
  }
  if (rv == CKR_OK) TraceMessage("CardSwissbit - RSA key fully imported");
  return rv;
}

CK_RV CCardSwissbit::ImportEcKey(CardKeyPair* key) {
  u8 data[2 + kEcCoordinateSize];
  u32 length = 0;
  u8 algorithm = 0;
  CK_RV rv = EncodeEcImport(key, data, &length, &algorithm);
  if (rv == CKR_OK) {
    SecretScope secret(this);
    rv = PlainCommand(0x00, kInsImport, algorithm, key->keyId, data, length, kCardTimeoutKeyOperation);
  }
  SecureWipe(data, sizeof data);
  return rv;
}
