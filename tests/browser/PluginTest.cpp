// The plug-in object in process, through its own operations and through
// the bodies of the P_ exports: the refusals before and after its life, the
// value coding, the worker thread, the reset, the forced signing dialog,
// the masked secrets, the trace lines and the function list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "browser/Plugin.h"
#include "browser/PluginExports.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/PluginMessage.h"
#include "core/Trace.h"
#include "faces/WrapperPlugin.h"

namespace {

// Drives the plug-in object directly as CPlugin, through the handle-based bodies of the exports
// and through the wrapper, and judges it by return values, trace lines and the call log. An object
// answers only after it is initialised, and its level follows from the rules the fixture writes
// and from the first site it is given. The trace callback, the registered entries and the site
// floors belong to the process and not to one object, so the fixture sets them up or puts them
// back around each test.
class PluginTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    WriteMain("");
    PluginObjectRegister();
    // Follows the registration, so that lines traced by the set-up do not enter the exact counts
    // some tests compare.
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  // The collector goes first, so nothing the later steps trace reaches it, and the base comes
  // last, in the reverse order of SetUp.
  void TearDown() override {
    TraceSetCallback(nullptr);
    PluginRegisterEntries(nullptr);
    WrapperPluginRegisterExternal(nullptr);
    PlgSetSiteFloors(PlgSiteFloors{});
    ConfigTestRoot::TearDown();
  }
  // The AllowApp rule names a path inside the test root, which is not the running test program. An
  // object without a site therefore stands at "use", while the two URL rules offer one site below
  // that level and one above it.
  void WriteMain(const std::string& more) {
    Write(MainPath(), "[Plugin]\nLogFile=" + Path("calls.log") + "\n" + more +
                          "\n[Plugin AllowURL]\n1=https://*.low.example,low\n2=https://full.example,full\n"
                          "[Plugin AllowApp]\n1=" + Path("full-app") + ",full\n");
  }
  // A std::string must not be built from null, so "no text" gets a visible form that can be
  // compared and printed.
  static std::string Text(const char* text) { return text ? text : "(null)"; }
};

// An outgoing value is coded only if it holds a character that needs it, but then its percent and
// plus signs are coded too, because an incoming text with a percent sign has each plus read as a
// space. So "1+1" goes out as it is, while "1+1<" becomes "1%2B1%3C".
TEST_F(PluginTest, ValuesAreCodedBothWays) {
  const struct {
    const char* value;
    PlgDirection direction;
    const char* coded;  // null: unchanged
    // Set for a percent sign without two hex digits behind it and for "%00", which would end a C
    // string early. The coded text is null in these cases as well, so only this flag tells a
    // broken value from an unchanged one.
    bool broken;
  } cases[] = {
      {"plain text|with \"quotes\" and \\", PlgDirection::kOutgoing, nullptr, false},
      {"a<b", PlgDirection::kOutgoing, "a%3Cb", false},
      {"$'<>?^`~", PlgDirection::kOutgoing, "%24%27%3C%3E%3F%5E%60%7E", false},
      {"100%", PlgDirection::kOutgoing, nullptr, false},
      {"%2D%3C", PlgDirection::kOutgoing, nullptr, false},
      {"100%<", PlgDirection::kOutgoing, "100%25%3C", false},
      {"1+1<", PlgDirection::kOutgoing, "1%2B1%3C", false},
      {"1+1", PlgDirection::kOutgoing, nullptr, false},
      {"\xc3\xa9\x7f\t", PlgDirection::kOutgoing, "%C3%A9%7F%09", false},
      {"%41%3c+b", PlgDirection::kIncoming, "A< b", false},
      {"no percent+sign", PlgDirection::kIncoming, nullptr, false},
      {"50%", PlgDirection::kIncoming, nullptr, true},
      {"%4", PlgDirection::kIncoming, nullptr, true},
      {"%g1", PlgDirection::kIncoming, nullptr, true},
      {"a%00b", PlgDirection::kIncoming, nullptr, true},
  };
  for (const auto& c : cases) {
    bool broken = false;
    // On null the caller goes on with its own text; any other result belongs to the caller, who
    // releases it with std::free.
    char* coded = PlgEncodeValue(c.value, c.direction, &broken);
    EXPECT_EQ(Text(coded), Text(c.coded)) << c.value;
    EXPECT_EQ(broken, c.broken) << c.value;
    // What goes out comes back in unchanged.
    if (coded && c.direction == PlgDirection::kOutgoing) {
      char* back = PlgEncodeValue(coded, PlgDirection::kIncoming);
      EXPECT_EQ(Text(back), c.value);
      std::free(back);
    }
    std::free(coded);
  }
}

