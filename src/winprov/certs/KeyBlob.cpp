#include "winprov/certs/KeyBlob.h"

#include <algorithm>
#include <cstring>

#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pki/CapiNames.h"
#include "pki/Certificate.h"
#include "system/OsError.h"
#include "winprov/CspErrorMap.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u32 kMagicRsa1 = 0x31415352;  // "RSA1"
constexpr u32 kMagicRsa2 = 0x32415352;  // "RSA2"

struct EcMagic {
  u32 keySpec;
  u32 publicMagic;
  u32 privateMagic;
};

constexpr u32 Magic(const char (&text)[5]) {
  return static_cast<u32>(static_cast<u8>(text[0])) | static_cast<u32>(static_cast<u8>(text[1])) << 8 |
         static_cast<u32>(static_cast<u8>(text[2])) << 16 | static_cast<u32>(static_cast<u8>(text[3])) << 24;
}

constexpr EcMagic kEcMagics[] = {
    {3, Magic("ECS1"), Magic("ECS2")}, {4, Magic("ECS3"), Magic("ECS4")}, {5, Magic("ECS5"), Magic("ECS6")},
    {6, Magic("ECK1"), Magic("ECK2")}, {7, Magic("ECK3"), Magic("ECK4")}, {8, Magic("ECK5"), Magic("ECK6")},
};

bool Fail(const char* line, u32 code) {
  TraceMessage("%s", line);
  OsSetLastError(code);
  return false;
}

bool IsEcdhKeySpec(u32 keySpec) { return keySpec >= 6 && keySpec <= 8; }
u32 EcKeyLength(u32 keySpec) { return (CurveBitsForKeySpec(keySpec) + 7) / 8; }

const EcMagic* EcMagicOf(u32 keySpec) {
  for (const EcMagic& m : kEcMagics)
    if (m.keySpec == keySpec) return &m;
  return nullptr;
}

u32 ReadU32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

void WriteU32(u8* p, u32 value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (8 * i));
}

void WriteHeader(u8* blob, u8 type, u32 algId) {
  blob[0] = type;
  blob[1] = kBlobVersion;
  blob[2] = blob[3] = 0;
  WriteU32(blob + 4, algId);
}

// Little-endian field to big-endian value.
Bytes Reversed(const u8* p, u32 length) { return Bytes(std::reverse_iterator<const u8*>(p + length),
                                                       std::reverse_iterator<const u8*>(p)); }

void StripLeadingZeros(Bytes* value) {
  size_t zeros = 0;
  while (zeros + 1 < value->size() && (*value)[zeros] == 0) ++zeros;
  value->erase(value->begin(), value->begin() + static_cast<std::ptrdiff_t>(zeros));
}

// The big-endian value into its little-endian field, from the field's start.
bool PutReversed(u8* field, u32 fieldLength, Bytes value) {
  StripLeadingZeros(&value);
  if (value.size() > fieldLength) return false;
  std::reverse_copy(value.begin(), value.end(), field);
  return true;
}

bool ReadAttribute(u32 session, u32 object, u32 type, Bytes* value) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return false;
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  if (functions->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == static_cast<CK_ULONG>(-1) || attribute.ulValueLen > 0x10000)
    return false;
  value->assign(attribute.ulValueLen, 0);
  attribute.pValue = value->data();
  if (functions->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return false;
  value->resize(attribute.ulValueLen);
  return true;
}

// The content of the token's OCTET STRING (a bare value is taken as it
// is), without a 04 format byte in front of an even X and Y.
bool PointContent(const Bytes& wrapped, Bytes* point) {
  const u8* p = wrapped.data();
  size_t n = wrapped.size();
  if (n >= 2 && p[0] == 0x04) {
    size_t header = 2, length = p[1];
    if (p[1] == 0x81 && n >= 3) {
      header = 3;
      length = p[2];
    } else if (p[1] == 0x82 && n >= 4) {
      header = 4;
      length = static_cast<size_t>(p[2]) << 8 | p[3];
    } else if (p[1] > 0x80) {
      header = n + 1;
    }
    if (header + length == n) {
      p += header;
      n = length;
    }
  }
  if (n % 2 == 1 && n > 1 && p[0] == 0x04) {
    ++p;
    --n;
  }
  point->assign(p, p + n);
  return true;
}

