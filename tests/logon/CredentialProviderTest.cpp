// The credential provider on soft tokens, driven by the LogonUI stand-in
// through the class factory: one tile per usable certificate and the
// edge cases of the internal list as a table (token kinds, expiry, UPN,
// single certificate, empty tiles with and without a user array), blocked
// scenarios, automatic release, balanced references and DllCanUnloadNow;
// the change-password tiles of users the directory knows; the filter's
// rewrite of a remote credential; the title by the certificate's user;
// duplicates among wrapped credentials; and the same scenarios against
// vemox.so loaded by dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agent/service/ServiceMask.h"
#include "browser/ComServer.h"
#include "common/FileBytes.h"
#include "common/Json.h"
#include "common/RunProgram.h"
#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/StorageDb.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "logon/Credential.h"
#include "logon/CredentialProvider.h"
#include "logon/CredentialSettings.h"
#include "logon/CredentialWrapList.h"
#include "logon/KerberosLogon.h"
#include "logon/LogonCertificateSources.h"
#include "logon/LogonFieldTable.h"
#include "logon/LogonHelpers.h"
#include "logon/LogonTestPki.h"
#include "logon/LogonUiHarness.h"
#include "logon/LsaStandIn.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/Certificate.h"
#include "platform/Ntdsapi.h"
#include "platform/PlatformText.h"
#include "platform/Kernel32.h"
#include "system/LoadKernel32.h"
#include "system/LoadOle32.h"
#include "system/OleForwarding.h"
#include "system/OsModule.h"
#include "system/Registry.h"
#include "tokens/SoftTokenTestSupport.h"
#include "winprov/CspSettings.h"

namespace {

using logontest::LogonPki;
using namespace logonui;

constexpr char kPin[] = "1357";

std::string BaseConfig(const std::string& extra) {
  return "[General]\nDataStoreUseConfiguration=0\n[PKCS11]\nSessionToken=0\n[TokenVSC]\nPinFailMode="
         "0x00000A03\n[SmartCard]\nComponentEnable=0\n"
         "[Service Mover]\nModeReadCertificate=PKCS11,pkcs11\n[SmartCardReader]\nPoll=300\n"
         "[CredentialProvider]\n" +
         extra;
}

// The child of the death test: exits 0 when every scenario answered as
// expected, else with the code of the first step that did not. The loaded
// library has no directory and this machine no accounts of the
// certificates' users, so the change-password screen shows none of them.
[[noreturn]] void LoadedLibraryScenarios() {
  LogonUi ui;
  if (!ui.Load(VEMOX_LIBRARY)) std::_Exit(10);
  const struct {
    DWORD scenario;
    HRESULT usage;
    DWORD count;
  } scenarios[] = {{CPUS_LOGON, S_OK, 2},
                   {CPUS_UNLOCK_WORKSTATION, S_OK, 2},
                   {CPUS_CREDUI, S_OK, 2},
                   {CPUS_CHANGE_PASSWORD, S_OK, 0},
                   {CPUS_PLAP, E_NOTIMPL, 0}};
  int code = 20;
  for (const auto& s : scenarios) {
    ICredentialProvider* provider = ui.Provider();
    if (!provider) std::_Exit(11);
    Pass run = ui.Start(provider, s.scenario);
    if (run.usage != s.usage) std::_Exit(code);
    if (run.usage == S_OK && (run.count != S_OK || run.credentials != s.count)) {
      std::fprintf(stderr, "scenario %u: 0x%X, %u credentials\n", s.scenario,
                   static_cast<unsigned>(run.count), run.credentials);
      std::_Exit(code + 1);
    }
    if (run.usage == S_OK) ui.Stop(provider, &run);
    if (provider->Release() != 0) std::_Exit(code + 2);
    code += 3;
  }
  if (ui.events.references.load() != 1) std::_Exit(40);
  if (ui.CanUnloadNow() != S_OK) std::_Exit(41);
  std::_Exit(0);
}

class CredentialProviderSoft : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    if (HasFatalFailure()) return;
    if (!LogonPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
    // Names derived from the module are those of vemox.so.
    char library[kMaxPath] = "";
    OsGetLibraryPath(library, sizeof library);
    savedLibrary_ = library;
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(VEMOX_LIBRARY, resolved), nullptr);
    ASSERT_TRUE(OsSetLibraryPath(resolved));
    ui_.Use(reinterpret_cast<GetClassObjectFn>(&DllGetClassObject), &DllCanUnloadNow, &CoTaskMemFree,
            &CoTaskMemAlloc);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    StopWrapper();
    CredentialConfigRelease();
    CredentialResetSources();
    CredentialResetWrappedClsids();
    if (!savedLibrary_.empty()) OsSetLibraryPath(savedLibrary_.c_str());
    SoftTokenFixture::TearDown();
  }

  // The whole configuration, with every cache of it dropped.
  void Configure(const std::string& config) {
    Write(MainPath(), config);
    Write(Path("Vemox/vemox.cfg"), config);
    ClearPathCaches();
    ReleaseCachedConfig();
    CredentialConfigRelease();
    CredentialResetSources();
    CredentialResetWrappedClsids();
    // A tile's certificate logon reads the CryptoAPI provider's settings.
    CspFreeSettings();
  }

  // One soft token per list, with those leaves; the configuration's
  // [CredentialProvider] section gets the extra text (soft tokens are
  // allowed unless it says otherwise).
  void Prepare(const std::vector<std::vector<std::string>>& tokens, const std::string& extra) {
    const std::string section =
        extra.find("AllowToken") == std::string::npos ? "AllowToken=0x2F\n" + extra : extra;
    Configure(BaseConfig(section));
    for (size_t i = 0; i < tokens.size(); ++i)
      ASSERT_NE(Ready(("Logon" + std::to_string(i)).c_str(), 0x40, kPin), nullptr);
    ASSERT_EQ(wrapper_.Start(), CKR_OK);
    const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
    ASSERT_NE(f, nullptr);
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    ASSERT_EQ(f->C_GetSlotList(true, slots, &count), CKR_OK);
    ASSERT_EQ(count, tokens.size());
    for (CK_ULONG s = 0; s < count; ++s) {
      CK_TOKEN_INFO info{};
      ASSERT_EQ(f->C_GetTokenInfo(slots[s], &info), CKR_OK);
      std::string label(reinterpret_cast<char*>(info.label), sizeof info.label);
      label.erase(label.find_last_not_of(' ') + 1);
      const size_t index = std::stoul(label.substr(5));
      ASSERT_LT(index, tokens.size());
      if (tokens[index].empty()) continue;
      CK_SESSION_HANDLE session = 0;
      ASSERT_EQ(f->C_OpenSession(slots[s], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                CKR_OK);
      ASSERT_EQ(f->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4), CKR_OK);
      for (const std::string& name : tokens[index]) {
        const std::string id = "key-" + name;
        ASSERT_EQ(
            ksptest::ImportLeaf(f, session, LogonPki::Get()[name], std::vector<u8>(id.begin(), id.end())),
            CKR_OK)
            << name;
      }
      EXPECT_EQ(f->C_Logout(session), CKR_OK);
      EXPECT_EQ(f->C_CloseSession(session), CKR_OK);
    }
    ASSERT_TRUE(wrapper_.OpenList());
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }

  // A whole pass of LogonUI for the scenario: the provider made, driven,
  // unadvised and released; its references balanced.
  Pass Drive(DWORD scenario, bool withUsers = false, DWORD flags = 0) {
    ICredentialProvider* provider = ui_.Provider();
    EXPECT_NE(provider, nullptr);
    if (!provider) return Pass{};
    UserArray users;
    User ann(u"ann", u"EXAMPLE\\ann", &CoTaskMemFree, &CoTaskMemAlloc);
    users.users.push_back(&ann);
    Pass run = ui_.Start(provider, scenario, flags, nullptr, withUsers ? &users : nullptr);
    if (run.usage == S_OK) ui_.Stop(provider, &run);
    EXPECT_EQ(provider->Release(), 0u);
    EXPECT_EQ(ui_.events.references.load(), 1u);
    EXPECT_EQ(users.references.load(), 1u);
    EXPECT_EQ(ann.references.load(), 1u);
    EXPECT_EQ(CredentialProviderGlobalCount(), 0u);
    EXPECT_EQ(ui_.CanUnloadNow(), S_OK);
    return run;
  }

  // The test's start and any the provider's token session left.
  void StopWrapper() {
    wrapper_.Stop();
    for (int i = 0; i < 8 && WrapperPkcs11Get().GetInitializeCount(); ++i)
      WrapperPkcs11Get().C_Finalize(nullptr);
    WrapperPkcs11Get().Unload();
  }

  LogonUi ui_;
  ksptest::WrapperUse wrapper_;
  std::string savedLibrary_;
};

