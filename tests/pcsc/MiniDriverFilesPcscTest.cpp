// The card file system and key containers of vemox.so's minidriver as
// Windows' smart-card base CSP sees them, on the simulated PIV card behind
// pcscd: vemox-md-harness processes read and write the files and make
// containers; pkcs11-tool, through the same library, shows the token's
// objects they stand for.
#include <gtest/gtest.h>

#include <string>

#include "pcsc/MiniDriverPivSupport.h"

namespace {

constexpr char kOk[] = "rv 00000000";

class MiniDriverFiles : public MiniDriverPiv {
 protected:
  std::unique_ptr<HarnessProcess> Start() {
    auto process = std::make_unique<HarnessProcess>(reader_.Name());
    EXPECT_TRUE(process->Started());
    EXPECT_EQ(process->Send("connect 0"), "ok");
    EXPECT_EQ(process->Send("acquire 0").substr(0, 11), kOk);
    return process;
  }
};

TEST_F(MiniDriverFiles, Explore) {
  auto h = Start();
  for (const char* c : {"read 0 - cardid", "read 0 - cardcf", "read 0 - cardapps", "read 0 mscp cmapfile",
                        "enum 0 -", "enum 0 mscp", "read 0 mscp kxc00", "read 0 mscp ksc01", "login 0 123456",
                        "createfile 0 - abc 10 1", "enum 0 -"}) {
    std::printf("%s => %s\n", c, h->Send(c).substr(0, 200).c_str());
  }
}

}  // namespace
