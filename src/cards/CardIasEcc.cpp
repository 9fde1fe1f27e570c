#include "cards/CardIasEcc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "cards/CardIasEccVariants.h"
#include "cards/CardTlv.h"
#include "cards/Reader.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"

namespace {

constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsReadBinary = 0xB0;
constexpr u8 kInsUpdateBinary = 0xD6;
constexpr u8 kInsCreateFile = 0xE0;
constexpr u8 kInsDeleteFile = 0xE4;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsGetDataOdd = 0xCB;
constexpr u8 kInsGetData = 0xCA;
constexpr u8 kInsPutData = 0xDB;
constexpr u8 kClaChain = 0x10;
constexpr u32 kAnswer = 256;
constexpr u32 kChunkMax = 231;

const AtrRecord kIasEccAtrTable[] = {
    {"3B7F9600000031B8644070141073940180829000", "Gemalto", "IAS ECC", 1, 1, 0},
    {"3BDD18008131FE4580F9A000000077010800079000FE", "Oberthur", "IAS ECC", 1, 1, 0},
    {"3B8B80010031C064B0FC100000900053", "Oberthur", "IAS ECC", 1, 1, 0},
    {"3BDF96008031FE450031B8640429ECC173940180829000DA", "Oberthur", "IAS ECC", 1, 1, 0},
    {"3BFA9600008031FE450031C8239752270F9000C1", "Oberthur", "IAS ECC", 1, 1, 0},
    {"3BDF960080B1FE451F8380F9A000000077010800072353454389", "Oberthur", "IAS ECC", 1, 1, 0},
    {"3BDF960080B1FE451F830031C0640C610100235345430F90004F", "Oberthur", "IAS ECC", 2, 0, 0},
    {"3BDF960080B1FE451F830031C0640C6101002353454307", "Oberthur", "IAS ECC", 2, 0, 0},
    {"3BDD960080B1FE451F830031C0640C6101000F23534543DD", "Oberthur", "IAS ECC", 2, 0, 0},
    {"3BDD96008131FE4580F9A00000007701080007900070", "Oberthur", "IAS ECC", 2, 0, 0},
    {"3BDD96008031FE450031B8640429ECC1739401808248", "IDEMIA", "ID.me", 0, 0, 1},
    {"3BDD96008031FE450031B8640429ECC1739401808349", "IDEMIA", "ID-A", 0, 0, 1},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};
constexpr u32 kRowGemalto = 0;
constexpr u32 kRowLastV11 = 5;
constexpr u32 kRowLastGeneric = 9;
constexpr u32 kRowCount = 12;

struct MechanismRow {
  u32 mechanism;
  u32 minimum;
  u32 maximum;
  u32 flags;
  u8 condition;  // 0 always, 1 ATR flags nonzero, 2 card type 0x0105
};
const MechanismRow kMechanisms[] = {
    {0x0000, 1024, 3072, 0x10001, 0}, {0x0001, 1024, 3072, 0x67B01, 0}, {0x000D, 1024, 3072, 0x7801, 0},
    {0x0009, 1024, 3072, 0x67B01, 1}, {0x1040, 256, 521, 0x10001, 2},   {0x1041, 256, 521, 0x2801, 2},
    {0x1050, 256, 521, 0x80001, 2},
};
constexpr u32 kMechanismCount = sizeof kMechanisms / sizeof kMechanisms[0];

struct StatusRow {
  u16 sw;
  CK_RV rv;
};
const StatusRow kStatusWords[] = {
    {0x9000, CKR_OK},
    {0x63C0, CKR_PIN_LOCKED_CARD},
    {0x6983, CKR_PIN_LOCKED_CARD},
    {0x9840, CKR_PIN_LOCKED_CARD},
    {0x9880, CKR_PIN_LOCKED_CARD},
    {0x6A84, CKR_DEVICE_MEMORY_CARD},
    {0x9210, CKR_DEVICE_MEMORY_CARD},
    {0x9240, CKR_DEVICE_MEMORY_CARD},
    {0x9850, CKR_DEVICE_MEMORY_CARD},
    {0x6A89, CKR_OBJECT_EXISTS_CARD},
};

// Security-condition bytes of the access kinds, per card type.
struct ConditionRow {
  u8 access;
  u8 standard;
  u8 gemalto;
};
const ConditionRow kConditions[] = {
    {0x00, 0xFF, 0xFF}, {0x01, 0x12, 0x13}, {0x02, 0x14, 0x16}, {0x80, 0x33, 0x34}, {0xFF, 0x00, 0x00},
};

// The SC byte that a compact security attribute (8C L AM SC...) gives for
// one AM bit: the SC bytes follow the set bits from b7 down to b1.
bool CompactCondition(const u8* rule, u32 length, u8 bit, u8* condition) {
  if (length < 3 || rule[0] != 0x8C || u32{rule[1]} + 2 > length) return false;
  const u8 am = rule[2];
  if (!(am & bit)) return false;
  u32 index = 0;
  for (u8 b = 0x40; b > bit; b >>= 1) {
    if (am & b) ++index;
  }
  if (3 + index >= 2u + rule[1]) return false;
  *condition = rule[3 + index];
  return true;
}

// The number in the text from `from` up to `to`, digits only.
bool DecimalBetween(const char* from, const char* to, u32* value) {
  if (from >= to) return false;
  u32 v = 0;
  for (const char* c = from; c < to; ++c) {
    if (*c < '0' || *c > '9' || v > 1000) return false;
    v = v * 10 + static_cast<u32>(*c - '0');
  }
  *value = v;
  return true;
}

// The BER length at the buffer: header bytes and value length; false when
// the form is unknown or the bytes run out.
bool ReadBerLength(const u8* data, u32 length, u32* header, u32* value) {
  if (length < 1) return false;
  if (data[0] < 0x80) {
    *header = 1;
    *value = data[0];
    return true;
  }
  const u32 n = data[0] & 0x7F;
  if (n == 0 || n > 3 || length < 1 + n) return false;
  u32 v = 0;
  for (u32 i = 0; i < n; ++i) v = (v << 8) | data[1 + i];
  *header = 1 + n;
  *value = v;
  return true;
}

u32 TagByteCount(u32 tag) { return tag > 0xFFFF ? 3 : tag > 0xFF ? 2 : 1; }

}  // namespace

