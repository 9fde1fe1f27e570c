// The plug-in object's token, signing and data-object methods on a soft
// token with an RSA-2048 and a P-256 key: logins and PIN changes, every
// "Sign" form checked by openssl, encryption both ways, digests, HMACs,
// compression, the attribute template and the data lists on the token.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/dialogs/DlgFrontEnd.h"
#include "browser/PlgObject.h"
#include "browser/Plugin.h"
#include "browser/PluginTestPki.h"
#include "common/NativeHostClient.h"
#include "common/RunProgram.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/ContextKey.h"
#include "core/Encoding.h"
#include "core/HelperProcess.h"
#include "core/PathUtil.h"
#include "core/StorageDb.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11CryptoSupport.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "pki/Certificate.h"
#include "platform/Ole32.h"
#include "platform/User32.h"
#include "system/LoadAdvapi32.h"
#include "system/OsError.h"
#include "system/OsFolder.h"
#include "system/OsProcess.h"
#include "system/Protect.h"
#include "tokens/SoftTokenTestSupport.h"
#include "tokens/TokenList.h"
#include "winprov/CspHarnessSupport.h"

namespace {

using plugintest::FromBase64;
using plugintest::SignPki;
using plugintest::ToBase64;
using testbytes::Bytes;

// The C_Login calls that take this constant pass its length as the literal 4, so a PIN of another
// length has to change those calls too. PinLogin and the property setters take the length from the
// string.
constexpr char kPin[] = "1357";

// Keeps "no value" apart from "empty value": a null answer becomes "(null)" while an empty one
// stays "". Building a std::string straight from a null pointer would be undefined.
std::string Text(const char* text) { return text ? text : "(null)"; }

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char above 0x7F can have. It serves comparisons between the plug-in's hexadecimal and
// openssl's lower-case digits.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Copies the program's output by iterators, so zero bytes inside ciphertext, DER or digests
// survive. Callers that cut or compare pieces of the result check its size first, as
// DeriveKeyAgreesWithOpensslBothWays does before it takes the last 65 bytes.
Bytes OpensslBytes(const std::vector<std::string>& args) {
  const std::string out = cryptotest::Openssl(args);
  return Bytes(out.begin(), out.end());
}

// The buffer holds 40 characters and the closing zero. It starts zeroed, so a call that writes
// nothing yields an empty string rather than stray bytes.
std::string Thumbprint(const Bytes& der) {
  char text[41] = {};
  CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), text, sizeof text);
  return text;
}

// One soft token with the two leaves, a loaded PKCS#11 wrapper and one plug-in object per test.
// The object is made last in SetUp, when configuration, token and trace collection stand, and is
// the first of them to go in TearDown. Tests talk to it by property and method names, and use f_
// and slot_ to look at the token behind its back.
class PluginToken : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so the failure has to be
    // asked for here before anything builds on the base state.
    if (HasFatalFailure()) return;
    // The skip returns from SetUp, but TearDown still runs. It copes because plugin_ is still null
    // and started_ is still false at this point.
    if (!SignPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
    char self[4096] = "";
    // readlink writes no terminating zero. One byte of the buffer is held back so that self[n] is
    // inside it even for a path that fills the rest.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) self[n] = '\0';
    // The test program is a host program trusted at "full".
    Write(MainPath(), "[Language]\nActive=en_US;sv_SE\n[Install]\nContactMail=help desk@example.org\n"
                          "[SmartCardProfile InitToken]\n1=PIV*|pin=6\n2=Other|pin=8\n[PKCS11]\nSessionToken=0\n[TokenVSC]\nPinFailMode=0x00000A03\n[Plugin]\nLogFile=" +
                          Path("calls.log") + "\n[Plugin AllowApp]\n1=" + self + ",full\n");
    // The configuration file was just written, so cached paths and values are dropped before the
    // token and the wrapper read their settings from it.
    ClearPathCaches();
    ReleaseCachedConfig();
    ASSERT_NE(Ready("PlgToken", 0x40, kPin), nullptr);
    // Another test's object may have left the wrapper loaded for its root.
    WrapperPkcs11Get().Unload();
    ASSERT_EQ(WrapperPkcs11Get().C_Initialize(nullptr), CKR_OK);
    // Set once C_Initialize has succeeded, so TearDown finalizes and unloads just what was really
    // started.
    started_ = true;
    f_ = HelperPkcs11GetFunctions();
    ASSERT_NE(f_, nullptr);
    CK_SLOT_ID slots[8];
    // C_GetSlotList reads this as the capacity of slots and overwrites it with the number found.
    // The check for exactly one token makes slots[0] the right slot for the rest of the fixture.
    CK_ULONG count = 8;
    ASSERT_EQ(f_->C_GetSlotList(true, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    slot_ = slots[0];
    CK_SESSION_HANDLE session = 0;
    // The import creates token objects, which PKCS#11 allows in a read-write session alone;
    // without CKF_RW_SESSION the imports below would fail.
    ASSERT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(f_->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4), CKR_OK);
    for (const char* name : {"rsa", "ec"}) ASSERT_EQ(plugintest::ImportLeaf(f_, session, name), CKR_OK) << name;
    // PKCS#11 shares the login state among an application's sessions on a token. Logging out here
    // makes the tests start logged out, which those that expect "LoggedIn" to be "false" or a
    // refused key generation rely on.
    f_->C_Logout(session);
    f_->C_CloseSession(session);
    // Runs after the import, so the refreshed token list can take in the two new certificates and
    // keys.
    TokenListRefresh(0);
    // Cleared before the callback is set, so counts in the tests do not include lines left by an
    // earlier test.
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    plugin_ = std::make_unique<CPlugin>();
    plugin_->Initialize();
  }
  // Undoes SetUp in reverse. The plug-in object goes while the PKCS#11 module is still loaded,
  // since its destruction may still need it; then the module is finalized and unloaded, and the
  // base fixture comes last because it owns the folder that everything used. Turning off the trace
  // callback first keeps shutdown lines out of the collection.
  void TearDown() override {
    TraceSetCallback(nullptr);
    plugin_.reset();
    if (started_) {
      WrapperPkcs11Get().C_Finalize(nullptr);
      WrapperPkcs11Get().Unload();
    }
    SoftTokenFixture::TearDown();
  }

  // The value travels as a C string and ends at its first zero byte. Binary input therefore goes
  // in as Base64 or as "0x" hexadecimal, as in Set("Data", "0x610062").
  void Set(const char* name, const std::string& value) { plugin_->SetProperty(name, value.c_str()); }
  std::string Get(const char* name) { return Text(plugin_->GetProperty(name)); }
  u32 Invoke(const char* method) { return plugin_->Invoke(method); }
  // Chooses the leaf and the PIN for the next "Sign".
  void Choose(const char* leaf) {
    // The certificate is selected by its whole DER form in Base64; other tests select one by
    // thumbprint through the same property.
    Set("Certificate", ToBase64(cryptotest::ReadFile(SignPki::Get().Path(std::string(leaf) + ".der"))));
    Set("Password", kPin);
  }
  // Returns the full path, so a call can stand directly in an openssl argument list.
  std::string Save(const std::string& name, const Bytes& bytes) {
    cryptotest::WriteFile(Path(name), bytes);
    return Path(name);
  }
  // The structure starts zeroed, so a failing call answers no flags instead of stray ones.
  // C_GetTokenInfo takes a slot and no session, which leaves the login state alone.
  CK_FLAGS TokenFlags() {
    CK_TOKEN_INFO info{};
    f_->C_GetTokenInfo(slot_, &info);
    return info.flags;
  }
  // Asks the token itself whether a PIN is right, without the plug-in. A success is logged out
  // again, so the token ends logged out whatever the plug-in's state was before; tests that still
  // need the plug-in's login have to repeat it. A wrong PIN counts against the token's tries like
  // any other.
  CK_RV PinLogin(const std::string& pin) {
    CK_SESSION_HANDLE session = 0;
    f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    u8* bytes = reinterpret_cast<u8*>(const_cast<char*>(pin.data()));
    CK_RV rv = f_->C_Login(session, CKU_USER, bytes, static_cast<CK_ULONG>(pin.size()));
    // This answer says that some session of the process is logged in, not that the given PIN is
    // right. Logging out and trying again makes the token really compare the PIN.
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

// Slot 77 holds no token: the property then reads "0" and the token methods answer 0xE0, which
// PKCS#11 names CKR_TOKEN_NOT_PRESENT. Selecting a token certificate by thumbprint brings the real
// slot back, and LoadContent and Refresh leave it chosen.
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

// One wrong PIN is enough to raise CKF_USER_PIN_COUNT_LOW, which shows that the attempt reached
// the token and was not turned down by the plug-in. The second half compares what the plug-in
// answers with what PinLogin gets from the token itself.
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
  // The logout puts the object back to logged out before the PIN change, so the change has to work
  // from "Password" alone.
  EXPECT_EQ(Invoke("Logout"), 0u);
  EXPECT_EQ(Get("LoggedIn"), "false");

  Set("Password", kPin);
  Set("NewPassword", "24680");
  Set("ConfirmPassword", "24681");
  // The confirmation differs in its last digit, so the change is refused before it reaches the
  // token, and the old PIN still logs in.
  EXPECT_EQ(Invoke("ChangePassword"), 0x80000002u);
  EXPECT_EQ(PinLogin(kPin), CKR_OK);
  // Just the confirmation is set again. "Password" and "NewPassword" must therefore outlive a
  // refused change, or the next call could not succeed.
  Set("ConfirmPassword", "24680");
  EXPECT_EQ(Invoke("ChangePassword"), 0u);
  EXPECT_EQ(PinLogin("24680"), CKR_OK);
  EXPECT_EQ(PinLogin(kPin), CKR_PIN_INCORRECT);
}

// A challenge of 8 to 16 bytes appears as 16 to 32 hexadecimal digits. The login's own result is
// not checked here: the point is that running an operation uses the challenge up, so the property
// is null afterwards.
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

// Three forms for both leaves: attached, detached and raw. Properties stay set on the object from
// one "Sign" to the next, so each part puts its switches back; without that the EC round would
// start with the settings that the RSA round ended with.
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
    // "-binary" keeps openssl from converting line ends, "-CAfile" makes it build the chain to the
    // test root, and "-purpose any" lifts the mail-usage check from the leaf. The printed content
    // must equal the data, which proves that the message carries it.
    EXPECT_EQ(cryptotest::Openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", attached, "-CAfile",
                                   pki.Path("root.pem"), "-purpose", "any"}),
              data);
    // The data was consumed.
    TraceLines::Clear();
    // The certificate and the PIN stay selected; the data alone is used up. The later parts set
    // "DataToBeSigned" again and nothing else of the selection.
    EXPECT_EQ(Invoke("Sign"), 0x13u);
    EXPECT_EQ(TraceLines::Count("PlgSigner - No data"), 1u);

    // Detached.
    Set("Detached", "true");
    Set("DataToBeSigned", data);
    ASSERT_EQ(Invoke("Sign"), 0u);
    const std::string detached = Save("detached.p7s", FromBase64(Get("Signature")));
    const std::string content = Save("content.txt", Bytes(data.begin(), data.end()));
    // A detached message carries no content, so openssl gets it from a file. The verified content
    // goes to out.txt and the exit status is the result.
    EXPECT_TRUE(cryptotest::OpensslOk({"cms", "-verify", "-binary", "-inform", "DER", "-in", detached, "-content",
                                       content, "-CAfile", pki.Path("root.pem"), "-purpose", "any", "-out",
                                       Path("out.txt")}));
    Set("Detached", "false");

    // Raw, hex output: a plain signature of SHA-256.
    Set("Raw", "true");
    Set("Base64", "no");
    // "Algorithm" goes in as a digest (this is the SHA-256 identifier) and comes back as the full
    // signature algorithm that fits the key: sha256WithRSAEncryption for the RSA leaf,
    // ecdsa-with-SHA256 for the P-256 one.
    Set("Algorithm", "2.16.840.1.101.3.4.2.1");
    Set("DataToBeSigned", data);
    ASSERT_EQ(Invoke("Sign"), 0u) << TraceLines::Dump();
    EXPECT_EQ(Get("Algorithm"), std::string(leaf) == "rsa" ? "1.2.840.113549.1.1.11" : "1.2.840.10045.4.3.2");
    u8* raw = nullptr;
    u32 rawLength = 0;
    // HexDecodeDup hands over an allocated buffer; it is copied into a vector and released with
    // free straight away.
    ASSERT_TRUE(HexDecodeDup(Get("Signature").c_str(), &raw, &rawLength));
    Bytes plain(raw, raw + rawLength);
    std::free(raw);
    // ECDSA comes as r and s side by side; openssl reads their DER form.
    if (std::string(leaf) == "ec") plain = cryptotest::EcdsaToDer(plain);
    const std::string signature = Save("raw.sig", plain);
    EXPECT_TRUE(cryptotest::OpensslOk({"dgst", "-sha256", "-verify", pki.Path(std::string(leaf) + ".pub"),
                                       "-signature", signature, content}));
    // Back to the defaults for the next leaf. An empty "Algorithm" lets the plug-in choose again,
    // where the SHA-256 identifier would otherwise stay in force.
    Set("Raw", "false");
    Set("Base64", "yes");
    Set("Algorithm", "");
  }
}

