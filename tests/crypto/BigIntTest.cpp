#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/Json.h"
#include "crypto/BigInt.h"
#include "crypto/CpuFeatures.h"

namespace {

using Words = std::vector<BnWord>;

// Big-endian hexadecimal text to a number of `words` words.
Words Hex(const std::string& text, u32 words = kBnMaxWords) {
  std::string even = text.size() % 2 ? "0" + text : text;
  const std::vector<uint8_t> bytes = testbytes::StrictHex(even);
  Words a(words);
  BnDecode(a.data(), words, bytes.data(), static_cast<u32>(bytes.size()));
  return a;
}

TEST(BnCodec, DecodeAndEncodeKeepTheLowEnd) {
  BnWord a[2] = {7, 7};
  BnDecode(a, 2, nullptr, 0);
  EXPECT_TRUE(BnZero(a, 2));

  const u8 nine[9] = {0xAA, 1, 2, 3, 4, 5, 6, 7, 8};
  BnDecode(a, 1, nine, 9);
  EXPECT_EQ(a[0], 0x0102030405060708u);

  BnWord one[1] = {1};
  u8 out[4] = {9, 9, 9, 9};
  BnEncode(out, 4, one, 1);
  EXPECT_EQ(std::vector<u8>(out, out + 4), (std::vector<u8>{0, 0, 0, 1}));

  BnWord two[2] = {0x1122334455667788u, 0x99};
  BnEncode(out, 4, two, 2);
  EXPECT_EQ(std::vector<u8>(out, out + 4), (std::vector<u8>{0x55, 0x66, 0x77, 0x88}));

  u8 wide[20];
  BnEncode(wide, 20, two, 2);
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(wide[3], 0);
  EXPECT_EQ(wide[11], 0x99);
  EXPECT_EQ(wide[19], 0x88);
}

TEST(BnBasics, CompareShiftAndDigitOperations) {
  const BnWord a[3] = {5, 0, 0};
  const BnWord b[3] = {4, 1, 0};
  EXPECT_EQ(BnCmp(a, b, 3), -1);
  EXPECT_EQ(BnCmp(b, a, 3), 1);
  EXPECT_EQ(BnCmp(a, a, 3), 0);
  EXPECT_EQ(BnDigits(b, 3), 2u);
  EXPECT_EQ(BnBits(b, 3), 65u);

  BnWord s[2] = {0x8000000000000001u, 0x8000000000000000u};
  EXPECT_EQ(BnTopBit(s, 2), 1u);
  BnWord r[2];
  EXPECT_EQ(BnLShift(r, s, 1, 2), 1u);
  EXPECT_EQ(r[0], 2u);
  EXPECT_EQ(r[1], 1u);
  EXPECT_EQ(BnRShift(r, s, 1, 2), 0x8000000000000000u);
  EXPECT_EQ(r[0], 0x4000000000000000u);
  EXPECT_EQ(r[1], 0x4000000000000000u);
  r[0] = r[1] = 3;
  EXPECT_EQ(BnLShift(r, s, 64, 2), 0u);  // 64 bits or more: nothing happens
  EXPECT_EQ(r[0], 3u);

  BnWord x[2] = {~BnWord{0}, ~BnWord{0}};
  BnWord one[2] = {1, 0};
  EXPECT_EQ(BnAdd(r, x, one, 2), 1u);
  EXPECT_TRUE(BnZero(r, 2));
  EXPECT_EQ(BnSub(r, r, one, 2), 1u);
  EXPECT_EQ(r[1], ~BnWord{0});
  EXPECT_EQ(BnAddDigitMult(r, x, 0, one, 2), 0u);  // c = 0 leaves the result alone
  EXPECT_EQ(BnAddDigitMult(r, one, ~BnWord{0}, x, 2), ~BnWord{0} - 1);
  EXPECT_EQ(r[0], 2u);

  BnWord product[2];
  BnDigitMult(product, ~BnWord{0}, ~BnWord{0});
  EXPECT_EQ(product[1], ~BnWord{0} - 1);
  EXPECT_EQ(product[0], 1u);
  BnWord q;
  BnDigitDiv(&q, product, ~BnWord{0});
  EXPECT_EQ(q, ~BnWord{0});

  BnWord p[3];
  BnAssign2Exp(p, 130, 3);
  EXPECT_EQ(p[2], 4u);
  BnAssign2Exp(p, 192, 3);
  EXPECT_TRUE(BnZero(p, 3));
}

struct DivCase {
  const char *c, *d, *q, *r;
};
// Quotient estimates that need correcting, divisors with an all-ones or a
// lone top bit, a quotient word of all ones.
const DivCase kDivCases[] = {
    {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "ffffffffffffffffffffffffffffffff",
     "100000000000000000000000000000001", "0"},
    {"ffffffffffffffffffffffffffffffff0000000000000005", "80000000000000000000000000000003",
     "1ffffffffffffffff", "7ffffffffffffff90000000000000008"},
    {"7fffffffffffffff800000000000000000000000000000000000000000000000",
     "800000000000000000000000000000000000000000000001", "fffffffffffffffe",
     "7fffffffffffffffffffffffffffffff0000000000000002"},
    {"6f03671600a35a099950d836f675cc81e74ef5e8e25d940ed904759531985d5d9dc9f81818e811892f902bd23f0824128b2f330"
     "c5c"
     "7fd0a6a3a4506513270e269e0d37f2a74de452e6b438",
     "21738f7d93d9c172411e20b8f6b0d549b",
     "351929b691a18cda1b2fd9f446962af9a0e60e715c7d31292f225d0106a1edb99f6e582f4dbb5356afc6b60af5bd10c44f0dec2"
     "68ce0"
     "3a9ce8adf6",
     "1259a2fb9ea54fcabf09a57fa5172a846"},
    {"5", "7", "0", "5"},
};

TEST(BnDivision, KnownQuotientsAndRemainders) {
  for (const DivCase& t : kDivCases) {
    const Words c = Hex(t.c, 12), d = Hex(t.d, 6);
    Words q(12), r(6);
    BnDiv(q.data(), r.data(), c.data(), 12, d.data(), 6);
    EXPECT_EQ(q, Hex(t.q, 12)) << t.c;
    EXPECT_EQ(r, Hex(t.r, 6)) << t.c;
    // The same in place over the dividend.
    Words inPlace = c;
    BnMod(inPlace.data(), inPlace.data(), 12, d.data(), 6);
    inPlace.resize(6);
    EXPECT_EQ(inPlace, r);
  }
}

struct ExpCase {
  const char *b, *e, *m, *result;
};
const ExpCase kExpCases[] = {
    {"2",
     "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffffffffffe",
     "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "fffffffffffffffffffffffffffffff",
     "1"},  // Fermat for the Mersenne prime 2^521 - 1
    {"aed0eda82f8f6d05584ef8aa38922766581e27a1c08a6a63ec24ede6a46b4cb2424a23d5962217beaddbc496cb8e81973e0becd"
     "7b0"
     "3898d190f9ebdacc0cb1e29c658cda1495e60af593bd04cf0fd630f1f29d0da9953f48f1a09f76b5a170b33839263059f28c105"
     "d1fb17c"
     "2390c192cfd3ac94af0f21ddb66cad4a26",
     "c7b2f14c942e05319acb5c74273f98e2774cbd87ad5c90a9587403e430ec66a78795e761d17731af10506bf2efc6f877186d76b"
     "07e"
     "881ed162ae2eb1547f15052434b9b5df9e7769b10f4205b4907a70c31012f037b64ce4228c38fb2918f135d25f557203301850c"
     "5a38f"
     "d547923a736994e3bf911a61dbe22e44158b",
     "ca02135e92b1d3f28ede0d7ac3baea9e13deef86ab1031d0f646e1f40a097c976bf46c697d2caf82eeeacbe226e875555790f82"
     "ec1d3"
     "fcff2a3af4d46b0a18e8830e07bc1e398f1012bd4acefaecbd389be4bcfc49b64a0872e6cc3ababced2057ee05cde00902c77eb"
     "ff206"
     "867347214cdd2055930d6eaf14f4733f3e7d1bfb",
     "835e23306d2bb0eb5effce553b7f4c708ea39e8866b13059eee18f98ca723b16bc8c99b302cac9c84d4c9986f9732e3cf1a5428"
     "80f43"
     "c2fbb9cbc99e30e51b406091ffc161f4f6a24c65013ca983a4d4229fdf06eec6c8b3213133b031ddedbc811fdd1960002395093"
     "b7845"
     "dd128f08767dc8ab9b124d3e22ff1f6bd4262e67"},
    {"cc09474031b7f26144b98289fcd59a54a7bb1fee08f571242425051c1ccd17f9acae01f5057", "10001",
     "10aaa05e11ab2715945795e8229451abd81f1d69ed617f5e837d70820fe119a72d174c9df6a",
     "70b530f5bd76994e5a9e5008a678e21205a2d33c382e9d9639d1c192ddef72cd00779a3365"},  // even modulus
    {"1234567890abcdef1122334455667788", "fedcba9876543210", "ffffffffffffffffffffffffffffff61",
     "357ee476c498bb52bc783fcb2f802d7a"},
    {"1234", "0", "ffffffffffffffffffffffffffffff61", "1"},  // zero exponent
    {"1234567890abcdef1122334455667788ff", "1", "ffffffffffffffffffffffffffffff61",
     "34567890abcdef11223344556677942d"},  // exponent one: b mod d
    {"5", "0", "1", "0"},
};

// Runs the body once on the word code and, where the processor has it, once
// on the vector unit.
class BnModExpPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    BnSetVectorUnitEnabled(GetParam());
    if (GetParam() && !BnVectorUnitPresent()) GTEST_SKIP() << "no AVX-512 IFMA on this processor";
  }
  void TearDown() override { BnSetVectorUnitEnabled(true); }
};

