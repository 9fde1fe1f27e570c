#include "cards/CardBuypass.h"

#include <algorithm>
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

constexpr u8 kCla = 0xA0;
constexpr u8 kInsSerial = 0x00;
constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsSecurityOperation = 0x2A;
constexpr u8 kInsResetRetryCounter = 0x2C;
constexpr u8 kInsChallenge = 0x30;
constexpr u8 kInsResponse = 0x34;
constexpr u8 kInsGenerate = 0x46;
constexpr u8 kInsSecretDecrypt = 0x4A;
constexpr u8 kInsSetRequest = 0x50;
constexpr u8 kInsGetRequest = 0x52;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsReadBinary = 0xB0;
constexpr u8 kInsReadRecord = 0xB2;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsUpdateBinary = 0xD0;

constexpr u32 kAnswer = 256;
constexpr u32 kPinBytes = 8;
constexpr u32 kSerialAnswer = 24;
constexpr u32 kStatusFileRead = 26;
constexpr u32 kModulusMax = 512;
constexpr u32 kRecordMax = 254;
constexpr CK_RV kPinInvalid = 0xA1;

constexpr u32 kRsaX509 = 3;
constexpr u32 kDes3CbcPad = 0x136;
constexpr u32 kRsaFlags = 0x67B01;

const u8 kSecondPinApplet[] = {0xA0, 0x00, 0x00, 0x00, 0x88, 0x10, 0x20, 0x01};
const u8 kStatusFile[] = {0x30, 0x20};

const AtrRecord kBuypassAtrTable[] = {
    {"3B6F00008031E0------------------------", "Buypass", "BeID", 0, 0, 0},
    {"3BFF1300FFC--031------------------------------------", "Buypass", "BeID", 0, 0, 0},
    {"3B9F1150800A8031E0------------------------", "Buypass", "BeID", 0, 0, 0},
    {"3B9F96400A8031E06B----------------------", "Buypass", "BeID", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// Two PINs of up to 8 bytes each, zero-padded, for CHANGE REFERENCE DATA
// and RESET RETRY COUNTER; wiped when it goes.
class PinPair {
 public:
  PinPair(const PinRef* first, const PinRef* second) {
    std::memcpy(bytes, first->value, first->length);
    std::memcpy(bytes + kPinBytes, second->value, second->length);
  }
  ~PinPair() { SecureWipe(bytes, sizeof bytes); }
  PinPair(const PinPair&) = delete;
  PinPair& operator=(const PinPair&) = delete;
  u8 bytes[2 * kPinBytes] = {};
};

bool IsAlphanumeric(u8 c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

CCardBuypass::CCardBuypass(CReader* reader) : CCard(reader) {
  cardType_ = kCardTypeBuypass;
  versionMajor_ = 1;
  versionMinor_ = 0;
  classByte_ = kCla;
  const u32 most = reader && reader->GetMaxTransfer() ? reader->GetMaxTransfer() : 255;
  readChunk_ = static_cast<u8>(std::min<u32>(most, 255));
  writeChunk_ = static_cast<u8>(std::min<u32>(most, 255));
  SetVendorModel("Buypass", "BeID");
}

CCardBuypass::~CCardBuypass() = default;

CK_RV CCardBuypass::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kBuypassAtrTable, text, length, withNames);
}

CCard* CCardBuypass::CreateForAtr(CReader* reader, const u8*, u32) { return new (std::nothrow) CCardBuypass(reader); }

CCard* CCardBuypass::CreateByName(const char* name, CReader* reader, const u8*, u32) {
  if (!CardMatchName(name, "BeID", nullptr)) return nullptr;
  return new (std::nothrow) CCardBuypass(reader);
}

CK_RV CCardBuypass::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCard::SetAtr(atr, length);
  if (rv != CKR_OK) return rv;
  ApplyAtrRecord(kBuypassAtrTable, atr, length, 0);
  if (modelText_[0]) model_ = modelText_;
  return CKR_OK;
}