CCardIasEcc::CCardIasEcc(CReader* reader) : CCard(reader) {
  cardType_ = kCardTypeIasEcc;
  vendor_ = "European Union";
  model_ = "IAS ECC";
  versionMajor_ = 0;
  versionMinor_ = 0;
}

CCardIasEcc::~CCardIasEcc() {
  SecureWipe(challengeResponse_, sizeof challengeResponse_);
  SecureWipe(&sm_, sizeof sm_);
}

CK_RV CCardIasEcc::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kIasEccAtrTable, text, length, withNames);
}

CCard* CCardIasEcc::CreateForRow(u32 row, CReader* reader) {
  if (row == kRowGemalto) return new (std::nothrow) CCardIasEccGemalto(reader);
  if (row <= kRowLastV11) return new (std::nothrow) CCardIasEcc11(reader);
  if (row <= kRowLastGeneric) return new (std::nothrow) CCardIasEccGeneric(reader);
  if (row < kRowCount) return new (std::nothrow) CCardIasEccIdMe(reader);
  return nullptr;
}

CCard* CCardIasEcc::CreateForAtr(CReader* reader, const u8* atr, u32 length) {
  u32 row = 0;
  if (!FindAtrRecord(kIasEccAtrTable, atr, length, &row, kRowCount)) return nullptr;
  return CreateForRow(row, reader);
}

CCard* CCardIasEcc::CreateByName(const char* name, CReader* reader, const u8*, u32) {
  if (CardMatchName(name, "Gemalto IAS ECC", nullptr)) return new (std::nothrow) CCardIasEccGemalto(reader);
  if (CardMatchName(name, "IAS ECC", "v1.1")) return new (std::nothrow) CCardIasEcc11(reader);
  if (CardMatchName(name, "IAS ECC", nullptr)) return new (std::nothrow) CCardIasEccGeneric(reader);
  if (CardMatchName(name, "ID.me", nullptr) || CardMatchName(name, "ID-A", nullptr)) {
    return new (std::nothrow) CCardIasEccIdMe(reader);
  }
  return nullptr;
}

CK_RV CCardIasEcc::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCard::SetAtr(atr, length);
  if (rv != CKR_OK) return rv;
  ApplyAtrRecord(kIasEccAtrTable, atr, length, kRowCount);
  DetectVersion();
  ApplyModelDefaults();
  return CKR_OK;
}

void CCardIasEcc::ApplyModelDefaults() {}

void CCardIasEcc::DetectVersion() {
  const u32 transfer = reader_ ? reader_->GetMaxTransfer() : kChunkMax;
  readChunk_ = static_cast<u8>(std::min(transfer, kChunkMax));
  writeChunk_ = readChunk_;
  if (!atrFlags_) return;
  static const u8 kVersionRequest[] = {0x4D, 0x04, 0x70, 0x02, 0xC3, 0x80};
  u8 answer[kAnswer + 1] = {};
  u32 got = kAnswer;
  u16 sw = 0;
  if (Command(classByte_, kInsGetDataOdd, 0x3F, 0xFF, kVersionRequest, sizeof kVersionRequest, answer, &got, &sw) ==
      CKR_OK) {
    got = std::min<u32>(got, 255);
    answer[got] = 0;
    for (u32 i = 0; i < got; ++i) {
      if (answer[i] < 0x20 || answer[i] > 0x7E) answer[i] = '?';
    }
    const char* text = reinterpret_cast<const char*>(answer);
    TraceMessage("CardIASECC - Version '%s'", text);
    const char* blank = std::strchr(text, ' ');
    const char* dot = blank ? std::strchr(blank, '.') : nullptr;
    const char* dash = dot ? std::strchr(dot, '-') : nullptr;
    u32 major = 0;
    u32 minor = 0;
    if (dash && DecimalBetween(blank + 1, dot, &major) && DecimalBetween(dot + 1, dash, &minor) && major < 256 &&
        minor * 10 < 256) {
      versionMajor_ = static_cast<u8>(major);
      versionMinor_ = static_cast<u8>(minor * 10);
    }
    return;
  }
  got = kAnswer;
  if (Command(classByte_, kInsGetData, 0xDF, 0x67, nullptr, 0, answer, &got, &sw) == CKR_OK && got >= 3) {
    versionMajor_ = answer[0];
    versionMinor_ = static_cast<u8>(answer[1] * 10 + answer[2]);
    TraceMessage("CardIASECC - Version ID-A %d.%d.%d", answer[0], answer[1], answer[2]);
  }
}

