#include "cards/CardSetec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "cards/CardSetecVersions.h"
#include "cards/CardSettings.h"
#include "cards/CardTlv.h"
#include "cards/Reader.h"
#include "core/Buffer.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Des.h"
#include "crypto/EngineAssymetric.h"

namespace {

constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsManageEnvironment = 0x22;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsPerformOperation = 0x2A;
constexpr u8 kInsResetRetryCounter = 0x2C;
constexpr u8 kInsExternalAuthenticate = 0x82;
constexpr u8 kInsOldRsa = 0x8C;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsGetData = 0xCA;
constexpr u32 kAnswer = 256;
constexpr u32 kSerialLength = 14;
constexpr u32 kKeyComponentMax = kKeyValueLarge;
constexpr CK_RV kPinInvalid = 0xA1;
constexpr u32 kLockRepeats = 11;
constexpr u32 kIssuerKeyLength = 16;

const u8 kSerialAid[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x43, 0x4D, 0x00};

const AtrRecord kSetecAtrTable[] = {
    {"3B1F11806A80--464953455394--F-07----", "Setec", "SetCOS", 0, 0, 0},
    {"3B6E00000067214346495345125266FF----", "Setec", "SetCOS", 0, 0, 0},
    {"3B9F94401E00671-4346495345105266FF81----", "Setec", "SetCOS", 0, 0, 0},
    {"3B9F9-801FC-0068----050-4649534531C8--------", "Setec", "SetCOS", 0, 0, 0},
    {"3B7B940000806212515646696E454944", "Setec", "SetCOS", 0, 0, 0},
    {"3B7D--000080318065B0-3------8300----", "Setec", "SetCosXpresso", 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

// Mechanisms and their information.
constexpr u32 kRsaPkcs = 1;
constexpr u32 kRsaX509 = 3;
constexpr u32 kRsaFlags = 0x67B01;

class Wiped {
 public:
  explicit Wiped(u32 n) : bytes_(new (std::nothrow) u8[n ? n : 1]), size_(n) {}
  ~Wiped() {
    if (bytes_) {
      SecureWipe(bytes_, size_);
      delete[] bytes_;
    }
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  u8* get() const { return bytes_; }

 private:
  u8* bytes_;
  u32 size_;
};

u32 Mechanisms(const CCardSetec* card, u32* out) {
  u32 n = 0;
  if (card->GetCardType() == kCardTypeSetCos34 || card->GetCardType() == kCardTypeSetCos43) {
    out[n++] = kRsaX509;
    return n;
  }
  out[n++] = CardGetSettings().blockRawAlgorithm ? kRsaPkcs : kRsaX509;
  return n;
}

}  // namespace

CCardSetec::CCardSetec(CReader* reader) : CCard(reader) {
  const u32 most = reader ? reader->GetMaxTransfer() : 255;
  responseChunk_ = static_cast<u8>(std::min<u32>(most ? most : 255, 255));
  commandChunk_ = static_cast<u8>(std::min<u32>(most ? most : 192, 192));
  vendor_ = "Setec";
  model_ = "SetCOS";
}

CCardSetec::~CCardSetec() = default;

CK_RV CCardSetec::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kSetecAtrTable, text, length, withNames);
}

bool CCardSetec::AtrVersion(const u8* atr, u32 length, u8* major, u8* minor) {
  if (!atr || length <= 7) return false;
  for (u32 i = 0; i + 8 <= length; ++i) {
    if ((atr[i] & 0x0F) != 0 || (atr[i + 1] >> 4) != 6) continue;
    *major = static_cast<u8>(atr[i + 3] >> 4);
    *minor = static_cast<u8>(10 * (atr[i + 3] & 0x0F) + (*major >= 4 ? atr[i + 2] >> 4 : 0));
    return true;
  }
  return false;
}

CCard* CCardSetec::CreateForAtr(CReader* reader, const u8* atr, u32 length) {
  u8 major = 0;
  u8 minor = 0;
  if (!AtrVersion(atr, length, &major, &minor)) return new (std::nothrow) CCardSetCosXpresso(reader);
  switch (major) {
    case 5:
      return new (std::nothrow) CCardSetCos50(reader);
    case 4:
      if (minor < 40) return new (std::nothrow) CCardSetCos43(reader);
      return new (std::nothrow) CCardSetCos44(reader);
    case 3:
      return new (std::nothrow) CCardSetCos34(reader);
    default:
      return new (std::nothrow) CCardSetCosXpresso(reader);
  }
}

CCard* CCardSetec::CreateByName(const char* name, CReader* reader, const u8*, u32) {
  if (CardMatchName(name, "SetCOS", "v3.4")) return new (std::nothrow) CCardSetCos34(reader);
  if (CardMatchName(name, "SetCOS", "v4.3")) return new (std::nothrow) CCardSetCos43(reader);
  if (CardMatchName(name, "SetCOS", "v4.4")) return new (std::nothrow) CCardSetCos44(reader);
  if (CardMatchName(name, "SetCOS", "v5.0")) return new (std::nothrow) CCardSetCos50(reader);
  if (CardMatchName(name, "SetCosXpresso", nullptr)) return new (std::nothrow) CCardSetCosXpresso(reader);
  if (CardMatchName(name, "SetCOS", nullptr)) return new (std::nothrow) CCardSetec(reader);
  return nullptr;
}

CK_RV CCardSetec::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCard::SetAtr(atr, length);
  if (rv != CKR_OK) return rv;
  ApplyAtrRecord(kSetecAtrTable, atr, length, 0);
  ParseAtrVersion(atr, length);
  return CKR_OK;
}

