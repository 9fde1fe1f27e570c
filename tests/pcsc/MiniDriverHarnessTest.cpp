// vemox.so's smart-card minidriver as Windows' smart-card base CSP calls it:
// vemox-md-harness processes load the library, connect to the simulated
// PIV card through pcsc-lite and hand over CARD_DATA records with their own
// callbacks and those real handles.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "pcsc/MiniDriverPivSupport.h"

namespace {

constexpr char kOk[] = "rv 00000000";
constexpr char kInvalidParameter[] = "rv 80100004";

class MiniDriverHarness : public MiniDriverPiv {
 protected:
  std::unique_ptr<HarnessProcess> Start(const std::string& program = VEMOX_MD_HARNESS) {
    auto process = std::make_unique<HarnessProcess>(reader_.Name(), program);
    EXPECT_TRUE(process->Started());
    return process;
  }
};

std::string Acquired(u32 version, u32 written, const char* derive = "written") {
  return std::string(kOk) + " version " + std::to_string(version) + " written " + std::to_string(written) +
         " derive " + derive;
}

std::string Prefix(const std::string& answer) { return answer.substr(0, 11); }

TEST_F(MiniDriverHarness, EachVersionGetsItsMembersAndADeletionClearsThem) {
  auto harness = Start();
  struct Case {
    u32 requested;
    u32 written;
    const char* derive;
  };
  // A version-4 caller's record ends before pfnCardDeriveKey.
  const Case cases[] = {
      {4, 24, "untouched"}, {5, 26, "written"}, {6, 34, "written"}, {7, 35, "written"}, {9, 35, "written"}};
  u32 record = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    const std::string n = std::to_string(record++);
    ASSERT_EQ(harness->Send("connect " + n + " " + std::to_string(c.requested)), "ok");
    EXPECT_EQ(harness->Send("acquire " + n),
              Acquired(c.requested > 7 ? 7 : c.requested, c.written, c.derive));
    EXPECT_EQ(harness->Send("delete " + n),
              std::string(kOk) + " written 0 cleared " + std::to_string(c.written) + " vendor null");
  }
  EXPECT_EQ(harness->Count("MD - Version 7 (requested 4)"), 1);
  EXPECT_EQ(harness->Count("MD - Version 7 (requested 9)"), 1);
  EXPECT_EQ(harness->Count("MiniDriver - CardAcquireContext ... 0x00000000"), 5);
  EXPECT_EQ(harness->Count("MiniDriver - CardDeleteContext ... 0x00000000"), 5);
  EXPECT_EQ(harness->Send("live"), "live 0");
}

TEST_F(MiniDriverHarness, AVersionSettingOfFiveAnswersAVersionSevenCallerWithFive) {
  WriteConfig("Version=5\n");
  auto harness = Start();
  ASSERT_EQ(harness->Send("connect 0 7"), "ok");
  EXPECT_EQ(harness->Send("acquire 0"), Acquired(5, 26));
  EXPECT_EQ(harness->Count("MD - Version 5 (requested 7)"), 1);
  EXPECT_EQ(Prefix(harness->Send("delete 0")), kOk);
}

