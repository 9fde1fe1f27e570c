#include "crypto/BigInt.h"

#include <atomic>
#include <utility>

#include "core/Memory.h"
#include "crypto/CpuFeatures.h"
#include "crypto/Random.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define VEMOX_BN_IFMA 1
#endif

namespace {

using u128 = unsigned __int128;

// A stack work area that is wiped when it goes out of scope, so that no
// intermediate value of a private operation survives the call. Only the
// words in use are cleared and wiped: the arithmetic of small numbers should
// not pay for the full capacity.
template <u32 N>
struct Work {
  BnWord w[N];
  u32 used;
  explicit Work(u32 words = N) : used(words < N ? words : N) {
    for (u32 i = 0; i < used; ++i) w[i] = 0;
  }
  ~Work() { SecureWipe(w, used * static_cast<u32>(sizeof(BnWord))); }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  operator BnWord*() { return w; }
};

u32 LeadingZeros(BnWord x) { return x == 0 ? 64 : static_cast<u32>(__builtin_clzll(x)); }

// Primes used for trial division. A composite with no factor in this table
// is at least the square of the next prime, 2017.
constexpr u16 kSmallPrimes[] = {
    3,    5,    7,    11,   13,   17,   19,   23,   29,   31,   37,   41,   43,   47,   53,   59,   61,
    67,   71,   73,   79,   83,   89,   97,   101,  103,  107,  109,  113,  127,  131,  137,  139,  149,
    151,  157,  163,  167,  173,  179,  181,  191,  193,  197,  199,  211,  223,  227,  229,  233,  239,
    241,  251,  257,  263,  269,  271,  277,  281,  283,  293,  307,  311,  313,  317,  331,  337,  347,
    349,  353,  359,  367,  373,  379,  383,  389,  397,  401,  409,  419,  421,  431,  433,  439,  443,
    449,  457,  461,  463,  467,  479,  487,  491,  499,  503,  509,  521,  523,  541,  547,  557,  563,
    569,  571,  577,  587,  593,  599,  601,  607,  613,  617,  619,  631,  641,  643,  647,  653,  659,
    661,  673,  677,  683,  691,  701,  709,  719,  727,  733,  739,  743,  751,  757,  761,  769,  773,
    787,  797,  809,  811,  821,  823,  827,  829,  839,  853,  857,  859,  863,  877,  881,  883,  887,
    907,  911,  919,  929,  937,  941,  947,  953,  967,  971,  977,  983,  991,  997,  1009, 1013, 1019,
    1021, 1031, 1033, 1039, 1049, 1051, 1061, 1063, 1069, 1087, 1091, 1093, 1097, 1103, 1109, 1117, 1123,
    1129, 1151, 1153, 1163, 1171, 1181, 1187, 1193, 1201, 1213, 1217, 1223, 1229, 1231, 1237, 1249, 1259,
    1277, 1279, 1283, 1289, 1291, 1297, 1301, 1303, 1307, 1319, 1321, 1327, 1361, 1367, 1373, 1381, 1399,
    1409, 1423, 1427, 1429, 1433, 1439, 1447, 1451, 1453, 1459, 1471, 1481, 1483, 1487, 1489, 1493, 1499,
    1511, 1523, 1531, 1543, 1549, 1553, 1559, 1567, 1571, 1579, 1583, 1597, 1601, 1607, 1609, 1613, 1619,
    1621, 1627, 1637, 1657, 1663, 1667, 1669, 1693, 1697, 1699, 1709, 1721, 1723, 1733, 1741, 1747, 1753,
    1759, 1777, 1783, 1787, 1789, 1801, 1811, 1823, 1831, 1847, 1861, 1867, 1871, 1873, 1877, 1879, 1889,
    1901, 1907, 1913, 1931, 1933, 1949, 1951, 1973, 1979, 1987, 1993, 1997, 1999, 2003, 2011};
constexpr u64 kTrialBound = 2017ull * 2017ull;

BnWord ModSmall(const BnWord* a, u32 n, BnWord divisor) {
  u128 r = 0;
  for (u32 i = n; i-- > 0;) {
    r = ((r << 64) | a[i]) % divisor;
  }
  return static_cast<BnWord>(r);
}

// ---------------------------------------------------------------------------
// Montgomery arithmetic modulo an odd m of n words (R = 2^(64 n)).

struct Mont;
using MontFunction = void (*)(BnWord*, const BnWord*, const BnWord*, const Mont&);

struct Mont {
  const BnWord* m;
  u32 n;
  BnWord inv;  // -m^-1 mod 2^64
  BnWord* t;   // 2n + 1 words of scratch, wiped by the owner
  MontFunction mul;
  MontFunction sqr;
};

BnWord NegInverse(BnWord m0) {
  BnWord x = m0;  // correct to 3 bits for odd m0; each step doubles that
  for (int i = 0; i < 5; ++i) {
    x *= 2 - m0 * x;
  }
  return ~x + 1;
}

// t (2n + 1 words, the top word at most 1 before the call) is reduced to
// r = t / R mod m, fully below m. t is consumed.
void MontReduce(BnWord* r, BnWord* t, const Mont& mt) {
  const u32 n = mt.n;
  const BnWord* m = mt.m;
  BnWord top = 0;
  for (u32 i = 0; i < n; ++i) {
    const BnWord q = t[i] * mt.inv;
    BnWord carry = 0;
    for (u32 j = 0; j < n; ++j) {
      const u128 p = static_cast<u128>(q) * m[j] + t[i + j] + carry;
      t[i + j] = static_cast<BnWord>(p);
      carry = static_cast<BnWord>(p >> 64);
    }
    const u128 s = static_cast<u128>(t[i + n]) + carry + top;
    t[i + n] = static_cast<BnWord>(s);
    top = static_cast<BnWord>(s >> 64);
  }
  BnWord* hi = t + n;
  // hi + top * R is below 2m: one subtraction at most.
  BnWord borrow = 0;
  for (u32 j = 0; j < n; ++j) {
    const u128 d = static_cast<u128>(hi[j]) - m[j] - borrow;
    r[j] = static_cast<BnWord>(d);
    borrow = static_cast<BnWord>(d >> 64) & 1;
  }
  if (borrow > top) {  // hi < m: keep hi
    for (u32 j = 0; j < n; ++j) r[j] = hi[j];
  }
}

// Product-scanning Montgomery multiplication: each column of a * b and of
// q * m is summed into a three-word accumulator, so the inner loop only
// multiplies and adds in registers. kN fixes the size at compile time for
// the common sizes, 0 takes it from mt.n.
// Inlined even in unoptimised builds, where the sanitizer runs would
// otherwise spend most of their time in calls to it.
struct Accumulator {
  u128 low = 0;  // words 0 and 1
  BnWord high = 0;

