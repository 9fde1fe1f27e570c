// Setup's browser registration on a fresh state root and a private home
// folder: the library as a PKCS#11 module in NSS databases (the system's
// libnss3, with SoftHSM2 standing in for the module file, so that no second
// copy of this library enters the test process), the NPAPI plug-in copies
// and the native-messaging manifests with the external-extension files.
// Every removal leaves the home folder and the state root as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "admin/SetupAppCompat.h"
#include "admin/SetupCommand.h"
#include "admin/SetupNpapi.h"
#include "admin/SetupNss.h"
#include "admin/SetupWebExtension.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "system/DataStore.h"
#include "system/OsFolder.h"
#include "system/OsIdentity.h"
#include "system/OsModule.h"

namespace {

namespace fs = std::filesystem;

// Runs setup's browser steps under a throwaway root and judges them by the return value, the files
// left behind and the trace lines. SetupBrowserTest redirects the home folder, the install
// directory and the library path, which are process-wide, and puts the home folder and the library
// path back afterwards. SetupNssTest adds a staged module and reads the module list of each
// database as text. The NPAPI and manifest tests compare snapshots of the files from before the
// install and after the removal. Trace lines gather in one shared list, so loops clear it before
// each run.
constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
constexpr char kForeignModule[] = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so";
// The external-extension file is named after this identifier and the manifests after the host name
// below, each with .json added.
constexpr char kExtensionId[] = "geejigakjbbpingbhdiopmggkdmbgbdd";
constexpr char kHostName[] = "org.vemox.plugin";

TEST(SetupBrowserIni, ProfilesIniListsUsableProfilesOnce) {
  // IsRelative=1 puts a path under the given folder; without it the path must be absolute, and a
  // slash at its end is dropped. One case has Path before IsRelative, so a section must be read to
  // its end before its path is judged. Duplicates vanish without being counted, while unusable
  // paths are counted as refused.
  struct Case {
    const char* what;
    const char* ini;
    std::vector<std::string> profiles;
    u32 refused;
  } cases[] = {
      {"relative and absolute",
       "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\nPath=ab.default\n"
       "Default=1\n\n[Profile1]\nName=other\nIsRelative=0\nPath=/data/other/\n",
       {"/home/u/.mozilla/firefox/ab.default", "/data/other"},
       0},
      {"carriage returns, blanks and comments",
       "; made by hand\r\n[Profile0]\r\n  Path = x.y \r\nIsRelative=1\r\n",
       {"/home/u/.mozilla/firefox/x.y"},
       0},
      {"the same profile twice", "[Profile0]\nIsRelative=1\nPath=a\n[Profile1]\nPath=a\nIsRelative=1\n",
       {"/home/u/.mozilla/firefox/a"}, 0},
      {"paths of other sections", "[Install4F96D1932A9F858E]\nDefault=a\n[General]\nPath=/x\n", {}, 0},
      {"a way up, a relative path taken as absolute, an empty one",
       "[Profile0]\nIsRelative=1\nPath=../../etc\n[Profile1]\nPath=rel\n[Profile2]\nPath=\n"
       "[Profile3]\nIsRelative=1\nPath=ok\n",
       {"/home/u/.mozilla/firefox/ok"},
       3},
      {"an over-long path", nullptr, {}, 1},
      {"a section without its bracket", "[Profile0\nPath=/x\n", {}, 0},
      {"nothing", "", {}, 0},
  };
  for (const Case& c : cases) {
    // A null text stands for the over-long case, whose path of 301 characters is built here.
    std::string ini = c.ini ? c.ini : "[Profile0]\nPath=/" + std::string(300, 'p') + "\n";
    // Starts at 99 so that a call which leaves the count unset fails even where 0 is expected.
    u32 refused = 99;
    EXPECT_EQ(NssProfilesFromIni(ini.data(), static_cast<u32>(ini.size()), "/home/u/.mozilla/firefox/", &refused),
              c.profiles)
        << c.what;
    EXPECT_EQ(refused, c.refused) << c.what;
  }
}

// Gives each test its own home folder and install directory below the test root, and collects the
// trace while the test runs.
class SetupBrowserTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    home_ = Path("home/");
    fs::create_directories(home_);
    home = std::make_unique<ScopedVariable>("HOME", home_.c_str());
    install_ = Path("Vemox/");
    // The directory is named but not created here: the NPAPI test first needs it to be absent, and
    // tests that want a library in it create it themselves.
    ASSERT_TRUE(OsSetInstallDirectory(install_.c_str()));
    char library[kMaxPath] = {};
    if (OsGetLibraryPath(library, sizeof library)) savedLibrary_ = library;
    // The built library's own data store.
    DataStoreReleaseProcessLists();
    ASSERT_TRUE(OsSetLibraryPath(VEMOX_LIBRARY));
    // Every setup command records the host program with the Compatibility
    // Assistant; once that is there, the commands leave the hives as they
    // were.
    SetupCleanAppCompat();
    // Switched on last, so that the lines of the preparation above are not collected; the Clear
    // drops what an earlier test left.
    TraceSetCallback(TraceLines::Collect);
    TraceLines::Clear();
  }
  void TearDown() override {
    // The steps run in the reverse order of SetUp. The trace goes first, so the releases below add
    // no lines, and the base class goes last because the home folder lies under its root.
    TraceSetCallback(nullptr);
    DataStoreReleaseProcessLists();
    OsSetLibraryPath(savedLibrary_.c_str());
    home.reset();
    ConfigTestRoot::TearDown();
  }

  // Every file under the state root, the home folder among them, but the
  // hives, whose keys carry the time of each setup command's
  // Compatibility Assistant entry (these steps write no key).
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root_.Path())) {
      const std::string path = entry.path().string();
      // Directories are left out as well: comparing two of these maps shows added, changed and
      // missing files, but not an empty folder left behind.
      if (entry.is_directory() || path.ends_with(".lock") || path.ends_with(".hive")) continue;
      files[entry.path().string()] = Read(entry.path().string());
    }
    return files;
  }

  // Returns the raw status of std::system, which is why callers compare it with 0 and nothing
  // else. The shell splits the text, so a caller has to quote a path that may hold blanks.
  static int Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

  std::string home_;
  std::string install_;
  std::string savedLibrary_;
  // Held by pointer so that TearDown can end the override at a chosen step, before the base class
  // cleans up.
  std::unique_ptr<ScopedVariable> home;
};

