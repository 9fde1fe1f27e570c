#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/ConfigCommand.h"
#include "core/ConfigTestRoot.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/StorageCache.h"
#include "core/StorageDb.h"
#include "system/OsFolder.h"
#include "system/OsTrust.h"
#include "system/Protect.h"

namespace {

std::string Take(char* text) {
  std::string value = text ? text : "<null>";
  std::free(text);
  return value;
}

// The local configuration is the default one in the user's emulated
// profile: <root>/users/<account>/vemox/vemox.cfg.
class StorageDbTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    noUserConfig_ = std::make_unique<ScopedVariable>(ctx_->configEnvName, nullptr);
    ctx_->settings.dataStoreUseConfiguration = false;
    ClearPathCaches();
    char folder[kMaxPath];
    ASSERT_TRUE(OsGetFolderPath(kCsidlProfile, folder, sizeof folder));
    profile_ = folder;
    ASSERT_TRUE(OsGetKnownFolderPath(kFolderUserProfiles, folder, sizeof folder));
    profiles_ = folder;
    char local[kMaxPath];
    ASSERT_TRUE(OsGetConfigurationPath(true, local, sizeof local, true));
    local_ = local;
    ASSERT_EQ(local_.compare(0, profile_.size(), profile_), 0) << local_;
  }
  void TearDown() override {
    noUserConfig_.reset();
    ConfigTestRoot::TearDown();
  }
  void UseLocalConfiguration(const std::string& path) {
    ClearPathCaches();
    ASSERT_TRUE(OsSetConfigurationPath(true, path.c_str()));
  }
  std::string DbPath() const { return local_.substr(0, local_.size() - 4) + "_db.cfg"; }
  static std::string Stored(const std::string& path, const char* name) {
    u8* bytes = nullptr;
    u32 length = 0;
    if (!ConfigReadData(path.c_str(), name, &bytes, &length)) return "<none>";
    std::string data(reinterpret_cast<char*>(bytes), length);
    std::free(bytes);
    return data;
  }

  std::string profile_;   // <root>/users/<account>/
  std::string profiles_;  // <root>/users/
  std::string local_;

 private:
  std::unique_ptr<ScopedVariable> noUserConfig_;
};

using StorageDbPath = StorageDbTest;
using StorageDbValue = StorageDbTest;
using StorageDbProfile = StorageDbTest;

TEST_F(StorageDbPath, CompanionsOfFileAndRegistryConfigurations) {
  mkdir(Path("cfg").c_str(), 0700);
  mkdir(Path("a.b").c_str(), 0700);
  struct Case {
    std::string local;
    const char* name;
    const char* expected;  // null: no companion
  } const cases[] = {
      {Path("cfg/my.settings.cfg"), "db", "cfg/my.settings_db.cfg"},
      {Path("cfg/my.settings.cfg"), "cache", "cfg/my.settings_cache.cfg"},
      {"HKCU\\Software\\x", "db", "HKCU\\Software\\x\\_DB"},
      {"HKCU\\Software\\x", "cache", "HKCU\\Software\\x\\_CACHE"},
      {Path("cfg/noextension"), "db", nullptr},
      // The dot of a folder name is no extension.
      {Path("a.b/vemox"), "db", nullptr},
      // 257 characters fit the local path, its companion would not.
      {Path(std::string(257 - Path("").size() - 4, 'n') + ".cfg"), "db", nullptr},
  };
  for (const Case& c : cases) {
    UseLocalConfiguration(c.local);
    char buffer[kMaxPath];
    bool ok = HelperGetConfigCompanionPath(c.name, buffer, sizeof buffer);
    if (!c.expected) {
      EXPECT_FALSE(ok) << c.local;
      EXPECT_STREQ(buffer, "");
      continue;
    }
    ASSERT_TRUE(ok) << c.local;
    std::string expected = c.expected[0] == 'H' ? c.expected : Path(c.expected);
    EXPECT_EQ(buffer, expected);
  }
  UseLocalConfiguration("HKCU\\Software\\x");
  EXPECT_EQ(Take(StorageGetPath()), "HKCU\\Software\\x\\_DB");
}

