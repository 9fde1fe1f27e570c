// The component masks: names, the two text forms, and the filter.
#include <gtest/gtest.h>

#include <string>

#include "agent/service/ServiceMask.h"
#include "core/ConfigTestRoot.h"

namespace {

// Checks how the service's component mask is read from configuration text, how location, setup
// state and a switch narrow it, and how client and running components are answered. The fixture
// writes a new main configuration file, takes the config from GetConfig, reads the mask and
// releases the config, so each table row is judged on its own text. The filter cases need no
// configuration, because their conditions go in as plain arguments.
class ServiceMaskTest : public ConfigTestRoot {
 protected:
  void WriteMain(const std::string& text) { Write(MainPath(), text); }
  u32 Active(bool user, const std::string& text) {
    WriteMain(text);
    CConfig* config = GetConfig();
    const u32 mask = ServiceReadActiveMask(user, config);
    // The mask is read even when no config could be had; only the release depends on having one.
    if (config) ReleaseConfig(config);
    return mask;
  }
};

TEST(ServiceComponentNames, BothWays) {
  EXPECT_STREQ(ComponentName(kComponentCombined), "Combined");
  EXPECT_STREQ(ComponentName(kComponentWatch), "Watch");
  EXPECT_STREQ(ComponentName(17), "Unknown");
  // Starts on a value that is no component here, so the check below proves that the lookup wrote
  // the index.
  u32 index = 99;
  EXPECT_TRUE(ComponentIndex("ts-register", &index));
  EXPECT_EQ(index, u32{kComponentTsRegister});
  // "Token" is a component, so this also shows that a longer word is not matched by its beginning.
  EXPECT_FALSE(ComponentIndex("Tokens", &index));
  EXPECT_FALSE(ComponentIndex(nullptr, &index));
}

// What "ActiveUser" and "ActiveSystem" give, in this process's safe
// location with no setup running.
TEST_F(ServiceMaskTest, TheTextForms) {
  // Each component is one bit at its index: 0x11F00 is bits 8 to 12 and bit 16. In the mixed list,
  // blanks and letter case do not matter and the unknown name is passed over, leaving PKCS11 (bit
  // 2) and Event (bit 8), 0x104.
  struct Case {
    bool user;
    const char* text;
    u32 mask;
  } const kCases[] = {
      {true, "[Service]\n", 0x11F00},  // absent: Event, Taskbar, Token, Certificate, NetControl, Watch
      {false, "[Service]\n", 0x3},     // absent: Trace, Cache
      {false, "[Service]\nActiveSystem=Cache,PKCS11\n", 0x6},
      {false, "[Service]\nActiveSystem=0x6\n", 0x6},
      {false, "[Service]\nActiveSystem=6\n", 0x0},  // a decimal number is no name
      {false, "[Service]\nActiveSystem= pkcs11,  Nothing,event\n", 0x104},
      {true, "[Service]\nActiveUser=0X10400\n", 0x10400},
      {false, "[Service]\nActiveSystem=\n", 0x0},
  };
  for (const Case& c : kCases) {
    // The header "[Service]\n" is 10 characters long. Skipping it puts the row's own setting in
    // the same section as CheckLocation=0.
    EXPECT_EQ(Active(c.user, std::string("[Service]\nCheckLocation=0\n") + (c.text + 10)), c.mask) << c.text;
  }
}

TEST(ServiceMaskFilter, LocationSetupAndSwitch) {
  // An unsafe location gives 1, the Trace bit alone, whatever the mask, setup and switch say. In a
  // safe location a running setup or the switch gives kServiceMaskNone, but under setup a mask
  // that is already 0 stays 0.
  struct Case {
    u32 mask;
    bool safe, setup, noService;
    u32 result;
  } const kCases[] = {
      {0x104, true, false, false, 0x104},   {0x104, false, false, false, 1},
      {0x0, false, false, false, 1},        {0x104, true, true, false, kServiceMaskNone},
      {0x0, true, true, false, 0},          {0x11F03, true, false, true, kServiceMaskNone},
      {0x104, false, true, true, 1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ServiceFilterMaskWith(c.mask, c.safe, c.setup, c.noService), c.result)
        << c.mask << " " << c.safe << c.setup << c.noService;
  }
}

TEST_F(ServiceMaskTest, ClientMaskAndRunningComponents) {
  WriteMain("[Service]\nCheckLocation=0\nActiveClient=4\n");
  CConfig* config = GetConfig();
  // 4 is bit 2, the PKCS11 component, so the CSP query on bit 3 must fail.
  EXPECT_EQ(ServiceReadClientMask(config), 4u);
  EXPECT_TRUE(ServiceIsClientComponentIn(kComponentPkcs11, config));
  EXPECT_FALSE(ServiceIsClientComponentIn(kComponentCsp, config));
  ReleaseConfig(config);
  WriteMain("[Service]\nCheckLocation=0\nActiveSystem=CSP\nActiveUser=Event\n");
  config = GetConfig();
  // Without ActiveClient the client mask comes from the two service masks: CSP is 0x8, Event is
  // 0x100, together 0x108.
  EXPECT_EQ(ServiceReadClientMask(config), 0x108u) << "the union of both";
  ReleaseConfig(config);

  EXPECT_FALSE(ServiceIsComponentRunning(kComponentEvent));
  ServiceSetComponentRunning(kComponentEvent, true);
  // Set twice but cleared once below: the running state is a flag, not a count.
  ServiceSetComponentRunning(kComponentEvent, true);
  EXPECT_TRUE(ServiceIsComponentRunning(kComponentEvent));
  ServiceSetComponentRunning(kComponentEvent, false);
  EXPECT_FALSE(ServiceIsComponentRunning(kComponentEvent));
}

}  // namespace
