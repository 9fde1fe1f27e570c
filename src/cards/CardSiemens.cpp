#include "cards/CardSiemens.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "cards/AtrTable.h"
#include "cards/CardCardOs5.h"
#include "cards/CardFactory.h"
#include "cards/CardTlv.h"
#include "cards/Reader.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pki/DerKeyPair.h"

namespace {

constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsManageEnvironment = 0x22;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsPerformOperation = 0x2A;
constexpr u8 kInsResetRetryCounter = 0x2C;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsGetData = 0xCA;
constexpr u32 kAnswer = 256;
constexpr u32 kPublicKeyFile = 1024;

const AtrRecord kSiemensAtrTable[] = {
    {"3BF29800FFC11031FE55C80412", "Siemens", "CardOS", 4, 1, 0},
    {"3BF21800FFC10A31FE55C8068A", "Siemens", "CardOS", 4, 2, 0},
    {"3BF2180002C10A31FE55C80776", "Siemens", "CardOS", 4, 3, 0},
    {"3BF2180002C10A31FE58C80874", "Siemens", "CardOS", 4, 3, 0},
    {"3BD218008131FE58C90114", "Atos", "CardOS", 5, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};
constexpr u32 kCardOs5Row = 4;

// Mechanisms in the order of the list, and where they are offered.
constexpr u32 kRsaKeyPairGen = 0;
constexpr u32 kRsaPkcs = 1;
constexpr u32 kRsaX509 = 3;
constexpr u32 kRsaOaep = 9;
constexpr u32 kEcKeyPairGen = 0x1040;
constexpr u32 kEcdsa = 0x1041;
constexpr u32 kEcdh = 0x1050;
constexpr u32 kMechanismCount = 7;

struct MechanismRow {
  u32 mechanism;
  u8 minMajor;  // offered from this major version
  u8 belowMajor;  // and below this one (0: no bound)
  u32 minBits;
  u32 maxBits;
  u32 flags;
};
const MechanismRow kMechanisms[] = {
    {kRsaKeyPairGen, 0, 0, 1024, 2048, 0x10001}, {kRsaX509, 0, 5, 1024, 2048, 0x2801},
    {kRsaPkcs, 5, 0, 1024, 2048, 0x67B01},       {kRsaOaep, 255, 0, 0, 0, 0},
    {kEcKeyPairGen, 5, 0, 256, 521, 0x10001},    {kEcdsa, 5, 0, 256, 521, 0x2801},
    {kEcdh, 5, 0, 256, 521, 0x80001},
};

bool Offered(const MechanismRow& row, u8 major) {
  if (major < row.minMajor) return false;
  return row.belowMajor == 0 || major < row.belowMajor;
}

// A BER length at p (short, 81 xx or 82 xx xx); false when it does not fit.
bool BerLength(const u8* p, u32 left, u32* length, u32* used) {
  if (left < 1) return false;
  if (p[0] < 0x80) {
    *length = p[0];
    *used = 1;
    return true;
  }
  if (p[0] == 0x81 && left >= 2) {
    *length = p[1];
    *used = 2;
    return true;
  }
  if (p[0] == 0x82 && left >= 3) {
    *length = (u32{p[1]} << 8) | p[2];
    *used = 3;
    return true;
  }
  return false;
}

}  // namespace

CCardSiemens::CCardSiemens(CReader* reader) : CCard(reader) {
  const u32 most = reader ? reader->GetMaxTransfer() : 255;
  responseChunk_ = static_cast<u8>(std::min<u32>(most ? most : 255, 255));
  commandChunk_ = static_cast<u8>(std::min<u32>(most ? most : 192, 192));
  cardType_ = kCardTypeCardOs;
  vendor_ = "Siemens";
  model_ = "CardOS";
  blockSize_ = 8;
}

CCardSiemens::~CCardSiemens() {
  adminKey_.Erase();
  encryptionKey_.Erase();
}

CK_RV CCardSiemens::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kSiemensAtrTable, text, length, withNames);
}

