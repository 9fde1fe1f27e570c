// Operation reports: the lines of section "Report" for an event write the
// event log, registry values under the reported user and file lines, for a
// wrong PIN given through the convenience layer as for direct calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/Report.h"
#include "core/Command.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11SoftHsmFixture.h"
#include "platform/EventLog.h"
#include "system/OsIdentity.h"
#include "system/Registry.h"

namespace {

std::string UserName() {
  // The buffer is zeroed, so a failed call gives an empty name and not stray bytes.
  char name[256] = {};
  OsGetUserName(name, sizeof name);
  return name;
}

std::string UserSid() {
  char sid[128] = {};
  u32 size = sizeof sid;
  // The SID is used as text here, because it forms the first part of the registry path under HKU.
  OsGetAccountSid(UserName().c_str(), reinterpret_cast<u8*>(sid), &size, true);
  return sid;
}

std::string RegistryText(const std::string& key, const char* name) {
  char value[512] = {};
  u32 length = sizeof value;
  if (RegistryGetString(RegistryParseRoot("HKU"), key.c_str(), name, value, &length) != 0) return "<none>";
  return value;
}

std::vector<PlatformEventRecord> Application() {
  std::vector<PlatformEventRecord> records;
  PlatformEventLogRead("Application", &records);
  return records;
}

// The section's value lines, each under a key of its own.
std::string Section(const std::string& lines) {
  // Lines for the same event need different keys in the section, so they are numbered from 1:
  // "a\nb\n" becomes "[Report]\n1=a\n2=b\n".
  std::string text = "[Report]\n";
  size_t start = 0;
  for (u32 n = 1; start < lines.size(); ++n) {
    const size_t end = lines.find('\n', start);
    text += std::to_string(n) + "=" + lines.substr(start, end - start) + "\n";
    // The last line may lack its line break. Then end is npos, substr takes the rest of the text,
    // and start moves to the end so that the loop stops.
    start = end == std::string::npos ? lines.size() : end + 1;
  }
  return text;
}

class ReportTest : public ConfigTestRoot {
 protected:
  void Lines(const std::string& lines) { Write(MainPath(), Section(lines)); }
};

using ReportLoginTest = HelperPkcs11SoftHsmFixture;

TEST_F(ReportLoginTest, WrongPinWritesEventLogFileAndRegistry) {
  const std::string file = Path("failed.txt");
  // The LoginSuccess line writes to the same file as the failure line. The exact comparison of the
  // file below therefore also proves that a failed login does not run it.
  Write(MainPath(),
        Section("LoginFailed eventlog -info {result-string} -result {result} -number 4711\n"
        "LoginFailed file -path " + file + " -value {result}\n"
        "LoginFailed registry -path HKCU\\Software\\VemoxReport -result {result} -info {result-string} -number 4711\n"
        "LoginSuccess file -path " + file + " -value ok\n"));
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(HelperPkcs11OpenSession(slot_, &session), CKR_OK);
  CK_FLAGS flags = 0;
  // The reports are written inside this call, and the caller must still get the login's own error
  // code, not the outcome of a report.
  EXPECT_EQ(HelperPkcs11LoginWithReport(slot_, nullptr, 0, session, CKU_USER, "000000", &flags), CKR_PIN_INCORRECT);
  HelperPkcs11CloseSession(session);

  const std::vector<PlatformEventRecord> records = Application();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, "Vemox");
  EXPECT_EQ(records[0].type, kWinEventLogErrorType);
  EXPECT_EQ(records[0].eventId, kReportEventId);
  EXPECT_EQ(records[0].sid, UserSid());
  // The number is the second string and the information the third; message texts insert them by
  // position.
  ASSERT_EQ(records[0].strings.size(), 3u);
  EXPECT_EQ(records[0].strings[1], "4711");
  EXPECT_EQ(records[0].strings[2], "CKR_PIN_INCORRECT");

  // In a file line {result} is the bare code with eight hex digits, and a line break is added
  // after the value.
  EXPECT_EQ(Read(file), "0x000000A0\n");

  const std::string key = UserSid() + "\\Software\\VemoxReport";
  EXPECT_EQ(RegistryText(key, "User"), UserName());
  EXPECT_NE(RegistryText(key, "Time"), "<none>");
  // The registry value begins with the code and goes on with its text, so only the start is
  // compared: rfind at position 0 matches nowhere else.
  EXPECT_EQ(RegistryText(key, "Result").rfind("0x000000A0", 0), 0u) << "the code's text";
  EXPECT_EQ(RegistryText(key, "Info"), "CKR_PIN_INCORRECT");
  EXPECT_EQ(RegistryText(key, "Number"), "4711");
}

