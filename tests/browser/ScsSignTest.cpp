// The local signing service on a soft token with a P-256 and an RSA-2048
// key: pages sign data and digests, raw and as CMS, by POST and by GET of
// /sign over real connections, answered through the simulated PIN dialog;
// openssl verifies every signature against the chain the reply brings.
// Refused requests never reach the token.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/dialogs/DlgFrontEnd.h"
#include "browser/Plugin.h"
#include "browser/ServiceSCS.h"
#include "browser/SignPki.h"
#include "common/HttpExchange.h"
#include "common/ServingProcess.h"
#include "common/TraceLines.h"
#include "core/Compress.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/Encoding.h"
#include "core/Trace.h"
#include "crypto/SoftDigest.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11CryptoSupport.h"
#include "tokens/SoftTokenTestSupport.h"
#include "tokens/TokenList.h"

namespace {

using testbytes::Bytes;
using testhttp::Member;

// The tests start a CServiceSCS on a loopback port and talk to it as a page would, over HTTP.
// SetUp fixes the order the rest relies on: port and settings first, then the token, the wrapper
// and the imported key, and the service last. Post and Get send a request to port_, and Verify
// takes the reply apart and hands signature and certificates to openssl as files. A test that
// changes settings calls WriteSettings and then Restart, because a running instance is not touched
// by the new file. Results come from the JSON members of the reply, and for refusals also from
// counted trace lines.
constexpr char kPin[] = "1357";
constexpr char kOrigin[] = "http://127.0.0.1:8000";

// A null result from the encoder becomes the empty string; free accepts null too, so both cases
// take the same path.
std::string ToBase64(const Bytes& bytes) {
  char* text = Base64Encode(bytes.data(), static_cast<u32>(bytes.size()));
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

// A count of zero or less gives an empty vector, which Verify then reports as a missing signature.
Bytes FromBase64(const std::string& text) {
  u8* out = nullptr;
  const int n = Base64Decode(&out, text.c_str(), static_cast<u32>(text.size()));
  Bytes bytes(out, out + (n > 0 ? n : 0));
  std::free(out);
  return bytes;
}

// Base64 may hold '+', '/' and '=', which have meanings of their own in a query. The 32 bytes of a
// digest, for example, encode to 44 characters ending in one '='.
std::string UrlEncoded(const std::string& text) {
  char* encoded = UrlEncodeDup(text.data(), static_cast<u32>(text.size()));
  std::string out = encoded ? encoded : "";
  std::free(encoded);
  return out;
}

// The signing PKI with the root in the PKCS#12 files, made once.
struct ScsPki {
  // The function-local static runs openssl at the first call and is then shared by the tests of
  // this process. A failed result is kept as well, so later tests skip instead of trying again.
  static const signpki::SignPki& Get() {
    static const signpki::SignPki pki = signpki::Make("Scs", true);
    return pki;
  }
};

class ScsSign : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    // An ASSERT in the base class returns from the base SetUp alone, so its failure has to be
    // asked for here.
    if (HasFatalFailure()) return;
    if (!ScsPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
    port_ = LoopbackFreePort();
    ASSERT_NE(port_, 0);
    char self[4096] = "";
    // readlink writes no terminator; the size less one leaves room for the one set below. If it
    // fails, the path stays empty.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) self[n] = '\0';
    self_ = self;
    // Needs port_ and self_, which both go into the file.
    WriteSettings("");
    ClearPathCaches();
    ReleaseCachedConfig();
    ASSERT_NE(Ready("ScsToken", 0x40, kPin), nullptr);
    PluginObjectRegister();
    WrapperPkcs11Get().Unload();
    ASSERT_EQ(WrapperPkcs11Get().C_Initialize(nullptr), CKR_OK);
    // Set after C_Initialize has succeeded, so that TearDown finalizes just what was initialized.
    started_ = true;
    Import("ec");
    // Lines from the token setup are dropped here, as the tests compare exact counts.
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    Restart();
  }
  // Writes the whole file anew. The extra lines land in [Service SCS] because that section stands
  // last, so the argument may hold several "Key=value" lines, each with its line end. Dropping the
  // cached paths and configuration makes the next GetConfig read the new text.
  void WriteSettings(const std::string& service) {
    Write(MainPath(), "[PKCS11]\nSessionToken=0\n[TokenVSC]\nPinFailMode=0x00000A03\n[Plugin]\nLogFile=" +
                          Path("calls.log") + "\n[Plugin AllowApp]\n1=" + self_ + ",full\n[Plugin AllowURL]\n1=" +
                          kOrigin + ",full\n[Service]\nActiveSystem=0\n[Service SCS]\nConnect=127.0.0.1|" +
                          std::to_string(port_) + "\n" + service);
    ClearPathCaches();
    ReleaseCachedConfig();
  }
  // A new instance with the settings as they are now.
  void Restart() {
    // The old instance must give up the port before the new one starts, since both are configured
    // for port_.
    if (service_) service_->Shutdown();
    service_.reset();
    CConfig* config = GetConfig();
    ASSERT_NE(config, nullptr);
    service_ = std::make_unique<CServiceSCS>(false);
    // The result is kept in a variable so that the configuration is released before the ASSERT,
    // which returns at once on failure.
    const bool running = service_->Start(config);
    ReleaseConfig(config);
    ASSERT_TRUE(running) << TraceLines::Dump();
  }
  // GoogleTest calls this after a skipped or failed SetUp too, hence the checks for what exists.
  // The service goes first, while the trace callback and the wrapper are still in place.
  void TearDown() override {
    if (service_) service_->Shutdown();
    service_.reset();
    TraceSetCallback(nullptr);
    if (started_) {
      WrapperPkcs11Get().C_Finalize(nullptr);
      WrapperPkcs11Get().Unload();
    }
    SoftTokenFixture::TearDown();
  }

  // The leaf's key and certificate on the token, its PIN for the dialog.
  void Import(const std::string& name) {
    const CK_FUNCTION_LIST* f = HelperPkcs11GetFunctions();
    ASSERT_NE(f, nullptr);
    CK_SLOT_ID slots[8];
    // On input the room in slots, on output the number of slots found.
    CK_ULONG count = 8;
    ASSERT_EQ(f->C_GetSlotList(true, slots, &count), CKR_OK);
    ASSERT_GE(count, 1u);
    CK_SESSION_HANDLE session = 0;
    // Creating token objects takes a read-write session, and the login below lets the import store
    // a private key.
    ASSERT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    // The length 4 is that of "1357" without its terminator.
    ASSERT_EQ(f->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4), CKR_OK);
    ASSERT_EQ(signpki::ImportLeaf(f, session, ScsPki::Get(), name), CKR_OK) << name;
    f->C_Logout(session);
    f->C_CloseSession(session);
    TokenListRefresh(0);
    const Bytes der = cryptotest::ReadFile(ScsPki::Get().Path(name + ".der"));
    // The simulated dialog gets the PIN together with the certificate it belongs to, so each
    // imported leaf needs a call of its own.
    ASSERT_TRUE(DlgSetSimulatedPin(kPin, der.data(), static_cast<u32>(der.size())));
  }

