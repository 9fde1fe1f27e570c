// The plug-in object's token, signing and data-object methods on a soft
// token with an RSA-2048 and a P-256 key: logins and PIN changes, every
// "Sign" form checked by openssl, encryption both ways, digests, HMACs,
// compression, the attribute template and the data lists on the token.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "browser/PlgObject.h"
#include "browser/Plugin.h"
#include "browser/SignPki.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11CryptoSupport.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "pki/Certificate.h"
#include "tokens/SoftTokenTestSupport.h"
#include "tokens/TokenList.h"

namespace {

using testbytes::Bytes;

constexpr char kPin[] = "1357";

// The signing PKI, made once.
struct SignPki {
  static const signpki::SignPki& Get() {
    static const signpki::SignPki pki = signpki::Make("Plugin", false);
    return pki;
  }
};

std::string Text(const char* text) { return text ? text : "(null)"; }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Bytes FromBase64(const std::string& text) {
  u8* out = nullptr;
  const int n = Base64Decode(&out, text.c_str(), static_cast<u32>(text.size()));
  Bytes bytes(out, out + (n > 0 ? n : 0));
  std::free(out);
  return bytes;
}

std::string ToBase64(const Bytes& bytes) {
  char* text = Base64Encode(bytes.data(), static_cast<u32>(bytes.size()));
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

Bytes EcdsaDer(const Bytes& rs) {
  Bytes body;
  for (size_t half = 0; half < 2; ++half) {
    Bytes part(rs.begin() + static_cast<long>(half * rs.size() / 2),
               rs.begin() + static_cast<long>((half + 1) * rs.size() / 2));
    while (part.size() > 1 && part[0] == 0 && !(part[1] & 0x80)) part.erase(part.begin());
    if (part[0] & 0x80) part.insert(part.begin(), 0);
    body.push_back(0x02);
    body.push_back(static_cast<u8>(part.size()));
    body.insert(body.end(), part.begin(), part.end());
  }
  body.insert(body.begin(), {0x30, static_cast<u8>(body.size())});
  return body;
}

std::string Thumbprint(const Bytes& der) {
  char text[41] = {};
  CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), text, sizeof text);
  return text;
}

class PluginToken : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    if (HasFatalFailure()) return;
    if (!SignPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
    char self[4096] = "";
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) self[n] = '\0';
    // The test program is a host program trusted at "full".
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[TokenVSC]\nPinFailMode=0x00000A03\n[Plugin]\nLogFile=" +
                          Path("calls.log") + "\n[Plugin AllowApp]\n1=" + self + ",full\n");
    ClearPathCaches();
    ReleaseCachedConfig();
    ASSERT_NE(Ready("PlgToken", 0x40, kPin), nullptr);
    // Another test's object may have left the wrapper loaded for its root.
    WrapperPkcs11Get().Unload();
    ASSERT_EQ(WrapperPkcs11Get().C_Initialize(nullptr), CKR_OK);
    started_ = true;
    f_ = HelperPkcs11GetFunctions();
    ASSERT_NE(f_, nullptr);
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    ASSERT_EQ(f_->C_GetSlotList(true, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    slot_ = slots[0];
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(f_->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4), CKR_OK);
    for (const char* name : {"rsa", "ec"})
      ASSERT_EQ(signpki::ImportLeaf(f_, session, SignPki::Get(), name), CKR_OK) << name;
    f_->C_Logout(session);
    f_->C_CloseSession(session);
    TokenListRefresh(0);
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    plugin_ = std::make_unique<CPlugin>();
    plugin_->Initialize();
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    plugin_.reset();
    if (started_) {
      WrapperPkcs11Get().C_Finalize(nullptr);
      WrapperPkcs11Get().Unload();
    }
    SoftTokenFixture::TearDown();
  }

  void Set(const char* name, const std::string& value) { plugin_->SetProperty(name, value.c_str()); }
  std::string Get(const char* name) { return Text(plugin_->GetProperty(name)); }
  u32 Invoke(const char* method) { return plugin_->Invoke(method); }
  // Chooses the leaf and the PIN for the next "Sign".
  void Choose(const char* leaf) {
    Set("Certificate", ToBase64(cryptotest::ReadFile(SignPki::Get().Path(std::string(leaf) + ".der"))));
    Set("Password", kPin);
  }
  std::string Save(const std::string& name, const Bytes& bytes) {
    cryptotest::WriteFile(Path(name), bytes);
    return Path(name);
  }
  CK_FLAGS TokenFlags() {
    CK_TOKEN_INFO info{};
    f_->C_GetTokenInfo(slot_, &info);
    return info.flags;
  }
  CK_RV PinLogin(const std::string& pin) {
    CK_SESSION_HANDLE session = 0;
    f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    u8* bytes = reinterpret_cast<u8*>(const_cast<char*>(pin.data()));
    CK_RV rv = f_->C_Login(session, CKU_USER, bytes, static_cast<CK_ULONG>(pin.size()));
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
      f_->C_Logout(session);
      rv = f_->C_Login(session, CKU_USER, bytes, static_cast<CK_ULONG>(pin.size()));
    }
    if (rv == CKR_OK) f_->C_Logout(session);
    f_->C_CloseSession(session);
    return rv;
  }

  const CK_FUNCTION_LIST* f_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  bool started_ = false;
  std::unique_ptr<CPlugin> plugin_;
};

