// The PKCS#12 key generation of PKCS#11: the triple DES key and the IV of
// the password bytes, salt and count, the IV into the caller's buffer, and
// the refusals of what it cannot derive.
#include <gtest/gtest.h>

#include <vector>

#include "crypto/EnginePbeKeyGen.h"
#include "crypto/EngineTestSupport.h"
#include "crypto/Pkcs12Key.h"

namespace {

using namespace enginetest;

class EnginePbeKeyGenTest : public ::testing::Test {
 protected:
  // "test1234" as PKCS#12 files take it: BMPString with its terminator.
  std::vector<u8> password = {0, 't', 0, 'e', 0, 's', 0, 't', 0, '1', 0, '2', 0, '3', 0, '4', 0, 0};
  std::vector<u8> salt = {1, 2, 3, 4, 5, 6, 7, 8};
  u8 iv[8] = {};
  CK_PBE_PARAMS Parameters() {
    return CK_PBE_PARAMS{
        iv,  password.data(), static_cast<u32>(password.size()), salt.data(), static_cast<u32>(salt.size()),
        2048};
  }
  std::vector<u8> Derived(u8 id, u32 length) {
    std::vector<u8> out(length);
    EXPECT_EQ(Pkcs12DeriveKeyFromBytes(CKM_SHA_1, password.data(), static_cast<u32>(password.size()), id,
                                       salt.data(), static_cast<u32>(salt.size()), 2048, out.data(), length),
              0);
    return out;
  }
  TestSession session;
};

TEST_F(EnginePbeKeyGenTest, DerivesTheKeyAndHandsOutTheIv) {
  CK_PBE_PARAMS parameters = Parameters();
  const CK_MECHANISM mechanism = Mechanism(CKM_PBE_SHA1_DES3_EDE_CBC, &parameters, sizeof parameters);
  CEnginePbeKeyGen engine(&session, CKM_PBE_SHA1_DES3_EDE_CBC);
  ASSERT_EQ(engine.Init(kEngineGenerate, &mechanism, 0), CKR_OK);
  // The engine keeps its copies: the caller's buffers may change now.
  const std::vector<u8> key = Derived(kPkcs12IdKey, 24), expectedIv = Derived(kPkcs12IdIv, 8);
  password.assign(password.size(), 0);
  auto set = MakeSet({Bool(CKA_UNWRAP, true), Bool(CKA_TOKEN, false)});
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(engine.GenerateKey(*set, &handle), CKR_OK);
  CAttributes* made = session.Object(handle);
  ASSERT_NE(made, nullptr);
  const void* value = nullptr;
  u32 length = 0;
  ASSERT_EQ(made->GetValueRef(CKA_VALUE, &value, &length), CKR_OK);
  EXPECT_EQ(std::vector<u8>(static_cast<const u8*>(value), static_cast<const u8*>(value) + length), key);
  EXPECT_TRUE(made->EqualsUlong(CKA_KEY_TYPE, CKK_DES3));
  EXPECT_TRUE(made->EqualsBool(CKA_EXTRACTABLE, true));
  EXPECT_EQ(std::vector<u8>(iv, iv + 8), expectedIv);
}

TEST_F(EnginePbeKeyGenTest, Refusals) {
  CK_PBE_PARAMS parameters = Parameters();
  CK_MECHANISM mechanism = Mechanism(CKM_PBE_SHA1_DES3_EDE_CBC, &parameters, sizeof parameters);
  {
    CEnginePbeKeyGen engine(&session, CKM_PBE_SHA1_DES3_EDE_CBC);
    EXPECT_EQ(engine.Init(kEngineEncrypt, &mechanism, 0), CKR_MECHANISM_INVALID);
  }
  const CK_MECHANISM shortRecord = Mechanism(CKM_PBE_SHA1_DES3_EDE_CBC, &parameters, 35);
  {
    CEnginePbeKeyGen engine(&session, CKM_PBE_SHA1_DES3_EDE_CBC);
    EXPECT_EQ(engine.Init(kEngineGenerate, &shortRecord, 0), CKR_MECHANISM_PARAM_INVALID);
  }
  parameters.pPassword = nullptr;
  {
    CEnginePbeKeyGen engine(&session, CKM_PBE_SHA1_DES3_EDE_CBC);
    EXPECT_EQ(engine.Init(kEngineGenerate, &mechanism, 0), CKR_MECHANISM_PARAM_INVALID);
  }
  parameters = Parameters();
  parameters.ulIteration = 20000000;
  {
    CEnginePbeKeyGen engine(&session, CKM_PBE_SHA1_DES3_EDE_CBC);
    EXPECT_EQ(engine.Init(kEngineGenerate, &mechanism, 0), CKR_MECHANISM_PARAM_INVALID);
  }
  // The key is triple DES, of its own length.
  parameters = Parameters();
  for (const std::vector<Attr>& attributes :
       {std::vector<Attr>{Ulong(CKA_KEY_TYPE, CKK_AES)}, std::vector<Attr>{Ulong(CKA_VALUE_LEN, 16)},
        std::vector<Attr>{Ulong(CKA_CLASS, CKO_PRIVATE_KEY)}}) {
    CEnginePbeKeyGen engine(&session, CKM_PBE_SHA1_DES3_EDE_CBC);
    ASSERT_EQ(engine.Init(kEngineGenerate, &mechanism, 0), CKR_OK);
    auto set = MakeSet(attributes);
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_NE(engine.GenerateKey(*set, &handle), CKR_OK);
  }
  EXPECT_TRUE(session.created.empty());
  EXPECT_EQ(std::vector<u8>(iv, iv + 8), std::vector<u8>(8, 0)) << "no IV without a key";
}

}  // namespace
