#include "crypto/EccArith.h"

#include <cstring>
#include <new>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <vector>

#include "core/Memory.h"
#include "crypto/CpuFeatures.h"

namespace {

using Limb = u64;
using Wide = unsigned __int128;

constexpr u32 kMaxLimbs = 9;  // 576 bits: room for secp521r1

// The prime of secp256r1, 2^256 - 2^224 + 2^192 + 2^96 - 1.
constexpr Limb kP256Prime[4] = {0xFFFFFFFFFFFFFFFFull, 0x00000000FFFFFFFFull, 0, 0xFFFFFFFF00000001ull};

// The order of its generator.
constexpr Limb kP256Order[4] = {0xF3B9CAC2FC632551ull, 0xBCE6FAADA7179E84ull, 0xFFFFFFFFFFFFFFFFull,
                                0xFFFFFFFF00000000ull};

// Carry chains: the processor's add-with-carry where the compiler offers it.
inline u8 AddCarry(u8 carry, Limb a, Limb b, Limb* out) {
#if defined(__x86_64__)
  unsigned long long result;
  carry = _addcarry_u64(carry, a, b, &result);
  *out = result;
  return carry;
#else
  const Wide s = static_cast<Wide>(a) + b + carry;
  *out = static_cast<Limb>(s);
  return static_cast<u8>(s >> 64);
#endif
}

inline u8 SubBorrow(u8 borrow, Limb a, Limb b, Limb* out) {
#if defined(__x86_64__)
  unsigned long long result;
  borrow = _subborrow_u64(borrow, a, b, &result);
  *out = result;
  return borrow;
#else
  const Wide d = static_cast<Wide>(a) - b - borrow;
  *out = static_cast<Limb>(d);
  return static_cast<u8>((d >> 64) & 1);
#endif
}

// A three-word column sum of products.
struct Accumulator {
  Limb c0 = 0, c1 = 0, c2 = 0;