Bytes WrapPoint(const u8* xy, u32 length) {
  Bytes out;
  out.push_back(0x04);
  if (length >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<u8>(length));
  out.insert(out.end(), xy, xy + length);
  return out;
}

// The key spec of the curve (ECDSA 3..5) whose OID the parameters are.
u32 KeySpecOfCurve(const Bytes& params) {
  for (u32 keySpec = 3; keySpec <= 5; ++keySpec) {
    u8 der[16];
    u32 length = sizeof der;
    if (CurveOidForKeySpec(keySpec, der, &length) && length == params.size() &&
        std::memcmp(der, params.data(), length) == 0)
      return keySpec;
  }
  return 0;
}

bool SizeCheck(u8* blob, u32* size, u32 needed) {
  if (!blob) {
    *size = needed;
    return false;
  }
  if (*size < needed) {
    TraceMessage("Helper - Buffer too small, %u bytes needed", needed);
    *size = needed;
    OsSetLastError(kNteBufferTooSmall);
    return false;
  }
  *size = needed;
  std::memset(blob, 0, needed);
  return true;
}

bool ExtractableCheck(u32 session, u32 key) {
  Bytes flag;
  if (!ReadAttribute(session, key, CKA_EXTRACTABLE, &flag) || flag.size() != 1)
    return Fail("Helper - Failed to get exportable status", kNteBadKeyState);
  if (!flag[0]) return Fail("Helper - Key not exportable", kNteBadKeyState);
  return true;
}

bool ExportPrivateRsa(u32 session, u32 key, u32 keySpec, u8* blob, u32* size) {
  if (!ExtractableCheck(session, key)) return false;
  static constexpr u32 kTypes[] = {CKA_PUBLIC_EXPONENT, CKA_MODULUS,   CKA_PRIME_1,     CKA_PRIME_2,
                                   CKA_EXPONENT_1,      CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_PRIVATE_EXPONENT};
  Bytes values[8];
  for (u32 i = 0; i < 8; ++i)
    if (!ReadAttribute(session, key, kTypes[i], &values[i]))
      return Fail("Helper - Failed to get private key attributes", kNteBadKeyState);
  StripLeadingZeros(&values[0]);
  StripLeadingZeros(&values[1]);
  if (values[0].size() >= 5) return Fail("Helper - Public exponent too big", kNteFail);
  const u32 n = static_cast<u32>(values[1].size());
  if (n == 0 || n > kBlobMaxRsaBits / 8) return Fail("Helper - Failed to get key attributes", kNteFail);
  const u32 half = (n + 1) / 2;
  const u32 needed = 20 + n + 5 * half + n;
  if (!SizeCheck(blob, size, needed)) return blob == nullptr;
  WriteHeader(blob, kBlobTypePrivate, keySpec == kCapiAtSignature ? kCalgRsaSign : kCalgRsaKeyx);
  WriteU32(blob + 8, kMagicRsa2);
  WriteU32(blob + 12, n * 8);
  u8* field = blob + 20;
  const u32 lengths[8] = {4, n, half, half, half, half, half, n};
  bool ok = PutReversed(blob + 16, 4, values[0]);
  for (u32 i = 1; i < 8 && ok; ++i) {
    ok = PutReversed(field, lengths[i], values[i]);
    field += lengths[i];
  }
  if (!ok) {
    std::memset(blob, 0, needed);
    return Fail("Helper - Failed to get key attributes", kNteFail);
  }
  return true;
}