// The first half feeds the plug-in a message that openssl made; after a good "Verify" the same
// "Data" property that held the message holds its content, and "Subject" names the signer. The
// second half runs "Sign" on the worker and waits for its code.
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
  // 144 is 0x90 in decimal, the code for "still running". The loop does not sleep and gives up
  // after 2000 reads; the result would then still be "144" and the check below fails instead of
  // hanging.
  for (int i = 0; i < 2000 && result == "144"; ++i) result = Get("InvokeResult");
  EXPECT_EQ(result, "0");
  EXPECT_NE(Get("Signature"), "(null)");
}

// With "Digested" the data is taken as a finished digest, and its length picks the algorithm. 40
// hexadecimal digits are 20 bytes, the size of SHA-1; 42 digits are 21 bytes, which fits no
// digest, so signing stops with a trace line that names the missing algorithm.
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
  // 6 is CKR_FUNCTION_FAILED. The signature is readable all the same, so a caller must not take
  // this code to mean that nothing was signed.
  EXPECT_EQ(Invoke("Sign"), 6u);
  EXPECT_NE(Get("Signature"), "(null)");
}

// Works in both directions so that one side's mistakes cannot cancel out: the plug-in encrypts and
// openssl opens, then openssl encrypts and the token's key opens. Digest and HMAC are compared
// with openssl's over the same bytes.
TEST_F(PluginToken, EncryptionAndDigestsAgreeWithOpenssl) {
  const signpki::SignPki& pki = SignPki::Get();
  const std::string secret = "a message for the token's key";
  // Encrypt for the RSA certificate; openssl decrypts with its key.
  Choose("rsa");
  // This identifier is AES-256 in CBC mode, the content cipher of the envelope. The RSA
  // certificate chosen above supplies the key that wraps the content key.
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
  // "Decrypt" reads the message from "Data" and puts the opened content back there. The PIN that
  // Choose set serves for the private key operation.
  ASSERT_EQ(Invoke("Decrypt"), 0u) << TraceLines::Dump();
  const Bytes opened = FromBase64(Get("Data"));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), secret);
  // Without a selection, an envelope's "Certificate" is the recipient a
  // token here holds: what can open it.
  ASSERT_EQ(Invoke("Reset"), 0u);
  Set("Data", ToBase64(cryptotest::ReadFile(message)));
  EXPECT_EQ(FromBase64(Get("Certificate")), cryptotest::ReadFile(pki.Path("rsa.der")));

  // SHA-256 and its HMAC, hex.
  Set("Base64", "false");
  Set("Algorithm", "2.16.840.1.101.3.4.2.1");
  Set("DataToBeSigned", secret);
  ASSERT_EQ(Invoke("Digest"), 0u);
  // "openssl dgst -r" prints the digest first and the file name after it. 64 digits are the 32
  // bytes of SHA-256, so substr(0, 64) cuts off the name.
  std::string expected = cryptotest::Openssl({"dgst", "-sha256", "-r", plain});
  EXPECT_EQ(Lower(Get("Data")), expected.substr(0, 64));
  Set("Key", "0x000102030405060708090A0B0C0D0E0F");
  // This identifier stands for HMAC with SHA-256. "Key" was given in hexadecimal with a "0x"
  // prefix, and openssl gets the same 16 bytes through "hexkey:". The data is set again below
  // because the plain digest used it up.
  Set("Algorithm", "1.2.840.113549.2.9");
  Set("DataToBeSigned", secret);
  ASSERT_EQ(Invoke("Digest"), 0u) << TraceLines::Dump();
  expected = cryptotest::Openssl({"dgst", "-sha256", "-r", "-mac", "HMAC", "-macopt",
                                  "hexkey:000102030405060708090a0b0c0d0e0f", plain});
  EXPECT_EQ(Lower(Get("Data")), expected.substr(0, 64));
}

// The compressed bytes are judged by the gzip program, not just by the plug-in's own "Expand". The
// answer goes back in unchanged as Base64, and "Algorithm" still says "gz" when "Expand" runs. A
// name with no support, "lzma", answers 6.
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

// The CKA_ properties build up one attribute template in the order they are set, and the object
// methods use it as search and content at once. The order matters: "UpdateObject" searches with
// the attributes before the last and writes the last one.
TEST_F(PluginToken, TheTemplateFindsCreatesUpdatesAndDestroysObjects) {
  Set("Password", kPin);
  ASSERT_EQ(Invoke("Login"), 0u);
  // 0x00000000 is CKO_DATA, a plain data object. The four bytes are written out in full, since the
  // size of the value is checked, as the "0x0" case further down shows.
  Set("CKA_CLASS", "0x00000000");
  Set("CKA_TOKEN", "0x01");
  Set("CKA_LABEL", "plg-obj");
  Set("CKA_VALUE", "first");
  EXPECT_EQ(Invoke("CreateObject"), 0u) << TraceLines::Dump();
  // The same template now matches the object that the line before made, so a second one is refused
  // and not added as a duplicate.
  EXPECT_EQ(Invoke("CreateObject"), 6u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("PlgObject - Object already exist"), 1u);
  // Update by all but the last attribute (the value).
  Set("CKA_VALUE", "second");
  EXPECT_EQ(Invoke("UpdateObject"), 0u);
  Set("CKA_VALUE", "second");
  // Attribute values read back as upper-case hexadecimal while "Base64" is off: 's' is 0x73, 'e'
  // is 0x65, and so on through "second". With "Base64" on, the same property answers in Base64, as
  // with "third" below.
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
  // The reset clears the template, and the test gives the password and logs in again before it
  // destroys the object.
  Set("Password", kPin);
  Invoke("Login");
  // Class and label are enough to find the object. The first call removes it, and the second finds
  // nothing and answers 6.
  Set("CKA_CLASS", "0x00000000");
  Set("CKA_LABEL", "plg-obj");
  EXPECT_EQ(Invoke("DestroyObject"), 0u);
  EXPECT_EQ(Invoke("DestroyObject"), 6u);
}

// A data list is a set of name and value pairs kept in a token object, one list private and one
// public. The test looks at the same lists through two plug-in objects, so a value seen by both
// has gone through the token and not just through one object's memory.
TEST_F(PluginToken, DataListsLiveOnTheToken) {
  Set("Password", kPin);
  Set("PrivateData|pin-hint", "kept on the token");
  Set("PublicData|colour", "blue");
  // Another object reads what this one wrote.
  CPlugin other;
  other.Initialize();
  other.SetProperty("Password", kPin);
  EXPECT_EQ(Text(other.GetProperty("PrivateData|pin-hint")), "kept on the token") << TraceLines::Dump();
  // List items come back as "name|value", with the index given as text.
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
  // The limit is a bit mask over the fields: 5 is binary 101, so bits 0 and 2 are set. "a;b;c;d"
  // becomes "a;c" and "1;2;3;4" becomes "1;3"; the name before '|' is not counted as a field.
  Set("EnumLimit", "5");
  EXPECT_EQ(Text(plugin_->EnumProperty("PublicData", "0")), "x|a;c");
  EXPECT_EQ(Text(plugin_->EnumProperty("PublicData", "1")), "y|1;3");
  EXPECT_EQ(Text(plugin_->EnumProperty("PublicData", "2")), "(null)");
  // Nothing of the private list reaches the trace.
  EXPECT_EQ(TraceLines::Count("kept on the token"), 0u);
}

// Runs three host processes one after the other over one token store. Each is closed before the
// next starts, so whatever the next one reads must have been stored on the token and cannot come
// from the memory of a living process.
TEST_F(PluginToken, ASecondProcessReadsTheDataListsOnTheToken) {
  // Native-messaging hosts serve a page at "full" on the token.
  const Bytes main = cryptotest::ReadFile(MainPath());
  std::string config(main.begin(), main.end());
  // The nine characters are the section header with its line end. Searching with the "]\n" keeps
  // "[Plugin AllowApp]" from matching, and the new setting lands inside the existing section.
  config.replace(config.find("[Plugin]\n"), 9, "[Plugin]\nSiteAccessUntrusted=full\n");
  Write(Path("Vemox/vemox.cfg"), config + "[Plugin AllowURL]\n1=https://bank.example,full\n");
  // The hosts' soft-token store (named after the program, beside this
  // program's in the user's folder) starts as this program's, which holds
  // the token.
  char own[4096] = "";
  ASSERT_TRUE(HelperGetConfigCompanionPath("db", own, sizeof own));
  const std::filesystem::path store =
      std::filesystem::path(own).parent_path().parent_path() / "vemox" / "vemox_db.cfg";
  std::filesystem::create_directories(store.parent_path());
  std::filesystem::copy_file(own, store, std::filesystem::copy_options::overwrite_existing);
  // Starts a fresh host process and names the page it serves. The address falls under the
  // "AllowURL" line written above, which is what gives it the level "full".
  const auto page = [] {
    auto host = std::make_unique<NativeHostClient>(VEMOX_HOST);
    host->Set("Server", "https://bank.example/app");
    return host;
  };
  {
    auto first = page();
    ASSERT_EQ(first->Get("AccessLevel"), "full");
    first->Set("Password", kPin);
    first->Set("PrivateData|pin-hint", "kept on the token");
    first->Set("PublicData|colour", "blue");
    EXPECT_EQ(first->Close(), 0);
  }
  {
    auto second = page();
    // The public list needs no login, so it is readable before any password is set on this host.
    EXPECT_EQ(second->Get("PublicData|colour"), "blue");
    // The private list only after a login.
    EXPECT_EQ(second->Get("PrivateData|pin-hint"), "(null)");
    second->Set("Password", kPin);
    EXPECT_EQ(second->Get("PrivateData|pin-hint"), "kept on the token");
    // An empty value removes the entry.
    second->Set("PrivateData|pin-hint", "");
    // Adds a public entry beside the existing one. The third host then finds both "size" and
    // "colour", so writing one entry has to keep the others in the list.
    second->Set("PublicData|size", "7");
    EXPECT_EQ(second->Close(), 0);
  }
  auto third = page();
  third->Set("Password", kPin);
  EXPECT_EQ(third->Get("PrivateData|pin-hint"), "(null)");
  EXPECT_EQ(third->Get("PublicData|size"), "7");
  EXPECT_EQ(third->Get("PublicData|colour"), "blue");
  EXPECT_EQ(third->Close(), 0);
}

// Plants a list that ends properly but has more bytes behind its end. The plug-in must neither
// read entries from it nor replace it, because rewriting would destroy data that it does not
// understand.
TEST_F(PluginToken, ABrokenDataListOnTheTokenIsLeftAsItIs) {
  // The literal holds zero bytes, so the string is built with an explicit length; sizeof minus one
  // leaves out the zero that the compiler adds. Without the length the string would end at the
  // first byte and be empty.
  static constexpr char kBroken[] = "\0\0name\0value\0\0\0junk";
  const std::string broken(kBroken, sizeof kBroken - 1);
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = 1, no = 0;
  // A public token object, so it can be created here without a login. Class, application and the
  // empty label make it the object that the plug-in takes for its public list.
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
  // One line from the failed read and one from the write, which reads the list first. The write
  // then gives up, which the single "Failed to write" line shows.
  EXPECT_EQ(TraceLines::Count("Helper - Token settings not valid"), 2u);
  // With a null buffer, C_GetAttributeValue just reports the length. An unchanged length shows
  // that the refused write did not replace the stored value.
  CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
  ASSERT_EQ(f_->C_GetAttributeValue(session, object, &value, 1), CKR_OK);
  EXPECT_EQ(value.ulValueLen, broken.size());
  f_->C_CloseSession(session);
}

// Here "Raw" encrypts under a key that the caller supplies, without an envelope. The result must
// match "openssl enc" byte for byte, padding included: the text is 51 bytes long, so AES yields 64
// bytes and triple DES, with its 8-byte blocks, yields 56.
TEST_F(PluginToken, RawCiphersAgreeWithOpenssl) {
  const std::string secret = "raw data for a symmetric key, longer than one block";
  const std::string plain = Save("plain.txt", Bytes(secret.begin(), secret.end()));
  const struct {
    const char* oid;
    const char* cipher;
    const char* key;
    const char* iv;
  } cases[] = {
      {"2.16.840.1.101.3.4.1.2", "-aes-128-cbc", "000102030405060708090A0B0C0D0E0F",
       "F0E0D0C0B0A090807060504030201000"},
      {"2.16.840.1.101.3.4.1.42", "-aes-256-cbc", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
       "0102030405060708090A0B0C0D0E0F10"},
      {"1.2.840.113549.3.7", "-des-ede3-cbc", "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567", "1122334455667788"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    const Bytes expected = OpensslBytes({"enc", c.cipher, "-K", c.key, "-iv", c.iv, "-in", plain});
    ASSERT_FALSE(expected.empty());
    Set("Raw", "true");
    Set("Algorithm", c.oid);
    Set("Key", c.key);
    Set("IV", c.iv);
    Set("Password", kPin);
    // Asked for in each round. From the second round on the token may be logged in already, and
    // the answer still has to be 0.
    ASSERT_EQ(Invoke("Login"), 0u);
    Set("DataToBeSigned", secret);
    ASSERT_EQ(Invoke("Encrypt"), 0u) << TraceLines::Dump();
    EXPECT_EQ(FromBase64(Get("Data")), expected);
    // What openssl encrypted, "Decrypt" opens with the same key.
    Set("Data", ToBase64(expected));
    ASSERT_EQ(Invoke("Decrypt"), 0u) << TraceLines::Dump();
    const Bytes opened = FromBase64(Get("Data"));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), secret);
  }
  // A key of the wrong length for its cipher is refused.
  TraceLines::Clear();
  Set("Algorithm", "2.16.840.1.101.3.4.1.2");
  // 16 digits make 8 bytes where AES-128 needs 16. The failure must also leave "Data" empty, so no
  // earlier result can pass for this one's ciphertext.
  Set("Key", "0001020304050607");
  Set("DataToBeSigned", secret);
  EXPECT_EQ(Invoke("Encrypt"), static_cast<u32>(CKR_ATTRIBUTE_VALUE_INVALID));
  EXPECT_EQ(TraceLines::Count("PlgSigner - Symmetric encrypt failed"), 1u);
  EXPECT_EQ(Get("Data"), "(null)");
}