INSTANTIATE_TEST_SUITE_P(Bn, BnModExpPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "VectorUnit" : "WordCode"; });

TEST_P(BnModExpPaths, KnownPowers) {
  constexpr u32 n = 17;
  for (const ExpCase& t : kExpCases) {
    const Words b = Hex(t.b, n), e = Hex(t.e, n), m = Hex(t.m, n);
    Words a(n);
    BnModExp(a.data(), b.data(), e.data(), n, m.data(), n);
    EXPECT_EQ(a, Hex(t.result, n)) << t.b << "^" << t.e;
    // The result over the base, with a one-word exponent where it fits.
    Words inPlace = b;
    BnModExp(inPlace.data(), inPlace.data(), e.data(), BnDigits(e.data(), n) <= 1 ? 1 : n, m.data(), n);
    EXPECT_EQ(inPlace, a);
  }
}

// Against the word code, over every size the vector unit takes and its
// edges: bases 0, 1 and d - 1, exponents with long runs of ones and zeros.
TEST(BnModExpVectorUnit, AgreesWithTheWordCodeOnRandomOperands) {
  if (!BnVectorUnitPresent()) GTEST_SKIP() << "no AVX-512 IFMA on this processor";
  std::mt19937_64 rng(99);
  for (u32 n = 1; n <= kBnMaxWords; ++n) {
    for (int round = 0; round < 6; ++round) {
      // Short exponents keep the run brief; every product still passes
      // through the vector code.
      constexpr u32 m = 3;
      Words d(n), b(n), e(m), expected(n), got(n);
      for (u32 i = 0; i < n; ++i) {
        d[i] = rng();
        b[i] = rng();
      }
      for (u32 i = 0; i < m; ++i) e[i] = round == 1 ? ~BnWord{0} : round == 2 ? (i == 0 ? 1 : 0) : rng();
      d[0] |= 1;
      if (round == 3) d[n - 1] = 1 + (rng() & 0xFF);  // a short top word
      if (round == 4) BnAssignZero(b.data(), n);
      if (round == 5) BnSub(b.data(), d.data(), Hex("1", n).data(), n);
      BnMod(b.data(), b.data(), n, d.data(), n);
      BnSetVectorUnitEnabled(false);
      BnModExp(expected.data(), b.data(), e.data(), m, d.data(), n);
      BnSetVectorUnitEnabled(true);
      BnModExp(got.data(), b.data(), e.data(), m, d.data(), n);
      ASSERT_EQ(got, expected) << "n=" << n << " round " << round;
    }
  }
}