CK_RV CCardBuypass::MapStatusWord(u16 sw) {
  switch (sw) {
    case 0x9000:
      return CKR_OK;
    case 0x63C0:
    case 0x6983:
    case 0x6984:
    case 0x9840:
    case 0x9880:
      return CKR_PIN_LOCKED_CARD;
    case 0x6A82:
    case 0x9400:
    case 0x9402:
    case 0x9404:
    case 0x9408:
    case 0x9802:
    case 0x9804:
    case 0x9808:
    case 0x9810:
      return CKR_DEVICE_ERROR;
    case 0x6A84:
    case 0x9210:
    case 0x9240:
    case 0x9850:
      return CKR_DEVICE_MEMORY_CARD;
    case 0x6A81:
      return CKR_OBJECT_EXISTS_CARD;
    default:
      break;
  }
  const u8 sw1 = static_cast<u8>(sw >> 8);
  if (sw1 == 0x61 || sw1 == 0x9F) return CKR_OK;
  if (sw1 == 0x63) return CKR_PIN_INCORRECT_CARD;
  return CKR_DEVICE_ERROR;
}

CK_RV CCardBuypass::Command(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* out, u32* outLength,
                            u16* swOut, u32 timeoutMs) {
  u16 sw = 0;
  CK_RV rv = SendCommand(cla, ins, p1, p2, data, length, out, outLength, &sw, timeoutMs);
  if (swOut) *swOut = sw;
  if (rv != CKR_OK) return rv;
  return MapStatusWord(sw);
}

CK_RV CCardBuypass::GetMechanismList(u32* mechanisms, u32* count) {
  if (!count) return CKR_FUNCTION_FAILED;
  const u32 n = modelText_[0] ? 2 : 1;
  const u32 given = *count;
  *count = n;
  if (!mechanisms) return CKR_OK;
  if (given < n) return CKR_BUFFER_TOO_SMALL;
  mechanisms[0] = kRsaX509;
  if (n > 1) mechanisms[1] = kDes3CbcPad;
  return CKR_OK;
}

CK_RV CCardBuypass::GetMechanismInfo(u32 mechanism, MechanismInfo* info) {
  if (mechanism != kRsaX509) return CKR_MECHANISM_INVALID;
  if (info) {
    info->minKeySize = 1024;
    info->maxKeySize = 2048;
    info->flags = kRsaFlags;
  }
  return CKR_OK;
}

CK_RV CCardBuypass::GetSerialNumber(char* text, u32* length) {
  if (!text || !length) return CKR_FUNCTION_FAILED;
  if (!serial_[0]) {
    const u8 master[] = {0x3F, 0x00};
    u8 answer[kAnswer];
    u32 got = sizeof answer;
    CK_RV rv = Command(0x00, kInsSelect, 0x00, 0x00, master, sizeof master, answer, &got, nullptr);
    if (rv != CKR_OK) return rv;
    got = kSerialAnswer;
    rv = Command(0x80, kInsSerial, 0x00, 0x00, nullptr, 0, answer, &got, nullptr);
    if (rv != CKR_OK) return rv;
    if (got != kSerialAnswer) return CKR_DEVICE_ERROR;
    const u8* tail = answer + 16;
    if (std::all_of(tail, tail + 8, IsAlphanumeric)) {
      std::memcpy(serial_, tail, 8);
      serial_[8] = 0;
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      for (u32 i = 0; i < 8; ++i) {
        serial_[2 * i] = kHex[tail[i] >> 4];
        serial_[2 * i + 1] = kHex[tail[i] & 0x0F];
      }
      serial_[16] = 0;
    }
  }
  const u32 n = static_cast<u32>(std::strlen(serial_));
  if (*length < n) {
    TraceMessage("CardBuypass - Buffer too small");
    return CKR_DEVICE_ERROR;
  }
  std::memcpy(text, serial_, n);
  *length = n;
  return CKR_OK;
}

CK_RV CCardBuypass::SelectApplication(const u8* aid, u32 length, PinRef*) {
  if (aid && length) SetApplicationId(aid, length);
  if (!applicationId_.GetLength()) return CKR_OK;
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  return Command(0x00, kInsSelect, 0x04, 0x00, applicationId_.GetData(), applicationId_.GetLength(), answer, &got,
                 nullptr);
}

