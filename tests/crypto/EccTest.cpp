#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "crypto/Ecc.h"
#include "crypto/SoftDigest.h"
#include "pki/Der.h"

namespace {

using testbytes::Hex;

using Bytes = std::vector<u8>;

struct CurveDeleter {
  void operator()(EccCurveParams* curve) const { EccFreeCurve(curve); }
};
struct PointDeleter {
  void operator()(EcPoint* point) const { EcPointFree(point); }
};
using CurvePtr = std::unique_ptr<EccCurveParams, CurveDeleter>;
using PointPtr = std::unique_ptr<EcPoint, PointDeleter>;

CurvePtr Find(const char* name) { return CurvePtr(EccFindCurve(name)); }

const char* const kNamedCurves[] = {"secp160r1", "secp192r1", "secp224r1",
                                    "secp256r1", "secp384r1", "secp521r1"};

std::vector<BnWord> Scalar(const EccCurveParams* curve, u64 value) {
  std::vector<BnWord> k(curve->words, 0);
  k[0] = value;
  return k;
}

Bytes Coordinates(const EcPoint* point, u32 bytes) {
  Bytes out(2 * bytes);
  EcPointToBytes(point, bytes, out.data(), out.data() + bytes);
  return out;
}

// Double-and-add over the affine functions: the reference for the fast
// multiplication.
bool AffineMultiply(EcPoint* result, const EcPoint* p, const std::vector<BnWord>& k,
                    const EccCurveParams* curve) {
  PointPtr work(EcPointNewEmpty(curve->bytes));
  EcPointCopy(work.get(), p);
  EcPointSetInfinity(result, true);
  for (u32 bit = 0; bit < 64 * curve->words; ++bit) {
    if ((k[bit / 64] >> (bit % 64)) & 1) {
      if (result->infinity) {
        EcPointCopy(result, work.get());
      } else if (!EcPointAdd(result, result, work.get(), curve)) {
        return false;
      }
    }
    if (!EcPointDouble(work.get(), work.get(), curve)) break;
  }
  return !result->infinity;
}

// ---- Curve table ------------------------------------------------------------

TEST(EccCurveTable, FindsByNameAndOid) {
  CurvePtr upper = Find("SECP256R1");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->bits, 256u);
  EXPECT_EQ(upper->bytes, 32u);
  EXPECT_EQ(upper->words, 5u);
  EXPECT_STREQ(upper->name, "secp256r1");
  EXPECT_TRUE(Find("1.2.840.10045.3.1.7"));
  EXPECT_FALSE(Find("P-256"));
  EXPECT_FALSE(Find(""));
  EXPECT_FALSE(Find(nullptr));
  EXPECT_FALSE(Find("1.2.840.10045.3.1.8"));

  // secp160r1: the SEC 2 OID is written, the legacy one still recognised.
  for (const char* text : {"secp160r1", "1.3.132.0.8", kEccSecp160r1LegacyOid}) {
    SCOPED_TRACE(text);
    CurvePtr curve = Find(text);
    ASSERT_TRUE(curve);
    EXPECT_STREQ(curve->oid, "1.3.132.0.8");
    EXPECT_STREQ(EccGetCurveOid(text), "1.3.132.0.8");
  }
  u8 der[16];
  u32 length = sizeof der;
  ASSERT_TRUE(EccEncodeCurveOid(160, der, &length));
  EXPECT_EQ(Bytes(der, der + length), Hex("06052B81040008"));
  length = sizeof der;
  ASSERT_TRUE(EccEncodeCurveOid(256, der, &length));
  EXPECT_EQ(Bytes(der, der + length), Hex("06082A8648CE3D030107"));
  EXPECT_FALSE(EccEncodeCurveOid(8, der, &length));
  u32 bits = 0;
  const Bytes legacy = Hex("06082A8648CE3D030001");
  EXPECT_TRUE(EccGetCurveBitsByOid(legacy.data(), static_cast<u32>(legacy.size()), &bits));
  EXPECT_EQ(bits, 160u);
  CurvePtr byOid(EccFindCurveByOid(legacy.data(), static_cast<u32>(legacy.size())));
  ASSERT_TRUE(byOid);
  EXPECT_STREQ(byOid->name, "secp160r1");
}

TEST(EccCurveTable, EnumeratesNamedCurvesOnly) {
  std::vector<std::string> names;
  const char* name = nullptr;
  u32 bits = 0, position = 0;
  while (EccEnumCurves(&name, &bits, &position)) names.push_back(name);
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names.front(), "secp160r1");
  EXPECT_EQ(names.back(), "secp521r1");
}