void CCardSetec::ParseAtrVersion(const u8* atr, u32 length) {
  if (!atr || length <= 7) return;
  u8 major = 0;
  u8 minor = 0;
  if (AtrVersion(atr, length, &major, &minor)) SetVersion(major, minor);
  switch (versionMajor_) {
    case 3:
      cardType_ = kCardTypeSetCos34;
      classByte_ = 0xA0;
      break;
    case 4:
      cardType_ = versionMinor_ >= 40 ? kCardTypeSetCos44 : kCardTypeSetCos43;
      classByte_ = versionMinor_ >= 40 ? 0x00 : 0x80;
      break;
    case 5:
      cardType_ = kCardTypeSetCos50;
      classByte_ = 0x00;
      break;
    default:
      classByte_ = 0x00;
      break;
  }
}

void CCardSetec::SetVersionClass(CardType type, u8 cla, u8 major, u8 minor) {
  cardType_ = type;
  classByte_ = cla;
  if (versionMajor_ == 0) SetVersion(major, minor);
}

CK_RV CCardSetec::MapStatusWord(u16 sw) {
  switch (sw) {
    case 0x9000:
      return CKR_OK;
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
    default:
      break;
  }
  if ((sw >> 8) == 0x61 || (sw >> 8) == 0x9F) return CKR_OK;
  if ((sw >> 8) == 0x63) return CKR_PIN_INCORRECT_CARD;
  return CKR_DEVICE_ERROR;
}

CK_RV CCardSetec::Command(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength,
                          u16* sw, u32 timeoutMs) {
  u16 status = 0;
  CK_RV rv = SendCommand(classByte_, ins, p1, p2, data, length, response, responseLength, &status, timeoutMs);
  if (sw) *sw = status;
  if (rv != CKR_OK) return rv;
  return MapStatusWord(status);
}

CK_RV CCardSetec::FetchResponse(u16 sw, u8* out, u32* length) {
  *length = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
  return Command(kInsGetResponse, 0, 0, nullptr, 0, out, length, nullptr);
}