TEST_F(PluginTest, AnObjectAnswersOnlyBetweenInitializeAndRelease) {
  CPlugin plugin;
  EXPECT_EQ(plugin.GetProperty("Version"), nullptr);
  EXPECT_EQ(plugin.Invoke("Reset"), 1u);
  EXPECT_EQ(plugin.EnumProperty("PublicData", "0"), nullptr);
  // Here 1 means success, whereas the 1 from Invoke above is a refusal and 0 its success.
  EXPECT_EQ(plugin.Initialize(), 1u);
  EXPECT_STREQ(plugin.GetProperty("Version"), "1.4.0.35");
  EXPECT_EQ(plugin.Invoke("Reset"), 0u);
  // The C++ object lives on after Release but falls back to the refusals it gave before
  // Initialize.
  plugin.Release();
  EXPECT_EQ(plugin.GetProperty("Version"), nullptr);
  EXPECT_EQ(plugin.Invoke("Reset"), 1u);
}

TEST_F(PluginTest, TheInvokeThreadRunsOneMethodAndCanBeBlocked) {
  {
    CPlugin plugin;
    plugin.Initialize();
    plugin.SetProperty("InvokeThread", "true");
    // Reset still runs inside the call and gives its own result; Sign below is the method that
    // goes to the thread.
    EXPECT_EQ(plugin.Invoke("Reset"), 0u);
    EXPECT_EQ(plugin.Invoke("Sign"), kPluginStarted);
    std::string result;
    // Bounded at 1000 reads, so a result that never comes fails the comparison below instead of
    // looping forever.
    for (int i = 0; i < 1000 && result != "19"; ++i) result = Text(plugin.GetProperty("InvokeResult"));
    EXPECT_EQ(result, "19");  // no data
    // 0x13 is 19, the code the thread delivered as decimal text. Getting it directly shows that
    // the thread served one method only and that this Sign ran inside the call.
    EXPECT_EQ(plugin.Invoke("Sign"), 0x13u);
  }
  WriteMain("BlockInvokeThread=1\n");
  CPlugin blocked;
  blocked.Initialize();
  // The setting refuses the thread with a trace line, so Sign below returns its result at once and
  // not kPluginStarted.
  blocked.SetProperty("InvokeThread", "true");
  EXPECT_EQ(TraceLines::Count("Plugin - Invoke thread disabled"), 1u);
  EXPECT_EQ(blocked.Invoke("Sign"), 0x13u);
}

TEST_F(PluginTest, ResetKeepsTheSiteAndALowerSiteForcesTheSigningDialog) {
  CPlugin plugin;
  plugin.Initialize();
  plugin.SetProperty("Server", "https://www.low.example/page");
  EXPECT_TRUE(plugin.SignerOptions() & kPlgOptionDialog);
  EXPECT_EQ(TraceLines::Count("Plugin - Show dialog enabled"), 1u);
  plugin.SetProperty("PublicData|a", "kept?");
  plugin.SetProperty("MaxResponse", "3");
  EXPECT_EQ(plugin.Invoke("Reset"), 0u);
  // The test has written Server only once so far, so this line comes from the reset, which found
  // the site still in place.
  EXPECT_EQ(TraceLines::Count("PlgAccess - Server value already set (https://www.low.example)"), 1u);
  EXPECT_STREQ(plugin.GetProperty("AccessLevel"), "low");
  EXPECT_TRUE(plugin.SignerOptions() & kPlgOptionDialog);
  // This site would bring "full", but the first one stays; the second "already set" line records
  // the refused change.
  plugin.SetProperty("Server", "https://full.example");
  EXPECT_STREQ(plugin.GetSite(), "https://www.low.example");
  EXPECT_EQ(TraceLines::Count("PlgAccess - Server value already set (https://www.low.example)"), 2u);
}

