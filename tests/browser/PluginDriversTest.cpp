// One table of plug-in cases (plugin-cases.txt) through both roads a
// program has to the plug-in object: a host program of C over the P_
// exports of a copy of the module, and the browser's native messaging over
// "vemox -plugin stdio". Both must give the same answers, and no secret the
// cases write may reach the trace or the call log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tools/HostFixture.h"

namespace {

using host_test::ReadText;
using host_test::WriteText;

class PluginDrivers : public host_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    if (HasFatalFailure()) return;
    std::string config = ReadText(VEMOX_SOURCE_DIR "/tests/browser/plugin-cases.cfg");
    for (size_t at = config.find("@DIR@"); at != std::string::npos; at = config.find("@DIR@"))
      config.replace(at, 5, dir_);
    WriteText(dir_ + "/vemox.cfg", config);
  }
  void ExpectNoSecrets() {
    for (const char* file : {"/calls.log", "/trace.txt", "/host-trace.txt"}) {
      const std::string text = ReadText(dir_ + file);
      for (const char* secret : {"Secret-PIN-4711", "Other-Secret-0815", "some data to be signed"})
        EXPECT_EQ(text.find(secret), std::string::npos) << file << " holds " << secret;
    }
    const std::string calls = ReadText(dir_ + "/calls.log");
    EXPECT_NE(calls.find("SetProperty Password ********\n"), std::string::npos) << calls.substr(0, 2000);
    EXPECT_NE(calls.find("SetProperty Data ********\n"), std::string::npos);
    EXPECT_NE(calls.find("Invoke Sign\n# 19\n"), std::string::npos);
  }
  static constexpr const char* kCases = VEMOX_SOURCE_DIR "/tests/browser/plugin-cases.txt";
};

TEST_F(PluginDrivers, TheCasesThroughTheEmbeddingExports) {
  const std::string command = "VEMOX_ROOT='" + dir_ + "' '" VEMOX_TEST_PLUGIN_HOST "' '" + dir_ + "/vemox.so' '" +
                              dir_ + "/vemox.cfg' '" + kCases + "' '" + dir_ + "/host-trace.txt' > '" + dir_ +
                              "/out.txt' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadText(dir_ + "/out.txt");
  ExpectNoSecrets();
  const std::string trace = ReadText(dir_ + "/host-trace.txt");
  EXPECT_NE(trace.find("GetProperty 'AccessLevel'"), std::string::npos) << trace.substr(0, 2000);
  EXPECT_NE(trace.find("SetProperty 'Password'"), std::string::npos);
}

TEST_F(PluginDrivers, TheCasesThroughNativeMessaging) {
  const std::string command = "VEMOX_ROOT='" + dir_ + "' python3 '" VEMOX_SOURCE_DIR
                              "/tests/tools/native_messaging.py' --cases '" + std::string(kCases) + "' '" + dir_ +
                              "/vemox' > '" + dir_ + "/out.txt' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadText(dir_ + "/out.txt");
  ExpectNoSecrets();
}

}  // namespace
