#include "testcard/CardTestCard.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "core/Memory.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsReadBinary = 0xB0;
constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsChangeReferenceData = 0x24;
constexpr u8 kInsResetRetryCounter = 0x2C;
constexpr u8 kInsManageSecurityEnvironment = 0x22;
constexpr u8 kInsPerformSecurityOperation = 0x2A;

constexpr u16 kSwOk = 0x9000;
constexpr u16 kSwEndOfFile = 0x6282;
constexpr u16 kSwBlocked = 0x6983;
constexpr u32 kMaxTries = 3;
constexpr u32 kReadChunk = 256;
constexpr u32 kMechanismHardware = 0x1;
// READ BINARY's offset has 15 bits.
constexpr u32 kMaxOffset = 0x7FFF;
// Block type 1 takes 11 bytes of the modulus at least.
constexpr u32 kMaxSignInput = CCardTestCard::kModulusBytes - 11;

constexpr AtrRecord kAtrRecords[] = {
    // "vemox test" as historical bytes; any TCK.
    {"3B8A800176656D6F782074657374--", "Vemox", "Test Card", 1, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

const u8 kMasterFile[] = {0x3F, 0x00};
const u8 kPublicKeyFile[] = {0x3F, 0x00, 0x50, 0x00, 0x50, 0x02};

// One DER element: tag, value and the position after it; false when the
// bytes do not hold one (long lengths up to two bytes).
bool NextElement(const u8** at, const u8* end, u8* tag, const u8** value, u32* length) {
  const u8* p = *at;
  if (end - p < 2) return false;
  *tag = *p++;
  u32 n = *p++;
  if (n == 0x81 || n == 0x82) {
    const u32 count = n & 0x7F;
    if (static_cast<u32>(end - p) < count) return false;
    n = 0;
    for (u32 i = 0; i < count; ++i) n = (n << 8) | *p++;
  } else if (n > 0x80) {
    return false;
  }
  if (static_cast<u32>(end - p) < n) return false;
  *value = p;
  *length = n;
  *at = p + n;
  return true;
}

// An INTEGER without its sign byte into a key value.
template <typename Value>
bool TakeInteger(const u8** at, const u8* end, Value* out) {
  u8 tag = 0;
  const u8* value = nullptr;
  u32 length = 0;
  if (!NextElement(at, end, &tag, &value, &length) || tag != 0x02 || length == 0) return false;
  while (length > 1 && value[0] == 0) {
    ++value;
    --length;
  }
  if (length > sizeof out->value) return false;
  std::memcpy(out->value, value, length);
  out->length = length;
  return true;
}

// SubjectPublicKeyInfo { algorithm, BIT STRING { RSAPublicKey { n, e } } }.
bool DecodeRsaPublicKey(const u8* der, u32 size, CardKeyPair* key) {
  const u8* at = der;
  const u8* end = der + size;
  u8 tag = 0;
  const u8* value = nullptr;
  u32 length = 0;
  if (!NextElement(&at, end, &tag, &value, &length) || tag != 0x30) return false;
  at = value;
  end = value + length;
  if (!NextElement(&at, end, &tag, &value, &length) || tag != 0x30) return false;
  if (!NextElement(&at, end, &tag, &value, &length) || tag != 0x03 || length < 2 || value[0] != 0)
    return false;
  at = value + 1;
  end = value + length;
  if (!NextElement(&at, end, &tag, &value, &length) || tag != 0x30) return false;
  at = value;
  end = value + length;
  if (!TakeInteger(&at, end, &key->modulus) || !TakeInteger(&at, end, &key->publicExponent)) return false;
  key->keyType = kCardKeyRsa;
  key->modulusBits = key->modulus.length * 8;
  key->valid = 1;
  return true;
}

}  // namespace

CCardTestCard::CCardTestCard(CReader* reader) : CCard(reader) {
  cardType_ = kTestCardFamily;
  SetVendorModel("Vemox", "Test Card");
}

CK_RV CCardTestCard::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kAtrRecords, text, length, withNames);
}

