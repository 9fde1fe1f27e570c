// The logon token session on a soft token through the process's PKCS#11
// wrapper: slots and serials, the token's label and serial objects, logins
// with the PIN flags of a failure, the challenge cache, the stored user and
// password in the token's private data through the plug-in object (and
// never in public data) and the password tile that sends it, the error
// mapping, and the token monitor's start, pause and stop with a provider of
// the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "browser/Plugin.h"
#include "common/TraceLines.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "faces/WrapperPlugin.h"
#include "logon/Credential.h"
#include "logon/CredentialProvider.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonCertificateSources.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonTokenContext.h"
#include "logon/LogonUiHarness.h"
#include "logon/LsaStandIn.h"
#include "logon/PromptPin.h"
#include "logon/TokenMonitor.h"
#include "pkcs11/HelperPkcs11.h"
#include "platform/Credui.h"
#include "platform/PlatformText.h"
#include "system/OleForwarding.h"
#include "tokens/CertList.h"
#include "tokens/SoftTokenTestSupport.h"
#include "tokens/TokenList.h"

namespace {

constexpr char kPin[] = "1357";

class LogonTokenSession : public softtoken::SoftTokenFixture {
 protected:
  // The order matters: configuration first, then the caches, then the token, and last the wrapper,
  // which is unloaded so that LogonTokenOpen starts from the new settings.
  void SetUp() override {
    SoftTokenFixture::SetUp();
    // A failed assertion in the base SetUp leaves just that function, so it has to be noticed here
    // before the rest builds on it.
    if (HasFatalFailure()) return;
    char self[4096] = "";
    // readlink does not write a terminating zero, so one byte is held back for it. The path then
    // goes into the list of allowed programs below, which the plug-in object needs for the stored
    // passwords.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) self[n] = '\0';
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[TokenVSC]\nPinFailMode=0x00000A03\n[Plugin]\nComponentEnable=1\n[Plugin AllowApp]\n1=" +
                          std::string(self) + ",full\n[Service Mover]\nModeReadCertificate=PKCS11,pkcs11\n" +
                          "[SmartCardReader]\nPoll=300\n");
    ClearPathCaches();
    ReleaseCachedConfig();
    CredentialConfigRelease();
    CredentialResetSources();
    ASSERT_NE(Ready("LogonSoft", 0x40, kPin), nullptr);
    WrapperPkcs11Get().Unload();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    ASSERT_TRUE(LogonTokenOpen(&context_, nullptr, nullptr));
    // TearDown also runs when SetUp stops at an assertion, and the flag keeps it from closing a
    // context that was never opened.
    opened_ = true;
    ASSERT_TRUE(LogonTokenFindSlot(&context_, nullptr));
    TokenListEntry entry{};
    ASSERT_TRUE(LogonTokenReadEntry(&context_, &entry));
    // PKCS#11 keeps the serial number as 16 characters padded with blanks and without a
    // terminating zero, hence the 17 bytes of serial_.
    CopyBlankPadded(context_.tokenInfo.serialNumber, 16, serial_, sizeof serial_);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    // Storing null with length 0 removes this token's entry from the process-wide cache, so the
    // next test does not reuse its challenge.
    ChallengeCacheStore(serial_, nullptr, 0);
    WrapperPluginGet().FinalizePlugin();
    if (opened_) LogonTokenClose(&context_);
    // The plug-in object's start of the layer outlives its finalisation.
    for (int i = 0; i < 8 && WrapperPkcs11Get().GetInitializeCount(); ++i) WrapperPkcs11Get().C_Finalize(nullptr);
    WrapperPkcs11Get().Unload();
    CredentialConfigRelease();
    CredentialResetSources();
    SoftTokenFixture::TearDown();
  }
  // Writes a public data object that stays on the token. It logs in and out by itself, so a test
  // must not count on its own login surviving the call. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  CK_OBJECT_HANDLE Data(const char* label, const std::string& value) {
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(LogonTokenLogin(&context_, kPin, 4, nullptr), CKR_OK);
    EXPECT_EQ(LogonTokenGetSession(&context_, false, &session), CKR_OK);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = 1, no = 0;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, 4},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(std::strlen(label))},
                        {CKA_VALUE, const_cast<char*>(value.data()), static_cast<CK_ULONG>(value.size())}};
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(WrapperPkcs11Get().C_CreateObject(session, t, 5, &object), CKR_OK) << label;
    LogonTokenLogout(&context_);
    return object;
  }

  LogonTokenContext context_{};
  bool opened_ = false;
  char serial_[17] = {};
};