CK_RV CCardIasEcc::MapStatusWord(u16 sw) {
  const u8 sw1 = static_cast<u8>(sw >> 8);
  if (sw1 == 0x61 || sw1 == 0x9F) return CKR_OK;
  for (const StatusRow& row : kStatusWords) {
    if (row.sw == sw) return row.rv;
  }
  if (sw1 == 0x63) return CKR_PIN_INCORRECT_CARD;
  return CKR_DEVICE_ERROR;
}

CK_RV CCardIasEcc::Command(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                           u32* responseLength, u16* sw, u32 timeoutMs) {
  u16 status = 0;
  CK_RV rv = SendCommand(cla, ins, p1, p2, data, length, response, responseLength, &status, timeoutMs);
  if (sw) *sw = status;
  if (rv != CKR_OK) {
    if (responseLength) *responseLength = 0;
    return rv;
  }
  return MapStatusWord(status);
}

CK_RV CCardIasEcc::FetchRemaining(u16* sw, u8* response, u32* used, u32 capacity) {
  while ((*sw >> 8) == 0x61 && *used < capacity) {
    const u32 wanted = (*sw & 0xFF) ? (*sw & 0xFF) : kAnswer;
    u32 got = std::min(wanted, capacity - *used);
    CK_RV rv = Command(classByte_, kInsGetResponse, 0, 0, nullptr, 0, response + *used, &got, sw);
    if (rv != CKR_OK) return rv;
    // A card that promises more but sends nothing would keep us here.
    if (got == 0) return CKR_DEVICE_ERROR;
    *used += got;
  }
  return CKR_OK;
}

// ---- mechanisms ----

