#include "cards/CardFineid.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cards/AtrTable.h"
#include "cards/CardFactory.h"
#include "core/Buffer.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/EccEngineUtil.h"
#include "crypto/EngineAssymetric.h"

namespace {

constexpr u8 kInsMse = 0x22;
constexpr u8 kInsPso = 0x2A;
constexpr u8 kInsGenerate = 0x46;
constexpr u8 kInsGetResponse = 0xC0;
constexpr u8 kInsUpdateBinary = 0xD6;
constexpr u8 kInsPutData = 0xDA;
constexpr u8 kInsCreateFile = 0xE0;
constexpr u8 kInsDeleteFile = 0xE4;
constexpr u32 kAnswer = 256;
constexpr u32 kDecipherPart = 128;
constexpr u32 kMechanismRoom = 7;
constexpr u32 kPinObjectMinimum = 16;
constexpr u32 kUnblockPinMaximum = 8;

// Mechanisms of version 3.
constexpr u32 kRsaKeyPairGen = 0x0000;
constexpr u32 kRsaPkcs = 0x0001;
constexpr u32 kRsaX509 = 0x0003;
constexpr u32 kRsaOaep = 0x0009;
constexpr u32 kRsaPss = 0x000D;
constexpr u32 kEcKeyPairGen = 0x1040;
constexpr u32 kEcdsa = 0x1041;
constexpr u32 kEcdh = 0x1050;
constexpr u32 kSha1 = 0x220;
constexpr u32 kSha224 = 0x255;
constexpr u32 kSha256 = 0x250;
constexpr u32 kSha384 = 0x260;
constexpr u32 kSha512 = 0x270;

const AtrRecord kFineidAtrTable[] = {
    {"3B7B180000806201545646696E454944", "VRK", "FINEID", 1, 0, 0},
    {"3B7F9600008031B865B0850300EF1200F6829000", "VRK", "FINEID", 3, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0},
};

u16 LastFid(const CardPath* path) {
  return static_cast<u16>((path->value[path->length - 2] << 8) | path->value[path->length - 1]);
}

// The algorithm byte of a version 3 RSA signature and the DigestInfo bytes
// in front of the hash.
struct RsaDigestForm {
  u32 length;
  u8 algorithm;
  u32 prefix;
};
const RsaDigestForm kRsaDigestForms[] = {
    {16, 0x11, 0},  {20, 0x12, 0},  {28, 0x32, 0},  {32, 0x42, 0},  {48, 0x52, 0},  {64, 0x62, 0},
    {34, 0x11, 18}, {35, 0x12, 15}, {47, 0x32, 19}, {51, 0x42, 19}, {67, 0x52, 19}, {83, 0x62, 19},
};

// Owns a buffer that is wiped before it goes.
class Wiped {
 public:
  explicit Wiped(u32 n) : bytes_(new (std::nothrow) u8[n ? n : 1]()), size_(n ? n : 1) {}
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

}  // namespace

CCardFineid::CCardFineid(CReader* reader) : CCardSetCos44(reader) {
  cardType_ = kCardTypeFineid;
  SetVendorModel("VRK", "FINEID");
}

CK_RV CCardFineid::AtrList(char* text, u32* length, bool withNames) {
  return AtrRecordList(kFineidAtrTable, text, length, withNames);
}

CCard* CCardFineid::CreateForAtr(CReader* reader, const u8*, u32) {
  return new (std::nothrow) CCardFineid(reader);
}

CCard* CCardFineid::CreateByName(const char* name, CReader* reader, const u8*, u32) {
  if (!CardMatchName(name, "FINEID", nullptr)) return nullptr;
  return new (std::nothrow) CCardFineid(reader);
}

CK_RV CCardFineid::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCardSetCos44::SetAtr(atr, length);
  cardType_ = kCardTypeFineid;
  ApplyAtrRecord(kFineidAtrTable, atr, length, 0);
  return rv;
}

bool CCardFineid::UsesVersion3() const { return cardType_ == kCardTypeFineid && versionMajor_ >= 3; }