struct TileCase {
  const char* name;
  std::vector<std::vector<std::string>> tokens;
  const char* config;
  bool users;
  DWORD count;
};

const TileCase kTileCases[] = {
    {"TwoCertificates", {{"ann", "bob"}}, "", false, 2},
    {"TwoCertificatesBesideUsers", {{"ann", "bob"}}, "ModeAllowGeneration2=1\n", true, 2},
    {"SoftTokensNotAllowed", {{"ann", "bob"}}, "AllowToken=1\n", false, 0},
    {"ExpiredBesideValid", {{"ann", "old"}}, "ModeAllowGeneration2=1\n", true, 1},
    {"ExpiredAlone", {{"old"}}, "ModeAllowGeneration2=1\n", true, 1},
    {"WithoutDigitalSignature", {{"nosign"}}, "ModeAllowGeneration2=1\n", true, 0},
    {"SingleCertificate", {{"ann", "bob"}}, "ModeSingleCertificate=1\n", false, 1},
    {"NoPrincipalName", {{"noupn"}}, "ModeAllowGeneration2=1\n", true, 0},
    {"NoPrincipalNameAllowed", {{"noupn"}}, "ModeAllowGeneration2=1\nModeAllowNoUPN=1\n", true, 1},
    {"CertificatesOnTwoTokens", {{"ann"}, {"bob"}}, "", false, 2},
    {"SameCertificateOnTwoTokens", {{"ann"}, {"ann"}}, "", false, 1},
    {"AllowCertificateRule", {{"ann", "bob"}}, "AllowCertificate={subject:2.5.4.3}=Logon bob\n", false, 1},
    {"OneEmptyToken", {{}}, "", false, 1},
    {"ThreeEmptyTokens", {{}, {}, {}}, "", false, 1},
    {"ThreeEmptyTokensBesideUsers", {{}, {}, {}}, "ModeAllowGeneration2=1\n", true, 0},
    {"ThreeEmptyTokensShown", {{}, {}, {}}, "ModeShowMultipleEmpty=1\n", false, 3},
    {"CertificateBesideEmptyTokens", {{}, {"ann"}, {}}, "", false, 1},
    {"NoTokenAtAll", {}, "", false, 0},
    {"NoTokenAtAllTileAlwaysPresent", {}, "ModeTileAlwaysPresent=1\n", false, 1},
};

class CredentialProviderTiles : public CredentialProviderSoft,
                                public ::testing::WithParamInterface<TileCase> {};