CK_RV CCardSetec::GetMechanismList(u32* mechanisms, u32* count) {
  if (!count) return CKR_FUNCTION_FAILED;
  u32 listed[2];
  const u32 n = Mechanisms(this, listed);
  const u32 given = *count;
  if (!mechanisms) {
    *count = 2;
    return CKR_OK;
  }
  if (given < 2) {
    *count = 2;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(mechanisms, listed, n * sizeof(u32));
  *count = n;
  return CKR_OK;
}

CK_RV CCardSetec::GetMechanismInfo(u32 mechanism, MechanismInfo* info) {
  u32 listed[2];
  const u32 n = Mechanisms(this, listed);
  if (std::find(listed, listed + n, mechanism) == listed + n) return CKR_MECHANISM_INVALID;
  if (info) {
    info->minKeySize = 1024;
    info->maxKeySize = std::strcmp(model_, "SetCosXpresso") == 0 ? 2048 : 1024;
    info->flags = kRsaFlags;
  }
  return CKR_OK;
}

CK_RV CCardSetec::GetSerialNumber(char* text, u32* length) {
  if (!text || !length) return CKR_FUNCTION_FAILED;
  if (IsOldVersion()) return CKR_FUNCTION_NOT_SUPPORTED;
  if (*length < kSerialLength) return CKR_BUFFER_TOO_SMALL;
  CK_RV rv = SelectApplication(kSerialAid, sizeof kSerialAid, nullptr);
  if (rv != CKR_OK) return rv;
  u8 answer[16] = {};
  u32 got = 16;
  rv = Command(kInsGetData, 0x00, 0xCF, nullptr, 0, answer, &got, nullptr);
  if (rv != CKR_OK) return rv;
  if (got < 10) return CKR_DEVICE_ERROR;
  std::memcpy(text, answer, 6);
  for (u32 i = 0; i < 4; ++i) {
    text[6 + 2 * i] = static_cast<char>((answer[6 + i] >> 4) + 0x30);
    text[7 + 2 * i] = static_cast<char>((answer[6 + i] & 0x0F) + 0x30);
  }
  *length = kSerialLength;
  return CKR_OK;
}

CK_RV CCardSetec::SelectApplication(const u8* aid, u32 length, PinRef*) {
  if (aid && length) SetApplicationId(aid, length);
  if (!applicationId_.GetLength()) return CKR_OK;
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  return Command(kInsSelect, 0x04, 0x00, applicationId_.GetData(), applicationId_.GetLength(), answer, &got,
                 nullptr);
}

CK_RV CCardSetec::SelectPath(CardPath* path) {
  if (!path) return CKR_FUNCTION_FAILED;
  const u8* bytes = path->value;
  u32 length = path->length;
  u8 p1 = 0x08;
  bool byId = false;
  if (length == 2 && bytes[0] == 0x3F && bytes[1] == 0x00) {
    p1 = 0x00;
    length = 0;
  } else if (length == 2) {
    if (!UsePinPad()) SelectApplication(nullptr, 0, nullptr);
    p1 = 0x00;
    byId = true;
  } else if (length > 2 && bytes[0] == 0x3F && bytes[1] == 0x00) {
    bytes += 2;
    length -= 2;
  }
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  u16 sw = 0;
  CK_RV rv =
      SendCommand(classByte_, kInsSelect, p1, 0x00, length ? bytes : nullptr, length, answer, &got, &sw);
  if (rv == CKR_OK && byId && (sw >> 8) == 0x6C) {
    got = sizeof answer;
    rv = SendCommand(classByte_, kInsSelect, p1, 0x00, bytes, length, answer, &got, &sw);
  }
  if (rv != CKR_OK) return rv;
  rv = MapStatusWord(sw);
  if (rv != CKR_OK) return rv;
  if (got == 0 && ((sw >> 8) == 0x61 || (sw >> 8) == 0x9F)) {
    got = sw & 0xFF;
    rv = Command(kInsGetResponse, 0, 0, nullptr, 0, answer, &got, nullptr);
    if (rv != CKR_OK) return rv;
  }
  if (got > 6) {
    const u32 at = cardType_ == kCardTypeSetCos34 ? 2 : 4;
    selectedSize_ = (u32{answer[at]} << 8) | answer[at + 1];
    selectedLifeCycle_ = (answer[got - 3] == 0x8A && answer[got - 2] == 0x01) ? (answer[got - 1] & 0x0F) : 0;
  }
  return CKR_OK;
}

CK_RV CCardSetec::ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 tlvCount) {
  return ReadTransparentFile(path, out, pin, tlvCount, {classByte_, responseChunk_}, selectedSize_);
}

CK_RV CCardSetec::WriteBinary(u32 offset, const u8* data, u32 length) {
  if (offset + length > selectedSize_) return CKR_DEVICE_MEMORY_CARD;
  return UpdateBinaryParts({classByte_, commandChunk_}, offset, data, length);
}

CK_RV CCardSetec::WriteFile(CardPath* path, const ByteString* data, PinRef* pin) {
  if (!path || !data) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to select file");
    return rv;
  }
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to verify pin");
      return rv;
    }
  }
  const u32 offset = path->reference & 0xFFFF;
  rv = WriteBinary(offset, data->value, data->length);
  if (rv != CKR_OK) TraceMessage("CardSetec - Failed to write %u bytes at position %u", data->length, offset);
  return rv;
}

// ---- PINs ----

u8 CCardSetec::PinReferenceByte(const PinRef* pin) const {
  u8 p2 = pin->reference;
  if (cardType_ == kCardTypeSetCos44 && pin->local) p2 |= 0x80;
  return p2;
}

u32 CCardSetec::GetPinTries(const PinRef* pin, bool queryCard) {
  if (!pin) return kPinTriesUnknown;
  if ((pin->reference & 0x0F) == 0 || (pin->reference & 0x70)) return kPinTriesUnknown;
  const u32 cached = CCard::GetPinTries(pin, false);
  if (cached != kPinTriesUnknown && !queryCard) return cached;
  u32 tries = cached == kPinTriesUnknown ? 3 : cached;
  bool selected = true;
  if (pin->path.length) {
    CardPath path{};
    CardPathCopy(&path, pin->path);
    selected = SelectPath(&path) == CKR_OK;
  }
  u16 sw = 0;
  if (selected && SendCommand(classByte_, kInsVerify, 0x00, pin->reference, nullptr, 0, nullptr, nullptr,
                              &sw) == CKR_OK) {
    if ((sw & 0xFFF0) == 0x63C0) {
      tries = sw & 0x0F;
    } else if (sw == 0x6983) {
      tries = 0;
    }
  }
  SetPinTries(pin, tries);
  return tries;
}

