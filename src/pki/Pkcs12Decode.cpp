#include "pki/Pkcs12Decode.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

constexpr u8 kTagInteger = 0x02;
constexpr u8 kTagOctetString = 0x04;
constexpr u8 kTagOid = 0x06;
constexpr u8 kTagSequence = 0x30;
constexpr u8 kTagConstructedOctets = 0x24;
constexpr u8 kTagContext0 = 0xA0;
constexpr u8 kTagContext0Primitive = 0x80;

constexpr const char* kOidData = "1.2.840.113549.1.7.1";
constexpr const char* kOidEncryptedData = "1.2.840.113549.1.7.6";
constexpr const char* kBagIdPrefix = "1.2.840.113549.1.12.10.1.";

const Pkcs12PbeCipher kPbeCiphers[] = {
    {"1.2.840.113549.1.12.1.1", Pkcs12Cipher::Rc4, 16, 0},
    {"1.2.840.113549.1.12.1.2", Pkcs12Cipher::Rc4, 5, 0},
    {"1.2.840.113549.1.12.1.3", Pkcs12Cipher::Des3, 24, 8},
    {"1.2.840.113549.1.12.1.4", Pkcs12Cipher::Des3, 16, 8},
    {"1.2.840.113549.1.12.1.5", Pkcs12Cipher::Rc2, 16, 8},
    {"1.2.840.113549.1.12.1.6", Pkcs12Cipher::Rc2, 5, 8},
};

// One element met by a Cursor.
struct Element {
  const u8* start;
  u32 length;  // the whole element
  const u8* content;
  u32 contentLength;
};

// Walks the elements of one constructed value in order.
struct Cursor {
  const u8* at = nullptr;
  u32 left = 0;

  bool Header(Element* element) const {
    if (left == 0) return false;
    u32 header = 0;
    const u8* content = nullptr;
    u32 contentLength = 0;
    if (DerGetValue(at, left, &content, &contentLength, &header) != kDerOk) return false;
    *element = {at, header + contentLength, content, contentLength};
    return true;
  }
  // The next element when it has the tag; a wrong tag or an unreadable
  // header leaves the cursor where it is.
  bool Take(u8 tag, Element* element) {
    if (left == 0 || at[0] != tag) return false;
    if (!Header(element)) return false;
    Skip(*element);
    return true;
  }
  void Skip(const Element& element) {
    at += element.length;
    left -= element.length;
  }
};

// Opens one element of the tag (0: any tag) for reading its content.
int Open(const u8* element, u32 length, u8 tag, Cursor* inside) {
  if (!element || length < 2) return kDerBadTag;
  if (tag != 0 && element[0] != tag) return kDerBadTag;
  const u8* content = nullptr;
  u32 contentLength = 0;
  const int rc = DerGetValue(element, length, &content, &contentLength, nullptr);
  if (rc != kDerOk) return rc;
  inside->at = content;
  inside->left = contentLength;
  return kDerOk;
}

// The decoders work on the caller's writable copy (see Pkcs12.h); joining
// octets in place writes through the views they hold.
u8* Writable(const u8* view) { return const_cast<u8*>(view); }

bool IsOid(const DerOid& oid, const char* text) { return std::strcmp(oid.text, text) == 0; }

u32 BagKind(const DerOid& oid) {
  const size_t prefix = std::strlen(kBagIdPrefix);
  if (std::strncmp(oid.text, kBagIdPrefix, prefix) != 0) return kPkcs12BagOther;
  const char* last = oid.text + prefix;
  if (last[0] >= '1' && last[0] <= '6' && last[1] == '\0') return static_cast<u32>(last[0] - '0');
  return kPkcs12BagOther;
}

int Fail(int rc, const char* message) {
  TraceMessage("%s", message);
  return rc;
}

// An iteration count element, or 1 when there is none.
int TakeIterations(Cursor* cursor, DerUInt32* iterations, const char* message) {
  Element element{};
  *iterations = {1, 0};
  if (!cursor->Take(kTagInteger, &element)) return kDerOk;
  const int rc = DerDecodeUInt32(element.content, element.contentLength, iterations, 0);
  if (rc != kDerOk) return Fail(rc, message);
  return kDerOk;
}

constexpr const char* kOidPbkdf2 = "1.2.840.113549.1.5.12";

