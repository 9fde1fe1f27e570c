// The plug-in object on the simulated PIV card behind the real pcscd, in
// this process and through native messaging ("vemox -plugin stdio" driven
// as a browser extension drives it): a wrong PIN counts down on the card
// and in the token's flags, pkcs11-tool logs in with the PIN that
// "ChangePassword" set and with the one "UnlockPassword" set after the PIN
// was blocked, the card's signatures verify with openssl up to the card's
// authority, and requests made on the card verify and take their issued
// certificates back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser/Plugin.h"
#include "common/FileBytes.h"
#include "common/NativeHostClient.h"
#include "common/TraceLines.h"
#include "core/Encoding.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "pcsc/MiniDriverPivSupport.h"
#include "pkcs11/HelperPkcs11.h"
#include "pki/Certificate.h"
#include "tokens/TokenList.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr char kPin[] = "123456";
constexpr char kPuk[] = "12345678";
constexpr char kSite[] = "https://bank.example/pay";

std::string Text(const char* text) { return text ? text : "(null)"; }

class PluginPivPcsc : public MiniDriverPiv {
 protected:
  void SetUp() override {
    MiniDriverPiv::SetUp();
    if (HasFatalFailure()) return;
    char self[4096] = "";
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) self[n] = '\0';
    // This program is a host program at "full"; the native-messaging host
    // serves a page of a site at "full".
    WriteConfig(std::string("[Plugin]\nSiteAccessUntrusted=full\nLogFile=") + Path("calls.log") +
                "\n[Plugin AllowApp]\n1=" + self + ",full\n[Plugin AllowURL]\n1=https://bank.example,full\n");
    RunProgram(
        {"/usr/bin/openssl", "x509", "-inform", "DER", "-in", certs_ + "/ca.der", "-out", Path("ca.pem")});
    ASSERT_FALSE(ReadBytes(Path("ca.pem")).empty()) << "the openssl program is missing or failed";
    WrapperPkcs11Get().Unload();
    ASSERT_EQ(WrapperPkcs11Get().C_Initialize(nullptr), CKR_OK);
    started_ = true;
    CK_FUNCTION_LIST* f = const_cast<CK_FUNCTION_LIST*>(HelperPkcs11GetFunctions());
    ASSERT_NE(f, nullptr);
    CK_SLOT_ID slot = 0;
    for (int attempt = 0; attempt < 80 && !FindSlotOfReader(f, reader_.Name(), &slot); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_NE(slot, 0u) << "no PIV token in " << reader_.Name();
    slot_ = static_cast<u32>(slot);
    TokenListRefresh(0);
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    plugin_.reset();
    if (started_) {
      WrapperPkcs11Get().C_Finalize(nullptr);
      WrapperPkcs11Get().Unload();
    }
    MiniDriverPiv::TearDown();
  }

  CPlugin& Plugin() {
    if (!plugin_) {
      plugin_ = std::make_unique<CPlugin>();
      plugin_->Initialize();
      plugin_->SetProperty("ActiveSlot", std::to_string(slot_).c_str());
    }
    return *plugin_;
  }
  void Set(const char* name, const std::string& value) { Plugin().SetProperty(name, value.c_str()); }
  std::string Get(const char* name) { return Text(Plugin().GetProperty(name)); }
  u32 Invoke(const char* method) { return Plugin().Invoke(method); }

  // The SHA-1 thumbprint of the card's certificate in the key reference.
  std::string Thumbprint(const char* reference) {
    const Bytes der = ReadBytes(certs_ + "/" + reference + ".der");
    char text[41] = {};
    CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), text, sizeof text);
    return text;
  }
  // openssl's verdict on a CMS signature (Base64 DER), with the detached
  // content when given; the content it found on success.
  std::string OpensslVerify(const std::string& base64, const std::string& detached = "") {
    u8* der = nullptr;
    const int n = Base64Decode(&der, base64.c_str(), static_cast<u32>(base64.size()));
    WriteBytes(Path("signature.p7s"), Bytes(der, der + (n > 0 ? n : 0)));
    std::free(der);
    std::vector<std::string> command = {"/usr/bin/openssl", "cms",          "-verify",  "-binary",
                                        "-inform",          "DER",          "-in",      Path("signature.p7s"),
                                        "-CAfile",          Path("ca.pem"), "-purpose", "any"};
    if (!detached.empty()) {
      WriteBytes(Path("content.txt"), Bytes(detached.begin(), detached.end()));
      command.insert(command.end(), {"-content", Path("content.txt")});
    }
    return RunProgram(command);
  }
  // Whether pkcs11-tool, a process of its own, logs in with the PIN.
  bool ToolLogsIn(const std::string& pin) {
    return Tool({"--login", "--pin", pin, "--list-objects", "--type", "privkey"}).find("Private Key") !=
           std::string::npos;
  }
  CK_FLAGS TokenFlags() {
    CK_TOKEN_INFO info{};
    HelperPkcs11GetFunctions()->C_GetTokenInfo(slot_, &info);
    return info.flags;
  }

  u32 slot_ = 0;
  bool started_ = false;
  std::unique_ptr<CPlugin> plugin_;
};

