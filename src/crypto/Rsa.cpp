#include "crypto/Rsa.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/Memory.h"
#include "core/Trace.h"
#include "crypto/BigInt.h"
#include "crypto/Random.h"

namespace {

constexpr u32 kMaxModulusBytes = kRsaMaxModulusBits / 8;

// A number on the stack that is wiped when it goes out of scope; n is its
// significant word count after Decode.
struct Number {
  BnWord w[kBnMaxWords] = {};
  u32 n = 0;

  ~Number() { SecureWipe(w, sizeof w); }
  Number() = default;
  Number(const Number&) = delete;
  Number& operator=(const Number&) = delete;

  // False when the value needs more than 4096 bits.
  bool Decode(const u8* bytes, u32 length) {
    while (length > 0 && *bytes == 0) {
      ++bytes;
      --length;
    }
    if (length > kMaxModulusBytes) return false;
    BnDecode(w, kBnMaxWords, bytes, length);
    n = BnDigits(w, kBnMaxWords);
    return true;
  }
  void Refresh() { n = BnDigits(w, kBnMaxWords); }
  bool IsZero() const { return n == 0; }
  u32 Bytes() const { return (BnBits(w, kBnMaxWords) + 7) / 8; }
};

// A product of two numbers, wiped likewise.
struct Wide {
  BnWord w[kBnMaxProductWords] = {};
  ~Wide() { SecureWipe(w, sizeof w); }
};

u32 Max(u32 a, u32 b) { return a > b ? a : b; }

bool Present(const RsaKey* key, u32 component) {
  return key->values[component] != nullptr && key->lengths[component] > 0;
}

bool DecodeComponent(const RsaKey* key, u32 component, Number& out) {
  return Present(key, component) && out.Decode(key->values[component], key->lengths[component]);
}

// The encodings of a completed key, built before any of them replaces the
// record's components.
struct Encoded {
  u8* values[kRsaComponentCount] = {};
  u32 lengths[kRsaComponentCount] = {};

  ~Encoded() {
    for (u32 i = 0; i < kRsaComponentCount; ++i) {
      SecureWipe(values[i], lengths[i]);
      std::free(values[i]);
    }
  }
  bool Set(u32 component, const BnWord* a, u32 width) {
    values[component] = static_cast<u8*>(std::malloc(width));
    if (values[component] == nullptr) return false;
    lengths[component] = width;
    BnEncode(values[component], width, a, kBnMaxWords);
    return true;
  }
  bool SetBytes(u32 component, const u8* bytes, u32 length) {
    values[component] = static_cast<u8*>(std::malloc(length));
    if (values[component] == nullptr) return false;
    lengths[component] = length;
    std::memcpy(values[component], bytes, length);
    return true;
  }
  void MoveInto(RsaKey* key) {
    for (u32 i = 0; i < kRsaComponentCount; ++i) {
      key->values[i] = values[i];
      key->lengths[i] = lengths[i];
      values[i] = nullptr;
      lengths[i] = 0;
    }
  }
};

// result = x^d mod n without the primes.
CK_RV PrivatePlain(const RsaKey* key, const Number& x, u8* block, u32 length) {
  Number n, d, result;
  if (!DecodeComponent(key, kRsaModulus, n) || !DecodeComponent(key, kRsaPrivateExponent, d) || n.IsZero() ||
      length > key->lengths[kRsaModulus] || BnCmp(x.w, n.w, kBnMaxWords) >= 0) {
    TraceMessage("RSA - Illegal length of data");
    return CKR_DEVICE_ERROR;
  }
  BnModExp(result.w, x.w, d.w, d.n, n.w, n.n);
  BnEncode(block, length, result.w, kBnMaxWords);
  return CKR_OK;
}

// Garner's recombination: m = h * q + mQ with h = (mP - mQ) * qInv mod p.
// It holds for primes of any lengths and order.
void PrivateCrt(const Number& x, const Number& p, const Number& q, const Number& dP, const Number& dQ,
                const Number& qInvIn, Number& result) {
  Number xp, xq, mP, mQ, t, h, qInv;
  BnMod(xp.w, x.w, kBnMaxWords, p.w, p.n);
  BnMod(xq.w, x.w, kBnMaxWords, q.w, q.n);
  BnModExp(mP.w, xp.w, dP.w, Max(dP.n, 1), p.w, p.n);
  BnModExp(mQ.w, xq.w, dQ.w, Max(dQ.n, 1), q.w, q.n);
  BnMod(t.w, mQ.w, q.n, p.w, p.n);  // mQ mod p
  if (BnSub(h.w, mP.w, t.w, p.n) != 0) BnAdd(h.w, h.w, p.w, p.n);
  BnMod(qInv.w, qInvIn.w, Max(qInvIn.n, 1), p.w, p.n);
  BnModMult(h.w, h.w, qInv.w, p.w, p.n);
  const u32 width = Max(p.n, q.n);
  Wide product;
  BnMult(product.w, h.w, q.w, width);
  BnAssign(result.w, product.w, kBnMaxWords);
  BnAdd(result.w, result.w, mQ.w, kBnMaxWords);
}

}  // namespace

