#include "crypto/Aes.h"

#include <array>
#include <cstring>
#include <utility>

#include "core/Memory.h"
#include "crypto/CpuFeatures.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VEMOX_AES_NI 1
#endif

namespace {

constexpr u8 XTime(u8 x) { return static_cast<u8>((x << 1) ^ ((x >> 7) * 0x1B)); }

constexpr u8 GfMul(u8 a, u8 b) {
  u8 product = 0;
  for (; b; b >>= 1, a = XTime(a))
    if (b & 1) product ^= a;
  return product;
}

constexpr u8 Rotl8(u8 x, int n) { return static_cast<u8>((x << n) | (x >> (8 - n))); }
constexpr u32 Rotr32(u32 x, int n) { return n == 0 ? x : (x >> n) | (x << (32 - n)); }

// The S-box, its inverse and the round tables that merge SubBytes with
// MixColumns (and their inverses), built by the compiler.
struct Tables {
  u8 sbox[256];
  u8 inverse[256];
  u32 te[4][256];
  u32 td[4][256];
};

constexpr Tables MakeTables() {
  Tables t{};
  // Walk the multiplicative group with generator 3; q runs through the
  // inverses of p, so the affine map of q is the S-box entry of p.
  u8 p = 1, q = 1;
  do {
    p = static_cast<u8>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
    q = static_cast<u8>(q ^ (q << 1));
    q = static_cast<u8>(q ^ (q << 2));
    q = static_cast<u8>(q ^ (q << 4));
    if (q & 0x80) q ^= 0x09;
    t.sbox[p] = static_cast<u8>(q ^ Rotl8(q, 1) ^ Rotl8(q, 2) ^ Rotl8(q, 3) ^ Rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  t.sbox[0] = 0x63;
  for (int x = 0; x < 256; ++x) t.inverse[t.sbox[x]] = static_cast<u8>(x);
  for (int x = 0; x < 256; ++x) {
    const u8 s = t.sbox[x];
    const u32 e = (u32{GfMul(s, 2)} << 24) | (u32{s} << 16) | (u32{s} << 8) | GfMul(s, 3);
    const u8 v = t.inverse[x];
    const u32 d =
        (u32{GfMul(v, 14)} << 24) | (u32{GfMul(v, 9)} << 16) | (u32{GfMul(v, 13)} << 8) | GfMul(v, 11);
    for (int k = 0; k < 4; ++k) {
      t.te[k][x] = Rotr32(e, 8 * k);
      t.td[k][x] = Rotr32(d, 8 * k);
    }
  }
  return t;
}

constexpr Tables kTables = MakeTables();

u32 LoadBe32(const u8* p) { return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]}; }

void StoreBe32(u32 v, u8* p) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

u32 SubWord(u32 w) {
  const u8* s = kTables.sbox;
  return (u32{s[w >> 24]} << 24) | (u32{s[(w >> 16) & 0xFF]} << 16) | (u32{s[(w >> 8) & 0xFF]} << 8) |
         s[w & 0xFF];
}

u32 InvMixColumn(u32 w) {
  const auto& t = kTables;
  return t.td[0][t.sbox[w >> 24]] ^ t.td[1][t.sbox[(w >> 16) & 0xFF]] ^ t.td[2][t.sbox[(w >> 8) & 0xFF]] ^
         t.td[3][t.sbox[w & 0xFF]];
}

// Round keys as words, 4 per round.
struct Words {
  u32 w[kAesMaxRoundKeyLength / 4];
  ~Words() { SecureWipe(w, sizeof w); }
};

void LoadRoundKeys(const AesKey* key, Words& out) {
  for (u32 i = 0; i < key->length / 4u; ++i) out.w[i] = LoadBe32(key->roundKeys + 4 * i);
}

// Keys of the equivalent inverse cipher (FIPS 197, 5.3.5): the rounds in
// reverse order, InvMixColumns applied to all but the outer two.
void MakeDecryptionKeys(const AesKey* key, Words& out) {
  const u32 rounds = key->rounds;
  for (u32 r = 0; r <= rounds; ++r)
    for (u32 c = 0; c < 4; ++c) {
      const u32 w = LoadBe32(key->roundKeys + 16 * (rounds - r) + 4 * c);
      out.w[4 * r + c] = (r == 0 || r == rounds) ? w : InvMixColumn(w);
    }
}

void PortableEncrypt(const u32* rk, u32 rounds, u8* output, const u8* input) {
  const auto& te = kTables.te;
  u32 s0 = LoadBe32(input) ^ rk[0], s1 = LoadBe32(input + 4) ^ rk[1];
  u32 s2 = LoadBe32(input + 8) ^ rk[2], s3 = LoadBe32(input + 12) ^ rk[3];
  for (u32 r = 1; r < rounds; ++r) {
    rk += 4;
    const u32 t0 =
        te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xFF] ^ te[2][(s2 >> 8) & 0xFF] ^ te[3][s3 & 0xFF] ^ rk[0];
    const u32 t1 =
        te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 0xFF] ^ te[2][(s3 >> 8) & 0xFF] ^ te[3][s0 & 0xFF] ^ rk[1];
    const u32 t2 =
        te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 0xFF] ^ te[2][(s0 >> 8) & 0xFF] ^ te[3][s1 & 0xFF] ^ rk[2];
    const u32 t3 =
        te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 0xFF] ^ te[2][(s1 >> 8) & 0xFF] ^ te[3][s2 & 0xFF] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  const u8* s = kTables.sbox;
  auto last = [s](u32 a, u32 b, u32 c, u32 d) {
    return (u32{s[a >> 24]} << 24) | (u32{s[(b >> 16) & 0xFF]} << 16) | (u32{s[(c >> 8) & 0xFF]} << 8) |
           s[d & 0xFF];
  };
  StoreBe32(last(s0, s1, s2, s3) ^ rk[0], output);
  StoreBe32(last(s1, s2, s3, s0) ^ rk[1], output + 4);
  StoreBe32(last(s2, s3, s0, s1) ^ rk[2], output + 8);
  StoreBe32(last(s3, s0, s1, s2) ^ rk[3], output + 12);
}

