// A page signs through the NPAPI face: the browser's script sets the
// certificate, the PIN and the data and calls "Sign" on the scriptable
// object; the key is on a soft token, and openssl verifies what came back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "browser/NpapiTypes.h"
#include "browser/Plugin.h"
#include "browser/PluginTestPki.h"
#include "browser/npapi/NpBrowser.h"
#include "common/TraceLines.h"
#include "core/Encoding.h"
#include "core/PluginMessage.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "faces/WrapperPlugin.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11CryptoSupport.h"
#include "tokens/SoftTokenTestSupport.h"
#include "tokens/TokenList.h"

namespace {

using nptest::Browser;
using testbytes::Bytes;

// C_Login below passes the length 4 as a literal, so a PIN of another length needs that changed
// too.
constexpr char kPin[] = "2468";

// Prepares everything a signing page relies on before the plug-in starts: a configuration that
// gives this program and the page's site full access, a soft token with a PIN, and an RSA key
// imported through PKCS #11. The test then works only through the browser's tables, as a script
// would.
class NpPluginSign : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    if (HasFatalFailure()) return;
    // Skipping leaves SetUp with started_ still false. TearDown runs all the same and must not
    // finalize a library that was never initialized.
    if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "the openssl program is missing";
    if (!plugintest::SignPki::Get().ok) GTEST_SKIP() << "the openssl program failed";
    char self[4096] = "";
    // readlink adds no terminator, so one byte is kept back for it; if it fails, the path stays
    // empty.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) self[n] = '\0';
    Write(MainPath(), std::string("[PKCS11]\nSessionToken=0\n[TokenVSC]\nPinFailMode=0x00000A03\n[Plugin]\nLogFile=") +
                          Path("calls.log") + "\n[Plugin AllowApp]\n1=" + self +
                          ",full\n[Plugin AllowURL]\n1=https://sign.example,full\n");
    // Comes after the write, so that paths and settings read from here on reflect the new file.
    ClearPathCaches();
    ReleaseCachedConfig();
    ASSERT_NE(Ready("NpSign", 0x40, kPin), nullptr);
    WrapperPkcs11Get().Unload();
    ASSERT_EQ(WrapperPkcs11Get().C_Initialize(nullptr), CKR_OK);
    started_ = true;
    const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
    ASSERT_NE(f, nullptr);
    CK_SLOT_ID slot = 0;
    // Room for one slot. With more than one slot holding a token, C_GetSlotList returns
    // CKR_BUFFER_TOO_SMALL and the setup fails instead of picking one at random.
    CK_ULONG count = 1;
    ASSERT_EQ(f->C_GetSlotList(true, &slot, &count), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(f->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4), CKR_OK);
    ASSERT_EQ(plugintest::ImportLeaf(f, session, "rsa"), CKR_OK);
    // Drops the login used for the import, so that the script has to supply the PIN itself as
    // "Password".
    f->C_Logout(session);
    f->C_CloseSession(session);
    TokenListRefresh(0);
    PluginObjectRegister();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    PluginRegisterEntries(nullptr);
    WrapperPluginRegisterExternal(nullptr);
    if (started_) {
      WrapperPkcs11Get().C_Finalize(nullptr);
      WrapperPkcs11Get().Unload();
    }
    SoftTokenFixture::TearDown();
  }
  bool started_ = false;
};

TEST_F(NpPluginSign, AScriptSignsAndOpensslVerifies) {
  Browser browser;
  NPPluginFuncs plugin{};
  ASSERT_EQ(NP_GetEntryPoints(&plugin), kNpErrNone);
  ASSERT_EQ(NP_Initialize(browser.Funcs()), kNpErrNone);
  // The page is set before the instance exists, because the origin is taken when the instance is
  // created. The path and query are not part of the rule it matches.
  browser.SetPage("https://sign.example/contracts/view?id=17");
  NPP_t instance{};
  ASSERT_EQ(plugin.newp("application/x-vmq", &instance, 1, 0, nullptr, nullptr, nullptr), kNpErrNone);
  NPObject* object = nullptr;
  ASSERT_EQ(plugin.getvalue(&instance, 15, &object), kNpErrNone);
  // The texts are held by value until invoke returns, so the variants built from them may point
  // into them.
  const auto call = [&](const char* method, std::vector<std::string> texts, NPVariant* result) {
    std::vector<NPVariant> args;
    for (const std::string& text : texts) args.push_back(Browser::String(text));
    return object->_class->invoke(object, browser.Identifier(method), args.data(),
                                  static_cast<uint32_t>(args.size()), result);
  };
  NPVariant result{};
  const std::string certificate = plugintest::ToBase64(cryptotest::ReadFile(plugintest::SignPki::Get().Path("rsa.der")));
  ASSERT_TRUE(call("SetProperty", {"Certificate", certificate}, &result));
  ASSERT_TRUE(call("SetProperty", {"Password", kPin}, &result));
  const std::string data = "signed on a page";
  // "Sign" and "Invoke" naming it: the same signature form.
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "Sign" : "Invoke");
    ASSERT_TRUE(call("SetProperty", {"DataToBeSigned", data}, &result));
    ASSERT_TRUE(direct ? call("Sign", {}, &result) : call("Invoke", {"Sign"}, &result));
    ASSERT_EQ(result.type, NPVariantType_Int32);
    // The method answers only a code, 0 for success; the signature is fetched separately as a
    // property.
    ASSERT_EQ(result.value.intValue, 0) << TraceLines::Dump();
    ASSERT_TRUE(call("GetProperty", {"Signature"}, &result));
    // Copied into a string first, since the browser's variant is released on the next line.
    const std::string signature = Browser::Text(result);
    browser.Funcs()->releasevariantvalue(&result);
    u8* der = nullptr;
    const int length = Base64Decode(&der, signature.c_str(), static_cast<u32>(signature.size()));
    ASSERT_GT(length, 0);
    cryptotest::WriteFile(Path("page.p7s"), Bytes(der, der + length));
    std::free(der);
    // openssl prints the content it verified, so comparing it with data proves both that the
    // signature chains to the test root and that the signed text is the one the script set.
    EXPECT_EQ(cryptotest::Openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", Path("page.p7s"),
                                   "-CAfile", plugintest::SignPki::Get().Path("root.pem"), "-purpose", "any"}),
              data);
  }
  // Gives back the reference that getvalue handed out, before the instance goes.
  browser.Funcs()->releaseobject(object);
  EXPECT_EQ(plugin.destroy(&instance, nullptr), kNpErrNone);
  NP_Shutdown();
}

}  // namespace
