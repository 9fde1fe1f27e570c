#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "core/Expand.h"
#include "core/ExpandTestSupport.h"
#include "system/DataStore.h"
#include "system/OsIdentity.h"
#include "system/OsModule.h"
#include "system/OsProcess.h"
#include "system/OsTime.h"
#include "system/Registry.h"

namespace {

using namespace expand_test;

class Expand : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    RegisterFakeServices();
    Texts().clear();
    Tokens().clear();
  }
  void TearDown() override {
    ExpandClearServices();
    ConfigTestRoot::TearDown();
  }

  struct Result {
    bool ok;
    std::string text;
  };
  // The engine on a copy of the template in a buffer of the capacity.
  static Result Run(const std::string& text, u32 capacity, FakeToken* token = nullptr,
                    const FakeCertificate* certificate = nullptr, const char* session = nullptr,
                    bool removeUnknown = false, bool repeat = true) {
    std::vector<char> buffer(capacity + 1, '#');  // one guard byte behind the capacity
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    bool ok = ExpandVariablesEx(buffer.data(), capacity, token ? AsToken(token) : nullptr,
                                AsCertificate(certificate), session, removeUnknown, repeat);
    EXPECT_EQ(buffer[capacity], '#') << "written past the capacity";
    return {ok, buffer.data()};
  }
  static Result Plain(const std::string& text, u32 capacity = 512) { return Run(text, capacity); }
};

std::string Now(bool dateOnly, bool local, i64 value = 0) {
  char buffer[128] = {};
  bool ok = dateOnly ? OsFormatDate(value, local, buffer, sizeof buffer)
                     : OsFormatDateTime(value, local, buffer, sizeof buffer);
  return ok ? buffer : "<none>";
}

std::string UserName() {
  char name[256] = {};
  return OsGetUserName(name, sizeof name) ? name : "<none>";
}

u32 ParentOf(u32 pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  unsigned parent = 0;
  std::sscanf(line.c_str() + close + 1, " %c %u", &state, &parent);
  return parent;
}

TEST_F(Expand, GeneralPlaceholdersGiveTheirValues) {
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {"{name}", ctx_->key},
      {"{client-name}", ctx_->shortProductName},
      {"{product-name} app", "Vemox app"},
      {"{PRODUCT-NAME}", "Vemox"},  // general names ignore letter case
      {"{component-pkcs11}", "Vemox PKCS#11"},
      {"{version-number}", "01040035"},
      {"{version-string}", "1.4.0.35"},
      {"{user-agent-id}", "Vemox/1.4"},
      {"a{space}b{empty}c", "a bc"},
      {"{process-id}", std::to_string(getpid())},
      {"{parent-process-id}", std::to_string(getppid())},
      {"{parent-parent-process-id}", std::to_string(ParentOf(getppid()))},
      {"{user}", UserName()},
      {"{user:sam}", UserName()},
      {"{library-name}", OsGetLibraryName() ? OsGetLibraryName() : "<none>"},
      {"{application-name}", OsGetProgramName() ? OsGetProgramName() : "<none>"},
      {"{time-string:20240102030405Z}", Now(false, false, 1704164645)},
      {"{date-string:20240102030405Z}", Now(true, false, 1704164645)},
  };
  for (const Case& c : cases) {
    Result result = Plain(c.text);
    // Near the top of a PID namespace a parent may have no parent: the
    // placeholder is then unknown.
    if (c.expected == "0" && std::string(c.text).rfind("{parent-", 0) == 0) {
      EXPECT_FALSE(result.ok);
      continue;
    }
    EXPECT_TRUE(result.ok) << c.text;
    EXPECT_EQ(result.text, c.expected) << c.text;
  }
  Result time = Plain("{time}");
  ASSERT_TRUE(time.ok);
  EXPECT_EQ(time.text.size(), 15u);
  EXPECT_EQ(time.text.back(), 'Z');
  Result userId = Plain("{userid}");
  EXPECT_TRUE(userId.ok);
  EXPECT_EQ(userId.text.rfind("S-1-", 0), 0u) << userId.text;
}

