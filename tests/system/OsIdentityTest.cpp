#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "system/OsIdentity.h"

namespace {

TEST(OsIdentity, NothingWithoutAProcessContext) {
  if (ContextGet()) GTEST_SKIP() << "a context exists already in this process";
  char text[64] = "junk";
  EXPECT_FALSE(OsGetUserName(text, sizeof text));
  EXPECT_STREQ(text, "");
  std::strcpy(text, "junk");
  EXPECT_FALSE(OsGetMacAddress(text, sizeof text));
  EXPECT_STREQ(text, "");
}

TEST(OsIdentity, UserNameOfTheEffectiveUser) {
  ContextEnsure(false);
  const passwd* entry = getpwuid(geteuid());
  if (!entry) GTEST_SKIP() << "the effective user has no account entry";
  const std::string name = entry->pw_name;

  char text[256];
  ASSERT_TRUE(OsGetUserName(text, sizeof text));
  EXPECT_EQ(std::string(text), name);

  // A buffer one short of the terminator gets nothing.
  char small[256] = "junk";
  EXPECT_FALSE(OsGetUserName(small, static_cast<u32>(name.size())));
  EXPECT_STREQ(small, "");
  EXPECT_TRUE(OsGetUserName(small, static_cast<u32>(name.size() + 1)));
  EXPECT_FALSE(OsGetUserName(nullptr, 0));
}

TEST(OsIdentity, MacAddressForm) {
  ContextEnsure(false);
  char text[64];
  if (!OsGetMacAddress(text, sizeof text)) GTEST_SKIP() << "no interface with an IPv4 and a hardware address";
  const std::string mac = text;
  ASSERT_EQ(mac.size() % 3, 2u) << mac;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2)
      EXPECT_EQ(mac[i], ':') << mac;
    else
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(mac[i])) &&
                  !std::islower(static_cast<unsigned char>(mac[i])))
          << mac;
  }
  EXPECT_NE(mac.find_first_not_of("0:"), std::string::npos) << "an all-zero address is skipped";

  char small[64] = "junk";
  EXPECT_FALSE(OsGetMacAddress(small, static_cast<u32>(mac.size())));
  EXPECT_STREQ(small, "");
}

}  // namespace
