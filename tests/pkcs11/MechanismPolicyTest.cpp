// The provider's mechanism allow and deny lists.
#include <gtest/gtest.h>

#include <string>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "pkcs11/MechanismPolicy.h"
#include "tokens/TokenBaseTestSupport.h"

namespace {

// The token-base fixture: a private configuration root, the policy read
// again for each test, the trace captured.
class TokenMechanismPolicy : public TokenBaseRoot {};

TEST_F(TokenMechanismPolicy, ListsDecide) {
  struct Case {
    const char* config;
    u32 mechanism;
    bool allowed;
  } cases[] = {
      {"", CKM_RSA_PKCS, true},
      {"", CKM_AES_CMAC, true},
      {"", 0x12345, false},     // no name: unknown
      {"", 0xFFFFFFFF, false},  // "NONE" is no mechanism
      {"MechanismAllow=CKM_SHA*\n", CKM_RSA_PKCS, false},
      {"MechanismAllow=CKM_SHA*\n", CKM_SHA256, true},
      {"MechanismAllow=CKM_SHA*\n", CKM_MD5_RSA_PKCS, false},
      {"MechanismAllow=CKM_SHA*\n", CKM_SHA512_RSA_PKCS, true},  // a prefix test
      {"MechanismAllow=*_RSA_*\n", CKM_SHA512_RSA_PKCS, true},
      {"MechanismAllow=none\n", CKM_SHA256, false},
      {"MechanismAllow=any\n", CKM_SHA256, true},
      {"MechanismDeny=any\n", CKM_SHA256, false},
      {"MechanismDeny=CKM_MD5\n", CKM_MD5, false},
      {"MechanismDeny=CKM_MD5\n", CKM_MD5_RSA_PKCS, true},
      {"MechanismDeny=CKM_MD5;CKM_DES*\n", CKM_DES3_CBC, false},
      {"MechanismAllow=CKM_AES*\nMechanismDeny=CKM_AES_ECB\n", CKM_AES_ECB, false},
      {"MechanismAllow=CKM_AES*\nMechanismDeny=CKM_AES_ECB\n", CKM_AES_CBC, true},
      {"MechanismAllow=\n", CKM_SHA256, true},  // an empty list is no list
  };
  for (const Case& c : cases) {
    Write(MainPath(), std::string("[PKCS11]\n") + c.config);
    MechanismPolicyRelease();
    EXPECT_EQ(MechanismPolicyIsAllowed(c.mechanism), c.allowed) << c.config << " " << c.mechanism;
  }
}

TEST_F(TokenMechanismPolicy, RefusalsAreLoggedAndTheListsKeptUntilReleased) {
  Write(MainPath(), "[PKCS11]\nMechanismDeny=CKM_SHA_1\n");
  EXPECT_FALSE(MechanismPolicyIsAllowed(CKM_SHA_1));
  EXPECT_EQ(TraceLines::Count("CryptoKi - Mechanism BLOCKED by policy: CKM_SHA_1"), 1u);
  EXPECT_FALSE(MechanismPolicyIsAllowed(0x12345));
  EXPECT_EQ(TraceLines::Count("CryptoKi - Unknown mechanism 0x00012345"), 1u);

  // Read once per process: a changed file counts only after the release.
  Write(MainPath(), "[PKCS11]\n");
  EXPECT_FALSE(MechanismPolicyIsAllowed(CKM_SHA_1));
  MechanismPolicyRelease();
  EXPECT_TRUE(MechanismPolicyIsAllowed(CKM_SHA_1));
}

}  // namespace