bool ExportPrivateEc(u32 session, u32 key, u32 keySpec, u8* blob, u32* size) {
  if (!ExtractableCheck(session, key)) return false;
  const EcMagic* magic = EcMagicOf(keySpec);
  if (!magic) return Fail("Helper - Unsupported key specification", kNteBadKeyState);
  CK_OBJECT_HANDLE publicKey = 0;
  if (!HelperPkcs11FindKeyForObject(session, key, false, &publicKey))
    return Fail("Helper - Failed to get public key", kNteBadKey);
  Bytes wrapped, value, point;
  if (!ReadAttribute(session, static_cast<u32>(publicKey), CKA_EC_POINT, &wrapped) ||
      !ReadAttribute(session, key, CKA_VALUE, &value))
    return Fail("Helper - Failed to get key attribute", kNteBadKeyState);
  PointContent(wrapped, &point);
  if (point.empty() || point.size() % 2) return Fail("Helper - Failed to get ec point value", kNteBadKeyState);
  StripLeadingZeros(&value);
  const u32 keyLength = static_cast<u32>(std::max(point.size() / 2, value.size()));
  const u32 needed = 3 * keyLength + 16;
  if (!SizeCheck(blob, size, needed)) return blob == nullptr;
  WriteHeader(blob, kBlobTypePrivate, IsEcdhKeySpec(keySpec) ? kCalgEcdh : kCalgEcdsa);
  WriteU32(blob + 8, magic->privateMagic);
  WriteU32(blob + 12, keyLength);
  const u32 half = static_cast<u32>(point.size() / 2);
  u8* x = blob + 16;
  std::memcpy(x + keyLength - half, point.data(), half);
  std::memcpy(x + 2 * keyLength - half, point.data() + half, half);
  std::memcpy(x + 3 * keyLength - value.size(), value.data(), value.size());
  return true;
}

bool ExportPublicRsa(u32 session, u32 key, u32 keySpec, u8* blob, u32* size) {
  Bytes exponent, modulus;
  if (!ReadAttribute(session, key, CKA_PUBLIC_EXPONENT, &exponent) ||
      !ReadAttribute(session, key, CKA_MODULUS, &modulus))
    return Fail("Helper - Failed to get public key attributes", kNteBadKeyState);
  StripLeadingZeros(&exponent);
  StripLeadingZeros(&modulus);
  if (exponent.size() >= 5) return Fail("Helper - Public exponent too big", kNteFail);
  const u32 n = static_cast<u32>(modulus.size());
  if (n == 0 || n > kBlobMaxRsaBits / 8) return Fail("Helper - Failed to get public key attributes", kNteBadKeyState);
  if (!SizeCheck(blob, size, n + 20)) return blob == nullptr;
  WriteHeader(blob, kBlobTypePublic, keySpec == kCapiAtSignature ? kCalgRsaSign : kCalgRsaKeyx);
  WriteU32(blob + 8, kMagicRsa1);
  WriteU32(blob + 12, n * 8);
  PutReversed(blob + 16, 4, exponent);
  PutReversed(blob + 20, n, modulus);
  return true;
}

bool ExportPublicEc(u32 session, u32 key, u32 keySpec, bool withHeader, u8* blob, u32* size) {
  Bytes params;
  u32 curveSpec = 0;
  if (!ReadAttribute(session, key, CKA_EC_PARAMS, &params) || !(curveSpec = KeySpecOfCurve(params)))
    return Fail("Helper - Failed to get public key attribute length", kNteBadKeyState);
  const u32 spec = keySpec >= 2 && keySpec <= 5 ? curveSpec : curveSpec + 3;
  const u32 keyLength = EcKeyLength(spec);
  const u32 header = withHeader ? kBlobHeaderLength : 0;
  const u32 needed = 2 * keyLength + 8 + header;
  Bytes wrapped, point;
  if (!ReadAttribute(session, key, CKA_EC_POINT, &wrapped) || !PointContent(wrapped, &point) ||
      point.size() % 2 || point.size() > 2 * keyLength)
    return Fail("Helper - Failed to get key attribute", kNteFail);
  if (!SizeCheck(blob, size, needed)) return blob == nullptr;
  u8* p = blob;
  if (withHeader) {
    WriteHeader(p, kBlobTypePublic, IsEcdhKeySpec(spec) ? kCalgEcdh : kCalgEcdsa);
    p += kBlobHeaderLength;
  }
  WriteU32(p, EcMagicOf(spec)->publicMagic);
  WriteU32(p + 4, keyLength);
  const u32 half = static_cast<u32>(point.size() / 2);
  std::memcpy(p + 8 + keyLength - half, point.data(), half);
  std::memcpy(p + 8 + 2 * keyLength - half, point.data() + half, half);
  return true;
}