CK_RV CCardFineid::Run(u8 cla, u8 ins, u8 p1, u8 p2, const u8* data, u32 length, u8* response,
                       u32* responseLength, u16* sw, u32 timeoutMs) {
  u16 status = 0;
  const u32 capacity = responseLength ? *responseLength : 0;
  CK_RV rv = SendCommand(cla, ins, p1, p2, data, length, response, responseLength, &status, timeoutMs);
  if (rv == CKR_OK && (status >> 8) == 0x6C && response && responseLength) {
    // T=0: the card names the exact length it has.
    const u32 exact = (status & 0xFF) ? (status & 0xFF) : kAnswer;
    if (exact > capacity) {
      if (sw) *sw = status;
      return CKR_BUFFER_TOO_SMALL;
    }
    *responseLength = exact;
    rv = SendCommand(cla, ins, p1, p2, data, length, response, responseLength, &status, timeoutMs);
  }
  if (sw) *sw = status;
  if (rv != CKR_OK) return rv;
  return MapStatusWord(status);
}

u8 CCardFineid::MakeAccessByte(u8 first, u8 second) {
  auto nibble = [](u8 kind) -> u8 {
    switch (kind) {
      case 0x00:
        return 0x0F;
      case 0x01:
        return 0x01;
      case 0x02:
        return 0x02;
      case 0x80:
        return 0x03;
      default:
        return 0x00;
    }
  };
  return static_cast<u8>((nibble(first) << 4) | nibble(second));
}

// ---- mechanisms ----

CK_RV CCardFineid::GetMechanismInfo(u32 mechanism, MechanismInfo* info) {
  if (!UsesVersion3()) return CCardSetCos44::GetMechanismInfo(mechanism, info);
  MechanismInfo found{};
  switch (mechanism) {
    case kRsaKeyPairGen:
      found = {1024, 4096, 0x10001};
      break;
    case kRsaPkcs:
    case kRsaOaep:
      found = {1024, 4096, 0x67B01};
      break;
    case kRsaPss:
      found = {1024, 4096, 0x7801};
      break;
    case kEcKeyPairGen:
      found = {256, 521, 0x10001};
      break;
    case kEcdsa:
      found = {256, 521, 0x2801};
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  if (info) *info = found;
  return CKR_OK;
}

CK_RV CCardFineid::GetMechanismList(u32* mechanisms, u32* count) {
  if (!UsesVersion3()) return CCardSetCos44::GetMechanismList(mechanisms, count);
  if (!count) return CKR_FUNCTION_FAILED;
  if (!mechanisms) {
    *count = kMechanismRoom;
    return CKR_OK;
  }
  if (*count < kMechanismRoom) {
    *count = kMechanismRoom;
    return CKR_BUFFER_TOO_SMALL;
  }
  static const u32 kCandidates[] = {kRsaKeyPairGen, kRsaPkcs, kRsaOaep, kRsaPss,
                                    kEcKeyPairGen,  kEcdsa,   kEcdh};
  u32 n = 0;
  for (u32 mechanism : kCandidates) {
    if (GetMechanismInfo(mechanism, nullptr) == CKR_OK) mechanisms[n++] = mechanism;
  }
  *count = n;
  return CKR_OK;
}

// ---- PINs ----

CK_RV CCardFineid::VerifyPin(PinRef* pin) {
  SecretScope secret(this);
  if (!pin) return CKR_FUNCTION_FAILED;
  pin->select = 0;
  return CCardSetCos44::VerifyPin(pin);
}

// ---- file system ----

CK_RV CCardFineid::FormatFileHeader(u32 kind, u16 fid, u32 size, const u8* access, const u8* aid,
                                    u32 aidLength, u8* header, u32* headerLength) {
  if (!header || !headerLength || !access || *headerLength < kSetecHeaderSize) return CKR_DEVICE_ERROR;
  u8 descriptor;
  u8 attributes[2];
  switch (kind) {
    case kSetecFileTransparent:
      descriptor = 0x01;
      attributes[0] = MakeAccessByte(access[kSetecAccess1], access[kSetecAccess2]);
      attributes[1] = MakeAccessByte(access[kSetecAccess4], 0);
      break;
    case kSetecFileDirectory:
      descriptor = 0x38;
      attributes[0] = MakeAccessByte(access[kSetecAccess3Directory], access[kSetecAccess3Directory]);
      attributes[1] = MakeAccessByte(access[kSetecAccess4], 0);
      break;
    case kSetecFileKey:
      descriptor = 0x11;
      attributes[0] = MakeAccessByte(access[kSetecAccess3File], access[kSetecAccess3File]);
      attributes[1] = attributes[0];
      break;
    default:
      return CKR_DEVICE_ERROR;
  }
  const u32 nameLength = kind == kSetecFileDirectory && aid ? std::min<u32>(aidLength, 16) : 0;
  u32 n = 2;
  header[n++] = kind == kSetecFileTransparent ? 0x80 : 0x81;
  header[n++] = 0x02;
  header[n++] = static_cast<u8>(size >> 8);
  header[n++] = static_cast<u8>(size);
  header[n++] = 0x82;
  header[n++] = 0x01;
  header[n++] = descriptor;
  header[n++] = 0x83;
  header[n++] = 0x02;
  header[n++] = static_cast<u8>(fid >> 8);
  header[n++] = static_cast<u8>(fid);
  header[n++] = 0x86;
  header[n++] = 0x03;
  header[n++] = attributes[0];
  header[n++] = attributes[1];
  header[n++] = 0xFF;
  static const u8 kTail[] = {0x85, 0x02, 0x00, 0x00, 0x8A, 0x01, 0x00};
  std::memcpy(header + n, kTail, sizeof kTail);
  n += sizeof kTail;
  if (nameLength) {
    header[n++] = 0x84;
    header[n++] = static_cast<u8>(nameLength);
    std::memcpy(header + n, aid, nameLength);
    n += nameLength;
  }
  header[0] = 0x62;
  header[1] = static_cast<u8>(n - 2);
  *headerLength = n;
  return CKR_OK;
}

CK_RV CCardFineid::SelectCreationParent(const CardPath* path, PinRef* pin) {
  if (!path || !path->value || path->length < 2) {
    TraceMessage("CardFineid - Bad file path");
    return CKR_DEVICE_ERROR;
  }
  CK_RV rv;
  if (path->length > 2) {
    CardPath parent{};
    if (!CardPathSet(&parent, path->value, path->length - 2)) return CKR_FUNCTION_FAILED;
    rv = SelectPath(&parent);
  } else {
    rv = SelectApplicationPath();
  }
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to select current directory");
    return rv;
  }
  if (pin && pin->kind) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardFineid - Failed to verify pin");
      return rv;
    }
  }
  return CKR_OK;
}

