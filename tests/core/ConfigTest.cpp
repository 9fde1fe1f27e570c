#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/ConfigFile.h"
#include "core/ConfigSettings.h"
#include "core/ConfigTestRoot.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace {

class ConfigObject : public ConfigTestRoot {};

CConfig* Memory(const std::string& text) {
  return OpenConfigMemory(text.c_str(), static_cast<u32>(text.size()));
}

TEST_F(ConfigObject, NumbersAndFlagsAsTheyAreRead) {
  struct Case {
    const char* value;
    u32 dword;  // through GetDwordDefault with default 7
  } cases[] = {
      {"0x1F", 31}, {"0X1F", 0}, {" 5", 0}, {"-3", 0xFFFFFFFD}, {"12abc", 12}, {"", 7}, {"yes", 0},
  };
  for (const Case& c : cases) {
    CConfig* config = Memory(std::string("[Trace]\nMaxSize=") + c.value + "\n");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->GetDwordDefault("Trace", "MaxSize", 7), c.dword) << c.value;
    ReleaseConfig(config);
  }

  CConfig* config = Memory("[Trace]\nUseDateTime=yes\nAuto=AUTO\nLong=" + std::string(300, '1') + "\n");
  EXPECT_FALSE(config->GetBoolDefault("Trace", "UseDateTime", true));
  EXPECT_EQ(config->GetAutoBool("Trace", "UseDateTime", 9), 2u);
  EXPECT_EQ(config->GetAutoBool("Trace", "Auto", 9), 1u);
  EXPECT_EQ(config->GetAutoBool("Trace", "Missing", 9), 9u);
  EXPECT_EQ(config->GetFlag("Trace", "Missing", 0x40, true), 0x40u);
  i64 number = 0;
  EXPECT_FALSE(config->GetNumber64("Trace", "Long", &number, nullptr));  // 256 characters or more
  EXPECT_EQ(config->GetNumber64Default("Trace", "Long", -2), -2);
  u32 dword = 0;
  EXPECT_TRUE(config->GetDword("Trace", "Missing", &dword, "0x10"));
  EXPECT_EQ(dword, 16u);
  ReleaseConfig(config);

  for (auto [word, value] : {std::pair<const char*, u32>{"auto", 1},
                             {"True", 2},
                             {"YES", 2},
                             {"1", 2},
                             {"false", 0},
                             {"No", 0},
                             {"0", 0},
                             {"maybe", 3}}) {
    EXPECT_EQ(ParseAutoBool(word), value) << word;
  }
}

TEST_F(ConfigObject, TextGettersCopyOnlyWhatFits) {
  CConfig* config = Memory("[S]\nName=abcdef\nHex=0x0102FF\nMap=10,alpha;20,beta\nWide=\xC3\xA4x\n");
  char buffer[7];
  EXPECT_TRUE(config->GetStringCopy("S", "Name", buffer, sizeof buffer, nullptr));
  EXPECT_STREQ(buffer, "abcdef");
  EXPECT_FALSE(config->GetStringCopy("S", "Name", buffer, 6, nullptr));
  EXPECT_STREQ(buffer, "");
  char* dup = config->GetStringDup("S", "Missing", "fallback", false);
  EXPECT_STREQ(dup, "fallback");
  std::free(dup);
  // Placeholders are replaced only when asked for.
  char* literal = config->GetStringDup("S", "Missing", "a{space}b", false);
  char* expanded = config->GetStringDup("S", "Missing", "a{space}b", true);
  EXPECT_STREQ(literal, "a{space}b");
  EXPECT_STREQ(expanded, "a b");
  std::free(literal);
  std::free(expanded);
  u8 bytes[4];
  u32 length = sizeof bytes;
  EXPECT_TRUE(config->GetHex("S", "Hex", bytes, &length));
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(bytes[2], 0xFF);
  char mapped[12];
  EXPECT_TRUE(config->GetMappedString("S", "Map", "betamax", mapped, sizeof mapped, nullptr));
  EXPECT_STREQ(mapped, "20");
  u32 number = 0;
  EXPECT_TRUE(config->GetMappedNumber("S", "Map", "alpha", &number, 5));
  EXPECT_EQ(number, 10u);
  EXPECT_TRUE(config->GetMappedNumber("S", "Map", "gamma", &number, 5));
  EXPECT_EQ(number, 5u);
  EXPECT_FALSE(config->GetMappedNumber("S", "Map", "gamma", &number, 0xFFFFFFFF));
  char16_t wide[3];
  EXPECT_TRUE(config->GetWideString("S", "Wide", wide, 3, nullptr));
  EXPECT_EQ(wide[0], u'\u00E4');
  EXPECT_FALSE(config->GetWideString("S", "Wide", wide, 2, nullptr));
  ReleaseConfig(config);
}