CK_RV CCardIasEcc::GetMechanismInfo(u32 mechanism, MechanismInfo* info) {
  for (const MechanismRow& row : kMechanisms) {
    if (row.mechanism != mechanism) continue;
    if (row.condition == 1 && !atrFlags_) break;
    if (row.condition == 2 && cardType_ != kCardTypeIasEcc) break;
    if (info) *info = MechanismInfo{row.minimum, row.maximum, row.flags};
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

CK_RV CCardIasEcc::GetMechanismList(u32* mechanisms, u32* count) {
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

// ---- serial number ----

CK_RV CCardIasEcc::GetSerialNumber(char* text, u32* length) {
  if (!length) return CKR_FUNCTION_FAILED;
  if (!serialText_[0]) {
    u8 file[12] = {};
    CardPath path{};
    const u8 id[] = {0x3F, 0x00, 0xD0, 0x03};
    CardPathSet(&path, id, sizeof id);
    ByteString out{sizeof file, file};
    if (ReadFile(&path, &out, nullptr, 0) == CKR_OK && out.length >= 2 && file[0] == 0x5A && file[1] <= 10 &&
        2u + file[1] <= out.length) {
      HexEncode(file + 2, file[1], serialText_, sizeof serialText_);
      size_t n = std::strlen(serialText_);
      while (n && serialText_[n - 1] == 'F') serialText_[--n] = 0;
    }
    SelectApplication(nullptr, 0, nullptr);
  }
  const u32 n = static_cast<u32>(std::strlen(serialText_));
  if (n == 0) {
    TraceMessage("CardIASECC - Card serial number NOT available");
    return CKR_FUNCTION_FAILED;
  }
  if (!text) {
    *length = n;
    return CKR_OK;
  }
  if (*length < n) {
    TraceMessage("CardIASECC - Card serial number buffer too small (%u bytes needed)", n);
    *length = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(text, serialText_, n);
  *length = n;
  return CKR_OK;
}

// ---- selection ----

void CCardIasEcc::ScanFcp(const u8* fcp, u32 length) {
  if (length <= 6) return;
  fileSize_ = 0;
  readCondition_ = 0;
  updateCondition_ = 0;
  for (u32 i = 2; i < length; ++i) {
    if (fcp[i - 2] == 0x80 && fcp[i - 1] == 0x02 && i + 1 < length) {
      fileSize_ = (u32{fcp[i]} << 8) | fcp[i + 1];
    }
    if (fcp[i - 2] == 0x8C) {
      const u32 l = fcp[i - 1];
      const u8 am = fcp[i];
      // The attribute's SC bytes must lie in the answer.
      if (l == 0 || i - 1 + l >= length) continue;
      if (am & 0x01) readCondition_ = fcp[i - 1 + l];
      if ((am & 0x03) == 0x03 && l >= 2) updateCondition_ = fcp[i - 2 + l];
    }
  }
}

CK_RV CCardIasEcc::SelectPath(CardPath* path) {
  if (!path || !path->value || path->length == 0) return CKR_FUNCTION_FAILED;
  const u8* bytes = path->value;
  u32 length = path->length;
  u8 p1 = 0x02;
  if (length == 2 && bytes[0] == 0x3F) {
    p1 = bytes[1] == 0x00 ? 0x00 : 0x02;
  } else if (length > 2 && bytes[0] == 0x3F && bytes[1] == 0x00) {
    u32 at = 0;
    for (; at + 2 < length; at += 2) {
      u8 fcp[kAnswer];
      u32 got = sizeof fcp;
      Command(classByte_, kInsSelect, 0x01, 0x04, bytes + at, 2, fcp, &got, nullptr);
    }
    bytes += at;
    length -= at;
  }
  if (length == 2 && bytes[0] == 0x50 && bytes[1] == 0x16 && std::strcmp(model_, "ID-A") == 0) p1 = 0x01;
  u8 fcp[kAnswer];
  u32 got = sizeof fcp;
  u16 sw = 0;
  CK_RV rv = Command(classByte_, kInsSelect, p1, 0x04, bytes, length, fcp, &got, &sw);
  if (sw == 0x6A82 && p1 == 0x02) {
    got = sizeof fcp;
    rv = Command(classByte_, kInsSelect, 0x01, 0x04, bytes, length, fcp, &got, &sw);
  }
  if (rv != CKR_OK) return rv;
  if (got == 0 && ((sw >> 8) == 0x61 || (sw >> 8) == 0x9F)) {
    got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    rv = Command(classByte_, kInsGetResponse, 0, 0, nullptr, 0, fcp, &got, &sw);
    if (rv != CKR_OK) return rv;
  }
  ScanFcp(fcp, got);
  return CKR_OK;
}

CK_RV CCardIasEcc::SelectApplication(const u8* aid, u32 length, PinRef*) {
  if (aid && length) SetApplicationId(aid, length);
  const u32 stored = applicationId_.GetLength();
  if (stored == 0) return CKR_OK;
  u8 fci[kAnswer];
  u32 got = sizeof fci;
  u16 sw = 0;
  CK_RV rv = Command(classByte_, kInsSelect, 0x04, 0x04, applicationId_.GetData(), stored, fci, &got, &sw);
  if (rv == CKR_OK && secureAidLength_ == 0 && stored <= sizeof secureAid_ && length <= sizeof secureAid_) {
    std::memcpy(secureAid_, applicationId_.GetData(), stored);
    secureAidLength_ = stored;
  }
  if (rv == CKR_OK && got == 0 && ((sw >> 8) == 0x61 || (sw >> 8) == 0x9F)) {
    got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    rv = Command(classByte_, kInsGetResponse, 0, 0, nullptr, 0, fci, &got, &sw);
  }
  readCondition_ = 0;
  updateCondition_ = 0;
  if (rv != CKR_OK) return rv;
  if (got > 6) {
    // Creating files in the application is what its update condition
    // stands for: the SC of "create EF", else of "create DF".
    for (u32 i = 0; i + 2 < got; ++i) {
      if (fci[i] != 0x8C) continue;
      u8 condition = 0;
      if (CompactCondition(fci + i, got - i, 0x02, &condition) ||
          CompactCondition(fci + i, got - i, 0x04, &condition)) {
        updateCondition_ = condition;
      }
      break;
    }
  }
  return CKR_OK;
}

// ---- files ----

bool CCardIasEcc::IsFileMissing(CardPath* path) {
  if (path && path->value && path->length == 2 && path->value[0] == 0x50 && path->value[1] == 0x33) {
    TraceMessage("CardIASECC - EF(UnusedSpace) not available for this card model");
    return true;
  }
  return false;
}

CK_RV CCardIasEcc::ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 elementCount) {
  if (!path || !out || (out->length && !out->value)) return CKR_FUNCTION_FAILED;
  const u32 capacity = out->length;
  out->length = 0;
  if (IsFileMissing(path)) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) {
    TraceMessage("CardIASECC - Failed to select file");
    return rv;
  }
  if (pin && pin->kind) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to verify pin");
      return rv;
    }
  }
  u32 offset = path->reference & 0xFFFF;
  const u32 amount = offset < fileSize_ ? std::min(fileSize_ - offset, capacity) : 0;
  u32 read = 0;
  while (read < amount) {
    u32 got = std::min<u32>(readChunk_ ? readChunk_ : kChunkMax, amount - read);
    u16 sw = 0;
    rv = Command(classByte_, kInsReadBinary, static_cast<u8>(offset >> 8), static_cast<u8>(offset), nullptr, 0,
                 out->value + read, &got, &sw);
    const bool endOfFile = sw == 0x6282;
    if (rv != CKR_OK && !endOfFile) {
      out->length = read;
      return rv;
    }
    read += got;
    offset += got;
    if (elementCount) {
      const u32 total = CardTlvLength(out->value, read, elementCount);
      if (total == 0) {
        out->length = 0;
        return CKR_OK;
      }
      if (total < read) {
        out->length = total;
        return CKR_OK;
      }
    }
    if (endOfFile || got == 0) break;
  }
  out->length = read;
  return CKR_OK;
}

CK_RV CCardIasEcc::UpdateBinary(u32 offset, const u8* data, u32 length) {
  if (fileSize_ < offset + length) {
    TraceMessage("CardIASECC - Data too big (file size %u, buffer size %u)", fileSize_, length);
    return CKR_DEVICE_MEMORY_CARD;
  }
  u32 done = 0;
  const u32 part = writeChunk_ ? writeChunk_ : kChunkMax;
  while (done < length) {
    const u32 n = std::min(part, length - done);
    const u32 at = offset + done;
    CK_RV rv = Command(classByte_, kInsUpdateBinary, static_cast<u8>(at >> 8), static_cast<u8>(at), data + done, n,
                       nullptr, nullptr, nullptr);
    if (rv != CKR_OK) return rv;
    done += n;
  }
  return CKR_OK;
}

