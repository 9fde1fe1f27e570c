// The setup command on a fresh state root: its dispatch, the running state
// (counter, marker, silent), and the registration steps, each of which
// leaves the registry stand-in and the state root as they were once it is
// taken back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "admin/SetupAppCompat.h"
#include "admin/SetupCommand.h"
#include "admin/SetupLinks.h"
#include "admin/SetupProgramFiles.h"
#include "admin/SetupProviders.h"
#include "browser/ActiveXSetup.h"
#include "common/TraceLines.h"
#include "core/Compress.h"
#include "core/Config.h"
#include "core/ConfigRegistry.h"
#include "core/ConfigTestRoot.h"
#include "core/Context.h"
#include "core/Language.h"
#include "core/SetupState.h"
#include "core/Trace.h"
#include "logon/CredentialSettings.h"
#include "logon/LogonUiHarness.h"
#include "platform/ComClassStore.h"
#include "platform/Registry.h"
#include "system/DataStore.h"
#include "system/OsFile.h"
#include "system/OsFolder.h"
#include "system/OsIdentity.h"
#include "system/OsModule.h"
#include "system/Registry.h"
#include "winprov/CspSettings.h"
#include "winprov/ksp/KspRegistration.h"
#include "winprov/ksp/KspSettings.h"
#include "winprov/minidriver/MiniDriverSettings.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<u8>;

constexpr char kProvider[] = "Vemox Test CSP";
constexpr char kForeignImage[] = "/opt/other/vemox.so";

std::string Card(const std::string& name) { return std::string(kSmartCardsKey) + "\\" + name; }
std::string ProviderKey(const std::string& name) { return std::string(kProvidersKey) + "\\" + name; }

std::string Text(OsHandle root, const std::string& key, const char* name) {
  char buffer[600] = {};
  u32 length = sizeof buffer;
  if (RegistryGetString(root, key.c_str(), name, buffer, &length) != 0) return "<none>";
  return buffer;
}

Bytes Binary(const std::string& key, const char* name) {
  u8 buffer[80] = {};
  u32 length = sizeof buffer;
  if (RegistryReadBinary(kWinHkeyLocalMachine, key.c_str(), name, buffer, &length) != 0) return {};
  return Bytes(buffer, buffer + length);
}

bool SetText(OsHandle root, const std::string& key, const char* name, const std::string& value) {
  return RegistrySetValue(root, key.c_str(), name, kWinRegSz, value.c_str(), static_cast<u32>(value.size() + 1)) == 0;
}

class SetupCommandTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    char library[kMaxPath] = {};
    if (OsGetLibraryPath(library, sizeof library)) savedLibrary_ = library;
    DataStoreReleaseProcessLists();
    // The browser steps write below the home folder.
    home_ = std::make_unique<ScopedVariable>("HOME", Path("home/").c_str());
    install_ = Path("Vemox/");
    ASSERT_TRUE(OsSetInstallDirectory(install_.c_str()));
    Configure("");
    SeedSystem();
    // Every setup command records the host program with the Compatibility
    // Assistant; once that is there, the commands leave the hives as they
    // were.
    SetupCleanAppCompat();
    TraceSetCallback(TraceLines::Collect);
    TraceLines::Clear();
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    FreeSettings();
    DataStoreReleaseProcessLists();
    // A loaded store hands its configuration to the built-in one; later
    // tests must not read it.
    config_internal::ForgetStaticConfiguration();
    OsSetLibraryPath(savedLibrary_.c_str());
    home_.reset();
    ConfigTestRoot::TearDown();
  }
  static void FreeSettings() {
    KspFreeSettings();
    CspFreeSettings();
    MiniDriverFreeSettings();
  }
  void Configure(const std::string& text) {
    Write(MainPath(), text);
    FreeSettings();
  }
  std::string Image() const { return install_ + ctx_->libraryFileName; }

  // This library's data store: a library file in a folder of its own with
  // the store as its side file.
  void UseStore(const std::vector<std::pair<std::string, std::string>>& files) {
    DataStoreReleaseProcessLists();
    const std::string folder = Path("lib/");
    fs::create_directories(folder);
    Write(folder + ctx_->libraryFileName, "library bytes");
    DataStoreEntry* list = nullptr;
    for (const auto& [name, data] : files)
      list = DataStoreAddEntry(list, name.c_str(), reinterpret_cast<const u8*>(data.data()),
                               static_cast<u32>(data.size()));
    u32 length = 0;
    u8* container = DataStoreSerialize(list, false, &length);
    DataStoreFree(list);
    ASSERT_NE(container, nullptr);
    Write(folder + ctx_->key + ".db", std::string(reinterpret_cast<char*>(container), length));
    std::free(container);
    ASSERT_TRUE(OsSetLibraryPath((folder + ctx_->libraryFileName).c_str()));
    store_ = folder;
  }

  // What a Windows machine holds before setup: the databases' keys, another
  // product's provider whose library has our file name in its own folder,
  // and a card of another minidriver that names that provider.
  static void SeedSystem() {
    ASSERT_TRUE(SetText(kWinHkeyLocalMachine, ProviderKey("Other CSP"), "Image Path", kForeignImage));
    ASSERT_EQ(RegistrySetDword(kWinHkeyLocalMachine, ProviderKey("Other CSP").c_str(), "Type", 1), 0);
    ASSERT_TRUE(SetText(kWinHkeyLocalMachine, Card("Other Card"), "Crypto Provider", "Other CSP"));
    ASSERT_TRUE(SetText(kWinHkeyLocalMachine, Card("Other MD Card"), "Crypto Provider", kBaseSmartCardProvider));
    ASSERT_TRUE(SetText(kWinHkeyLocalMachine, Card("Other MD Card"), "80000001", "/opt/other/othermd.so"));
    const u8 atr[] = {0x3B, 0x02, 0x14, 0x50};
    ASSERT_EQ(RegistrySetBinary(kWinHkeyLocalMachine, Card("Other MD Card").c_str(), "ATR", atr, sizeof atr), 0);
    ASSERT_TRUE(SetText(kWinHkeyLocalMachine,
                        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\{0}",
                        "", "Password"));
    ASSERT_TRUE(SetText(kWinHkeyLocalMachine,
                        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider "
                        "Filters\\{0}",
                        "", "Other filter"));
    ASSERT_TRUE(SetText(kWinHkeyClassesRoot, "CLSID\\{0}", "", "Other class"));
    ASSERT_TRUE(SetText(kWinHkeyLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other",
                        "DisplayName", "Other"));
    ASSERT_TRUE(SetText(kWinHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Cryptography\\Providers\\Other KSP",
                        "Aliases", "Other"));
    // The shared component categories exist on every machine; the
    // control's removal leaves them.
    ASSERT_GE(RegisterActiveX(nullptr), 0);
    ASSERT_GE(UnregisterActiveX(), 0);
  }

  // Every file under the state root with its content; the hives without the
  // keys' write times, which say when, not what.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root_.Path())) {
      const std::string path = entry.path().string();
      if (entry.is_directory() || path.ends_with(".lock") || path == MainPath()) continue;
      std::string content = Read(path);
      if (path.ends_with(".hive")) {
        std::istringstream lines(content);
        std::string line, kept;
        while (std::getline(lines, line)) {
          if (line.starts_with("K ")) line = line.substr(0, line.rfind(' '));
          kept += line + "\n";
        }
        content = kept;
      }
      files[path.substr(root_.Path().size())] = content;
    }
    return files;
  }
  static std::string Diff(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    std::string out;
    for (const auto& [path, content] : a) {
      auto other = b.find(path);
      if (other == b.end()) out += "gone: " + path + "\n";
      else if (other->second != content) out += "changed: " + path + "\n" + content + "---\n" + other->second;
    }
    for (const auto& [path, content] : b) {
      if (!a.count(path)) out += "new: " + path + "\n";
    }
    return out;
  }

  std::string install_;
  std::string savedLibrary_;
  std::string store_;
  std::unique_ptr<ScopedVariable> home_;
};