CCard* CCardSiemens::CreateForAtr(CReader* reader, const u8* atr, u32 length) {
  u32 index = 0;
  if (!FindAtrRecord(kSiemensAtrTable, atr, length, &index, 0)) return nullptr;
  if (index == kCardOs5Row) return new (std::nothrow) CCardCardOs5(reader);
  return new (std::nothrow) CCardSiemens(reader);
}

CCard* CCardSiemens::CreateByName(const char* name, CReader* reader, const u8*, u32) {
  if (CardMatchName(name, "CardOS", "v5.0")) return new (std::nothrow) CCardCardOs5(reader);
  if (CardMatchName(name, "CardOS", nullptr)) return new (std::nothrow) CCardSiemens(reader);
  return nullptr;
}

CK_RV CCardSiemens::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCard::SetAtr(atr, length);
  if (rv != CKR_OK) return rv;
  ApplyAtrRecord(kSiemensAtrTable, atr, length, 0);
  return CKR_OK;
}

CK_RV CCardSiemens::Command(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                            u32* responseLength, u16* sw, u32 timeoutMs) {
  u16 status = 0;
  CK_RV rv = SendCommand(cla, ins, p1, p2, data, length, response, responseLength, &status, timeoutMs);
  if (sw) *sw = status;
  if (rv != CKR_OK) return rv;
  return MapStatusWord(status);
}