void RsaKeyInit(RsaKey* key) {
  for (u32 i = 0; i < kRsaComponentCount; ++i) {
    key->types[i] = kRsaAttributeTypes[i];
    key->values[i] = nullptr;
    key->lengths[i] = 0;
  }
  key->isPrivate = 0;
  key->modulusBits = 0;
  key->generatorName = nullptr;
}

void RsaKeyFreeComponents(RsaKey* key) {
  for (u32 i = 0; i < kRsaComponentCount; ++i) {
    SecureWipe(key->values[i], key->lengths[i]);
    std::free(key->values[i]);
    key->values[i] = nullptr;
    key->lengths[i] = 0;
  }
}

void RsaKeyFree(RsaKey* key) {
  RsaKeyFreeComponents(key);
  std::free(key->generatorName);
  key->generatorName = nullptr;
  key->isPrivate = 0;
  key->modulusBits = 0;
}

CK_RV RsaKeyFromPrimes(u32 modulusBits, u32 eLength, const u8* e, const u8* p, u32 pLength, const u8* q,
                       u32 qLength, RsaKey* key) {
  Number en, pn, qn, n, pm1, qm1, d, dP, dQ, qInv, phiN;
  Number one;
  one.w[0] = 1;
  if (e == nullptr || p == nullptr || q == nullptr || !en.Decode(e, eLength) || !pn.Decode(p, pLength) ||
      !qn.Decode(q, qLength) || en.IsZero() || BnCmp(pn.w, one.w, kBnMaxWords) <= 0 ||
      BnCmp(qn.w, one.w, kBnMaxWords) <= 0 || BnBits(pn.w, kBnMaxWords) + BnBits(qn.w, kBnMaxWords) > 4097) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (BnCmp(pn.w, qn.w, kBnMaxWords) < 0) {
    TraceMessage("RSA - Switch place of prime P and Q");
    for (u32 i = 0; i < kBnMaxWords; ++i) {
      const BnWord t = pn.w[i];
      pn.w[i] = qn.w[i];
      qn.w[i] = t;
    }
    pn.Refresh();
    qn.Refresh();
  }
  {
    Wide product;
    BnMult(product.w, pn.w, qn.w, kBnMaxWords);
    BnAssign(n.w, product.w, kBnMaxWords);
    n.Refresh();
    if (BnBits(n.w, kBnMaxWords) > kRsaMaxModulusBits) return CKR_ATTRIBUTE_VALUE_INVALID;
    BnSub(pm1.w, pn.w, one.w, kBnMaxWords);
    BnSub(qm1.w, qn.w, one.w, kBnMaxWords);
    BnMult(product.w, pm1.w, qm1.w, kBnMaxWords);
    BnAssign(phiN.w, product.w, kBnMaxWords);
  }
  const u32 words = Max(n.n, en.n);
  BnModInv(qInv.w, qn.w, pn.w, pn.n);
  BnModInv(d.w, en.w, phiN.w, words);
  qInv.Refresh();
  d.Refresh();
  if (qInv.IsZero() || d.IsZero()) return CKR_ATTRIBUTE_VALUE_INVALID;  // p = q, or e not invertible
  BnMod(dP.w, d.w, kBnMaxWords, pm1.w, kBnMaxWords);
  BnMod(dQ.w, d.w, kBnMaxWords, qm1.w, kBnMaxWords);

  // Fixed widths with leading zeros, as cards and tokens expect them, but
  // never narrower than the value: a modulus size that is not a multiple of
  // 16 or primes of unequal length must not lose their top bytes.
  const u32 modulusBytes = Max((modulusBits + 7) / 8, n.Bytes());
  const u32 half = (modulusBits + 15) / 16;
  const u32 pBytes = Max(half, pn.Bytes());
  const u32 qBytes = Max(half, qn.Bytes());
  Encoded out;
  if (!out.Set(kRsaModulus, n.w, modulusBytes) || !out.SetBytes(kRsaPublicExponent, e, eLength) ||
      !out.Set(kRsaPrivateExponent, d.w, modulusBytes) || !out.Set(kRsaPrime1, pn.w, pBytes) ||
      !out.Set(kRsaPrime2, qn.w, qBytes) || !out.Set(kRsaExponent1, dP.w, pBytes) ||
      !out.Set(kRsaExponent2, dQ.w, qBytes) || !out.Set(kRsaCoefficient, qInv.w, pBytes)) {
    return CKR_HOST_MEMORY;
  }
  RsaKeyFreeComponents(key);
  out.MoveInto(key);
  key->isPrivate = 1;
  key->modulusBits = modulusBytes * 8;
  return CKR_OK;
}

