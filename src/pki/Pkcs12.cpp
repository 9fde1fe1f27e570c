#include "pki/Pkcs12.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Des.h"
#include "crypto/Rc2.h"
#include "crypto/Rc4.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"
#include "pki/Pkcs12Key.h"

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
constexpr const char* kOidX509Certificate = "1.2.840.113549.1.9.22.1";
constexpr const char* kBagIdPrefix = "1.2.840.113549.1.12.10.1.";

enum class Cipher { Rc4, Des3, Rc2 };

struct PbeCipher {
  const char* oid;
  Cipher cipher;
  u32 keyLength;
  u32 ivLength;
};

const PbeCipher kPbeCiphers[] = {
    {"1.2.840.113549.1.12.1.1", Cipher::Rc4, 16, 0},  {"1.2.840.113549.1.12.1.2", Cipher::Rc4, 5, 0},
    {"1.2.840.113549.1.12.1.3", Cipher::Des3, 24, 8}, {"1.2.840.113549.1.12.1.4", Cipher::Des3, 16, 8},
    {"1.2.840.113549.1.12.1.5", Cipher::Rc2, 16, 8},  {"1.2.840.113549.1.12.1.6", Cipher::Rc2, 5, 8},
};
constexpr u32 kCbcBlock = 8;
constexpr u32 kMaxKeyLength = 24;

struct MacHash {
  const char* oid;
  u32 mechanism;
};

const MacHash kMacHashes[] = {
    {"1.3.14.3.2.26", CKM_SHA_1},           {"2.16.840.1.101.3.4.2.4", CKM_SHA224},
    {"2.16.840.1.101.3.4.2.1", CKM_SHA256}, {"2.16.840.1.101.3.4.2.2", CKM_SHA384},
    {"2.16.840.1.101.3.4.2.3", CKM_SHA512},
};

const PbeCipher* FindCipher(const char* oid) {
  for (const PbeCipher& entry : kPbeCiphers)
    if (std::strcmp(entry.oid, oid) == 0) return &entry;
  return nullptr;
}

u32 MacMechanism(const char* oid) {
  for (const MacHash& entry : kMacHashes)
    if (std::strcmp(entry.oid, oid) == 0) return entry.mechanism;
  return 0;
}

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

// Password bytes that leave nothing behind.
struct Secret {
  std::vector<u8> bytes;
  ~Secret() {
    if (!bytes.empty()) SecureWipe(bytes.data(), static_cast<u32>(bytes.size()));
  }
};

bool PasswordBytes(const char* password, Secret* out) {
  const int needed = Pkcs12PasswordToBytes(password, nullptr, 0);
  if (needed < 0) return false;
  out->bytes.assign(static_cast<size_t>(needed), 0);
  return needed == 0 ||
         Pkcs12PasswordToBytes(password, out->bytes.data(), static_cast<u32>(out->bytes.size())) == needed;
}

bool IterationsAllowed(const DerUInt32& iterations, const char* what) {
  if (iterations.value <= kPkcs12MaxIterations) return true;
  TraceMessage("PKCS12 - Iteration count %u too large (%s)", iterations.value, what);
  return false;
}

void CbcDecrypt(Cipher cipher, const u8* key, u32 keyLength, const u8 iv[kCbcBlock], u8* data, u32 length) {
  Des3Key des{};
  Rc2Key rc2{};
  if (cipher == Cipher::Des3) {
    Des3SetKey(&des, key, keyLength);
  } else {
    rc2.effectiveBits = static_cast<i32>(keyLength * 8);
    Rc2SetKey(&rc2, key, keyLength);
  }
  u8 previous[kCbcBlock];
  u8 saved[kCbcBlock];
  std::memcpy(previous, iv, kCbcBlock);
  for (u32 offset = 0; offset < length; offset += kCbcBlock) {
    u8* block = data + offset;
    std::memcpy(saved, block, kCbcBlock);
    if (cipher == Cipher::Des3)
      Des3Block(&des, kCipherDecrypt, block, block);
    else
      Rc2Block(&rc2, kCipherDecrypt, block, block);
    for (u32 k = 0; k < kCbcBlock; ++k) block[k] ^= previous[k];
    std::memcpy(previous, saved, kCbcBlock);
  }
  SecureWipe(&des, sizeof des);
  SecureWipe(&rc2, sizeof rc2);
  SecureWipe(previous, sizeof previous);
  SecureWipe(saved, sizeof saved);
}