CK_RV CCardSiemens::MapStatusWord(u16 sw) {
  switch (sw) {
    case 0x9000:
      return CKR_OK;
    case 0x6981:
      return CKR_OBJECT_EXISTS_CARD;
    case 0x6983:
    case 0x9840:
    case 0x9880:
      return CKR_PIN_LOCKED_CARD;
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

CK_RV CCardSiemens::CollectRest(u16 sw, u8* out, u32* length, u32 capacity, const char* tooSmall,
                                const char* failed) {
  while ((sw >> 8) == 0x61) {
    const u32 more = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    if (*length + more > capacity) {
      TraceMessage("%s", tooSmall);
      return CKR_BUFFER_TOO_SMALL;
    }
    u32 got = more;
    CK_RV rv = Command(0x00, kInsGetResponse, 0, 0, nullptr, 0, out + *length, &got, &sw);
    if (rv != CKR_OK) {
      TraceMessage("%s", failed);
      return rv;
    }
    *length += got;
  }
  return CKR_OK;
}

// ---- identity and mechanisms ----

CK_RV CCardSiemens::GetMechanismList(u32* mechanisms, u32* count) {
  if (!count) return CKR_FUNCTION_FAILED;
  if (!mechanisms) {
    *count = kMechanismCount;
    return CKR_OK;
  }
  if (*count < kMechanismCount) {
    *count = kMechanismCount;
    return CKR_BUFFER_TOO_SMALL;
  }
  u32 n = 0;
  for (const MechanismRow& row : kMechanisms) {
    if (GetMechanismInfo(row.mechanism, nullptr) == CKR_OK) mechanisms[n++] = row.mechanism;
  }
  *count = n;
  return CKR_OK;
}

CK_RV CCardSiemens::GetMechanismInfo(u32 mechanism, MechanismInfo* info) {
  for (const MechanismRow& row : kMechanisms) {
    if (row.mechanism != mechanism) continue;
    if (!Offered(row, versionMajor_)) return CKR_MECHANISM_INVALID;
    if (info) {
      info->minKeySize = row.minBits;
      info->maxKeySize = row.maxBits;
      info->flags = row.flags;
    }
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

CK_RV CCardSiemens::GetSerialNumber(char* text, u32* length) {
  if (!text || !length) return CKR_FUNCTION_FAILED;
  if (*length < 16) {
    TraceMessage("CardSiemens - Buffer too small");
    return CKR_DEVICE_ERROR;
  }
  u8 answer[32] = {};
  u32 got = sizeof answer;
  CK_RV rv = Command(0x00, kInsGetData, 0x01, 0x81, nullptr, 0, answer, &got, nullptr);
  if (rv == CKR_OK && got < 16) rv = CKR_DEVICE_ERROR;
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to read chip production data");
    return rv;
  }
  const u32 high = (u32{answer[10]} << 8) | answer[11];
  const u32 low = (u32{answer[12]} << 24) | (u32{answer[13]} << 16) | (u32{answer[14]} << 8) | answer[15];
  char serial[24];
  const int n = std::snprintf(serial, sizeof serial, "%u%u", high, low);
  if (n <= 0 || static_cast<u32>(n) > *length) return CKR_DEVICE_ERROR;
  std::memcpy(text, serial, static_cast<u32>(n));
  if (static_cast<u32>(n) < *length) text[n] = 0;
  *length = static_cast<u32>(n);
  return CKR_OK;
}

bool CCardSiemens::HasMasterFile() {
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  const CK_RV rv = Command(0x00, kInsSelect, 0x08, 0x00, nullptr, 0, answer, &got, nullptr);
  LogCardInfo();
  return rv == CKR_OK;
}

void CCardSiemens::LogCardInfo() {
  if (infoLogged_) return;
  infoLogged_ = true;
  u8 answer[kAnswer + 1];
  u32 got = kAnswer;
  u16 sw = 0;
  if (SendCommand(0x00, kInsGetData, 0x01, 0x80, nullptr, 0, answer, &got, &sw) == CKR_OK && sw == 0x9000) {
    for (u32 i = 0; i < got; ++i) {
      if (answer[i] < 0x20 || answer[i] > 0x7E) answer[i] = '.';
    }
    answer[got] = 0;
    TraceMessage("CardSiemens - Info: '%s'", reinterpret_cast<char*>(answer));
  }
  got = 1;
  if (SendCommand(0x00, kInsGetData, 0x01, 0x83, nullptr, 0, answer, &got, &sw) == CKR_OK && sw == 0x9000 &&
      got >= 1) {
    TraceMessage("CardSiemens - Life-cycle: 0x%.2X", answer[0]);
  }
  got = 2;
  if (SendCommand(0x00, kInsGetData, 0x01, 0x8A, nullptr, 0, answer, &got, &sw) == CKR_OK && sw == 0x9000 &&
      got >= 2) {
    TraceMessage("CardSiemens - Free memory: %u bytes", (u32{answer[0]} << 8) | answer[1]);
  }
}

// ---- files ----

CK_RV CCardSiemens::SelectApplication(const u8* aid, u32 length, PinRef*) {
  if (aid && length) SetApplicationId(aid, length);
  if (!applicationId_.GetLength()) return CKR_OK;
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  return Command(0x00, kInsSelect, 0x04, 0x00, applicationId_.GetData(), applicationId_.GetLength(), answer,
                 &got, nullptr);
}

CK_RV CCardSiemens::SelectPath(CardPath* path) {
  if (!path || (path->length && !path->value)) return CKR_FUNCTION_FAILED;
  const u8* bytes = path->value;
  u32 length = path->length;
  u8 p1 = 0x08;
  if (length == 2 && bytes[0] == 0x3F && bytes[1] == 0x00) {
    p1 = 0x00;
    length = 0;
  } else if (length == 2) {
    if (applicationId_.GetLength()) SelectApplication(nullptr, 0, nullptr);
    p1 = 0x00;
  } else if (length > 2 && bytes[0] == 0x3F && bytes[1] == 0x00) {
    bytes += 2;
    length -= 2;
  }
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  u16 sw = 0;
  CK_RV rv = SendCommand(0x00, kInsSelect, p1, 0x00, length ? bytes : nullptr, length, answer, &got, &sw);
  if (rv != CKR_OK) return rv;
  rv = MapStatusWord(sw);
  if (rv != CKR_OK) {
    if (sw == 0x6D00) LogCardInfo();
    return rv;
  }
  if (got == 0 && ((sw >> 8) == 0x61 || (sw >> 8) == 0x9F)) {
    got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    rv = Command(0x00, kInsGetResponse, 0, 0, nullptr, 0, answer, &got, nullptr);
    if (rv != CKR_OK) return rv;
  }
  selectedSize_ = 0;
  if (got > 5) {
    for (u32 i = 1; i + 3 < got; ++i) {
      if (answer[i + 1] != 0x02) continue;
      if (answer[i] == 0x80) {
        selectedSize_ = (u32{answer[i + 2]} << 8) | answer[i + 3];
        break;
      }
      if (answer[i] == 0x81) selectedSize_ = (u32{answer[i + 2]} << 8) | answer[i + 3];
    }
  }
  return CKR_OK;
}

CK_RV CCardSiemens::ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 tlvCount) {
  return ReadTransparentFile(path, out, pin, tlvCount, {0x00, responseChunk_}, selectedSize_);
}

CK_RV CCardSiemens::WriteBinary(u32 offset, const u8* data, u32 length) {
  if (length && !data) return CKR_FUNCTION_FAILED;
  if (offset + length > selectedSize_) {
    TraceMessage("CardSiemens - Data too big (%u < %u)", selectedSize_, offset + length);
    return CKR_DEVICE_MEMORY_CARD;
  }
  return UpdateBinaryParts({0x00, commandChunk_}, offset, data, length);
}

CK_RV CCardSiemens::WriteFile(CardPath* path, const ByteString* data, PinRef* pin) {
  if (!path || !data) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to select file");
    return rv;
  }
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to verify pin");
      return rv;
    }
  }
  rv = WriteBinary(path->reference & 0xFFFF, data->value, data->length);
  if (rv != CKR_OK) TraceMessage("CardSiemens - Failed to write");
  return rv;
}

