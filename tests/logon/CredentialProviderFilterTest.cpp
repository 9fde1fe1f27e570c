// The credential provider filter through the class factory: "BlockGUID"
// patterns as a table, the change-password block of the own provider
// family that stays until UpdateRemoteCredential clears it, the remote
// credential's failures (off, empty, unknown kinds, not resolved) with the
// block-self they may set, and balanced references.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "browser/ComServer.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Context.h"
#include "core/Trace.h"
#include "logon/CredentialProviderFilter.h"
#include "logon/CredentialSettings.h"
#include "logon/KerberosLogon.h"
#include "logon/LogonHelpers.h"
#include "logon/LogonUiHarness.h"
#include "system/OleForwarding.h"

namespace {

using namespace logonui;

// The own family differs in the first group only.
constexpr GUID kOwnFamily = {0x7C3E91B5, 0x5D28, 0x4A6F, {0x8E, 0x13, 0x2B, 0x9F, 0x0C, 0x6D, 0x47, 0x1A}};
// The patterns in BlockGuidPatterns spell out this value and the start of kOther as text, so a
// digit changed here must be changed there too.
constexpr GUID kPassword = {0x60B78E88, 0xEAD8, 0x445C, {0x9C, 0xFD, 0x0B, 0x87, 0xF7, 0x4E, 0xA6, 0xCD}};
constexpr GUID kOther = {0x5C3A1F20, 0x8E4B, 0x4D7A, {0x9C, 0x61, 0x2F, 0x0B, 0x7D, 0x3E, 0x9A, 0x15}};

// Runs the filter linked into the test itself, so the flags it raises or clears are the ones the
// tests read through ctx_.
class CredentialProviderFilterTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // A fatal assertion in the base only leaves the base's own SetUp; without this check the lines
    // below would run on a root that was not prepared.
    if (HasFatalFailure()) return;
    ui_.Use(reinterpret_cast<GetClassObjectFn>(&DllGetClassObject), &DllCanUnloadNow, &CoTaskMemFree,
            &CoTaskMemAlloc);
    // Both flags live in the context and not in the filter object, so a new filter alone would not
    // start from known values.
    ctx_->credentialBlockSelf = false;
    ctx_->credentialRemoteAutoLogon = false;
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    ctx_->credentialBlockSelf = false;
    CredentialConfigRelease();
    ConfigTestRoot::TearDown();
  }
  // Takes whole lines, each with its own newline, and may be called while a filter is alive: the
  // change-password test gives its existing filter new settings this way.
  void Settings(const std::string& section) {
    Write(MainPath(), "[CredentialProvider]\n" + section);
    // All of these hold state from earlier reads; without dropping them the next call could still
    // answer from the former text.
    ClearPathCaches();
    ReleaseCachedConfig();
    CredentialConfigRelease();
  }
  // The allow flags of one Filter call on the providers.
  std::vector<BOOL> Allowed(ICredentialProviderFilter* filter, DWORD scenario, std::vector<GUID> providers) {
    // The flags start at 0, so a 1 in the result was written by Filter.
    std::vector<BOOL> allow(providers.size(), 0);
    EXPECT_EQ(
        filter->Filter(scenario, 0, providers.data(), allow.data(), static_cast<DWORD>(providers.size())),
        S_OK);
    return allow;
  }

  LogonUi ui_;
};

