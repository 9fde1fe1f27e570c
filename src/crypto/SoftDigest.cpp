#include "crypto/SoftDigest.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Memory.h"
#include "crypto/Aes.h"
#include "crypto/CpuFeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VEMOX_SHA_NI 1
#endif

namespace {

constexpr CK_RV kRvArgumentsBad = 0x7;
constexpr CK_RV kRvDataLenRange = 0x21;

// Standard constants (RFC 1321, FIPS 180-4 4.2 and 5.3).
constexpr u32 kMd5Sines[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};

constexpr u32 kSha256Initial[8] = {
    0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19,
};
constexpr u32 kSha224Initial[8] = {
    0xC1059ED8, 0x367CD507, 0x3070DD17, 0xF70E5939, 0xFFC00B31, 0x68581511, 0x64F98FA7, 0xBEFA4FA4,
};

constexpr u32 kSha256Rounds[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

constexpr u64 kSha512Initial[8] = {
    0x6A09E667F3BCC908ULL, 0xBB67AE8584CAA73BULL, 0x3C6EF372FE94F82BULL, 0xA54FF53A5F1D36F1ULL,
    0x510E527FADE682D1ULL, 0x9B05688C2B3E6C1FULL, 0x1F83D9ABFB41BD6BULL, 0x5BE0CD19137E2179ULL,
};
constexpr u64 kSha384Initial[8] = {
    0xCBBB9D5DC1059ED8ULL, 0x629A292A367CD507ULL, 0x9159015A3070DD17ULL, 0x152FECD8F70E5939ULL,
    0x67332667FFC00B31ULL, 0x8EB44A8768581511ULL, 0xDB0C2E0D64F98FA7ULL, 0x47B5481DBEFA4FA4ULL,
};

constexpr u64 kSha512Rounds[80] = {
    0x428A2F98D728AE22ULL, 0x7137449123EF65CDULL, 0xB5C0FBCFEC4D3B2FULL, 0xE9B5DBA58189DBBCULL,
    0x3956C25BF348B538ULL, 0x59F111F1B605D019ULL, 0x923F82A4AF194F9BULL, 0xAB1C5ED5DA6D8118ULL,
    0xD807AA98A3030242ULL, 0x12835B0145706FBEULL, 0x243185BE4EE4B28CULL, 0x550C7DC3D5FFB4E2ULL,
    0x72BE5D74F27B896FULL, 0x80DEB1FE3B1696B1ULL, 0x9BDC06A725C71235ULL, 0xC19BF174CF692694ULL,
    0xE49B69C19EF14AD2ULL, 0xEFBE4786384F25E3ULL, 0x0FC19DC68B8CD5B5ULL, 0x240CA1CC77AC9C65ULL,
    0x2DE92C6F592B0275ULL, 0x4A7484AA6EA6E483ULL, 0x5CB0A9DCBD41FBD4ULL, 0x76F988DA831153B5ULL,
    0x983E5152EE66DFABULL, 0xA831C66D2DB43210ULL, 0xB00327C898FB213FULL, 0xBF597FC7BEEF0EE4ULL,
    0xC6E00BF33DA88FC2ULL, 0xD5A79147930AA725ULL, 0x06CA6351E003826FULL, 0x142929670A0E6E70ULL,
    0x27B70A8546D22FFCULL, 0x2E1B21385C26C926ULL, 0x4D2C6DFC5AC42AEDULL, 0x53380D139D95B3DFULL,
    0x650A73548BAF63DEULL, 0x766A0ABB3C77B2A8ULL, 0x81C2C92E47EDAEE6ULL, 0x92722C851482353BULL,
    0xA2BFE8A14CF10364ULL, 0xA81A664BBC423001ULL, 0xC24B8B70D0F89791ULL, 0xC76C51A30654BE30ULL,
    0xD192E819D6EF5218ULL, 0xD69906245565A910ULL, 0xF40E35855771202AULL, 0x106AA07032BBD1B8ULL,
    0x19A4C116B8D2D0C8ULL, 0x1E376C085141AB53ULL, 0x2748774CDF8EEB99ULL, 0x34B0BCB5E19B48A8ULL,
    0x391C0CB3C5C95A63ULL, 0x4ED8AA4AE3418ACBULL, 0x5B9CCA4F7763E373ULL, 0x682E6FF3D6B2B8A3ULL,
    0x748F82EE5DEFB2FCULL, 0x78A5636F43172F60ULL, 0x84C87814A1F0AB72ULL, 0x8CC702081A6439ECULL,
    0x90BEFFFA23631E28ULL, 0xA4506CEBDE82BDE9ULL, 0xBEF9A3F7B2C67915ULL, 0xC67178F2E372532BULL,
    0xCA273ECEEA26619CULL, 0xD186B8C721C0C207ULL, 0xEADA7DD6CDE0EB1EULL, 0xF57D4F7FEE6ED178ULL,
    0x06F067AA72176FBAULL, 0x0A637DC5A2C898A6ULL, 0x113F9804BEF90DAEULL, 0x1B710B35131C471BULL,
    0x28DB77F523047D84ULL, 0x32CAAB7B40C72493ULL, 0x3C9EBE0A15C9BEBCULL, 0x431D67C49C100D4CULL,
    0x4CC5D4BECB3E42B6ULL, 0x597F299CFC657E2AULL, 0x5FCB6FAB3AD6FAECULL, 0x6C44198C4A475817ULL,
};

constexpr u32 kSha1Initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
constexpr u32 kMd5Initial[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

u32 LoadBe32(const u8* p) { return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]}; }
u32 LoadLe32(const u8* p) { return (u32{p[3]} << 24) | (u32{p[2]} << 16) | (u32{p[1]} << 8) | u32{p[0]}; }
u64 LoadBe64(const u8* p) { return (u64{LoadBe32(p)} << 32) | LoadBe32(p + 4); }

void StoreBe32(u32 v, u8* p) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}
void StoreLe32(u32 v, u8* p) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}
void StoreBe64(u64 v, u8* p) {
  StoreBe32(static_cast<u32>(v >> 32), p);
  StoreBe32(static_cast<u32>(v), p + 4);
}

// ---- MD5 (RFC 1321) ----

void Md5Blocks(u32 chain[4], const u8* data, size_t blocks) {
  static constexpr u8 kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  for (; blocks > 0; --blocks, data += 64) {
    u32 x[16];
    for (u32 i = 0; i < 16; ++i) x[i] = LoadLe32(data + 4 * i);
    u32 a = chain[0], b = chain[1], c = chain[2], d = chain[3];
    for (u32 i = 0; i < 64; ++i) {
      u32 f, g;
      switch (i / 16) {
        case 0:
          f = (b & c) | (~b & d), g = i;
          break;
        case 1:
          f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
          break;
        case 2:
          f = b ^ c ^ d, g = (3 * i + 5) % 16;
          break;
        default:
          f = c ^ (b | ~d), g = (7 * i) % 16;
          break;
      }
      const u32 rotated = std::rotl(a + f + kMd5Sines[i] + x[g], kShift[i / 16][i % 4]);
      a = d, d = c, c = b, b = b + rotated;
    }
    chain[0] += a, chain[1] += b, chain[2] += c, chain[3] += d;
  }
}

