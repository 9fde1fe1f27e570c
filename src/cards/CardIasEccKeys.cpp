// Key objects of CCardIasEcc: the private and public security data objects
// (SDOs) of a key pair, their creation with access rules, generation on the
// card, import, emptying, and the search for a free key reference or file
// identifier.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "cards/CardIasEcc.h"
#include "core/Encoding.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"

namespace {

constexpr u8 kInsGenerateKeyPair = 0x47;
constexpr u8 kFirstKey = 0x81;
constexpr u8 kLastKey = 0x9F;
constexpr u8 kLastGemaltoKey = 0x8E;
constexpr u32 kFlagKeyReference = 0x40000;
constexpr u32 kFlagDecipher = 0x20000000;
constexpr u32 kFlagInternalAuthenticate = 0x08000000;
constexpr CK_RV kWrapTooBig = 0x150;
constexpr CK_RV kOnlyRsa = 0x13;

u8 KeyUser(const u8* access) { return access ? access[2] : 0; }

// A free reference answers "not found"; anything else is a real failure.
bool IsNotFound(u16 sw) { return sw == 0x6A88 || sw == 0x6A82; }

struct WipedKey {
  WipedKey() : key(new (std::nothrow) CardKeyPair()) {}
  ~WipedKey() {
    if (key) {
      SecureWipe(key, sizeof *key);
      delete key;
    }
  }
  WipedKey(const WipedKey&) = delete;
  WipedKey& operator=(const WipedKey&) = delete;
  CardKeyPair* key;
};

struct WipedBuffer {
  explicit WipedBuffer(u32 n) : bytes(new (std::nothrow) u8[n ? n : 1]), size(n) {}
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

// The big-endian value of hexadecimal text, left-padded to the width.
bool HexToWidth(const char* hex, u8* out, u32 width) {
  const u32 digits = static_cast<u32>(std::strlen(hex));
  const u32 bytes = (digits + 1) / 2;
  if (bytes > width) return false;
  std::memset(out, 0, width);
  char padded[2 * kEcCoordinateSize + 2];
  if (digits + 1 >= sizeof padded) return false;
  u32 at = 0;
  if (digits % 2) padded[at++] = '0';
  std::memcpy(padded + at, hex, digits);
  at += digits;
  return HexDecode(padded, at, out + width - bytes, bytes) == static_cast<int>(bytes);
}

}  // namespace

// ---- SDO headers ----

CK_RV CCardIasEcc::BuildPrivateKeyHeader(u8 reference, const u8* access, const CardKeyPair* key, u8* out,
                                         u32 capacity, u32* length) {
  if (!key) return CKR_FUNCTION_NOT_SUPPORTED;
  if (key->keyType == kCardKeyRsa) return BuildRsaPrivateKeyHeader(reference, access, key, out, capacity, length);
  if (key->keyType == kCardKeyEc) return BuildEcPrivateKeyHeader(reference, access, key, out, capacity, length);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardIasEcc::BuildPublicKeyHeader(u8 reference, const u8* access, const CardKeyPair* key, u8* out,
                                        u32 capacity, u32* length) {
  if (!key) return CKR_FUNCTION_NOT_SUPPORTED;
  if (key->keyType == kCardKeyRsa) return BuildRsaPublicKeyHeader(reference, access, key, out, capacity, length);
  if (key->keyType == kCardKeyEc) return BuildEcPublicKeyHeader(reference, access, key, out, capacity, length);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

namespace {

// 70 L BF (90|92) r L1 A0 L2 9E 01 00 80 02 size A1 L3 8C 07 FB SC*5 00 [9C ...].
CK_RV PrivateHeader(u8 sdoClass, u8 reference, u16 size, u8 sc, bool dual, u8* out, u32 capacity, u32* length) {
  if (!out || !length || capacity < 35) {
    TraceMessage("CardIASECC - Need 35 bytes for info");
    return CKR_DEVICE_ERROR;
  }
  const u8 extra = dual ? 9 : 0;
  u32 n = 0;
  out[n++] = 0x70;
  out[n++] = static_cast<u8>(0x18 + extra);
  out[n++] = 0xBF;
  out[n++] = sdoClass;
  out[n++] = static_cast<u8>(reference & 0x7F);
  out[n++] = static_cast<u8>(0x14 + extra);
  out[n++] = 0xA0;
  out[n++] = static_cast<u8>(0x12 + extra);
  const u8 head[] = {0x9E, 0x01, 0x00, 0x80, 0x02, static_cast<u8>(size >> 8), static_cast<u8>(size), 0xA1,
                     static_cast<u8>(0x09 + extra)};
  std::memcpy(out + n, head, sizeof head);
  n += sizeof head;
  for (u8 tag : {u8{0x8C}, u8{0x9C}}) {
    if (tag == 0x9C && !dual) break;
    const u8 rule[] = {tag, 0x07, 0xFB, sc, sc, sc, sc, sc, 0x00};
    std::memcpy(out + n, rule, sizeof rule);
    n += sizeof rule;
  }
  *length = n;
  return CKR_OK;
}

// 70 L BF (A0|A2) r L1 A0 L2 80 02 size A1 L3 8C 06 EB 00 00 SC SC 00 [9C ...].
CK_RV PublicHeader(u8 sdoClass, u8 reference, u16 size, u8 sc, bool dual, u8* out, u32 capacity, u32* length) {
  if (!out || !length || capacity < 30) {
    TraceMessage("CardIASECC - Need 30 bytes for info");
    return CKR_DEVICE_ERROR;
  }
  const u8 extra = dual ? 8 : 0;
  u32 n = 0;
  const u8 head[] = {0x70,
                     static_cast<u8>(0x14 + extra),
                     0xBF,
                     sdoClass,
                     static_cast<u8>(reference & 0x7F),
                     static_cast<u8>(0x10 + extra),
                     0xA0,
                     static_cast<u8>(0x0E + extra),
                     0x80,
                     0x02,
                     static_cast<u8>(size >> 8),
                     static_cast<u8>(size),
                     0xA1,
                     static_cast<u8>(0x08 + extra)};
  std::memcpy(out, head, sizeof head);
  n += sizeof head;
  for (u8 tag : {u8{0x8C}, u8{0x9C}}) {
    if (tag == 0x9C && !dual) break;
    const u8 rule[] = {tag, 0x06, 0xEB, 0x00, 0x00, sc, sc, 0x00};
    std::memcpy(out + n, rule, sizeof rule);
    n += sizeof rule;
  }
  *length = n;
  return CKR_OK;
}

}  // namespace

CK_RV CCardIasEcc::BuildRsaPrivateKeyHeader(u8 reference, const u8* access, const CardKeyPair* key, u8* out,
                                            u32 capacity, u32* length) {
  return PrivateHeader(0x90, reference, static_cast<u16>(key->modulusBits / 8),
                       AccessToSecurityCondition(KeyUser(access)), dualInterface_, out, capacity, length);
}

CK_RV CCardIasEcc::BuildEcPrivateKeyHeader(u8 reference, const u8* access, const CardKeyPair* key, u8* out,
                                           u32 capacity, u32* length) {
  return PrivateHeader(0x92, reference, static_cast<u16>(key->modulusBits),
                       AccessToSecurityCondition(KeyUser(access)), dualInterface_, out, capacity, length);
}

CK_RV CCardIasEcc::BuildRsaPublicKeyHeader(u8 reference, const u8* access, const CardKeyPair* key, u8* out,
                                           u32 capacity, u32* length) {
  return PublicHeader(0xA0, reference, static_cast<u16>(key->modulusBits / 8),
                      AccessToSecurityCondition(KeyUser(access)), dualInterface_, out, capacity, length);
}

CK_RV CCardIasEcc::BuildEcPublicKeyHeader(u8 reference, const u8* access, const CardKeyPair* key, u8* out,
                                          u32 capacity, u32* length) {
  return PublicHeader(0xA2, reference, static_cast<u16>(key->modulusBits),
                      AccessToSecurityCondition(KeyUser(access)), dualInterface_, out, capacity, length);
}

// ---- key data ----

CK_RV CCardIasEcc::WritePublicKeyData(u8 reference, const CardKeyPair* key) {
  if (!key) return CKR_FUNCTION_NOT_SUPPORTED;
  if (key->keyType == kCardKeyRsa) return WriteRsaPublicKeyData(reference, key);
  if (key->keyType == kCardKeyEc) return WriteEcPublicKeyData(reference, key);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardIasEcc::WritePrivateKeyData(u8 reference, const CardKeyPair* key) {
  if (!key) return CKR_FUNCTION_NOT_SUPPORTED;
  if (key->keyType == kCardKeyRsa) return WriteRsaPrivateKeyTemplate(reference);
  if (key->keyType == kCardKeyEc) return WriteEcKeyParameters(reference, key, false);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardIasEcc::WriteEcPublicKeyData(u8 reference, const CardKeyPair* key) {
  return WriteEcKeyParameters(reference, key, true);
}

CK_RV CCardIasEcc::WriteRsaPublicKeyData(u8 reference, const CardKeyPair* key) {
  const u32 n = key->publicExponent.length;
  if (n > 64) return CKR_FUNCTION_FAILED;
  u8 data[14 + 64];
  u32 at = 0;
  const u8 head[] = {0x70, static_cast<u8>(n + 12), 0xBF, 0xA0, static_cast<u8>(reference & 0x7F),
                     static_cast<u8>(n + 8), 0x7F, 0x49, static_cast<u8>(n + 5), 0x80, 0x01, 0x00, 0x82,
                     static_cast<u8>(n)};
  std::memcpy(data, head, sizeof head);
  at += sizeof head;
  if (n) std::memcpy(data + at, key->publicExponent.value, n);
  at += n;
  CK_RV rv = PutData(data, at);
  if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to write public rsa key data");
  return rv;
}

CK_RV CCardIasEcc::WriteRsaPrivateKeyTemplate(u8 reference) {
  const u8 data[] = {0x70, 0x0A, 0xBF, 0x90, static_cast<u8>(reference & 0x7F), 0x06,
                     0x7F, 0x48, 0x03, 0x80, 0x01, 0x00};
  CK_RV rv = PutData(data, sizeof data);
  if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to write private rsa key data");
  return rv;
}

CK_RV CCardIasEcc::WriteEcKeyParameters(u8 reference, const CardKeyPair* key, bool isPublic) {
  const EccCurve* curve = nullptr;
  for (const EccCurve* row = kEccCurves; row->name && !curve; ++row) {
    if (!row->oid || !row->oid[0]) continue;
    u8* der = nullptr;
    u32 derLength = 0;
    if (!OidTextToDerAlloc(row->oid, &der, &derLength)) continue;
    if (derLength == key->curveLength && std::memcmp(der, key->curve, derLength) == 0) curve = row;
    std::free(der);
  }
  if (!curve) {
    TraceMessage("CardIASECC - Bad ecc curve");
    return CKR_FUNCTION_FAILED;
  }
  if (key->curveLength <= 2) return CKR_FUNCTION_FAILED;
  const u32 width = key->coordinateLength ? key->coordinateLength : curve->bytes;
  if (width > kEcCoordinateSize || width < curve->bytes) return CKR_FUNCTION_FAILED;
  const u32 capacity = 2 * width + 32;
  WipedBuffer work(capacity);
  if (!work.bytes) {
    TraceMessage("CardIASECC - Out of memory");
    return CKR_HOST_MEMORY;
  }
  const u8 r = static_cast<u8>(reference & 0x7F);
  const u32 sdoTag = (0xBFu << 16) | (u32{isPublic ? u8{0xA2} : u8{0x92}} << 8) | r;
  const u32 templateTag = isPublic ? 0x7F49 : 0x7F48;
  static const u8 kParts[] = {0x90, 0x06, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x87};
  for (u8 part : kParts) {
    if (part == 0x90 && (isPublic || key->generate)) continue;
    u8 value[1 + 2 * kEcCoordinateSize];
    u32 n = 0;
    bool ok = true;
    switch (part) {
      case 0x90:
        ok = key->privateLength <= width;
        if (ok) {
          std::memset(value, 0, width);
          std::memcpy(value + width - key->privateLength, key->privateValue, key->privateLength);
          n = width;
        }
        break;
      case 0x06:
        n = key->curveLength - 2;
        ok = n <= sizeof value;
        if (ok) std::memcpy(value, key->curve + 2, n);
        break;
      case 0x80:
        value[0] = 0x00;
        n = 1;
        break;
      case 0x81: ok = HexToWidth(curve->p, value, width); n = width; break;
      case 0x82: ok = HexToWidth(curve->a, value, width); n = width; break;
      case 0x83: ok = HexToWidth(curve->b, value, width); n = width; break;
      case 0x84:
        value[0] = 0x04;
        ok = HexToWidth(curve->gx, value + 1, width) && HexToWidth(curve->gy, value + 1 + width, width);
        n = 1 + 2 * width;
        break;
      case 0x85: ok = HexToWidth(curve->n, value, width); n = width; break;
      case 0x87:
        value[0] = 0x00;
        value[1] = 0x01;
        n = 2;
        break;
      default: break;
    }
    if (!ok) {
      SecureWipe(value, sizeof value);
      return CKR_FUNCTION_FAILED;
    }
    u32 at = EncodeTlv(part, value, n, work.bytes, work.size);
    SecureWipe(value, sizeof value);
    if (at) at = EncodeTlv(templateTag, work.bytes, at, work.bytes, work.size);
    if (at) at = EncodeTlv(sdoTag, work.bytes, at, work.bytes, work.size);
    if (at) at = EncodeTlv(0x70, work.bytes, at, work.bytes, work.size);
    if (!at) return kWrapTooBig;
    CK_RV rv = PutData(work.bytes, at);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to put key part 0x%.2X", part);
      return rv;
    }
  }
  return CKR_OK;
}

CK_RV CCardIasEcc::WriteRsaKeyComponents(u8 reference, const CardKeyPair* key) {
  const u32 capacity = key->modulusBits / 16 * 5 + 64;
  WipedBuffer work(capacity);
  if (!work.bytes) {
    TraceMessage("CardIASECC - Out of memory");
    return CKR_HOST_MEMORY;
  }
  const u8 r = static_cast<u8>(reference & 0x7F);
  const struct {
    u8 tag;
    const CardKeyValue256* value;
  } parts[] = {{0x92, &key->prime1},    {0x93, &key->prime2},   {0x94, &key->coefficient},
               {0x95, &key->exponent1}, {0x96, &key->exponent2}};
  for (const auto& part : parts) {
    u32 at = part.value->length <= kKeyValueSmall
                 ? EncodeTlv(part.tag, part.value->value, part.value->length, work.bytes, work.size)
                 : 0;
    if (at) at = EncodeTlv(0x7F48, work.bytes, at, work.bytes, work.size);
    if (at) at = EncodeTlv(0xBF9000u | r, work.bytes, at, work.bytes, work.size);
    if (at) at = EncodeTlv(0x70, work.bytes, at, work.bytes, work.size);
    CK_RV rv = at ? PutData(work.bytes, at) : CKR_FUNCTION_FAILED;
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to write private key part 0x%.2X", part.tag);
      return rv;
    }
  }
  u32 at = 0;
  const u32 modulus = key->modulus.length;
  const u32 exponent = key->publicExponent.length;
  u32 first = modulus <= kKeyValueLarge ? EncodeTlv(0x81, key->modulus.value, modulus, work.bytes, work.size) : 0;
  u32 second = first && exponent <= kKeyValueLarge
                   ? EncodeTlv(0x82, key->publicExponent.value, exponent, work.bytes + first, work.size - first)
                   : 0;
  if (first && second) at = EncodeTlv(0x7F49, work.bytes, first + second, work.bytes, work.size);
  if (at) at = EncodeTlv(0xBFA000u | r, work.bytes, at, work.bytes, work.size);
  if (at) at = EncodeTlv(0x70, work.bytes, at, work.bytes, work.size);
  CK_RV rv = at ? PutData(work.bytes, at) : CKR_FUNCTION_FAILED;
  if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to write public key part");
  return rv;
}

CK_RV CCardIasEcc::GenerateKeyOnCard(u8 reference, const CardKeyPair* key) {
  const u8 data[] = {0x70, 0x03, 0xBF, static_cast<u8>(key->keyType == kCardKeyEc ? 0x92 : 0x90),
                     static_cast<u8>(reference & 0x7F)};
  CK_RV rv = Command(classByte_, kInsGenerateKeyPair, 0x00, 0x00, data, sizeof data, nullptr, nullptr, nullptr,
                     kCardTimeoutKeyGeneration);
  if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to generate key pair");
  return rv;
}

// ---- creating and generating ----

CK_RV CCardIasEcc::CreateKeyObjects(u8 reference, const u8* access, CardKeyPair* key) {
  if (IsGemalto()) return CKR_OK;
  WipedBuffer work(kIasEccSdoBuffer);
  if (!work.bytes) {
    TraceMessage("CardIASECC - Out of memory");
    return CKR_HOST_MEMORY;
  }
  u32 n = 0;
  CK_RV rv = BuildPublicKeyHeader(reference, access, key, work.bytes, work.size, &n);
  if (rv == CKR_OK) rv = PutData(work.bytes, n);
  if (rv != CKR_OK) {
    // Only the card's "already exists" means the objects are in place.
    if (rv != CKR_OBJECT_EXISTS_CARD) {
      TraceMessage("CardIASECC - Failed to set public key info");
      return rv;
    }
    TraceMessage("CardIASECC - Failed to set public key info, assume already created");
    return CKR_OK;
  }
  rv = WritePublicKeyData(reference, key);
  if (rv != CKR_OK) {
    TraceMessage("CardIASECC - Failed to set public key data");
    return rv;
  }
  rv = BuildPrivateKeyHeader(reference, access, key, work.bytes, work.size, &n);
  if (rv == CKR_OK) rv = PutData(work.bytes, n);
  if (rv != CKR_OK) {
    TraceMessage("CardIASECC - Failed to set private key info");
    return rv;
  }
  if (!key->generate) return CKR_OK;
  rv = WritePrivateKeyData(reference, key);
  if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to set private key data");
  return rv;
}

CK_RV CCardIasEcc::GenerateKeyPair(CardKeyPair* key, const u8* access, PinRef* pin, CardPath* path) {
  // An import carries the private key; a generation only the public part.
  SecretScope secret(key && !key->generate ? this : nullptr);
  if (!key || !path) return CKR_FUNCTION_FAILED;
  const u8 reference = GetKeyReference(path);
  if (key->keyType != kCardKeyRsa) {
    TraceMessage("CardIASECC - Only RSA keys supported");
    return kOnlyRsa;
  }
  if (path->length) {
    CK_RV rv = SelectPath(path);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to select current directory");
      return rv;
    }
  }
  CK_RV rv = CKR_OK;
  if (updateCondition_ & 0x40) rv = StartSecureMessaging();
  if (rv == CKR_OK && pin) {
    rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to verify pin");
  }
  if (rv == CKR_OK) {
    rv = CreateKeyObjects(reference, access, key);
    if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to set key info");
  }
  if (rv == CKR_OK) {
    key->keyId = reference;
    key->valid = 1;
    if (key->generate) {
      rv = GenerateKeyOnCard(reference, key);
      if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to generate key");
    } else {
      rv = WriteRsaKeyComponents(reference, key);
      if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to write key");
    }
    if (rv != CKR_OK && ResetKey(reference, 0) != CKR_OK) TraceMessage("CardIASECC - Failed to reset key");
  }
  if (rv == CKR_OK) {
    rv = ReadPublicKey(path, key);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to read public key");
      if (ResetKey(reference, 0) != CKR_OK) TraceMessage("CardIASECC - Failed to reset key");
    }
  }
  StopSecureMessaging();
  return rv;
}

// ---- removing ----

CK_RV CCardIasEcc::ResetKey(u8 reference, u32 keyType) {
  if (keyType == 0) {
    const CK_RV rsa = ResetKey(reference, kCardKeyRsa);
    if (cardType_ != kCardTypeIasEcc) return rsa;
    const CK_RV ec = ResetKey(reference, kCardKeyEc);
    return ec == CKR_OK ? CKR_OK : rsa;
  }
  if (keyType != kCardKeyRsa && keyType != kCardKeyEc) return CKR_FUNCTION_NOT_SUPPORTED;
  const u8 r = static_cast<u8>(reference & 0x7F);
  const bool ec = keyType == kCardKeyEc;
  u8 fill = 0xA5;
  if (!IsGemalto()) {
    fill = 0x00;
    const u8 emptyPublic[] = {0x70, 0x04, 0xBF, static_cast<u8>(ec ? 0xA2 : 0xA0), r, 0x00};
    if (PutData(emptyPublic, sizeof emptyPublic) != CKR_OK) TraceMessage("CardIASECC - Failed to delete public key");
    const u8 emptyPrivate[] = {0x70, 0x04, 0xBF, static_cast<u8>(ec ? 0x92 : 0x90), r, 0x00};
    if (PutData(emptyPrivate, sizeof emptyPrivate) != CKR_OK) {
      TraceMessage("CardIASECC - Failed to delete private key");
    }
  }
  WipedKey scratch;
  if (!scratch.key) return CKR_HOST_MEMORY;
  CardPath path{};
  InitPathRecord(reference, &path);
  scratch.key->keyType = static_cast<u8>(keyType);
  CK_RV rv = ReadPublicKey(&path, scratch.key);
  if (rv != CKR_OK) {
    if (!IsNotFound(GetLastStatusWord())) {
      TraceMessage("CardIASECC - Failed to get key to reset");
      return rv;
    }
    TraceMessage("CardIASECC - Failed to get key to reset, assume already reset");
    return CKR_OK;
  }
  if (scratch.key->keyType != kCardKeyRsa) return CKR_OK;
  CardKeyPair& key = *scratch.key;
  const u32 modulus = std::min<u32>(key.modulus.length, kKeyValueLarge);
  std::memset(key.modulus.value, fill, modulus);
  const u32 half = std::min<u32>(modulus / 2, kKeyValueSmall);
  for (CardKeyValue256* part : {&key.prime1, &key.prime2, &key.exponent1, &key.exponent2, &key.coefficient}) {
    std::memset(part->value, fill, half);
    part->length = half;
  }
  key.modulusBits = modulus * 8;
  rv = WriteRsaKeyComponents(reference, &key);
  if (rv != CKR_OK) TraceMessage("CardIASECC - Failed to reset key values");
  return rv;
}

CK_RV CCardIasEcc::DeleteAllKeys(PinRef* pin) {
  if (cardType_ != kCardTypeIasEcc) return CKR_FUNCTION_NOT_SUPPORTED;
  if (pin) {
    CK_RV rv = VerifyPinChecked(pin);
    if (rv != CKR_OK) {
      TraceMessage("CardIASECC - Failed to verify pin");
      return rv;
    }
  }
  for (u32 r = kFirstKey; r <= kLastKey; ++r) ResetKey(static_cast<u8>(r), 0);
  return CKR_OK;
}

// ---- finding room ----

bool CCardIasEcc::IsKeySlotSuitable(u8 reference, u8 access, u32 bits, u32 flags) {
  u8 kind = 0;
  u32 size = 0;
  u8 usage = 0;
  if (GetKeyInfo(reference, &kind, &size, &usage) != CKR_OK) return true;
  return kind == access && size == bits && ((flags & kFlagDecipher) != 0) == ((usage & 0x10) != 0) &&
         ((flags & kFlagInternalAuthenticate) != 0) == ((usage & 0x20) != 0);
}

CK_RV CCardIasEcc::FindFreeFileId(u32, u32 objectFlags, u32 size, CardPath* path) {
  return FindFreeObject(false, objectFlags, static_cast<u8>(objectFlags >> kObjectGuardShift), size, path);
}

CK_RV CCardIasEcc::FindFreeObject(bool fromTop, u32 flags, u8 access, u32 bits, CardPath* path) {
  if (!path) return CKR_FUNCTION_FAILED;
  TraceMessage("CardIASECC - Search for suitable file ...");
  bool found = false;
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (flags & kFlagKeyReference) {
    InitPathRecord(0, path);
    WipedKey scratch;
    if (!scratch.key) return CKR_HOST_MEMORY;
    if (IsGemalto()) {
      for (u32 r = kFirstKey; r <= kLastGemaltoKey && !found; ++r) {
        CardPath probe{};
        InitPathRecord(r, &probe);
        *scratch.key = CardKeyPair{};
        scratch.key->keyType = kCardKeyRsa;
        if (ReadPublicKey(&probe, scratch.key) != CKR_OK) {
          TraceMessage("CardIASECC - No unused key index found");
          break;
        }
        const CardKeyValue512& n = scratch.key->modulus;
        bool uniform = n.length >= 6;
        for (u32 i = 1; i < 6 && uniform; ++i) uniform = n.value[i] == n.value[0];
        if (!uniform) {
          TraceMessage("CardIASECC - Key index 0x%.2X already in use", r);
        } else if (IsKeySlotSuitable(static_cast<u8>(r), access, bits, flags)) {
          TraceMessage("CardIASECC - Key index 0x%.2X available", r);
          InitPathRecord(r, path);
          found = true;
        } else {
          TraceMessage("CardIASECC - Key index 0x%.2X available, but not suitable", r);
        }
      }
    } else {
      for (u32 i = 0; i <= u32{kLastKey - kFirstKey} && !found; ++i) {
        const u32 r = fromTop ? kLastKey - i : kFirstKey + i;
        CardPath probe{};
        InitPathRecord(r, &probe);
        *scratch.key = CardKeyPair{};
        if (ReadPublicKey(&probe, scratch.key) != CKR_OK) {
          TraceMessage("CardIASECC - Key index 0x%.2X unused", r);
          InitPathRecord(r, path);
          found = true;
        } else {
          TraceMessage("CardIASECC - Key index 0x%.2X already in use", r);
        }
      }
    }
  } else {
    const u32 prefix = applicationPath_.GetLength();
    if (prefix + 2 <= kCardPathInline) {
      u8 bytes[kCardPathInline];
      if (prefix) std::memcpy(bytes, applicationPath_.GetData(), prefix);
      CardPath base{};
      CardPathSet(&base, bytes, prefix);
      const bool selected = prefix ? SelectPath(&base) == CKR_OK : SelectApplication(nullptr, 0, nullptr) == CKR_OK;
      for (u32 n = 1; n <= 0x1F && selected && !found; ++n) {
        bytes[prefix] = 0x34;
        bytes[prefix + 1] = static_cast<u8>(n);
        CardPath candidate{};
        CardPathSet(&candidate, bytes, prefix + 2);
        if (SelectPath(&candidate) == CKR_OK) {
          TraceMessage("CardIASECC - File id already exists");
        } else {
          TraceMessage("CardIASECC - File id not used");
          CardPathSet(path, bytes, prefix + 2);
          found = true;
        }
      }
    }
  }
  if (found) rv = CKR_OK;
  TraceMessage("CardIASECC - Search for suitable file ... %s", found ? "done" : "failed");
  return rv;
}