TEST_F(PluginToken, TheActiveSlotFollowsThePresentTokens) {
  EXPECT_EQ(Get("ActiveSlot"), std::to_string(slot_));
  EXPECT_EQ(Get("TokenPresent"), "true");
  Set("ActiveSlot", "77");
  EXPECT_EQ(Get("ActiveSlot"), "0");
  EXPECT_EQ(Get("TokenPresent"), "false");
  EXPECT_EQ(Invoke("Login"), 0xE0u);
  EXPECT_EQ(Invoke("ChangePassword"), 0xE0u);
  // A thumbprint of a token certificate makes its token's slot active.
  Set("Certificate", Thumbprint(cryptotest::ReadFile(SignPki::Get().Path("ec.der"))));
  EXPECT_EQ(Get("ActiveSlot"), std::to_string(slot_));
  EXPECT_EQ(Get("CertificatePresent"), "true");
  EXPECT_NE(Get("Subject").find("Plugin ec user"), std::string::npos);
  EXPECT_EQ(Get("Random").size(), 16u);
  EXPECT_EQ(Invoke("LoadContent"), 0u);
  EXPECT_EQ(Invoke("Refresh"), 0u);
  EXPECT_EQ(Get("ActiveSlot"), std::to_string(slot_));
}

TEST_F(PluginToken, LoginsCountDownAndPinChangesReachTheToken) {
  Set("Password", "9999");
  EXPECT_EQ(Invoke("Login"), static_cast<u32>(CKR_PIN_INCORRECT));
  EXPECT_TRUE(TokenFlags() & CKF_USER_PIN_COUNT_LOW) << std::hex << TokenFlags();
  EXPECT_EQ(Get("LoggedIn"), "false");
  Set("Password", kPin);
  EXPECT_EQ(Invoke("Login"), 0u);
  EXPECT_EQ(Get("LoggedIn"), "true");
  // The empty password asks for a login only where none is.
  Set("Password", "");
  EXPECT_EQ(Invoke("Login"), 0u);
  EXPECT_EQ(Invoke("Logout"), 0u);
  EXPECT_EQ(Get("LoggedIn"), "false");

  Set("Password", kPin);
  Set("NewPassword", "24680");
  Set("ConfirmPassword", "24681");
  EXPECT_EQ(Invoke("ChangePassword"), 0x80000002u);
  EXPECT_EQ(PinLogin(kPin), CKR_OK);
  Set("ConfirmPassword", "24680");
  EXPECT_EQ(Invoke("ChangePassword"), 0u);
  EXPECT_EQ(PinLogin("24680"), CKR_OK);
  EXPECT_EQ(PinLogin(kPin), CKR_PIN_INCORRECT);
}