// ---- SHA-1 (FIPS 180-4, 6.1.2) ----

void Sha1BlocksPortable(u32 chain[5], const u8* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    u32 w[80];
    for (u32 t = 0; t < 16; ++t) w[t] = LoadBe32(data + 4 * t);
    for (u32 t = 16; t < 80; ++t) w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    u32 a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
    // One loop per round function keeps the selection out of the rounds.
    auto step = [&](u32 f, u32 k, u32 wt) {
      const u32 temp = std::rotl(a, 5) + f + e + k + wt;
      e = d, d = c, c = std::rotl(b, 30), b = a, a = temp;
    };
    for (u32 t = 0; t < 20; ++t) step((b & c) | (~b & d), 0x5A827999, w[t]);
    for (u32 t = 20; t < 40; ++t) step(b ^ c ^ d, 0x6ED9EBA1, w[t]);
    for (u32 t = 40; t < 60; ++t) step((b & c) | (b & d) | (c & d), 0x8F1BBCDC, w[t]);
    for (u32 t = 60; t < 80; ++t) step(b ^ c ^ d, 0xCA62C1D6, w[t]);
    chain[0] += a, chain[1] += b, chain[2] += c, chain[3] += d, chain[4] += e;
  }
}

// ---- SHA-256 (FIPS 180-4, 6.2.2) ----

void Sha256BlocksPortable(u32 chain[8], const u8* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    u32 w[64];
    for (u32 t = 0; t < 16; ++t) w[t] = LoadBe32(data + 4 * t);
    for (u32 t = 16; t < 64; ++t) {
      const u32 s0 = std::rotr(w[t - 15], 7) ^ std::rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const u32 s1 = std::rotr(w[t - 2], 17) ^ std::rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    u32 a = chain[0], b = chain[1], c = chain[2], d = chain[3];
    u32 e = chain[4], f = chain[5], g = chain[6], h = chain[7];
    for (u32 t = 0; t < 64; ++t) {
      const u32 t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                     kSha256Rounds[t] + w[t];
      const u32 t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    chain[0] += a, chain[1] += b, chain[2] += c, chain[3] += d;
    chain[4] += e, chain[5] += f, chain[6] += g, chain[7] += h;
  }
}

// ---- SHA-512 (FIPS 180-4, 6.4.2) ----

// One round on the words in their rotating roles: the caller renames instead
// of moving eight words per round. w is the schedule word with its round
// constant already added. Maj(a, b, c) is ((a ^ b) & (b ^ c)) ^ b, where b ^ c
// is the previous round's a ^ b, carried in bc: one xor less per round. Ch is
// added as its two disjoint halves; the empty asm keeps the compiler from
// folding them back into a longer chain on e.
#if defined(__GNUC__)
#define VEMOX_SHA512_KEEP(x) __asm__("" : "+r"(x))
#else
#define VEMOX_SHA512_KEEP(x) (void)0
#endif
#define VEMOX_SHA512_ROUND(a, b, c, d, e, f, g, h, w)              \
  do {                                                             \
    (h) += (w);                                                    \
    (h) += (e) & (f);                                              \
    VEMOX_SHA512_KEEP(h);                                          \
    (h) += ~(e) & (g);                                             \
    VEMOX_SHA512_KEEP(h);                                          \
    (h) += std::rotr(e, 14) ^ std::rotr(e, 18) ^ std::rotr(e, 41); \
    (d) += (h);                                                    \
    const u64 ab = (a) ^ (b);                                      \
    (h) += std::rotr(a, 28) ^ std::rotr(a, 34) ^ std::rotr(a, 39); \
    (h) += (ab & bc) ^ (b);                                        \
    bc = ab;                                                       \
  } while (0)

// Eight rounds from round t; W(t) names the prepared word of round t, and
// STEP(s), STEP(s + 1) are two pieces of other work woven in between (the
// vector schedule of later blocks, or nothing).
#define VEMOX_SHA512_ROUNDS8(t, W, STEP, s)               \
  VEMOX_SHA512_ROUND(a, b, c, d, e, f, g, h, W(t));       \
  VEMOX_SHA512_ROUND(h, a, b, c, d, e, f, g, W((t) + 1)); \
  STEP(s);                                                \
  VEMOX_SHA512_ROUND(g, h, a, b, c, d, e, f, W((t) + 2)); \
  VEMOX_SHA512_ROUND(f, g, h, a, b, c, d, e, W((t) + 3)); \
  VEMOX_SHA512_ROUND(e, f, g, h, a, b, c, d, W((t) + 4)); \
  VEMOX_SHA512_ROUND(d, e, f, g, h, a, b, c, W((t) + 5)); \
  STEP((s) + 1);                                          \
  VEMOX_SHA512_ROUND(c, d, e, f, g, h, a, b, W((t) + 6)); \
  VEMOX_SHA512_ROUND(b, c, d, e, f, g, h, a, W((t) + 7))

// The 80 rounds of one block, written out so that every word has a fixed
// place and no counter takes a register; STEP(s) .. STEP(s + 19) run among them.
#define VEMOX_SHA512_BLOCK(chain, W, STEP, s)                   \
  do {                                                          \
    u64 a = chain[0], b = chain[1], c = chain[2], d = chain[3]; \
    u64 e = chain[4], f = chain[5], g = chain[6], h = chain[7]; \
    u64 bc = b ^ c;                                             \
    VEMOX_SHA512_ROUNDS8(0, W, STEP, (s) + 0);                  \
    VEMOX_SHA512_ROUNDS8(8, W, STEP, (s) + 2);                  \
    VEMOX_SHA512_ROUNDS8(16, W, STEP, (s) + 4);                 \
    VEMOX_SHA512_ROUNDS8(24, W, STEP, (s) + 6);                 \
    VEMOX_SHA512_ROUNDS8(32, W, STEP, (s) + 8);                 \
    VEMOX_SHA512_ROUNDS8(40, W, STEP, (s) + 10);                \
    VEMOX_SHA512_ROUNDS8(48, W, STEP, (s) + 12);                \
    VEMOX_SHA512_ROUNDS8(56, W, STEP, (s) + 14);                \
    VEMOX_SHA512_ROUNDS8(64, W, STEP, (s) + 16);                \
    VEMOX_SHA512_ROUNDS8(72, W, STEP, (s) + 18);                \
    chain[0] += a, chain[1] += b, chain[2] += c, chain[3] += d; \
    chain[4] += e, chain[5] += f, chain[6] += g, chain[7] += h; \
  } while (0)

#define VEMOX_SHA512_FLAT_WORD(t) w[t]
#define VEMOX_SHA512_NO_STEP(s) (void)0

void Sha512BlocksPortable(u64 chain[8], const u8* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 128) {
    u64 w[80];
    for (u32 t = 0; t < 16; ++t) w[t] = LoadBe64(data + 8 * t);
    for (u32 t = 16; t < 80; ++t) {
      const u64 s0 = std::rotr(w[t - 15], 1) ^ std::rotr(w[t - 15], 8) ^ (w[t - 15] >> 7);
      const u64 s1 = std::rotr(w[t - 2], 19) ^ std::rotr(w[t - 2], 61) ^ (w[t - 2] >> 6);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    for (u32 t = 0; t < 80; ++t) w[t] += kSha512Rounds[t];
    VEMOX_SHA512_BLOCK(chain, VEMOX_SHA512_FLAT_WORD, VEMOX_SHA512_NO_STEP, 0);
  }
}

#if defined(__x86_64__) || defined(__i386__)

#define VEMOX_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2")))

VEMOX_TARGET_AVX2 inline __m256i Rotr64x4(__m256i x, int n) {
  return _mm256_or_si256(_mm256_srli_epi64(x, n), _mm256_slli_epi64(x, 64 - n));
}
VEMOX_TARGET_AVX2 inline __m256i SmallSigma0x4(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(Rotr64x4(x, 1), Rotr64x4(x, 8)), _mm256_srli_epi64(x, 7));
}
VEMOX_TARGET_AVX2 inline __m256i SmallSigma1x4(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(Rotr64x4(x, 19), Rotr64x4(x, 61)), _mm256_srli_epi64(x, 6));
}

