// The CryptoAPI-backed token over the tests' provider, registered under
// HKLM and reached through the advapi32 stand-in's router: containers as
// objects, login with the provider's PIN, signing and decryption checked
// by the openssl program, key generation in new containers, certificates
// in the container, the storage database and the "MY" store, provider
// failures, and the slots the PKCS#11 core makes from "TokenCSP".
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/RunProgram.h"
#include "common/TraceLines.h"
#include "core/Trace.h"
#include "core/HelperProcess.h"
#include "crypto/KeyGenBackendName.h"
#include "pkcs11/CryptoKi.h"
#include "pki/CapiStores.h"
#include "pki/CertStores.h"
#include "platform/PlatformText.h"
#include "platform/Registry.h"
#include "system/LoadAdvapi32.h"
#include "system/LoadCrypt32.h"
#include "tokens/SoftTokenTestSupport.h"
#include "tokens/TokenCSP.h"
#include "tokens/TokenListTestSupport.h"

using softtoken::Pin;

namespace {

constexpr char kProvider[] = "Vemox Test Provider";
constexpr char kOwnName[] = "01040000-0203-2026-1219-163000000000";
constexpr char kLetterName[] = "abcdefab-cdef-abcd-efab-cdefabcdefab";

std::string Hex(const std::string& name) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

class TokenCSPTest : public softtoken::SoftTokenFixture {
 protected:
  explicit TokenCSPTest(OsTestRoot::Reach reach = OsTestRoot::Reach::Private) : SoftTokenFixture(reach) {}
  void SetUp() override {
    SoftTokenFixture::SetUp();
    Register(kProvider, VEMOX_TEST_CSP);
    mkdir(Store().c_str(), 0700);
    Put("pin", "1234");
  }
  void TearDown() override {
    TokenCspRegisterStoreCalls(nullptr);
    SoftTokenFixture::TearDown();
  }