  [[gnu::always_inline]] void Add(BnWord x, BnWord y) {
    const u128 p = static_cast<u128>(x) * y;
    low += p;
    high += low < p;
  }
  [[gnu::always_inline]] void AddAll(const Accumulator& other) {
    low += other.low;
    high += (low < other.low) + other.high;
  }
  [[gnu::always_inline]] void AddTwice(const Accumulator& other) {
    // low/high += 2 * other, other below 2^191
    const u128 doubled = other.low << 1;
    const BnWord spill = static_cast<BnWord>(other.low >> 127);
    low += doubled;
    high += (low < doubled) + (other.high << 1) + spill;
  }
  [[gnu::always_inline]] BnWord Shift() {
    const BnWord out = static_cast<BnWord>(low);
    low = (low >> 64) | (static_cast<u128>(high) << 64);
    high = 0;
    return out;
  }
};

// r = t mod m for t (n words and a top word) below 2m.
void FinalSubtract(BnWord* r, const BnWord* t, BnWord top, const BnWord* m, u32 n) {
  BnWord borrow = 0;
#if VEMOX_BN_IFMA
  // One borrow chain on the flag; the product itself runs this for every
  // multiplication and square.
  unsigned char flag = 0;
  for (u32 j = 0; j < n; ++j) {
    unsigned long long d;
    flag = _subborrow_u64(flag, t[j], m[j], &d);
    r[j] = d;
  }
  borrow = flag;
#else
  for (u32 j = 0; j < n; ++j) {
    const u128 d = static_cast<u128>(t[j]) - m[j] - borrow;
    r[j] = static_cast<BnWord>(d);
    borrow = static_cast<BnWord>(d >> 64) & 1;
  }
#endif
  // t < m: keep t. Chosen by mask, not by branch: the products carry
  // private exponents' work, and the extra subtraction must not show.
  const BnWord keep = static_cast<BnWord>(0) - static_cast<BnWord>(borrow > top);
  for (u32 j = 0; j < n; ++j) r[j] = (t[j] & keep) | (r[j] & ~keep);
}

template <u32 kN, bool kSquare>
void MontProduct(BnWord* r, const BnWord* a, const BnWord* b, const Mont& mt) {
  const u32 n = kN != 0 ? kN : mt.n;
  const BnWord* m = mt.m;
  BnWord* q = mt.t;     // n words
  BnWord* out = q + n;  // n words
  // Two accumulators per column, a * b and q * m, so that their carry
  // chains run side by side.
  Accumulator acc;
  for (u32 i = 0; i < n; ++i) {
    Accumulator reduction;
    if constexpr (kSquare) {
      Accumulator cross;
      for (u32 j = 0; j < (i + 1) / 2; ++j) {
        cross.Add(a[j], a[i - j]);
        reduction.Add(q[j], m[i - j]);
      }
      for (u32 j = (i + 1) / 2; j < i; ++j) reduction.Add(q[j], m[i - j]);
      acc.AddTwice(cross);
      if (i % 2 == 0) acc.Add(a[i / 2], a[i / 2]);
    } else {
      for (u32 j = 0; j < i; ++j) {
        acc.Add(a[j], b[i - j]);
        reduction.Add(q[j], m[i - j]);
      }
      acc.Add(a[i], b[0]);
    }
    acc.AddAll(reduction);
    q[i] = static_cast<BnWord>(acc.low) * mt.inv;
    acc.Add(q[i], m[0]);
    acc.Shift();  // the low word is zero now
  }
  for (u32 i = n; i < 2 * n - 1; ++i) {
    Accumulator reduction;
    const u32 from = i - n + 1;
    if constexpr (kSquare) {
      Accumulator cross;
      const u32 half = (i + 1) / 2;
      for (u32 j = from; j < half; ++j) {
        cross.Add(a[j], a[i - j]);
        reduction.Add(q[j], m[i - j]);
      }
      for (u32 j = half; j < n; ++j) reduction.Add(q[j], m[i - j]);
      acc.AddTwice(cross);
      if (i % 2 == 0) acc.Add(a[i / 2], a[i / 2]);
    } else {
      for (u32 j = from; j < n; ++j) {
        acc.Add(a[j], b[i - j]);
        reduction.Add(q[j], m[i - j]);
      }
    }
    acc.AddAll(reduction);
    out[i - n] = acc.Shift();
  }
  out[n - 1] = acc.Shift();
  const BnWord top = acc.Shift();
  FinalSubtract(r, out, top, m, n);
}

#if VEMOX_BN_IFMA

// The same product with the flagless multiply and two carry chains (CF for
// the low words, OF for the high words of the products) in one pass per
// row: operand scanning, the sum of n + 2 words in memory. Sizes a multiple
// of four words; the loops keep the flags alive by counting with lea and
// jrcxz.

#define VEMOX_ADX_STEP(offset, store, high, previous) \
  "mulx " #offset "(%[y]), %[lo], %[" #high           \
  "]\n\t"                                             \
  "adcx " #offset                                     \
  "(%[t]), %[lo]\n\t"                                 \
  "adox %[" #previous                                 \
  "], %[lo]\n\t"                                      \
  "movq %[lo], " #store "(%[t])\n\t"

// t[0 .. n + 1] += x * y[0 .. n - 1].
__attribute__((target("bmi2,adx"))) inline void MulAddRowAdx(BnWord* t, const BnWord* y, BnWord x, u32 n) {
  BnWord lo, h0, h1, zero;
  u64 count = n;
  __asm__ volatile(
      "xorl %k[h1], %k[h1]\n\t"
      "xorl %k[zero], %k[zero]\n\t"
      "1:\n\t"
      VEMOX_ADX_STEP(0, 0, h0, h1)
      VEMOX_ADX_STEP(8, 8, h1, h0)
      VEMOX_ADX_STEP(16, 16, h0, h1)
      VEMOX_ADX_STEP(24, 24, h1, h0)
      "leaq 32(%[y]), %[y]\n\t"
      "leaq 32(%[t]), %[t]\n\t"
      "leaq -4(%[count]), %[count]\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "movq (%[t]), %[lo]\n\t"
      "adcx %[zero], %[lo]\n\t"
      "adox %[h1], %[lo]\n\t"
      "movq %[lo], (%[t])\n\t"
      "movq 8(%[t]), %[lo]\n\t"
      "adcx %[zero], %[lo]\n\t"
      "adox %[zero], %[lo]\n\t"
      "movq %[lo], 8(%[t])\n\t"
      : [t] "+r"(t), [y] "+r"(y), [count] "+c"(count), [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1),
        [zero] "=&r"(zero)
      : "d"(x)
      : "cc", "memory");
}

// t = (t + q * m) / 2^64 for the q that makes the low word vanish: the
// words are stored one place down, t[-1] takes the zero word.
__attribute__((target("bmi2,adx"))) inline void ReduceRowAdx(BnWord* t, const BnWord* y, BnWord q, u32 n) {
  BnWord lo, h0, h1, zero;
  u64 count = n;
  __asm__ volatile(
      "xorl %k[h1], %k[h1]\n\t"
      "xorl %k[zero], %k[zero]\n\t"
      "1:\n\t"
      VEMOX_ADX_STEP(0, -8, h0, h1)
      VEMOX_ADX_STEP(8, 0, h1, h0)
      VEMOX_ADX_STEP(16, 8, h0, h1)
      VEMOX_ADX_STEP(24, 16, h1, h0)
      "leaq 32(%[y]), %[y]\n\t"
      "leaq 32(%[t]), %[t]\n\t"
      "leaq -4(%[count]), %[count]\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "movq (%[t]), %[lo]\n\t"
      "adcx %[zero], %[lo]\n\t"
      "adox %[h1], %[lo]\n\t"
      "movq %[lo], -8(%[t])\n\t"
      "movq 8(%[t]), %[lo]\n\t"
      "adcx %[zero], %[lo]\n\t"
      "adox %[zero], %[lo]\n\t"
      "movq %[lo], (%[t])\n\t"
      "movq %[zero], 8(%[t])\n\t"
      : [t] "+r"(t), [y] "+r"(y), [count] "+c"(count), [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1),
        [zero] "=&r"(zero)
      : "d"(q)
      : "cc", "memory");
}

// t[0 .. n - 1] += q * y in place, for the q that makes t[0] vanish; t[n]
// takes the high word, the carry in from the row below and the chains'
// carries, and the carry out (at most 2) is returned for the row above. The
// first block is apart from the loop so that *next gets the final t[1], the
// next row's low word, without waiting on memory.
__attribute__((target("bmi2,adx"))) inline BnWord ReduceInPlaceRowAdx(BnWord* t, const BnWord* y, BnWord q,
                                                                      u32 n, BnWord carry, BnWord* next) {
  BnWord lo, h0, h1, zero, out, second;
  u64 count = n - 4;
  __asm__ volatile(
      "xorl %k[h1], %k[h1]\n\t"
      "xorl %k[zero], %k[zero]\n\t"
      VEMOX_ADX_STEP(0, 0, h0, h1)
      VEMOX_ADX_STEP(8, 8, h1, h0)
      "movq %[lo], %[second]\n\t"
      VEMOX_ADX_STEP(16, 16, h0, h1)
      VEMOX_ADX_STEP(24, 24, h1, h0)
      "leaq 32(%[y]), %[y]\n\t"
      "leaq 32(%[t]), %[t]\n\t"
      "jrcxz 2f\n\t"
      "1:\n\t"
      VEMOX_ADX_STEP(0, 0, h0, h1)
      VEMOX_ADX_STEP(8, 8, h1, h0)
      VEMOX_ADX_STEP(16, 16, h0, h1)
      VEMOX_ADX_STEP(24, 24, h1, h0)
      "leaq 32(%[y]), %[y]\n\t"
      "leaq 32(%[t]), %[t]\n\t"
      "leaq -4(%[count]), %[count]\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "movq (%[t]), %[lo]\n\t"
      "adcx %[zero], %[lo]\n\t"
      "adox %[h1], %[lo]\n\t"
      "movl $0, %k[out]\n\t"
      "adcx %[zero], %[out]\n\t"
      "adox %[zero], %[out]\n\t"
      "addq %[carry], %[lo]\n\t"
      "adcq $0, %[out]\n\t"
      "movq %[lo], (%[t])\n\t"
      : [t] "+r"(t), [y] "+r"(y), [count] "+c"(count), [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1),
        [zero] "=&r"(zero), [out] "=&r"(out), [second] "=&r"(second)
      : "d"(q), [carry] "r"(carry)
      : "cc", "memory");
  *next = second;
  return out;
}

#undef VEMOX_ADX_STEP

// The square: the cross products once by rows over a copy of a whose words
// at and below the row are zero (so that every row is a whole number of
// four-word blocks), doubled, the diagonal added, then reduced in place.
__attribute__((target("bmi2,adx"))) void MontSquareAdx(BnWord* r, const BnWord* a, const BnWord*,
                                                       const Mont& mt) {
  const u32 n = mt.n;
  BnWord* s = mt.t;  // 2n + 1 words
  BnWord upper[kBnMaxWords];
  for (u32 j = 0; j < n; ++j) upper[j] = a[j];
  for (u32 j = 0; j < 2 * n + 1; ++j) s[j] = 0;
  for (u32 i = 0; i + 1 < n; ++i) {
    upper[i] = 0;
    const u32 from = (i + 1) & ~3u;
    MulAddRowAdx(s + i + from, upper + from, a[i], n - from);
  }
  // Doubled, then the diagonal added, each as one carry chain on the flag
  // (the square fits in 2n words, so neither chain carries out).
  unsigned char doubling = 0, diagonal = 0;
  for (u32 i = 0; i < n; ++i) {
    unsigned long long w0, w1;
    doubling = _addcarry_u64(doubling, s[2 * i], s[2 * i], &w0);
    doubling = _addcarry_u64(doubling, s[2 * i + 1], s[2 * i + 1], &w1);
    const u128 square = static_cast<u128>(a[i]) * a[i];
    diagonal = _addcarry_u64(diagonal, w0, static_cast<BnWord>(square), &w0);
    diagonal = _addcarry_u64(diagonal, w1, static_cast<BnWord>(square >> 64), &w1);
    s[2 * i] = w0;
    s[2 * i + 1] = w1;
  }
  BnWord top = 0;
  BnWord low = s[0];
  for (u32 i = 0; i < n; ++i) top = ReduceInPlaceRowAdx(s + i, mt.m, low * mt.inv, n, top, &low);
  SecureWipe(upper, n * static_cast<u32>(sizeof(BnWord)));
  FinalSubtract(r, s + n, top, mt.m, n);
}

// Montgomery's product row by row (CIOS); the sum stays below 2m.
__attribute__((target("bmi2,adx"))) void MontProductAdx(BnWord* r, const BnWord* a, const BnWord* b,
                                                        const Mont& mt) {
  const u32 n = mt.n;
  BnWord* t = mt.t + 1;  // n + 2 words, with one below for the reduction
  for (u32 j = 0; j < n + 2; ++j) t[j] = 0;
  for (u32 i = 0; i < n; ++i) {
    MulAddRowAdx(t, b, a[i], n);
    ReduceRowAdx(t, mt.m, t[0] * mt.inv, n);
  }
  FinalSubtract(r, t, t[n], mt.m, n);
}

#endif

template <bool kSquare>
MontFunction MontFor(u32 n) {
#if VEMOX_BN_IFMA
  if (n % 4 == 0 && CpuHasMulx()) return kSquare ? MontSquareAdx : MontProductAdx;
#endif
  switch (n) {
    case 4:
      return MontProduct<4, kSquare>;
    case 6:
      return MontProduct<6, kSquare>;
    case 8:
      return MontProduct<8, kSquare>;
    case 16:
      return MontProduct<16, kSquare>;
    case 24:
      return MontProduct<24, kSquare>;
    case 32:
      return MontProduct<32, kSquare>;
    default:
      return MontProduct<0, kSquare>;
  }
}

void MontMul(BnWord* r, const BnWord* a, const BnWord* b, const Mont& mt) { mt.mul(r, a, b, mt); }

void MontSqr(BnWord* r, const BnWord* a, const Mont& mt) { mt.sqr(r, a, a, mt); }

// Words (or 52-bit limbs) of the numbers an exponentiation works on.
constexpr u32 kMaxExpWords = 80;

// The window width that minimises the multiplications for an exponent size.
u32 WindowBits(u32 exponentBits) {
  if (exponentBits > 671) return 6;
  if (exponentBits > 239) return 5;
  if (exponentBits > 79) return 4;
  if (exponentBits > 23) return 3;
  return 1;
}

bool ExponentBit(const BnWord* c, u32 bit) { return (c[bit / 64] >> (bit % 64)) & 1; }

// Left-to-right sliding-window exponentiation over a multiply and a square
// operation: acc = base^c, starting from one. Table entries hold the odd
// powers base^1, base^3, ... .
template <typename Mul, typename Sqr>
void SlidingWindowExp(BnWord* acc, const BnWord* base, const BnWord* one, const BnWord* c, u32 m, u32 n,
                      Mul mul, Sqr sqr) {
  const u32 bits = BnBits(c, m);
  BnAssign(acc, one, n);
  if (bits == 0) return;
  const u32 w = WindowBits(bits);
  const u32 entries = 1u << (w - 1);
  Work<32 * kMaxExpWords> table(entries * n);
  Work<kMaxExpWords> square(n);
  BnAssign(table, base, n);
  if (entries > 1) {
    sqr(square, base);
    for (u32 i = 1; i < entries; ++i) mul(table + i * n, table + (i - 1) * n, square);
  }
  bool started = false;
  i64 i = static_cast<i64>(bits) - 1;
  while (i >= 0) {
    if (!ExponentBit(c, static_cast<u32>(i))) {
      if (started) sqr(acc, acc);
      --i;
      continue;
    }
    // The longest window of at most w bits that ends in a one bit.
    i64 low = i - static_cast<i64>(w) + 1;
    if (low < 0) low = 0;
    while (!ExponentBit(c, static_cast<u32>(low))) ++low;
    u32 value = 0;
    for (i64 k = i; k >= low; --k) value = (value << 1) | (ExponentBit(c, static_cast<u32>(k)) ? 1 : 0);
    if (started) {
      for (i64 k = i; k >= low; --k) sqr(acc, acc);
      mul(acc, acc, table + (value >> 1) * n);
    } else {
      BnAssign(acc, table + (value >> 1) * n, n);
      started = true;
    }
    i = low - 1;
  }
}

// acc = base^c in Montgomery form, base in Montgomery form.
void MontExp(BnWord* acc, const BnWord* base, const BnWord* oneM, const BnWord* c, u32 m, const Mont& mt) {
  SlidingWindowExp(
      acc, base, oneM, c, m, mt.n, [&](BnWord* r, const BnWord* x, const BnWord* y) { MontMul(r, x, y, mt); },
      [&](BnWord* r, const BnWord* x) { MontSqr(r, x, mt); });
}

// The Montgomery context and the forms of one and R^2 for an odd modulus.
struct MontSetup {
  Work<kBnMaxProductWords> scratch;
  Work<kBnMaxWords> oneM;
  Work<kBnMaxWords> r2;
  Mont mt;

