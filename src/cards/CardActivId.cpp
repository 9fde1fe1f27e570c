#include "cards/CardActivId.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "cards/Reader.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "system/Protect.h"

namespace {

constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsForceChange = 0x26;
constexpr u8 kInsCompute = 0x42;  // also the security officer's unblock
constexpr u8 kInsGenerate = 0x46;
constexpr u8 kInsReadBuffer = 0x52;
constexpr u8 kInsGetProperties = 0x56;
constexpr u8 kInsUpdateBuffer = 0x58;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsGetData = 0xCA;
constexpr u8 kInsPutKey = 0xD8;

constexpr u32 kAnswer = 256;
constexpr u32 kSerialChars = 20;
constexpr u32 kCplcMinimum = 29;
constexpr u32 kPropertiesRead = 64;
constexpr u32 kPropertiesMinimum = 32;
constexpr u32 kOfficerKeyLength = 16;
constexpr u32 kInitialPinLength = 8;
constexpr u32 kRsaBlock = 128;
constexpr u32 kComponentMax = 256;

constexpr u32 kRsaPairGen = 0;
constexpr u32 kRsaX509 = 3;
constexpr u32 kPairGenFlags = 0x10001;
constexpr u32 kRsaFlags = 0x67B01;

const u8 kCardManager[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
const u8 kKeyAppletPrefix[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x01};
const u8 kPinApplet[] = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x03, 0x00};
constexpr const char* kDefaultInitialPin = "58203617";

const AtrRecord kActivIdAtrTable[] = {
    {"3BD996FF8131FE454352455343454E444FFF", "ActivIdentity", "ActivCard", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

bool IsKeyApplet(const u8* aid, u32 length) {
  return aid && length == 7 && std::memcmp(aid, kKeyAppletPrefix, sizeof kKeyAppletPrefix) == 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

u32 Le16(const u8* p) { return u32{p[0]} | (u32{p[1]} << 8); }

// The buffer's length bytes say how much follows; a buffer too short for
// them is empty.
CK_RV Normalise(CBuffer* buffer) {
  if (buffer->GetLength() < 2) {
    const u8 empty[2] = {0, 0};
    return buffer->SetData(empty, 2);
  }
  const u32 stated = Le16(buffer->GetData()) + 2;
  if (stated < buffer->GetLength()) return buffer->SetLength(stated);
  return CKR_OK;
}

void StoreLength(CBuffer* buffer) {
  const u32 n = buffer->GetLength() - 2;
  buffer->GetData()[0] = static_cast<u8>(n);
  buffer->GetData()[1] = static_cast<u8>(n >> 8);
}

// One entry of the tag buffer at `at`: its identifier, its size in the tag
// buffer and its value's length; false when it runs past the buffer.
bool EntryAt(const CBuffer& tags, u32 at, u32* id, u32* size, u32* valueLength) {
  const u8* t = tags.GetData();
  const u32 n = tags.GetLength();
  if (at + 6 > n) return false;
  *id = (u32{t[at]} << 24) | (u32{t[at + 2]} << 16) | (u32{t[at + 3]} << 8) | t[at + 4];
  if (t[at + 5] != 0xFF) {
    *size = 6;
    *valueLength = t[at + 5];
    return true;
  }
  if (at + 8 > n) return false;
  *size = 8;
  *valueLength = Le16(t + at + 6);
  return true;
}

// Walks the entries to the one of the identifier: its place in both
// buffers. False when it is absent or the buffers do not add up (logged).
bool Locate(u32 id, const CBuffer& tags, const CBuffer& values, u32* tagAt, u32* tagSize, u32* valueAt,
            u32* valueLength) {
  u32 at = 2;
  u32 offset = 2;
  const u32 end = std::min(tags.GetLength(), tags.GetLength() >= 2 ? Le16(tags.GetData()) + 2 : 0);
  const u32 valueEnd =
      std::min(values.GetLength(), values.GetLength() >= 2 ? Le16(values.GetData()) + 2 : 0);
  while (at < end) {
    u32 entry = 0;
    u32 size = 0;
    u32 length = 0;
    if (!EntryAt(tags, at, &entry, &size, &length) || at + size > end || offset + length > valueEnd) {
      TraceMessage("CardActivId - Bad tag and/or value buffer");
      return false;
    }
    if (entry == id) {
      *tagAt = at;
      *tagSize = size;
      *valueAt = offset;
      *valueLength = length;
      return true;
    }
    at += size;
    offset += length;
  }
  return false;
}

// Removes n bytes at `at` of the buffer.
CK_RV Cut(CBuffer* buffer, u32 at, u32 n) {
  u8* b = buffer->GetData();
  std::memmove(b + at, b + at + n, buffer->GetLength() - at - n);
  return buffer->SetLength(buffer->GetLength() - n);
}

}  // namespace

CCardActivId::CCardActivId(CReader* reader) : CCard(reader) {
  cardType_ = kCardTypeActivId;
  classByte_ = 0x80;
  const u32 most = reader && reader->GetMaxTransfer() ? reader->GetMaxTransfer() : 255;
  readChunk_ = static_cast<u8>(std::min<u32>(most, 255));
  writeChunk_ = static_cast<u8>(std::min<u32>(most, 200));
  SetVendorModel("ActivIdentity", "ActivCard");
}

CCardActivId::~CCardActivId() {
  for (CachedKey& entry : keyCache_) {
    entry.modulus.Erase();
    entry.exponent.Erase();
  }
}

CK_RV CCardActivId::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kActivIdAtrTable, text, length, withNames);
}

CCard* CCardActivId::CreateForAtr(CReader* reader, const u8*, u32) {
  return new (std::nothrow) CCardActivId(reader);
}

CCard* CCardActivId::CreateByName(const char* name, CReader* reader, const u8*, u32) {
  if (!CardMatchName(name, "ActivCard", nullptr)) return nullptr;
  return new (std::nothrow) CCardActivId(reader);
}

CK_RV CCardActivId::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCard::SetAtr(atr, length);
  if (rv != CKR_OK) return rv;
  ApplyAtrRecord(kActivIdAtrTable, atr, length, 0);
  return CKR_OK;
}

