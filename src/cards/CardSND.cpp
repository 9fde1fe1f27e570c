#include "cards/CardSND.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "cards/CardTlv.h"
#include "cards/Reader.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"

namespace {

constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsUnblock = 0x22;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsRsa = 0xDA;
constexpr u32 kAnswer = 256;
constexpr u32 kRsaX509 = 3;
constexpr CK_RV kPinInvalid = 0xA1;
constexpr u32 kCachedPinMax = 63;

const AtrRecord kSndAtrTable[] = {
    {"3B1E96806977E303--------0-0A--9000", "Oberthur", "CosmopolIC", 2, 40, 0},
    {"3B1E968069084851--------0-0A--9000", "Oberthur", "CosmopolIC", 2, 40, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// The card's private-key directory as it should read: two RSA keys, "key
// aut + enc" (4B 01) and "key sign" (4B 02), whose 20-byte identifiers are
// taken from the card's own file.
constexpr const char* kPrivateKeyTemplate =
    "304630160C0D6B657920617574202B20656E6303020780040101301E041411111111111111111111111111111111111111110302"
    "0274"
    "030203B8A10C300A300404024B0102020400305530240C086B6579207369676E030207800201013011300F03020520A209040102"
    "04"
    "0104040105301F041422222222222222222222222222222222222222220303060040030203B8A10C300A300404024B020202040"
    "0";
constexpr u32 kOriginalSize = 164;
constexpr u32 kTemplateSize = 159;

std::atomic<CardSndPinLookup> gPinLookup{nullptr};

}  // namespace

CCardSND::CCardSND(CReader* reader) : CCard(reader) {
  cardType_ = kCardTypeCosmopolIc;
  classByte_ = 0x00;
  vendor_ = "Oberthur";
  model_ = "CosmopolIC";
  const u32 most = reader && reader->GetMaxTransfer() ? reader->GetMaxTransfer() : 255;
  responseChunk_ = static_cast<u8>(std::min<u32>(most, 252) & ~3u);
  commandChunk_ = static_cast<u8>(std::min<u32>(most, 192) & ~3u);
}

CCardSND::~CCardSND() { PinRefWipe(&userPin_); }

CK_RV CCardSND::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kSndAtrTable, text, length, withNames);
}

CCard* CCardSND::CreateForAtr(CReader* reader, const u8*, u32) { return new (std::nothrow) CCardSND(reader); }

CCard* CCardSND::CreateByName(const char* name, CReader* reader, const u8*, u32) {
  if (!CardMatchName(name, "CosmopolIC", nullptr)) return nullptr;
  return new (std::nothrow) CCardSND(reader);
}

void CCardSND::RegisterPinLookup(CardSndPinLookup lookup) { gPinLookup.store(lookup); }

CK_RV CCardSND::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCard::SetAtr(atr, length);
  if (rv == CKR_OK) ApplyAtrRecord(kSndAtrTable, atr, length, 0);
  return rv;
}

CK_RV CCardSND::MapStatusWord(u16 sw) {
  switch (sw) {
    case 0x63C0:
    case 0x6983:
    case 0x9840:
    case 0x9880:
      return CKR_PIN_LOCKED_CARD;
    case 0x6981:
      return CKR_OBJECT_EXISTS_CARD;
    case 0x6A84:
    case 0x9210:
    case 0x9240:
    case 0x9850:
      return CKR_DEVICE_MEMORY_CARD;
    case 0x9000:
      return CKR_OK;
    default:
      break;
  }
  switch (sw >> 8) {
    case 0x61:
      return CKR_OK;
    case 0x63:
      return CKR_PIN_INCORRECT_CARD;
    default:
      // Every other word is an error, 9x00 included.
      return CKR_DEVICE_ERROR;
  }
}

CK_RV CCardSND::Command(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                        u32* responseLength, u16* sw, u32 timeoutMs) {
  u16 status = 0;
  CK_RV rv = SendCommand(cla, ins, p1, p2, data, length, response, responseLength, &status, timeoutMs);
  if (sw) *sw = status;
  if (rv != CKR_OK) return rv;
  return MapStatusWord(status);
}

CK_RV CCardSND::GetMechanismList(u32* mechanisms, u32* count) {
  if (!count) return CKR_FUNCTION_FAILED;
  const u32 given = *count;
  *count = 1;
  if (!mechanisms) return CKR_OK;
  if (given < 1) return CKR_BUFFER_TOO_SMALL;
  mechanisms[0] = kRsaX509;
  return CKR_OK;
}

CK_RV CCardSND::GetMechanismInfo(u32 mechanism, MechanismInfo* info) {
  if (mechanism != kRsaX509) return CKR_MECHANISM_INVALID;
  if (info) {
    info->minKeySize = 1024;
    info->maxKeySize = 2048;
    info->flags = 0x67B01;
  }
  return CKR_OK;
}

CK_RV CCardSND::SelectApplication(const u8* aid, u32 length, PinRef*) {
  if (aid && length) SetApplicationId(aid, length);
  if (!applicationId_.GetLength()) return CKR_OK;
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  return Command(classByte_, kInsSelect, 0x04, 0x00, applicationId_.GetData(), applicationId_.GetLength(),
                 answer, &got, nullptr);
}