  MontSetup(const BnWord* m, u32 n)
      : scratch(2 * n + 1), oneM(n), r2(n), mt{m,
                                               n,
                                               NegInverse(m[0]),
                                               scratch,
                                               MontFor<false>(n),
                                               MontFor<true>(n)} {
    BnAssign2Exp(scratch, 64 * n, n + 1);
    BnMod(oneM, scratch, n + 1, m, n);
    BnAssign2Exp(scratch, 128 * n, 2 * n + 1);
    BnMod(r2, scratch, 2 * n + 1, m, n);
  }
  void ToMont(BnWord* r, const BnWord* x) { MontMul(r, x, r2, mt); }
  void FromMont(BnWord* r, const BnWord* x) {
    BnAssignZero(scratch, 2 * mt.n + 1);
    BnAssign(scratch, x, mt.n);
    MontReduce(r, scratch, mt);
  }
};

// ---------------------------------------------------------------------------
// Montgomery exponentiation on the AVX-512 IFMA unit: numbers as 52-bit limbs
// in 64-bit lanes, eight to a register, multiplied with the 52-bit
// multiply-add instructions. The result is the same number the word code
// computes; only the route differs.

std::atomic<bool> g_vectorEnabled{true};

#if VEMOX_BN_IFMA

// GCC 12's intrinsic headers pass undefined registers as unused operands,
// which its own flow analysis then reports.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

constexpr u32 kLimbBits = 52;
constexpr u64 kLimbMask = (u64{1} << kLimbBits) - 1;
constexpr u32 kMaxRegisters = 10;  // moduli up to 4096 bits
constexpr u32 kMaxLimbs = 8 * kMaxRegisters;
static_assert(kMaxLimbs <= kMaxExpWords, "the window table holds numbers of that many limbs");

bool IfmaPresent() {
  static const bool present = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
  return present;
}

// Limbs of a number of n words; limbs beyond the number are zero.
void ToLimbs(u64* limbs, u32 count, const BnWord* w, u32 n) {
  for (u32 i = 0; i < count; ++i) {
    const u32 bit = i * kLimbBits;
    const u32 word = bit / 64;
    const u32 offset = bit % 64;
    u64 v = word < n ? w[word] >> offset : 0;
    if (offset > 64 - kLimbBits && word + 1 < n) v |= w[word + 1] << (64 - offset);
    limbs[i] = v & kLimbMask;
  }
}

// The number of normalised limbs back in n words (it must fit).
void FromLimbs(BnWord* w, u32 n, const u64* limbs, u32 count) {
  BnAssignZero(w, n);
  for (u32 i = 0; i < count; ++i) {
    const u32 bit = i * kLimbBits;
    const u32 word = bit / 64;
    const u32 offset = bit % 64;
    if (word < n) w[word] |= limbs[i] << offset;
    if (offset > 64 - kLimbBits && word + 1 < n) w[word + 1] |= limbs[i] >> (64 - offset);
  }
}

struct IfmaMont {
  const u64* m;  // modulus limbs, zero-padded to 8 * K
  u64 k0;        // -m^-1 mod 2^52
  u32 limbs;     // L: R = 2^(52 L) and 4m < R
  u64* sum;      // 8 * K lanes of scratch, wiped by the owner
};

#define VEMOX_TARGET_IFMA __attribute__((target("avx512f,avx512ifma"), always_inline)) inline

// The steps over a number's registers, each a fold over the register
// indexes that is written out at any optimisation level: a loop over them
// that the compiler leaves rolled (g++ -O2) keeps the registers in memory.
template <size_t... I>
VEMOX_TARGET_IFMA void IfmaLoad(__m512i* v, const u64* p, __mmask8 tail, std::index_sequence<I...>) {
  constexpr size_t kLast = sizeof...(I) - 1;
  ((v[I] = _mm512_maskz_loadu_epi64(I < kLast ? static_cast<__mmask8>(0xFF) : tail, p + 8 * I)), ...);
}

template <size_t... I>
VEMOX_TARGET_IFMA void IfmaZero(__m512i* v, std::index_sequence<I...>) {
  ((v[I] = _mm512_setzero_si512()), ...);
}

template <size_t... I>
VEMOX_TARGET_IFMA void IfmaMaddLo(__m512i* v, __m512i a, const __m512i* b, std::index_sequence<I...>) {
  ((v[I] = _mm512_madd52lo_epu64(v[I], a, b[I])), ...);
}

template <size_t... I>
VEMOX_TARGET_IFMA void IfmaMaddHi(__m512i* v, __m512i a, const __m512i* b, std::index_sequence<I...>) {
  ((v[I] = _mm512_madd52hi_epu64(v[I], a, b[I])), ...);
}

// One limb down: each register takes the lowest limb of the next, the last
// a zero. In rising order, so each reads its neighbour before it moves.
template <size_t... I>
VEMOX_TARGET_IFMA void IfmaShiftDown(__m512i* v, __m512i zero, std::index_sequence<I...>) {
  constexpr size_t kCount = sizeof...(I);
  ((v[I] = _mm512_alignr_epi64(I + 1 < kCount ? v[(I + 1) % kCount] : zero, v[I], 1)), ...);
}

template <size_t... I>
VEMOX_TARGET_IFMA void IfmaStoreSum(u64* p, const __m512i* x, const __m512i* y, std::index_sequence<I...>) {
  (_mm512_storeu_si512(p + 8 * I, _mm512_add_epi64(x[I], y[I])), ...);
}

// r = a * b / R mod m, below 2m for a and b below 2m, normalised to 52-bit
// limbs. The products of a with b and of q with m gather in two register
// sets, so that the quotient digit waits on one chain only; both sets move
// down one limb per step.
template <u32 K>
__attribute__((target("avx512f,avx512ifma"))) void IfmaMul(u64* r, const u64* a, const u64* b,
                                                           const IfmaMont& mt) {
  using Registers = std::make_index_sequence<K>;
  const u32 count = mt.limbs;
  const __mmask8 tail = static_cast<__mmask8>((1u << (count - 8 * (K - 1))) - 1);
  __m512i bv[K], mv[K], x[K], y[K];
  IfmaLoad(bv, b, tail, Registers{});
  IfmaLoad(mv, mt.m, tail, Registers{});
  IfmaZero(x, Registers{});
  IfmaZero(y, Registers{});
  const __m512i zero = _mm512_setzero_si512();
  const u64 m0 = mt.m[0];
  const u64 m1 = mt.m[1];
  u64 pending = 0;
  // Limb 0 of the q * m set, followed in a scalar register: the next
  // quotient digit then waits on scalar products, not on the vector unit.
  u64 y0 = 0;
  // The same for the a * b set, limb 0 before this step's products.
  u64 x0 = 0;
  const u64 b0 = b[0];
  const u64 b1 = b[1];
  for (u32 i = 0; i < count; ++i) {
    const u64 ai = a[i];
    const __m512i av = _mm512_set1_epi64(static_cast<long long>(ai));
    const u64 x1 = static_cast<u64>(_mm_extract_epi64(_mm512_castsi512_si128(x[0]), 1));
    const u64 y1 = static_cast<u64>(_mm_extract_epi64(_mm512_castsi512_si128(y[0]), 1));
    IfmaMaddLo(x, av, bv, Registers{});
    const u128 ab0 = static_cast<u128>(ai) * b0;
    const u64 t0 = x0 + (static_cast<u64>(ab0) & kLimbMask) + y0 + pending;
    x0 = x1 + ((ai * b1) & kLimbMask) + static_cast<u64>(ab0 >> kLimbBits);
    const u64 q = (t0 * mt.k0) & kLimbMask;
    const __m512i qv = _mm512_set1_epi64(static_cast<long long>(q));
    IfmaMaddLo(y, qv, mv, Registers{});
    // Limb 0 of the total is now a multiple of 2^52: its upper part moves on.
    const u128 qm0 = static_cast<u128>(q) * m0;
    pending = (t0 + (static_cast<u64>(qm0) & kLimbMask)) >> kLimbBits;
    y0 = y1 + ((q * m1) & kLimbMask) + static_cast<u64>(qm0 >> kLimbBits);
    IfmaShiftDown(x, zero, Registers{});
    IfmaShiftDown(y, zero, Registers{});
    IfmaMaddHi(x, av, bv, Registers{});
    IfmaMaddHi(y, qv, mv, Registers{});
  }
  IfmaStoreSum(mt.sum, x, y, Registers{});
  u64 carry = pending;
  for (u32 i = 0; i < count; ++i) {
    const u64 v = mt.sum[i] + carry;
    r[i] = v & kLimbMask;
    carry = v >> kLimbBits;
  }
}

#undef VEMOX_TARGET_IFMA

using IfmaFunction = void (*)(u64*, const u64*, const u64*, const IfmaMont&);

IfmaFunction IfmaFor(u32 registers) {
  switch (registers) {
    case 2:
      return IfmaMul<2>;
    case 3:
      return IfmaMul<3>;
    case 4:
      return IfmaMul<4>;
    case 5:
      return IfmaMul<5>;
    case 6:
      return IfmaMul<6>;
    case 7:
      return IfmaMul<7>;
    case 8:
      return IfmaMul<8>;
    case 9:
      return IfmaMul<9>;
    case 10:
      return IfmaMul<10>;
    default:
      return nullptr;
  }
}

// acc = b^c mod d for an odd d of n words, b below d; false when the unit
// is absent, switched off or the size is not one it takes.
bool IfmaModExp(BnWord* acc, const BnWord* b, const BnWord* c, u32 m, const BnWord* d, u32 n) {
  const u32 count = (64 * n + 2 + kLimbBits - 1) / kLimbBits;  // 4d < 2^(52 L)
  const u32 registers = (count + 7) / 8;
  const IfmaFunction mul = IfmaFor(registers);
  if (!g_vectorEnabled.load(std::memory_order_relaxed) || !IfmaPresent() || mul == nullptr) return false;
  Work<kMaxLimbs> mLimbs, sum, r2, oneM, base, result, unit(count);
  Work<kBnMaxProductWords> t;
  const IfmaMont mt{mLimbs, NegInverse(d[0]) & kLimbMask, count, sum};
  ToLimbs(mLimbs, count, d, n);
  const u32 words = (2 * kLimbBits * count) / 64 + 1;
  BnAssign2Exp(t, kLimbBits * count, words);
  BnMod(t, t, words, d, n);
  ToLimbs(oneM, count, t, n);
  BnAssign2Exp(t, 2 * kLimbBits * count, words);
  BnMod(t, t, words, d, n);
  ToLimbs(r2, count, t, n);
  ToLimbs(base, count, b, n);
  mul(base, base, r2, mt);
  SlidingWindowExp(
      result, base, oneM, c, m, count, [&](u64* r, const u64* x, const u64* y) { mul(r, x, y, mt); },
      [&](u64* r, const u64* x) { mul(r, x, x, mt); });
  unit.w[0] = 1;
  mul(result, result, unit, mt);  // out of the Montgomery form: at most d
  FromLimbs(acc, n, result, count);
  if (BnCmp(acc, d, n) >= 0) BnSub(acc, acc, d, n);
  return true;
}

#pragma GCC diagnostic pop

#else

bool IfmaModExp(BnWord*, const BnWord*, const BnWord*, u32, const BnWord*, u32) { return false; }

#endif

}  // namespace