struct Pbes2Prf {
  const char* oid;
  u32 digest;
};
const Pbes2Prf kPbes2Prfs[] = {
    {"1.2.840.113549.2.7", CKM_SHA_1},   {"1.2.840.113549.2.8", CKM_SHA224},
    {"1.2.840.113549.2.9", CKM_SHA256},  {"1.2.840.113549.2.10", CKM_SHA384},
    {"1.2.840.113549.2.11", CKM_SHA512},
};

struct Pbes2Scheme {
  const char* oid;
  Pkcs12Cipher cipher;
  u32 keyLength;
  u32 ivLength;
};
const Pbes2Scheme kPbes2Schemes[] = {
    {"2.16.840.1.101.3.4.1.2", Pkcs12Cipher::Aes, 16, 16},
    {"2.16.840.1.101.3.4.1.22", Pkcs12Cipher::Aes, 24, 16},
    {"2.16.840.1.101.3.4.1.42", Pkcs12Cipher::Aes, 32, 16},
    {"1.2.840.113549.3.7", Pkcs12Cipher::Des3, 24, 8},
};

// An AlgorithmIdentifier's OID, and its parameters' cursor.
int OpenAlgorithm(Cursor* cursor, DerOid* oid, Cursor* parameters) {
  Element element{};
  if (!cursor->Take(kTagSequence, &element)) return kDerBadTag;
  int rc = Open(element.start, element.length, kTagSequence, parameters);
  if (rc != kDerOk) return rc;
  Element field{};
  if (!parameters->Take(kTagOid, &field)) return kDerBadTag;
  return DerDecodeOid(field.start, field.length, oid);
}

// PBKDF2-params: the salt, the count, an optional key length and the HMAC
// (SHA-1 when absent).
int DecodePbkdf2(Cursor* cursor, Pkcs12Pbes2* out, u32* keyLength) {
  Element field{};
  if (!cursor->Take(kTagOctetString, &field)) return kDerUnsupported;  // otherSource
  out->salt = {field.content, field.contentLength};
  if (!cursor->Take(kTagInteger, &field)) return kDerBadTag;
  int rc = DerDecodeUInt32(field.content, field.contentLength, &out->iterations, 0);
  if (rc != kDerOk || out->iterations.value == 0) return rc != kDerOk ? rc : kDerBadLength;
  *keyLength = 0;
  if (cursor->left && cursor->at[0] == kTagInteger) {
    DerUInt32 given{};
    if (!cursor->Take(kTagInteger, &field)) return kDerBadTag;
    rc = DerDecodeUInt32(field.content, field.contentLength, &given, 0);
    if (rc != kDerOk || given.value == 0) return rc != kDerOk ? rc : kDerBadLength;
    *keyLength = given.value;
  }
  out->digest = CKM_SHA_1;
  if (cursor->left == 0) return kDerOk;
  DerOid prf{};
  Cursor ignored;
  rc = OpenAlgorithm(cursor, &prf, &ignored);
  if (rc != kDerOk) return rc;
  for (const Pbes2Prf& entry : kPbes2Prfs)
    if (IsOid(prf, entry.oid)) {
      out->digest = entry.digest;
      return kDerOk;
    }
  TraceMessage("DerPkcs12 - Unsupported key derivation hash %s", prf.text);
  return kDerUnsupported;
}

}  // namespace

