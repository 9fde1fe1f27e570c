#include "cards/CardMyEID.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"

namespace {

constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsActivate = 0x44;
constexpr u8 kInsGetData = 0xCA;
constexpr u8 kInsPutData = 0xDA;
constexpr u32 kInfoLength = 20;
constexpr u32 kPinObjectLength = 19;
constexpr u32 kUnblockLength = 8;
constexpr u32 kSerialBytes = 10;
constexpr u32 kSerialZerosDropped = 5;
constexpr u8 kLifeCycleActivated = 7;
constexpr u32 kEraseSize = 128;
constexpr u32 kPartModulus = 0x01;
constexpr u32 kPartExponent = 0x02;
constexpr u32 kPartPoint = 0x86;
constexpr u32 kPartRoom = kKeyValueLarge + 2;

const AtrRecord kMyEidAtrTable[] = {
    {"3BF5--00008131FE454D79454944--", "Aventra", "MyEID", 0, 0, 0},
    {"3B8580014D7945494478", "Aventra", "MyEID", 0, 0, 0},
    {"3BFB1800008131FE454D794549443456656D6F78D2", "Aventra", "MyEID", 0, 0, 0},
    {"3B8F8001804F0CA000000306030001000000006A", "Aventra", "MyEID", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// The row of the PC/SC storage-card ATR.
constexpr u32 kStorageCardRow = 3;

const u8 kPkcs15Aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

bool IsPath(const CardPath* path, const u8* bytes, u32 length) {
  return path && path->value && path->length == length && std::memcmp(path->value, bytes, length) == 0;
}

}  // namespace

CCardMyEID::CCardMyEID(CReader* reader) : CCardFineid(reader) {
  cardType_ = kCardTypeMyEid;
  SetVendorModel("Aventra", "MyEID");
}

CCardMyEID::~CCardMyEID() { delete[] serialText_; }

CK_RV CCardMyEID::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kMyEidAtrTable, text, length, withNames);
}

CCard* CCardMyEID::CreateForAtr(CReader* reader, const u8*, u32) {
  return new (std::nothrow) CCardMyEID(reader);
}

CCard* CCardMyEID::CreateByName(const char* name, CReader* reader, const u8*, u32) {
  if (!CardMatchName(name, "MyEID", nullptr)) return nullptr;
  return new (std::nothrow) CCardMyEID(reader);
}