TEST_F(PluginTest, AnOptionWriteThatChangesNothingPassesAtLowerLevels) {
  CPlugin plugin;  // an unlisted program: "use"
  plugin.Initialize();
  plugin.SetProperty("Dialog", "false");  // already clear in both words
  EXPECT_EQ(TraceLines::Count("Plugin - Access BLOCKED"), 0u);
  plugin.SetProperty("Dialog", "true");  // a change needs "full"
  EXPECT_EQ(TraceLines::Count("Plugin - Access BLOCKED"), 1u);
  // The blocked write must also leave the option word as it was, not merely log the refusal.
  EXPECT_FALSE(plugin.SignerOptions() & kPlgOptionDialog);
}

TEST_F(PluginTest, SecretsNeverReachTheTraceOrTheCallLog) {
  void* handle = PluginInitialize(nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(handle, nullptr);
  // Each of these names carries a secret, so one value for all lets a single search of the trace
  // and of the log cover them.
  for (const char* name : {"Password", "NewPassword", "ConfirmPassword", "ImportPassword", "OneTimePassword",
                           "TokenData", "Value", "Data", "PrivateData", "Seed"}) {
    PluginSetProperty(handle, name, "Top-Secret-4711");
  }
  PluginSetProperty(handle, "PrivateData|pin", "Top-Secret-4711");
  // Reading the item back puts the secret on the answer side, which has to be masked just like the
  // written value.
  PluginGetProperty(handle, "PrivateData|pin");
  PluginFinalize(handle);
  EXPECT_EQ(TraceLines::Count("Top-Secret-4711"), 0u) << TraceLines::Dump();
  const std::string log = Read(Path("calls.log"));
  EXPECT_EQ(log.find("Top-Secret-4711"), std::string::npos) << log;
  EXPECT_NE(log.find("SetProperty Password ********"), std::string::npos) << log;
  EXPECT_NE(log.find("SetProperty PrivateData|pin ********"), std::string::npos) << log;
  // The message dumps mask the same names.
  const std::string message = "setproperty Value c2VjcmV0;setproperty Data c2VjcmV0;setproperty TokenData x;"
                              "setproperty OneTimePassword x;setproperty Label bGFiZWw=";
  // Masking goes by the name and not by the look of the value: even a plain "x" is hidden, while
  // the value of Label stays. The masked text is a new string that the caller frees.
  char* masked = PluginMaskMessage(message.c_str(), static_cast<u32>(message.size()));
  EXPECT_STREQ(masked, "setproperty Value ********;setproperty Data ********;setproperty TokenData ********;"
                       "setproperty OneTimePassword ********;setproperty Label bGFiZWw=");
  std::free(masked);
}

TEST_F(PluginTest, TheBodiesTraceEachCallAndAnswerEmptyTexts) {
  // A null handle is answered by each body in its own way: 1 from Invoke, 6 from the slot
  // registration and null from a read.
  EXPECT_EQ(PluginInvoke(nullptr, "Sign"), 1u);
  EXPECT_EQ(PluginAddExternalSlot(nullptr, nullptr, nullptr, nullptr), 6u);
  EXPECT_EQ(PluginGetProperty(nullptr, "Version"), nullptr);
  void* handle = PluginInitialize(nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(PluginIsInterfaceInitialized());
  EXPECT_STREQ(PluginGetProperty(handle, "AccessLevel"), "use");
  // With a live handle, a name without a value and an enumeration without items give an empty
  // text, so null is left for the missing handle.
  EXPECT_STREQ(PluginGetProperty(handle, "NoSuchName"), "");
  EXPECT_STREQ(PluginEnumProperty(handle, "PublicData", "0"), "");
  PluginSetProperty(handle, "Label", "a-value-never-traced");
  EXPECT_EQ(PluginInvoke(handle, "ShowMessage"), 2u);  // no text
  EXPECT_EQ(PluginInvoke(handle, "OpenTrace"), 0u);  // no trace file to show
  // The external registrations reach the PKCS#11 layer, which checks them.
  EXPECT_NE(PluginAddExternalSlot(handle, nullptr, nullptr, nullptr), 0x54u);
  const std::string name(300, 'N');
  PluginGetProperty(handle, name.c_str());
  PluginFinalize(handle);
  EXPECT_GE(TraceLines::Count("GetProperty 'NoSuchName'"), 1u);
  EXPECT_GE(TraceLines::Count("NO_VALUE"), 1u);
  EXPECT_GE(TraceLines::Count("EnumProperty 'PublicData:0'"), 1u);
  EXPECT_GE(TraceLines::Count("NO_MORE_ITEMS"), 1u);
  // The call trace names a write, never its value (the value's own log
  // line is a message, shown when message tracing is on).
  EXPECT_GE(TraceLines::Count("SetProperty 'Label'"), 2u);
  // The same count stands on both sides and cancels out. What remains is that the lines holding
  // the value are as many as the value's own log lines, so no other line shows it.
  EXPECT_EQ(TraceLines::Count("SetProperty 'Label'") + TraceLines::Count("a-value-never-traced"),
            TraceLines::Count("SetProperty 'Label'") + TraceLines::Count("Plugin - Value 'Label'='a-value-never-traced'"));
  EXPECT_GE(TraceLines::Count("Invoke 'OpenTrace'"), 1u);
  // A name of 300 characters is cut after 240, and the dots take the place of the rest and of the
  // closing quote.
  char* cut = PluginTraceText("GetProperty", name.c_str(), nullptr);
  EXPECT_EQ(std::string(cut), "GetProperty '" + std::string(240, 'N') + "...");
  std::free(cut);
  // Name and index are joined by a colon, and the tab and the line break each become a question
  // mark, which keeps the call on one trace line.
  char* cleaned = PluginTraceText("EnumProperty", "Sl\tot", "0\n");
  EXPECT_STREQ(cleaned, "EnumProperty 'Sl?ot:0?'");
  std::free(cleaned);
}

TEST_F(PluginTest, AFaceSetsTheSiteBeforeThePageCan) {
  // The "*" rule would give "full" to a site no longer pattern fits, so "low" and "block" below
  // can only come from the site set by the face.
  WriteMain("[Plugin AllowURL]\n9=*,full\n");
  void* verified = PluginInitialize(nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(verified, nullptr);
  // Must come before the page's write of Server, because the first site stays. The longer pattern
  // for low.example then outweighs the "*".
  PluginSetVerifiedSite(verified, "https://www.low.example/page");
  PluginSetProperty(verified, "Server", "https://full.example");
  EXPECT_STREQ(PluginGetProperty(verified, "AccessLevel"), "low");
  PluginFinalize(verified);
  // Without a readable origin not even a "*" rule admits the object.
  void* unverified = PluginInitialize(nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(unverified, nullptr);
  // Null does not leave the site open for the page to fill in: the later write of a "full" site
  // changes nothing.
  PluginSetVerifiedSite(unverified, nullptr);
  PluginSetProperty(unverified, "Server", "https://full.example");
  EXPECT_STREQ(PluginGetProperty(unverified, "AccessLevel"), "block");
  PluginFinalize(unverified);
}

TEST_F(PluginTest, TheFunctionListNeedsRoomForFiftySixBytes) {
  PluginFunctionList record{};
  // One byte short of the list. The refusal must leave the record untouched, so the size stays 55
  // and the entries stay null.
  record.size = 55;
  EXPECT_FALSE(PluginFillFunctionList(&record));
  EXPECT_EQ(record.size, 55u);
  EXPECT_EQ(record.invoke, nullptr);
  struct {
    PluginFunctionList list;
    char room[40];
  } wide{};
  // The 40 spare bytes behind the 56 of the list make the stated 96 true. The size comes back as
  // 56, which tells the caller how much was filled in.
  wide.list.size = 96;
  EXPECT_TRUE(PluginFillFunctionList(&wide.list));
  EXPECT_EQ(wide.list.size, 56u);
  EXPECT_EQ(wide.list.getProperty, &PluginGetProperty);
  EXPECT_EQ(wide.list.invoke, &PluginInvoke);
}

TEST_F(PluginTest, TheWrapperInLocalModeServesTheRealObject) {
  CWrapperPlugin wrapper;
  ASSERT_TRUE(wrapper.EnsureLoaded());
  ASSERT_TRUE(wrapper.InitializePlugin());
  // Texts from the wrapper belong to the caller and are freed here, unlike those of
  // PluginGetProperty, which the tests above only read.
  char* level = wrapper.GetProperty("AccessLevel");
  EXPECT_STREQ(level, "use");
  std::free(level);
  wrapper.SetProperty("Algorithm", "gz");
  char* item = wrapper.GetProperty("Algorithm");
  EXPECT_STREQ(item, "gz");
  std::free(item);
  // An unknown method gives 1, the code that Invoke also returns for an object that is not
  // initialised.
  EXPECT_EQ(wrapper.Invoke("NoSuchMethod"), 1u);
  wrapper.FinalizePlugin();
}

}  // namespace