CK_RV CCardFineid::CreateFileWithHeader(const u8* header, u32 headerLength, const u8* data, u32 dataLength) {
  CK_RV rv = Run(classByte_, kInsCreateFile, 0x00, 0x00, header, headerLength, nullptr, nullptr, nullptr,
                 kCardTimeoutCreate);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to erase file");
    return rv;
  }
  const u32 chunk = commandChunk_ ? commandChunk_ : 192;
  for (u32 offset = 0; offset < dataLength;) {
    const u32 n = std::min(chunk, dataLength - offset);
    rv = Run(classByte_, kInsUpdateBinary, static_cast<u8>(offset >> 8), static_cast<u8>(offset),
             data + offset, n, nullptr, nullptr, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardFineid - Failed to write file");
      return rv;
    }
    offset += n;
  }
  return CKR_OK;
}

// A directory's header carries no size.
CK_RV CCardFineid::CreateDirectory(u32, const ByteString* name, const u8* access, PinRef* pin,
                                   CardPath* path) {
  if (!access) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectCreationParent(path, pin);
  if (rv != CKR_OK) return rv;
  u8 header[kSetecHeaderSize];
  u32 headerLength = sizeof header;
  rv = FormatFileHeader(kSetecFileDirectory, LastFid(path), 0, access, name ? name->value : nullptr,
                        name ? name->length : 0, header, &headerLength);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to format header");
    return rv;
  }
  rv = CreateFileWithHeader(header, headerLength, nullptr, 0);
  if (rv != CKR_OK) TraceMessage("CardFineid - Failed to create file header");
  return rv;
}