TEST_F(PluginPivPcsc, PinsCountDownChangeAndUnlockOnTheCard) {
  Set("Password", "000000");
  EXPECT_EQ(Invoke("Login"), static_cast<u32>(CKR_PIN_INCORRECT));
  EXPECT_EQ(card_.PinTries(), 2u);
  EXPECT_TRUE(TokenFlags() & CKF_USER_PIN_COUNT_LOW) << std::hex << TokenFlags();

  Set("Password", kPin);
  Set("NewPassword", "654321");
  EXPECT_EQ(Invoke("ChangePassword"), 0u);
  EXPECT_EQ(card_.PinTries(), 3u);
  EXPECT_TRUE(ToolLogsIn("654321"));

  // Blocked by wrong PINs, then unlocked with the PUK: a wrong PUK counts
  // down too.
  Set("Password", "000000");
  for (int i = 0; i < 3 && card_.PinTries() > 0; ++i) Invoke("Login");
  ASSERT_EQ(card_.PinTries(), 0u);
  EXPECT_TRUE(TokenFlags() & CKF_USER_PIN_LOCKED) << std::hex << TokenFlags();
  // Not even the right PIN opens a blocked card.
  EXPECT_FALSE(ToolLogsIn("654321"));
  Set("UnlockPassword", "87654321");
  Set("NewPassword", "112233");
  EXPECT_NE(Invoke("UnlockPassword"), 0u);
  EXPECT_EQ(card_.PukTries(), 2u);
  EXPECT_EQ(card_.PinTries(), 0u);
  Set("UnlockPassword", kPuk);
  EXPECT_EQ(Invoke("UnlockPassword"), 0u);
  EXPECT_EQ(card_.PinTries(), 3u);
  EXPECT_EQ(card_.PukTries(), 3u);
  EXPECT_TRUE(ToolLogsIn("112233"));
  Set("Password", "112233");
  EXPECT_EQ(Invoke("Login"), 0u);
  EXPECT_EQ(Get("LoggedIn"), "true");
}

TEST_F(PluginPivPcsc, SignaturesOfTheCardsKeysVerifyWithOpenssl) {
  // RSA-2048 in 9A, P-256 in 9C; attached and detached.
  for (const char* reference : {"9a", "9c"}) {
    SCOPED_TRACE(reference);
    Set("Certificate", Thumbprint(reference));
    EXPECT_EQ(Get("ActiveSlot"), std::to_string(slot_));
    Set("Password", kPin);
    // The last "Sign" named its RSA algorithm.
    Set("Algorithm", "");
    Set("Detached", "false");
    Set("DataToBeSigned", "abc");
    ASSERT_EQ(Invoke("Sign"), 0u) << TraceLines::Dump();
    EXPECT_EQ(OpensslVerify(Get("Signature")), "abc");
    Set("Detached", "true");
    Set("DataToBeSigned", "detached content");
    ASSERT_EQ(Invoke("Sign"), 0u);
    EXPECT_NE(OpensslVerify(Get("Signature"), "detached content"), "");
  }
}

// Enrolment on the card: its Card Authentication reference (whose key
// signs without the PIN) is left free. The management key (an SO login,
// as the module takes it: "0x" and its hex digits) lets the page make the
// key there, sign the request with it and write the issued certificate;
// the user's PIN does not.
struct CardRequestCase {
  const char* name;
  const char* property;
  const char* value;
  const char* shows;
};

class PluginPivEnrolPcsc : public PluginPivPcsc, public ::testing::WithParamInterface<CardRequestCase> {
 protected:
  PluginPivEnrolPcsc() { freeReference_ = 0x9E; }
  // The login of the type for the next methods.
  void LogInAs(const char* type, const std::string& password) {
    Invoke("Logout");
    Set("PasswordType", type);
    Set("Password", password);
    ASSERT_EQ(Invoke("Login"), 0u) << type << TraceLines::Dump();
  }
};

constexpr char kManagementKey[] = "0x010203040506070801020304050607080102030405060708";

