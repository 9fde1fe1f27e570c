/*
 * Implements the key objects behind a CryptoAPI-style provider: session keys for DES, RC2, RC4 and
 * AES, and RSA key pairs. Session keys made by Generate, Derive or Import all go through
 * FromValue, which checks the length and builds the cipher schedule; RSA keys carry an RsaKey
 * instead of a value. Encrypt and Decrypt work in place and keep the chain or the RC4 state
 * between calls until a final piece restarts the message. Blobs hold RSA numbers little-endian
 * while the RSA code works big-endian, so bytes are reversed on each crossing. Failures come back
 * as Windows error codes, with 0 for success.
 */
#include "platform/PlatformKey.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/Memory.h"
#include "crypto/Aes.h"
#include "crypto/Des.h"
#include "crypto/Random.h"
#include "crypto/Rc2.h"
#include "crypto/Rc4.h"
#include "crypto/Rsa.h"
#include "crypto/SoftDigest.h"
#include "platform/Advapi32.h"
#include "platform/CertStore.h"

namespace {

constexpr u32 kErrorInvalidParameterCode = 87;
constexpr u32 kAtKeyExchange = 1;
constexpr u32 kAtSignature = 2;
constexpr u32 kBlobVersion = 2;
// Every blob starts with its type, the version, two zero bytes and the algorithm id as a
// little-endian DWORD.
constexpr u32 kBlobHeaderLength = 8;
constexpr u32 kRsaPublicMagic = 0x31415352;   // "RSA1"
constexpr u32 kRsaPrivateMagic = 0x32415352;  // "RSA2"
// This flag and kCryptNoSalt are let through the flag checks but change nothing.
constexpr u32 kCryptUserProtected = 0x2;
constexpr u32 kCryptNoSalt = 0x10;
constexpr u32 kCryptOaep = 0x40;
constexpr u32 kPkcs5Padding = 1;
constexpr u32 kDefaultRsaBits = 1024;
constexpr u32 kMinRsaBits = 384;
// Encrypt, decrypt, read, write and MAC; export on top for exportable keys.
constexpr u32 kPermissions = 0x1 | 0x2 | 0x8 | 0x10 | 0x20;
constexpr u32 kPermissionExport = 0x4;

enum class Cipher { kDes, kRc2, kRc4, kAes };

// Key lengths in bytes. The default applies when the caller names no length; the other two bound
// what FromValue accepts.
struct Algorithm {
  u32 algid;
  Cipher cipher;
  u32 defaultBytes, minBytes, maxBytes;
};
// DES lengths include the parity bits, hence 8, 16 and 24 bytes. Only RC2 and RC4 have a real
// range, 5 to 16 bytes.
constexpr Algorithm kAlgorithms[] = {
    {kWinCalgDes, Cipher::kDes, 8, 8, 8},          {kWinCalg3Des112, Cipher::kDes, 16, 16, 16},
    {kWinCalg3Des, Cipher::kDes, 24, 24, 24},      {kWinCalgRc2, Cipher::kRc2, 16, 5, 16},
    {kWinCalgRc4, Cipher::kRc4, 16, 5, 16},        {kWinCalgAes128, Cipher::kAes, 16, 16, 16},
    {kWinCalgAes192, Cipher::kAes, 24, 24, 24},    {kWinCalgAes256, Cipher::kAes, 32, 32, 32},
};

// Null for the RSA algorithms as well as for unknown ids; BlockLength relies on this to give 0 for
// RSA keys.
const Algorithm* Find(u32 algid) {
  for (const Algorithm& a : kAlgorithms)
    if (a.algid == algid) return &a;
  return nullptr;
}

bool IsRsaAlgorithm(u32 algid) { return algid == kWinCalgRsaKeyx || algid == kWinCalgRsaSign; }

// The key length of the flags' upper half in bytes; DES lengths may leave
// out the parity bits. 0 when the length does not fit the algorithm.
u32 SessionBytes(const Algorithm& a, u32 flags) {
  const u32 bits = flags >> 16;
  if (bits == 0) return a.defaultBytes;
  if (a.cipher == Cipher::kDes && bits == a.defaultBytes * 7) return a.defaultBytes;
  if (bits % 8 || bits / 8 < a.minBytes || bits / 8 > a.maxBytes) return 0;
  return bits / 8;
}

// DES key bytes carry odd parity.
void SetParity(const Algorithm& a, u8* value, u32 length) {
  if (a.cipher != Cipher::kDes) return;
  for (u32 i = 0; i < length; ++i) {
    // The low bit is the parity bit. It is cleared, the other seven are counted, and it is set
    // when that count is even: 0x06 has two ones and becomes 0x07.
    u8 b = value[i] & 0xFE;
    u32 ones = 0;
    // Each step removes the lowest set bit, so the loop runs once per one.
    for (u8 v = b; v; v &= v - 1) ++ones;
    value[i] = static_cast<u8>(b | ((ones & 1) ? 0 : 1));
  }
}

void PutLe32(u8* at, u32 value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<u8>(value >> (8 * i));
}
u32 GetLe32(const u8* at) {
  return static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8 | static_cast<u32>(at[2]) << 16 |
         static_cast<u32>(at[3]) << 24;
}

// A big-endian component written little-endian into exactly length bytes.
void PutReversed(u8* at, u32 length, const u8* value, u32 valueLength) {
  std::memset(at, 0, length);
  for (u32 i = 0; i < valueLength && i < length; ++i) at[i] = value[valueLength - 1 - i];
}
// Turns a little-endian field into big-endian bytes, or back; the first reverse iterator yields
// at[length - 1].
std::vector<u8> Reversed(const u8* at, u32 length) { return std::vector<u8>(std::reverse_iterator<const u8*>(at + length), std::reverse_iterator<const u8*>(at)); }

void WriteHeader(u8* at, u32 blobType, u32 algid) {
  at[0] = static_cast<u8>(blobType);
  at[1] = kBlobVersion;
  at[2] = at[3] = 0;
  PutLe32(at + 4, algid);
}

// The size protocol of the exported calls: without a buffer only the needed length is reported, a
// short buffer gets that length with kWinErrorMoreData, and otherwise the data is copied and the
// length set to what was written.
u32 CopyOut(const std::vector<u8>& blob, u8* data, u32* length) {
  const u32 need = static_cast<u32>(blob.size());
  if (!data) {
    *length = need;
    return 0;
  }
  if (*length < need) {
    *length = need;
    return kWinErrorMoreData;
  }
  std::memcpy(data, blob.data(), need);
  *length = need;
  return 0;
}

// Owns an RsaKey while it is being built, so that an early return frees its components and then
// the struct. Once the key is complete, release() hands it to a CPlatformKey, whose destructor
// takes over.
struct RsaDeleter {
  void operator()(RsaKey* key) const {
    RsaKeyFree(key);
    delete key;
  }
};
using RsaHolder = std::unique_ptr<RsaKey, RsaDeleter>;
RsaHolder NewRsa() {
  RsaHolder key(new RsaKey);
  RsaKeyInit(key.get());
  return key;
}

u32 ModulusLength(const RsaKey& key) { return key.lengths[kRsaModulus]; }

// The public exponent as the blob's DWORD; 0 when it does not fit.
u32 PublicExponent(const RsaKey& key) {
  u64 e = 0;
  if (key.lengths[kRsaPublicExponent] > 4) return 0;
  // Big-endian bytes are folded in from the top: 01 00 01 becomes 65537.
  for (u32 i = 0; i < key.lengths[kRsaPublicExponent]; ++i) e = e << 8 | key.values[kRsaPublicExponent][i];
  return static_cast<u32>(e);
}

// The PKCS#1 type 2 payload of a decrypted block, or false.
bool Unpad(const std::vector<u8>& block, std::vector<u8>* value) {
  if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02) return false;
  size_t at = 2;
  while (at < block.size() && block[at] != 0) ++at;
  // The padding starts at index 2, so a separator before index 10 means fewer than eight bytes of
  // it; reaching the end means there is no separator.
  if (at >= block.size() || at < 10) return false;
  value->assign(block.begin() + static_cast<long>(at) + 1, block.end());
  return true;
}

}  // namespace