bool ParsePrivateRsa(const u8* blob, u32 length, KeyBlobKey* key) {
  if (length < 12) return Fail("Helper - Bad private key data", kNteBadData);
  const u32 bits = ReadU32(blob + 4);
  if (bits == 0 || bits % 16 || bits > kBlobMaxRsaBits) return Fail("Helper - Bad private key data", kNteBadData);
  const u32 expected = 12 + bits * 9 / 16;
  if (length != expected) {
    TraceMessage("Helper - Bad private key data (got %u expected %u)", length, expected);
    OsSetLastError(kNteBadData);
    return false;
  }
  if (ReadU32(blob) != kMagicRsa2) return Fail("Helper - Bad private key data, magic number not RSA2", kNteBadData);
  const u32 n = bits / 8, half = n / 2;
  key->rsa = true;
  key->exponent = Reversed(blob + 8, 4);
  StripLeadingZeros(&key->exponent);
  const u8* p = blob + 12;
  Bytes* fields[] = {&key->modulus,   &key->prime1,      &key->prime2,         &key->exponent1,
                     &key->exponent2, &key->coefficient, &key->privateExponent};
  const u32 lengths[] = {n, half, half, half, half, half, n};
  for (u32 i = 0; i < 7; ++i) {
    *fields[i] = Reversed(p, lengths[i]);
    p += lengths[i];
  }
  return true;
}

bool ParsePrivateEc(const u8* blob, u32 length, KeyBlobKey* key) {
  if (length < 8) return Fail("Helper - Bad private key data", kNteBadData);
  const u32 keyLength = ReadU32(blob + 4);
  const u64 expected = 3ULL * keyLength + 8;
  if (length != expected) {
    TraceMessage("Helper - Bad private key data (%u != %u)", length, static_cast<u32>(expected));
    OsSetLastError(kNteBadData);
    return false;
  }
  const u32 magic = ReadU32(blob);
  const EcMagic* found = nullptr;
  for (const EcMagic& m : kEcMagics)
    if (m.privateMagic == magic) found = &m;
  if (!found) return Fail("Helper - Bad private key data, magic number unknown", kNteBadData);
  u8 curve[16];
  u32 curveLength = sizeof curve;
  if (!CurveOidForKeySpec(found->keySpec, curve, &curveLength) || keyLength != EcKeyLength(found->keySpec))
    return Fail("Helper - Bad private key data, unknown curve", kNteBadData);
  key->rsa = false;
  key->keySpec = found->keySpec;
  key->curve.assign(curve, curve + curveLength);
  key->point = WrapPoint(blob + 8, 2 * keyLength);
  key->value.assign(blob + 8 + 2 * keyLength, blob + length);
  return true;
}

bool CreateObject(u32 session, CK_ATTRIBUTE* attributes, u32 count, CK_OBJECT_HANDLE* object) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  return functions && functions->C_CreateObject(session, attributes, count, object) == CKR_OK;
}

bool DefaultKeyId(const KeyBlobKey& key, u8* id, u32* idLength) {
  const Bytes& source = key.rsa ? key.modulus : key.point;
  *idLength = 20;
  return CertificateGetSha1(source.data(), static_cast<u32>(source.size()), id, idLength);
}

#define KB_ATTR(type, vector) {type, const_cast<u8*>((vector).data()), static_cast<CK_ULONG>((vector).size())}