// Each case on a fresh root: its tokens, its settings, one logon pass.
TEST_P(CredentialProviderTiles, OneTilePerUsableCertificate) {
  const TileCase& c = GetParam();
  Prepare(c.tokens, c.config);
  if (HasFatalFailure()) return;
  const Pass run = Drive(CPUS_LOGON, c.users);
  EXPECT_EQ(run.usage, S_OK);
  EXPECT_EQ(run.count, S_OK);
  EXPECT_EQ(run.credentials, c.count);
  for (HRESULT rv : run.at) EXPECT_EQ(rv, S_OK);
  EXPECT_EQ(run.defaultIndex, run.credentials ? 0u : CREDENTIAL_PROVIDER_NO_DEFAULT);
  EXPECT_GT(ui_.events.changes.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CredentialProviderTiles, ::testing::ValuesIn(kTileCases),
                         [](const ::testing::TestParamInfo<TileCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CredentialProviderSoft, ScenariosBlockingAndRelease) {
  Prepare({{"ann", "bob"}}, "ModeAutoRelease=1\n");
  if (HasFatalFailure()) return;
  ICredentialProvider* provider = ui_.Provider();
  ASSERT_NE(provider, nullptr);
  provider->AddRef();  // the one UnAdvise gives back
  Pass run = ui_.Start(provider, CPUS_UNLOCK_WORKSTATION);
  EXPECT_EQ(run.credentials, 2u);
  EXPECT_EQ(ui_.Stop(provider, &run), S_OK);
  EXPECT_EQ(TraceLines::Count("CredentialProvider - Auto release active"), 1u);
  EXPECT_EQ(provider->Release(), 0u);
  EXPECT_EQ(CredentialProviderGlobalCount(), 0u);

  // PLAP is blocked by default: E_NOTIMPL once, E_UNEXPECTED from then on.
  provider = ui_.Provider();
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->SetUsageScenario(CPUS_PLAP, 0), E_NOTIMPL);
  DWORD count = 7, defaultIndex = 0;
  BOOL autoLogon = 1;
  EXPECT_EQ(provider->GetCredentialCount(&count, &defaultIndex, &autoLogon), E_UNEXPECTED);
  EXPECT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), E_UNEXPECTED);
  EXPECT_EQ(provider->Advise(&ui_.events, 1), E_UNEXPECTED);
  EXPECT_EQ(provider->Release(), 0u);
  EXPECT_EQ(ui_.events.references.load(), 1u);
  EXPECT_EQ(TraceLines::Count("CredentialProvider - Usage scenario PLAP BLOCKED"), 1u) << TraceLines::Dump();

  // Scenario values outside the known range, bad arguments and indexes.
  provider = ui_.Provider();
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->SetUsageScenario(0, 0), E_NOTIMPL);
  EXPECT_EQ(provider->SetUsageScenario(77, 0), E_NOTIMPL);
  EXPECT_EQ(provider->Release(), 0u);
  provider = ui_.Provider();
  ASSERT_NE(provider, nullptr);
  ASSERT_EQ(provider->SetUsageScenario(CPUS_CREDUI, 0), S_OK);
  DWORD fields = 0;
  ASSERT_EQ(provider->GetFieldDescriptorCount(&fields), S_OK);
  CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
  EXPECT_EQ(provider->GetFieldDescriptorAt(fields, &descriptor), E_INVALIDARG);
  EXPECT_EQ(provider->GetFieldDescriptorAt(0, nullptr), E_INVALIDARG);
  EXPECT_EQ(provider->GetCredentialCount(nullptr, &defaultIndex, &autoLogon), E_INVALIDARG);
  ASSERT_EQ(provider->GetCredentialCount(&count, &defaultIndex, &autoLogon), S_OK);
  EXPECT_EQ(count, 2u);
  ICredentialProviderCredential* credential = nullptr;
  EXPECT_EQ(provider->GetCredentialAt(count + 5, &credential), E_INVALIDARG);
  EXPECT_EQ(credential, nullptr);
  EXPECT_EQ(provider->GetCredentialAt(0, nullptr), E_INVALIDARG);
  // A serialization that is truncated or of no known package changes
  // nothing outside the credential dialog's wrapping flags.
  u8 junk[7] = {1, 2, 3, 4, 5, 6, 7};
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
  serialization.size = sizeof junk;
  serialization.bytes = junk;
  EXPECT_EQ(provider->SetSerialization(&serialization), S_OK);
  serialization.bytes = nullptr;
  EXPECT_EQ(provider->SetSerialization(&serialization), E_INVALIDARG);
  EXPECT_EQ(provider->SetSerialization(nullptr), E_INVALIDARG);
  ASSERT_EQ(provider->GetCredentialCount(&count, &defaultIndex, &autoLogon), S_OK);
  EXPECT_EQ(count, 2u);
  // A user array without ModeAllowGeneration2 is refused; none is fine.
  ICredentialProviderSetUserArray* setter = nullptr;
  ASSERT_EQ(provider->QueryInterface(&IID_ICredentialProviderSetUserArray, reinterpret_cast<void**>(&setter)),
            S_OK);
  UserArray users;
  EXPECT_EQ(setter->SetUserArray(&users), E_NOTIMPL);
  EXPECT_EQ(setter->SetUserArray(nullptr), S_OK);
  setter->Release();
  EXPECT_EQ(users.references.load(), 1u);
  EXPECT_EQ(provider->Release(), 0u);
  EXPECT_EQ(CredentialProviderGlobalCount(), 0u);
  EXPECT_EQ(ui_.CanUnloadNow(), S_OK);
}

TEST_F(CredentialProviderSoft, FieldsAndDefaults) {
  Prepare({{"ann", "bob"}}, "ModeAllowNoUPN=0\n");
  if (HasFatalFailure()) return;
  ICredentialProvider* provider = ui_.Provider();
  ASSERT_NE(provider, nullptr);
  Pass run = ui_.Start(provider, CPUS_LOGON);
  EXPECT_EQ(run.advise, S_OK);
  ASSERT_GT(run.fields, 0u);
  ASSERT_EQ(run.fieldTypes.size(), run.fields);
  // The table's tile image comes first.
  EXPECT_EQ(run.fieldTypes[0], static_cast<DWORD>(kFieldTypeTileImage));
  EXPECT_EQ(run.credentials, 2u);
  EXPECT_EQ(run.defaultIndex, 0u);
  EXPECT_EQ(run.autoLogon, 0);
  EXPECT_EQ(ui_.events.lastContext.load(), 0x5A17u);
  ui_.Stop(provider, &run);
  EXPECT_EQ(provider->Release(), 0u);

  // "Activate" bits that turn activation off leave no default position.
  Prepare({{"ann", "bob"}}, "Activate=0x100\n");
  if (HasFatalFailure()) return;
  run = Drive(CPUS_LOGON);
  EXPECT_EQ(run.credentials, 2u);
  EXPECT_EQ(run.defaultIndex, CREDENTIAL_PROVIDER_NO_DEFAULT);
}

// LogonUI's walk over a soft token's tile: the PIN is the one focused
// field, the submit button shows, the typed PIN is kept, and the logon
// itself is not offered yet.
TEST_F(CredentialProviderSoft, WalksASoftTokensTile) {
  Prepare({{"ann"}}, "ModeAllowNoUPN=0\n");
  if (HasFatalFailure()) return;
  ICredentialProvider* provider = ui_.Provider();
  ASSERT_NE(provider, nullptr);
  Pass run = ui_.Start(provider, CPUS_LOGON);
  ASSERT_EQ(run.credentials, 1u);
  ICredentialProviderCredential* tile = nullptr;
  ASSERT_EQ(provider->GetCredentialAt(0, &tile), S_OK);
  ASSERT_NE(tile, nullptr);
  logonui::CredentialEvents events;
  DWORD pin = run.fields;
  for (DWORD i = 0; i < run.fields; ++i)
    if (run.fieldTypes[i] == kFieldTypePasswordText && pin == run.fields) pin = i;
  ASSERT_LT(pin, run.fields);
  const logonui::TileWalk walk =
      logonui::WalkTile(tile, run.fieldTypes, &events, &CoTaskMemFree, {{pin, u"123456"}});
  EXPECT_EQ(walk.advise, S_OK);
  EXPECT_EQ(walk.selected, S_OK);
  EXPECT_EQ(walk.unadvise, S_OK);
  EXPECT_EQ(walk.typed.at(pin), S_OK);
  std::vector<DWORD> focused;
  for (DWORD i = 0; i < run.fields; ++i) {
    EXPECT_EQ(walk.fields[i].stateResult, S_OK) << i;
    if (walk.fields[i].state != kFieldStateHidden && walk.fields[i].interactive == kFieldInteractiveFocused)
      focused.push_back(i);
    if (run.fieldTypes[i] == kFieldTypeSubmitButton) EXPECT_EQ(walk.fields[i].state, kFieldStateSelected);
  }
  EXPECT_EQ(focused, std::vector<DWORD>{pin});
  EXPECT_EQ(walk.fields[pin].state, kFieldStateSelected);
  char16_t* text = nullptr;
  ASSERT_EQ(tile->GetStringValue(pin, &text), S_OK);
  EXPECT_EQ(std::u16string(text ? text : u""), u"123456");
  CoTaskMemFree(text);
  DWORD response = 0, icon = 0;
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
  char16_t* status = nullptr;
  // The typed PIN leaves in the token's certificate logon, and only there.
  EXPECT_EQ(tile->GetSerialization(&response, &serialization, &status, &icon), S_OK);
  EXPECT_EQ(response, 2u);
  EXPECT_EQ(status, nullptr);
  lsa::Logon logon;
  EXPECT_TRUE(lsa::Decode(serialization.bytes, serialization.size, &logon));
  EXPECT_EQ(logon.messageType, 13u);
  EXPECT_EQ(logon.secret, "123456");
  CoTaskMemFree(serialization.bytes);
  ASSERT_EQ(tile->GetStringValue(pin, &text), S_OK);
  EXPECT_EQ(std::u16string(text ? text : u""), u"");
  CoTaskMemFree(text);
  EXPECT_EQ(events.references.load(), 1u);
  tile->Release();
  ui_.Stop(provider, &run);
  EXPECT_EQ(provider->Release(), 0u);
}