TEST_F(ConfigObject, NumberedKeysAndEnumeration) {
  CConfig* config = Memory("[L]\n1=a\n02=b\n003=c\n5=e\n[E]\n#Poll=1\n;Poll=2\nPoll=3\n");
  std::vector<std::string> values;
  u32 counter = 0;
  while (const char* v = config->GetNumbered("L", &counter)) values.push_back(v);
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b", "c", "e"}));

  ctx_->settings.breakConfigEnumAtEmpty = true;
  values.clear();
  counter = 0;
  while (const char* v = config->GetNumbered("L", &counter)) values.push_back(v);
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b", "c"}));
  ctx_->settings.breakConfigEnumAtEmpty = false;

  std::vector<std::string> keys;
  u32 cursor = 0;
  const char* value = nullptr;
  while (const char* key = config->EnumValues("E", &value, &cursor)) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Poll"}));
  EXPECT_EQ(ValueOf(config, "E", "#Poll"), "1");
  EXPECT_EQ(ValueOf(config, "E", ";Poll"), "2");
  EXPECT_TRUE(config->HasSection("L"));
  EXPECT_FALSE(config->HasSection("Missing"));
  ReleaseConfig(config);
}

TEST_F(ConfigObject, ValueSearches) {
  CConfig* config = Memory("[Action]\n1=run insert-card\n2=stop remove\n[P]\na=x 1\nb=cmd -go now\n");
  char* found = config->FindValueByPrefix("P", "cmd");
  EXPECT_STREQ(found, "-go now");
  std::free(found);
  EXPECT_EQ(config->FindValueByPrefix("P", "cm"), nullptr);
  found = config->FindAction(nullptr, "remove");
  EXPECT_STREQ(found, "stop");
  std::free(found);
  EXPECT_EQ(config->FindAction(nullptr, "eject"), nullptr);
  ReleaseConfig(config);
}