TEST_F(LogonTokenSession, SlotsSerialsLabelsAndLogins) {
  EXPECT_TRUE(LogonTokenIsReady(&context_));
  const u32 slot = context_.slotId;
  EXPECT_NE(slot, 0u);
  ASSERT_TRUE(LogonTokenFindToken(&context_, serial_));
  EXPECT_EQ(context_.slotId, slot);
  // A failed search resets slotId to 0, so the context names no slot until the next successful
  // search.
  EXPECT_FALSE(LogonTokenFindSlot(&context_, "No Such Reader"));
  EXPECT_EQ(context_.slotId, 0u);
  ASSERT_TRUE(LogonTokenFindSlot(&context_, nullptr));

  // The label and serial objects win over the token information.
  char label[65], serial[33];
  ASSERT_TRUE(LogonTokenReadLabel(&context_, label, sizeof label));
  EXPECT_STREQ(label, "LogonSoft");
  // The label falls back to the token information, but the serial does not: without its object the
  // read fails.
  EXPECT_EQ(LogonTokenReadSerial(&context_, serial, sizeof serial), CKR_FUNCTION_FAILED);
  Data("TokenLabel", "Card of Ann");
  Data("TokenSerialNumber", "SN-4711");
  ASSERT_TRUE(LogonTokenReadLabel(&context_, label, sizeof label));
  EXPECT_STREQ(label, "Card of Ann");
  ASSERT_EQ(LogonTokenReadSerial(&context_, serial, sizeof serial), CKR_OK);
  EXPECT_STREQ(serial, "SN-4711");
  // A short buffer is no error. Four bytes take "SN-" and the terminating zero, so the caller gets
  // a shortened serial with CKR_OK.
  ASSERT_EQ(LogonTokenReadSerial(&context_, serial, 4), CKR_OK);
  EXPECT_STREQ(serial, "SN-");
  TokenListEntry entry{};
  ASSERT_TRUE(LogonTokenReadEntry(&context_, &entry));
  EXPECT_STREQ(entry.serialNumber, "SN-4711");
  EXPECT_STREQ(entry.label, "Card of Ann");

  u32 flags = 0;
  EXPECT_EQ(LogonTokenLogin(&context_, "0000", 4, &flags), CKR_PIN_INCORRECT);
  EXPECT_NE(flags & CKF_USER_PIN_COUNT_LOW, 0u) << std::hex << flags;
  EXPECT_EQ(LogonTokenLogin(&context_, kPin, 4, &flags), CKR_OK);
  EXPECT_EQ(LogonTokenLoginPinPad(&context_, &flags), CKR_OK);  // already logged in
  LogonTokenLogout(&context_);
  // A session the token forgot is opened again.
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(LogonTokenGetSession(&context_, false, &session), CKR_OK);
  // Closing the session past the context leaves it with a stale handle. With false
  // LogonTokenGetSession reports the failure, with true it opens a new session.
  WrapperPkcs11Get().C_CloseSession(session);
  EXPECT_EQ(LogonTokenGetSession(&context_, false, &session), CKR_FUNCTION_FAILED);
  EXPECT_EQ(LogonTokenGetSession(&context_, true, &session), CKR_OK);
  EXPECT_NE(session, 0u);
  EXPECT_EQ(TraceLines::Count(kPin), 0u) << TraceLines::Dump();
}