// ---------------------------------------------------------------------------

void BnDecode(BnWord* a, u32 n, const u8* bytes, u32 length) {
  for (u32 i = 0; i < n; ++i) {
    BnWord w = 0;
    for (u32 k = 0; k < 8; ++k) {
      const u32 pos = i * 8 + k;  // byte position from the end
      if (pos < length) w |= static_cast<BnWord>(bytes[length - 1 - pos]) << (8 * k);
    }
    a[i] = w;
  }
}

void BnEncode(u8* bytes, u32 length, const BnWord* a, u32 n) {
  for (u32 pos = 0; pos < length; ++pos) {
    const u32 word = pos / 8;
    bytes[length - 1 - pos] = word < n ? static_cast<u8>(a[word] >> (8 * (pos % 8))) : 0;
  }
}

void BnAssign(BnWord* a, const BnWord* b, u32 n) {
  if (a == b) return;
  for (u32 i = 0; i < n; ++i) a[i] = b[i];
}

void BnAssignZero(BnWord* a, u32 n) {
  for (u32 i = 0; i < n; ++i) a[i] = 0;
}

void BnAssign2Exp(BnWord* a, u32 k, u32 n) {
  BnAssignZero(a, n);
  if (k / 64 < n) a[k / 64] = static_cast<BnWord>(1) << (k % 64);
}