// Step j (0..39) of the schedule of the next two blocks, words 2j and 2j + 1
// of each: the first block in the low 128-bit lane, the second in the high.
// Two words per lane need nothing across lanes and sigma1 reads only the
// previous step, so each step waits on one short chain. x[] holds steps
// j - 8 .. j - 1; next[4j .. 4j + 3] gets the words with their constants.
#define VEMOX_SHA512_STEP(j)                                                                           \
  do {                                                                                                 \
    __m256i v;                                                                                         \
    if ((j) < 8) {                                                                                     \
      v = _mm256_shuffle_epi8(_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(second + 16 * (j)), \
                                                  reinterpret_cast<const __m128i*>(first + 16 * (j))), \
                              byteSwap);                                                               \
    } else {                                                                                           \
      const __m256i w15 = _mm256_alignr_epi8(x[((j) + 1) & 7], x[(j)&7], 8);                           \
      const __m256i w7 = _mm256_alignr_epi8(x[((j) + 5) & 7], x[((j) + 4) & 7], 8);                    \
      v = _mm256_add_epi64(_mm256_add_epi64(x[(j)&7], SmallSigma0x4(w15)),                             \
                           _mm256_add_epi64(w7, SmallSigma1x4(x[((j) + 7) & 7])));                     \
    }                                                                                                  \
    x[(j)&7] = v;                                                                                      \
    const __m256i k = _mm256_broadcastsi128_si256(                                                     \
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha512Rounds + 2 * (j))));                   \
    _mm256_store_si256(reinterpret_cast<__m256i*>(next + 4 * (j)), _mm256_add_epi64(v, k));            \
  } while (0)

#define VEMOX_SHA512_STEPS8(j) \
  VEMOX_SHA512_STEP(j);        \
  VEMOX_SHA512_STEP((j) + 1);  \
  VEMOX_SHA512_STEP((j) + 2);  \
  VEMOX_SHA512_STEP((j) + 3);  \
  VEMOX_SHA512_STEP((j) + 4);  \
  VEMOX_SHA512_STEP((j) + 5);  \
  VEMOX_SHA512_STEP((j) + 6);  \
  VEMOX_SHA512_STEP((j) + 7)

// Round t's word in the paired layout; wk points at its block's lane.
#define VEMOX_SHA512_PAIRED_WORD(t) wk[(t) / 2 * 4 + (t) % 2]

// Stands in for the block after the last, so the woven schedule always has
// something to read; its words are never used.
alignas(16) constexpr u8 kSha512NoBlock[128] = {};

// The rounds stay in the general registers, where rorx rotates without a copy;
// the schedule of the next two blocks runs in 256-bit registers among them,
// on ports the rounds leave idle, so it costs almost nothing.
VEMOX_TARGET_AVX2 void Sha512BlocksAvx2(u64 chain[8], const u8* data, size_t blocks) {
  const __m256i byteSwap = _mm256_set_epi64x(0x08090A0B0C0D0E0FLL, 0x0001020304050607LL, 0x08090A0B0C0D0E0FLL,
                                             0x0001020304050607LL);
  if (blocks == 0) return;
  // Two blocks' words in steps of four: 2j, 2j + 1 of the first, then of the second.
  alignas(32) u64 words[2][160];
  __m256i x[8];
  u64* next = words[0];
  {
    const u8* first = data;
    const u8* second = blocks >= 2 ? data + 128 : data;
    VEMOX_SHA512_STEPS8(0);
    VEMOX_SHA512_STEPS8(8);
    VEMOX_SHA512_STEPS8(16);
    VEMOX_SHA512_STEPS8(24);
    VEMOX_SHA512_STEPS8(32);
  }
  bool bothHeldMessage = false;
  for (int pair = 0;; pair ^= 1) {
    const u64* wk = words[pair];
    next = words[pair ^ 1];
    const bool two = blocks >= 2;
    blocks -= two ? 2 : 1;
    data += two ? 256 : 128;
    const u8* first = blocks >= 1 ? data : kSha512NoBlock;
    const u8* second = blocks >= 2 ? data + 128 : first;
    VEMOX_SHA512_BLOCK(chain, VEMOX_SHA512_PAIRED_WORD, VEMOX_SHA512_STEP, 0);
    if (!two) break;
    wk += 2;
    VEMOX_SHA512_BLOCK(chain, VEMOX_SHA512_PAIRED_WORD, VEMOX_SHA512_STEP, 20);
    if (blocks == 0) break;
    bothHeldMessage = true;
  }
  // With one pair the second area only ever held the stand-in's words.
  SecureWipe(words[0], sizeof words[0]);
  if (bothHeldMessage) SecureWipe(words[1], sizeof words[1]);
}

#endif

void Sha512Blocks(u64 chain[8], const u8* data, size_t blocks) {
#if defined(__x86_64__) || defined(__i386__)
  if (CpuHasAvx2()) return Sha512BlocksAvx2(chain, data, blocks);
#endif
  Sha512BlocksPortable(chain, data, blocks);
}

// ---- SHA extensions ----

#ifdef VEMOX_SHA_NI

#define VEMOX_TARGET_SHA __attribute__((target("sha,ssse3,sse4.1")))