CK_RV CCardSND::SelectPath(CardPath* path) {
  if (!path) return CKR_FUNCTION_FAILED;
  const u8* bytes = path->value;
  u32 length = path->length;
  u8 p1 = 0x08;
  if (length == 2 && bytes[0] == 0x3F && bytes[1] == 0x00) {
    p1 = 0x00;
    length = 0;
  } else if (length == 2) {
    SelectApplication(nullptr, 0, nullptr);
    p1 = 0x00;
  } else if (length > 2 && bytes[0] == 0x3F && bytes[1] == 0x00) {
    bytes += 2;
    length -= 2;
  }
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  u16 sw = 0;
  CK_RV rv = Command(0x00, kInsSelect, p1, 0x00, length ? bytes : nullptr, length, answer, &got, &sw);
  if (rv != CKR_OK) return rv;
  if (got == 0 && ((sw >> 8) == 0x61 || (sw >> 8) == 0x9F)) {
    got = sw & 0xFF;
    rv = Command(0x00, kInsGetResponse, 0, 0, nullptr, 0, answer, &got, nullptr);
    if (rv != CKR_OK) return rv;
  }
  selectedSize_ = 0;
  if (got > 5 && answer[2] == 0x80 && answer[3] == 0x02) selectedSize_ = (u32{answer[4]} << 8) | answer[5];
  return CKR_OK;
}

CK_RV CCardSND::ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 tlvCount) {
  const u32 capacity = out ? out->length : 0;
  CK_RV rv = ReadTransparentFile(path, out, pin, tlvCount, {0x00, responseChunk_}, selectedSize_);
  if (rv != CKR_OK) return rv;
  const u32 read = out->length;
  if (path->length == 2 && path->value[0] == 0x44 && path->value[1] == 0x01 && read == kOriginalSize &&
      capacity >= kTemplateSize) {
    u8 original[kOriginalSize];
    std::memcpy(original, out->value, kOriginalSize);
    HexDecode(kPrivateKeyTemplate, 2 * kTemplateSize, out->value, kTemplateSize);
    std::memcpy(out->value + 30, original + 30, 20);
    std::memcpy(out->value + 116, original + 121, 20);
    out->length = kTemplateSize;
    TraceHex("CardSND - Updated 4401 content", out->value, kTemplateSize);
  }
  return CKR_OK;
}

CK_RV CCardSND::WriteBinary(u32 offset, const u8* data, u32 length) {
  if (offset + length > selectedSize_) return CKR_DEVICE_MEMORY_CARD;
  return UpdateBinaryParts({classByte_, commandChunk_}, offset, data, length);
}

CK_RV CCardSND::WriteFile(CardPath* path, const ByteString* data, PinRef* pin) {
  if (!path || !data) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) {
    TraceMessage("CardSND - Failed to select file");
    return rv;
  }
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardSND - Failed to verify pin");
      return rv;
    }
  }
  rv = WriteBinary(path->reference & 0xFFFF, data->value, data->length);
  if (rv != CKR_OK) TraceMessage("CardSND - Failed to write");
  return rv;
}

CK_RV CCardSND::ReadPublicKey(CardPath*, CardKeyPair*) { return CKR_FUNCTION_FAILED; }

u32 CCardSND::GetPinTries(const PinRef* pin, bool queryCard) {
  if (!pin) return kPinTriesUnknown;
  const u32 cached = CCard::GetPinTries(pin, false);
  if (cached != kPinTriesUnknown && !queryCard) return cached;
  u16 sw = 0;
  u32 tries = 3;
  if (SendCommand(0x00, kInsVerify, 0x00, pin->reference, nullptr, 0, nullptr, nullptr, &sw) == CKR_OK) {
    if ((sw & 0xFFF0) == 0x63C0) {
      tries = sw & 0x0F;
    } else if (sw == 0x6983) {
      // Blocked: no tries left.
      tries = 0;
    }
  }
  SetPinTries(pin, tries);
  return tries;
}

void CCardSND::LoadCachedUserPin() {
  const CardSndPinLookup lookup = gPinLookup.load();
  if (!lookup || !serialNumber_.GetLength()) return;
  const std::string identity(reinterpret_cast<const char*>(serialNumber_.GetData()),
                             serialNumber_.GetLength());
  u8* value = nullptr;
  u32 length = 0;
  if (!lookup(identity.c_str(), &value, &length)) return;
  if (value && length >= 1 && length <= kCachedPinMax) {
    PinRefWipe(&userPin_);
    userPin_.kind = kPinKindUser;
    userPin_.reference = 1;
    userPin_.length = length;
    std::memcpy(userPin_.value, value, length);
  }
  if (value) {
    SecureWipe(value, length);
    std::free(value);
  }
}