TEST_F(Expand, BlocksThatAreNotPlaceholdersStopTheExpansion) {
  FakeToken token;
  struct Case {
    const char* text;
    bool ok;
    const char* expected;
  } cases[] = {
      {"Serial {1234} of {token-number}", true, "Serial {1234} of {token-number}"},
      {"{token-number} {1234}", true, "1234567890ABCDEF {1234}"},
      {"Id {01234567-89AB-CDEF-0123-456789ABCDEF} {token-label}", true,
       "Id {01234567-89AB-CDEF-0123-456789ABCDEF} {token-label}"},
      {"x {} {token-label}", false, "x {} {token-label}"},
      {"{Token-label}", false, "{Token-label}"},  // the group prefix is case-sensitive
      {"{token-LABEL}", true, "My Token"},
      {"open { without close {token-label}", true, "open { without close {token-label}"},
  };
  for (const Case& c : cases) {
    Result result = Run(c.text, 256, &token);
    EXPECT_EQ(result.ok, c.ok) << c.text;
    EXPECT_EQ(result.text, c.expected) << c.text;
  }
}

TEST_F(Expand, UnknownPlaceholdersFailOrAreRemoved) {
  FakeToken token;
  // Without a token context every slot and token placeholder is unknown.
  Result plain = Plain("Slot {slotid} here");
  EXPECT_FALSE(plain.ok);
  EXPECT_EQ(plain.text, "Slot {slotid} here");
  EXPECT_EQ(Run("({session})", 64, nullptr, nullptr, nullptr, true).text, "");
  Result tidy = Run("{token-label} ({session})", 64, &token, nullptr, nullptr, true);
  EXPECT_TRUE(tidy.ok);
  EXPECT_EQ(tidy.text, "My Token");
  Result removed = Run("a{nothing}b{nothing}c {session}", 64, nullptr, nullptr, nullptr, true);
  EXPECT_TRUE(removed.ok);
  EXPECT_EQ(removed.text, "abc");
  // Without repeat only the first block is handled.
  Result once = Run("{product-name} {product-name} {name}", 64, nullptr, nullptr, nullptr, false, false);
  EXPECT_EQ(once.text, std::string("Vemox Vemox {name}"));
  // A certificate placeholder without a certificate, the session without
  // a session text.
  EXPECT_FALSE(Plain("{expire:days}").ok);
  EXPECT_FALSE(Plain("{session}").ok);
  EXPECT_EQ(Run("[{session}]", 64, nullptr, nullptr, "S1").text, "[S1]");
}

TEST_F(Expand, TidyingRemovesEmptyPunctuation) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a () b [] c", "a  b  c"}, {"x,,y", "x,y"}, {"x, ,y", "x,y"}, {" ,x, ", "x"}, {",", ""}, {"  ", " "},
      {"x,,,y", "x,,y"},          {"(())", "()"},
  };
  for (const Case& c : cases) {
    Result result = Plain(c.text);
    EXPECT_TRUE(result.ok) << c.text;
    EXPECT_EQ(result.text, c.expected) << c.text;
  }
}