// Holds room for every cipher, of which the key's algorithm uses one. It is copied as a whole by
// Duplicate and wiped as raw bytes by the destructor, so its members must stay plain data.
struct CPlatformKey::Schedules {
  Des3Key des;
  Rc2Key rc2;
  Rc4State rc4;
  AesKey aes;
};

CPlatformKey::CPlatformKey() = default;

// Wipes the key value and the schedules before their memory is released, since either one reveals
// the key. The RSA components are freed here because they hang off the RsaKey by raw pointers.
CPlatformKey::~CPlatformKey() {
  if (!value_.empty()) SecureWipe(value_.data(), static_cast<u32>(value_.size()));
  if (schedules_) SecureWipe(schedules_.get(), sizeof(Schedules));
  if (rsa_) RsaKeyFree(rsa_.get());
}

// In bytes. Zero means there are no blocks, as for RC4 and RSA, and callers test for it to pick
// the stream path or refuse block-only parameters.
u32 CPlatformKey::BlockLength() const {
  const Algorithm* a = Find(algid_);
  if (!a || a->cipher == Cipher::kRc4) return 0;
  return a->cipher == Cipher::kAes ? kAesBlockLength : kDesBlockLength;
}

// Builds the cipher's schedule from value_. The algorithm id must already be one from the table,
// as its entry is used without a null check. Ending with Restart means that rescheduling also
// abandons a message in progress.
void CPlatformKey::Schedule() {
  if (!schedules_) schedules_ = std::make_unique<Schedules>();
  const Algorithm* a = Find(algid_);
  const u32 length = static_cast<u32>(value_.size());
  switch (a->cipher) {
    case Cipher::kDes: Des3SetKey(&schedules_->des, value_.data(), length); break;
    case Cipher::kRc2:
      // The effective length lives in the schedule struct and must be there before the key is
      // expanded.
      schedules_->rc2.effectiveBits = static_cast<i32>(effectiveBits_);
      Rc2SetKey(&schedules_->rc2, value_.data(), length);
      break;
    case Cipher::kRc4: Rc4SetKey(&schedules_->rc4, value_.data(), length); break;
    case Cipher::kAes: AesSetKey(&schedules_->aes, value_.data(), length); break;
  }
  Restart();
}

