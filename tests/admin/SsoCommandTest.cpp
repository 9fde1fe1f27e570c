// The single-sign-on commands in process: token numbers from "-number"
// (GUID texts included) and the malformed ones, the "-parameters" numbers,
// the sub-command words, and logoff notifications handed to the tests'
// notification library, including the library that is missing, the
// function it does not export and the error it answers. The cache-backed
// logon between processes runs in tests/admin/sso.sh.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "admin/SsoCommand.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"

namespace {

// A context for the trace, the tests' notification library recording.
class Sso : public ConfigTestRoot {
 protected:
  // The base SetUp comes first because Path() needs the state root it makes. The test and the
  // notification library share just two environment variables and a record file: the first
  // variable says where to record, the second which error to answer. An answer inherited from the
  // caller's environment would change every result, so it is cleared here.
  void SetUp() override {
    ConfigTestRoot::SetUp();
    record_ = Path("record.txt");
    setenv("VEMOX_SSO_RECORD", record_.c_str(), 1);
    unsetenv("VEMOX_SSO_ANSWER");
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  // The environment belongs to the whole process, so variables left set would reach the tests that
  // run after this one. The trace callback goes before the base class takes the context down.
  void TearDown() override {
    TraceSetCallback(nullptr);
    unsetenv("VEMOX_SSO_RECORD");
    unsetenv("VEMOX_SSO_ANSWER");
    ConfigTestRoot::TearDown();
  }
  // A missing file gives an empty string, because the iterators of a stream that failed to open
  // are at their end at once. "No call was made" can therefore be tested as an empty record,
  // provided the file was removed beforehand.
  std::string Recorded() const {
    std::ifstream in(record_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The library path is a macro that must expand to a string literal, since it is joined to its
  // neighbours at compile time.
  static std::string Send(const std::string& rest) {
    return "sso -send logoff -library " VEMOX_TEST_SSO_NOTIFY " " + rest;
  }

  std::string record_;
};

// In the GUID rows 01234567 turns into 67452301, 89AB into AB89 and CDEF into EFCD, while the last
// eight bytes keep their order. 64 digits pass and 65 fail although both would fit the 80-byte
// buffer, so the limit is on the number and not on the room for it.
TEST_F(Sso, TokenNumberTextsAndGuids) {
  const struct {
    const char* options;
    bool ok;
    const char* number;
  } cases[] = {
      {"-number 0123456789ABCDEF", true, "0123456789ABCDEF"},
      {"-number \"01 23 45 67\"", true, "01234567"},
      // The first three fields of a GUID are little-endian in its bytes.
      {"-number {01234567-89AB-CDEF-0123-456789ABCDEF}", true, "67452301AB89EFCD0123456789ABCDEF"},
      {"-number \" {01234567-89AB-CDEF-0123-456789ABCDEF} \"", true, "67452301AB89EFCD0123456789ABCDEF"},
      {"-number {01234567-89AB-CDEF-0123-456789ABCDEZ}", false, ""},
      {"-number {01234567-89AB-CDEF-0123-456789ABCDE}", false, ""},
      {"-number {0123456789ABCDEF0123456789ABCDEF}", false, ""},
      {"-number 01234567-89AB-CDEF-0123-456789ABCDEF}", false, ""},
      {"-number {}", false, ""},
      {"-number \"\"", false, ""},
      {"-number \"   \"", false, ""},
      {"-number \"ab\tcd\"", false, ""},
      {"-number \"caf\xC3\xA9\"", false, ""},
      {"-number 12345678901234567890123456789012345678901234567890123456789012345", false, ""},
      {"-number 1234567890123456789012345678901234567890123456789012345678901234", true,
       "1234567890123456789012345678901234567890123456789012345678901234"},
      {"-user x", false, ""},
      // Where no slot may name the token, "-slotid" is no number.
      {"-slotid 1", false, ""},
  };
  for (const auto& c : cases) {
    // The preset text shows that a refusal empties the buffer: a function that returned false
    // without touching it would leave "unchanged" and fail the comparison below.
    char number[80] = "unchanged";
    EXPECT_EQ(SsoGetTokenNumber(c.options, false, number, sizeof number), c.ok) << c.options;
    EXPECT_STREQ(number, c.number) << c.options;
  }
  // Ten digits and the terminator need 11 bytes. With room for 8 the call must fail, not hand back
  // a shortened number that could name another token.
  char small[8];
  EXPECT_FALSE(SsoGetTokenNumber("-number 0123456789", false, small, sizeof small));
}

// Passing true lets "-slotid" name the token, so these texts reach the slot parser. Zero, a sign,
// a hex prefix and an empty text are refused, as is 99999999999, which is beyond the 32-bit
// maximum of 4294967295.
TEST_F(Sso, MalformedSlotIdsAreRefusedBeforeAnyLookUp) {
  for (const char* options :
       {"-slotid abc", "-slotid 0", "-slotid -1", "-slotid 0x10", "-slotid \"\"", "-slotid 99999999999"}) {
    TraceLines::Clear();
    char number[80] = "unchanged";
    EXPECT_FALSE(SsoGetTokenNumber(options, true, number, sizeof number)) << options;
    EXPECT_STREQ(number, "") << options;
    // The return value alone would not tell why the call failed; the single trace line ties the
    // failure to the text of the slot id.
    EXPECT_EQ(TraceLines::Count("Helper - Malformed slot id"), 1u) << options << "\n" << TraceLines::Dump();
  }
}

// An empty field keeps its place, so ",,7" gives 0, 0, 7. A field that starts with a space reads
// as 0, which is why "2, 3" gives only the 2. A missing number and a written 0 look the same to
// the caller.
TEST_F(Sso, ParametersAreCommaSeparatedNumbers) {
  const struct {
    const char* options;
    u32 values[3];
  } cases[] = {
      {"-parameters 1,0x10,30", {1, 16, 30}}, {"-parameters 5", {5, 0, 0}}, {"-parameters ,,7", {0, 0, 7}},
      {"-parameters \"2, 3\"", {2, 0, 0}},    {"-parameters", {0, 0, 0}},   {"-other 1,2,3", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    for (u32 i = 0; i < 3; ++i)
      EXPECT_EQ(SsoGetParameter(c.options, i), c.values[i]) << c.options << " #" << i;
  }
}

// The first parameter arrives as the shutdown flag and the second as the timeout: 0x21 is recorded
// as 33, with timeout 0 because no second number was given. None of these commands has "-number"
// or "-slotid".
TEST_F(Sso, LogoffNeedsNoTokenAndMissingNumbersAreZero) {
  const struct {
    std::string command;
    const char* recorded;
  } cases[] = {
      {Send("-function SsoNotifyLogoff -parameters 0x21"), "call=logoff\nshutdown=33\ntimeout=0\n"},
      {Send("-function SsoNotifyLogoff -parameters 1,45"), "call=logoff\nshutdown=1\ntimeout=45\n"},
      {Send("-function SsoNotifyLogoff"), "call=logoff\nshutdown=0\ntimeout=0\n"},
      // Any word but "login" is a logoff; the words take any case.
      {"SSO -SEND whatever -library " VEMOX_TEST_SSO_NOTIFY " -function SsoNotifyLogoff -parameters 2,3",
       "call=logoff\nshutdown=2\ntimeout=3\n"},
  };
  for (const auto& c : cases) {
    // Without the removal, a record from the round before could stand in for a call that was never
    // made.
    std::remove(record_.c_str());
    TraceLines::Clear();
    EXPECT_TRUE(SsoCommand(c.command.c_str())) << c.command << "\n" << TraceLines::Dump();
    EXPECT_EQ(Recorded(), c.recorded) << c.command;
    EXPECT_EQ(TraceLines::Count("Helper - Send logoff information ... OK"), 1u) << TraceLines::Dump();
  }
  // Each round clears the trace, so what remains here comes from the last case alone, with its
  // parameters 2 and 3.
  EXPECT_EQ(TraceLines::Count("Helper - Shutdown flag: 0x02"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Helper - Timeout:       3"), 1u) << TraceLines::Dump();
}

// A null answer leaves the variable unset and means that no call may be recorded. The answer is
// written in decimal and traced in hex: 3221225473 comes back as 0xC0000001, so the full 32 bits
// of the error survive. closingLine is false where the library or function name is absent or
// empty.
TEST_F(Sso, LogoffFailuresMakeNoCallOrSayFailed) {
  const struct {
    std::string command;
    const char* answer;
    const char* traced;
    bool closingLine;
  } cases[] = {
      {"sso -send logoff -library /nonexistent/libnotify.so -function SsoNotifyLogoff", nullptr,
       "Load - Library '/nonexistent/libnotify.so' not available", true},
      {Send("-function NoSuchExport"), nullptr, "Helper - Function 'NoSuchExport' not found", true},
      {Send("-function SsoNotifyLogoff"), "5", "Helper - Failed to call logoff notify (0x0005)", true},
      {Send("-function SsoNotifyLogoff"), "3221225473", "Helper - Failed to call logoff notify (0xC0000001)",
       true},
      // A path that is neither absolute nor a bare name would be found
      // relative to wherever the command runs.
      {"sso -send logoff -library sub/libnotify.so -function SsoNotifyLogoff", nullptr,
       "Helper - Library 'sub/libnotify.so' is no absolute path", true},
      {"sso -send logoff -library " + std::string(300, 'x') + " -function SsoNotifyLogoff", nullptr,
       "Helper - Library path too long", true},
      {Send("-function \"\""), nullptr, "Helper - No notify library or function", false},
      {"sso -send logoff -function SsoNotifyLogoff", nullptr, "Helper - No notify library or function",
       false},
      {"sso -send logoff -library \"\" -function SsoNotifyLogoff", nullptr,
       "Helper - No notify library or function", false},
  };
  for (const auto& c : cases) {
    std::remove(record_.c_str());
    TraceLines::Clear();
    // A variable set in one round lasts into the next, so rounds without an answer must remove it.
    if (c.answer) {
      setenv("VEMOX_SSO_ANSWER", c.answer, 1);
    } else {
      unsetenv("VEMOX_SSO_ANSWER");
    }
    EXPECT_FALSE(SsoCommand(c.command.c_str())) << c.command;
    EXPECT_EQ(TraceLines::Count(c.traced), 1u) << c.command << "\n" << TraceLines::Dump();
    // Commands lacking a name stop before the closing line; those that got as far as checking,
    // loading or calling the library end with FAILED.
    EXPECT_EQ(TraceLines::Count("Helper - Send logoff information ... FAILED"), c.closingLine ? 1u : 0u)
        << c.command << "\n"
        << TraceLines::Dump();
    EXPECT_EQ(TraceLines::Count("Helper - Send logoff information ... OK"), 0u) << c.command;
    // Only the answering function was called.
    EXPECT_EQ(Recorded().empty(), c.answer == nullptr) << c.command;
  }
}

// Words must match whole: "ssox" and "-sendx" fail although they begin with a known word. The
// first word must be there as well, so "other -send logoff" fails despite its valid remainder.
TEST_F(Sso, UnknownWordsFail) {
  for (const char* text : {"", "sso", "sso ", "sso -sendx login", "sso -set logon -number 1 -password x",
                           "other -send logoff", "ssox -send logoff", "sso -push"}) {
    EXPECT_FALSE(SsoCommand(text)) << "'" << text << "'";
  }
  // A null command is answered like an empty one, with false.
  EXPECT_FALSE(SsoCommand(nullptr));
}

}  // namespace