  __attribute__((always_inline)) void Mac(Limb a, Limb b) {
    const Wide p = static_cast<Wide>(a) * b;
    u8 carry = AddCarry(0, c0, static_cast<Limb>(p), &c0);
    carry = AddCarry(carry, c1, static_cast<Limb>(p >> 64), &c1);
    c2 += carry;
  }
  // Adds twice another sum that is below 2^191.
  __attribute__((always_inline)) void AddTwice(const Accumulator& other) {
    u8 carry = AddCarry(0, c0, other.c0 << 1, &c0);
    carry = AddCarry(carry, c1, (other.c1 << 1) | (other.c0 >> 63), &c1);
    c2 += ((other.c2 << 1) | (other.c1 >> 63)) + carry;
  }
  // The finished low word; the sum moves down one word.
  __attribute__((always_inline)) Limb Shift() {
    const Limb out = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
    return out;
  }
};

#if defined(__x86_64__)
// r = a * b / 2^256 mod m for four-word numbers (a * b < m * 2^256, m odd),
// fully reduced: Montgomery's product row by row with the flagless multiply,
// the product's low words on the CF chain and its high words on OF. The six
// sum words rotate through the rows, so nothing leaves the registers; each
// row names them from the word of its weight up (p0 .. p5).
#define VEMOX_MONT4_PRODUCT_ROW(offset, p0, p1, p2, p3, p4, p5) \
  "movq " #offset                                               \
  "(%[a]), %%rdx\n\t"                                           \
  "xorl %k[zero], %k[zero]\n\t"                                 \
  "mulxq 0(%[b]), %[lo], %[hi]\n\t"                             \
  "adcxq %[lo], %[" #p0                                         \
  "]\n\t"                                                       \
  "adoxq %[hi], %[" #p1                                         \
  "]\n\t"                                                       \
  "mulxq 8(%[b]), %[lo], %[hi]\n\t"                             \
  "adcxq %[lo], %[" #p1                                         \
  "]\n\t"                                                       \
  "adoxq %[hi], %[" #p2                                         \
  "]\n\t"                                                       \
  "mulxq 16(%[b]), %[lo], %[hi]\n\t"                            \
  "adcxq %[lo], %[" #p2                                         \
  "]\n\t"                                                       \
  "adoxq %[hi], %[" #p3                                         \
  "]\n\t"                                                       \
  "mulxq 24(%[b]), %[lo], %[hi]\n\t"                            \
  "adcxq %[lo], %[" #p3                                         \
  "]\n\t"                                                       \
  "adoxq %[hi], %[" #p4                                         \
  "]\n\t"                                                       \
  "adcxq %[zero], %[" #p4                                       \
  "]\n\t"                                                       \
  "adoxq %[zero], %[" #p5                                       \
  "]\n\t"                                                       \
  "adcxq %[zero], %[" #p5 "]\n\t"

// The reduction row for any odd m: q = p0 * -m^-1 mod 2^64, then q * m added
// so that p0 vanishes.
#define VEMOX_MONT4_REDUCE_ANY(p0, p1, p2, p3, p4, p5) \
  "movq %[" #p0                                        \
  "], %%rdx\n\t"                                       \
  "imulq %[minv], %%rdx\n\t"                           \
  "xorl %k[zero], %k[zero]\n\t"                        \
  "mulxq 0(%[m]), %[lo], %[hi]\n\t"                    \
  "adcxq %[lo], %[" #p0                                \
  "]\n\t"                                              \
  "adoxq %[hi], %[" #p1                                \
  "]\n\t"                                              \
  "mulxq 8(%[m]), %[lo], %[hi]\n\t"                    \
  "adcxq %[lo], %[" #p1                                \
  "]\n\t"                                              \
  "adoxq %[hi], %[" #p2                                \
  "]\n\t"                                              \
  "mulxq 16(%[m]), %[lo], %[hi]\n\t"                   \
  "adcxq %[lo], %[" #p2                                \
  "]\n\t"                                              \
  "adoxq %[hi], %[" #p3                                \
  "]\n\t"                                              \
  "mulxq 24(%[m]), %[lo], %[hi]\n\t"                   \
  "adcxq %[lo], %[" #p3                                \
  "]\n\t"                                              \
  "adoxq %[hi], %[" #p4                                \
  "]\n\t"                                              \
  "adcxq %[zero], %[" #p4                              \
  "]\n\t"                                              \
  "adoxq %[zero], %[" #p5                              \
  "]\n\t"                                              \
  "adcxq %[zero], %[" #p5 "]\n\t"

// The same for the secp256r1 prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1:
// -p^-1 = 1 mod 2^64 makes q the low word itself, and q plus q times the two
// low words of p is q * 2^96, two shifted halves of q; only the top word
// takes a product.
#define VEMOX_MONT4_REDUCE_P256(p0, p1, p2, p3, p4, p5) \
  "movq %[" #p0                                         \
  "], %%rdx\n\t"                                        \
  "movq %%rdx, %[lo]\n\t"                               \
  "shlq $32, %[lo]\n\t"                                 \
  "movq %%rdx, %[hi]\n\t"                               \
  "shrq $32, %[hi]\n\t"                                 \
  "addq %[lo], %[" #p1                                  \
  "]\n\t"                                               \
  "adcq %[hi], %[" #p2                                  \
  "]\n\t"                                               \
  "mulxq 24(%[m]), %[lo], %[hi]\n\t"                    \
  "adcq %[lo], %[" #p3                                  \
  "]\n\t"                                               \
  "adcq %[hi], %[" #p4                                  \
  "]\n\t"                                               \
  "adcq $0, %[" #p5                                     \
  "]\n\t"                                               \
  "xorl %k[" #p0 "], %k[" #p0 "]\n\t"

// Four rows of each kind, then the one subtraction of m that may be due,
// chosen by conditional moves.
#define VEMOX_MONT4_ROWS(REDUCE)                      \
  VEMOX_MONT4_PRODUCT_ROW(0, t0, t1, t2, t3, t4, t5)  \
  REDUCE(t0, t1, t2, t3, t4, t5)                      \
  VEMOX_MONT4_PRODUCT_ROW(8, t1, t2, t3, t4, t5, t0)  \
  REDUCE(t1, t2, t3, t4, t5, t0)                      \
  VEMOX_MONT4_PRODUCT_ROW(16, t2, t3, t4, t5, t0, t1) \
  REDUCE(t2, t3, t4, t5, t0, t1)                      \
  VEMOX_MONT4_PRODUCT_ROW(24, t3, t4, t5, t0, t1, t2) \
  REDUCE(t3, t4, t5, t0, t1, t2)                      \
  "movq %[t4], %[lo]\n\t"                             \
  "subq 0(%[m]), %[lo]\n\t"                           \
  "movq %[t5], %[hi]\n\t"                             \
  "sbbq 8(%[m]), %[hi]\n\t"                           \
  "movq %[t0], %%rdx\n\t"                             \
  "sbbq 16(%[m]), %%rdx\n\t"                          \
  "movq %[t1], %[zero]\n\t"                           \
  "sbbq 24(%[m]), %[zero]\n\t"                        \
  "sbbq $0, %[t2]\n\t"                                \
  "cmovncq %[lo], %[t4]\n\t"                          \
  "cmovncq %[hi], %[t5]\n\t"                          \
  "cmovncq %%rdx, %[t0]\n\t"                          \
  "cmovncq %[zero], %[t1]\n\t"                        \
  "movq %[t4], 0(%[r])\n\t"                           \
  "movq %[t5], 8(%[r])\n\t"                           \
  "movq %[t0], 16(%[r])\n\t"                          \
  "movq %[t1], 24(%[r])\n\t"

// kSecp256r1: m is the secp256r1 prime (minv is then not read).
template <bool kSecp256r1>
__attribute__((always_inline)) inline void MontMul4Mulx(Limb* r, const Limb* a, const Limb* b, const Limb* m,
                                                        Limb minv) {
  Limb t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, lo, hi, zero;
  if constexpr (kSecp256r1) {
    __asm__ volatile(VEMOX_MONT4_ROWS(VEMOX_MONT4_REDUCE_P256)
                     : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [t4] "+&r"(t4),
                       [t5] "+&r"(t5), [lo] "=&r"(lo), [hi] "=&r"(hi), [zero] "=&r"(zero)
                     : [a] "r"(a), [b] "r"(b), [m] "r"(m), [r] "r"(r), [minv] "rm"(minv)
                     : "rdx", "cc", "memory");
  } else {
    __asm__ volatile(VEMOX_MONT4_ROWS(VEMOX_MONT4_REDUCE_ANY)
                     : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [t4] "+&r"(t4),
                       [t5] "+&r"(t5), [lo] "=&r"(lo), [hi] "=&r"(hi), [zero] "=&r"(zero)
                     : [a] "r"(a), [b] "r"(b), [m] "r"(m), [r] "r"(r), [minv] "rm"(minv)
                     : "rdx", "cc", "memory");
  }
}

#undef VEMOX_MONT4_ROWS
#undef VEMOX_MONT4_REDUCE_P256
#undef VEMOX_MONT4_REDUCE_ANY
#undef VEMOX_MONT4_PRODUCT_ROW

// r = a + b mod m and r = a - b mod m for four-word values below m: the
// carry chains in the flags, the choice by conditional moves.
__attribute__((always_inline)) inline void ModAdd4(Limb* r, const Limb* a, const Limb* b, const Limb* m) {
  Limb r0, r1, r2, r3, s0, s1, s2, s3, top;
  __asm__ volatile(
      "movq 0(%[a]), %[r0]\n\t"
      "addq 0(%[b]), %[r0]\n\t"
      "movq 8(%[a]), %[r1]\n\t"
      "adcq 8(%[b]), %[r1]\n\t"
      "movq 16(%[a]), %[r2]\n\t"
      "adcq 16(%[b]), %[r2]\n\t"
      "movq 24(%[a]), %[r3]\n\t"
      "adcq 24(%[b]), %[r3]\n\t"
      "sbbq %[top], %[top]\n\t"
      "movq %[r0], %[s0]\n\t"
      "subq 0(%[m]), %[s0]\n\t"
      "movq %[r1], %[s1]\n\t"
      "sbbq 8(%[m]), %[s1]\n\t"
      "movq %[r2], %[s2]\n\t"
      "sbbq 16(%[m]), %[s2]\n\t"
      "movq %[r3], %[s3]\n\t"
      "sbbq 24(%[m]), %[s3]\n\t"
      "sbbq $0, %[top]\n\t"
      "cmovcq %[r0], %[s0]\n\t"
      "cmovcq %[r1], %[s1]\n\t"
      "cmovcq %[r2], %[s2]\n\t"
      "cmovcq %[r3], %[s3]\n\t"
      "movq %[s0], 0(%[r])\n\t"
      "movq %[s1], 8(%[r])\n\t"
      "movq %[s2], 16(%[r])\n\t"
      "movq %[s3], 24(%[r])\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [s0] "=&r"(s0), [s1] "=&r"(s1),
        [s2] "=&r"(s2), [s3] "=&r"(s3), [top] "=&r"(top)
      : [a] "r"(a), [b] "r"(b), [m] "r"(m), [r] "r"(r)
      : "cc", "memory");
}

__attribute__((always_inline)) inline void ModSub4(Limb* r, const Limb* a, const Limb* b, const Limb* m) {
  Limb r0, r1, r2, r3, s0, s1, s2, s3, mask;
  __asm__ volatile(
      "movq 0(%[a]), %[r0]\n\t"
      "subq 0(%[b]), %[r0]\n\t"
      "movq 8(%[a]), %[r1]\n\t"
      "sbbq 8(%[b]), %[r1]\n\t"
      "movq 16(%[a]), %[r2]\n\t"
      "sbbq 16(%[b]), %[r2]\n\t"
      "movq 24(%[a]), %[r3]\n\t"
      "sbbq 24(%[b]), %[r3]\n\t"
      "sbbq %[mask], %[mask]\n\t"
      "movq 0(%[m]), %[s0]\n\t"
      "andq %[mask], %[s0]\n\t"
      "movq 8(%[m]), %[s1]\n\t"
      "andq %[mask], %[s1]\n\t"
      "movq 16(%[m]), %[s2]\n\t"
      "andq %[mask], %[s2]\n\t"
      "movq 24(%[m]), %[s3]\n\t"
      "andq %[mask], %[s3]\n\t"
      "addq %[s0], %[r0]\n\t"
      "adcq %[s1], %[r1]\n\t"
      "adcq %[s2], %[r2]\n\t"
      "adcq %[s3], %[r3]\n\t"
      "movq %[r0], 0(%[r])\n\t"
      "movq %[r1], 8(%[r])\n\t"
      "movq %[r2], 16(%[r])\n\t"
      "movq %[r3], 24(%[r])\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [s0] "=&r"(s0), [s1] "=&r"(s1),
        [s2] "=&r"(s2), [s3] "=&r"(s3), [mask] "=&r"(mask)
      : [a] "r"(a), [b] "r"(b), [m] "r"(m), [r] "r"(r)
      : "cc", "memory");
}

// entry = row[digit - 1] (zero for digit 0) for rows of four-word affine
// points, reading every row: two 256-bit registers per point.
__attribute__((target("avx2"))) void ScanAffine4(Limb* entry, const Limb* row, u32 entries, u32 digit) {
  const __m256i want = _mm256_set1_epi64x(digit);
  __m256i x = _mm256_setzero_si256(), y = _mm256_setzero_si256();
  __m256i index = _mm256_set1_epi64x(1);
  const __m256i step = _mm256_set1_epi64x(1);
  for (u32 j = 0; j < entries; ++j) {
    const __m256i mask = _mm256_cmpeq_epi64(index, want);
    x = _mm256_or_si256(
        x, _mm256_and_si256(mask, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8 * j))));
    y = _mm256_or_si256(
        y, _mm256_and_si256(mask, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8 * j + 4))));
    index = _mm256_add_epi64(index, step);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(entry), x);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(entry + 4), y);
}
#endif