CK_RV CCardActivId::MapStatusWord(u16 sw) {
  switch (sw) {
    case 0x9000:
      return CKR_OK;
    case 0x63C0:
    case 0x6983:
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
    case 0x6A89:
      return CKR_OBJECT_EXISTS_CARD;
    default:
      break;
  }
  const u8 sw1 = static_cast<u8>(sw >> 8);
  if (sw1 == 0x61 || sw1 == 0x6C || sw1 == 0x9F) return CKR_OK;
  if (sw1 == 0x63) return CKR_PIN_INCORRECT_CARD;
  return CKR_DEVICE_ERROR;
}

CK_RV CCardActivId::Exchange(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* out, u32* outLength,
                             u16* swOut, const char* failure, const char* responseFailure, u32 timeoutMs) {
  const u8 cla = ins == kInsSelect ? 0x00 : classByte_;
  const u32 capacity = outLength ? *outLength : 0;
  u16 sw = 0;
  CK_RV rv = SendCommand(cla, ins, p1, p2, data, length, out, outLength, &sw, timeoutMs);
  if (swOut) *swOut = sw;
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    if (failure) TraceMessage("%s", failure);
    return rv;
  }
  if ((sw >> 8) != 0x61 || !out || !outLength || *outLength != 0) return CKR_OK;
  u32 fetch = std::min<u32>((sw & 0xFF) ? (sw & 0xFF) : kAnswer, capacity);
  rv = SendCommand(0x00, kInsGetResponse, 0, 0, nullptr, 0, out, &fetch, &sw, timeoutMs);
  if (swOut) *swOut = sw;
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    if (responseFailure) TraceMessage("%s", responseFailure);
    *outLength = 0;
    return rv;
  }
  *outLength = fetch;
  return CKR_OK;
}

CK_RV CCardActivId::SelectAid(const u8* aid, u32 length, const char* failure, const char* responseFailure) {
  if (!aid || !length) return CKR_FUNCTION_FAILED;
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  return Exchange(kInsSelect, 0x04, 0x00, aid, length, answer, &got, nullptr, failure, responseFailure);
}

CK_RV CCardActivId::GetMechanismList(u32* mechanisms, u32* count) {
  if (!count) return CKR_FUNCTION_FAILED;
  const u32 given = *count;
  *count = 1;
  if (!mechanisms) return CKR_OK;
  if (given == 0) return CKR_BUFFER_TOO_SMALL;
  mechanisms[0] = kRsaX509;
  return CKR_OK;
}

CK_RV CCardActivId::GetMechanismInfo(u32 mechanism, MechanismInfo* info) {
  if (mechanism != kRsaPairGen && mechanism != kRsaX509) return CKR_MECHANISM_INVALID;
  if (info) {
    info->minKeySize = 1024;
    info->maxKeySize = 2048;
    info->flags = mechanism == kRsaPairGen ? kPairGenFlags : kRsaFlags;
  }
  return CKR_OK;
}

CK_RV CCardActivId::GetSerialNumber(char* text, u32* length) {
  if (!text || !length) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectAid(kCardManager, sizeof kCardManager, "CardActivId - Failed to select card manager",
                       "CardActivId - Failed to select card manager");
  if (rv != CKR_OK) return rv;
  u8 cplc[kAnswer];
  u32 got = sizeof cplc;
  u16 sw = 0;
  rv = SendCommand(classByte_, kInsGetData, 0x9F, 0x7F, nullptr, 0, cplc, &got, &sw);
  if (rv == CKR_OK && (sw >> 8) == 0x6C) {
    got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    rv = SendCommand(classByte_, kInsGetData, 0x9F, 0x7F, nullptr, 0, cplc, &got, &sw);
  }
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv == CKR_OK && (sw >> 8) == 0x61 && got == 0) {
    got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    rv = SendCommand(0x00, kInsGetResponse, 0, 0, nullptr, 0, cplc, &got, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
  }
  if (rv != CKR_OK) {
    TraceMessage("CardActivId - Failed to read CPLC");
    return rv;
  }
  if (got < kCplcMinimum) {
    TraceMessage("CardActivId - Bad CPLC data");
    return CKR_FUNCTION_FAILED;
  }
  if (*length < kSerialChars) {
    TraceMessage("CardActivId - Buffer too small, need %u bytes", kSerialChars);
    return CKR_BUFFER_TOO_SMALL;
  }
  // IC fabricator and type, the batch identifier, the IC serial number.
  u8 id[10];
  std::memcpy(id, cplc + 3, 4);
  std::memcpy(id + 4, cplc + 19, 2);
  std::memcpy(id + 6, cplc + 15, 4);
  static const char kHex[] = "0123456789ABCDEF";
  for (u32 i = 0; i < sizeof id; ++i) {
    text[2 * i] = kHex[id[i] >> 4];
    text[2 * i + 1] = kHex[id[i] & 0x0F];
  }
  *length = kSerialChars;
  return CKR_OK;
}

CK_RV CCardActivId::SelectApplication(const u8* aid, u32 length, PinRef*) {
  if (!aid || !length) {
    if (!applicationId_.GetLength()) return CKR_OK;
    aid = applicationId_.GetData();
    length = applicationId_.GetLength();
  }
  return SelectAid(aid, length, "CardActivId - Failed to select aid",
                   "CardActivId - Failed to get select aid response");
}