CK_RV CCardSetec::VerifyPin(PinRef* pin) {
  SecretScope secret(this);
  if (!pin) return CKR_FUNCTION_FAILED;
  if (pin->kind == kPinKindOfficer) {
    u8 challenge[8];
    ByteString random{sizeof challenge, challenge};
    CK_RV rv = GetChallenge(0, &random);
    if (rv != CKR_OK || random.length != sizeof challenge) {
      TraceMessage("CardSetec - Failed to get random data");
      SecureWipe(challenge, sizeof challenge);
      return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
    }
    u8 cryptogram[8];
    if (pin->length == 8) {
      DesSchedule schedule;
      DesKeySchedule(&schedule, pin->value);
      DesBlock(&schedule, kCipherEncrypt, cryptogram, challenge);
      SecureWipe(&schedule, sizeof schedule);
    } else if (pin->length == 16 || pin->length == 24) {
      Des3Key key;
      Des3SetKey(&key, pin->value, pin->length);
      Des3Block(&key, kCipherEncrypt, cryptogram, challenge);
      SecureWipe(&key, sizeof key);
    } else {
      TraceMessage("CardSetec - Failed to encrypt random data");
      SecureWipe(challenge, sizeof challenge);
      return CKR_PIN_INCORRECT_CARD;
    }
    SecureWipe(challenge, sizeof challenge);
    ByteString record{sizeof cryptogram, cryptogram};
    rv = ExternalAuthenticateRecord(&record);
    SecureWipe(cryptogram, sizeof cryptogram);
    if (rv != CKR_OK) TraceMessage("CardSetec - Failed to verify challenge");
    return rv;
  }
  if (pin->kind == kPinKindNone) return CKR_OK;
  if (pin->length > kPinValueSize) return CKR_FUNCTION_FAILED;
  u16 sw = 0;
  CK_RV rv = SendCommand(classByte_, kInsVerify, 0x00, PinReferenceByte(pin), pin->value, pin->length,
                         nullptr, nullptr, &sw);
  if (rv != CKR_OK) return rv;
  if (sw == 0x6A80) return kPinInvalid;
  return MapStatusWord(sw);
}

CK_RV CCardSetec::ExternalAuthenticateRecord(const ByteString* cryptogram) {
  SecretScope secret(this);
  if (!cryptogram || cryptogram->length > 32) return CKR_FUNCTION_FAILED;
  u8 data[33];
  u32 n = 0;
  u8 p2 = 0x01;
  if (cardType_ != kCardTypeSetCos44) {
    p2 = 0x00;
    data[n++] = 0x00;
  }
  std::memcpy(data + n, cryptogram->value, cryptogram->length);
  n += cryptogram->length;
  CK_RV rv = Command(kInsExternalAuthenticate, 0x00, p2, data, n, nullptr, nullptr, nullptr);
  SecureWipe(data, sizeof data);
  return rv;
}

CK_RV CCardSetec::ChangePin(PinRef* oldPin, PinRef* newPin) {
  SecretScope secret(this);
  if (!oldPin || !newPin || oldPin->length > kPinValueSize || newPin->length > kPinValueSize) {
    return CKR_FUNCTION_FAILED;
  }
  u8 joined[2 * kPinValueSize];
  std::memcpy(joined, oldPin->value, oldPin->length);
  std::memcpy(joined + oldPin->length, newPin->value, newPin->length);
  u16 sw = 0;
  CK_RV rv = SendCommand(classByte_, kInsChangeReference, 0x00, PinReferenceByte(oldPin), joined,
                         oldPin->length + newPin->length, nullptr, nullptr, &sw);
  SecureWipe(joined, sizeof joined);
  SetPinTries(oldPin, kPinTriesUnknown);
  if (rv != CKR_OK) return rv;
  if (sw == 0x6A80) return kPinInvalid;
  return MapStatusWord(sw);
}

CK_RV CCardSetec::UnblockPin(PinRef* unblock, PinRef* newPin) {
  SecretScope secret(this);
  if (!unblock || !newPin || unblock->length > kPinValueSize || newPin->length > kPinValueSize) {
    return CKR_FUNCTION_FAILED;
  }
  u8 joined[2 * kPinValueSize];
  const u32 n = unblock->length + newPin->length;
  std::memcpy(joined, unblock->value, unblock->length);
  std::memcpy(joined + unblock->length, newPin->value, newPin->length);
  const u8 p2 = PinReferenceByte(newPin);
  u16 sw = 0;
  CK_RV rv = SendCommand(classByte_, kInsResetRetryCounter, 0x00, p2, joined, n, nullptr, nullptr, &sw);
  if (rv == CKR_OK && sw == 0x6985) {
    // Not blocked: the new value may be the one it has already.
    if (VerifyPin(newPin) == CKR_OK) {
      rv = CKR_OK;
      sw = 0x9000;
    } else if (LockPin(newPin) == CKR_OK) {
      rv = SendCommand(classByte_, kInsResetRetryCounter, 0x00, p2, joined, n, nullptr, nullptr, &sw);
    } else {
      rv = CKR_FUNCTION_FAILED;
    }
  }
  SecureWipe(joined, sizeof joined);
  SetPinTries(newPin, kPinTriesUnknown);
  if (rv != CKR_OK) return rv;
  if (sw == 0x6A80) return kPinInvalid;
  return MapStatusWord(sw);
}