// Back to the start of a message: the chain from the IV, RC4 rekeyed.
void CPlatformKey::Restart() {
  std::memcpy(chain_, iv_, sizeof chain_);
  const Algorithm* a = Find(algid_);
  // RC4 has no IV; its state moves on with each byte, so only keying it again returns to the start
  // of the stream.
  if (a && a->cipher == Cipher::kRc4 && schedules_)
    Rc4SetKey(&schedules_->rc4, value_.data(), static_cast<u32>(value_.size()));
}

// Encrypts or decrypts whole blocks in place. CBC passes chain_ as the vector and ECB passes null.
// AES and multi-key DES go to routines that take the vector; single DES and RC2 have only a block
// function, so the loop below does their chaining.
void CPlatformKey::CryptBlocks(u32 direction, u8* data, u32 count) {
  const Algorithm* a = Find(algid_);
  const u32 block = BlockLength();
  u8* vector = mode_ == kWinCryptModeCbc ? chain_ : nullptr;
  if (a->cipher == Cipher::kAes) {
    AesCryptBlocks(&schedules_->aes, direction, data, data, count, vector);
    return;
  }
  if (a->cipher == Cipher::kDes && value_.size() > 8) {
    Des3CryptBlocks(&schedules_->des, direction, data, data, count, vector);
    return;
  }
  for (u32 b = 0; b < count; ++b) {
    u8* at = data + b * block;
    u8 input[kDesBlockLength];
    // Decryption overwrites the block, yet its ciphertext is the vector for the next one, so a
    // copy is kept.
    std::memcpy(input, at, block);
    if (vector && direction == kCipherEncrypt)
      for (u32 i = 0; i < block; ++i) at[i] ^= vector[i];
    if (a->cipher == Cipher::kRc2)
      Rc2Block(&schedules_->rc2, direction, at, at);
    else
      DesBlock(&schedules_->des.k1, direction, at, at);
    if (!vector) continue;
    // Either way the vector ends up as the latest ciphertext block, which lets the next call
    // continue the same message.
    if (direction == kCipherEncrypt) {
      std::memcpy(vector, at, block);
    } else {
      for (u32 i = 0; i < block; ++i) at[i] ^= vector[i];
      std::memcpy(vector, input, block);
    }
  }
}

// The common way to make a session key. It copies the value, takes the full length as RC2's
// effective bits and schedules the cipher; the exportable flag is left for the caller to set. The
// output is assigned only on success.
u32 CPlatformKey::FromValue(u32 algid, const u8* value, u32 length, std::unique_ptr<CPlatformKey>* key) {
  const Algorithm* a = Find(algid);
  if (!a) return kWinNteBadAlgid;
  if (!value || length < a->minBytes || length > a->maxBytes) return kWinNteBadData;
  std::unique_ptr<CPlatformKey> made(new CPlatformKey);
  made->algid_ = algid;
  made->value_.assign(value, value + length);
  made->effectiveBits_ = length * 8;
  made->Schedule();
  *key = std::move(made);
  return 0;
}