CK_RV CCardActivId::SelectPath(CardPath* path) {
  if (!path || !path->value || !path->length) return CKR_FUNCTION_FAILED;
  if (path->length > 5) return SelectApplication(path->value, path->length, nullptr);
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  return Exchange(kInsSelect, 0x02, 0x00, path->value, path->length, answer, &got, nullptr,
                  "CardActivId - Failed to select object", "CardActivId - Failed to get select object response");
}

// ---- PINs ----

void CCardActivId::InitialPin(u8 pin[8]) {
  char text[kInitialPinLength + 2] = {};
  const char* chosen = kDefaultInitialPin;
  if (GetSettingText("SmartCard", "ActivIdInitialPin", 0, text, sizeof text) &&
      std::strlen(text) == kInitialPinLength) {
    chosen = text;
  }
  std::memcpy(pin, chosen, kInitialPinLength);
  SecureWipe(text, sizeof text);
}

void CCardActivId::DefaultAdminKey(u8 key[16]) {
  std::memset(key, 0, kOfficerKeyLength);
  char text[2 * kOfficerKeyLength + 2] = {};
  if (!GetSettingText("SmartCard", "ActivIdAdminKey", 0, text, sizeof text)) return;
  u8 bytes[kOfficerKeyLength];
  bool valid = std::strlen(text) == 2 * kOfficerKeyLength;
  for (u32 i = 0; valid && i < kOfficerKeyLength; ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    valid = high >= 0 && low >= 0;
    if (valid) bytes[i] = static_cast<u8>(high << 4 | low);
  }
  if (valid) {
    std::memcpy(key, bytes, kOfficerKeyLength);
  } else {
    TraceMessage("CardActivId - Setting ActivIdAdminKey ignored (32 hex digits expected)");
  }
  SecureWipe(bytes, sizeof bytes);
  SecureWipe(text, sizeof text);
}

u32 CCardActivId::GetPinTries(const PinRef* pin, bool queryCard) {
  if (!pin) return kPinTriesUnknown;
  if (queryCard) {
    u16 sw = 0;
    if (SendCommand(classByte_, kInsVerify, 0x00, 0x00, nullptr, 0, nullptr, nullptr, &sw) == CKR_OK) {
      if ((sw & 0xFF00) == 0x6300) {
        SetPinTries(pin, sw & 0x0F);
      } else if (sw == 0x6983) {
        SetPinTries(pin, 0);
      } else if (sw == 0x6981) {
        TraceMessage("CardActivId - Pin not initialized, change initial pin value");
      }
    }
  }
  return CCard::GetPinTries(pin, false);
}

CK_RV CCardActivId::VerifyPin(PinRef* pin) {
  SecretScope secret(this);
  if (!pin || pin->length > kPinValueSize) return CKR_FUNCTION_FAILED;
  if (pin->kind == kPinKindUser) {
    u16 sw = 0;
    CK_RV rv = SendCommand(classByte_, kInsVerify, 0x00, 0x00, pin->value, pin->length, nullptr, nullptr, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      TraceMessage("CardActivId - Failed to verify pin");
      const u16 kept = lastSw_;
      GetPinTries(pin, true);
      lastSw_ = kept;
    }
    return rv;
  }
  if (pin->kind != kPinKindOfficer) return CKR_FUNCTION_FAILED;
  u8 defaultKey[kOfficerKeyLength];
  DefaultAdminKey(defaultKey);
  const bool isDefault =
      pin->length == kOfficerKeyLength && std::memcmp(pin->value, defaultKey, kOfficerKeyLength) == 0;
  SecureWipe(defaultKey, sizeof defaultKey);
  if (isDefault) {
    u8 initial[kInitialPinLength];
    InitialPin(initial);
    u16 sw = 0;
    CK_RV rv = SendCommand(classByte_, kInsVerify, 0x00, 0x00, initial, sizeof initial, nullptr, nullptr, &sw);
    SecureWipe(initial, sizeof initial);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    TraceMessage(rv == CKR_OK ? "CardActivId - Initial pin verified, will be able to initialize so pin/puk"
                              : "CardActivId - Failed to verify initial pin");
    return rv;
  }
  PinRef none{};
  none.kind = kPinKindUser;
  CK_RV rv = UnblockPin(pin, &none);
  if (rv != CKR_OK) TraceMessage("CardActivId - Failed to unock with empty pin");
  return rv;
}

CK_RV CCardActivId::PinFailure(PinRef* pin) {
  const u16 kept = lastSw_;
  const u32 tries = GetPinTries(pin, true);
  lastSw_ = kept;
  return tries == 0 ? CKR_PIN_LOCKED_CARD : CKR_PIN_INCORRECT_CARD;
}

CK_RV CCardActivId::ChangePin(PinRef* oldPin, PinRef* newPin) {
  SecretScope secret(this);
  if (!oldPin || !newPin || oldPin->length > kPinValueSize || newPin->length > kPinValueSize) {
    return CKR_FUNCTION_FAILED;
  }
  if (oldPin->kind == kPinKindOfficer) {
    if (newPin->length != kOfficerKeyLength) {
      TraceMessage("CardActivId - New so pin must be a 2des key");
      return CKR_FUNCTION_FAILED;
    }
    CK_RV rv = VerifyPin(oldPin);
    if (rv != CKR_OK) return PinFailure(oldPin);
    u8 data[5 + kOfficerKeyLength] = {0x00, 0x81, 0x10};
    std::memcpy(data + 3, newPin->value, kOfficerKeyLength);
    data[3 + kOfficerKeyLength] = 0x00;
    const u32 n = 4 + kOfficerKeyLength;
    u16 sw = 0;
    rv = SendCommand(classByte_, kInsPutKey, 0x00, 0x00, data, n, nullptr, nullptr, &sw);
    SecureWipe(data, sizeof data);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      TraceMessage("CardActivId - Failed to set so pin/puk");
      return PinFailure(oldPin);
    }
    return CKR_OK;
  }
  u8 joined[2 * kPinValueSize];
  std::memcpy(joined, oldPin->value, oldPin->length);
  std::memcpy(joined + oldPin->length, newPin->value, newPin->length);
  u16 sw = 0;
  CK_RV rv = SendCommand(classByte_, kInsChangeReference, 0x01, 0x00, joined, oldPin->length + newPin->length,
                         nullptr, nullptr, &sw);
  SecureWipe(joined, sizeof joined);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    TraceMessage("CardActivId - Failed to change pin");
    return PinFailure(oldPin);
  }
  return CKR_OK;
}