BnWord BnAdd(BnWord* a, const BnWord* b, const BnWord* c, u32 n) {
  BnWord carry = 0;
  for (u32 i = 0; i < n; ++i) {
    const u128 s = static_cast<u128>(b[i]) + c[i] + carry;
    a[i] = static_cast<BnWord>(s);
    carry = static_cast<BnWord>(s >> 64);
  }
  return carry;
}

BnWord BnSub(BnWord* a, const BnWord* b, const BnWord* c, u32 n) {
  BnWord borrow = 0;
  for (u32 i = 0; i < n; ++i) {
    const u128 d = static_cast<u128>(b[i]) - c[i] - borrow;
    a[i] = static_cast<BnWord>(d);
    borrow = static_cast<BnWord>(d >> 64) & 1;
  }
  return borrow;
}

BnWord BnAddDigitMult(BnWord* a, const BnWord* b, BnWord c, const BnWord* d, u32 n) {
  if (c == 0) return 0;
  BnWord carry = 0;
  for (u32 i = 0; i < n; ++i) {
    const u128 p = static_cast<u128>(c) * d[i] + b[i] + carry;
    a[i] = static_cast<BnWord>(p);
    carry = static_cast<BnWord>(p >> 64);
  }
  return carry;
}

BnWord BnSubDigitMult(BnWord* a, const BnWord* b, BnWord c, const BnWord* d, u32 n) {
  if (c == 0) return 0;
  BnWord borrow = 0;
  for (u32 i = 0; i < n; ++i) {
    const u128 p = static_cast<u128>(c) * d[i] + borrow;
    const BnWord low = static_cast<BnWord>(p);
    borrow = static_cast<BnWord>(p >> 64) + (b[i] < low ? 1 : 0);
    a[i] = b[i] - low;
  }
  return borrow;
}