CK_RV CCardIasEcc::WriteFile(CardPath* path, const ByteString* data, PinRef* pin) {
  if (!path || !data || (data->length && !data->value)) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) {
    TraceMessage("CardIASECC - Failed to select file");
    return rv;
  }
  const bool secure = updateCondition_ & 0x40;
  if (secure) {
    rv = StartSecureMessaging();
    if (rv != CKR_OK) return rv;
    rv = SelectPath(path);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to select file");
      StopSecureMessaging();
      return rv;
    }
  }
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to verify pin");
  }
  if (rv == CKR_OK) {
    rv = UpdateBinary(path->reference & 0xFFFF, data->value, data->length);
    if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to write");
  }
  if (secure || (updateCondition_ & 0x40)) StopSecureMessaging();
  return rv;
}

u8 CCardIasEcc::AccessToSecurityCondition(u8 access) {
  if (cardType_ != kCardTypeIasEcc && cardType_ != kCardTypeIasEccGemalto) return 0xFF;
  for (const ConditionRow& row : kConditions) {
    if (row.access == access) return IsGemalto() ? row.gemalto : row.standard;
  }
  return 0xFF;
}

u8 CCardIasEcc::SecurityConditionToAccess(u8 condition) {
  for (const ConditionRow& row : kConditions) {
    if (row.access == 0xFF || row.access == 0x00) continue;
    if ((IsGemalto() ? row.gemalto : row.standard) == condition) return row.access;
  }
  return condition == 0x00 ? 0xFF : 0;
}

void CCardIasEcc::BuildAccessTemplate(u32 kind, const u8* access, u8* out, u32* position) {
  u8 kinds[5] = {};
  if (access) std::memcpy(kinds, access, sizeof kinds);
  u8 am;
  u8 sc[6];
  if (kind == 1) {
    am = 0x7B;
    const u8 efSc[6] = {0x00, 0xFF, 0xFF, 0xFF, AccessToSecurityCondition(kinds[1]),
                        AccessToSecurityCondition(kinds[0])};
    std::memcpy(sc, efSc, sizeof sc);
  } else {
    am = 0x7E;
    const u8 dfSc[6] = {AccessToSecurityCondition(kinds[4]), 0xFF, 0xFF, 0xFF, AccessToSecurityCondition(kinds[1]),
                        0xFF};
    std::memcpy(sc, dfSc, sizeof sc);
  }
  u32 at = *position;
  out[at++] = 0xA1;
  const u32 lengthAt = at++;
  for (u8 tag : {u8{0x8C}, u8{0x9C}}) {
    if (tag == 0x9C && !dualInterface_) break;
    out[at++] = tag;
    out[at++] = 0x07;
    out[at++] = am;
    std::memcpy(out + at, sc, sizeof sc);
    at += sizeof sc;
  }
  out[lengthAt] = static_cast<u8>(at - lengthAt - 1);
  *position = at;
}

CK_RV CCardIasEcc::FormatFileHeader(u32 kind, u16 fid, u32 size, const u8* access, const ByteString* name, u8* out,
                                    u32 capacity, u32* length) {
  if (!out || capacity < 64) {
    TraceMessage("CardIASECC - Need 64 bytes for header");
    return CKR_DEVICE_ERROR;
  }
  u32 at = 2;
  out[0] = 0x62;
  if (kind == 1) {
    const u8 head[] = {0x80, 0x02, static_cast<u8>(size >> 8), static_cast<u8>(size), 0x82, 0x01, 0x01,
                       0x83, 0x02, static_cast<u8>(fid >> 8), static_cast<u8>(fid), 0x88, 0x00};
    std::memcpy(out + at, head, sizeof head);
    at += sizeof head;
    BuildAccessTemplate(1, access, out, &at);
  } else if (kind == 2) {
    const u8 head[] = {0x82, 0x01, 0x38, 0x83, 0x02, static_cast<u8>(fid >> 8), static_cast<u8>(fid)};
    std::memcpy(out + at, head, sizeof head);
    at += sizeof head;
    const u32 n = name && name->value ? std::min<u32>(name->length, 16) : 0;
    out[at++] = 0x84;
    out[at++] = static_cast<u8>(n);
    if (n) std::memcpy(out + at, name->value, n);
    at += n;
    BuildAccessTemplate(2, access, out, &at);
    out[at++] = 0x8A;
    out[at++] = 0x01;
    out[at++] = 0x05;
  } else {
    return CKR_DEVICE_ERROR;
  }
  out[1] = static_cast<u8>(at - 2);
  *length = at;
  return CKR_OK;
}

CK_RV CCardIasEcc::CreateDirectory(u32, const ByteString* name, const u8* access, PinRef* pin, CardPath* path) {
  if (!path || !path->value || path->length < 2) {
    TraceMessage("CardIASECC - Bad file path");
    return CKR_DEVICE_ERROR;
  }
  const u16 fid = static_cast<u16>((path->value[path->length - 2] << 8) | path->value[path->length - 1]);
  if (path->length > 2) {
    CardPath parent{};
    CardPathSet(&parent, path->value, path->length - 2);
    CK_RV rv = SelectPath(&parent);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to select current directory");
      return rv;
    }
  }
  u8 header[64];
  u32 headerLength = 0;
  CK_RV rv = FormatFileHeader(2, fid, 0, access, name, header, sizeof header, &headerLength);
  if (rv != CKR_OK) {
    TraceMessage("CardIASECC - Failed to format header");
    return rv;
  }
  if (updateCondition_ & 0x40) {
    rv = StartSecureMessaging();
    if (rv != CKR_OK) return rv;
  }
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to verify pin");
      StopSecureMessaging();
      return rv;
    }
  }
  rv = Command(classByte_, kInsCreateFile, 0, 0, header, headerLength, nullptr, nullptr, nullptr, kCardTimeoutCreate);
  if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to create file header");
  StopSecureMessaging();
  if (rv == CKR_OBJECT_EXISTS_CARD) {
    TraceMessage("CardIASECC - Failed to create DF ignored, since existing");
    rv = CKR_OK;
  }
  return rv;
}