CK_RV CCardSND::VerifyPin(PinRef* pin) {
  SecretScope secret(this);
  if (!pin) return CKR_FUNCTION_FAILED;
  if (pin->kind == kPinKindSecond) {
    // The officer's PIN counts only after the user's.
    if (!userPin_.kind) LoadCachedUserPin();
    if (userPin_.kind) {
      PinRef user;
      std::memcpy(&user, &userPin_, sizeof user);
      CK_RV rv = VerifyPin(&user);
      PinRefWipe(&user);
      if (rv != CKR_OK) {
        SetPinTries(pin, kPinTriesUnknown);
        return rv;
      }
    }
  }
  CK_RV rv = CKR_OK;
  if (pin->kind != kPinKindNone) {
    rv = Command(0x00, kInsVerify, 0x00, pin->reference, pin->value, pin->length, nullptr, nullptr, nullptr);
    if (rv == CKR_OK && pin->kind == kPinKindUser) {
      std::memcpy(&userPin_, pin, sizeof userPin_);
      userPin_.info = nullptr;
      userPin_.lengthPolicy = nullptr;
    }
  }
  SetPinTries(pin, kPinTriesUnknown);
  return rv;
}

CK_RV CCardSND::ChangePin(PinRef* oldPin, PinRef* newPin) {
  SecretScope secret(this);
  if (!oldPin || !newPin || oldPin->length > kPinValueSize || newPin->length > kPinValueSize) {
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = VerifyPinChecked(oldPin);
  if (rv != CKR_OK) return rv;
  u8 joined[2 * kPinValueSize];
  std::memcpy(joined, oldPin->value, oldPin->length);
  std::memcpy(joined + oldPin->length, newPin->value, newPin->length);
  rv = Command(0x80, kInsChangeReference, 0x00, oldPin->reference, joined, oldPin->length + newPin->length,
               nullptr, nullptr, nullptr);
  SecureWipe(joined, sizeof joined);
  return rv;
}

CK_RV CCardSND::UnblockPin(PinRef* unblock, PinRef* newPin) {
  SecretScope secret(this);
  if (!unblock || !newPin || unblock->length > kPinValueSize || newPin->length > kPinValueSize) {
    return CKR_FUNCTION_FAILED;
  }
  u8 joined[2 * kPinValueSize];
  std::memcpy(joined, unblock->value, unblock->length);
  std::memcpy(joined + unblock->length, newPin->value, newPin->length);
  u16 sw = 0;
  CK_RV rv = SendCommand(0x80, kInsUnblock, 0x00, newPin->reference, joined, unblock->length + newPin->length,
                         nullptr, nullptr, &sw);
  SecureWipe(joined, sizeof joined);
  SetPinTries(newPin, kPinTriesUnknown);
  if (rv != CKR_OK) return rv;
  if (sw == 0x6A80) return kPinInvalid;
  if (sw == 0x6985) return CKR_FUNCTION_FAILED;
  return MapStatusWord(sw);
}

CK_RV CCardSND::Decrypt(u32, const void*, CardPath* key, PinRef* pin, const ByteString* input,
                        ByteString* output) {
  if (!key || !input || !output) return CKR_FUNCTION_FAILED;
  if (output->length < input->length) {
    TraceMessage("CardSND - Response buffer to small");
    return CKR_BUFFER_TOO_SMALL;
  }
  output->length = input->length;
  CK_RV rv = SelectPath(key);
  if (rv == CKR_OK && pin) rv = VerifyPinChecked(pin);
  if (rv != CKR_OK) {
    TraceMessage("CardSND - Failed to verify pin");
    return rv;
  }
  const u32 n = input->length;
  SecretScope secret(this);
  if (n > 256) {
    TraceMessage("CardSND - Key length not supported");
    return CKR_FUNCTION_FAILED;
  }
  if (n == 256) {
    rv = Command(0x80, kInsRsa, 0x01, 0x01, input->value, 255, nullptr, nullptr, nullptr,
                 kCardTimeoutKeyOperation);
    if (rv != CKR_OK) {
      TraceMessage("CardSND - Failed to compute RSA (first)");
      return rv;
    }
    rv = Command(0x80, kInsRsa, 0x01, 0x02, input->value + 255, 1, nullptr, nullptr, nullptr,
                 kCardTimeoutKeyOperation);
    if (rv != CKR_OK) {
      TraceMessage("CardSND - Failed to compute RSA (second)");
      return rv;
    }
  } else {
    rv = Command(0x80, kInsRsa, 0x01, 0x00, input->value, n, nullptr, nullptr, nullptr,
                 kCardTimeoutKeyOperation);
    if (rv != CKR_OK) {
      TraceMessage("CardSND - Failed to compute RSA");
      return rv;
    }
  }
  u32 got = n;
  rv = Command(0x00, kInsGetResponse, 0x00, 0x00, nullptr, 0, output->value, &got, nullptr,
               kCardTimeoutKeyOperation);
  if (rv != CKR_OK) {
    TraceMessage("CardSND - Failed to get computed data");
    return rv;
  }
  output->length = got;
  return CKR_OK;
}

CK_RV CCardSND::Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) {
  return Decrypt(mechanism, nullptr, key, pin, input, output);
}
