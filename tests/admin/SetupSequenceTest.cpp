// The whole installation and its removal on a fresh state root: every step
// with its log line, the faces registered and the global configuration and
// client value written, then a removal that leaves the root as the install
// found it; the configured actions, which the COM registration exports
// block; and the hand-over to an installation of the other bitness.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "admin/SetupCommand.h"
#include "admin/SetupProgramFiles.h"
#include "admin/SetupSequence.h"
#include "admin/SetupTestRoot.h"
#include "browser/ComServer.h"
#include "core/Config.h"
#include "core/ConfigRegistry.h"
#include "core/Context.h"
#include "core/SetupState.h"
#include "system/OsFolder.h"
#include "system/Registry.h"

namespace {

namespace fs = std::filesystem;
using setup_test::Card;
using setup_test::ProviderKey;
using setup_test::Text;

constexpr char kGlobal[] = "HKLM\\SOFTWARE\\Quenbridge\\Vemox\\Client";
constexpr char kClientKey[] = "SOFTWARE\\Quenbridge\\Vemox";
constexpr char kSettings[] =
    "[CSP]\nProviderName=Vemox Test CSP\nRegisterCardPrefix=Vemox\n[KSP]\nProviderName=Vemox Test KSP\n"
    "[MiniDriver]\nRegisterCardPrefix=Vemox MD\n[ATR]\n3=3B8F8001,Configured\n";

class SetupSequenceTest : public setup_test::SetupTestRoot {
 protected:
  void SetUp() override {
    SetupTestRoot::SetUp();
    // The keys that every Windows machine holds, with another product's
    // entries in them.
    ASSERT_TRUE(setup_test::SetText(kWinHkeyClassesRoot, "*\\shellex\\ContextMenuHandlers\\Other", "", "{0}"));
    ASSERT_TRUE(setup_test::SetText(kWinHkeyLocalMachine,
                                    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved", "{0}",
                                    "Other"));
    ASSERT_TRUE(setup_test::SetText(kWinHkeyLocalMachine,
                                    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Other",
                                    "EventMessageFile", "/opt/other/other.so"));
    // The emulated program files folder is the machine root.
    folder_ = Path("Quenbridge/Vemox/Client/");
    std::string root = Path("");
    root.pop_back();
    seen_ = root + "-seen";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove(seen_, ignored);
    SetupTestRoot::TearDown();
  }

  // The store with its static configuration and a host program that notes
  // each start (outside the root, which the tests compare).
  void UseSetupStore(const std::string& install, const std::string& more = "") {
    const std::string host = "#!/bin/sh\necho \"$@\" >> '" + seen_ + "'\n";
    UseStore({{std::string(ctx_->key) + ".cfg", "[Install]\nConfigurationGlobal=" + std::string(kGlobal) + "\n" +
                                                     install + "\n" + kSettings + more},
              {ctx_->hostProgramName, host}});
    config_internal::ForgetStaticConfiguration();
  }
  std::string Seen() const { return fs::exists(seen_) ? Read(seen_) : std::string(); }
  std::string Global(const char* section, const char* key) const {
    CConfig* global = OpenConfigFile(kGlobal, false, true, false);
    if (!global) return "<no configuration>";
    char value[600] = {};
    const bool found = global->GetStringCopy(section, key, value, sizeof value, nullptr);
    ReleaseConfig(global);
    return found ? value : "<none>";
  }

