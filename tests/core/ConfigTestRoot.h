// A private root for configuration tests: VEMOX_ROOT is a new mkdtemp
// folder, the main configuration is <root>/Vemox/vemox.cfg (found through
// the product folder under the emulated Program Files), the user
// configuration is <root>/user/vemox.cfg (named by "vemoxconfig"), and
// the platform profile is <root>/platform.cfg. Settings the tests change
// are put back at the end.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "system/OsTestRoot.h"

class ConfigTestRoot : public ::testing::Test {
 protected:
  // A root that another account can reach, for tests that run a process
  // as that account (the private one may lie below a folder only we open).
  explicit ConfigTestRoot(OsTestRoot::Reach reach = OsTestRoot::Reach::Private) : root_(reach) {}

  void SetUp() override {
    ctx_ = root_.Context();
    ASSERT_NE(ctx_, nullptr);
    savedSettings_ = ctx_->settings;
    std::memcpy(savedProduct_, ctx_->productName, sizeof savedProduct_);
    std::strcpy(ctx_->productName, "Vemox");
    ctx_->settings.cacheConfigObject = false;
    ctx_->settings.breakConfigEnumAtEmpty = false;
    mkdir(root_.Path("Vemox").c_str(), 0700);
    mkdir(root_.Path("user").c_str(), 0700);
    userConfig_ = std::make_unique<ScopedVariable>(ctx_->configEnvName, UserPath().c_str());
    // Keep the global lock of the configuration from being created by two
    // threads at once in the tests that start threads.
    LockByIndexOnce();
  }

  void TearDown() override {
    ReleaseCachedConfig();
    ProcessContext* ctx = ctx_;
    ContextApplySettings(nullptr);  // owned texts freed, defaults back
    ctx->settings.cacheConfigObject = savedSettings_.cacheConfigObject;
    ctx->settings.breakConfigEnumAtEmpty = savedSettings_.breakConfigEnumAtEmpty;
    ctx->processRole = 0;
    std::memcpy(ctx->productName, savedProduct_, sizeof savedProduct_);
    ctx->trace.path[0] = 0;
  }

  std::string MainPath() const { return root_.Path(std::string("Vemox/") + ctx_->configFileName); }
  std::string UserPath() const { return root_.Path(std::string("user/") + ctx_->configFileName); }
  std::string Path(const std::string& relative) const { return root_.Path(relative); }
  void Write(const std::string& path, const std::string& text) const { OsTestRoot::WriteText(path, text); }
  std::string Read(const std::string& path) const { return OsTestRoot::ReadText(path); }
  void WriteProfile(const std::string& body) const { Write(Path("platform.cfg"), "[Platform]\n" + body); }
  void ClearPathCaches() { root_.ClearCaches(); }

  OsTestRoot root_;
  ProcessContext* ctx_ = nullptr;

 private:
  static void LockByIndexOnce();

  ContextSettings savedSettings_{};
  char savedProduct_[32]{};
  std::unique_ptr<ScopedVariable> userConfig_;
};

#include "core/GlobalLockTable.h"

inline void ConfigTestRoot::LockByIndexOnce() {
  if (LockByIndex(30)) UnlockByIndex(30);
}

// Reads a value of an object, "<none>" when it has none.
inline std::string ValueOf(CConfig* config, const char* section, const char* key) {
  const char* value = nullptr;
  if (!config || !config->GetString(section, key, &value, nullptr) || !value) return "<none>";
  return value;
}
