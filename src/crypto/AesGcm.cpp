// GCM: GHASH over GF(2^128) with the bitwise multiplication (branch-free, so
// its timing does not depend on the key or the data), or the carry-less
// multiply where the processor has it, and the 32-bit counter.
#include "crypto/AesGcm.h"

#include <cstring>

#include "core/Memory.h"
#include "crypto/Aes.h"
#include "crypto/CpuFeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VEMOX_GCM_CLMUL 1
#endif

namespace {

struct Block128 {
  u64 hi = 0;
  u64 lo = 0;
};

Block128 Load(const u8* p) {
  Block128 b;
  for (int i = 0; i < 8; ++i) b.hi = b.hi << 8 | p[i];
  for (int i = 8; i < 16; ++i) b.lo = b.lo << 8 | p[i];
  return b;
}

void Store(const Block128& b, u8* p) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(b.hi >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<u8>(b.lo >> (56 - 8 * i));
}

// X * Y in the field of GCM (bit 0 is the most significant bit of byte 0).
Block128 Multiply(const Block128& x, const Block128& y) {
  Block128 z;
  Block128 v = y;
  for (int i = 0; i < 128; ++i) {
    const u64 word = i < 64 ? x.hi : x.lo;
    const u64 mask = 0 - ((word >> (63 - (i & 63))) & 1);
    z.hi ^= v.hi & mask;
    z.lo ^= v.lo & mask;
    const u64 carry = 0 - (v.lo & 1);
    v.lo = v.lo >> 1 | v.hi << 63;
    v.hi = v.hi >> 1 ^ (0xE100000000000000ull & carry);
  }
  return z;
}

#ifdef VEMOX_GCM_CLMUL

#define VEMOX_TARGET_CLMUL __attribute__((target("pclmul,ssse3,sse4.1")))

// A block as the number hi * 2^64 + lo, which is also its bytes in reverse
// order: the form in which the field's bit order becomes the carry-less
// product's, up to one shift.
VEMOX_TARGET_CLMUL inline __m128i ToVector(const Block128& b) {
  return _mm_set_epi64x(static_cast<long long>(b.hi), static_cast<long long>(b.lo));
}

VEMOX_TARGET_CLMUL inline Block128 FromVector(__m128i v) {
  Block128 b;
  b.hi = static_cast<u64>(_mm_extract_epi64(v, 1));
  b.lo = static_cast<u64>(_mm_cvtsi128_si64(v));
  return b;
}

// X * Y: the 256-bit carry-less product of the reflected operands, shifted
// left by one to undo the reflection, reduced by x^128 + x^7 + x^2 + x + 1.
VEMOX_TARGET_CLMUL inline __m128i MultiplyClmul(__m128i x, __m128i y) {
  __m128i low = _mm_clmulepi64_si128(x, y, 0x00);
  __m128i high = _mm_clmulepi64_si128(x, y, 0x11);
  __m128i middle = _mm_xor_si128(_mm_clmulepi64_si128(x, y, 0x10), _mm_clmulepi64_si128(x, y, 0x01));
  low = _mm_xor_si128(low, _mm_slli_si128(middle, 8));
  high = _mm_xor_si128(high, _mm_srli_si128(middle, 8));
  // The product moves up one bit across both halves.
  const __m128i lowCarry = _mm_srli_epi32(low, 31);
  const __m128i highCarry = _mm_srli_epi32(high, 31);
  low = _mm_or_si128(_mm_slli_epi32(low, 1), _mm_slli_si128(lowCarry, 4));
  high = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(high, 1), _mm_slli_si128(highCarry, 4)),
                      _mm_srli_si128(lowCarry, 12));
  // Reduction: fold the low half into the high half in two steps.
  __m128i fold =
      _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(low, 31), _mm_slli_epi32(low, 30)), _mm_slli_epi32(low, 25));
  const __m128i spill = _mm_srli_si128(fold, 4);
  low = _mm_xor_si128(low, _mm_slli_si128(fold, 12));
  __m128i back =
      _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(low, 1), _mm_srli_epi32(low, 2)), _mm_srli_epi32(low, 7));
  back = _mm_xor_si128(back, spill);
  return _mm_xor_si128(high, _mm_xor_si128(low, back));
}

// The whole blocks of the data into y; the caller handles a partial last
// one.
VEMOX_TARGET_CLMUL void AbsorbClmul(Block128& y, const Block128& h, const u8* data, u32 blocks) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i hv = ToVector(h);
  __m128i yv = ToVector(y);
  for (u32 i = 0; i < blocks; ++i) {
    const __m128i block =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), reverse);
    yv = MultiplyClmul(_mm_xor_si128(yv, block), hv);
  }
  y = FromVector(yv);
}

#endif  // VEMOX_GCM_CLMUL

class Ghash {
 public:
  explicit Ghash(const Block128& h) : h_(h) {}
  ~Ghash() { SecureWipe(this, sizeof *this); }