void PortableDecrypt(const u32* dk, u32 rounds, u8* output, const u8* input) {
  const auto& td = kTables.td;
  u32 s0 = LoadBe32(input) ^ dk[0], s1 = LoadBe32(input + 4) ^ dk[1];
  u32 s2 = LoadBe32(input + 8) ^ dk[2], s3 = LoadBe32(input + 12) ^ dk[3];
  for (u32 r = 1; r < rounds; ++r) {
    dk += 4;
    const u32 t0 =
        td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 0xFF] ^ td[2][(s2 >> 8) & 0xFF] ^ td[3][s1 & 0xFF] ^ dk[0];
    const u32 t1 =
        td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 0xFF] ^ td[2][(s3 >> 8) & 0xFF] ^ td[3][s2 & 0xFF] ^ dk[1];
    const u32 t2 =
        td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 0xFF] ^ td[2][(s0 >> 8) & 0xFF] ^ td[3][s3 & 0xFF] ^ dk[2];
    const u32 t3 =
        td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 0xFF] ^ td[2][(s1 >> 8) & 0xFF] ^ td[3][s0 & 0xFF] ^ dk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  dk += 4;
  const u8* v = kTables.inverse;
  auto last = [v](u32 a, u32 b, u32 c, u32 d) {
    return (u32{v[a >> 24]} << 24) | (u32{v[(b >> 16) & 0xFF]} << 16) | (u32{v[(c >> 8) & 0xFF]} << 8) |
           v[d & 0xFF];
  };
  StoreBe32(last(s0, s3, s2, s1) ^ dk[0], output);
  StoreBe32(last(s1, s0, s3, s2) ^ dk[1], output + 4);
  StoreBe32(last(s2, s1, s0, s3) ^ dk[2], output + 8);
  StoreBe32(last(s3, s2, s1, s0) ^ dk[3], output + 12);
}

