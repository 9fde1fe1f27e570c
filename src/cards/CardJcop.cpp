#include "cards/CardJcop.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "cards/CardSettings.h"
#include "cards/CardTlv.h"
#include "cards/Reader.h"
#include "core/Memory.h"
#include "core/Trace.h"

namespace {

constexpr u8 kInsVerify = 0x20;
constexpr u8 kInsMse = 0x22;
constexpr u8 kInsChangeReference = 0x24;
constexpr u8 kInsPso = 0x2A;
constexpr u8 kInsResetRetryCounter = 0x2C;
constexpr u8 kInsReadKey = 0x3A;
constexpr u8 kInsGenerate = 0x46;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsGetData = 0xCA;
constexpr u8 kInsUpdateBinary = 0xD6;
constexpr u8 kInsPutKey = 0xD8;
constexpr u8 kKeyFileDescriptor = 0x11;
constexpr u32 kAnswer = 256;
constexpr u32 kRsaPkcs = 1;
constexpr u32 kRsaX509 = 3;
constexpr u32 kMaxRsaBytes = 256;
// A 256-byte value with its two-byte header and room for the status.
constexpr u32 kKeyFileValueMax = 514;
// Answers of no data before a read gives up.
constexpr u32 kEmptyReadsMax = 3;
constexpr CK_RV kPinLengthRange = 0xA1;

const AtrRecord kJcopAtrTable[] = {
    {"3BDF18FF8131FE458059018048494443373030----------", "IBM", "JCOP", 2, 31, 0},
    {"3BF81300008131FE454A434F5076------B7", "IBM", "JCOP", 2, 31, 0},
    {"3BE800008131FE450073C8400000900088", "IBM", "JCOP", 2, 31, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

struct WipedBuffer {
  explicit WipedBuffer(u32 n) : bytes(new (std::nothrow) u8[n]), size(n) {}
  ~WipedBuffer() {
    if (bytes) {
      SecureWipe(bytes, size);
      delete[] bytes;
    }
  }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  u8* bytes;
  u32 size;
};

}  // namespace

CK_RV JcopGetAtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kJcopAtrTable, text, length, withNames);
}

CCard* JcopCreateForAtr(CReader* reader, const u8* atr, u32 length) {
  return new (std::nothrow) CCardJcop(reader, atr, length);
}

CCard* JcopCreateByName(const char* name, CReader* reader, const u8* atr, u32 length) {
  if (!CardMatchName(name, "JCOP", nullptr)) return nullptr;
  return new (std::nothrow) CCardJcop(reader, atr, length);
}

CCardJcop::CCardJcop(CReader* reader, const u8* atr, u32 length) : CCard(reader) {
  cardType_ = kCardTypeJcop;
  classByte_ = 0x00;
  const u32 most = reader && reader->GetMaxTransfer() ? reader->GetMaxTransfer() : 255;
  readChunk_ = static_cast<u8>(std::min<u32>(most, 255));
  writeChunk_ = readChunk_;
  if (atr && length) {
    ApplyAtrRecord(kJcopAtrTable, atr, length, 0);
    ParseAtrVersion(atr, length);
  }
}

void CCardJcop::ParseAtrVersion(const u8* atr, u32 length) {
  if (!atr || length < 4) return;
  for (u32 i = 0; i + 4 <= length; ++i) {
    if (std::memcmp(atr + i, "JCOP", 4) != 0) continue;
    // The letter needs its three digits before the ATR's end.
    for (u32 v = i + 4; v + 3 < length; ++v) {
      if (atr[v] != 'V' && atr[v] != 'v') continue;
      const u8* d = atr + v + 1;
      if (d[0] >= '0' && d[0] <= '9' && d[1] >= '0' && d[1] <= '9' && d[2] >= '0' && d[2] <= '9') {
        versionMajor_ = static_cast<u8>(d[0] - '0');
        versionMinor_ = static_cast<u8>(10 * (d[1] - '0') + (d[2] - '0'));
      }
      return;
    }
    return;
  }
}

CK_RV CCardJcop::MapStatusWordTable(u16 sw) {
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
  switch (sw >> 8) {
    case 0x61:
      return CKR_OK;
    case 0x63:
      return CKR_PIN_INCORRECT_CARD;
    default:
      return CKR_DEVICE_ERROR;
  }
}