// The padding of the last block, checked in full: every pad byte holds the
// pad length, 1 to 8. A wrong pad means a wrong key or damaged data.
bool StripPadding(const u8* data, u32* length) {
  if (*length == 0) return false;
  const u8 pad = data[*length - 1];
  if (pad == 0 || pad > kCbcBlock || pad > *length) return false;
  u8 difference = 0;
  for (u32 k = *length - pad; k < *length; ++k) difference |= static_cast<u8>(data[k] ^ pad);
  if (difference != 0) return false;
  *length -= pad;
  return true;
}

int Decrypt(const Secret& password, const Pkcs12PbeAlgorithm& algorithm, u8* data, u32* length) {
  const char* oid = algorithm.algorithm.text;
  const PbeCipher* cipher = FindCipher(oid);
  if (!cipher) {
    TraceMessage("PKCS12 - Unsupported encryption algorithm %s", oid);
    return -1;
  }
  if (!data || !length || !IterationsAllowed(algorithm.iterations, oid)) return -1;
  if (cipher->cipher != Cipher::Rc4 && (*length == 0 || *length % kCbcBlock != 0)) {
    TraceMessage("PKCS12 - Encrypted data is not whole blocks (%u bytes, algorithm %s)", *length, oid);
    return -1;
  }
  u8 key[kMaxKeyLength];
  u8 iv[kCbcBlock] = {};
  const u8* pass = password.bytes.empty() ? nullptr : password.bytes.data();
  const u32 passLength = static_cast<u32>(password.bytes.size());
  const u32 iterations = algorithm.iterations.value;
  bool derived = Pkcs12DeriveKeyFromBytes(CKM_SHA_1, pass, passLength, kPkcs12IdKey, algorithm.salt.data,
                                          algorithm.salt.length, iterations, key, cipher->keyLength) == 0;
  if (derived && cipher->ivLength > 0)
    derived = Pkcs12DeriveKeyFromBytes(CKM_SHA_1, pass, passLength, kPkcs12IdIv, algorithm.salt.data,
                                       algorithm.salt.length, iterations, iv, cipher->ivLength) == 0;
  int result = 0;
  if (!derived) {
    TraceMessage("PKCS12 - Failed to derive key and/or iv (algorithm %s)", oid);
    result = -1;
  } else if (cipher->cipher == Cipher::Rc4) {
    Rc4State state{};
    Rc4SetKey(&state, key, cipher->keyLength);
    Rc4Crypt(&state, data, data, *length);
    SecureWipe(&state, sizeof state);
  } else {
    CbcDecrypt(cipher->cipher, key, cipher->keyLength, iv, data, *length);
    if (!StripPadding(data, length)) {
      TraceMessage("PKCS12 - Bad padding after decryption (algorithm %s)", oid);
      result = -1;
    }
  }
  SecureWipe(key, sizeof key);
  SecureWipe(iv, sizeof iv);
  return result;
}

bool SameBytes(const u8* a, const u8* b, u32 length) {
  u8 difference = 0;
  for (u32 i = 0; i < length; ++i) difference |= static_cast<u8>(a[i] ^ b[i]);
  return difference == 0;
}

// The MAC over the authSafe's octets with the DigestInfo's hash.
bool MacMatches(const Pkcs12Data& pfx, const u8* pass, u32 passLength, u32 mechanism, bool* derived) {
  const u32 size = DigestLength(mechanism);
  u8 key[kDigestMaxLength];
  u8 mac[kDigestMaxLength];
  *derived = Pkcs12DeriveKeyFromBytes(mechanism, pass, passLength, kPkcs12IdMac, pfx.mac.salt.data,
                                      pfx.mac.salt.length, pfx.mac.iterations.value, key, size) == 0;
  if (!*derived) return false;
  const DerValue& content = pfx.authSafe.content;
  switch (mechanism) {
    case CKM_SHA_1:
      HmacSha1(content.data, content.length, key, size, mac);
      break;
    case CKM_SHA224:
      HmacSha224(content.data, content.length, key, size, mac);
      break;
    case CKM_SHA256:
      HmacSha256(content.data, content.length, key, size, mac);
      break;
    case CKM_SHA384:
      HmacSha384(content.data, content.length, key, size, mac);
      break;
    default:
      HmacSha512(content.data, content.length, key, size, mac);
      break;
  }
  const bool equal = SameBytes(mac, pfx.mac.data.data, size);
  SecureWipe(key, sizeof key);
  return equal;
}

