// The software engine table: which class and mechanism argument each PKCS#11
// mechanism gets, and what the token does with a mechanism it does not know.
#include <gtest/gtest.h>

#include <memory>

#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "crypto/EngineDigest.h"
#include "crypto/EngineDigestParam.h"
#include "crypto/EngineEcc.h"
#include "crypto/EngineEccDH.h"
#include "crypto/EngineKeyGenEC.h"
#include "crypto/EngineKeyGenRsa.h"
#include "crypto/EngineRsa.h"
#include "crypto/EngineSecret.h"
#include "crypto/EngineSecretKeyGen.h"
#include "tokens/Token.h"

namespace {

// One value for each engine class the table can expect. IsKind turns a value into a check of the
// object's dynamic type, so a new engine class needs an enumerator here, a case there and at least
// one row in kRows.
enum class Kind { kRsa, kRsaKeyGen, kSecret, kSecretKeyGen, kDigest, kDigestParam, kEcc, kEccDH, kEcKeyGen };

struct Row {
  CK_MECHANISM_TYPE mechanism;
  Kind kind;
  // Not always the mechanism asked for: the OAEP and plain PSS rows expect CKM_RSA_X_509, while
  // CKM_SHA1_RSA_PKCS_PSS and the other hashed rows expect their own number back.
  CK_MECHANISM_TYPE engineMechanism;  // what GetMechanism answers
  u32 flags;                          // mechanism information flags
};

// In PKCS#11 flag bits this is encrypt, decrypt, sign, verify, both recover variants, wrap and
// unwrap: 0x7B00 for the first six plus 0x60000 for the wrapping pair.
constexpr u32 kRsaFlags = 0x67B00;
// Encrypt and decrypt (0x300) plus wrap and unwrap (0x60000); the cipher rows expect no sign or
// verify bit.
constexpr u32 kCipherFlags = 0x60300;

constexpr u32 kEccFlags = CKF_SIGN | CKF_VERIFY | CKF_DERIVE;

constexpr Row kRows[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, Kind::kRsaKeyGen, CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
    {CKM_EC_KEY_PAIR_GEN, Kind::kEcKeyGen, CKM_EC_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
    {CKM_ECDSA, Kind::kEcc, CKM_ECDSA, kEccFlags},
    {CKM_ECDSA_SHA256, Kind::kEcc, CKM_ECDSA_SHA256, kEccFlags},
    {CKM_ECDSA_SHA512, Kind::kEcc, CKM_ECDSA_SHA512, kEccFlags},
    {CKM_ECDH1_DERIVE, Kind::kEccDH, CKM_ECDH1_DERIVE, CKF_DERIVE},
    {CKM_RSA_PKCS, Kind::kRsa, CKM_RSA_PKCS, kRsaFlags},
    {CKM_RSA_X_509, Kind::kRsa, CKM_RSA_X_509, kRsaFlags},
    {CKM_RSA_PKCS_OAEP, Kind::kRsa, CKM_RSA_X_509, kRsaFlags},
    {CKM_RSA_PKCS_PSS, Kind::kRsa, CKM_RSA_X_509, kRsaFlags},
    {CKM_SHA1_RSA_PKCS_PSS, Kind::kRsa, CKM_SHA1_RSA_PKCS_PSS, kRsaFlags},
    {CKM_MD5_RSA_PKCS, Kind::kRsa, CKM_MD5_RSA_PKCS, kRsaFlags},
    {CKM_SHA256_RSA_PKCS, Kind::kRsa, CKM_SHA256_RSA_PKCS, kRsaFlags},
    {CKM_SHA224_RSA_PKCS_PSS, Kind::kRsa, CKM_SHA224_RSA_PKCS_PSS, kRsaFlags},
    {CKM_AES_CBC_PAD, Kind::kSecret, CKM_AES_CBC_PAD, kCipherFlags},
    {CKM_DES3_CBC_PAD, Kind::kSecret, CKM_DES3_CBC_PAD, kCipherFlags},
    {CKM_RC4, Kind::kSecret, CKM_RC4, kCipherFlags},
    {CKM_RC2_ECB, Kind::kSecret, CKM_RC2_ECB, kCipherFlags},
    {CKM_DES_CBC, Kind::kSecret, CKM_DES_CBC, kCipherFlags},
    {CKM_AES_KEY_GEN, Kind::kSecretKeyGen, CKM_AES_KEY_GEN, CKF_GENERATE},
    {CKM_DES3_KEY_GEN, Kind::kSecretKeyGen, CKM_DES3_KEY_GEN, CKF_GENERATE},
    {CKM_RC4_KEY_GEN, Kind::kSecretKeyGen, CKM_RC4_KEY_GEN, CKF_GENERATE},
    {CKM_SHA256, Kind::kDigest, CKM_SHA256, CKF_DIGEST},
    {CKM_MD5, Kind::kDigest, CKM_MD5, CKF_DIGEST},
    {CKM_SHA512_HMAC, Kind::kDigest, CKM_SHA512_HMAC, CKF_DIGEST},
    {CKM_AES_CMAC, Kind::kDigest, CKM_AES_CMAC, CKF_DIGEST},
    {CKM_PKCS5_PBKD2, Kind::kDigestParam, CKM_PKCS5_PBKD2, CKF_DIGEST},
};

// dynamic_cast also succeeds for a class derived from the one named, so kRsa, kEcc and kDigest
// rule out the more specific class as well. Without that second test a row could pass with the
// wrong engine. A null engine matches no kind.
bool IsKind(CEngine* engine, Kind kind) {
  switch (kind) {
    case Kind::kRsa:
      return dynamic_cast<CEngineRsa*>(engine) != nullptr && dynamic_cast<CEngineKeyGenRsa*>(engine) == nullptr;
    case Kind::kRsaKeyGen:
      return dynamic_cast<CEngineKeyGenRsa*>(engine) != nullptr;
    case Kind::kEcc:
      return dynamic_cast<CEngineEcc*>(engine) != nullptr && dynamic_cast<CEngineEccDH*>(engine) == nullptr;
    case Kind::kEccDH:
      return dynamic_cast<CEngineEccDH*>(engine) != nullptr;
    case Kind::kEcKeyGen:
      return dynamic_cast<CEngineKeyGenEC*>(engine) != nullptr;
    case Kind::kSecret:
      return dynamic_cast<CEngineSecret*>(engine) != nullptr;
    case Kind::kSecretKeyGen:
      return dynamic_cast<CEngineSecretKeyGen*>(engine) != nullptr;
    case Kind::kDigest:
      return dynamic_cast<CEngineDigest*>(engine) != nullptr && dynamic_cast<CEngineDigestParam*>(engine) == nullptr;
    case Kind::kDigestParam:
      return dynamic_cast<CEngineDigestParam*>(engine) != nullptr;
  }
  // Reached only for a value outside the enumerators, since each case returns by itself.
  return false;
}

TEST(EngineFactory, EachMechanismGetsItsClassAndArgument) {
  for (const Row& row : kRows) {
    // All rows share the same assertions, so the trace adds the mechanism in hex to a failure
    // message and shows which row broke.
    SCOPED_TRACE(testing::Message() << "mechanism 0x" << std::hex << row.mechanism);
    std::unique_ptr<CEngine> engine(EngineCreateSoftware(row.mechanism, nullptr));
    // Fatal on purpose, because the lines below dereference the engine. It ends the whole test, so
    // later rows are not checked after a missing engine.
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(IsKind(engine.get(), row.kind));
    EXPECT_EQ(engine->GetMechanism(), row.engineMechanism);
    // Init has not been called, so a new engine must report that no operation is running.
    EXPECT_EQ(engine->GetOperation(), static_cast<u32>(kEngineIdle));
    // Zeroed first, so flags that GetMechanismInfo leaves unset compare as 0 and fail against the
    // row.
    CK_MECHANISM_INFO info{};
    engine->GetMechanismInfo(&info);
    EXPECT_EQ(info.flags, row.flags);
  }
}

TEST(EngineFactory, TokenRefusesUnknownMechanismsWithALogLine) {
  ContextEnsure(false);
  TraceLines::Clear();
  // The trace callback is shared beyond this test, so the previous one is kept and put back. The
  // checks in between are EXPECT, not ASSERT, so a failure cannot return early and leave the
  // collector installed.
  const TraceOutputCallback saved = TraceGetCallback();
  TraceSetCallback(TraceLines::Collect);
  CToken token;
  // Numbers no engine serves; neither has a name row, so both show as numbers.
  for (CK_MECHANISM_TYPE mechanism : {0x7777u, CKM_GENERIC_SECRET_KEY_GEN}) {
    EXPECT_EQ(token.CreateEngine(mechanism, nullptr), nullptr);
  }
  // The counterexample: a mechanism that is served yields an engine from the same token. The
  // caller owns the returned engine, hence the unique_ptr.
  std::unique_ptr<CEngine> engine(token.CreateEngine(CKM_SHA_1, nullptr));
  EXPECT_NE(engine, nullptr);
  TraceSetCallback(saved);
  // The number is padded to eight hex digits, so 0x7777 appears as 0x00007777. The count must be
  // exactly one, which catches a missing line as well as a repeated one.
  EXPECT_EQ(TraceLines::Count("Token - Mechanism 0x00007777 not supported"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Token - Mechanism 0x00000350 not supported"), 1u)
      << TraceLines::Dump();
}

}  // namespace