u32 CPlatformKey::Generate(u32 algid, u32 flags, std::unique_ptr<CPlatformKey>* key) {
  // The lower 16 bits are flags and the upper 16 the key length in bits, so only the lower half is
  // checked here.
  if (flags & 0xFFFF & ~(kWinCryptExportable | kCryptUserProtected | kCryptNoSalt)) return kWinNteBadFlags;
  // The two key-slot numbers are shorthand for the RSA exchange and signature algorithms.
  if (algid == kAtKeyExchange) algid = kWinCalgRsaKeyx;
  if (algid == kAtSignature) algid = kWinCalgRsaSign;
  if (IsRsaAlgorithm(algid)) {
    const u32 bits = (flags >> 16) ? flags >> 16 : kDefaultRsaBits;
    if (bits < kMinRsaBits || bits > kRsaMaxModulusBits || bits % 8) return kWinNteBadFlags;
    // 65537 in big-endian bytes.
    const u8 exponent[] = {0x01, 0x00, 0x01};
    RsaHolder rsa = NewRsa();
    if (RsaGenerateKey(bits, exponent, sizeof exponent, rsa.get()) != CKR_OK) return kWinNteFail;
    std::unique_ptr<CPlatformKey> made(new CPlatformKey);
    made->algid_ = algid;
    made->exportable_ = (flags & kWinCryptExportable) != 0;
    made->rsa_.reset(rsa.release());
    *key = std::move(made);
    return 0;
  }
  const Algorithm* a = Find(algid);
  if (!a) return kWinNteBadAlgid;
  const u32 length = SessionBytes(*a, flags);
  if (!length) return kWinNteBadFlags;
  // 32 bytes is the longest key in the table, that of AES-256.
  u8 value[32];
  RandomBytes(value, length);
  SetParity(*a, value, length);
  const u32 error = FromValue(algid, value, length, key);
  SecureWipe(value, sizeof value);
  // On an error the output was not assigned, so it may be touched only after success.
  if (!error) (*key)->exportable_ = (flags & kWinCryptExportable) != 0;
  return error;
}

// Makes a session key from a finished hash value. The leading bytes serve directly when the hash
// is long enough, except that multi-key DES and AES with a hash outside SHA-2 always take the
// expansion. The key length comes from the flags' upper half, as in Generate.
u32 CPlatformKey::Derive(u32 algid, u32 hashMechanism, const u8* value, u32 valueLength, u32 flags,
                         std::unique_ptr<CPlatformKey>* key) {
  if (flags & 0xFFFF & ~(kWinCryptExportable | kCryptNoSalt)) return kWinNteBadFlags;
  const Algorithm* a = Find(algid);
  if (!a) return kWinNteBadAlgid;
  const u32 length = SessionBytes(*a, flags);
  if (!length) return kWinNteBadFlags;
  const bool sha2 = hashMechanism == CKM_SHA256 || hashMechanism == CKM_SHA384 || hashMechanism == CKM_SHA512;
  // Twice the longest digest, because the expansion writes two digests one after the other.
  u8 material[2 * kSha512Length] = {};
  u32 available = std::min<u32>(valueLength, kSha512Length);
  std::memcpy(material, value, available);
  // The expansion XORs the hash into 64 bytes of 0x36 and 64 of 0x5C, hashes each block and joins
  // the digests. AES-256 from SHA-1 gets 20 + 20 = 40 bytes and uses the first 32; from SHA-256 it
  // takes the 32 hash bytes as they are.
  if ((!sha2 && (a->cipher == Cipher::kDes && length > 8)) || (!sha2 && a->cipher == Cipher::kAes) ||
      length > available) {
    u8 pad[64];
    available = 0;
    for (u8 constant : {static_cast<u8>(0x36), static_cast<u8>(0x5C)}) {
      std::memset(pad, constant, sizeof pad);
      for (u32 i = 0; i < valueLength && i < sizeof pad; ++i) pad[i] ^= value[i];
      u32 out = kSha512Length;
      if (!DigestCompute(hashMechanism, pad, sizeof pad, material + available, &out)) return kWinNteBadHash;
      available += out;
    }
    SecureWipe(pad, sizeof pad);
  }
  if (length > available) return kWinNteBadLen;
  // Hash output has arbitrary low bits, so DES keys get their parity set before use.
  SetParity(*a, material, length);
  const u32 error = FromValue(algid, material, length, key);
  SecureWipe(material, sizeof material);
  if (!error) (*key)->exportable_ = (flags & kWinCryptExportable) != 0;
  return error;
}