// The word code's product on the flagless multiply and two carry chains
// against the portable product, on the sizes it takes (multiples of four
// words) and their neighbours, with all-ones moduli and operands that drive
// every carry.
TEST(BnModExpWordCode, ProcessorProductAgreesWithThePortableOne) {
  if (!CpuHasMulx()) GTEST_SKIP() << "no BMI2 and ADX on this processor";
  BnSetVectorUnitEnabled(false);
  std::mt19937_64 rng(7);
  for (u32 n = 1; n <= kBnMaxWords; ++n) {
    for (int round = 0; round < 6; ++round) {
      constexpr u32 m = 3;
      Words d(n), b(n), e(m), expected(n), got(n);
      for (u32 i = 0; i < n; ++i) {
        d[i] = round == 1 ? ~BnWord{0} : rng();
        b[i] = rng();
      }
      for (u32 i = 0; i < m; ++i) e[i] = round == 2 ? ~BnWord{0} : rng();
      d[0] |= 1;
      if (round == 3) BnAssignZero(b.data(), n);
      if (round == 4) b = Hex("1", n);
      if (round == 5 || round == 1) BnSub(b.data(), d.data(), Hex("1", n).data(), n);
      BnMod(b.data(), b.data(), n, d.data(), n);
      CpuSetExtensionsEnabled(false);
      BnModExp(expected.data(), b.data(), e.data(), m, d.data(), n);
      CpuSetExtensionsEnabled(true);
      BnModExp(got.data(), b.data(), e.data(), m, d.data(), n);
      ASSERT_EQ(got, expected) << "n=" << n << " round " << round;
    }
  }
  BnSetVectorUnitEnabled(true);
}

