// What the library asks about setup outside a setup run: none runs, the
// client value of the installation's registry key, and file removal with
// its log line.
#include <gtest/gtest.h>

#include <string>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/SetupState.h"
#include "core/Trace.h"
#include "system/OsFile.h"
#include "system/Registry.h"

namespace {

class SetupStateTest : public ConfigTestRoot {};

TEST_F(SetupStateTest, ClientInstallAndFileRemoval) {
  EXPECT_FALSE(SetupIsRunning(false));
  EXPECT_FALSE(SetupIsRunning(true));
  OsHandle hklm = RegistryParseRoot("HKLM");
  const char* key = "SOFTWARE\\Quenbridge\\Vemox";
  RegistryDeleteKey(hklm, key);
  EXPECT_FALSE(SetupIsClientRegistered());
  ASSERT_EQ(RegistrySetValue(hklm, key, "Client", kWinRegSz, "", 1), 0);
  EXPECT_FALSE(SetupIsClientRegistered());
  const char path[] = "C:\\Windows\\System32\\vemox.so";
  ASSERT_EQ(RegistrySetValue(hklm, key, "Client", kWinRegSz, path, sizeof path), 0);
  EXPECT_TRUE(SetupIsClientRegistered());
  RegistryDeleteKey(hklm, key);

  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  const std::string file = Path("gone.bin");
  Write(file, "x");
  EXPECT_TRUE(SetupDeleteFile(file.c_str()));
  EXPECT_FALSE(OsFileExists(file.c_str()));
  EXPECT_EQ(TraceLines::Count("Setup - Delete '" + file + "' OK"), 1u) << TraceLines::Dump();
  EXPECT_TRUE(SetupDeleteFile(file.c_str()));
  EXPECT_EQ(TraceLines::Count("Setup - Delete"), 1u);
  TraceSetCallback(nullptr);
}

}  // namespace