// The Windows password provider of the test library, registered for the
// COM stand-in and wrapped by the provider.
constexpr char kPasswordProviderClsid[] = "{5C3A1F20-8E4B-4D7A-9C61-2F0B7D3E9A15}";

void RegisterPasswordProvider() {
  const std::string key = std::string("CLSID\\") + kPasswordProviderClsid + "\\InprocServer32";
  ASSERT_EQ(RegistrySetValue(RegistryParseRoot("HKCR"), key.c_str(), "", 1, VEMOX_TEST_PASSWORD_PROVIDER,
                             static_cast<u32>(std::strlen(VEMOX_TEST_PASSWORD_PROVIDER) + 1)),
            0);
}

int PasswordProviderObjects() {
  void* library = dlopen(VEMOX_TEST_PASSWORD_PROVIDER, RTLD_NOW | RTLD_NOLOAD);
  if (!library) return 0;
  auto count = reinterpret_cast<int (*)()>(dlsym(library, "TestPasswordProviderObjects"));
  const int objects = count ? count() : -1;
  dlclose(library);
  return objects;
}

// The password provider reads the thread language of this process's
// kernel32 stand-in, the one that the linked-in tile sets; its last seen
// language is forgotten. The library stays loaded until the handle is
// closed, so the COM stand-in's load is this one.
void WatchWrappedLanguage(void** handle) {
  void* library = *handle ? *handle : dlopen(VEMOX_TEST_PASSWORD_PROVIDER, RTLD_NOW);
  ASSERT_NE(library, nullptr);
  *handle = library;
  auto watch = reinterpret_cast<void (*)(u16 (*)())>(dlsym(library, "TestPasswordProviderWatchLanguage"));
  ASSERT_NE(watch, nullptr);
  u32 count = 0;
  const PlatformFunction* functions = PlatformKernel32Functions(&count);
  u16 (*languageOf)() = nullptr;
  for (u32 i = 0; i < count; ++i)
    if (std::strcmp(functions[i].name, "GetThreadUILanguage") == 0)
      languageOf = reinterpret_cast<u16 (*)()>(functions[i].address);
  ASSERT_NE(languageOf, nullptr);
  watch(languageOf);
}

u16 WrappedSeenLanguage() {
  void* library = dlopen(VEMOX_TEST_PASSWORD_PROVIDER, RTLD_NOW | RTLD_NOLOAD);
  if (!library) return 0;
  auto seen = reinterpret_cast<u16 (*)()>(dlsym(library, "TestPasswordProviderSeenLanguage"));
  const u16 language = seen ? seen() : 0;
  dlclose(library);
  return language;
}