namespace {

// Draws a prime of exactly `bits` bits with its top two bits set and
// gcd(prime - 1, e) = 1 (e one word).
bool DrawPrime(u32 bits, BnWord e, Number& prime) {
  Number low, high, step, pm1, g, ew;
  const u32 words = (bits + 63) / 64 + 1;
  BnAssign2Exp(low.w, bits - 1, words);
  BnAssign2Exp(high.w, bits - 2, words);
  BnAdd(low.w, low.w, high.w, words);  // 3 * 2^(bits - 2)
  BnAssign2Exp(high.w, bits, words);
  step.w[0] = 1;
  BnSub(high.w, high.w, step.w, words);  // 2^bits - 1
  step.w[0] = 2;
  ew.w[0] = e;
  // Bounded so that an exponent no prime suits cannot loop for ever.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (BnGeneratePrime(prime.w, low.w, high.w, step.w, words) != 0) return false;
    BnAssign(pm1.w, prime.w, words);
    pm1.w[0] -= 1;  // the prime is odd
    BnGcd(g.w, pm1.w, ew.w, words);
    if (BnDigits(g.w, words) == 1 && g.w[0] == 1) {
      prime.Refresh();
      return true;
    }
  }
  return false;
}

}  // namespace

CK_RV RsaGenerateKey(u32 modulusBits, const u8* e, u32 eLength, RsaKey* key) {
  Number en;
  if (e == nullptr || eLength == 0 || eLength > 8 || modulusBits < 64 || modulusBits > kRsaMaxModulusBits ||
      !en.Decode(e, eLength) || (en.w[0] & 1) == 0 || en.w[0] < 3) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const u32 pBits = (modulusBits + 1) / 2;
  const u32 qBits = modulusBits - pBits;
  Number p, q;
  if (!DrawPrime(pBits, en.w[0], p)) {
    TraceMessage("RSA - Failed to generate prime (p)");
    return CKR_DEVICE_ERROR;
  }
  do {
    if (!DrawPrime(qBits, en.w[0], q)) {
      TraceMessage("RSA - Failed to generate prime (q)");
      return CKR_DEVICE_ERROR;
    }
  } while (BnCmp(p.w, q.w, kBnMaxWords) == 0);
  u8 pBytes[kMaxModulusBytes];
  u8 qBytes[kMaxModulusBytes];
  const u32 pLength = (pBits + 7) / 8;
  const u32 qLength = (qBits + 7) / 8;
  BnEncode(pBytes, pLength, p.w, kBnMaxWords);
  BnEncode(qBytes, qLength, q.w, kBnMaxWords);
  const CK_RV rv = RsaKeyFromPrimes(modulusBits, eLength, e, pBytes, pLength, qBytes, qLength, key);
  SecureWipe(pBytes, sizeof pBytes);
  SecureWipe(qBytes, sizeof qBytes);
  return rv;
}

CK_RV RsaPrivate(const RsaKey* key, u8* block, u32 length) {
  Number x;
  if (block == nullptr && length > 0) return CKR_DEVICE_ERROR;
  if (!x.Decode(block, length)) {
    TraceMessage("RSA - Illegal length of data");
    return CKR_DEVICE_ERROR;
  }
  Number p, q, dP, dQ, qInv;
  const bool crt = DecodeComponent(key, kRsaPrime1, p) && DecodeComponent(key, kRsaPrime2, q) &&
                   DecodeComponent(key, kRsaExponent1, dP) && DecodeComponent(key, kRsaExponent2, dQ) &&
                   DecodeComponent(key, kRsaCoefficient, qInv) && !p.IsZero() && !q.IsZero() &&
                   p.n + q.n <= kBnMaxWords;
  if (!crt) {
    TraceMessage("RSA - Slow operation");
    return PrivatePlain(key, x, block, length);
  }
  Number n;
  if (DecodeComponent(key, kRsaModulus, n)) {
    if (BnCmp(x.w, n.w, kBnMaxWords) >= 0) {
      TraceMessage("RSA - Illegal data");
      return CKR_DEVICE_ERROR;
    }
  } else {
    // No modulus to compare with: its primes still bound the input.
    Wide product;
    BnMult(product.w, p.w, q.w, kBnMaxWords);
    if (BnCmp(x.w, product.w, kBnMaxWords) >= 0 || !BnZero(product.w + kBnMaxWords, kBnMaxWords)) {
      TraceMessage("RSA - Illegal data");
      return CKR_DEVICE_ERROR;
    }
  }
  Number result;
  PrivateCrt(x, p, q, dP, dQ, qInv, result);
  BnEncode(block, length, result.w, kBnMaxWords);
  return CKR_OK;
}