  static void Register(const std::string& name, const std::string& image) {
    OsHandle key = nullptr;
    const std::u16string path = PlatformToUtf16("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + name);
    ASSERT_EQ(PlatformRegCreateKeyExW(kWinHkeyLocalMachine, path.c_str(), 0, nullptr, 0, kWinKeyAllAccess, nullptr,
                                      &key, nullptr),
              0);
    const std::u16string wide = PlatformToUtf16(image);
    const u32 type = 1;
    EXPECT_EQ(PlatformRegSetValueExW(key, u"Image Path", 0, kWinRegSz, reinterpret_cast<const u8*>(wide.c_str()),
                                     static_cast<u32>((wide.size() + 1) * 2)),
              0);
    EXPECT_EQ(PlatformRegSetValueExW(key, u"Type", 0, kWinRegDword, reinterpret_cast<const u8*>(&type), 4), 0);
    PlatformRegCloseKey(key);
  }

  std::string Store() const { return Path("testcsp"); }
  std::string Folder(const std::string& name, bool machine = false) const {
    return Store() + (machine ? "/machine/" : "/user/") + Hex(name);
  }
  void Put(const std::string& file, const std::string& text) const { Write(Store() + "/" + file, text); }
  // The provider's entries that fail from now on.
  void FailCalls(const std::string& lines) const { Put("fail", lines); }

  static unsigned long ProviderCalls() {
    void* module = dlopen(VEMOX_TEST_CSP, RTLD_NOW | RTLD_NOLOAD);
    auto* count = module ? static_cast<unsigned long*>(dlsym(module, "TestCspCalls")) : nullptr;
    return count ? *count : 0;
  }

  // A container with a new key pair and, when given, its certificate.
  void MakeContainer(const std::string& name, const std::vector<u8>& certificate = {}, bool machine = false) {
    CLoadAdvapi32& advapi = LoadAdvapi32();
    WinCryptProv prov = 0;
    ASSERT_TRUE(advapi.CryptAcquireContextW(&prov, name.c_str(), kProvider, 1, 0x8 | (machine ? 0x20 : 0)));
    WinCryptKey key = 0;
    ASSERT_TRUE(advapi.CryptGenKey(prov, 1, 1024u << 16, &key));
    if (!certificate.empty()) {
      EXPECT_TRUE(advapi.CryptSetKeyParam(key, 26, certificate.data(), 0));
    }
    advapi.CryptDestroyKey(key);
    advapi.CryptReleaseContext(prov, 0);
  }

  std::unique_ptr<CTokenCSP> Open(u32 modes, CK_RV* result = nullptr, const char* provider = kProvider) {
    auto token = std::make_unique<CTokenCSP>();
    const CK_RV rv = token->LoadCsp(nullptr, 300, "Alpha", provider, "Maker", modes);
    if (result) *result = rv;
    return token;
  }

  static std::vector<CK_OBJECT_HANDLE> Find(CToken& token, u32 objectClass, const std::string& id = "") {
    CAttributes search;
    search.Allocate(4, 128);
    search.SetUlong(CKA_CLASS, objectClass);
    if (!id.empty()) search.SetValue(CKA_ID, id.data(), static_cast<u32>(id.size()));
    CK_OBJECT_HANDLE handles[32];
    u32 count = 32;
    if (token.FindObjects(search, handles, &count) != CKR_OK) return {};
    return std::vector<CK_OBJECT_HANDLE>(handles, handles + count);
  }

  static std::string Id(CToken& token, CK_OBJECT_HANDLE handle) { return softtoken::ValueOf(token, handle, CKA_ID); }
};

TEST_F(TokenCSPTest, ContainersBecomeKeysAndCertificatesAndTheSerialIsKept) {
  const std::vector<u8> certificate = MakeTestCertificate("/CN=Container One", 30);
  if (certificate.empty()) GTEST_SKIP() << "no openssl program";
  MakeContainer(kOwnName, certificate);
  MakeContainer(kLetterName);

  CK_RV rv = CKR_GENERAL_ERROR;
  auto token = Open(kCspModeAllContainers, &rv);
  ASSERT_EQ(rv, CKR_OK);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(token->GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 6), "Alpha ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.model), 4), "CSP ");
  EXPECT_EQ(info.flags,
            static_cast<CK_FLAGS>(CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED));
  EXPECT_EQ(info.hardwareVersion.major, 2);  // the provider's PP_VERSION 0x0203
  EXPECT_EQ(info.hardwareVersion.minor, 3);
  const std::string serial(reinterpret_cast<char*>(info.serialNumber), 16);
  EXPECT_EQ(serial.substr(0, 4), "0104");
  EXPECT_EQ(serial.find_first_not_of("0123456789"), std::string::npos);

  // Public keys and certificates without a login, the private keys after it.
  EXPECT_EQ(Find(*token, CKO_PUBLIC_KEY).size(), 2u);
  const auto certificates = Find(*token, CKO_CERTIFICATE);
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(Id(*token, certificates[0]), kOwnName);
  EXPECT_EQ(softtoken::ValueOf(*token, certificates[0]),
            std::string(certificate.begin(), certificate.end()));
  EXPECT_TRUE(Find(*token, CKO_PRIVATE_KEY).empty());
  const auto serialObjects = softtoken::FindLabel(*token, "TokenSerialNumber");
  ASSERT_EQ(serialObjects.size(), 1u);
  EXPECT_EQ(softtoken::ValueOf(*token, serialObjects[0]), serial);

  // Only the token's own name shape without "ModeAllContainers"; the serial
  // comes back from the storage database.
  auto own = Open(0);
  const auto keys = Find(*own, CKO_PUBLIC_KEY);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(Id(*own, keys[0]), kOwnName);
  ASSERT_EQ(own->GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), serial);