TEST_F(CredentialProviderSoft, WrapsThePasswordProvider) {
  Prepare({{"ann"}}, std::string("ModeWrapping=1,") + kPasswordProviderClsid + "\n");
  if (HasFatalFailure()) return;
  RegisterPasswordProvider();
  unsetenv("VEMOX_TEST_PASSWORD_PROVIDER");
  // LogonUI's thread is a COM apartment.
  LoadOle32().CoInitialize(nullptr);
  ICredentialProvider* provider = ui_.Provider();
  ASSERT_NE(provider, nullptr);
  Pass run = ui_.Start(provider, CPUS_LOGON);
  ASSERT_EQ(run.usage, S_OK);
  // Its two fields first, ours after them.
  ASSERT_GT(run.fields, 2u);
  EXPECT_EQ(run.fieldLabels[0], u"Password provider");
  EXPECT_EQ(run.fieldLabels[1], u"Password");
  EXPECT_EQ(run.fieldTypes[1], static_cast<DWORD>(kFieldTypePasswordText));
  EXPECT_NE(run.fieldLabels[2], u"Password provider");
  EXPECT_EQ(run.count, S_OK);
  EXPECT_EQ(run.credentials, 2u);
  for (HRESULT rv : run.at) EXPECT_EQ(rv, S_OK);
  // A wrapped credential's field answers through our tile.
  ICredentialProviderCredential* credential = nullptr;
  ASSERT_EQ(provider->GetCredentialAt(1, &credential), S_OK);
  char16_t* text = nullptr;
  ASSERT_EQ(credential->GetStringValue(0, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"Password credential 1");
  CoTaskMemFree(text);
  BOOL autoLogon = 1;
  EXPECT_EQ(credential->SetSelected(&autoLogon), S_OK);
  EXPECT_EQ(autoLogon, 0);
  credential->Release();
  EXPECT_GT(PasswordProviderObjects(), 0);
  ui_.Stop(provider, &run);
  EXPECT_EQ(provider->Release(), 0u);
  EXPECT_EQ(PasswordProviderObjects(), 0);
  EXPECT_EQ(CredentialProviderGlobalCount(), 0u);

  // A hostile wrapped provider: its errors come back unchanged, a null
  // answer of success is E_UNEXPECTED, and nothing is left referenced.
  const struct {
    const char* mode;
    HRESULT fields;
    HRESULT count;
  } hostile[] = {
      {"errors", E_FAIL, E_FAIL},
      {"nullcredential", S_OK, E_UNEXPECTED},
      {"nullfield", S_OK, S_OK},
      {"manyfields", S_OK, S_OK},
  };
  for (const auto& h : hostile) {
    SCOPED_TRACE(h.mode);
    setenv("VEMOX_TEST_PASSWORD_PROVIDER", h.mode, 1);
    provider = ui_.Provider();
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    DWORD fields = 0;
    EXPECT_EQ(provider->GetFieldDescriptorCount(&fields), h.fields);
    for (DWORD i = 0; h.fields == S_OK && i < fields; ++i) {
      CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
      const HRESULT rv = provider->GetFieldDescriptorAt(i, &descriptor);
      if (std::string(h.mode) == "nullfield" && i < 2) EXPECT_EQ(rv, E_UNEXPECTED) << i;
      if (std::string(h.mode) == "manyfields" && i >= 2 && i < 9) EXPECT_EQ(rv, E_INVALIDARG) << i;
      if (rv == S_OK) {
        CoTaskMemFree(descriptor->label);
        CoTaskMemFree(descriptor);
      } else {
        EXPECT_EQ(descriptor, nullptr);
      }
    }
    DWORD count = 0, defaultIndex = 0;
    BOOL autoLogon = 0;
    EXPECT_EQ(provider->GetCredentialCount(&count, &defaultIndex, &autoLogon), h.count);
    EXPECT_EQ(provider->Release(), 0u);
    EXPECT_EQ(PasswordProviderObjects(), 0);
    EXPECT_EQ(CredentialProviderGlobalCount(), 0u);
  }
  unsetenv("VEMOX_TEST_PASSWORD_PROVIDER");
  LoadOle32().CoUninitialize();
}

// The credential dialog hands over data of no known kind with
// CREDUIWIN_IN_CRED_ONLY: the provider wraps the configured provider after
// all and shows its credentials.
TEST_F(CredentialProviderSoft, UnknownDialogDataForcesWrapping) {
  Prepare({{"ann"}}, std::string("ModeWrapping=0,") + kPasswordProviderClsid + "\n");
  if (HasFatalFailure()) return;
  RegisterPasswordProvider();
  unsetenv("VEMOX_TEST_PASSWORD_PROVIDER");
  LoadOle32().CoInitialize(nullptr);
  ICredentialProvider* provider = ui_.Provider();
  ASSERT_NE(provider, nullptr);
  u8 junk[7] = {1, 2, 3, 4, 5, 6, 7};
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
  serialization.size = sizeof junk;
  serialization.bytes = junk;
  Pass run = ui_.Start(provider, CPUS_CREDUI, CREDUIWIN_IN_CRED_ONLY, &serialization);
  EXPECT_EQ(run.usage, S_OK);
  EXPECT_EQ(run.serialization, S_OK);
  EXPECT_EQ(TraceLines::Count("CredentialProvider - Force wrapping since unsupported serialize data"), 1u);
  ASSERT_GT(run.fields, 2u);
  EXPECT_EQ(run.fieldLabels[0], u"Password provider");
  EXPECT_EQ(run.credentials, 2u);
  ui_.Stop(provider, &run);
  EXPECT_EQ(provider->Release(), 0u);
  EXPECT_EQ(PasswordProviderObjects(), 0);
  EXPECT_EQ(CredentialProviderGlobalCount(), 0u);
  LoadOle32().CoUninitialize();
}

// LogonUI's process: vemox.so loaded by dlopen, its own state, the five
// usage scenarios; the library may be unloaded at the end.
TEST_F(CredentialProviderSoft, ScenariosThroughTheLoadedLibrary) {
  Prepare({{"ann", "bob"}},
          "ComponentEnable=std:1;crt:1;pin:1;change:1\n[Trace]\nPath=" + Path("trace.txt") + "\n");
  if (HasFatalFailure()) return;
  StopWrapper();
  // The module keeps its data store, and so the tokens, in a folder and
  // file named after itself.
  char store[kMaxPath] = "";
  ASSERT_TRUE(HelperGetConfigCompanionPath("db", store, sizeof store));
  const std::string from = store;
  const std::string user = from.substr(0, from.rfind('/', from.rfind('/') - 1) + 1);
  mkdir((user + "vemox").c_str(), 0700);
  Write(user + "vemox/vemox_db.cfg", Read(from));
  chmod((user + "vemox/vemox_db.cfg").c_str(), 0600);
  EXPECT_EXIT(LoadedLibraryScenarios(), ::testing::ExitedWithCode(0), "") << Read(Path("trace.txt"));
}

// The change-password screen shows only certificates whose Windows user is
// known: with the principal names converted through the directory, ann's
// maps to this machine's account and bob's to nobody.
TEST_F(CredentialProviderSoft, ChangePasswordShowsCertificatesOfKnownUsers) {
  Prepare({{"ann", "bob"}}, "ModeConvertUPNtoSAM=1\nComponentEnable=std:1;crt:1;pin:1;change:1\n");
  if (HasFatalFailure()) return;
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  const struct {
    const char* name;
    std::vector<PlatformDirectoryUser> directory;
    DWORD scenario;
    DWORD count;
  } cases[] = {
      {"no directory", {}, CPUS_CHANGE_PASSWORD, 0},
      {"ann known", {{std::string("EXAMPLE\\") + me->pw_name, "ann@example.test"}}, CPUS_CHANGE_PASSWORD, 1},
      {"both known",
       {{std::string("EXAMPLE\\") + me->pw_name, "ann@example.test"},
        {std::string("OTHER\\") + me->pw_name, "bob@example.test"}},
       CPUS_CHANGE_PASSWORD,
       2},
      {"logon needs no user", {}, CPUS_LOGON, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformDirectorySetUsers(c.directory);
    const Pass run = Drive(c.scenario);
    EXPECT_EQ(run.usage, S_OK);
    EXPECT_EQ(run.count, S_OK);
    EXPECT_EQ(run.credentials, c.count);
    for (HRESULT rv : run.at) EXPECT_EQ(rv, S_OK);
  }
  PlatformDirectorySetUsers({});
}

// A remote desktop client's user name and password: the filter finds the
// user's certificate (its principal name through the directory) in a
// certificate source named after our CryptoAPI provider and hands LogonUI a
// certificate logon of that provider in its place, which an independent
// decoder reads; a user without a certificate, or a source of another
// provider, stays as it came.
TEST_F(CredentialProviderSoft, FilterRewritesARemoteInteractiveCredential) {
  Prepare({{"ann", "bob"}}, "[CSP]\n");
  if (HasFatalFailure()) return;
  PlatformDirectorySetUsers({{"EXAMPLE\\ann", "ann@example.test"}, {"EXAMPLE\\bob", "bob@example.test"}});
  ProcessContext* ctx = ContextGet();
  ASSERT_NE(ctx, nullptr);
  char ownCsp[256] = "";
  u32 cspType = 0;
  ASSERT_TRUE(CspGetProviderName(ownCsp, sizeof ownCsp, &cspType));
  const std::string ownSource = std::string(ownCsp) + ",pkcs11";
  const char16_t* password = u"864213579";
  const char* search = "UpdateRemoteEnable=1\nUpdateRemoteTranslateUser=1\nUpdateRemoteUseLastCert=1\n";
  const struct {
    const char* name;
    std::string source;
    std::string settings;
    const char16_t* user;
    HRESULT result;
    bool blockSelf, autoLogon;
  } cases[] = {
      {"ann", ownSource, search, u"ann", S_OK, false, true},
      {"bob, block self", ownSource,
       "UpdateRemoteEnable=1\nUpdateRemoteUseAnyCert=1\nUpdateRemoteBlockSelfHasAll=1\n", u"bob", S_OK, true,
       false},
      {"no certificate", ownSource, search, u"carl", E_FAIL, false, false},
      {"no certificate, block self on failure", ownSource,
       std::string(search) + "UpdateRemoteBlockSelfFailure=1\n", u"carl", E_FAIL, true, false},
      {"not enabled", ownSource, "UpdateRemoteTranslateUser=1\nUpdateRemoteUseLastCert=1\n", u"ann", E_FAIL,
       false, false},
      {"another provider", "PKCS11,pkcs11", search, u"ann", E_FAIL, false, false},
  };
  std::string containers[2];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = BaseConfig("AllowToken=0x2F\n" + c.settings + "[CSP]\n");
    const std::string from = "ModeReadCertificate=PKCS11,pkcs11";
    config.replace(config.find(from), from.size(), "ModeReadCertificate=" + c.source);
    Configure(config);
    TraceLines::Clear();
    u8* interactive = nullptr;
    u32 interactiveSize = 0;
    ASSERT_TRUE(BuildInteractiveLogon(2, u"EXAMPLE", c.user, password, &interactive, &interactiveSize));
    ICredentialProviderFilter* filter = ui_.Filter();
    ASSERT_NE(filter, nullptr);
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{}, out{};
    in.size = interactiveSize;
    in.bytes = interactive;
    EXPECT_EQ(filter->UpdateRemoteCredential(&in, &out), c.result) << TraceLines::Dump();
    EXPECT_EQ(filter->Release(), 0u);
    LoadOle32().CoTaskMemFree(interactive);
    EXPECT_EQ(ctx->credentialBlockSelf, c.blockSelf);
    EXPECT_EQ(ctx->credentialRemoteAutoLogon, c.autoLogon);
    EXPECT_EQ(TraceLines::Count("CredentialProviderFilter - Will block self to start auto-logon"),
              c.result == S_OK && c.blockSelf ? 1u : 0u);
    EXPECT_EQ(TraceLines::Count("864213579"), 0u);
    const std::vector<u8> bytes(out.bytes, out.bytes + out.size);
    LoadOle32().CoTaskMemFree(out.bytes);
    if (c.result != S_OK) {
      EXPECT_TRUE(bytes.empty());
      continue;
    }
    EXPECT_EQ(std::memcmp(&out.clsidCredentialProvider, &kClsidCredentialProvider, sizeof(GUID)), 0);
    u32 package = 0;
    ASSERT_EQ(LookupKerberosPackage(true, &package), 0u);
    EXPECT_EQ(out.authenticationPackage, package);
    const std::string path = Path("remote.bin");
    WriteBytes(path, bytes);
    const std::string text = RunProgram(
        {"/usr/bin/python3", std::string(VEMOX_SOURCE_DIR) + "/tests/logon/decoder/logon_buffer.py", path});
    std::optional<json::Value> doc = json::Parser(text).ParseDocument();
    ASSERT_TRUE(doc && doc->Has("cspInfo")) << text;
    const json::Value& d = *doc;
    EXPECT_EQ(d["messageType"].Number(), 13);
    // The user as the client sent it, no domain, the password as the PIN.
    EXPECT_EQ(d["user"]["text"].Str(), PlatformToUtf8(c.user));
    EXPECT_EQ(d["domain"]["text"].Str(), "");
    EXPECT_EQ(d["pin"]["text"].Str(), PlatformToUtf8(password));
    const json::Value& csp = d["cspInfo"];
    EXPECT_EQ(csp["keySpec"].Number(), 1);
    EXPECT_EQ(csp["card"].Str(), "");
    EXPECT_EQ(csp["csp"].Str(), ownCsp);
    EXPECT_NE(csp["reader"].Str(), "");
    containers[c.user[0] == u'a' ? 0 : 1] = csp["container"].Str();
  }
  // Each user got their own certificate's container.
  EXPECT_NE(containers[0], "");
  EXPECT_NE(containers[1], "");
  EXPECT_NE(containers[0], containers[1]);
  PlatformDirectorySetUsers({});
  EXPECT_EQ(CredentialProviderGlobalCount(), 0u);
}

}  // namespace