CK_RV CCardIasEcc::CreateFile(u32 size, const ByteString* data, const u8* access, PinRef* pin, CardPath* path) {
  if (!path || !path->value || path->length < 2) {
    TraceMessage("CardIASECC - Bad file path");
    return CKR_DEVICE_ERROR;
  }
  const u16 fid = static_cast<u16>((path->value[path->length - 2] << 8) | path->value[path->length - 1]);
  if (path->length > 2) {
    CardPath parent{};
    CardPathSet(&parent, path->value, path->length - 2);
    CK_RV rv = SelectPath(&parent);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to select current directory");
      return rv;
    }
  }
  if (size >= 0x10000) {
    TraceMessage("CardIASECC - Bad file size (only 64K allowed)");
    return CKR_FUNCTION_FAILED;
  }
  const bool secure = updateCondition_ & 0x40;
  CK_RV rv = CKR_OK;
  if (secure) {
    rv = StartSecureMessaging();
    if (rv != CKR_OK) return rv;
  }
  const u32 contentLength = data && data->value ? data->length : 0;
  if (size == 0) size = contentLength;
  if (size < contentLength || size >= 0x10000) {
    TraceMessage("CardIASECC - File too small (%u bytes needed)", contentLength);
    StopSecureMessaging();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::unique_ptr<u8[]> image(new (std::nothrow) u8[size ? size : 1]());
  if (!image) {
    TraceMessage("CardIASECC - Out of memory");
    StopSecureMessaging();
    return CKR_HOST_MEMORY;
  }
  if (contentLength) std::memcpy(image.get(), data->value, contentLength);
  u8 header[64];
  u32 headerLength = 0;
  rv = FormatFileHeader(1, fid, size, access, nullptr, header, sizeof header, &headerLength);
  if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to format header");
  if (rv == CKR_OK && pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to verify pin");
  }
  if (rv == CKR_OK) {
    rv = Command(classByte_, kInsCreateFile, 0, 0, header, headerLength, nullptr, nullptr, nullptr,
                 kCardTimeoutCreate);
    if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to create file header");
  }
  if (rv == CKR_OK) {
    fileSize_ = size;
    rv = UpdateBinary(0, image.get(), size);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to write file content");
      if (Command(classByte_, kInsDeleteFile, 0, 0, nullptr, 0, nullptr, nullptr, nullptr) != CKR_OK) {
        TraceMessage("CardIASECC - Failed to delete file");
      }
    }
  }
  SecureWipe(image.get(), size);
  StopSecureMessaging();
  return rv;
}

CK_RV CCardIasEcc::DeleteFileAt(CardPath* path) {
  if (SelectPath(path) != CKR_OK) {
    TraceMessage("CardIASECC - File not available, delete ignored");
    return CKR_OK;
  }
  CK_RV rv = Command(classByte_, kInsDeleteFile, 0, 0, nullptr, 0, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to delete file");
  return rv;
}

CK_RV CCardIasEcc::DeleteFile(const CardPath* path, PinRef* pin) {
  if (!path) return CKR_FUNCTION_FAILED;
  CK_RV rv = CKR_OK;
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to verify pin");
      return rv;
    }
  }
  if (updateCondition_ & 0x40) {
    rv = StartSecureMessaging();
    if (rv != CKR_OK) return rv;
  }
  if (path->length || GetKeyReference(path) == 0) {
    CardPath copy{};
    CardPathCopy(&copy, *path);
    rv = DeleteFileAt(&copy);
    if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to delete file");
  } else {
    rv = ResetKey(GetKeyReference(path), 0);
    if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to delete key");
  }
  StopSecureMessaging();
  return rv;
}

// ---- data objects ----

CK_RV CCardIasEcc::GetDataObject(const u8* request, u32 requestLength, u8* response, u32* responseLength) {
  if (!response || !responseLength) return CKR_FUNCTION_FAILED;
  const u32 capacity = *responseLength;
  // A protected answer comes whole, not in parts behind 61xx.
  u32 got = sm_.active ? capacity : std::min(capacity, kAnswer);
  u16 sw = 0;
  *responseLength = 0;
  CK_RV rv = Command(classByte_, kInsGetDataOdd, 0x3F, 0xFF, request, requestLength, response, &got, &sw);
  if (rv != CKR_OK) return rv;
  rv = FetchRemaining(&sw, response, &got, capacity);
  if (rv != CKR_OK) return rv;
  rv = MapStatusWord(sw);
  if (rv == CKR_OK) *responseLength = got;
  return rv;
}

CK_RV CCardIasEcc::PutData(const u8* data, u32 length) {
  if (!data && length) return CKR_FUNCTION_FAILED;
  const u32 part = writeChunk_ ? writeChunk_ : kChunkMax;
  u32 done = 0;
  do {
    const u32 n = std::min(part, length - done);
    const bool last = done + n >= length;
    CK_RV rv = Command(last ? 0x00 : kClaChain, kInsPutData, 0x3F, 0xFF, data + done, n, nullptr, nullptr, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to put key data");
      return rv;
    }
    done += n;
  } while (done < length);
  return CKR_OK;
}