CCard* CCardTestCard::CreateForAtr(CReader* reader, const u8* atr, u32 length) {
  auto* card = new (std::nothrow) CCardTestCard(reader);
  if (card) card->ApplyAtrRecord(kAtrRecords, atr, length, 0);
  return card;
}

CCard* CCardTestCard::CreateByName(const char* name, CReader* reader, const u8* atr, u32 length) {
  if (!CardMatchName(name, "VemoxTest", nullptr)) return nullptr;
  return CreateForAtr(reader, atr, length);
}

CK_RV CCardTestCard::GetMechanismList(u32* mechanisms, u32* count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  const u32 given = *count;
  *count = 1;
  if (!mechanisms) return CKR_OK;
  if (given < 1) return CKR_BUFFER_TOO_SMALL;
  mechanisms[0] = CKM_RSA_PKCS;
  return CKR_OK;
}

CK_RV CCardTestCard::GetMechanismInfo(u32 mechanism, MechanismInfo* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  if (mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
  info->minKeySize = kModulusBytes * 8;
  info->maxKeySize = kModulusBytes * 8;
  info->flags = kMechanismHardware | CKF_SIGN;
  return CKR_OK;
}

CK_RV CCardTestCard::Command(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                             u32* responseLength, u32 timeoutMs) {
  u16 sw = 0;
  const CK_RV rv =
      SendCommand(classByte_, ins, p1, p2, data, length, response, responseLength, &sw, timeoutMs);
  if (rv != CKR_OK) return rv;
  return MapStatusWord(sw);
}

CK_RV CCardTestCard::SelectPath(CardPath* path) {
  if (!path || !path->value || path->length < 2 || path->length % 2) return CKR_ARGUMENTS_BAD;
  familyWord_ = 0;
  const u8* ids = path->value;
  u32 n = path->length;
  if (n == 2 && std::memcmp(ids, kMasterFile, 2) == 0) {
    return Command(kInsSelect, 0x00, 0x0C, kMasterFile, 2, nullptr, nullptr);
  }
  // From the MF without its id, a lone file id, or a path from the
  // current DF.
  u8 p1 = 0x09;
  if (std::memcmp(ids, kMasterFile, 2) == 0) {
    p1 = 0x08;
    ids += 2;
    n -= 2;
  } else if (n == 2) {
    p1 = 0x00;
  }
  u8 fcp[64];
  u32 got = sizeof fcp;
  const CK_RV rv = Command(kInsSelect, p1, 0x04, ids, n, fcp, &got);
  if (rv != CKR_OK) return rv;
  // FCP template 62: the size of an EF is tag 80.
  const u8* at = fcp;
  const u8* end = fcp + got;
  u8 tag = 0;
  const u8* value = nullptr;
  u32 length = 0;
  if (!NextElement(&at, end, &tag, &value, &length) || tag != 0x62) return CKR_OK;
  at = value;
  end = value + length;
  while (NextElement(&at, end, &tag, &value, &length)) {
    if (tag == 0x80 && length >= 1 && length <= 4) {
      u32 size = 0;
      for (u32 i = 0; i < length; ++i) size = (size << 8) | value[i];
      familyWord_ = size;
    }
  }
  return CKR_OK;
}

CK_RV CCardTestCard::ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32) {
  if (!path || !out || (!out->value && out->length)) return CKR_ARGUMENTS_BAD;
  // The card's files need no PIN; a PIN given is presented all the same,
  // as the card's access rules may ask for it.
  if (pin && pin->kind && pin->length) {
    const CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) return rv;
  }
  if (path->length) {
    const CK_RV rv = SelectPath(path);
    if (rv != CKR_OK) return rv;
  }
  const u32 size = familyWord_;
  const u32 capacity = out->length;
  if (size > capacity) {
    out->length = size;
    return CKR_BUFFER_TOO_SMALL;
  }
  const u32 want = size ? size : capacity;
  u32 total = 0;
  while (total < want && total <= kMaxOffset) {
    u32 got = std::min(kReadChunk, want - total);
    const u32 asked = got;
    u16 sw = 0;
    const CK_RV rv = SendCommand(classByte_, kInsReadBinary, static_cast<u8>(total >> 8),
                                 static_cast<u8>(total), nullptr, 0, out->value + total, &got, &sw);
    if (rv != CKR_OK) return rv;
    if (sw != kSwOk && sw != kSwEndOfFile) {
      // Reading on at the end of a file of unknown size.
      if (total && !size && (sw == 0x6B00 || sw == 0x6A86)) break;
      return MapStatusWord(sw);
    }
    total += got;
    if (got < asked || sw == kSwEndOfFile) break;
  }
  out->length = total;
  return CKR_OK;
}

