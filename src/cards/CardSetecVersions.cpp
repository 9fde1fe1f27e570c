#include "cards/CardSetecVersions.h"

#include <algorithm>
#include <cstring>

#include "core/Memory.h"
#include "core/Trace.h"

namespace {

constexpr u8 kInsActivateFile = 0x44;
constexpr u8 kInsKey = 0x46;
constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsCreateFile = 0xE0;
constexpr u8 kInsPutData = 0xDA;
constexpr u8 kInsDeleteFile = 0xE4;
constexpr u8 kInsKeyComponent = 0xD8;
constexpr u32 kAnswer = 256;

u16 LastFid(const CardPath* path) {
  return static_cast<u16>((path->value[path->length - 2] << 8) | path->value[path->length - 1]);
}

u32 PutBe16(u8* out, u32 value) {
  out[0] = static_cast<u8>(value >> 8);
  out[1] = static_cast<u8>(value);
  return 2;
}

const u8 kDefaultExponent[] = {0x01, 0x00, 0x01};

}  // namespace

CCardSetCos34::CCardSetCos34(CReader* reader) : CCardSetec(reader) {
  SetVersionClass(kCardTypeSetCos34, 0xA0, 3, 40);
}

CK_RV CCardSetCos34::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCardSetec::SetAtr(atr, length);
  SetVersionClass(kCardTypeSetCos34, 0xA0, 3, 40);
  return rv;
}

CCardSetCos43::CCardSetCos43(CReader* reader) : CCardSetec(reader) {
  SetVersionClass(kCardTypeSetCos43, 0x80, 4, 31);
}

CK_RV CCardSetCos43::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCardSetec::SetAtr(atr, length);
  SetVersionClass(kCardTypeSetCos43, 0x80, 4, 31);
  return rv;
}

CCardSetCos50::CCardSetCos50(CReader* reader) : CCardSetec(reader) {
  SetVersionClass(kCardTypeSetCos50, 0x00, 5, 1);
}

CK_RV CCardSetCos50::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCardSetec::SetAtr(atr, length);
  SetVersionClass(kCardTypeSetCos50, 0x00, 5, 1);
  return rv;
}

// ---- SetCOS 4.4 ----

CCardSetCos44::CCardSetCos44(CReader* reader) : CCardSetec(reader) {
  SetVersionClass(kCardTypeSetCos44, 0x00, 4, 41);
}

CK_RV CCardSetCos44::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCardSetec::SetAtr(atr, length);
  SetVersionClass(kCardTypeSetCos44, 0x00, 4, 41);
  return rv;
}

u8 CCardSetCos44::MapAccessCondition(u8 condition) {
  switch (condition) {
    case 0x01:
      return 0x01;
    case 0x02:
      return 0x82;
    case kAccessOfficer:
      return 0x21;
    default:
      return 0x00;
  }
}

void CCardSetCos44::AppendSecurityAttribute(u8 mode, u8 condition, u8* buffer, u32* position) {
  u32 n = *position;
  if (condition == kAccessNever) return;
  if (condition == kAccessAlways) {
    buffer[n++] = 0x01;
    buffer[n++] = mode;
  } else if (condition == kAccessOfficer) {
    buffer[n++] = 0x22;
    buffer[n++] = mode;
    buffer[n++] = 0x21;
  } else {
    buffer[n++] = 0x02;
    buffer[n++] = mode;
    buffer[n++] = MapAccessCondition(condition);
  }
  *position = n;
}