void BnDigitMult(BnWord result[2], BnWord x, BnWord y) {
  const u128 p = static_cast<u128>(x) * y;
  result[0] = static_cast<BnWord>(p);
  result[1] = static_cast<BnWord>(p >> 64);
}

void BnDigitDiv(BnWord* quotient, const BnWord value[2], BnWord divisor) {
  const u128 v = (static_cast<u128>(value[1]) << 64) | value[0];
  *quotient = divisor == 0 ? ~static_cast<BnWord>(0) : static_cast<BnWord>(v / divisor);
}

void BnMult(BnWord* a, const BnWord* b, const BnWord* c, u32 n) {
  Work<kBnMaxProductWords> t(2 * n);
  const u32 bd = BnDigits(b, n);
  const u32 cd = BnDigits(c, n);
  for (u32 i = 0; i < bd; ++i) {
    t.w[i + cd] += BnAddDigitMult(t + i, t + i, b[i], c, cd);
  }
  BnAssign(a, t, 2 * n);
}

BnWord BnLShift(BnWord* a, const BnWord* b, u32 k, u32 n) {
  if (k >= 64) return 0;
  if (k == 0) {
    BnAssign(a, b, n);
    return 0;
  }
  BnWord carry = 0;
  for (u32 i = 0; i < n; ++i) {
    const BnWord w = b[i];
    a[i] = (w << k) | carry;
    carry = w >> (64 - k);
  }
  return carry;
}