TEST_F(ConfigObject, WritersAndTheNumberedKeyRule) {
  Write(MainPath(), "[Condition]\n5=old\n:Hidden=1\n[Temp]\nMonitor1=a\nMonitor2=b\nOther=c\n");
  CConfig* config = OpenConfigFile(MainPath().c_str(), true, true, false);
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(config->SetString("Condition", "5", "{x} true"));
  EXPECT_EQ(ValueOf(config, "Condition", "05"), "{x} true");
  EXPECT_EQ(ValueOf(config, "Condition", "5"), "<none>");
  EXPECT_TRUE(config->SetString("Condition", "Hidden", "2"));
  EXPECT_EQ(ValueOf(config, "Condition", ":Hidden"), "<none>");
  EXPECT_TRUE(config->SetHexDword("N", "Hex", 305441741));
  EXPECT_EQ(ValueOf(config, "N", "Hex"), "0x1234ABCD");
  EXPECT_TRUE(config->SetHex64("N", "Hex64", 0x1122334455667788ull));
  EXPECT_EQ(ValueOf(config, "N", "Hex64"), "0x1122334455667788");
  EXPECT_TRUE(config->SetBool("N", "On", true));
  EXPECT_EQ(ValueOf(config, "N", "On"), "0x00000001");
  EXPECT_TRUE(config->SetDecimal("N", "Dec", -12));
  EXPECT_EQ(ValueOf(config, "N", "Dec"), "-12");
  EXPECT_TRUE(config->SetWideString("N", "Wide", u"\u00E4"));
  EXPECT_EQ(ValueOf(config, "N", "Wide"), "\xC3\xA4");
  EXPECT_TRUE(config->UpdatePairList("N", "Pairs", "alpha", "1", 0));
  EXPECT_TRUE(config->UpdatePairList("N", "Pairs", "beta", "2", 0));
  EXPECT_TRUE(config->UpdatePairList("N", "Pairs", "alpha", "3", 0));
  EXPECT_EQ(ValueOf(config, "N", "Pairs"), "3,alpha;2,beta");

  EXPECT_TRUE(config->Delete("Temp", "Monitor*"));
  EXPECT_EQ(ValueOf(config, "Temp", "Monitor1"), "<none>");
  EXPECT_EQ(ValueOf(config, "Temp", "Monitor2"), "<none>");
  EXPECT_EQ(ValueOf(config, "Temp", "Other"), "c");
  EXPECT_FALSE(config->Delete("Temp", "Monitor*"));
  EXPECT_TRUE(config->Delete("Temp", "Absent"));  // nothing to delete is no failure
  EXPECT_TRUE(config->Delete("N*", nullptr));
  EXPECT_EQ(ValueOf(config, "N", "Hex"), "<none>");

  const u8 logo[] = {1, 2, 3};
  EXPECT_TRUE(config->SetData("logo", logo, sizeof logo));
  EXPECT_TRUE(config->SetData("logo", logo, sizeof logo));
  EXPECT_TRUE(ReleaseConfig(config));

  std::string text = Read(MainPath());
  EXPECT_NE(text.find("05={x} true"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n5="), std::string::npos) << text;
  EXPECT_NE(text.find("<logo=\nAQID\n/>"), std::string::npos) << text;
}

TEST_F(ConfigObject, WritesToReadOnlyOrMemorySourcesFail) {
  Write(MainPath(), "[S]\nk=1\n");
  CConfig* readOnly = OpenConfigFile(MainPath().c_str(), false, true, false);
  ASSERT_NE(readOnly, nullptr);
  EXPECT_FALSE(readOnly->SetString("S", "k", "2"));
  EXPECT_FALSE(readOnly->Delete("S", "k"));
  EXPECT_FALSE(readOnly->Delete("S", nullptr));
  EXPECT_FALSE(readOnly->DeleteData("logo"));
  EXPECT_FALSE(readOnly->Sort());
  EXPECT_EQ(ValueOf(readOnly, "S", "k"), "1");
  EXPECT_TRUE(ReleaseConfig(readOnly));
  EXPECT_EQ(Read(MainPath()), "[S]\nk=1\n");

  // A text in memory takes changes for the caller's use, but a release
  // reports that they are kept nowhere.
  CConfig* memory = Memory("[S]\n");
  EXPECT_TRUE(memory->SetString("S", "k", "v"));
  const char* text = nullptr;
  u32 length = 0;
  EXPECT_TRUE(memory->GetText(&text, &length));
  EXPECT_EQ(std::string(text, length), "\n[S]\nk=v\n\n");
  char copy[64];
  EXPECT_EQ(memory->CopyText(copy, sizeof copy), length);
  EXPECT_EQ(memory->CopyText(copy, length - 1), length);
  EXPECT_FALSE(ReleaseConfig(memory));

  // Without a folder for the user configuration the writable object lives
  // in memory: the plain writer must not claim success.
  ClearPathCaches();
  ScopedVariable noFile(ctx_->configEnvName, nullptr);
  Write(Path("users"), "a file where the profiles should be");
  CConfig* fallback = GetWritableConfig(true);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->GetPath(), nullptr);
  ReleaseConfig(fallback);
  EXPECT_FALSE(SetConfigValue("Trace", "Path", "/tmp/x", true));
  EXPECT_EQ(GetWritableConfig(false), nullptr);
}

TEST_F(ConfigObject, FirstSourceDecidesEvenWhenEmpty) {
  Write(UserPath(), "[Trace]\nCall=\n");
  Write(MainPath(), "[Trace]\nCall=0x10\nMaxSize=0x20\n[Only]\nMain=1\n");
  CConfig config;
  ASSERT_TRUE(config.OpenLocalAndMain());
  EXPECT_STREQ(config.Source(0)->GetPath(), UserPath().c_str());
  EXPECT_STREQ(config.Source(1)->GetPath(), MainPath().c_str());
  EXPECT_EQ(config.GetDwordDefault("Trace", "Call", 7), 7u);
  EXPECT_EQ(config.GetDwordDefault("Trace", "MaxSize", 7), 0x20u);
  // Enumeration asks one source: the first, or the last.
  u32 cursor = 0;
  EXPECT_EQ(config.EnumValues("Only", nullptr, &cursor), nullptr);
  cursor = 0;
  EXPECT_STREQ(config.EnumValues("Only", nullptr, &cursor, true), "Main");
  u32 place = 9;
  EXPECT_TRUE(config.SelectSource(true, &place));
  EXPECT_EQ(place, 1u);
}

TEST_F(ConfigObject, PlainFunctionsOpenAndReleasePerCall) {
  Write(MainPath(), "[S]\nText=hello\nNum=0x20\nOn=1\n<blob=AAEC/>");
  Write(UserPath(), "[S]\nText=user\n");
  char buffer[16];
  EXPECT_TRUE(GetConfigString("S", "Text", buffer, sizeof buffer, false));
  EXPECT_STREQ(buffer, "hello");
  EXPECT_TRUE(GetConfigString("S", "Text", buffer, sizeof buffer, true));
  EXPECT_STREQ(buffer, "user");
  EXPECT_EQ(GetConfigDword("S", "Num", false), 0x20u);
  bool on = false;
  EXPECT_TRUE(GetConfigBool("S", "On", &on, false));
  EXPECT_TRUE(on);
  EXPECT_EQ(GetConfigAutoBool("S", "On", 9), 2u);
  char* value = GetConfigValueByPath("S:Text", false);
  EXPECT_STREQ(value, "hello");
  std::free(value);
  value = GetConfigValueByPath("blob", false);
  EXPECT_STREQ(value, "AAEC");
  std::free(value);
  u8* bytes = nullptr;
  u32 length = 0;
  ASSERT_TRUE(GetConfigData("blob", &bytes, &length, false));
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(bytes[3], 0);  // terminated behind the data
  std::free(bytes);
  EXPECT_TRUE(GetConfigDataBase64("blob", buffer, sizeof buffer, false));
  EXPECT_STREQ(buffer, "AAEC");

  EXPECT_TRUE(SetConfigValue("Trace", "Path", "/var/log/x.txt", true));
  EXPECT_TRUE(SetConfigDword("Trace", "Call", 3, true));
  EXPECT_TRUE(GetConfigString("Trace", "Path", buffer, sizeof buffer, true));
  EXPECT_STREQ(buffer, "/var/log/x.txt");
  EXPECT_TRUE(DeleteConfigValue("Trace", "Path", true));
  EXPECT_FALSE(GetConfigString("Trace", "Path", buffer, sizeof buffer, true));
  EXPECT_EQ(GetConfigDword("Trace", "Call", true), 3u);
}

TEST_F(ConfigObject, SharedObjectWhileCacheConfigObjectIsOn) {
  Write(MainPath(), "[S]\nk=1\n");
  ctx_->settings.cacheConfigObject = true;
  CConfig* first = GetConfig();
  CConfig* second = GetConfig();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  CConfig* writable = GetConfigEx(true);
  EXPECT_NE(writable, first);  // a writable object is never shared
  ReleaseConfig(writable);
  ReleaseConfig(second);
  ReleaseConfig(first);
  EXPECT_EQ(GetConfig(), first);  // kept while the setting is on
  ReleaseConfig(first);
  ReleaseCachedConfig();
  EXPECT_FALSE(ctx_->settings.cacheConfigObject);
}

TEST_F(ConfigObject, CopiesSectionsFromAnotherConfiguration) {
  Write(Path("source.cfg"), "[Trace]\nCall=1\n#Off=1\n[Keep]\nx=1\n[Other]\ny=2\n<logo=YWJj/>");
  Write(MainPath(), "[Trace]\nMaxSize=5\n");
  CConfig* target = OpenConfigFile(MainPath().c_str(), true, true, false);
  ASSERT_NE(target, nullptr);
  EXPECT_TRUE(target->MergeFrom(Path("source.cfg").c_str(), "trace;K*;_DATA_"));
  EXPECT_FALSE(target->MergeFrom(Path("missing.cfg").c_str(), "Trace"));
  ReleaseConfig(target);
  CConfig* merged = OpenConfigFile(MainPath().c_str(), false, true, false);
  EXPECT_EQ(ValueOf(merged, "Trace", "Call"), "1");
  EXPECT_EQ(ValueOf(merged, "Trace", "MaxSize"), "5");
  EXPECT_EQ(ValueOf(merged, "Trace", "#Off"), "<none>");
  EXPECT_EQ(ValueOf(merged, "Keep", "x"), "1");
  EXPECT_EQ(ValueOf(merged, "Other", "y"), "<none>");
  const u8* bytes = nullptr;
  u32 length = 0;
  EXPECT_TRUE(merged->GetData("logo", &bytes, &length));
  ReleaseConfig(merged);
}

TEST_F(ConfigObject, OpeningRules) {
  // A read-only open needs the file; an empty file is an empty configuration.
  EXPECT_EQ(OpenConfigFile(Path("missing.cfg").c_str(), false, true, false), nullptr);
  Write(Path("empty.cfg"), "");
  CConfig* empty = OpenConfigFile(Path("empty.cfg").c_str(), false, true, false);
  EXPECT_NE(empty, nullptr);
  ReleaseConfig(empty);
  // A writable open makes the folder; the file comes with the first change.
  std::string deep = Path("a/b/c.cfg");
  CConfig* fresh = OpenConfigFile(deep.c_str(), true, true, false);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(OsTestRoot::Exists(Path("a/b")));
  EXPECT_FALSE(OsTestRoot::Exists(deep));
  EXPECT_TRUE(fresh->SetString("S", "k", "v"));
  EXPECT_TRUE(ReleaseConfig(fresh));
  EXPECT_EQ(Read(deep), "\r\n[S]\r\nk=v\r\n\r\n");
  // Path macros are expanded before the file is read.
  ScopedVariable folder("VEMOX_CONFIG_TEST_DIR", Path("a").c_str());
  CConfig* expanded = OpenConfigFile("%VEMOX_CONFIG_TEST_DIR%/b/c.cfg", false, true, false);
  ASSERT_NE(expanded, nullptr);
  EXPECT_STREQ(expanded->GetPath(), deep.c_str());
  EXPECT_EQ(ValueOf(expanded, "S", "k"), "v");
  ReleaseConfig(expanded);
  // Paths of 260 characters or more and registry keys that do not exist
  // do not open; the built-in configuration does.
  EXPECT_EQ(OpenConfigFile(("/" + std::string(kMaxPath, 'x')).c_str(), true, true, false), nullptr);
  EXPECT_EQ(OpenConfigFile("HKLM\\SOFTWARE\\Vemox", false, true, false), nullptr);
  CConfig* builtIn = OpenConfigFile("static", false, true, false);
  EXPECT_NE(builtIn, nullptr);
  ReleaseConfig(builtIn);
  // A text of 1 MiB or more does not open.
  Write(Path("big.cfg"), "[S]\nk=" + std::string(kConfigMaxText, 'v') + "\n");
  EXPECT_EQ(OpenConfigFile(Path("big.cfg").c_str(), false, true, false), nullptr);
}

// Another writer changes the file between the read and the write-back:
// both sets of changes survive.
TEST_F(ConfigObject, WriteBackMergesWithAnotherWriter) {
  Write(MainPath(), "[S]\nmine=old\ntheirs=old\ngone=1\n");
  CConfig* config = OpenConfigFile(MainPath().c_str(), true, true, false);
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(config->SetString("S", "mine", "new"));
  EXPECT_TRUE(config->SetString("T", "added", "1"));
  Write(MainPath(), "[S]\nmine=old\ntheirs=changed\n[U]\nother=2\n");
  EXPECT_TRUE(ReleaseConfig(config));
  CConfig* result = OpenConfigFile(MainPath().c_str(), false, true, false);
  EXPECT_EQ(ValueOf(result, "S", "mine"), "new");
  EXPECT_EQ(ValueOf(result, "S", "theirs"), "changed");
  EXPECT_EQ(ValueOf(result, "S", "gone"), "<none>");
  EXPECT_EQ(ValueOf(result, "U", "other"), "2");
  EXPECT_EQ(ValueOf(result, "T", "added"), "1");
  ReleaseConfig(result);
}

// The file's identity: a write goes through a new file renamed over it.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(ConfigObject, AValueSetAgainLeavesTheFileAlone) {
  Write(MainPath(), "[S]\nk=0\n");
  EXPECT_TRUE(SetConfigValue("S", "k", "1", false));
  const ino_t before = InodeOf(MainPath());
  ASSERT_NE(before, 0u);
  EXPECT_TRUE(SetConfigValue("S", "k", "1", false));
  EXPECT_EQ(InodeOf(MainPath()), before);
  EXPECT_TRUE(SetConfigValue("S", "k", "2", false));
  EXPECT_NE(InodeOf(MainPath()), before);
  CConfig* result = OpenConfigFile(MainPath().c_str(), false, true, false);
  EXPECT_EQ(ValueOf(result, "S", "k"), "2");
  ReleaseConfig(result);
}