TEST(EccCurveTable, LookupsAndSizes) {
  char name[32];
  u32 bits = 0;
  EXPECT_TRUE(EccResolveCurve("1.3.132.0.35", name, sizeof name, &bits));
  EXPECT_STREQ(name, "secp521r1");
  EXPECT_EQ(bits, 521u);
  EXPECT_FALSE(EccResolveCurve("secp256r1", name, 5, &bits));
  EXPECT_TRUE(EccGetCurveNameBySize(66, name, sizeof name));
  EXPECT_STREQ(name, "secp521r1");
  EXPECT_FALSE(EccGetCurveNameBySize(33, name, sizeof name));
  EXPECT_STREQ(EccGetCurveNameByBits(384), "secp384r1");
  EXPECT_EQ(EccGetCurveNameByBits(8), nullptr);
  EXPECT_TRUE(EccGetCurveBits("secp224r1", &bits));
  EXPECT_EQ(bits, 224u);

  struct SizeCase {
    u32 bytes;
    u32 mechanism;
  } hashes[] = {{66, CKM_SHA512}, {64, CKM_SHA512}, {48, CKM_SHA384}, {32, CKM_SHA256},
                {28, CKM_SHA_1},  {20, CKM_SHA_1},  {19, 0}};
  for (const SizeCase& c : hashes) EXPECT_EQ(EccHashForSize(c.bytes), c.mechanism) << c.bytes;
  EXPECT_EQ(EccTopByteMask(521), 0x01);
  EXPECT_EQ(EccTopByteMask(256), 0xFF);
  EXPECT_EQ(EccTopByteMask(163), 0x07);

  u8* der = nullptr;
  u32 length = 0;
  ASSERT_TRUE(OidTextToDerAlloc("1.3.132.0.34", &der, &length));
  EXPECT_EQ(Bytes(der, der + length), Hex("06052B81040022"));
  std::free(der);
  EXPECT_FALSE(OidTextToDerAlloc("abc", &der, &length));
  EXPECT_EQ(der, nullptr);

  CurvePtr p256 = Find("secp256r1");
  EXPECT_STREQ(EccGetOrderHex(p256.get()),
               "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
}

// Each generator lies on its curve and has the table's order.
TEST(EccCurveTable, GeneratorsHaveTheirOrder) {
  for (const char* name : kNamedCurves) {
    SCOPED_TRACE(name);
    CurvePtr curve = Find(name);
    ASSERT_TRUE(curve);
    EXPECT_TRUE(EccCurveValidate(curve.get()));
    PointPtr result(EcPointNewEmpty(curve->bytes));
    std::vector<BnWord> n(curve->n, curve->n + curve->words);
    EXPECT_FALSE(EcPointMultiply(result.get(), curve->g, n.data(), curve.get()));
    EXPECT_TRUE(result->infinity);
    // (n - 1) G = -G.
    n[0] -= 1;
    ASSERT_TRUE(EcPointMultiply(result.get(), curve->g, n.data(), curve.get()));
    EXPECT_EQ(BnCmp(result->x, curve->g->x, curve->words), 0);
    std::vector<BnWord> negY(curve->words);
    BnSub(negY.data(), curve->p, curve->g->y, curve->words);
    EXPECT_EQ(BnCmp(result->y, negY.data(), curve->words), 0);
  }
}

TEST(EccCurveTable, IdentifiesExplicitValues) {
  CurvePtr known = Find("secp384r1");
  auto* explicitCurve = static_cast<EccCurveParams*>(std::calloc(1, sizeof(EccCurveParams)));
  CurvePtr curve(explicitCurve);
  curve->bytes = known->bytes;
  curve->words = known->words;
  curve->p = EccNumberNewZero(curve->bytes);
  curve->a = EccNumberNewZero(curve->bytes);
  curve->b = EccNumberNewZero(curve->bytes);
  curve->n = EccNumberNewZero(curve->bytes);
  curve->g = EcPointNewEmpty(curve->bytes);
  BnAssign(curve->p, known->p, curve->words);
  BnAssign(curve->a, known->a, curve->words);
  BnAssign(curve->b, known->b, curve->words);
  BnAssign(curve->n, known->n, curve->words);
  EcPointCopy(curve->g, known->g);
  curve->bits = 384;
  // Without identification the arithmetic is built for the call.
  PointPtr twice(EcPointNewEmpty(curve->bytes)), expected(EcPointNewEmpty(curve->bytes));
  ASSERT_TRUE(EcPointMultiply(twice.get(), curve->g, Scalar(curve.get(), 2).data(), curve.get()));
  ASSERT_TRUE(EcPointDouble(expected.get(), known->g, known.get()));
  EXPECT_EQ(Coordinates(twice.get(), 48), Coordinates(expected.get(), 48));
  ASSERT_TRUE(EccIdentifyCurve(curve.get()));
  EXPECT_STREQ(curve->name, "secp384r1");
  EXPECT_STREQ(curve->oid, "1.3.132.0.34");
  EXPECT_EQ(curve->bits, 384u);
  BnAssign(curve->b, known->a, curve->words);
  EXPECT_FALSE(EccIdentifyCurve(curve.get()));
}

// ---- Points -------------------------------------------------------------------

TEST(EccPoint, TestCurveMultiples) {
  CurvePtr curve = Find("F17");
  ASSERT_TRUE(curve);
  const u8 expected[][2] = {{6, 3},   {10, 6}, {3, 1},  {9, 16}, {16, 13}, {0, 6},   {13, 7}, {7, 6}, {7, 11},
                            {13, 10}, {0, 11}, {16, 4}, {9, 1},  {3, 16},  {10, 11}, {6, 14}, {5, 16}};
  PointPtr result(EcPointNewEmpty(1));
  PointPtr reference(EcPointNewEmpty(1));
  for (u32 k = 2; k <= 18; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(EcPointMultiply(result.get(), curve->g, Scalar(curve.get(), k).data(), curve.get()));
    EXPECT_EQ(result->x[0], expected[k - 2][0]);
    EXPECT_EQ(result->y[0], expected[k - 2][1]);
    ASSERT_TRUE(AffineMultiply(reference.get(), curve->g, Scalar(curve.get(), k), curve.get()));
    EXPECT_EQ(Coordinates(reference.get(), 1), Coordinates(result.get(), 1));
  }
  // 19 G is the point at infinity: reported as failure, coordinates zero.
  EXPECT_FALSE(EcPointMultiply(result.get(), curve->g, Scalar(curve.get(), 19).data(), curve.get()));
  EXPECT_TRUE(result->infinity);
  EXPECT_EQ(result->x[0], 0u);
  EXPECT_EQ(result->y[0], 0u);
  EXPECT_FALSE(AffineMultiply(reference.get(), curve->g, Scalar(curve.get(), 19), curve.get()));
}

TEST(EccPoint, AddingAPointToItselfDoubles) {
  CurvePtr curve = Find("secp256r1");
  PointPtr sum(EcPointNewEmpty(32)), twice(EcPointNewEmpty(32)), product(EcPointNewEmpty(32));
  ASSERT_TRUE(EcPointAdd(sum.get(), curve->g, curve->g, curve.get()));
  ASSERT_TRUE(EcPointDouble(twice.get(), curve->g, curve.get()));
  ASSERT_TRUE(EcPointMultiply(product.get(), curve->g, Scalar(curve.get(), 2).data(), curve.get()));
  EXPECT_EQ(Coordinates(sum.get(), 32), Coordinates(twice.get(), 32));
  EXPECT_EQ(Coordinates(sum.get(), 32), Coordinates(product.get(), 32));
  EXPECT_TRUE(EcPointIsOnCurve(sum.get(), curve.get()));

  // P + (-P) is infinity, reported as failure.
  PointPtr negative(EcPointNewEmpty(32));
  EcPointCopy(negative.get(), curve->g);
  BnSub(negative->y, curve->p, curve->g->y, curve->words);
  EXPECT_FALSE(EcPointAdd(sum.get(), curve->g, negative.get(), curve.get()));
  EXPECT_TRUE(sum->infinity);
  // Infinity is the neutral element.
  PointPtr infinity(EcPointNewEmpty(32));
  EcPointSetInfinity(infinity.get(), true);
  ASSERT_TRUE(EcPointAdd(sum.get(), infinity.get(), curve->g, curve.get()));
  EXPECT_EQ(Coordinates(sum.get(), 32), Coordinates(curve->g, 32));
}

// The Jacobian multiplication agrees with affine double-and-add for
// random and extreme scalars on every curve.
TEST(EccPoint, FastMultiplicationMatchesAffine) {
  std::mt19937_64 random(20240611);
  for (const char* name : kNamedCurves) {
    SCOPED_TRACE(name);
    CurvePtr curve = Find(name);
    PointPtr fast(EcPointNewEmpty(curve->bytes)), slow(EcPointNewEmpty(curve->bytes));
    PointPtr base(EcPointNewEmpty(curve->bytes));
    ASSERT_TRUE(EcPointMultiply(base.get(), curve->g, Scalar(curve.get(), 12345).data(), curve.get()));
    for (int round = 0; round < 4; ++round) {
      std::vector<BnWord> k(curve->words, 0);
      if (round == 0) {
        k[0] = 1;
      } else if (round == 1) {
        BnAssign(k.data(), curve->n, curve->words);
        k[0] -= 2;
      } else {
        for (u32 i = 0; i + 1 < curve->words; ++i) k[i] = random();
        k[curve->words - 1] = random() & 0x3;
        BnMod(k.data(), k.data(), curve->words, curve->n, curve->words);
      }
      const EcPoint* p = round % 2 == 0 ? curve->g : base.get();
      ASSERT_TRUE(EcPointMultiply(fast.get(), p, k.data(), curve.get()));
      ASSERT_TRUE(AffineMultiply(slow.get(), p, k, curve.get()));
      EXPECT_EQ(Coordinates(fast.get(), curve->bytes), Coordinates(slow.get(), curve->bytes));
      EXPECT_TRUE(EcPointIsOnCurve(fast.get(), curve.get()));
      if (BnBits(k.data(), curve->words) > 8 * curve->bytes) continue;  // secp160r1's order is wider
      Bytes viaBytes(2 * curve->bytes);
      Bytes kBytes(curve->bytes);
      BnEncode(kBytes.data(), curve->bytes, k.data(), curve->words);
      ASSERT_TRUE(EcMultiply(viaBytes.data(), p, kBytes.data(), curve.get()));
      EXPECT_EQ(viaBytes, Coordinates(fast.get(), curve->bytes));
    }
  }
}

TEST(EccPoint, ScalarBitsBeyondTheCurveAreIgnored) {
  CurvePtr curve = Find("secp256r1");
  PointPtr a(EcPointNewEmpty(32)), b(EcPointNewEmpty(32));
  std::vector<BnWord> k = Scalar(curve.get(), 7);
  ASSERT_TRUE(EcPointMultiply(a.get(), curve->g, k.data(), curve.get()));
  k[4] = 0xF0;  // bits 260 and up; bit 256 still counts
  ASSERT_TRUE(EcPointMultiply(b.get(), curve->g, k.data(), curve.get()));
  EXPECT_EQ(Coordinates(a.get(), 32), Coordinates(b.get(), 32));
}

TEST(EccPoint, DecodeForms) {
  CurvePtr curve = Find("secp256r1");
  const Bytes xy = Coordinates(curve->g, 32);
  Bytes uncompressed = {0x04};
  uncompressed.insert(uncompressed.end(), xy.begin(), xy.end());
  Bytes octets = {0x04, 0x40};
  octets.insert(octets.end(), xy.begin(), xy.end());
  Bytes wrapped = {0x04, 0x41, 0x04};
  wrapped.insert(wrapped.end(), xy.begin(), xy.end());
  Bytes notUncompressed = uncompressed;
  notUncompressed[0] = 0x03;
  Bytes trailing = octets;
  trailing.push_back(0);
  struct Case {
    const char* name;
    const Bytes* input;
    bool accepted;
  } cases[] = {{"X || Y", &xy, true},
               {"04 || X || Y", &uncompressed, true},
               {"OCTET STRING of X || Y", &octets, true},
               {"OCTET STRING of 04 || X || Y", &wrapped, false},
               {"compressed prefix", &notUncompressed, false},
               {"trailing byte", &trailing, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PointPtr point(EcPointDecode(c.input->data(), static_cast<u32>(c.input->size()), 32));
    ASSERT_EQ(point != nullptr, c.accepted);
    if (point) {
      EXPECT_EQ(Coordinates(point.get(), 32), xy);
    }
  }
  for (u32 length : {0u, 1u, 63u, 67u}) {
    Bytes junk(length, 0x04);
    EXPECT_EQ(EcPointDecode(junk.data(), length, 32), nullptr) << length;
  }
}

TEST(EccPoint, OnCurveChecks) {
  CurvePtr curve = Find("secp224r1");
  EXPECT_TRUE(EcPointIsOnCurve(curve->g, curve.get()));
  PointPtr moved(EcPointNewEmpty(curve->bytes));
  EcPointCopy(moved.get(), curve->g);
  moved->y[0] ^= 1;
  EXPECT_FALSE(EcPointIsOnCurve(moved.get(), curve.get()));
  // x + p satisfies the equation mod p but is no coordinate.
  EcPointCopy(moved.get(), curve->g);
  BnAdd(moved->x, moved->x, curve->p, curve->words);
  EXPECT_FALSE(EcIsOnCurve(moved->x, moved->y, curve->p, curve->a, curve->b, curve->words));
  PointPtr otherSize(EcPointNewEmpty(48));
  EXPECT_FALSE(EcPointIsOnCurve(otherSize.get(), curve.get()));
}

TEST(EccNumber, LoadAndStore) {
  BnWord* number = EccNumberNewZero(32);
  ASSERT_NE(number, nullptr);
  EXPECT_TRUE(EccLoadHex(number, "0102", 32));
  EXPECT_EQ(number[0], 0x0102u);
  EXPECT_FALSE(EccLoadHex(number, "012", 32));                         // odd length
  EXPECT_FALSE(EccLoadHex(number, std::string(66, 'F').c_str(), 32));  // longer than the size
  u8 out[4];
  EXPECT_TRUE(EccStoreNumber(number, 5, out, 4));
  EXPECT_EQ(Bytes(out, out + 4), Hex("00000102"));
  u8 nine[9];
  EXPECT_FALSE(EccStoreNumber(number, 1, nine, 9));
  EccNumberFree(number, 32);
}

// ---- ECDSA ------------------------------------------------------------------

// RFC 6979 A.2.5: P-256, SHA-256, message "sample".
TEST(EcdsaKnownAnswer, Rfc6979P256) {
  CurvePtr curve = Find("secp256r1");
  const Bytes d = Hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  const Bytes k = Hex("A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60");
  const Bytes qx = Hex("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6");
  const Bytes qy = Hex("7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
  const Bytes rs =
      Hex("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
          "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
  u8 hash[32];
  u32 hashLength = sizeof hash;
  ASSERT_TRUE(DigestCompute(CKM_SHA256, "sample", 6, hash, &hashLength));

  CEccKey key;
  const Bytes oid = Hex("06082A8648CE3D030107");
  ASSERT_TRUE(key.SetPrivateAndDerive(oid.data(), static_cast<u32>(oid.size()), 32, d.data()));
  EXPECT_EQ(Bytes(key.x, key.x + 32), qx);
  EXPECT_EQ(Bytes(key.y, key.y + 32), qy);

  u8 signature[64];
  ASSERT_TRUE(EcdsaSign(signature, d.data(), k.data(), hash, 32, curve.get()));
  EXPECT_EQ(Bytes(signature, signature + 64), rs);
  EXPECT_TRUE(EcdsaVerify(signature, qx.data(), qy.data(), hash, 32, curve.get()));
  EXPECT_TRUE(EcdsaVerifyMessage(signature, 0, qx.data(), qy.data(), reinterpret_cast<const u8*>("sample"), 6,
                                 curve.get()));
  EXPECT_FALSE(EcdsaVerifyMessage(signature, 0, qx.data(), qy.data(), reinterpret_cast<const u8*>("samplE"),
                                  6, curve.get()));
}

TEST(Ecdsa, SignVerifyOnEveryCurve) {
  for (const char* name : kNamedCurves) {
    SCOPED_TRACE(name);
    CurvePtr curve = Find(name);
    const u32 bytes = curve->bytes;
    Bytes d(bytes), x(bytes), y(bytes);
    ASSERT_TRUE(EccGeneratePrivate(d.data(), x.data(), y.data(), curve.get()));
    u8 hash[64];
    u32 hashLength = sizeof hash;
    ASSERT_TRUE(DigestCompute(CKM_SHA512, name, static_cast<u32>(std::strlen(name)), hash, &hashLength));
    const u32 used = bytes < 64 ? bytes : 64;
    for (int round = 0; round < 3; ++round) {
      Bytes signature(2 * bytes);
      ASSERT_TRUE(EcdsaSign(signature.data(), d.data(), nullptr, hash, used, curve.get()));
      EXPECT_TRUE(EcdsaVerify(signature.data(), x.data(), y.data(), hash, used, curve.get()));
      Bytes other(hash, hash + used);
      other[used - 1] ^= 0x01;
      EXPECT_FALSE(EcdsaVerify(signature.data(), x.data(), y.data(), other.data(), used, curve.get()));
      signature[bytes - 1] ^= 0x01;
      EXPECT_FALSE(EcdsaVerify(signature.data(), x.data(), y.data(), hash, used, curve.get()));
    }
  }
}

// A hash longer than the order is cut to its leftmost bits, never refused.
TEST(Ecdsa, LongHashKeepsLeftmostBits) {
  CurvePtr curve = Find("secp256r1");
  Bytes d(32), x(32), y(32);
  ASSERT_TRUE(EccGeneratePrivate(d.data(), x.data(), y.data(), curve.get()));
  u8 hash[48];
  for (u32 i = 0; i < sizeof hash; ++i) hash[i] = static_cast<u8>(0xA0 + i);
  const Bytes k = Hex("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
  u8 longSig[64], cutSig[64];
  ASSERT_TRUE(EcdsaSign(longSig, d.data(), k.data(), hash, 48, curve.get()));
  ASSERT_TRUE(EcdsaSign(cutSig, d.data(), k.data(), hash, 32, curve.get()));
  EXPECT_EQ(Bytes(longSig, longSig + 64), Bytes(cutSig, cutSig + 64));
  EXPECT_TRUE(EcdsaVerify(longSig, x.data(), y.data(), hash, 48, curve.get()));

  // On secp521r1 a 66-byte hash is taken whole, as the self-test's digest.
  CurvePtr p521 = Find("secp521r1");
  Bytes d5(66), x5(66), y5(66), h66(66, 0);
  ASSERT_TRUE(EccGeneratePrivate(d5.data(), x5.data(), y5.data(), p521.get()));
  for (u32 i = 2; i < 66; ++i) h66[i] = static_cast<u8>(i * 7);
  Bytes s66(132), s64(132);
  const Bytes k5(66, 0x01);
  ASSERT_TRUE(EcdsaSign(s66.data(), d5.data(), k5.data(), h66.data(), 66, p521.get()));
  ASSERT_TRUE(EcdsaSign(s64.data(), d5.data(), k5.data(), h66.data() + 2, 64, p521.get()));
  EXPECT_EQ(s66, s64);
}

TEST(Ecdsa, RefusesOutOfRangeSignatures) {
  CurvePtr curve = Find("secp256r1");
  Bytes d(32), x(32), y(32);
  ASSERT_TRUE(EccGeneratePrivate(d.data(), x.data(), y.data(), curve.get()));
  u8 hash[32] = {1, 2, 3};
  u8 signature[64];
  ASSERT_TRUE(EcdsaSign(signature, d.data(), nullptr, hash, 32, curve.get()));
  Bytes n(32);
  BnEncode(n.data(), 32, curve->n, curve->words);
  struct Case {
    const char* name;
    Bytes r;
    Bytes s;
  } cases[] = {
      {"r = 0", Bytes(32, 0), Bytes(signature + 32, signature + 64)},
      {"s = 0", Bytes(signature, signature + 32), Bytes(32, 0)},
      {"s = n", Bytes(signature, signature + 32), n},
      {"r = n", n, Bytes(signature + 32, signature + 64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = c.r;
    bad.insert(bad.end(), c.s.begin(), c.s.end());
    EXPECT_FALSE(EcdsaVerify(bad.data(), x.data(), y.data(), hash, 32, curve.get()));
  }
  // A public key off the curve is refused whatever the signature.
  Bytes offCurve = y;
  offCurve[31] ^= 1;
  EXPECT_FALSE(EcdsaVerify(signature, x.data(), offCurve.data(), hash, 32, curve.get()));
  // A nonce not below n fails at once.
  EXPECT_FALSE(EcdsaSign(signature, d.data(), n.data(), hash, 32, curve.get()));
  const Bytes zero(32, 0);
  EXPECT_FALSE(EcdsaSign(signature, d.data(), zero.data(), hash, 32, curve.get()));
}

TEST(Ecdsa, SignatureToDerIsMinimal) {
  struct Case {
    const char* name;
    Bytes rs;
    Bytes der;
  } cases[] = {
      {"plain", Hex("0102"), Hex("3006020101020102")},
      {"high bits", Hex("8081"), Hex("30080202008002020081")},
      {"leading zeros", Hex("0000007F00000080"),
       Hex("300702017F0202"
           "0080")},
      {"all zero half", Hex("00000001"), Hex("3006020100020101")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u8* der = nullptr;
    u32 length = 0;
    ASSERT_TRUE(EcdsaSigToDer(c.rs.data(), static_cast<u32>(c.rs.size()), &der, &length));
    EXPECT_EQ(Bytes(der, der + length), c.der);
    std::free(der);
  }
  // The largest: two 66-byte halves with the top bit set.
  Bytes big(132, 0xFF);
  u8* der = nullptr;
  u32 length = 0;
  ASSERT_TRUE(EcdsaSigToDer(big.data(), 132, &der, &length));
  EXPECT_EQ(length, 3u + 2 * (2 + 67));
  EXPECT_EQ(DerDecodeHeader(der, length, nullptr), static_cast<int>(length) - 3);
  std::free(der);
  EXPECT_FALSE(EcdsaSigToDer(big.data(), 3, &der, &length));
  EXPECT_EQ(der, nullptr);
  EXPECT_EQ(length, 0u);
}

// ---- ECDH -------------------------------------------------------------------

TEST(Ecdh, BothSidesAgree) {
  for (const char* name : kNamedCurves) {
    SCOPED_TRACE(name);
    CEccKey alice, bob;
    ASSERT_EQ(EcGenerateKeyPair(name, &alice), CKR_OK);
    ASSERT_EQ(EcGenerateKeyPair(name, &bob), CKR_OK);
    EXPECT_STREQ(alice.curveName, "");  // generation leaves the names empty
    const u32 bytes = alice.bytes;
    // Bring the names in for EcdhCompute.
    ASSERT_TRUE(alice.SetRaw(bytes, Bytes(alice.x, alice.x + bytes).data(),
                             Bytes(alice.y, alice.y + bytes).data(), Bytes(alice.d, alice.d + bytes).data()));
    ASSERT_TRUE(bob.SetRaw(bytes, Bytes(bob.x, bob.x + bytes).data(), Bytes(bob.y, bob.y + bytes).data(),
                           Bytes(bob.d, bob.d + bytes).data()));
    u8* ab = nullptr;
    u8* ba = nullptr;
    u32 abLength = 0, baLength = 0;
    ASSERT_TRUE(EcdhCompute(&alice, &bob, &ab, &abLength));
    ASSERT_TRUE(EcdhCompute(&bob, &alice, &ba, &baLength));
    EXPECT_EQ(abLength, 2 * bytes);
    EXPECT_EQ(Bytes(ab, ab + abLength), Bytes(ba, ba + baLength));
    std::free(ab);
    std::free(ba);

    CurvePtr curve = Find(name);
    Bytes peer = {0x04};
    peer.insert(peer.end(), bob.x, bob.x + bytes);
    peer.insert(peer.end(), bob.y, bob.y + bytes);
    Bytes out(2 * bytes);
    u32 outLength = static_cast<u32>(out.size());
    ASSERT_TRUE(
        EcdhDerive(alice.d, peer.data(), static_cast<u32>(peer.size()), out.data(), &outLength, curve.get()));
    outLength = 2 * bytes - 1;
    EXPECT_FALSE(
        EcdhDerive(alice.d, peer.data(), static_cast<u32>(peer.size()), out.data(), &outLength, curve.get()));
    peer.back() ^= 1;  // off the curve
    outLength = 2 * bytes;
    EXPECT_FALSE(
        EcdhDerive(alice.d, peer.data(), static_cast<u32>(peer.size()), out.data(), &outLength, curve.get()));
  }
}

// ---- Keys and values --------------------------------------------------------

TEST(EccKey, LoadChecksThePointEncoding) {
  CurvePtr curve = Find("secp256r1");
  const Bytes params = Hex("06082A8648CE3D030107");
  const Bytes xy = Coordinates(curve->g, 32);
  Bytes point = {0x04, 0x40};
  point.insert(point.end(), xy.begin(), xy.end());
  CEccKey key;
  ASSERT_TRUE(key.Load(params.data(), 10, point.data(), static_cast<u32>(point.size()), nullptr, 0));
  EXPECT_STREQ(key.curveName, "secp256r1");
  EXPECT_STREQ(key.curveOid, "1.2.840.10045.3.1.7");
  EXPECT_EQ(key.bits, 256u);
  EXPECT_EQ(key.isPrivate, 0);
  EXPECT_EQ(Bytes(key.x, key.x + 32), Bytes(xy.begin(), xy.begin() + 32));

  Bytes odd = {0x04, 0x41, 0x04};  // 04 || X || Y inside: odd length
  odd.insert(odd.end(), xy.begin(), xy.end());
  EXPECT_FALSE(key.Load(params.data(), 10, odd.data(), static_cast<u32>(odd.size()), nullptr, 0));
  EXPECT_EQ(key.bits, 0u);
  const Bytes tooShort = Hex("0400");
  EXPECT_FALSE(key.Load(params.data(), 10, tooShort.data(), 2, nullptr, 0));
  const Bytes unknown = Hex("06082A8648CE3D030108");
  EXPECT_FALSE(key.Load(unknown.data(), 10, point.data(), static_cast<u32>(point.size()), nullptr, 0));

  // Short halves and a short private value are right-aligned.
  const Bytes small = Hex("0404AABBCCDD");
  const Bytes value = Hex("0102");
  ASSERT_TRUE(key.Load(params.data(), 10, small.data(), 6, value.data(), 2));
  EXPECT_EQ(key.x[31], 0xBB);
  EXPECT_EQ(key.x[30], 0xAA);
  EXPECT_EQ(key.y[31], 0xDD);
  EXPECT_EQ(key.d[30], 0x01);
  EXPECT_EQ(key.d[0], 0x00);
  EXPECT_EQ(key.isPrivate, 1);
  Bytes longValue(33, 1);
  EXPECT_FALSE(
      key.Load(params.data(), 10, point.data(), static_cast<u32>(point.size()), longValue.data(), 33));
}

TEST(EccKey, ShortPrivateValueGivesTheSameKey) {
  const Bytes oid = Hex("06082A8648CE3D030107");
  Bytes value(31);
  for (u32 i = 0; i < 31; ++i) value[i] = static_cast<u8>(i + 1);
  Bytes padded(32, 0);
  std::copy(value.begin(), value.end(), padded.begin() + 1);
  CEccKey shortKey, fullKey;
  ASSERT_TRUE(shortKey.SetPrivateAndDerive(oid.data(), 10, 31, value.data()));
  ASSERT_TRUE(fullKey.SetPrivateAndDerive(oid.data(), 10, 32, padded.data()));
  EXPECT_EQ(Bytes(shortKey.x, shortKey.x + 32), Bytes(fullKey.x, fullKey.x + 32));
  EXPECT_EQ(Bytes(shortKey.y, shortKey.y + 32), Bytes(fullKey.y, fullKey.y + 32));
  EXPECT_EQ(Bytes(shortKey.d, shortKey.d + 32), padded);
  EXPECT_STREQ(shortKey.curveName, "secp256r1");
  Bytes tooLong(33, 1);
  EXPECT_FALSE(shortKey.SetPrivateAndDerive(oid.data(), 10, 33, tooLong.data()));
}

TEST(EccKey, SetPointAndKey) {
  CurvePtr curve = Find("secp384r1");
  const Bytes xy = Coordinates(curve->g, 48);
  Bytes prefixed = {0x04};
  prefixed.insert(prefixed.end(), xy.begin(), xy.end());
  CEccKey key;
  ASSERT_TRUE(key.SetPublicPoint("secp384r1", xy.data(), 96));
  ASSERT_TRUE(key.SetPublicPoint("1.3.132.0.34", prefixed.data(), 97));
  EXPECT_EQ(Bytes(key.y, key.y + 48), Bytes(xy.begin() + 48, xy.end()));
  EXPECT_FALSE(key.SetPublicPoint("secp384r1", xy.data(), 95));
  EXPECT_FALSE(key.SetPublicPoint("nocurve", xy.data(), 96));
  const Bytes d(48, 0x11);
  ASSERT_TRUE(key.SetKey("secp384r1", xy.data(), 96, d.data(), 48));
  EXPECT_EQ(key.isPrivate, 1);
  EXPECT_FALSE(key.SetKey("secp384r1", xy.data(), 96, d.data(), 47));
  EXPECT_TRUE(key.SetRaw(48, xy.data(), xy.data() + 48, nullptr));
  EXPECT_FALSE(key.SetRaw(33, xy.data(), xy.data() + 48, nullptr));
  key.Clear();
  EXPECT_EQ(key.bits, 0u);
  EXPECT_EQ(key.x, nullptr);
}

TEST(EccKey, ValidatesValuesAndPoints) {
  const Bytes p521 = Hex("06052B81040023");
  Bytes value(66, 0xFF);
  value[0] = 0x01;
  EXPECT_TRUE(EcValidatePrivateValue(p521.data(), 7, value.data(), 66));
  value[0] = 0x02;
  EXPECT_FALSE(EcValidatePrivateValue(p521.data(), 7, value.data(), 66));
  EXPECT_TRUE(EcValidatePrivateValue(p521.data(), 7, value.data(), 65));
  EXPECT_FALSE(EcValidatePrivateValue(p521.data(), 7, value.data(), 67));
  EXPECT_FALSE(EcValidatePrivateValue(p521.data(), 7, value.data(), 0));
  const Bytes zero(66, 0);
  EXPECT_FALSE(EcValidatePrivateValue(p521.data(), 7, zero.data(), 66)) << "no key";
  const Bytes unknown = Hex("06052B81040099");
  EXPECT_FALSE(EcValidatePrivateValue(unknown.data(), 7, value.data(), 10));

  CurvePtr curve = Find("secp521r1");
  Bytes point = {0x04};
  const Bytes xy = Coordinates(curve->g, 66);
  point.insert(point.end(), xy.begin(), xy.end());
  EXPECT_TRUE(EcValidatePublicPoint(p521.data(), 7, point.data(), static_cast<u32>(point.size())));
  point[10] ^= 0x40;
  EXPECT_FALSE(EcValidatePublicPoint(p521.data(), 7, point.data(), static_cast<u32>(point.size())));
  EXPECT_FALSE(EcValidatePublicPoint(unknown.data(), 7, point.data(), static_cast<u32>(point.size())));
}

TEST(EccKey, GeneratedKeysAreConsistent) {
  for (const char* name : kNamedCurves) {
    SCOPED_TRACE(name);
    CEccKey key;
    ASSERT_EQ(EcGenerateKeyPair(name, &key), CKR_OK);
    CurvePtr curve = Find(name);
    Bytes derived(2 * key.bytes);
    ASSERT_TRUE(EcMultiply(derived.data(), curve->g, key.d, curve.get()));
    EXPECT_EQ(Bytes(derived.begin(), derived.begin() + key.bytes), Bytes(key.x, key.x + key.bytes));
    EXPECT_EQ(Bytes(derived.begin() + key.bytes, derived.end()), Bytes(key.y, key.y + key.bytes));
    EXPECT_EQ(key.d[0] & ~EccTopByteMask(key.bits), 0);
  }
  CEccKey key;
  EXPECT_EQ(EcGenerateKeyPair("nocurve", &key), CKR_FUNCTION_FAILED);
}

}  // namespace