BnWord BnRShift(BnWord* a, const BnWord* b, u32 k, u32 n) {
  if (k >= 64) return 0;
  if (k == 0) {
    BnAssign(a, b, n);
    return 0;
  }
  BnWord carry = 0;
  for (u32 i = n; i-- > 0;) {
    const BnWord w = b[i];
    a[i] = (w >> k) | carry;
    carry = w << (64 - k);
  }
  return carry;
}

void BnDiv(BnWord* q, BnWord* r, const BnWord* c, u32 m, const BnWord* d, u32 n) {
  const u32 dd = BnDigits(d, n);
  if (dd == 0) {  // no quotient exists; leave defined zeros rather than garbage
    if (q) BnAssignZero(q, m);
    if (r) BnAssignZero(r, n);
    return;
  }
  Work<kBnMaxProductWords + 1> cc(m + 1 > dd ? m + 1 : dd);  // the dividend, normalised
  Work<kBnMaxWords> dn(dd);                                  // the divisor, normalised
  Work<kBnMaxProductWords> qq(m);
  const u32 shift = LeadingZeros(d[dd - 1]);
  cc.w[m] = BnLShift(cc, c, shift, m);
  BnLShift(dn, d, shift, dd);
  const BnWord top = dn.w[dd - 1];
  const BnWord next = dd >= 2 ? dn.w[dd - 2] : 0;
  for (u32 i = m >= dd ? m - dd + 1 : 0; i-- > 0;) {
    // Estimate the quotient word from the top two words of the partial
    // remainder; it is at most two too large after the refinement.
    const u128 num = (static_cast<u128>(cc.w[i + dd]) << 64) | cc.w[i + dd - 1];
    u128 qhat = num / top;
    u128 rhat = num % top;
    const BnWord below = dd >= 2 ? cc.w[i + dd - 2] : 0;
    while (qhat >> 64 || static_cast<u128>(static_cast<BnWord>(qhat)) * next > ((rhat << 64) | below)) {
      --qhat;
      rhat += top;
      if (rhat >> 64) break;
    }
    BnWord qw = static_cast<BnWord>(qhat);
    const BnWord borrow = BnSubDigitMult(cc + i, cc + i, qw, dn, dd);
    const BnWord high = cc.w[i + dd];
    cc.w[i + dd] = high - borrow;
    if (high < borrow) {  // one too many: add the divisor back
      --qw;
      cc.w[i + dd] += BnAdd(cc + i, cc + i, dn, dd);
    }
    qq.w[i] = qw;
  }
  if (q) BnAssign(q, qq, m);
  if (r) {
    BnRShift(cc, cc, shift, dd);
    BnAssignZero(r, n);
    BnAssign(r, cc, dd <= m ? dd : m);
  }
}

void BnMod(BnWord* r, const BnWord* c, u32 m, const BnWord* d, u32 n) { BnDiv(nullptr, r, c, m, d, n); }

void BnModMult(BnWord* a, const BnWord* b, const BnWord* c, const BnWord* d, u32 n) {
  Work<kBnMaxProductWords> t(2 * n);
  BnMult(t, b, c, n);
  BnMod(a, t, 2 * n, d, n);
}

bool BnVectorUnitPresent() {
#if VEMOX_BN_IFMA
  return g_vectorEnabled.load(std::memory_order_relaxed) && IfmaPresent();
#else
  return false;
#endif
}

void BnSetVectorUnitEnabled(bool enabled) { g_vectorEnabled.store(enabled, std::memory_order_relaxed); }

void BnModExp(BnWord* a, const BnWord* b, const BnWord* c, u32 m, const BnWord* d, u32 n) {
  const u32 nd = BnDigits(d, n);
  Work<kBnMaxWords> base(nd);
  Work<kBnMaxWords> acc(nd);
  if (nd == 0) {
    BnAssignZero(a, n);
    return;
  }
  BnMod(base, b, n, d, nd);
  if ((d[0] & 1) && IfmaModExp(acc, base, c, m, d, nd)) {
    // done on the vector unit
  } else if (d[0] & 1) {
    MontSetup setup(d, nd);
    setup.ToMont(base, base);
    MontExp(acc, base, setup.oneM, c, m, setup.mt);
    setup.FromMont(acc, acc);
  } else {
    // An even modulus has no Montgomery form; plain products and division.
    Work<kBnMaxWords> one(nd);
    one.w[0] = 1;
    BnMod(one, one, nd, d, nd);
    SlidingWindowExp(
        acc, base, one, c, m, nd,
        [&](BnWord* r, const BnWord* x, const BnWord* y) { BnModMult(r, x, y, d, nd); },
        [&](BnWord* r, const BnWord* x) { BnModMult(r, x, x, d, nd); });
  }
  BnAssignZero(a, n);
  BnAssign(a, acc, nd);
}

