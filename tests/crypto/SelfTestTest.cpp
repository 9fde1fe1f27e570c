// The algorithm self-tests: they pass on our implementations and catch the
// faults they are there to catch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "crypto/Ecc.h"
#include "crypto/SelfTest.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/Pkcs11Definitions.h"

namespace {

class SelfTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    // The collected lines are shared by all tests, so those of earlier tests have to go before
    // anything is counted.
    TraceLines::Clear();
    // The earlier callback is kept and put back in TearDown, so that later tests find the trace
    // output as it was.
    savedCallback_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override { TraceSetCallback(savedCallback_); }

  static size_t Logged(const std::string& text) { return TraceLines::Count(text); }
  // Copies the matching lines while holding the collector's lock, so the caller can go through
  // them without it.
  static std::vector<std::string> LinesWith(const std::string& text) {
    std::vector<std::string> found;
    std::lock_guard<std::mutex> guard(TraceLines::Guard());
    for (const std::string& line : TraceLines::All())
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }

 private:
  TraceOutputCallback savedCallback_ = nullptr;
};

// ---- Digests ------------------------------------------------------------------------

// A digest implementation with one faulty mechanism; every call is recorded.
struct FaultyDigest {
  // Static because the self-test takes a plain function with no context argument. Each case must
  // set all three members before its run, or it would see the settings and calls of the previous
  // one.
  static inline u32 faulty = 0;
  static inline bool unavailable = false;  // else: a wrong answer
  static inline std::vector<u32> calls;

  static CK_RV Compute(u32 mechanism, const u8* data, u32 length, u8* output, u32* outputLength) {
    calls.push_back(mechanism);
    // The call is already recorded at this point, so an unavailable mechanism still appears in the
    // list of attempts.
    if (mechanism == faulty && unavailable) return CKR_MECHANISM_INVALID;
    if (!DigestCompute(mechanism, data, length, output, outputLength)) return CKR_FUNCTION_FAILED;
    // Flips one bit in the last byte, the smallest possible error, which a comparison that stops
    // short of the full digest would miss.
    if (mechanism == faulty) output[*outputLength - 1] ^= 0x01;
    return CKR_OK;
  }
};

TEST_F(SelfTestTest, DigestsPassOnOurImplementation) {
  EXPECT_TRUE(EngineDigestSelfTest());
  // The prefix also covers the "not available" lines, so no digest may have been skipped either.
  EXPECT_EQ(Logged("EngineDigest - "), 0u) << TraceLines::Dump();
}

TEST_F(SelfTestTest, DigestFaultsAreLoggedAndEveryDigestIsTried) {
  const struct {
    u32 mechanism;
    bool unavailable;
    // A wrong digest fails the self-test, but an unavailable one is only logged and the test still
    // passes.
    bool passes;
    const char* line;
  } cases[] = {
      {CKM_SHA224, false, false, "EngineDigest - Test of SHA-224 implementation failed"},
      {CKM_MD5, false, false, "EngineDigest - Test of MD5 implementation failed"},
      {CKM_SHA512, false, false, "EngineDigest - Test of SHA-512 implementation failed"},
      {CKM_MD5, true, true, "EngineDigest - MD5 implementation not available"},
      {CKM_SHA384, true, true, "EngineDigest - SHA-384 implementation not available"},
  };
  const std::vector<u32> all = {CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TraceLines::Clear();
    FaultyDigest::faulty = c.mechanism;
    FaultyDigest::unavailable = c.unavailable;
    FaultyDigest::calls.clear();
    EXPECT_EQ(EngineDigestSelfTestWith(FaultyDigest::Compute), c.passes);
    // Equality of the whole list shows that each digest is tried once, in this order, and that a
    // fault does not end the run early.
    EXPECT_EQ(FaultyDigest::calls, all);
    EXPECT_EQ(Logged(c.line), 1u) << TraceLines::Dump();
    // Together with the line above, the expected message must be the only one.
    EXPECT_EQ(Logged("EngineDigest - "), 1u) << TraceLines::Dump();
  }
}

// Records the input the self-test hands to the digests.
struct CaptureDigest {
  // Overwritten by each call, so the test looks at the input of the last digest.
  static inline std::string input;
  static CK_RV Compute(u32 mechanism, const u8* data, u32 length, u8* output, u32* outputLength) {
    input.assign(reinterpret_cast<const char*>(data), length);
    return DigestCompute(mechanism, data, length, output, outputLength) ? CKR_OK : CKR_FUNCTION_FAILED;
  }
};

TEST_F(SelfTestTest, DigestInputIsTheTextWithItsTerminator) {
  EXPECT_TRUE(EngineDigestSelfTestWith(CaptureDigest::Compute));
  // Twelve letters and the zero byte make 13. The length is given explicitly because a string
  // built from the literal alone would end before the zero.
  EXPECT_EQ(CaptureDigest::input, std::string("testtesttest\0", 13));
}

// ---- Random distribution ---------------------------------------------------------------