  // An SO PIN is refused, an empty one changes nothing.
  EXPECT_EQ(own->InitToken(Pin("0000"), "Alpha"), CKR_PIN_INVALID);
  EXPECT_EQ(own->InitToken(Pin(""), "Alpha"), CKR_OK);
  EXPECT_EQ(own->SetPin(CKU_USER, Pin("1234"), Pin("5678")), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(TokenCSPTest, ProviderThatIsNotThereLeavesNoToken) {
  CK_RV rv = CKR_OK;
  Open(0, &rv, "Not Registered");
  EXPECT_NE(rv, CKR_OK);
  // A label of 32 characters does not fit the token information.
  auto token = std::make_unique<CTokenCSP>();
  EXPECT_NE(token->LoadCsp(nullptr, 300, std::string(32, 'L').c_str(), kProvider, "Maker", 0), CKR_OK);
}

TEST_F(TokenCSPTest, LoginTakesTheProvidersPinAndLogoutForgetsIt) {
  MakeContainer(kOwnName);
  auto token = Open(kCspModeAllContainers);
  EXPECT_EQ(token->Login(CKU_SO, Pin("1234")), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(token->Login(CKU_USER, Pin("")), CKR_PIN_INCORRECT);
  EXPECT_EQ(token->Login(CKU_USER, Pin("9999")), CKR_PIN_INCORRECT);
  EXPECT_FALSE(token->IsLoggedIn(CKU_USER, nullptr));
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  EXPECT_TRUE(token->IsLoggedIn(CKU_USER, nullptr));
  const auto keys = Find(*token, CKO_PRIVATE_KEY);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(softtoken::ValueOf(*token, keys[0], CKA_SENSITIVE), std::string(1, '\1'));
  // Another PIN than the login's ends the login.
  CBuffer other = Pin("4321");
  EXPECT_FALSE(token->IsLoggedIn(CKU_USER, &other));
  EXPECT_TRUE(Find(*token, CKO_PRIVATE_KEY).empty());

  // A container's own PIN: the login after a search of its objects.
  Put("pin", "0000");
  Write(Folder(kOwnName) + "/pin", "Zebra-5555");
  auto second = Open(kCspModeAllContainers);
  ASSERT_EQ(Find(*second, CKO_PUBLIC_KEY).size(), 1u);
  EXPECT_EQ(second->Login(CKU_USER, Pin("0000")), CKR_PIN_INCORRECT);
  // The PIN reaches no trace line.
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  const CK_RV login = second->Login(CKU_USER, Pin("Zebra-5555"));
  TraceSetCallback(nullptr);
  ASSERT_EQ(login, CKR_OK);
  EXPECT_GT(TraceLines::Count("TokenCSP - Load container"), 0u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("Zebra"), 0u) << TraceLines::Dump();
  EXPECT_EQ(Find(*second, CKO_PRIVATE_KEY).size(), 1u);
  ASSERT_EQ(second->Logout(), CKR_OK);
  EXPECT_TRUE(Find(*second, CKO_PRIVATE_KEY).empty());
}

TEST_F(TokenCSPTest, SignsAndDecryptsThroughTheProvider) {
  MakeContainer(kOwnName);
  auto token = Open(kCspModeAllContainers);
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  const auto keys = Find(*token, CKO_PRIVATE_KEY);
  ASSERT_EQ(keys.size(), 1u);
  const std::string keyFile = Folder(kOwnName) + "/key.pem";
  const std::string work = Path("work");
  mkdir(work.c_str(), 0700);

  // A SHA-256 DigestInfo signs its hash; openssl verifies.
  static const u8 kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  CBuffer data;
  data.SetData(kPrefix, sizeof kPrefix);
  for (u8 i = 0; i < 32; ++i) data.AppendByte(static_cast<u8>(i * 7));
  CBuffer signature;
  signature.SetLength(128);
  ASSERT_EQ(token->Sign(keys[0], CKM_RSA_PKCS, data, signature), CKR_OK);
  ASSERT_EQ(signature.GetLength(), 128u);
  Write(work + "/hash", std::string(reinterpret_cast<const char*>(data.GetData()) + sizeof kPrefix, 32));
  Write(work + "/sig", std::string(reinterpret_cast<const char*>(signature.GetData()), signature.GetLength()));
  if (access("/usr/bin/openssl", X_OK) == 0) {
    EXPECT_NE(RunProgram({"/usr/bin/openssl", "pkeyutl", "-verify", "-inkey", keyFile, "-in", work + "/hash",
                          "-sigfile", work + "/sig", "-pkeyopt", "digest:sha256"})
                  .find("Verified"),
              std::string::npos);
  }
  // A 35-byte SHA-1 DigestInfo is signed, a 36-byte input is no hash.
  data.SetLength(35);
  EXPECT_EQ(token->Sign(keys[0], CKM_RSA_PKCS, data, signature), CKR_OK);
  data.SetLength(36);
  EXPECT_EQ(token->Sign(keys[0], CKM_RSA_PKCS, data, signature), CKR_DATA_INVALID);

  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl program";
  Write(work + "/plain", "the plain text");
  RunProgram({"/usr/bin/openssl", "pkeyutl", "-encrypt", "-inkey", keyFile, "-in", work + "/plain", "-out",
              work + "/cipher"});
  const std::string cipher = Read(work + "/cipher");
  ASSERT_EQ(cipher.size(), 128u);
  CBuffer input, output;
  input.SetData(cipher.data(), 128);
  EXPECT_EQ(token->Decrypt(keys[0], CKM_RSA_X_509, input, output), CKR_MECHANISM_INVALID);
  // Too short an output learns the length the plain text needs.
  output.SetLength(4);
  ASSERT_EQ(token->Decrypt(keys[0], CKM_RSA_PKCS, input, output), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(output.GetLength(), 14u);
  output.SetLength(128);
  ASSERT_EQ(token->Decrypt(keys[0], CKM_RSA_PKCS, input, output), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(output.GetData()), output.GetLength()), "the plain text");
}

TEST_F(TokenCSPTest, KeyPairsGoIntoNewContainers) {
  auto token = Open(kCspModeAllContainers);
  auto templates = [](CAttributes& pub, CAttributes& priv, u32 bits, const std::string& id) {
    pub.Allocate(4, 64);
    priv.Allocate(4, 64);
    pub.SetUlong(CKA_MODULUS_BITS, bits);
    if (!id.empty()) priv.SetValue(CKA_ID, id.data(), static_cast<u32>(id.size()));
  };
  CAttributes pub, priv;
  templates(pub, priv, 1024, "");
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  const CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  EXPECT_EQ(token->GenerateKeyPair(&mechanism, pub, priv, &publicKey, &privateKey), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  CAttributes big, bigPriv;
  templates(big, bigPriv, 4096, "Big");
  EXPECT_EQ(token->GenerateKeyPair(&mechanism, big, bigPriv, &publicKey, &privateKey), CKR_ATTRIBUTE_VALUE_INVALID);
  struct stat st {};
  EXPECT_NE(stat(Folder("Big").c_str(), &st), 0) << "no container for a refused size";
  CAttributes none, nonePriv;
  none.Allocate(2, 16);
  nonePriv.Allocate(2, 16);
  EXPECT_EQ(token->GenerateKeyPair(&mechanism, none, nonePriv, &publicKey, &privateKey), CKR_TEMPLATE_INCOMPLETE);

  // Without a printable id the token names the container itself.
  ASSERT_EQ(token->GenerateKeyPair(&mechanism, pub, priv, &publicKey, &privateKey), CKR_OK);
  ASSERT_NE(publicKey, 0u);
  ASSERT_NE(privateKey, 0u);
  const std::string named = Id(*token, privateKey);
  EXPECT_TRUE(TokenCspIsOwnContainerName(named.c_str())) << named;
  EXPECT_EQ(stat(Folder(named).c_str(), &st), 0);

  CAttributes pub2, priv2;
  templates(pub2, priv2, 1024, "ABCD");
  ASSERT_EQ(token->GenerateKeyPair(&mechanism, pub2, priv2, &publicKey, &privateKey), CKR_OK);
  EXPECT_EQ(Id(*token, publicKey), "ABCD");
  CAttributes pub3, priv3;
  templates(pub3, priv3, 1024, "ABCD");
  EXPECT_EQ(token->GenerateKeyPair(&mechanism, pub3, priv3, &publicKey, &privateKey), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(Find(*token, CKO_PRIVATE_KEY).size(), 2u);
}

// Writes the certificate into the container through the token.
CK_RV WriteCertificate(CTokenCSP& token, const char* container, const std::vector<u8>& certificate) {
  CAttributes templ;
  templ.Allocate(8, 2048);
  templ.SetUlong(CKA_CLASS, CKO_CERTIFICATE);
  templ.SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  templ.SetValue(CKA_ID, container, static_cast<u32>(std::strlen(container)));
  templ.SetValue(CKA_VALUE, certificate.data(), static_cast<u32>(certificate.size()));
  CK_OBJECT_HANDLE handle = 0;
  const CK_RV rv = token.CreateObject(templ, &handle);
  return rv == CKR_OK && handle == 0 ? CKR_GENERAL_ERROR : rv;
}

TEST_F(TokenCSPTest, CertificatesGoToTheContainerOrTheDatabase) {
  const std::vector<u8> certificate = MakeTestCertificate("/CN=Written", 30);
  if (certificate.empty()) GTEST_SKIP() << "no openssl program";
  MakeContainer("Inner");
  MakeContainer("Outer");
  struct stat st {};
  {
    auto token = Open(kCspModeAllContainers);
    EXPECT_EQ(WriteCertificate(*token, "Inner", certificate), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
    ASSERT_EQ(WriteCertificate(*token, "Inner", certificate), CKR_OK);
    EXPECT_EQ(stat((Folder("Inner") + "/cert").c_str(), &st), 0);
  }
  {
    auto token = Open(kCspModeAllContainers | kCspModeExternalCertificate);
    ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
    ASSERT_EQ(WriteCertificate(*token, "Outer", certificate), CKR_OK);
    EXPECT_NE(stat((Folder("Outer") + "/cert").c_str(), &st), 0) << "kept in the storage database";
  }
  // A restart finds each where it was written.
  auto token = Open(kCspModeAllContainers | kCspModeExternalCertificate);
  ASSERT_EQ(Find(*token, CKO_CERTIFICATE, "Outer").size(), 1u);
  EXPECT_TRUE(Find(*token, CKO_CERTIFICATE, "Inner").empty()) << "the database holds only Outer's";
  EXPECT_EQ(Find(*Open(kCspModeAllContainers), CKO_CERTIFICATE, "Inner").size(), 1u);

  // Deleting the certificate takes the stored copy.
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  const auto outer = Find(*token, CKO_CERTIFICATE, "Outer");
  ASSERT_EQ(outer.size(), 1u);
  ASSERT_EQ(token->DestroyObject(outer[0]), CKR_OK);
  EXPECT_TRUE(Find(*Open(kCspModeAllContainers | kCspModeExternalCertificate), CKO_CERTIFICATE, "Outer").empty());
}

// The system account registers nothing, so a user's process (the account
// "nobody" when the tests run as the system account) does it.
class TokenCSPUserTest : public TokenCSPTest {
 protected:
  TokenCSPUserTest() : TokenCSPTest(OsTestRoot::Reach::OtherAccounts) {}
};

TEST_F(TokenCSPUserTest, RegisteredCertificatesCarryTheirKeyInMy) {
  const std::vector<u8> certificate = MakeTestCertificate("/CN=Registered", 30);
  if (certificate.empty()) GTEST_SKIP() << "no openssl program";
  passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  if (geteuid() == 0 && !nobody) GTEST_SKIP() << "no account 'nobody'";
  CapiRegisterCertificateCalls();
  MakeContainer("Outer");
  auto body = [&]() -> int {
    auto token = Open(kCspModeAllContainers | kCspModeRegisterCertificate);
    if (token->Login(CKU_USER, Pin("1234")) != CKR_OK) return 11;
    if (WriteCertificate(*token, "Outer", certificate) != CKR_OK) return 12;
    const WinCertContext* context = CertStoreFindDer("MY", certificate.data(), static_cast<u32>(certificate.size()));
    if (context == nullptr) return 13;
    CertKeyProvData data;
    const bool carried = CertGetKeyProvInfo(context, &data) && data.providerName == kProvider &&
                         data.containerName == "Outer" && data.keySpec == 1 && data.slotId == 300;
    LoadCrypt32().CertFreeCertificateContext(context);
    if (!carried) return 14;
    // Deleting the certificate takes the registration with it.
    const auto found = Find(*token, CKO_CERTIFICATE, "Outer");
    if (found.size() != 1 || token->DestroyObject(found[0]) != CKR_OK) return 15;
    return CertStoreFindDer("MY", certificate.data(), static_cast<u32>(certificate.size())) == nullptr ? 0 : 16;
  };
  if (!nobody) {
    EXPECT_EQ(body(), 0);
    return;
  }
  RunProgram({"/bin/chmod", "-R", "a+rwX", Path("")});
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
    HelperResetProcessCaches();
    _exit(body());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The system account's own token leaves "MY" as it was.
  auto token = Open(kCspModeAllContainers | kCspModeRegisterCertificate);
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  const WinCertContext* context = CertStoreFindDer("MY", certificate.data(), static_cast<u32>(certificate.size()));
  EXPECT_EQ(context, nullptr);
  if (context) LoadCrypt32().CertFreeCertificateContext(context);
}

TEST_F(TokenCSPTest, ProviderFailuresAreCleanErrorsAndTheObjectsStay) {
  const std::vector<u8> certificate = MakeTestCertificate("/CN=Failing", 30);
  MakeContainer(kOwnName);
  auto token = Open(kCspModeAllContainers);
  ASSERT_EQ(token->Login(CKU_USER, Pin("1234")), CKR_OK);
  const auto keys = Find(*token, CKO_PRIVATE_KEY);
  ASSERT_EQ(keys.size(), 1u);
  CBuffer data, signature;
  data.SetLength(32);
  signature.SetLength(128);
  struct Case {
    const char* entry;
    std::function<CK_RV()> call;
  };
  const CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CAttributes pub, priv;
  pub.Allocate(2, 16);
  priv.Allocate(2, 16);
  pub.SetUlong(CKA_MODULUS_BITS, 1024);
  const Case cases[] = {
      {"CPSignHash", [&] { return token->Sign(keys[0], CKM_RSA_PKCS, data, signature); }},
      {"CPCreateHash", [&] { return token->Sign(keys[0], CKM_RSA_PKCS, data, signature); }},
      {"CPDecrypt",
       [&] {
         CBuffer input, output;
         input.SetLength(128);
         output.SetLength(128);
         return token->Decrypt(keys[0], CKM_RSA_PKCS, input, output);
       }},
      // The container that cannot be deleted keeps its key object.
      {"CPAcquireContext", [&] { return token->DestroyObject(keys[0]); }},
      {"CPGenKey",
       [&] {
         CK_OBJECT_HANDLE a = 0, b = 0;
         return token->GenerateKeyPair(&mechanism, pub, priv, &a, &b);
       }},
      {"CPSetKeyParam",
       [&] {
         CAttributes templ;
         templ.Allocate(8, 2048);
         templ.SetUlong(CKA_CLASS, CKO_CERTIFICATE);
         templ.SetValue(CKA_ID, kOwnName, 36);
         templ.SetValue(CKA_VALUE, certificate.data(), static_cast<u32>(certificate.size()));
         CK_OBJECT_HANDLE handle = 0;
         return token->CreateObject(templ, &handle);
       }},
  };
  const u32 before = static_cast<u32>(Find(*token, CKO_PUBLIC_KEY).size() + Find(*token, CKO_CERTIFICATE).size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    FailCalls(std::string(c.entry) + "\n");
    EXPECT_EQ(c.call(), CKR_FUNCTION_FAILED);
    FailCalls("");
    EXPECT_EQ(Find(*token, CKO_PRIVATE_KEY), keys);
    EXPECT_EQ(Find(*token, CKO_PUBLIC_KEY).size() + Find(*token, CKO_CERTIFICATE).size(), before);
  }
  // Unswitched, the same calls work.
  EXPECT_EQ(token->Sign(keys[0], CKM_RSA_PKCS, data, signature), CKR_OK);
  EXPECT_EQ(token->DestroyObject(keys[0]), CKR_OK);
  EXPECT_TRUE(Find(*token, CKO_PRIVATE_KEY).empty());
}

TEST_F(TokenCSPTest, TheLibrarysOwnKeyGenerationNeverReachesTheProvider) {
  MakeContainer(kOwnName);
  Open(kCspModeAllContainers);
  const unsigned long before = ProviderCalls();
  ASSERT_GT(before, 0u);
  // The generators' container is the stand-in's own provider's, which
  // refuses named containers.
  char name[256] = {};
  EXPECT_FALSE(KeyGenCryptoApiName(name, sizeof name));
  uintptr_t provider = 0;
  EXPECT_FALSE(KeyGenOpenCryptoApiContainer(&provider));
  EXPECT_EQ(ProviderCalls(), before);
}

TEST_F(TokenCSPTest, TheCoreMakesOneSlotPerEntryFromSlot300) {
  MakeContainer(kOwnName);
  Write(MainPath(), std::string("[PKCS11]\nSessionToken=0\n[TokenCSP]\n") + "1=Alpha;" + kProvider +
                        ";Maker;0x80\n2=Alpha;" + kProvider + ";Maker;0\n3=Beta;Nobody;Maker;0\n4=Short;" +
                        kProvider + ";Maker\n5=Gamma;" + kProvider + ";Other;0x81\n");
  ClearPathCaches();
  CCryptoKi* core = CryptoKiGet();
  ASSERT_EQ(core->Initialize(nullptr), CKR_OK);
  u32 count = 0;
  ASSERT_EQ(core->GetSlotList(true, nullptr, &count), CKR_OK);
  std::vector<CK_SLOT_ID> ids(count);
  ASSERT_EQ(core->GetSlotList(true, ids.data(), &count), CKR_OK);
  EXPECT_EQ(ids, (std::vector<CK_SLOT_ID>{300, 301}));
  CK_SLOT_INFO info{};
  ASSERT_EQ(core->GetSlotInfo(301, &info), CKR_OK);
  const std::string description(reinterpret_cast<char*>(info.slotDescription), 64);
  EXPECT_EQ(description.substr(0, 33), "Cryptographic Service Provider 1 ");
  EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT));
  CK_TOKEN_INFO token{};
  ASSERT_EQ(core->GetTokenInfo(301, &token, false, false), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.label), 6), "Gamma ");
  EXPECT_EQ(core->CountSlots(kTokenKindCsp), 2u);
  // Nothing polls these tokens; a reinitialisation of the slot keeps it.
  EXPECT_FALSE(core->HasTokenChanged(kTokenKindCsp));
  ASSERT_EQ(core->Reinitialize(300, false), CKR_OK);
  ASSERT_EQ(core->GetTokenInfo(300, &token, false, false), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.label), 6), "Alpha ");
  EXPECT_EQ(core->CountSlots(kTokenKindCsp), 2u);
  core->Finalize();
}

}  // namespace