// Checks an ECDH agreement followed by the X9.63 key derivation. openssl computes the shared
// secret from both sides and then the derived key; the plug-in has to reach the same key with the
// private half on the token, where the secret itself is not seen by the test.
TEST_F(PluginToken, DeriveKeyAgreesWithOpensslBothWays) {
  const auto& pki = SignPki::Get();
  // The other party's P-256 key; the token's key is that of the EC leaf.
  ASSERT_TRUE(cryptotest::OpensslOk({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                                     Path("peer.key")}));
  ASSERT_TRUE(cryptotest::OpensslOk({"pkey", "-in", Path("peer.key"), "-pubout", "-out", Path("peer.pub")}));
  const Bytes spki = OpensslBytes({"pkey", "-in", Path("peer.key"), "-pubout", "-outform", "DER"});
  ASSERT_GT(spki.size(), 65u);
  // The DER form of the public key ends with the uncompressed point: one leading byte and two
  // 32-byte coordinates, 65 bytes for P-256. This is the form in which the plug-in takes the other
  // party's key.
  const Bytes point(spki.end() - 65, spki.end());
  // The token key's identifier.
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  // Private keys are visible to a search after a login alone. Without it the search below would
  // find nothing and the test would stop at the count.
  ASSERT_EQ(f_->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4), CKR_OK);
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE ecType = CKK_EC;
  // Class and key type are enough, since the fixture put a single EC key on the token. The count
  // is asserted to be 1 before the handle is used.
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_KEY_TYPE, &ecType, sizeof ecType}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  ASSERT_EQ(f_->C_FindObjectsInit(session, search, 2), CKR_OK);
  f_->C_FindObjects(session, &key, 1, &found);
  f_->C_FindObjectsFinal(session);
  ASSERT_EQ(found, 1u);
  u8 id[64];
  CK_ATTRIBUTE idAttribute{CKA_ID, id, sizeof id};
  ASSERT_EQ(f_->C_GetAttributeValue(session, key, &idAttribute, 1), CKR_OK);
  f_->C_Logout(session);
  f_->C_CloseSession(session);
  // ulValueLen now holds the real length of the identifier, not the 64 bytes offered, so just the
  // filled part is encoded.
  char* idHex = HexEncodeDup(id, static_cast<u32>(idAttribute.ulValueLen));
  const std::string keyId = std::string("0x") + idHex;
  std::free(idHex);
  char* pointHex = HexEncodeDup(point.data(), static_cast<u32>(point.size()));
  const std::string peer = pointHex;
  std::free(pointHex);

  // openssl's secret, from either side: the token's private key with the
  // peer's public one, and the peer's private key with the token's public.
  const Bytes z = OpensslBytes({"pkeyutl", "-derive", "-inkey", pki.Path("ec.key"), "-peerkey",
                                            Path("peer.pub")});
  ASSERT_EQ(z.size(), 32u);
  // Both directions must agree before the value serves as the reference. A mismatch here would
  // point at the test's keys, not at the plug-in.
  EXPECT_EQ(OpensslBytes({"pkeyutl", "-derive", "-inkey", Path("peer.key"), "-peerkey",
                                      pki.Path("ec.pub")}),
            z);
  char* zHex = HexEncodeDup(z.data(), static_cast<u32>(z.size()));
  const std::string secretHex = zHex;
  std::free(zHex);
  const std::string info = "shared info";
  char* infoHex = HexEncodeDup(info.data(), static_cast<u32>(info.size()));
  const std::string sharedHex = infoHex;
  std::free(infoHex);
  std::string expected = cryptotest::Openssl({"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
                                              "hexsecret:" + secretHex, "-kdfopt", "hexinfo:" + sharedHex,
                                              "X963KDF"});
  // openssl prints the key as pairs of digits with colons between them and a line end. Stripped of
  // both, 32 bytes are 64 digits, which can be compared directly with the plug-in's upper-case
  // answer.
  expected.erase(std::remove_if(expected.begin(), expected.end(), [](char c) { return c == ':' || c == '\n'; }),
                 expected.end());
  ASSERT_EQ(expected.size(), 64u);

  Set("Password", kPin);
  // The properties take on their own roles for "DeriveKey": "KeyId" names the private key on the
  // token, "Key" the other party's point, "Algorithm" the digest of the derivation and
  // "DataToBeSigned" the shared info.
  Set("KeyId", keyId);
  Set("Key", peer);
  Set("Algorithm", "2.16.840.1.101.3.4.2.1");
  Set("Base64", "false");
  Set("DataToBeSigned", info);
  ASSERT_EQ(Invoke("DeriveKey"), 0u) << TraceLines::Dump();
  EXPECT_EQ(Get("Data"), expected);

  // Without its private key nothing is derived; without a digest or the
  // other party's key the request is refused before the token.
  const struct {
    const char* keyId;
    const char* key;
    const char* algorithm;
    u32 code;
    const char* line;
  } refusals[] = {
      {"0x0102", peer.c_str(), "2.16.840.1.101.3.4.2.1", static_cast<u32>(CKR_KEY_HANDLE_INVALID),
       "PlgSigner - Private key not found"},
      {keyId.c_str(), peer.c_str(), "1.2.3.4", 6, "PlgSigner - Key derivation hash algorithm invalid or missing"},
      {keyId.c_str(), "", "2.16.840.1.101.3.4.2.1", 6, "PlgSigner - Public key for other part not specified"},
  };
  for (const auto& r : refusals) {
    TraceLines::Clear();
    Set("KeyId", r.keyId);
    Set("Key", r.key);
    Set("Algorithm", r.algorithm);
    EXPECT_EQ(Invoke("DeriveKey"), r.code) << r.line;
    EXPECT_EQ(TraceLines::Count(r.line), 1u) << TraceLines::Dump();
  }
}

// "%XX" decoded.
std::string UrlDecoded(const std::string& text) {
  char* plain = nullptr;
  const u32 n = UrlDecodeEx(&plain, text.c_str(), true);
  std::string out(plain ? plain : "", plain ? n : 0);
  std::free(plain);
  return out;
}

// The same results in the other output forms: S/MIME parts, percent-coded bytes and percent-coded
// Base64. Each one is decoded and handed to openssl, so the wrapping is checked along with the
// content.
TEST_F(PluginToken, OutputsAsSmimeEntitiesAndUrlText) {
  const auto& pki = SignPki::Get();
  const std::string secret = "for the mail";
  // "Encrypt" as an S/MIME entity that openssl opens as it stands.
  Choose("rsa");
  Set("MIME", "true");
  Set("Base64", "false");
  Set("Algorithm", "2.16.840.1.101.3.4.1.42");
  Set("DataToBeSigned", secret);
  ASSERT_EQ(Invoke("Encrypt"), 0u) << TraceLines::Dump();
  // The answer's line ends come percent-encoded, as every answer's do.
  const std::string entity = UrlDecoded(Get("Data"));
  EXPECT_NE(entity.find("application/pkcs7-mime"), std::string::npos) << entity;
  EXPECT_NE(entity.find("smime.p7m"), std::string::npos) << entity;
  const std::string mail = Save("mail.txt", Bytes(entity.begin(), entity.end()));
  // The mail is read without "-inform DER", so openssl parses the MIME headers itself and the
  // entity must be complete as it stands.
  EXPECT_EQ(cryptotest::Openssl({"cms", "-decrypt", "-binary", "-in", mail, "-recip", pki.Path("rsa.pem"), "-inkey",
                                 pki.Path("rsa.key")}),
            secret)
      << entity;

  // A detached signature as an S/MIME signature part: its Base64 body
  // verifies.
  Set("Algorithm", "");
  Set("Detached", "true");
  Set("DataToBeSigned", secret);
  ASSERT_EQ(Invoke("Sign"), 0u) << TraceLines::Dump();
  const std::string part = UrlDecoded(Get("Signature"));
  EXPECT_NE(part.find("application/pkcs7-signature"), std::string::npos) << part;
  EXPECT_NE(part.find("smime.p7s"), std::string::npos) << part;
  // An empty line ends the headers. CRLF is looked for first and a bare LF second, so either
  // line-end style passes. The substring still begins with that empty line, which goes away with
  // the other white space below.
  size_t body = part.find("\r\n\r\n");
  body = body == std::string::npos ? part.find("\n\n") : body;
  ASSERT_NE(body, std::string::npos) << part;
  std::string base64 = part.substr(body);
  base64.erase(std::remove_if(base64.begin(), base64.end(), [](char c) { return std::isspace(static_cast<u8>(c)); }),
               base64.end());
  const std::string content = Save("content.txt", Bytes(secret.begin(), secret.end()));
  EXPECT_TRUE(cryptotest::OpensslOk({"cms", "-verify", "-binary", "-inform", "DER", "-in",
                                     Save("part.p7s", FromBase64(base64)), "-content", content, "-CAfile",
                                     pki.Path("root.pem"), "-purpose", "any", "-out", Path("out.txt")}));
  Set("MIME", "false");

  // URL text: of the bytes themselves, and of their Base64.
  Set("URLEncode", "true");
  Set("Algorithm", "2.16.840.1.101.3.4.2.1");
  Set("DataToBeSigned", secret);
  ASSERT_EQ(Invoke("Digest"), 0u);
  // Coded once: the face adds no coding of its own to a '%'.
  const std::string url = Get("Data");
  EXPECT_EQ(url.find_first_not_of("%0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_"),
            std::string::npos)
      << url;
  // One decoding must give back the digest bytes. Text that was coded twice would pass the
  // character check above but come out here still holding percent signs.
  const std::string digest = UrlDecoded(url);
  EXPECT_EQ(Bytes(digest.begin(), digest.end()), OpensslBytes({"dgst", "-sha256", "-binary", content}));
  Set("Base64", "true");
  // Back to an attached signature, because the check below reads the content out of the message
  // and gives openssl no separate file.
  Set("Detached", "false");
  Set("DataToBeSigned", secret);
  ASSERT_EQ(Invoke("Sign"), 0u);
  const std::string signature = Get("Signature");
  EXPECT_EQ(signature.find_first_of("+/="), std::string::npos) << signature;
  EXPECT_EQ(cryptotest::Openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in",
                                 Save("url.p7s", FromBase64(UrlDecoded(signature))), "-CAfile", pki.Path("root.pem"),
                                 "-purpose", "any"}),
            secret);
}

// Goes from refused requests to the one that wipes the token, with checks in between that the
// refusals changed nothing. The order matters: after the good "InitToken" the imported keys and
// certificates are gone.
TEST_F(PluginToken, InitAndResetTokenReachTheToken) {
  // Neither without a password, nor with data that holds a zero byte.
  TraceLines::Clear();
  EXPECT_EQ(Invoke("InitToken"), 6u);
  EXPECT_EQ(TraceLines::Count("Plugin - Parameter 'Password' not specified"), 1u);
  // The bytes are 'a', zero, 'b'. The value would be cut short as a C string, so it is refused
  // with a trace line rather than used as "a". "Data" is emptied again below so that it does not
  // disturb the next calls.
  Set("Data", "0x610062");
  EXPECT_EQ(Invoke("ResetToken"), 6u);
  EXPECT_EQ(TraceLines::Count("Plugin - Parameter 'Data' not valid"), 1u);
  Set("Data", "");

  Set("Password", "0000");
  EXPECT_NE(Invoke("InitToken"), 0u);
  // No "Profile" was set, and the trace then names the profile "Default". The old PIN still works,
  // so the failed attempt did not start to wipe the token.
  EXPECT_EQ(TraceLines::Count("Plugin - InitToken failed for profile 'Default'"), 1u);
  EXPECT_EQ(PinLogin(kPin), CKR_OK);
  Set("Password", kPin);
  Set("Profile", "Fresh");
  ASSERT_EQ(Invoke("InitToken"), 0u) << TraceLines::Dump();
  // The soft token keeps its name and its one PIN, and loses its keys and
  // certificates.
  EXPECT_EQ(PinLogin(kPin), CKR_OK);
  Set("Certificate", Thumbprint(cryptotest::ReadFile(SignPki::Get().Path("rsa.der"))));
  EXPECT_EQ(Get("CertificatePresent"), "false");
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  // The login is what makes the zero count below mean something: without it private keys are
  // hidden and the search would find none on an untouched token either.
  ASSERT_EQ(f_->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4), CKR_OK);
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE search{CKA_CLASS, &privateClass, sizeof privateClass};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  ASSERT_EQ(f_->C_FindObjectsInit(session, &search, 1), CKR_OK);
  f_->C_FindObjects(session, &key, 1, &found);
  f_->C_FindObjectsFinal(session);
  EXPECT_EQ(found, 0u);
  f_->C_Logout(session);
  f_->C_CloseSession(session);

  TraceLines::Clear();
  const u32 reset = Invoke("ResetToken");
  if (reset == CKR_FUNCTION_NOT_SUPPORTED) GTEST_SKIP() << "the soft token has no reset";
  EXPECT_EQ(reset, 0u) << TraceLines::Dump();
}