// "Random - " then 16 cells of three digits and a blank, then " (min > max)".
bool ParseDistributionLine(const std::string& line, std::vector<int>* cells, int* low, int* high) {
  const size_t at = line.find("Random - ");
  if (at == std::string::npos) return false;
  // Skips the nine characters of "Random - "; each cell then takes four.
  const char* p = line.c_str() + at + 9;
  for (int i = 0; i < 16; ++i, p += 4) {
    // Checking the remaining length first keeps the digit tests within the line.
    if (std::strlen(p) < 4 || p[3] != ' ') return false;
    for (int j = 0; j < 3; ++j)
      if (p[j] < '0' || p[j] > '9') return false;
    cells->push_back((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
  }
  char tail = 0;
  // The final character must be the bracket: a number of four digits would leave its last digit
  // there and fail. %3d skips blanks, so padded numbers are accepted.
  return std::sscanf(p, " (%3d > %3d%c", low, high, &tail) == 3 && tail == ')';
}

TEST_F(SelfTestTest, RandomDistributionLogsSixteenLines) {
  const struct {
    u32 draws;
    // A count of 10 in one draw would give 1000 and no longer fit the three-digit cell. A total of
    // 0 switches the sum check off.
    int total;  // sum of all 256 cells when every count stays below 10 per 100
  } cases[] = {{0, 0}, {1, 25600}, {3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draws);
    TraceLines::Clear();
    EXPECT_TRUE(RandomDistributionTest(c.draws));
    const std::vector<std::string> lines = LinesWith("Random - ");
    ASSERT_EQ(lines.size(), 16u) << TraceLines::Dump();
    int total = 0;
    for (const std::string& line : lines) {
      std::vector<int> cells;
      int low = -1, high = -1;
      ASSERT_TRUE(ParseDistributionLine(line, &cells, &low, &high)) << line;
      EXPECT_EQ(low, *std::min_element(cells.begin(), cells.end())) << line;
      EXPECT_EQ(high, *std::max_element(cells.begin(), cells.end())) << line;
      for (int cell : cells) total += cell;
    }
    // One draw of 256 bytes: each value's count times 100, summing to 25600.
    if (c.total) {
      EXPECT_EQ(total, c.total);
    }
  }
}

// ---- Elliptic curves ------------------------------------------------------------------------

// EcPointMultiply with one multiple reported wrongly.
struct FaultyMultiply {
  // Set before each run for the same reason as in FaultyDigest; only the low word of the scalar is
  // compared with it, which is enough for multiples up to 19.
  static inline u32 k = 0;
  static inline bool finiteAtInfinity = false;  // else: a wrong y
  static bool Compute(EcPoint* result, const EcPoint* p, const BnWord* scalar, const EccCurveParams* curve) {
    const bool finite = EcPointMultiply(result, p, scalar, curve);
    if (scalar[0] != k) return finite;
    if (finiteAtInfinity) {
      // Reports the base point as a finite result where the multiple 19 should be the point at
      // infinity.
      EcPointCopy(result, p);
      return true;
    }
    // Negates y modulo 17, so the wrong point still lies on the curve: 6 becomes 11 and 3 becomes
    // 14. The outer remainder keeps 0 at 0.
    result->y[0] = (17 - result->y[0]) % 17;  // the negative point
    return finite;
  }
};

TEST_F(SelfTestTest, CurveTestsPassOnOurImplementation) {
  EXPECT_TRUE(EccF17MultiplyTest());
  EXPECT_TRUE(EccSecp160KeyTest());
  EXPECT_TRUE(EcdsaKnownAnswerTest());
  EXPECT_TRUE(EccSelfTest());
  EXPECT_EQ(Logged("failed"), 0u) << TraceLines::Dump();
}

TEST_F(SelfTestTest, F17FaultsAreLogged) {
  const struct {
    u32 k;
    bool finiteAtInfinity;
    // The coordinates are the wrong ones returned by the multiplication, as in (0,11) for the true
    // (0,6).
    const char* line;
  } cases[] = {
      {19, true, "EngineECC - F17 multiply point 19 failed"},
      {7, false, "EngineECC - F17 multiply point 7 failed (0,11)"},
      {2, false, "EngineECC - F17 multiply point 2 failed (6,14)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TraceLines::Clear();
    FaultyMultiply::k = c.k;
    FaultyMultiply::finiteAtInfinity = c.finiteAtInfinity;
    EXPECT_FALSE(EccF17MultiplyTestWith(FaultyMultiply::Compute));
    const std::vector<std::string> lines = LinesWith("EngineECC - F17 multiply point");
    ASSERT_EQ(lines.size(), 1u) << TraceLines::Dump();
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    // At 19 the failure is that a point exists at all, so the line must not show coordinates.
    if (c.k == 19) {
      EXPECT_EQ(lines[0].find('('), std::string::npos) << lines[0];
    }
  }
}

TEST_F(SelfTestTest, F17MultiplesAllTriedAfterAFailure) {
  // A multiplication that never finds a point fails 2 to 18 and passes 19.
  struct NoPoint {
    static bool Compute(EcPoint* result, const EcPoint*, const BnWord*, const EccCurveParams*) {
      EcPointSetInfinity(result, true);
      return false;
    }
  };
  EXPECT_FALSE(EccF17MultiplyTestWith(NoPoint::Compute));
  // Multiples 2 to 18 are 17 lines, so the loop did not stop at the first failure.
  EXPECT_EQ(Logged("EngineECC - F17 multiply point"), 17u) << TraceLines::Dump();
  EXPECT_EQ(Logged("EngineECC - F17 multiply point 18 failed"), 1u);
  EXPECT_EQ(Logged("EngineECC - F17 multiply point 19 failed"), 0u);
}

// ---- RSA key generation and the whole test ------------------------------------------------

TEST_F(SelfTestTest, RsaKeyGenerationPasses) { EXPECT_TRUE(RsaKeyGenSelfTest()) << TraceLines::Dump(); }

TEST_F(SelfTestTest, WholeAlgorithmTestRunsThroughEveryPart) {
  EXPECT_TRUE(EngineAlgorithmSelfTest()) << TraceLines::Dump();
  // The distribution log comes after the digests and ciphers passed.
  EXPECT_EQ(LinesWith("Random - ").size(), 16u);
  EXPECT_EQ(Logged("failed"), 0u) << TraceLines::Dump();
}

}  // namespace