TEST_F(PluginToken, ChallengesAndTheirTimeoutServeOneOperation) {
  const u32 rv = Invoke("GenerateChallenge");
  if (rv == CKR_FUNCTION_NOT_SUPPORTED) GTEST_SKIP() << "the soft token makes no challenge";
  ASSERT_EQ(rv, 0u);
  const std::string challenge = Get("Challenge");
  // Upper-case hex of what the token gave (at most 16 bytes).
  EXPECT_GE(challenge.size(), 16u) << challenge;
  EXPECT_LE(challenge.size(), 32u) << challenge;
  EXPECT_EQ(challenge.find_first_not_of("0123456789ABCDEF"), std::string::npos) << challenge;
  Set("Password", kPin);
  Invoke("Login");
  EXPECT_EQ(Get("Challenge"), "(null)");
}

struct SignCase {
  const char* leaf;
  const char* options;  // ";" list of options turned on
  const char* algorithm;
};

TEST_F(PluginToken, EverySignFormVerifiesWithOpenssl) {
  const signpki::SignPki& pki = SignPki::Get();
  const std::string data = "abc";
  for (const char* leaf : {"rsa", "ec"}) {
    SCOPED_TRACE(leaf);
    // Attached, the defaults: Base64 signedData that holds the data.
    Choose(leaf);
    Set("DataToBeSigned", data);
    ASSERT_EQ(Invoke("Sign"), 0u) << TraceLines::Dump();
    const std::string attached = Save("attached.p7s", FromBase64(Get("Signature")));
    EXPECT_EQ(cryptotest::Openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", attached, "-CAfile",
                                   pki.Path("root.pem"), "-purpose", "any"}),
              data);
    // The data was consumed.
    TraceLines::Clear();
    EXPECT_EQ(Invoke("Sign"), 0x13u);
    EXPECT_EQ(TraceLines::Count("PlgSigner - No data"), 1u);

    // Detached.
    Set("Detached", "true");
    Set("DataToBeSigned", data);
    ASSERT_EQ(Invoke("Sign"), 0u);
    const std::string detached = Save("detached.p7s", FromBase64(Get("Signature")));
    const std::string content = Save("content.txt", Bytes(data.begin(), data.end()));
    EXPECT_TRUE(cryptotest::OpensslOk({"cms", "-verify", "-binary", "-inform", "DER", "-in", detached, "-content",
                                       content, "-CAfile", pki.Path("root.pem"), "-purpose", "any", "-out",
                                       Path("out.txt")}));
    Set("Detached", "false");

    // Raw, hex output: a plain signature of SHA-256.
    Set("Raw", "true");
    Set("Base64", "no");
    Set("Algorithm", "2.16.840.1.101.3.4.2.1");
    Set("DataToBeSigned", data);
    ASSERT_EQ(Invoke("Sign"), 0u) << TraceLines::Dump();
    EXPECT_EQ(Get("Algorithm"), std::string(leaf) == "rsa" ? "1.2.840.113549.1.1.11" : "1.2.840.10045.4.3.2");
    u8* raw = nullptr;
    u32 rawLength = 0;
    ASSERT_TRUE(HexDecodeDup(Get("Signature").c_str(), &raw, &rawLength));
    Bytes plain(raw, raw + rawLength);
    std::free(raw);
    // ECDSA comes as r and s side by side; openssl reads their DER form.
    if (std::string(leaf) == "ec") plain = EcdsaDer(plain);
    const std::string signature = Save("raw.sig", plain);
    EXPECT_TRUE(cryptotest::OpensslOk({"dgst", "-sha256", "-verify", pki.Path(std::string(leaf) + ".pub"),
                                       "-signature", signature, content}));
    Set("Raw", "false");
    Set("Base64", "yes");
    Set("Algorithm", "");
  }
}