u32 CCardIasEcc::EncodeTlv(u32 tag, const u8* value, u32 length, u8* out, u32 capacity) {
  if (!out || length >= 0xFFFF || (length && !value)) return 0;
  u8 header[7];
  u32 h = 0;
  if (tag > 0xFFFF) header[h++] = static_cast<u8>(tag >> 16);
  if (tag > 0xFF) header[h++] = static_cast<u8>(tag >> 8);
  header[h++] = static_cast<u8>(tag);
  if (length < 0x80) {
    header[h++] = static_cast<u8>(length);
  } else if (length < 0x100) {
    header[h++] = 0x81;
    header[h++] = static_cast<u8>(length);
  } else {
    header[h++] = 0x82;
    header[h++] = static_cast<u8>(length >> 8);
    header[h++] = static_cast<u8>(length);
  }
  if (h + length >= capacity) return 0;
  if (length) std::memmove(out + h, value, length);
  std::memcpy(out, header, h);
  return h + length;
}

u32 CCardIasEcc::DecodeTlv(u32 tag, const u8* data, u32 dataLength, u8* out, u32* length) {
  if (!data) return 0;
  const u32 tagBytes = TagByteCount(tag);
  if (dataLength < tagBytes) return 0;
  for (u32 i = 0; i < tagBytes; ++i) {
    if (data[i] != static_cast<u8>(tag >> (8 * (tagBytes - 1 - i)))) return 0;
  }
  u32 lengthBytes = 0;
  u32 value = 0;
  if (!ReadBerLength(data + tagBytes, dataLength - tagBytes, &lengthBytes, &value)) return 0;
  const u32 header = tagBytes + lengthBytes;
  if (!out) {
    if (length) *length = value;
    return header;
  }
  if (!length || value > *length || value > dataLength - header) return 0;
  std::memcpy(out, data + header, value);
  *length = value;
  return header + value;
}

// ---- keys ----

CK_RV CCardIasEcc::ReadPublicKey(CardPath* path, CardKeyPair* key) {
  if (!path || !key) return CKR_FUNCTION_FAILED;
  if (key->keyType == 0) {
    key->keyType = kCardKeyRsa;
    if (ReadPublicKey(path, key) == CKR_OK) return CKR_OK;
    key->keyType = kCardKeyEc;
    if (ReadPublicKey(path, key) == CKR_OK) return CKR_OK;
    key->keyType = 0;
    return CKR_FUNCTION_FAILED;
  }
  const u8 r = static_cast<u8>(GetKeyReference(path) & 0x7F);
  const u8 keyClass = key->keyType == kCardKeyEc ? 0xA2 : 0xA0;
  const u8 request[] = {0x4D, 0x09, 0x70, 0x07, 0xBF, keyClass, r, 0x03, 0x7F, 0x49, 0x80};
  std::unique_ptr<u8[]> answer(new (std::nothrow) u8[kIasEccSdoBuffer]);
  if (!answer) {
    TraceMessage("CardIASECC - Out of memory");
    return CKR_HOST_MEMORY;
  }
  u32 got = kIasEccSdoBuffer;
  CK_RV rv = GetDataObject(request, sizeof request, answer.get(), &got);
  if (rv != CKR_OK) return rv;
  const u8 tag[] = {0xBF, keyClass, r};
  return ParsePublicKey(tag, answer.get(), got, key);
}

CK_RV CCardIasEcc::ParsePublicKey(const u8* tag, const u8* response, u32 length, CardKeyPair* key) {
  if (!tag || !response || !key) return CKR_FUNCTION_FAILED;
  key->keyId = static_cast<u8>(tag[2] | 0x80);
  key->valid = 1;
  u32 value = 0;
  const u32 header = DecodeTlv(0x70, response, length, nullptr, &value);
  if (header == 0 || value > length - header) return CKR_FUNCTION_FAILED;
  const u8* sdo = response + header;
  const u32 sdoLength = value;
  const u32 sdoTag = (u32{tag[0]} << 16) | (u32{tag[1]} << 8) | tag[2];
  u32 inner = 0;
  const u32 sdoHeader = DecodeTlv(sdoTag, sdo, sdoLength, nullptr, &inner);
  if (sdoHeader == 0 || inner > sdoLength - sdoHeader) return CKR_FUNCTION_FAILED;
  if (tag[1] == 0xA0) return ParseRsaPublicKey(sdo + sdoHeader, inner, key);
  if (tag[1] == 0xA2) return ParseEcPublicKey(sdo + sdoHeader, inner, key);
  return CKR_FUNCTION_FAILED;
}