CK_RV CCardBuypass::SelectPath(CardPath* path) {
  if (!path || !path->value || !path->length) return CKR_FUNCTION_FAILED;
  const u8* bytes = path->value;
  const u32 n = path->length;
  const bool fromMaster = n >= 2 && bytes[0] == 0x3F && bytes[1] == 0x00;
  u8 cla = kCla;
  u8 p1 = 0x02;
  u8 p2 = 0x04;
  const u8* data = bytes;
  u32 length = n;
  if (n == 2 && fromMaster) {
    cla = 0x00;
    p1 = 0x00;
    p2 = 0x00;
  } else if (n == 4 && fromMaster && bytes[2] == 0x2F && bytes[3] == 0x00) {
    cla = 0x00;
    p1 = 0x08;
    p2 = 0x00;
    data = bytes + 2;
    length = 2;
  } else if (n >= 3 && fromMaster) {
    data = bytes + 2;
    length = n - 2;
  } else {
    SelectApplication(nullptr, 0, nullptr);
  }
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  u16 sw = 0;
  CK_RV rv = SendCommand(cla, kInsSelect, p1, p2, data, length, answer, &got, &sw);
  if (rv != CKR_OK) return rv;
  const u8 sw1 = static_cast<u8>(sw >> 8);
  if (got == 0 && (sw1 == 0x61 || sw1 == 0x6C || sw1 == 0x9F)) {
    got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    rv = SendCommand(0x00, kInsGetResponse, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
    if (rv != CKR_OK) return rv;
  }
  rv = MapStatusWord(sw);
  if (rv != CKR_OK) return rv;
  if (got > 8) familyWord_ = (u32{answer[7]} << 8) | answer[8];
  return CKR_OK;
}

// ---- PINs ----

u32 CCardBuypass::GetPinTries(const PinRef* pin, bool queryCard) {
  if (!pin) return kPinTriesUnknown;
  if (queryCard) {
    SelectApplication(nullptr, 0, nullptr);
    u16 sw = 0;
    if (SendCommand(kCla, kInsVerify, 0x00, pin->reference, nullptr, 0, nullptr, nullptr, &sw) == CKR_OK) {
      if ((sw & 0xFFF0) == 0x63C0) {
        SetPinTries(pin, sw & 0x0F);
      } else if (sw == 0x6983 || sw == 0x6984) {
        SetPinTries(pin, 0);
      }
    }
  }
  return CCard::GetPinTries(pin, false);
}

CK_RV CCardBuypass::VerifyPin(PinRef* pin) {
  SecretScope secret(this);
  if (!pin) return CKR_FUNCTION_FAILED;
  if (pin->kind == kPinKindNone) return CKR_OK;
  if (pin->length > kPinValueSize) return CKR_FUNCTION_FAILED;
  SelectApplication(nullptr, 0, nullptr);
  u16 sw = 0;
  CK_RV rv = SendCommand(kCla, kInsVerify, 0x00, pin->reference, pin->value, pin->length, nullptr, nullptr, &sw);
  if (rv != CKR_OK) return rv;
  if (sw == 0x6996) {
    TraceMessage("CardBuypass - PIN not set, must be changed before use");
    return CKR_FUNCTION_FAILED;
  }
  if ((sw & 0xFFF0) == 0x63C0) SetPinTries(pin, sw & 0x0F);
  if (sw == 0x9000) SetPinTries(pin, 3);
  return MapStatusWord(sw);
}

CK_RV CCardBuypass::SelectSecondPinApplet() {
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  return Command(0x00, kInsSelect, 0x04, 0x00, kSecondPinApplet, sizeof kSecondPinApplet, answer, &got, nullptr);
}

CK_RV CCardBuypass::ChangePin(PinRef* oldPin, PinRef* newPin) {
  SecretScope secret(this);
  if (!oldPin || !newPin || oldPin->length > kPinValueSize || newPin->length > kPinValueSize) {
    return CKR_FUNCTION_FAILED;
  }
  // The card takes 8 bytes: a longer PIN would be cut to another one.
  if (oldPin->length > kPinBytes || newPin->length > kPinBytes) return kPinInvalid;
  u16 sw = 0;
  CK_RV rv;
  if (oldPin->reference == 0x82) {
    rv = SelectSecondPinApplet();
    if (rv != CKR_OK) return rv;
    rv = Command(0x00, kInsVerify, 0x00, 0x80, oldPin->value, oldPin->length, nullptr, nullptr, &sw);
    if (rv == CKR_OK) rv = Command(0x80, kInsUpdateBinary, 0x9A, 0x00, newPin->value, newPin->length, nullptr, nullptr, &sw);
  } else {
    SelectApplication(nullptr, 0, nullptr);
    PinPair pair(oldPin, newPin);
    rv = Command(kCla, kInsChangeReference, 0x00, oldPin->reference, pair.bytes, sizeof pair.bytes, nullptr, nullptr,
                 &sw);
  }
  if ((sw & 0xFFF0) == 0x63C0) SetPinTries(oldPin, sw & 0x0F);
  if (sw == 0x9000) SetPinTries(oldPin, 3);
  return rv;
}

CK_RV CCardBuypass::UnblockPin(PinRef* unblock, PinRef* newPin) {
  SecretScope secret(this);
  if (!unblock || !newPin || unblock->length > kPinValueSize || newPin->length > kPinValueSize) {
    return CKR_FUNCTION_FAILED;
  }
  if (newPin->kind == kPinKindNone) return CKR_OK;
  u16 sw = 0;
  CK_RV rv;
  if (IsChallengeMode()) {
    if (unblock->length + newPin->length > 2 * kPinBytes) {
      TraceMessage("CardBuypass - Bad response value");
      return CKR_PIN_INCORRECT_CARD;
    }
    u8 data[2 * kPinBytes];
    std::memcpy(data, unblock->value, unblock->length);
    std::memcpy(data + unblock->length, newPin->value, newPin->length);
    rv = Command(kCla, kInsResponse, 0x00, 0x00, data, unblock->length + newPin->length, nullptr, nullptr, &sw);
    SecureWipe(data, sizeof data);
    SetChallengeMode(false);
  } else {
    if (unblock->length > kPinBytes || newPin->length > kPinBytes) return kPinInvalid;
    if (newPin->reference == 0x82) {
      rv = SelectSecondPinApplet();
      if (rv != CKR_OK) return rv;
      rv = Command(0x00, kInsVerify, 0x00, 0x90, unblock->value, unblock->length, nullptr, nullptr, &sw);
      if (rv == CKR_OK) {
        rv = Command(0x80, kInsUpdateBinary, 0x9A, 0x00, newPin->value, newPin->length, nullptr, nullptr, &sw);
      }
    } else {
      SelectApplication(nullptr, 0, nullptr);
      PinPair pair(unblock, newPin);
      rv = Command(kCla, kInsResetRetryCounter, 0x00, newPin->reference, pair.bytes, sizeof pair.bytes, nullptr,
                   nullptr, &sw);
    }
  }
  if (sw == 0x9000) SetPinTries(newPin, 3);
  return rv;
}

CK_RV CCardBuypass::GetChallenge(u32, ByteString* out) {
  if (!out || !out->value) return CKR_FUNCTION_FAILED;
  if (out->length != 8) {
    TraceMessage("CardBuypass - Generate random not supported");
    return CKR_FUNCTION_FAILED;
  }
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  u16 sw = 0;
  CK_RV rv = SendCommand(kCla, kInsChallenge, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
  if (rv == CKR_OK && (sw == 0x6D00 || sw == 0x6E00)) {
    SelectApplication(nullptr, 0, nullptr);
    got = sizeof answer;
    rv = SendCommand(kCla, kInsChallenge, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
  }
  if (rv == CKR_OK && (sw >> 8) == 0x61) {
    got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    rv = SendCommand(0x00, kInsGetResponse, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
  }
  if (rv != CKR_OK) return rv;
  // A refused challenge is the card's error, never a made-up value.
  if (sw != 0x9000 || got < 8) {
    TraceMessage("CardBuypass - Generate challenge failed");
    rv = MapStatusWord(sw);
    return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
  }
  std::memcpy(out->value, answer, 8);
  out->length = 8;
  SetChallengeMode(true);
  return CKR_OK;
}

// ---- files ----

CK_RV CCardBuypass::ReadBinary(u32 offset, ByteString* out, u32 count) {
  if (!out || (out->length && !out->value)) return CKR_FUNCTION_FAILED;
  const u32 amount = std::min(familyWord_, out->length);
  u32 read = 0;
  while (read < amount) {
    const u32 part = std::min<u32>(readChunk_, amount - read);
    const u32 at = offset + read;
    u32 got = part;
    u16 sw = 0;
    CK_RV rv = SendCommand(kCla, kInsReadBinary, static_cast<u8>(at >> 8), static_cast<u8>(at), nullptr, 0,
                           out->value + read, &got, &sw);
    if (rv != CKR_OK) {
      out->length = read;
      return rv;
    }
    if (sw == 0x6A86) break;
    if ((sw >> 8) == 0x61 && got < part) {
      u32 more = std::min<u32>((sw & 0xFF) ? (sw & 0xFF) : kAnswer, part - got);
      rv = SendCommand(0x00, kInsGetResponse, 0x00, 0x00, nullptr, 0, out->value + read + got, &more, &sw);
      if (rv != CKR_OK) {
        out->length = read;
        return rv;
      }
      got += more;
    }
    rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      out->length = read;
      return rv;
    }
    // A card that answers success without data would keep the read going.
    if (got == 0) {
      out->length = read;
      return CKR_DEVICE_ERROR;
    }
    read += got;
    if (count && CardTlvReadComplete(out->value, &read, count)) break;
  }
  out->length = read;
  return CKR_OK;
}

CK_RV CCardBuypass::ReadRecords(u32 record, ByteString* out) {
  if (!out || (out->length && !out->value)) return CKR_FUNCTION_FAILED;
  const u32 capacity = out->length;
  u32 used = 0;
  for (u32 number = record + 1; number <= kRecordMax; ++number) {
    u8 answer[kAnswer];
    u32 got = sizeof answer;
    u16 sw = 0;
    CK_RV rv = SendCommand(0x00, kInsReadRecord, static_cast<u8>(number), 0x04, nullptr, 0, answer, &got, &sw);
    if (rv == CKR_OK && (sw >> 8) == 0x61 && got == 0) {
      got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
      rv = SendCommand(0x00, kInsGetResponse, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
    }
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      out->length = used;
      return (used == 0 && record == 0) ? rv : CKR_OK;
    }
    if (got > capacity - used) break;
    if (got) std::memcpy(out->value + used, answer, got);
    used += got;
  }
  out->length = used;
  return CKR_OK;
}

CK_RV CCardBuypass::ReadFile(CardPath* path, ByteString* out, PinRef*, u32 count) {
  if (!path || !out) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) {
    out->length = 0;
    return rv;
  }
  if (familyWord_) return ReadBinary(path->reference & 0xFFFF, out, count);
  return ReadRecords(path->reference & 0xFF, out);
}

CK_RV CCardBuypass::ReadPublicKey(CardPath* path, CardKeyPair* key) {
  if (!path || !key) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) return rv;
  if (familyWord_ < 2) return CKR_DEVICE_ERROR;
  // The file holds the modulus and room for the private parts; at most the
  // record's 512 modulus bytes are read.
  const u32 modulusLength = std::min<u32>((familyWord_ - 2) / 5 * 2, kModulusMax);
  familyWord_ = modulusLength;
  ByteString out{modulusLength, key->modulus.value};
  rv = ReadBinary(0, &out, 0);
  if (rv != CKR_OK) return rv;
  if (out.length == 0) return CKR_DEVICE_ERROR;
  key->keyType = kCardKeyRsa;
  key->modulus.length = out.length;
  key->modulusBits = 8 * out.length;
  key->publicExponent.length = 3;
  key->publicExponent.value[0] = 0x01;
  key->publicExponent.value[1] = 0x00;
  key->publicExponent.value[2] = 0x01;
  return CKR_OK;
}

CK_RV CCardBuypass::WriteFile(CardPath* path, const ByteString* data, PinRef* pin) {
  if (!path || !path->value || !data || (data->length && !data->value)) return CKR_FUNCTION_FAILED;
  u32 offset = path->reference & 0xFFFF;
  u32 done = 0;
  while (done < data->length) {
    const u32 part = std::min<u32>(writeChunk_, data->length - done);
    if (pin) {
      CK_RV rv = VerifyPinChecked(pin);
      if (rv != CKR_OK) {
        TraceMessage("CardBuypass - Failed to verify pin");
        return rv;
      }
    }
    CK_RV rv = SelectKeyFile(path);
    if (rv != CKR_OK) return rv;
    rv = Command(kCla, kInsUpdateBinary, static_cast<u8>(offset >> 8), static_cast<u8>(offset), data->value + done, part,
                 nullptr, nullptr, nullptr);
    if (rv != CKR_OK) return rv;
    done += part;
    offset += part;
  }
  return CKR_OK;
}

// ---- keys ----

CK_RV CCardBuypass::SelectKeyFile(const CardPath* key) {
  if (!key || !key->value || !key->length) return CKR_FUNCTION_FAILED;
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  u16 sw = 0;
  CK_RV rv = SendCommand(kCla, kInsSelect, 0x02, 0x00, key->value, key->length, answer, &got, &sw);
  if (rv != CKR_OK) return rv;
  const u8 sw1 = static_cast<u8>(sw >> 8);
  if (sw1 == 0x61 || sw1 == 0x9F) return CKR_OK;
  return MapStatusWord(sw);
}

CK_RV CCardBuypass::GenerateKeyPair(CardKeyPair* key, const u8*, PinRef* pin, CardPath* path) {
  // An import carries the private key; a generation only the public part.
  SecretScope secret(key && !key->generate ? this : nullptr);
  if (!key || !path || !path->value || path->length < 2) return CKR_FUNCTION_FAILED;
  if (key->keyType != kCardKeyRsa) {
    TraceMessage("CardBuypass - Only RSA keys supported");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  u8 p1 = 0;
  switch (key->modulusBits) {
    case 1024:
      p1 = 0x80;
      break;
    case 1536:
      p1 = 0xC0;
      break;
    case 1808:
      p1 = 0xE2;
      break;
    case 2032:
      p1 = 0xFE;
      break;
    case 2048:
      p1 = 0x00;
      break;
    default:
      TraceMessage("CardBuypass - Unsupported key length %u, only 1024/1536/1808/2032/2048 available",
                   key->modulusBits);
      return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (!key->generate) {
    TraceMessage("CardBuypass - Write of key value not supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardBuypass - Failed to verify pin");
      return rv;
    }
  }
  CK_RV rv = SelectKeyFile(path);
  if (rv != CKR_OK) return rv;
  return Command(kCla, kInsGenerate, p1, path->value[1], nullptr, 0, nullptr, nullptr, nullptr,
                 kCardTimeoutKeyGeneration);
}

CK_RV CCardBuypass::FetchResponse(u16 sw, ByteString* out) {
  if (!out || (out->length && !out->value)) return CKR_FUNCTION_FAILED;
  const u32 capacity = out->length;
  u32 have = 0;
  CK_RV rv = MapStatusWord(sw);
  while (rv == CKR_OK && (sw >> 8) == 0x61 && have < capacity) {
    u32 got = std::min<u32>((sw & 0xFF) ? (sw & 0xFF) : kAnswer, capacity - have);
    rv = SendCommand(0x00, kInsGetResponse, 0x00, 0x00, nullptr, 0, out->value + have, &got, &sw);
    if (rv != CKR_OK) break;
    rv = MapStatusWord(sw);
    // Each round must bring data, or the card would keep it going.
    if (rv == CKR_OK && got == 0) rv = CKR_DEVICE_ERROR;
    have += got;
  }
  out->length = have;
  return rv;
}

CK_RV CCardBuypass::SecurityOperation(u8 p1, u8 p2, CardPath* key, PinRef* pin, const ByteString* input,
                                      ByteString* output, const char* fetchFailure) {
  if (!key || !input || !output || !input->value || !output->value) return CKR_FUNCTION_FAILED;
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardBuypass - Failed to verify pin");
      return rv;
    }
  }
  CK_RV rv = SelectKeyFile(key);
  if (rv != CKR_OK) {
    TraceMessage("CardBuypass - Failed to select key file");
    return rv;
  }
  const u32 capacity = output->length;
  u32 got = std::min<u32>(capacity, kAnswer);
  u16 sw = 0;
  rv = Command(kCla, kInsSecurityOperation, p1, p2, input->value, input->length, output->value, &got, &sw,
               kCardTimeoutKeyOperation);
  if (rv != CKR_OK) {
    TraceMessage("CardBuypass - Failed to perform security operation");
    return rv;
  }
  if ((sw >> 8) == 0x61) {
    ByteString rest{capacity - got, output->value + got};
    rv = FetchResponse(sw, &rest);
    if (rv != CKR_OK) {
      TraceMessage("%s", fetchFailure);
      return rv;
    }
    got += rest.length;
  }
  if (got == 0) {
    TraceMessage("%s", fetchFailure);
    return CKR_DEVICE_ERROR;
  }
  output->length = got;
  return CKR_OK;
}