// With an empty password the PIN comes from the dialog path, and an answer stored for the
// certificate stands in for the user. The test covers a wrong answer, a right one and signing with
// it.
TEST_F(PluginToken, DialogsAnswerPinsWithoutAWindow) {
  // A simulated answer for the certificate logs in without a password.
  const Bytes der = cryptotest::ReadFile(SignPki::Get().Path("ec.der"));
  Choose("ec");
  Set("Password", "");
  ASSERT_TRUE(DlgSetSimulatedPin("9999", der.data(), static_cast<u32>(der.size())));
  // A wrong answer ends the dialog unanswered; the token counted it.
  EXPECT_EQ(Invoke("Login"), static_cast<u32>(CKR_CANCEL));
  EXPECT_EQ(Get("LoggedIn"), "false");
  EXPECT_TRUE(TokenFlags() & CKF_USER_PIN_COUNT_LOW) << std::hex << TokenFlags();
  ASSERT_TRUE(DlgSetSimulatedPin(kPin, der.data(), static_cast<u32>(der.size())));
  EXPECT_EQ(Invoke("Login"), 0u) << TraceLines::Dump();
  EXPECT_EQ(Get("LoggedIn"), "true");
  // The answer never stands in the configuration as clear text.
  const Bytes config = cryptotest::ReadFile(MainPath());
  // A PIN stored as a plain value would follow an equals sign, so the search is for "=1357".
  // Searching for the digits alone could hit unrelated text in the file.
  EXPECT_EQ(std::string(config.begin(), config.end()).find(std::string("=") + kPin), std::string::npos);
  // Signing takes the same answer.
  Set("DataToBeSigned", "abc");
  EXPECT_EQ(Invoke("Sign"), 0u) << TraceLines::Dump();
  ASSERT_TRUE(DlgSetSimulatedPin(nullptr, der.data(), static_cast<u32>(der.size())));
}

// Neither "Password" nor "NewPassword" is set, so the PIN change goes to a dialog host started
// from the configuration. The host here cancels, which gives code 1, CKR_CANCEL, and the PIN must
// be what it was.
TEST_F(PluginToken, PinChangesWithoutPasswordsAskTheUser) {
  // The dialog host's stand-in records its command line and, with no
  // answer to give, ends the dialog as a user who cancels.
  const Bytes main = cryptotest::ReadFile(MainPath());
  Write(MainPath(), std::string(main.begin(), main.end()) +
                        "[Dialog]\nPathResource=file://" VEMOX_SOURCE_DIR "/src/agent/dialogs/pages/\n"
                        "Application=" VEMOX_TEST_DIALOG_HOST "\nModeRedirectSystem=0\nTimeout=20\n"
                        "InfoChangePIN=index.html;0x14001C0;;-type changepin\n");
  ClearPathCaches();
  ReleaseCachedConfig();
  // The variables are set for this test's scope. The host inherits them: one names the log for its
  // command line, and the answer is left unset so that it has none to give.
  ScopedVariable display("DISPLAY", ":vemox-test");
  ScopedVariable log("VEMOX_TEST_HOST_LOG", Path("host.log").c_str());
  ScopedVariable answer("VEMOX_TEST_HOST_ANSWER", nullptr);
  TraceLines::Clear();
  EXPECT_EQ(Invoke("ChangePassword"), 1u);
  EXPECT_EQ(TraceLines::Count("Dlg - Change pin ..."), 2u) << TraceLines::Dump();
  const Bytes args = cryptotest::ReadFile(Path("host.log"));
  // The log has one argument per line, and "-url" must be the first.
  EXPECT_EQ(std::string(args.begin(), args.end()).rfind("-url\n", 0), 0u) << std::string(args.begin(), args.end());
  EXPECT_EQ(Invoke("UnlockPassword"), 1u);
  EXPECT_EQ(TraceLines::Count("Dlg - Unlock pin ..."), 2u);
  // The token's PIN stays.
  EXPECT_EQ(PinLogin(kPin), CKR_OK);
}

// Tests the two codecs without a token. The options choose how text is read: 0 takes it as it is,
// 2 as Base64 and 4 as percent-coded, while a "0x" prefix means hexadecimal.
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
  // Eight digits are four bytes, but the result must have the size of a native CK_ULONG. The size
  // is asserted before memcpy reads that many bytes.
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
  // The lengths are given because the strings contain zero bytes. back still holds the good list
  // when the first broken one is decoded, so the empty result shows that a failed decode clears
  // the output and does not leave old entries in it.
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
  // Skips unless Python can import the verifying library; the import itself is the check, through
  // its exit status. The configuration loads the test's security key in place of the system
  // library and gives the page's site the level "full".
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
  // Builds the creation options as JSON. The relying party goes in without escaping, so callers
  // must pass plain host names. Algorithm -7 is ES256, the one kind of key offered.
  static std::string Request(const std::string& rp) {
    return "{\"challenge\": \"" + std::string(kChallenge) + "\", \"rp\": {\"id\": \"" + rp +
           "\", \"name\": \"Example\"}, \"user\": {\"id\": \"dXNlci03\", \"name\": \"alice\", \"displayName\": "
           "\"Alice\"}, \"pubKeyCredParams\": [{\"type\": \"public-key\", \"alg\": -7}]}";
  }
  // Goes both into the request and to the verifying script, which can then tell that the answer
  // belongs to this challenge.
  static constexpr char kChallenge[] = "YSBjaGFsbGVuZ2Ugb2YgdGhlIHBhZ2U";
};

// A page may name its own host or a parent domain of it as relying party. Both accepted names are
// verified outside the plug-in, and the refused ones must leave no answer behind, not even the one
// from the last good round.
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

// Reads two digits at a time; a lone digit at the end is dropped, so "0A1" gives the single byte
// 0x0A. Text that is not hexadecimal makes std::stoul throw.
Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Splits at semicolons and keeps empty fields, so "1;;3" gives three fields and the positions stay
// fixed. The result has at least one field, even for an empty string, which makes front and back
// access possible on any item.
std::vector<std::string> Fields(const std::string& item) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (size_t end; (end = item.find(';', at)) != std::string::npos; at = end + 1) fields.push_back(item.substr(at, end - at));
  fields.push_back(item.substr(at));
  return fields;
}

// The list items are semicolon texts whose field positions the callers rely on, so the test pins
// down both the number of fields and the ones that matter. The same token or slot must read the
// same through the plain list, the filtered list and the "Info" property.
TEST_F(PluginToken, ListsDescribeTheSlotsTokensAndKeysByKind) {
  // "0x" and eight digits take ten characters and the closing zero, which fits the 16 bytes.
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%08X", static_cast<unsigned>(TokenFlags()));
  const std::string token = Text(plugin_->EnumProperty("Token", "0"));
  const std::vector<std::string> fields = Fields(token);
  ASSERT_EQ(fields.size(), 14u) << token;
  EXPECT_EQ(fields[0], std::to_string(slot_));
  EXPECT_EQ(fields[1].rfind("PlgToken", 0), 0u) << token;
  EXPECT_EQ(fields[5], "");
  EXPECT_EQ(fields[8], "3");  // a normal PIN state
  EXPECT_EQ(fields[12], flags);
  EXPECT_EQ(Text(plugin_->EnumProperty("Token", "1")), "(null)");
  // The soft token is no card: the card lists skip it, the soft lists give it.
  EXPECT_EQ(Text(plugin_->EnumProperty("TokenCard", "0")), "(null)");
  EXPECT_EQ(Text(plugin_->EnumProperty("TokenSoft", "0")), token);
  EXPECT_EQ(Text(plugin_->EnumProperty("TokenSoft", "1")), "(null)");
  // The largest 32-bit index must find nothing. An index that wrapped round when skipped items are
  // added would land on a real one.
  EXPECT_EQ(Text(plugin_->EnumProperty("TokenSoft", "4294967295")), "(null)");
  EXPECT_EQ(Get("TokenInfo"), token);

  bool slotFound = false;
  // Lists end at the first "(null)". The bound of 64 keeps the loop finite if a list should fail
  // to end.
  for (u32 i = 0; i < 64; ++i) {
    const std::string slot = Text(plugin_->EnumProperty("Slot", std::to_string(i).c_str()));
    if (slot == "(null)") break;
    if (Fields(slot)[0] != std::to_string(slot_)) continue;
    slotFound = true;
    EXPECT_EQ(Fields(slot).size(), 4u) << slot;
    // The third field of a slot item repeats the token name that the token item has as its second
    // field.
    EXPECT_EQ(Fields(slot)[2], fields[1]) << slot;
    EXPECT_EQ(Fields(slot)[3].rfind("0x", 0), 0u) << slot;
    EXPECT_EQ(Get("SlotInfo"), slot);
  }
  EXPECT_TRUE(slotFound);
  EXPECT_EQ(Text(plugin_->EnumProperty("SlotCard", "0")), "(null)");

  // Both keys, each after its slot twice, with its kind and size.
  std::vector<std::string> keys;
  for (u32 i = 0; i < 8; ++i) {
    const std::string key = Text(plugin_->EnumProperty("Key", std::to_string(i).c_str()));
    if (key == "(null)") break;
    keys.push_back(key);
  }
  ASSERT_EQ(keys.size(), 2u);
  std::vector<std::string> kinds;
  for (const std::string& key : keys) {
    const std::vector<std::string> k = Fields(key);
    ASSERT_EQ(k.size(), 8u) << key;
    EXPECT_EQ(k[0], std::to_string(slot_));
    EXPECT_EQ(k[1], k[0]);
    EXPECT_FALSE(k[2].empty());
    EXPECT_EQ(k[2].find_first_not_of("0123456789ABCDEF"), std::string::npos) << key;
    EXPECT_EQ(k[3].find(';'), std::string::npos);
    kinds.push_back(k[4] + "/" + k[6]);
  }
  // Sorted before comparing, so the test does not depend on the order in which the token lists its
  // keys.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"ecc/256", "rsa/2048"}));
}

// A table of properties that need no further input. A null beginning means that the answer must be
// null, and "more" false means that the beginning is the whole text. So "Error0" must answer
// exactly "CKR_OK;", while "Error 160" must go on after the name.
TEST_F(PluginToken, InformationPropertiesAnswerTheirTexts) {
  static constexpr struct {
    const char* name;
    const char* begins;  // null: no value
    bool more;           // more text after the beginning
  } kCases[] = {
      {"Error0", "CKR_OK;", false},
      {"Error 160", "CKR_PIN_INCORRECT;", true},
      {"Error 0x000000A4", "CKR_PIN_LOCKED;", true},
      {"Error", nullptr, false},
      {"Error x", nullptr, false},
      {"Error 77777", nullptr, false},
      {"AccessLevel", "full", false},
      {"TraceEnabled", "", true},
      {"String 1300", "", true},
      {"ExpandText|plain{no-such-thing}", "plain", false},
      {"Image:picture.txt", nullptr, false},
      {"Image:missing.png", nullptr, false},
      {"Web:tool.exe", nullptr, false},
      {"Web:missing.html", nullptr, false},
      {"SupportInfo", ";help%20desk%40example%2Eorg;;", true},
      {"ConfigFileLocal", "/", true},
      {"TokenTypeList", "VSC,Internal Soft Token", false},  // the soft token's kind alone
      {"Scaling", "0", false},  // the test program declares no DPI awareness
      {"HostAddress", nullptr, false},
      {"Protected|Password", nullptr, false},  // no password set
      {"Cache|never-written", nullptr, false},
  };
  for (const auto& c : kCases) {
    const char* answer = plugin_->GetProperty(c.name);
    if (!c.begins) {
      EXPECT_EQ(answer, nullptr) << c.name << ": " << answer;
      continue;
    }
    ASSERT_NE(answer, nullptr) << c.name;
    const std::string text = answer;
    EXPECT_EQ(text.rfind(c.begins, 0), 0u) << c.name << ": " << text;
    EXPECT_EQ(text.size() > std::strlen(c.begins), c.more) << c.name << ": " << text;
  }
  EXPECT_TRUE(Get("TraceEnabled") == "true" || Get("TraceEnabled") == "false");
  EXPECT_NE(Get("ProductInfo"), "(null)");
  EXPECT_EQ(Get("MachineInfo").find('|'), std::string::npos);
  // Every language with its name, each followed by ';'; the list gives the codes.
  const std::string languages = Get("LanguageList");
  EXPECT_NE(languages.find("en_US,"), std::string::npos) << languages;
  EXPECT_NE(languages.find("sv_SE,"), std::string::npos) << languages;
  EXPECT_EQ(languages.back(), ';');
  EXPECT_EQ(Text(plugin_->EnumProperty("Language", "0")).size(), 5u);
  // A picture named by a file address comes back as a data address.
  const std::string png = Save("logo.png", Bytes{0x89, 'P', 'N', 'G'});
  // The four bytes come back in Base64 behind the media type, though they are far from a complete
  // picture.
  EXPECT_EQ(Get(("Image:file://" + png).c_str()), "data:image/png;base64,iVBORw==");
  EXPECT_EQ(Text(plugin_->EnumProperty("ProfileInitToken", "0")), "PIV*|pin=6");
  EXPECT_EQ(Text(plugin_->EnumProperty("ProfileInitToken", "1")), "Other|pin=8");
  EXPECT_EQ(Text(plugin_->EnumProperty("ProfileInitToken", "2")), "(null)");
  EXPECT_EQ(Text(plugin_->EnumProperty("ProfileResetToken", "0")), "(null)");
}