CK_RV CCardActivId::UnblockPin(PinRef* unblock, PinRef* newPin) {
  SecretScope secret(this);
  if (!unblock || !newPin || unblock->length > kPinValueSize || newPin->length > kPinValueSize) {
    return CKR_FUNCTION_FAILED;
  }
  if (newPin->kind != kPinKindUser) return CKR_FUNCTION_FAILED;
  u8 data[8 + kPinValueSize];
  ByteString challenge{8, data};
  CK_RV rv = GetChallenge(0, &challenge);
  if (rv != CKR_OK || challenge.length != 8) {
    TraceMessage("CardActivId - Failed to generate challenge");
    return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
  }
  if (DesEncryptCbc(data, 8, unblock->value, unblock->length) != 0) {
    TraceMessage("CardActivId - Failed to encrypt challenge");
    SecureWipe(data, sizeof data);
    return CKR_FUNCTION_FAILED;
  }
  std::memcpy(data + 8, newPin->value, newPin->length);
  u16 sw = 0;
  rv = SendCommand(classByte_, kInsCompute, 0x00, 0x00, data, 8 + newPin->length, nullptr, nullptr, &sw);
  SecureWipe(data, sizeof data);
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    if (!newPin->length || VerifyPin(newPin) != CKR_OK) {
      TraceMessage("CardActivId - Failed to unlock pin");
      return CKR_PIN_INCORRECT_CARD;
    }
  }
  u8 initial[kInitialPinLength];
  InitialPin(initial);
  const bool isInitial =
      newPin->length == kInitialPinLength && std::memcmp(newPin->value, initial, kInitialPinLength) == 0;
  SecureWipe(initial, sizeof initial);
  if (isInitial) {
    const u8 flag = 0x00;
    if (SendCommand(classByte_, kInsForceChange, 0x00, 0x00, &flag, 1, nullptr, nullptr, &sw) != CKR_OK ||
        MapStatusWord(sw) != CKR_OK) {
      TraceMessage("CardActivId - Failed to update the force change pin flag");
    }
  }
  return CKR_OK;
}

// ---- object identifiers and tag entries ----

u32 CCardActivId::MakeContainerTag(u8 container, u32 kind, u32 keyBits) {
  u32 id = (u32{container} << 24) | (kind & 0xFFFFFF);
  if (keyBits == 1024) id += 0x140000;
  if (keyBits == 2048) id += 0x150000;
  return id;
}

bool CCardActivId::ComposeObjectId(u8 tag, u32 number, u32 keyBits, u32* id) {
  if (!id) return false;
  *id = MakeContainerTag(tag, number, keyBits);
  return *id != 0;
}

bool CCardActivId::SplitObjectId(u32 id, u8* tag, u32* number, u32* keyBits) {
  u32 n = id & 0xFFFFFF;
  if (keyBits) {
    const u32 bits = (n >> 16) & 0xFF;
    *keyBits = bits == 0x14 ? 1024 : bits == 0x15 ? 2048 : 0;
    if (*keyBits) n &= 0xFFFF;
  }
  if (tag) *tag = static_cast<u8>(id >> 24);
  if (number) *number = n;
  return true;
}

bool CCardActivId::FindTag(u32 id, const CBuffer& tags, const CBuffer& values, CBuffer* value) {
  u32 tagAt = 0;
  u32 tagSize = 0;
  u32 valueAt = 0;
  u32 length = 0;
  if (!Locate(id, tags, values, &tagAt, &tagSize, &valueAt, &length)) return false;
  if (value && value->SetData(values.GetData() + valueAt, length) != CKR_OK) return false;
  return true;
}

bool CCardActivId::FindTagByParts(u8 tag, u32 number, u32 keyBits, const CBuffer& tags, const CBuffer& values,
                                  CBuffer* value) {
  u32 id = 0;
  return ComposeObjectId(tag, number, keyBits, &id) && FindTag(id, tags, values, value);
}

bool CCardActivId::HasObject(u32 id, const CBuffer& tags) {
  // The walk needs the values only for their bounds: a value buffer as
  // long as the values stated lets every entry pass.
  u32 at = 2;
  const u32 end = std::min(tags.GetLength(), tags.GetLength() >= 2 ? Le16(tags.GetData()) + 2 : 0);
  while (at < end) {
    u32 entry = 0;
    u32 size = 0;
    u32 length = 0;
    if (!EntryAt(tags, at, &entry, &size, &length) || at + size > end) {
      TraceMessage("CardActivId - Bad tag and/or value buffer");
      return false;
    }
    if (entry == id) return true;
    at += size;
  }
  return false;
}

bool CCardActivId::HasTagByParts(u8 tag, u32 number, u32 keyBits, const CBuffer& tags) {
  u32 id = 0;
  return ComposeObjectId(tag, number, keyBits, &id) && HasObject(id, tags);
}

bool CCardActivId::GetNthTagId(u32 index, const CBuffer& tags, u32* id) {
  u32 at = 2;
  const u32 end = std::min(tags.GetLength(), tags.GetLength() >= 2 ? Le16(tags.GetData()) + 2 : 0);
  for (u32 i = 0; at < end; ++i) {
    u32 entry = 0;
    u32 size = 0;
    u32 length = 0;
    if (!EntryAt(tags, at, &entry, &size, &length) || at + size > end) {
      TraceMessage("CardActivId - Bad tag and/or value buffer");
      return false;
    }
    if (i == index) {
      if (id) *id = entry;
      return true;
    }
    at += size;
  }
  return false;
}