TEST_F(CredentialProviderFilterTest, BlockGuidPatterns) {
  struct Case {
    const char* value;          // null: no setting
    std::vector<BOOL> allowed;  // own family, password, other
  };
  // A pattern is the bare GUID text or a prefix ending in a star, in either letter case, with
  // semicolons between patterns. "6" has no star and blocks nothing, and the form in braces does
  // not match. The last row shows that the own family is not exempt from the list.
  const Case cases[] = {
      {nullptr, {1, 1, 1}},
      {"-", {1, 1, 1}},
      {"6", {1, 1, 1}},
      {"60B78E88-EAD8-445C-9CFD-0B87F74EA6CD", {1, 0, 1}},
      {"60b78e88*", {1, 0, 1}},
      {"60B78E88*;5C3A1F20-8E4B*", {1, 0, 0}},
      {"{60B78E88-EAD8-445C-9CFD-0B87F74EA6CD}", {1, 1, 1}},
      {"60B78E89*", {1, 1, 1}},
      {"7C3E91B5*", {0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    // The null row leaves the setting out altogether instead of writing an empty one.
    Settings(c.value ? std::string("BlockGUID=") + c.value + "\n" : "");
    ICredentialProviderFilter* filter = ui_.Filter();
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(Allowed(filter, CPUS_LOGON, {kOwnFamily, kPassword, kOther}), c.allowed);
    EXPECT_EQ(filter->Release(), 0u);
  }
  EXPECT_EQ(CredentialProviderGlobalCount(), 0u);
  EXPECT_EQ(ui_.CanUnloadNow(), S_OK);
}

TEST_F(CredentialProviderFilterTest, ChangePasswordBlocksTheOwnFamilyUntilARemoteUpdate) {
  // The list names the password provider and no change component is enabled, so the two rules give
  // opposite answers for password, own, other: block-self yields 1, 0, 1 and the list yields 0, 1,
  // 1.
  Settings("BlockGUID=60B78E88*\nComponentEnable=std:1;crt:1;pin:1\n");
  ICredentialProviderFilter* filter = ui_.Filter();
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(Allowed(filter, CPUS_CHANGE_PASSWORD, {kPassword, kOwnFamily, kOther}),
            (std::vector<BOOL>{1, 0, 1}));
  EXPECT_TRUE(ctx_->credentialBlockSelf);
  // Block-self holds in every scenario and skips the list.
  EXPECT_EQ(Allowed(filter, CPUS_LOGON, {kPassword, kOwnFamily, kOther}), (std::vector<BOOL>{1, 0, 1}));
  // The remote update clears it (and fails: it is not enabled).
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{}, out{};
  EXPECT_EQ(filter->UpdateRemoteCredential(&in, &out), E_FAIL);
  EXPECT_FALSE(ctx_->credentialBlockSelf);
  EXPECT_EQ(Allowed(filter, CPUS_LOGON, {kPassword, kOwnFamily, kOther}), (std::vector<BOOL>{0, 1, 1}));
  // With the change component the own family stays.
  Settings("ComponentEnable=std:1;crt:1;pin:1;change:1\n");
  // Still the same filter object, now without a "BlockGUID" line; the flag checked next shows that
  // this call did not raise block-self.
  EXPECT_EQ(Allowed(filter, CPUS_CHANGE_PASSWORD, {kOwnFamily}), (std::vector<BOOL>{1}));
  EXPECT_FALSE(ctx_->credentialBlockSelf);
  // Null arrays decide nothing and still succeed.
  EXPECT_EQ(filter->Filter(CPUS_LOGON, 0, nullptr, nullptr, 3), S_OK);
  EXPECT_EQ(filter->Release(), 0u);
  EXPECT_EQ(CredentialProviderGlobalCount(), 0u);
}

TEST_F(CredentialProviderFilterTest, RemoteCredentialsThatAreNotRewritten) {
  u8* interactive = nullptr;
  u32 interactiveSize = 0;
  ASSERT_TRUE(
      BuildInteractiveLogon(2, u"EXAMPLE", u"ann", u"secret-password", &interactive, &interactiveSize));
  u8 junk[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  struct Case {
    const char* name;
    const char* settings;
    u8* bytes;
    u32 size;
    bool blockSelf;
    // Expected exactly once, with null for no check; the last row turns it round and wants the
    // line absent.
    const char* line;
  };
  // The truncated row passes the full buffer with half its size, so the size alone tells the
  // filter that data is lacking.
  const Case cases[] = {
      {"not enabled", "", interactive, interactiveSize, false, nullptr},
      {"empty", "UpdateRemoteEnable=1\n", nullptr, 0, false, "CredentialProviderFilter - No credential data"},
      {"empty, block self on failure", "UpdateRemoteEnable=1\nUpdateRemoteBlockSelfFailure=1\n", nullptr, 0,
       true, "CredentialProviderFilter - Will block self so other may try auto-logon"},
      {"unknown kind", "UpdateRemoteEnable=1\n", junk, sizeof junk, false,
       "CredentialProviderFilter - Remote credential type not supported"},
      {"truncated", "UpdateRemoteEnable=1\n", interactive, interactiveSize / 2, false,
       "CredentialProviderFilter - Remote credential type not supported"},
      // No certificate of the own provider is found for the user.
      {"interactive, not resolved", "UpdateRemoteEnable=1\n", interactive, interactiveSize, false,
       "CredentialProviderFilter - Remote credential type not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(c.settings);
    TraceLines::Clear();
    ICredentialProviderFilter* filter = ui_.Filter();
    ASSERT_NE(filter, nullptr);
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{}, out{};
    in.size = c.size;
    in.bytes = c.bytes;
    EXPECT_EQ(filter->UpdateRemoteCredential(&in, &out), E_FAIL);
    EXPECT_EQ(out.bytes, nullptr);
    EXPECT_EQ(out.size, 0u);
    // The loop does not reset this flag itself. The row after the block-self one expects false
    // again, so a value left over from the row before would fail here.
    EXPECT_EQ(ctx_->credentialBlockSelf, c.blockSelf);
    EXPECT_FALSE(ctx_->credentialRemoteAutoLogon);
    // Tied to the row's name in the table; rename both together.
    const bool interactiveCase = std::string(c.name) == "interactive, not resolved";
    if (c.line && !interactiveCase) EXPECT_EQ(TraceLines::Count(c.line), 1u) << TraceLines::Dump();
    // The data is of a known kind and only the search for a certificate fails, so the message
    // about an unsupported type must not appear.
    if (interactiveCase) EXPECT_EQ(TraceLines::Count(c.line), 0u);
    // The password never reaches the trace.
    EXPECT_EQ(TraceLines::Count("secret-password"), 0u);
    // Comes after the checks above, because a further call may change the flag and the trace they
    // read.
    EXPECT_EQ(filter->UpdateRemoteCredential(nullptr, &out), E_FAIL);
    EXPECT_EQ(filter->Release(), 0u);
  }
  // Several rows share this buffer, so it is freed only after the loop.
  CoTaskMemFree(interactive);
  EXPECT_EQ(CredentialProviderGlobalCount(), 0u);
}

}  // namespace