// The index counts matching items only. With kinds 9, index 0 is "1;card"; for index 1 the soft
// slot is passed over and "4;card" is found; index 2 is "91;tpm" and index 3 finds nothing.
TEST(PluginLists, KindListsCountTheSkippedItems) {
  // Slots 1 and 4 are card slots, 100 a virtual smart card and 91 a TPM.
  const std::vector<std::string> items = {"1;card", "100;soft", "4;card", "91;tpm"};
  static constexpr struct {
    u32 kinds;
    const char* expected[4];  // indexes 0 to 3, null: none
  } kCases[] = {
      {9, {"1;card", "4;card", "91;tpm", nullptr}},
      {54, {"100;soft", nullptr, nullptr, nullptr}},
      {255, {"1;card", "100;soft", "4;card", "91;tpm"}},
      {1, {"1;card", "4;card", nullptr, nullptr}},
  };
  for (const auto& c : kCases) {
    // The count of passed-over items is carried from one index to the next within a mask, and
    // starts at zero again for each new mask.
    u32 skipped = 0;
    for (u32 index = 0; index < 4; ++index) {
      const std::string* item = PlgItemOfKinds(items, index, c.kinds, &skipped);
      EXPECT_EQ(item ? *item : "(null)", c.expected[index] ? c.expected[index] : "(null)")
          << "kinds " << c.kinds << " index " << index;
    }
  }
  u32 skipped = 0;
  // A huge index must answer null and must not wrap round to the start of the list.
  EXPECT_EQ(PlgItemOfKinds(items, 0xFFFFFFFFu, 255, &skipped), nullptr);
}

// The right item is found by its last field, the certificate in Base64, which has no semicolon and
// so survives the split. The detailed item repeats the first six fields of the basic one, so code
// that reads those can take either.
TEST_F(PluginToken, CertificateItemsCarryTheirCertificates) {
  const Bytes ec = cryptotest::ReadFile(SignPki::Get().Path("ec.der"));
  std::string basic, detailed;
  for (u32 i = 0; i < 16; ++i) {
    const std::string item = Text(plugin_->EnumProperty("Certificate", std::to_string(i).c_str()));
    if (item == "(null)") break;
    if (Fields(item).back() == ToBase64(ec)) basic = item;
  }
  for (u32 i = 0; i < 16; ++i) {
    const std::string item = Text(plugin_->EnumProperty("CertificateEx", std::to_string(i).c_str()));
    if (item == "(null)") break;
    if (Fields(item).back() == ToBase64(ec)) detailed = item;
  }
  const std::vector<std::string> b = Fields(basic), d = Fields(detailed);
  ASSERT_EQ(b.size(), 7u) << basic;
  ASSERT_EQ(d.size(), 17u) << detailed;
  EXPECT_EQ(b[1], std::to_string(slot_));
  EXPECT_NE(b[4].find("Plugin ec user"), std::string::npos) << basic;
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(d[i], b[i]) << i;
  EXPECT_EQ(d[8], "0");  // no CA
  EXPECT_EQ(d[10], Thumbprint(ec));
  EXPECT_EQ(d[14], "0");  // not logged in
  // The selected certificate's detailed item.
  Set("Certificate", Thumbprint(ec));
  EXPECT_EQ(Get("CertificateInfo"), detailed);
  EXPECT_EQ(PlgReplaceSemicolons("CN=a;b;O=c"), "CN=a,b,O=c");
}

// The detailed item's expiry warning (seconds left, when the token kind's
// "CheckExpire" period reaches the certificate's end) and its picture
// (the "Dialog Image" line that applies): both empty unless configured.
TEST_F(PluginToken, DetailedItemsWarnOfExpiryAndNameTheirPicture) {
  const Bytes ec = cryptotest::ReadFile(SignPki::Get().Path("ec.der"));
  // The token's kind gives the name of the configuration section in which "CheckExpire" is looked
  // up, so the cases write to the section that applies to this token.
  u32 kind = 0;
  ASSERT_TRUE(HelperPkcs11GetSlotKind(slot_, &kind));
  const char* section = HelperPkcs11GetTokenKindName(kind);
  ASSERT_NE(section, nullptr);
  Write(Path("card.png"), "png");
  const std::string main = Read(MainPath());
  const struct {
    const char* name;
    std::string settings;
    bool warns;
    bool picture;
  } cases[] = {
      {"neither", "", false, false},
      {"far period", std::string("[") + section + "]\nCheckExpire=36500\n", true, false},
      {"short period", std::string("[") + section + "]\nCheckExpire=1\n", false, false},
      {"picture", "[Dialog Image]\n1=file://" + Path("card.png") + "\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from the saved main text, so settings of one case do not add up with those
    // of the next. The caches are dropped and a new plug-in object is made, so nothing read under
    // the old settings remains.
    Write(MainPath(), main + c.settings);
    ClearPathCaches();
    ReleaseCachedConfig();
    plugin_ = std::make_unique<CPlugin>();
    plugin_->Initialize();
    std::string detailed;
    for (u32 i = 0; i < 16 && detailed.empty(); ++i) {
      const std::string item = Text(plugin_->EnumProperty("CertificateEx", std::to_string(i).c_str()));
      if (item == "(null)") break;
      if (Fields(item).back() == ToBase64(ec)) detailed = item;
    }
    const std::vector<std::string> d = Fields(detailed);
    ASSERT_EQ(d.size(), 17u) << detailed;
    if (c.warns) {
      ASSERT_FALSE(d[13].empty());
      // The test certificates live for days, not years.
      EXPECT_GT(std::stoul(d[13]), 0u);
      // 3650 days of 86400 seconds are 315360000, which fits 32 bits. The field is thus the time
      // left in seconds and far below the configured period.
      EXPECT_LT(std::stoul(d[13]), 3650u * 86400u);
    } else {
      EXPECT_EQ(d[13], "") << detailed;
    }
    if (c.picture) {
      EXPECT_NE(d[15].find("card.png"), std::string::npos) << detailed;
    } else {
      EXPECT_EQ(d[15], "") << detailed;
    }
  }
  Write(MainPath(), main);
  ClearPathCaches();
  ReleaseCachedConfig();
}

// ---- enrolment ----------------------------------------------------------------
// ---- enrolment ----------------------------------------------------------------

class PluginEnrol : public PluginToken {
 protected:
  // The request of the last "CreateRequest" as a DER file.
  std::string RequestFile(const std::string& name) {
    return Save(name, FromBase64(Get("Request")));
  }
  // Reads the key list up to its first "(null)", or 16 keys at the most.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    for (u32 i = 0; i < 16; ++i) {
      const std::string key = Text(plugin_->EnumProperty("Key", std::to_string(i).c_str()));
      if (key == "(null)") break;
      keys.push_back(key);
    }
    return keys;
  }
  // Field 6 is the key size as text. The first match in list order is returned, and an empty
  // string if no key has that size.
  std::string KeyOf(const std::string& size) {
    for (const std::string& key : Keys()) {
      if (Fields(key)[6] == size) return key;
    }
    return {};
  }
};