  // An empty origin leaves the Origin header out altogether, which differs from sending "null".
  // The text in more must be complete header lines, each ended by CRLF, because it is pasted in
  // front of Content-Type.
  testhttp::Reply Post(const std::string& body, const std::string& origin = kOrigin, const std::string& more = "") {
    const std::string headers = (origin.empty() ? "" : "Origin: " + origin + "\r\n") + more;
    return testhttp::Exchange(port_, "POST /sign HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                         "Content-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // The query goes out as given, so callers escape the values themselves.
  testhttp::Reply Get(const std::string& query) {
    return testhttp::Exchange(port_, "GET /sign?" + query + " HTTP/1.1\r\nOrigin: " + std::string(kOrigin) + "\r\n\r\n");
  }

  // A repeated name overwrites the earlier file; Verify uses that for each signature in turn.
  std::string Save(const std::string& name, const Bytes& bytes) {
    cryptotest::WriteFile(Path(name), bytes);
    return Path(name);
  }

  // openssl's verdict on the reply's signature over the data.
  void Verify(const testhttp::Reply& reply, const std::string& leaf, bool raw, bool digest, const Bytes& data,
              const std::string& label) {
    // Fatal, since without "ok" there is no signature to check; the raw reply and the trace lines
    // show why.
    ASSERT_EQ(Member(reply.body, "status"), "ok") << label << "\n" << reply.raw << TraceLines::Dump();
    EXPECT_EQ(Member(reply.body, "reasonCode"), "200") << label;
    EXPECT_EQ(Member(reply.body, "reasonText"), "OK: Signature was created successfully") << label;
    EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), kOrigin) << label;
    EXPECT_EQ(Member(reply.body, "signatureAlgorithm"), leaf == "ec" ? "SHA256withECDSA" : "SHA256withRSA") << label;
    const Bytes signature = FromBase64(Member(reply.body, "signature"));
    ASSERT_FALSE(signature.empty()) << label;
    const std::string dataFile = Save("data.bin", data);
    const std::string signatureFile = Save("signature.bin", signature);
    if (!raw) {
      EXPECT_EQ(Member(reply.body, "chain"), "") << label << ": a chain only beside a raw signature";
      // The trust anchor is the root of the test PKI, not something from the reply. With -binary
      // openssl leaves line ends in the content alone.
      std::vector<std::string> args = {"cms", "-verify", "-binary", "-inform", "DER", "-in", signatureFile,
                                       "-CAfile", ScsPki::Get().Path("root.pem"), "-out", Path("content.bin")};
      // A digest request gives the service just the hash, so the CMS cannot contain the message
      // and openssl must get it separately. The message is fixed to "abc": a caller that passes
      // digest without raw must have hashed exactly these bytes.
      const Bytes message = digest ? Bytes{'a', 'b', 'c'} : data;
      if (digest) args.insert(args.end(), {"-content", Save("message.bin", message)});
      EXPECT_TRUE(cryptotest::OpensslOk(args)) << label << "\n" << cryptotest::Openssl(args);
      // With data the message travels inside the CMS, and openssl writes what it found there to
      // content.bin.
      if (!digest) EXPECT_EQ(cryptotest::ReadFile(Path("content.bin")), data) << label;
      return;
    }
    // The chain: the signer first, its root behind it.
    const std::string chain = Member(reply.body, "chain");
    std::vector<Bytes> certificates;
    // Steps from one opening quote to the next. In "AA","BB" the first text opens at 0 and closes
    // at 3; the search from 4 then finds the next opening quote at 5. No quote at all gives an
    // empty list.
    for (size_t at = chain.find('"'); at != std::string::npos; at = chain.find('"', chain.find('"', at + 1) + 1))
      certificates.push_back(FromBase64(chain.substr(at + 1, chain.find('"', at + 1) - at - 1)));
    ASSERT_EQ(certificates.size(), 2u) << label << "\n" << chain;
    // Comparing with the leaf's DER fixes the order and also shows which key was chosen.
    EXPECT_EQ(certificates[0], cryptotest::ReadFile(ScsPki::Get().Path(leaf + ".der"))) << label;
    const std::string signer = Save("signer.der", certificates[0]);
    const std::string root = Save("root.der", certificates[1]);
    for (const std::string& name : {signer, root})
      ASSERT_TRUE(cryptotest::OpensslOk({"x509", "-inform", "DER", "-in", name, "-out", name + ".pem"}));
    // The second certificate of the reply serves as the anchor, so this checks that the two belong
    // together as issuer and signer.
    EXPECT_TRUE(cryptotest::OpensslOk({"verify", "-CAfile", root + ".pem", signer + ".pem"})) << label;
    EXPECT_TRUE(cryptotest::OpensslOk({"x509", "-inform", "DER", "-in", signer, "-pubkey", "-noout", "-out",
                                       Path("signer.pub")}));
    // pkeyutl takes the 32 bytes as a finished hash, and digest:sha256 tells it which hash they
    // are; dgst hashes the file itself. Swapping the two would hash once too often or not at all.
    const std::vector<std::string> args =
        digest ? std::vector<std::string>{"pkeyutl", "-verify", "-pubin", "-inkey", Path("signer.pub"), "-in",
                                          dataFile, "-sigfile", signatureFile, "-pkeyopt", "digest:sha256"}
               : std::vector<std::string>{"dgst", "-sha256", "-verify", Path("signer.pub"), "-signature",
                                          signatureFile, dataFile};
    EXPECT_TRUE(cryptotest::OpensslOk(args)) << label << "\n" << cryptotest::Openssl(args);
  }