CK_RV CCardSetCos44::FormatFileHeader(u32 kind, u16 fid, u32 size, const u8* access, const u8* aid,
                                      u32 aidLength, u8* header, u32* headerLength) {
  if (!header || !headerLength || !access || *headerLength < kSetecHeaderSize) return CKR_DEVICE_ERROR;
  if (kind < kSetecFileTransparent || kind > kSetecFileKey) return CKR_DEVICE_ERROR;
  const bool directory = kind == kSetecFileDirectory;
  const u32 aidBytes = directory && aid ? std::min<u32>(aidLength, 16) : 0;
  // Header, size, descriptor, id, AID, attributes, life cycle, DF tail.
  if (2 + 4 + 7 + 4 + (aidBytes ? 2 + aidBytes : 0) + 2 + 11 + 3 + 8 > *headerLength) return CKR_DEVICE_ERROR;
  u32 n = 0;
  header[n++] = 0x6F;
  header[n++] = 0;
  header[n++] = 0x81;
  header[n++] = 0x02;
  n += PutBe16(header + n, size);
  static const u8 kDescriptorEf[] = {0x82, 0x01, 0x01};
  static const u8 kDescriptorDf[] = {0x82, 0x01, 0x38};
  static const u8 kDescriptorPin[] = {0x82, 0x05, 0x0A, 0x41, 0x00, 0x1C, 0x02};
  static const u8 kDescriptorKey[] = {0x82, 0x01, 0x11};
  const u8* descriptor = kind == kSetecFileTransparent ? kDescriptorEf
                         : directory                   ? kDescriptorDf
                         : kind == kSetecFilePin       ? kDescriptorPin
                                                       : kDescriptorKey;
  const u32 descriptorLength = kind == kSetecFilePin ? sizeof kDescriptorPin : 3;
  std::memcpy(header + n, descriptor, descriptorLength);
  n += descriptorLength;
  header[n++] = 0x83;
  header[n++] = 0x02;
  n += PutBe16(header + n, fid);
  if (aidBytes) {
    header[n++] = 0x84;
    header[n++] = static_cast<u8>(aidBytes);
    std::memcpy(header + n, aid, aidBytes);
    n += aidBytes;
  }
  header[n++] = 0x86;
  const u32 lengthAt = n++;
  switch (kind) {
    case kSetecFileTransparent:
      AppendSecurityAttribute(0x40, access[kSetecAccess4], header, &n);
      AppendSecurityAttribute(0x06, access[kSetecAccess2], header, &n);
      AppendSecurityAttribute(0x01, access[kSetecAccess1], header, &n);
      break;
    case kSetecFileDirectory:
      AppendSecurityAttribute(0x40, access[kSetecAccess4], header, &n);
      AppendSecurityAttribute(0x01, kAccessAlways, header, &n);
      AppendSecurityAttribute(0x06, access[kSetecAccess3Directory], header, &n);
      break;
    case kSetecFilePin:
      AppendSecurityAttribute(0x40, access[kSetecAccess4], header, &n);
      AppendSecurityAttribute(0x02, access[kSetecAccess2], header, &n);
      break;
    default: {
      const u8 key[] = {0x84, 0x02, 0x46, 0x2A, MapAccessCondition(access[kSetecAccess3File]), 0x82, 0x01,
                        0xCA, 0x82, 0x01, 0xE4};
      std::memcpy(header + n, key, sizeof key);
      n += sizeof key;
      break;
    }
  }
  header[lengthAt] = static_cast<u8>(n - lengthAt - 1);
  header[n++] = 0x8A;
  header[n++] = 0x01;
  header[n++] = (kind == kSetecFileTransparent || kind == kSetecFilePin) ? 0x01 : 0x07;
  if (directory) {
    static const u8 kTail[] = {0xA5, 0x06, 0xC1, 0x02, 0x01, 0x81, 0xC2, 0x00};
    static const u8 kMasterTail[] = {0xA5, 0x06, 0xC1, 0x01, 0x82, 0xC2, 0x01, 0x81};
    std::memcpy(header + n, fid == 0x3F00 ? kMasterTail : kTail, sizeof kTail);
    n += sizeof kTail;
  }
  header[1] = static_cast<u8>(n - 2);
  *headerLength = n;
  return CKR_OK;
}

CK_RV CCardSetCos44::CreateFile(u32 size, const ByteString* data, const u8* access, PinRef*, CardPath* path) {
  return CreateTransparent(size, data, access, path, true);
}

CK_RV CCardSetCos44::CreatePinObject(u32 size, const ByteString* data, const u8* access, PinRef* pin,
                                     CardPath* path, const char* unblockPin) {
  if (!path || !access || path->length < 4) {
    TraceMessage("CardSetec - Bad file path");
    return CKR_DEVICE_ERROR;
  }
  const u32 content = data ? data->length : 0;
  if (size == 0) size = content;
  CK_RV rv = SelectParent(path);
  if (rv != CKR_OK) return rv;
  const u16 fid = LastFid(path);
  const u8 objectClass = (fid == 0x0001 || fid == 0x0002) ? 1 : fid == 0x0080 ? 2 : 0;
  u8 filled[kAnswer] = {};
  if (content > sizeof filled) return CKR_DEVICE_ERROR;
  if (content) std::memcpy(filled, data->value, content);
  FillPinContent(fid, filled, content, pin, unblockPin, true);
  if (fid == 0x0080) {
    u8 header[kSetecHeaderSize];
    u32 headerLength = sizeof header;
    rv = FormatFileHeader(kSetecFilePin, fid, size, access, nullptr, 0, header, &headerLength);
    if (rv != CKR_OK) {
      SecureWipe(filled, sizeof filled);
      TraceMessage("CardSetec - Failed to format header");
      return rv;
    }
    rv = Command(kInsCreateFile, 0x00, 0x00, header, headerLength, nullptr, nullptr, nullptr,
                 kCardTimeoutCreate);
    if (rv != CKR_OK) {
      SecureWipe(filled, sizeof filled);
      TraceMessage("CardSetec - Failed to create file header");
      return rv;
    }
  }
  if (content) {
    SecretScope secret(this);
    rv = Command(kInsPutData, 0x01, objectClass, filled, content, nullptr, nullptr, nullptr,
                 kCardTimeoutCreate);
    SecureWipe(filled, sizeof filled);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to put data");
      return rv;
    }
  }
  if (fid == 0x0080) {
    rv = Command(kInsActivateFile, 0x00, 0x00, nullptr, 0, nullptr, nullptr, nullptr, kCardTimeoutCreate);
    if (rv != CKR_OK) TraceMessage("CardSetec - Failed to activate file");
  }
  return rv;
}