CK_RV CCardActivId::RemoveTag(u32 id, CBuffer* tags, CBuffer* values) {
  if (!tags || !values) return CKR_FUNCTION_FAILED;
  CK_RV rv = Normalise(tags);
  if (rv == CKR_OK) rv = Normalise(values);
  if (rv != CKR_OK) return rv;
  u32 tagAt = 0;
  u32 tagSize = 0;
  u32 valueAt = 0;
  u32 length = 0;
  if (!Locate(id, *tags, *values, &tagAt, &tagSize, &valueAt, &length)) return CKR_FUNCTION_FAILED;
  rv = Cut(tags, tagAt, tagSize);
  if (rv == CKR_OK) rv = Cut(values, valueAt, length);
  if (rv != CKR_OK) return rv;
  StoreLength(tags);
  StoreLength(values);
  return CKR_OK;
}

CK_RV CCardActivId::AddTag(u32 id, const u8* value, u32 length, CBuffer* tags, CBuffer* values) {
  if (!tags || !values || (length && !value) || length > 0xFFFF) return CKR_FUNCTION_FAILED;
  CK_RV rv = Normalise(tags);
  if (rv == CKR_OK) rv = Normalise(values);
  if (rv != CKR_OK) return rv;
  u8 tag = 0;
  u32 number = 0;
  SplitObjectId(id, &tag, &number, nullptr);
  u8 entry[8] = {tag, 0x00, static_cast<u8>(number >> 16), static_cast<u8>(number >> 8), static_cast<u8>(number)};
  u32 size = 6;
  if (length < 0xFF) {
    entry[5] = static_cast<u8>(length);
  } else {
    entry[5] = 0xFF;
    entry[6] = static_cast<u8>(length);
    entry[7] = static_cast<u8>(length >> 8);
    size = 8;
  }
  if (tags->GetLength() + size - 2 > 0xFFFF || values->GetLength() + length - 2 > 0xFFFF) {
    return CKR_DEVICE_MEMORY_CARD;
  }
  rv = tags->Append(entry, size);
  if (rv == CKR_OK && length) rv = values->Append(value, length);
  if (rv != CKR_OK) {
    TraceMessage("CardActivId - Out of memory");
    return CKR_HOST_MEMORY;
  }
  StoreLength(tags);
  StoreLength(values);
  return CKR_OK;
}

bool CCardActivId::LooksCompressible(const u8* data, u32 length) {
  if (!data || length <= 259 || data[0] != 0x30 || data[1] != 0x82) return false;
  return (u32{data[2]} << 8 | data[3]) + 4 == length;
}

// ---- applets and buffers ----

bool CCardActivId::IsAppletObject(const CardPath* path) {
  if (!path || !path->value) return false;
  if (IsKeyApplet(path->value, path->length)) return true;
  return path->reference == 0 && path->length == sizeof kPinApplet &&
         std::memcmp(path->value, kPinApplet, sizeof kPinApplet) == 0;
}

CK_RV CCardActivId::ReadAppletData(const u8* aid, u32 length, u8* data, u32* dataLength) {
  if (!data || !dataLength) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectAid(aid, length, "CardActivId - Failed to select applet", "CardActivId - Failed to get applet response");
  if (rv != CKR_OK) return rv;
  const u32 wanted = std::min<u32>(*dataLength, kAnswer);
  u8 answer[kAnswer];
  u32 got = wanted;
  u16 sw = 0;
  rv = SendCommand(classByte_, kInsGetProperties, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
  if (rv == CKR_OK && (sw >> 8) == 0x6C) {
    got = std::min<u32>((sw & 0xFF) ? (sw & 0xFF) : kAnswer, kAnswer);
    rv = SendCommand(classByte_, kInsGetProperties, 0x00, 0x00, nullptr, 0, answer, &got, &sw);
  }
  if (rv == CKR_OK) rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    TraceMessage("CardActivId - Failed to read applet data");
    return rv;
  }
  got = std::min(got, wanted);
  std::memcpy(data, answer, got);
  *dataLength = got;
  return CKR_OK;
}

CK_RV CCardActivId::GetFileStoreProperty(const u8* aid, u32 length, u32* tagSize, u32* valueSize) {
  u8 properties[kPropertiesRead];
  u32 got = sizeof properties;
  CK_RV rv = ReadAppletData(aid, length, properties, &got);
  if (rv != CKR_OK) return rv;
  if (got < kPropertiesMinimum) {
    TraceMessage("CardActivId - Bad GC settings data");
    return CKR_FUNCTION_FAILED;
  }
  if (tagSize) *tagSize = Le16(properties + 28);
  if (valueSize) *valueSize = Le16(properties + 30);
  return CKR_OK;
}

