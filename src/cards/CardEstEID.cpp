#include "cards/CardEstEID.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "cards/CardTlv.h"
#include "core/Memory.h"
#include "core/Trace.h"

namespace {

constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsMse = 0x22;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsPso = 0x2A;
constexpr u8 kInsResetRetryCounter = 0x2C;
constexpr u8 kInsInternalAuthenticate = 0x88;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsReadBinary = 0xB0;
constexpr u8 kInsReadRecord = 0xB2;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsGetData = 0xCA;
constexpr u32 kAnswer = 256;
constexpr u32 kFciLength = 39;
constexpr u32 kMechanismRoom = 5;
constexpr u8 kLastRecordNumber = 0xFE;
constexpr CK_RV kArgumentsBad = 0x07;

const char kVendor[] = "Tr\xC3\xBC" "b Baltic AS";

const AtrRecord kEstEidAtrTable[] = {
    {"3BFE9400FF80B1FA451F034573744549442076657220312E3043", kVendor, "EstEID", 1, 0, 0},
    {"3B6E00FF4573744549442076657220312E30", kVendor, "EstEID", 1, 0, 0},
    {"3BDE18FFC080B1FE451F034573744549442076657220312E302B", kVendor, "EstEID", 1, 0, 0},
    {"3B5E11FF4573744549442076657220312E30", kVendor, "EstEID", 1, 0, 0},
    {"3B6E00004573744549442076657220312E30", kVendor, "EstEID", 1, 1, 0},
    {"3BFE9400FF80B1FA451F034573744549442076657220312E3043", kVendor, "EstEID", 1, 1, 0},
    {"3BFE1800008031FE454573744549442076657220312E30A8", kVendor, "EstEID", 3, 0, 0},
    {"3BFE1800008031FE45803180664090A4162A00830F9000EF", kVendor, "EstEID", 3, 0, 0},
    {"3BFE1800008031FE454573744549442076657220312E30A8", kVendor, "EstEID", 3, 5, 0},
    {"3BFA1800008031FE45FE654944202F20504B4903", kVendor, "EstEID", 3, 5, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

const u8 kAid16[] = {0xD2, 0x33, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const u8 kAidVersion10[] = {0xF0, 'E', 's', 't', 'E', 'I', 'D', ' ', 'v', 'e', 'r', ' ', '1', '.', '0'};
const u8 kAidV35[] = {0xD2, 0x33, 0x00, 0x00, 0x00, 'E', 's', 't', 'E', 'I', 'D', ' ', 'v', '3', '5'};

const u8 kPinCounterFile[] = {0x3F, 0x00, 0x00, 0x16};

// The card's remaining tries in a PIN counter record.
bool RecordTries(const u8* record, u32 length, u32* tries) {
  if (length < 6 || record[3] != 0x90 || record[4] != 0x01) return false;
  *tries = record[5];
  return true;
}

}  // namespace

CK_RV EstEidGetAtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kEstEidAtrTable, text, length, withNames);
}

CCard* EstEidCreateForAtr(CReader* reader, const u8* atr, u32 length) {
  return new (std::nothrow) CCardEstEID(reader, atr, length);
}

CCard* EstEidCreateByName(const char* name, CReader* reader, const u8* atr, u32 length) {
  if (!CardMatchName(name, "EstEID", nullptr)) return nullptr;
  return new (std::nothrow) CCardEstEID(reader, atr, length);
}

CCardEstEID::CCardEstEID(CReader* reader, const u8* atr, u32 length) : CCard(reader) {
  cardType_ = kCardTypeEstEid;
  classByte_ = 0x00;
  if (atr && length) ApplyAtrRecord(kEstEidAtrTable, atr, length, 0);
  DetectVersion(atr, length);
}

CK_RV CCardEstEID::MapStatusWordTable(u16 sw) {
  switch (sw) {
    case 0x9000:
      return CKR_OK;
    case 0x63C0:
    case 0x6983:
    case 0x6984:
    case 0x9840:
    case 0x9880:
      return CKR_PIN_LOCKED_CARD;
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
  switch (sw >> 8) {
    case 0x61:
    case 0x9F:
      return CKR_OK;
    case 0x63:
      return CKR_PIN_INCORRECT_CARD;
    default:
      return CKR_DEVICE_ERROR;
  }
}

CK_RV CCardEstEID::MapStatusWord(u16 sw) { return MapStatusWordTable(sw); }

CK_RV CCardEstEID::Command(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response, u32* responseLength,
                           u16* sw, u32 timeoutMs) {
  u16 status = 0;
  CK_RV rv = SendCommand(0x00, ins, p1, p2, data, length, response, responseLength, &status, timeoutMs);
  if (sw) *sw = status;
  if (rv != CKR_OK) return rv;
  return MapStatusWord(status);
}

CK_RV CCardEstEID::FetchRest(u16 sw, u8* buffer, u32 capacity, u32* got, u32 timeoutMs) {
  if ((sw >> 8) != 0x61) return CKR_OK;
  const u32 announced = (sw & 0xFF) ? (sw & 0xFF) : 256;
  if (*got >= capacity) return CKR_BUFFER_TOO_SMALL;
  u32 more = std::min(announced, capacity - *got);
  CK_RV rv = Command(kInsGetResponse, 0x00, 0x00, nullptr, 0, buffer + *got, &more, nullptr, timeoutMs);
  if (rv != CKR_OK) return rv;
  *got += more;
  return CKR_OK;
}

void CCardEstEID::DetectVersion(const u8* atr, u32 length) {
  u32 row = 0;
  const bool matched = atr && length && FindAtrRecord(kEstEidAtrTable, atr, length, &row, 0);
  u32 format = 0;
  if (!matched || row == 8 || row == 9) {
    SetApplicationId(kAidV35, sizeof kAidV35);
    format = 3;
  } else if (row == 6 || row == 7) {
    SetApplicationId(kAidVersion10, sizeof kAidVersion10);
    format = 2;
  } else if (row == 4 || row == 5) {
    SetApplicationId(kAid16, sizeof kAid16);
    format = 2;
  } else {
    SetApplicationId(kAid16, sizeof kAid16);
  }
  if (!format || !reader_) return;
  if (SelectApplication(nullptr, 0, nullptr) != CKR_OK) return;
  u8 version[3] = {};
  u32 got = format;
  if (Command(kInsGetData, 0x01, 0x00, nullptr, 0, version, &got, nullptr) != CKR_OK || got < format) return;
  versionMajor_ = version[0] % 10;
  versionMinor_ = static_cast<u8>((version[1] % 10) * 10 + (format == 3 ? version[2] % 10 : 0));
}

CK_RV CCardEstEID::GetMechanismList(u32* mechanisms, u32* count) {
  if (!count) return CKR_FUNCTION_FAILED;
  if (!mechanisms) {
    *count = kMechanismRoom;
    return CKR_OK;
  }
  if (*count < kMechanismRoom) {
    *count = kMechanismRoom;
    return CKR_BUFFER_TOO_SMALL;
  }
  mechanisms[0] = 0x0000;
  mechanisms[1] = 0x0001;
  *count = 2;
  return CKR_OK;
}

CK_RV CCardEstEID::GetMechanismInfo(u32 mechanism, MechanismInfo* info) {
  MechanismInfo found{};
  switch (mechanism) {
    case 0x0000:
      found = {1024, 2048, 0x10001};
      break;
    case 0x0001:
      found = {1024, 2048, 0x67B01};
      break;
    case 0x1040:
      found = {256, 256, 0x10001};
      break;
    case 0x1041:
      found = {256, 256, 0x2801};
      break;
    case 0x1050:
      found = {256, 256, 0x80001};
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  if (info) *info = found;
  return CKR_OK;
}

CK_RV CCardEstEID::GetSerialNumber(char*, u32*) { return CKR_FUNCTION_FAILED; }

CK_RV CCardEstEID::SelectApplication(const u8* aid, u32 length, PinRef*) {
  if (aid && length) SetApplicationId(aid, length);
  if (!applicationId_.GetLength()) return CKR_OK;
  if (versionMajor_ == 1) {
    u8 fci[kFciLength];
    u32 got = sizeof fci;
    return Command(kInsSelect, 0x04, 0x00, applicationId_.GetData(), applicationId_.GetLength(), fci, &got,
                   nullptr);
  }
  return Command(kInsSelect, 0x04, 0x00, applicationId_.GetData(), applicationId_.GetLength(), nullptr, nullptr,
                 nullptr);
}

CK_RV CCardEstEID::SelectMasterFile() { return Command(kInsSelect, 0x00, 0x0C, nullptr, 0, nullptr, nullptr, nullptr); }

CK_RV CCardEstEID::SelectPath(CardPath* path) {
  if (!path || (path->length && !path->value)) return CKR_FUNCTION_FAILED;
  const u8* bytes = path->value;
  u32 length = path->length;
  if (length < 3 || bytes[0] != 0x3F || bytes[1] != 0x00) {
    SelectApplication(nullptr, 0, nullptr);
  } else {
    if (versionMajor_ == 1) SelectMasterFile();
    bytes += 2;
    length -= 2;
  }
  if (length % 2) return kArgumentsBad;
  fileSize_ = 0;
  recordFile_ = 0;
  recordCount_ = 0;
  u8 answer[kAnswer];
  u32 got = 0;
  u16 sw = 0;
  for (u32 at = 0; at < length; at += 2) {
    const bool last = at + 2 == length;
    got = last ? sizeof answer : 0;
    CK_RV rv = Command(kInsSelect, last ? 0x02 : 0x01, last ? 0x04 : 0x0C, bytes + at, 2, last ? answer : nullptr,
                       last ? &got : nullptr, &sw);
    if (rv != CKR_OK) return rv;
  }
  if (!length) return CKR_OK;
  if (got == 0 && ((sw >> 8) == 0x61 || (sw >> 8) == 0x9F)) {
    got = (sw & 0xFF) ? (sw & 0xFF) : 256;
    CK_RV rv = Command(kInsGetResponse, 0x00, 0x00, nullptr, 0, answer, &got, nullptr);
    if (rv != CKR_OK) return rv;
  }
  if (got > 12 && answer[9] == 0x85 && answer[10] == 0x02) {
    fileSize_ = (u32{answer[11]} << 8) | answer[12];
  } else if (got > 8 && answer[2] == 0x82 && answer[3] == 0x05) {
    recordFile_ = 1;
    recordCount_ = answer[8];
  }
  return CKR_OK;
}

CK_RV CCardEstEID::ReadFile(CardPath* path, ByteString* out, PinRef*, u32 count) {
  if (!path || !out || (out->length && !out->value)) return CKR_FUNCTION_FAILED;
  const u32 capacity = out->length;
  out->length = 0;
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) return rv;
  out->length = capacity;
  if (recordFile_) return ReadRecords(path->reference, out, count);
  return ReadBinary(path->reference, out, count);
}

CK_RV CCardEstEID::ReadBinary(u32 offset, ByteString* out, u32 elementCount) {
  if (!out || (out->length && !out->value)) return CKR_FUNCTION_FAILED;
  const u32 capacity = out->length;
  out->length = 0;
  if (offset >= fileSize_) return CKR_OK;
  const u32 amount = std::min(fileSize_ - offset, capacity);
  u32 read = 0;
  while (read < amount) {
    const u32 at = offset + read;
    u32 got = std::min(readChunk_, amount - read);
    u16 sw = 0;
    CK_RV rv = Command(kInsReadBinary, static_cast<u8>(at >> 8), static_cast<u8>(at), nullptr, 0, out->value + read,
                       &got, &sw);
    if (rv == CKR_OK) rv = FetchRest(sw, out->value + read, amount - read, &got);
    if (rv != CKR_OK) {
      out->length = read;
      return rv;
    }
    // A card that answers without data would never finish the file.
    if (got == 0) {
      out->length = read;
      return CKR_DEVICE_ERROR;
    }
    read += got;
    if (elementCount && CardTlvReadComplete(out->value, &read, elementCount)) break;
  }
  out->length = read;
  return CKR_OK;
}

CK_RV CCardEstEID::ReadRecords(u32 index, ByteString* out, u32 count) {
  if (!out || (out->length && !out->value)) return CKR_FUNCTION_FAILED;
  const u32 capacity = out->length;
  out->length = 0;
  if (count == 0) count = recordCount_;
  u32 used = 0;
  u32 written = 0;
  for (u32 i = 0; i < count; ++i) {
    const u32 number = index + 1 + i;
    if (number > kLastRecordNumber) break;
    u8 record[kAnswer];
    u32 got = sizeof record;
    u16 sw = 0;
    CK_RV rv = Command(kInsReadRecord, static_cast<u8>(number), 0x04, nullptr, 0, record, &got, &sw);
    if (rv == CKR_OK) rv = FetchRest(sw, record, sizeof record, &got);
    if (rv != CKR_OK || got == 0) {
      SecureWipe(record, sizeof record);
      if (written) break;
      // A first record that comes back empty is no record at all.
      return rv != CKR_OK ? rv : CKR_DEVICE_ERROR;
    }
    const bool tagged = count != 1 && got < 128;
    const u32 needed = got + (tagged ? 2 : 0);
    if (used + got + 2 > capacity || used + needed > capacity || (tagged && written >= 0x7F)) {
      SecureWipe(record, got);
      continue;
    }
    ++written;
    if (tagged) {
      out->value[used++] = static_cast<u8>(0x80 + written);
      out->value[used++] = static_cast<u8>(got);
    }
    std::memcpy(out->value + used, record, got);
    used += got;
    SecureWipe(record, got);
  }
  out->length = used;
  return CKR_OK;
}

CK_RV CCardEstEID::ReadRecord(u32 record, u8* buffer, u32* length, u32 count) {
  if (record == 0 || record > kLastRecordNumber || !length || (*length && !buffer)) return kArgumentsBad;
  ByteString out{*length, buffer};
  CK_RV rv = ReadRecords(record - 1, &out, count);
  *length = out.length;
  return rv;
}

u32 CCardEstEID::GetPinTries(const PinRef* pin, bool queryCard) {
  if (!pin) return kPinTriesUnknown;
  if (queryCard) {
    CardPath path{};
    CardPathSet(&path, kPinCounterFile, sizeof kPinCounterFile);
    path.reference = pin->kind == kPinKindUser ? 0 : 1;
    u8 record[kAnswer];
    ByteString out{sizeof record, record};
    u32 tries = 0;
    if (ReadFile(&path, &out, nullptr, 1) == CKR_OK && RecordTries(record, out.length, &tries)) {
      SetPinTries(pin, tries);
    }
  }
  return CCard::GetPinTries(pin, false);
}

CK_RV CCardEstEID::VerifyPin(PinRef* pin) {
  SecretScope secret(this);
  if (!pin) return CKR_FUNCTION_FAILED;
  if (pin->kind == kPinKindNone) return CKR_OK;
  if (pin->length > kPinValueSize) return kArgumentsBad;
  u16 sw = 0;
  CK_RV rv = Command(kInsVerify, 0x00, pin->reference, pin->value, pin->length, nullptr, nullptr, &sw);
  if ((sw & 0xFFF0) == 0x63C0) {
    SetPinTries(pin, sw & 0x0F);
  } else if (sw == 0x9000) {
    SetPinTries(pin, 3);
  }
  return rv;
}

CK_RV CCardEstEID::ChangePin(PinRef* oldPin, PinRef* newPin) {
  SecretScope secret(this);
  if (!oldPin || !newPin) return CKR_FUNCTION_FAILED;
  if (oldPin->kind == kPinKindNone) return CKR_OK;
  if (oldPin->length > kPinValueSize || newPin->length > kPinValueSize) return kArgumentsBad;
  u8 joined[2 * kPinValueSize];
  std::memcpy(joined, oldPin->value, oldPin->length);
  std::memcpy(joined + oldPin->length, newPin->value, newPin->length);
  u16 sw = 0;
  CK_RV rv = Command(kInsChangeReference, 0x00, oldPin->reference, joined, oldPin->length + newPin->length, nullptr,
                     nullptr, &sw);
  SecureWipe(joined, sizeof joined);
  if ((sw & 0xFFF0) == 0x63C0) {
    SetPinTries(oldPin, sw & 0x0F);
  } else if (sw == 0x9000) {
    SetPinTries(oldPin, 3);
  }
  return rv;
}

CK_RV CCardEstEID::UnblockPin(PinRef* unblock, PinRef* newPin) {
  SecretScope secret(this);
  if (!unblock || !newPin) return CKR_FUNCTION_FAILED;
  if (unblock->kind == kPinKindNone) return CKR_OK;
  if (unblock->length > kPinValueSize || newPin->length > kPinValueSize) return kArgumentsBad;
  u8 joined[2 * kPinValueSize];
  std::memcpy(joined, unblock->value, unblock->length);
  std::memcpy(joined + unblock->length, newPin->value, newPin->length);
  u16 sw = 0;
  CK_RV rv = SendCommand(0x00, kInsResetRetryCounter, 0x00, newPin->reference, joined,
                         unblock->length + newPin->length, nullptr, nullptr, &sw);
  SecureWipe(joined, sizeof joined);
  if (rv != CKR_OK) return rv;
  if (sw == 0x6985) {
    TraceMessage("CardEstEID - PIN not locked (must be locked before unlock)");
    return CKR_FUNCTION_FAILED;
  }
  if (sw == 0x9000) SetPinTries(newPin, 3);
  return MapStatusWord(sw);
}

CK_RV CCardEstEID::SelectKeyDirectory(const CardPath* key) {
  if (versionMajor_ == 1) SelectMasterFile();
  CK_RV rv = kArgumentsBad;
  if (key->value && key->length >= 4) rv = Command(kInsSelect, 0x01, 0x0C, key->value + 2, 2, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) TraceMessage("CardEstEID - Failed to select key directory");
  return rv;
}

CK_RV CCardEstEID::SecurityOperation(u8 ins, u8 p1, u8 p2, const u8* data, u32 length, ByteString* output,
                                     const char* fetchFailure) {
  const u32 capacity = output->length;
  u32 got = capacity;
  u16 sw = 0;
  CK_RV rv = Command(ins, p1, p2, data, length, output->value, &got, &sw, kCardTimeoutKeyOperation);
  if (rv != CKR_OK) {
    output->length = 0;
    TraceMessage("CardEstEID - Failed to perform security operation");
    return rv;
  }
  rv = FetchRest(sw, output->value, capacity, &got);
  if (rv != CKR_OK) {
    output->length = 0;
    TraceMessage("%s", fetchFailure);
    return rv;
  }
  output->length = got;
  return CKR_OK;
}

CK_RV CCardEstEID::Sign(u32, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) {
  if (!key || !input || !output || (input->length && !input->value) || (output->length && !output->value)) {
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = SelectKeyDirectory(key);
  if (rv != CKR_OK) return rv;
  rv = Command(kInsMse, 0xF3, 0x01, nullptr, 0, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardEstEID - Failed to set security enviroment");
    return rv;
  }
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardEstEID - Failed to verify pin");
      return rv;
    }
  }
  if (pin && pin->kind == kPinKindUser) {
    return SecurityOperation(kInsInternalAuthenticate, 0x00, 0x00, input->value, input->length, output,
                             "CardEstEID - Failed to get signature");
  }
  return SecurityOperation(kInsPso, 0x9E, 0x9A, input->value, input->length, output,
                           "CardEstEID - Failed to get signature");
}

CK_RV CCardEstEID::Decrypt(u32, const void*, CardPath* key, PinRef* pin, const ByteString* input,
                           ByteString* output) {
  SecretScope secret(this);
  if (!key || !input || !output || (input->length && !input->value) || (output->length && !output->value)) {
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = SelectKeyDirectory(key);
  if (rv != CKR_OK) return rv;
  rv = Command(kInsMse, 0xF3, 0x06, nullptr, 0, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardEstEID - Failed to set security enviroment");
    return rv;
  }
  const u8 empty[] = {0x83, 0x00};
  rv = Command(kInsMse, 0x41, 0xA4, empty, sizeof empty, nullptr, nullptr, nullptr);
  if (rv == CKR_OK) rv = Command(kInsMse, 0x41, 0xB6, empty, sizeof empty, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardEstEID - Failed to remove old security enviroment key");
    return rv;
  }
  const u8 reference[] = {0x83, 0x03, 0x80, static_cast<u8>(key->reference >> 8), static_cast<u8>(key->reference)};
  rv = Command(kInsMse, 0x41, 0xB8, reference, sizeof reference, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardEstEID - Failed to set new security enviroment key");
    return rv;
  }
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardEstEID - Failed to verify pin");
      return rv;
    }
  }
  std::vector<u8> data(size_t{input->length} + 1, 0x00);
  if (input->length) std::memcpy(data.data() + 1, input->value, input->length);
  return SecurityOperation(kInsPso, 0x80, 0x86, data.data(), static_cast<u32>(data.size()), output,
                           "CardEstEID - Failed to get decrypted data");
}