CK_RV CCardSiemens::ReadPublicKey(CardPath* path, CardKeyPair* key) {
  if (!path || !key) return CKR_FUNCTION_FAILED;
  CardPath file{};
  CardPathCopy(&file, *path);
  file.reference = 0;
  const u8 reference = static_cast<u8>(path->reference);
  if (reference) {
    if (path->length + 2 > kCardPathInline) return CKR_FUNCTION_FAILED;
    u8 bytes[kCardPathInline];
    std::memcpy(bytes, path->value, path->length);
    bytes[path->length] = 0x22;
    bytes[path->length + 1] = reference;
    CardPathSet(&file, bytes, path->length + 2);
  }
  u8 content[kPublicKeyFile];
  ByteString read{sizeof content, content};
  CK_RV rv = ReadFile(&file, &read, nullptr, 0);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to read public key file");
    return rv;
  }
  const u8* modulus = nullptr;
  u32 modulusLength = 0;
  const u8* exponent = nullptr;
  u32 exponentLength = 0;
  CDerKeyPair der;
  const bool derForm = read.length > 0 && content[0] == 0x30;
  if (derForm) {
    u32 length = 0;
    u32 used = 0;
    if (!BerLength(content + 1, read.length - 1, &length, &used) || 1 + used + length > read.length ||
        der.Load(content, 1 + used + length) != 0 || !der.modulus.value.data || !der.publicExp.value.data) {
      TraceMessage("CardSiemens - Failed to decode public key file");
      return CKR_FUNCTION_FAILED;
    }
    modulus = der.modulus.value.data;
    modulusLength = der.modulus.value.length;
    exponent = der.publicExp.value.data;
    exponentLength = der.publicExp.value.length;
  } else {
    // Two bytes, a length, a template of modulus and exponent elements.
    u32 at = 2;
    u32 length = 0;
    u32 used = 0;
    bool ok = read.length > 2 && BerLength(content + at, read.length - at, &length, &used);
    if (ok) {
      at += used;
      ok = at + length <= read.length;
    }
    const u32 end = at + length;
    const u8* parts[2] = {};
    u32 partLengths[2] = {};
    for (u32 i = 0; ok && i < 2; ++i) {
      ok = at + 1 < end && BerLength(content + at + 1, end - at - 1, &partLengths[i], &used);
      if (!ok) break;
      at += 1 + used;
      ok = at + partLengths[i] <= end && partLengths[i] > 0;
      parts[i] = content + at;
      at += partLengths[i];
    }
    if (!ok) {
      TraceMessage("CardSiemens - Bad public key file");
      return CKR_DEVICE_ERROR;
    }
    modulus = parts[0];
    modulusLength = partLengths[0];
    exponent = parts[1];
    exponentLength = partLengths[1];
  }
  while (modulusLength > 1 && modulus[0] == 0) {
    ++modulus;
    --modulusLength;
  }
  if (modulusLength > kKeyValueLarge || exponentLength > kKeyValueLarge) {
    TraceMessage("CardSiemens - Bad public key file");
    return CKR_DEVICE_ERROR;
  }
  std::memcpy(key->modulus.value, modulus, modulusLength);
  key->modulus.length = modulusLength;
  std::memcpy(key->publicExponent.value, exponent, exponentLength);
  key->publicExponent.length = exponentLength;
  key->modulusBits = 8 * modulusLength;
  key->keyType = kCardKeyRsa;
  if (derForm) return CKR_OK;

  // The card's own layout is replaced by DER once, so later reads decode it.
  CDerKeyPair encoded;
  u8 out[kPublicKeyFile];
  u32 outLength = sizeof out;
  CDerKeyPair check;
  if (encoded.SetRsaPublicKey(key->publicExponent.value, exponentLength,
                              key->modulus.value, modulusLength, 0) != 0 ||
      encoded.Encode(out, &outLength) != 0 || check.Load(out, outLength) != 0) {
    TraceMessage("CardSiemens - Failed to decode public key file");
    return CKR_FUNCTION_FAILED;
  }
  ByteString data{outLength, out};
  rv = WriteFile(&file, &data, nullptr);
  if (rv != CKR_OK) TraceMessage("CardSiemens - Failed to update public key file");
  return rv;
}