namespace {

// A tile of a user whom Windows knows stands beside that user's name and
// picture and hides its own title; a tile without a known user, with
// ModeUnknownUseFirstSid, or on the change-password screen shows it; the
// credential dialog leaves the title as its descriptor has it.
TEST_F(CredentialProviderSoft, TitleFollowsTheCertificatesUser) {
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  const std::vector<PlatformDirectoryUser> annIsMe = {
      {std::string("EXAMPLE\\") + me->pw_name, "ann@example.test"}};
  const struct {
    const char* name;
    std::string settings;
    bool directory;
    DWORD scenario;
    DWORD title;
    const char* line;
  } cases[] = {
      {"no user", "", false, CPUS_LOGON, kFieldStateBoth, "Credential - Show field"},
      {"known user", "ModeConvertUPNtoSAM=1\n", true, CPUS_UNLOCK_WORKSTATION, kFieldStateHidden,
       "Credential - Hide field"},
      {"known user, first SID", "ModeConvertUPNtoSAM=1\nModeUnknownUseFirstSid=1\n", true, CPUS_LOGON,
       kFieldStateBoth, "Credential - Show field"},
      {"known user, change password", "ModeConvertUPNtoSAM=1\n", true, CPUS_CHANGE_PASSWORD, kFieldStateBoth,
       "Credential - Show field"},
      {"known user, credential dialog", "ModeConvertUPNtoSAM=1\n", true, CPUS_CREDUI, kFieldStateBoth,
       nullptr},
      // This machine's accounts have no principal names to look up; the
      // directory's have.
      {"lookup", "ModeLookupSID=1\n", false, CPUS_LOGON, kFieldStateBoth,
       "Credential - Lookup external FAILED"},
      {"lookup in the directory", "ModeLookupSID=1\n", true, CPUS_LOGON, kFieldStateHidden,
       "Credential - Lookup external OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare({{"ann"}}, "ComponentEnable=std:1;crt:1;pin:1;change:1\n" + c.settings);
    if (HasFatalFailure()) return;
    PlatformDirectorySetUsers(c.directory ? annIsMe : std::vector<PlatformDirectoryUser>{});
    ICredentialProvider* provider = ui_.Provider();
    ASSERT_NE(provider, nullptr);
    Pass run = ui_.Start(provider, c.scenario);
    ASSERT_EQ(run.credentials, 1u);
    ICredentialProviderCredential* credential = nullptr;
    ASSERT_EQ(provider->GetCredentialAt(0, &credential), S_OK);
    const i32 title = static_cast<CCredential*>(credential)->RoleField(CCredential::RoleTitle);
    ASSERT_GE(title, 0);
    DWORD state = 99, interactive = 99;
    EXPECT_EQ(credential->GetFieldState(static_cast<DWORD>(title), &state, &interactive), S_OK);
    EXPECT_EQ(state, c.title);
    if (c.line) EXPECT_GT(TraceLines::Count(c.line), 0u) << TraceLines::Dump();
    EXPECT_EQ(TraceLines::Count("Credential - Hide field") + TraceLines::Count("Credential - Show field"),
              c.line ? 1u : 0u);
    EXPECT_EQ(TraceLines::Count("Credential - User SID 'null'"), c.directory ? 0u : 1u);
    credential->Release();
    ui_.Stop(provider, &run);
    EXPECT_EQ(provider->Release(), 0u);
  }

  // A user tile answers its user's SID.
  Prepare({{"ann"}}, "ModeConvertUPNtoSAM=1\nModeAllowGeneration2=1\n");
  if (HasFatalFailure()) return;
  PlatformDirectorySetUsers(annIsMe);
  ICredentialProvider* provider = ui_.Provider();
  ASSERT_NE(provider, nullptr);
  UserArray users;
  User ann(u"ann", u"EXAMPLE\\ann", &CoTaskMemFree, &CoTaskMemAlloc);
  users.users.push_back(&ann);
  Pass run = ui_.Start(provider, CPUS_LOGON, 0, nullptr, &users);
  ASSERT_EQ(run.credentials, 1u);
  ICredentialProviderCredential* credential = nullptr;
  ASSERT_EQ(provider->GetCredentialAt(0, &credential), S_OK);
  void* second = nullptr;
  ASSERT_EQ(credential->QueryInterface(&kIidCredentialProviderCredential2, &second), S_OK);
  char16_t* sid = nullptr;
  EXPECT_EQ(static_cast<WinCredentialProviderCredential2*>(second)->GetUserSid(&sid), S_OK);
  EXPECT_EQ(PlatformToUtf8(sid ? sid : u"").rfind("S-1-", 0), 0u);
  CoTaskMemFree(sid);
  static_cast<WinCredentialProviderCredential2*>(second)->Release();
  credential->Release();
  ui_.Stop(provider, &run);
  EXPECT_EQ(provider->Release(), 0u);
  PlatformDirectorySetUsers({});
}

// Wrapped credentials that carry their certificates (as a certificate
// provider's serialization does) or name a key container whose record the
// credential wrapping list keeps (as a smart card provider's do): with
// "CheckDuplicates" a second credential of the same certificate is not
// counted and GetCredentialAt refuses it; without the setting, or for two
// different certificates, all stay; credentials that tell no certificate
// are never duplicates.
TEST_F(CredentialProviderSoft, WrappedDuplicatesOfOneCertificate) {
  std::vector<std::string> files;
  const auto wrap = [&](const std::string& extra) {
    Configure(
        BaseConfig(std::string("AllowToken=0x2F\nModeWrapping=1,") + kPasswordProviderClsid + "\n" + extra));
    RegisterPasswordProvider();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  };
  Prepare({{"ann", "bob"}}, "");
  if (HasFatalFailure()) return;
  // One certificate block {32, 1, length, DER} per certificate.
  for (const char* name : {"ann", "bob"}) {
    const std::vector<u8>& der = LogonPki::Get()[name].certificate;
    std::vector<u8> block;
    for (u32 word : {32u, 1u, static_cast<u32>(der.size())})
      for (int i = 0; i < 4; ++i) block.push_back(static_cast<u8>(word >> (8 * i)));
    block.insert(block.end(), der.begin(), der.end());
    files.push_back(Path(std::string("wrapped-") + name + ".bin"));
    WriteBytes(files.back(), block);
  }
  // Certificate logons naming three containers; the list's records give
  // the first two ann's certificate and the third bob's. The list is this
  // process's, not the cache service's.
  ProcessContext* ctx = ContextGet();
  ASSERT_NE(ctx, nullptr);
  const u32 savedMask = ctx->serviceClientMask;
  ctx->serviceClientMask = kServiceMaskNone;
  SetModeWrapping(true);
  const struct {
    const char16_t* container;
    const char* reader;
    const char* leaf;
  } containers[] = {
      {u"box-a", "Reader A", "ann"}, {u"box-b", "Reader B", "ann"}, {u"box-c", "Reader C", "bob"}};
  for (const auto& box : containers) {
    const std::vector<u8>& der = LogonPki::Get()[box.leaf].certificate;
    const std::string container = PlatformToUtf8(box.container);
    ASSERT_TRUE(BuildWrapRecord("Test CSP", container.c_str(), box.reader, 1, "Card", "S-1", 0x8, der.data(),
                                static_cast<u32>(der.size())));
    u8* buffer = nullptr;
    u32 size = 0;
    ASSERT_TRUE(BuildCertificateLogon(0, nullptr, nullptr, u"", nullptr, u"Test CSP", box.container, nullptr,
                                      1, &buffer, &size));
    files.push_back(Path("wrapped-" + container + ".bin"));
    WriteBytes(files.back(), std::vector<u8>(buffer, buffer + size));
    CoTaskMemFree(buffer);
  }
  LoadOle32().CoInitialize(nullptr);
  const struct {
    const char* name;
    std::string settings;
    std::string credentials;
    DWORD count;
    std::vector<HRESULT> at;
  } cases[] = {
      {"one certificate twice", "CheckDuplicates=1\n", files[0] + ";" + files[0], 1, {S_OK, E_UNEXPECTED}},
      {"not checked", "", files[0] + ";" + files[0], 2, {S_OK, S_OK}},
      {"two certificates", "CheckDuplicates=1\n", files[0] + ";" + files[1], 2, {S_OK, S_OK}},
      {"password credentials", "CheckDuplicates=1\n", "", 2, {S_OK, S_OK}},
      {"two containers of one certificate",
       "CheckDuplicates=1\n",
       files[2] + ";" + files[3],
       1,
       {S_OK, E_UNEXPECTED}},
      {"containers of two certificates", "CheckDuplicates=1\n", files[2] + ";" + files[4], 2, {S_OK, S_OK}},
  };
  // LogonUI's thread speaks German; the wrapped credentials are asked in
  // English, and the thread gets its German back.
  ASSERT_EQ(LoadKernel32().SetThreadUILanguage(0x0407), 0x0407);
  void* passwordProvider = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchWrappedLanguage(&passwordProvider);
    wrap(c.settings);
    setenv("VEMOX_TEST_WRAPPED_SERIALIZATION", c.credentials.c_str(), 1);
    ICredentialProvider* provider = ui_.Provider();
    ASSERT_NE(provider, nullptr);
    Pass run = ui_.Start(provider, CPUS_LOGON);
    // Looking for duplicates asks the wrapped credentials for their data.
    if (c.settings.find("CheckDuplicates") != std::string::npos) EXPECT_EQ(WrappedSeenLanguage(), 1033);
    EXPECT_EQ(LoadKernel32().GetThreadUILanguage(), 0x0407);
    EXPECT_EQ(run.count, S_OK);
    EXPECT_EQ(run.credentials, c.count) << TraceLines::Dump();
    std::vector<HRESULT> at;
    for (DWORD i = 0; i < 2; ++i) {
      ICredentialProviderCredential* credential = nullptr;
      at.push_back(provider->GetCredentialAt(i, &credential));
      if (credential) credential->Release();
    }
    EXPECT_EQ(at, c.at);
    EXPECT_EQ(TraceLines::Count("Credential - DUPLICATE ignored at 1") > 0, c.at[1] == E_UNEXPECTED);
    // A container's tile takes its reader's name from the list.
    const bool named = c.credentials.find("box-a") != std::string::npos;
    EXPECT_EQ(TraceLines::Count("Credential - Updated slot name 'Reader A' from cache") > 0, named);
    ui_.Stop(provider, &run);
    EXPECT_EQ(provider->Release(), 0u);
    EXPECT_EQ(PasswordProviderObjects(), 0);
    EXPECT_EQ(CredentialProviderGlobalCount(), 0u);
  }
  LoadKernel32().SetThreadUILanguage(0);
  if (passwordProvider) dlclose(passwordProvider);
  unsetenv("VEMOX_TEST_WRAPPED_SERIALIZATION");
  ClearWrapRecords(true);
  ctx->wrapMode = 0;  // read from the configuration again
  ctx->serviceClientMask = savedMask;
  LoadOle32().CoUninitialize();
}

// On the change-password screen a wrapped credential gives no data; it
// names its reader in the field that holds the Information role, and the
// credential wrapping list's record of that reader gives the tile its CSP,
// container and key spec, and so its certificate; a reader the list does
// not know, or a tile without a wrapped credential, leaves the tile empty.
TEST_F(CredentialProviderSoft, ChangePasswordFindsTheWrappedReader) {
  Prepare({{"ann"}}, "");
  if (HasFatalFailure()) return;
  ProcessContext* ctx = ContextGet();
  ASSERT_NE(ctx, nullptr);
  const u32 savedMask = ctx->serviceClientMask;
  ctx->serviceClientMask = kServiceMaskNone;
  // The wrapped credential's title field is where it names its reader.
  Configure(BaseConfig(std::string("AllowToken=0x2F\nWrappedFieldPosition=std:,,,,0\nModeWrapping=1,") +
                       kPasswordProviderClsid + "\n"));
  RegisterPasswordProvider();
  SetModeWrapping(true);
  ClearWrapRecords(true);
  const std::vector<u8>& ann = LogonPki::Get()["ann"].certificate;
  ASSERT_TRUE(BuildWrapRecord("Test CSP", "box-0", "Password credential 0", 2, "Card", "S-1", 0x8, ann.data(),
                              static_cast<u32>(ann.size())));
  LoadOle32().CoInitialize(nullptr);
  const GUID clsid = {0x5C3A1F20, 0x8E4B, 0x4D7A, {0x9C, 0x61, 0x2F, 0x0B, 0x7D, 0x3E, 0x9A, 0x15}};
  void* object = nullptr;
  ASSERT_EQ(LoadOle32().CoCreateInstance(&clsid, nullptr, 1, &kIidCredentialProvider, &object), S_OK);
  auto* wrappedProvider = static_cast<ICredentialProvider*>(object);
  ASSERT_EQ(wrappedProvider->SetUsageScenario(CPUS_CHANGE_PASSWORD, 0), S_OK);
  auto* provider = new CCredentialProvider(1);
  const struct {
    const char* name;
    int wrapped;  // the wrapped credential's index, -1 for none
    DWORD scenario;
    const char* container;
  } cases[] = {
      {"a reader the list knows", 0, CPUS_CHANGE_PASSWORD, "box-0"},
      {"a reader the list does not know", 1, CPUS_CHANGE_PASSWORD, nullptr},
      {"no wrapped credential", -1, CPUS_CHANGE_PASSWORD, nullptr},
      // Other screens ask the wrapped credential for its data instead.
      {"logon screen", 0, CPUS_LOGON, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    ICredentialProviderCredential* wrapped = nullptr;
    if (c.wrapped >= 0) ASSERT_EQ(wrappedProvider->GetCredentialAt(static_cast<DWORD>(c.wrapped), &wrapped), S_OK);
    auto* tile = new CCredential(c.scenario, false, provider);
    ASSERT_EQ(tile->Initialize(0, CredentialFieldTable(), kFieldCount, wrapped, wrapped ? 2 : 0), S_OK);
    if (wrapped) wrapped->Release();
    EXPECT_EQ(tile->LoadInformation(nullptr, 0), c.container != nullptr) << TraceLines::Dump();
    EXPECT_EQ(tile->IsEmpty(), c.container == nullptr);
    const bool asked = c.wrapped >= 0 && c.scenario == CPUS_CHANGE_PASSWORD;
    const std::string reader = "Credential - Reader 'Password credential " + std::to_string(c.wrapped) + "'";
    EXPECT_EQ(TraceLines::Count(reader.c_str()), asked ? 1u : 0u);
    EXPECT_EQ(TraceLines::Count("Credential - Information from reader name available"), c.container ? 1u : 0u);
    if (c.container) {
      EXPECT_STREQ(tile->CspName(), "Test CSP");
      EXPECT_STREQ(tile->ContainerName(), c.container);
      EXPECT_EQ(tile->KeySpec(), 2u);
      // The record's certificate.
      CertificateRecord* copy = tile->GetCertificateCopy();
      ASSERT_NE(copy, nullptr);
      u8* der = nullptr;
      u32 length = 0;
      ASSERT_EQ(copy->cert.GetData(&der, &length), 0);
      EXPECT_EQ(std::vector<u8>(der, der + length), ann);
      CCredential::FreeCertificateCopy(copy);
    }
    tile->Release();
  }
  provider->Release();
  EXPECT_EQ(wrappedProvider->Release(), 0u);
  EXPECT_EQ(PasswordProviderObjects(), 0);
  ClearWrapRecords(true);
  ctx->wrapMode = 0;  // read from the configuration again
  ctx->serviceClientMask = savedMask;
  LoadOle32().CoUninitialize();
}

}  // namespace
