/*
 * Checks the configuration commands from their text to their effect on files and on registry keys.
 * Most tests pass a command line to ConfigCommand through Run and then look at the result by
 * another road: a newly opened configuration, the raw file text, or the registry helpers of the
 * test support. The first group of tests works on a file below the test root, the second on
 * registry paths, where a policy key can overrule the installed value. The last test sends the
 * same commands through EntryAdmin. Many checks concern refused commands, which must return false
 * and leave no file behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Command.h"
#include "core/Config.h"
#include "core/ConfigCommand.h"
#include "core/ConfigRegistryTestSupport.h"
#include "core/ConfigTestRoot.h"
#include "system/OsTime.h"

namespace {

// SetUp only chooses the name in file_ and does not create the file, so a test can tell whether a
// command created it.
class ConfigCommandTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    file_ = Path("x.cfg");
  }
  static bool Run(const std::string& text) { return ConfigCommand(text.c_str()); }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
  }
  // A value as a fresh object reads it.
  static std::string Read(const std::string& path, const char* section, const char* key) {
    // Opens the file anew for each value, so the test sees what the command stored and not the
    // state of an object that was open before.
    CConfig* config = OpenConfigFile(path.c_str(), false, true, false);
    std::string value = ValueOf(config, section, key);
    ReleaseConfig(config);
    return value;
  }
  static std::string ReadData(const std::string& path, const char* name) {
    u8* bytes = nullptr;
    u32 length = 0;
    if (!ConfigReadData(path.c_str(), name, &bytes, &length)) return "<none>";
    std::string data(reinterpret_cast<char*>(bytes), length);
    std::free(bytes);
    return data;
  }

  std::string file_;
};

// Suite names begin with "ConfigCommand" for the test selection.
using ConfigCommandFile = ConfigCommandTest;
using ConfigCommandRegistry = ConfigCommandTest;

TEST_F(ConfigCommandFile, SetStoresWhatTheCommandLineCarries) {
  // A value beginning with 0x is decoded from hex pairs: 0x4869 becomes "Hi", and 0x alone becomes
  // an empty text. Single quotes are stored as double quotes, which gives a way to write those
  // inside a value that is itself in double quotes. A lone byte E9 is not valid UTF-8, so it is
  // converted to C3 A9; text that is already UTF-8 is kept.
  struct Case {
    const char* value;  // as written on the command line
    const char* stored;
  } const cases[] = {
      {"0x31", "1"},
      {"0x4869", "Hi"},
      {"0x", ""},
      {"0x410042", "A"},  // the decoded text ends at its first zero
      {"plain", "plain"},
      {"\"two words\"", "two words"},
      {"\"it's 'quoted'\"", "it\"s \"quoted\""},
      {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},          // ANSI becomes UTF-8
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // UTF-8 stays
  };
  // The rows all write the same entry of the same file, so each one also replaces the value of the
  // row before.
  for (const Case& c : cases) {
    EXPECT_TRUE(Run("SET -path " + file_ + " -section Trace -entry Call -value " + c.value)) << c.value;
    EXPECT_EQ(Read(file_, "Trace", "Call"), c.stored) << c.value;
  }
  // The verb works in lower case too, and -file is accepted in place of -path. The raw text is
  // checked afterwards to see that the decoded 1 is stored, not 0x31.
  EXPECT_TRUE(Run("set -file " + file_ + " -section Trace -entry Call -value 0x31"));
  std::string text = OsTestRoot::ReadText(file_);
  EXPECT_NE(text.find("[Trace]"), std::string::npos) << text;
  EXPECT_NE(text.find("Call=1"), std::string::npos) << text;
}

TEST_F(ConfigCommandFile, GetWritesTheValueOrNoFile) {
  Write(file_, "[Trace]\nCall=0x10\nEmpty=\n");
  std::string out = Path("out.txt");
  // For get, -value names the file that receives the value.
  EXPECT_TRUE(Run("get -path " + file_ + " -section Trace -entry Call -value " + out));
  EXPECT_EQ(OsTestRoot::ReadText(out), "0x10");
  // An entry that exists but is empty counts as found. The true result is what separates it from a
  // missing entry, for which the command fails and writes no file.
  EXPECT_TRUE(Run("get -path " + file_ + " -section Trace -entry Empty -value " + out));
  EXPECT_EQ(OsTestRoot::ReadText(out), "");

  std::string missing = Path("missing.txt");
  EXPECT_FALSE(Run("get -path " + file_ + " -section Trace -entry Missing -value " + missing));
  EXPECT_FALSE(Exists(missing));
  EXPECT_FALSE(Run("get -path " + Path("none.cfg") + " -section Trace -entry Call -value " + missing));
  EXPECT_FALSE(Exists(missing));
}

TEST_F(ConfigCommandFile, DataEntriesRoundTripThroughFiles) {
  std::string bytes;
  // Covers all 256 byte values, among them zero, line ends and bytes that are not valid UTF-8, so
  // any treatment of the data as text would show.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  std::string in = Path("in.bin");
  std::string out = Path("out.bin");
  Write(in, bytes);
  // With -name the command addresses a data entry instead of a section and key, and -value is then
  // the file to read the bytes from.
  EXPECT_TRUE(Run("set -path " + file_ + " -name logo -value " + in));
  EXPECT_EQ(ReadData(file_, "logo"), bytes);
  EXPECT_TRUE(Run("get -path " + file_ + " -name logo -value " + out));
  EXPECT_EQ(OsTestRoot::ReadText(out), bytes);

  std::string empty = Path("empty.bin");
  Write(empty, "");
  // A file without content is refused just like a missing one, and neither leaves an entry named
  // other.
  EXPECT_FALSE(Run("set -path " + file_ + " -name other -value " + empty));
  EXPECT_FALSE(Run("set -path " + file_ + " -name other -value " + Path("absent.bin")));
  EXPECT_EQ(ReadData(file_, "other"), "<none>");
  std::string notWritten = Path("not.bin");
  EXPECT_FALSE(Run("get -path " + file_ + " -name other -value " + notWritten));
  EXPECT_FALSE(Exists(notWritten));
}

TEST_F(ConfigCommandFile, DeleteForms) {
  // One file serves all the forms, which run from the smallest deletion to the largest. The checks
  // in between, such as Level still being 2, show that a step took no more than it was asked to.
  Write(file_, "top=1\n[Trace]\nCall=1\nLevel=2\n[Other]\nA=1\n[Gone]\nB=2\n<logo=\nAAEC\n/>\n");
  EXPECT_TRUE(Run("delete -path " + file_ + " -section Trace -entry Call"));
  EXPECT_EQ(Read(file_, "Trace", "Call"), "<none>");
  EXPECT_EQ(Read(file_, "Trace", "Level"), "2");
  EXPECT_TRUE(Run("delete -path " + file_ + " -section Gone -entry"));  // an empty entry: the section
  EXPECT_EQ(Read(file_, "Gone", "B"), "<none>");
  // A trailing star matches by the beginning of the name, so Oth* removes the section Other.
  EXPECT_TRUE(Run("delete -path " + file_ + " -section Oth*"));
  EXPECT_EQ(Read(file_, "Other", "A"), "<none>");
  EXPECT_TRUE(Run("delete -path " + file_ + " -name logo"));
  EXPECT_EQ(ReadData(file_, "logo"), "<none>");
  // No section but a key: the key of the unnamed section.
  EXPECT_TRUE(DeleteConfigEntry(file_.c_str(), "", "top"));
  EXPECT_EQ(Read(file_, "", "top"), "<none>");
  EXPECT_EQ(Read(file_, "Trace", "Level"), "2");

  // An empty section and no entry: the whole configuration.
  EXPECT_TRUE(Run("delete -path " + file_ + " -section"));
  EXPECT_FALSE(Exists(file_));
  // An empty or null path is refused.
  EXPECT_FALSE(DeleteConfigEntry("", "Trace", "Call"));
  EXPECT_FALSE(DeleteConfigEntry(nullptr, nullptr, nullptr));
}

TEST_F(ConfigCommandFile, MergeCopiesTheListedSections) {
  std::string source = Path("source.cfg");
  Write(source, "[Trace]\nCall=1\nLevel=2\n[Other]\nA=1\n<logo=\nAAEC\n/>\n");
  Write(file_, "[Trace]\nCall=0\n[Keep]\nK=1\n");
  // Sections not in the list are left out, so Other does not arrive, and what the target already
  // had elsewhere, like Keep, stays. The name _DATA_ in the list stands for the data entries.
  EXPECT_TRUE(Run("merge -write " + file_ + " -read " + source + " -sections Trace;_DATA_"));
  EXPECT_EQ(Read(file_, "Trace", "Call"), "1");
  EXPECT_EQ(Read(file_, "Trace", "Level"), "2");
  EXPECT_EQ(Read(file_, "Other", "A"), "<none>");
  EXPECT_EQ(Read(file_, "Keep", "K"), "1");
  // The length 3 is given explicitly because the text starts with a zero byte and would otherwise
  // be empty. AAEC is the Base64 form of 00 01 02.
  EXPECT_EQ(ReadData(file_, "logo"), std::string("\x00\x01\x02", 3));

  // A source that does not exist changes nothing, not even by creating the
  // target.
  std::string target = Path("target.cfg");
  EXPECT_FALSE(Run("merge -write " + target + " -read " + Path("none.cfg") + " -sections Trace"));
  EXPECT_FALSE(Exists(target));
  EXPECT_FALSE(Run("merge -write " + target + " -read " + source));  // no list
  EXPECT_FALSE(Exists(target));
}

TEST_F(ConfigCommandFile, SortWritesTheSortedConfiguration) {
  Write(file_, "[Zeta]\nb=2\na=1\n[Alpha]\nc=3\n");
  EXPECT_TRUE(Run("sort -path " + file_));
  std::string text = OsTestRoot::ReadText(file_);
  // A missing [Alpha] gives npos and fails the comparison. A missing [Zeta] would pass it, but the
  // read on the next line catches that.
  EXPECT_LT(text.find("[Alpha]"), text.find("[Zeta]")) << text;
  EXPECT_EQ(Read(file_, "Zeta", "a"), "1");
}

TEST_F(ConfigCommandFile, TextsThatDoNothing) {
  // The file name alone has 264 characters, more than the usual limit of 255 for one name, so the
  // last row has a complete command with an unusable path.
  std::string longPath = Path(std::string(260, 'p') + ".cfg");
  // The verb has to match as a whole word, so sortx and setx are unknown. The other rows lack a
  // path, a section, an entry or a value that their verb needs, or use a verb that does not exist.
  const std::string texts[] = {
      "",
      "sortx -path " + file_,
      "set",
      "setx -path " + file_ + " -section A -entry B -value C",
      "set -path " + file_,
      "set -path " + file_ + " -section A -entry B",
      "set -section A -entry B -value C",
      "get -path " + file_ + " -section A",
      "delete -path " + file_,
      "frobnicate -path " + file_,
      "set -path " + longPath + " -section A -entry B -value C",
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(Run(text)) << text;
    // Checked after each text, so the message names the one that created the file.
    EXPECT_FALSE(Exists(file_)) << text;
  }
  EXPECT_FALSE(ConfigCommand(nullptr));
}

TEST_F(ConfigCommandFile, ConditionVerb) {
  // Conditions are evaluated on the main configuration.
  Write(MainPath(), "[General]\nConfigConnectedMode=1\n");
  // The main file was only just written, so what was remembered about the paths before has to go,
  // or the conditions might be evaluated without it.
  ClearPathCaches();
  EXPECT_TRUE(Run("condition true"));
  EXPECT_FALSE(Run("condition false"));
  EXPECT_TRUE(Run("CONDITION *"));
}

TEST_F(ConfigCommandFile, PathKindsAndTimes) {
  // Kind 2 is a registry path and 1 a file path. The root name is compared with its letter case,
  // so hklm in small letters is taken for a file.
  EXPECT_EQ(GetConfigPathKind("HKLM\\SOFTWARE\\X"), 2u);
  EXPECT_EQ(GetConfigPathKind("hklm\\SOFTWARE\\X"), 1u);
  EXPECT_EQ(GetConfigPathKind(file_.c_str()), 1u);
  EXPECT_EQ(GetConfigFileTime("storage:vemox.cfg", true), 0);
  EXPECT_EQ(GetConfigFileTime(file_.c_str(), false), 0);  // no such file

  // Touching rewrites the file from its model: free text goes.
  Write(file_, "[Trace]\nCall=1\nfree text line\n");
  i64 before = OsGetTime(nullptr);
  i64 touched = GetConfigPathTime(file_.c_str(), true);
  // The second of tolerance allows for a file time that lies slightly before the clock reading
  // taken above.
  EXPECT_GE(touched, before - 1);
  EXPECT_EQ(OsTestRoot::ReadText(file_).find("free text"), std::string::npos);
  EXPECT_EQ(Read(file_, "Trace", "Call"), "1");
  // Asking without touching returns the very time that the touch reported.
  EXPECT_EQ(GetConfigFileTime(file_.c_str(), false), touched);

  Write(UserPath(), "[Trace]\nCall=1\n");
  EXPECT_GE(GetConfigTime(true, false), before - 1);
  EXPECT_TRUE(ConfigFileExists(file_.c_str()));
  EXPECT_FALSE(ConfigFileExists("x.cfg"));  // no folder part
  EXPECT_TRUE(ConfigSelfTest());
}

// ---- registry configurations ----

TEST_F(ConfigCommandRegistry, ValuesRoundTripAndThePolicyWins) {
  const std::string path = "HKLM\\SOFTWARE\\X\\Client";
  std::string out = Path("out.txt");
  EXPECT_TRUE(Run("set -path " + path + " -section Trace -entry Poll -value 0x35"));
  // Reads the key directly, without the configuration code, so the place and the decoded text of
  // the value are both confirmed.
  EXPECT_EQ(regtest::GetText(kWinHkeyLocalMachine, "SOFTWARE\\X\\Client\\Trace", "Poll"), "5");
  EXPECT_TRUE(Run("get -path " + path + " -section Trace -entry Poll -value " + out));
  EXPECT_EQ(OsTestRoot::ReadText(out), "5");

  // The machine policy overrides what was installed, for reads only.
  ASSERT_TRUE(regtest::PutText(kWinHkeyLocalMachine, "SOFTWARE\\Policies\\X\\Client\\Trace", "Poll", "9"));
  EXPECT_TRUE(Run("get -path " + path + " -section Trace -entry Poll -value " + out));
  EXPECT_EQ(OsTestRoot::ReadText(out), "9");
  // Writing goes to the installed key even while a policy exists: that key becomes 6, the policy
  // stays 9, and a read still returns 9. A successful set therefore does not mean that get will
  // return the new value.
  EXPECT_TRUE(Run("set -path " + path + " -section Trace -entry Poll -value 6"));
  EXPECT_EQ(regtest::GetText(kWinHkeyLocalMachine, "SOFTWARE\\X\\Client\\Trace", "Poll"), "6");
  EXPECT_EQ(regtest::GetText(kWinHkeyLocalMachine, "SOFTWARE\\Policies\\X\\Client\\Trace", "Poll"), "9");
  EXPECT_TRUE(Run("get -path " + path + " -section Trace -entry Poll -value " + out));
  EXPECT_EQ(OsTestRoot::ReadText(out), "9");

  // Data entries and deletions.
  std::string in = Path("in.bin");
  // The three bytes include a zero and one that is not valid UTF-8, so they come back intact only
  // if they are handled as data and not as text.
  Write(in, std::string("\x00\xFF\x10", 3));
  EXPECT_TRUE(Run("set -path " + path + " -name logo -value " + in));
  EXPECT_TRUE(Run("get -path " + path + " -name logo -value " + out));
  EXPECT_EQ(OsTestRoot::ReadText(out), std::string("\x00\xFF\x10", 3));
  EXPECT_TRUE(Run("delete -path " + path + " -name logo"));
  EXPECT_EQ(ReadData(path, "logo"), "<none>");
  EXPECT_TRUE(Run("delete -path " + path + " -section Trace -entry Poll"));
  EXPECT_EQ(regtest::GetText(kWinHkeyLocalMachine, "SOFTWARE\\X\\Client\\Trace", "Poll"), "<none>");
}

TEST_F(ConfigCommandRegistry, DeletingTheConfigurationTakesEmptyParents) {
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, "SOFTWARE\\X\\Client\\Trace", "Call", "1"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, "SOFTWARE\\X\\Client\\Service\\Cache", "A", "1"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, "SOFTWARE\\Other", "Keep", "1"));
  // Client goes with everything below it, including the nested Service\Cache. That leaves X
  // without content, so it goes too, and the climb ends at SOFTWARE, which still holds Other.
  EXPECT_TRUE(Run("delete -path HKCU\\SOFTWARE\\X\\Client -section"));
  EXPECT_FALSE(regtest::KeyExists(kWinHkeyCurrentUser, "SOFTWARE\\X\\Client"));
  EXPECT_FALSE(regtest::KeyExists(kWinHkeyCurrentUser, "SOFTWARE\\X"));
  EXPECT_TRUE(regtest::KeyExists(kWinHkeyCurrentUser, "SOFTWARE\\Other"));

  // A parent with a value of its own stays.
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, "SOFTWARE\\Y", "Own", "1"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, "SOFTWARE\\Y\\Client", "A", "1"));
  EXPECT_TRUE(DeleteConfigPath("HKCU\\SOFTWARE\\Y\\Client"));
  EXPECT_FALSE(regtest::KeyExists(kWinHkeyCurrentUser, "SOFTWARE\\Y\\Client"));
  EXPECT_TRUE(regtest::KeyExists(kWinHkeyCurrentUser, "SOFTWARE\\Y"));

  // A missing key, a root without a key below it and an unknown root name are all refused, and the
  // key left over from above is still there.
  EXPECT_FALSE(RegistryDeleteKeyPath("HKCU\\SOFTWARE\\Missing"));
  EXPECT_FALSE(RegistryDeleteKeyPath("HKCU"));
  EXPECT_FALSE(RegistryDeleteKeyPath("HKXX\\SOFTWARE\\Y"));
  EXPECT_TRUE(regtest::KeyExists(kWinHkeyCurrentUser, "SOFTWARE\\Y"));
}

TEST_F(ConfigCommandRegistry, KeyPathExistsComparesLetterCase) {
  ASSERT_TRUE(regtest::PutKey(kWinHkeyCurrentUser, "SOFTWARE\\X\\Client"));
  EXPECT_TRUE(RegistryKeyPathExists("HKCU\\SOFTWARE\\X\\Client"));
  EXPECT_TRUE(RegistryKeyPathExists("HKCU\\software\\x\\Client"));  // only the last name is compared
  // Registry lookups ignore letter case, so opening the key would succeed here. The answer is
  // false because the last name is also compared with its stored spelling, Client.
  EXPECT_FALSE(RegistryKeyPathExists("HKCU\\SOFTWARE\\X\\client"));
  EXPECT_FALSE(RegistryKeyPathExists("HKCU\\SOFTWARE"));  // fewer than two separators
  EXPECT_FALSE(RegistryKeyPathExists("HKCU\\SOFTWARE\\Missing\\Client"));
}

TEST_F(ConfigCommandRegistry, MergeFromARegistryConfigurationIntoAFile) {
  const std::string key = "SOFTWARE\\X\\Client";
  ASSERT_TRUE(regtest::PutText(kWinHkeyLocalMachine, key + "\\Trace", "Call", "1"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyLocalMachine, key + "\\Other", "A", "1"));
  // In the registry a data entry is a Base64 text under the key _DATA_. The merge carries it into
  // the other format, and the file then yields the bytes 00 01 02.
  ASSERT_TRUE(regtest::PutText(kWinHkeyLocalMachine, key + "\\_DATA_", "logo", "AAEC"));
  EXPECT_TRUE(Run("merge -write " + file_ + " -read HKLM\\" + key + " -sections Trace;_DATA_"));
  EXPECT_EQ(Read(file_, "Trace", "Call"), "1");
  EXPECT_EQ(Read(file_, "Other", "A"), "<none>");
  EXPECT_EQ(ReadData(file_, "logo"), std::string("\x00\x01\x02", 3));
  EXPECT_FALSE(Run("merge -write " + file_ + " -read HKLM\\SOFTWARE\\X\\Missing -sections Trace"));
}

TEST_F(ConfigCommandRegistry, ModifyTime) {
  const char* path = "HKCU\\SOFTWARE\\X\\Client";
  EXPECT_EQ(GetConfigRegistryTime(path, false), 0);  // no such key
  i64 before = OsGetTime(nullptr);
  i64 touched = GetConfigPathTime(path, true);
  // The key did not exist before, so touching the path also creates it, together with the
  // ModifyTime value that is examined below.
  EXPECT_GE(touched, before - 1);
  EXPECT_EQ(GetConfigRegistryTime(path, false), touched);
  u32 type = 0;
  std::vector<u8> stored;
  ASSERT_TRUE(regtest::Get(kWinHkeyCurrentUser, "SOFTWARE\\X\\Client\\_DATA_", "ModifyTime", &type, &stored));
  // Eight bytes make three Base64 groups, the last one padded, which is 12 characters. The exact
  // count also shows that no terminating zero is stored.
  ASSERT_EQ(stored.size(), 12u);  // the Base64 text of eight bytes
  // Four bytes are no time.
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, "SOFTWARE\\X\\Client\\_DATA_", "ModifyTime", "AQIDBA=="));
  EXPECT_EQ(GetConfigRegistryTime(path, false), 0);
}

// The road of a tool run: the host's command line through the entry.
TEST_F(ConfigCommandRegistry, ThroughTheToolEntry) {
  // The entry reads its policy from the main configuration.
  Write(MainPath(), "[General]\nConfigConnectedMode=1\n");
  // Needed after writing the main file, so that the entry finds it and not an earlier answer about
  // the paths.
  ClearPathCaches();
  std::string out = Path("out.txt");
  std::string set = "-config set -path HKLM\\SOFTWARE\\X\\Client -section Trace -entry Call -value 0x31";
  // The entry reports success with 0, the reverse of ConfigCommand's true. The text after -config
  // is the same command that the other tests give to Run.
  EXPECT_EQ(EntryAdmin(nullptr, nullptr, set.c_str(), 0), 0u);
  EXPECT_EQ(regtest::GetText(kWinHkeyLocalMachine, "SOFTWARE\\X\\Client\\Trace", "Call"), "1");
  ASSERT_TRUE(regtest::PutText(kWinHkeyLocalMachine, "SOFTWARE\\Policies\\X\\Client\\Trace", "Call", "2"));
  std::string get = "-config get -path HKLM\\SOFTWARE\\X\\Client -section Trace -entry Call -value " + out;
  EXPECT_EQ(EntryAdmin(nullptr, nullptr, get.c_str(), 0), 0u);
  // The policy value 2 overrules the stored 1 on this road as well.
  EXPECT_EQ(OsTestRoot::ReadText(out), "2");

  std::string file = "-config set -path " + file_ + " -section Trace -entry Call -value 'x'";
  EXPECT_EQ(EntryAdmin(nullptr, nullptr, file.c_str(), 0), 0u);
  // The single quotes are turned into double quotes and stay part of the value; they do not work
  // as delimiters on the command line.
  EXPECT_EQ(Read(file_, "Trace", "Call"), "\"x\"");
}

}  // namespace