CK_RV CCardJcop::MapStatusWord(u16 sw) { return MapStatusWordTable(sw); }

CK_RV CCardJcop::Command(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                         u32* responseLength, u16* sw, u32 timeoutMs) {
  u16 status = 0;
  CK_RV rv = SendCommand(cla, ins, p1, p2, data, length, response, responseLength, &status, timeoutMs);
  if (sw) *sw = status;
  if (rv != CKR_OK) return rv;
  return MapStatusWord(status);
}

CK_RV CCardJcop::GetMechanismList(u32* mechanisms, u32* count) {
  if (!count) return CKR_FUNCTION_FAILED;
  const bool blockRaw = CardGetSettings().blockRawAlgorithm;
  if (!mechanisms) {
    *count = 2;
    return CKR_OK;
  }
  if (*count < 2) {
    *count = 2;
    return CKR_BUFFER_TOO_SMALL;
  }
  u32 n = 0;
  if (!blockRaw) mechanisms[n++] = kRsaX509;
  mechanisms[n++] = kRsaPkcs;
  *count = n;
  return CKR_OK;
}

CK_RV CCardJcop::GetMechanismInfo(u32 mechanism, MechanismInfo* info) {
  if (mechanism != kRsaPkcs && mechanism != kRsaX509) return CKR_MECHANISM_INVALID;
  if (info) *info = {1024, 2048, 0x67B01};
  return CKR_OK;
}

CK_RV CCardJcop::GetKeyObjectSize(u32 bits, u32* first, u32* second) {
  if (first) *first = bits;
  if (second) *second = bits;
  return CKR_OK;
}

CK_RV CCardJcop::SelectApplication(const u8* aid, u32 length, PinRef*) {
  if (aid && length) SetApplicationId(aid, length);
  if (!applicationId_.GetLength()) return CKR_OK;
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  return Command(classByte_, kInsSelect, 0x04, 0x00, applicationId_.GetData(), applicationId_.GetLength(), answer,
                 &got, nullptr);
}

CK_RV CCardJcop::SelectPath(CardPath* path) {
  if (!path || (path->length && !path->value)) return CKR_FUNCTION_FAILED;
  const u8* bytes = path->value;
  u32 length = path->length;
  u8 p1 = 0x08;
  if (length > 2 && bytes[0] == 0x3F && bytes[1] == 0x00) {
    bytes += 2;
    length -= 2;
  } else if (length > 2 && bytes[0] == 0x3F && bytes[1] == 0xFF) {
    bytes += 2;
    length -= 2;
    p1 = 0x02;
  } else if (length == 2) {
    if (!(bytes[0] == 0x3F && bytes[1] == 0x00)) SelectApplication(nullptr, 0, nullptr);
    p1 = 0x00;
  }
  u8 answer[kAnswer];
  u32 got = sizeof answer;
  u16 sw = 0;
  CK_RV rv = SendCommand(classByte_, kInsSelect, p1, 0x00, length ? bytes : nullptr, length, answer, &got, &sw);
  if (rv != CKR_OK) return rv;
  if (sw == 0x6A86 && applicationId_.GetLength()) {
    SelectApplication(nullptr, 0, nullptr);
    got = sizeof answer;
    rv = SendCommand(classByte_, kInsSelect, p1, 0x00, length ? bytes : nullptr, length, answer, &got, &sw);
    if (rv != CKR_OK) return rv;
  }
  rv = MapStatusWord(sw);
  if (rv != CKR_OK) return rv;
  if (got == 0 && (sw >> 8) == 0x61) {
    got = (sw & 0xFF) ? (sw & 0xFF) : 256;
    rv = Command(classByte_, kInsGetResponse, 0x00, 0x00, nullptr, 0, answer, &got, nullptr);
    if (rv != CKR_OK) return rv;
  }
  selectedSize_ = 0;
  selectedDescriptor_ = 0;
  if (got > 5 && answer[2] == 0x81 && answer[3] == 0x02) selectedSize_ = 256u * answer[4] + answer[5];
  if (got > 8 && answer[6] == 0x82 && answer[7] == 0x01) selectedDescriptor_ = answer[8];
  return CKR_OK;
}