TEST_F(MiniDriverHarness, BadRecordsAreRefusedAndLeaveTheirMembersAlone) {
  auto harness = Start();
  EXPECT_EQ(harness->Send("acquirenull"), kInvalidParameter);
  struct Case {
    std::string change;  // applied to a freshly connected record; empty: flags 1
    std::string rv;
    std::string message;
  };
  const Case cases[] = {
      {"", "80100004", "MD - Bad flags, must be zero (1)"},
      {"version 3", "0000051A", "MD - Bad version 3 (support 4 to 7)"},
      {"atrlen 3", "80100004", "MD - Bad ATR"},
      {"atrlen 33", "80100004", "MD - Bad ATR"},
      {"atrnull", "80100004", "MD - Bad ATR"},
      {"ctx0", "80100003", "MD - Bad card handles"},
      {"card0", "80100003", "MD - Bad card handles"},
      {"nameless", "80100004", "MD - Bad parameter"},
      {"noalloc", "80100004", "MD - Bad parameter"},
      {"norealloc", "80100004", "MD - Bad parameter"},
      {"nofree", "80100004", "MD - Bad parameter"},
      // Lengths 4 and 32 pass the entry's checks; the card's own ATR object
      // then tells that they are not its ATR.
      {"atrlen 4", "8010001C", "MD - Bad ATR value"},
      {"atrlen 32", "8010001C", "MD - Bad ATR value"},
  };
  u32 record = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string n = std::to_string(record++);
    ASSERT_EQ(harness->Send("connect " + n), "ok");
    const int before = harness->Count(c.message);
    if (!c.change.empty()) {
      ASSERT_EQ(harness->Send("set " + n + " " + c.change), "ok");
    }
    const std::string flags = c.change.empty() ? " 1" : "";
    const u32 version = c.change == "version 3" ? 3 : 7;
    EXPECT_EQ(harness->Send("acquire " + n + flags),
              "rv " + c.rv + " version " + std::to_string(version) + " written 0 derive untouched");
    EXPECT_EQ(harness->Count(c.message), before + 1);
  }
  EXPECT_EQ(harness->Count("CardAcquireContext ... 0x8010001C"), 2);
  EXPECT_EQ(harness->Send("live"), "live 0");
}

TEST_F(MiniDriverHarness, ACopyOfTheRecordSharesTheContextUntilItsSecondDeletion) {
  auto harness = Start();
  ASSERT_EQ(harness->Send("connect 0"), "ok");
  ASSERT_EQ(harness->Send("acquire 0"), Acquired(7, 35));
  // The context and its card file system.
  const std::string held = harness->Send("live");
  EXPECT_NE(held, "live 0");
  ASSERT_EQ(harness->Send("copy 1 0"), "ok");
  EXPECT_EQ(harness->Send("acquire 1"), Acquired(7, 35));
  EXPECT_EQ(harness->Count("MD - Same context reused, increase counter (1)"), 1);
  EXPECT_EQ(harness->Count("MD - Alloc context"), 1);
  EXPECT_EQ(harness->Send("live"), held);
  // The first deletion only lowers the count and empties that record.
  EXPECT_EQ(harness->Send("delete 0"), std::string(kOk) + " written 0 cleared 35 vendor null");
  EXPECT_EQ(harness->Send("live"), held);
  EXPECT_EQ(harness->Count("MD - Free context"), 0);
  EXPECT_EQ(harness->Send("call 1 QueryCapabilities"), kOk);
  EXPECT_EQ(harness->Send("delete 1"), std::string(kOk) + " written 0 cleared 35 vendor null");
  EXPECT_EQ(harness->Count("MD - Free context"), 1);
  EXPECT_EQ(harness->Send("live"), "live 0");
  EXPECT_EQ(harness->Send("delete 1"), "rv none");

  // A deletion through a record that holds no context leaves its members.
  ASSERT_EQ(harness->Send("connect 2"), "ok");
  ASSERT_EQ(harness->Send("acquire 2"), Acquired(7, 35));
  ASSERT_EQ(harness->Send("copy 3 2"), "ok");
  ASSERT_EQ(harness->Send("set 3 vendor 0"), "ok");
  EXPECT_EQ(harness->Send("delete 3"), std::string(kInvalidParameter) + " written 35 cleared 0 vendor null");
  EXPECT_EQ(Prefix(harness->Send("delete 2")), kOk);
  EXPECT_EQ(harness->Send("live"), "live 0");
}