// ---- PINs ----

u8 CCardSiemens::PinP2(const PinRef* pin) {
  u8 p2 = pin->reference & 0x7F;
  if (pin->local) p2 |= 0x80;
  return p2;
}

CK_RV CCardSiemens::VerifyPin(PinRef* pin) {
  if (!pin || pin->length > kPinValueSize) return CKR_FUNCTION_FAILED;
  // A record without a PIN leaves the channel as it is.
  if (pin->kind == kPinKindNone) return CKR_OK;
  if ((pin->reference & 0x7F) == 0) {
    // The administration key: it secures the commands that follow. A new
    // key counts only once the card accepted a command secured with it.
    const bool same = adminKey_.GetLength() == pin->length &&
                      (pin->length == 0 || std::memcmp(adminKey_.GetData(), pin->value, pin->length) == 0);
    CK_RV rv = SetAdminKey(pin->value, pin->length);
    if (rv != CKR_OK) return rv;
    if (same && adminKeyConfirmed_) return CKR_OK;
    if (!pin->length) return CKR_OK;
    SecretScope secret(this);
    rv = Command(0x84, kInsChangeReference, 0x00, 0x00, pin->value, pin->length, nullptr, nullptr, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CCardSiemens - Failed to verify SO pin/key");
      ClearChannelKeys();
      return CKR_PIN_INCORRECT_CARD;
    }
    adminKeyConfirmed_ = true;
    return CKR_OK;
  }
  SecretScope secret(this);
  CK_RV rv = Command(0x00, kInsVerify, 0x00, PinP2(pin), pin->value, pin->length, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) TraceMessage("CCardSiemens - Failed to verify user pin");
  return rv;
}