CK_RV CCardBuypass::Decrypt(u32 mechanism, const void*, CardPath* key, PinRef* pin, const ByteString* input,
                            ByteString* output) {
  SecretScope secret(this);
  if (mechanism != kRsaX509) {
    TraceMessage("CardBuypass - Mechanism invalid");
    return CKR_MECHANISM_INVALID;
  }
  return SecurityOperation(0x80, 0x84, key, pin, input, output, "CardBuypass - Failed to get data");
}

CK_RV CCardBuypass::Sign(u32, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) {
  return SecurityOperation(0x9E, 0x9A, key, pin, input, output, "CardBuypass - Failed to get signature");
}

CK_RV CCardBuypass::SecretKeyDecrypt(u32 mechanism, CardPath*, PinRef* pin, const ByteString* input,
                                     ByteString* output) {
  SecretScope secret(this);
  if (!input || !output || !input->value || (output->length && !output->value)) return CKR_FUNCTION_FAILED;
  if (mechanism != kDes3CbcPad) {
    TraceMessage("CardBuypass - Mechanism invalid");
    return CKR_MECHANISM_INVALID;
  }
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) return rv;
  }
  u16 sw = 0;
  CK_RV rv = Command(kCla, kInsSecretDecrypt, 0x00, 0x00, input->value, input->length, nullptr, nullptr, &sw,
                     kCardTimeoutKeyOperation);
  if (rv == CKR_OK) rv = FetchResponse(sw, output);
  if (rv != CKR_OK) TraceMessage("CardBuypass - Failed to get data");
  return rv;
}