TEST_F(MiniDriverHarness, AHostileCallerGetsErrorsAndNoValueOfItsIsReadThrough) {
  auto harness = Start();
  ASSERT_EQ(harness->Send("connect 0"), "ok");
  ASSERT_EQ(harness->Send("acquire 0"), Acquired(7, 35));
  EXPECT_EQ(harness->Send("call 0 QueryCapabilities"), kOk);
  // Every member on no record.
  for (const char* member : {"QueryCapabilities", "DeleteContext", "GetProperty", "CreateContainerEx",
                             "AuthenticatePin", "ReadFile", "QueryKeySizes"}) {
    EXPECT_EQ(harness->Send(std::string("callnull 0 ") + member), kInvalidParameter) << member;
  }
  // A value of the caller's own in place of the context.
  ASSERT_EQ(harness->Send("copy 1 0"), "ok");
  ASSERT_EQ(harness->Send("set 1 vendor DEADBEEF0"), "ok");
  const int unknown = harness->Count("MD - Unknown vendor specific value");
  EXPECT_EQ(harness->Send("call 1 QueryCapabilities"), kInvalidParameter);
  EXPECT_EQ(harness->Send("call 1 DeleteContext"), kInvalidParameter);
  EXPECT_EQ(harness->Count("MD - Unknown vendor specific value"), unknown + 2);
  // A version-6 member through a record that now claims version 4.
  ASSERT_EQ(harness->Send("set 0 version 4"), "ok");
  EXPECT_EQ(harness->Send("call 0 GetProperty"), kOk);
  ASSERT_EQ(harness->Send("set 0 version 7"), "ok");
  // The context freed by the deletion, still named by a copy: its memory,
  // given back to the caller's free, is never read again.
  ASSERT_EQ(harness->Send("copy 2 0"), "ok");
  ASSERT_EQ(harness->Send("delete 0"), std::string(kOk) + " written 0 cleared 35 vendor null");
  EXPECT_EQ(harness->Send("call 2 QueryCapabilities"), kInvalidParameter);
  EXPECT_EQ(harness->Send("call 2 DeleteContext"), kInvalidParameter);
  // A new acquisition on a record with a stray value makes a context of its
  // own.
  ASSERT_EQ(harness->Send("connect 3"), "ok");
  ASSERT_EQ(harness->Send("set 3 vendor 1234"), "ok");
  EXPECT_EQ(harness->Send("acquire 3"), Acquired(7, 35));
  EXPECT_EQ(Prefix(harness->Send("delete 3")), kOk);
  EXPECT_EQ(harness->Send("live"), "live 0");
}

TEST_F(MiniDriverHarness, NewHandlesOfTheCallerAreTakenUpAtTheNextCall) {
  auto harness = Start();
  ASSERT_EQ(harness->Send("connect 0"), "ok");
  ASSERT_EQ(harness->Send("acquire 0"), Acquired(7, 35));
  EXPECT_EQ(harness->Send("call 0 QueryCapabilities"), kOk);
  EXPECT_EQ(harness->Count("MD - PC/SC handles updated"), 0);
  ASSERT_EQ(harness->Send("reconnect 0"), "ok");
  EXPECT_EQ(harness->Send("call 0 QueryCapabilities"), kOk);
  EXPECT_EQ(harness->Count("MD - PC/SC handles updated"), 1);
  EXPECT_EQ(harness->Count("MD - Reinitialized pkcs11"), 1);
  EXPECT_EQ(harness->Count("Supervisor - RemoveExternalReader ... OK"), 1);
  EXPECT_EQ(harness->Count("Supervisor - AddExternalReader ... OK"), 2);
  // Once taken up, the handles are the binding's.
  EXPECT_EQ(harness->Send("call 0 QueryKeySizes"), kOk);
  EXPECT_EQ(harness->Count("MD - PC/SC handles updated"), 1);
  EXPECT_EQ(Prefix(harness->Send("delete 0")), kOk);
  EXPECT_EQ(harness->Send("live"), "live 0");
}