CK_RV RsaPublic(const RsaKey* key, u8* block, u32 length) {
  Number n, e, x, result;
  if (block == nullptr || !DecodeComponent(key, kRsaModulus, n) ||
      !DecodeComponent(key, kRsaPublicExponent, e) || n.IsZero() || length != key->lengths[kRsaModulus] ||
      !x.Decode(block, length) || BnCmp(x.w, n.w, kBnMaxWords) >= 0) {
    TraceMessage("RSA - Illegal length of data");
    return CKR_DEVICE_ERROR;
  }
  BnModExp(result.w, x.w, e.w, Max(e.n, 1), n.w, n.n);
  BnEncode(block, length, result.w, kBnMaxWords);
  return CKR_OK;
}

bool RsaKeySetPublic(RsaKey* key, const u8* modulus, u32 modulusLength, const u8* exponent, u32 exponentLength) {
  if (!modulus || !exponent) return false;
  for (; modulusLength > 1 && modulus[0] == 0; --modulusLength) ++modulus;
  for (; exponentLength > 1 && exponent[0] == 0; --exponentLength) ++exponent;
  if (modulusLength == 0 || exponentLength == 0 || exponentLength > 8 || modulusLength > kRsaMaxModulusBits / 8)
    return false;
  RsaKeyFreeComponents(key);
  const std::pair<u32, std::pair<const u8*, u32>> parts[] = {{kRsaModulus, {modulus, modulusLength}},
                                                             {kRsaPublicExponent, {exponent, exponentLength}}};
  for (const auto& [index, value] : parts) {
    key->values[index] = static_cast<u8*>(std::malloc(value.second));
    if (!key->values[index]) {
      RsaKeyFreeComponents(key);
      return false;
    }
    std::memcpy(key->values[index], value.first, value.second);
    key->lengths[index] = value.second;
  }
  key->isPrivate = 0;
  key->modulusBits = modulusLength * 8;
  return true;
}

bool RsaVerifyPkcs1(const RsaKey* key, const u8* payload, u32 payloadLength, const u8* signature, u32 length) {
  if (!Present(key, kRsaModulus) || !signature || (payloadLength && !payload) ||
      length != key->lengths[kRsaModulus] || payloadLength > length || length - payloadLength < 11)
    return false;
  u8* block = static_cast<u8*>(std::malloc(length));
  if (!block) return false;
  std::memcpy(block, signature, length);
  bool ok = RsaPublic(key, block, length) == CKR_OK && block[0] == 0x00 && block[1] == 0x01;
  const u32 separator = length - payloadLength - 1;
  for (u32 i = 2; ok && i < separator; ++i) ok = block[i] == 0xFF;
  ok = ok && block[separator] == 0x00 &&
       (payloadLength == 0 || std::memcmp(block + separator + 1, payload, payloadLength) == 0);
  std::free(block);
  return ok;
}

CK_RV RsaKeyTest(const RsaKey* key) {
  const u32 length = key->lengths[kRsaModulus];
  if (!Present(key, kRsaModulus)) {
    TraceMessage("RSA - Bad rsa key");
    return CKR_FUNCTION_FAILED;
  }
  u8* block = static_cast<u8*>(std::malloc(length));
  u8* copy = static_cast<u8*>(std::malloc(length));
  CK_RV rv = CKR_FUNCTION_FAILED;
  if (block != nullptr && copy != nullptr) {
    RandomBytes(block, length);
    // Clear the bytes up to the modulus's first non-zero one, so that the
    // block stays below the modulus.
    const u8* modulus = key->values[kRsaModulus];
    for (u32 i = 0; i < length; ++i) {
      block[i] = 0;
      if (modulus[i] != 0) break;
    }
    std::memcpy(copy, block, length);
    if (RsaPrivate(key, copy, length) != CKR_OK) {
      TraceMessage("RSA - Private rsa crypt failed");
    } else if (RsaPublic(key, copy, length) != CKR_OK) {
      TraceMessage("RSA - Public rsa crypt failed");
    } else if (std::memcmp(block, copy, length) != 0) {
      TraceMessage("RSA - Bad rsa key");
    } else {
      rv = CKR_OK;
    }
  }
  if (block) SecureWipe(block, length);
  if (copy) SecureWipe(copy, length);
  std::free(block);
  std::free(copy);
  return rv;
}
