#include "crypto/Des.h"

#include <cstring>

#include "core/Memory.h"

namespace {

// FIPS 46-3 tables; bit 1 is the most significant bit.
constexpr u8 kInitialPermutation[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                        62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                        57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                        61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr u8 kPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr u8 kChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                             35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                             46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr u8 kChoice2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                             26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                             51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr u8 kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr u8 kSBoxes[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

// Bit n (1 = most significant) of a width-bit value.
constexpr u64 Bit(u64 value, u32 n, u32 width) { return (value >> (width - n)) & 1; }

// out bit i = in bit table[i], both counted from the most significant end.
constexpr u64 Permute(u64 in, u32 inWidth, const u8* table, u32 outWidth) {
  u64 out = 0;
  for (u32 i = 0; i < outWidth; ++i) out = (out << 1) | Bit(in, table[i], inWidth);
  return out;
}

// Combined S-box and P tables: entry v of table i is P applied to the output
// of S-box i + 1 for the 6-bit input v. Each holds its 64 entries four
// times over, so that a whole byte indexes it and the round needs no mask.
struct RoundTables {
  u32 sp[8][256];
};

constexpr RoundTables MakeRoundTables() {
  RoundTables t{};
  for (u32 box = 0; box < 8; ++box)
    for (u32 index = 0; index < 256; ++index) {
      const u32 v = index & 63;
      const u32 row = ((v >> 4) & 2) | (v & 1);
      const u32 column = (v >> 1) & 15;
      const u64 placed = u64{kSBoxes[box][row][column]} << (28 - 4 * box);
      t.sp[box][index] = static_cast<u32>(Permute(placed, 32, kPermutation, 32));
    }
  return t;
}

// A 64-bit permutation applied a byte at a time: entry [k][b] is the image
// of byte value b at byte position k.
struct ByteTables {
  u64 t[8][256];
};

constexpr ByteTables MakeByteTables(bool inverse) {
  u8 table[64] = {};
  for (u32 i = 0; i < 64; ++i) {
    if (inverse)
      table[kInitialPermutation[i] - 1] = static_cast<u8>(i + 1);
    else
      table[i] = kInitialPermutation[i];
  }
  ByteTables out{};
  for (u32 k = 0; k < 8; ++k)
    for (u32 b = 0; b < 256; ++b) out.t[k][b] = Permute(u64{b} << (56 - 8 * k), 64, table, 64);
  return out;
}

constexpr RoundTables kRound = MakeRoundTables();
constexpr ByteTables kInitial = MakeByteTables(false);
constexpr ByteTables kFinal = MakeByteTables(true);

// Written out, as are the round functions below: g++ -O2 leaves such short
// loops rolled and calls a small function per round.
#define VEMOX_DES_INLINE __attribute__((always_inline)) inline

VEMOX_DES_INLINE u64 ApplyBytes(const ByteTables& tables, u64 x) {
  return tables.t[0][x >> 56] | tables.t[1][(x >> 48) & 0xFF] | tables.t[2][(x >> 40) & 0xFF] |
         tables.t[3][(x >> 32) & 0xFF] | tables.t[4][(x >> 24) & 0xFF] | tables.t[5][(x >> 16) & 0xFF] |
         tables.t[6][(x >> 8) & 0xFF] | tables.t[7][x & 0xFF];
}

VEMOX_DES_INLINE u64 LoadBe64(const u8* p) {
  u64 v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

VEMOX_DES_INLINE void StoreBe64(u64 v, u8* p) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

constexpr u32 Rotl(u32 x, u32 n) { return (x << n) | (x >> (32 - n)); }

// f(R, K) with E folded into two rotations: rotr(R, 3) lines up the inputs
// of S-boxes 1, 3, 5 and 7 on the bytes of one word, rotl(R, 1) those of
// 2, 4, 6 and 8.
// Keeps the compiler from turning a tree of exclusive ors back into one
// chain: the round's eight lookups arrive together, and a chain would add
// their count to every round's latency.
VEMOX_DES_INLINE u32 Held(u32 v) {
  asm("" : "+r"(v));
  return v;
}

VEMOX_DES_INLINE u32 Feistel(u32 r, const u32 key[2]) {
  const u32 a = Rotl(r, 29) ^ key[0];
  const u32 b = Rotl(r, 1) ^ key[1];
  const auto& sp = kRound.sp;
  const u32 x0 = Held(sp[0][a >> 24] ^ sp[2][(a >> 16) & 0xFF]);
  const u32 x1 = Held(sp[4][(a >> 8) & 0xFF] ^ sp[6][a & 0xFF]);
  const u32 x2 = Held(sp[1][b >> 24] ^ sp[3][(b >> 16) & 0xFF]);
  const u32 x3 = Held(sp[5][(b >> 8) & 0xFF] ^ sp[7][b & 0xFF]);
  return Held(x0 ^ x1) ^ Held(x2 ^ x3);
}

template <bool kReverse>
VEMOX_DES_INLINE u64 RoundsIn(u64 block, const DesSchedule* schedule) {
  u32 left = static_cast<u32>(block >> 32), right = static_cast<u32>(block);
  // Two rounds a step, so the halves trade places without moves.
  for (u32 round = 0; round < 16; round += 2) {
    left ^= Feistel(right, schedule->keys[kReverse ? 15 - round : round]);
    right ^= Feistel(left, schedule->keys[kReverse ? 14 - round : round + 1]);
  }
  // The halves leave swapped back (R16 L16), ready for the final permutation.
  return (u64{right} << 32) | left;
}

u64 Rounds(u64 block, const DesSchedule* schedule, bool reverse) {
  return reverse ? RoundsIn<true>(block, schedule) : RoundsIn<false>(block, schedule);
}

// The three passes of triple DES between the permutations.
VEMOX_DES_INLINE u64 Des3Rounds(const Des3Key* key, bool decrypt, u64 block) {
  if (decrypt) return RoundsIn<true>(RoundsIn<false>(RoundsIn<true>(block, &key->k3), &key->k2), &key->k1);
  return RoundsIn<false>(RoundsIn<true>(RoundsIn<false>(block, &key->k1), &key->k2), &key->k3);
}

}  // namespace

void DesKeySchedule(DesSchedule* schedule, const u8 key[8]) {
  if (!schedule || !key) return;
  const u64 chosen = Permute(LoadBe64(key), 64, kChoice1, 56);
  u32 c = static_cast<u32>(chosen >> 28) & 0x0FFFFFFF;
  u32 d = static_cast<u32>(chosen) & 0x0FFFFFFF;
  for (u32 round = 0; round < 16; ++round) {
    for (u32 s = 0; s < kShifts[round]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    const u64 subkey = Permute((u64{c} << 28) | d, 56, kChoice2, 48);
    // Six-bit pieces 1, 3, 5, 7 in the first word, 2, 4, 6, 8 in the second,
    // one per byte, where Feistel expects them.
    u32 words[2] = {0, 0};
    for (u32 piece = 0; piece < 8; ++piece) {
      const u32 bits = static_cast<u32>(subkey >> (42 - 6 * piece)) & 63;
      words[piece & 1] |= bits << (24 - 8 * (piece / 2));
    }
    schedule->keys[round][0] = words[0];
    schedule->keys[round][1] = words[1];
  }
}

void DesCryptBlock(u32 flags, u8 output[kDesBlockLength], const u8 input[kDesBlockLength],
                   const DesSchedule* schedule) {
  if (!output || !input || !schedule) return;
  u64 block = LoadBe64(input);
  if (flags & kDesInitialPermutation) block = ApplyBytes(kInitial, block);
  block = Rounds(block, schedule, flags & kCipherDecrypt);
  if (flags & kDesFinalPermutation) block = ApplyBytes(kFinal, block);
  StoreBe64(block, output);
}

void DesBlock(const DesSchedule* schedule, u32 flags, u8 output[kDesBlockLength],
              const u8 input[kDesBlockLength]) {
  DesCryptBlock((flags & kCipherDecrypt) | kDesInitialPermutation | kDesFinalPermutation, output, input,
                schedule);
}

void DesBlock(const Des3Key* key, u32 flags, u8 output[kDesBlockLength], const u8 input[kDesBlockLength]) {
  DesBlock(key ? &key->k1 : nullptr, flags, output, input);
}

void Des3SetKey(Des3Key* key, const u8* keyBytes, u32 length) {
  if (!key) return;
  std::memset(key, 0, sizeof *key);
  if (!keyBytes || length < 8) return;
  DesKeySchedule(&key->k1, keyBytes);
  if (length >= 16) DesKeySchedule(&key->k2, keyBytes + 8);
  if (length >= 24)
    DesKeySchedule(&key->k3, keyBytes + 16);
  else
    key->k3 = key->k1;
}

void Des3Block(const Des3Key* key, u32 flags, u8 output[kDesBlockLength], const u8 input[kDesBlockLength]) {
  if (!key || !output || !input) return;
  const bool decrypt = flags & kCipherDecrypt;
  const u32 direction = decrypt ? kCipherDecrypt : kCipherEncrypt;
  const u32 middle = decrypt ? kCipherEncrypt : kCipherDecrypt;
  const DesSchedule* first = decrypt ? &key->k3 : &key->k1;
  const DesSchedule* last = decrypt ? &key->k1 : &key->k3;
  u8 block[kDesBlockLength];
  DesCryptBlock(direction | kDesInitialPermutation, block, input, first);
  DesCryptBlock(middle, block, block, &key->k2);
  DesCryptBlock(direction | kDesFinalPermutation, output, block, last);
  SecureWipe(block, sizeof block);
}

void Des3CryptBlocks(const Des3Key* key, u32 flags, u8* output, const u8* input, u32 count,
                     u8 vector[kDesBlockLength]) {
  if (!key || !output || !input) return;
  const bool decrypt = flags & kCipherDecrypt;
  if (!vector) {
    for (u32 i = 0; i < count; ++i) {
      const u64 block = ApplyBytes(kInitial, LoadBe64(input + 8 * i));
      StoreBe64(ApplyBytes(kFinal, Des3Rounds(key, decrypt, block)), output + 8 * i);
    }
    return;
  }
  if (decrypt) {
    // Every block stands alone; the chain only masks the output.
    u64 chain = LoadBe64(vector);
    for (u32 i = 0; i < count; ++i) {
      const u64 cipher = LoadBe64(input + 8 * i);
      const u64 plain = ApplyBytes(kFinal, Des3Rounds(key, true, ApplyBytes(kInitial, cipher))) ^ chain;
      StoreBe64(plain, output + 8 * i);
      chain = cipher;
    }
    StoreBe64(chain, vector);
    return;
  }
  // The permutations are linear and undo each other, so the chain stays
  // permuted: IP(P ^ C) = IP(P) ^ IP(C), and IP(C) is the rounds' output.
  // Only the rounds then wait on the block before.
  u64 chain = ApplyBytes(kInitial, LoadBe64(vector));
  for (u32 i = 0; i < count; ++i) {
    chain = Des3Rounds(key, false, ApplyBytes(kInitial, LoadBe64(input + 8 * i)) ^ chain);
    StoreBe64(ApplyBytes(kFinal, chain), output + 8 * i);
  }
  StoreBe64(ApplyBytes(kFinal, chain), vector);
}