CK_RV CCardTestCard::ReadPublicKey(CardPath* path, CardKeyPair* key) {
  if (!key) return CKR_ARGUMENTS_BAD;
  if (path && GetKeyReference(path) != kKeyReference && GetKeyReference(path) != 0)
    return CKR_KEY_HANDLE_INVALID;
  CardPath file{};
  CardPathSet(&file, kPublicKeyFile, sizeof kPublicKeyFile);
  u8 der[1024];
  ByteString out{sizeof der, der};
  const CK_RV rv = ReadFile(&file, &out, nullptr, 0);
  if (rv != CKR_OK) return rv;
  if (!DecodeRsaPublicKey(der, out.length, key)) return CKR_DEVICE_ERROR;
  key->keyId = kKeyReference;
  return CKR_OK;
}

u8 CCardTestCard::ReferenceOf(const PinRef* pin) {
  if (pin->reference) return pin->reference;
  return (pin->kind & kPinKindUnblock) ? kPukReference : kPinReference;
}

bool CCardTestCard::StoredValue(const PinRef* pin, u8 out[kStoredPinLength]) {
  if (pin->length > kStoredPinLength) return false;
  std::memset(out, kPinPad, kStoredPinLength);
  std::memcpy(out, pin->value, pin->length);
  return true;
}

void CCardTestCard::NoteTries(const PinRef* pin, u16 sw) {
  if (sw == kSwOk) {
    SetPinTries(pin, kMaxTries);
  } else if (sw == kSwBlocked) {
    SetPinTries(pin, 0);
  } else if ((sw & 0xFFF0) == 0x63C0) {
    SetPinTries(pin, sw & 0x0F);
  }
}

u32 CCardTestCard::GetPinTries(const PinRef* pin, bool queryCard) {
  if (!pin) return kPinTriesUnknown;
  const u32 cached = CCard::GetPinTries(pin, false);
  if (!queryCard && cached != kPinTriesUnknown) return cached;
  // VERIFY without data tells the state without spending a try.
  u16 sw = 0;
  if (SendCommand(classByte_, kInsVerify, 0x00, ReferenceOf(pin), nullptr, 0, nullptr, nullptr, &sw) !=
      CKR_OK) {
    return kPinTriesUnknown;
  }
  if (sw != kSwOk && sw != kSwBlocked && (sw & 0xFFF0) != 0x63C0) return kPinTriesUnknown;
  NoteTries(pin, sw);
  return CCard::GetPinTries(pin, false);
}

CK_RV CCardTestCard::VerifyPin(PinRef* pin) {
  if (!pin) return CKR_ARGUMENTS_BAD;
  const u8 reference = ReferenceOf(pin);
  if (pin->length == 0) {
    // No value (nothing was entered, and this reader has no pin pad): the
    // card tells whether it holds the PIN as verified.
    return Command(kInsVerify, 0x00, reference, nullptr, 0, nullptr, nullptr);
  }
  u8 value[kStoredPinLength];
  if (!StoredValue(pin, value)) return CKR_PIN_LEN_RANGE;
  const CK_RV rv = Command(kInsVerify, 0x00, reference, value, sizeof value, nullptr, nullptr);
  SecureWipe(value, sizeof value);
  NoteTries(pin, lastSw_);
  return rv;
}

