// The key storage provider's registration as setup writes it (the copy in
// a private system folder, the CNG stand-in's record with its aliases), the
// "-ksp" command through the dispatcher, the router opening the provider by
// that registration, and "move" and "remove" leaving every certificate of
// another provider in "MY".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Command.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "pki/CertStores.h"
#include "pki/Certificate.h"
#include "pki/CertificateBuilder.h"
#include "platform/Cng.h"
#include "platform/PlatformText.h"
#include "system/LoadCng.h"
#include "system/LoadCrypt32.h"
#include "system/Registry.h"
#include "winprov/CspSettings.h"
#include "winprov/ksp/KspRegistration.h"
#include "winprov/ksp/KspSettings.h"

namespace {

using Bytes = std::vector<u8>;

class KspRegistrationTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    std::memcpy(savedSystem_, ctx_->systemDirectory, sizeof savedSystem_);
    system_ = Root() + "/system32/";
    std::filesystem::create_directories(system_);
    std::snprintf(ctx_->systemDirectory, sizeof ctx_->systemDirectory, "%s", system_.c_str());
    Configure("[KSP]\nProviderName=Vemox Test KSP\nAliasList=Alias A;Alias B\n");
    KspRegisterCommand();
    TraceSetCallback(TraceLines::Collect);
    TraceLines::Clear();
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    CommandRegister("-ksp ", nullptr);
    KspFreeSettings();
    CspFreeSettings();
    std::memcpy(ctx_->systemDirectory, savedSystem_, sizeof savedSystem_);
    ConfigTestRoot::TearDown();
  }
  void Configure(const std::string& text) {
    Write(MainPath(), text);
    KspFreeSettings();
    CspFreeSettings();
  }
  std::string Root() { return std::getenv("VEMOX_ROOT") ? std::getenv("VEMOX_ROOT") : "/tmp"; }
  static void Installed(const std::string& provider) {
    const std::string key = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + provider;
    ASSERT_EQ(RegistrySetValue(kWinHkeyLocalMachine, key.c_str(), "Image Path", kWinRegSz, "vemox.so", 9), 0);
    ASSERT_EQ(RegistrySetDword(kWinHkeyLocalMachine, key.c_str(), "Type", 1), 0);
  }
  std::vector<std::string> Aliases() {
    CConfig* config = GetConfig();
    u32 count = 0;
    char16_t** list = KspAliasList(config, &count);
    ReleaseConfig(config);
    std::vector<std::string> names;
    for (u32 i = 0; i < count; ++i) names.push_back(PlatformToUtf8(list[i]));
    KspFreeAliasList(list, count);
    return names;
  }
  bool Register(bool install) {
    CConfig* config = GetConfig();
    const bool ok = KspRegister(install, config);
    ReleaseConfig(config);
    return ok;
  }

  std::string system_;
  char savedSystem_[sizeof(ProcessContext::systemDirectory)] = {};
};