bool CCardJcop::IsKeyFile(const CardPath* path) const {
  return path && path->length >= 2 && selectedDescriptor_ == kKeyFileDescriptor;
}

CK_RV CCardJcop::IsSelectedObject(const CardPath* path, u32 reference, bool* selected) {
  if (!path || !selected) return CKR_FUNCTION_FAILED;
  CardPath copy{};
  CardPathCopy(&copy, *path);
  *selected = SelectPath(&copy) == CKR_OK && selectedSize_ == reference;
  return CKR_OK;
}

CK_RV CCardJcop::VerifyPin(PinRef* pin) {
  SecretScope secret(this);
  if (!pin) return CKR_FUNCTION_FAILED;
  if (pin->kind == kPinKindOfficer) return CKR_FUNCTION_NOT_SUPPORTED;
  if (pin->kind == kPinKindNone) return CKR_OK;
  if (pin->length > kPinValueSize) return kPinLengthRange;
  u16 sw = 0;
  CK_RV rv = SendCommand(classByte_, kInsVerify, 0x00, pin->reference, pin->value, pin->length, nullptr, nullptr, &sw);
  if (rv != CKR_OK) return rv;
  if (sw == 0x6A80) return CKR_PIN_INCORRECT_CARD;
  return MapStatusWord(sw);
}

CK_RV CCardJcop::ChangePin(PinRef* oldPin, PinRef* newPin) {
  SecretScope secret(this);
  if (!oldPin || !newPin) return CKR_FUNCTION_FAILED;
  if (oldPin->length > kPinValueSize || newPin->length > kPinValueSize) return kPinLengthRange;
  WipedBuffer joined(2 * kPinValueSize);
  if (!joined.bytes) return CKR_HOST_MEMORY;
  std::memcpy(joined.bytes, oldPin->value, oldPin->length);
  std::memcpy(joined.bytes + oldPin->length, newPin->value, newPin->length);
  return Command(classByte_, kInsChangeReference, 0x00, oldPin->reference, joined.bytes,
                 oldPin->length + newPin->length, nullptr, nullptr, nullptr);
}

CK_RV CCardJcop::UnblockPin(PinRef* unblock, PinRef* newPin) {
  SecretScope secret(this);
  if (!unblock || !newPin) return CKR_FUNCTION_FAILED;
  if (unblock->length > kPinValueSize || newPin->length > kPinValueSize) return kPinLengthRange;
  if (unblock->reference != newPin->reference) {
    CK_RV rv = Command(classByte_, kInsVerify, 0x00, unblock->reference, unblock->value, unblock->length, nullptr,
                       nullptr, nullptr);
    if (rv != CKR_OK) return rv;
    return Command(classByte_, kInsChangeReference, 0x01, newPin->reference, newPin->value, newPin->length, nullptr,
                   nullptr, nullptr);
  }
  WipedBuffer joined(2 * kPinValueSize);
  if (!joined.bytes) return CKR_HOST_MEMORY;
  u32 length = unblock->length;
  std::memcpy(joined.bytes, unblock->value, unblock->length);
  if (!newPin->noNewPin) {
    std::memcpy(joined.bytes + length, newPin->value, newPin->length);
    length += newPin->length;
  }
  u16 sw = 0;
  CK_RV rv = SendCommand(classByte_, kInsResetRetryCounter, newPin->noNewPin ? 0x01 : 0x00, newPin->reference,
                         joined.bytes, length, nullptr, nullptr, &sw);
  if (rv != CKR_OK) return rv;
  if (sw == 0x6985) {
    TraceMessage("CardJcop - Pin probably not locked, will try to verify specified instead");
    return VerifyPin(newPin) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
  }
  return MapStatusWord(sw);
}

CK_RV CCardJcop::ReadFile(CardPath* path, ByteString* out, PinRef* pin, u32 count) {
  return ReadTransparentFile(path, out, pin, count, {classByte_, readChunk_, kEmptyReadsMax}, selectedSize_);
}