int Pkcs12DecodePbes2Params(const u8* element, u32 length, Pkcs12Pbes2* out) {
  if (!out) return kDerBadTag;
  *out = {};
  Cursor cursor;
  int rc = Open(element, length, kTagSequence, &cursor);
  if (rc != kDerOk) return rc;
  DerOid kdf{};
  Cursor kdfParameters;
  rc = OpenAlgorithm(&cursor, &kdf, &kdfParameters);
  if (rc != kDerOk) return rc;
  if (!IsOid(kdf, kOidPbkdf2)) {
    TraceMessage("DerPkcs12 - Unsupported key derivation %s", kdf.text);
    return kDerUnsupported;
  }
  Element field{};
  Cursor pbkdf2;
  if (!kdfParameters.Take(kTagSequence, &field)) return kDerBadTag;
  rc = Open(field.start, field.length, kTagSequence, &pbkdf2);
  if (rc != kDerOk) return rc;
  u32 keyLength = 0;
  rc = DecodePbkdf2(&pbkdf2, out, &keyLength);
  if (rc != kDerOk) return rc;
  DerOid scheme{};
  Cursor schemeParameters;
  rc = OpenAlgorithm(&cursor, &scheme, &schemeParameters);
  if (rc != kDerOk) return rc;
  const Pbes2Scheme* found = nullptr;
  for (const Pbes2Scheme& entry : kPbes2Schemes)
    if (IsOid(scheme, entry.oid)) found = &entry;
  if (!found) {
    TraceMessage("DerPkcs12 - Unsupported encryption scheme %s", scheme.text);
    return kDerUnsupported;
  }
  if (keyLength != 0 && keyLength != found->keyLength) {
    TraceMessage("DerPkcs12 - Key length %u does not suit %s", keyLength, scheme.text);
    return kDerUnsupported;
  }
  if (!schemeParameters.Take(kTagOctetString, &field) || field.contentLength != found->ivLength)
    return kDerBadLength;
  out->cipher = found->cipher;
  out->keyLength = found->keyLength;
  out->iv = {field.content, field.contentLength};
  return kDerOk;
}

const Pkcs12PbeCipher* Pkcs12FindPbeCipher(const char* oid) {
  if (!oid) return nullptr;
  for (const Pkcs12PbeCipher& entry : kPbeCiphers)
    if (std::strcmp(entry.oid, oid) == 0) return &entry;
  return nullptr;
}

int Pkcs12JoinOctetStrings(const u8* data, u32 length, u8* out, u32* outLength) {
  if (!data || !out || !outLength) return kDerBadTag;
  if (*outLength < length) return kDerBufferTooSmall;
  if (length == 0 || data[0] != kTagOctetString) {
    if (length > 0 && out != data) std::memmove(out, data, length);
    *outLength = length;
    return kDerOk;
  }
  u32 read = 0;
  u32 written = 0;
  while (read < length && data[read] == kTagOctetString) {
    const u8* content = nullptr;
    u32 contentLength = 0;
    u32 header = 0;
    const int rc = DerGetValue(data + read, length - read, &content, &contentLength, &header);
    if (rc != kDerOk) return rc;
    // The write position never passes the read position, so out may be data.
    std::memmove(out + written, content, contentLength);
    written += contentLength;
    read += header + contentLength;
  }
  *outLength = written;
  return kDerOk;
}

int Pkcs12DecodeDataContent(const u8* element, u32 length, DerValue* octets) {
  if (!element || !octets || length < 2) return kDerBadTag;
  const u8* content = nullptr;
  u32 contentLength = 0;
  if (element[0] != kTagOctetString && element[0] != kTagConstructedOctets) return kDerBadTag;
  const int rc = DerGetValue(element, length, &content, &contentLength, nullptr);
  if (rc != kDerOk) return rc;
  if (element[0] == kTagConstructedOctets) {
    u32 joined = contentLength;
    const int joinRc = Pkcs12JoinOctetStrings(content, contentLength, Writable(content), &joined);
    if (joinRc != kDerOk) return joinRc;
    contentLength = joined;
  }
  *octets = {content, contentLength};
  return kDerOk;
}

int Pkcs12DecodeContentInfo(const u8* element, u32 length, Pkcs12Safe* safe) {
  if (!safe) return kDerBadTag;
  Cursor cursor;
  int rc = Open(element, length, kTagSequence, &cursor);
  if (rc != kDerOk) return rc;
  Element field{};
  if (!cursor.Take(kTagOid, &field)) return Fail(kDerBadTag, "DerPkcs12 - Object identifier missing");
  rc = DerDecodeOid(field.start, field.length, &safe->contentType);
  if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Object identifier invalid");
  if (IsOid(safe->contentType, kOidData))
    safe->kind = kPkcs12SafeData;
  else if (IsOid(safe->contentType, kOidEncryptedData))
    safe->kind = kPkcs12SafeEncrypted;
  else
    safe->kind = kPkcs12SafeOther;
  if (!cursor.Take(kTagContext0, &field)) return Fail(kDerBadTag, "DerPkcs12 - Content value missing");
  switch (safe->kind) {
    case kPkcs12SafeData:
      return Pkcs12DecodeDataContent(field.content, field.contentLength, &safe->content);
    case kPkcs12SafeEncrypted:
      safe->content = {field.content, field.contentLength};
      return kDerOk;
    default:
      TraceMessage("DerPkcs12 - Unsupported safe");
      TraceMessage("DerPkcs12 - Failed to decode safe");
      return kDerBadOid;
  }
}