bool CreatePublic(u32 session, const KeyBlobKey& key, bool token, const u8* id, u32 idLength, bool exchange,
                  CK_OBJECT_HANDLE* handle) {
  CK_OBJECT_CLASS objectClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE keyType = key.rsa ? CKK_RSA : CKK_EC;
  CK_BBOOL yes = 1, no = 0, onToken = token ? 1 : 0, flag = exchange ? 1 : 0;
  CK_BBOOL derive = IsEcdhKeySpec(key.keySpec) ? 1 : 0;
  if (key.rsa) {
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                 {CKA_ID, const_cast<u8*>(id), idLength},
                                 {CKA_TOKEN, &onToken, 1},
                                 {CKA_PRIVATE, &no, 1},
                                 {CKA_VERIFY, &yes, 1},
                                 {CKA_VERIFY_RECOVER, &yes, 1},
                                 {CKA_WRAP, &flag, 1},
                                 {CKA_ENCRYPT, &flag, 1},
                                 KB_ATTR(CKA_PUBLIC_EXPONENT, key.exponent),
                                 KB_ATTR(CKA_MODULUS, key.modulus)};
    return CreateObject(session, attributes, 11, handle);
  }
  CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                               {CKA_KEY_TYPE, &keyType, sizeof keyType},
                               {CKA_ID, const_cast<u8*>(id), idLength},
                               {CKA_TOKEN, &onToken, 1},
                               {CKA_PRIVATE, &no, 1},
                               {CKA_VERIFY, &yes, 1},
                               {CKA_VERIFY_RECOVER, &no, 1},
                               {CKA_WRAP, &no, 1},
                               {CKA_ENCRYPT, &no, 1},
                               {CKA_DERIVE, &derive, 1},
                               KB_ATTR(CKA_EC_PARAMS, key.curve),
                               KB_ATTR(CKA_EC_POINT, key.point)};
  return CreateObject(session, attributes, 12, handle);
}

bool CreatePrivate(u32 session, const KeyBlobKey& key, bool token, bool extractable, const u8* id, u32 idLength,
                   bool exchange, CK_OBJECT_HANDLE* handle) {
  CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE keyType = key.rsa ? CKK_RSA : CKK_EC;
  CK_BBOOL yes = 1, no = 0, onToken = token ? 1 : 0, flag = exchange ? 1 : 0, canExtract = extractable ? 1 : 0;
  CK_BBOOL derive = IsEcdhKeySpec(key.keySpec) ? 1 : 0, sensitive = extractable ? 0 : 1;
  // Tokens make private keys sensitive unless told: an exportable key
  // could not be exported again.
  if (key.rsa) {
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                 {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                 {CKA_ID, const_cast<u8*>(id), idLength},
                                 {CKA_TOKEN, &onToken, 1},
                                 {CKA_PRIVATE, &onToken, 1},
                                 {CKA_SIGN, &yes, 1},
                                 {CKA_SIGN_RECOVER, &yes, 1},
                                 {CKA_UNWRAP, &flag, 1},
                                 {CKA_DECRYPT, &flag, 1},
                                 KB_ATTR(CKA_PUBLIC_EXPONENT, key.exponent),
                                 KB_ATTR(CKA_MODULUS, key.modulus),
                                 KB_ATTR(CKA_PRIME_1, key.prime1),
                                 KB_ATTR(CKA_PRIME_2, key.prime2),
                                 KB_ATTR(CKA_EXPONENT_1, key.exponent1),
                                 KB_ATTR(CKA_EXPONENT_2, key.exponent2),
                                 KB_ATTR(CKA_COEFFICIENT, key.coefficient),
                                 KB_ATTR(CKA_PRIVATE_EXPONENT, key.privateExponent),
                                 {CKA_EXTRACTABLE, &canExtract, 1},
                                 {CKA_SENSITIVE, &sensitive, 1}};
    return CreateObject(session, attributes, 19, handle);
  }
  CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                               {CKA_KEY_TYPE, &keyType, sizeof keyType},
                               {CKA_ID, const_cast<u8*>(id), idLength},
                               {CKA_TOKEN, &onToken, 1},
                               {CKA_PRIVATE, &onToken, 1},
                               {CKA_SIGN, &yes, 1},
                               {CKA_SIGN_RECOVER, &no, 1},
                               {CKA_UNWRAP, &no, 1},
                               {CKA_DECRYPT, &no, 1},
                               {CKA_DERIVE, &derive, 1},
                               KB_ATTR(CKA_EC_PARAMS, key.curve),
                               KB_ATTR(CKA_EC_POINT, key.point),
                               KB_ATTR(CKA_VALUE, key.value),
                               {CKA_EXTRACTABLE, &canExtract, 1},
                               {CKA_SENSITIVE, &sensitive, 1}};
  return CreateObject(session, attributes, 15, handle);
}