CK_RV CCardJcop::ReadKeyFileValue(u8 tag, CardKeyValue512* value) {
  u8 collected[kKeyFileValueMax + kAnswer];
  u32 total = kAnswer;
  u16 sw = 0;
  CK_RV rv = Command(0x00, kInsGetData, 0x01, tag, nullptr, 0, collected, &total, &sw);
  while (rv == CKR_OK && (sw >> 8) == 0x61) {
    if (total >= kKeyFileValueMax) return CKR_DEVICE_ERROR;
    u32 more = (sw & 0xFF) ? (sw & 0xFF) : 256;
    rv = Command(0x00, kInsGetResponse, 0x00, 0x00, nullptr, 0, collected + total, &more, &sw);
    total += more;
  }
  if (rv != CKR_OK) return rv;
  if (total >= kKeyFileValueMax) return CKR_DEVICE_ERROR;
  const u32 skip = total > 2 ? 2 : 0;
  value->length = total - skip;
  std::memcpy(value->value, collected + skip, value->length);
  return CKR_OK;
}

CK_RV CCardJcop::ReadPublicKey(CardPath* path, CardKeyPair* key) {
  if (!key) return CKR_FUNCTION_FAILED;
  if (!key->valid) {
    TraceMessage("CardJcop - Only read of public key supported");
    return CKR_FUNCTION_FAILED;
  }
  if (path && path->length) {
    CK_RV rv = SelectPath(path);
    if (rv != CKR_OK) {
      TraceMessage("CardJcop - Failed to select key file/directory");
      return rv;
    }
  }
  CK_RV rv;
  if (IsKeyFile(path)) {
    rv = ReadKeyFileValue(0xA1, &key->modulus);
    if (rv == CKR_OK) rv = ReadKeyFileValue(0xA0, &key->publicExponent);
  } else {
    const u8 reference = path ? static_cast<u8>(path->reference) : 0;
    u32 got = kAnswer;
    rv = Command(0x81, kInsReadKey, reference, 0x01, nullptr, 0, key->modulus.value, &got, nullptr);
    key->modulus.length = rv == CKR_OK ? got : 0;
    if (rv == CKR_OK) {
      got = kAnswer;
      rv = Command(0x81, kInsReadKey, reference, 0x02, nullptr, 0, key->publicExponent.value, &got, nullptr);
      key->publicExponent.length = rv == CKR_OK ? got : 0;
    }
  }
  if (rv != CKR_OK) {
    TraceMessage("CardJcop - Failed to read public key");
    return rv;
  }
  key->modulusBits = key->modulus.length * 8;
  key->keyType = kCardKeyRsa;
  return CKR_OK;
}