// Reads a public, private, plain-text or simple blob. Header and flags are checked first, and each
// body length is checked before the fields it covers are read. An unwrapping key is needed for
// simple blobs and refused for private ones.
u32 CPlatformKey::Import(const u8* blob, u32 length, const CPlatformKey* unwrap, u32 flags,
                         std::unique_ptr<CPlatformKey>* key) {
  if (!blob || length < kBlobHeaderLength) return kWinNteBadData;
  if (flags & ~(kWinCryptExportable | kCryptUserProtected | kCryptNoSalt)) return kWinNteBadFlags;
  const u32 blobType = blob[0];
  const u32 algid = GetLe32(blob + 4);
  if (blob[1] != kBlobVersion) return kWinNteBadVer;
  const bool exportable = (flags & kWinCryptExportable) != 0;
  const u8* body = blob + kBlobHeaderLength;
  const u32 bodyLength = length - kBlobHeaderLength;
  if (blobType == kWinPublicKeyBlob || blobType == kWinPrivateKeyBlob) {
    if (!IsRsaAlgorithm(algid)) return kWinNteBadAlgid;
    const bool isPrivate = blobType == kWinPrivateKeyBlob;
    if (isPrivate && unwrap) return kWinNteBadKey;  // encrypted private keys are not taken here
    if (bodyLength < 12) return kWinNteBadData;
    const u32 bits = GetLe32(body + 4);
    const u32 e = GetLe32(body + 8);
    if (GetLe32(body) != (isPrivate ? kRsaPrivateMagic : kRsaPublicMagic)) return kWinNteBadData;
    // A private blob needs a multiple of 16 bits so that each prime fills a whole number of bytes,
    // half the modulus length.
    if (bits < kMinRsaBits || bits > kRsaMaxModulusBits || bits % (isPrivate ? 16 : 8) || e == 0)
      return kWinNteBadData;
    const u32 n = bits / 8, half = bits / 16;
    // The private part is five half-length numbers and the full-length private exponent. For 1024
    // bits that makes 12 + 128 + 5 * 64 + 128 = 588 bytes.
    const u32 need = 12 + n + (isPrivate ? 5 * half + n : 0);
    if (bodyLength < need) return kWinNteBadData;
    const u8* at = body + 12;
    std::vector<u8> modulus = Reversed(at, n);
    // The modulus has the length the blob gives it.
    if (modulus[0] == 0) return kWinNteBadData;
    u8 exponent[4];
    // The exponent was read as a number and goes back to big-endian bytes for the RSA code.
    for (int i = 0; i < 4; ++i) exponent[i] = static_cast<u8>(e >> (8 * (3 - i)));
    RsaHolder rsa = NewRsa();
    if (isPrivate) {
      // Only the two primes are taken from the private part; the other private numbers in the blob
      // are not read, and the key is built from the primes.
      std::vector<u8> p = Reversed(at + n, half), q = Reversed(at + n + half, half);
      const CK_RV rv = RsaKeyFromPrimes(bits, 4, exponent, p.data(), half, q.data(), half, rsa.get());
      SecureWipe(p.data(), half);
      SecureWipe(q.data(), half);
      // The primes must make the blob's modulus.
      if (rv != CKR_OK || ModulusLength(*rsa) != n || std::memcmp(rsa->values[kRsaModulus], modulus.data(), n) != 0)
        return kWinNteBadData;
    } else if (!RsaKeySetPublic(rsa.get(), modulus.data(), n, exponent, 4)) {
      return kWinNteBadData;
    }
    std::unique_ptr<CPlatformKey> made(new CPlatformKey);
    made->algid_ = algid;
    made->exportable_ = exportable;
    made->rsa_.reset(rsa.release());
    *key = std::move(made);
    return 0;
  }
  const Algorithm* a = Find(algid);
  if (blobType == kWinPlainTextKeyBlob) {
    if (!a) return kWinNteBadAlgid;
    // The order matters: the subtraction would wrap for a body shorter than four bytes. Bytes
    // beyond the stated length are ignored.
    if (bodyLength < 4 || GetLe32(body) > bodyLength - 4) return kWinNteBadData;
    const u32 error = FromValue(algid, body + 4, GetLe32(body), key);
    if (!error) (*key)->exportable_ = exportable;
    return error;
  }
  if (blobType != kWinSimpleBlob) return kWinNteBadType;
  if (!a) return kWinNteBadAlgid;
  // A simple blob is a session key encrypted under an RSA public key, so opening it takes the
  // private half.
  if (!unwrap || !unwrap->IsRsa() || !unwrap->rsa_->isPrivate) return kWinNteBadKey;
  // The header names the session key's algorithm, while this DWORD names the one that wrapped it.
  if (bodyLength < 4 || GetLe32(body) != kWinCalgRsaKeyx) return kWinNteBadAlgid;
  const u32 n = ModulusLength(*unwrap->rsa_);
  if (bodyLength - 4 != n) return kWinNteBadData;
  std::vector<u8> block = Reversed(body + 4, n), value;
  // RsaPrivate works in place, so Unpad sees the decrypted block. FromValue then checks that the
  // payload's length suits the algorithm.
  u32 error = RsaPrivate(unwrap->rsa_.get(), block.data(), n) == CKR_OK && Unpad(block, &value) ? 0 : kWinNteBadData;
  if (!error) error = FromValue(algid, value.data(), static_cast<u32>(value.size()), key);
  if (!error) (*key)->exportable_ = exportable;
  // Reached on failure as well, so the decrypted block and the key value are wiped either way.
  SecureWipe(block.data(), n);
  if (!value.empty()) SecureWipe(value.data(), static_cast<u32>(value.size()));
  return error;
}