bool ImportPublicOnce(u32 session, const u8* blob, u32 blobLength, u32* handle, u32* keySpec) {
  KeyBlobKey key;
  if (!KeyBlobParsePublic(blob, blobLength, &key)) return false;
  u8 id[20];
  u32 idLength = 0;
  if (!DefaultKeyId(key, id, &idLength)) return Fail("Helper - Failed to generate key id", kNteFail);
  CK_OBJECT_HANDLE object = 0;
  if (!CreatePublic(session, key, false, id, idLength, key.rsa && key.keySpec == kCapiAtKeyExchange, &object))
    return Fail("Helper - Failed to create public key", kNteFail);
  *handle = static_cast<u32>(object);
  *keySpec = key.keySpec;
  return true;
}

}  // namespace

bool KeyBlobPointXY(const u8* value, u32 length, std::vector<u8>* xy) {
  if (!value || !length) return false;
  return PointContent(Bytes(value, value + length), xy) && !xy->empty() && xy->size() % 2 == 0;
}

bool KeyBlobParsePrivate(u32 keySpec, const u8* blob, u32 length, KeyBlobKey* key) {
  if (!blob) return Fail("Helper - Bad private key data", kNteBadData);
  if (length >= kBlobHeaderLength && blob[0] == kBlobTypePrivate && blob[1] == kBlobVersion && blob[2] == 0 &&
      blob[3] == 0) {
    blob += kBlobHeaderLength;
    length -= kBlobHeaderLength;
  }
  key->keySpec = keySpec;
  if (keySpec == kCapiAtKeyExchange || keySpec == kCapiAtSignature) return ParsePrivateRsa(blob, length, key);
  if (keySpec >= 3 && keySpec <= 8) return ParsePrivateEc(blob, length, key);
  return Fail("Helper - Unsupported key specification", kNteBadData);
}

bool KeyBlobParsePublic(const u8* blob, u32 length, KeyBlobKey* key) {
  if (!blob || length <= kBlobHeaderLength || blob[0] != kBlobTypePublic || blob[1] != kBlobVersion)
    return Fail("Helper - Bad public key data", kNteBadData);
  const u32 algId = ReadU32(blob + 4);
  TraceMessage("Helper - Import public %s key", CapiAlgName(algId));
  if (algId == kCapiAtKeyExchange || algId == kCapiAtSignature || algId == kCalgRsaKeyx || algId == kCalgRsaSign) {
    if (length < 20) return Fail("Helper - Bad public key data", kNteBadData);
    if (ReadU32(blob + 8) != kMagicRsa1) return Fail("Helper - Bad public key data, magic number not RSA1", kNteBadData);
    const u32 bits = ReadU32(blob + 12);
    if (bits == 0 || bits % 8 || bits > kBlobMaxRsaBits || length != bits / 8 + 20)
      return Fail("Helper - Bad public key data", kNteBadData);
    key->rsa = true;
    key->keySpec = algId == kCapiAtKeyExchange || algId == kCalgRsaKeyx ? kCapiAtKeyExchange : kCapiAtSignature;
    key->exponent = Reversed(blob + 16, 4);
    StripLeadingZeros(&key->exponent);
    key->modulus = Reversed(blob + 20, bits / 8);
    return true;
  }
  if (algId == kCalgEcdsa || algId == kCalgEcdh) {
    if (length < 16) return Fail("Helper - Bad public key data", kNteBadData);
    const u32 keyLength = ReadU32(blob + 12);
    if (length != 2ULL * keyLength + 16) return Fail("Helper - Bad public key data", kNteBadData);
    const u32 magic = ReadU32(blob + 8);
    const EcMagic* found = nullptr;
    for (const EcMagic& m : kEcMagics)
      if (m.publicMagic == magic) found = &m;
    if (!found) return Fail("Helper - Bad public key data, magic number unknown", kNteBadData);
    u8 curve[16];
    u32 curveLength = sizeof curve;
    if (!CurveOidForKeySpec(found->keySpec, curve, &curveLength) || keyLength != EcKeyLength(found->keySpec))
      return Fail("Helper - Bad public key data, unknown curve", kNteBadData);
    key->rsa = false;
    key->keySpec = found->keySpec;
    key->curve.assign(curve, curve + curveLength);
    key->point = WrapPoint(blob + 16, 2 * keyLength);
    return true;
  }
  return Fail("Helper - Unknown public key data", kNteBadData);
}