CK_RV CCardJcop::PutKeyComponents(const CardKeyPair* key) {
  SecretScope secret(this);
  if (!key) return CKR_FUNCTION_FAILED;
  if (key->modulus.length < 128 || key->modulus.length > kMaxRsaBytes) {
    TraceMessage("CardJcop - Only key length 1024 bits to 2048 bits supported");
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  struct Component {
    u8 tag;
    const u8* value;
    u32 length;
  };
  const Component components[] = {
      {0xA0, key->publicExponent.value, std::min<u32>(key->publicExponent.length, kKeyValueLarge)},
      {0xA1, key->modulus.value, key->modulus.length},
      {0xA2, key->modulus.value, key->modulus.length},
      {0xA3, key->privateExponent.value, std::min<u32>(key->privateExponent.length, kMaxRsaBytes)},
      {0xA4, key->prime1.value, std::min<u32>(key->prime1.length, kKeyValueSmall)},
      {0xA5, key->prime2.value, std::min<u32>(key->prime2.length, kKeyValueSmall)},
      {0xA6, key->coefficient.value, std::min<u32>(key->coefficient.length, kKeyValueSmall)},
      {0xA7, key->exponent1.value, std::min<u32>(key->exponent1.length, kKeyValueSmall)},
      {0xA8, key->exponent2.value, std::min<u32>(key->exponent2.length, kKeyValueSmall)},
  };
  WipedBuffer tlv(2 + kKeyValueLarge);
  if (!tlv.bytes) return CKR_HOST_MEMORY;
  const u32 chunk = writeChunk_ ? writeChunk_ : 255;
  bool skipPrivateExponent = false;
  for (const Component& c : components) {
    if (c.length == 0) continue;
    if (c.tag == 0xA3 && skipPrivateExponent) continue;
    // The length byte is the low byte: a 256-byte value goes as 00.
    tlv.bytes[0] = c.tag;
    tlv.bytes[1] = static_cast<u8>(c.length);
    std::memcpy(tlv.bytes + 2, c.value, c.length);
    const u32 total = c.length + 2;
    CK_RV rv = CKR_OK;
    for (u32 done = 0; done < total && rv == CKR_OK;) {
      const u32 part = std::min(chunk, total - done);
      const bool last = done + part == total;
      rv = Command(last ? 0x80 : 0x90, kInsPutKey, 0x00, 0x00, tlv.bytes + done, part, nullptr, nullptr, nullptr);
      done += part;
    }
    if (rv == CKR_OK) continue;
    TraceMessage("CardJcop - Failed to put key component 0x%.2X", c.tag);
    if (c.tag == 0xA2) {
      skipPrivateExponent = true;
      continue;
    }
    if (c.tag == 0xA3) continue;
    return rv;
  }
  return CKR_OK;
}

CK_RV CCardJcop::GenerateKeyPair(CardKeyPair* key, const u8*, PinRef* pin, CardPath* path) {
  // An import carries the private key; a generation only the public part.
  SecretScope secret(key && !key->generate ? this : nullptr);
  if (!key || !path) return CKR_FUNCTION_FAILED;
  if (key->keyType != kCardKeyRsa) {
    TraceMessage("CardJcop - Only RSA keys supported");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) {
    TraceMessage("CardJcop - Failed to select key file");
    return rv;
  }
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardJcop - Failed to verify pin");
      return rv;
    }
  }
  if (key->generate) {
    rv = Command(classByte_, kInsGenerate, 0x00, 0x00, nullptr, 0, nullptr, nullptr, nullptr,
                 kCardTimeoutKeyGeneration);
    if (rv != CKR_OK) {
      TraceMessage("CardJcop - Failed to generate key pair");
      return rv;
    }
  } else {
    rv = PutKeyComponents(key);
    if (rv != CKR_OK) {
      TraceMessage("CardJcop - Failed to import key");
      return rv;
    }
  }
  key->valid = 1;
  rv = ReadPublicKey(path, key);
  if (rv != CKR_OK) TraceMessage("CardJcop - Failed to read key pair");
  return rv;
}

CK_RV CCardJcop::UpdateBinary(u32 offset, const u8* data, u32 length) {
  if (length && !data) return CKR_FUNCTION_FAILED;
  if (u64{offset} + length > selectedSize_) return CKR_DEVICE_MEMORY_CARD;
  return UpdateBinaryParts({classByte_, writeChunk_}, offset, data, length);
}

CK_RV CCardJcop::WriteFile(CardPath* path, const ByteString* data, PinRef* pin) {
  if (!path || !data) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectPath(path);
  if (rv != CKR_OK) {
    TraceMessage("CardJcop - Failed to select file");
    return rv;
  }
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardJcop - Failed to verify pin");
      return rv;
    }
  }
  rv = UpdateBinary(path->reference, data->value, data->length);
  if (rv != CKR_OK) TraceMessage("CardJcop - Failed to write");
  return rv;
}