  // Chosen once in SetUp and kept over Restart, so settings and requests name the same port.
  int port_ = 0;
  std::string self_;
  bool started_ = false;
  std::unique_ptr<CServiceSCS> service_;
};

// length carries the room in the buffer into the call, 32 bytes for SHA-256.
Bytes Sha256(const Bytes& data) {
  Bytes digest(32);
  u32 length = 32;
  DigestCompute(CKM_SHA256, data.data(), static_cast<u32>(data.size()), digest.data(), &length);
  return digest;
}

// Two content types times two signature types, each by POST and by GET, make eight signatures. The
// data must stay "abc", which Verify assumes for a CMS over a digest.
TEST_F(ScsSign, PagesSignDataAndDigestsRawAndAsCms) {
  const Bytes data = {'a', 'b', 'c'};
  const Bytes digest = Sha256(data);
  for (const bool raw : {true, false}) {
    for (const bool isDigest : {false, true}) {
      const std::string content = ToBase64(isDigest ? digest : data);
      const char* contentType = isDigest ? "digest" : "data";
      const char* signatureType = raw ? "signature" : "cms";
      const std::string label = std::string(contentType) + "/" + signatureType;
      Verify(Post(std::string("{\"version\": \"1.1\", \"content\": \"") + content + "\", \"contentType\": \"" +
                  contentType + "\", \"signatureType\": \"" + signatureType + "\", \"hashAlgorithm\": \"SHA256\"}"),
             "ec", raw, isDigest, isDigest ? digest : data, "POST " + label);
      // The GET query names no hash algorithm, while the POST body asks for SHA256; both must
      // verify as SHA-256.
      Verify(Get("content=" + UrlEncoded(content) + "&contentType=" + contentType + "&signatureType=" + signatureType),
             "ec", raw, isDigest, isDigest ? digest : data, "GET " + label);
    }
  }
}