CK_RV CCardActivId::ReadBuffer(u8 type, u32 bufferSize, CBuffer* out) {
  if (!out) return CKR_FUNCTION_FAILED;
  out->Clear();
  if (out->Reserve(std::max<u32>(bufferSize, 2)) != CKR_OK) {
    TraceMessage("CardActivId - Out of memory");
    return CKR_HOST_MEMORY;
  }
  char failure[64];
  std::snprintf(failure, sizeof failure, "CardActivId - Failed to read buffer type %u", type);
  u32 total = 0;
  u32 offset = 0;
  u8 chunk[kAnswer];
  while (total == 0 || offset < total) {
    const u32 wanted = total ? std::min<u32>(readChunk_, total - offset) : readChunk_;
    const u8 data[2] = {type, static_cast<u8>(wanted)};
    u32 got = wanted;
    CK_RV rv = Exchange(kInsReadBuffer, static_cast<u8>(offset >> 8), static_cast<u8>(offset), data, sizeof data,
                        chunk, &got, nullptr, failure, "CardActivId - Failed to get read buffer response");
    if (rv != CKR_OK) return rv;
    // A card that answers nothing would keep the read going for ever.
    if (got == 0) {
      TraceMessage("%s", failure);
      return CKR_DEVICE_ERROR;
    }
    got = std::min(got, wanted);
    if (out->Append(chunk, got) != CKR_OK) {
      TraceMessage("CardActivId - Out of memory");
      return CKR_HOST_MEMORY;
    }
    offset += got;
    if (total == 0) {
      if (offset < 2) {
        TraceMessage("CardActivId - Bad tag and/or value buffer");
        return CKR_DEVICE_ERROR;
      }
      total = Le16(out->GetData()) + 2;
      // The buffer cannot be larger than the applet makes it.
      if (bufferSize && total > bufferSize) {
        TraceMessage("CardActivId - Bad tag and/or value buffer");
        return CKR_DEVICE_ERROR;
      }
    }
  }
  return out->SetLength(total);
}

CK_RV CCardActivId::WriteBuffer(u8 type, const u8* data, u32 length) {
  if (!data && length) return CKR_FUNCTION_FAILED;
  char failure[64];
  std::snprintf(failure, sizeof failure, "CardActivId - Failed to write buffer type %u", type);
  u8 command[1 + 255];
  u32 offset = 0;
  do {
    const u32 part = std::min<u32>(writeChunk_, length - offset);
    command[0] = type;
    if (part) std::memcpy(command + 1, data + offset, part);
    u16 sw = 0;
    CK_RV rv = SendCommand(classByte_, kInsUpdateBuffer, static_cast<u8>(offset >> 8), static_cast<u8>(offset),
                           command, 1 + part, nullptr, nullptr, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      TraceMessage("%s", failure);
      return rv;
    }
    offset += part;
  } while (offset < length);
  return CKR_OK;
}

CK_RV CCardActivId::ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32) {
  if (!path || !path->value || !out || (out->length && !out->value)) return CKR_FUNCTION_FAILED;
  const u32 capacity = out->length;
  if (IsAppletObject(path)) return ReadAppletData(path->value, path->length, out->value, &out->length);
  out->length = 0;
  u32 tagSize = 0;
  u32 valueSize = 0;
  CK_RV rv = GetFileStoreProperty(path->value, path->length, &tagSize, &valueSize);
  if (rv != CKR_OK) {
    TraceMessage("CardActivId - Failed to get file store property");
    return rv;
  }
  if (pin && pin->kind) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) return rv;
  }
  CBuffer tags;
  CBuffer values;
  rv = ReadBuffer(kActivIdTagBuffer, tagSize, &tags);
  if (rv != CKR_OK) {
    TraceMessage("CardActivId - Failed to read tag buffer");
    return rv;
  }
  rv = ReadBuffer(kActivIdValueBuffer, valueSize, &values);
  if (rv != CKR_OK) {
    TraceMessage("CardActivId - Failed to read value buffer");
    return rv;
  }
  const u32 id = path->reference;
  if (id) {
    CBuffer value;
    if (!FindTag(id, tags, values, &value)) {
      TraceMessage("CardActivId - Failed to find tag for specified buffer");
      return CKR_FUNCTION_FAILED;
    }
    if (value.GetLength() > capacity) {
      TraceMessage("CardActivId - Buffer too small (%u bytes needed)", value.GetLength());
      return CKR_BUFFER_TOO_SMALL;
    }
    if (value.GetLength()) std::memcpy(out->value, value.GetData(), value.GetLength());
    u32 length = value.GetLength();
    if (DecompressData(out->value, &length, capacity)) {
      TraceMessage("CardActivId - Uncompressed data (%u bytes)", length);
    }
    out->length = length;
    value.Erase();
    return CKR_OK;
  }
  const u32 need = tags.GetLength() + values.GetLength();
  if (need > capacity) {
    TraceMessage("CardActivId - Buffer too small (%u bytes needed)", need);
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out->value, tags.GetData(), tags.GetLength());
  std::memcpy(out->value + tags.GetLength(), values.GetData(), values.GetLength());
  out->length = need;
  return CKR_OK;
}