// openssl checks the signature of each request and prints its content, so the plug-in's DER is
// read by another program. The key is named by size for RSA and by curve identifier for P-256 and
// P-384.
TEST_F(PluginEnrol, RequestsOfEveryKeyKindVerifyWithOpenssl) {
  // The name has 190 letters and "@corp.test" adds 10. DER lengths above 127 need the long form,
  // so 200 bytes exercise an encoding that a short name would not.
  const std::string upn = std::string(190, 'u') + "@corp.test";  // 200 bytes
  static constexpr struct {
    const char* property;
    const char* value;
    const char* shows;
  } kCases[] = {
      {"KeySize1", "2048", "Public-Key: (2048 bit)"},
      {"KeySize1", "3072", "Public-Key: (3072 bit)"},
      {"KeyCurve1", "1.2.840.10045.3.1.7", "Public-Key: (256 bit)"},
      {"KeyCurve1", "1.3.132.0.34", "Public-Key: (384 bit)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    // Without the reset, a "KeySize1" from an RSA round would still be set when the curve rounds
    // begin.
    Invoke("Reset");
    Set("Password", kPin);
    Set("Subject", "CN=Enrol user;x,O=Vemox");
    Set(c.property, c.value);
    // A semicolon separates the two alternative names: the long user principal name and a mail
    // address. In "Subject" above, the semicolon is part of the name.
    Set("SubjectAltName", upn + ";mail@corp.test");
    Set("Template", "SmartcardUser");
    Set("User", "alice");
    Set("Time", "true");
    ASSERT_EQ(Invoke("CreateRequest"), 0u);
    const std::string file = RequestFile(std::string("request-") + c.value + ".der");
    EXPECT_TRUE(cryptotest::OpensslOk({"req", "-inform", "DER", "-in", file, "-verify", "-noout"}));
    const std::string text = cryptotest::Openssl({"req", "-inform", "DER", "-in", file, "-text", "-noout"});
    EXPECT_NE(text.find(c.shows), std::string::npos) << text;
    EXPECT_NE(text.find(upn), std::string::npos) << text;
    EXPECT_NE(text.find("mail@corp.test"), std::string::npos) << text;
    EXPECT_NE(text.find("signingTime"), std::string::npos) << text;
    // The first identifier marks the certificate template name, from "Template"; the second marks
    // the client information, which "User" fills.
    EXPECT_NE(text.find("1.3.6.1.4.1.311.20.2"), std::string::npos) << text;
    EXPECT_NE(text.find("1.3.6.1.4.1.311.21.20"), std::string::npos) << text;
  }
}

// Naming the second key's size alone gives two entries, and the first takes the default of 2048
// bits. The password by itself is not a login for this method, as the refusal before "Login"
// shows.
TEST_F(PluginEnrol, AKeySizeOfTheSecondEntryMakesTwoKeysWithDerivedIds) {
  Set("Password", kPin);
  Set("KeySize2", "3072");
  EXPECT_EQ(plugin_->KeyEntries().size(), 2u);
  // Token keys need a login of the page's own.
  EXPECT_EQ(Invoke("GenerateKey"), static_cast<u32>(CKR_USER_NOT_LOGGED_IN));
  ASSERT_EQ(Invoke("Login"), 0u);
  ASSERT_EQ(Invoke("GenerateKey"), 0u);
  // Key 1 got the default size; both have an identifier (this token gives
  // its keys one of its own).
  for (const char* size : {"2048", "3072"}) {
    const std::string key = KeyOf(size);
    ASSERT_FALSE(key.empty()) << size;
    EXPECT_FALSE(Fields(key)[2].empty()) << key;
  }
  EXPECT_FALSE(Get("KeyData1").empty());
  // "MII" is how Base64 begins for a DER sequence with a two-byte length, so this is a cheap check
  // that the property holds a DER structure.
  EXPECT_EQ(Get("KeyData1").rfind("MII", 0), 0u) << Get("KeyData1");
}

// The failing call has a lasting effect: the key pair is made before the missing one-time password
// is noticed. A caller that tries again gets a further key, which is why the count is taken before
// the first attempt.
TEST_F(PluginEnrol, CmcRequestsCarryTheOneTimePassword) {
  Set("Password", kPin);
  Set("Subject", "CN=CMC user");
  Set("KeyCurve1", "1.2.840.10045.3.1.7");
  Set("RequestType", "CMC");
  const size_t before = Keys().size();
  // Without a one-time password the keys are made, the request is not.
  EXPECT_EQ(Invoke("CreateRequest"), 6u);
  EXPECT_EQ(Keys().size(), before + 1);
  Set("OneTimePassword", "otp-4711");
  ASSERT_EQ(Invoke("CreateRequest"), 0u);
  const std::string file = RequestFile("request.cmc");
  const std::string parsed = cryptotest::Openssl({"asn1parse", "-inform", "DER", "-in", file, "-i"});
  EXPECT_NE(parsed.find("pkcs7-signedData"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("6F74702D34373131"), std::string::npos) << parsed;  // "otp-4711"
}

// Follows a certificate through its life: request, issue by the test CA, writing to the token,
// deletion. The refusals in the middle hand in nothing, text that is no certificate and a
// certificate cut in half.
TEST_F(PluginEnrol, TheIssuedCertificateIsWrittenNextToItsKey) {
  Set("Password", kPin);
  Set("Subject", "CN=Issued user");
  EXPECT_EQ(Invoke("CreateRequest"), 6u);  // no key named
  Set("KeySize1", "2048");
  ASSERT_EQ(Invoke("CreateRequest"), 0u);
  const std::string request = Save("issued.csr", FromBase64(Get("Request")));
  const auto& pki = SignPki::Get();
  ASSERT_TRUE(cryptotest::OpensslOk({"x509", "-req", "-inform", "DER", "-in", request, "-CA", pki.Path("root.pem"),
                                     "-CAkey", pki.Path("root.key"), "-CAcreateserial", "-days", "10", "-outform",
                                     "DER", "-out", Path("issued.der")}));
  const Bytes issued = cryptotest::ReadFile(Path("issued.der"));
  // No value, a value that is no certificate and a broken one write nothing.
  EXPECT_EQ(Invoke("WriteCertificate"), 6u);
  Set("Certificate", "MIIBogus");
  EXPECT_NE(Invoke("WriteCertificate"), 0u);
  // Half of a valid file begins correctly but ends before the length its header promises, so a
  // parser that trusts the header would read past the end.
  Bytes cut(issued.begin(), issued.begin() + static_cast<long>(issued.size() / 2));
  Set("Certificate", ToBase64(cut));
  EXPECT_NE(Invoke("WriteCertificate"), 0u);
  Set("Certificate", ToBase64(issued));
  ASSERT_EQ(Invoke("WriteCertificate"), 0u);
  // The certificate sits on the token under its key's identifier.
  const std::string key = KeyOf("2048");
  const Bytes id = FromHex(Fields(key)[2]);
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  // Certificate and key belong together through an equal CKA_ID, so the search uses the identifier
  // taken from the key's list item. Exactly one match is expected, which also rules out a second
  // copy from the refused attempts.
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                           {CKA_ID, const_cast<u8*>(id.data()), static_cast<CK_ULONG>(id.size())}};
  CK_SESSION_HANDLE session = 0;
  ASSERT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG count = 0;
  ASSERT_EQ(f_->C_FindObjectsInit(session, search, 2), CKR_OK);
  f_->C_FindObjects(session, found, 4, &count);
  f_->C_FindObjectsFinal(session);
  EXPECT_EQ(count, 1u) << key;
  if (count == 1) EXPECT_FALSE(cryptotest::ReadAttribute(f_, session, found[0], CKA_VALUE).empty());
  f_->C_CloseSession(session);
  // Deleting the key pair by its entry leaves no key of that size behind.
  ASSERT_EQ(Invoke("DeleteCertificate"), 0u);
  Set("KeyId1", Fields(key)[2]);
  // The second entry fails although the first key can be deleted. The answer is then not 0, yet
  // the deletion of the first one stands, as the next check shows.
  Set("KeyId2", "0102030405060708");  // no such key: the first failure is the answer
  EXPECT_NE(Invoke("DeleteKey"), 0u);
  EXPECT_TRUE(KeyOf("2048").empty() || Fields(KeyOf("2048"))[2] != Fields(key)[2]);
}

// A round that must not import also compares the number of keys before and after, so a refusal may
// not leave a private key behind without its certificate.
TEST_F(PluginEnrol, Pkcs12FilesImportUnlessTheirPassPhraseOrCipherIsWrong) {
  const auto& pki = SignPki::Get();
  static constexpr struct {
    const char* name;
    const char* options;  // extra export options
    const char* passPhrase;
    bool imports;
  } kCases[] = {
      {"today.p12", "", "secret", true},
      {"legacy.p12", "-legacy", "secret", true},
      {"wrong.p12", "", "other", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"pkcs12", "-export", "-in", pki.Path("rsa.pem"), "-inkey", pki.Path("rsa.key"),
                                     "-out", Path(c.name), "-passout", "pass:secret"};
    // "-legacy" makes openssl use the older PKCS#12 ciphers. An openssl that cannot do so ends the
    // whole test as skipped, with the rounds before it already checked.
    if (*c.options) args.push_back(c.options);
    if (!cryptotest::OpensslOk(args)) GTEST_SKIP() << "openssl cannot export " << c.name;
    const size_t before = Keys().size();
    Invoke("Reset");
    Set("Password", kPin);
    Set("ImportPassword", c.passPhrase);
    Set("Certificate", ToBase64(cryptotest::ReadFile(Path(c.name))));
    const u32 result = Invoke("WriteCertificate");
    EXPECT_EQ(result == 0, c.imports) << result;
    if (!c.imports) EXPECT_EQ(Keys().size(), before);
  }
}

// Enrolment on a token that gives new keys no identifier of its own:
// SoftHSM2 as the module's external library. The key pair gets the first 8
// bytes of the SHA-1 of its modulus, and the issued certificate written
// back sits under that identifier next to the key, as pkcs11-tool lists
// the objects with SoftHSM2 itself as the module. (SoftHSM2 answers the EC
// key template with CKR_ATTRIBUTE_READ_ONLY, so its EC keys are not made
// here.)
class PluginSoftHsmEnrol : public ConfigTestRoot {
 protected:
  static constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
  static constexpr char kUserPin[] = "246810";

  // Sets up a SoftHSM2 store in the test folder and points both the tool and the library to it by
  // environment variable. The variable has to be set before either of them runs, because that is
  // where they learn the store's place.
  void SetUp() override {
    ConfigTestRoot::SetUp();
    if (access(kSoftHsm, R_OK) != 0 || access("/usr/bin/softhsm2-util", X_OK) != 0)
      GTEST_SKIP() << "SoftHSM2 is not installed";
    if (!SignPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
    const std::string tokens = Path("softhsm");
    ASSERT_EQ(mkdir(tokens.c_str(), 0700), 0);
    Write(Path("softhsm2.conf"),
          "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
    // Whether the variable was set is kept apart from its value, so TearDown can tell an empty
    // variable from a missing one and restore either.
    const char* saved = std::getenv("SOFTHSM2_CONF");
    hadConf_ = saved != nullptr;
    if (saved) savedConf_ = saved;
    setenv("SOFTHSM2_CONF", Path("softhsm2.conf").c_str(), 1);
    ASSERT_TRUE(ProgramSucceeds({"/usr/bin/softhsm2-util", "--init-token", "--free", "--label", "enrol-hsm",
                                 "--so-pin", "13572468", "--pin", kUserPin}));
    char self[4096] = "";
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) self[n] = '\0';
    Write(MainPath(), std::string("[PKCS11]\nComponentEnable=1\n[Service PKCS11]\nLibrary=") + kSoftHsm +
                          "\n[Plugin AllowApp]\n1=" + self + ",full\n");
    ClearPathCaches();
    ReleaseCachedConfig();
    // Unloading forces the wrapper to read the new configuration and load the external library.
    // IsBuiltIn is checked right after, because the test would prove nothing on the built-in
    // module.
    WrapperPkcs11Get().Unload();
    ASSERT_EQ(WrapperPkcs11Get().C_Initialize(nullptr), CKR_OK);
    started_ = true;
    ASSERT_FALSE(WrapperPkcs11Get().IsBuiltIn());
    const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
    ASSERT_NE(f, nullptr);
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    ASSERT_EQ(f->C_GetSlotList(true, slots, &count), CKR_OK);
    // SoftHSM2 also shows a slot with a token that is not initialized yet, so the flag decides
    // which slot is taken. A slot_ of 0 means "none found", both for the loop's end and for the
    // check after it.
    for (CK_ULONG i = 0; i < count && !slot_; ++i) {
      CK_TOKEN_INFO info{};
      if (f->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED))
        slot_ = slots[i];
    }
    ASSERT_NE(slot_, 0u);
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    plugin_ = std::make_unique<CPlugin>();
    plugin_->Initialize();
    // Set explicitly, because more than one slot can report a token here.
    Set("ActiveSlot", std::to_string(slot_));
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    plugin_.reset();
    if (started_) {
      WrapperPkcs11Get().C_Finalize(nullptr);
      WrapperPkcs11Get().Unload();
    }
    // The variable is put back after the library was finalized and unloaded, so the library sees
    // the test's store to its end.
    if (hadConf_) setenv("SOFTHSM2_CONF", savedConf_.c_str(), 1);
    if (!hadConf_) unsetenv("SOFTHSM2_CONF");
    ConfigTestRoot::TearDown();
  }
  void Set(const char* name, const std::string& value) { plugin_->SetProperty(name, value.c_str()); }
  std::string Get(const char* name) { return Text(plugin_->GetProperty(name)); }
  u32 Invoke(const char* method) { return plugin_->Invoke(method); }

  CK_SLOT_ID slot_ = 0;
  bool started_ = false;
  bool hadConf_ = false;
  std::string savedConf_;
  std::unique_ptr<CPlugin> plugin_;
};

// Recomputes the expected identifier outside the plug-in: the modulus as openssl prints it from
// the request, its SHA-1, and of that the first 8 bytes. pkcs11-tool then has to show the
// identifier on three objects.
TEST_F(PluginSoftHsmEnrol, AKeyWithoutIdentifierGetsTheModulusDigestAndItsCertificateJoinsIt) {
  Set("Password", kUserPin);
  ASSERT_EQ(Invoke("Login"), 0u);
  Set("Subject", "CN=Hsm user");
  Set("KeySize1", "2048");
  ASSERT_EQ(Invoke("CreateRequest"), 0u) << TraceLines::Dump();
  const std::string request = Path("hsm.csr");
  cryptotest::WriteFile(request, FromBase64(Get("Request")));
  ASSERT_TRUE(cryptotest::OpensslOk({"req", "-inform", "DER", "-in", request, "-verify", "-noout"}));
  // openssl's modulus of the request's key, and its SHA-1.
  std::string modulus = cryptotest::Openssl({"req", "-inform", "DER", "-in", request, "-noout", "-modulus"});
  ASSERT_EQ(modulus.rfind("Modulus=", 0), 0u) << modulus;
  // Cuts off "Modulus=" (8 characters) and the line end. The length is the last good position
  // minus 8 plus 1: for "Modulus=AB" and a line end that position is 9, and 9 - 7 gives the 2
  // digits.
  modulus = modulus.substr(8, modulus.find_last_not_of("\r\n") - 7);
  Bytes raw;
  for (size_t i = 0; i + 1 < modulus.size(); i += 2)
    raw.push_back(static_cast<u8>(std::stoul(modulus.substr(i, 2), nullptr, 16)));
  cryptotest::WriteFile(Path("modulus.bin"), raw);
  const std::string digest = cryptotest::Openssl({"dgst", "-sha1", "-r", Path("modulus.bin")});
  ASSERT_GE(digest.size(), 16u) << digest;
  // 16 digits are the first 8 bytes of the digest. They are brought to lower case, as are the
  // tool's values below.
  const std::string expected = Lower(digest.substr(0, 16));

  const auto& pki = SignPki::Get();
  ASSERT_TRUE(cryptotest::OpensslOk({"x509", "-req", "-inform", "DER", "-in", request, "-CA",
                                     pki.Path("root.pem"), "-CAkey", pki.Path("root.key"), "-CAcreateserial",
                                     "-days", "10", "-outform", "DER", "-out", Path("hsm.der")}));
  Set("Certificate", ToBase64(cryptotest::ReadFile(Path("hsm.der"))));
  ASSERT_EQ(Invoke("WriteCertificate"), 0u) << TraceLines::Dump();
  // SoftHSM2's own view: the public key, the private key and the
  // certificate under the derived identifier.
  const std::string objects = RunProgram({"/usr/bin/pkcs11-tool", "--module", kSoftHsm, "--slot",
                                          std::to_string(slot_), "--login", "--pin", kUserPin, "-O"});
  size_t shared = 0;
  // Walks over each "ID:" in the listing, takes the rest of the line and drops leading blanks.
  // Adding 3 moves past the match, without which the same one would be found again without end.
  for (size_t at = 0; (at = objects.find("ID:", at)) != std::string::npos; at += 3) {
    std::string value = objects.substr(at + 3, objects.find('\n', at) - at - 3);
    value.erase(0, value.find_first_not_of(' '));
    shared += Lower(value) == expected;
  }
  EXPECT_EQ(shared, 3u) << expected << "\n" << objects;
  EXPECT_NE(objects.find("Hsm user"), std::string::npos) << objects;
}

// Enrolment through a CryptoAPI provider: a copy of the library registered
// as the provider, reached through the advapi32 router as any application
// reaches it, which makes its containers on the soft token.
class PluginCspEnrol : public PluginEnrol {
 protected:
  static constexpr char kProvider[] = "Vemox Enrol CSP";
  void SetUp() override {
    PluginEnrol::SetUp();
    // A skip or a failure in the inherited SetUp does not stop this one by itself. Without the
    // check the harness would be installed for a test that is not going to run.
    if (HasFatalFailure() || IsSkipped()) return;
    CspTestInstallHarness(Path("csp"), kProvider);
    Write(MainPath(),
          Read(MainPath()) + "[SmartCard]\nComponentEnable=0\n[CSP]\nProviderName=" + kProvider + "\n");
    ClearPathCaches();
    ReleaseCachedConfig();
  }
  // The container that the last request made.
  std::string Container() {
    const std::string all = TraceLines::Dump(), line = "PlgRegUtil - Container '";
    const size_t at = all.rfind(line);
    if (at == std::string::npos) return {};
    const size_t begin = at + line.size();
    return all.substr(begin, all.find('\'', begin) - begin);
  }
  // The certificate of the container's key, as the provider answers it
  // (under the key spec it gives the key).
  Bytes ContainerCertificate(const std::string& container) {
    CLoadAdvapi32& advapi = LoadAdvapi32();
    WinCryptProv context = 0;
    Bytes der;
    if (!advapi.CryptAcquireContextW(&context, container.c_str(), kProvider, 1, kWinCryptSilent)) return der;
    // 1 is the key exchange key and 2 the signature key of a container. The second is asked for a
    // certificate only while the first gave none.
    for (u32 keySpec : {1u, 2u}) {
      WinCryptKey key = 0;
      u32 length = 0;
      if (der.empty() && advapi.CryptGetUserKey(context, keySpec, &key) &&
          advapi.CryptGetKeyParam(key, kWinKpCertificate, nullptr, &length, 0) && length) {
        der.resize(length);
        // A failed read sets the length to 0, so the resize below empties the buffer and the
        // caller does not get zero bytes as a certificate.
        if (!advapi.CryptGetKeyParam(key, kWinKpCertificate, der.data(), &length, 0)) length = 0;
        der.resize(length);
      }
      if (key) advapi.CryptDestroyKey(key);
    }
    advapi.CryptReleaseContext(context, 0);
    return der;
  }
};

// Each round makes a key in a new container, has the request signed by the provider and returns
// the issued certificate to it. The provider is asked for the certificate before and after the
// write: empty first, then equal to the issued bytes.
TEST_F(PluginCspEnrol, RequestsAreSignedInTheProvidersContainerAndTakeTheCertificate) {
  static constexpr struct {
    const char* usage;  // "-": none named
    const char* algorithm;
    const char* shows;
  } kCases[] = {
      {"-", "1.2.840.113549.1.1.11", "sha256WithRSAEncryption"},
      {"64", "1.2.840.113549.1.1.12", "sha384WithRSAEncryption"},
  };
  const auto& pki = SignPki::Get();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.algorithm);
    Invoke("Reset");
    // Container() reads the trace, so the lines of the round before have to go first.
    TraceLines::Clear();
    Set("CSP", kProvider);
    Set("Password", kPin);
    Set("Subject", "CN=Csp user,O=Vemox");
    Set("KeySize1", "2048");
    if (std::strcmp(c.usage, "-") != 0) Set("KeyUsage1", c.usage);
    Set("Algorithm", c.algorithm);
    Set("Template", "SmartcardUser");
    ASSERT_EQ(Invoke("CreateRequest"), 0u) << TraceLines::Dump();
    const std::string container = Container();
    ASSERT_FALSE(container.empty()) << TraceLines::Dump();
    const std::string request = RequestFile("csp.csr");
    EXPECT_TRUE(cryptotest::OpensslOk({"req", "-inform", "DER", "-in", request, "-verify", "-noout"}));
    const std::string text =
        cryptotest::Openssl({"req", "-inform", "DER", "-in", request, "-text", "-noout"});
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find(c.shows), std::string::npos) << text;
    EXPECT_NE(text.find("Csp user"), std::string::npos) << text;
    EXPECT_EQ(Get("KeyData1").rfind("MII", 0), 0u);
    ASSERT_TRUE(
        cryptotest::OpensslOk({"x509", "-req", "-inform", "DER", "-in", request, "-copy_extensions", "copy",
                               "-CA", pki.Path("root.pem"), "-CAkey", pki.Path("root.key"), "-CAcreateserial",
                               "-days", "10", "-outform", "DER", "-out", Path("csp.der")}));
    const Bytes issued = cryptotest::ReadFile(Path("csp.der"));
    EXPECT_TRUE(ContainerCertificate(container).empty());
    Set("Certificate", ToBase64(issued));
    ASSERT_EQ(Invoke("WriteCertificate"), 0u) << TraceLines::Dump();
    EXPECT_EQ(ContainerCertificate(container), issued);
  }
}