// The credential dialog asks until the token takes its PIN, each repeat
// showing why the last try failed; a cancel ends it without a PIN.
TEST_F(LogonTokenSession, TheCredentialDialogsPinLogsIn) {
  PlatformCredUiClear();
  // The answers are queued and used in order, first a wrong PIN and then the right one.
  PlatformCredUiAnswerPin("8642");
  PlatformCredUiAnswerPin(kPin);
  CK_RV last = 0;
  char pin[64];
  for (int round = 0; round < 3; ++round) {
    // The result of the last login goes into the next prompt. After CKR_PIN_INCORRECT the second
    // dialog therefore carries SCARD_W_WRONG_CHV, while the first starts with 0 and shows no
    // error.
    ASSERT_TRUE(PromptPinByCredUI(nullptr, "Log in", "LogonSoft", nullptr, "Vemox CSP", "soft", last, pin,
                                  sizeof pin));
    last = LogonTokenLogin(&context_, pin, static_cast<u32>(std::strlen(pin)), nullptr);
    if (last == CKR_OK) break;
    EXPECT_EQ(last, CKR_PIN_INCORRECT);
  }
  EXPECT_EQ(last, CKR_OK);
  const auto prompts = PlatformCredUiPrompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].authError, 0u);
  EXPECT_EQ(prompts[1].authError, 0x8010006Bu);  // SCARD_W_WRONG_CHV

  PlatformCredUiAnswerCancel();
  // The buffer is filled first, so the zero in pin[0] shows that a cancel really clears it.
  std::memset(pin, 'z', sizeof pin);
  EXPECT_FALSE(
      PromptPinByCredUI(nullptr, "Log in", "LogonSoft", nullptr, "Vemox CSP", "soft", 0, pin, sizeof pin));
  EXPECT_EQ(pin[0], 0);
  const std::string trace = TraceLines::Dump();
  EXPECT_EQ(trace.find(kPin), std::string::npos) << trace;
  EXPECT_EQ(trace.find("8642"), std::string::npos) << trace;
  PlatformCredUiClear();
}

TEST_F(LogonTokenSession, ChallengeCache) {
  const u8 a[3] = {0xAB, 0x01, 0xFF}, b[2] = {0x10, 0x20};
  // "S1" is the beginning of "S11", so the lookups would mix the two up if they searched for parts
  // of the text. An entry reads as serial, comma, hexadecimal bytes and semicolon.
  ChallengeCacheStore("S1", a, 3);
  ChallengeCacheStore("S11", b, 2);
  EXPECT_STREQ(ChallengeCacheText(), "S1,AB01FF;S11,1020;");
  u8 out[8];
  // The length goes in as the room available and comes out as the size found, so it must be set
  // again before each lookup.
  u32 length = sizeof out;
  ASSERT_TRUE(ChallengeCacheLookup("S11", out, &length));
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(out[1], 0x20);
  length = sizeof out;
  ASSERT_TRUE(ChallengeCacheLookup("1", out, &length) == false);  // only a whole serial
  length = 2;
  EXPECT_FALSE(ChallengeCacheLookup("S1", out, &length));  // does not fit
  // Replacing removes the old entry and adds the new one at the end, which is why S11 now comes
  // first.
  ChallengeCacheStore("S1", b, 2);  // replaces
  EXPECT_STREQ(ChallengeCacheText(), "S11,1020;S1,1020;");
  ChallengeCacheStore("S11", nullptr, 0);
  ChallengeCacheStore("S1", nullptr, 0);
  EXPECT_STREQ(ChallengeCacheText(), "");

  // The context reuses the cached one; forgetting it asks the token again.
  ChallengeCacheStore(serial_, a, 3);
  length = sizeof out;
  EXPECT_EQ(LogonTokenGetChallenge(&context_, serial_, 0, out, &length), CKR_OK);
  EXPECT_EQ(length, 3u);
  LogonTokenForgetChallenge(&context_, serial_);
  EXPECT_STREQ(ChallengeCacheText(), "");
  length = sizeof out;
  // Whether the token can make a challenge is left open here. What counts is that the "reused"
  // line appeared once, from the call before the cache was cleared.
  const CK_RV fresh = LogonTokenGetChallenge(&context_, serial_, 0, out, &length);
  EXPECT_EQ(TraceLines::Count("Credential - Challenge reused"), 1u);
  if (fresh == CKR_OK) {
    EXPECT_EQ(TraceLines::Count("Credential - Challenge generated"), 1u);
  }
}