TEST_F(Expand, ValuesFromOutsideAreNeverExpandedAgain) {
  FakeToken token;
  token.label = "{slotid} {product-name}";
  Result label = Run("{token-label}", 128, &token);
  EXPECT_TRUE(label.ok);
  EXPECT_EQ(label.text, "{slotid} {product-name}");
  EXPECT_EQ(Run("<{session}>", 128, nullptr, nullptr, "{user}").text, "<{user}>");

  Write(MainPath(), "[Text]\nTemplate={product-name} {config-value:Text:Template}\nEmpty=\n");
  Result config = Plain("{config-value:Text:Template}");
  EXPECT_TRUE(config.ok);
  EXPECT_EQ(config.text, "{product-name} {config-value:Text:Template}");
  EXPECT_EQ(Plain("{config-empty:Text:Empty}/{config-empty:Text:Template}/{config-empty:Text:None}").text,
            "yes/no/yes");
  EXPECT_FALSE(Plain("{config-value:Text:None}").ok);

  OsHandle root = RegistryParseRoot("HKCU");
  ASSERT_EQ(RegistrySetTypedValue(root, "Software\\VemoxExpandTest", "Template", "{user}"), 0);
  EXPECT_EQ(Plain("{registry:HKCU\\Software\\VemoxExpandTest\\Template}").text, "{user}");
  EXPECT_EQ(Plain("{registry-key:HKCU\\Software\\VemoxExpandTest}").text, "yes");
  EXPECT_EQ(Plain("{registry-key:HKCU\\Software\\VemoxExpandMissing}").text, "no");
  RegistryDelete(root, "Software\\VemoxExpandTest", nullptr);
}

TEST_F(Expand, ProductTextsAreFilledInTurnWithinBounds) {
  FakeCertificate certificate;
  Texts()[1254] = "{subject:2.5.4.3}: expires in {expire:days} days";
  Texts()[1255] = "{subject:2.5.4.3}: expired";
  Texts()[20] = "Hello {product-name}";
  Texts()[21] = "again {string:21}";  // names itself and grows
  Texts()[22] = "{string 22}";        // names itself and stays the same
  EXPECT_EQ(Run("{expire-status:10}", 256, nullptr, &certificate).text, "Alice: expires in 5 days");
  EXPECT_EQ(Run("{expire-status}", 256, nullptr, &certificate).text, "Alice: expires in 5 days");
  Result far = Run("{expire-status:4}", 256, nullptr, &certificate);
  EXPECT_FALSE(far.ok);
  EXPECT_EQ(far.text, "{expire-status:4}");
  certificate.secondsLeft = 0;
  EXPECT_EQ(Run("{expire-status}", 256, nullptr, &certificate).text, "Alice: expired");
  EXPECT_EQ(Run("{upn:user} at {upn:domain}", 256, nullptr, &certificate).text, "alice at example.org");
  certificate.upn = "no-at-sign";
  EXPECT_FALSE(Run("{upn:user}", 256, nullptr, &certificate).ok);
  EXPECT_EQ(Plain("{string:20}/{string20}/{string 20}").text, "Hello Vemox/Hello Vemox/Hello Vemox");
  EXPECT_FALSE(Plain("{string:999}").ok);
  Result grows = Plain("{string:21}", 4096);
  EXPECT_FALSE(grows.ok);
  Result same = Plain("{string 22}", 4096);
  EXPECT_FALSE(same.ok);
  EXPECT_EQ(same.text, "{string 22}");
}

TEST_F(Expand, TokenPlaceholdersReadTheTokenContext) {
  FakeToken token;
  token.label = "Card (pin2)";
  token.model = "Model X 3.1";
  token.flags = 0x50D;
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{slotid}:{slot-name}", "4:Reader 0"},
      {"{token-present}/{token-empty}", "yes/no"},
      {"{token-name}", "Card"},
      {"{token-version}", "3.1"},
      {"{token-flags}/{token-pin-pad}", "1293/yes"},
      {"{token-pin-index}/{token-pin-number}", "0/1"},
      {"{token-pin-label}", "PIN2"},
      {"{token-manufacturer} {token-model}", "Maker Model X 3.1"},
  };
  for (const Case& c : cases) {
    Result result = Run(c.text, 256, &token);
    EXPECT_TRUE(result.ok) << c.text;
    EXPECT_EQ(result.text, c.expected) << c.text;
  }
  Texts()[300] = "PIN";
  Texts()[302] = "Second PIN of {token-name}";
  token.slotId = 5;
  EXPECT_EQ(Run("{token-pin-label:300}", 256, &token).text, "Second PIN of Card");
  token.singlePin = true;
  EXPECT_EQ(Run("{token-pin-label 300}", 256, &token).text, "PIN");
  EXPECT_EQ(Run("[{token-pin-number}]", 256, &token).text, "");
  token.model = "PIV";
  EXPECT_FALSE(Run("{token-version}", 256, &token).ok);
  // An absent token answers only whether it is present and empty.
  token.present = false;
  EXPECT_EQ(Run("{token-present}", 256, &token).text, "no");
  EXPECT_FALSE(Run("{token-label}", 256, &token).ok);
}