CK_RV CCardIasEcc::ParseRsaPublicKey(const u8* data, u32 length, CardKeyPair* key) {
  u32 body = 0;
  const u32 header = DecodeTlv(0x7F49, data, length, nullptr, &body);
  if (header == 0 || body > length - header) return CKR_FUNCTION_FAILED;
  const u8* p = data + header;
  bool haveModulus = false;
  bool haveExponent = false;
  u32 at = 0;
  while (at + 2 <= body) {
    const u8 t = p[at];
    u32 h = 0;
    u32 n = 0;
    if (!ReadBerLength(p + at + 1, body - at - 1, &h, &n) || n > body - at - 1 - h) return CKR_FUNCTION_FAILED;
    const u8* v = p + at + 1 + h;
    if (t == 0x81 || t == 0x82) {
      // A leading zero byte keeps a modulus positive; the record takes 512.
      while (n > kKeyValueLarge && v[0] == 0) {
        ++v;
        --n;
      }
      if (n == 0 || n > kKeyValueLarge) return CKR_FUNCTION_FAILED;
      CardKeyValue512& target = t == 0x81 ? key->modulus : key->publicExponent;
      std::memcpy(target.value, v, n);
      target.length = n;
      (t == 0x81 ? haveModulus : haveExponent) = true;
    }
    at += 1 + h + n;
  }
  if (!haveModulus || !haveExponent) return CKR_FUNCTION_FAILED;
  key->keyType = kCardKeyRsa;
  key->modulusBits = key->modulus.length * 8;
  return CKR_OK;
}

CK_RV CCardIasEcc::ParseEcPublicKey(const u8* data, u32 length, CardKeyPair* key) {
  u32 body = 0;
  const u32 header = DecodeTlv(0x7F49, data, length, nullptr, &body);
  if (header == 0 || body > length - header) return CKR_FUNCTION_FAILED;
  const u8* p = data + header;
  bool curve = false;
  u32 coordinate = 0;
  u32 at = 0;
  while (at + 2 <= body) {
    const u8 t = p[at];
    u32 h = 0;
    u32 n = 0;
    if (!ReadBerLength(p + at + 1, body - at - 1, &h, &n) || n > body - at - 1 - h) return CKR_FUNCTION_FAILED;
    const u8* v = p + at + 1 + h;
    const u32 total = 1 + h + n;
    u32 bits = 0;
    if (t == 0x06 && total < 32 && total <= kEcCurveSize && EccGetCurveBitsByOid(p + at, total, &bits)) {
      std::memcpy(key->curve, p + at, total);
      key->curveLength = total;
      key->keyType = kCardKeyEc;
      key->modulusBits = bits;
      coordinate = (bits + 7) / 8;
      key->coordinateLength = coordinate;
      curve = true;
    } else if (t == 0x86 && coordinate && h <= 2 && n == 2 * coordinate + 1 && v[0] == 0x04 &&
               coordinate <= kEcCoordinateSize) {
      std::memcpy(key->x, v + 1, coordinate);
      std::memcpy(key->y, v + 1 + coordinate, coordinate);
    }
    at += total;
  }
  return curve ? CKR_OK : CKR_FUNCTION_FAILED;
}

u8 CCardIasEcc::ParseKeyAccessRule(const u8* rule, u32 length, u8* usage) {
  if (usage) *usage = 0;
  if (!rule || length < 4 || rule[0] != 0x8C || u32{rule[1]} + 2 != length) return 0;
  const u8 am = rule[2];
  u8 access = 0;
  bool found = false;
  u8 mask = 0;
  u32 above = 0;
  for (u8 bit : {u8{0x40}, u8{0x20}, u8{0x10}}) {
    if (!(am & bit)) continue;
    const u32 position = 3 + above++;
    if (position >= length) break;
    const u8 sc = rule[position];
    if (sc == 0xFF) continue;
    const u8 kind = SecurityConditionToAccess(sc);
    // The first usable condition decides; an unknown one (kind 0) too.
    if (!found) {
      access = kind;
      found = true;
    }
    if (kind == access) mask |= bit;
  }
  if (usage) *usage = mask;
  return access;
}

CK_RV CCardIasEcc::GetKeyInfo(u8 reference, u8* access, u32* bits, u8* usage) {
  const u8 r = static_cast<u8>(reference & 0x7F);
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  CK_RV rv;
  bool layout;
  if (IsGemalto()) {
    const u8 request[] = {0x4D, 0x06, 0x70, 0x04, 0xBF, 0x90, r, 0x80};
    rv = GetDataObject(request, sizeof request, answer, &got);
    layout = rv == CKR_OK && got > 18 && answer[0] == 0x70 && answer[2] == 0xBF && answer[3] == 0x90 &&
             answer[4] == r && answer[6] == 0xA0 && answer[8] == 0x9E && answer[11] == 0x80 && answer[12] == 0x02 &&
             answer[15] == 0xA1 && answer[17] == 0x8C && answer[18] >= 5;
  } else {
    const u8 request[] = {0x4D, 0x08, 0x70, 0x06, 0xBF, 0x90, r, 0x02, 0xA0, 0x80};
    rv = GetDataObject(request, sizeof request, answer, &got);
    layout = rv == CKR_OK && got > 18 && answer[0] == 0x70 && answer[2] == 0xBF && answer[3] == 0x90 &&
             answer[4] == r && answer[6] == 0xA0 && answer[11] == 0x80 && answer[12] == 0x02 && answer[15] == 0xA1 &&
             answer[16] == 0x09 && answer[17] == 0x8C && answer[18] >= 5;
  }
  if (!layout || 19u + answer[18] > got) return CKR_FUNCTION_FAILED;
  const u32 size = ((u32{answer[13]} << 8) | answer[14]) * 8;
  u8 mask = 0;
  const u8 kind = ParseKeyAccessRule(answer + 17, 2u + answer[18], &mask);
  if (access) *access = kind;
  if (bits) *bits = size;
  if (usage) *usage = mask;
  return kind && size && mask ? CKR_OK : CKR_FUNCTION_FAILED;
}