TEST_F(LogonTokenSession, StoredUserAndPasswordLiveInPrivateData) {
  PluginObjectRegister();
  // A name needs a domain part in either spelling and no bar, whereas a bar or semicolon in the
  // password has to come back unchanged. An empty password and any place other than private data
  // are refused.
  const struct {
    const char* mode;
    const char* user;
    const char* password;
    bool stored;
  } cases[] = {
      {"PrivateData|logon", "CORP\\ann", "p|ss;word", true},
      {"PrivateData|logon", "ann@corp.example", "x", true},
      {"PrivateData|logon", "ann", "x", false},         // no domain part
      {"PrivateData|logon", "CORP\\a|nn", "x", false},  // a bar in the name
      {"PrivateData|logon", "CORP\\ann", "", false},
      {"PublicData|logon", "CORP\\ann", "x", false},    // never readable without the PIN
      {"Label", "CORP\\ann", "x", false},
      {"1", "CORP\\ann", "x", false},
      {"0", "CORP\\ann", "x", false},
  };
  ASSERT_EQ(LogonTokenLogin(&context_, kPin, 4, nullptr), CKR_OK);
  for (const auto& c : cases) {
    EXPECT_EQ(StoreUserPassword(c.mode, serial_, c.user, c.password), c.stored) << c.mode << " " << c.user;
    if (!c.stored) continue;
    char user[64], password[64];
    ASSERT_TRUE(GetStoredSecret(c.mode, serial_, user, sizeof user, password, sizeof password)) << c.user;
    EXPECT_STREQ(user, c.user);
    EXPECT_STREQ(password, c.password);
    char small[4];
    // The password must fit together with its terminating zero. In 4 bytes "x" succeeds, while the
    // 9 characters of "p|ss;word" make the call fail.
    EXPECT_EQ(GetStoredSecret(c.mode, serial_, user, sizeof user, small, sizeof small),
              std::strlen(c.password) < sizeof small);
  }
  char* publicValue = WrapperPluginGet().GetProperty("PublicData|logon");
  EXPECT_TRUE(!publicValue || !publicValue[0]) << publicValue;
  std::free(publicValue);
  char user[64], password[64];
  EXPECT_FALSE(GetStoredSecret("PrivateData|logon", "no such serial", user, sizeof user, password, sizeof password));
  EXPECT_FALSE(GetStoredSecret("", serial_, user, sizeof user, password, sizeof password));
  EXPECT_FALSE(GetStoredSecret("1", serial_, user, sizeof user, password, sizeof password));  // no cached PIN
  EXPECT_EQ(TraceLines::Count("p|ss;word"), 0u);
  // The trace names the user and the length of the password but not its text.
  EXPECT_EQ(TraceLines::Count("Credential - Stored user 'CORP\\ann', password 9 bytes"), 1u) << TraceLines::Dump();
  LogonTokenLogout(&context_);

  // A "pwd" tile with "LogonPassword": the typed PIN logs the token in, and
  // the password stored on it is what the interactive logon carries, with
  // the domain taken from the typed name.
  ASSERT_EQ(LogonTokenLogin(&context_, kPin, 4, nullptr), CKR_OK);
  ASSERT_TRUE(StoreUserPassword("PrivateData|logon", serial_, "CORP\\ann", "Stored pass 1"));
  LogonTokenLogout(&context_);
  // The new section is appended, so the settings from SetUp stay valid. Releasing the cached
  // configuration makes the tile see LogonPassword.
  Write(MainPath(), Read(MainPath()) + "[CredentialProvider]\nLogonPassword=PrivateData|logon\n");
  CredentialConfigRelease();
  auto* provider = new CCredentialProvider(3);
  auto* tile = new CCredential(kUsageScenarioLogon, false, provider);
  ASSERT_EQ(tile->Initialize(0, CredentialFieldTable(), kFieldCount, nullptr, 0), 0);
  TokenListEntry entry{};
  ASSERT_TRUE(LogonTokenReadEntry(&context_, &entry));
  ASSERT_EQ(tile->SetInformation(context_.slotId, nullptr, false, nullptr, nullptr, nullptr, 0, &entry, nullptr), 0);
  constexpr u32 kUsername = 4, kDomain = 5, kPinField = 6;
  const struct {
    const char16_t* pin;
    bool logsOn;
  } pins[] = {{u"1357", true}, {u"0000", false}};
  for (const auto& c : pins) {
    // Three domains compete: EAST in the typed name, WEST in the domain field and CORP in the
    // stored user. The logon must carry EAST.
    logonui::Type(tile, {{kUsername, u"EAST\\ann"}, {kDomain, u"WEST"}, {kPinField, c.pin}});
    logonui::Submission s = logonui::Submit(tile, &CoTaskMemFree);
    EXPECT_EQ(s.result, 0);
    if (!c.logsOn) {
      // A wrong PIN is not an error of the call itself: the result stays 0, and the refusal shows
      // in the response, the icon and the status text.
      EXPECT_EQ(s.response, 0u);
      EXPECT_EQ(s.icon, 1u);
      EXPECT_FALSE(s.status.empty());
      continue;
    }
    ASSERT_EQ(s.response, 2u) << PlatformToUtf8(s.status.c_str());
    lsa::Logon logon;
    ASSERT_TRUE(lsa::Decode(s.serialization.bytes, s.serialization.size, &logon));
    EXPECT_EQ(logon.messageType, 2u);
    EXPECT_EQ(PlatformToUtf8(logon.user.c_str()), "ann");
    EXPECT_EQ(PlatformToUtf8(logon.domain.c_str()), "EAST");
    EXPECT_EQ(logon.secret, "Stored pass 1");
    logonui::FreeSerialization(&s, &CoTaskMemFree);
  }
  tile->Release();
  provider->Release();
  EXPECT_EQ(TraceLines::Count("Stored pass"), 0u);
  EXPECT_EQ(TraceLines::Count(kPin), 0u);
}