TEST_F(Expand, TokenContextIsFoundForTheNode) {
  FakeToken listed;
  listed.slotId = 7;
  listed.label = "Listed";
  Tokens()[7] = listed;
  FakeCertificate certificate;
  FakeNode bySlot{7, "", &certificate};
  char text[128] = "{token-label} {slotid} {subject:2.5.4.3} {session}";
  EXPECT_TRUE(ExpandVariablesFor(text, sizeof text, nullptr, AsNode(&bySlot), nullptr));
  EXPECT_STREQ(text, "Listed 7 Alice");
  FakeNode byLabel{0, "Listed", nullptr};
  std::strcpy(text, "{slotid}");
  EXPECT_TRUE(ExpandVariablesForToken(text, sizeof text, AsNode(&byLabel)));
  EXPECT_STREQ(text, "7");
  std::strcpy(text, "{slotid}");
  EXPECT_FALSE(ExpandVariablesForToken(text, sizeof text, nullptr));
}

TEST_F(Expand, GivenContextOfAPresentTokenIsRefreshed) {
  FakeToken listed;
  listed.slotId = 8;
  listed.label = "Fresh";
  Tokens()[8] = listed;
  FakeToken given;
  given.slotId = 8;
  given.label = "Stale";
  char text[64] = "{token-label}";
  EXPECT_TRUE(ExpandVariablesWithToken(text, sizeof text, AsToken(&given), nullptr, nullptr, false, true));
  EXPECT_STREQ(text, "Fresh");
  // An absent token keeps the given context.
  given.present = false;
  std::strcpy(text, "{token-present}");
  EXPECT_TRUE(ExpandVariablesWithToken(text, sizeof text, AsToken(&given), nullptr, nullptr, false, true));
  EXPECT_STREQ(text, "no");
}

TEST_F(Expand, ProductImageIsADataUrlOfTheStore) {
  if (DataStoreEntry* present = DataStoreGetFile("logo.png")) {
    DataStoreFree(present);
    GTEST_SKIP() << "the store of this build has a logo";
  }
  EXPECT_FALSE(Plain("{product-image}").ok);
  // With the interface's data-URL service the PNG is asked first, then the
  // SVG.
  ExpandServices services{};
  services.dataUrlOfStoreFile = [](const char* name, char* buffer, u32 size) {
    return std::strcmp(name, "logo.svg") == 0 && Copy("data:image/svg+xml;base64,PHN2Zy8+", buffer, size);
  };
  ExpandRegisterServices(services);
  EXPECT_EQ(Plain("{product-image}").text, "data:image/svg+xml;base64,PHN2Zy8+");
}

TEST_F(Expand, ResultsFitTheCapacityOrFail) {
  const char* session = "0123456789ABCDEFGHIJ";  // 20 characters for a 9-character block
  Result fits = Run("{session}", 21, nullptr, nullptr, session);
  EXPECT_TRUE(fits.ok);
  EXPECT_EQ(fits.text, session);
  Result shortByOne = Run("{session}", 20, nullptr, nullptr, session);
  EXPECT_FALSE(shortByOne.ok);
  EXPECT_EQ(shortByOne.text, "{session}");
  // The first occurrence fits, the second does not: what was replaced stays.
  Result partly = Run("{session}{session}", 30, nullptr, nullptr, session);
  EXPECT_FALSE(partly.ok);
  EXPECT_EQ(partly.text, std::string(session) + "{session}");
  EXPECT_FALSE(ExpandVariables(nullptr, 10));
  char unterminated[4] = {'{', 'x', '}', 'y'};
  EXPECT_FALSE(ExpandVariables(unterminated, sizeof unterminated));
  char empty[1] = {0};
  EXPECT_FALSE(ExpandVariables(empty, 0));
  EXPECT_TRUE(ExpandVariables(empty, 1));
}

