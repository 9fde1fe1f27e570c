// A fresh state root for the setup tests: a machine seeded with another
// product's registrations, this library's data store made from a list of
// files, and snapshots of every file and hive under the root, so that a
// test can show that a removal leaves the root as the install found it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "admin/SetupAppCompat.h"
#include "admin/SetupProviders.h"
#include "browser/ActiveXSetup.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ConfigRegistry.h"
#include "core/ConfigTestRoot.h"
#include "core/Context.h"
#include "core/Trace.h"
#include "platform/Registry.h"
#include "system/DataStore.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"
#include "system/Registry.h"
#include "winprov/CspSettings.h"
#include "winprov/ksp/KspSettings.h"
#include "winprov/minidriver/MiniDriverSettings.h"

namespace setup_test {

namespace fs = std::filesystem;
using Bytes = std::vector<u8>;

constexpr char kProvider[] = "Vemox Test CSP";
constexpr char kForeignImage[] = "/opt/other/vemox.so";

inline std::string Card(const std::string& name) { return std::string(kSmartCardsKey) + "\\" + name; }
inline std::string ProviderKey(const std::string& name) { return std::string(kProvidersKey) + "\\" + name; }

inline std::string Text(OsHandle root, const std::string& key, const char* name) {
  char buffer[600] = {};
  u32 length = sizeof buffer;
  if (RegistryGetString(root, key.c_str(), name, buffer, &length) != 0) return "<none>";
  return buffer;
}

inline Bytes Binary(const std::string& key, const char* name) {
  u8 buffer[80] = {};
  u32 length = sizeof buffer;
  if (RegistryReadBinary(kWinHkeyLocalMachine, key.c_str(), name, buffer, &length) != 0) return {};
  return Bytes(buffer, buffer + length);
}

inline bool SetText(OsHandle root, const std::string& key, const char* name, const std::string& value) {
  return RegistrySetValue(root, key.c_str(), name, kWinRegSz, value.c_str(), static_cast<u32>(value.size() + 1)) == 0;
}

class SetupTestRoot : public ConfigTestRoot {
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

}  // namespace setup_test