int Pkcs12DecodePbeParams(const u8* element, u32 length, Pkcs12PbeAlgorithm* algorithm) {
  if (!algorithm) return kDerBadTag;
  Cursor cursor;
  const int rc = Open(element, length, kTagSequence, &cursor);
  if (rc != kDerOk) return rc;
  Element field{};
  if (!cursor.Take(kTagOctetString, &field)) return kDerBadTag;
  algorithm->salt = {field.content, field.contentLength};
  return TakeIterations(&cursor, &algorithm->iterations, "DerPkcs12 - Count invalid");
}

int Pkcs12DecodePbeAlgorithm(const u8* element, u32 length, Pkcs12PbeAlgorithm* algorithm) {
  if (!algorithm) return kDerBadTag;
  Cursor cursor;
  int rc = Open(element, length, kTagSequence, &cursor);
  if (rc != kDerOk) return rc;
  Element field{};
  if (!cursor.Take(kTagOid, &field)) return Fail(kDerBadTag, "DerPkcs12 - Object identifier missing");
  rc = DerDecodeOid(field.start, field.length, &algorithm->algorithm);
  if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Object identifier invalid");
  algorithm->iterations = {1, 0};
  if (!cursor.Take(kTagSequence, &field)) return kDerOk;
  algorithm->parameters = {field.start, field.length};
  if (Pkcs12FindPbeCipher(algorithm->algorithm.text)) {
    rc = Pkcs12DecodePbeParams(field.start, field.length, algorithm);
    if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Parameter invalid");
  } else if (IsOid(algorithm->algorithm, kPkcs12OidPbes2)) {
    // A scheme this decoder does not run is refused by the decryption,
    // which names it; broken parameters are refused here.
    Pkcs12Pbes2 pbes2{};
    rc = Pkcs12DecodePbes2Params(field.start, field.length, &pbes2);
    if (rc == kDerOk) {
      algorithm->salt = pbes2.salt;
      algorithm->iterations = pbes2.iterations;
    } else if (rc != kDerUnsupported) {
      return Fail(rc, "DerPkcs12 - Parameter invalid");
    }
  }
  return kDerOk;
}

int Pkcs12DecodeDigestInfo(const u8* element, u32 length, Pkcs12PbeAlgorithm* mac) {
  if (!mac) return kDerBadTag;
  Cursor cursor;
  int rc = Open(element, length, kTagSequence, &cursor);
  if (rc != kDerOk) return rc;
  Element field{};
  if (!cursor.Take(kTagSequence, &field)) return Fail(kDerBadTag, "DerPkcs12 - Algorithm missing");
  rc = Pkcs12DecodePbeAlgorithm(field.start, field.length, mac);
  if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Algorithm invalid");
  if (!cursor.Take(kTagOctetString, &field)) return Fail(kDerBadTag, "DerPkcs12 - Digest value missing");
  mac->data = {field.content, field.contentLength};
  return kDerOk;
}

int Pkcs12DecodeMacData(const u8* element, u32 length, Pkcs12PbeAlgorithm* mac) {
  if (!mac) return kDerBadTag;
  Cursor cursor;
  int rc = Open(element, length, kTagSequence, &cursor);
  if (rc != kDerOk) return rc;
  Element field{};
  if (!cursor.Take(kTagSequence, &field)) return Fail(kDerBadTag, "DerPkcs12 - Algorithm value missing");
  rc = Pkcs12DecodeDigestInfo(field.start, field.length, mac);
  if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Algorithm value invalid");
  if (!cursor.Take(kTagOctetString, &field)) return Fail(kDerBadTag, "DerPkcs12 - Salt value missing");
  mac->salt = {field.content, field.contentLength};
  return TakeIterations(&cursor, &mac->iterations, "DerPkcs12 - Count value invalid");
}