TEST_F(Expand, DupExpandsShortTextsOnly) {
  char* expanded = ExpandVariablesDup(strdup("{product-name}"));
  EXPECT_STREQ(expanded, "Vemox");
  std::free(expanded);
  std::string longest(255 - 14, 'x');
  expanded = ExpandVariablesDup(strdup((longest + "{product-name}").c_str()));
  EXPECT_EQ(std::string(expanded), longest + "Vemox");
  std::free(expanded);
  char* tooLong = strdup((std::string(256 - 14, 'x') + "{product-name}").c_str());
  EXPECT_EQ(ExpandVariablesDup(tooLong), tooLong);
  std::free(tooLong);
  char* unknown = strdup("{nothing}");
  EXPECT_EQ(ExpandVariablesDup(unknown), unknown);
  EXPECT_STREQ(unknown, "{nothing}");
  std::free(unknown);
  EXPECT_EQ(ExpandVariablesDup(nullptr), nullptr);
}

TEST_F(Expand, WideTextsAreExpandedWithinTheirCapacity) {
  char16_t text[16] = u"\u00e9 {space}x";
  EXPECT_TRUE(ExpandVariablesWide(text, 16));
  EXPECT_EQ(std::u16string(text), u"\u00e9  x");
  // "{time}" gives 15 characters: written back only with room for the
  // terminator.
  char16_t time[16] = u"{time}";
  EXPECT_FALSE(ExpandVariablesWide(time, 15));
  EXPECT_EQ(std::u16string(time), u"{time}");
  EXPECT_TRUE(ExpandVariablesWide(time, 16));
  EXPECT_EQ(std::u16string(time).size(), 15u);
  char16_t none[1] = {0};
  EXPECT_TRUE(ExpandVariablesWide(none, 1));
  char16_t removed[16] = u"{empty}";
  EXPECT_TRUE(ExpandVariablesWide(removed, 16));
  EXPECT_EQ(std::u16string(removed), u"");
}

TEST_F(Expand, CommandLineValuesStayOneArgument) {
  struct Case {
    const char* templateText;
    const char* session;
    std::vector<std::string> arguments;
  } cases[] = {
      {"tool -user {session} -x", "plain", {"tool", "-user", "plain", "-x"}},
      {"tool -user {session} -x", "two words", {"tool", "-user", "two words", "-x"}},
      {"tool {session}", "say \"hi\" now", {"tool", "say \"hi\" now"}},
      {"tool {session} end", "C:\\dir with blank\\", {"tool", "C:\\dir with blank\\", "end"}},
      {"tool {session} end", "back\\\\\"slash", {"tool", "back\\\\\"slash", "end"}},
      {"tool {session} end", "", {"tool", "", "end"}},
      {"tool \"-n={session}\" end", "a \"b\" c\\", {"tool", "-n=a \"b\" c\\", "end"}},
      {"tool {session} {session}", "a b", {"tool", "a b", "a b"}},
      {"tool {session}", "(a,,b) []", {"tool", "(a,,b) []"}},
  };
  for (const Case& c : cases) {
    char text[256] = {};
    std::strcpy(text, c.templateText);
    ASSERT_TRUE(ExpandCommandLine(text, sizeof text, nullptr, nullptr, c.session, false)) << c.templateText;
    EXPECT_EQ(OsSplitArguments(text), c.arguments) << text;
  }
}

}  // namespace