CK_RV CCardSetec::LockPin(PinRef* pin) {
  if (!pin || pin->length > kPinValueSize) return CKR_FUNCTION_FAILED;
  PinRef copy;
  std::memcpy(&copy, pin, sizeof copy);
  const PinInfo* info = pin->info;
  const u8 pad = info ? info->padChar : 0;
  const bool bcd = info && (info->flags & kPinFlagBcd);
  std::memset(copy.value, pad, copy.length);
  const u32 positions = bcd ? copy.length * 2 : copy.length;
  u8 digit = '1';
  u32 position = 0;
  CK_RV last = CKR_FUNCTION_FAILED;
  bool locked = false;
  while (position < positions && !locked) {
    if (bcd) {
      u8& b = copy.value[position / 2];
      const u8 nibble = static_cast<u8>(digit & 0x0F);
      b = (position % 2) ? static_cast<u8>((b & 0xF0) | nibble) : static_cast<u8>((b & 0x0F) | (nibble << 4));
    } else {
      copy.value[position] = digit;
    }
    last = VerifyPin(&copy);
    if (last == CKR_PIN_INCORRECT_CARD) {
      for (u32 i = 0; i < kLockRepeats && !locked; ++i) {
        last = VerifyPin(&copy);
        if (last == CKR_PIN_LOCKED_CARD) locked = true;
      }
      if (!locked) break;
    } else if (last == CKR_OK) {
      ++digit;
    } else {
      ++position;
      locked = last == CKR_PIN_LOCKED_CARD && position >= positions;
    }
  }
  PinRefWipe(&copy);
  if (locked || last == CKR_PIN_LOCKED_CARD) return CKR_OK;
  TraceMessage("CardSetec - Failed to lock PIN");
  return CKR_FUNCTION_FAILED;
}

// ---- keys ----

CK_RV CCardSetec::NormalizeNumber(bool encode, const u8* source, u32 length, u8* target, u32* targetLength,
                                  u8* shift) {
  if (!source || !length || !target || !targetLength) return CKR_DEVICE_ERROR;
  if (encode) {
    if (*targetLength < length + 1) return CKR_DEVICE_ERROR;
    u8 s = shift ? *shift : 0xFF;
    if (s == 0xFF) {
      s = 0;
      if (source[0] == 0) {
        s = 8;
      } else {
        for (u8 top = source[0]; !(top & 0x80); top = static_cast<u8>(top << 1)) ++s;
      }
      if (shift) *shift = s;
    }
    target[0] = s;
    for (u32 i = 0; i < length; ++i) {
      const u32 next = i + 1 < length ? source[i + 1] : 0;
      const u32 both = (u32{source[i]} << 8) | next;
      target[1 + i] = s >= 8 ? static_cast<u8>(next) : static_cast<u8>(both >> (8 - s));
    }
    *targetLength = length + 1;
    return CKR_OK;
  }
  const u32 n = length - 1;
  if (*targetLength < n) return CKR_DEVICE_ERROR;
  const u8 s = source[0];
  for (u32 i = 0; i < n; ++i) {
    const u32 previous = i ? source[i] : 0;
    const u32 both = (previous << 8) | source[i + 1];
    target[i] = s >= 8 ? static_cast<u8>(previous) : static_cast<u8>(both >> s);
  }
  *targetLength = n;
  return CKR_OK;
}