TEST_P(PluginPivEnrolPcsc, RequestsMadeOnTheCardVerifyAndTheIssuedCertificateSitsNextToItsKey) {
  const CardRequestCase& c = GetParam();
  const std::string upn = std::string(190, 'u') + "@corp.test";  // 200 bytes
  Set("Subject", "CN=Card user,O=Vemox");
  Set(c.property, c.value);
  Set("KeyId1", "9E");
  // The user's PIN alone does not open the card's key slots.
  LogInAs("USER", kPin);
  EXPECT_NE(Invoke("GenerateKey"), 0u);
  EXPECT_NE(Invoke("CreateRequest"), 0u);
  LogInAs("SO", kManagementKey);
  Set("SubjectAltName", upn);
  Set("User", "alice");
  ASSERT_EQ(Invoke("CreateRequest"), 0u) << TraceLines::Dump();
  u8* der = nullptr;
  const std::string request = Get("Request");
  const int n = Base64Decode(&der, request.c_str(), static_cast<u32>(request.size()));
  const std::string file = Path("request.der");
  WriteBytes(file, Bytes(der, der + (n > 0 ? n : 0)));
  std::free(der);
  const std::string text =
      RunProgram({"/usr/bin/openssl", "req", "-inform", "DER", "-in", file, "-verify", "-noout", "-text"});
  ASSERT_FALSE(text.empty()) << "openssl does not verify the request";
  EXPECT_NE(text.find(c.shows), std::string::npos) << text;
  EXPECT_NE(text.find(upn), std::string::npos) << text;

  // Its certificate, issued by an authority of openssl's own, goes onto the
  // card next to the key: pkcs11-tool finds both under one identifier.
  ASSERT_TRUE(ProgramSucceeds({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:P-256", "-nodes", "-keyout", Path("issuer.key"), "-out",
                               Path("issuer.pem"), "-subj", "/CN=Enrol CA", "-days", "10"}));
  ASSERT_TRUE(ProgramSucceeds({"/usr/bin/openssl", "x509", "-req", "-inform", "DER", "-in", file, "-CA",
                               Path("issuer.pem"), "-CAkey", Path("issuer.key"), "-CAcreateserial", "-days",
                               "10", "-outform", "DER", "-out", Path("issued.der")}));
  const Bytes issued = ReadBytes(Path("issued.der"));
  std::string base64;
  if (char* encoded = Base64Encode(issued.data(), static_cast<u32>(issued.size()))) {
    base64 = encoded;
    std::free(encoded);
  }
  Set("Certificate", base64);
  // The write takes the login that is there: the management key's.
  Set("Password", "");
  ASSERT_EQ(Invoke("WriteCertificate"), 0u) << TraceLines::Dump();
  Invoke("Logout");
  const std::string objects = Tool({"-O"});
  const std::string id = PivToolCertificateId(objects, "Card user");
  ASSERT_FALSE(id.empty()) << objects;
  size_t shared = 0;
  for (size_t at = 0; (at = objects.find("ID:", at)) != std::string::npos; at += 3) {
    std::string value = objects.substr(at + 3, objects.find('\n', at) - at - 3);
    value.erase(0, value.find_first_not_of(' '));
    shared += value == id;
  }
  EXPECT_GE(shared, 2u) << objects;  // the certificate and the key pair's public key
  EXPECT_EQ(TraceLines::Count(kManagementKey + 2), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PluginPivEnrolPcsc,
    ::testing::Values(CardRequestCase{"Rsa2048", "KeySize1", "2048", "Public-Key: (2048 bit)"},
                      CardRequestCase{"P256", "KeyCurve1", "1.2.840.10045.3.1.7", "Public-Key: (256 bit)"},
                      CardRequestCase{"P384", "KeyCurve1", "1.3.132.0.34", "Public-Key: (384 bit)"}),
    [](const ::testing::TestParamInfo<CardRequestCase>& info) { return std::string(info.param.name); });

TEST_F(PluginPivPcsc, TheMethodsThroughNativeMessaging) {
  NativeHostClient host(VEMOX_HOST);
  ASSERT_TRUE(host.Started());
  host.Set("Server", kSite);
  ASSERT_EQ(host.Get("AccessLevel"), "full");
  host.Set("Certificate", Thumbprint("9a"));
  EXPECT_EQ(host.Get("ActiveSlot"), std::to_string(slot_));
  host.Set("Password", "000000");
  EXPECT_EQ(host.Invoke("Login"), static_cast<u32>(CKR_PIN_INCORRECT));
  EXPECT_EQ(card_.PinTries(), 2u);
  host.Set("Password", kPin);
  host.Set("NewPassword", "654321");
  EXPECT_EQ(host.Invoke("ChangePassword"), 0u);
  EXPECT_TRUE(ToolLogsIn("654321"));

  host.Set("Password", "654321");
  host.Set("Detached", "true");
  host.Set("DataToBeSigned", "signed through the browser");
  ASSERT_EQ(host.Invoke("Sign"), 0u);
  EXPECT_NE(OpensslVerify(host.Get("Signature"), "signed through the browser"), "");

  // Blocked from this process, unlocked through the host.
  Set("Password", "000000");
  for (int i = 0; i < 3 && card_.PinTries() > 0; ++i) Invoke("Login");
  ASSERT_EQ(card_.PinTries(), 0u);
  host.Set("UnlockPassword", kPuk);
  host.Set("NewPassword", "778899");
  EXPECT_EQ(host.Invoke("UnlockPassword"), 0u);
  EXPECT_EQ(card_.PinTries(), 3u);
  EXPECT_TRUE(ToolLogsIn("778899"));
  EXPECT_EQ(host.Close(), 0);
  const Bytes log = ReadBytes(Path("calls.log"));
  const std::string calls(log.begin(), log.end());
  for (const char* secret : {kPin, kPuk, "654321", "778899"})
    EXPECT_EQ(calls.find(secret), std::string::npos) << secret;
}

}  // namespace