// Builds the blob in a local buffer and lets CopyOut apply the size protocol, so a length query
// does the full work. A public key can be exported from any RSA key; private keys and session keys
// need the exportable flag, even when wrapped.
u32 CPlatformKey::Export(const CPlatformKey* wrap, u32 blobType, u32 flags, u8* data, u32* length) const {
  if (!length) return kErrorInvalidParameterCode;
  if (flags) return kWinNteBadFlags;
  std::vector<u8> blob;
  if (IsRsa()) {
    if (wrap) return kWinNteBadKey;
    const bool isPrivate = blobType == kWinPrivateKeyBlob;
    if (blobType != kWinPublicKeyBlob && !isPrivate) return kWinNteBadType;
    if (isPrivate && (!exportable_ || !rsa_->isPrivate)) return kWinNteBadKeyState;
    const RsaKey& k = *rsa_;
    const u32 n = ModulusLength(k), half = n / 2;
    blob.resize(kBlobHeaderLength + 12 + n + (isPrivate ? 5 * half + n : 0));
    WriteHeader(blob.data(), blobType, algid_);
    PutLe32(&blob[8], isPrivate ? kRsaPrivateMagic : kRsaPublicMagic);
    PutLe32(&blob[12], n * 8);
    PutLe32(&blob[16], PublicExponent(k));
    // Offset 20 is past the 8-byte header and the 12 bytes of magic, bit length and exponent.
    u8* at = &blob[20];
    PutReversed(at, n, k.values[kRsaModulus], n);
    if (isPrivate) {
      at += n;
      // This order is fixed by the blob format, and Import finds the primes by it. Components that
      // are shorter than half the modulus are padded by PutReversed.
      for (RsaComponent c : {kRsaPrime1, kRsaPrime2, kRsaExponent1, kRsaExponent2, kRsaCoefficient}) {
        PutReversed(at, half, k.values[c], k.lengths[c]);
        at += half;
      }
      PutReversed(at, n, k.values[kRsaPrivateExponent], k.lengths[kRsaPrivateExponent]);
    }
  } else {
    if (!exportable_) return kWinNteBadKeyState;
    const u32 size = static_cast<u32>(value_.size());
    if (blobType == kWinPlainTextKeyBlob) {
      if (wrap) return kWinNteBadKey;
      blob.resize(kBlobHeaderLength + 4 + size);
      WriteHeader(blob.data(), blobType, algid_);
      PutLe32(&blob[8], size);
      std::memcpy(&blob[12], value_.data(), size);
    } else if (blobType == kWinSimpleBlob) {
      if (!wrap || !wrap->IsRsa() || wrap->algid_ != kWinCalgRsaKeyx) return kWinNteBadPublicKey;
      std::vector<u8> wrapped;
      if (!PlatformRsaWrap(wrap->rsa_.get(), value_.data(), size, &wrapped)) return kWinNteBadKey;
      blob.resize(kBlobHeaderLength + 4);
      WriteHeader(blob.data(), blobType, algid_);
      PutLe32(&blob[8], kWinCalgRsaKeyx);
      // PlatformRsaWrap gives big-endian bytes; appending them backwards makes the little-endian
      // form that Import reverses again.
      blob.insert(blob.end(), wrapped.rbegin(), wrapped.rend());
    } else {
      return kWinNteBadType;
    }
  }
  const u32 error = CopyOut(blob, data, length);
  // The local copy may hold a private or session key, so it is wiped after a mere length query
  // too.
  SecureWipe(blob.data(), static_cast<u32>(blob.size()));
  return error;
}

// A deep copy, taken in mid-message if need be: the chain and the RC4 state come along, and from
// then on the two keys advance separately. Null when memory for an RSA component runs out.
std::unique_ptr<CPlatformKey> CPlatformKey::Duplicate() const {
  std::unique_ptr<CPlatformKey> copy(new CPlatformKey);
  copy->algid_ = algid_;
  copy->exportable_ = exportable_;
  copy->value_ = value_;
  copy->effectiveBits_ = effectiveBits_;
  copy->mode_ = mode_;
  std::memcpy(copy->iv_, iv_, sizeof iv_);
  std::memcpy(copy->chain_, chain_, sizeof chain_);
  if (schedules_) copy->schedules_ = std::make_unique<Schedules>(*schedules_);
  if (rsa_) {
    RsaHolder rsa = NewRsa();
    rsa->isPrivate = rsa_->isPrivate;
    rsa->modulusBits = rsa_->modulusBits;
    for (u32 c = 0; c < kRsaComponentCount; ++c) {
      if (!rsa_->values[c]) continue;
      // Each component gets a buffer of its own, because each key's destructor frees its
      // components.
      rsa->values[c] = static_cast<u8*>(std::malloc(rsa_->lengths[c]));
      if (!rsa->values[c]) return nullptr;
      std::memcpy(rsa->values[c], rsa_->values[c], rsa_->lengths[c]);
      rsa->lengths[c] = rsa_->lengths[c];
    }
    copy->rsa_.reset(rsa.release());
  }
  return copy;
}