CK_RV CCardSetec::ReadKeyComponent(u32 index, u8* buffer, u32* length, u32 capacity) {
  if (!buffer || !length) return CKR_FUNCTION_FAILED;
  *length = 0;
  if (!IsOldVersion()) {
    u32 got = std::min<u32>(capacity, kAnswer);
    u16 sw = 0;
    CK_RV rv =
        SendCommand(classByte_, kInsGetData, 0x01, static_cast<u8>(index), nullptr, 0, buffer, &got, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to read key component");
      return CKR_DEVICE_ERROR;
    }
    while ((sw >> 8) == 0x61 && got < capacity) {
      u32 more = std::min<u32>((sw & 0xFF) ? (sw & 0xFF) : kAnswer, capacity - got);
      rv = SendCommand(classByte_, kInsGetResponse, 0, 0, nullptr, 0, buffer + got, &more, &sw);
      if (rv == CKR_OK) rv = MapStatusWord(sw);
      if (rv != CKR_OK) {
        TraceMessage("CardSetec - Failed to read extra key component");
        *length = got;
        return rv;
      }
      got += more;
    }
    if ((sw >> 8) == 0x61) {
      // More than the caller has room for.
      TraceMessage("CardSetec - Key component too big");
      return CKR_GENERAL_ERROR;
    }
    if (got >= 2) {
      const u32 bits = (u32{buffer[0]} << 8) | buffer[1];
      if (index == 0 || (bits + 7) / 8 + 2 == got) {
        std::memmove(buffer, buffer + 2, got - 2);
        got -= 2;
      }
    }
    *length = got;
    return CKR_OK;
  }
  u16 sw = 0;
  CK_RV rv =
      SendCommand(classByte_, kInsOldRsa, 0x01, static_cast<u8>(index), nullptr, 0, nullptr, nullptr, &sw);
  if (rv != CKR_OK) return rv;
  if ((sw >> 8) != 0x61) {
    TraceMessage("CardSetec - Illegal response when reading key component");
    return CKR_DEVICE_ERROR;
  }
  Wiped raw(kAnswer);
  if (!raw.get()) return CKR_HOST_MEMORY;
  u32 got = std::min<u32>((sw & 0xFF) ? (sw & 0xFF) : kAnswer, capacity);
  rv = Command(kInsGetResponse, 0, 0, nullptr, 0, raw.get(), &got, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to read key component");
    return rv;
  }
  if (got <= 2) {
    std::memcpy(buffer, raw.get(), got);
    *length = got;
    return CKR_OK;
  }
  u32 n = capacity;
  rv = NormalizeNumber(false, raw.get() + 1, got - 1, buffer, &n, nullptr);
  if (rv != CKR_OK) return rv;
  *length = n;
  return CKR_OK;
}

CK_RV CCardSetec::ReadPublicKey(CardPath* path, CardKeyPair* key) {
  if (!path || !key) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Key object not found");
    return rv;
  }
  u8 info[6];
  u32 got = 0;
  rv = ReadKeyComponent(0, info, &got, sizeof info);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to read key info");
    return rv;
  }
  u32 modulusBuffer = 256;
  u32 exponentBuffer = 256;
  if (got >= 4) {
    const u32 modulusBits = (u32{info[0]} << 8) | info[1];
    const u32 exponentBits = (u32{info[2]} << 8) | info[3];
    key->modulusBits = modulusBits;
    modulusBuffer = (modulusBits + 7) / 8 + 2;
    exponentBuffer = (exponentBits + 7) / 8 + 2;
  }
  // The record's fields take 512 bytes; the two length bytes go before.
  if (modulusBuffer > kKeyComponentMax + 2 || exponentBuffer > kKeyComponentMax + 2) {
    TraceMessage("CardSetec - Key component too big");
    return CKR_GENERAL_ERROR;
  }
  Wiped component(kKeyComponentMax + 2);
  if (!component.get()) return CKR_HOST_MEMORY;
  const struct {
    u32 index;
    u32 capacity;
    CardKeyValue512* field;
    const char* failure;
  } parts[] = {{1, modulusBuffer, &key->modulus, "CardSetec - Failed to read modulus"},
               {2, exponentBuffer, &key->publicExponent, "CardSetec - Failed to read public exponent"}};
  for (const auto& part : parts) {
    u32 n = 0;
    rv = ReadKeyComponent(part.index, component.get(), &n, part.capacity);
    if (rv != CKR_OK) {
      TraceMessage("%s", part.failure);
      return rv;
    }
    if (n > kKeyComponentMax) {
      TraceMessage("CardSetec - Key component too big");
      return CKR_GENERAL_ERROR;
    }
    std::memcpy(part.field->value, component.get(), n);
    part.field->length = n;
  }
  key->keyType = kCardKeyRsa;
  key->modulusBits = key->modulus.length * 8;
  return CKR_OK;
}