// ---- card status and request status ----

bool CCardBuypass::ReadCardStatus(u8* variant, u8* second, u8* status, u8 record[kStatusRecordSize]) {
  CardPath path{};
  CardPathSet(&path, kStatusFile, sizeof kStatusFile);
  u8 bytes[kStatusFileRead] = {};
  ByteString out{sizeof bytes, bytes};
  if (ReadFile(&path, &out, nullptr, 0) != CKR_OK || out.length < 2) {
    TraceMessage("CardBuypass - Bad card status file");
    return false;
  }
  const u8 type = bytes[1] & 0x03;
  if (variant) *variant = type;
  if (second) *second = static_cast<u8>((bytes[1] >> 2) & 0x03);
  if (status) *status = bytes[0] & 0x0F;
  if (record) {
    std::memset(record, 0, kStatusRecordSize);
    if (out.length > 6) {
      record[1] = bytes[2];
      record[2] = bytes[3];
      record[3] = bytes[4];
      record[4] = bytes[5];
      record[5] = bytes[6];
    }
  }
  static const char kLetters[] = "uotT";
  std::snprintf(modelText_, sizeof modelText_, "BeID%c", kLetters[type]);
  model_ = modelText_;
  return true;
}

CK_RV CCardBuypass::SetRequestStatus(u8 p1, const ByteString* value) {
  if (!value || !value->value || value->length < 1 || value->length > kRequestStatusSize) {
    TraceMessage("CardBuypass - Bad request status value");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const u8 p2 = value->value[0];
  const bool withData = p2 < 0xF0 && value->length > 1;
  CK_RV rv = Command(kCla, kInsSetRequest, p1, p2, withData ? value->value + 1 : nullptr,
                     withData ? value->length - 1 : 0, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) TraceMessage("CardBuypass - Failed to set request status");
  return rv;
}

CK_RV CCardBuypass::GetRequestStatus(u8 p1, ByteString* out) {
  if (!out || !out->value) return CKR_FUNCTION_FAILED;
  if (out->length < kRequestStatusSize) {
    TraceMessage("CardBuypass - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_RV rv = SelectApplication(nullptr, 0, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardBuypass - Failed to select AID");
    return rv;
  }
  u8 answer[kAnswer];
  u32 got = std::min<u32>(out->length, kAnswer);
  u16 sw = 0;
  rv = Command(kCla, kInsGetRequest, p1, 0x00, nullptr, 0, answer, &got, &sw);
  if (rv != CKR_OK) {
    TraceMessage("CardBuypass - Failed to get request status");
    return rv;
  }
  if ((sw >> 8) == 0x61 && got == 0) {
    got = std::min<u32>((sw & 0xFF) ? (sw & 0xFF) : kAnswer, kRequestStatusSize);
    rv = Command(0x00, kInsGetResponse, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
    if (rv != CKR_OK) {
      TraceMessage("CardBuypass - Failed to get request response");
      return rv;
    }
  }
  if (got < 1 || got > kRequestStatusSize) {
    TraceMessage("CardBuypass - Bad request status value");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  std::memset(out->value, 0, kRequestStatusSize);
  std::memcpy(out->value, answer, got);
  out->length = kRequestStatusSize;
  return CKR_OK;
}