// The refusals must come before a key pair is made, because a pair left behind would fill the
// provider with containers that no request uses. The empty Container() result is the proof.
TEST_F(PluginCspEnrol, HostileProvidersAndCertificatesWriteNothing) {
  Set("Password", kPin);
  Set("Subject", "CN=Csp user");
  Set("KeySize1", "2048");
  Set("Algorithm", "1.2.840.113549.1.1.11");
  // No such provider, no key entry, an algorithm no provider signs with.
  Set("CSP", "No Such Provider");
  EXPECT_EQ(Invoke("CreateRequest"), 6u);
  EXPECT_TRUE(Container().empty());
  Set("CSP", kProvider);
  // ECDSA with SHA-256, RSA-PSS, and no algorithm at all.
  for (const char* algorithm : {"1.2.840.10045.4.3.2", "1.2.840.113549.1.1.10", ""}) {
    Set("Algorithm", algorithm);
    EXPECT_EQ(Invoke("CreateRequest"), 6u) << algorithm;
  }
  // None of them left a key pair behind.
  EXPECT_TRUE(Container().empty());
  EXPECT_NE(Get("Request").rfind("MII", 0), 0u);
  Invoke("Reset");
  Set("CSP", kProvider);
  // After the reset there is no key entry any more, so naming the provider alone is not enough.
  EXPECT_EQ(Invoke("CreateRequest"), 6u);
  // A certificate whose key lives in no container of the provider.
  const Bytes root = OpensslBytes({"x509", "-in", SignPki::Get().Path("root.pem"), "-outform", "DER"});
  ASSERT_FALSE(root.empty());
  Set("Certificate", ToBase64(root));
  EXPECT_EQ(Invoke("WriteCertificate"), 6u);
}

// ---- desktop ------------------------------------------------------------------

TEST_F(PluginToken, DesktopMethodsAnswerThroughTheStandIns) {
  // The message box: nothing without a text; the stand-in's answer otherwise.
  EXPECT_EQ(Invoke("ShowMessage"), 2u);
  PlatformMessageBoxAnswer(6);
  Set("Type", "Question");
  Set("Text", "Go on?");
  EXPECT_EQ(Invoke("ShowMessage"), 6u);
  ASSERT_FALSE(PlatformMessageBoxes().empty());
  EXPECT_EQ(PlatformMessageBoxes().back().type & 0xF0, 32u);
  EXPECT_EQ(Invoke("ShowMessage"), 2u);  // the text was used up
  PlatformMessageBoxAnswer(1);

  // The selected certificate goes to a ".cer" file as Base64, and nowhere else.
  const Bytes ec = cryptotest::ReadFile(SignPki::Get().Path("ec.der"));
  Set("Certificate", Thumbprint(ec));
  static constexpr struct {
    const char* file;
    // The ending is accepted in upper case as well. For the refused ".txt" the file is expected to
    // read as empty, so nothing may have been written before the refusal.
    u32 code;
  } kExports[] = {{"exported.CER", 0}, {"exported.txt", 6}};
  for (const auto& c : kExports) {
    Set("FileName", Path(c.file));
    EXPECT_EQ(Invoke("Export"), c.code) << c.file;
    const Bytes written = cryptotest::ReadFile(Path(c.file));
    EXPECT_EQ(std::string(written.begin(), written.end()), c.code ? "" : ToBase64(ec)) << c.file;
  }
}

// Names have the form "Config:section:entry". "ConfigLocal" writes the user's own value,
// "ConfigGlobal" reads the installation's, and plain "Config" finds either. Writing an empty value
// through "Config" removes the local one.
TEST_F(PluginToken, ConfigurationValuesAreReadAndWrittenByName) {
  Set("ConfigLocal:Plugin Test:Colour", "blue");
  EXPECT_EQ(Get("Config:Plugin Test:Colour"), "blue");
  EXPECT_EQ(Get("ConfigLocal:Plugin Test:Colour"), "blue");
  EXPECT_EQ(Get("ConfigGlobal:Plugin Test:Colour"), "(null)");
  EXPECT_EQ(Get("ConfigGlobal:Install:ContactMail"), "help desk@example.org");
  EXPECT_EQ(Get("Config:Install:ContactMail"), "help desk@example.org");
  // A URL-coded section names the same one.
  EXPECT_EQ(Get("Config:Plugin%20Test:Colour"), "blue");
  Set("Config:Plugin Test:Colour", "");
  EXPECT_EQ(Get("Config:Plugin Test:Colour"), "(null)");
  // Global values are not written from a page.
  Set("ConfigGlobal:Install:ContactMail", "other");
  EXPECT_EQ(Get("Config:Install:ContactMail"), "help desk@example.org");
}

// The folder itself has to remain, since later writes go there; just its content goes. "KeySize1"
// is set beforehand so that the cleared key entry shows the reset of the object.
TEST_F(PluginToken, ResetUserDataEmptiesTheUserDataFolder) {
  char folder[4096] = "";
  ASSERT_TRUE(OsGetUserDataDirectory(false, folder, sizeof folder - 1, true));
  const std::string file = std::string(folder) + "/leftover.bin";
  cryptotest::WriteFile(file, Bytes{1, 2, 3});
  Set("KeySize1", "2048");
  EXPECT_EQ(Invoke("ResetUserData"), 0u);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // The object was reset: the key entry is gone.
  EXPECT_TRUE(plugin_->KeyEntries().empty());
}

// ---- file dialogs, viewer, actions, trace, cache and location data -------------

namespace {

// Widens char by char, which is correct for ASCII text and not a UTF-8 conversion.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string FileText(const std::string& path) {
  const Bytes bytes = cryptotest::ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// Adds helpers for tests that change the configuration after the plug-in object exists or that
// wait for another program.
class PluginDesktop : public PluginToken {
 protected:
  // More configuration for this test only.
  void AddConfig(const std::string& text) {
    // Appends to the end of the file, which suits sections that are not there yet. For a section
    // that the main configuration already has, WithLines puts the lines inside it.
    Write(MainPath(), FileText(MainPath()) + text);
    ReleaseCachedConfig();
  }
  // Lines at the top of a section that the main configuration has already.
  static std::string WithLines(const std::string& config, const std::string& section, const std::string& lines) {
    std::string out = config;
    const std::string header = "[" + section + "]\n";
    const size_t at = out.find(header);
    if (at == std::string::npos) return out + header + lines;
    return out.insert(at + header.size(), lines);
  }
  // Waits for a file that another process makes (10 s).
  bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) OsSleep(50);
    return std::filesystem::exists(path);
  }
};

}  // namespace

TEST_F(PluginDesktop, FileDialogsChooseTheFileOfEveryFace) {
  Save("input.txt", Bytes{'i', 'n', 'p', 'u', 't'});
  std::filesystem::create_directories(Path("chosen-folder"));
  static constexpr struct {
    const char* method;
    bool browseInfo;
    const char* chosen;  // in the test folder; null: the user cancels
    u32 code;
    bool shown;
  } kCases[] = {
      {"OpenFile", false, "input.txt", 6, false},  // nothing to show without "BrowseInfo"
      {"OpenFile", true, "input.txt", 0, true},    {"OpenFile", true, nullptr, 6, true},
      {"SaveFile", true, "saved.bin", 0, true},    {"SaveFile", true, nullptr, 6, true},
      {"BrowseFolder", true, "chosen-folder", 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.chosen ? c.chosen : "(cancel)"));
    Invoke("Reset");
    // The second field lists the file types, the third is the default extension and the fourth the
    // title. "All files" names no pattern of its own and gets "*.*".
    if (c.browseInfo) Set("BrowseInfo", "x;Text files (*.txt),All files;txt;Choose a file");
    Set("Data", ToBase64(Bytes{'s', 'a', 'v', 'e', 'd'}));
    Set("Command", "an older path");
    const size_t before = PlatformDialogsShown().size();
    // An empty choice stands for a user who cancels.
    PlatformDialogChoose(c.chosen ? Wide(Path(c.chosen)) : u"");
    EXPECT_EQ(Invoke(c.method), c.code);
    const std::vector<PlatformDialogRecord> shown = PlatformDialogsShown();
    ASSERT_EQ(shown.size(), before + (c.shown ? 1 : 0));
    // The path is forgotten first and then holds the choice alone.
    EXPECT_EQ(Get("Path"), c.code == 0 ? Path(c.chosen) : "(null)");
    if (!c.shown) continue;
    const PlatformDialogRecord& dialog = shown.back();
    EXPECT_EQ(dialog.save, std::string(c.method) == "SaveFile");
    if (std::string(c.method) != "BrowseFolder") {
      EXPECT_EQ(dialog.title, u"Choose a file");
      EXPECT_EQ(dialog.extension, u"txt");
      ASSERT_EQ(dialog.types.size(), 2u);
      EXPECT_EQ(dialog.types[1].second, u"*.*");
    }
    if (c.code != 0) continue;
    if (std::string(c.method) == "OpenFile") {
      // "OpenFile" loads the chosen file as the object's input, while "SaveFile" writes the
      // decoded "Data" into it.
      EXPECT_EQ(plugin_->InputData(), "input");
      EXPECT_EQ(Get("FileName"), Path(c.chosen));
    } else if (std::string(c.method) == "SaveFile") {
      EXPECT_EQ(FileText(Path(c.chosen)), "saved");
    } else {
      EXPECT_EQ(Get("FileName"), "(null)");  // a folder is no file name
    }
  }
}

// "View" answers 0 in every case, so the code says nothing. The configured viewer is a copy
// command, and the copy it leaves is what shows whether something was viewed and which bytes it
// got.
TEST_F(PluginDesktop, ViewShowsOnlyKindsWithAConfiguredViewer) {
  const std::string viewed = Path("viewed.txt");
  // ".exe" is in the list of viewable kinds on purpose of the case below, but has no open command;
  // just ".txt" has one.
  AddConfig("[View]\nFileExtension=.txt;.exe\n[View Open]\n1=.txt /bin/cp {path} " + viewed + "\n");
  Save("doc.txt", Bytes{'d', 'o', 'c'});
  Save("tool.exe", Bytes{'M', 'Z'});
  static constexpr struct {
    const char* fileName;  // null: none
    const char* fileType;  // null: none
    const char* shows;     // null: nothing is viewed
  } kCases[] = {
      {"doc.txt", nullptr, "doc"},
      {"tool.exe", nullptr, nullptr},  // a kind without a viewer never goes to the shell
      {nullptr, "txt", "page"},        // the page's data in a fresh file of that kind
      {nullptr, "../txt", nullptr},    // a type is no path
      {nullptr, "exe", nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.fileName ? c.fileName : "-") + " " + (c.fileType ? c.fileType : "-"));
    // Removed before each round, or the copy from an earlier round would pass for this one's.
    std::filesystem::remove(viewed);
    Invoke("Reset");
    if (c.fileName) Set("FileName", Path(c.fileName));
    if (c.fileType) Set("FileType", c.fileType);
    Set("Data", ToBase64(Bytes{'p', 'a', 'g', 'e'}));
    EXPECT_EQ(Invoke("View"), 0u);
    EXPECT_EQ(std::filesystem::exists(viewed) ? FileText(viewed) : "(none)", c.shows ? c.shows : "(none)");
  }
}