// 0 when the MAC matches; the password bytes that matched stay in password.
int CheckMac(const Pkcs12Data& pfx, Secret* password) {
  const u32 mechanism = MacMechanism(pfx.mac.algorithm.text);
  if (mechanism == 0) {
    TraceMessage("PKCS12 - Unsupported MAC algorithm %s", pfx.mac.algorithm.text);
    return -1;
  }
  if (!IterationsAllowed(pfx.mac.iterations, "MAC")) return -1;
  if (pfx.mac.data.length != DigestLength(mechanism) || !pfx.mac.data.data) {
    TraceMessage("PKCS12 - Checksum not equal, probably bad password");
    return -1;
  }
  bool derived = false;
  bool equal =
      MacMatches(pfx, password->bytes.data(), static_cast<u32>(password->bytes.size()), mechanism, &derived);
  // Writers differ on the empty password: nothing at all, or the
  // terminator alone.
  if (!equal && derived && password->bytes.empty()) {
    password->bytes.assign(2, 0);
    equal = MacMatches(pfx, password->bytes.data(), 2, mechanism, &derived);
    if (!equal) password->bytes.clear();
  }
  if (!derived) {
    TraceMessage("PKCS12 - Failed to derive key");
    return -1;
  }
  if (!equal) {
    TraceMessage("PKCS12 - Checksum not equal, probably bad password");
    return -1;
  }
  return 0;
}

// A decrypted PrivateKeyInfo must be one whole SEQUENCE.
bool IsWholeSequence(const u8* data, u32 length) {
  if (length < 2 || data[0] != kTagSequence) return false;
  u32 header = 0;
  const int content = DerDecodeHeader(data, length, &header);
  return content >= 0 && header + static_cast<u32>(content) == length;
}

int DecodeSafes(const Secret& password, Pkcs12Data* data) {
  for (u32 i = 0; i < data->safeCount; ++i) {
    if (data->bagCount >= kPkcs12MaxBags) {
      TraceMessage("PKCS12 - No more bages available");
      break;
    }
    Pkcs12Safe& safe = data->safes[i];
    if (safe.kind == kPkcs12SafeEncrypted) {
      Pkcs12PbeAlgorithm algorithm{};
      if (Pkcs12DecodeEncryptedData(safe.content.data, safe.content.length, &algorithm) != kDerOk) {
        TraceMessage("PKCS12 - Failed to decode encrypted bag");
        TraceMessage("PKCS12 - Failed to decode content");
        return -2;
      }
      u32 length = algorithm.data.length;
      if (Decrypt(password, algorithm, Writable(algorithm.data.data), &length) != 0) {
        TraceMessage("PKCS12 - Failed to decrypt encrypted bag (algorithm %s)", algorithm.algorithm.text);
        return -1;
      }
      safe.content = {algorithm.data.data, length};
      safe.kind = kPkcs12SafeData;
    }
    if (safe.kind != kPkcs12SafeData) {
      TraceMessage("PKCS12 - Failed to decode content");
      return -2;
    }
    u32 decoded = 0;
    if (Pkcs12DecodeSafeContents(safe.content.data, safe.content.length, data, &decoded) != kDerOk) {
      TraceMessage("PKCS12 - Failed to decode content");
      return -2;
    }
    data->bagCount += decoded;
    if (data->bagCount > kPkcs12MaxBags) {
      TraceMessage("PKCS12 - Internal error, more bags used than allowed");
      data->bagCount = kPkcs12MaxBags;
    }
  }
  return 0;
}