// SetUp has already imported the ec leaf, so the token holds two candidates from here on. Asking
// for both in turn rules out that one is simply the default; Verify tells them apart by algorithm
// and certificate.
TEST_F(ScsSign, TheSelectorChoosesAmongTheKeys) {
  Import("rsa");
  const Bytes data = {'x', 'y', 'z'};
  for (const std::string leaf : {"rsa", "ec"}) {
    // The subject follows from the prefix given to signpki::Make: "Scs" and "rsa" become "CN=Scs
    // rsa user".
    Verify(Post("{\"content\": \"" + ToBase64(data) + "\", \"signatureType\": \"signature\", \"selector\": "
                "{\"subjects\": [\"CN=Scs " + leaf + " user\"], \"keyusages\": [\"nonrepudiation\"]}}"),
           leaf, true, false, data, leaf);
  }
}

TEST_F(ScsSign, RefusedPagesNeverReachTheToken) {
  const std::string body = "{\"content\": \"" + ToBase64({'a'}) + "\", \"signatureType\": \"signature\"}";
  // The first three origins fail on their scheme and give 403. The last is an http address
  // differing from kOrigin in the port alone, 9000 for 8000, and gives 401.
  for (const std::string origin : {"", "null", "file://", "http://127.0.0.1:9000"}) {
    const testhttp::Reply reply = Post(body, origin);
    const std::string code = Member(reply.body, "reasonCode");
    // The scheme is judged here; the site by the plug-in object's rules.
    EXPECT_EQ(code, origin == "http://127.0.0.1:9000" ? "401" : "403") << origin << "\n" << reply.raw;
    EXPECT_EQ(Member(reply.body, "signature"), "") << origin;
  }
  EXPECT_EQ(TraceLines::Count("SCS - Origin 'file://unknown' not allowed (http)"), 2u);
  EXPECT_EQ(TraceLines::Count("SCS - Origin 'file://' not allowed (http)"), 1u);
  // An authentication request needs the origin and a nonce in its content.
  const std::string nonce(64, 'n');
  // Asks for the digitalsignature usage, where the other requests ask for nonrepudiation or
  // nothing; the content is then expected as "origin|nonce".
  const auto authentication = [&](const std::string& content) {
    return Post("{\"content\": \"" + ToBase64(Bytes(content.begin(), content.end())) +
                "\", \"contentType\": \"data\", \"selector\": {\"keyusages\": [\"digitalsignature\"]}}");
  };
  // substr(1) leaves 63 characters, one below the required 64, with the right origin in front.
  EXPECT_EQ(Member(authentication(std::string(kOrigin) + "|" + nonce.substr(1)).body, "reasonCode"), "403");
  EXPECT_EQ(TraceLines::Count("SCS - Content value nonce too small (64 bytes required)"), 1u);
  // Here the nonce has its full 64 characters, so the foreign origin is what gets the request
  // refused.
  EXPECT_EQ(Member(authentication("http://other|" + nonce).body, "reasonCode"), "403");
}