void BnModInv(BnWord* a, const BnWord* b, const BnWord* c, u32 n) {
  // Extended Euclid on (c, b mod c) with unsigned cofactors whose sign
  // alternates from step to step.
  Work<kBnMaxWords> u1(n), u3(n), v1(n), v3(n), t1(n), t3(n), q(n);
  Work<kBnMaxProductWords> w(2 * n);
  BnAssignZero(u1, n);
  u1.w[0] = 1;
  BnMod(u3, b, n, c, n);
  BnAssignZero(v1, n);
  BnAssign(v3, c, n);
  bool negative = false;
  while (!BnZero(v3, n)) {
    BnDiv(q, t3, u3, n, v3, n);
    BnMult(w, q, v1, n);
    BnAdd(t1, u1, w, n);
    BnAssign(u1, v1, n);
    BnAssign(v1, t1, n);
    BnAssign(u3, v3, n);
    BnAssign(v3, t3, n);
    negative = !negative;
  }
  if (BnDigits(u3, n) != 1 || u3.w[0] != 1) {  // not coprime: no inverse
    BnAssignZero(a, n);
    return;
  }
  if (negative) {
    BnSub(a, c, u1, n);
  } else {
    BnAssign(a, u1, n);
  }
  if (BnCmp(a, c, n) == 0) BnAssignZero(a, n);  // c = 1: everything is 0 mod 1
}

void BnGcd(BnWord* a, const BnWord* b, const BnWord* c, u32 n) {
  Work<kBnMaxWords> x(n), y(n), t(n);
  BnAssign(x, b, n);
  BnAssign(y, c, n);
  while (!BnZero(y, n)) {
    BnMod(t, x, n, y, n);
    BnAssign(x, y, n);
    BnAssign(y, t, n);
  }
  BnAssign(a, x, n);
}

int BnCmp(const BnWord* a, const BnWord* b, u32 n) {
  for (u32 i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

bool BnZero(const BnWord* a, u32 n) { return BnDigits(a, n) == 0; }

u32 BnDigits(const BnWord* a, u32 n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

u32 BnBits(const BnWord* a, u32 n) {
  const u32 digits = BnDigits(a, n);
  return digits == 0 ? 0 : digits * 64 - LeadingZeros(a[digits - 1]);
}

u32 BnTopBit(const BnWord* a, u32 n) { return n == 0 ? 0 : static_cast<u32>(a[n - 1] >> 63); }

bool BnSmallFactor(const BnWord* a, u32 n) {
  const u32 digits = BnDigits(a, n);
  for (const u16 prime : kSmallPrimes) {
    if (digits <= 1 && (digits == 0 ? 0 : a[0]) == prime) return false;
    if (ModSmall(a, digits, prime) == 0) return true;
  }
  return false;
}

bool BnMillerRabin(const BnWord* a, u32 n, u32 rounds) {
  const u32 nd = BnDigits(a, n);
  if (nd == 0 || (a[0] & 1) == 0 || (nd == 1 && a[0] <= 3)) return false;
  // a - 1 = 2^s * r with r odd.
  Work<kBnMaxWords> minusOne(nd), r(nd), two(nd), three(nd), range(nd), base(nd), y(nd), minusOneM(nd);
  BnAssign(minusOne, a, nd);
  minusOne.w[0] -= 1;  // a is odd: no borrow
  u32 s = 0;
  while (!ExponentBit(minusOne, s)) ++s;
  BnAssign(r, minusOne, nd);
  for (u32 k = s; k > 0;) {
    const u32 step = k < 63 ? k : 63;
    BnRShift(r, r, step, nd);
    k -= step;
  }
  three.w[0] = 3;
  two.w[0] = 2;
  BnSub(range, a, three, nd);  // bases 2 .. a - 2
  MontSetup setup(a, nd);
  setup.ToMont(minusOneM, minusOne);
  Work<kBnMaxWords + 1> random(nd + 1);
  for (u32 round = 0; round < rounds; ++round) {
    RandomBytes(random.w, (nd + 1) * 8);
    BnMod(base, random, nd + 1, range, nd);
    BnAdd(base, base, two, nd);
    // The power through BnModExp, which takes the vector unit where it can;
    // the few squarings after it in the Montgomery form.
    BnModExp(y, base, r, nd, a, nd);
    setup.ToMont(y, y);
    if (BnCmp(y, setup.oneM, nd) == 0 || BnCmp(y, minusOneM, nd) == 0) continue;
    bool witness = true;
    for (u32 k = 1; k < s; ++k) {
      MontSqr(y, y, setup.mt);
      if (BnCmp(y, minusOneM, nd) == 0) {
        witness = false;
        break;
      }
      if (BnCmp(y, setup.oneM, nd) == 0) break;
    }
    if (witness) return false;
  }
  return true;
}

bool BnProbablePrime(const BnWord* a, u32 n) {
  const u32 nd = BnDigits(a, n);
  if (nd == 0) return false;
  if (nd == 1 && a[0] < 3) return a[0] == 2;
  if ((a[0] & 1) == 0) return false;
  if (BnSmallFactor(a, nd)) return false;
  if (nd == 1 && a[0] < kTrialBound) return true;
  // The number may come from outside (an imported key, a peer's
  // parameters), so the rounds are those that bound the error for any
  // input, not only for random candidates: FIPS 186-4's 40, 56 and 64.
  const u32 bits = BnBits(a, nd);
  const u32 rounds = bits <= 1024 ? 40 : bits <= 2048 ? 56 : 64;
  return BnMillerRabin(a, nd, rounds);
}

int BnGeneratePrime(BnWord* a, const BnWord* low, const BnWord* high, const BnWord* step, u32 n) {
  Work<kBnMaxWords> range(n), t(n), limit(n), one(n);
  // A zero step would never leave the start, an empty range has no prime.
  if (BnZero(step, n) || BnCmp(low, high, n) > 0) return -2;
  one.w[0] = 1;
  RandomBytes(t.w, n * 8);
  BnSub(range, high, low, n);
  BnAdd(range, range, one, n);
  BnMod(a, t, n, range, n);
  BnAdd(a, a, low, n);
  BnMod(t, a, n, step, n);
  BnSub(a, a, t, n);
  BnAdd(a, a, one, n);
  if (BnCmp(a, low, n) < 0) BnAdd(a, a, step, n);
  if (BnCmp(a, high, n) > 0) BnSub(a, a, step, n);
  BnSub(limit, high, step, n);
  while (!BnProbablePrime(a, n)) {
    if (BnCmp(a, limit, n) > 0) return -2;
    BnAdd(a, a, step, n);
  }
  return 0;
}