TEST(LogonTokenErrors, MappingsAndPaddedTexts) {
  // The incorrect, invalid and wrong-length PIN codes become the wrong-PIN error, a locked PIN the
  // blocked one and a cancel its own. Everything else in the table, including success and an
  // expired PIN, becomes the general error, so the mapping is meant for failures.
  const struct {
    CK_RV rv;
    u32 scard;
  } map[] = {{0xA0, 0x8010006B}, {0xA1, 0x8010006B}, {0xA2, 0x8010006B}, {0xA4, 0x8010006C},
             {0x01, 0x8010006E}, {0x00, 0x8000FFFF}, {0xA3, 0x8000FFFF}, {0x06, 0x8000FFFF}};
  for (const auto& m : map) EXPECT_EQ(static_cast<u32>(CkrToScardError(m.rv)), m.scard) << std::hex << m.rv;
  // Just the padding at the end is cut; the blank inside "ab c" stays. With 3 bytes of room the
  // copy keeps two characters and the terminating zero.
  const u8 field[8] = {'a', 'b', ' ', 'c', ' ', ' ', ' ', ' '};
  char text[8];
  CopyBlankPadded(field, 8, text, sizeof text);
  EXPECT_STREQ(text, "ab c");
  CopyBlankPadded(field, 8, text, 3);
  EXPECT_STREQ(text, "ab");
  CopyBlankPadded(field, 0, text, sizeof text);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(UnprotectTokenPin("serial", "not protected"), nullptr);
  EXPECT_EQ(UnprotectTokenPin("", "x"), nullptr);
  EXPECT_EQ(SetContainerPin("Unregistered Provider", "x", nullptr), CKR_FUNCTION_FAILED);
}