TEST_F(ReportTest, WhichLinesRun) {
  const std::string file = Path("lines.txt");
  setenv("VEMOX_REPORT_TEST", "env", 1);
  // The event name must match as a whole, so "LoginFailed" does not run the "LoginFailedX" line.
  // The lines with an unset variable or an unknown placeholder write nothing and are not counted
  // either, which leaves two of the four LoginFailed lines.
  Lines("LoginFailed file -path " + file + " -value a-{result}\n"
        "LoginFailedX file -path " + file + " -value b\n"
        "LoginFailed file -path " + file + " -value %VEMOX_REPORT_TEST%\n"
        "LoginFailed file -path " + file + " -value %VEMOX_NOT_SET_ANYWHERE%x%\n"
        "LoginFailed file -path " + file + " -value {no-such-placeholder}\n"
        "Other file -path " + file + " -value c\n");
  struct Case {
    const char* suffix;
    u32 result;
    u32 lines;
    const char* file;
  };
  const Case cases[] = {
      {"", 1, 0, ""},  // a cancelled login is not reported
      {"", 0xA0, 2, "a-0x000000A0\nenv\n"},
      {"X", 5, 1, "b\n"},
      {"Y", 5, 0, ""},
  };
  for (const Case& c : cases) {
    // File lines append, so the file is removed before each case. For a case that writes nothing,
    // the missing file reads as empty text.
    unlink(file.c_str());
    EXPECT_EQ(ReportLoginFailed(c.suffix, 0, nullptr, 0, c.result), c.lines) << c.suffix << " " << c.result;
    EXPECT_EQ(Read(file), c.file) << c.suffix << " " << c.result;
  }
  unsetenv("VEMOX_REPORT_TEST");
  Write(MainPath(), "[Other]\nx=1\n");
  EXPECT_EQ(ReportLoginFailed("", 0, nullptr, 0, 0xA0), 0u) << "no section, no report";
}

TEST_F(ReportTest, EventDataNeverChoosesThePath) {
  const std::string folder = Path("");
  // The component name is filled into the path, but {result} stays there as written, while the
  // same placeholder in -value is replaced. With the result 0xA0 the file is "lib-{result}.txt"
  // and holds "0x000000A0".
  Lines("Operation file -path " + folder + "{component}-{result}.txt -value {result}\n"
        "Operation registry -path HKCU\\Software\\{result} -info x\n");
  EXPECT_EQ(ReportEvent(nullptr, "Operation", "lib", 0, nullptr, 0, 0xA0), 2u);
  EXPECT_EQ(Read(folder + "lib-{result}.txt"), "0x000000A0\n") << "only the configured text names the file";
  EXPECT_EQ(access((folder + "lib-0x000000A0.txt").c_str(), F_OK), -1);
  // A registry path follows the same rule: the key keeps the braces in its name.
  EXPECT_EQ(RegistryText(UserSid() + "\\Software\\{result}", "Info"), "x");
}

TEST_F(ReportTest, RegistryDefaultsForTheReportedUser) {
  const std::string key = UserSid() + "\\Software\\VemoxDefaults";
  // Both values exist beforehand, so the test can tell a deleted value from one that was merely
  // not written. The 4 bytes are "old" and its closing zero.
  RegistrySetValue(RegistryParseRoot("HKU"), key.c_str(), "Result", kWinRegSz, "old", 4);
  RegistrySetValue(RegistryParseRoot("HKU"), key.c_str(), "Info", kWinRegSz, "old", 4);
  EXPECT_EQ(ReportCommand("registry -path HKCU\\Software\\VemoxDefaults"), 0u);
  EXPECT_EQ(RegistryText(key, "User"), UserName());
  EXPECT_NE(RegistryText(key, "Time"), "<none>");
  EXPECT_EQ(RegistryText(key, "Result"), "<none>") << "an empty value is deleted";
  EXPECT_EQ(RegistryText(key, "Info"), "<none>");
  EXPECT_EQ(RegistryText(key, "Number"), "<none>");
  // A path without a key does nothing; the names option chooses the values.
  EXPECT_EQ(ReportCommand("registry -path HKCU"), 0u);
  // The names option replaces the default set: "Extra" is stored although it is no default, and
  // "User" is not written.
  EXPECT_EQ(ReportCommand("registry -path HKCU\\Software\\VemoxNames -names number;extra -number 9 -extra e"), 0u);
  EXPECT_EQ(RegistryText(UserSid() + "\\Software\\VemoxNames", "Number"), "9");
  EXPECT_EQ(RegistryText(UserSid() + "\\Software\\VemoxNames", "Extra"), "e");
  EXPECT_EQ(RegistryText(UserSid() + "\\Software\\VemoxNames", "User"), "<none>");
}