// One card takes one external slot in a process: a second context on it
// makes room by releasing the first, which comes back with its token once
// the card is free again.
TEST_F(MiniDriverHarness, AReleasedContextComesBackWithItsTokenAtItsNextCall) {
  auto harness = Start();
  ASSERT_EQ(harness->Send("connect 0"), "ok");
  ASSERT_EQ(harness->Send("acquire 0"), Acquired(7, 35));
  // One context with its card file system.
  const std::string held = harness->Send("live");
  ASSERT_EQ(harness->Send("connect 1"), "ok");
  ASSERT_EQ(harness->Send("acquire 1"), Acquired(7, 35));
  EXPECT_EQ(harness->Count("MD - Failed to add slot"), 1);
  EXPECT_EQ(harness->Count("MD - Automatic release of context"), 1);
  // The first comes back into the table, but its card is still the
  // second's; it tries again at its next call.
  EXPECT_EQ(harness->Send("call 0 QueryCapabilities"), kOk);
  EXPECT_EQ(harness->Count("MD - Context auto released and restored"), 1);
  EXPECT_EQ(harness->Count("MD - Failed to add external pkcs11 slot"), 1);
  EXPECT_EQ(Prefix(harness->Send("delete 1")), kOk);
  EXPECT_EQ(harness->Send("call 0 QueryCapabilities"), kOk);
  EXPECT_EQ(harness->Count("MD - Reinitialized pkcs11"), 1);
  EXPECT_EQ(harness->Count("MD - PC/SC handles updated"), 2);
  EXPECT_EQ(harness->Send("live"), held);
  EXPECT_EQ(Prefix(harness->Send("delete 0")), kOk);
  EXPECT_EQ(harness->Send("live"), "live 0");
}

TEST_F(MiniDriverHarness, TwoProcessesHoldContextsOnTheCardAtOnce) {
  auto first = Start();
  auto second = Start();
  ASSERT_EQ(first->Send("connect 0"), "ok");
  ASSERT_EQ(second->Send("connect 0"), "ok");
  EXPECT_EQ(first->Send("acquire 0"), Acquired(7, 35));
  EXPECT_EQ(second->Send("acquire 0"), Acquired(7, 35));
  EXPECT_EQ(first->Count("MD - Add slot"), 1);
  EXPECT_EQ(second->Count("MD - Add slot"), 1);
  EXPECT_EQ(first->Send("call 0 QueryCapabilities"), kOk);
  EXPECT_EQ(second->Send("reconnect 0"), "ok");
  EXPECT_EQ(second->Send("call 0 QueryCapabilities"), kOk);
  EXPECT_EQ(second->Count("MD - Reinitialized pkcs11"), 1);
  EXPECT_EQ(Prefix(second->Send("delete 0")), kOk);
  EXPECT_EQ(first->Send("call 0 QueryCapabilities"), kOk);
  EXPECT_EQ(Prefix(first->Send("delete 0")), kOk);
  EXPECT_EQ(first->Send("live"), "live 0");
  EXPECT_EQ(second->Send("live"), "live 0");
}

// The card-module test kit's checker reads certificates as plain files and
// keeps its own cache file, whatever the configuration says.
TEST_F(MiniDriverHarness, TheCardCheckerHostGetsItsOwnRules) {
  WriteConfig("IgnoreFileCMap=1\nCheckFileCMap=1\n");
  const std::string checker = Path("cmck");
  {
    std::ifstream from(VEMOX_MD_HARNESS, std::ios::binary);
    std::ofstream to(checker, std::ios::binary);
    to << from.rdbuf();
  }
  ASSERT_EQ(chmod(checker.c_str(), 0755), 0);
  auto harness = Start(checker);
  ASSERT_EQ(harness->Send("connect 0"), "ok");
  ASSERT_EQ(harness->Send("acquire 0"), Acquired(7, 35));
  EXPECT_EQ(harness->Count("MD - NoPkcs11Certificate:    TRUE"), 1);
  EXPECT_EQ(harness->Count("MD - UseExternCardCF:        TRUE"), 1);
  EXPECT_EQ(harness->Count("MD - IgnoreFileCMap:         FALSE"), 1);
  EXPECT_EQ(harness->Count("MD - IgnoreFileCardCF:       FALSE"), 1);
  EXPECT_EQ(harness->Count("MD - CheckFileCMap:          FALSE"), 1);
  EXPECT_EQ(Prefix(harness->Send("delete 0")), kOk);
}

}  // namespace