int Pkcs12Decode(u8* data, u32 length, Pkcs12Data* out) {
  if (!out) return kDerBadTag;
  std::memset(out, 0, sizeof *out);
  Cursor cursor;
  int rc = Open(data, length, kTagSequence, &cursor);
  if (rc != kDerOk) return rc;
  Element field{};
  if (!cursor.Take(kTagInteger, &field)) return kDerBadTag;
  rc = DerDecodeUInt32(field.content, field.contentLength, &out->version, 0);
  if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Version value invalid");
  if (!cursor.Take(kTagSequence, &field)) return Fail(kDerBadTag, "DerPkcs12 - Content value missing");
  rc = Pkcs12DecodeContentInfo(field.start, field.length, &out->authSafe);
  // Only password integrity: the MAC covers the octets of a data authSafe.
  if (rc == kDerOk && out->authSafe.kind != kPkcs12SafeData) rc = kDerBadOid;
  if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Content value invalid");
  if (!cursor.Take(kTagSequence, &field)) return Fail(kDerBadTag, "DerPkcs12 - Mac value missing");
  rc = Pkcs12DecodeMacData(field.start, field.length, &out->mac);
  if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Mac value invalid");
  return kDerOk;
}

bool Pkcs12IsPfx(const u8* data, u32 length) {
  if (!data || length <= 4 || data[0] != kTagSequence) return false;
  try {
    std::vector<u8> copy(data, data + length);
    auto scratch = std::make_unique<Pkcs12Data>();
    return Pkcs12Decode(copy.data(), length, scratch.get()) == kDerOk;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int Pkcs12DecodeAuthenticatedSafe(const u8* data, u32 length, Pkcs12Data* out) {
  if (!out) return kDerBadTag;
  out->safeCount = 0;
  if (!data || length < 3) return kDerOk;
  Cursor cursor;
  int rc = Open(data, length, kTagSequence, &cursor);
  if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Failed to get safe value");
  while (cursor.left > 2 && out->safeCount < kPkcs12MaxSafes) {
    Element element{};
    if (!cursor.Header(&element)) return Fail(kDerBadLength, "DerPkcs12 - Failed to get safe value");
    rc = Pkcs12DecodeContentInfo(element.start, element.length, &out->safes[out->safeCount]);
    if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Failed to decode safe value");
    ++out->safeCount;
    cursor.Skip(element);
  }
  return kDerOk;
}

int Pkcs12DecodeEncryptedContentInfo(const u8* element, u32 length, Pkcs12PbeAlgorithm* algorithm) {
  if (!algorithm) return kDerBadTag;
  Cursor cursor;
  int rc = Open(element, length, kTagSequence, &cursor);
  if (rc != kDerOk) return rc;
  Element field{};
  if (!cursor.Take(kTagOid, &field)) return Fail(kDerBadTag, "DerPkcs12 - Object identifier missing");
  if (!cursor.Take(kTagSequence, &field)) return Fail(kDerBadTag, "DerPkcs12 - Algorithm missing");
  rc = Pkcs12DecodePbeAlgorithm(field.start, field.length, algorithm);
  if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Algorithm invalid");
  if (cursor.Take(kTagContext0Primitive, &field)) {
    algorithm->data = {field.content, field.contentLength};
    return kDerOk;
  }
  if (cursor.Take(kTagContext0, &field)) {
    u32 joined = field.contentLength;
    rc = Pkcs12JoinOctetStrings(field.content, field.contentLength, Writable(field.content), &joined);
    if (rc != kDerOk) return rc;
    algorithm->data = {field.content, joined};
    return kDerOk;
  }
  return Fail(kDerBadTag, "DerPkcs12 - Value missing");
}

int Pkcs12DecodeEncryptedData(const u8* element, u32 length, Pkcs12PbeAlgorithm* algorithm) {
  if (!algorithm) return kDerBadTag;
  Cursor cursor;
  int rc = Open(element, length, kTagSequence, &cursor);
  if (rc != kDerOk) return rc;
  Element field{};
  // The version is not looked at; a first element of another kind is
  // passed over as if it were one.
  if (!cursor.Take(kTagInteger, &field) && cursor.left > 0 && cursor.at[0] != kTagSequence &&
      cursor.Header(&field))
    cursor.Skip(field);
  if (!cursor.Take(kTagSequence, &field)) return Fail(kDerBadTag, "DerPkcs12 - Encrypted bag missing");
  rc = Pkcs12DecodeEncryptedContentInfo(field.start, field.length, algorithm);
  if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Failed to decode encrypted bag");
  return kDerOk;
}

int Pkcs12DecodeShroudedKeyBag(const u8* element, u32 length, Pkcs12PbeAlgorithm* key) {
  if (!key) return kDerBadTag;
  Cursor cursor;
  int rc = Open(element, length, kTagSequence, &cursor);
  if (rc != kDerOk) return rc;
  Element field{};
  if (!cursor.Take(kTagSequence, &field)) return Fail(kDerBadTag, "DerPkcs12 - Algorithm identifier missing");
  rc = Pkcs12DecodePbeAlgorithm(field.start, field.length, key);
  if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Algorithm identifier invalid");
  if (!cursor.Take(kTagOctetString, &field)) return Fail(kDerBadTag, "DerPkcs12 - Value missing");
  key->data = {field.content, field.contentLength};
  return kDerOk;
}

int Pkcs12DecodeCertBag(const u8* element, u32 length, Pkcs12Bag* bag) {
  if (!bag) return kDerBadTag;
  Cursor cursor;
  int rc = Open(element, length, kTagSequence, &cursor);
  if (rc != kDerOk) return rc;
  Element field{};
  if (!cursor.Take(kTagOid, &field)) return Fail(kDerBadTag, "DerPkcs12 - Object identifier missing");
  rc = DerDecodeOid(field.start, field.length, &bag->certId);
  if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Object identifier invalid");
  if (!cursor.Take(kTagContext0, &field)) return Fail(kDerBadTag, "DerPkcs12 - Value missing");
  bag->certValue = {field.content, field.contentLength};
  if (IsOid(bag->certId, kPkcs12OidX509Certificate)) {
    rc = DerGetContent(field.content, field.contentLength, &bag->certificate, kTagOctetString);
    if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Failed to get x509 certificate");
  }
  return kDerOk;
}

int Pkcs12DecodeSafeBag(const u8* element, u32 length, Pkcs12Bag* bag) {
  if (!bag) return kDerBadTag;
  std::memset(bag, 0, sizeof *bag);
  Cursor cursor;
  int rc = Open(element, length, kTagSequence, &cursor);
  if (rc != kDerOk) return rc;
  Element field{};
  if (!cursor.Take(kTagOid, &field)) return Fail(kDerBadTag, "DerPkcs12 - Object identifier missing");
  rc = DerDecodeOid(field.start, field.length, &bag->bagId);
  if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Object identifier invalid");
  bag->kind = BagKind(bag->bagId);
  if (!cursor.Take(kTagContext0, &field) || field.contentLength == 0)
    return Fail(kDerBadTag, "DerPkcs12 - Content value missing");
  bag->value = {field.content, field.contentLength};
  rc = kDerOk;
  switch (bag->kind) {
    case kPkcs12BagKey:
    case kPkcs12BagSecret:
      bag->key = bag->value;
      break;
    case kPkcs12BagShroudedKey:
      rc = Pkcs12DecodeShroudedKeyBag(field.content, field.contentLength, &bag->shroudedKey);
      break;
    case kPkcs12BagCertificate:
      rc = Pkcs12DecodeCertBag(field.content, field.contentLength, bag);
      break;
    default:
      break;
  }
  if (rc != kDerOk) return Fail(kDerBadTag, "DerPkcs12 - Failed to decode bag");
  return kDerOk;
}

int Pkcs12DecodeSafeContents(const u8* data, u32 length, Pkcs12Data* out, u32* decoded) {
  if (!out || !decoded) return kDerBadTag;
  *decoded = 0;
  if (!data || length < 3) return kDerOk;
  Cursor cursor;
  int rc = Open(data, length, kTagSequence, &cursor);
  if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Failed to get bag value");
  const u32 first = out->bagCount < kPkcs12MaxBags ? out->bagCount : kPkcs12MaxBags;
  while (cursor.left > 2 && first + *decoded < kPkcs12MaxBags) {
    Element element{};
    if (!cursor.Header(&element)) return Fail(kDerBadLength, "DerPkcs12 - Failed to get bag value");
    rc = Pkcs12DecodeSafeBag(element.start, element.length, &out->bags[first + *decoded]);
    if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Failed to decode bag value");
    ++*decoded;
    cursor.Skip(element);
  }
  return kDerOk;
}