// The NSS databases of the browsers and of "-root"/"-profiles": certutil
// makes them, SoftHSM2 is the file at the module path.
class SetupNssTest : public SetupBrowserTest {
 protected:
  void SetUp() override {
    SetupBrowserTest::SetUp();
    // A skip returns from this method and passes over the test body, but GoogleTest still calls
    // TearDown; softhsm_ is then empty, and resetting it does nothing.
    if (!fs::exists(kSoftHsm) || !fs::exists(kForeignModule) || Run("command -v certutil") != 0 || Run("command -v modutil") != 0)
      GTEST_SKIP() << "needs SoftHSM2 and the NSS tools";
    stage_ = Path("stage/");
    fs::create_directories(stage_);
    // The link carries the library's own file name, the name under which setup looks in the
    // "-path" folder, while the code behind it is SoftHSM2.
    fs::create_symlink(kSoftHsm, stage_ + ctx_->libraryFileName);
    module_ = stage_ + ctx_->libraryFileName;
    fs::create_directories(Path("tokens"));
    Write(Path("softhsm2.conf"), "directories.tokendir = " + Path("tokens") + "\n");
    // Points SoftHSM2 at a token folder under the test root, so that it does not use the
    // configuration of the machine.
    softhsm_ = std::make_unique<ScopedVariable>("SOFTHSM2_CONF", Path("softhsm2.conf").c_str());
    char system[kMaxPath] = {};
    ASSERT_TRUE(OsGetSystemDirectory(system, sizeof system));
    system_ = system;
  }
  void TearDown() override {
    softhsm_.reset();
    SetupBrowserTest::TearDown();
  }
  void MakeDatabase(const std::string& folder) {
    fs::create_directories(folder);
    // The "sql:" prefix selects the database form that keeps its modules in pkcs11.txt, which
    // Modules reads; the empty password avoids a prompt. The assertion leaves just this helper
    // when it fails, and the calling test goes on.
    ASSERT_EQ(Run("certutil -N -d 'sql:" + folder + "' --empty-password"), 0) << folder;
  }
  // The module entries of a database: name -> library.
  std::multimap<std::string, std::string> Modules(const std::string& folder) const {
    // A multimap, because a module registered twice must show up as two entries.
    std::multimap<std::string, std::string> modules;
    std::string text = Read(folder + "/pkcs11.txt");
    std::string library;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      // The last line may lack its line end; the next start then lies past the text, and the loop
      // stops.
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.starts_with("library=")) library = line.substr(8);
      // A module's library line comes before its name line, so the last library seen belongs to
      // this name. The built-in module of NSS has an empty library and is left out.
      if (line.starts_with("name=") && !library.empty()) modules.emplace(line.substr(5), library);
    }
    return modules;
  }
  // Counts entries that match in both name and path. 0 means not registered, 1 registered once,
  // and 2 would reveal a doubled entry, which the tests for 1 catch.
  size_t Ours(const std::string& folder) const {
    size_t n = 0;
    for (const auto& [name, library] : Modules(folder)) n += name == "Vemox" && library == module_;
    return n;
  }

  std::string stage_;
  std::string module_;
  std::string system_;
  std::unique_ptr<ScopedVariable> softhsm_;
};