CK_RV CCardSetCos44::FormatKey(const CardKeyPair* key, u8* buffer, u32* length) {
  if (!key || !buffer || !length) return CKR_DEVICE_ERROR;
  if (key->modulusBits < 512) {
    TraceMessage("CardSetec - Minimum key size is 512 bits (%d)", static_cast<int>(key->modulusBits));
    TraceMessage("CardSetec - Failed to format key");
    return CKR_DEVICE_ERROR;
  }
  if (key->form != 2) {
    TraceMessage("CardSetec - Only RSA CRT supported");
    TraceMessage("CardSetec - Failed to format key");
    return CKR_DEVICE_ERROR;
  }
  const CardKeyValue256& p = key->prime1;
  const CardKeyValue256& q = key->prime2;
  const bool pFirst =
      q.length < p.length || (q.length >= p.length && std::memcmp(p.value, q.value, p.length) < 0);
  const CardKeyValue256& first = pFirst ? p : q;
  const CardKeyValue256& second = pFirst ? q : p;
  const u32 e = key->publicExponent.length;
  if (!e || e > 4 || 12 + e + first.length + second.length > *length) {
    TraceMessage("CardSetec - Failed to format key");
    return CKR_DEVICE_ERROR;
  }
  if (!first.length) {
    TraceMessage("%s",
                 pFirst ? "CardSetec - Failed to format prime p" : "CardSetec - Failed to format prime q");
    return CKR_DEVICE_ERROR;
  }
  if (!second.length) {
    TraceMessage("%s",
                 pFirst ? "CardSetec - Failed to format prime q" : "CardSetec - Failed to format prime p");
    return CKR_DEVICE_ERROR;
  }
  u32 n = 0;
  buffer[n++] = 0x9A;
  buffer[n++] = 0x00;
  n += PutBe16(buffer + n, key->modulusBits);
  n += PutBe16(buffer + n, e * 8);
  std::memcpy(buffer + n, key->publicExponent.value, e);
  n += e;
  for (const CardKeyValue256* prime : {&first, &second}) {
    n += PutBe16(buffer + n, prime->length * 8);
    std::memcpy(buffer + n, prime->value, prime->length);
    n += prime->length;
  }
  *length = n;
  return CKR_OK;
}

CK_RV CCardSetCos44::WriteKey(const CardPath*, const u8* data, u32 length) {
  SecretScope secret(this);
  CK_RV rv = Command(kInsKey, 0x00, 0x00, data, length, nullptr, nullptr, nullptr, kCardTimeoutKeyOperation);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to create key");
    TraceMessage("CardSetec - Failed to write key");
  }
  return rv;
}

CK_RV CCardSetCos44::GenerateKeyOnCard(const CardPath* path, CardKeyPair* key) {
  // No exponent given: the usual 65537.
  const u8* exponent = key->publicExponent.length ? key->publicExponent.value : kDefaultExponent;
  const u32 e = key->publicExponent.length ? key->publicExponent.length : sizeof kDefaultExponent;
  if (e > 4) {
    TraceMessage("CardSetec - Public exponent too big");
    return CKR_DEVICE_ERROR;
  }
  const u32 bits = key->modulusBits;
  if (bits != 512 && bits != 768 && bits != 1024 && bits != 2048) {
    TraceMessage("CardSetec - Bad modulus length, only 512/768/1024/2048 supported");
    return CKR_DEVICE_ERROR;
  }
  u32 exponentBits = e * 8;
  for (u8 top = exponent[0]; exponentBits && !(top & 0x80); top = static_cast<u8>(top << 1)) --exponentBits;
  u8 data[10];
  u32 n = 0;
  data[n++] = 0x92;
  data[n++] = 0x00;
  n += PutBe16(data + n, bits);
  n += PutBe16(data + n, exponentBits);
  std::memcpy(data + n, exponent, e);
  n += e;
  CK_RV rv = Command(kInsKey, 0x00, 0x00, data, n, nullptr, nullptr, nullptr, kCardTimeoutKeyGeneration);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to generate key");
    return rv;
  }
  CardPath keyPath{};
  CardPathCopy(&keyPath, *path);
  rv = ReadPublicKey(&keyPath, key);
  if (rv != CKR_OK) TraceMessage("CardSetec - Failed to read modulus");
  return rv;
}