  std::string folder_;
  std::string seen_;
};

TEST_F(SetupSequenceTest, AllInstallsEveryFaceAndTheRemovalLeavesTheRootAsItWas) {
  Configure(kSettings);
  UseSetupStore("Directory=%ProgramFiles%\\Quenbridge\\Vemox\\Client");
  const auto before = Snapshot();
  ASSERT_TRUE(SetupCommand(("-setup all -install -path \"" + folder_ + "\" -language de").c_str()))
      << TraceLines::Dump();

  // Every step says what it did, in the sequence's order.
  const char* const installLines[] = {
      "Setup - Copy files ... OK",       "Setup - Update registry ... OK",
      "Setup - Write config '",          "Setup - Install service OK",
      "Setup - Install plugin ActiveX OK", "Setup - Install shell extension",
      "Setup - Install minidriver OK",   "Setup - Install CSP OK",
      "Setup - Install KSP OK",          "Setup - Install CP OK",
      "Setup - Install report",
      "Setup - Install VDAPI",           "Setup - Install client registration OK",
  };
  const std::string log = TraceLines::Dump();
  size_t at = 0;
  for (const char* line : installLines) {
    const size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << " after position " << at << "\n" << log;
    if (found != std::string::npos) at = found;
  }

  // The program files, the global configuration with the installation's
  // values, the client value and the faces.
  const std::string image = folder_ + ctx_->libraryFileName;
  EXPECT_EQ(Read(image), "library bytes");
  EXPECT_TRUE(fs::exists(folder_ + ctx_->hostProgramName));
  EXPECT_EQ(Global("Install", "Version"), "01040035");
  EXPECT_EQ(Global("Install", "Directory"), folder_);
  EXPECT_EQ(Global("Language", "Current"), "de");
  EXPECT_EQ(Global("CSP", "ProviderName"), "Vemox Test CSP") << "the static configuration was copied";
  EXPECT_TRUE(SetupIsClientRegistered());
  EXPECT_EQ(Text(kWinHkeyLocalMachine, kClientKey, "Client"), image);
  EXPECT_EQ(Text(kWinHkeyLocalMachine, ProviderKey("Vemox Test CSP"), "Image Path"), image);
  EXPECT_EQ(Text(kWinHkeyLocalMachine, Card("Vemox Configured / dynamic 3"), "Crypto Provider"), "Vemox Test CSP");
  EXPECT_EQ(Text(kWinHkeyLocalMachine, Card("Vemox MD Configured / dynamic 3"), "80000001"), image);
  const std::string provider = "{7C3E91B4-5D28-4A6F-8E13-2B9F0C6D471A}";
  EXPECT_EQ(Text(kWinHkeyClassesRoot, "CLSID\\" + provider + "\\InprocServer32", ""), image);
  EXPECT_TRUE(RegistryKeyExists(kWinHkeyLocalMachine,
                                "SYSTEM\\CurrentControlSet\\Services\\Vemox Service"))
      << "the service";
  // The control registers itself through the installed host program.
  EXPECT_NE(Seen().find("-setup activex -install\n"), std::string::npos) << Seen();
  char install[kMaxPath] = {};
  ASSERT_TRUE(OsGetInstallDirectory(install, sizeof install));
  EXPECT_EQ(std::string(install), folder_) << "the process's install folder is the new one";

  TraceLines::Clear();
  ASSERT_TRUE(SetupCommand("-setup all -uninstall")) << TraceLines::Dump();
  const char* const removalLines[] = {
      "Setup - Uninstall client registration OK", "Setup - Uninstall plugin ActiveX OK",
      "Setup - Uninstall CSP OK",                 "Setup - Uninstall KSP OK",
      "Setup - Uninstall CP OK",                  "Setup - Uninstall service OK",
      "Setup - Delete files ... OK",              "Setup - Delete config ... DONE",
  };
  for (const char* line : removalLines) EXPECT_EQ(TraceLines::Count(line), 1u) << line << TraceLines::Dump();
  EXPECT_FALSE(SetupIsClientRegistered());
  EXPECT_NE(Seen().find("-setup activex -uninstall\n"), std::string::npos) << Seen();
  EXPECT_EQ(Diff(before, Snapshot()), "");
}

TEST_F(SetupSequenceTest, ConfiguredActionsRunAroundTheSequenceButNotInsideTheComExports) {
  const std::string marks = seen_ + "-actions";
  const std::string recorder = Path("record.sh");
  Write(recorder, "#!/bin/sh\necho \"$@\" >> '" + marks + "'\n");
  chmod(recorder.c_str(), 0700);
  Configure(std::string(kSettings) + "[Action]\n1=Mark application " + recorder + " marked -wait 20\n");
  UseSetupStore("Directory=%ProgramFiles%\\Quenbridge\\Vemox\\Client\nPreActionInstall=Mark\n"
                "PostActionInstall=Post\nPreActionUninstall=Mark\nPostActionUninstall=Mark\n");
  ASSERT_TRUE(SetupCommand(("-setup all -install -path \"" + folder_ + "\"").c_str())) << TraceLines::Dump();
  // The post-install action runs in the installed host program.
  EXPECT_NE(Seen().find("-action Post\n"), std::string::npos) << Seen();
  ASSERT_TRUE(SetupCommand("-setup all -uninstall"));
  EXPECT_EQ(Read(marks), "marked\nmarked\nmarked\n") << "pre-install, pre- and post-removal";
  EXPECT_EQ(TraceLines::Count("BLOCKED since using MSI setup"), 0u);
  fs::remove(marks);
  fs::remove(seen_);

  // The registration exports run the same sequence with the library's
  // folder; no configured action runs inside them.
  UseSetupStore("Directory=" + store_ + "\nPreActionInstall=Mark\nPostActionInstall=Post\n"
                "PreActionUninstall=Mark\nPostActionUninstall=Mark\n");
  TraceLines::Clear();
  EXPECT_EQ(SetupCommand("-setup com -install"), true) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Setup - Install CSP OK"), 1u) << TraceLines::Dump();
  EXPECT_EQ(Text(kWinHkeyLocalMachine, kClientKey, "Client"), store_ + ctx_->libraryFileName);
  EXPECT_EQ(TraceLines::Count("Setup - Internal setup action 'Mark' BLOCKED since using MSI setup"), 1u);
  EXPECT_EQ(TraceLines::Count("Setup - Internal setup action 'Post' BLOCKED since using MSI setup"), 1u);
  EXPECT_FALSE(ComIsExportRegistration());
  TraceLines::Clear();
  EXPECT_EQ(SetupCommand("-setup com -uninstall"), true) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Setup - Internal setup action 'Mark' BLOCKED since using MSI setup"), 2u);
  EXPECT_EQ(TraceLines::Count("Setup - Uninstall CSP OK"), 1u);
  EXPECT_FALSE(SetupIsClientRegistered());
  EXPECT_FALSE(fs::exists(marks)) << Read(marks);
  EXPECT_EQ(Seen().find("-action"), std::string::npos) << Seen();
}

// A suite of its own, which runs beside the one above.
using SetupSequenceEdgeTest = SetupSequenceTest;

TEST_F(SetupSequenceEdgeTest, RemovalHandsOverToTheTwinOfTheOtherBitness) {
  // An installation under a Program Files folder has its twin under the
  // 32-bit one.
  folder_ = Path("Program Files/Quenbridge/Vemox/Client/");
  Configure(kSettings);
  UseSetupStore("Directory=" + folder_);
  const std::string twin = Path("Program Files (x86)/Quenbridge/Vemox/Client/") + ctx_->hostProgramName;
  char other[kMaxPath] = {};
  const std::string twinSeen = seen_ + "-twin";
  ASSERT_TRUE(SetupCommand(("-setup all -install -path \"" + folder_ + "\"").c_str())) << TraceLines::Dump();
  EXPECT_FALSE(SetupOtherBitnessPath(folder_.c_str(), other, sizeof other)) << "no twin yet";
  fs::create_directories(fs::path(twin).parent_path());
  Write(twin, "#!/bin/sh\necho \"$@\" >> '" + twinSeen + "'\n");
  chmod(twin.c_str(), 0700);
  ASSERT_TRUE(SetupOtherBitnessPath(folder_.c_str(), other, sizeof other));
  EXPECT_EQ(std::string(other), twin);

  // A host program that stays (here a folder in its place, which no file
  // removal takes) keeps the twin from starting.
  const std::string own = folder_ + ctx_->hostProgramName;
  fs::remove(own);
  fs::create_directories(own + "/kept");
  TraceLines::Clear();
  EXPECT_FALSE(SetupCommand("-setup all -uninstall"));
  EXPECT_EQ(TraceLines::Count("Setup - File '" + own + "' still exists, so will not start other setup '" + twin + "'"),
            1u)
      << TraceLines::Dump();
  EXPECT_FALSE(fs::exists(twinSeen));
  fs::remove_all(own);

  // Once it is gone, the silent removal, run again, ends with the twin's.
  TraceLines::Clear();
  ASSERT_TRUE(SetupCommand("-uninstall -silent")) << TraceLines::Dump();
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(fs::exists(twinSeen) ? Read(twinSeen) : "", "-uninstall -silent\n");
  fs::remove(twinSeen);
}

TEST_F(SetupSequenceEdgeTest, EdgesOfTheSequence) {
  Configure(kSettings);
  // A given folder of 260 characters or more gives way to the configured
  // one; a one-character action runs nothing.
  UseSetupStore("Directory=%ProgramFiles%\\Quenbridge\\Vemox\\Client\nPreActionInstall=x\n");
  const std::string tooLong = Path("long/") + std::string(260, 'l');
  EXPECT_TRUE(SetupInstall(tooLong.c_str(), nullptr)) << TraceLines::Dump();
  EXPECT_TRUE(fs::exists(folder_ + ctx_->libraryFileName));
  EXPECT_FALSE(fs::exists(Path("long")));
  EXPECT_EQ(TraceLines::Count("TokenEvent - "), 0u) << TraceLines::Dump();
  EXPECT_TRUE(SetupUninstall());
  EXPECT_FALSE(fs::exists(folder_));

  // Without the configured folder the product's folder under the program
  // files is the install folder.
  CConfig* bare = OpenConfigMemory("[Install]\n", 10);
  ASSERT_NE(bare, nullptr);
  char folder[kMaxPath] = {};
  ASSERT_TRUE(SetupGetInstallFolder(bare, folder, sizeof folder));
  EXPECT_EQ(std::string(folder), Path("Vemox/"));
  ReleaseConfig(bare);

  struct Version {
    u32 packed;
    const char* text;
  } versions[] = {{0x01040035, "01040035"}, {0x01040000, "0104"}, {0x01000000, "01"}, {0x00000000, "00"},
                  {0x10000001, "10000001"}};
  for (const Version& v : versions) EXPECT_EQ(SetupPackedVersion(v.packed), v.text) << v.text;
}

}  // namespace