TEST_F(SetupNssTest, ModuleGoesIntoEveryProfileOnceAndAForeignOneStays) {
  const std::string firefox = home_ + ".mozilla/firefox/";
  MakeDatabase(firefox + "ab.default-esr");
  // A profile that NSS cannot open: a file where the folder should be.
  Write(firefox + "broken", "no database");
  Write(firefox + "profiles.ini",
        "[Profile0]\nName=default-esr\nIsRelative=1\nPath=ab.default-esr\n\n"
        "[Profile1]\nName=broken\nIsRelative=1\nPath=broken\n");
  MakeDatabase(home_ + ".thunderbird/cd.default");
  Write(home_ + ".thunderbird/profiles.ini", "[Profile0]\nIsRelative=1\nPath=cd.default\n");
  const std::string chromium = home_ + ".pki/nssdb";
  MakeDatabase(chromium);
  // The option -force keeps modutil from asking a question. This entry must outlive both the
  // installs and the removal.
  ASSERT_EQ(Run("modutil -force -add Foreign -libfile " + std::string(kForeignModule) + " -dbdir 'sql:" + chromium + "'"), 0);
  // "-profiles" ending in "nssdb" is one database, not a folder of them.
  const std::string extra = Path("extra/nssdb");
  MakeDatabase(extra);
  // A subfolder that a search for databases would pick up; neither a trace line nor a pkcs11.txt
  // may appear for it.
  fs::create_directories(extra + "/inner");

  const std::string options = " -path " + stage_ + " -root " + system_ + " -profiles " + extra;
  // The second run meets its own entry from the first and must still leave one, so a repeated
  // install does not add another.
  for (int run = 0; run < 2; ++run) {
    TraceLines::Clear();
    // The result is true in spite of the broken profile: a database that cannot be opened is
    // traced and passed over, and the others are still registered.
    EXPECT_TRUE(SetupCommand(("-setup pkcs11 -install" + options).c_str())) << TraceLines::Dump();
    for (const std::string& db : {firefox + "ab.default-esr", home_ + ".thunderbird/cd.default", chromium, extra})
      EXPECT_EQ(Ours(db), 1u) << db << " run " << run << "\n" << TraceLines::Dump();
    EXPECT_EQ(TraceLines::Count("SetupPKCS11 - Location '" + firefox + "broken'"), 1u);
    EXPECT_EQ(TraceLines::Count("NSS - Failed to initialize read/write: '" + firefox + "broken'"), 1u);
    EXPECT_EQ(TraceLines::Count("SetupPKCS11 - Location '" + extra + "/inner'"), 0u);
    EXPECT_EQ(TraceLines::Count("Setup - Install PKCS11 OK"), 1u);
  }
  EXPECT_FALSE(fs::exists(extra + "/inner/pkcs11.txt"));

  EXPECT_TRUE(SetupCommand(("-setup pkcs11 -uninstall" + options).c_str())) << TraceLines::Dump();
  for (const std::string& db : {firefox + "ab.default-esr", home_ + ".thunderbird/cd.default", chromium, extra})
    EXPECT_EQ(Modules(db).count("Vemox"), 0u) << db;
  // The removal goes by the module's own entry and leaves the rest of the database's list alone.
  EXPECT_EQ(Modules(chromium).count("Foreign"), 1u);
}