CK_RV CCardSetec::RawOperation(u8 p1, u8 p2, u8 environment, const CardPath* key, const u8* block, u32 length,
                               u32 expected, u8* result, u32* resultLength) {
  u16 sw = 0;
  CK_RV rv;
  const u32 capacity = *resultLength;
  *resultLength = 0;
  Wiped answer(kKeyComponentMax + 2);
  if (!answer.get()) return CKR_HOST_MEMORY;
  u32 got = 0;
  if (!IsOldVersion()) {
    const u8 fid0 = key->length >= 2 ? key->value[key->length - 2] : 0;
    const u8 fid1 = key->length >= 2 ? key->value[key->length - 1] : 0;
    const u8 mse[] = {0x80, 0x01, 0x00, 0x81, 0x02, fid0, fid1};
    rv = Command(kInsManageEnvironment, 0x41, environment, mse, sizeof mse, nullptr, nullptr, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to set security environment");
      return rv;
    }
    u32 offset = 0;
    while (length - offset > 256) {
      rv = SendCommand(0x10, kInsPerformOperation, p1, p2, block + offset, 192, nullptr, nullptr, &sw);
      if (rv == CKR_OK) rv = MapStatusWord(sw);
      if (rv != CKR_OK) {
        TraceMessage("CardSetec - Failed to perform security operation part");
        return rv;
      }
      offset += 192;
    }
    got = std::min<u32>(expected, kKeyComponentMax + 2);
    rv = SendCommand(0x00, kInsPerformOperation, p1, p2, block + offset, length - offset, answer.get(), &got,
                     &sw, kCardTimeoutKeyOperation);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to perform security operation");
      return rv;
    }
  } else {
    if (length > 255) return CKR_DATA_LEN_RANGE;
    Wiped framed(length + 2);
    if (!framed.get()) return CKR_HOST_MEMORY;
    framed.get()[0] = static_cast<u8>((length & 0xFF) + 1);
    framed.get()[1] = 0x00;
    std::memcpy(framed.get() + 2, block, length);
    rv = SendCommand(classByte_, kInsOldRsa, 0x00, 0x00, framed.get(), length + 2, nullptr, nullptr, &sw);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to compute RSA");
      return rv;
    }
  }
  if (sw != 0x9000) {
    rv = FetchResponse(sw, answer.get(), &got);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to get data");
      return rv;
    }
  }
  u8* data = answer.get();
  if (IsOldVersion()) {
    if (got < 2) return CKR_DEVICE_ERROR;
    data += 2;
    got -= 2;
  }
  if (capacity < got) {
    TraceMessage("CardSetec - Response buffer to small");
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(result, data, got);
  *resultLength = got;
  return CKR_OK;
}

CK_RV CCardSetec::Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                       ByteString* output) {
  if (!key || !input || !output) return CKR_FUNCTION_FAILED;
  if (mechanism != kRsaPkcs && mechanism != kRsaX509) return CKR_MECHANISM_INVALID;
  CK_RV rv = SelectPath(key);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to select key file");
    return rv;
  }
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to verify pin");
      return rv;
    }
  }
  const u32 capacity = output->length;
  if (mechanism == kRsaPkcs && capacity && input->length * 100 / capacity <= 39) {
    // The card pads.
    const u8 fid0 = key->length >= 2 ? key->value[key->length - 2] : 0;
    const u8 fid1 = key->length >= 2 ? key->value[key->length - 1] : 0;
    const u8 mse[] = {0x80, 0x01, 0x02, 0x81, 0x02, fid0, fid1};
    rv = Command(kInsManageEnvironment, 0x41, 0xB6, mse, sizeof mse, nullptr, nullptr, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to set security environment");
      return rv;
    }
    u8 answer[kAnswer];
    u32 got = sizeof answer;
    u16 sw = 0;
    rv = SendCommand(classByte_, kInsPerformOperation, 0x9E, 0x9A, input->value, input->length, answer, &got,
                     &sw, kCardTimeoutKeyOperation);
    if (rv == CKR_OK) rv = MapStatusWord(sw);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to perform security operation");
      return rv;
    }
    if (sw == 0x9000) {
      if (capacity < got) {
        TraceMessage("CardSetec - Signature buffer too small");
        return CKR_BUFFER_TOO_SMALL;
      }
      std::memcpy(output->value, answer, got);
      output->length = got;
      return CKR_OK;
    }
    const u32 waiting = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    if (capacity < waiting) {
      TraceMessage("CardSetec - Signature buffer too small");
      return CKR_BUFFER_TOO_SMALL;
    }
    u32 length = waiting;
    rv = Command(kInsGetResponse, 0, 0, nullptr, 0, output->value, &length, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to get signature");
      return rv;
    }
    output->length = length;
    return CKR_OK;
  }
  Wiped block(std::max(capacity, input->length));
  if (!block.get()) return CKR_HOST_MEMORY;
  u32 blockLength = input->length;
  if (mechanism == kRsaPkcs) {
    // PKCS#1 v1.5 type 1 over the whole output.
    if (capacity < 11 || capacity - 11 < input->length) return CKR_DATA_LEN_RANGE;
    u8* b = block.get();
    b[0] = 0x00;
    b[1] = 0x01;
    std::memset(b + 2, 0xFF, capacity - input->length - 3);
    b[capacity - input->length - 1] = 0x00;
    std::memcpy(b + capacity - input->length, input->value, input->length);
    blockLength = capacity;
  } else {
    std::memcpy(block.get(), input->value, input->length);
  }
  u32 length = capacity;
  rv = RawOperation(0x9E, 0x9A, 0xB6, key, block.get(), blockLength, blockLength, output->value, &length);
  if (rv != CKR_OK) return rv;
  output->length = length;
  return CKR_OK;
}