// One compression of the message words w (big-endian words, W0 in the
// highest lane of w[0]) into the state (A in the highest lane of abcd, E in
// the highest lane of e0, its other lanes zero, as they stay).
VEMOX_TARGET_SHA __attribute__((always_inline)) inline void Sha1CompressNi(__m128i& abcd, __m128i& e0,
                                                                           __m128i w[4]) {
  const __m128i abcdSaved = abcd;
  const __m128i eSaved = e0;
  __m128i e1 = e0;
  // Twenty groups of four rounds; w[g % 4] holds the schedule words of
  // group g, prepared two groups ahead as the instructions expect.
#pragma GCC unroll 20
  for (int g = 0; g < 20; ++g) {
    if (g >= 4) w[g % 4] = _mm_sha1msg2_epu32(w[g % 4], w[(g + 3) % 4]);
    const __m128i e = g == 0 ? _mm_add_epi32(e0, w[0]) : _mm_sha1nexte_epu32(e1, w[g % 4]);
    e1 = abcd;
    switch (g / 5) {
      case 0:
        abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
        break;
      case 1:
        abcd = _mm_sha1rnds4_epu32(abcd, e, 1);
        break;
      case 2:
        abcd = _mm_sha1rnds4_epu32(abcd, e, 2);
        break;
      default:
        abcd = _mm_sha1rnds4_epu32(abcd, e, 3);
        break;
    }
    if (g >= 1 && g <= 16) w[(g + 3) % 4] = _mm_sha1msg1_epu32(w[(g + 3) % 4], w[g % 4]);
    if (g >= 2 && g <= 17) w[(g + 2) % 4] = _mm_xor_si128(w[(g + 2) % 4], w[g % 4]);
  }
  e0 = _mm_sha1nexte_epu32(e1, eSaved);
  abcd = _mm_add_epi32(abcd, abcdSaved);
}

// The digest of a 20-byte message is the next message: the state never
// leaves the registers, and the padding words are constants.
struct Sha1IterationNi {
  __m128i abcd, e0;

  VEMOX_TARGET_SHA explicit Sha1IterationNi(const u32 chain[5])
      : abcd(_mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain)), 0x1B)),
        e0(_mm_set_epi32(static_cast<int>(chain[4]), 0, 0, 0)) {}

  VEMOX_TARGET_SHA __attribute__((always_inline)) inline void Step() {
    // W5 = the padding bit; W15 = the message length in bits.
    __m128i w[4] = {abcd, _mm_or_si128(e0, _mm_set_epi32(0, static_cast<int>(0x80000000u), 0, 0)),
                    _mm_setzero_si128(), _mm_set_epi32(0, 0, 0, 8 * kSha1Length)};
    abcd = _mm_set_epi32(static_cast<int>(kSha1Initial[0]), static_cast<int>(kSha1Initial[1]),
                         static_cast<int>(kSha1Initial[2]), static_cast<int>(kSha1Initial[3]));
    e0 = _mm_set_epi32(static_cast<int>(kSha1Initial[4]), 0, 0, 0);
    Sha1CompressNi(abcd, e0, w);
  }

  VEMOX_TARGET_SHA void Store(u32 chain[5]) const {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm_shuffle_epi32(abcd, 0x1B));
    chain[4] = static_cast<u32>(_mm_extract_epi32(e0, 3));
  }
};

VEMOX_TARGET_SHA void Sha1IterateNi(u32 chain[5], u32 rounds) {
  Sha1IterationNi state(chain);
  for (u32 r = 0; r < rounds; ++r) state.Step();
  state.Store(chain);
}

// Two chains at once: each compression waits on its own rounds, and the
// other chain's fill the time between.
VEMOX_TARGET_SHA void Sha1IterateTwoNi(u32 first[5], u32 second[5], u32 rounds) {
  Sha1IterationNi a(first), b(second);
  for (u32 r = 0; r < rounds; ++r) {
    a.Step();
    b.Step();
  }
  a.Store(first);
  b.Store(second);
}

VEMOX_TARGET_SHA void Sha1BlocksNi(u32 chain[5], const u8* data, size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(chain[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, data += 64) {
    __m128i w[4];
    for (int g = 0; g < 4; ++g)
      w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byteSwap);
    Sha1CompressNi(abcd, e0, w);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm_shuffle_epi32(abcd, 0x1B));
  chain[4] = static_cast<u32>(_mm_extract_epi32(e0, 3));
}