CK_RV CCardActivId::WriteFile(CardPath* path, const ByteString* data, PinRef* pin) {
  if (!path || !path->value || !data || (data->length && !data->value)) return CKR_FUNCTION_FAILED;
  u32 tagSize = 0;
  u32 valueSize = 0;
  CK_RV rv = GetFileStoreProperty(path->value, path->length, &tagSize, &valueSize);
  if (rv != CKR_OK) {
    TraceMessage("CardActivId - Failed to get file store property");
    return rv;
  }
  if (pin && pin->kind) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) return rv;
  }
  const u32 id = path->reference;
  if (!id) {
    // A whole image: tag length, tag entries, value length, values.
    const u8* d = data->value;
    const u32 n = data->length;
    const u32 tagLength = n >= 2 ? Le16(d) : 0;
    const u32 valueAt = 2 + tagLength;
    if (n < 4 || valueAt + 2 > n || Le16(d + valueAt) + tagLength + 4 != n) {
      TraceMessage("CardActivId - Bad data, expect T/V buffers");
      return CKR_FUNCTION_FAILED;
    }
    rv = WriteBuffer(kActivIdValueBuffer, d + valueAt, n - valueAt);
    if (rv != CKR_OK) {
      TraceMessage("CardActivId - Failed to write value buffer");
      return rv;
    }
    rv = WriteBuffer(kActivIdTagBuffer, d, valueAt);
    if (rv != CKR_OK) TraceMessage("CardActivId - Failed to write tag buffer");
    return rv;
  }
  CBuffer tags;
  CBuffer values;
  rv = ReadBuffer(kActivIdTagBuffer, tagSize, &tags);
  if (rv != CKR_OK) {
    TraceMessage("CardActivId - Failed to read tag buffer");
    return rv;
  }
  rv = ReadBuffer(kActivIdValueBuffer, valueSize, &values);
  if (rv != CKR_OK) {
    TraceMessage("CardActivId - Failed to read value buffer");
    return rv;
  }
  if (LooksCompressible(data->value, data->length)) TraceMessage("CardActivId - Value may be compressed");
  if (HasObject(id, tags)) {
    TraceMessage("CardActivId - Tag 0%.8X already used, will update value", id);
    rv = RemoveTag(id, &tags, &values);
    if (rv != CKR_OK) return rv;
  }
  // The room is counted after the old value is gone, so that an update
  // that fits replaces it.
  const u32 entry = data->length >= 0xFF ? 8 : 6;
  if (tags.GetLength() + entry > tagSize || values.GetLength() + data->length > valueSize) {
    TraceMessage("CardActivId - Buffer too small");
    return CKR_DEVICE_MEMORY_CARD;
  }
  rv = AddTag(id, data->value, data->length, &tags, &values);
  if (rv != CKR_OK) return rv;
  rv = WriteBuffer(kActivIdValueBuffer, values.GetData(), values.GetLength());
  if (rv != CKR_OK) {
    TraceMessage("CardActivId - Failed to write value buffer");
    return rv;
  }
  rv = WriteBuffer(kActivIdTagBuffer, tags.GetData(), tags.GetLength());
  if (rv != CKR_OK) TraceMessage("CardActivId - Failed to write tag buffer");
  return rv;
}

CK_RV CCardActivId::DeleteFile(const CardPath* path, PinRef* pin) {
  if (!path || !path->value) return CKR_FUNCTION_FAILED;
  if (IsKeyApplet(path->value, path->length)) return DeleteKey(path, pin);
  u32 tagSize = 0;
  u32 valueSize = 0;
  CK_RV rv = GetFileStoreProperty(path->value, path->length, &tagSize, &valueSize);
  if (rv != CKR_OK) {
    TraceMessage("CardActivId - Failed to get file store property");
    return rv;
  }
  if (pin && pin->kind) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) return rv;
  }
  CBuffer tags;
  CBuffer values;
  if (path->reference == 0xFFFFFFFF) {
    const u8 empty[2] = {0, 0};
    if (tags.SetData(empty, 2) != CKR_OK || values.SetData(empty, 2) != CKR_OK) return CKR_HOST_MEMORY;
  } else {
    rv = ReadBuffer(kActivIdTagBuffer, tagSize, &tags);
    if (rv != CKR_OK) {
      TraceMessage("CardActivId - Failed to read tag buffer");
      return rv;
    }
    rv = ReadBuffer(kActivIdValueBuffer, valueSize, &values);
    if (rv != CKR_OK) {
      TraceMessage("CardActivId - Failed to read value buffer");
      return rv;
    }
    rv = RemoveTag(path->reference, &tags, &values);
    if (rv != CKR_OK) {
      TraceMessage("CardActivId - Failed to find tag for specified buffer");
      return rv;
    }
  }
  rv = WriteBuffer(kActivIdValueBuffer, values.GetData(), values.GetLength());
  if (rv != CKR_OK) {
    TraceMessage("CardActivId - Failed to write value buffer");
    return rv;
  }
  rv = WriteBuffer(kActivIdTagBuffer, tags.GetData(), tags.GetLength());
  if (rv != CKR_OK) TraceMessage("CardActivId - Failed to write tag buffer");
  return rv;
}

// ---- keys ----

CK_RV CCardActivId::WriteKeyComponents(const CardKeyPair* key) {
  SecretScope secret(this);
  const CardKeyValue256* parts[5] = {};
  u32 half = 0;
  if (key) {
    parts[0] = &key->prime1;
    parts[1] = &key->prime2;
    parts[2] = &key->exponent1;
    parts[3] = &key->exponent2;
    parts[4] = &key->coefficient;
    const u32 modulusLength = key->modulusBits ? key->modulusBits / 8 : key->modulus.length;
    half = modulusLength / 2;
    for (const CardKeyValue256* part : parts) {
      if (part->length != half || half == 0 || half > kComponentMax - 4) {
        TraceMessage("CardActivId - Bad size of key component");
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
    }
  }
  u8 data[kComponentMax];
  for (u32 i = 0; i < 5; ++i) {
    data[0] = 0x00;
    data[1] = 0xA3;
    data[2] = static_cast<u8>(half);
    if (half) std::memcpy(data + 3, parts[i]->value, half);
    data[3 + half] = 0x00;
    u16 sw = 0;
    CK_RV rv = SendCommand(classByte_, kInsPutKey, i < 4 ? 0x01 : 0x00, 0x00, data, half + 4, nullptr, nullptr, &sw,
                           kCardTimeoutKeyOperation);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      SecureWipe(data, sizeof data);
      TraceMessage("CardActivId - Failed to write key component");
      return rv;
    }
  }
  SecureWipe(data, sizeof data);
  return CKR_OK;
}

CK_RV CCardActivId::GenerateKeyOnCard(CardKeyPair* key) {
  if (!key || key->modulusBits == 0 || key->modulusBits % 8 || key->modulusBits / 8 > kKeyValueLarge) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const u32 expected = key->modulusBits / 8;
  if (expected > kAnswer) return CKR_ATTRIBUTE_VALUE_INVALID;
  u32 got = expected;
  CK_RV rv = Exchange(kInsGenerate, 0x00, 0x00, key->publicExponent.value, key->publicExponent.length,
                      key->modulus.value, &got, nullptr, "CardActivId - Failed to generate key",
                      "CardActivId - Failed to get generate key response", kCardTimeoutKeyGeneration);
  if (rv != CKR_OK) return rv;
  if (got != expected) {
    TraceMessage("CardActivId - Bad modulus size");
    return CKR_FUNCTION_FAILED;
  }
  key->modulus.length = got;
  return CKR_OK;
}