// Sets a parameter of a session key; RSA keys have none to set. No data length is passed, so the
// caller must supply a full block for the IV and four bytes for the other parameters.
u32 CPlatformKey::SetParam(u32 param, const u8* data, u32 flags) {
  if (!data) return kErrorInvalidParameterCode;
  if (flags) return kWinNteBadFlags;
  if (IsRsa()) return kWinNteBadType;
  const u32 block = BlockLength();
  switch (param) {
    case kWinKpIv:
      // A stream cipher has no IV: callers that set one anyway lose nothing.
      if (!block) return 0;
      // A DES or RC2 block fills only the first 8 bytes; clearing leaves nothing of a longer
      // buffer undefined.
      std::memset(iv_, 0, sizeof iv_);
      std::memcpy(iv_, data, block);
      Restart();
      return 0;
    case kWinKpMode: {
      const u32 mode = GetLe32(data);
      if (!block) return kWinNteBadType;
      if (mode != kWinCryptModeCbc && mode != kWinCryptModeEcb) return kWinNteBadData;
      mode_ = mode;
      // The chain goes back to the IV, so a mode change begins a new message.
      Restart();
      return 0;
    }
    // This is the one padding Encrypt and Decrypt apply, so there is nothing to store.
    case kWinKpPadding:
      if (GetLe32(data) != kPkcs5Padding) return kWinNteBadData;
      return 0;
    case kWinKpEffectiveKeylen: {
      const u32 bits = GetLe32(data);
      if (algid_ != kWinCalgRc2) return kWinNteBadType;
      if (bits < 1 || bits > static_cast<u32>(kRc2MaxEffectiveBits)) return kWinNteBadData;
      effectiveBits_ = bits;
      // The effective length is part of the RC2 key expansion, so storing it alone would have no
      // effect on the cipher.
      Schedule();
      return 0;
    }
    default: return kWinNteBadType;
  }
}

// Each case fills a local buffer, and CopyOut then applies the size protocol once for all. Numbers
// are four little-endian bytes.
u32 CPlatformKey::GetParam(u32 param, u8* data, u32* length, u32 flags) const {
  if (!length) return kErrorInvalidParameterCode;
  if (flags) return kWinNteBadFlags;
  const u32 block = BlockLength();
  std::vector<u8> out;
  auto number = [&](u32 value) {
    out.resize(4);
    PutLe32(out.data(), value);
  };
  switch (param) {
    case kWinKpAlgid: number(algid_); break;
    // Lengths are reported in bits, with DES parity included: a three-key DES key gives 192.
    case kWinKpKeyLen: number(IsRsa() ? ModulusLength(*rsa_) * 8 : static_cast<u32>(value_.size()) * 8); break;
    case kWinKpBlockLen: number(IsRsa() ? ModulusLength(*rsa_) * 8 : block * 8); break;
    case kWinKpPermissions: number(kPermissions | (exportable_ ? kPermissionExport : 0)); break;
    case kWinKpIv:
      // For RC4 and RSA keys the block length is 0, so the result is an empty IV and not an error.
      out.assign(iv_, iv_ + block);
      break;
    case kWinKpMode:
      if (!block) return kWinNteBadType;
      number(mode_);
      break;
    case kWinKpPadding:
      if (!block) return kWinNteBadType;
      number(kPkcs5Padding);
      break;
    case kWinKpEffectiveKeylen:
      if (algid_ != kWinCalgRc2) return kWinNteBadType;
      number(effectiveBits_);
      break;
    default: return kWinNteBadType;
  }
  return CopyOut(out, data, length);
}