  // The data, zero-padded to whole blocks.
  void Absorb(const u8* data, u32 length) {
    u32 at = 0;
#ifdef VEMOX_GCM_CLMUL
    if (CpuHasClmul()) {
      AbsorbClmul(y_, h_, data, length / 16);
      at = length / 16 * 16;
    }
#endif
    for (; at < length; at += 16) {
      u8 block[16] = {};
      const u32 n = length - at < 16 ? length - at : 16;
      std::memcpy(block, data + at, n);
      Block128 b = Load(block);
      y_.hi ^= b.hi;
      y_.lo ^= b.lo;
      y_ = Multiply(y_, h_);
    }
  }
  void AbsorbLengths(u64 aBits, u64 cBits) {
    y_.hi ^= aBits;
    y_.lo ^= cBits;
    y_ = Multiply(y_, h_);
  }
  Block128 Value() const { return y_; }

 private:
  Block128 h_;
  Block128 y_;
};

void Increment32(u8 counter[16]) {
  for (int i = 15; i >= 12; --i) {
    if (++counter[i] != 0) break;
  }
}

struct GcmState {
  AesKey key;
  Block128 h;
  u8 j0[16];

  ~GcmState() { SecureWipe(this, sizeof *this); }
};

bool ValidTagLength(u32 n) { return n == 4 || n == 8 || (n >= 12 && n <= 16); }

bool Setup(GcmState* s, const u8* key, u32 keyLength, const u8* iv, u32 ivLength) {
  if (!key || !iv || ivLength == 0) return false;
  AesSetKey(&s->key, key, keyLength);
  if (s->key.rounds == 0) return false;
  u8 zero[16] = {};
  u8 h[16];
  AesCryptBlock(&s->key, kCipherEncrypt, h, zero);
  s->h = Load(h);
  if (ivLength == kAesGcmNonceLength) {
    std::memset(s->j0, 0, sizeof s->j0);
    std::memcpy(s->j0, iv, ivLength);
    s->j0[15] = 1;
  } else {
    Ghash g(s->h);
    g.Absorb(iv, ivLength);
    g.AbsorbLengths(0, u64{ivLength} * 8);
    Store(g.Value(), s->j0);
  }
  return true;
}

// The counter-mode pass from inc32(J0): the counter blocks of a stretch
// are enciphered together, as the block function runs several side by side.
void Ctr(const GcmState& s, const u8* input, u32 length, u8* output) {
  constexpr u32 kStretch = 32;
  u8 counter[16];
  std::memcpy(counter, s.j0, sizeof counter);
  u8 stream[16 * kStretch];
  for (u32 at = 0; at < length; at += sizeof stream) {
    const u32 n = length - at < sizeof stream ? length - at : static_cast<u32>(sizeof stream);
    const u32 blocks = (n + 15) / 16;
    for (u32 b = 0; b < blocks; ++b) {
      Increment32(counter);
      std::memcpy(stream + 16 * b, counter, 16);
    }
    AesCryptBlocks(&s.key, kCipherEncrypt, stream, stream, blocks, nullptr);
    for (u32 i = 0; i < n; ++i) output[at + i] = static_cast<u8>(input[at + i] ^ stream[i]);
  }
  SecureWipe(stream, sizeof stream);
}

// The full tag E(K, J0) xor GHASH(A, C).
void FullTag(const GcmState& s, const u8* aad, u32 aadLength, const u8* cipher, u32 length, u8 tag[16]) {
  Ghash g(s.h);
  if (aadLength) g.Absorb(aad, aadLength);
  if (length) g.Absorb(cipher, length);
  g.AbsorbLengths(u64{aadLength} * 8, u64{length} * 8);
  u8 mask[16];
  AesCryptBlock(&s.key, kCipherEncrypt, mask, s.j0);
  Store(g.Value(), tag);
  for (int i = 0; i < 16; ++i) tag[i] ^= mask[i];
  SecureWipe(mask, sizeof mask);
}

bool ValidBuffers(const u8* aad, u32 aadLength, const u8* input, u32 length, const u8* output) {
  return (aadLength == 0 || aad) && (length == 0 || (input && output));
}

}  // namespace

bool AesGcmEncrypt(const u8* key, u32 keyLength, const u8* iv, u32 ivLength, const u8* aad, u32 aadLength,
                   const u8* input, u32 length, u8* output, u8* tag, u32 tagLength) {
  if (!tag || !ValidTagLength(tagLength) || !ValidBuffers(aad, aadLength, input, length, output))
    return false;
  GcmState s;
  if (!Setup(&s, key, keyLength, iv, ivLength)) return false;
  if (length) Ctr(s, input, length, output);
  u8 full[16];
  FullTag(s, aad, aadLength, output, length, full);
  std::memcpy(tag, full, tagLength);
  return true;
}

bool AesGcmDecrypt(const u8* key, u32 keyLength, const u8* iv, u32 ivLength, const u8* aad, u32 aadLength,
                   const u8* input, u32 length, u8* output, const u8* tag, u32 tagLength) {
  if (!tag || !ValidTagLength(tagLength) || !ValidBuffers(aad, aadLength, input, length, output))
    return false;
  GcmState s;
  if (!Setup(&s, key, keyLength, iv, ivLength)) return false;
  u8 full[16];
  FullTag(s, aad, aadLength, input, length, full);
  if (!MemEqualConstantTime(full, tag, tagLength)) return false;
  if (length) Ctr(s, input, length, output);
  return true;
}