CK_RV CCardMyEID::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCardFineid::SetAtr(atr, length);
  cardType_ = kCardTypeMyEid;
  u32 row = 0;
  const bool known = FindAtrRecord(kMyEidAtrTable, atr, length, &row, 0);
  ApplyAtrRecord(kMyEidAtrTable, atr, length, 0);
  if (rv != CKR_OK) return rv;
  const CK_RV info = ReadMyEidInfo();
  // Contactless storage cards (MIFARE Classic) share that ATR: only a card
  // that answers as the applet is one.
  if (known && row == kStorageCardRow && info != CKR_OK) {
    TraceMessage("CardMyEID - No MyEID applet behind the storage card ATR");
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

CK_RV CCardMyEID::ReadMyEidInfo() {
  u8 info[kInfoLength + 2] = {};
  u32 got = kInfoLength;
  CK_RV rv = Run(0x00, kInsGetData, 0x01, 0xA0, nullptr, 0, info, &got, nullptr);
  if (rv != CKR_OK) return rv;
  if (got < kInfoLength) return CKR_DEVICE_ERROR;
  SetVersion(info[5], static_cast<u8>(info[6] * 10 + info[7]));
  const u8* serial = info + 8;
  u32 length = kSerialBytes;
  for (u32 dropped = 0; dropped < kSerialZerosDropped && length && serial[0] == 0; ++dropped) {
    ++serial;
    --length;
  }
  char* text = new (std::nothrow) char[2 * length + 1];
  if (!text) return CKR_HOST_MEMORY;
  static const char kDigits[] = "0123456789ABCDEF";
  for (u32 i = 0; i < length; ++i) {
    text[2 * i] = kDigits[serial[i] >> 4];
    text[2 * i + 1] = kDigits[serial[i] & 0x0F];
  }
  text[2 * length] = 0;
  delete[] serialText_;
  serialText_ = text;
  return CKR_OK;
}

CK_RV CCardMyEID::GetSerialNumber(char* text, u32* length) {
  if (!length) return CKR_FUNCTION_FAILED;
  if (!serialText_) {
    *length = 0;
    return CKR_OK;
  }
  if (!text) return CKR_FUNCTION_FAILED;
  const u32 have = static_cast<u32>(std::strlen(serialText_));
  const u32 n = std::min(have, *length);
  std::memcpy(text, serialText_ + have - n, n);
  *length = n;
  return CKR_OK;
}

CK_RV CCardMyEID::VerifyPin(PinRef* pin) {
  if (!pin) return CKR_FUNCTION_FAILED;
  if (pin->kind == kPinKindNone) return CKR_OK;
  if (pin->length > kPinValueSize) return CKR_FUNCTION_FAILED;
  if (pin->reference == 0) pin->reference = MakeAccessByte(0, pin->kind) & 0x0F;
  u16 sw = 0;
  SecretScope secret(this);
  CK_RV rv = SendCommand(classByte_, kInsVerify, 0x00, pin->reference, pin->value, pin->length, nullptr,
                         nullptr, &sw);
  if (rv != CKR_OK) return rv;
  return MapStatusWord(sw);
}

CK_RV CCardMyEID::ReadPublicKey(CardPath* path, CardKeyPair* key) {
  if (!path || !key) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Key object not found");
    return rv;
  }
  std::vector<u8> part(kPartRoom);
  u32 n = 0;
  // An EC key refuses the modulus and answers its point instead.
  if (ReadKeyComponent(kPartModulus, part.data(), &n, kPartRoom) == CKR_OK) {
    if (n == 0 || n > kKeyValueLarge) {
      TraceMessage("CardSetec - Key component too big");
      return CKR_DEVICE_ERROR;
    }
    std::memcpy(key->modulus.value, part.data(), n);
    key->modulus.length = n;
    rv = ReadKeyComponent(kPartExponent, part.data(), &n, kPartRoom);
    if (rv != CKR_OK || n == 0 || n > kKeyValueLarge) {
      TraceMessage("CardSetec - Failed to read public exponent");
      return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
    }
    std::memcpy(key->publicExponent.value, part.data(), n);
    key->publicExponent.length = n;
    key->keyType = kCardKeyRsa;
    key->modulusBits = key->modulus.length * 8;
    return CKR_OK;
  }
  rv = ReadKeyComponent(kPartPoint, part.data(), &n, kPartRoom);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to read modulus");
    return rv;
  }
  // 04 L [81] (04 X Y): an uncompressed point in an OCTET STRING.
  u32 at = 2;
  if (n > 2 && part[1] == 0x81) at = 3;
  const u32 length = n >= at ? n - at : 0;
  const u32 coordinate = length / 2;
  char curve[32] = {};
  u32 bits = 0;
  u32 curveLength = kEcCurveSize;
  if (n < at || part[0] != 0x04 || part[at - 1] != length || length % 2 == 0 || part[at] != 0x04 ||
      coordinate > kEcCoordinateSize || !EccGetCurveNameBySize(coordinate, curve, sizeof curve) ||
      !EccGetCurveBits(curve, &bits) || !EccEncodeCurveOid(bits, key->curve, &curveLength)) {
    TraceMessage("CardMyEID - Bad public key point");
    return CKR_DEVICE_ERROR;
  }
  key->curveLength = curveLength;
  key->coordinateLength = coordinate;
  std::memcpy(key->x, part.data() + at + 1, coordinate);
  std::memcpy(key->y, part.data() + at + 1 + coordinate, coordinate);
  key->keyType = kCardKeyEc;
  key->modulusBits = bits;
  return CKR_OK;
}

CK_RV CCardMyEID::PrepareInitToken(PinRef*) {
  u8 master[] = {0x3F, 0x00};
  CardPath path{};
  CardPathSet(&path, master, sizeof master);
  if (SelectPath(&path) == CKR_OK) TraceMessage("CardMyEID - WARNING Card already initialized");
  return CKR_OK;
}

CK_RV CCardMyEID::ActivateApplication(PinRef*) {
  const u8* aid = applicationId_.GetLength() ? applicationId_.GetData() : kPkcs15Aid;
  const u32 length = applicationId_.GetLength() ? applicationId_.GetLength() : sizeof kPkcs15Aid;
  CK_RV rv = Run(0x00, kInsActivate, 0x04, 0x00, aid, length, nullptr, nullptr, nullptr, kCardTimeoutCreate);
  if (rv != CKR_OK) TraceMessage("CardFineid - Failed to activate applet");
  return rv;
}