CK_RV CCardFineid::CreateFile(u32 size, const ByteString* data, const u8* access, PinRef* pin,
                              CardPath* path) {
  if (!access) return CKR_FUNCTION_FAILED;
  const u32 given = data && data->value ? data->length : 0;
  const u32 total = std::max(size, given);
  Wiped buffer(total);
  if (!buffer.get()) return CKR_HOST_MEMORY;
  if (given) std::memcpy(buffer.get(), data->value, given);
  CK_RV rv = SelectCreationParent(path, pin);
  if (rv != CKR_OK) return rv;
  u8 header[kSetecHeaderSize];
  u32 headerLength = sizeof header;
  rv = FormatFileHeader(kSetecFileTransparent, LastFid(path), total, access, nullptr, 0, header,
                        &headerLength);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to format header");
    return rv;
  }
  rv = CreateFileWithHeader(header, headerLength, buffer.get(), total);
  if (rv != CKR_OK) TraceMessage("CardFineid - Failed to create file");
  return rv;
}

CK_RV CCardFineid::CreatePinObject(u32, const ByteString* data, const u8* access, PinRef* pin, CardPath*,
                                   const char* unblockPin) {
  // Bad object data is a failure, never a success with nothing sent.
  if (!data || !data->value || data->length < kPinObjectMinimum || !access) {
    TraceMessage("CardFineid - Bad pin data");
    return CKR_DEVICE_ERROR;
  }
  const u32 unblockLength = unblockPin ? static_cast<u32>(std::strlen(unblockPin)) : 0;
  if (unblockLength > kUnblockPinMaximum) {
    TraceMessage("CardFineid - Bad puk data");
    return CKR_DEVICE_ERROR;
  }
  if (pin && pin->kind) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardFineid - Failed to verify pin");
      return rv;
    }
  }
  Wiped object(data->length);
  if (!object.get()) return CKR_HOST_MEMORY;
  std::memcpy(object.get(), data->value, data->length);
  if (unblockLength) std::memcpy(object.get() + 8, unblockPin, unblockLength);
  SecretScope secret(this);
  CK_RV rv = Run(classByte_, kInsPutData, 0x01, MakeAccessByte(0xFF, access[kSetecAccess2]), object.get(),
                 data->length, nullptr, nullptr, nullptr, kCardTimeoutCreate);
  if (rv != CKR_OK) TraceMessage("CardFineid - Failed to intialize pin");
  return rv;
}

CK_RV CCardFineid::DeleteFile(const CardPath* path, PinRef* pin) {
  if (!path) return CKR_FUNCTION_FAILED;
  CardPath target{};
  CardPathCopy(&target, *path);
  if (SelectPath(&target) != CKR_OK) {
    TraceMessage("CardFineid - Failed to select file, probably non-existing");
    return CKR_OK;
  }
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardFineid - Failed to verify pin");
      return rv;
    }
  }
  CK_RV rv =
      Run(classByte_, kInsDeleteFile, 0x00, 0x00, nullptr, 0, nullptr, nullptr, nullptr, kCardTimeoutCreate);
  if (rv != CKR_OK) TraceMessage("CardFineid - Failed to delete file");
  return rv;
}

CK_RV CCardFineid::EraseCard(PinRef* pin) {
  u8 master[] = {0x3F, 0x00};
  CardPath path{};
  CardPathSet(&path, master, sizeof master);
  CK_RV rv = DeleteFile(&path, pin);
  if (rv != CKR_OK) TraceMessage("CardFineid - Failed to delete MF");
  return rv;
}

// ---- keys ----

CK_RV CCardFineid::GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) {
  // An import carries the private key; a generation only the public part.
  SecretScope secret(key && !key->generate ? this : nullptr);
  if (!key || !access) return CKR_FUNCTION_FAILED;
  if (key->keyType != kCardKeyRsa) {
    TraceMessage("CardFineid - Only RSA keys supported");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CK_RV rv = SelectCreationParent(path, pin);
  if (rv != CKR_OK) return rv;
  u8 header[kSetecHeaderSize];
  u32 headerLength = sizeof header;
  rv = FormatFileHeader(kSetecFileKey, LastFid(path), key->modulusBits, access, nullptr, 0, header,
                        &headerLength);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to format header");
    return rv;
  }
  rv = CreateFileWithHeader(header, headerLength, nullptr, 0);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to create file header");
    return rv;
  }
  if (key->generate) {
    rv = GenerateKeyOnCard(path, key);
    if (rv != CKR_OK) TraceMessage("CardFineid - Failed to generate key");
    return rv;
  }
  rv = WriteKeyComponents(key);
  if (rv != CKR_OK) TraceMessage("CardFineid - Failed to write key");
  return rv;
}