TEST_F(PluginToken, VerifyReadsWhatOpensslSignedAndTheWorkerSigns) {
  const signpki::SignPki& pki = SignPki::Get();
  const std::string text = "signed by openssl";
  const std::string content = Save("content.txt", Bytes(text.begin(), text.end()));
  ASSERT_TRUE(cryptotest::OpensslOk({"cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", content,
                                     "-signer", pki.Path("rsa.pem"), "-inkey", pki.Path("rsa.key"), "-out",
                                     Path("signed.p7s")}));
  Set("Data", ToBase64(cryptotest::ReadFile(Path("signed.p7s"))));
  ASSERT_EQ(Invoke("Verify"), 0u) << TraceLines::Dump();
  const Bytes inside = FromBase64(Get("Data"));
  EXPECT_EQ(std::string(inside.begin(), inside.end()), text);
  EXPECT_NE(Get("Subject").find("Plugin rsa user"), std::string::npos);
  // Neither data nor a selected certificate: a missing parameter.
  Invoke("Reset");
  EXPECT_EQ(Invoke("Verify"), 0x13u);

  // On the worker: 0x90 at once, "InvokeResult" 144 until the signature
  // is made, then its code.
  Choose("ec");
  Set("DataToBeSigned", "abc");
  Set("InvokeThread", "true");
  EXPECT_EQ(Invoke("Sign"), 0x90u);
  std::string result = "144";
  for (int i = 0; i < 2000 && result == "144"; ++i) result = Get("InvokeResult");
  EXPECT_EQ(result, "0");
  EXPECT_NE(Get("Signature"), "(null)");
}

TEST_F(PluginToken, DigestedDataAndAlgorithmsFollowTheKey) {
  Choose("rsa");
  Set("Digested", "true");
  Set("Data", "0x" + std::string(40, 'A'));
  ASSERT_EQ(Invoke("Sign"), 0u) << TraceLines::Dump();
  TraceLines::Clear();
  Set("Data", "0x" + std::string(42, 'A'));
  TraceLines::Clear();
  EXPECT_EQ(Invoke("Sign"), 0x13u);
  EXPECT_EQ(TraceLines::Count("PlgSigner - No signature algorithm"), 1u);
  // A post URL ends the signature with 6 after it was stored.
  Set("Digested", "false");
  // No page names a post URL (the access table knows none); the face
  // keeps one for host programs.
  plugin_->SignerSetProperty("PostURL", "https://post.example/form");
  Set("DataToBeSigned", "abc");
  EXPECT_EQ(Invoke("Sign"), 6u);
  EXPECT_NE(Get("Signature"), "(null)");
}

TEST_F(PluginToken, EncryptionAndDigestsAgreeWithOpenssl) {
  const signpki::SignPki& pki = SignPki::Get();
  const std::string secret = "a message for the token's key";
  // Encrypt for the RSA certificate; openssl decrypts with its key.
  Choose("rsa");
  Set("Algorithm", "2.16.840.1.101.3.4.1.42");
  Set("DataToBeSigned", secret);
  ASSERT_EQ(Invoke("Encrypt"), 0u) << TraceLines::Dump();
  const std::string message = Save("message.p7m", FromBase64(Get("Data")));
  EXPECT_EQ(cryptotest::Openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", message, "-recip",
                                 pki.Path("rsa.pem"), "-inkey", pki.Path("rsa.key")}),
            secret);
  // What openssl encrypted, "Decrypt" opens with the token's key.
  const std::string plain = Save("plain.txt", Bytes(secret.begin(), secret.end()));
  ASSERT_TRUE(cryptotest::OpensslOk({"cms", "-encrypt", "-binary", "-aes256", "-outform", "DER", "-in", plain,
                                     "-out", Path("openssl.p7m"), pki.Path("rsa.pem")}));
  Set("Data", ToBase64(cryptotest::ReadFile(Path("openssl.p7m"))));
  ASSERT_EQ(Invoke("Decrypt"), 0u) << TraceLines::Dump();
  const Bytes opened = FromBase64(Get("Data"));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), secret);

  // SHA-256 and its HMAC, hex.
  Set("Base64", "false");
  Set("Algorithm", "2.16.840.1.101.3.4.2.1");
  Set("DataToBeSigned", secret);
  ASSERT_EQ(Invoke("Digest"), 0u);
  std::string expected = cryptotest::Openssl({"dgst", "-sha256", "-r", plain});
  EXPECT_EQ(Lower(Get("Data")), expected.substr(0, 64));
  Set("Key", "0x000102030405060708090A0B0C0D0E0F");
  Set("Algorithm", "1.2.840.113549.2.9");
  Set("DataToBeSigned", secret);
  ASSERT_EQ(Invoke("Digest"), 0u) << TraceLines::Dump();
  expected = cryptotest::Openssl({"dgst", "-sha256", "-r", "-mac", "HMAC", "-macopt",
                                  "hexkey:000102030405060708090a0b0c0d0e0f", plain});
  EXPECT_EQ(Lower(Get("Data")), expected.substr(0, 64));
}