CK_RV CCardMyEID::CreateDirectory(u32 size, const ByteString* name, const u8* access, PinRef* pin,
                                  CardPath* path) {
  static const u8 kMaster[] = {0x3F, 0x00};
  static const u8 kApplication[] = {0x3F, 0x00, 0x50, 0x15};
  if (IsPath(path, kMaster, sizeof kMaster)) {
    if (!access) return CKR_FUNCTION_FAILED;
    const u8 data[] = {static_cast<u8>(size >> 8),
                       static_cast<u8>(size),
                       MakeAccessByte(access[kSetecAccess3Directory], access[kSetecAccess3Directory]),
                       MakeAccessByte(access[kSetecAccess4], 0),
                       0xFF,
                       MakeAccessByte(access[kSetecAccess3Directory], access[kSetecAccess3Directory]),
                       MakeAccessByte(access[kSetecAccess3Directory], 0),
                       0xFF};
    CK_RV rv =
        Run(0x00, kInsPutData, 0x01, 0xE0, data, sizeof data, nullptr, nullptr, nullptr, kCardTimeoutCreate);
    if (rv != CKR_OK) TraceMessage("CardFineid - Failed to initialize applet");
    return rv;
  }
  if (IsPath(path, kApplication, sizeof kApplication)) {
    if (name && name->value && name->length) SetApplicationId(name->value, name->length);
    return CKR_OK;
  }
  return CCardFineid::CreateDirectory(size, name, access, pin, path);
}

CK_RV CCardMyEID::CreatePinObject(u32, const ByteString* data, const u8* access, PinRef* pin, CardPath*,
                                  const char* unblockPin) {
  if (!unblockPin || std::strlen(unblockPin) != kUnblockLength) {
    TraceMessage("CardMyEID - Bad puk value, not 8 bytes");
    return CKR_DEVICE_ERROR;
  }
  if (!data || !data->value || data->length != kPinObjectLength || !access) {
    TraceMessage("CardMyEID - Bad pin data, not 19 bytes");
    return CKR_DEVICE_ERROR;
  }
  u8 object[kPinObjectLength];
  std::memcpy(object, data->value, sizeof object);
  const bool zeros = std::all_of(object + 8, object + 16, [](u8 b) { return b == 0x00; });
  const bool ones = std::all_of(object + 8, object + 16, [](u8 b) { return b == 0xFF; });
  if (zeros || ones) std::memcpy(object + 8, unblockPin, kUnblockLength);
  if (access[kSetecAccess2] == kAccessOfficer && pin) {
    std::memcpy(object, pin->value, std::min<u32>(pin->length, 8));
  }
  SecretScope secret(this);
  CK_RV rv = Run(0x00, kInsPutData, 0x01, MakeAccessByte(0, access[kSetecAccess2]) & 0x0F, object,
                 sizeof object, nullptr, nullptr, nullptr, kCardTimeoutCreate);
  SecureWipe(object, sizeof object);
  if (rv != CKR_OK) TraceMessage("CardFineid - Failed to initialize pin object");
  return rv;
}

CK_RV CCardMyEID::EraseCard(PinRef* pin) {
  if (pin) VerifyPinChecked(pin);
  u8 master[] = {0x3F, 0x00};
  CardPath path{};
  CardPathSet(&path, master, sizeof master);
  u8 access[5] = {};
  access[kSetecAccess3Directory] = kAccessAlways;
  access[kSetecAccess4] = kAccessAlways;
  CK_RV rv = CreateDirectory(kEraseSize, nullptr, access, nullptr, &path);
  if (rv != CKR_OK) TraceMessage("CardFineid - Failed to recreate MF");
  return rv;
}

CK_RV CCardMyEID::Decrypt(u32 mechanism, const void*, CardPath* key, PinRef* pin, const ByteString* input,
                          ByteString* output) {
  SecretScope secret(this);
  if (!key || key->length < 2) return CKR_FUNCTION_FAILED;
  const u8 mse[] = {0x80, 0x01, 0x00, 0x81, 0x02, key->value[key->length - 2], key->value[key->length - 1],
                    0x84, 0x01, 0x00};
  return DecipherParts(mechanism, key, pin, input, output, 0xB6, mse, sizeof mse);
}

CK_RV CCardMyEID::Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                       ByteString* output) {
  CK_RV rv = CCardFineid::Sign(mechanism, key, pin, input, output);
  if (rv != CKR_OK) return rv;
  if (selectedLifeCycle_ != kLifeCycleActivated) {
    TraceMessage("CardFineid - ERROR Bad card state: %.2X", selectedLifeCycle_);
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}