// A provider of the test's own: how often the monitor asked and updated.
struct CountingProvider {
  std::atomic<u32> checks{0};
  std::atomic<u32> updates{0};
  std::atomic<bool> lastTokensOnly{false};
  static bool Check(void* self) {
    ++static_cast<CountingProvider*>(self)->checks;
    return false;
  }
  static void Update(void* self, bool tokensOnly) {
    // The flag is stored before the counter rises, so a test that sees the second update also sees
    // the flag of that update.
    static_cast<CountingProvider*>(self)->lastTokensOnly = tokensOnly;
    ++static_cast<CountingProvider*>(self)->updates;
  }
};

// Polls every 50 milliseconds for up to about 10 seconds, so a slow machine delays a test without
// failing it early.
bool WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(LogonTokenSession, MonitorStartPauseStop) {
  CountingProvider provider;
  const TokenMonitorCalls calls{CountingProvider::Check, CountingProvider::Update};
  TokenMonitor* monitor = nullptr;
  ASSERT_TRUE(TokenMonitorStart(false, &provider, &calls, &monitor));
  ASSERT_NE(monitor, nullptr);
  // SetUp sets Poll to 300, and a third of it is 100.
  EXPECT_EQ(TokenMonitorInterval(monitor), 100u);
  EXPECT_TRUE(TokenMonitorHasThread(monitor));
  // The start's update loads tokens only; the thread's first pass all.
  ASSERT_TRUE(WaitUntil([&] { return provider.updates.load() >= 2; }));
  EXPECT_FALSE(provider.lastTokensOnly.load());
  ASSERT_TRUE(WaitUntil([&] { return provider.checks.load() >= 4; }));
  EXPECT_EQ(provider.updates.load(), 2u);  // no change, no update

  TokenMonitorPause(monitor, 1500);
  EXPECT_TRUE(TokenMonitorIsPaused(monitor));
  // The first wait lets a check already under way finish before the count is taken. Both waits
  // together stay well below the pause of 1500 milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const u32 paused = provider.checks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(provider.checks.load(), paused);
  // The pause ends by itself once its second has passed.
  ASSERT_TRUE(WaitUntil([&] { return provider.checks.load() > paused; }));
  EXPECT_FALSE(TokenMonitorIsPaused(monitor));
  TokenMonitorPause(monitor, 0);
  TokenMonitorPause(nullptr, 100);

  // Stop clears the caller's pointer and ends the checks. It must come before the provider on the
  // stack goes out of scope, since the monitor calls back into it.
  TokenMonitorStop(&monitor);
  EXPECT_EQ(monitor, nullptr);
  const u32 stopped = provider.checks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(provider.checks.load(), stopped);
  TokenMonitorStop(&monitor);  // nothing to stop
  // The second stop found a null pointer and wrote no line, so the count stays at one.
  EXPECT_EQ(TraceLines::Count("CredentialProvider - Token monitor stop ... done"), 1u);
}

TEST_F(LogonTokenSession, CertificateSourcesOfTheToken) {
  EXPECT_TRUE(CredentialUsePkcs11());
  EXPECT_EQ(TraceLines::Count("CredentialProvider - Use PKCS11 library: ON"), 1u);
  CertListEntry* list = ReadCertUsingThread();
  // Reading directly and through the thread must find equally many certificates. The two lists are
  // separate and are freed separately.
  CertListEntry* threaded = CredentialReadCertificates(true);
  EXPECT_EQ(CertListCount(list), CertListCount(threaded));
  CertListFree(list);
  CertListFree(threaded);
  EXPECT_EQ(FindCertificateEntry("0000000000000000000000000000000000000000"), nullptr);
  EXPECT_FALSE(CheckContainerNoNeedPin(u"", u"c", 0, nullptr));
  // A PIN passed along is enough for a yes, even with a made-up provider name; without one an
  // unknown provider gives no.
  EXPECT_TRUE(CheckContainerNoNeedPin(u"Any Provider", u"c", 0, u"1234"));
  EXPECT_FALSE(CheckContainerNoNeedPin(u"Unregistered Provider", u"c", 0, nullptr));
}

}  // namespace