bool KeyBlobExportPrivate(u32 session, u32 key, u32 keySpec, u8* blob, u32* size) {
  if (!size) return Fail("Helper - Bad parameter", kNteInvalidParameter);
  u32 type = 0;
  if (!HelperPkcs11ReadKeyType(session, key, &type)) return Fail("Helper - Failed to get key type", kNteBadKey);
  if (type == CKK_RSA) return ExportPrivateRsa(session, key, keySpec, blob, size);
  if (type == CKK_EC) return ExportPrivateEc(session, key, keySpec, blob, size);
  return Fail("Helper - Unsupported key type", kNteBadKey);
}

bool KeyBlobExportPublic(u32 session, u32 key, u32 keySpec, bool withHeader, u8* blob, u32* size) {
  if (!size) return Fail("Helper - Bad parameter", kNteInvalidParameter);
  u32 type = 0;
  if (!HelperPkcs11ReadKeyType(session, key, &type)) return Fail("Helper - Failed to get key type", kNteBadKey);
  if (type == CKK_RSA) return ExportPublicRsa(session, key, keySpec, blob, size);
  if (type == CKK_EC) return ExportPublicEc(session, key, keySpec, withHeader, blob, size);
  return Fail("Helper - Unsupported key type", kNteBadKey);
}

bool KeyBlobImportPrivate(u32 keySpec, u32 session, bool token, bool extractable, bool createPublicToo,
                          const u8* keyId, u32 keyIdLength, const u8* blob, u32 blobLength, u32* handle) {
  KeyBlobKey key;
  if (!handle || !KeyBlobParsePrivate(keySpec, blob, blobLength, &key)) return false;
  u8 id[20];
  u32 idLength = keyIdLength;
  if (!keyId || !keyIdLength) {
    if (!DefaultKeyId(key, id, &idLength)) return Fail("Helper - Failed to generate key id", kNteFail);
    keyId = id;
  }
  const bool exchange = key.rsa && keySpec == kCapiAtKeyExchange;
  CK_OBJECT_HANDLE privateKey = 0, publicKey = 0;
  if (!CreatePrivate(session, key, token, extractable, keyId, idLength, exchange, &privateKey))
    return Fail("Helper - Failed to create private key", kNteFail);
  if (createPublicToo && !CreatePublic(session, key, token, keyId, idLength, exchange, &publicKey)) {
    const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
    if (functions) functions->C_DestroyObject(session, privateKey);
    return Fail("Helper - Failed to create public key", kNteFail);
  }
  if (!publicKey && !HelperPkcs11FindKeyForObject(session, privateKey, false, &publicKey)) publicKey = privateKey;
  *handle = static_cast<u32>(publicKey);
  return true;
}

bool KeyBlobImportPublic(u32 session, bool retry, const u8* blob, u32 blobLength, u32* handle, u32* keySpec) {
  if (!handle || !keySpec) return Fail("Helper - Bad public key data", kNteBadData);
  if (ImportPublicOnce(session, blob, blobLength, handle, keySpec)) return true;
  if (!retry || OsGetLastError() == kNteBadData) return false;
  TraceMessage("Helper - Try create session key instead");
  return ImportPublicOnce(session, blob, blobLength, handle, keySpec);
}

