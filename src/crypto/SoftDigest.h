// Software digests, HMAC and AES-CMAC, selected by PKCS#11 mechanism number.
// The context is one plain record of fixed size: the digest engine exports
// and restores it byte for byte as its operation state, so its layout is part
// of the interface.
#pragma once

#include <type_traits>

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

constexpr u32 kMd5Length = 16;
constexpr u32 kSha1Length = 20;
constexpr u32 kSha224Length = 28;
constexpr u32 kSha256Length = 32;
constexpr u32 kSha384Length = 48;
constexpr u32 kSha512Length = 64;
constexpr u32 kCmacLength = 16;
constexpr u32 kSha1BlockLength = 64;
constexpr u32 kSha256BlockLength = 64;
constexpr u32 kSha512BlockLength = 128;
constexpr u32 kDigestMaxLength = 64;

// The byte counts of MD5, SHA-1 and SHA-224/256 are 32 bits wide: one message
// is below 4 GiB for them.
struct Md5State {
  u32 chain[4];
  u32 count;
  u8 block[64];
};

struct Sha1State {
  u32 chain[5];                // chaining words H0..H4
  u32 count;                   // bytes absorbed
  u8 block[kSha1BlockLength];  // bytes of the incomplete block
};

// Shared by SHA-224 and SHA-256.
struct Sha256State {
  u32 chain[8];
  u32 count;
  u8 block[kSha256BlockLength];
};

// Shared by SHA-384 and SHA-512.
struct Sha512State {
  u64 chain[8];
  u64 count;
  u8 block[kSha512BlockLength];
};

static_assert(sizeof(Md5State) == 84, "Md5State layout is part of the digest record");
static_assert(sizeof(Sha1State) == 88, "Sha1State layout is part of the digest record");
static_assert(sizeof(Sha256State) == 100, "Sha256State layout is part of the digest record");
static_assert(sizeof(Sha512State) == 200, "Sha512State layout is part of the digest record");

// Only the state of the selected algorithm is used, the others stay zero. An
// HMAC keeps its finished MAC in the state area of its hash, CMAC in cmac.
class CSoftDigest {
 public:
  // Zero-fills the record, then sets it up for the mechanism. The key is
  // referenced, not copied: it must stay alive and unchanged until Final.
  // 0x70 for an unknown mechanism, and for CMAC unless the key has 16 bytes.
  static CK_RV Init(CSoftDigest* context, u32 mechanism, const u8* key, u32 keyLength);
  // Plain digests take any number of updates. The MAC mechanisms take the
  // whole message in one update, which computes and stores the MAC. 0x21
  // when a 32-bit byte count would wrap.
  CK_RV Update(const void* data, u32 length);
  // 0x150 and nothing written when *length is below the output length;
  // otherwise *length becomes the output length and the result is written.
  // Always clears the key reference.
  CK_RV Final(u8* output, u32* length);
  // Final on a heap copy, so the running context can take more data; 2 when
  // memory runs out.
  static CK_RV FinalCopy(const CSoftDigest* context, u8* output, u32* length);

  Md5State md5;
  Sha1State sha1;
  Sha256State sha256;
  Sha512State sha512;
  u8 cmac[kCmacLength];
  u32 mechanism;
  u32 outputLength;
  const u8* key;
  u32 keyLength;
};

static_assert(sizeof(CSoftDigest) == 512, "the digest record is exported whole");
static_assert(std::is_standard_layout_v<CSoftDigest> && std::is_trivially_copyable_v<CSoftDigest>);

// Output length of the mechanism (16 also for CKM_MD5_HMAC and CKM_AES_CMAC),
// 0 for any other number.
u32 DigestLength(u32 mechanism);
// The digest whose hash or DER DigestInfo has this length, else 0.
u32 DigestMechanismFromLength(u32 length);
// One-shot digest; writes min(*outputLength, output length) bytes and stores
// that count. HMAC mechanisms run with an empty key; CMAC fails (no key).
bool DigestCompute(u32 mechanism, const void* data, u32 length, u8* output, u32* outputLength);
// DigestCompute with room for 8 bytes.
bool DigestCompute8(u32 mechanism, const void* data, u32 length, u8* output);
// The first 4 bytes of the SHA-1 digest.
bool DigestHash32(const void* data, u32 length, u8 output[4]);

void Sha1Init(Sha1State* state);
void Sha1Update(Sha1State* state, const void* data, u32 length);
void Sha1Final(Sha1State* state, u8 digest[kSha1Length]);
// digest = SHA-1(digest), rounds times, on the compression function
// directly (the iterated hashes of password-based key derivation).
void Sha1Iterate(u8 digest[kSha1Length], u32 rounds);
// The same for two digests side by side, in about the time of one.
void Sha1IterateTwo(u8 first[kSha1Length], u8 second[kSha1Length], u32 rounds);
void Sha256Init(Sha256State* state);
void Sha256Update(Sha256State* state, const void* data, u32 length);
void Sha256Final(Sha256State* state, u8 digest[kSha256Length]);

// HMAC (RFC 2104): the message first, the key second.
void HmacSha1(const void* data, u32 length, const u8* key, u32 keyLength, u8 output[kSha1Length]);
void HmacSha224(const void* data, u32 length, const u8* key, u32 keyLength, u8 output[kSha224Length]);
void HmacSha256(const void* data, u32 length, const u8* key, u32 keyLength, u8 output[kSha256Length]);
void HmacSha384(const void* data, u32 length, const u8* key, u32 keyLength, u8 output[kSha384Length]);
void HmacSha512(const void* data, u32 length, const u8* key, u32 keyLength, u8 output[kSha512Length]);

// T1 = HMAC-SHA-256(key, data), Tn = HMAC-SHA-256(key, Tn-1); the output is
// T1 || T2 || ... cut to outputLength. No counter byte is mixed in.
void HmacSha256Expand(const void* data, u32 length, const u8* key, u32 keyLength, u8* output,
                      u32 outputLength);

// The labelled derivation of key material: T1 = HMAC-SHA-256 keyed with the
// label over the input, Tn = the same over Tn-1; the output is T1 || T2 ||
// ... cut to outputLength.
void DeriveLabeledBytes(const u8* input, u32 inputLength, const u8* label, u32 labelLength, u8* output,
                        u32 outputLength);

// PBKDF2 (PKCS #5 v2.0) with HMAC-SHA-1; 0 iterations count as 1. False, with
// nothing written, for a salt above 124 bytes or an empty output.
bool Pbkdf2HmacSha1(const u8* passPhrase, u32 passPhraseLength, const u8* salt, u32 saltLength,
                    u32 iterations, u8* output, u32 outputLength);

// PBKDF2 with HMAC over the digest CKM_SHA_1, CKM_SHA224, CKM_SHA256,
// CKM_SHA384 or CKM_SHA512, for any salt length; 0 iterations count as 1.
// False, with nothing written, for another digest or an empty output.
bool Pbkdf2Hmac(u32 digest, const u8* passPhrase, u32 passPhraseLength, const u8* salt, u32 saltLength,
                u32 iterations, u8* output, u32 outputLength);

// AES-CMAC (SP 800-38B) with a 16-, 24- or 32-byte key; false for any other.
bool AesCmac(const void* data, u32 length, const u8* key, u32 keyLength, u8 output[kCmacLength]);

// Reverses the byte order inside each word of the given width (2, 4 or 8);
// a partial last word is left as it is.
void SwapBytesInWords(void* buffer, u32 length, u32 wordWidth);