CK_RV CCardSetCos44::DeleteTree(const CardPath* path) {
  if (!path || path->length != 2 || path->value[0] != 0x3F || path->value[1] != 0x00) {
    return CCardSetec::DeleteTree(path);
  }
  CK_RV rv = Command(kInsSelect, 0x08, 0x00, nullptr, 0, nullptr, nullptr, nullptr);
  if (rv == CKR_OK) rv = Command(kInsDeleteFile, 0x00, 0x00, nullptr, 0, nullptr, nullptr, nullptr);
  if (rv != CKR_OK) TraceMessage("CardSetec - Failed to delete MF");
  return rv;
}

// ---- SetCosXpresso ----

CCardSetCosXpresso::CCardSetCosXpresso(CReader* reader) : CCardSetCos44(reader) {
  SetVendorModel("Setec", "SetCosXpresso");
  versionMajor_ = 2;
  versionMinor_ = 10;
}

CK_RV CCardSetCosXpresso::SetAtr(const u8* atr, u32 length) {
  CK_RV rv = CCardSetCos44::SetAtr(atr, length);
  SetVendorModel("Setec", "SetCosXpresso");
  SetVersion(2, 10);
  return rv;
}

CK_RV CCardSetCosXpresso::CreateFileWithHeader(const CardPath* path, const u8* header, u32 length) {
  return CreateOrReuse(path, header, length, 0x00);
}

CK_RV CCardSetCosXpresso::GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) {
  // An import carries the private key; a generation only the public part.
  SecretScope secret(key && !key->generate ? this : nullptr);
  if (!key || !access || !path || path->length <= 3) {
    TraceMessage("CardSetec - Bad file path");
    return CKR_DEVICE_ERROR;
  }
  if (key->form != 0 && key->form != 2) {
    TraceMessage("CardSetec - Bad key algorithm");
    return CKR_DEVICE_ERROR;
  }
  CK_RV rv = SelectParent(path);
  if (rv != CKR_OK) return rv;
  if (pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardSetec - Failed to verify pin");
      return rv;
    }
  }
  u8 header[kSetecHeaderSize];
  u32 headerLength = sizeof header;
  rv = FormatFileHeader(kSetecFileKey, LastFid(path), 0, access, nullptr, 0, header, &headerLength);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to format header");
    return rv;
  }
  rv = CreateFileWithHeader(path, header, headerLength);
  if (rv != CKR_OK) {
    TraceMessage("CardSetec - Failed to create file header");
    return rv;
  }
  if (key->generate) {
    rv = CCardSetCos44::GenerateKeyOnCard(path, key);
    if (rv != CKR_OK) TraceMessage("CardSetec - Failed to generate key");
    return rv;
  }
  rv = ImportKeyComponents(path, key);
  if (rv != CKR_OK) TraceMessage("CardSetec - Failed to write key");
  return rv;
}

CK_RV CCardSetCosXpresso::ImportKeyComponents(const CardPath*, const CardKeyPair* key) {
  const struct {
    u8 number;
    const u8* value;
    u32 length;
  } parts[] = {
      {1, key->prime1.value, key->prime1.length},
      {2, key->prime2.value, key->prime2.length},
      {3, key->coefficient.value, key->coefficient.length},
      {4, key->exponent1.value, key->exponent1.length},
      {5, key->exponent2.value, key->exponent2.length},
      {8, key->modulus.value, key->modulus.length},
      {9, key->publicExponent.value, key->publicExponent.length},
  };
  u8 framed[4 + kKeyValueLarge];
  SecretScope secret(this);
  for (const auto& part : parts) {
    if (!part.length) continue;
    if (part.length > kKeyValueLarge) return CKR_DEVICE_ERROR;
    framed[0] = 0x01;
    framed[1] = 0xA2;
    PutBe16(framed + 2, part.length);
    std::memcpy(framed + 4, part.value, part.length);
    const u32 total = part.length + 4;
    for (u32 at = 0; at < total;) {
      const u32 n = std::min<u32>(commandChunk_, total - at);
      const bool last = at + n == total;
      u8 answer[kAnswer];
      u32 got = sizeof answer;
      u16 sw = 0;
      CK_RV rv = SendCommand(last ? 0x80 : 0x90, kInsKeyComponent, 0x00, part.number, framed + at, n, answer,
                             &got, &sw);
      if (rv == CKR_OK) rv = MapStatusWord(sw);
      if (rv != CKR_OK) {
        SecureWipe(framed, sizeof framed);
        TraceMessage("CardSetec - Failed to write key component");
        return rv;
      }
      at += n;
    }
  }
  SecureWipe(framed, sizeof framed);
  return CKR_OK;
}
