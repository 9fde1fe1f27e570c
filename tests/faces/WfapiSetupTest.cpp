// Registering the virtual driver with a Citrix ICA client: a client folder
// of our own under the state root, with its module list (module.ini or the
// registry) and its authentication-manager file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "faces/WfapiSetup.h"
#include "platform/Registry.h"
#include "system/OsFolder.h"
#include "system/Registry.h"

namespace {

// The setup tests run the install and removal command against a made-up client folder, then read
// back the module list, the driver entry, the copied driver file and the authentication-manager
// value. The same read function takes a module.ini path or this registry path, so a test picks the
// store by making module.ini or leaving it out. The fixture puts a driver file of known content in
// the install directory and collects trace lines, which show how a command ended. The last two
// tests call the list, channel name and message helpers directly.
constexpr char kModules[] = "SOFTWARE\\Citrix\\ICA Client\\Engine\\Configuration\\Advanced\\Modules\\";
// The old value has to be replaced on install and emptied on removal, while the "Tracing" entry
// has to survive both.
constexpr char kAuthMan[] =
    "<?xml version=\"1.0\"?>\n<plist>\n<dict>\n  <key>Tracing</key>\n  <value>0</value>\n"
    "  <key>PKCS11module</key>\n  <value>old.so</value>\n</dict>\n</plist>\n";
constexpr char kAuthManWithoutKey[] = "<plist><dict><key>Tracing</key><value>0</value></dict></plist>";

class WfapiSetupTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // A fatal assertion in the base only returns from the base's own SetUp, so the failure has to
    // be checked here before its paths are used.
    if (HasFatalFailure()) return;
    ClearPathCaches();
    char directory[kMaxPath] = {};
    ASSERT_TRUE(OsGetInstallDirectory(directory, sizeof directory));
    install_ = directory;
    // The slash is needed because file names are appended directly, and because library_ is later
    // compared with the path written to the authentication-manager file.
    if (install_.back() != '/') install_ += '/';
    library_ = install_ + ctx_->libraryFileName;
    // The content is a marker: reading it back from the client folder shows which source file was
    // copied.
    Write(library_, "driver bytes");
    folder_ = Path("Citrix/ICA Client/");
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    // The module list and the "InstallFolder" value both lie under this key, so neither reaches
    // the next test.
    RegistryDelete(kWinHkeyLocalMachine, "SOFTWARE\\Citrix", nullptr);
    ConfigTestRoot::TearDown();
  }

  // A null argument leaves that file out, whereas an empty module list still makes a module.ini
  // with an empty "VirtualDriverEx".
  void MakeClient(const char* moduleList, const char* authMan) {
    std::filesystem::create_directories(folder_ + "config");
    if (moduleList)
      Write(folder_ + "config/module.ini",
            std::string("[ICA 3.0]\nVirtualDriverEx=") + moduleList + "\n[Thinwire3.0]\nDriverName=VDTW.DLL\n");
    if (authMan) Write(folder_ + "config/AuthManConfig.xml", authMan);
  }
  // An empty value reads as none.
  std::string Ini(const char* section, const char* key) {
    char text[kWfapiListCapacity] = {};
    return WfapiStoreRead((folder_ + "config/module.ini").c_str(), section, key, text, sizeof text) ? text : "";
  }
  // Unlike Ini, this keeps a failed read apart from an empty value.
  std::string Registry(const char* section, const char* key) {
    char text[kWfapiListCapacity] = {};
    return WfapiStoreRead(kModules, section, key, text, sizeof text) ? text : "<none>";
  }
  std::string AuthMan() { return Read(folder_ + "config/AuthManConfig.xml"); }

  std::string install_;
  std::string library_;
  std::string folder_;
};