CK_RV CCardSiemens::ChangePin(PinRef* oldPin, PinRef* newPin) {
  if (!oldPin || !newPin || oldPin->length > kPinValueSize || newPin->length > kPinValueSize) {
    return CKR_FUNCTION_FAILED;
  }
  SecretScope secret(this);
  if ((oldPin->reference & 0x7F) == 0) {
    CK_RV rv = VerifyPin(oldPin);
    if (rv != CKR_OK) return rv;
    rv = Command(0x84, kInsChangeReference, 0x00, 0x00, oldPin->value, oldPin->length, nullptr, nullptr, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CCardSiemens - Failed to set old SO pin/key");
      return rv;
    }
    rv = Command(0x84, kInsChangeReference, 0x00, 0x00, newPin->value, newPin->length, nullptr, nullptr, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CCardSiemens - Failed to set new SO pin/key");
      return rv;
    }
    // The channel goes on under the new key.
    rv = SetAdminKey(newPin->value, newPin->length);
    adminKeyConfirmed_ = true;
    return rv;
  }
  u8* joined = new (std::nothrow) u8[2 * kPinValueSize];
  if (!joined) {
    TraceMessage("CCardSiemens - Out of memory");
    return CKR_HOST_MEMORY;
  }
  std::memcpy(joined, oldPin->value, oldPin->length);
  std::memcpy(joined + oldPin->length, newPin->value, newPin->length);
  CK_RV rv = Command(0x00, kInsChangeReference, 0x00, PinP2(oldPin), joined, oldPin->length + newPin->length,
                     nullptr, nullptr, nullptr);
  SecureWipe(joined, 2 * kPinValueSize);
  delete[] joined;
  if (rv != CKR_OK) TraceMessage("CCardSiemens - Failed to set new user pin");
  return rv;
}

CK_RV CCardSiemens::UnblockPin(PinRef* unblock, PinRef* newPin) {
  if (!unblock || !newPin || unblock->length > kPinValueSize || newPin->length > kPinValueSize) {
    return CKR_FUNCTION_FAILED;
  }
  u8* joined = new (std::nothrow) u8[2 * kPinValueSize];
  if (!joined) {
    TraceMessage("CCardSiemens - Out of memory");
    return CKR_HOST_MEMORY;
  }
  std::memcpy(joined, unblock->value, unblock->length);
  std::memcpy(joined + unblock->length, newPin->value, newPin->length);
  SecretScope secret(this);
  CK_RV rv = Command(0x00, kInsResetRetryCounter, 0x00, PinP2(newPin), joined, unblock->length + newPin->length,
                     nullptr, nullptr, nullptr);
  SecureWipe(joined, 2 * kPinValueSize);
  delete[] joined;
  if (rv != CKR_OK) TraceMessage("CCardSiemens - Failed to unlock user pin");
  return rv;
}

// ---- keys ----

CK_RV CCardSiemens::SetSecurityEnvironment(const CardPath* key) {
  const u8 data[] = {0x83, 0x01, GetKeyReference(key)};
  CK_RV rv = Command(0x00, kInsManageEnvironment, 0x01, 0xB6, data, sizeof data, nullptr, nullptr, nullptr);
  if (rv == CKR_OK) return rv;
  rv = Command(0x00, kInsManageEnvironment, 0x01, 0xB8, data, sizeof data, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) TraceMessage("CardSiemens - Failed to set decrypt command");
  return rv;
}