CK_RV CCardJcop::ComputeRsa(u32 mechanism, bool sign, const CardPath* path, const ByteString* input,
                            ByteString* output) {
  const u8 algorithm = mechanism == kRsaPkcs ? 0x02 : 0x00;
  const bool keyFile = IsKeyFile(path);
  u8 environment[7] = {0x80, 0x01, algorithm};
  u32 environmentLength;
  if (keyFile) {
    environment[3] = 0x81;
    environment[4] = 0x02;
    environment[5] = path->value[path->length - 2];
    environment[6] = path->value[path->length - 1];
    environmentLength = 7;
  } else {
    environment[3] = 0x84;
    environment[4] = 0x01;
    environment[5] = path ? static_cast<u8>(path->reference) : 0;
    environmentLength = 6;
  }
  CK_RV rv = Command(classByte_, kInsMse, 0x41, sign ? 0xB6 : 0xB8, environment, environmentLength, nullptr, nullptr,
                     nullptr);
  if (rv != CKR_OK) return rv;
  u16 sw = 0;
  u32 got = output->length;
  if (sign) {
    rv = Command(classByte_, kInsPso, 0x9E, 0x9A, input->value, input->length, output->value, &got, &sw,
                 kCardTimeoutKeyOperation);
  } else {
    // The plain text is no longer than the cryptogram.
    if (output->length < input->length) {
      output->length = input->length;
      return CKR_BUFFER_TOO_SMALL;
    }
    got = input->length;
    if (!keyFile && input->length == kMaxRsaBytes) {
      rv = Command(classByte_, kInsUpdateBinary, 0xFF, 0x00, input->value, 128, nullptr, nullptr, nullptr);
      if (rv == CKR_OK) {
        rv = Command(classByte_, kInsUpdateBinary, 0xFF, 0x80, input->value + 128, 128, nullptr, nullptr, nullptr);
      }
      const u8 whole[] = {0x00, 0x00, 0x01, 0x00};
      if (rv == CKR_OK) {
        rv = Command(static_cast<u8>(classByte_ | 0x80), kInsPso, 0x80, 0x86, whole, sizeof whole, output->value,
                     &got, &sw, kCardTimeoutKeyOperation);
      }
    } else if (!keyFile) {
      WipedBuffer data(input->length + 1);
      if (!data.bytes) return CKR_HOST_MEMORY;
      data.bytes[0] = 0x00;
      if (input->length) std::memcpy(data.bytes + 1, input->value, input->length);
      rv = Command(classByte_, kInsPso, 0x80, 0x86, data.bytes, input->length + 1, output->value, &got, &sw,
                   kCardTimeoutKeyOperation);
    } else {
      rv = Command(classByte_, kInsPso, 0x80, 0x86, input->value, input->length, output->value, &got, &sw,
                   kCardTimeoutKeyOperation);
    }
  }
  // On T=0 the result waits behind 61xx.
  if (rv == CKR_OK && got == 0 && (sw >> 8) == 0x61) {
    got = std::min<u32>((sw & 0xFF) ? (sw & 0xFF) : 256, output->length);
    rv = Command(classByte_, kInsGetResponse, 0x00, 0x00, nullptr, 0, output->value, &got, nullptr,
                 kCardTimeoutKeyOperation);
  }
  output->length = rv == CKR_OK ? got : 0;
  return rv;
}

CK_RV CCardJcop::Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input, ByteString* output) {
  if (!input || !output || (input->length && !input->value) || (output->length && !output->value)) {
    return CKR_FUNCTION_FAILED;
  }
  if (input->length > kMaxRsaBytes || output->length > kMaxRsaBytes) {
    TraceMessage("CardJcop - Unsupported key size, key too big");
    return CKR_FUNCTION_FAILED;
  }
  if (key && key->length) {
    CK_RV rv = SelectPath(key);
    if (rv != CKR_OK) {
      TraceMessage("CardJcop - Failed to select key file/directory");
      return rv;
    }
  } else {
    selectedDescriptor_ = 0;
  }
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardJcop - Failed to verify pin");
      return rv;
    }
  }
  CK_RV rv = ComputeRsa(mechanism, true, key, input, output);
  if (rv != CKR_OK) TraceMessage("CardJcop - Failed to compute rsa");
  return rv;
}

CK_RV CCardJcop::Decrypt(u32 mechanism, const void*, CardPath* key, PinRef* pin, const ByteString* input,
                         ByteString* output) {
  SecretScope secret(this);
  if (!input || !output || (input->length && !input->value) || (output->length && !output->value)) {
    return CKR_FUNCTION_FAILED;
  }
  if (input->length > kMaxRsaBytes) {
    TraceMessage("CardJcop - Unsupported key size, key too big");
    return CKR_FUNCTION_FAILED;
  }
  if (key && key->length) {
    CK_RV rv = SelectPath(key);
    if (rv != CKR_OK) {
      TraceMessage("CardJcop - Failed to select key file/directory");
      return rv;
    }
  } else {
    selectedDescriptor_ = 0;
  }
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardJcop - Failed to verify pin");
      return rv;
    }
  }
  CK_RV rv = ComputeRsa(mechanism, false, key, input, output);
  if (rv != CKR_OK) TraceMessage("CardJcop - Failed to compute rsa");
  return rv;
}
