#include "core/Context.h"
#include "core/ContextKey.h"
#include "core/ContextLifetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Settings keyed "Section/Key"; numbers and texts as the configuration
// would give them.
class MapSource : public CSettingsSource {
 public:
  std::map<std::string, u32> numbers;
  std::map<std::string, std::string> texts;

  bool GetNumber(const char* section, const char* key, u32* value) override {
    auto it = numbers.find(std::string(section) + "/" + key);
    if (it == numbers.end()) return false;
    *value = it->second;
    return true;
  }
  bool GetText(const char* section, const char* key, char* buffer, u32 size) override {
    auto it = texts.find(std::string(section) + "/" + key);
    if (it == texts.end() || it->second.size() >= size) return false;
    std::strcpy(buffer, it->second.c_str());
    return true;
  }
};

TEST(ContextKey, DerivedFromTheLibraryFileName) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/usr/lib/vemox.so", "vemox"},
      {"C:\\Windows\\System32\\vemox.dll", "vemox"},
      {"npvemox.dll", "vemox"},
      {"vemoxksp.dll", "vemox"},
      {"vemoxapp.exe", "vemox"},
      {"VEMOX_64.dll", "vemox"},
      {"setup.dll", "vemox"},
      {"_x.dll", "vemox"},
      {"abcdefgh.dll", "abcde"},
      {"NPABC.dll", "abc"},
      {"a1b-2.so", "a1b-2"},
      {"xxGUIyy.so", "xxgui"},  // stop words are case-sensitive
      {"", "vemox"},
      {nullptr, "vemox"},
      {"/opt/dir.with.dots/tool", "tool"},
  };
  for (const Case& c : cases) {
    char key[6];
    ContextKeyFromPath(c.path, key);
    EXPECT_STREQ(key, c.key) << (c.path ? c.path : "(null)");
  }
}