// 1 when the word is zero, else 0, without a branch.
inline Limb IsZeroWord(Limb v) { return ((v | (0 - v)) >> 63) ^ 1; }
inline Limb EqualWord(Limb a, Limb b) { return IsZeroWord(a ^ b); }

template <u32 N>
Limb IsZero(const Limb* a) {
  Limb acc = 0;
  for (u32 i = 0; i < N; ++i) acc |= a[i];
  return IsZeroWord(acc);
}

// r = mask ? a : r, for a mask of all ones or all zeros.
template <u32 N>
void Select(Limb* r, const Limb* a, Limb mask) {
  for (u32 i = 0; i < N; ++i) r[i] = (a[i] & mask) | (r[i] & ~mask);
}

// -1, 0 or 1; for public values only.
template <u32 N>
int Compare(const Limb* a, const Limb* b) {
  for (u32 i = N; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

// Big-endian bytes into N limbs; false when a set byte does not fit.
template <u32 N>
bool LoadBytes(Limb* out, const u8* bytes, u32 length) {
  std::memset(out, 0, N * sizeof(Limb));
  Limb spill = 0;
  for (u32 i = 0; i < length; ++i) {
    const u32 position = length - 1 - i;  // byte number from the low end
    const Limb value = bytes[i];
    if (position >= 8 * N) {
      spill |= value;
    } else {
      out[position / 8] |= value << (8 * (position % 8));
    }
  }
  return spill == 0;
}

// N limbs as exactly `length` big-endian bytes; false when the value is wider.
template <u32 N>
bool StoreBytes(u8* out, u32 length, const Limb* value) {
  Limb spill = 0;
  for (u32 position = 0; position < 8 * N; ++position) {
    const u8 byte = static_cast<u8>(value[position / 8] >> (8 * (position % 8)));
    if (position < length) {
      out[length - 1 - position] = byte;
    } else {
      spill |= byte;
    }
  }
  for (u32 position = 8 * N; position < length; ++position) out[length - 1 - position] = 0;
  return spill == 0;
}

template <u32 N>
u32 BitLength(const Limb* a) {
  for (u32 i = N; i-- > 0;) {
    if (a[i]) return 64 * i + 64 - static_cast<u32>(__builtin_clzll(a[i]));
  }
  return 0;
}

// Arithmetic modulo an odd m below 2^(64N), in Montgomery form (R = 2^(64N)).
// kP256 fixes the modulus to the prime of secp256r1 at compile time: its
// -m^-1 mod 2^64 is 1 and its zero word needs no product.
template <u32 N, bool kP256 = false>
class Modulus {
  static_assert(!kP256 || N == 4, "the secp256r1 reduction works on four words");

 public:
  Limb m[N];
  Limb one[N];                 // R mod m
  Limb r2[N];                  // R^2 mod m
  Limb minv;                   // -m^-1 mod 2^64
  Limb exponentForInverse[N];  // m - 2
  u32 bits;
  bool isP256Order;  // the order of secp256r1's generator
  bool mulx;         // four-word products on the flagless multiply, chosen when built

  void Init(const Limb* modulus) {
    std::memcpy(m, modulus, sizeof m);
    bits = BitLength<N>(m);
    isP256Order = false;
    mulx = CpuHasMulx();
    if constexpr (N == 4) isP256Order = std::memcmp(m, kP256Order, sizeof m) == 0;
    Limb inverse = 1;  // Newton: each step doubles the correct low bits
    for (int i = 0; i < 7; ++i) inverse *= 2 - m[0] * inverse;
    minv = 0 - inverse;
    // 1 doubled 64N times is R mod m, 64N times more R^2 mod m.
    Limb value[N] = {1};
    for (u32 i = 0; i < 64 * N; ++i) Add(value, value, value);
    std::memcpy(one, value, sizeof one);
    for (u32 i = 0; i < 64 * N; ++i) Add(value, value, value);
    std::memcpy(r2, value, sizeof r2);
    Limb two[N] = {2};
    Limb borrow = 0;
    for (u32 i = 0; i < N; ++i) {
      const Wide d = static_cast<Wide>(m[i]) - two[i] - borrow;
      exponentForInverse[i] = static_cast<Limb>(d);
      borrow = static_cast<Limb>(d >> 64) & 1;
    }
  }

  // r = a * b / R mod m, for a * b < m * R (any a below R with b below m):
  // Montgomery's method in product-scanning order, the quotient words u
  // formed as the columns are summed.
  __attribute__((always_inline)) void Mul(Limb* r, const Limb* a, const Limb* b) const {
    const Limb* mod = kP256 ? kP256Prime : m;
#if defined(__x86_64__)
    if constexpr (N == 4) {
      if (mulx) return MontMul4Mulx<kP256>(r, a, b, mod, minv);
    }
#endif
    Accumulator acc;
    Limb u[N];
#pragma GCC unroll 16
    for (u32 i = 0; i < N; ++i) {
#pragma GCC unroll 16
      for (u32 j = 0; j < i; ++j) {
        acc.Mac(a[j], b[i - j]);
        if (!kP256 || i - j != 2) acc.Mac(u[j], mod[i - j]);  // word 2 of the P-256 prime is 0
      }
      acc.Mac(a[i], b[0]);
      u[i] = kP256 ? acc.c0 : acc.c0 * minv;
      acc.Mac(u[i], mod[0]);
      acc.Shift();
    }
    Limb t[N];
#pragma GCC unroll 16
    for (u32 i = N; i < 2 * N - 1; ++i) {
#pragma GCC unroll 16
      for (u32 j = i - N + 1; j < N; ++j) {
        acc.Mac(a[j], b[i - j]);
        if (!kP256 || i - j != 2) acc.Mac(u[j], mod[i - j]);
      }
      t[i - N] = acc.Shift();
    }
    t[N - 1] = acc.c0;
    FinalSubtract(r, t, acc.c1);
  }

  // Mul(r, a, a) with each cross product formed once and doubled.
  __attribute__((always_inline)) void Sqr(Limb* r, const Limb* a) const {
    const Limb* mod = kP256 ? kP256Prime : m;
#if defined(__x86_64__)
    if constexpr (N == 4) {
      if (mulx) return MontMul4Mulx<kP256>(r, a, a, mod, minv);
    }
#endif
    Accumulator acc;
    Limb u[N];
#pragma GCC unroll 16
    for (u32 i = 0; i < N; ++i) {
      Accumulator cross;
#pragma GCC unroll 16
      for (u32 j = 0; j < (i + 1) / 2; ++j) cross.Mac(a[j], a[i - j]);
#pragma GCC unroll 16
      for (u32 j = 0; j < i; ++j) {
        if (!kP256 || i - j != 2) acc.Mac(u[j], mod[i - j]);
      }
      acc.AddTwice(cross);
      if (i % 2 == 0) acc.Mac(a[i / 2], a[i / 2]);
      u[i] = kP256 ? acc.c0 : acc.c0 * minv;
      acc.Mac(u[i], mod[0]);
      acc.Shift();
    }
    Limb t[N];
#pragma GCC unroll 16
    for (u32 i = N; i < 2 * N - 1; ++i) {
      Accumulator cross;
#pragma GCC unroll 16
      for (u32 j = i - N + 1; j < (i + 1) / 2; ++j) cross.Mac(a[j], a[i - j]);
#pragma GCC unroll 16
      for (u32 j = i - N + 1; j < N; ++j) {
        if (!kP256 || i - j != 2) acc.Mac(u[j], mod[i - j]);
      }
      acc.AddTwice(cross);
      if (i % 2 == 0) acc.Mac(a[i / 2], a[i / 2]);
      t[i - N] = acc.Shift();
    }
    t[N - 1] = acc.c0;
    FinalSubtract(r, t, acc.c1);
  }

  // r = t - m when the value (top:t) is at least m, else t; t below 2m.
  __attribute__((always_inline)) void FinalSubtract(Limb* r, const Limb* t, Limb top) const {
    const Limb* mod = kP256 ? kP256Prime : m;
    Limb d[N];
    u8 borrow = 0;
#pragma GCC unroll 16
    for (u32 j = 0; j < N; ++j) borrow = SubBorrow(borrow, t[j], mod[j], &d[j]);
    const Limb keep = 0 - (static_cast<Limb>(borrow) & (top ^ 1));  // below m
#pragma GCC unroll 16
    for (u32 j = 0; j < N; ++j) r[j] = (t[j] & keep) | (d[j] & ~keep);
  }

  // Inputs below m.
  __attribute__((always_inline)) void Add(Limb* r, const Limb* a, const Limb* b) const {
#if defined(__x86_64__)
    if constexpr (N == 4) {
      if (mulx) return ModAdd4(r, a, b, kP256 ? kP256Prime : m);
    }
#endif
    Limb s[N];
    u8 carry = 0;
#pragma GCC unroll 16
    for (u32 j = 0; j < N; ++j) carry = AddCarry(carry, a[j], b[j], &s[j]);
    FinalSubtract(r, s, carry);
  }

  __attribute__((always_inline)) void Sub(Limb* r, const Limb* a, const Limb* b) const {
    const Limb* mod = kP256 ? kP256Prime : m;
#if defined(__x86_64__)
    if constexpr (N == 4) {
      if (mulx) return ModSub4(r, a, b, mod);
    }
#endif
    Limb d[N];
    u8 borrow = 0;
#pragma GCC unroll 16
    for (u32 j = 0; j < N; ++j) borrow = SubBorrow(borrow, a[j], b[j], &d[j]);
    const Limb mask = 0 - static_cast<Limb>(borrow);
    u8 carry = 0;
#pragma GCC unroll 16
    for (u32 j = 0; j < N; ++j) carry = AddCarry(carry, d[j], mod[j] & mask, &r[j]);
  }

  void ToMont(Limb* r, const Limb* a) const { Mul(r, a, r2); }
  void FromMont(Limb* r, const Limb* a) const {
    const Limb unit[N] = {1};
    Mul(r, a, unit);
  }

  // r = a^e in Montgomery form; the exponent is public, the base may be
  // secret: fixed 4-bit windows, every window multiplies.
  void Pow(Limb* r, const Limb* a, const Limb* e) const {
    Limb table[16][N];
    std::memcpy(table[0], one, sizeof one);
    std::memcpy(table[1], a, sizeof table[1]);
    for (u32 i = 2; i < 16; ++i) Mul(table[i], table[i - 1], a);
    Limb acc[N];
    std::memcpy(acc, one, sizeof acc);
    for (u32 digit = 16 * N; digit-- > 0;) {
      for (int s = 0; s < 4; ++s) Sqr(acc, acc);
      const u32 index = static_cast<u32>(e[digit / 16] >> (4 * (digit % 16))) & 15;
      Mul(acc, acc, table[index]);
    }
    std::memcpy(r, acc, sizeof acc);
    SecureWipe(table, sizeof table);
    SecureWipe(acc, sizeof acc);
  }

  // Fermat inversion: m is prime. 0 gives 0.
  void Inv(Limb* r, const Limb* a) const {
    if constexpr (kP256) {
      InvP256(r, a);
    } else if (isP256Order) {
      InvP256Order(r, a);
    } else {
      Pow(r, a, exponentForInverse);
    }
  }

  // a^(n-2) for the order n of secp256r1's generator: the top 128 bits of
  // n - 2 are runs of 32 ones and zeros, built from a^(2^32 - 1); the low
  // 128 bits go by a fixed plan of 4-bit windows over the odd powers
  // a^1 .. a^15. 253 squarings and 39 multiplications.
  void InvP256Order(Limb* r, const Limb* a) const {
    if constexpr (N == 4) {
      // Squarings, then a multiplication by a^(2 k + 1).
      static constexpr u8 kPlan[27][2] = {{4, 5}, {2, 1}, {5, 3}, {6, 6}, {4, 7}, {4, 2}, {5, 5},
                                          {5, 6}, {5, 3}, {7, 5}, {2, 1}, {6, 7}, {2, 0}, {8, 4},
                                          {3, 3}, {5, 3}, {4, 3}, {5, 3}, {5, 2}, {3, 1}, {8, 5},
                                          {4, 7}, {5, 1}, {5, 1}, {6, 4}, {4, 2}, {6, 7}};
      Limb odd[8][N], square[N], x8[N], x16[N], x32[N], t[N];
      std::memcpy(odd[0], a, sizeof odd[0]);
      Sqr(square, a);
      for (u32 i = 1; i < 8; ++i) Mul(odd[i], odd[i - 1], square);
      SqrTimes(x8, odd[7], 4);
      Mul(x8, x8, odd[7]);
      SqrTimes(x16, x8, 8);
      Mul(x16, x16, x8);
      SqrTimes(x32, x16, 16);
      Mul(x32, x32, x16);
      SqrTimes(t, x32, 64);
      Mul(t, t, x32);
      SqrTimes(t, t, 32);
      Mul(t, t, x32);
      for (const auto& step : kPlan) {
        SqrTimes(t, t, step[0]);
        Mul(t, t, odd[step[1]]);
      }
      std::memcpy(r, t, sizeof t);
      SecureWipe(odd, sizeof odd);
      for (Limb* secret : {square, x8, x16, x32, t}) SecureWipe(secret, sizeof t);
    } else {
      Pow(r, a, exponentForInverse);
    }
  }

  // a^(p-2) for the secp256r1 prime by an addition chain: 255 squarings and
  // 12 multiplications instead of the window method's 256 and 78. p - 2 is
  // 32 ones, 31 zeros, a one, 96 zeros, 94 ones, a zero and a one; xk
  // stands for a^(2^k - 1).
  void InvP256(Limb* r, const Limb* a) const {
    Limb x2[N], x3[N], x6[N], x12[N], x15[N], x30[N], x32[N], t[N];
    SqrTimes(x2, a, 1);
    Mul(x2, x2, a);
    SqrTimes(x3, x2, 1);
    Mul(x3, x3, a);
    SqrTimes(x6, x3, 3);
    Mul(x6, x6, x3);
    SqrTimes(x12, x6, 6);
    Mul(x12, x12, x6);
    SqrTimes(x15, x12, 3);
    Mul(x15, x15, x3);
    SqrTimes(x30, x15, 15);
    Mul(x30, x30, x15);
    SqrTimes(x32, x30, 2);
    Mul(x32, x32, x2);
    SqrTimes(t, x32, 32);
    Mul(t, t, a);
    SqrTimes(t, t, 96 + 32);
    Mul(t, t, x32);
    SqrTimes(t, t, 32);
    Mul(t, t, x32);
    SqrTimes(t, t, 30);
    Mul(t, t, x30);
    SqrTimes(t, t, 2);
    Mul(r, t, a);
    for (Limb* secret : {x2, x3, x6, x12, x15, x30, x32, t}) SecureWipe(secret, sizeof t);
  }

  // r = a^(2^times).
  void SqrTimes(Limb* r, const Limb* a, u32 times) const {
    if (r != a) std::memcpy(r, a, sizeof(Limb) * N);
    for (u32 i = 0; i < times; ++i) Sqr(r, r);
  }

  // The Montgomery form of a byte string of any length, reduced mod m.
  void FromBytes(Limb* r, const u8* bytes, u32 length) const {
    Limb acc[N] = {};
    Limb chunk[N];
    const u32 chunkBytes = 8 * N;
    u32 first = length % chunkBytes;
    if (first == 0 && length > 0) first = chunkBytes;
    for (u32 offset = 0; offset < length;) {
      const u32 take = offset == 0 ? first : chunkBytes;
      LoadBytes<N>(chunk, bytes + offset, take);
      Mul(acc, acc, r2);
      ToMont(chunk, chunk);
      Add(acc, acc, chunk);
      offset += take;
    }
    std::memcpy(r, acc, sizeof acc);
    SecureWipe(acc, sizeof acc);
    SecureWipe(chunk, sizeof chunk);
  }
};

template <u32 N>
struct Jacobian {
  Limb x[N], y[N], z[N];  // z = 0 is the point at infinity
};

template <u32 N>
struct Affine {
  Limb x[N], y[N];
};

template <u32 N, bool kP256Field = false>
class Curve final : public EccArith {
 public:
  bool Init(const BnWord* p, const BnWord* a, const BnWord* b, const BnWord* gx, const BnWord* gy,
            const BnWord* n, u32 words, u32 bytes, bool comb) {
    Limb value[N];
    if (!Narrow(value, p, words)) return false;
    fp.Init(value);
    if (!Narrow(value, n, words)) return false;
    fn.Init(value);
    if ((fp.m[0] & 1) == 0 || (fn.m[0] & 1) == 0 || fp.bits < 2 || fn.bits < 2) return false;
    byteSize = bytes;
    avx2 = CpuHasAvx2();
    Limb plain[N];
    if (!Narrow(plain, a, words)) return false;
    fp.ToMont(ca, plain);
    Limb three[N] = {3};
    fp.ToMont(three, three);
    Limb minus3[N] = {};
    fp.Sub(minus3, minus3, three);
    aIsMinus3 = Compare<N>(ca, minus3) == 0;
    if (!Narrow(plain, b, words)) return false;
    fp.ToMont(cb, plain);
    if (!Narrow(plain, gx, words)) return false;
    fp.ToMont(g.x, plain);
    if (!Narrow(plain, gy, words)) return false;
    fp.ToMont(g.y, plain);
    digits = (fn.bits + 3) / 4;
    // Wide windows pay off only on real curve sizes; the table holds
    // 2^(w-1) points per window.
    combWidth = N <= 4 ? 7 : 6;
    combWindows = fn.bits / combWidth + 1;
    if (comb && fn.bits >= 128) BuildComb();
    return true;
  }

  u32 Bytes() const override { return byteSize; }
  u32 OrderBits() const override { return fn.bits; }

  bool MulBase(const u8* k, u32 kLength, u8* x, u8* y) const override {
    Limb scalar[N];
    ScalarFromBytes(scalar, k, kLength);
    Jacobian<N> r;
    MulBaseJ(r, scalar);
    SecureWipe(scalar, sizeof scalar);
    const bool ok = ToBytes(r, x, y);
    SecureWipe(&r, sizeof r);
    return ok;
  }

  bool Mul(const u8* px, const u8* py, const u8* k, u32 kLength, u8* x, u8* y) const override {
    Affine<N> point;
    PointFromBytes(point, px, py);
    Limb scalar[N];
    ScalarFromBytes(scalar, k, kLength);
    Jacobian<N> r;
    MulJ(r, point, scalar);
    SecureWipe(scalar, sizeof scalar);
    const bool ok = ToBytes(r, x, y);
    SecureWipe(&r, sizeof r);
    return ok;
  }

  bool IsOnCurve(const u8* x, const u8* y) const override {
    Limb px[N], py[N];
    if (!LoadBytes<N>(px, x, byteSize) || !LoadBytes<N>(py, y, byteSize)) return false;
    if (Compare<N>(px, fp.m) >= 0 || Compare<N>(py, fp.m) >= 0) return false;
    fp.ToMont(px, px);
    fp.ToMont(py, py);
    Limb lhs[N], rhs[N], t[N];
    fp.Sqr(lhs, py);
    fp.Sqr(t, px);
    fp.Add(t, t, ca);
    fp.Mul(rhs, t, px);  // x^3 + a x
    fp.Add(rhs, rhs, cb);
    return Compare<N>(lhs, rhs) == 0;
  }

  bool Sign(const u8* d, u32 dLength, const u8* k, u32 kLength, const u8* e, u32 eLength, u8* r,
            u8* s) const override {
    Limb kPlain[N];
    if (!LoadBytes<N>(kPlain, k, kLength) || IsZero<N>(kPlain) || Compare<N>(kPlain, fn.m) >= 0) {
      SecureWipe(kPlain, sizeof kPlain);
      return false;
    }
    Jacobian<N> point;
    MulBaseJ(point, kPlain);
    Limb xPlain[N], unused[N];
    const bool finite = ToAffinePlain(point, xPlain, unused);
    SecureWipe(&point, sizeof point);
    bool ok = false;
    Limb rm[N], km[N], dm[N], em[N], sm[N], rPlain[N], sPlain[N];
    if (finite) {
      // r = x mod n: x is below p, which may exceed n.
      u8 xBytes[8 * N];
      StoreBytes<N>(xBytes, 8 * N, xPlain);
      fn.FromBytes(rm, xBytes, 8 * N);
      fn.FromMont(rPlain, rm);
      fn.ToMont(km, kPlain);
      fn.Inv(km, km);
      fn.FromBytes(dm, d, dLength);
      fn.FromBytes(em, e, eLength);
      fn.Mul(sm, dm, rm);
      fn.Add(sm, sm, em);
      fn.Mul(sm, sm, km);
      fn.FromMont(sPlain, sm);
      ok = !IsZero<N>(rPlain) && !IsZero<N>(sPlain) && StoreBytes<N>(r, byteSize, rPlain) &&
           StoreBytes<N>(s, byteSize, sPlain);
    }
    SecureWipe(kPlain, sizeof kPlain);
    SecureWipe(km, sizeof km);
    SecureWipe(dm, sizeof dm);
    SecureWipe(sm, sizeof sm);
    return ok;
  }

  bool Verify(const u8* r, const u8* s, u32 length, const u8* e, u32 eLength, const u8* qx,
              const u8* qy) const override {
    Limb rPlain[N], sPlain[N];
    if (!LoadBytes<N>(rPlain, r, length) || !LoadBytes<N>(sPlain, s, length)) return false;
    if (IsZero<N>(rPlain) || IsZero<N>(sPlain) || Compare<N>(rPlain, fn.m) >= 0 ||
        Compare<N>(sPlain, fn.m) >= 0) {
      return false;
    }
    Limb w[N], em[N], u1[N], u2[N], rm[N];
    fn.ToMont(w, sPlain);
    fn.Inv(w, w);
    fn.FromBytes(em, e, eLength);
    fn.Mul(u1, em, w);
    fn.FromMont(u1, u1);
    fn.ToMont(rm, rPlain);
    fn.Mul(u2, rm, w);
    fn.FromMont(u2, u2);
    Affine<N> q;
    PointFromBytes(q, qx, qy);
    Jacobian<N> a, b, sum;
    MulBaseJ(a, u1);
    MulPublicJ(b, q, u2);
    AddFull(sum, a, b);
    if (IsZero<N>(sum.z)) return false;
    if (fn.bits < fp.bits) {  // p may exceed 2n: x mod n by the inversion
      Limb x[N], y[N];
      ToAffinePlain(sum, x, y);
      u8 xBytes[8 * N];
      StoreBytes<N>(xBytes, 8 * N, x);
      Limb xm[N];
      fn.FromBytes(xm, xBytes, 8 * N);
      fn.FromMont(x, xm);
      return Compare<N>(x, rPlain) == 0;
    }
    // x = X / Z^2 is below p < 2n, so x mod n = r when x is r or r + n:
    // compared as r Z^2 = X, which needs no inversion.
    Limb candidate[N], z2[N], t[N];
    std::memcpy(candidate, rPlain, sizeof candidate);
    fp.Sqr(z2, sum.z);
    for (int round = 0; round < 2; ++round) {
      if (Compare<N>(candidate, fp.m) >= 0) return false;
      fp.ToMont(t, candidate);
      fp.Mul(t, t, z2);
      if (Compare<N>(t, sum.x) == 0) return true;
      u8 carry = 0;
      for (u32 i = 0; i < N; ++i) carry = AddCarry(carry, candidate[i], fn.m[i], &candidate[i]);
      if (carry) return false;
    }
    return false;
  }

 private:
  Modulus<N, kP256Field> fp;
  Modulus<N> fn;
  Limb ca[N];  // a and b in Montgomery form
  Limb cb[N];
  bool aIsMinus3 = false;
  Affine<N> g;
  u32 byteSize = 0;
  u32 digits = 0;  // 4-bit digits of a scalar below n
  // j * 2^(w i) * G for j = 1..2^(w-1) in window i, for signed digits of
  // width w.
  u32 combWidth = 0;
  u32 combWindows = 0;
  bool avx2 = false;  // the comb scanned in 256-bit registers, chosen when built
  std::vector<Affine<N>> comb;

  static bool Narrow(Limb* out, const BnWord* in, u32 words) {
    std::memset(out, 0, N * sizeof(Limb));
    for (u32 i = 0; i < words; ++i) {
      if (i < N) {
        out[i] = in[i];
      } else if (in[i] != 0) {
        return false;
      }
    }
    return true;
  }

  void ScalarFromBytes(Limb* scalar, const u8* k, u32 length) const {
    Limb m[N];
    fn.FromBytes(m, k, length);
    fn.FromMont(scalar, m);
    SecureWipe(m, sizeof m);
  }

  void PointFromBytes(Affine<N>& point, const u8* x, const u8* y) const {
    fp.FromBytes(point.x, x, byteSize);
    fp.FromBytes(point.y, y, byteSize);
  }

  static u32 Digit(const Limb* scalar, u32 index) {
    return static_cast<u32>(scalar[index / 16] >> (4 * (index % 16))) & 15;
  }

  void SetInfinity(Jacobian<N>& r) const {
    std::memcpy(r.x, fp.one, sizeof r.x);
    std::memcpy(r.y, fp.one, sizeof r.y);
    std::memset(r.z, 0, sizeof r.z);
  }

  void Double(Jacobian<N>& r, const Jacobian<N>& p) const {
    Limb t1[N], t2[N], t3[N], t4[N], x3[N], y3[N], z3[N];
    if (aIsMinus3) {
      Limb delta[N], gamma[N], beta[N], alpha[N];
      fp.Sqr(delta, p.z);
      fp.Sqr(gamma, p.y);
      fp.Mul(beta, p.x, gamma);
      fp.Sub(t1, p.x, delta);
      fp.Add(t2, p.x, delta);
      fp.Mul(t1, t1, t2);
      fp.Add(alpha, t1, t1);
      fp.Add(alpha, alpha, t1);
      fp.Add(t3, beta, beta);  // 2 beta
      fp.Add(t3, t3, t3);      // 4 beta
      fp.Sqr(x3, alpha);
      fp.Sub(x3, x3, t3);
      fp.Sub(x3, x3, t3);
      fp.Mul(z3, p.y, p.z);  // (Y + Z)^2 - gamma - delta, with fewer additions
      fp.Add(z3, z3, z3);
      fp.Sub(t3, t3, x3);
      fp.Mul(y3, alpha, t3);
      fp.Sqr(t4, gamma);
      fp.Add(t4, t4, t4);
      fp.Add(t4, t4, t4);
      fp.Add(t4, t4, t4);
      fp.Sub(y3, y3, t4);
    } else {
      Limb xx[N], yy[N], yyyy[N], zz[N], s[N], m[N];
      fp.Sqr(xx, p.x);
      fp.Sqr(yy, p.y);
      fp.Sqr(yyyy, yy);
      fp.Sqr(zz, p.z);
      fp.Add(t1, p.x, yy);
      fp.Sqr(t1, t1);
      fp.Sub(t1, t1, xx);
      fp.Sub(t1, t1, yyyy);
      fp.Add(s, t1, t1);
      fp.Add(m, xx, xx);
      fp.Add(m, m, xx);
      fp.Sqr(t2, zz);
      fp.Mul(t2, t2, ca);
      fp.Add(m, m, t2);
      fp.Sqr(x3, m);
      fp.Sub(x3, x3, s);
      fp.Sub(x3, x3, s);
      fp.Sub(t3, s, x3);
      fp.Mul(y3, m, t3);
      fp.Add(t4, yyyy, yyyy);
      fp.Add(t4, t4, t4);
      fp.Add(t4, t4, t4);
      fp.Sub(y3, y3, t4);
      fp.Add(t1, p.y, p.z);
      fp.Sqr(z3, t1);
      fp.Sub(z3, z3, yy);
      fp.Sub(z3, z3, zz);
    }
    std::memcpy(r.x, x3, sizeof x3);
    std::memcpy(r.y, y3, sizeof y3);
    std::memcpy(r.z, z3, sizeof z3);
  }

  // The addition formula alone; hZero and rZero flag the cases it cannot
  // handle (equal points, and with rZero clear, opposite points, for which
  // it does give z = 0). Neither input may be infinity.
  void AddRaw(Jacobian<N>& r, const Jacobian<N>& p, const Jacobian<N>& q, Limb* hZero, Limb* rZero) const {
    Limb z1z1[N], z2z2[N], u1[N], u2[N], s1[N], s2[N], h[N], i[N], j[N], rr[N], v[N], t[N];
    Limb x3[N], y3[N], z3[N];
    fp.Sqr(z1z1, p.z);
    fp.Sqr(z2z2, q.z);
    fp.Mul(u1, p.x, z2z2);
    fp.Mul(u2, q.x, z1z1);
    fp.Mul(s1, p.y, q.z);
    fp.Mul(s1, s1, z2z2);
    fp.Mul(s2, q.y, p.z);
    fp.Mul(s2, s2, z1z1);
    fp.Sub(h, u2, u1);
    fp.Sub(rr, s2, s1);
    *hZero = IsZero<N>(h);
    *rZero = IsZero<N>(rr);
    fp.Add(rr, rr, rr);
    fp.Add(i, h, h);
    fp.Sqr(i, i);
    fp.Mul(j, h, i);
    fp.Mul(v, u1, i);
    fp.Sqr(x3, rr);
    fp.Sub(x3, x3, j);
    fp.Sub(x3, x3, v);
    fp.Sub(x3, x3, v);
    fp.Sub(t, v, x3);
    fp.Mul(y3, rr, t);
    fp.Mul(t, s1, j);
    fp.Add(t, t, t);
    fp.Sub(y3, y3, t);
    fp.Add(t, p.z, q.z);
    fp.Sqr(t, t);
    fp.Sub(t, t, z1z1);
    fp.Sub(t, t, z2z2);
    fp.Mul(z3, t, h);
    std::memcpy(r.x, x3, sizeof x3);
    std::memcpy(r.y, y3, sizeof y3);
    std::memcpy(r.z, z3, sizeof z3);
  }

  // Mixed addition with an affine q (z = 1); the same flags.
  void AddMixedRaw(Jacobian<N>& r, const Jacobian<N>& p, const Affine<N>& q, Limb* hZero, Limb* rZero) const {
    Limb z1z1[N], u2[N], s2[N], h[N], hh[N], i[N], j[N], rr[N], v[N], t[N], x3[N], y3[N], z3[N];
    fp.Sqr(z1z1, p.z);
    fp.Mul(u2, q.x, z1z1);
    fp.Mul(s2, q.y, p.z);
    fp.Mul(s2, s2, z1z1);
    fp.Sub(h, u2, p.x);
    fp.Sub(rr, s2, p.y);
    *hZero = IsZero<N>(h);
    *rZero = IsZero<N>(rr);
    fp.Add(rr, rr, rr);
    fp.Sqr(hh, h);
    fp.Add(i, hh, hh);
    fp.Add(i, i, i);
    fp.Mul(j, h, i);
    fp.Mul(v, p.x, i);
    fp.Sqr(x3, rr);
    fp.Sub(x3, x3, j);
    fp.Sub(x3, x3, v);
    fp.Sub(x3, x3, v);
    fp.Sub(t, v, x3);
    fp.Mul(y3, rr, t);
    fp.Mul(t, p.y, j);
    fp.Add(t, t, t);
    fp.Sub(y3, y3, t);
    fp.Add(t, p.z, h);
    fp.Sqr(t, t);
    fp.Sub(t, t, z1z1);
    fp.Sub(z3, t, hh);
    std::memcpy(r.x, x3, sizeof x3);
    std::memcpy(r.y, y3, sizeof y3);
    std::memcpy(r.z, z3, sizeof z3);
  }

  // p + q for any inputs. The equal-points case branches to a doubling; on
  // the private-scalar paths it cannot arise for scalars below n, so the
  // branch never depends on a secret there.
  void AddFull(Jacobian<N>& r, const Jacobian<N>& p, const Jacobian<N>& q) const {
    const Limb pInf = IsZero<N>(p.z);
    const Limb qInf = IsZero<N>(q.z);
    Jacobian<N> sum;
    Limb hZero, rZero;
    AddRaw(sum, p, q, &hZero, &rZero);
    if (hZero & rZero & (pInf ^ 1) & (qInf ^ 1)) Double(sum, p);
    Select<N>(sum.x, q.x, 0 - pInf);
    Select<N>(sum.y, q.y, 0 - pInf);
    Select<N>(sum.z, q.z, 0 - pInf);
    Select<N>(sum.x, p.x, 0 - qInf);
    Select<N>(sum.y, p.y, 0 - qInf);
    Select<N>(sum.z, p.z, 0 - qInf);
    r = sum;
  }

  // p + q for an affine q that is infinity when qInf is 1.
  void AddMixed(Jacobian<N>& r, const Jacobian<N>& p, const Affine<N>& q, Limb qInf) const {
    const Limb pInf = IsZero<N>(p.z);
    Jacobian<N> sum;
    Limb hZero, rZero;
    AddMixedRaw(sum, p, q, &hZero, &rZero);
    if (hZero & rZero & (pInf ^ 1) & (qInf ^ 1)) Double(sum, p);
    Select<N>(sum.x, q.x, 0 - pInf);
    Select<N>(sum.y, q.y, 0 - pInf);
    Select<N>(sum.z, fp.one, 0 - pInf);
    Select<N>(sum.x, p.x, 0 - qInf);
    Select<N>(sum.y, p.y, 0 - qInf);
    Select<N>(sum.z, p.z, 0 - qInf);
    r = sum;
  }

  // k * P by fixed 4-bit windows over a table of 0..15 times P, each entry
  // read by a full scan. k is below n.
  void MulJ(Jacobian<N>& r, const Affine<N>& point, const Limb* scalar) const {
    Jacobian<N> table[16];
    SetInfinity(table[0]);
    std::memcpy(table[1].x, point.x, sizeof point.x);
    std::memcpy(table[1].y, point.y, sizeof point.y);
    std::memcpy(table[1].z, fp.one, sizeof fp.one);
    Double(table[2], table[1]);
    for (u32 i = 3; i < 16; ++i) AddFull(table[i], table[i - 1], table[1]);
    Jacobian<N> acc;
    SetInfinity(acc);
    Jacobian<N> entry;
    for (u32 index = digits; index-- > 0;) {
      for (int s = 0; s < 4; ++s) Double(acc, acc);
      const u32 digit = Digit(scalar, index);
      std::memset(&entry, 0, sizeof entry);
      for (u32 j = 0; j < 16; ++j) {
        const Limb mask = 0 - EqualWord(j, digit);
        Select<N>(entry.x, table[j].x, mask);
        Select<N>(entry.y, table[j].y, mask);
        Select<N>(entry.z, table[j].z, mask);
      }
      AddFull(acc, acc, entry);
    }
    r = acc;
    SecureWipe(&entry, sizeof entry);
    SecureWipe(table, sizeof table);
    SecureWipe(&acc, sizeof acc);
  }

  // k * P for a public k below n: signed 5-bit windows (wNAF) over the odd
  // multiples P .. 15 P, with branches on the digits.
  void MulPublicJ(Jacobian<N>& r, const Affine<N>& point, const Limb* scalar) const {
    constexpr u32 kWidth = 5;
    constexpr u32 kDigits = 64 * N + 1;
    int digits[kDigits];
    Limb k[N + 1];
    std::memcpy(k, scalar, N * sizeof(Limb));
    k[N] = 0;
    u32 count = 0;
    while (!IsZero<N + 1>(k)) {
      int digit = 0;
      if (k[0] & 1) {
        digit = static_cast<int>(k[0] & ((1u << kWidth) - 1));
        if (digit >= 1 << (kWidth - 1)) digit -= 1 << kWidth;
        // k -= digit, which clears the low kWidth bits.
        const Limb low = static_cast<Limb>(static_cast<i64>(digit));
        u8 borrow = SubBorrow(0, k[0], low, &k[0]);
        const Limb extend = digit < 0 ? ~Limb{0} : 0;
        for (u32 i = 1; i <= N; ++i) borrow = SubBorrow(borrow, k[i], extend, &k[i]);
      }
      digits[count++] = digit;
      for (u32 i = 0; i < N; ++i) k[i] = (k[i] >> 1) | (k[i + 1] << 63);
      k[N] >>= 1;
    }
    Jacobian<N> table[1 << (kWidth - 2)];
    std::memcpy(table[0].x, point.x, sizeof point.x);
    std::memcpy(table[0].y, point.y, sizeof point.y);
    std::memcpy(table[0].z, fp.one, sizeof fp.one);
    Jacobian<N> twice;
    Double(twice, table[0]);
    for (u32 i = 1; i < (1u << (kWidth - 2)); ++i) AddFull(table[i], table[i - 1], twice);
    Jacobian<N> acc;
    SetInfinity(acc);
    Jacobian<N> entry;
    for (u32 i = count; i-- > 0;) {
      if (i + 1 < count) Double(acc, acc);
      const int digit = digits[i];
      if (digit == 0) continue;
      entry = table[(digit < 0 ? -digit : digit) / 2];
      if (digit < 0) {
        const Limb zero[N] = {};
        fp.Sub(entry.y, zero, entry.y);
      }
      AddFull(acc, acc, entry);
    }
    r = acc;
  }

  // Bits start .. start + count - 1 of a scalar (negative positions 0).
  static u32 Bits(const Limb* scalar, int start, u32 count) {
    u64 value = 0;
    for (u32 i = 0; i < count; ++i) {
      const int bit = start + static_cast<int>(i);
      if (bit < 0 || bit >= static_cast<int>(64 * N)) continue;
      value |= ((scalar[bit / 64] >> (bit % 64)) & 1) << i;
    }
    return static_cast<u32>(value);
  }

  // The signed digit of a window of w + 1 bits (the lowest is the top bit of
  // the window below): magnitude 0..2^(w-1) and a sign, without branches.
  static u32 Recode(u32 in, u32 width, Limb* negative) {
    const u32 sign = ~((in >> width) - 1);
    u32 digit = (1u << (width + 1)) - in - 1;
    digit = (digit & sign) | (in & ~sign);
    *negative = sign & 1;
    return (digit >> 1) + (digit & 1);
  }

  // k * G: one mixed addition per signed window, each entry read by a full
  // scan and negated without a branch; without a comb by MulJ.
  void MulBaseJ(Jacobian<N>& r, const Limb* scalar) const {
    if (comb.empty()) {
      MulJ(r, g, scalar);
      return;
    }
    const u32 entries = 1u << (combWidth - 1);
    Jacobian<N> acc;
    SetInfinity(acc);
    Affine<N> entry;
    Limb negY[N];
    for (u32 window = 0; window < combWindows; ++window) {
      const int start = static_cast<int>(combWidth * window) - 1;
      Limb negative = 0;
      const u32 digit = Recode(Bits(scalar, start, combWidth + 1), combWidth, &negative);
      const Affine<N>* row = &comb[static_cast<size_t>(entries) * window];
#if defined(__x86_64__)
      if (N == 4 && avx2) {
        static_assert(sizeof(Affine<N>) == 2 * N * sizeof(Limb), "points are packed");
        ScanAffine4(reinterpret_cast<Limb*>(&entry), reinterpret_cast<const Limb*>(row), entries, digit);
      } else
#endif
      {
        std::memset(&entry, 0, sizeof entry);
        for (u32 j = 1; j <= entries; ++j) {
          const Limb mask = 0 - EqualWord(j, digit);
          Select<N>(entry.x, row[j - 1].x, mask);
          Select<N>(entry.y, row[j - 1].y, mask);
        }
      }
      const Limb zero[N] = {};
      fp.Sub(negY, zero, entry.y);
      Select<N>(entry.y, negY, 0 - negative);
      AddMixed(acc, acc, entry, EqualWord(digit, 0));
    }
    r = acc;
    SecureWipe(&entry, sizeof entry);
    SecureWipe(negY, sizeof negY);
    SecureWipe(&acc, sizeof acc);
  }

  // Plain affine coordinates; false at infinity.
  bool ToAffinePlain(const Jacobian<N>& p, Limb* x, Limb* y) const {
    if (IsZero<N>(p.z)) {
      std::memset(x, 0, N * sizeof(Limb));
      std::memset(y, 0, N * sizeof(Limb));
      return false;
    }
    Limb zinv[N], zinv2[N], t[N];
    fp.Inv(zinv, p.z);
    fp.Sqr(zinv2, zinv);
    fp.Mul(t, p.x, zinv2);
    fp.FromMont(x, t);
    fp.Mul(zinv2, zinv2, zinv);
    fp.Mul(t, p.y, zinv2);
    fp.FromMont(y, t);
    return true;
  }

  bool ToBytes(const Jacobian<N>& p, u8* x, u8* y) const {
    Limb ax[N], ay[N];
    const bool finite = ToAffinePlain(p, ax, ay);
    StoreBytes<N>(x, byteSize, ax);
    StoreBytes<N>(y, byteSize, ay);
    return finite;
  }

  void BuildComb() {
    try {
      const u32 entries = 1u << (combWidth - 1);
      std::vector<Jacobian<N>> points(static_cast<size_t>(entries) * combWindows);
      Jacobian<N> base;
      std::memcpy(base.x, g.x, sizeof g.x);
      std::memcpy(base.y, g.y, sizeof g.y);
      std::memcpy(base.z, fp.one, sizeof fp.one);
      for (u32 window = 0; window < combWindows; ++window) {
        Jacobian<N>* row = &points[static_cast<size_t>(entries) * window];
        row[0] = base;
        Double(row[1], base);
        for (u32 j = 2; j < entries; ++j) AddFull(row[j], row[j - 1], base);
        for (u32 s = 0; s < combWidth; ++s) Double(base, base);
      }
      // One inversion for all: prefix products of the z values.
      std::vector<Limb> prefix(points.size() * N);
      Limb acc[N];
      std::memcpy(acc, fp.one, sizeof acc);
      for (size_t i = 0; i < points.size(); ++i) {
        if (IsZero<N>(points[i].z)) return;  // a multiple at infinity: no comb
        fp.Mul(acc, acc, points[i].z);
        std::memcpy(&prefix[i * N], acc, sizeof acc);
      }
      Limb inverse[N];
      fp.Inv(inverse, acc);
      std::vector<Affine<N>> table(points.size());
      for (size_t i = points.size(); i-- > 0;) {
        Limb zinv[N], zinv2[N];
        if (i > 0) {
          fp.Mul(zinv, inverse, &prefix[(i - 1) * N]);
        } else {
          std::memcpy(zinv, inverse, sizeof zinv);
        }
        fp.Mul(inverse, inverse, points[i].z);
        fp.Sqr(zinv2, zinv);
        fp.Mul(table[i].x, points[i].x, zinv2);
        fp.Mul(zinv2, zinv2, zinv);
        fp.Mul(table[i].y, points[i].y, zinv2);
      }
      comb = std::move(table);
    } catch (const std::bad_alloc&) {
      comb.clear();  // MulBase falls back to the window method
    }
  }
};

template <u32 N, bool kP256Field = false>
std::unique_ptr<EccArith> Make(const BnWord* p, const BnWord* a, const BnWord* b, const BnWord* gx,
                               const BnWord* gy, const BnWord* n, u32 words, u32 bytes, bool comb) {
  std::unique_ptr<Curve<N, kP256Field>> curve(new (std::nothrow) Curve<N, kP256Field>());
  if (!curve || !curve->Init(p, a, b, gx, gy, n, words, bytes, comb)) return nullptr;
  return curve;
}

bool IsP256Prime(const BnWord* p, u32 words) {
  static constexpr BnWord kPrime[4] = {0xFFFFFFFFFFFFFFFFull, 0x00000000FFFFFFFFull, 0,
                                       0xFFFFFFFF00000001ull};
  for (u32 i = 0; i < words; ++i) {
    if (p[i] != (i < 4 ? kPrime[i] : 0)) return false;
  }
  return words >= 4;
}

u32 SignificantWords(const BnWord* a, u32 words) {
  u32 n = words;
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

}  // namespace

std::unique_ptr<EccArith> EccArith::Create(const BnWord* p, const BnWord* a, const BnWord* b,
                                           const BnWord* gx, const BnWord* gy, const BnWord* n, u32 words,
                                           u32 bytes, bool comb) {
  if (!p || !a || !b || !gx || !gy || !n || bytes == 0 || bytes > 8 * kMaxLimbs) return nullptr;
  u32 need = SignificantWords(p, words);
  const u32 orderWords = SignificantWords(n, words);
  if (orderWords > need) need = orderWords;
  // A few widths serve every size: a wider limb count only costs time.
  if (need <= 1) return Make<1>(p, a, b, gx, gy, n, words, bytes, comb);
  if (need <= 3) return Make<3>(p, a, b, gx, gy, n, words, bytes, comb);
  if (need == 4 && IsP256Prime(p, words)) return Make<4, true>(p, a, b, gx, gy, n, words, bytes, comb);
  if (need == 4) return Make<4>(p, a, b, gx, gy, n, words, bytes, comb);
  if (need <= 6) return Make<6>(p, a, b, gx, gy, n, words, bytes, comb);
  if (need <= kMaxLimbs) return Make<9>(p, a, b, gx, gy, n, words, bytes, comb);
  return nullptr;
}