CK_RV CCardFineid::GenerateKeyOnCard(const CardPath*, CardKeyPair* key) {
  if (!key) return CKR_FUNCTION_FAILED;
  static const u8 kDefaultExponent[] = {0x01, 0x00, 0x01};
  const u8* exponent = key->publicExponent.length ? key->publicExponent.value : kDefaultExponent;
  const u32 e = key->publicExponent.length ? key->publicExponent.length : sizeof kDefaultExponent;
  if (e > 12) {
    TraceMessage("CardFineid - Public key exponent too big");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (key->modulusBits > 2048) {
    TraceMessage("CardFineid - Key too big");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const u32 modulusBytes = (key->modulusBits + 7) / 8;
  u8 data[16];
  u32 n = 0;
  data[n++] = 0x30;
  data[n++] = static_cast<u8>(e + 2);
  data[n++] = 0x02;
  data[n++] = static_cast<u8>(e);
  std::memcpy(data + n, exponent, e);
  n += e;
  u32 got = modulusBytes;
  u16 sw = 0;
  CK_RV rv = Run(classByte_, kInsGenerate, 0x00, 0x00, data, n, key->modulus.value, &got, &sw,
                 kCardTimeoutKeyGeneration);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to write file");
    return rv;
  }
  if (!(sw == 0x9000 && got == modulusBytes)) {
    if ((sw >> 8) != 0x61) {
      TraceMessage("CardFineid - No key modulus response");
      return CKR_DEVICE_ERROR;
    }
    got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    got = std::min(got, static_cast<u32>(sizeof key->modulus.value));
    rv = Run(classByte_, kInsGetResponse, 0x00, 0x00, nullptr, 0, key->modulus.value, &got, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardFineid - Failed to read key modulus response");
      return rv;
    }
  }
  key->modulus.length = got;
  if (!key->publicExponent.length) {
    std::memcpy(key->publicExponent.value, exponent, e);
    key->publicExponent.length = e;
  }
  return CKR_OK;
}

CK_RV CCardFineid::WriteKeyComponents(const CardKeyPair* key) {
  if (!key) return CKR_FUNCTION_FAILED;
  const bool split = key->modulus.length >= 256;
  const u32 half = key->modulus.length / 2;
  struct Part {
    u8 tag;
    const u8* value;
    u32 length;
  };
  const Part parts[] = {
      {0x80, key->modulus.value, split ? 0 : key->modulus.length},
      {0x81, key->publicExponent.value, key->publicExponent.length},
      {0x83, key->prime1.value, key->prime1.length},
      {0x84, key->prime2.value, key->prime2.length},
      {0x85, key->exponent1.value, key->exponent1.length},
      {0x86, key->exponent2.value, key->exponent2.length},
      {0x87, key->coefficient.value, key->coefficient.length},
      {0x88, key->modulus.value, split ? half : 0},
      {0x89, key->modulus.value + half, split ? key->modulus.length - half : 0},
  };
  Wiped framed(kKeyValueLarge + 1);
  if (!framed.get()) return CKR_HOST_MEMORY;
  SecretScope secret(this);
  for (const Part& part : parts) {
    if (!part.length) continue;
    const bool leadingZero = part.tag != 0x81 && part.tag != 0x89;
    if (part.length + (leadingZero ? 1 : 0) > kKeyValueLarge + 1) return CKR_DEVICE_ERROR;
    u32 n = 0;
    if (leadingZero) framed.get()[n++] = 0x00;
    std::memcpy(framed.get() + n, part.value, part.length);
    n += part.length;
    CK_RV rv = Run(classByte_, kInsPutData, 0x01, part.tag, framed.get(), n, nullptr, nullptr, nullptr,
                   kCardTimeoutKeyOperation);
    if (rv != CKR_OK) {
      TraceMessage("CardFineid - Failed to write key component");
      return rv;
    }
  }
  return CKR_OK;
}

// ---- signature ----

CK_RV CCardFineid::Sign(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                        ByteString* output) {
  if (!UsesVersion3()) {
    if (mechanism == kRsaX509) return Decrypt(mechanism, nullptr, key, pin, input, output);
    return CCardSetCos44::Sign(mechanism, key, pin, input, output);
  }
  switch (mechanism) {
    case kRsaPkcs:
    case kRsaPss:
      return SignRsaV3(mechanism, key, pin, input, output);
    case kEcdsa:
      return SignEcdsaV3(mechanism, key, pin, input, output);
    default:
      return CKR_FUNCTION_FAILED;
  }
}

CK_RV CCardFineid::SignRsaV3(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                             ByteString* output) {
  if (!key || !input || !output || (input->length && !input->value)) return CKR_FUNCTION_FAILED;
  u8 algorithm = 0x02;
  u32 skip = 0;
  for (const RsaDigestForm& form : kRsaDigestForms) {
    if (form.length == input->length) {
      algorithm = form.algorithm;
      skip = form.prefix;
      break;
    }
  }
  if (mechanism == kRsaPss) algorithm = static_cast<u8>((algorithm & 0xF5) | 0x05);
  const u32 length = input->length - skip;
  if (length > 254) return CKR_FUNCTION_FAILED;
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardFineid - Failed to verify pin");
      return rv;
    }
  }
  const u8 mse[] = {0x80, 0x01, algorithm, 0x84, 0x01, static_cast<u8>(key->reference)};
  CK_RV rv = Run(0x00, kInsMse, 0x41, 0xB6, mse, sizeof mse, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to select mse");
    return rv;
  }
  u8 hash[kAnswer];
  hash[0] = 0x90;
  hash[1] = static_cast<u8>(length);
  std::memcpy(hash + 2, input->value + skip, length);
  rv = Run(0x00, kInsPso, 0x90, 0xA0, hash, length + 2, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to send hash");
    return rv;
  }
  const u32 capacity = output->length;
  u32 got = capacity;
  u16 sw = 0;
  rv = Run(0x00, kInsPso, 0x9E, 0x9A, nullptr, 0, output->value, &got, &sw, kCardTimeoutKeyOperation);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to compute signature");
    return rv;
  }
  while ((sw >> 8) == 0x61 && got < capacity) {
    u32 more = std::min<u32>((sw & 0xFF) ? (sw & 0xFF) : kAnswer, capacity - got);
    rv = Run(0x00, kInsGetResponse, 0x00, 0x00, nullptr, 0, output->value + got, &more, &sw);
    if (rv != CKR_OK) {
      TraceMessage("CardFineid - Failed to get computed signature");
      return rv;
    }
    got += more;
  }
  output->length = got;
  return CKR_OK;
}

