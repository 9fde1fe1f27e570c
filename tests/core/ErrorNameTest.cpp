#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/ErrorName.h"
#include "core/ErrorText.h"
#include "system/OsError.h"

namespace {

class ErrorName : public ::testing::Test {
 protected:
  void SetUp() override { ContextEnsure(false); }
};

TEST_F(ErrorName, KnownAndUnknownCodes) {
  struct Case {
    u32 code;
    const char* name;
  } const cases[] = {
      {0, "OK"},
      {5, "ERROR_ACCESS_DENIED"},
      {87, "ERROR_INVALID_PARAMETER"},
      {1627, "ERROR_FUNCTION_FAILED"},
      {0x80090001, "NTE_BAD_UID"},
      {0x80090020, "NTE_FAIL"},
      {0x8009002D, "NTE_INTERNAL_ERROR"},
      {0x80100001, "SCARD_F_INTERNAL_ERROR"},
      {0x80100022, "SCARD_E_UNSUPPORTED_FEATURE"},
      {0x8010002E, "SCARD_E_NO_READERS_AVAILABLE"},
      {0x80100072, "SCARD_W_CACHE_ITEM_TOO_BIG"},
      {0x80FFFFFF, "CKR_CONNECTION_DEAD"},
      {0x81FFFFFF, "CKR_CONNECTION_WORKING"},
      {0x82FFFFFF, "CKR_CONNECTION_MORE_DATA"},
      {0x8010001F, "0x8010001F"},  // SCARD_E_UNEXPECTED is not named
      {0x80100018, "0x80100018"},  // nor SCARD_P_SHUTDOWN
      {0x8009000C, "0x8009000C"},
      {0xDEADBEEF, "0xDEADBEEF"},
      {1, "ERROR_INVALID_FUNCTION"},
      {2, "0x00000002"},
  };
  for (const Case& c : cases) EXPECT_STREQ(HelperErrorName(c.code), c.name) << std::hex << c.code;
}

TEST_F(ErrorName, HexTextIsPerThread) {
  const char* mine = HelperErrorName(0x11);
  std::string other;
  std::thread([&] { other = HelperErrorName(0x22); }).join();
  EXPECT_STREQ(mine, "0x00000011");
  EXPECT_EQ(other, "0x00000022");
}

TEST_F(ErrorName, ErrorCodeTextSetsTheLastError) {
  OsSetLastError(0);
  EXPECT_STREQ(ErrorCodeText(5), "0x00000005, ERROR_ACCESS_DENIED (Access is denied.)");
  EXPECT_EQ(OsGetLastError(), 5u);
  EXPECT_STREQ(ErrorCodeText(0x8010002E),
               "0x8010002E, SCARD_E_NO_READERS_AVAILABLE (Cannot find a smart card reader.)");
  EXPECT_EQ(OsGetLastError(), 0x8010002Eu);
  EXPECT_STREQ(ErrorCodeText(0x8010001F), "0x8010001F, 0x8010001F");
  EXPECT_STREQ(ErrorCodeText(0), "0x00000000, OK");
  EXPECT_EQ(OsGetLastError(), 0x8010001Fu);  // 0 leaves the last error alone
}

}  // namespace
