#include "pki/Pkcs12Import.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/Aes.h"
#include "crypto/Des.h"
#include "crypto/Pkcs12Key.h"
#include "crypto/Rc2.h"
#include "crypto/Rc4.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pki/DerCertificate.h"
#include "pki/DerKeyPair.h"

namespace {

constexpr u8 kTagSequence = 0x30;
constexpr u32 kCbcBlock = 8;
constexpr u32 kMaxKeyLength = 32;

struct MacHash {
  const char* oid;
  u32 mechanism;
};

const MacHash kMacHashes[] = {
    {"1.3.14.3.2.26", CKM_SHA_1},           {"2.16.840.1.101.3.4.2.4", CKM_SHA224},
    {"2.16.840.1.101.3.4.2.1", CKM_SHA256}, {"2.16.840.1.101.3.4.2.2", CKM_SHA384},
    {"2.16.840.1.101.3.4.2.3", CKM_SHA512},
};

u32 MacMechanism(const char* oid) {
  for (const MacHash& entry : kMacHashes)
    if (std::strcmp(entry.oid, oid) == 0) return entry.mechanism;
  return 0;
}

// Decryption writes through the views into the caller's copy.
u8* Writable(const u8* view) { return const_cast<u8*>(view); }

bool IsOid(const DerOid& oid, const char* text) { return std::strcmp(oid.text, text) == 0; }

// Password bytes that leave nothing behind: the PKCS#12 form (BMPString
// with its terminator) of the MAC and the PKCS#12 ciphers, and the text's
// own UTF-8 bytes, which PBES2 derives from.
struct Secret {
  std::vector<u8> bytes;
  std::vector<u8> text;
  ~Secret() {
    if (!bytes.empty()) SecureWipe(bytes.data(), static_cast<u32>(bytes.size()));
    if (!text.empty()) SecureWipe(text.data(), static_cast<u32>(text.size()));
  }
};

bool PasswordBytes(const char* password, Secret* out) {
  const int needed = Pkcs12PasswordToBytes(password, nullptr, 0);
  if (needed < 0) return false;
  if (password) out->text.assign(password, password + std::strlen(password));
  out->bytes.assign(static_cast<size_t>(needed), 0);
  return needed == 0 ||
         Pkcs12PasswordToBytes(password, out->bytes.data(), static_cast<u32>(out->bytes.size())) == needed;
}

bool IterationsAllowed(const DerUInt32& iterations, const char* what) {
  if (iterations.value <= kPkcs12MaxIterations) return true;
  TraceMessage("PKCS12 - Iteration count %u too large (%s)", iterations.value, what);
  return false;
}

u32 BlockLength(Pkcs12Cipher cipher) { return cipher == Pkcs12Cipher::Aes ? kAesBlockLength : kCbcBlock; }

void CbcDecrypt(Pkcs12Cipher cipher, const u8* key, u32 keyLength, const u8* iv, u8* data, u32 length) {
  if (cipher == Pkcs12Cipher::Aes) {
    AesKey aes{};
    u8 vector[kAesBlockLength];
    AesSetKey(&aes, key, keyLength);
    std::memcpy(vector, iv, sizeof vector);
    AesCryptBlocks(&aes, kCipherDecrypt, data, data, length / kAesBlockLength, vector);
    SecureWipe(&aes, sizeof aes);
    SecureWipe(vector, sizeof vector);
    return;
  }
  Des3Key des{};
  Rc2Key rc2{};
  if (cipher == Pkcs12Cipher::Des3) {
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
    if (cipher == Pkcs12Cipher::Des3)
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
// pad length, 1 to the block length. A wrong pad means a wrong key or
// damaged data.
bool StripPadding(const u8* data, u32* length, u32 block) {
  if (*length == 0) return false;
  const u8 pad = data[*length - 1];
  if (pad == 0 || pad > block || pad > *length) return false;
  u8 difference = 0;
  for (u32 k = *length - pad; k < *length; ++k) difference |= static_cast<u8>(data[k] ^ pad);
  if (difference != 0) return false;
  *length -= pad;
  return true;
}

// Whole blocks, deciphered in place and unpadded.
int DecryptBlocks(Pkcs12Cipher cipher, const u8* key, u32 keyLength, const u8* iv, u8* data, u32* length,
                  const char* oid) {
  CbcDecrypt(cipher, key, keyLength, iv, data, *length);
  if (!StripPadding(data, length, BlockLength(cipher))) {
    TraceMessage("PKCS12 - Bad padding after decryption (algorithm %s)", oid);
    return -1;
  }
  return 0;
}

int DecryptPbes2(const Secret& password, const Pkcs12PbeAlgorithm& algorithm, u8* data, u32* length) {
  const char* oid = algorithm.algorithm.text;
  Pkcs12Pbes2 scheme{};
  if (Pkcs12DecodePbes2Params(algorithm.parameters.data, algorithm.parameters.length, &scheme) != kDerOk) {
    TraceMessage("PKCS12 - Unsupported encryption algorithm %s (its parameters)", oid);
    return -1;
  }
  if (!data || !length || !IterationsAllowed(scheme.iterations, oid)) return -1;
  const u32 block = BlockLength(scheme.cipher);
  if (*length == 0 || *length % block != 0) {
    TraceMessage("PKCS12 - Encrypted data is not whole blocks (%u bytes, algorithm %s)", *length, oid);
    return -1;
  }
  u8 key[kMaxKeyLength];
  int result = -1;
  if (!Pbkdf2Hmac(scheme.digest, password.text.empty() ? nullptr : password.text.data(),
                  static_cast<u32>(password.text.size()), scheme.salt.data, scheme.salt.length,
                  scheme.iterations.value, key, scheme.keyLength)) {
    TraceMessage("PKCS12 - Failed to derive key (algorithm %s)", oid);
  } else {
    result = DecryptBlocks(scheme.cipher, key, scheme.keyLength, scheme.iv.data, data, length, oid);
  }
  SecureWipe(key, sizeof key);
  return result;
}

int Decrypt(const Secret& password, const Pkcs12PbeAlgorithm& algorithm, u8* data, u32* length) {
  const char* oid = algorithm.algorithm.text;
  if (IsOid(algorithm.algorithm, kPkcs12OidPbes2)) return DecryptPbes2(password, algorithm, data, length);
  const Pkcs12PbeCipher* cipher = Pkcs12FindPbeCipher(oid);
  if (!cipher) {
    TraceMessage("PKCS12 - Unsupported encryption algorithm %s", oid);
    return -1;
  }
  if (!data || !length || !IterationsAllowed(algorithm.iterations, oid)) return -1;
  if (cipher->cipher != Pkcs12Cipher::Rc4 && (*length == 0 || *length % kCbcBlock != 0)) {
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
  } else if (cipher->cipher == Pkcs12Cipher::Rc4) {
    Rc4State state{};
    Rc4SetKey(&state, key, cipher->keyLength);
    Rc4Crypt(&state, data, data, *length);
    SecureWipe(&state, sizeof state);
  } else {
    result = DecryptBlocks(cipher->cipher, key, cipher->keyLength, iv, data, length, oid);
  }
  SecureWipe(key, sizeof key);
  SecureWipe(iv, sizeof iv);
  return result;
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
  const bool equal = MemEqualConstantTime(mac, pfx.mac.data.data, size);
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
    if (entry.kind == kPkcs12BagCertificate && IsOid(entry.certId, kPkcs12OidX509Certificate)) {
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