std::string KeyName(int writer, int index) {
  return "W" + std::to_string(writer) + "_" + std::to_string(index);
}

bool WriteKey(const std::string& path, const std::string& key) {
  CConfig* config = OpenConfigFile(path.c_str(), true, true, false);
  if (!config) return false;
  bool ok = config->SetString("Writers", key.c_str(), key.c_str());
  return ReleaseConfig(config) && ok;
}

void ExpectAllKeys(const std::string& path, int writers, int perWriter) {
  CConfig* config = OpenConfigFile(path.c_str(), false, true, false);
  ASSERT_NE(config, nullptr);
  int missing = 0;
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < perWriter; ++i) {
      if (ValueOf(config, "Writers", KeyName(w, i).c_str()) != KeyName(w, i)) ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
  ReleaseConfig(config);
}

TEST_F(ConfigObject, ConcurrentThreadsLoseNoKey) {
  constexpr int kThreads = 6;
  constexpr int kKeys = 20;
  std::string path = MainPath();
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) failures[t] += WriteKey(path, KeyName(t, i)) ? 0 : 1;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  ExpectAllKeys(path, kThreads, kKeys);
}

TEST_F(ConfigObject, ConcurrentProcessesLoseNoKey) {
  constexpr int kProcesses = 4;
  constexpr int kKeys = 15;
  std::string path = MainPath();
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kKeys; ++i) failed += WriteKey(path, KeyName(p, i)) ? 0 : 1;
      _exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectAllKeys(path, kProcesses, kKeys);
}