TEST_F(PluginToken, CompressionIsReadByGzip) {
  const std::string text(4000, 'z');
  Set("Algorithm", "gz");
  Set("DataToBeSigned", text);
  ASSERT_EQ(Invoke("Compress"), 0u);
  const std::string compressed = Get("Data");
  const std::string file = Save("data.gz", FromBase64(compressed));
  EXPECT_EQ(RunProgram({"/bin/gzip", "-dc", file}), text);
  Set("Data", compressed);
  ASSERT_EQ(Invoke("Expand"), 0u);
  const Bytes expanded = FromBase64(Get("Data"));
  EXPECT_EQ(std::string(expanded.begin(), expanded.end()), text);
  Set("Algorithm", "lzma");
  Set("DataToBeSigned", text);
  EXPECT_EQ(Invoke("Compress"), 6u);
}

TEST_F(PluginToken, TheTemplateFindsCreatesUpdatesAndDestroysObjects) {
  Set("Password", kPin);
  ASSERT_EQ(Invoke("Login"), 0u);
  Set("CKA_CLASS", "0x00000000");
  Set("CKA_TOKEN", "0x01");
  Set("CKA_LABEL", "plg-obj");
  Set("CKA_VALUE", "first");
  EXPECT_EQ(Invoke("CreateObject"), 0u) << TraceLines::Dump();
  EXPECT_EQ(Invoke("CreateObject"), 6u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("PlgObject - Object already exist"), 1u);
  // Update by all but the last attribute (the value).
  Set("CKA_VALUE", "second");
  EXPECT_EQ(Invoke("UpdateObject"), 0u);
  Set("CKA_VALUE", "second");
  EXPECT_EQ(Get("CKA_VALUE"), "7365636F6E64");
  // Found, then changed as a whole.
  EXPECT_EQ(Invoke("FindObject"), 0u);
  Set("CKA_VALUE", "third");
  EXPECT_EQ(Invoke("UpdateObject"), 0u);
  Set("Base64", "true");
  EXPECT_EQ(Get("CKA_VALUE"), "dGhpcmQ=");
  // A value of the wrong size for its attribute is refused.
  TraceLines::Clear();
  Set("CKA_CLASS", "0x0");
  EXPECT_EQ(TraceLines::Count("PlgObject - Bad attribute value, expected"), 1u);
  Invoke("Reset");
  Set("Password", kPin);
  Invoke("Login");
  Set("CKA_CLASS", "0x00000000");
  Set("CKA_LABEL", "plg-obj");
  EXPECT_EQ(Invoke("DestroyObject"), 0u);
  EXPECT_EQ(Invoke("DestroyObject"), 6u);
}