void XorBlock(u8* out, const u8* a, const u8* b) {
  for (u32 i = 0; i < kAesBlockLength; ++i) out[i] = a[i] ^ b[i];
}

void PortableBlocks(const AesKey* key, bool decrypt, u8* output, const u8* input, u32 count, u8* vector) {
  Words words;
  if (decrypt)
    MakeDecryptionKeys(key, words);
  else
    LoadRoundKeys(key, words);
  for (u32 i = 0; i < count; ++i, input += kAesBlockLength, output += kAesBlockLength) {
    if (!decrypt) {
      u8 block[kAesBlockLength];
      if (vector)
        XorBlock(block, input, vector);
      else
        std::memcpy(block, input, sizeof block);
      PortableEncrypt(words.w, key->rounds, output, block);
      if (vector) std::memcpy(vector, output, kAesBlockLength);
    } else {
      u8 cipher[kAesBlockLength];
      std::memcpy(cipher, input, sizeof cipher);  // output may overwrite the input
      PortableDecrypt(words.w, key->rounds, output, cipher);
      if (vector) {
        XorBlock(output, output, vector);
        std::memcpy(vector, cipher, kAesBlockLength);
      }
    }
  }
}

#ifdef VEMOX_AES_NI

#define VEMOX_TARGET_AES __attribute__((target("aes,sse4.1")))