TEST_F(SetupNssTest, FailuresOfOptionsAndFoldersAreTheirOwn) {
  const std::string profiles = Path("profiles/");
  MakeDatabase(profiles + "one");
  MakeDatabase(profiles + "two");
  // An unusable "-root" makes the whole step false, be it a missing folder or one of 271
  // characters, over the limit of 259. A folder that merely lacks the library is traced and still
  // succeeds.
  struct Case {
    std::string options;
    bool result;
    const char* line;
  } cases[] = {
      // No module path and install: nothing to do.
      {" -path " + std::string(300, 'x'), true, nullptr},
      {" -path " + stage_ + " -root " + Path("nowhere") + " -profiles " + profiles, false, nullptr},
      {" -path " + stage_ + " -root /" + std::string(270, 'r') + " -profiles " + profiles, false,
       "SetupPKCS11 - Option '-root' longer than 259 characters"},
      // An application folder without libnss3 falls back to the system's.
      {" -path " + stage_ + " -root " + Path("") + " -profiles " + profiles, true, "NSS - Unable to load '"},
      // No profile at all is success too.
      {" -path " + stage_ + " -root " + system_ + " -profiles " + Path("empty"), true, nullptr},
  };
  // Created before the loop because the last case names it as its "-profiles" folder.
  fs::create_directories(Path("empty"));
  for (const Case& c : cases) {
    TraceLines::Clear();
    EXPECT_EQ(SetupNss(true, c.options.c_str()), c.result) << c.options << "\n" << TraceLines::Dump();
    if (c.line) EXPECT_GE(TraceLines::Count(c.line), 1u) << c.options << "\n" << TraceLines::Dump();
  }
  // Several cases named this folder, yet each database holds a single entry.
  EXPECT_EQ(Ours(profiles + "one"), 1u);
  EXPECT_EQ(Ours(profiles + "two"), 1u);
  EXPECT_TRUE(SetupNss(false, ("-path " + stage_ + " -root " + system_ + " -profiles " + profiles).c_str()));
  EXPECT_EQ(Ours(profiles + "one") + Ours(profiles + "two"), 0u);

  // An empty profiles.ini lists no profile; one that cannot be read fails
  // the step with its line.
  fs::create_directories(home_ + ".thunderbird");
  Write(home_ + ".thunderbird/profiles.ini", "");
  // With neither "-root" nor "-profiles" given, the profiles under the home folder still count,
  // and an empty list there is a success.
  EXPECT_TRUE(SetupNss(true, ("-path " + stage_).c_str())) << TraceLines::Dump();
  // A folder in place of the file exists but cannot be read as one, and this holds for root too,
  // whom permission bits would not stop.
  fs::create_directories(home_ + ".mozilla/firefox/profiles.ini");
  EXPECT_FALSE(SetupNss(true, ("-path " + stage_).c_str()));
  EXPECT_EQ(TraceLines::Count("SetupPKCS11 - Unable to read '" + home_ + ".mozilla/firefox/profiles.ini'"), 1u);
  // Both browser folders go, or the unreadable profiles.ini would still be met by the per-user
  // step below.
  fs::remove_all(home_ + ".mozilla");
  fs::remove_all(home_ + ".thunderbird");

  // The per-user form always answers false, and registers all the same.
  fs::create_directories(home_ + ".pki");
  MakeDatabase(home_ + ".pki/nssdb");
  // The per-user command takes no "-path" and finds the library in the install directory, so the
  // link moves there. module_ has to follow, because Ours compares entries with it.
  fs::remove(stage_ + ctx_->libraryFileName);
  fs::create_directories(install_);
  fs::create_symlink(kSoftHsm, install_ + ctx_->libraryFileName);
  module_ = install_ + ctx_->libraryFileName;
  EXPECT_FALSE(SetupCommand("-setup UpdateUserMode"));
  EXPECT_EQ(Ours(home_ + ".pki/nssdb"), 1u) << TraceLines::Dump();
  EXPECT_FALSE(SetupCommand("-setup updateusermode now"));
}