TEST_F(PluginToken, DataListsLiveOnTheToken) {
  Set("Password", kPin);
  Set("PrivateData|pin-hint", "kept on the token");
  Set("PublicData|colour", "blue");
  // Another object reads what this one wrote.
  CPlugin other;
  other.Initialize();
  other.SetProperty("Password", kPin);
  EXPECT_EQ(Text(other.GetProperty("PrivateData|pin-hint")), "kept on the token") << TraceLines::Dump();
  EXPECT_EQ(Text(other.EnumProperty("PublicData", "0")), "colour|blue");
  // An empty value removes the entry.
  other.SetProperty("PrivateData|pin-hint", "");
  EXPECT_EQ(Get("PrivateData|pin-hint"), "(null)");
  other.Release();
  // "EnumLimit" 5 keeps the fields 0 and 2 of every item.
  Set("PublicData|colour", "");
  Set("PublicData|x", "a;b;c;d");
  Set("PublicData|y", "1;2;3;4");
  EXPECT_EQ(Text(plugin_->EnumProperty("PublicData", "0")), "x|a;b;c;d");
  Set("EnumLimit", "5");
  EXPECT_EQ(Text(plugin_->EnumProperty("PublicData", "0")), "x|a;c");
  EXPECT_EQ(Text(plugin_->EnumProperty("PublicData", "1")), "y|1;3");
  EXPECT_EQ(Text(plugin_->EnumProperty("PublicData", "2")), "(null)");
  // Nothing of the private list reaches the trace.
  EXPECT_EQ(TraceLines::Count("kept on the token"), 0u);
}

TEST_F(PluginToken, ABrokenDataListOnTheTokenIsLeftAsItIs) {
  static constexpr char kBroken[] = "\0\0name\0value\0\0\0junk";
  const std::string broken(kBroken, sizeof kBroken - 1);
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = 1, no = 0;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                      {CKA_TOKEN, &yes, 1},
                      {CKA_PRIVATE, &no, 1},
                      {CKA_APPLICATION, const_cast<char*>("Vemox"), 5},
                      {CKA_LABEL, nullptr, 0},
                      {CKA_VALUE, const_cast<char*>(broken.data()), static_cast<CK_ULONG>(broken.size())}};
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(f_->C_CreateObject(session, t, 6, &object), CKR_OK);
  EXPECT_EQ(Get("PublicData|name"), "(null)");
  Set("PublicData|other", "x");
  EXPECT_EQ(TraceLines::Count("PlgObject - Failed to write data list"), 1u);
  EXPECT_EQ(TraceLines::Count("Helper - Token settings not valid"), 2u);
  CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
  ASSERT_EQ(f_->C_GetAttributeValue(session, object, &value, 1), CKR_OK);
  EXPECT_EQ(value.ulValueLen, broken.size());
  f_->C_CloseSession(session);
}