// On entry *length is the number of data bytes and size the buffer's capacity; on return *length
// is the output length. Length queries and short buffers return before the cipher runs, so the
// caller can repeat the call without disturbing the chain.
u32 CPlatformKey::Encrypt(bool final, u32 flags, u8* data, u32* length, u32 size) {
  if (!length) return kErrorInvalidParameterCode;
  const u32 n = *length;
  if (IsRsa()) {
    // RSAES-PKCS1-v1_5 of one final piece, little-endian as the system writes it.
    if (flags & kCryptOaep) return kWinNteBadFlags;
    if (flags) return kWinNteBadFlags;
    if (algid_ != kWinCalgRsaKeyx) return kWinNteBadKey;
    if (!final) return kWinNteBadData;
    const u32 modulus = ModulusLength(*rsa_);
    // The padding takes at least 11 bytes, so a 128-byte modulus carries up to 117 bytes of data.
    if (n + 11 > modulus) return kWinNteBadLen;
    if (!data) {
      *length = modulus;
      return 0;
    }
    if (size < modulus) {
      *length = modulus;
      return kWinErrorMoreData;
    }
    std::vector<u8> wrapped;
    if (!PlatformRsaWrap(rsa_.get(), data, n, &wrapped)) return kWinNteBadKey;
    std::copy(wrapped.rbegin(), wrapped.rend(), data);
    *length = modulus;
    return 0;
  }
  if (flags & ~kCryptOaep) return kWinNteBadFlags;
  const u32 block = BlockLength();
  // Only the final piece is padded; earlier ones must be whole blocks.
  if (block && !final && n % block) return kWinNteBadData;
  // Padding is added even to a full last block, so that Decrypt can tell it from data: with AES 15
  // bytes become 16, and 16 become 32.
  const u32 out = block && final ? (n / block + 1) * block : n;
  if (!data) {
    *length = out;
    return 0;
  }
  if (size < out) {
    *length = out;
    return kWinErrorMoreData;
  }
  if (!block) {
    Rc4Crypt(&schedules_->rc4, data, data, n);
  } else {
    // Each padding byte holds the number of bytes added.
    if (final) std::memset(data + n, static_cast<int>(out - n), out - n);
    CryptBlocks(kCipherEncrypt, data, out / block);
  }
  // The key is then ready for a new message from the same IV, or from the start of the RC4 stream.
  if (final) Restart();
  *length = out;
  return 0;
}

// The counterpart of Encrypt, in place. The result is no longer than the input, so no capacity is
// asked for.
u32 CPlatformKey::Decrypt(bool final, u32 flags, u8* data, u32* length) {
  if (!length) return kErrorInvalidParameterCode;
  const u32 n = *length;
  if (n && !data) return kErrorInvalidParameterCode;
  if (IsRsa()) {
    if (flags) return kWinNteBadFlags;
    if (algid_ != kWinCalgRsaKeyx || !rsa_->isPrivate) return kWinNteBadKey;
    const u32 modulus = ModulusLength(*rsa_);
    // RSA takes exactly one block, as long as the modulus.
    if (!final || n != modulus) return kWinNteBadData;
    std::vector<u8> block = Reversed(data, n), value;
    const bool ok = RsaPrivate(rsa_.get(), block.data(), n) == CKR_OK && Unpad(block, &value);
    SecureWipe(block.data(), n);
    if (!ok) return kWinNteBadData;
    std::memcpy(data, value.data(), value.size());
    *length = static_cast<u32>(value.size());
    SecureWipe(value.data(), static_cast<u32>(value.size()));
    return 0;
  }
  if (flags & ~kCryptOaep) return kWinNteBadFlags;
  const u32 block = BlockLength();
  if (!block) {
    Rc4Crypt(&schedules_->rc4, data, data, n);
    if (final) Restart();
    return 0;
  }
  // Encrypt pads even an empty message to a full block, so a final piece of no bytes cannot be
  // valid, and the padding check below needs a last byte to read.
  if (n % block || (final && n == 0)) return kWinNteBadData;
  CryptBlocks(kCipherDecrypt, data, n / block);
  u32 plain = n;
  if (final) {
    // Restarting comes before the padding check, so a message refused for its padding does not
    // leave its chain behind for the next one.
    Restart();
    const u32 pad = data[n - 1];
    bool good = pad >= 1 && pad <= block;
    // All the padding bytes must equal the count. The count is at most one block and the data at
    // least one, so the index stays inside the data.
    for (u32 i = 0; good && i < pad; ++i) good = data[n - 1 - i] == pad;
    if (!good) return kWinNteBadData;
    plain = n - pad;
  }
  *length = plain;
  return 0;
}

// Pads the value as 00 02, random non-zero bytes, 00, value, and applies the public key in place.
// The result is big-endian and as long as the modulus; callers reverse it for blobs. False for a
// missing or empty key, or a value that leaves less than 11 bytes.
bool PlatformRsaWrap(const RsaKey* key, const u8* value, u32 length, std::vector<u8>* block) {
  const u32 n = key ? ModulusLength(*key) : 0;
  if (!n || length + 11 > n) return false;
  // The zero fill already supplies the leading byte and the separator after the padding.
  block->assign(n, 0);
  u8* b = block->data();
  b[1] = 0x02;
  // At least 8, by the check above. A 16-byte value under a 128-byte modulus gets 109 padding
  // bytes, the separator at index 111 and the value from 112 to the end.
  const u32 padding = n - length - 3;
  RandomBytes(b + 2, padding);
  for (u32 i = 0; i < padding; ++i) {
    while (b[2 + i] == 0) RandomBytes(&b[2 + i], 1);
  }
  if (length) std::memcpy(b + 3 + padding, value, length);
  return RsaPublic(key, b, n) == CKR_OK;
}