bool KeyPairGenerate(u32 keySpec, u32 bits, u32 session, bool token, bool extractable, const u8* keyId,
                     u32 keyIdLength, u8* publicValue, u32* publicValueLength, u32* publicKey, u32* privateKey) {
  const bool rsa = keySpec == kCapiAtKeyExchange || keySpec == kCapiAtSignature;
  u8 curve[16];
  u32 curveLength = sizeof curve;
  if (!rsa && !CurveOidForKeySpec(keySpec, curve, &curveLength))
    return Fail("Helper - Failed to get curve", kNteBadAlgid);
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return Fail("Helper - Failed to generate key pair", kNteFail);
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE keyType = rsa ? CKK_RSA : CKK_EC;
  CK_BBOOL yes = 1, no = 0, onToken = token ? 1 : 0, canExtract = extractable ? 1 : 0,
           sensitive = extractable ? 0 : 1;
  CK_BBOOL exchange = rsa && keySpec == kCapiAtKeyExchange ? 1 : 0;
  CK_BBOOL derive = IsEcdhKeySpec(keySpec) ? 1 : 0;
  CK_ULONG modulusBits = bits;
  u8 exponent[] = {0x01, 0x00, 0x01};
  CK_ATTRIBUTE publicTemplate[12] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                                     {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                     {CKA_PRIVATE, &no, 1},
                                     {CKA_TOKEN, &onToken, 1},
                                     {CKA_MODIFIABLE, &yes, 1},
                                     {CKA_VERIFY, &yes, 1},
                                     {CKA_VERIFY_RECOVER, &yes, 1},
                                     {CKA_WRAP, &exchange, 1},
                                     {CKA_ENCRYPT, &exchange, 1},
                                     {CKA_DERIVE, &derive, 1},
                                     {CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
  u32 publicCount = 12;
  if (!rsa) {
    publicTemplate[10] = {CKA_EC_PARAMS, curve, curveLength};
    publicCount = 11;
  }
  CK_ATTRIBUTE privateTemplate[12] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                      {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                      {CKA_SENSITIVE, &sensitive, 1},
                                      {CKA_EXTRACTABLE, &canExtract, 1},
                                      {CKA_PRIVATE, &onToken, 1},
                                      {CKA_TOKEN, &onToken, 1},
                                      {CKA_MODIFIABLE, &yes, 1},
                                      {CKA_SIGN, &yes, 1},
                                      {CKA_SIGN_RECOVER, &yes, 1},
                                      {CKA_UNWRAP, &exchange, 1},
                                      {CKA_DECRYPT, &exchange, 1},
                                      {CKA_DERIVE, &derive, 1}};
  CK_MECHANISM mechanism{rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  if (functions->C_GenerateKeyPair(session, &mechanism, publicTemplate, publicCount, privateTemplate, 12, &pub,
                                   &priv) != CKR_OK)
    return Fail("Helper - Failed to generate key pair", kNteFail);
  if (keyId && keyIdLength) {
    CK_ATTRIBUTE id{CKA_ID, const_cast<u8*>(keyId), keyIdLength};
    if (functions->C_SetAttributeValue(session, pub, &id, 1) != CKR_OK ||
        functions->C_SetAttributeValue(session, priv, &id, 1) != CKR_OK) {
      functions->C_DestroyObject(session, priv);
      functions->C_DestroyObject(session, pub);
      return Fail("Helper - Failed to set key id", kNteFail);
    }
  } else {
    HelperPkcs11SetKeyPairId(session, keyType, pub, priv, nullptr, 0);
  }
  if (publicValue && publicValueLength) {
    Bytes value;
    if (!ReadAttribute(session, static_cast<u32>(pub), rsa ? CKA_MODULUS : CKA_EC_POINT, &value) ||
        value.size() > *publicValueLength) {
      functions->C_DestroyObject(session, priv);
      functions->C_DestroyObject(session, pub);
      return Fail("Helper - Failed to get public key value", kNteFail);
    }
    std::memcpy(publicValue, value.data(), value.size());
    *publicValueLength = static_cast<u32>(value.size());
  }
  if (publicKey) *publicKey = static_cast<u32>(pub);
  if (privateKey) *privateKey = static_cast<u32>(priv);
  return true;
}