TEST_F(WfapiSetupTest, ModuleListsAcrossInstallAndRemoval) {
  // The steps of a case run in order on one client folder, so a removal works on what the install
  // before it left.
  struct Step {
    bool install;
    bool ok;
    const char* list;  // "VirtualDriverEx" afterwards
  };
  // In the blank-led case " VDA,Vemox ,  VDB", the old entry is found despite its trailing blank
  // and dropped, the new one goes to the front, and items are joined again with a comma and one
  // blank: " Vemox, VDA, VDB". In "VDA,,VDB" reading stops at the empty item, so VDB is lost and
  // "Vemox, VDA" remains.
  struct Case {
    const char* name;
    const char* before;
    std::vector<Step> steps;
  } cases[] = {
      {"install twice keeps one entry at the front",
       "Thinwire3.0, ClientDrive",
       {{true, true, "Vemox, Thinwire3.0, ClientDrive"}, {true, true, "Vemox, Thinwire3.0, ClientDrive"}}},
      {"a blank-led list keeps its blank",
       " VDA,Vemox ,  VDB",
       {{true, true, " Vemox, VDA, VDB"}, {false, true, " VDA, VDB"}}},
      {"an empty item ends the old list", "VDA,,VDB", {{true, true, "Vemox, VDA"}}},
      {"removal from a list that only held the driver", "Vemox", {{false, true, ""}}},
      {"an empty list", "", {{true, true, "Vemox"}, {false, true, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new folder, otherwise the driver file or entries of the case before
    // could satisfy its checks.
    std::filesystem::remove_all(Path("Citrix"));
    MakeClient(c.before, kAuthMan);
    for (const Step& step : c.steps) {
      EXPECT_EQ(WfapiSetupVdapi(step.install, ""), step.ok) << TraceLines::Dump();
      EXPECT_EQ(Ini("ICA 3.0", "VirtualDriverEx"), step.list);
      const std::string target = folder_ + ctx_->libraryFileName;
      if (step.install) {
        // The entry holds the bare file name, while the authentication-manager file below gets the
        // full path of the library in the install directory, not of the copy.
        EXPECT_EQ(Ini("Vemox", "DriverNameWin32"), ctx_->libraryFileName);
        EXPECT_EQ(Ini("Vemox", "DriverNameWin16"), "Unsupported");
        EXPECT_EQ(Ini("Vemox", "DriverName"), "Unsupported");
        EXPECT_EQ(Read(target), "driver bytes");
        EXPECT_NE(AuthMan().find("<key>PKCS11module</key>\n  <value>" + library_ + "</value>"), std::string::npos)
            << AuthMan();
      } else {
        EXPECT_EQ(Read(folder_ + "config/module.ini").find("[Vemox]"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(target));
        // Removal keeps the key and empties its value; the old "old.so" does not come back.
        EXPECT_NE(AuthMan().find("<key>PKCS11module</key>\n  <value></value>"), std::string::npos) << AuthMan();
      }
      // The client's other entries stay.
      EXPECT_EQ(Ini("Thinwire3.0", "DriverName"), "VDTW.DLL");
      EXPECT_NE(AuthMan().find("<key>Tracing</key>"), std::string::npos);
    }
  }
}

TEST_F(WfapiSetupTest, StoresFoldersAndFailures) {
  // Without module.ini the registry holds the module list.
  MakeClient(nullptr, nullptr);
  ASSERT_EQ(RegistrySetTypedValue(kWinHkeyLocalMachine, (std::string(kModules) + "ICA 3.0").c_str(),
                                  "VirtualDriverEx", " Thinwire3.0"),
            0);
  EXPECT_TRUE(WfapiSetupVdapi(true, ""));
  EXPECT_EQ(Registry("ICA 3.0", "VirtualDriverEx"), " Vemox, Thinwire3.0");
  EXPECT_EQ(Registry("Vemox", "DriverNameWin32"), ctx_->libraryFileName);
  EXPECT_EQ(TraceLines::Count("Setup - Install VDAPI OK"), 1u);
  EXPECT_TRUE(WfapiSetupVdapi(false, ""));
  EXPECT_EQ(Registry("ICA 3.0", "VirtualDriverEx"), " Thinwire3.0");
  // Removal takes away the driver's whole key, not just the values in it.
  EXPECT_FALSE(RegistryKeyExists(kWinHkeyLocalMachine, (std::string(kModules) + "Vemox").c_str()));

  // An authentication-manager file without the key: the module entries are
  // written, the command fails.
  std::filesystem::remove_all(Path("Citrix"));
  MakeClient("Thinwire3.0", kAuthManWithoutKey);
  EXPECT_FALSE(WfapiSetupVdapi(true, ""));
  EXPECT_EQ(TraceLines::Count("Setup - Install VDAPI FAILED"), 1u);
  EXPECT_EQ(Ini("ICA 3.0", "VirtualDriverEx"), "Vemox, Thinwire3.0");
  // The failed command leaves this file exactly as it was, with no key added.
  EXPECT_EQ(AuthMan(), kAuthManWithoutKey);

  // No client folder: nothing to do, and nothing made.
  std::filesystem::remove_all(Path("Citrix"));
  // The successful install above already traced this line once, so the count of 1 below needs a
  // cleared list.
  TraceLines::Clear();
  EXPECT_TRUE(WfapiSetupVdapi(true, ""));
  EXPECT_EQ(TraceLines::Count("Setup - Install VDAPI OK"), 1u);
  EXPECT_FALSE(std::filesystem::exists(Path("Citrix")));

  // The client folder from the registry, then from "-path"; "-file" names
  // the source and the target takes the upper-case driver file name.
  const std::string elsewhere = Path("Elsewhere/ICA/");
  std::filesystem::create_directories(elsewhere + "config");
  Write(elsewhere + "config/module.ini", "[ICA 3.0]\nVirtualDriverEx=Thinwire3.0\n");
  // The folder is stored without its trailing slash, so the setup has to supply the separator
  // itself to find config/module.ini.
  ASSERT_EQ(RegistrySetTypedValue(kWinHkeyLocalMachine, "SOFTWARE\\Citrix\\Install\\ICA Client", "InstallFolder",
                                  elsewhere.substr(0, elsewhere.size() - 1).c_str()),
            0);
  // Different content from the default driver file proves that "-file" chose the source, which is
  // looked up in the install directory.
  Write(install_ + "vmxica.dll", "other bytes");
  EXPECT_TRUE(WfapiSetupVdapi(true, "-file vmxica.dll"));
  const std::string upper = [&] {
    std::string name = std::string(ctx_->key) + ".DLL";
    // The cast matters because std::toupper is undefined for a negative char.
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return name;
  }();
  EXPECT_EQ(Read(elsewhere + upper), "other bytes");
  char text[64] = {};
  ASSERT_TRUE(WfapiStoreRead((elsewhere + "config/module.ini").c_str(), "Vemox", "DriverNameWin32", text, sizeof text));
  EXPECT_EQ(std::string(text), upper);
  const std::string given = Path("Given/");
  std::filesystem::create_directories(given);
  // The "InstallFolder" value from above is still set, so this also shows that "-path" wins over
  // it.
  EXPECT_TRUE(WfapiSetupVdapi(true, ("-path \"" + given + "\"").c_str())) << TraceLines::Dump();
  // The registry list was left as " Thinwire3.0" by the removal at the start of this test, hence
  // the leading blank.
  EXPECT_EQ(Registry("ICA 3.0", "VirtualDriverEx"), " Vemox, Thinwire3.0") << "without module.ini: the registry";
  EXPECT_EQ(Read(given + ctx_->libraryFileName), "driver bytes");

  // A driver file that is missing, or a name longer than the source name
  // can hold, fails.
  EXPECT_FALSE(WfapiSetupVdapi(true, "-file missing.dll"));
  EXPECT_FALSE(WfapiSetupVdapi(true, "-file a-name-of-thirty-two-characters.dll"));
  // The name is neither an ini file nor a registry path, so no store is chosen and the write below
  // is refused.
  EXPECT_EQ(WfapiStoreKind("x.txt"), kWfapiStoreNone);
  EXPECT_FALSE(WfapiStoreWrite("x.txt", "a", "b", "c"));
}

TEST_F(WfapiSetupTest, ListAppendRefusesWhatDoesNotFit) {
  // A list holding just a blank counts as empty: the first item follows the blank without a comma.
  char list[12] = " ";
  EXPECT_TRUE(WfapiListAppend(list, sizeof list, "ABC"));
  EXPECT_STREQ(list, " ABC");
  EXPECT_TRUE(WfapiListAppend(list, sizeof list, "DE"));
  EXPECT_STREQ(list, " ABC, DE");
  // " ABC, DE" has 8 characters; ", FG" would make 12, and the terminator needs a 13th byte in a
  // buffer of 12. The refused append leaves the list unchanged.
  EXPECT_FALSE(WfapiListAppend(list, sizeof list, "FG"));
  EXPECT_STREQ(list, " ABC, DE");
  char single[8] = "A";
  EXPECT_TRUE(WfapiListAppend(single, sizeof single, "B"));
  EXPECT_STREQ(single, "A, B");
}

TEST_F(WfapiSetupTest, ChannelNamesAndTheMessageTest) {
  // Blanks are dropped from the product name, and its 14 characters are not cut, unlike the
  // channel names below.
  std::strcpy(ctx_->productName, "Vemox Smart Card");
  char* product = WfapiChannelName(true, nullptr);
  EXPECT_STREQ(product, "VemoxSmartCard");
  std::free(product);
  // Only the first name of the list is used, cut to seven characters: "CTXLONGNAME;OTHER" gives
  // "CTXLONG". Without a configuration the context's key is cut the same way.
  const std::string settings = "[Service]\nChannelName=CTXLONGNAME;OTHER\n";
  CConfig config;
  ASSERT_TRUE(config.OpenMemory(settings.c_str(), static_cast<u32>(settings.size()), true));
  char* channel = WfapiChannelName(false, &config);
  EXPECT_STREQ(channel, "CTXLONG");
  std::free(channel);
  char* fallback = WfapiChannelName(false, nullptr);
  EXPECT_EQ(std::string(fallback), std::string(ctx_->key).substr(0, 7));
  std::free(fallback);

  WriteProfile("SessionKind=rdp\nRemoteProducts=citrix\n");
  EXPECT_EQ(WfapiMessageTest("wts -message Hi"), 0u);
  EXPECT_EQ(WfapiMessageTest("Wfapi -message Hi"), 0u) << "the word is case-sensitive";
  // The stand-in has no message window: the box times out.
  EXPECT_EQ(WfapiMessageTest("wfapi -message \"Card removed\" -title Vemox -timeout 5"), 32000u);
  // A count of 1 also shows that the two calls returning 0 reported no sent message.
  EXPECT_EQ(TraceLines::Count("CommunicationWFAPI - Send message success (32000)"), 1u);
}

}  // namespace