TEST_F(ScsSign, AKeptPluginObjectServesOnlyItsOwnSite) {
  // The settings must be written before Restart, which reads them for the new instance.
  WriteSettings("PluginSingleUse=0\nAllowCompress=1\nCertificateChain=0\n");
  Restart();
  const Bytes data = {'k', 'e', 'p', 't'};
  const std::string body = "{\"content\": \"" + ToBase64(data) + "\", \"signatureType\": \"signature\"}";
  // The second round meets the object kept from the first, as PluginSingleUse is 0.
  for (int round = 0; round < 2; ++round) {
    const testhttp::Reply reply = Post(body);
    ASSERT_EQ(Member(reply.body, "status"), "ok") << reply.raw;
    // Without the chain setting only the signer comes.
    const std::string chain = Member(reply.body, "chain");
    // Two quotes mean one certificate text.
    EXPECT_EQ(std::count(chain.begin(), chain.end(), '"'), 2) << reply.body;
  }
  // Another site does not inherit the object the allowed one made.
  const testhttp::Reply other = Post(body, "http://127.0.0.1:9000");
  EXPECT_EQ(Member(other.body, "reasonCode"), "401") << other.raw;
  // The refusal in between must not spoil the service for the allowed site.
  EXPECT_EQ(Member(Post(body).body, "status"), "ok");
  // A client that takes gzip gets the reply compressed when that is shorter.
  const testhttp::Reply packed = Post(body, kOrigin, "Accept-Encoding: deflate, gzip\r\n");
  EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
  // ExpandData gets pointer and length by address and the result is read back through them, so it
  // is given a malloc buffer and the pointer is freed afterwards, not the original address.
  u8* bytes = static_cast<u8*>(std::malloc(packed.body.size()));
  ASSERT_NE(bytes, nullptr);
  std::memcpy(bytes, packed.body.data(), packed.body.size());
  u32 length = static_cast<u32>(packed.body.size());
  ASSERT_TRUE(ExpandData(&bytes, &length, false));
  const std::string plain(reinterpret_cast<char*>(bytes), length);
  std::free(bytes);
  EXPECT_EQ(Member(plain, "status"), "ok") << plain;
}

}  // namespace