// Every shrouded key is decrypted; one that does not fails the import.
int DecryptKeys(const Secret& password, Pkcs12Data* data) {
  int result = 0;
  for (u32 i = 0; i < data->bagCount; ++i) {
    Pkcs12Bag& bag = data->bags[i];
    if (bag.kind != kPkcs12BagShroudedKey) continue;
    u32 length = bag.shroudedKey.data.length;
    u8* plain = Writable(bag.shroudedKey.data.data);
    if (Decrypt(password, bag.shroudedKey, plain, &length) != 0 || !IsWholeSequence(plain, length)) {
      TraceMessage("PKCS12 - Failed to decrypt key bag %u (algorithm %s)", i, bag.shroudedKey.algorithm.text);
      result = -1;
      continue;
    }
    bag.kind = kPkcs12BagKey;
    bag.key = {plain, length};
  }
  return result;
}

}  // namespace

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
  if (FindCipher(algorithm->algorithm.text)) {
    rc = Pkcs12DecodePbeParams(field.start, field.length, algorithm);
    if (rc != kDerOk) return Fail(rc, "DerPkcs12 - Parameter invalid");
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
  if (IsOid(bag->certId, kOidX509Certificate)) {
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

int Pkcs12DecryptData(const char* password, const Pkcs12PbeAlgorithm& algorithm, u8* data, u32* length) {
  try {
    Secret pass;
    if (!PasswordBytes(password, &pass)) return -1;
    return Decrypt(pass, algorithm, data, length);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int Pkcs12Import(const char* password, Pkcs12Data* data) {
  if (!data) return -1;
  try {
    Secret pass;
    if (!PasswordBytes(password, &pass)) return -1;
    int rc = CheckMac(*data, &pass);
    if (rc != 0) return rc;
    if (Pkcs12DecodeAuthenticatedSafe(data->authSafe.content.data, data->authSafe.content.length, data) !=
        kDerOk) {
      TraceMessage("PKCS12 - Failed to decode content");
      return -2;
    }
    rc = DecodeSafes(pass, data);
    if (rc != 0) return rc;
    return DecryptKeys(pass, data);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int Pkcs12NextBag(const Pkcs12Data& data, u32* kind, const u8** bag, u32* length, u32* index) {
  if (!kind || !bag || !length || !index) return -1;
  while (*index < data.bagCount && *index < kPkcs12MaxBags) {
    const u32 at = (*index)++;
    const Pkcs12Bag& entry = data.bags[at];
    if (entry.kind == kPkcs12BagKey) {
      TraceMessage("PKCS12 - Key bag (%d)", static_cast<int>(at));
      *kind = entry.kind;
      *bag = entry.key.data;
      *length = entry.key.length;
      return 0;
    }
    if (entry.kind == kPkcs12BagCertificate && IsOid(entry.certId, kOidX509Certificate)) {
      TraceMessage("PKCS12 - Certificate bag (%d)", static_cast<int>(at));
      *kind = entry.kind;
      *bag = entry.certificate.data;
      *length = entry.certificate.length;
      return 0;
    }
    TraceMessage("PKCS12 - Unknown bag (%d), type %d (ignored)", static_cast<int>(at),
                 static_cast<int>(entry.kind));
  }
  return -1;
}

bool Pkcs12FindCertificateForKey(const Pkcs12Data& data, const u8* key, u32 length, const u8** certificate,
                                 u32* certificateLength) {
  if (!certificate || !certificateLength) return false;
  constexpr u32 kIdLength = 8;
  u8 keyId[kIdLength] = {};
  bool haveKeyId = false;
  {
    CDerKeyPair pair;
    haveKeyId = key && length && pair.Load(key, length) == kDerOk && pair.GetKeyIdentifier(keyId, kIdLength);
  }
  const u32 count = data.bagCount < kPkcs12MaxBags ? data.bagCount : kPkcs12MaxBags;
  for (u32 i = 0; i < count; ++i) {
    const Pkcs12Bag& bag = data.bags[i];
    if (bag.kind != kPkcs12BagCertificate || bag.certificate.length == 0) continue;
    CDerCertificate parsed;
    if (parsed.Load(bag.certificate.data, bag.certificate.length) != kDerOk) continue;
    CDerKeyPair pair;
    u8 id[kIdLength] = {};
    if (parsed.GetPublicKey(pair) != kDerOk || !pair.GetKeyIdentifier(id, kIdLength)) continue;
    if (haveKeyId && std::memcmp(id, keyId, kIdLength) != 0) continue;
    *certificate = bag.certificate.data;
    *certificateLength = bag.certificate.length;
    return true;
  }
  return false;
}
