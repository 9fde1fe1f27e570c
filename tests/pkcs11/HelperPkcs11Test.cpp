#include <gtest/gtest.h>

#include <string>

#include "core/ConfigTestRoot.h"
#include "pkcs11/HelperPkcs11.h"

namespace {

class HelperPkcs11Test : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    HelperPkcs11ReleaseProcessState();
  }
  void TearDown() override {
    HelperPkcs11ReleaseProcessState();
    ConfigTestRoot::TearDown();
  }
  void SetMode(const char* value) {
    Write(MainPath(), value ? std::string("[PKCS11]\nEngineMode=") + value + "\n" : "[PKCS11]\n");
  }
};

CK_RV First(CK_MECHANISM_TYPE, const u8*, u32, const u8*, u32, u8*, u32*) { return 1; }
CK_RV Second(CK_MECHANISM_TYPE, const u8*, u32, const u8*, u32, u8*, u32*) { return 2; }

TEST_F(HelperPkcs11Test, EngineModeAbsentOrZeroEnablesEverything) {
  struct Case {
    const char* value;
    u32 mode;
  } cases[] = {{nullptr, 0xFFFFFFFF}, {"0", 0xFFFFFFFF}, {"0x80", 0x80}, {"0x00040002", 0x00040002}};
  for (const Case& c : cases) {
    SetMode(c.value);
    HelperPkcs11ReleaseProcessState();
    EXPECT_EQ(HelperPkcs11GetEngineMode(), c.mode) << (c.value ? c.value : "absent");
  }
}

TEST_F(HelperPkcs11Test, EngineModeIsReadOnceUntilTheProcessStateIsReleased) {
  SetMode("0x80");
  EXPECT_EQ(HelperPkcs11GetEngineMode(), 0x80u);
  SetMode("0x02");
  EXPECT_EQ(HelperPkcs11GetEngineMode(), 0x80u);
  HelperPkcs11ReleaseProcessState();
  EXPECT_EQ(HelperPkcs11GetEngineMode(), 0x02u);
}

TEST_F(HelperPkcs11Test, TheNewestGeneratorOfTheMechanismIsFound) {
  EXPECT_EQ(HelperPkcs11FindExternalGenerator(0, nullptr, 0), nullptr);
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, "first", First), CKR_OK);
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(CKM_EC_KEY_PAIR_GEN, "ec", Second), CKR_OK);
  char name[16] = "x";
  EXPECT_EQ(HelperPkcs11FindExternalGenerator(0, name, sizeof name), First);
  EXPECT_STREQ(name, "first");
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, "second", Second), CKR_OK);
  EXPECT_EQ(HelperPkcs11FindExternalGenerator(0, name, sizeof name), Second);
  EXPECT_STREQ(name, "second");
  EXPECT_EQ(HelperPkcs11FindExternalGenerator(CKM_EC_KEY_PAIR_GEN, name, 3), Second);
  EXPECT_STREQ(name, "ec");  // cut to the buffer
  EXPECT_EQ(HelperPkcs11FindExternalGenerator(0x1234, name, sizeof name), nullptr);
  EXPECT_STREQ(name, "");

  HelperPkcs11ReleaseProcessState();
  EXPECT_EQ(HelperPkcs11FindExternalGenerator(0, name, sizeof name), nullptr);
}

TEST_F(HelperPkcs11Test, AGeneratorNeedsAFunctionAndKeepsItsOwnName) {
  EXPECT_EQ(HelperPkcs11AddExternalGenerator(0, "none", nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(HelperPkcs11FindExternalGenerator(0, nullptr, 0), nullptr);
  std::string name = "host generator";
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, name.c_str(), First), CKR_OK);
  name.assign(name.size(), '#');
  char found[32];
  EXPECT_EQ(HelperPkcs11FindExternalGenerator(0, found, sizeof found), First);
  EXPECT_STREQ(found, "host generator");
  ASSERT_EQ(HelperPkcs11AddExternalGenerator(0, nullptr, Second), CKR_OK);
  EXPECT_EQ(HelperPkcs11FindExternalGenerator(0, found, sizeof found), Second);
  EXPECT_STREQ(found, "");
}

}  // namespace