// A missing or unknown name is not an error and also answers 0. The marker file is what proves
// that the named action ran; it is waited for because the program may still be starting when the
// call returns.
TEST_F(PluginDesktop, ActionsRunByTheirNames) {
  const std::string marker = Path("action-ran");
  AddConfig("[Action]\n1=mark application /usr/bin/touch " + marker + "\n");
  EXPECT_EQ(Invoke("Action"), 0u);  // no names: nothing runs
  Set("Name", "no-such-action");
  EXPECT_EQ(Invoke("Action"), 0u);
  Set("Name", "mark");
  EXPECT_EQ(Invoke("Action"), 0u);
  EXPECT_TRUE(WaitForFile(marker));
}

// Enabling writes a path into the user's "Trace" section, and disabling removes the value again.
// The trace state that the plug-in reports has to follow both.
TEST_F(PluginDesktop, TraceSwitchesReachTheTraceSetting) {
  ASSERT_EQ(Invoke("EnableTrace"), 0u);
  const std::string path = Get("ConfigLocal:Trace:Path");
  EXPECT_NE(path, "(null)");
  EXPECT_EQ(path.rfind("server ", 0), std::string::npos) << path;
  EXPECT_EQ(Get("TraceEnabled"), "true");
  EXPECT_EQ(Invoke("ClearTrace"), 0u);
  ASSERT_EQ(Invoke("DisableTrace"), 0u);
  EXPECT_EQ(Get("ConfigLocal:Trace:Path"), "(null)");
  EXPECT_EQ(Get("TraceEnabled"), "false");
}

// Checks the cache entry a second time below the plug-in: it is stored as "cache_", the product's
// id or "default", and the entry's name, so two products do not share entries.
TEST_F(PluginDesktop, CacheEntriesAndTheProtectedPassword) {
  Set("Cache|colour", "ZGVlcCBibHVl");
  EXPECT_EQ(Get("Cache|colour"), "ZGVlcCBibHVl");
  const ProcessContext* context = ContextGet();
  const std::string stored = std::string("cache_") + (context->productId[0] ? context->productId : "default") + "_colour";
  char* entry = HelperCacheGet(stored.c_str());
  EXPECT_EQ(Text(entry), "ZGVlcCBibHVl");
  std::free(entry);
  EXPECT_EQ(Get("Cache|other"), "(null)");

  // The password comes back protected for this user, under the key bytes'
  // hexadecimal as the name when there are key bytes.
  Set("Password", "Secret-4711");
  static constexpr struct {
    const char* key;  // null: none
    const char* name;
  } kCases[] = {{nullptr, nullptr}, {"0A1b", "0A1B"}};
  // The same name has to be given to turn the text back. "0A1b" as key gives the name "0A1B", so
  // the digits are brought to upper case; without a key there is no name.
  for (const auto& c : kCases) {
    if (c.key) Set("Key", c.key);
    const std::string value = Get("Protected|Password");
    ASSERT_NE(value, "(null)");
    EXPECT_EQ(value.find("Secret"), std::string::npos);
    char text[1024] = "";
    std::memcpy(text, value.c_str(), value.size() + 1);
    // Works in place: the protected text goes in and the clear password is left in the same
    // buffer, which is therefore larger than the value.
    ASSERT_TRUE(ProtectText(false, c.name, text, sizeof text, true)) << value;
    EXPECT_STREQ(text, "Secret-4711");
  }
  EXPECT_EQ(Get("protected|password").empty(), false);
  EXPECT_EQ(Get("Protected|NewPassword"), "(null)");
}

// "Location" names a configuration section and entry, whose path contains "{name}". With the user
// "alice" the file is store/alice.dat. The user's name comes from the page, so it must not be able
// to steer the path elsewhere.
TEST_F(PluginDesktop, LocationDataStaysInItsConfiguredFolder) {
  std::filesystem::create_directories(Path("store"));
  AddConfig("[Enrol Store]\nPath=file://" + Path("store") + "/{name}.dat\n");
  const std::string alice = Path("store/alice.dat");
  Set("Location", "Enrol Store;Path");
  Set("User", "alice");
  static constexpr struct {
    const char* data;
    const char* file;      // what the file holds afterwards (hex)
    const char* response;  // "GetLocationData"'s answer
  } kCases[] = {
      {"aGVsbG8=", "68656C6C6F", "hello"},
      {"0x00FF10", "00FF10", "AP8Q"},  // a zero byte: Base64
      {"0x680069002100", "680069002100", "hi!"},  // UTF-16 becomes UTF-8
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data);
    Set("TokenData", c.data);
    ASSERT_EQ(Invoke("SetLocationData"), 0u);
    const Bytes written = cryptotest::ReadFile(alice);
    EXPECT_EQ(written, FromHex(c.file));
    ASSERT_EQ(Invoke("GetLocationData"), 0u);
    EXPECT_EQ(Get("Response"), c.response);
  }
  // "-" writes nothing but still deletes the old file; "Remove" deletes it
  // after reading.
  Set("TokenData", "-");
  EXPECT_EQ(Invoke("SetLocationData"), 0u);
  EXPECT_FALSE(std::filesystem::exists(alice));
  EXPECT_EQ(Invoke("GetLocationData"), 6u);
  Set("TokenData", "aGVsbG8=");
  ASSERT_EQ(Invoke("SetLocationData"), 0u);
  Set("Remove", "true");
  ASSERT_EQ(Invoke("GetLocationData"), 0u);
  EXPECT_FALSE(std::filesystem::exists(alice));

  // Names that would leave the folder, or name no location, write nothing.
  static constexpr struct {
    const char* location;
    // "../escaped" would end up beside the store folder and "a/b" below it; "a\\b" is one
    // backslash and is refused too. The last three have an entry that is not configured, no entry
    // name and no section name.
    const char* user;
  } kRefused[] = {{"Enrol Store;Path", "../escaped"}, {"Enrol Store;Path", "a/b"},
                  {"Enrol Store;Path", "a\\b"},       {"Enrol Store;Missing", "alice"},
                  {"Enrol Store", "alice"},           {";Path", "alice"}};
  for (const auto& c : kRefused) {
    SCOPED_TRACE(std::string(c.location) + " " + c.user);
    Set("Location", c.location);
    Set("User", c.user);
    EXPECT_EQ(Invoke("SetLocationData"), 6u);
    EXPECT_EQ(Invoke("GetLocationData"), 6u);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("escaped.dat")));
  // The store was empty after the "Remove" above, so any file in it now would come from a request
  // that should have been refused.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("store")), {}), 0);
}

// Covers two lists: files of the installation, picked by the program's key at the start of their
// names, and data objects on the token, picked by the attribute template.
TEST_F(PluginDesktop, ComponentAndObjectLists) {
  // The installation's programs and libraries that carry the file-name key.
  const std::string key = ContextGetKey();
  const std::string folder = Path("install");
  std::filesystem::create_directories(folder);
  // Three of the five names are to be listed. The ".cfg" file has the right beginning but is
  // neither program nor library, and "other.so" is a library without the key.
  for (const std::string& name : {key + "app", key + ".so", key, key + ".cfg", std::string("other.so")})
    Save("install/" + name, Bytes{0});
  ASSERT_TRUE(OsSetInstallDirectory((folder + "/").c_str()));
  std::vector<std::string> components;
  for (u32 i = 0; i < 8; ++i) {
    const std::string item = Text(plugin_->EnumProperty("Component", std::to_string(i).c_str()));
    if (item == "(null)") break;
    EXPECT_EQ(Fields(item).size(), 3u) << item;
    components.push_back(HelperGetFileName(Fields(item)[0].c_str()));
  }
  std::sort(components.begin(), components.end());
  EXPECT_EQ(components, (std::vector<std::string>{key, key + ".so", key + "app"}));

  // The data objects that the template finds, with their values.
  Set("Password", kPin);
  ASSERT_EQ(Invoke("Login"), 0u);
  for (const char* label : {"plg-list-1", "plg-list-2"}) {
    Set("CKA_CLASS", "0x00000000");
    Set("CKA_TOKEN", "0x01");
    Set("CKA_LABEL", label);
    Set("CKA_VALUE", std::string("value of ") + label);
    ASSERT_EQ(Invoke("CreateObject"), 0u);
  }
  Invoke("Reset");  // a template of the class alone
  Set("CKA_CLASS", "0x00000000");
  Set("CKA_TOKEN", "0x01");
  std::vector<std::string> objects;
  for (u32 i = 0; i < 130; ++i) {
    const std::string item = Text(plugin_->EnumProperty("Object", std::to_string(i).c_str()));
    if (item == "(null)") break;
    // The template of the class alone also matches data objects that this test did not make, so
    // the items are filtered by their label and sorted before the comparison.
    if (item.rfind("plg-list-", 0) == 0) objects.push_back(item);
  }
  std::sort(objects.begin(), objects.end());
  // An item is the label and the value in Base64, joined by a semicolon.
  const auto item = [](const std::string& label) {
    const std::string value = "value of " + label;
    return label + ";" + ToBase64(Bytes(value.begin(), value.end()));
  };
  EXPECT_EQ(objects, (std::vector<std::string>{item("plg-list-1"), item("plg-list-2")}));
}

// The owner is found by walking up to a parent process, so both conditions are needed: the search
// is switched on, and the parent's program is trusted at "full". The first two cases leave out one
// of them each; the trace line appears in the third alone.
TEST_F(PluginDesktop, TheOwnerWindowIsTheNearestTrustedParentsWindow) {
  const u32 parent = OsGetParentProcessId(0);
  char parentPath[4096] = "";
  if (!parent || !OsGetProcessPath(parent, parentPath, sizeof parentPath))
    GTEST_SKIP() << "the parent process cannot be read";
  // Registers a main window for the real parent process, which the search can then find.
  PlatformWindowAdd(u"PluginOwnerTest", u"The host's window", parent, nullptr);
  static constexpr struct {
    bool find;        // "FindParentWindow"
    bool parentFull;  // the parent's program listed at "full"
    bool owner;
  } kCases[] = {{false, true, false}, {true, false, false}, {true, true, true}};
  const std::string main = FileText(MainPath());
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.find) + std::to_string(c.parentFull));
    // Built from the saved main text in each round, so the lines of earlier rounds do not pile up.
    std::string config = WithLines(main, "Plugin", std::string("FindParentWindow=") + (c.find ? "1" : "0") + "\n");
    // The entry number 9 keeps clear of entry 1, which the fixture uses for the test program
    // itself.
    if (c.parentFull) config = WithLines(config, "Plugin AllowApp", std::string("9=") + parentPath + ",full\n");
    Write(MainPath(), config);
    ReleaseCachedConfig();
    TraceLines::Clear();
    Set("Text", "Owned?");
    EXPECT_EQ(Invoke("ShowMessage"), 1u);
    const std::string line = std::string("Plg - Use main window from '") + parentPath + "' (" + std::to_string(parent) + ")";
    EXPECT_EQ(TraceLines::Count(line.c_str()), c.owner ? 1u : 0u) << TraceLines::Dump();
  }
}

// The counterpart of ResetUserDataEmptiesTheUserDataFolder: in protected mode the files stay and a
// trace line says so, yet the method answers 0 and the object is reset. The answer alone does not
// tell a caller whether data was removed.
TEST_F(PluginDesktop, ResetUserDataInProtectedModeLeavesTheFolder) {
  char folder[4096] = "";
  ASSERT_TRUE(OsGetUserDataDirectory(false, folder, sizeof folder - 1, true));
  const std::string file = std::string(folder) + "/kept.bin";
  cryptotest::WriteFile(file, Bytes{1, 2, 3});
  WriteProfile("ProtectedMode=1\n");
  // The mode is remembered per process, so the caches are reset after each change of the profile;
  // without it the new value would not be seen.
  HelperResetProcessCaches();
  // A host program trusted in protected mode too.
  Write(MainPath(), WithLines(FileText(MainPath()), "Plugin", "SiteAccessUntrusted=full\n"));
  ReleaseCachedConfig();
  // A new object is made after the settings changed, so its access level is worked out under
  // protected mode.
  plugin_ = std::make_unique<CPlugin>();
  plugin_->Initialize();
  Set("KeySize1", "2048");
  EXPECT_EQ(Get("ProtectedMode"), "true");
  EXPECT_EQ(Invoke("ResetUserData"), 0u);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(TraceLines::Count("Plugin - Unable to reset will running in protected mode"), 1u);
  // The object was reset all the same.
  EXPECT_TRUE(plugin_->KeyEntries().empty());
  // Switches the mode off again and drops the remembered value, so the tests that follow in this
  // process do not run in protected mode.
  WriteProfile("ProtectedMode=0\n");
  HelperResetProcessCaches();
}