CK_RV CCardSiemens::Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) {
  if (!key || !input || !output || !output->value || (input->length && !input->value)) return CKR_FUNCTION_FAILED;
  if (input->length > 512) return CKR_FUNCTION_FAILED;
  const u32 capacity = std::min<u32>(output->length, kAnswer);
  output->length = 0;
  CK_RV rv = SelectPath(key);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to select key path");
    return rv;
  }
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to verify pin");
      return rv;
    }
  }
  u32 offset = 0;
  if (mechanism == kRsaX509 && input->length > 11) {
    offset = input->length;
    for (u32 i = 2; i < input->length; ++i) {
      if (input->value[i] == 0x00) {
        offset = i + 1;
        break;
      }
    }
  }
  const u8 reference = GetKeyReference(key);
  const u8 environment[] = {0x83, 0x01, reference};
  rv = Command(0x00, kInsManageEnvironment, 0x41, 0xB6, environment, sizeof environment, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to set security environment");
    return rv;
  }
  u32 got = capacity;
  u16 sw = 0;
  rv = Command(0x00, kInsPerformOperation, 0x9E, 0x9A, input->value, input->length, output->value, &got, &sw,
               kCardTimeoutKeyOperation);
  if (rv != CKR_OK) {
    if (offset == 0 || (pin && VerifyPinChecked(pin) != CKR_OK)) {
      TraceMessage("CardSiemens - Failed to perform security operation");
      return rv;
    }
    // The card pads: the DigestInfo alone.
    got = capacity;
    rv = Command(0x00, kInsPerformOperation, 0x9E, 0x9A, input->value + offset, input->length - offset,
                 output->value, &got, &sw, kCardTimeoutKeyOperation);
  }
  if (rv != CKR_OK) {
    // Last, the raw block through the card's decipher.
    rv = Command(0x00, kInsManageEnvironment, 0x01, 0xB8, environment, sizeof environment, nullptr, nullptr,
                 nullptr);
    if (rv == CKR_OK && pin) rv = VerifyPinChecked(pin);
    if (rv == CKR_OK) {
      u8 block[513];
      block[0] = 0x00;
      std::memcpy(block + 1, input->value, input->length);
      got = capacity;
      rv = Command(0x00, kInsPerformOperation, 0x80, 0x86, block, input->length + 1, output->value, &got, &sw,
                   kCardTimeoutKeyOperation);
    }
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to perform security operation");
      return rv;
    }
  }
  if ((sw >> 8) == 0x61) {
    const u32 more = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    if (more > capacity) {
      TraceMessage("CardSiemens - Signature buffer too small");
      return CKR_BUFFER_TOO_SMALL;
    }
    got = more;
    rv = Command(0x00, kInsGetResponse, 0, 0, nullptr, 0, output->value, &got, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to get signature");
      return rv;
    }
  }
  output->length = got;
  return CKR_OK;
}

CK_RV CCardSiemens::Decrypt(u32, const void*, CardPath* key, PinRef* pin, const ByteString* input,
                            ByteString* output) {
  if (!key || !input || !output || !output->value || (input->length && !input->value)) return CKR_FUNCTION_FAILED;
  if (output->length < input->length) {
    TraceMessage("CardSiemens - Response buffer to small");
    return CKR_BUFFER_TOO_SMALL;
  }
  if (input->length > 512) return CKR_FUNCTION_FAILED;
  const u32 capacity = std::min<u32>(output->length, kAnswer);
  output->length = 0;
  CK_RV rv = SelectPath(key);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to select key file");
    return rv;
  }
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to verify pin");
      return rv;
    }
  }
  const u8 environment[] = {0x83, 0x01, GetKeyReference(key)};
  rv = Command(0x00, kInsManageEnvironment, 0x01, 0xB6, environment, sizeof environment, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to set security environment");
    return rv;
  }
  SecretScope secret(this);
  u32 got = capacity;
  u16 sw = 0;
  rv = Command(0x00, kInsPerformOperation, 0x9E, 0x9A, input->value, input->length, output->value, &got, &sw,
               kCardTimeoutKeyOperation);
  if (rv != CKR_OK) {
    TraceMessage("CardSiemens - Failed to perform security operation");
    rv = Command(0x00, kInsManageEnvironment, 0x01, 0xB8, environment, sizeof environment, nullptr, nullptr,
                 nullptr);
    if (rv != CKR_OK) return rv;
    u8 block[513];
    block[0] = 0x00;
    std::memcpy(block + 1, input->value, input->length);
    got = capacity;
    rv = Command(0x00, kInsPerformOperation, 0x80, 0x86, block, input->length + 1, output->value, &got, &sw,
                 kCardTimeoutKeyOperation);
    SecureWipe(block, sizeof block);
    if (rv != CKR_OK) return rv;
  }
  if ((sw >> 8) == 0x61) {
    got = std::min<u32>((sw & 0xFF) ? (sw & 0xFF) : kAnswer, capacity);
    rv = Command(0x00, kInsGetResponse, 0, 0, nullptr, 0, output->value, &got, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardSiemens - Failed to get data");
      return rv;
    }
  }
  output->length = got;
  return CKR_OK;
}