VEMOX_TARGET_SHA void Sha256BlocksNi(u32 chain[8], const u8* data, size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0C0D0E0F08090A0BLL, 0x0405060700010203LL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain)), 0xB1);
  __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chain + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abefSaved = abef;
    const __m128i cdghSaved = cdgh;
    __m128i w[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4)
        w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byteSwap);
      __m128i message =
          _mm_add_epi32(w[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256Rounds + 4 * g)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      message = _mm_shuffle_epi32(message, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
      // The words of group g + 1 from W[t-16] + sigma0(W[t-15]) (msg1 two
      // groups back), W[t-7] and sigma1(W[t-2]), before msg1 below changes
      // the words of group g - 1.
      if (g >= 3 && g <= 14) {
        const __m128i t7 = _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4);
        w[(g + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(w[(g + 1) % 4], t7), w[g % 4]);
      }
      if (g >= 1 && g <= 12) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
    }
    abef = _mm_add_epi32(abef, abefSaved);
    cdgh = _mm_add_epi32(cdgh, cdghSaved);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#endif  // VEMOX_SHA_NI

void Sha1Blocks(u32 chain[5], const u8* data, size_t blocks) {
#ifdef VEMOX_SHA_NI
  if (CpuHasShaNi()) return Sha1BlocksNi(chain, data, blocks);
#endif
  Sha1BlocksPortable(chain, data, blocks);
}

// chain = the state of SHA-1 over the 20-byte digest that chain holds, rounds
// times: each round one compression of the digest with fixed padding.
void Sha1IterateWords(u32 chain[5], u32 rounds) {
#ifdef VEMOX_SHA_NI
  if (CpuHasShaNi()) return Sha1IterateNi(chain, rounds);
#endif
  u8 padded[64] = {};
  padded[kSha1Length] = 0x80;
  StoreBe64(8 * kSha1Length, padded + 56);
  for (u32 r = 0; r < rounds; ++r) {
    for (u32 i = 0; i < 5; ++i) StoreBe32(chain[i], padded + 4 * i);
    std::memcpy(chain, kSha1Initial, sizeof kSha1Initial);
    Sha1Blocks(chain, padded, 1);
  }
  SecureWipe(padded, sizeof padded);
}

void Sha1IterateTwoWords(u32 first[5], u32 second[5], u32 rounds) {
#ifdef VEMOX_SHA_NI
  if (CpuHasShaNi()) return Sha1IterateTwoNi(first, second, rounds);
#endif
  Sha1IterateWords(first, rounds);
  Sha1IterateWords(second, rounds);
}

void Sha256Blocks(u32 chain[8], const u8* data, size_t blocks) {
#ifdef VEMOX_SHA_NI
  if (CpuHasShaNi()) return Sha256BlocksNi(chain, data, blocks);
#endif
  Sha256BlocksPortable(chain, data, blocks);
}

// ---- Buffering, padding and length encoding shared by the hashes ----

// Feeds data into a state whose count is the number of bytes absorbed; the
// count wraps at its width (callers that must refuse that check first).
template <class State, size_t kBlock, class Blocks>
void Absorb(State* state, const u8* in, size_t length, Blocks blocks) {
  size_t used = static_cast<size_t>(state->count % kBlock);
  state->count += static_cast<decltype(state->count)>(length);
  if (used > 0) {
    const size_t take = std::min(length, kBlock - used);
    std::memcpy(state->block + used, in, take);
    used += take, in += take, length -= take;
    if (used < kBlock) return;
    blocks(state->chain, state->block, 1);
  }
  if (length >= kBlock) {
    blocks(state->chain, in, length / kBlock);  // whole blocks straight from the input
    in += length - length % kBlock;
    length %= kBlock;
  }
  if (length > 0) std::memcpy(state->block, in, length);
}

// Appends 0x80, zeros and the length field, whose last 8 bytes the caller's
// writer fills, and runs the final blocks.
template <class State, size_t kBlock, size_t kLengthField, class Blocks, class WriteLength>
void Pad(State* state, Blocks blocks, WriteLength writeLength) {
  size_t used = static_cast<size_t>(state->count % kBlock);
  state->block[used++] = 0x80;
  if (used > kBlock - kLengthField) {
    std::memset(state->block + used, 0, kBlock - used);
    blocks(state->chain, state->block, 1);
    used = 0;
  }
  std::memset(state->block + used, 0, kBlock - used);
  writeLength(state->block + kBlock - 8);
  blocks(state->chain, state->block, 1);
}

void Md5Init(Md5State* state) {
  std::memset(state, 0, sizeof *state);
  std::memcpy(state->chain, kMd5Initial, sizeof state->chain);
}
void Md5Update(Md5State* state, const void* data, size_t length) {
  if (length) Absorb<Md5State, 64>(state, static_cast<const u8*>(data), length, Md5Blocks);
}
void Md5Final(Md5State* state, u8* digest) {
  const u64 bits = u64{state->count} * 8;
  Pad<Md5State, 64, 8>(state, Md5Blocks, [bits](u8* p) {
    StoreLe32(static_cast<u32>(bits), p);
    StoreLe32(static_cast<u32>(bits >> 32), p + 4);
  });
  for (u32 i = 0; i < 4; ++i) StoreLe32(state->chain[i], digest + 4 * i);
}

void Sha224Init(Sha256State* state) {
  std::memset(state, 0, sizeof *state);
  std::memcpy(state->chain, kSha224Initial, sizeof state->chain);
}

void Sha512InitWith(Sha512State* state, const u64* initial) {
  std::memset(state, 0, sizeof *state);
  std::memcpy(state->chain, initial, sizeof state->chain);
}
void Sha512Init(Sha512State* state) { Sha512InitWith(state, kSha512Initial); }
void Sha384Init(Sha512State* state) { Sha512InitWith(state, kSha384Initial); }
void Sha512Update(Sha512State* state, const void* data, size_t length) {
  if (length) Absorb<Sha512State, 128>(state, static_cast<const u8*>(data), length, Sha512Blocks);
}
// The full 64-byte result; SHA-384 keeps the first 48.
void Sha512Finish(Sha512State* state, u8* digest) {
  const u64 count = state->count;
  Pad<Sha512State, 128, 16>(state, Sha512Blocks, [count](u8* p) {
    StoreBe64(count >> 61, p - 8);  // high half of the 128-bit bit count
    StoreBe64(count << 3, p);
  });
  for (u32 i = 0; i < 8; ++i) StoreBe64(state->chain[i], digest + 8 * i);
}

void Sha256Finish(Sha256State* state, u8* digest) {
  const u64 bits = u64{state->count} * 8;
  Pad<Sha256State, 64, 8>(state, Sha256Blocks, [bits](u8* p) { StoreBe64(bits, p); });
  for (u32 i = 0; i < 8; ++i) StoreBe32(state->chain[i], digest + 4 * i);
}

// ---- One interface over the hashes, for HMAC ----

template <class S, u32 kLen, u32 kBlockLen, void (*kInit)(S*), void (*kUpdate)(S*, const void*, size_t),
          void (*kFinish)(S*, u8*)>
struct Hash {
  using State = S;
  static constexpr u32 kLength = kLen;
  static constexpr u32 kBlock = kBlockLen;
  static void Init(S* s) { kInit(s); }
  static void Update(S* s, const void* data, size_t length) { kUpdate(s, data, length); }
  // Writes exactly kLength bytes.
  static void Final(S* s, u8* out) {
    u8 full[kDigestMaxLength];
    kFinish(s, full);
    std::memcpy(out, full, kLength);
    SecureWipe(full, sizeof full);
  }
};

void Sha1UpdateWide(Sha1State* s, const void* data, size_t length) {
  if (length) Absorb<Sha1State, 64>(s, static_cast<const u8*>(data), length, Sha1Blocks);
}
void Sha1Finish(Sha1State* s, u8* out) { Sha1Final(s, out); }
void Sha256UpdateWide(Sha256State* s, const void* data, size_t length) {
  if (length) Absorb<Sha256State, 64>(s, static_cast<const u8*>(data), length, Sha256Blocks);
}
void Md5UpdateWide(Md5State* s, const void* data, size_t length) { Md5Update(s, data, length); }

using Md5Hash = Hash<Md5State, kMd5Length, 64, Md5Init, Md5UpdateWide, Md5Final>;
using Sha1Hash = Hash<Sha1State, kSha1Length, 64, Sha1Init, Sha1UpdateWide, Sha1Finish>;
using Sha224Hash = Hash<Sha256State, kSha224Length, 64, Sha224Init, Sha256UpdateWide, Sha256Finish>;
using Sha256Hash = Hash<Sha256State, kSha256Length, 64, Sha256Init, Sha256UpdateWide, Sha256Finish>;
using Sha384Hash = Hash<Sha512State, kSha384Length, 128, Sha384Init, Sha512Update, Sha512Finish>;
using Sha512Hash = Hash<Sha512State, kSha512Length, 128, Sha512Init, Sha512Update, Sha512Finish>;

// The inner and outer states after the padded key, so that many messages
// under one key cost two hash runs each.
template <class H>
struct HmacKey {
  typename H::State inner;
  typename H::State outer;

  HmacKey(const u8* key, size_t keyLength) {
    u8 block[H::kBlock] = {};
    if (keyLength > H::kBlock) {
      typename H::State digest;
      H::Init(&digest);
      H::Update(&digest, key, keyLength);
      H::Final(&digest, block);
      SecureWipe(&digest, sizeof digest);
    } else if (keyLength > 0) {
      std::memcpy(block, key, keyLength);
    }
    for (u8& b : block) b ^= 0x36;
    H::Init(&inner);
    H::Update(&inner, block, H::kBlock);
    for (u8& b : block) b ^= 0x36 ^ 0x5C;
    H::Init(&outer);
    H::Update(&outer, block, H::kBlock);
    SecureWipe(block, sizeof block);
  }
  ~HmacKey() {
    SecureWipe(&inner, sizeof inner);
    SecureWipe(&outer, sizeof outer);
  }

  void Mac(const void* data, size_t length, u8* out) const {
    typename H::State state = inner;
    u8 innerDigest[H::kLength];
    H::Update(&state, data, length);
    H::Final(&state, innerDigest);
    state = outer;
    H::Update(&state, innerDigest, H::kLength);
    H::Final(&state, out);
    SecureWipe(innerDigest, sizeof innerDigest);
    SecureWipe(&state, sizeof state);
  }
};

template <class H>
void Hmac(const void* data, size_t length, const u8* key, size_t keyLength, u8* out) {
  HmacKey<H>(key, key ? keyLength : 0).Mac(data, data ? length : 0, out);
}

// ---- Mechanism table of the context ----

enum class Algorithm : u8 { kMd5, kSha1, kSha224, kSha256, kSha384, kSha512, kCmac };

struct MechanismRow {
  u32 mechanism;
  u32 outputLength;
  Algorithm algorithm;
  bool mac;
};

constexpr MechanismRow kMechanisms[] = {
    {CKM_MD5, kMd5Length, Algorithm::kMd5, false},
    {CKM_MD5_HMAC, kMd5Length, Algorithm::kMd5, true},
    {CKM_SHA_1, kSha1Length, Algorithm::kSha1, false},
    {CKM_SHA_1_HMAC, kSha1Length, Algorithm::kSha1, true},
    {CKM_SHA256, kSha256Length, Algorithm::kSha256, false},
    {CKM_SHA256_HMAC, kSha256Length, Algorithm::kSha256, true},
    {CKM_SHA224, kSha224Length, Algorithm::kSha224, false},
    {CKM_SHA224_HMAC, kSha224Length, Algorithm::kSha224, true},
    {CKM_SHA384, kSha384Length, Algorithm::kSha384, false},
    {CKM_SHA384_HMAC, kSha384Length, Algorithm::kSha384, true},
    {CKM_SHA512, kSha512Length, Algorithm::kSha512, false},
    {CKM_SHA512_HMAC, kSha512Length, Algorithm::kSha512, true},
    {CKM_AES_CMAC, kCmacLength, Algorithm::kCmac, true},
};

const MechanismRow* FindMechanism(u32 mechanism) {
  for (const MechanismRow& row : kMechanisms)
    if (row.mechanism == mechanism) return &row;
  return nullptr;
}

// Would the 32-bit byte count of a state wrap after length more bytes?
bool CountWraps(u32 count, u32 length) { return length > 0xFFFFFFFFu - count; }

}  // namespace