TEST(BnModInv, InverseAndGcd) {
  const Words p = Hex("7fffffffffffffffffffffffffffffff", 3);  // 2^127 - 1
  const Words b = Hex("abcdef", 3);
  Words a(3);
  BnModInv(a.data(), b.data(), p.data(), 3);
  EXPECT_EQ(a, Hex("2f8b6eb862c6c09016386be66e650193", 3));
  BnModMult(a.data(), a.data(), b.data(), p.data(), 3);
  EXPECT_EQ(a, Hex("1", 3));

  const Words x = Hex("2a", 3), y = Hex("38", 3);  // 42 and 56
  BnGcd(a.data(), x.data(), y.data(), 3);
  EXPECT_EQ(a, Hex("e", 3));
  BnModInv(a.data(), x.data(), y.data(), 3);  // not coprime: no inverse
  EXPECT_TRUE(BnZero(a.data(), 3));
}

TEST(BnPrimality, SmallFactorsAndKnownNumbers) {
  for (BnWord prime : {3u, 5u, 7u, 11u}) {
    EXPECT_FALSE(BnSmallFactor(&prime, 1)) << prime;
    EXPECT_TRUE(BnProbablePrime(&prime, 1)) << prime;
  }
  for (BnWord composite : {9u, 15u, 341u}) EXPECT_TRUE(BnSmallFactor(&composite, 1)) << composite;

  struct Case {
    const char* value;
    bool prime;
  };
  const Case cases[] = {
      {"0", false},
      {"1", false},
      {"2", true},
      {"4", false},
      {"155", false},       // 341 = 11 * 31, a base-2 Fermat liar
      {"231", false},       // 561, a Carmichael number
      {"10001", true},      // 65537
      {"bfa6d547", false},  // 3215031751: strong pseudoprime to bases 2, 3, 5 and 7
      {"1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
       "ffffffffffffffffffffffffffffffd",
       false},  // 2^521 - 3
  };
  for (const Case& t : cases) {
    const Words a = Hex(t.value, 10);
    EXPECT_EQ(BnProbablePrime(a.data(), 10), t.prime) << t.value;
  }
}

// Wycheproof's values are two's-complement; a negative one is never prime.
TEST(WycheproofPrimality, EveryCompositeRefusedEveryPrimeAccepted) {
  const auto doc = json::LoadFile(VEMOX_SOURCE_DIR "/tests/data/wycheproof/primality_test.json");
  ASSERT_TRUE(doc.has_value());
  int checked = 0;
  for (const json::Value& group : (*doc)["testGroups"].Items()) {
    for (const json::Value& test : group["tests"].Items()) {
      std::vector<uint8_t> bytes = testbytes::StrictHex(test["value"].Str());
      const bool negative = !bytes.empty() && (bytes[0] & 0x80);
      ASSERT_LE(bytes.size(), kBnMaxWords * 8u);
      Words a(kBnMaxWords);
      BnDecode(a.data(), kBnMaxWords, bytes.data(), static_cast<u32>(bytes.size()));
      const bool accepted = !negative && BnProbablePrime(a.data(), kBnMaxWords);
      const std::string& result = test["result"].Str();
      if (result == "valid") {
        EXPECT_TRUE(accepted) << "tcId " << test["tcId"].Int() << " " << test["comment"].Str();
      } else {
        EXPECT_FALSE(accepted) << "tcId " << test["tcId"].Int() << " " << test["comment"].Str();
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, (*doc)["numberOfTests"].Int());
}

TEST(BnGeneratePrime, PrimeOfTheFormInTheRange) {
  const Words low = Hex("10000000000000000000000000000000", 3);
  const Words high = Hex("1fffffffffffffffffffffffffffffff", 3);
  for (const char* step : {"2", "6"}) {
    const Words s = Hex(step, 3);
    Words a(3), r(3);
    ASSERT_EQ(BnGeneratePrime(a.data(), low.data(), high.data(), s.data(), 3), 0);
    EXPECT_TRUE(BnProbablePrime(a.data(), 3));
    EXPECT_GE(BnCmp(a.data(), low.data(), 3), 0);
    EXPECT_LE(BnCmp(a.data(), high.data(), 3), 0);
    BnMod(r.data(), a.data(), 3, s.data(), 3);
    EXPECT_EQ(r, Hex("1", 3)) << "form k * " << step << " + 1";
  }
  // 24..28 holds only 25 and 27 of the form 2k + 1: no prime.
  const Words lo = Hex("18", 1), hi = Hex("1c", 1), two = Hex("2", 1);
  BnWord a = 0;
  EXPECT_EQ(BnGeneratePrime(&a, lo.data(), hi.data(), two.data(), 1), -2);
  const BnWord zero = 0;
  EXPECT_EQ(BnGeneratePrime(&a, lo.data(), hi.data(), &zero, 1), -2);
  EXPECT_EQ(BnGeneratePrime(&a, hi.data(), lo.data(), two.data(), 1), -2);
}

}  // namespace