CK_RV CCardFineid::SignEcdsaV3(u32, CardPath* key, PinRef* pin, const ByteString* hash, ByteString* output) {
  if (!key || !hash || !output || (hash->length && !hash->value)) return CKR_FUNCTION_FAILED;
  u8 algorithm;
  switch (hash->length) {
    case 20:
      algorithm = 0x14;
      break;
    case 28:
      algorithm = 0x34;
      break;
    case 32:
      algorithm = 0x44;
      break;
    case 48:
      algorithm = 0x54;
      break;
    case 64:
      algorithm = 0x64;
      break;
    default:
      TraceMessage("CardFineid - Unknown data digest type");
      return CKR_FUNCTION_FAILED;
  }
  if (output->length < hash->length) {
    TraceMessage("CardFineid - Response buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  if (hash->length > 254 || output->length > kAnswer) {
    TraceMessage("CardFineid - Data buffer too big");
    return CKR_FUNCTION_FAILED;
  }
  CK_RV rv = CKR_OK;
  if (key->length) {
    rv = SelectPath(key);
  } else if (applicationId_.GetLength()) {
    rv = SelectApplication(applicationId_.GetData(), applicationId_.GetLength(), nullptr);
  }
  if (rv == CKR_OK && pin) rv = VerifyPinChecked(pin);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to verify pin");
    return rv;
  }
  const u8 mse[] = {0x80, 0x01, algorithm, 0x84, 0x01, static_cast<u8>(key->reference)};
  rv = Run(0x00, kInsMse, 0x41, 0xB6, mse, sizeof mse, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to select mse");
    return rv;
  }
  u8 data[kAnswer];
  data[0] = 0x90;
  data[1] = static_cast<u8>(hash->length);
  std::memcpy(data + 2, hash->value, hash->length);
  rv = Run(0x00, kInsPso, 0x90, 0xA0, data, hash->length + 2, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to send hash");
    return rv;
  }
  u8 signature[kAnswer];
  u32 got = sizeof signature;
  u16 sw = 0;
  rv = Run(0x00, kInsPso, 0x9E, 0x9A, nullptr, 0, signature, &got, &sw, kCardTimeoutKeyOperation);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to compute signature");
    return rv;
  }
  if ((sw >> 8) == 0x61) {
    got = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    rv = Run(0x00, kInsGetResponse, 0x00, 0x00, nullptr, 0, signature, &got, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardFineid - Failed to get signature");
      return rv;
    }
  }
  // The card answers a DER SEQUENCE of r and s; PKCS#11 gives r || s, each
  // of half the room the key's size leaves.
  CBuffer value;
  if (got == 0 || value.SetData(signature, got) != CKR_OK ||
      EcdsaSignatureFromDer(value, output->length / 2) != CKR_OK || value.GetLength() > output->length ||
      (signature[0] == 0x30 && value.GetLength() != output->length)) {
    TraceMessage("CardFineid - Bad signature length");
    return CKR_FUNCTION_FAILED;
  }
  std::memcpy(output->value, value.GetData(), value.GetLength());
  output->length = value.GetLength();
  value.Erase();
  return CKR_OK;
}