TEST_F(SetupBrowserTest, NpapiCopiesGoIntoTheMozillaFoldersThatExist) {
  // Taken before the first folder is made; the empty folders created later do not count in the
  // comparison at the end.
  const auto before = Files();
  // No installed library: the copies fail and say so.
  fs::create_directories(home_ + ".mozilla");
  EXPECT_FALSE(SetupNpapi(true, true));
  EXPECT_EQ(TraceLines::Count("Setup - Install plugin NPAPI FAILED"), 1u);
  fs::create_directories(install_);
  // The copies are compared by content, so plain text does for a library here.
  Write(install_ + ctx_->libraryFileName, "library bytes");
  char machine[kMaxPath] = {};
  ASSERT_TRUE(OsGetSystemWideFolder("/usr/lib/mozilla", machine, sizeof machine));
  // Stops the test unless the machine-wide folder lies under the test root; otherwise the steps
  // below would write into the real Mozilla folder.
  ASSERT_EQ(std::string(machine).rfind(Path(""), 0), 0u) << machine;
  fs::create_directories(machine);
  const std::string plugin = std::string("plugins/np") + ctx_->libraryFileName;

  EXPECT_TRUE(SetupCommand("-setup npapi -install"));
  EXPECT_EQ(Read(home_ + ".mozilla/" + plugin), "library bytes");
  EXPECT_EQ(Read(std::string(machine) + plugin), "library bytes");
  EXPECT_TRUE(SetupCommand("-setup npapi -uninstall"));
  EXPECT_FALSE(fs::exists(home_ + ".mozilla/" + plugin));
  EXPECT_FALSE(fs::exists(std::string(machine) + plugin));
  EXPECT_EQ(TraceLines::Count("Setup - Uninstall plugin NPAPI OK"), 1u);
  // The one file the test wrote itself has to go before the comparison, which then covers what
  // setup left behind.
  fs::remove(install_ + ctx_->libraryFileName);
  EXPECT_EQ(Files(), before);
}