TEST(SetupAtr, TextsBecomeBytesAndMasks) {
  struct Case {
    const char* text;
    Bytes atr;
    Bytes mask;
  } cases[] = {
      {"3B7F9600", {0x3B, 0x7F, 0x96, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"3b7f", {0x3B, 0x7F}, {0xFF, 0xFF}},
      // Two non-hexadecimal characters: a byte that matches anything.
      {"3BXX9600", {0x3B, 0x00, 0x96, 0x00}, {0xFF, 0x00, 0xFF, 0xFF}},
      // A digit and a letter X: the high nibble only.
      {"3X", {0x30}, {0xF0}},
      {"X3", {0x03}, {0x0F}},
      // ':' and ';' leave the low nibble 0 with its mask bits set.
      {"3:4;", {0x30, 0x40}, {0xFF, 0xFF}},
      // An odd length ends with a byte of its own.
      {"3B7", {0x3B, 0x70}, {0xFF, 0xFF}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    u8 atr[kSetupAtrMax] = {};
    u8 mask[kSetupAtrMax] = {};
    const u32 n = SetupParseAtr(c.text, atr, mask);
    EXPECT_EQ(Bytes(atr, atr + n), c.atr) << c.text;
    EXPECT_EQ(Bytes(mask, mask + n), c.mask) << c.text;
  }
  // At most 64 bytes.
  u8 atr[kSetupAtrMax] = {};
  u8 mask[kSetupAtrMax] = {};
  EXPECT_EQ(SetupParseAtr(std::string(200, 'A').c_str(), atr, mask), kSetupAtrMax);
}

TEST_F(SetupCommandTest, CardNamesCountThroughARepeatedModel) {
  const std::string image = Image();
  ASSERT_TRUE(CalaisRegisterCards(kProvider, image.c_str(), "Vemox",
                                  "FINEID,3B7F9600;FINEID,3B7F9601;CardOS,3BD2XX00;", "Vemox KSP"));
  struct Case {
    const char* name;
    Bytes atr;
    Bytes mask;
  } cases[] = {
      {"Vemox FINEID 0", {0x3B, 0x7F, 0x96, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"Vemox FINEID 1", {0x3B, 0x7F, 0x96, 0x01}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"Vemox CardOS 0", {0x3B, 0xD2, 0x00, 0x00}, {0xFF, 0xFF, 0x00, 0xFF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(kWinHkeyLocalMachine, Card(c.name), "Crypto Provider"), kProvider) << c.name;
    EXPECT_EQ(Binary(Card(c.name), "ATR"), c.atr) << c.name;
    EXPECT_EQ(Binary(Card(c.name), "ATRMask"), c.mask) << c.name;
    EXPECT_EQ(Text(kWinHkeyLocalMachine, Card(c.name), "Smart Card Key Storage Provider"), "Vemox KSP");
    EXPECT_EQ(Text(kWinHkeyLocalMachine, Card(c.name), "80000001"), "<none>");
  }
  // The base provider's cards name this library as their minidriver.
  ASSERT_TRUE(CalaisRegisterCard(kBaseSmartCardProvider, image.c_str(), "MD", "PIV", 0, "3B8F8001", "ignored"));
  EXPECT_EQ(Text(kWinHkeyLocalMachine, Card("MD PIV 0"), "80000001"), image);
  EXPECT_EQ(Text(kWinHkeyLocalMachine, Card("MD PIV 0"), "Smart Card Key Storage Provider"),
            "Microsoft Smart Card Key Storage Provider");

  // A card whose ATR has fewer than 4 bytes ends the list; nothing of it
  // is written, the cards before it stay.
  EXPECT_FALSE(CalaisRegisterCards(kProvider, image.c_str(), "Short", "A,3B7F9600;B,3B7F;C,3B7F9600", nullptr));
  EXPECT_TRUE(RegistryKeyExists(kWinHkeyLocalMachine, Card("Short A 0").c_str()));
  EXPECT_FALSE(RegistryKeyExists(kWinHkeyLocalMachine, Card("Short B 0").c_str()));
  EXPECT_FALSE(RegistryKeyExists(kWinHkeyLocalMachine, Card("Short C 0").c_str()));

  // An over-long model is cut so that the card name stays a key name.
  const std::string model(400, 'M');
  ASSERT_TRUE(CalaisRegisterCard(kProvider, image.c_str(), "Long", model.c_str(), 7, "3B7F9600", nullptr));
  const std::string name = "Long " + std::string(255 - 7, 'M') + " 7";
  EXPECT_EQ(name.size(), 255u);
  EXPECT_TRUE(RegistryKeyExists(kWinHkeyLocalMachine, Card(name).c_str()));
}

TEST_F(SetupCommandTest, CspInstallsAndItsRemovalKeepsForeignEntries) {
  const auto before = Snapshot();
  Configure("[CSP]\nProviderName=Vemox Test CSP\nRegisterCardPrefix=Vemox\n[ATR]\n3=3B8F8001,Configured\n");
  // Prefix match: more words behind the step still run it.
  ASSERT_TRUE(SetupCommand("-setup csp -install -extra")) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Setup - Install CSP OK"), 1u);
  EXPECT_EQ(Text(kWinHkeyLocalMachine, ProviderKey(kProvider), "Image Path"), Image());
  EXPECT_EQ(Text(kWinHkeyLocalMachine, ProviderKey(kProvider), "SigInFile"), "0");
  EXPECT_EQ(Text(kWinHkeyLocalMachine, ProviderKey(kProvider), "Type"), "1");
  EXPECT_EQ(Text(kWinHkeyLocalMachine, Card("Vemox Configured / dynamic 3"), "Crypto Provider"), kProvider);
  EXPECT_EQ(Binary(Card("Vemox Configured / dynamic 3"), "ATR"), (Bytes{0x3B, 0x8F, 0x80, 0x01}));

  ASSERT_TRUE(SetupCommand("-setup csp -uninstall"));
  EXPECT_EQ(TraceLines::Count("Setup - Uninstall CSP OK"), 1u);
  EXPECT_EQ(Text(kWinHkeyLocalMachine, ProviderKey("Other CSP"), "Image Path"), kForeignImage);
  EXPECT_TRUE(RegistryKeyExists(kWinHkeyLocalMachine, Card("Other Card").c_str()));
  EXPECT_TRUE(RegistryKeyExists(kWinHkeyLocalMachine, Card("Other MD Card").c_str()));
  EXPECT_EQ(Diff(before, Snapshot()), "");

  // Without a card prefix only the provider key is written.
  Configure("[CSP]\nProviderName=Vemox Test CSP\n");
  ASSERT_TRUE(SetupCommand("-setup csp -install"));
  EXPECT_TRUE(RegistryKeyExists(kWinHkeyLocalMachine, ProviderKey(kProvider).c_str()));
  EXPECT_FALSE(RegistryKeyExists(kWinHkeyLocalMachine, Card("Vemox Configured / dynamic 3").c_str()));
  ASSERT_TRUE(SetupCommand("-setup csp -uninstall"));
  EXPECT_EQ(Diff(before, Snapshot()), "");

  // A provider name in the value's slot of another type is no name of ours.
  Configure("");
  EXPECT_FALSE(SetupCommand("-setup csp -install"));
  EXPECT_EQ(TraceLines::Count("Setup - Install CSP FAILED"), 1u);
  EXPECT_EQ(Diff(before, Snapshot()), "");
}

TEST_F(SetupCommandTest, KspCopiesTheLibraryUnderTheStateRoot) {
  Configure("[KSP]\nProviderName=Vemox Test KSP\n");
  char system[kMaxPath] = {};
  ASSERT_TRUE(OsGetSetupSystemDirectory(system, sizeof system));
  EXPECT_EQ(std::string(system), Path("system32/"));
  char libraries[kMaxPath] = {};
  ASSERT_TRUE(OsGetSystemDirectory(libraries, sizeof libraries));
  EXPECT_TRUE(fs::exists(std::string(libraries) + "libc.so.6")) << "the loaders still find the system's libraries";
  const auto before = Snapshot();
  ASSERT_TRUE(SetupCommand("-setup ksp -install")) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Setup - Install KSP OK"), 1u);
  EXPECT_TRUE(fs::exists(std::string(system) + KspImageName()));
  EXPECT_FALSE(fs::exists(std::string(libraries) + KspImageName()));
  ASSERT_TRUE(SetupCommand("-setup ksp -uninstall"));
  EXPECT_FALSE(fs::exists(std::string(system) + KspImageName()));
  EXPECT_EQ(Diff(before, Snapshot()), "");
}

TEST_F(SetupCommandTest, MinidriverCardsAreOursAloneToRemove) {
  const auto before = Snapshot();
  Configure("[MiniDriver]\nRegisterCardPrefix=Vemox MD\n[ATR]\n1=3B8F8001,Configured\n");
  ASSERT_TRUE(SetupCommand("-setup md -install")) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Setup - Install minidriver OK"), 1u);
  const std::string card = Card("Vemox MD Configured / dynamic 1");
  EXPECT_EQ(Text(kWinHkeyLocalMachine, card, "Crypto Provider"), kBaseSmartCardProvider);
  EXPECT_EQ(Text(kWinHkeyLocalMachine, card, "80000001"), Image());
  ASSERT_TRUE(SetupCommand("-setup md -uninstall"));
  EXPECT_EQ(Text(kWinHkeyLocalMachine, Card("Other MD Card"), "80000001"), "/opt/other/othermd.so");
  EXPECT_EQ(Diff(before, Snapshot()), "");

  // Without a card prefix the step fails and writes nothing.
  Configure("[MiniDriver]\n");
  EXPECT_FALSE(SetupCommand("-setup md -install"));
  EXPECT_EQ(TraceLines::Count("Setup - Install minidriver FAILED"), 1u);
  EXPECT_EQ(Diff(before, Snapshot()), "");
}

TEST_F(SetupCommandTest, CredentialProviderKeysReachOurClassFactory) {
  // The install folder is the library's own, as after the copy of the
  // program files, so that the class lookup loads this very module.
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(VEMOX_LIBRARY, resolved), nullptr);
  const std::string library = resolved;
  const std::string folder = library.substr(0, library.rfind('/') + 1);
  const std::string savedName = ctx_->libraryFileName;
  std::snprintf(ctx_->libraryFileName, sizeof ctx_->libraryFileName, "%s", library.substr(folder.size()).c_str());
  ASSERT_TRUE(OsSetInstallDirectory(folder.c_str()));
  const auto before = Snapshot();
  ASSERT_TRUE(SetupCommand("-setup cp -install"));
  EXPECT_EQ(TraceLines::Count("Setup - Install CP OK"), 1u);
  const std::string clsid = "{7C3E91B4-5D28-4A6F-8E13-2B9F0C6D471A}";
  struct Case {
    OsHandle root;
    std::string key;
    const char* value;
    std::string data;
  } cases[] = {
      {kWinHkeyLocalMachine,
       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\" + clsid, "",
       "Vemox Credential Provider"},
      {kWinHkeyClassesRoot, "CLSID\\" + clsid, "", "Vemox Credential Provider"},
      {kWinHkeyClassesRoot, "CLSID\\" + clsid + "\\InprocServer32", "", library},
      {kWinHkeyClassesRoot, "CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {kWinHkeyLocalMachine,
       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider Filters\\" + clsid, "",
       "Vemox Credential Provider Filter"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.root, c.key, c.value), c.data) << c.key << " " << c.value;

  // LogonUI's way in: the class id, the registered server, its
  // DllGetClassObject, the factory's provider.
  PlatformComServersClear();
  logonui::LogonUi logon;
  logon.Use(PlatformComGetClassObject, nullptr, nullptr, nullptr);
  logonui::ICredentialProvider* provider = logon.Provider();
  ASSERT_NE(provider, nullptr) << "the provider through the registered server";
  const auto loaded = PlatformComLoadedServers();
  EXPECT_NE(std::find(loaded.begin(), loaded.end(), library), loaded.end());
  // The loaded server answers for its objects; it stays loaded, as its
  // unloading would leave its process-long state behind.
  void* server = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(server, nullptr);
  const auto canUnloadNow = reinterpret_cast<logonui::CanUnloadNowFn>(dlsym(server, "DllCanUnloadNow"));
  ASSERT_NE(canUnloadNow, nullptr);
  EXPECT_EQ(canUnloadNow(), logonui::S_FALSE) << "the provider is alive";
  EXPECT_EQ(provider->Release(), 0u);
  EXPECT_EQ(canUnloadNow(), logonui::S_OK) << "a reference was kept";
  dlclose(server);

  ASSERT_TRUE(SetupCommand("-setup cp -uninstall"));
  EXPECT_EQ(Diff(before, Snapshot()), "");
  std::snprintf(ctx_->libraryFileName, sizeof ctx_->libraryFileName, "%s", savedName.c_str());
}

TEST_F(SetupCommandTest, ActiveXInProcessAndThroughTheHostProgram) {
  const auto before = Snapshot();
  ASSERT_TRUE(SetupCommand("-setup activex -install")) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Setup - Install plugin ActiveX OK"), 1u);
  EXPECT_TRUE(RegistryKeyExists(kWinHkeyClassesRoot, kPluginCtlProgId));
  ASSERT_TRUE(SetupCommand("-setup activex -uninstall"));
  EXPECT_EQ(Diff(before, Snapshot()), "");

  // The install sequence's form runs the host program of the install
  // folder, which registers the control in a process of its own.
  fs::create_directories(install_);
  const std::string host = install_ + ctx_->hostProgramName;
  const std::string seen = Path("host-arguments");
  Write(host, "#!/bin/sh\necho \"$@\" >> '" + seen + "'\n");
  chmod(host.c_str(), 0700);
  EXPECT_TRUE(SetupActiveX(true, nullptr, install_.c_str()));
  EXPECT_TRUE(SetupActiveX(false, nullptr, install_.c_str()));
  EXPECT_EQ(Read(seen), "-setup activex -install\n-setup activex -uninstall\n");
  fs::remove(host);
  EXPECT_FALSE(SetupActiveX(true, nullptr, install_.c_str()));
  EXPECT_EQ(TraceLines::Count("Setup - Install plugin ActiveX FAILED"), 1u);
}

TEST_F(SetupCommandTest, DispatchMatchesWordsAsTheTableSays) {
  struct Case {
    const char* line;
    bool result;
  } cases[] = {
      {"-setup shortcuts -create more", false},  // exact rows take no more words
      {"-setup CSP -install", false},            // case-sensitive
      {"-setup nosuch -install", false},
      {"-setup cp", false},
      {"-setup ", false},
      {"-Setup cp -install", false},
      // The COM registration runs the whole sequence, which is not here yet.
      {"-setup com -install", false},
      {"-setup all -install", false},
      {"-setup updateusermode", false},
      {"-setup report -install", true},
      {"-setup report -uninstall", true},
  };
  for (const Case& c : cases) EXPECT_EQ(SetupCommand(c.line), c.result) << c.line;
  EXPECT_FALSE(SetupIsRunning(false));
}

TEST_F(SetupCommandTest, MarkerTellsOtherProcessesASetupRuns) {
  const std::string marker = SetupMarkerPath();
  ASSERT_FALSE(marker.empty());
  EXPECT_EQ(marker.substr(marker.rfind('/') + 1), std::string("~") + ctx_->key + "_setup.bin");
  const auto markerOf = [](u32 id, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size && i < 4; ++i) bytes[i] = static_cast<char>(id >> (8 * i));
    return bytes;
  };
  const u32 parent = static_cast<u32>(getppid());
  struct Case {
    const char* what;
    std::string content;
    bool link;
    bool running;
  } cases[] = {
      {"absent", "", false, false},
      {"a running process", markerOf(parent, 4), false, true},
      {"5 bytes", markerOf(parent, 5), false, false},
      {"an ended process", markerOf(0x7FFFFFF0, 4), false, false},
      {"a link", markerOf(parent, 4), true, false},
  };
  const std::string elsewhere = Path("elsewhere.bin");
  for (const Case& c : cases) {
    fs::remove(marker);
    if (c.link) {
      Write(elsewhere, c.content);
      chmod(elsewhere.c_str(), 0600);
      fs::create_symlink(elsewhere, marker);
    } else if (!c.content.empty()) {
      Write(marker, c.content);
      chmod(marker.c_str(), 0600);
    }
    EXPECT_EQ(SetupIsRunning(true), c.running) << c.what;
    EXPECT_FALSE(SetupIsRunning(false)) << c.what;
  }

  // Another process's marker stays while this one runs and ends a setup.
  fs::remove(marker);
  Write(marker, markerOf(parent, 4));
  chmod(marker.c_str(), 0600);
  EXPECT_TRUE(SetupCommand("-setup report -install"));
  EXPECT_EQ(Read(marker), markerOf(parent, 4));

  // A link in the marker's place is replaced, its target left alone.
  fs::remove(marker);
  Write(elsewhere, "keep");
  fs::create_symlink(elsewhere, marker);
  SetupMarkRunning(true, true);
  EXPECT_TRUE(SetupIsRunning(false));
  EXPECT_TRUE(SetupIsSilent());
  EXPECT_EQ(Read(marker), markerOf(static_cast<u32>(getpid()), 4));
  EXPECT_EQ(Read(elsewhere), "keep");
  // Nested runs count; the marker goes with the outermost end.
  SetupMarkRunning(true, false);
  SetupMarkRunning(false, false);
  EXPECT_TRUE(fs::exists(marker));
  SetupMarkRunning(false, false);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(SetupIsRunning(true));
  EXPECT_FALSE(SetupIsSilent()) << "silent only while a setup runs";
}

TEST_F(SetupCommandTest, SilentInstallRunsTheStoreScriptFromAPrivateFolder) {
  // Without a script in the data store nothing runs (the sequence it
  // would hand on to is not in this build).
  EXPECT_FALSE(SetupCommand("-install -silent"));
  const std::string marker = SetupMarkerPath();
  EXPECT_FALSE(fs::exists(marker));

  const std::string seen = Path("script-seen");
  // The script, a second process, sees the running setup through the
  // marker and reports where it runs.
  const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + seen + "'\ncp '" + marker + "' '" +
                             seen + ".marker'\nls -ld \"$(dirname \"$0\")\" | cut -c1-10 >> '" + seen + "'\n";
  UseStore({{"install.bat", script}});
  Configure("[Language]\nActive=en_US;sv_SE\n");
  LanguageObject().Unload();
  const std::string folder = Path("Program Files/Vemox");
  ASSERT_TRUE(SetupCommand(("-install -silent -path \"" + folder + "\" -language sv_SE").c_str())) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Setup - Run custom script"), 1u);
  std::istringstream lines(Read(seen));
  std::string program, option1, path, option2, language, mode;
  std::getline(lines, program);
  std::getline(lines, option1);
  std::getline(lines, path);
  std::getline(lines, option2);
  std::getline(lines, language);
  std::getline(lines, mode);
  EXPECT_EQ(option1, "-path");
  EXPECT_EQ(path, folder + "/");
  EXPECT_EQ(option2, "-language");
  EXPECT_EQ(language, "sv_SE");
  EXPECT_EQ(mode, "drwx------");
  const std::string temp = program.substr(0, program.rfind('/'));
  EXPECT_NE(temp.find(std::string("~") + ctx_->key), std::string::npos) << temp;
  EXPECT_FALSE(fs::exists(temp)) << "the private folder goes afterwards";
  EXPECT_EQ(Read(seen + ".marker").size(), 4u);
  EXPECT_FALSE(fs::exists(marker)) << "the marker goes when the setup ends";
  EXPECT_FALSE(SetupIsRunning(true));

  // A code no language offers is dropped; without "-language" the
  // configuration's current language is handed on.
  for (const auto& [option, current, expected] :
       {std::tuple<std::string, std::string, std::string>{" -language xx", "", ""},
        {"", "Current=sv_SE\n", "sv_SE"},
        {"", "Current=xx\n", ""}}) {
    SCOPED_TRACE(option + current);
    Configure("[Language]\nActive=en_US;sv_SE\n" + current);
    LanguageObject().Unload();
    ASSERT_TRUE(SetupCommand(("-install -silent -path \"" + folder + "\"" + option).c_str()));
    const std::string text = Read(seen);
    if (expected.empty())
      EXPECT_EQ(text.find("-language"), std::string::npos) << text;
    else
      EXPECT_NE(text.find("-language\n" + expected + "\n"), std::string::npos) << text;
  }

  // Where the loader demands a signer, an unsigned script does not run.
  fs::remove(seen);
  Configure("[Load]\nSigner=Quenbridge*\n");
  EXPECT_FALSE(SetupCommand(("-install -silent -path \"" + folder + "\"").c_str()));
  EXPECT_EQ(TraceLines::Count("' not allowed"), 1u) << TraceLines::Dump();
  EXPECT_FALSE(fs::exists(seen));
}

TEST_F(SetupCommandTest, DialogIsShownByTheStoreHostFromTheLibraryFolder) {
  if (!OsIsAdministrator()) GTEST_SKIP() << "the setup dialog is for administrators";
  const std::string pages = Path("pages/");
  fs::create_directories(pages);
  Write(pages + "setup.html", "<html/>");
  const std::string seen = Path("host-seen");
  const std::string hostName = ctx_->dialogHostName;
  // The host reports its folder and its command line; the dialog waits
  // for it to end.
  const std::string host = "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > '" + seen + "'\n";
  UseStore({{hostName, host},
            {std::string(ctx_->key) + ".cfg",
             "[Dialog]\nPathResource=file://" + pages + "\nInfoSetup=setup.html\nTimeout=20\n"}});
  const std::string hostPath = store_ + hostName;
  // An administrator at a desktop: the host starts as this user.
  const char* display = std::getenv("DISPLAY");
  const std::string savedDisplay = display ? display : "";
  setenv("DISPLAY", ":0", 1);
  struct Restore {
    std::string display;
    ~Restore() { display.empty() ? unsetenv("DISPLAY") : setenv("DISPLAY", display.c_str(), 1); }
  } restore{savedDisplay};
  const std::string options = " -path \"" + Path("Program Files/Vemox") + "\"";
  const auto before = Snapshot();
  struct Case {
    const char* command;
    bool installed;  // the library already in the install folder
    const char* action;
  } cases[] = {
      {"-install", false, "action=install"},
      {"-install", true, "action=upgrade"},
      {"-uninstall", true, "action=uninstall"},
  };
  for (const Case& c : cases) {
    fs::remove(seen);
    if (c.installed) Write(install_ + ctx_->libraryFileName, "installed");
    ASSERT_TRUE(SetupCommand((c.command + options).c_str())) << c.command << TraceLines::Dump();
    const std::string line = Read(seen);
    EXPECT_EQ(line.substr(0, line.find('\n') + 1), store_.substr(0, store_.size() - 1) + "\n") << "its folder";
    EXPECT_NE(line.find(c.action), std::string::npos) << line << TraceLines::Dump();
    EXPECT_FALSE(fs::exists(hostPath)) << "the host written for the dialog goes again";
    char install[kMaxPath] = {};
    ASSERT_TRUE(OsGetInstallDirectory(install, sizeof install));
    std::string kept = install;
    if (kept.back() != '/') kept += '/';
    EXPECT_EQ(kept, install_) << "the process keeps its install folder";
    fs::remove(install_ + ctx_->libraryFileName);
  }
  fs::remove(seen);
  EXPECT_EQ(Diff(before, Snapshot()), "");

  // A host of that name already there: the same program serves and stays,
  // another one keeps the dialog away and stays as it was.
  Write(hostPath, host);
  chmod(hostPath.c_str(), 0755);
  EXPECT_TRUE(SetupCommand(("-install" + options).c_str()));
  EXPECT_TRUE(fs::exists(seen));
  EXPECT_EQ(Read(hostPath), host);
  fs::remove(seen);
  Write(hostPath, "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(SetupCommand(("-install" + options).c_str()));
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_EQ(Read(hostPath), "#!/bin/sh\nexit 0\n");
  fs::remove(hostPath);

  // A host name the store does not hold, and a user without administrator
  // rights: no dialog.
  EXPECT_FALSE(SetupCommand(("-install -app nosuchapp" + options).c_str()));
  if (geteuid() == 0) {
    ASSERT_EQ(seteuid(65534), 0);
    const bool ran = SetupRun(true, false, options.c_str());
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_FALSE(ran);
  }
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_FALSE(fs::exists(hostPath));
}

TEST_F(SetupCommandTest, StaleCompatibilityEntriesOfOurSetupFilesGo) {
  const std::string key = ctx_->key;
  const std::string assistant =
      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility Assistant\\";
  const std::string folder = Path("downloads/");
  fs::create_directories(folder);
  const auto elf = [](u8 elfClass) { return std::string("\x7f" "ELF") + char(elfClass) + std::string(11, '\0'); };
  Write(folder + "have.zip", "zip");
  // The names as the Assistant writes them, with backslashes.
  const auto name = [&](const std::string& file) {
    std::string path = folder + file;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  };
  struct Case {
    const char* store;  // the key's last word
    std::string file;   // under the folder; empty: the name as it stands
    std::string content;
    bool kept;
  } cases[] = {
      {"Persisted", key + "setup", elf(1), true},            // another binary type than the host's
      {"Persisted", key + ".tool", elf(2), false},           // the host's binary type
      {"Store", key + "Setup.x", elf(2), false},             // letter case ignored
      {"Persisted", key + "setup2", "no program", false},    // binary type unknown
      {"Persisted", key + "-other", elf(2), true},           // not ours
      {"Persisted", "other" + key + "setup", elf(2), true},  // not ours either
      {"Store", "gone.zip/" + key + "setup", "", false},     // inside a zip that is gone
      {"Store", "have.zip/" + key + "setup", "", true},      // inside one that is there
  };
  for (const Case& c : cases) {
    if (!c.content.empty()) Write(folder + c.file, c.content);
    ASSERT_EQ(RegistrySetDword(kWinHkeyCurrentUser, (assistant + c.store).c_str(), name(c.file).c_str(), 1), 0);
  }
  // A name without a folder is no file of ours.
  ASSERT_EQ(RegistrySetDword(kWinHkeyCurrentUser, (assistant + "Store").c_str(), (key + "setup").c_str(), 1), 0);

  // Before any command, also one that matches nothing.
  EXPECT_FALSE(SetupCommand("-setup nosuch -install"));
  for (const Case& c : cases)
    EXPECT_EQ(RegistryHasValue(kWinHkeyCurrentUser, (assistant + c.store).c_str(), name(c.file).c_str()), c.kept)
        << c.store << " " << c.file;
  EXPECT_TRUE(RegistryHasValue(kWinHkeyCurrentUser, (assistant + "Store").c_str(), (key + "setup").c_str()));
  char program[kMaxPath] = {};
  ASSERT_TRUE(OsGetProgramPath(program, sizeof program));
  u32 value = 0;
  EXPECT_EQ(RegistryGetDword(kWinHkeyCurrentUser, (assistant + "Persisted").c_str(), program, &value), 0);
  EXPECT_EQ(value, 1u);
}

TEST_F(SetupCommandTest, ProgramFilesAreCopiedOnceAndRemoved) {
  const std::string key = ctx_->key;
  UseStore({{key + "x.exe", "program"}, {key + "tool.so", "library"}, {"readme.txt", "ignored"},
            {"other.exe", "not ours"}});
  const std::string folder = Path("Program Files/Quenbridge/Vemox/Client/");
  const auto before = Snapshot();
  ASSERT_TRUE(SetupCopyFiles(folder.c_str())) << TraceLines::Dump();
  EXPECT_EQ(Read(folder + key + "x.exe"), "program");
  EXPECT_EQ(Read(folder + key + "tool.so"), "library");
  EXPECT_FALSE(fs::exists(folder + "readme.txt"));
  EXPECT_FALSE(fs::exists(folder + "other.exe"));
  EXPECT_EQ(Read(folder + ctx_->libraryFileName), "library bytes") << "the running library";
  EXPECT_TRUE(fs::exists(folder + key + ".db")) << "the database beside it";
  EXPECT_EQ(TraceLines::Count("' OK"), 4u) << TraceLines::Dump();
  TraceLines::Clear();
  // A second copy over an unchanged installation writes nothing.
  ASSERT_TRUE(SetupCopyFiles(folder.c_str()));
  EXPECT_EQ(TraceLines::Count("' SAME"), 3u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("' OK"), 1u) << "only the database file is copied again";
  // A changed program is replaced.
  Write(folder + key + "x.exe", "older");
  ASSERT_TRUE(SetupCopyFiles(folder.c_str()));
  EXPECT_EQ(Read(folder + key + "x.exe"), "program");

  // The removal takes the folders of product and maker with it.
  ASSERT_TRUE(SetupDeleteFiles(folder.c_str(), nullptr)) << TraceLines::Dump();
  EXPECT_FALSE(fs::exists(Path("Program Files/Quenbridge")));
  EXPECT_TRUE(fs::exists(Path("Program Files")));
  fs::remove(Path("Program Files"));
  EXPECT_EQ(Diff(before, Snapshot()), "");

  // What an earlier version left under our "x" names goes with the removal,
  // but for a setup program, which stays and fails it; other names stay.
  struct Leftover {
    std::string name;
    bool stays;
  } leftovers[] = {
      {key + "x64.so", false},      {key + "xold.exe", false}, {key + "XNotes.txt", false},
      {key + "xsetup.exe", true},   {key + "xnodot", true},    {"other.so", true},
  };
  fs::create_directories(folder);
  for (const Leftover& l : leftovers) Write(folder + l.name, "left");
  EXPECT_FALSE(SetupDeleteFiles(folder.c_str(), nullptr));
  for (const Leftover& l : leftovers) EXPECT_EQ(fs::exists(folder + l.name), l.stays) << l.name;
  fs::remove_all(Path("Program Files"));

  // An entry of our key without an extension fails the copy.
  UseStore({{key + "broken", "x"}});
  EXPECT_FALSE(SetupCopyFiles(folder.c_str()));
  EXPECT_EQ(TraceLines::Count("Setup - Copy files ... FAILED"), 1u);
}

TEST_F(SetupCommandTest, PackagesAreExpandedIntoTheirFolderAndRemoved) {
  // A compressed file of the data store as a package.
  const std::string source = Path("notes.txt");
  Write(source, std::string(3000, 'n'));
  ASSERT_TRUE(CompressFile(source.c_str(), "gz", nullptr));
  const std::string packed = Read(source + ".gz");
  fs::remove(source);
  fs::remove(source + ".gz");
  UseStore({{"notes.txt.gz", packed}, {"broken.txt.gz", "not a package at all"}});
  const std::string folder = Path("Vemox/");
  const auto before = Snapshot();
  Configure("[Install Packages]\n1=notes.txt.gz;%INSTALL%docs\\\n2=-;%INSTALL%empty\\\n3=absent.gz;%INSTALL%x\\\n");
  CConfig* config = GetConfig();
  EXPECT_TRUE(SetupPackages(true, folder.c_str(), config)) << TraceLines::Dump();
  EXPECT_EQ(Read(folder + "docs/notes.txt"), std::string(3000, 'n'));
  EXPECT_FALSE(fs::exists(folder + "docs/notes.txt.gz"));
  EXPECT_TRUE(fs::is_directory(folder + "empty"));
  EXPECT_EQ(TraceLines::Count("Setup - Package 'notes.txt.gz' extracted"), 1u);
  ASSERT_TRUE(SetupPackages(false, folder.c_str(), config));
  EXPECT_FALSE(fs::exists(folder + "docs"));
  EXPECT_FALSE(fs::exists(folder + "empty"));
  ReleaseConfig(config);
  Configure("");
  EXPECT_EQ(Diff(before, Snapshot()), "");

  // One package that fails to expand fails the step, also when a later
  // one succeeds.
  Configure("[Install Packages]\n1=broken.txt.gz;%INSTALL%bad\\\n2=-;%INSTALL%empty\\\n");
  config = GetConfig();
  EXPECT_FALSE(SetupPackages(true, folder.c_str(), config));
  EXPECT_EQ(TraceLines::Count("Setup - Package 'broken.txt.gz' extract failed"), 1u);
  SetupPackages(false, folder.c_str(), config);
  ReleaseConfig(config);
}

TEST_F(SetupCommandTest, ExtraInstallerAndRegistryScriptsOfTheStore) {
  const std::string seen = Path("installer-seen");
  const std::string key = ctx_->key;
  const std::string installer = "#!/bin/sh\necho \"$@\" > '" + seen + "'\n";
  UseStore({{key + "setup.exe", installer},
            {"i10.reg", "[HKLM\\SOFTWARE\\Vemox Test]\n\"Value\"=\"installed\"\n"},
            {"u10.reg", "[-HKLM\\SOFTWARE\\Vemox Test]\n"}});
  const auto before = Snapshot();
  // The copy hands a setup program to its own run instead of copying it.
  const std::string folder = Path("Vemox/");
  ASSERT_TRUE(SetupCopyFiles(folder.c_str())) << TraceLines::Dump();
  EXPECT_EQ(Read(seen), "-install -silent\n");
  EXPECT_FALSE(fs::exists(folder + key + "setup.exe"));
  EXPECT_FALSE(SetupRunExtraInstaller(false, nullptr));
  ASSERT_TRUE(SetupDeleteFiles(folder.c_str(), nullptr));
  fs::remove(seen);

  ASSERT_TRUE(SetupCommand("-setup registry -install")) << TraceLines::Dump();
  EXPECT_EQ(Text(kWinHkeyLocalMachine, "SOFTWARE\\Vemox Test", "Value"), "installed");
  EXPECT_EQ(TraceLines::Count("Setup - Registry import 'i10.reg' OK"), 1u);
  ASSERT_TRUE(SetupCommand("-setup registry -uninstall"));
  EXPECT_EQ(Diff(before, Snapshot()), "");
}

// What desktop-file-validate says of the file: empty when it accepts it.
std::string Validate(const std::string& path) {
  const std::string command = "desktop-file-validate '" + path + "' 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pclose(pipe) != 0 && out.empty()) out = "failed";
  }
  return out;
}

TEST_F(SetupCommandTest, StartMenuLinksAreDesktopEntriesThatValidate) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is not installed";
  char programs[kMaxPath] = {};
  ASSERT_TRUE(OsGetFolderPath(kCsidlCommonPrograms, programs, sizeof programs));
  EXPECT_EQ(std::string(programs), Path("programs/"));
  const std::string menu = std::string(programs) + ctx_->productName + "/";
  const auto before = Snapshot();
  Configure("[Menu]\nStart=tool,Token tool;run,Not a link;missing,None;view,View %Product%\n"
            "[Action]\n1=tool self -command\n2=run run /bin/true\n3=view self -view \"a b\" 100%\n");
  ASSERT_TRUE(SetupCommand("-setup shortcuts -create")) << TraceLines::Dump();
  const std::string tool = menu + "Token tool.desktop";
  ASSERT_TRUE(fs::exists(tool)) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Helper - Link '" + tool + "' install OK"), 1u);
  EXPECT_EQ(Validate(tool), "");
  const std::string text = Read(tool);
  EXPECT_NE(text.find("Exec=" + install_ + ctx_->hostProgramName + " -command\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=Token tool\n"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(menu + "Not a link.desktop")) << "an action that does not run this program";
  size_t links = 0;
  for (const auto& entry : fs::directory_iterator(menu)) {
    ++links;
    EXPECT_EQ(Validate(entry.path().string()), "") << entry.path() << "\n" << Read(entry.path().string());
  }
  EXPECT_EQ(links, 2u);
  ASSERT_TRUE(SetupCommand("-setup shortcuts -delete"));
  EXPECT_FALSE(fs::exists(menu));
  EXPECT_FALSE(SetupCommand("-setup shortcuts -delete now")) << "exact words";

  // No entry that makes a link leaves no folder behind.
  Configure("[Menu]\nStart=run,Not a link\n[Action]\n1=run run /bin/true\n");
  EXPECT_FALSE(SetupCommand("-setup shortcuts -create"));
  EXPECT_FALSE(fs::exists(menu));

  // One link by options; its removal takes the whole folder.
  ASSERT_TRUE(SetupCommand("-setup link -create -name \"Vemox Tools/Card check\" -app /bin/true -cmd \"-x 1\""));
  const std::string single = std::string(programs) + "Vemox Tools/Card check.desktop";
  EXPECT_EQ(Validate(single), "");
  EXPECT_NE(Read(single).find("Exec=/bin/true -x 1\n"), std::string::npos) << Read(single);
  EXPECT_FALSE(SetupCommand("-setup link -create -name NoFolder -app /bin/true -cmd x"));
  EXPECT_FALSE(SetupCommand("-setup link -create -name \"../up/x\" -app /bin/true -cmd x"));
  ASSERT_TRUE(SetupCommand("-setup link -delete -name \"Vemox Tools/any\""));
  EXPECT_FALSE(fs::exists(std::string(programs) + "Vemox Tools"));
  fs::remove(programs);
  Configure("");
  EXPECT_EQ(Diff(before, Snapshot()), "");
}

TEST_F(SetupCommandTest, UninstallEntryNamesTheProgramAndItsSize) {
  const std::string folder = Path("Program Files/Vemox/");
  fs::create_directories(folder + "sub");
  Write(folder + "a.exe", std::string(1500, 'a'));
  Write(folder + "sub/b.so", std::string(1000, 'b'));
  Write(folder + "C.EXE", std::string(5000, 'c'));  // capitals do not count
  Write(folder + "notes.txt", std::string(5000, 'd'));
  EXPECT_EQ(SetupEstimateSize(folder.c_str()), 2u);
  const auto before = Snapshot();
  Configure("[Install]\nContactSupport=https://support.example/\n");
  CConfig* config = GetConfig();
  ASSERT_TRUE(SetupUninstallEntry(true, folder.c_str(), config));
  ReleaseConfig(config);
  const std::string key = std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + ctx_->key;
  const std::string program = folder + ctx_->hostProgramName;
  struct Case {
    const char* value;
    std::string data;
  } cases[] = {
      {"DisplayName", ctx_->productTitle},
      {"DisplayVersion", "1.4.0.35"},
      {"EstimatedSize", "2"},
      {"InstallLocation", folder},
      {"HelpLink", "https://support.example/"},
      {"Publisher", "Quenbridge AB"},
      // A path with a blank is quoted; the icon is not.
      {"UninstallString", "\"" + program + "\" -uninstall"},
      {"VersionMajor", "1"},
      {"VersionMinor", "4"},
      {"DisplayIcon", program + ",0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(kWinHkeyLocalMachine, key, c.value), c.data) << c.value;
  EXPECT_EQ(TraceLines::Count("Setup - Update registry ... OK"), 1u);
  ASSERT_TRUE(SetupUninstallEntry(false, folder.c_str(), nullptr));
  Configure("");
  EXPECT_EQ(Diff(before, Snapshot()), "");

  std::snprintf(ctx_->companyName, sizeof ctx_->companyName, "%s", "Reseller, OEM Quenbridge AB");
  EXPECT_EQ(SetupPublisher(), "AB");
  std::snprintf(ctx_->companyName, sizeof ctx_->companyName, "%s", "Quenbridge AB");
}

}  // namespace