TEST_F(ReportTest, EventLogEntriesAndTheToolCommand) {
  struct Case {
    const char* command;
    bool written;
    u16 type;
    const char* info;
  };
  // Without a type, an entry with information only is an information entry, and one with a result
  // is an error. Where info is null, only a non-empty text is required.
  const Case cases[] = {
      {"eventlog -info hello", true, kWinEventLogInformationType, "hello"},
      {"eventlog -info warn -type 2", true, kWinEventLogWarningType, "warn"},
      {"eventlog -info audit -type 8", false, 0, ""},  // only error, warning and information
      {"eventlog -number 1", false, 0, ""},           // no information, no entry
      {"eventlog -result 5", true, kWinEventLogErrorType, nullptr},  // the result's text
      {"unknown -info x", false, 0, ""},
  };
  // The log may already hold entries, so each case is measured against the count before it.
  size_t before = Application().size();
  for (const Case& c : cases) {
    std::string line = std::string("-report ") + c.command;
    ASSERT_TRUE(CommandMatchWord(line.c_str()));
    // The command returns 0 even where no entry is written; only the log shows the difference.
    EXPECT_EQ(ReportCommand(c.command), 0u) << c.command;
    const std::vector<PlatformEventRecord> records = Application();
    ASSERT_EQ(records.size(), before + (c.written ? 1 : 0)) << c.command;
    before = records.size();
    // Without a new entry, the last record would belong to an earlier case.
    if (!c.written) continue;
    EXPECT_EQ(records.back().type, c.type) << c.command;
    if (c.info) EXPECT_EQ(records.back().strings[2], c.info);
    else EXPECT_FALSE(records.back().strings[2].empty());
    // The written cases give no number, and the string then holds "-" so that the later strings
    // keep their positions.
    EXPECT_EQ(records.back().strings[1], c.command == std::string("eventlog -number 1") ? "1" : "-");
  }
  // A file line needs both options.
  const std::string file = Path("tool.txt");
  EXPECT_EQ(ReportCommand(("file -path " + file).c_str()), 0u);
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  // Two calls with the same path show that a file line adds to the file and does not replace it.
  EXPECT_EQ(ReportCommand(("file -path " + file + " -value one").c_str()), 0u);
  EXPECT_EQ(ReportCommand(("file -path " + file + " -value two").c_str()), 0u);
  EXPECT_EQ(Read(file), "one\ntwo\n");
}

TEST_F(ReportTest, EventSourceAndMessages) {
  EXPECT_TRUE(EventLogRegisterSource(true));
  const char* key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Vemox";
  u32 types = 0;
  EXPECT_EQ(RegistryGetDword(RegistryParseRoot("HKLM"), key, "TypesSupported", &types), 0);
  // 7 is the sum of the three event types error (1), warning (2) and information (4).
  EXPECT_EQ(types, 7u);
  char file[512] = {};
  u32 length = sizeof file;
  EXPECT_EQ(RegistryGetString(RegistryParseRoot("HKLM"), key, "EventMessageFile", file, &length), 0);
  EXPECT_NE(file[0], 0);
  EXPECT_TRUE(EventLogRegisterSource(false));
  EXPECT_FALSE(RegistryKeyExists(RegistryParseRoot("HKLM"), key));

  char text[256];
  // The text puts the information first although it is the last argument. Language 1033 is English
  // and 1053 Swedish. The upper bits of the id count as well: 0xC0000002 has a text, 0x40000002
  // has none although its low part is the same.
  ASSERT_TRUE(ReportFormatMessage(kReportEventId, 1033, "app", "42", "info", text, sizeof text));
  EXPECT_STREQ(text, "info\r\n\r\nApplication:\tapp\r\nSerial number:\t42\r\n");
  ASSERT_TRUE(ReportFormatMessage(0xC0000002, 1053, "app", "42", "info", text, sizeof text));
  EXPECT_STREQ(text, "info\r\n\r\nApplikation:\tapp\r\nSerienummer:\t42\r\n");
  EXPECT_FALSE(ReportFormatMessage(0x40000002, 1033, "app", "42", "info", text, sizeof text));
}

}  // namespace