TEST(PlgObjectCodec, AttributeValuesAndDataLists) {
  const struct {
    u32 type;
    const char* text;
    u32 options;
    bool ok;
    std::string bytes;
  } cases[] = {
      {CKA_TOKEN, "0x01", 0, true, std::string(1, '\1')},
      {CKA_TOKEN, "0", 0, true, "0"},
      {CKA_LABEL, "seven c", 0, true, "seven c"},
      {CKA_LABEL, "c2V2ZW4=", 2, true, "seven"},
      {CKA_LABEL, "a%20b", 4, true, "a b"},
      {CKA_ID, "0xABC", 0, true, std::string("\xAB\xC0", 2)},
      {CKA_ID, "0xZZ", 0, false, ""},
      {CKA_LABEL, "!!!", 2, false, ""},
  };
  for (const auto& c : cases) {
    std::string bytes;
    EXPECT_EQ(PlgParseAttributeValue(c.type, c.text, c.options, &bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
  std::string number;
  ASSERT_TRUE(PlgParseAttributeValue(CKA_CLASS, "0x00000003", 0, &number));
  CK_ULONG value = 0;
  ASSERT_EQ(number.size(), sizeof value);
  std::memcpy(&value, number.data(), sizeof value);
  EXPECT_EQ(value, 3u);

  // The stored lists: what was read is written back the same; a truncated
  // one or one with more than padding behind its last pair is refused.
  const std::vector<std::string> list = {"a", "1", "name", "value"};
  const std::string stored = HelperPkcs11EncodeTokenSettings(list);
  EXPECT_EQ(stored.size() % 64, 0u);
  std::vector<std::string> back;
  ASSERT_TRUE(HelperPkcs11DecodeTokenSettings(reinterpret_cast<const u8*>(stored.data()),
                                              static_cast<u32>(stored.size()), &back));
  EXPECT_EQ(back, list);
  for (const std::string& broken : {std::string("\0\0a\0", 4), std::string("x", 1), std::string("\0\0name", 6),
                                    std::string("\0\0a\0b\0\0\0junk", 12)}) {
    EXPECT_FALSE(HelperPkcs11DecodeTokenSettings(reinterpret_cast<const u8*>(broken.data()),
                                                 static_cast<u32>(broken.size()), &back));
    EXPECT_TRUE(back.empty());
  }
}

}  // namespace

#ifdef VEMOX_TEST_WEBAUTHN
namespace {

// "WebAuthN" from a page at level "full" with the tests' security key: a
// credential for the page's own site that python3-fido2 verifies; a
// relying party that is not the page's is refused without a credential.
class PluginWebAuthn : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (HasFatalFailure()) return;
    if (std::system("/usr/bin/python3 -c 'import fido2.server' 2>/dev/null") != 0)
      GTEST_SKIP() << "python3-fido2 is missing";
    Write(MainPath(), std::string("[Load]\n1=webauthn,") + VEMOX_TEST_WEBAUTHN +
                          "\n[Plugin]\nSiteAccessUntrusted=full\n[Plugin AllowURL]\n1=https://login.example.org,full\n");
    ClearPathCaches();
    ReleaseCachedConfig();
  }
  static std::string Request(const std::string& rp) {
    return "{\"challenge\": \"" + std::string(kChallenge) + "\", \"rp\": {\"id\": \"" + rp +
           "\", \"name\": \"Example\"}, \"user\": {\"id\": \"dXNlci03\", \"name\": \"alice\", \"displayName\": "
           "\"Alice\"}, \"pubKeyCredParams\": [{\"type\": \"public-key\", \"alg\": -7}]}";
  }
  static constexpr char kChallenge[] = "YSBjaGFsbGVuZ2Ugb2YgdGhlIHBhZ2U";
};

TEST_F(PluginWebAuthn, APageGetsACredentialForItsOwnSiteOnly) {
  CPlugin plugin;
  plugin.Initialize();
  plugin.SetProperty("Server", "https://login.example.org/sign-up");
  ASSERT_STREQ(plugin.GetProperty("AccessLevel"), "full");
  for (const char* rp : {"login.example.org", "example.org"}) {
    SCOPED_TRACE(rp);
    plugin.SetProperty("DataToBeSigned", Request(rp).c_str());
    ASSERT_EQ(plugin.Invoke("WebAuthN"), 0u);
    const char* answer = plugin.GetProperty("Data");
    ASSERT_NE(answer, nullptr);
    cryptotest::WriteFile(Path("answer.b64"), Bytes(answer, answer + std::strlen(answer)));
    const std::string verified =
        RunProgram({"/usr/bin/python3", VEMOX_SOURCE_DIR "/tests/admin/webauthn-verify.py", Path("answer.b64"), rp,
                    "https://login.example.org", kChallenge, "base64"});
    EXPECT_NE(verified.find("verified"), std::string::npos) << verified;
  }
  // Another site's relying party, a bare top-level name and a look-alike.
  for (const char* rp : {"other.example", "org", "xample.org", "evil-login.example.org"}) {
    plugin.SetProperty("DataToBeSigned", Request(rp).c_str());
    EXPECT_EQ(plugin.Invoke("WebAuthN"), 6u) << rp;
    EXPECT_EQ(plugin.GetProperty("Data"), nullptr) << rp;
  }
  plugin.Release();
}

}  // namespace
#endif