TEST_F(StorageDbPath, UseConfigurationAndExternalStorageChooseTheDatabase) {
  EXPECT_EQ(Take(StorageGetPath()), DbPath());
  ctx_->settings.dataStoreUseConfiguration = true;
  EXPECT_EQ(Take(StorageGetPath()), local_);
  ASSERT_EQ(HelperCacheSet("vsc_default_A", "blob"), 0u);
  EXPECT_NE(Stored(local_, "vsc_default_A"), "<none>");
  EXPECT_FALSE(OsTestRoot::Exists(DbPath()));
  EXPECT_EQ(Take(HelperCacheGet("vsc_default_A")), "blob");

  ctx_->storageRead = [](const char*, u8*, u32*) -> u32 { return 1; };
  ctx_->storageWrite = [](const char*, const u8*, u32) -> u32 { return 1; };
  EXPECT_EQ(Take(StorageGetPath()), std::string("storage:") + ctx_->key + ".db");
}

TEST_F(StorageDbValue, RoundTripStoresOnlyTheProtectedFormInAPrivateFile) {
  const char* secret = "vsc blob: PIN 123456 and key";
  ASSERT_EQ(HelperCacheSet("vsc_default_A", secret), 0u);
  EXPECT_EQ(Take(HelperCacheGet("vsc_default_A")), secret);
  EXPECT_TRUE(StorageHasEntry("vsc_default_A"));
  EXPECT_FALSE(StorageHasEntry("vsc_default_B"));
  EXPECT_EQ(Take(HelperCacheGet("vsc_default_B")), "<null>");

  struct stat st {};
  ASSERT_EQ(stat(DbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string file = Read(DbPath());
  std::string stored = Stored(DbPath(), "vsc_default_A");
  EXPECT_EQ(file.find("123456"), std::string::npos);
  EXPECT_EQ(stored.find("123456"), std::string::npos);
  EXPECT_GT(StorageGetTime(), 0);

  // A changed byte of the stored value reads as no value.
  stored[stored.size() / 2] ^= 0x40;
  ASSERT_TRUE(ConfigSetData(DbPath().c_str(), "vsc_default_A", reinterpret_cast<const u8*>(stored.data()),
                            static_cast<u32>(stored.size())));
  EXPECT_EQ(Take(HelperCacheGet("vsc_default_A")), "<null>");

  ASSERT_EQ(HelperCacheSet("vsc_default_A", nullptr), 0u);
  EXPECT_FALSE(StorageHasEntry("vsc_default_A"));
  EXPECT_EQ(Stored(DbPath(), "vsc_default_A"), "<none>");
}

// A database read before is read again once its file changed in any way
// another program may change it, each time after the unchanged file was
// read (and kept) long enough after its last write.
TEST_F(StorageDbValue, AChangedDatabaseFileIsReadAgain) {
  ASSERT_EQ(HelperCacheSet("vsc_default_A", "one"), 0u);
  ASSERT_EQ(HelperCacheSet("vsc_default_B", "two"), 0u);
  const std::string first = Read(DbPath());
  ASSERT_EQ(HelperCacheSet("vsc_default_A", "eno"), 0u);
  const std::string second = Read(DbPath());
  ASSERT_EQ(first.size(), second.size()) << "the same size: only the time tells the change";
  ASSERT_NE(first, second);
  const std::string other = Path("other.cfg");
  struct Case {
    const char* change;
    std::function<void()> make;
    const char* a;
    const char* list;
  } const cases[] = {
      {"rewritten in place", [&] { Write(DbPath(), first); }, "one", "A;B"},
      {"replaced by another file",
       [&] {
         Write(other, second);
         chmod(other.c_str(), 0600);
         ASSERT_EQ(std::rename(other.c_str(), DbPath().c_str()), 0);
       },
       "eno", "A;B"},
      {"opened to others", [&] { chmod(DbPath().c_str(), 0644); }, "<null>", "<null>"},
      {"removed", [&] { std::remove(DbPath().c_str()); }, "<null>", "<null>"},
  };
  for (const Case& c : cases) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_NE(Take(HelperCacheGet("vsc_default_B")), "") << c.change;
    ASSERT_NE(Take(StorageListEntries("vsc_default_", true)), "") << c.change;
    c.make();
    EXPECT_EQ(Take(HelperCacheGet("vsc_default_A")), c.a) << c.change;
    EXPECT_EQ(Take(StorageListEntries("vsc_default_", true)), c.list) << c.change;
    EXPECT_EQ(StorageHasEntry("vsc_default_B"), std::strcmp(c.list, "<null>") != 0) << c.change;
  }
}

// The sealed value takes the room of the protected text's bytes and the
// user protection's frame, not of a text of them, and a Base64 value (a
// token's blob) the room of the bytes it stands for; a value sealed in the
// earlier form (the protected text's Base64 protected as a credential
// text) is still read.
TEST_F(StorageDbValue, TheSealedValueIsCompactAndTheEarlierFormIsStillRead) {
  const std::string text(3000, '.');
  ASSERT_EQ(HelperCacheSet("vsc_default_New", text.c_str()), 0u);
  const std::string stored = Stored(DbPath(), "vsc_default_New");
  // 3000 bytes padded to 3008, a mark byte, and the frame of the protection.
  EXPECT_EQ(stored.size(), 3008u + 1 + 5 + 12 + 16);
  EXPECT_EQ(Take(HelperCacheGet("vsc_default_New")), text);

  // 4000 Base64 characters of 3000 bytes; short Base64 texts and texts that
  // only look like it (line breaks, stray bits, no padding) come back as
  // they were.
  std::string blob(3000, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 37 + 11);
  char* encoded = Base64Encode(blob.data(), static_cast<u32>(blob.size()));
  ASSERT_NE(encoded, nullptr);
  const std::string base64 = Take(encoded);
  ASSERT_EQ(base64.size(), 4000u);
  ASSERT_EQ(HelperCacheSet("vsc_default_Blob", base64.c_str()), 0u);
  EXPECT_EQ(Stored(DbPath(), "vsc_default_Blob").size(), 3008u + 1 + 5 + 12 + 16);
  StorageCacheKeepUnsealed("vsc_default_Blob", nullptr, 0, nullptr);
  EXPECT_EQ(Take(HelperCacheGet("vsc_default_Blob")), base64);
  for (const std::string& alike :
       {base64.substr(0, 76) + "\r\n" + base64.substr(76), std::string("QUJD"), std::string("QUI="),
        std::string("QUI"), std::string("QUJ="), std::string("====")}) {
    ASSERT_EQ(HelperCacheSet("vsc_default_Alike", alike.c_str()), 0u) << alike;
    StorageCacheKeepUnsealed("vsc_default_Alike", nullptr, 0, nullptr);
    EXPECT_EQ(Take(HelperCacheGet("vsc_default_Alike")), alike);
  }

  std::vector<char> buffer(text.size() * 4 + 1024, 0);
  std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
  ASSERT_TRUE(ProtectText(true, kStorageKeyName, buffer.data(), static_cast<u32>(buffer.size()), true));
  ASSERT_TRUE(OsProtectUserData(true, buffer.data(), static_cast<u32>(buffer.size())));
  ASSERT_EQ(std::string(buffer.data(), 3), "@@V");
  u8* earlier = nullptr;
  const int n = Base64Decode(&earlier, buffer.data() + 3, static_cast<u32>(std::strlen(buffer.data() + 3)));
  ASSERT_GT(n, 0);
  ASSERT_TRUE(ConfigSetData(DbPath().c_str(), "vsc_default_Old", earlier, static_cast<u32>(n)));
  std::free(earlier);
  EXPECT_GT(static_cast<size_t>(n), 2 * stored.size()) << "the earlier form took the room of a UTF-16 text";
  EXPECT_EQ(Take(HelperCacheGet("vsc_default_Old")), text);
}

// A database that would outgrow what can be read back is not written: the
// value is refused as not fitting, and what was stored stays.
TEST_F(StorageDbValue, AValueThatDoesNotFitIsRefusedAndTheDatabaseStays) {
  ASSERT_EQ(HelperCacheSet("vsc_default_A", "kept"), 0u);
  const std::string before = Read(DbPath());
  const std::string big(1100 * 1024, 'B');
  EXPECT_EQ(HelperCacheSet("vsc_default_B", big.c_str()), kStorageFull);
  EXPECT_EQ(Read(DbPath()), before);
  EXPECT_EQ(Take(HelperCacheGet("vsc_default_A")), "kept");
  EXPECT_FALSE(StorageHasEntry("vsc_default_B"));
  // What fits is still taken.
  EXPECT_EQ(HelperCacheSet("vsc_default_B", std::string(500 * 1024, 'b').c_str()), 0u);
}

TEST_F(StorageDbValue, AnExistingWideOpenDatabaseIsNarrowedBeforeItIsWritten) {
  HelperCreateParentPath(DbPath().c_str());
  Write(DbPath(), "");
  chmod(DbPath().c_str(), 0644);
  EXPECT_EQ(HelperCacheGet("x"), nullptr);  // not read while others may read it
  ASSERT_EQ(HelperCacheSet("vsc_default_A", "v"), 0u);
  struct stat st {};
  ASSERT_EQ(stat(DbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Take(HelperCacheGet("vsc_default_A")), "v");

  // A link in place of the database is never written through.
  std::string target = Path("target.cfg");
  Write(target, "");
  ASSERT_EQ(std::remove(DbPath().c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), DbPath().c_str()), 0);
  EXPECT_EQ(HelperCacheSet("vsc_default_A", "v"), kStorageFailed);
  EXPECT_EQ(HelperCacheGet("vsc_default_A"), nullptr);
  EXPECT_EQ(Read(target), "");
}

TEST_F(StorageDbValue, ListEntriesRemovesThePrefixAndSkipsDatedNames) {
  for (const char* name :
       {"vsc_default_A", "vsc_default_A.20231215093512Z", "other", "vsc_default_B.2023121509351Z",
        "vsc_default_C.20232215093512Z", "vsc_default_D.20231215093572Z"}) {
    ASSERT_EQ(HelperCacheSet(name, "v"), 0u) << name;
  }
  EXPECT_EQ(Take(StorageListEntries("vsc_default_", true)),
            "A;B.2023121509351Z;C.20232215093512Z;D.20231215093572Z")
      << "only a 15-character stamp with digits in range is a date";
  EXPECT_EQ(Take(StorageListEntries("vsc_default_", false)),
            "A;A.20231215093512Z;B.2023121509351Z;C.20232215093512Z;D.20231215093572Z");
  EXPECT_EQ(Take(StorageListEntries("VSC_", false)), "<null>");
  EXPECT_EQ(Take(StorageListEntries("none_", false)), "<null>");
}

TEST_F(StorageDbProfile, APathInAnotherUsersProfileIsRefused) {
  std::string alice = profiles_ + "alice/";
  ASSERT_TRUE(HelperCreatePath((alice + "vemox/").c_str()));
  std::string link = profile_ + "elsewhere";
  ASSERT_EQ(symlink(alice.c_str(), link.c_str()), 0);
  const std::string refused[] = {
      alice + "vemox/vemox.cfg",
      link + "/vemox/vemox.cfg",              // a link into the other profile
      profile_ + "../alice/vemox/vemox.cfg",  // a parent step
  };
  for (const std::string& local : refused) {
    UseLocalConfiguration(local);
    EXPECT_EQ(StorageGetPath(), nullptr) << local;
    EXPECT_EQ(HelperCacheSet("vsc_default_A", "v"), kStorageFailed) << local;
    EXPECT_EQ(HelperCacheGet("vsc_default_A"), nullptr) << local;
  }
  EXPECT_FALSE(OsTestRoot::Exists(alice + "vemox/vemox_db.cfg"));
  // Outside every profile a local configuration is the user's own choice.
  UseLocalConfiguration(Path("cfg.cfg"));
  EXPECT_EQ(Take(StorageGetPath()), Path("cfg_db.cfg"));
}

TEST_F(StorageDbProfile, FindInAllProfilesGivesTheStoredBytesOfTheFirstHolder) {
  std::string relative = DbPath().substr(profile_.size());
  std::string bob = profiles_ + "bob/" + relative;
  ASSERT_TRUE(HelperCreateParentPath(bob.c_str()));
  const u8 bytes[] = {1, 2, 3, 0, 250};
  ASSERT_TRUE(ConfigSetData(bob.c_str(), "vsc_default_T", bytes, sizeof bytes));
  ASSERT_EQ(HelperCacheSet("vsc_default_Own", "mine"), 0u);

  EXPECT_EQ(Take(StorageFindInAllProfiles("vsc_default_T")), Take(Base64Encode(bytes, sizeof bytes)));
  EXPECT_EQ(Take(StorageFindInAllProfiles("vsc_default_Own")),
            Take(Base64Encode(reinterpret_cast<const u8*>(Stored(DbPath(), "vsc_default_Own").data()),
                              static_cast<u32>(Stored(DbPath(), "vsc_default_Own").size()))));
  EXPECT_EQ(StorageFindInAllProfiles("vsc_default_None"), nullptr);

  if (geteuid() == 0) {
    // A database that the profile's owner does not own is not that user's.
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(bob.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(StorageFindInAllProfiles("vsc_default_T"), nullptr);
  }
  UseLocalConfiguration("HKCU\\Software\\x");
  EXPECT_EQ(StorageFindInAllProfiles("vsc_default_T"), nullptr);
}

TEST_F(StorageDbProfile, AnotherUserCanNeitherOpenNorUnprotectTheValue) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(HelperCacheSet("vsc_default_A", "the secret"), 0u);
  std::string stored = Stored(DbPath(), "vsc_default_A");
  ASSERT_NE(stored, "<none>");
  std::string sealed =
      "@@V" + Take(Base64Encode(reinterpret_cast<const u8*>(stored.data()), static_cast<u32>(stored.size())));
  // The other user gets a profile of its own to keep its keys in.
  chmod(root_.Path().c_str(), 0711);
  chmod(profiles_.c_str(), 0711);
  std::string other = profiles_ + nobody->pw_name;
  mkdir(other.c_str(), 0700);
  ASSERT_EQ(chown(other.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  std::string db = DbPath();

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    gid_t group = nobody->pw_gid;
    if (setgroups(1, &group) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
    int code = 0;
    int fd = open(db.c_str(), O_RDONLY);
    if (fd >= 0) code |= 1;
    if (fd >= 0) close(fd);
    char* value = HelperCacheGet("vsc_default_A");
    if (value) code |= 2;
    std::vector<char> buffer(sealed.size() * 2 + 1024, 0);
    std::memcpy(buffer.data(), sealed.c_str(), sealed.size() + 1);
    if (OsProtectUserData(false, buffer.data(), static_cast<u32>(buffer.size()))) code |= 4;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 opened, 2 read, 4 unprotected, 10 no switch";
  // The owner still reads it.
  EXPECT_EQ(Take(HelperCacheGet("vsc_default_A")), "the secret");
}

TEST_F(StorageDbValue, ClearTempRemovesTemporaryFilesTheCacheAndSectionTemp) {
  char folder[kMaxPath];
  std::string temp = std::string(ctx_->tempPrefix) + "x1";
  std::vector<std::string> gone;
  for (bool low : {false, true}) {
    ASSERT_TRUE(OsGetUserDataDirectory(low, folder, sizeof folder, true));
    gone.push_back(std::string(folder) + temp);
  }
  ASSERT_GT(HelperGetTempPath(folder, sizeof folder), 0u);
  HelperCreatePath(folder);
  gone.push_back(std::string(folder) + "/" + temp);
  std::string cache = local_.substr(0, local_.size() - 4) + "_cache.cfg";
  gone.push_back(cache);
  std::string kept = std::string(folder) + "/keep.txt";
  for (const std::string& path : gone) Write(path, "t");
  Write(kept, "k");
  Write(MainPath(), "[Temp]\nMonitorService=7\n[Other]\nk=v\n");

  HelperClearTemp();
  for (const std::string& path : gone) EXPECT_FALSE(OsTestRoot::Exists(path)) << path;
  EXPECT_TRUE(OsTestRoot::Exists(kept));
  std::string main = Read(MainPath());
  EXPECT_EQ(main.find("MonitorService"), std::string::npos) << main;
  EXPECT_NE(main.find("k=v"), std::string::npos) << main;
}

}  // namespace