// The general settings come from the main configuration, then the per-user
// one supplies its [Trace] "Path" and "UseCache", as the context loads them.
TEST_F(ConfigObject, GeneralSettingsFromMainAndUserFiles) {
  Write(MainPath(),
        "[Install]\r\nSpecial=Demo\r\n[Trace]\r\nPath=/main/trace.txt\r\nMaxSize=0x100\r\n"
        "[General]\r\nMutexTimeout=5\r\nMaxBlobSize=100\r\nCacheConfigObject=0\r\n"
        "[PKCS11]\r\nMaxSessions=2\r\nMaxObjects=100000\r\nValidateReturnValue=0\r\n"
        "[SmartCard]\r\nPinMaxLen=0x20\r\n");
  Write(UserPath(), "[Trace]\nPath=/user/trace.txt\nUseCache=2\n");

  CSettingsSource* shared = OpenContextSettings(false);
  ASSERT_NE(shared, nullptr);
  ContextApplySettings(shared);
  CloseContextSettings(shared);
  EXPECT_STREQ(ctx_->installSpecial, "Demo");
  EXPECT_STREQ(ctx_->trace.path, "/main/trace.txt");
  EXPECT_TRUE(ctx_->trace.hasMaxSize);
  EXPECT_EQ(ctx_->trace.maxSize, 0x100u);
  EXPECT_EQ(ctx_->settings.mutexTimeout, 60u);
  EXPECT_EQ(ctx_->settings.maxBlobSize, 0x4000u);
  EXPECT_EQ(ctx_->settings.pkcs11MaxSessions, 4u);
  EXPECT_EQ(ctx_->settings.pkcs11MaxObjects, 65535u);
  EXPECT_TRUE(ctx_->settings.pkcs11NoReturnValueFilter);
  EXPECT_EQ(ctx_->settings.pinMaxLen, 0x20);
  EXPECT_EQ(ctx_->settings.cacheUserProtect, 1u);  // absent: the default

  CSettingsSource* user = OpenContextSettings(true);
  ASSERT_NE(user, nullptr);
  char path[kMaxPath];
  ASSERT_TRUE(user->GetText("Trace", "Path", path, sizeof path));
  u32 useCache = 0;
  EXPECT_TRUE(user->GetNumber("Trace", "UseCache", &useCache));
  EXPECT_FALSE(user->GetNumber("Trace", "MaxSize", &useCache));  // not in the user file
  CloseContextSettings(user);
  EXPECT_STREQ(path, "/user/trace.txt");
  EXPECT_EQ(useCache, 2u);

  // A present but empty per-user path still decides (tracing off).
  Write(UserPath(), "[Trace]\nPath=\n");
  user = OpenContextSettings(true);
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(user->GetText("Trace", "Path", path, sizeof path));
  EXPECT_STREQ(path, "");
  EXPECT_FALSE(user->GetText("Trace", "Missing", path, sizeof path));
  CloseContextSettings(user);

  // Clamps from the other side, and an empty value takes the default.
  Write(MainPath(), "[General]\nMutexTimeout=\n[PKCS11]\nMaxSessions=100000\nMaxObjects=1\n");
  ClearPathCaches();
  shared = OpenContextSettings(false);
  ASSERT_NE(shared, nullptr);
  ContextApplySettings(shared);
  CloseContextSettings(shared);
  EXPECT_EQ(ctx_->settings.mutexTimeout, 0u);
  EXPECT_EQ(ctx_->settings.pkcs11MaxSessions, 65535u);
  EXPECT_EQ(ctx_->settings.pkcs11MaxObjects, 8u);
}

TEST(ConfigNoContext, NothingIsObtained) {
  EXPECT_EXIT(
      {
        // Without a context nothing is obtained and the plain readers find
        // nothing.
        if (ContextGet()) {
          ContextGet()->settings.clearGlobalObjectAtShutdown = true;
          ContextRelease();
        }
        char buffer[8] = "x";
        bool ok = GetConfig() == nullptr && GetWritableConfig(true) == nullptr &&
                  OpenConfigMemory("[S]", 3) == nullptr && !GetConfigString("S", "k", buffer, 8, false) &&
                  buffer[0] == 0 && GetConfigAutoBool("S", "k", 1) == 3 && ReleaseConfig(nullptr);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
