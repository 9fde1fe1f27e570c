#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "crypto/BigInt.h"
#include "crypto/CpuFeatures.h"
#include "crypto/Ecc.h"
#include "crypto/EccArith.h"

namespace {

using Bytes = std::vector<u8>;

struct CurveDeleter {
  void operator()(EccCurveParams* curve) const { EccFreeCurve(curve); }
};

std::unique_ptr<EccArith> Build(const EccCurveParams* curve, bool extensions) {
  CpuSetExtensionsEnabled(extensions);
  std::unique_ptr<EccArith> arith = EccArith::Create(curve->p, curve->a, curve->b, curve->g->x, curve->g->y,
                                                     curve->n, curve->words, curve->bytes, true);
  CpuSetExtensionsEnabled(true);
  return arith;
}

Bytes Encode(const BnWord* value, const EccCurveParams* curve) {
  Bytes out(curve->bytes);
  BnEncode(out.data(), curve->bytes, value, curve->words);
  return out;
}

// The arithmetic built on the processor's multiply against the portable
// one, on the four-word curves the fast product serves: random scalars and
// the edges 1, 2, n - 2 and n - 1 as keys, nonces and hashes.
TEST(EccArithPaths, ProcessorProductAgreesWithThePortableOne) {
  if (!CpuHasMulx()) GTEST_SKIP() << "no BMI2 and ADX on this processor";
  std::mt19937_64 random(31);
  for (const char* name : {"secp224r1", "secp256r1"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<EccCurveParams, CurveDeleter> curve(EccFindCurve(name));
    ASSERT_TRUE(curve);
    const std::unique_ptr<EccArith> portable = Build(curve.get(), false);
    const std::unique_ptr<EccArith> fast = Build(curve.get(), true);
    ASSERT_TRUE(portable && fast);
    const u32 size = curve->bytes;
    const u32 words = curve->words;
    std::vector<Bytes> scalars;
    for (const u64 small : {1, 2}) {
      std::vector<BnWord> k(words, 0);
      k[0] = small;
      scalars.push_back(Encode(k.data(), curve.get()));
    }
    for (const u64 below : {1, 2}) {
      std::vector<BnWord> k(curve->n, curve->n + words);
      k[0] -= below;
      scalars.push_back(Encode(k.data(), curve.get()));
    }
    for (int i = 0; i < 6; ++i) {
      std::vector<BnWord> k(words);
      for (BnWord& w : k) w = random();
      BnMod(k.data(), k.data(), words, curve->n, words);
      scalars.push_back(Encode(k.data(), curve.get()));
    }
    for (size_t i = 0; i < scalars.size(); ++i) {
      const Bytes& d = scalars[i];
      const Bytes& k = scalars[(i + 3) % scalars.size()];
      const Bytes& e = scalars[(i + 5) % scalars.size()];
      Bytes qx(size), qy(size), x(size), y(size);
      ASSERT_TRUE(portable->MulBase(d.data(), size, qx.data(), qy.data()));
      ASSERT_TRUE(fast->MulBase(d.data(), size, x.data(), y.data()));
      EXPECT_EQ(x, qx);
      EXPECT_EQ(y, qy);
      Bytes px(size), py(size);
      ASSERT_TRUE(portable->Mul(qx.data(), qy.data(), k.data(), size, px.data(), py.data()));
      ASSERT_TRUE(fast->Mul(qx.data(), qy.data(), k.data(), size, x.data(), y.data()));
      EXPECT_EQ(x, px);
      EXPECT_EQ(y, py);
      Bytes r(size), s(size), r2(size), s2(size);
      ASSERT_TRUE(portable->Sign(d.data(), size, k.data(), size, e.data(), size, r.data(), s.data()));
      ASSERT_TRUE(fast->Sign(d.data(), size, k.data(), size, e.data(), size, r2.data(), s2.data()));
      EXPECT_EQ(r2, r);
      EXPECT_EQ(s2, s);
      EXPECT_TRUE(portable->Verify(r.data(), s.data(), size, e.data(), size, qx.data(), qy.data()));
      EXPECT_TRUE(fast->Verify(r.data(), s.data(), size, e.data(), size, qx.data(), qy.data()));
      s[size - 1] ^= 1;
      EXPECT_FALSE(portable->Verify(r.data(), s.data(), size, e.data(), size, qx.data(), qy.data()));
      EXPECT_FALSE(fast->Verify(r.data(), s.data(), size, e.data(), size, qx.data(), qy.data()));
    }
  }
}

}  // namespace