CK_RV CCardSetec::Decrypt(u32 mechanism, const void*, CardPath* key, PinRef* pin, const ByteString* input,
                          ByteString* output) {
  if (!key || !input || !output) return CKR_FUNCTION_FAILED;
  if (mechanism != kRsaPkcs && mechanism != kRsaX509) return CKR_MECHANISM_INVALID;
  CK_RV rv = SelectPath(key);
  if (rv == CKR_OK && pin) rv = VerifyPinChecked(pin);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to select key file");
    return rv;
  }
  const u32 capacity = output->length;
  Wiped block(input->length + 1);
  Wiped plain(kKeyComponentMax + 2);
  if (!block.get() || !plain.get()) return CKR_HOST_MEMORY;
  u32 blockLength = input->length;
  if (!IsOldVersion()) {
    block.get()[0] = 0x00;
    std::memcpy(block.get() + 1, input->value, input->length);
    ++blockLength;
  } else {
    std::memcpy(block.get(), input->value, input->length);
  }
  u32 length = kKeyComponentMax + 2;
  SecretScope secret(this);
  rv = RawOperation(0x80, 0x86, 0xB8, key, block.get(), blockLength, input->length, plain.get(), &length);
  if (rv != CKR_OK) return rv;
  if (mechanism == kRsaPkcs) {
    CBuffer padded;
    if (padded.SetData(plain.get(), length) != CKR_OK) return CKR_HOST_MEMORY;
    rv = EngineRemovePadding(kPaddingPkcs1, kBlockEncryption, padded, nullptr, 0);
    if (rv != CKR_OK) {
      padded.Erase();
      TraceMessage("CardSetec - Failed to remove PKCS1 padding");
      return rv;
    }
    length = padded.GetLength();
    std::memcpy(plain.get(), padded.GetData(), length);
    padded.Erase();
  }
  if (capacity < length) {
    TraceMessage("CardSetec - Response buffer to small");
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(output->value, plain.get(), length);
  output->length = length;
  return CKR_OK;
}

// ---- secure messaging ----

CK_RV CCardSetec::DeriveSecureMessagingKeys(u8* key1, u8* key2, u8* key3, bool* derived) {
  if (derived) *derived = false;
  if (!key1 || !key2 || !key3) return CKR_FUNCTION_FAILED;
  char rows[512] = {};
  if (!GetSettingText("SmartCard", "SecureMessagingIssuers", 0, rows, sizeof rows) || !rows[0]) return CKR_OK;
  char serial[16] = {};
  u32 length = sizeof serial;
  CK_RV rv = GetSerialNumber(serial, &length);
  if (rv != CKR_OK) return rv;
  const u8* s = reinterpret_cast<const u8*>(serial);
  u8 prefix[6];
  u8 master[kIssuerKeyLength];
  bool found = false;
  for (char* row = rows; *row && !found;) {
    char* end = row;
    while (*end && *end != '|') ++end;
    const char* colon = static_cast<const char*>(std::memchr(row, ':', static_cast<size_t>(end - row)));
    if (colon && colon - row == 12 && end - colon - 1 == 32 &&
        HexDecode(row, 12, prefix, sizeof prefix) == 6 &&
        HexDecode(colon + 1, 32, master, sizeof master) == static_cast<int>(kIssuerKeyLength) &&
        std::memcmp(prefix, s, 6) == 0) {
      found = true;
    }
    row = *end ? end + 1 : end;
  }
  SecureWipe(rows, sizeof rows);
  if (!found) return CKR_OK;
  u8 block[16];
  block[0] = prefix[4];
  block[1] = prefix[5];
  for (u32 i = 0; i < 4; ++i) {
    block[2 + i] = static_cast<u8>(((s[6 + 2 * i] & 0x0F) << 4) | ((s[7 + 2 * i] - '0') & 0x0F));
  }
  block[6] = 0xF0;
  block[7] = 0x00;
  std::memcpy(block + 8, block, 6);
  block[14] = 0x0F;
  block[15] = 0x00;
  Des3Key des;
  Des3SetKey(&des, master, sizeof master);
  u8* keys[] = {key1, key2, key3};
  for (u32 k = 0; k < 3; ++k) {
    u8 copy[16];
    std::memcpy(copy, block, sizeof copy);
    copy[7] = copy[15] = static_cast<u8>(k + 1);
    u8 chain[8] = {};
    for (u32 at = 0; at < 16; at += 8) {
      for (u32 i = 0; i < 8; ++i) chain[i] ^= copy[at + i];
      Des3Block(&des, kCipherEncrypt, keys[k] + at, chain);
      std::memcpy(chain, keys[k] + at, 8);
    }
    SecureWipe(copy, sizeof copy);
  }
  SecureWipe(&des, sizeof des);
  SecureWipe(master, sizeof master);
  SecureWipe(block, sizeof block);
  if (derived) *derived = true;
  TraceMessage("CardSetec - Secure messaging keys derived");
  return CKR_OK;
}