TEST(Context, AbsentContextAnswersNothing) {
  EXPECT_EXIT(
      {
        bool ok = ContextGet() == nullptr && !ContextIsReleased() && ContextChangeCounter() == 0 &&
                  std::strcmp(ContextGetKey(), "") == 0 &&
                  std::strcmp(ContextText(&ProcessContext::productName), "") == 0 && !DiagnosticMode();
        ContextRelease();  // harmless without a record
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Context, CreateBuildsNamesAndDefaults) {
  ContextEnsure(false);
  ProcessContext* ctx = ContextGet();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->version, kContextVersion);
  EXPECT_EQ(ctx->sessionStatus, 0x80FFFFFFu);
  EXPECT_EQ(ctx->platformKind, -1);
  std::string key = ctx->key;
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(std::string(ctx->libraryFileName), key + ".so");
  EXPECT_EQ(std::string(ctx->hostProgramName), key);
  EXPECT_EQ(std::string(ctx->dialogHostName), key + "app");
  EXPECT_EQ(std::string(ctx->dialogLibraryName), key + "gui.so");
  EXPECT_EQ(std::string(ctx->contextLibraryName), key + "ctx.so");
  EXPECT_EQ(std::string(ctx->configFileName), key + ".cfg");
  EXPECT_EQ(std::string(ctx->tempPrefix), "~" + key);
  EXPECT_EQ(std::string(ctx->configEnvName), key + "config");
  EXPECT_EQ(std::string(ctx->resourceName), key + "resource");
  // Without a configuration every setting keeps its default.
  EXPECT_EQ(ctx->settings.maxBlobSize, 0x40000u);
  EXPECT_EQ(ctx->settings.pkcs11MaxObjects, 255u);
  EXPECT_EQ(ctx->settings.pkcs11MaxSessions, 256u);
  EXPECT_TRUE(ctx->settings.checkLocation);
  EXPECT_FALSE(ctx->settings.pkcs11NoReturnValueFilter);
  EXPECT_EQ(ctx->settings.pinMaxLen, 64);
  EXPECT_TRUE(ctx->trace.useLocalTime);
}

TEST(Context, OnlyForcedPassesCountAsChanges) {
  ContextEnsure(false);
  u32 before = ContextChangeCounter();
  ContextEnsure(false);
  EXPECT_EQ(ContextChangeCounter(), before);
  ContextEnsure(true);
  EXPECT_EQ(ContextChangeCounter(), before + 1);
  EXPECT_NE(ContextGet(), nullptr);  // a reload keeps the record
}

TEST(Context, ForcedReloadKeepsTheConfigurationPath) {
  ContextEnsure(false);
  ProcessContext* ctx = ContextGet();
  std::strcpy(ctx->mainConfigPath, "/etc/vemox/vemox.cfg");
  ctx->settings.clearGlobalObjectAtShutdown = true;  // must not free during a reload
  ContextEnsure(true);
  ASSERT_EQ(ContextGet(), ctx);
  EXPECT_STREQ(ctx->mainConfigPath, "/etc/vemox/vemox.cfg");
}

TEST(Context, SettingsAreClampedAndInverted) {
  ContextEnsure(false);
  struct Case {
    const char* key;
    u32 given;
    u32 ContextSettings::*field;
    u32 stored;
  } cases[] = {
      {"PKCS11/MaxSessions", 2, &ContextSettings::pkcs11MaxSessions, 4},
      {"PKCS11/MaxSessions", 100000, &ContextSettings::pkcs11MaxSessions, 65535},
      {"PKCS11/MaxSessions", 300, &ContextSettings::pkcs11MaxSessions, 300},
      {"PKCS11/MaxObjects", 1, &ContextSettings::pkcs11MaxObjects, 8},
      {"PKCS11/MaxObjects", 70000, &ContextSettings::pkcs11MaxObjects, 65535},
      {"General/MutexTimeout", 5, &ContextSettings::mutexTimeout, 60},
      {"General/MutexTimeout", 0, &ContextSettings::mutexTimeout, 0},
      {"General/MutexTimeout", 90, &ContextSettings::mutexTimeout, 90},
      {"General/MaxBlobSize", 100, &ContextSettings::maxBlobSize, 0x4000},
      {"General/MaxBlobSize", 0x80000, &ContextSettings::maxBlobSize, 0x80000},
  };
  for (const Case& c : cases) {
    MapSource source;
    source.numbers[c.key] = c.given;
    ContextApplySettings(&source);
    EXPECT_EQ(ContextGet()->settings.*c.field, c.stored) << c.key << " " << c.given;
  }

  MapSource off;
  off.numbers["PKCS11/ValidateReturnValue"] = 0;
  ContextApplySettings(&off);
  EXPECT_TRUE(ContextGet()->settings.pkcs11NoReturnValueFilter);
  ContextApplySettings(nullptr);
  EXPECT_FALSE(ContextGet()->settings.pkcs11NoReturnValueFilter);
}

TEST(Context, TextsAndTraceKeysFromASource) {
  ContextEnsure(false);
  ProcessContext* ctx = ContextGet();
  MapSource source;
  source.texts["Install/Special"] = "Demo";
  source.texts["PKCS11/EngineSpecial"] = "rsa:soft";
  source.texts["Trace/Path"] = "/tmp/trace.txt";
  source.numbers["Trace/MaxSize"] = 5;
  source.numbers["SmartCard/PinMinLen"] = 4;
  ContextApplySettings(&source);
  EXPECT_STREQ(ctx->installSpecial, "Demo");
  EXPECT_STREQ(ctx->settings.pkcs11EngineSpecial, "rsa:soft");
  EXPECT_STREQ(ctx->trace.path, "/tmp/trace.txt");
  EXPECT_TRUE(ctx->trace.hasMaxSize);
  EXPECT_EQ(ctx->trace.maxSize, 5u);
  EXPECT_FALSE(ctx->trace.hasUseCache);  // absent keys do not reach the trace
  EXPECT_EQ(ctx->settings.pinMinLen, 4);
  EXPECT_STREQ(ctx->productName, "Vemox");
  EXPECT_STREQ(ctx->shortProductName, "Vemox");
  EXPECT_STREQ(ctx->companyName, "Quenbridge AB");
  EXPECT_STREQ(ctx->shortCompanyName, "Quenbridge");

  // A text that no longer comes is freed, not kept.
  ContextApplySettings(nullptr);
  EXPECT_EQ(ctx->settings.pkcs11EngineSpecial, nullptr);
  EXPECT_STREQ(ctx->installSpecial, "");
}

TEST(Context, ReleaseKeepsTheRecordByDefault) {
  EXPECT_EXIT(
      {
        ContextEnsure(false);
        ProcessContext* before = ContextGet();
        ContextRelease();
        std::exit(ContextGet() == before && before != nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Context, ClearAtShutdownReleasesForGood) {
  EXPECT_EXIT(
      {
        ContextEnsure(false);
        ContextGet()->settings.clearGlobalObjectAtShutdown = true;
        ContextRelease();
        bool released = ContextGet() == nullptr && ContextIsReleased();
        ContextEnsure(true);  // never created again
        bool stays = ContextGet() == nullptr && std::strcmp(ContextGetKey(), "") == 0;
        std::exit(released && stays ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Context, LoaderNotification) {
  EXPECT_EXIT(
      {
        int attach = DllMain(nullptr, kDllProcessAttach, nullptr);
        bool live = ContextGet() != nullptr;
        int other = DllMain(nullptr, 2, nullptr);
        int detach = DllMain(nullptr, kDllProcessDetach, nullptr);
        std::exit(attach == 1 && other == 1 && detach == 1 && live ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