// ---- decryption ----

CK_RV CCardFineid::Decrypt(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin,
                           const ByteString* input, ByteString* output) {
  SecretScope secret(this);
  if (UsesVersion3()) return DecryptV3(mechanism, parameter, key, pin, input, output);
  if (!key || key->length < 2) return CKR_FUNCTION_FAILED;
  const u8 mse[] = {0x80, 0x01, 0x02, 0x81, 0x02, key->value[key->length - 2], key->value[key->length - 1]};
  return DecipherParts(mechanism, key, pin, input, output, 0xB8, mse, sizeof mse);
}

CK_RV CCardFineid::DecipherParts(u32 mechanism, CardPath* key, PinRef* pin, const ByteString* input,
                                 ByteString* output, u8 environment, const u8* mse, u32 mseLength) {
  if (!key || !input || !output || !input->value || !input->length) return CKR_FUNCTION_FAILED;
  CK_RV rv = SelectPath(key);
  if (rv == CKR_OK && pin) rv = VerifyPinChecked(pin);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to select key file");
    return rv;
  }
  rv = Run(0x00, kInsMse, 0x41, environment, mse, mseLength, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to manage security environment");
    return rv;
  }
  const u32 total = input->length;
  Wiped plain(total + kAnswer);
  Wiped part(kDecipherPart + 1 + kAnswer);
  if (!plain.get() || !part.get()) {
    TraceMessage("CardFineid - Failed allocate memory");
    return CKR_HOST_MEMORY;
  }
  SecretScope secret(this);
  const bool split = total >= 2 * kDecipherPart;
  // A short cryptogram goes whole behind its 00 indicator.
  const u32 step = split ? kDecipherPart : total;
  u32 got = 0;
  u16 sw = 0x9000;
  for (u32 offset = 0; offset < total; offset += step) {
    const u32 n = std::min(step, total - offset);
    part.get()[0] = !split ? 0x00 : offset == 0 ? 0x81 : 0x82;
    std::memcpy(part.get() + 1, input->value + offset, n);
    // The first part of a split cryptogram has no answer.
    const bool replies = !(split && offset == 0);
    u32 answer = replies ? std::min(total, total + kAnswer - got) : 0;
    rv = Run(0x00, kInsPso, 0x80, 0x86, part.get(), n + 1, replies ? plain.get() + got : nullptr,
             replies ? &answer : nullptr, &sw, kCardTimeoutKeyOperation);
    if (rv != CKR_OK) {
      TraceMessage("CardFineid - Failed to perform security operation part");
      return rv;
    }
    got += answer;
  }
  if (sw != 0x9000) {
    u32 answer = std::min<u32>(total, kAnswer);
    rv = Run(0x00, kInsGetResponse, 0x00, 0x00, nullptr, 0, plain.get() + got, &answer, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardFineid - Failed to get data");
      return rv;
    }
    got += answer;
  }
  if (mechanism == kRsaPkcs && got == total) {
    CBuffer padded;
    if (padded.SetData(plain.get(), got) != CKR_OK) {
      TraceMessage("CardFineid - Failed allocate memory");
      return CKR_HOST_MEMORY;
    }
    rv = EngineRemovePadding(kPaddingPkcs1, kBlockEncryption, padded, nullptr, 0);
    if (rv != CKR_OK) {
      padded.Erase();
      TraceMessage("CardFineid - Failed to remove PKCS1 padding");
      return rv;
    }
    got = padded.GetLength();
    std::memcpy(plain.get(), padded.GetData(), got);
    padded.Erase();
  }
  if (output->length < got) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(output->value, plain.get(), got);
  output->length = got;
  return CKR_OK;
}