CK_RV CCardActivId::DeleteKey(const CardPath* keyApplet, PinRef* pin) {
  if (!keyApplet) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectApplication(keyApplet->value, keyApplet->length, nullptr);
  if (rv != CKR_OK) return rv;
  if (pin && pin->kind) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) return rv;
  }
  rv = WriteKeyComponents(nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardActivId - Failed to write empty key");
    return rv;
  }
  const u32 number = KeyNumber(keyApplet);
  if (number < kKeyCacheEntries) {
    keyCache_[number].modulus.Erase();
    keyCache_[number].exponent.Erase();
  }
  return CKR_OK;
}

CK_RV CCardActivId::GenerateKeyPair(CardKeyPair* key, const u8*, PinRef* pin, CardPath* path) {
  // An import carries the private key; a generation only the public part.
  SecretScope secret(key && !key->generate ? this : nullptr);
  if (!key || !path || !path->value) return CKR_FUNCTION_FAILED;
  if (key->keyType != kCardKeyRsa || key->publicExponent.length < 1 || key->publicExponent.length > 4) {
    TraceMessage("CardActivId - Bad rsa public exponent, %u bytes not allowed", key->publicExponent.length);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CK_RV rv = SelectApplication(path->value, path->length, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardActivId - Failed to select current directory");
    return rv;
  }
  if (pin && pin->kind) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardActivId - Failed to verify pin");
      return rv;
    }
  }
  if (key->generate) {
    rv = GenerateKeyOnCard(key);
  } else {
    rv = WriteKeyComponents(key);
    if (rv != CKR_OK) TraceMessage("CardActivId - Failed to write key");
  }
  if (rv != CKR_OK) {
    DeleteKey(path, pin);
    return rv;
  }
  if (!key->modulusBits) key->modulusBits = key->modulus.length * 8;
  const u32 number = KeyNumber(path);
  if (number < kKeyCacheEntries) {
    CachedKey& entry = keyCache_[number];
    if (entry.modulus.SetData(key->modulus.value, key->modulus.length) != CKR_OK ||
        entry.exponent.SetData(key->publicExponent.value, key->publicExponent.length) != CKR_OK) {
      entry.modulus.Erase();
      entry.exponent.Erase();
      TraceMessage("CardActivId - Out of memory");
      return CKR_HOST_MEMORY;
    }
  }
  return CKR_OK;
}

CK_RV CCardActivId::ReadPublicKey(CardPath* path, CardKeyPair* key) {
  if (!path || !key) return CKR_FUNCTION_FAILED;
  const u32 number = KeyNumber(path);
  if (number >= kKeyCacheEntries) return CKR_FUNCTION_FAILED;
  const CachedKey& entry = keyCache_[number];
  if (!entry.modulus.GetLength() || !entry.exponent.GetLength() || entry.modulus.GetLength() > kKeyValueLarge ||
      entry.exponent.GetLength() > kKeyValueLarge) {
    return CKR_FUNCTION_FAILED;
  }
  key->keyType = kCardKeyRsa;
  key->modulus.length = entry.modulus.GetLength();
  std::memcpy(key->modulus.value, entry.modulus.GetData(), key->modulus.length);
  key->publicExponent.length = entry.exponent.GetLength();
  std::memcpy(key->publicExponent.value, entry.exponent.GetData(), key->publicExponent.length);
  key->modulusBits = 8 * key->modulus.length;
  return CKR_OK;
}

CK_RV CCardActivId::Decrypt(u32 mechanism, const void*, CardPath* key, PinRef* pin, const ByteString* input,
                            ByteString* output) {
  SecretScope secret(this);
  if (!key || !input || !output || !input->value || !output->value) return CKR_FUNCTION_FAILED;
  if (mechanism != kRsaX509) {
    TraceMessage("CardActivId - Only RSA raw supported");
    return CKR_FUNCTION_FAILED;
  }
  if (output->length < input->length) {
    TraceMessage("CardActivId - Buffer too small, %u bytes needed", input->length);
    return CKR_BUFFER_TOO_SMALL;
  }
  if (input->length == 0 || input->length > 2 * kRsaBlock) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectAid(key->value, key->length, "CardActivId - Failed to select key",
                       "CardActivId - Failed to select key");
  if (rv != CKR_OK) return rv;
  if (pin && pin->kind) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) return rv;
  }
  const u8* data = input->value;
  u32 length = input->length;
  if (length > kRsaBlock) {
    const u32 first = length / 2;
    u16 sw = 0;
    rv = SendCommand(classByte_, kInsCompute, 0x80, 0x00, data, first, nullptr, nullptr, &sw,
                     kCardTimeoutKeyOperation);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      TraceMessage("CardActivId - Failed to send first block of data");
      return rv;
    }
    data += first;
    length -= first;
  }
  u32 got = input->length;
  rv = Exchange(kInsCompute, 0x00, 0x00, data, length, output->value, &got, nullptr,
                "CardActivId - Failed to compute rsa", "CardActivId - Failed to get compute rsa response",
                kCardTimeoutKeyOperation);
  if (rv != CKR_OK) return rv;
  if (got != input->length) {
    TraceMessage("CardActivId - Failed to compute rsa");
    return CKR_DEVICE_ERROR;
  }
  output->length = input->length;
  return CKR_OK;
}

CK_RV CCardActivId::Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) {
  return Decrypt(mechanism, nullptr, key, pin, input, output);
}