// ---- Bare SHA-1 and SHA-256 states ----

void Sha1Init(Sha1State* state) {
  std::memset(state, 0, sizeof *state);
  std::memcpy(state->chain, kSha1Initial, sizeof state->chain);
}

void Sha1Update(Sha1State* state, const void* data, u32 length) { Sha1UpdateWide(state, data, length); }

void Sha1Final(Sha1State* state, u8 digest[kSha1Length]) {
  const u64 bits = u64{state->count} * 8;
  Pad<Sha1State, 64, 8>(state, Sha1Blocks, [bits](u8* p) { StoreBe64(bits, p); });
  for (u32 i = 0; i < 5; ++i) StoreBe32(state->chain[i], digest + 4 * i);
}

void Sha1Iterate(u8 digest[kSha1Length], u32 rounds) {
  u32 chain[5];
  for (u32 i = 0; i < 5; ++i) chain[i] = LoadBe32(digest + 4 * i);
  Sha1IterateWords(chain, rounds);
  for (u32 i = 0; i < 5; ++i) StoreBe32(chain[i], digest + 4 * i);
  SecureWipe(chain, sizeof chain);
}

void Sha1IterateTwo(u8 first[kSha1Length], u8 second[kSha1Length], u32 rounds) {
  u32 a[5], b[5];
  for (u32 i = 0; i < 5; ++i) {
    a[i] = LoadBe32(first + 4 * i);
    b[i] = LoadBe32(second + 4 * i);
  }
  Sha1IterateTwoWords(a, b, rounds);
  for (u32 i = 0; i < 5; ++i) {
    StoreBe32(a[i], first + 4 * i);
    StoreBe32(b[i], second + 4 * i);
  }
  SecureWipe(a, sizeof a);
  SecureWipe(b, sizeof b);
}

void Sha256Init(Sha256State* state) {
  std::memset(state, 0, sizeof *state);
  std::memcpy(state->chain, kSha256Initial, sizeof state->chain);
}

void Sha256Update(Sha256State* state, const void* data, u32 length) { Sha256UpdateWide(state, data, length); }

void Sha256Final(Sha256State* state, u8 digest[kSha256Length]) { Sha256Finish(state, digest); }

// ---- The context ----

CK_RV CSoftDigest::Init(CSoftDigest* context, u32 mechanism, const u8* key, u32 keyLength) {
  if (!context) return kRvArgumentsBad;
  std::memset(context, 0, sizeof *context);
  const MechanismRow* row = FindMechanism(mechanism);
  if (!row) return CKR_MECHANISM_INVALID;
  context->outputLength = row->outputLength;
  context->mechanism = mechanism;
  if (keyLength != 0) {
    context->key = key;
    context->keyLength = keyLength;
  }
  switch (row->algorithm) {
    case Algorithm::kMd5:
      Md5Init(&context->md5);
      break;
    case Algorithm::kSha1:
      Sha1Init(&context->sha1);
      break;
    case Algorithm::kSha224:
      Sha224Init(&context->sha256);
      break;
    case Algorithm::kSha256:
      Sha256Init(&context->sha256);
      break;
    case Algorithm::kSha384:
      Sha384Init(&context->sha512);
      break;
    case Algorithm::kSha512:
      Sha512Init(&context->sha512);
      break;
    case Algorithm::kCmac:
      if (keyLength != 16) return CKR_MECHANISM_INVALID;
      break;
  }
  return CKR_OK;
}