TEST_F(SetupBrowserTest, ManifestsNameTheHostProgramForEachBrowser) {
  // A folder name with quotes, a backslash and a blank, which breaks the manifest if the path is
  // inserted without escaping.
  const std::string quoted = Path("Program \"Files\"\\Vemox/");
  ASSERT_TRUE(OsSetInstallDirectory(quoted.c_str()));
  const auto before = Files();
  const std::string host = std::string(kHostName) + ".json";
  struct Row {
    std::string user;
    std::string machine;
    std::string extension;
  } rows[] = {
      {".config/chromium/NativeMessagingHosts/", "etc/chromium/native-messaging-hosts/", "chrome-extension://"},
      {".config/microsoft-edge/NativeMessagingHosts/", "etc/opt/edge/native-messaging-hosts/", "chrome-extension://"},
      {".mozilla/native-messaging-hosts/", "usr/lib/mozilla/native-messaging-hosts/", "webext@vemox.org"},
  };
  for (const bool user : {true, false}) {
    TraceLines::Clear();
    // Without administrator rights the system form answers false and traces a SKIPPED line; there
    // are no files to check, so the loop goes on.
    if (!user && !OsIsAdministrator()) {
      EXPECT_FALSE(SetupCommand("-setup webext -install system"));
      EXPECT_EQ(TraceLines::Count("Setup - Install plugin web-extension SKIPPED"), 1u);
      continue;
    }
    ASSERT_TRUE(SetupCommand(user ? "-setup webext -install user" : "-setup webext -install system"))
        << TraceLines::Dump();
    EXPECT_EQ(TraceLines::Count("Setup - Install plugin web-extension OK"), 1u);
    for (const Row& row : rows) {
      const std::string path = (user ? home_ + row.user : Path(row.machine)) + host;
      const std::string text = Read(path);
      // The path as a JSON string: its quotes and backslash escaped.
      EXPECT_NE(text.find("\"path\": \"" + Path("Program \\\"Files\\\"\\\\Vemox/") + ctx_->key + "\""),
                std::string::npos)
          << path << "\n" << text;
      EXPECT_NE(text.find("\"name\": \"" + std::string(kHostName) + "\""), std::string::npos) << text;
      EXPECT_NE(text.find(row.extension), std::string::npos) << text;
      // The stored manifest holds these placeholders, and none may be left in the written file.
      EXPECT_EQ(text.find("{path}"), std::string::npos);
      EXPECT_EQ(text.find("{name}"), std::string::npos);
      // A full JSON reader has the last word, since the text searches above would not notice a
      // broken structure around the fields.
      EXPECT_EQ(Run("python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + path + "'"), 0) << text;
    }
    const std::string external = (user ? home_ + ".config/chromium/External Extensions/"
                                       : Path("usr/share/chromium/extensions/")) +
                                 kExtensionId + ".json";
    EXPECT_EQ(Read(external), "{\n  \"external_update_url\": \"https://clients2.google.com/service/update2/crx\"\n}\n");
  }
  EXPECT_TRUE(SetupCommand("-setup webext -uninstall user"));
  // The removal needs the same rights as the install, so its result equals the rights of the
  // account that runs the test.
  EXPECT_EQ(SetupCommand("-setup webext -uninstall system"), OsIsAdministrator());
  EXPECT_EQ(Files(), before);
}

// The fields are found by a plain text search for the stored spelling, not by a JSON reader, and a
// value without its end gives an empty text instead of a part of it.
TEST_F(SetupBrowserTest, ManifestFieldsAreFoundAsStored) {
  struct Case {
    const char* manifest;
    const char* name;
    const char* id;
  } cases[] = {
      {"{\"name\": \"a.b\", \"allowed_origins\": [\"chrome-extension://abc/\"]}", "a.b", "abc"},
      {"{\"name\":\"a.b\"}", "", ""},        // no blank after the colon: not the stored form
      {"{\"name\": \"open", "", ""},         // cut short
      {"chrome-extension://abc", "", ""},  // no closing slash
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WebExtField(c.manifest, "name"), c.name) << c.manifest;
    EXPECT_EQ(WebExtExtensionId(c.manifest), c.id) << c.manifest;
  }
  // An install folder that overflows the manifest's room (each control
  // character takes six in JSON) fails its rows alone, with their lines.
  const std::string deep = Path(std::string(100, '\x01') + "/");
  ASSERT_TRUE(OsSetInstallDirectory(deep.c_str()));
  EXPECT_FALSE(SetupWebExtension(true, true));
  EXPECT_EQ(TraceLines::Count("Setup - Manifest 'webext_chrome.json' too long"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Setup - Install plugin web-extension FAILED"), 1u);
  // The row that does not fit writes no file at all, rather than a manifest cut short.
  EXPECT_FALSE(fs::exists(home_ + ".config/chromium/NativeMessagingHosts/" + std::string(kHostName) + ".json"));
}

}  // namespace