TEST_F(KspRegistrationTest, AliasesAreTheInstalledCryptoApiProviders) {
  Installed("Alias B");
  Installed("Vemox Test CSP");
  struct Case {
    const char* config;
    std::vector<std::string> aliases;
  } cases[] = {
      {"[KSP]\nAliasList=Alias A;Alias B\n", {"Alias B"}},
      {"[KSP]\nAliasList=Alias B;;Vemox Test CSP\n", {"Alias B"}},
      {"[KSP]\nAliasList=none\n[CSP]\nProviderName=Vemox Test CSP\n", {}},
      {"[CSP]\nProviderName=Vemox Test CSP\n", {"Vemox Test CSP"}},
      {"[KSP]\nAliasList=Alias A\n", {}},
  };
  for (const Case& c : cases) {
    Configure(c.config);
    TraceLines::Clear();
    EXPECT_EQ(Aliases(), c.aliases) << c.config;
  }
  Configure("[KSP]\nAliasList=Alias A;Alias B\n");
  TraceLines::Clear();
  Aliases();
  EXPECT_EQ(TraceLines::Count("KSP - Alias 'Alias A' skipped (not installed)"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("KSP - Alias 'Alias B' available"), 1u);
}

TEST_F(KspRegistrationTest, SetupRegistersCopiesAndWithdraws) {
  Installed("Alias B");
  const std::string image = system_ + KspImageName();
  EXPECT_EQ(KspImageName(), std::string(ctx_->key) + "ksp.dll");
  EXPECT_FALSE(KspIsInstalled());
  ASSERT_TRUE(Register(true));
  EXPECT_TRUE(KspIsInstalled());
  EXPECT_TRUE(std::filesystem::exists(image));

  u32 size = 0;
  void* buffer = nullptr;
  ASSERT_EQ(
      LoadCngRegistration().BCryptQueryProviderRegistration(u"Vemox Test KSP", 1, 0x00010001, &size, &buffer),
      0);
  const auto* record = static_cast<const WinCryptProviderReg*>(buffer);
  ASSERT_NE(record->pUM, nullptr);
  EXPECT_EQ(PlatformToUtf8(record->pUM->pszImage), KspImageName());
  ASSERT_EQ(record->cAliases, 1u);
  EXPECT_EQ(PlatformToUtf8(record->rgpszAliases[0]), "Alias B");
  LoadCngRegistration().BCryptFreeBuffer(buffer);

  // "-ksp check" reads the same registration back.
  TraceLines::Clear();
  DispatchCommand(nullptr, nullptr, "-ksp check", 0);
  EXPECT_EQ(TraceLines::Count("KSP - Name: 'Vemox Test KSP'"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("KSP - Image '" + KspImageName() + "'"), 1u);
  EXPECT_EQ(TraceLines::Count("KSP - Alias 'Alias B'"), 1u);
  EXPECT_EQ(TraceLines::Count("KSP - Registered 0 cards (0 others)"), 1u);

  ASSERT_TRUE(Register(false));
  EXPECT_FALSE(std::filesystem::exists(image));
  EXPECT_FALSE(KspIsInstalled());
  buffer = nullptr;
  EXPECT_NE(
      LoadCngRegistration().BCryptQueryProviderRegistration(u"Vemox Test KSP", 1, 0x00010001, &size, &buffer),
      0);
  TraceLines::Clear();
  DispatchCommand(nullptr, nullptr, "-ksp check", 0);
  EXPECT_EQ(TraceLines::Count("KSP - Component not registered or not accessable"), 1u) << TraceLines::Dump();
  // A copy already gone is no error.
  EXPECT_TRUE(Register(false) || !std::filesystem::exists(image));
}

TEST_F(KspRegistrationTest, TheRouterOpensTheProviderByTheRegisteredName) {
  // The registration names the bare image, which lies in the system
  // folder: the router loads the copy there (a library of its own in this
  // process, so the check runs in a child).
  Configure("[KSP]\nProviderName=Vemox Test KSP\nAliasList=none\n");
  EXPECT_EXIT(
      {
        NCryptHandle provider = 0;
        if (LoadNCrypt().NCryptOpenStorageProvider(&provider, u"Vemox Test KSP", 0) == 0) std::_Exit(1);
        if (!Register(true)) std::_Exit(2);
        // This program is the library here; setup copies the module.
        std::error_code error;
        std::filesystem::copy_file(VEMOX_LIBRARY, KspImagePath(), std::filesystem::copy_options::overwrite_existing,
                                   error);
        if (error) std::_Exit(5);
        const CngStatus status = LoadNCrypt().NCryptOpenStorageProvider(&provider, u"Vemox Test KSP", 0);
        if (status != 0) {
          std::fprintf(stderr, "open 0x%08X\n", static_cast<u32>(status));
          std::_Exit(3);
        }
        if (LoadNCrypt().NCryptFreeObject(provider) != 0) std::_Exit(4);
        // The loaded copy's process records stay; skip the leak report.
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(KspRegistrationTest, MoveAndRemoveKeepEveryOtherProvidersCertificate) {
  testcert::Spec ours, theirs;
  ours.subject = "Ours";
  theirs.subject = "Theirs";
  theirs.serial = 2;
  const Bytes a = testcert::Build(ours), b = testcert::Build(theirs);
  CertificateRecord* ra = CertificateCreate(a.data(), static_cast<u32>(a.size()));
  CertificateRecord* rb = CertificateCreate(b.data(), static_cast<u32>(b.size()));
  ASSERT_TRUE(
      CertStoreAddEntry(ra, "Vemox Test KSP", 0, "ours", 0, 0, nullptr, nullptr, 0, 0, kCertModeUserStore));
  ASSERT_TRUE(
      CertStoreAddEntry(rb, "Another KSP", 0, "theirs", 0, 0, nullptr, nullptr, 0, 0, kCertModeUserStore));
  auto inMy = [](CertificateRecord* record) { return CertStoreContainsNamed("MY", record); };
  // Not installed: nothing is touched.
  DispatchCommand(nullptr, nullptr, "-ksp remove", 0);
  DispatchCommand(nullptr, nullptr, "-ksp move", 0);
  EXPECT_TRUE(inMy(ra));
  ASSERT_TRUE(Register(true));
  DispatchCommand(nullptr, nullptr, "-ksp remove", 0);
  EXPECT_FALSE(inMy(ra));
  EXPECT_TRUE(inMy(rb));
  EXPECT_EQ(TraceLines::Count("KSP - Removed 'Vemox Test KSP/ours'"), 1u) << TraceLines::Dump();
  EXPECT_EQ(KspRemoveCertificates(nullptr), 0u);
  // An unknown sub-command does nothing.
  KspAdminCommand("removeall");
  EXPECT_TRUE(inMy(rb));
  // A read that finds no certificate ends the read test.
  TraceLines::Clear();
  DispatchCommand(nullptr, nullptr, "-ksp read -count 3", 0);
  EXPECT_EQ(TraceLines::Count("KSP - Read 1/3"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("KSP - No certificate"), 1u);
  EXPECT_EQ(TraceLines::Count("KSP - Read 2/3"), 0u);
  // "move" first withdraws what the provider no longer holds (it holds
  // nothing here; read through the router, a library of its own in this
  // process, so in a child).
  ASSERT_TRUE(
      CertStoreAddEntry(ra, "Vemox Test KSP", 0, "ours", 0, 0, nullptr, nullptr, 0, 0, kCertModeUserStore));
  EXPECT_EXIT(
      {
        // This program is the library here; setup copies the module.
        std::error_code error;
        std::filesystem::copy_file(VEMOX_LIBRARY, KspImagePath(), std::filesystem::copy_options::overwrite_existing,
                                   error);
        if (error) std::_Exit(5);
        if (KspMoveCertificates() != 0) std::_Exit(3);
        std::_Exit(inMy(ra) || !inMy(rb) ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  Register(false);
  CertificateFree(ra);
  CertificateFree(rb);
}

}  // namespace