CK_RV CCardFineid::DecryptV3(u32 mechanism, const void* parameter, CardPath* key, PinRef* pin,
                             const ByteString* input, ByteString* output) {
  if (!key || !input || !output || !input->value || !input->length) return CKR_FUNCTION_FAILED;
  CK_RV rv = CKR_OK;
  if (applicationId_.GetLength())
    rv = SelectApplication(applicationId_.GetData(), applicationId_.GetLength(), nullptr);
  if (rv == CKR_OK && key->length) rv = SelectPath(key);
  if (rv == CKR_OK && pin) rv = VerifyPinChecked(pin);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to verify pin");
    return rv;
  }
  u8 algorithm = 0x1A;
  if (mechanism == kRsaOaep) {
    const u32 hash = parameter ? static_cast<const EnginePaddingParameters*>(parameter)->hashAlg : kSha1;
    switch (hash) {
      case kSha224:
        algorithm = 0x3D;
        break;
      case kSha256:
        algorithm = 0x4D;
        break;
      case kSha384:
        algorithm = 0x5D;
        break;
      case kSha512:
        algorithm = 0x6D;
        break;
      default:
        algorithm = 0x1D;
        break;
    }
  }
  const u8 mse[] = {0x80, 0x01, algorithm, 0x84, 0x01, static_cast<u8>(key->reference)};
  rv = Run(0x00, kInsMse, 0x41, 0xB8, mse, sizeof mse, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to select mse");
    return rv;
  }
  const u32 total = input->length;
  Wiped framed(total + 1);
  Wiped plain(total + kAnswer);
  if (!framed.get() || !plain.get()) return CKR_HOST_MEMORY;
  framed.get()[0] = 0x81;
  std::memcpy(framed.get() + 1, input->value, total);
  SecretScope secret(this);
  u32 got = total;
  u16 sw = 0;
  rv = Run(0x00, kInsPso, 0x80, 0x86, framed.get(), total + 1, plain.get(), &got, &sw,
           kCardTimeoutKeyOperation);
  if (rv != CKR_OK) {
    TraceMessage("CardFineid - Failed to decrypt data");
    return rv;
  }
  if ((sw >> 8) == 0x61) {
    u32 more = (sw & 0xFF) ? (sw & 0xFF) : kAnswer;
    rv = Run(0x00, kInsGetResponse, 0x00, 0x00, nullptr, 0, plain.get() + got, &more, nullptr);
    if (rv != CKR_OK) {
      TraceMessage("CardFineid - Failed to get data");
      return rv;
    }
    got += more;
  }
  if (output->length < got) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(output->value, plain.get(), got);
  output->length = got;
  return CKR_OK;
}