CK_RV CCardTestCard::ChangePin(PinRef* oldPin, PinRef* newPin) {
  if (!oldPin || !newPin) return CKR_ARGUMENTS_BAD;
  if (newPin->length == 0) return CKR_PIN_LEN_RANGE;
  u8 data[2 * kStoredPinLength];
  if (!StoredValue(oldPin, data) || !StoredValue(newPin, data + kStoredPinLength)) {
    SecureWipe(data, sizeof data);
    return CKR_PIN_LEN_RANGE;
  }
  const CK_RV rv =
      Command(kInsChangeReferenceData, 0x00, ReferenceOf(oldPin), data, sizeof data, nullptr, nullptr);
  SecureWipe(data, sizeof data);
  NoteTries(oldPin, lastSw_);
  return rv;
}

CK_RV CCardTestCard::UnblockPin(PinRef* unblock, PinRef* newPin) {
  if (!unblock) return CKR_ARGUMENTS_BAD;
  const bool withNew = newPin && newPin->length && !newPin->noNewPin;
  u8 data[2 * kStoredPinLength];
  bool fits = StoredValue(unblock, data);
  if (withNew) fits = fits && StoredValue(newPin, data + kStoredPinLength);
  if (!fits) {
    SecureWipe(data, sizeof data);
    return CKR_PIN_LEN_RANGE;
  }
  PinRef puk{};
  puk.kind = static_cast<u8>(kPinKindUser | kPinKindUnblock);
  puk.reference = kPukReference;
  const CK_RV rv = Command(kInsResetRetryCounter, withNew ? 0x00 : 0x01, kPinReference, data,
                           withNew ? sizeof data : kStoredPinLength, nullptr, nullptr);
  SecureWipe(data, sizeof data);
  NoteTries(&puk, lastSw_);
  if (rv == CKR_OK && newPin) {
    PinRef user{};
    user.kind = kPinKindUser;
    user.reference = newPin->reference ? newPin->reference : kPinReference;
    SetPinTries(&user, kMaxTries);
  }
  return rv;
}

CK_RV CCardTestCard::Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                          ByteString* output) {
  if (mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
  if (!input || !output || (!input->value && input->length)) return CKR_ARGUMENTS_BAD;
  if (input->length == 0 || input->length > kMaxSignInput) return CKR_DATA_LEN_RANGE;
  if (!output->value) {
    output->length = kModulusBytes;
    return CKR_OK;
  }
  if (output->length < kModulusBytes) {
    output->length = kModulusBytes;
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_RV rv = CKR_OK;
  if (key && key->length) {
    rv = SelectPath(key);
    if (rv != CKR_OK) return rv;
  }
  if (pin && pin->kind) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) return rv;
  }
  const u8 reference = key && GetKeyReference(key) ? GetKeyReference(key) : kKeyReference;
  const u8 environment[] = {0x84, 0x01, reference};
  rv = Command(kInsManageSecurityEnvironment, 0x41, 0xB6, environment, sizeof environment, nullptr, nullptr);
  if (rv != CKR_OK) return rv;
  u32 got = kModulusBytes;
  rv = Command(kInsPerformSecurityOperation, 0x9E, 0x9A, input->value, input->length, output->value, &got,
               kCardTimeoutKeyOperation);
  if (rv != CKR_OK) return rv;
  if (got != kModulusBytes) return CKR_DEVICE_ERROR;
  output->length = got;
  return CKR_OK;
}

CK_RV CCardTestCard::MapStatusWord(u16 sw) {
  if (sw == kSwOk || (sw & 0xFF00) == 0x6100) return CKR_OK;
  if (sw == 0x63C0 || sw == kSwBlocked) return CKR_PIN_LOCKED;
  if ((sw & 0xFFF0) == 0x63C0) return CKR_PIN_INCORRECT;
  switch (sw) {
    case 0x6982:
      return CKR_USER_NOT_LOGGED_IN;
    case 0x6981:
      return CKR_OBJECT_EXISTS_CARD;
    case 0x6700:
      return CKR_DATA_LEN_RANGE;
    case 0x6A80:
      return CKR_DATA_INVALID;
    case 0x6A82:
    case 0x6A88:
    case 0x6985:
      return CKR_FUNCTION_FAILED;
    case 0x6A81:
    case 0x6D00:
    case 0x6E00:
      return CKR_FUNCTION_NOT_SUPPORTED;
    default:
      return CKR_DEVICE_ERROR;
  }
}