VEMOX_TARGET_AES inline __m128i Load(const u8* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
VEMOX_TARGET_AES inline void Store(u8* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Round keys in registers; decryption keys carry InvMixColumns already.
struct NiKeys {
  __m128i k[15];
  u32 rounds;
};

VEMOX_TARGET_AES void NiLoadKeys(const AesKey* key, bool decrypt, NiKeys& keys) {
  const u32 rounds = key->rounds;
  keys.rounds = rounds;
  for (u32 r = 0; r <= rounds; ++r) keys.k[r] = Load(key->roundKeys + 16 * r);
  if (!decrypt) return;
  // Reverse order, as the equivalent inverse cipher wants them.
  for (u32 r = 0, s = rounds; r < s; ++r, --s) {
    const __m128i swap = keys.k[r];
    keys.k[r] = keys.k[s];
    keys.k[s] = swap;
  }
  for (u32 r = 1; r < rounds; ++r) keys.k[r] = _mm_aesimc_si128(keys.k[r]);
}

VEMOX_TARGET_AES void NiWipe(NiKeys& keys) {
  for (__m128i& k : keys.k) k = _mm_setzero_si128();
  asm volatile("" : : "m"(keys) : "memory");
}

VEMOX_TARGET_AES inline __m128i NiEncrypt(const NiKeys& keys, __m128i s) {
  s = _mm_xor_si128(s, keys.k[0]);
  for (u32 r = 1; r < keys.rounds; ++r) s = _mm_aesenc_si128(s, keys.k[r]);
  return _mm_aesenclast_si128(s, keys.k[keys.rounds]);
}

VEMOX_TARGET_AES inline __m128i NiDecrypt(const NiKeys& keys, __m128i s) {
  s = _mm_xor_si128(s, keys.k[0]);
  for (u32 r = 1; r < keys.rounds; ++r) s = _mm_aesdec_si128(s, keys.k[r]);
  return _mm_aesdeclast_si128(s, keys.k[keys.rounds]);
}

// Eight blocks side by side hide the latency of the rounds. Each step over
// the group is a fold over the block indexes, written out whatever the
// optimisation level, so that the group lives in registers: a loop over it
// that the compiler leaves rolled (g++ -O2) keeps the blocks in memory and
// pays a load and a store per block and round.
constexpr u32 kGroup = 8;
using GroupIndexes = std::make_index_sequence<kGroup>;

#define VEMOX_GROUP_STEP(name, expression)                                                                 \
  template <size_t... I>                                                                                   \
  VEMOX_TARGET_AES __attribute__((always_inline)) inline void name(__m128i* b, [[maybe_unused]] __m128i k, \
                                                                   std::index_sequence<I...>) {            \
    ((b[I] = expression), ...);                                                                            \
  }
VEMOX_GROUP_STEP(GroupXor, _mm_xor_si128(b[I], k))
VEMOX_GROUP_STEP(GroupDec, _mm_aesdec_si128(b[I], k))
VEMOX_GROUP_STEP(GroupDecLast, _mm_aesdeclast_si128(b[I], k))
VEMOX_GROUP_STEP(GroupEnc, _mm_aesenc_si128(b[I], k))
VEMOX_GROUP_STEP(GroupEncLast, _mm_aesenclast_si128(b[I], k))
#undef VEMOX_GROUP_STEP

template <size_t... I>
VEMOX_TARGET_AES __attribute__((always_inline)) inline void GroupLoad(__m128i* b, const u8* p,
                                                                      std::index_sequence<I...>) {
  ((b[I] = Load(p + 16 * I)), ...);
}

template <size_t... I>
VEMOX_TARGET_AES __attribute__((always_inline)) inline void GroupStore(u8* p, const __m128i* b,
                                                                       std::index_sequence<I...>) {
  (Store(p + 16 * I, b[I]), ...);
}

// CBC: every block but the first takes the ciphertext before it, read
// before anything is stored (the output may be the input).
template <size_t... I>
VEMOX_TARGET_AES __attribute__((always_inline)) inline void GroupChain(__m128i* b, const u8* input,
                                                                       std::index_sequence<0, I...>) {
  ((b[I] = _mm_xor_si128(b[I], Load(input + 16 * (I - 1)))), ...);
}

VEMOX_TARGET_AES __attribute__((always_inline)) inline void NiDecryptGroup(const NiKeys& keys, __m128i* b) {
  GroupXor(b, keys.k[0], GroupIndexes{});
  for (u32 r = 1; r < keys.rounds; ++r) GroupDec(b, keys.k[r], GroupIndexes{});
  GroupDecLast(b, keys.k[keys.rounds], GroupIndexes{});
}

VEMOX_TARGET_AES __attribute__((always_inline)) inline void NiEncryptGroup(const NiKeys& keys, __m128i* b) {
  GroupXor(b, keys.k[0], GroupIndexes{});
  for (u32 r = 1; r < keys.rounds; ++r) GroupEnc(b, keys.k[r], GroupIndexes{});
  GroupEncLast(b, keys.k[keys.rounds], GroupIndexes{});
}

VEMOX_TARGET_AES void NiBlocks(const AesKey* key, bool decrypt, u8* output, const u8* input, u32 count,
                               u8* vector) {
  NiKeys keys;
  NiLoadKeys(key, decrypt, keys);
  u32 i = 0;
  if (!vector) {
    for (; i + kGroup <= count; i += kGroup) {
      __m128i b[kGroup];
      GroupLoad(b, input + 16 * i, GroupIndexes{});
      if (decrypt)
        NiDecryptGroup(keys, b);
      else
        NiEncryptGroup(keys, b);
      GroupStore(output + 16 * i, b, GroupIndexes{});
    }
    for (; i < count; ++i) {
      const __m128i b = Load(input + 16 * i);
      Store(output + 16 * i, decrypt ? NiDecrypt(keys, b) : NiEncrypt(keys, b));
    }
  } else if (!decrypt) {
    __m128i chain = Load(vector);
    for (; i < count; ++i) {
      chain = NiEncrypt(keys, _mm_xor_si128(Load(input + 16 * i), chain));
      Store(output + 16 * i, chain);
    }
    Store(vector, chain);
  } else {
    __m128i chain = Load(vector);
    for (; i + kGroup <= count; i += kGroup) {
      const u8* in = input + 16 * i;
      __m128i b[kGroup];
      GroupLoad(b, in, GroupIndexes{});
      NiDecryptGroup(keys, b);
      b[0] = _mm_xor_si128(b[0], chain);
      GroupChain(b, in, GroupIndexes{});
      chain = Load(in + 16 * (kGroup - 1));
      GroupStore(output + 16 * i, b, GroupIndexes{});
    }
    for (; i < count; ++i) {
      const __m128i c = Load(input + 16 * i);
      Store(output + 16 * i, _mm_xor_si128(NiDecrypt(keys, c), chain));
      chain = c;
    }
    Store(vector, chain);
  }
  NiWipe(keys);
}

VEMOX_TARGET_AES void NiBlock(const AesKey* key, bool decrypt, u8* output, const u8* input) {
  // One block: the decryption keys are derived on the way instead of first.
  const u32 rounds = key->rounds;
  __m128i s = Load(input);
  if (!decrypt) {
    s = _mm_xor_si128(s, Load(key->roundKeys));
    for (u32 r = 1; r < rounds; ++r) s = _mm_aesenc_si128(s, Load(key->roundKeys + 16 * r));
    s = _mm_aesenclast_si128(s, Load(key->roundKeys + 16 * rounds));
  } else {
    s = _mm_xor_si128(s, Load(key->roundKeys + 16 * rounds));
    for (u32 r = rounds - 1; r > 0; --r)
      s = _mm_aesdec_si128(s, _mm_aesimc_si128(Load(key->roundKeys + 16 * r)));
    s = _mm_aesdeclast_si128(s, Load(key->roundKeys));
  }
  Store(output, s);
}

#endif  // VEMOX_AES_NI

bool UsableKey(const AesKey* key) {
  return key && (key->rounds == 10 || key->rounds == 12 || key->rounds == 14) &&
         key->length == (key->rounds + 1) * kAesBlockLength;
}

}  // namespace

void AesSetKey(AesKey* key, const u8* keyBytes, u32 length) {
  if (!key) return;
  std::memset(key, 0, sizeof *key);
  if (!keyBytes || (length != 16 && length != 24 && length != 32)) return;
  const u32 nk = length / 4;
  const u32 rounds = nk + 6;
  const u32 total = 4 * (rounds + 1);
  Words words;
  u32* w = words.w;
  for (u32 i = 0; i < nk; ++i) w[i] = LoadBe32(keyBytes + 4 * i);
  u32 rcon = 1;
  for (u32 i = nk; i < total; ++i) {
    u32 t = w[i - 1];
    if (i % nk == 0) {
      t = SubWord((t << 8) | (t >> 24)) ^ (rcon << 24);
      rcon = XTime(static_cast<u8>(rcon));
    } else if (nk > 6 && i % nk == 4) {
      t = SubWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  for (u32 i = 0; i < total; ++i) StoreBe32(w[i], key->roundKeys + 4 * i);
  key->rounds = static_cast<u8>(rounds);
  key->length = static_cast<u8>(4 * total);
}

void AesCryptBlock(const AesKey* key, u32 flags, u8 output[kAesBlockLength],
                   const u8 input[kAesBlockLength]) {
  if (!output || !input) return;
  if (!UsableKey(key)) {
    std::memset(output, 0, kAesBlockLength);
    return;
  }
  const bool decrypt = flags & kCipherDecrypt;
#ifdef VEMOX_AES_NI
  if (CpuHasAesNi()) {
    NiBlock(key, decrypt, output, input);
    return;
  }
#endif
  PortableBlocks(key, decrypt, output, input, 1, nullptr);
}

void AesCryptBlocks(const AesKey* key, u32 flags, u8* output, const u8* input, u32 count,
                    u8 vector[kAesBlockLength]) {
  if (!output || !input || count == 0) return;
  if (!UsableKey(key)) {
    std::memset(output, 0, size_t{count} * kAesBlockLength);
    return;
  }
  const bool decrypt = flags & kCipherDecrypt;
#ifdef VEMOX_AES_NI
  if (CpuHasAesNi()) {
    NiBlocks(key, decrypt, output, input, count, vector);
    return;
  }
#endif
  PortableBlocks(key, decrypt, output, input, count, vector);
}
