// vemox.so's smart-card minidriver as Windows' smart-card base CSP calls it:
// vemox-md-harness processes load the library, connect to the simulated
// PIV card through pcsc-lite and hand over CARD_DATA records with their own
// callbacks and those real handles.
#include <gtest/gtest.h>

#include <string>

#include "pcsc/MiniDriverPivSupport.h"

namespace {

class MiniDriverHarness : public MiniDriverPiv {
 protected:
  std::unique_ptr<HarnessProcess> Start() {
    auto process = std::make_unique<HarnessProcess>(reader_.Name());
    EXPECT_TRUE(process->Started());
    return process;
  }
};

std::string Ok(u32 version, u32 written) {
  return "rv 00000000 version " + std::to_string(version) + " written " + std::to_string(written);
}

TEST_F(MiniDriverHarness, EachVersionGetsItsMembersAndADeletionClearsThem) {
  auto harness = Start();
  struct Case {
    u32 requested;
    u32 written;
    const char* derive;
  };
  // A version-4 caller's record ends before pfnCardDeriveKey.
  const Case cases[] = {{4, 24, "untouched"}, {5, 26, "written"}, {6, 34, "written"}, {7, 35, "written"},
                        {9, 35, "written"}};
  u32 record = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    ASSERT_EQ(harness->Send("connect " + std::to_string(record) + " " + std::to_string(c.requested)), "ok");
    const u32 answered = c.requested > 7 ? 7 : c.requested;
    EXPECT_EQ(harness->Send("acquire " + std::to_string(record)),
              Ok(answered, c.written) + " derive " + c.derive);
    EXPECT_EQ(harness->Send("delete " + std::to_string(record)),
              "rv 00000000 written 0 cleared " + std::to_string(c.written) + " vendor null");
    ++record;
  }
  EXPECT_EQ(harness->Count("MD - Version 7 (requested 4)"), 1);
  EXPECT_EQ(harness->Count("MD - Version 7 (requested 9)"), 1);
  EXPECT_EQ(harness->Count("MiniDriver - CardAcquireContext ... 0x00000000"), 5);
  EXPECT_EQ(harness->Send("live"), "live 0");
}

}  // namespace