CK_RV CSoftDigest::Update(const void* data, u32 length) {
  const MechanismRow* row = FindMechanism(mechanism);
  if (!row) return CKR_MECHANISM_INVALID;
  if (mechanism == CKM_MD5_HMAC) return CKR_FUNCTION_NOT_SUPPORTED;
  if (length > 0 && !data) return kRvArgumentsBad;
  const u8* k = key;
  const u32 kl = key ? keyLength : 0;
  if (row->mac) {
    // The whole message in one call: the finished MAC waits in the state area.
    switch (row->algorithm) {
      case Algorithm::kSha1:
        Hmac<Sha1Hash>(data, length, k, kl, reinterpret_cast<u8*>(&sha1));
        break;
      case Algorithm::kSha224:
        Hmac<Sha224Hash>(data, length, k, kl, reinterpret_cast<u8*>(&sha256));
        break;
      case Algorithm::kSha256:
        Hmac<Sha256Hash>(data, length, k, kl, reinterpret_cast<u8*>(&sha256));
        break;
      case Algorithm::kSha384:
        Hmac<Sha384Hash>(data, length, k, kl, reinterpret_cast<u8*>(&sha512));
        break;
      case Algorithm::kSha512:
        Hmac<Sha512Hash>(data, length, k, kl, reinterpret_cast<u8*>(&sha512));
        break;
      case Algorithm::kCmac:
        if (!AesCmac(data, length, k, kl, cmac)) return CKR_MECHANISM_INVALID;
        break;
      case Algorithm::kMd5:
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    return CKR_OK;
  }
  switch (row->algorithm) {
    case Algorithm::kMd5:
      if (CountWraps(md5.count, length)) return kRvDataLenRange;
      Md5Update(&md5, data, length);
      break;
    case Algorithm::kSha1:
      if (CountWraps(sha1.count, length)) return kRvDataLenRange;
      Sha1UpdateWide(&sha1, data, length);
      break;
    case Algorithm::kSha224:
    case Algorithm::kSha256:
      if (CountWraps(sha256.count, length)) return kRvDataLenRange;
      Sha256UpdateWide(&sha256, data, length);
      break;
    case Algorithm::kSha384:
    case Algorithm::kSha512:
      Sha512Update(&sha512, data, length);
      break;
    case Algorithm::kCmac:
      break;
  }
  return CKR_OK;
}

CK_RV CSoftDigest::Final(u8* output, u32* length) {
  const u32 need = outputLength;
  // The key reference never outlives the operation, whatever the outcome.
  key = nullptr;
  keyLength = 0;
  if (!length) return kRvArgumentsBad;
  if (*length < need) return CKR_BUFFER_TOO_SMALL;
  *length = need;
  const MechanismRow* row = FindMechanism(mechanism);
  if (!row) return CKR_MECHANISM_INVALID;
  if (mechanism == CKM_MD5_HMAC) return CKR_FUNCTION_NOT_SUPPORTED;
  if (!output) return kRvArgumentsBad;
  u8 result[kDigestMaxLength];
  if (row->mac) {
    const u8* stored = row->algorithm == Algorithm::kCmac   ? cmac
                       : row->algorithm == Algorithm::kSha1 ? reinterpret_cast<const u8*>(&sha1)
                       : row->algorithm == Algorithm::kSha224 || row->algorithm == Algorithm::kSha256
                           ? reinterpret_cast<const u8*>(&sha256)
                           : reinterpret_cast<const u8*>(&sha512);
    std::memcpy(result, stored, need);
  } else {
    switch (row->algorithm) {
      case Algorithm::kMd5:
        Md5Final(&md5, result);
        break;
      case Algorithm::kSha1:
        Sha1Final(&sha1, result);
        break;
      case Algorithm::kSha224:
      case Algorithm::kSha256:
        Sha256Finish(&sha256, result);
        break;
      case Algorithm::kSha384:
      case Algorithm::kSha512:
        Sha512Finish(&sha512, result);
        break;
      case Algorithm::kCmac:
        break;
    }
  }
  std::memcpy(output, result, need);
  SecureWipe(result, sizeof result);
  return CKR_OK;
}

CK_RV CSoftDigest::FinalCopy(const CSoftDigest* context, u8* output, u32* length) {
  if (!context) return kRvArgumentsBad;
  auto* copy = static_cast<CSoftDigest*>(std::malloc(sizeof(CSoftDigest)));
  if (!copy) return CKR_HOST_MEMORY;
  std::memcpy(copy, context, sizeof *copy);
  const CK_RV rv = copy->Final(output, length);
  SecureWipe(copy, sizeof *copy);
  std::free(copy);
  return rv;
}

// ---- One-shot functions ----

u32 DigestLength(u32 mechanism) {
  const MechanismRow* row = FindMechanism(mechanism);
  return row ? row->outputLength : 0;
}

u32 DigestMechanismFromLength(u32 length) {
  // Hash length and the length of its DER DigestInfo.
  static constexpr struct {
    u32 hash;
    u32 digestInfo;
    u32 mechanism;
  } kLengths[] = {{16, 34, CKM_MD5},    {20, 35, CKM_SHA_1},  {28, 47, CKM_SHA224},
                  {32, 51, CKM_SHA256}, {48, 67, CKM_SHA384}, {64, 83, CKM_SHA512}};
  for (const auto& row : kLengths)
    if (length == row.hash || length == row.digestInfo) return row.mechanism;
  return 0;
}

bool DigestCompute(u32 mechanism, const void* data, u32 length, u8* output, u32* outputLength) {
  if (!outputLength || (!output && *outputLength > 0)) return false;
  if (DigestLength(mechanism) == 0) return false;
  CSoftDigest context;
  bool ok =
      CSoftDigest::Init(&context, mechanism, nullptr, 0) == CKR_OK && context.Update(data, length) == CKR_OK;
  u8 result[kDigestMaxLength];
  u32 resultLength = sizeof result;
  ok = ok && context.Final(result, &resultLength) == CKR_OK;
  if (ok) {
    const u32 take = std::min(*outputLength, resultLength);
    std::memcpy(output, result, take);
    *outputLength = take;
  }
  SecureWipe(result, sizeof result);
  SecureWipe(&context, sizeof context);
  return ok;
}

bool DigestCompute8(u32 mechanism, const void* data, u32 length, u8* output) {
  u32 outputLength = 8;
  return DigestCompute(mechanism, data, length, output, &outputLength);
}

bool DigestHash32(const void* data, u32 length, u8 output[4]) {
  u32 outputLength = 4;
  return DigestCompute(CKM_SHA_1, data, length, output, &outputLength);
}

void HmacSha1(const void* data, u32 length, const u8* key, u32 keyLength, u8 output[kSha1Length]) {
  Hmac<Sha1Hash>(data, length, key, keyLength, output);
}
void HmacSha224(const void* data, u32 length, const u8* key, u32 keyLength, u8 output[kSha224Length]) {
  Hmac<Sha224Hash>(data, length, key, keyLength, output);
}
void HmacSha256(const void* data, u32 length, const u8* key, u32 keyLength, u8 output[kSha256Length]) {
  Hmac<Sha256Hash>(data, length, key, keyLength, output);
}
void HmacSha384(const void* data, u32 length, const u8* key, u32 keyLength, u8 output[kSha384Length]) {
  Hmac<Sha384Hash>(data, length, key, keyLength, output);
}
void HmacSha512(const void* data, u32 length, const u8* key, u32 keyLength, u8 output[kSha512Length]) {
  Hmac<Sha512Hash>(data, length, key, keyLength, output);
}

void HmacSha256Expand(const void* data, u32 length, const u8* key, u32 keyLength, u8* output,
                      u32 outputLength) {
  if (!output || outputLength == 0) return;
  const HmacKey<Sha256Hash> mac(key, key ? keyLength : 0);
  u8 t[kSha256Length];
  mac.Mac(data, data ? length : 0, t);
  for (;;) {
    const u32 take = std::min(outputLength, kSha256Length);
    std::memcpy(output, t, take);
    output += take;
    outputLength -= take;
    if (outputLength == 0) break;
    mac.Mac(t, sizeof t, t);
  }
  SecureWipe(t, sizeof t);
}

void DeriveLabeledBytes(const u8* input, u32 inputLength, const u8* label, u32 labelLength, u8* output,
                        u32 outputLength) {
  HmacSha256Expand(input, inputLength, label, labelLength, output, outputLength);
}

bool Pbkdf2HmacSha1(const u8* passPhrase, u32 passPhraseLength, const u8* salt, u32 saltLength,
                    u32 iterations, u8* output, u32 outputLength) {
  constexpr u32 kMaxSalt = 124;  // the salt and the block counter share 128 bytes
  if (saltLength > kMaxSalt || (saltLength > 0 && !salt) || !output || outputLength == 0) return false;
  if (iterations == 0) iterations = 1;
  const HmacKey<Sha1Hash> mac(passPhrase, passPhrase ? passPhraseLength : 0);
  u8 saltBlock[kMaxSalt + 4];
  if (saltLength) std::memcpy(saltBlock, salt, saltLength);
  // Every later U is a 20-byte message after the 64-byte key block: one
  // compression each for the inner and the outer hash, the padding fixed.
  u8 padded[64] = {};
  padded[kSha1Length] = 0x80;
  StoreBe64((64 + kSha1Length) * 8, padded + 56);
  for (u32 index = 1; outputLength > 0; ++index) {
    StoreBe32(index, saltBlock + saltLength);
    u8 u[kSha1Length], block[kSha1Length];
    mac.Mac(saltBlock, saltLength + 4, u);
    std::memcpy(block, u, sizeof block);
    for (u32 j = 1; j < iterations; ++j) {
      u32 chain[5];
      std::memcpy(padded, u, kSha1Length);
      std::memcpy(chain, mac.inner.chain, sizeof chain);
      Sha1Blocks(chain, padded, 1);
      for (u32 i = 0; i < 5; ++i) StoreBe32(chain[i], padded + 4 * i);
      std::memcpy(chain, mac.outer.chain, sizeof chain);
      Sha1Blocks(chain, padded, 1);
      for (u32 i = 0; i < 5; ++i) StoreBe32(chain[i], u + 4 * i);
      for (u32 i = 0; i < kSha1Length; ++i) block[i] ^= u[i];
    }
    const u32 take = std::min(outputLength, kSha1Length);
    std::memcpy(output, block, take);
    output += take;
    outputLength -= take;
    SecureWipe(u, sizeof u);
    SecureWipe(block, sizeof block);
  }
  SecureWipe(padded, sizeof padded);
  SecureWipe(saltBlock, sizeof saltBlock);
  return true;
}

namespace {

// T_i = U_1 ^ ... ^ U_c with U_1 = PRF(salt || i), U_j = PRF(U_j-1).
template <class H>
void Pbkdf2With(const u8* passPhrase, u32 passPhraseLength, const u8* salt, u32 saltLength, u32 iterations,
                u8* output, u32 outputLength) {
  const HmacKey<H> mac(passPhrase, passPhrase ? passPhraseLength : 0);
  u8 u[H::kLength], block[H::kLength], counter[4];
  for (u32 index = 1; outputLength > 0; ++index) {
    StoreBe32(index, counter);
    typename H::State state = mac.inner;
    if (saltLength) H::Update(&state, salt, saltLength);
    H::Update(&state, counter, sizeof counter);
    H::Final(&state, u);
    state = mac.outer;
    H::Update(&state, u, H::kLength);
    H::Final(&state, u);
    SecureWipe(&state, sizeof state);
    std::memcpy(block, u, sizeof block);
    for (u32 j = 1; j < iterations; ++j) {
      mac.Mac(u, H::kLength, u);
      for (u32 i = 0; i < H::kLength; ++i) block[i] ^= u[i];
    }
    const u32 take = std::min(outputLength, H::kLength);
    std::memcpy(output, block, take);
    output += take;
    outputLength -= take;
  }
  SecureWipe(u, sizeof u);
  SecureWipe(block, sizeof block);
}

}  // namespace

bool Pbkdf2Hmac(u32 digest, const u8* passPhrase, u32 passPhraseLength, const u8* salt, u32 saltLength,
                u32 iterations, u8* output, u32 outputLength) {
  if ((saltLength > 0 && !salt) || !output || outputLength == 0) return false;
  if (iterations == 0) iterations = 1;
  switch (digest) {
    case CKM_SHA_1:
      // The SHA-1 form is the one PINs and the PKCS#11 mechanism run often.
      if (saltLength <= 124)
        return Pbkdf2HmacSha1(passPhrase, passPhraseLength, salt, saltLength, iterations, output,
                              outputLength);
      Pbkdf2With<Sha1Hash>(passPhrase, passPhraseLength, salt, saltLength, iterations, output, outputLength);
      return true;
    case CKM_SHA224:
      Pbkdf2With<Sha224Hash>(passPhrase, passPhraseLength, salt, saltLength, iterations, output,
                             outputLength);
      return true;
    case CKM_SHA256:
      Pbkdf2With<Sha256Hash>(passPhrase, passPhraseLength, salt, saltLength, iterations, output,
                             outputLength);
      return true;
    case CKM_SHA384:
      Pbkdf2With<Sha384Hash>(passPhrase, passPhraseLength, salt, saltLength, iterations, output,
                             outputLength);
      return true;
    case CKM_SHA512:
      Pbkdf2With<Sha512Hash>(passPhrase, passPhraseLength, salt, saltLength, iterations, output,
                             outputLength);
      return true;
    default:
      return false;
  }
}

bool AesCmac(const void* data, u32 length, const u8* key, u32 keyLength, u8 output[kCmacLength]) {
  if (!output || !key || (keyLength != 16 && keyLength != 24 && keyLength != 32)) return false;
  if (length > 0 && !data) return false;
  const auto* in = static_cast<const u8*>(data);
  AesKey aes;
  AesSetKey(&aes, key, keyLength);
  // Subkeys: L = E(0), K1 = L * x, K2 = K1 * x in GF(2^128).
  u8 k1[16] = {}, k2[16];
  AesCryptBlock(&aes, kCipherEncrypt, k1, k1);
  auto doubleBlock = [](u8* out, const u8* in16) {
    const u8 carry = in16[0] >> 7;
    for (u32 i = 0; i < 15; ++i) out[i] = static_cast<u8>((in16[i] << 1) | (in16[i + 1] >> 7));
    out[15] = static_cast<u8>((in16[15] << 1) ^ (carry ? 0x87 : 0));
  };
  doubleBlock(k1, k1);
  doubleBlock(k2, k1);
  const u32 blocks = length == 0 ? 1 : (length + 15) / 16;
  const bool complete = length > 0 && length % 16 == 0;
  u8 chain[16] = {};
  for (u32 b = 0; b + 1 < blocks; ++b, in += 16) {
    for (u32 i = 0; i < 16; ++i) chain[i] ^= in[i];
    AesCryptBlock(&aes, kCipherEncrypt, chain, chain);
  }
  u8 last[16] = {};
  const u32 rest = length - (blocks - 1) * 16;
  if (rest) std::memcpy(last, in, rest);
  if (!complete) last[rest] = 0x80;
  const u8* subkey = complete ? k1 : k2;
  for (u32 i = 0; i < 16; ++i) chain[i] ^= last[i] ^ subkey[i];
  AesCryptBlock(&aes, kCipherEncrypt, output, chain);
  SecureWipe(&aes, sizeof aes);
  SecureWipe(k1, sizeof k1);
  SecureWipe(k2, sizeof k2);
  SecureWipe(chain, sizeof chain);
  SecureWipe(last, sizeof last);
  return true;
}

void SwapBytesInWords(void* buffer, u32 length, u32 wordWidth) {
  if (!buffer || wordWidth < 2) return;
  auto* bytes = static_cast<u8*>(buffer);
  for (u32 pos = 0; length - pos >= wordWidth; pos += wordWidth)
    std::reverse(bytes + pos, bytes + pos + wordWidth);
}
