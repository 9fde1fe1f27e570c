// The signing service's own TLS identity on the session token: the first
// start makes a CA and ten yearly server certificates, which openssl and
// curl accept over the secure instance; the CA key does not survive the
// generation; a broken template falls back to the built-in one; the root-CA
// commands install and remove the CA around the secure instance's life.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "browser/ServiceSCS.h"
#include "common/HttpExchange.h"
#include "common/PipedChild.h"
#include "common/RunProgram.h"
#include "common/ServingProcess.h"
#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/Encoding.h"
#include "core/Trace.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11CryptoSupport.h"
#include "rpc/TlsCertificate.h"
#include "system/OsTime.h"
#include "tokens/SoftTokenTestSupport.h"
#include "tokens/VscAdmin.h"

namespace {

using testbytes::Bytes;

// Copies a malloc'ed C string and frees it, so the pointer passed in must not be used afterwards.
// Null gives an empty string, since free accepts null.
std::string Take(char* text) {
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

// Fixture for the tests that run the service. Settings writes the configuration and picks the
// ports, Start builds and starts both instances from it, and Stop shuts them down. The other
// helpers look at the session token directly through PKCS#11, beside the running service.
class ScsIdentity : public softtoken::SoftTokenFixture {
 protected:
  // A fatal failure in the base SetUp returns from that function alone, so it has to be asked for
  // here before going on. The settings are written before the wrapper is initialised, and the
  // trace is emptied before the callback is set, so line counts start at zero in each test.
  void SetUp() override {
    SoftTokenFixture::SetUp();
    if (HasFatalFailure()) return;
    if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "the openssl program is missing";
    Settings("");
    ASSERT_NE(plainPort_, 0);
    // A user token beside the session token, as an installation has.
    ASSERT_NE(Ready("ScsUser", 0x40, "1357"), nullptr);
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    WrapperPkcs11Get().Unload();
    ASSERT_EQ(WrapperPkcs11Get().C_Initialize(nullptr), CKR_OK) << TraceLines::Dump();
  }
  // GoogleTest also runs this after a skip or a fatal failure in SetUp, so Stop has to cope with
  // instances that were not created. The instances go down while the wrapper is still loaded, and
  // the time shift is taken back because it would otherwise reach the next test in the process.
  void TearDown() override {
    Stop();
    OsSetTimeShift(0);
    TraceSetCallback(nullptr);
    WrapperPkcs11Get().C_Finalize(nullptr);
    WrapperPkcs11Get().Unload();
    SoftTokenFixture::TearDown();
  }
  // Fresh ports each time: a port just closed may still be taken.
  void Settings(const std::string& more) {
    plainPort_ = LoopbackFreePort();
    securePort_ = LoopbackFreePort();
    Write(MainPath(), "[PKCS11]\nSessionToken=1\n[Service]\nActiveSystem=0\n[Service SCS]\nConnect=127.0.0.1|" + std::to_string(plainPort_) +
                          "," + std::to_string(securePort_) + ":secure\n" + more);
    // Without dropping both caches the next GetConfig could still hand out the settings from
    // before this write.
    ClearPathCaches();
    ReleaseCachedConfig();
  }
  // The secure instance starts first, and the && leaves the plain one unstarted when that fails.
  // Both objects stay in their members even then, so a test can still start plain_ by itself and
  // Stop can clean up. The configuration is released on either result.
  bool Start() {
    CConfig* config = GetConfig();
    if (!config) return false;
    plain_ = std::make_unique<CServiceSCS>(false);
    secure_ = std::make_unique<CServiceSCS>(true);
    const bool ok = secure_->Start(config) && plain_->Start(config);
    ReleaseConfig(config);
    return ok;
  }
  // Can be called again after a test has already stopped the instances, because the reset pointers
  // are skipped the second time.
  void Stop() {
    if (secure_) secure_->Shutdown();
    if (plain_) plain_->Shutdown();
    secure_.reset();
    plain_.reset();
  }
  // The route's body over plain HTTP, saved as PEM.
  std::string Fetch(const std::string& route) {
    // For "/ca.crt" this leaves two files, ca.crt.der with the bytes as received and
    // ca.crt.der.pem, whose path is returned. Several tests call it just to get the .der file for
    // a byte comparison.
    const testhttp::Reply reply = testhttp::Exchange(plainPort_, "GET " + route + " HTTP/1.1\r\n\r\n");
    const std::string der = Path(route.substr(1) + ".der");
    cryptotest::WriteFile(der, Bytes(reply.body.begin(), reply.body.end()));
    cryptotest::OpensslOk({"x509", "-inform", "DER", "-in", der, "-out", der + ".pem"});
    return der + ".pem";
  }
  std::string Text(const std::string& pem) { return cryptotest::Openssl({"x509", "-in", pem, "-noout", "-text"}); }
  // A read-write session on the session token with its user logged in; 0
  // when none opens. EndSession logs out and closes it.
  static CK_SESSION_HANDLE UserSession() {
    CK_FUNCTION_LIST* f = const_cast<CK_FUNCTION_LIST*>(HelperPkcs11GetFunctions());
    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(kScsSessionSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
      return 0;
    // The user PIN of the session token is derived, not configured, so the helper asks for it at
    // each login.
    const std::string pin = Take(VscDerivedPassword());
    if (f->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(pin.data())), pin.size()) != CKR_OK) {
      // A session whose login failed is closed here, because the caller gets 0 and has no handle
      // to close.
      f->C_CloseSession(session);
      return 0;
    }
    return session;
  }
  static void EndSession(CK_SESSION_HANDLE session) {
    CK_FUNCTION_LIST* f = const_cast<CK_FUNCTION_LIST*>(HelperPkcs11GetFunctions());
    f->C_Logout(session);
    f->C_CloseSession(session);
  }
  // An object put on the session token by someone else.
  static CK_RV Create(CK_ATTRIBUTE* templ, CK_ULONG count) {
    // A template has to set CKA_TOKEN, or the object would be a session object and vanish when
    // EndSession closes the session. A session that does not open gives
    // CKR_SESSION_HANDLE_INVALID, which keeps it apart from the token's own refusal of the object.
    const CK_SESSION_HANDLE session = UserSession();
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    CK_OBJECT_HANDLE object = 0;
    const CK_RV rv = HelperPkcs11GetFunctions()->C_CreateObject(session, templ, count, &object);
    EndSession(session);
    return rv;
  }
  // Objects of a class on the session token, found with its hidden name.
  u32 Count(CK_OBJECT_CLASS type) {
    CK_FUNCTION_LIST* f = const_cast<CK_FUNCTION_LIST*>(HelperPkcs11GetFunctions());
    const CK_SESSION_HANDLE session = UserSession();
    // 99 matches none of the counts the tests expect, so a failed login cannot pass for an empty
    // token.
    if (!session) return 99;
    std::string hidden = Take(VscHiddenName());
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &type, sizeof type},
                             {CKA_HIDDEN_NAME, hidden.data(), static_cast<CK_ULONG>(hidden.size())}};
    // One C_FindObjects call fills at most 32 handles, so a larger number would be reported as 32.
    // The highest count expected here is 22, after a second identity has been made.
    CK_OBJECT_HANDLE handles[32];
    CK_ULONG count = 0;
    f->C_FindObjectsInit(session, search, 2);
    f->C_FindObjects(session, handles, 32, &count);
    f->C_FindObjectsFinal(session);
    EndSession(session);
    return static_cast<u32>(count);
  }

  // The certificates on the session token, each as openssl's text of the
  // given options, in the token's order.
  std::vector<std::string> TokenCertificates(const std::vector<std::string>& options) {
    // Each certificate is also left on disk as token0.der, token1.der and so on, numbered like the
    // returned texts. The test for the years from 2050 on reads these files again by that number.
    const std::string hidden = Take(VscHiddenName());
    TlsCertificate* all = TlsCertificateLoad(&WrapperPkcs11Get(), kScsSessionSlot, hidden.c_str());
    std::vector<std::string> texts;
    for (const TlsCertificate* node = all; node; node = node->next) {
      const std::string der = Path("token" + std::to_string(texts.size()) + ".der");
      cryptotest::WriteFile(der, Bytes(node->certificate, node->certificate + node->length));
      std::vector<std::string> arguments{"x509", "-inform", "DER", "-in", der, "-noout"};
      arguments.insert(arguments.end(), options.begin(), options.end());
      texts.push_back(cryptotest::Openssl(arguments));
    }
    // The list can go now: the certificates were written to files and the texts are copies.
    TlsCertificateFree(all);
    return texts;
  }
  // A certificate of someone else on the session token.
  void PutOnSessionToken(const Bytes& der, const std::string& label) {
    CK_OBJECT_CLASS type = CKO_CERTIFICATE;
    CK_ULONG kind = CKC_X_509;
    // CKA_TOKEN set to true makes the certificate outlast the session that Create opens and
    // closes.
    CK_BBOOL yes = 1;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &type, sizeof type},
                            {CKA_CERTIFICATE_TYPE, &kind, sizeof kind},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())},
                            {CKA_VALUE, const_cast<u8*>(der.data()), static_cast<CK_ULONG>(der.size())}};
    EXPECT_EQ(Create(templ, 5), CKR_OK);
  }
  // The UTC moment in seconds since 1970, and the clock shift to it.
  static i64 At(int year, int month, int day, int hour) {
    // tm_year counts from 1900 and tm_mon from 0, so At(2052, 3, 1, 0) fills in 152 and 2. timegm
    // reads the fields as UTC, where mktime would apply the machine's time zone.
    std::tm at{};
    at.tm_year = year - 1900;
    at.tm_mon = month - 1;
    at.tm_mday = day;
    at.tm_hour = hour;
    return static_cast<i64>(timegm(&at));
  }
  // The shift is the distance from the real clock, so one worked out while another shift is in
  // force does not include that other shift.
  static i64 ShiftTo(int year, int month, int day, int hour) {
    return At(year, month, day, hour) - static_cast<i64>(std::time(nullptr));
  }
  // The year in UTC by the real clock, matching the certificates' dates, which are in GMT. It
  // stays the same after OsSetTimeShift, so a test can keep counting from it.
  static int ThisYear() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    return utc.tm_year + 1900;
  }

  // Both ports are set by Settings and change with each call, so URLs have to be built after the
  // last one.
  int plainPort_ = 0;
  int securePort_ = 0;
  std::unique_ptr<CServiceSCS> plain_;
  std::unique_ptr<CServiceSCS> secure_;
};

TEST_F(ScsIdentity, FirstStartMakesAChainThatOpensslAndCurlAccept) {
  Settings("");
  ASSERT_TRUE(Start()) << TraceLines::Dump();
  const std::string ca = Fetch("/ca.crt");
  const std::string web = Fetch("/web.crt");
  EXPECT_EQ(cryptotest::Openssl({"verify", "-CAfile", ca, web}), web + ": OK\n");
  const std::string caText = Text(ca), webText = Text(web);
  EXPECT_NE(webText.find("DNS:localhost, DNS:127.0.0.1, IP Address:127.0.0.1"), std::string::npos) << webText;
  // A path length of 0 lets this CA sign end certificates but no further CA below it.
  EXPECT_NE(caText.find("CA:TRUE, pathlen:0"), std::string::npos) << caText;
  // Takes the line after the label, without its indentation and without the "keyid:" that openssl
  // may print before an authority key identifier. A missing label gives an empty string.
  const auto keyId = [](const std::string& text, const char* label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return std::string();
    const size_t line = text.find('\n', at) + 1;
    std::string id = text.substr(line, text.find('\n', line) - line);
    id.erase(0, id.find_first_not_of(" "));
    if (id.rfind("keyid:", 0) == 0) id.erase(0, 6);
    return id;
  };
  const std::string caSki = keyId(caText, "Subject Key Identifier");
  // A 20-byte identifier prints as 40 hex digits and 19 colons, 59 characters. Checking the length
  // first keeps two empty strings from passing as equal identifiers below.
  ASSERT_EQ(caSki.size(), 59u) << caText;
  // The CA is self-signed, so its authority identifier is its own subject identifier; the server
  // certificate has to point to the same one.
  EXPECT_EQ(keyId(caText, "Authority Key Identifier"), caSki);
  EXPECT_EQ(keyId(webText, "Authority Key Identifier"), caSki);
  // One CA certificate and ten server certificates, one for each year.
  EXPECT_EQ(Count(CKO_CERTIFICATE), 11u);
  // The ten server certificates share this one private key.
  EXPECT_EQ(Count(CKO_PRIVATE_KEY), 1u) << "the CA key is gone, the server key stays";

  // One server certificate per year from this one on, all with their own
  // random serial of five bytes.
  const std::string hidden = Take(VscHiddenName());
  TlsCertificate* all = TlsCertificateLoad(&WrapperPkcs11Get(), kScsSessionSlot, hidden.c_str());
  std::set<std::string> serials;
  std::vector<int> years;
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  int n = 0;
  for (const TlsCertificate* node = all; node; node = node->next, ++n) {
    const std::string der = Path("token" + std::to_string(n) + ".der");
    cryptotest::WriteFile(der, Bytes(node->certificate, node->certificate + node->length));
    const std::string text = cryptotest::Openssl({"x509", "-inform", "DER", "-in", der, "-noout", "-serial",
                                                  "-startdate", "-enddate", "-subject"});
    const size_t serial = text.find("serial=");
    ASSERT_NE(serial, std::string::npos) << text;
    // Seven characters skip "serial=", and five bytes print as ten hex digits.
    const std::string value = text.substr(serial + 7, 10);
    // The top bit of a DER integer is its sign. A first byte of 0x80 or more would make the serial
    // negative or need a sixth byte in front, so it has to stay below.
    EXPECT_LT(std::stoi(value.substr(0, 2), nullptr, 16), 0x80) << text;
    serials.insert(value);
    // The certificate without the service's name in its subject is the CA. It runs from this year
    // to the end of the tenth year after it, for example 2030 to 2040, one year longer than the
    // last server certificate.
    if (text.find("Signature Creation Service") == std::string::npos) {
      EXPECT_NE(text.find("notBefore=Jan  1 00:00:00 " + std::to_string(utc.tm_year + 1900)), std::string::npos);
      EXPECT_NE(text.find("notAfter=Dec 31 23:59:59 " + std::to_string(utc.tm_year + 1910)), std::string::npos);
      continue;
    }
    const size_t year = text.find("notBefore=Jan  1 00:00:00 ");
    ASSERT_NE(year, std::string::npos) << text;
    // "notBefore=Jan  1 00:00:00 " is 26 characters long, with two blanks before the day; the four
    // digits after it are the year.
    years.push_back(std::stoi(text.substr(year + 26, 4)));
  }
  TlsCertificateFree(all);
  // The check must not depend on the order in which the token lists its certificates.
  std::sort(years.begin(), years.end());
  ASSERT_EQ(years.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(years[i], utc.tm_year + 1900 + i);
  // The set drops duplicates, so 11 entries mean that no two certificates share a serial, the CA
  // included.
  EXPECT_EQ(serials.size(), 11u);

  // The secure instance serves the same chain under TLS.
  const std::string url = "https://127.0.0.1:" + std::to_string(securePort_) + "/web.crt";
  // curl checks the chain against the fetched CA and the address against the certificate's names,
  // so getting the body at all proves both. The bytes must equal what the plain instance gave for
  // the same route.
  const std::string body = RunProgram({"/usr/bin/curl", "-sS", "--cacert", ca, url});
  EXPECT_EQ(Bytes(body.begin(), body.end()), cryptotest::ReadFile(Path("web.crt.der"))) << TraceLines::Dump();
  // The echo ends the input, so s_client leaves after the handshake instead of waiting, and
  // timeout bounds a hang. With -verify_return_error a bad chain breaks the connection off.
  const std::string client =
      RunProgram({"/bin/sh", "-c", "echo | timeout 60 /usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(securePort_) +
                                       " -verify_return_error -CAfile " + ca + " 2>&1"});
  EXPECT_NE(client.find("Verify return code: 0 (ok)"), std::string::npos) << client;
  const std::string pin = Take(VscDerivedPassword());
  EXPECT_EQ(TraceLines::Count(pin), 0u) << "the session PIN never reaches the trace";

  // A second start finds the identity and generates nothing.
  Stop();
  Settings("");
  ASSERT_TRUE(Start());
  EXPECT_EQ(Count(CKO_CERTIFICATE), 11u);
  EXPECT_EQ(cryptotest::ReadFile(Fetch("/ca.crt")), cryptotest::ReadFile(ca));
}

TEST_F(ScsIdentity, ATemplateThatIsNoCertificateLeavesTheBuiltInOneServing) {
  Settings("TemplateCA=bm90IGEgY2VydGlmaWNhdGU=\n");
  // A bad template is reported once in the trace and does not keep either instance from starting.
  ASSERT_TRUE(Start()) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("SCS - Configuration parameter 'TemplateCA' is invalid"), 1u);
  EXPECT_NE(Text(Fetch("/ca.crt")).find("CN = Vemox Local CA"), std::string::npos);
}

TEST_F(ScsIdentity, TheRootCaCommandsRunAroundTheSecureInstance) {
  const std::string installed = Path("installed.cer");
  // {path} in the install command stands for the file with the CA certificate. In the last two
  // cases the remove command creates the file instead of deleting it, so running it after a failed
  // install would show up in the check after Stop.
  struct Case {
    std::string install, remove;
    bool expectInstalled;
  } cases[] = {{"/bin/cp {path} " + installed, "/bin/rm " + installed, true},
               {"none", "/bin/rm " + installed, false},
               {"/bin/false {path}", "/bin/touch " + installed, false},
               // Waited for 10 seconds, then taken as failed.
               {"/bin/sleep 15 {path}", "/bin/touch " + installed, false}};
  for (const Case& c : cases) {
    Settings("StoreInstallRootCA=" + c.install + "\nStoreDeleteRootCA=" + c.remove + "\n");
    // Both instances must start even when the install command fails or takes too long.
    ASSERT_TRUE(Start()) << TraceLines::Dump();
    EXPECT_EQ(access(installed.c_str(), F_OK) == 0, c.expectInstalled) << c.install;
    if (c.expectInstalled) {
      Fetch("/ca.crt");
      // The file handed to the install command holds the same DER bytes that the /ca.crt route
      // serves.
      EXPECT_EQ(cryptotest::ReadFile(installed), cryptotest::ReadFile(Path("ca.crt.der")));
    }
    Stop();
    EXPECT_NE(access(installed.c_str(), F_OK), 0) << c.install << ": removed only after an install";
  }
}

// certutil as the platform's trust-store tool: the CA is in the NSS
// database while the secure instance runs, and gone after it stops.
TEST_F(ScsIdentity, CertutilInstallsTheCaIntoAnNssDatabaseForTheInstancesLife) {
  constexpr char kCertutil[] = "/usr/bin/certutil";
  if (access(kCertutil, X_OK) != 0) GTEST_SKIP() << "certutil is not installed";
  // The "sql:" prefix selects the SQLite form of the NSS database. Its directory is made first,
  // and certutil -N then creates the empty database in it.
  const std::string database = "sql:" + Path("nssdb");
  ASSERT_EQ(mkdir(Path("nssdb").c_str(), 0700), 0);
  ASSERT_TRUE(ProgramSucceeds({kCertutil, "-N", "-d", database, "--empty-password"}));
  // The name contains blanks, so it is quoted within the command line. Install and remove share
  // this start and differ in what follows: -A adds the certificate, with "C,," trusting it as a CA
  // for TLS servers, and -D deletes it.
  const std::string tool = std::string(kCertutil) + " -d " + database + " -n \"Vemox Local CA\"";
  Settings("StoreInstallRootCA=" + tool + " -A -t C,, -i {path}\nStoreDeleteRootCA=" + tool + " -D\n");
  // certutil -L with a name fails when the database has no such certificate, so the exit status
  // alone answers the question.
  const auto listed = [&] { return ProgramSucceeds({kCertutil, "-L", "-d", database, "-n", "Vemox Local CA"}); };
  ASSERT_TRUE(Start()) << TraceLines::Dump();
  EXPECT_TRUE(listed()) << TraceLines::Dump();
  const std::string pem = RunProgram({kCertutil, "-L", "-d", database, "-n", "Vemox Local CA", "-a"});
  cryptotest::WriteFile(Path("listed.pem"), Bytes(pem.begin(), pem.end()));
  // Both sides are turned into DER, since the same certificate can be wrapped differently as PEM
  // text.
  EXPECT_EQ(cryptotest::Openssl({"x509", "-in", Path("listed.pem"), "-outform", "DER"}),
            cryptotest::Openssl({"x509", "-in", Fetch("/ca.crt"), "-outform", "DER"}));
  Stop();
  EXPECT_FALSE(listed()) << TraceLines::Dump();
}

// Under TLS each record reaches the service as it comes: a browser sending
// requests in parts over two connections at once gets each connection's
// own answer.
TEST_F(ScsIdentity, PartsOfRequestsOnTwoTlsConnectionsAtOnceStayApart) {
  ASSERT_TRUE(Start()) << TraceLines::Dump();
  const std::string ca = Fetch("/ca.crt");
  Fetch("/web.crt");
  const Bytes caDer = cryptotest::ReadFile(Path("ca.crt.der")), webDer = cryptotest::ReadFile(Path("web.crt.der"));
  // If both routes gave the same bytes, mixed-up answers could not be noticed.
  ASSERT_NE(caDer, webDer);
  // With -quiet s_client prints no session details and does not quit at the end of its input, so
  // the connection stays open between the parts of a request.
  PipedChild clients[2];
  for (PipedChild& client : clients)
    ASSERT_TRUE(StartPipedChild({"/usr/bin/openssl", "s_client", "-quiet", "-connect",
                                 "127.0.0.1:" + std::to_string(securePort_), "-CAfile", ca},
                                &client));
  const auto put = [](const PipedChild& client, const std::string& text) {
    return write(client.input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  // Each unfinished part leaves one such line in the trace. Waiting for the first and then the
  // second makes sure that both requests are pending in the service before either is completed.
  const std::string waiting = "SCS - Need more data";
  EXPECT_TRUE(put(clients[0], "GET /ca.crt HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_TRUE(TraceLines::WaitFor(waiting, 1)) << TraceLines::Dump();
  EXPECT_TRUE(put(clients[1], "GET /web.crt HTTP/1.1\r\n"));
  EXPECT_TRUE(TraceLines::WaitFor(waiting, 2)) << TraceLines::Dump();
  // The blank line completes the first request while the second still lacks its Host line and its
  // end.
  EXPECT_TRUE(put(clients[0], "\r\n"));
  EXPECT_TRUE(put(clients[1], "Host: 127.0.0.1\r\n\r\n"));
  // Built from iterators because DER contains zero bytes, at which a C string would end.
  const std::string wanted[2] = {std::string(caDer.begin(), caDer.end()), std::string(webDer.begin(), webDer.end())};
  for (int i = 0; i < 2; ++i) {
    std::string text;
    EXPECT_TRUE(ReadOutputUntil(clients[i].output, wanted[i], 30000, &text)) << i << ": " << text.substr(0, 300);
    close(clients[i].input);
    WaitOrKill(&clients[i].pid, 0);
  }
}

// The update round on 1 January: the secure instance starts again with the
// next year's certificate from the token; nothing is generated.
TEST_F(ScsIdentity, TheUpdateRoundServesNextYearsCertificateOnceThisYearsHasEnded) {
  ASSERT_TRUE(Start()) << TraceLines::Dump();
  const std::string restarting = "SCS - Server certificate expired (restarting)";
  // True means that the instance is in order, not that it was restarted; the trace line tells the
  // two apart. In the current year no restart is due.
  EXPECT_TRUE(secure_->CheckCertificateRenewal());
  EXPECT_EQ(TraceLines::Count(restarting), 0u);
  const int next = ThisYear() + 1;
  // One in the morning UTC on 1 January, an hour after this year's certificate ended and the next
  // one began.
  OsSetTimeShift(ShiftTo(next, 1, 1, 1));
  EXPECT_TRUE(secure_->CheckCertificateRenewal()) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count(restarting), 1u);
  EXPECT_EQ(Count(CKO_CERTIFICATE), 11u) << "the next year's certificate was there already";
  EXPECT_EQ(Count(CKO_PRIVATE_KEY), 1u);
  // Asks the running instance itself: s_client prints the certificate it was given, and x509 reads
  // the start date from it.
  const std::string served = RunProgram(
      {"/bin/sh", "-c", "echo | timeout 60 /usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(securePort_) +
                            " 2>/dev/null | /usr/bin/openssl x509 -noout -startdate"});
  EXPECT_EQ(served, "notBefore=Jan  1 00:00:00 " + std::to_string(next) + " GMT\n") << TraceLines::Dump();
  // After the last year the update round makes a new identity.
  OsSetTimeShift(ShiftTo(ThisYear() + 10, 6, 1, 0));
  EXPECT_TRUE(secure_->CheckCertificateRenewal()) << TraceLines::Dump();
  EXPECT_EQ(Count(CKO_CERTIFICATE), 22u);
}

// From 2050 on a year takes four digits (GeneralizedTime); the certificates
// stay whole and signed.
TEST_F(ScsIdentity, YearsFrom2050OnAreWrittenInFull) {
  // The clock is shifted before the start, so the identity is made as if in 2045. Its years run
  // from 2045 to 2054, and the CA's to 2055, on both sides of the change in date format.
  OsSetTimeShift(ShiftTo(2045, 6, 1, 12));
  ASSERT_TRUE(Start()) << TraceLines::Dump();
  const std::string ca = Fetch("/ca.crt");
  EXPECT_NE(Text(ca).find("Not After : Dec 31 23:59:59 2055 GMT"), std::string::npos) << Text(ca);
  std::vector<int> years;
  for (const std::string& text : TokenCertificates({"-startdate", "-enddate", "-subject"})) {
    if (text.find("Signature Creation Service") == std::string::npos) continue;
    const size_t at = text.find("notBefore=Jan  1 00:00:00 ");
    ASSERT_NE(at, std::string::npos) << text;
    const int year = std::stoi(text.substr(at + 26, 4));
    EXPECT_NE(text.find("notAfter=Dec 31 23:59:59 " + std::to_string(year) + " GMT"), std::string::npos) << text;
    years.push_back(year);
  }
  std::sort(years.begin(), years.end());
  ASSERT_EQ(years.size(), 10u);
  EXPECT_EQ(years.front(), 2045);
  EXPECT_EQ(years.back(), 2054);
  // The certificate of 2052, checked by openssl on a day of that year.
  int n = 0;
  for (const std::string& text : TokenCertificates({"-startdate"})) {
    // This second call writes the token files anew in the same order, so n has to advance for each
    // text, also for those skipped below.
    const std::string der = Path("token" + std::to_string(n++) + ".der");
    // The text holds just the start date, so 2052 matches one server certificate; the CA starts in
    // 2045.
    if (text.find("2052") == std::string::npos) continue;
    cryptotest::OpensslOk({"x509", "-inform", "DER", "-in", der, "-out", Path("2052.pem")});
    const std::string asn1 = cryptotest::Openssl({"asn1parse", "-in", Path("2052.pem")});
    EXPECT_NE(asn1.find("GENERALIZEDTIME   :20520101000000Z"), std::string::npos) << asn1;
    // By the real clock the certificate is not valid yet, so -attime moves the check to 1 March
    // 2052, which lies within both its own life and the CA's.
    EXPECT_EQ(cryptotest::Openssl({"verify", "-attime", std::to_string(At(2052, 3, 1, 0)),
                                   "-CAfile", ca, Path("2052.pem")}),
              Path("2052.pem") + ": OK\n");
  }
}

// Certificates of someone else on the session token, named as the service's
// own: the service makes and serves its own chain.
TEST_F(ScsIdentity, ForeignCertificatesOfTheSameNamesAreNotServed) {
  const std::string key = Path("foreign.key"), config = Path("foreign.cnf");
  const std::string web = "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n";
  // Makes a self-signed certificate with the given subject and puts it on the session token with
  // the subject as its label. The private key stays in a file, so the token has the certificate
  // without a key for it.
  const auto make = [&](const std::string& name, const std::string& subject, const std::string& extensions) {
    const std::string text = "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n" + extensions;
    cryptotest::WriteFile(config, Bytes(text.begin(), text.end()));
    cryptotest::OpensslOk({"req", "-x509", "-config", config, "-extensions", "ext", "-newkey", "rsa:2048", "-nodes",
                           "-keyout", key, "-subj", subject, "-days", "30", "-outform", "DER", "-out", Path(name)});
    PutOnSessionToken(cryptotest::ReadFile(Path(name)), subject);
  };
  make("foreign-web.der", "/C=SE/O=Quenbridge AB/CN=Vemox Signature Creation Service", web);
  make("foreign-ca.der", "/C=SE/O=Quenbridge AB/CN=Vemox Local CA", "basicConstraints=critical,CA:TRUE\n");
  ASSERT_EQ(Count(CKO_CERTIFICATE), 2u);
  ASSERT_TRUE(Start()) << TraceLines::Dump();
  // The two foreign certificates stay, and the service adds its own eleven.
  EXPECT_EQ(Count(CKO_CERTIFICATE), 13u);
  const std::string ca = Fetch("/ca.crt"), served = Fetch("/web.crt");
  // The foreign certificates are self-signed, so a served one would not verify against the CA made
  // by the service.
  EXPECT_EQ(cryptotest::Openssl({"verify", "-CAfile", ca, served}), served + ": OK\n");
  const std::string client =
      RunProgram({"/bin/sh", "-c", "echo | timeout 60 /usr/bin/openssl s_client -connect 127.0.0.1:" +
                                       std::to_string(securePort_) + " -verify_return_error -CAfile " + ca + " 2>&1"});
  EXPECT_NE(client.find("Verify return code: 0 (ok)"), std::string::npos) << client;
}

// A session token without room for the identity: no secure instance, the
// certificate routes answer 500, nothing half made stays on the token.
TEST_F(ScsIdentity, ASessionTokenWithoutRoomLeavesTheSecureInstanceOff) {
  CK_OBJECT_CLASS type = CKO_DATA;
  CK_BBOOL yes = 1;
  char value[] = "filler";
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &type, sizeof type}, {CKA_TOKEN, &yes, 1}, {CKA_VALUE, value, 6}};
  CK_RV rv = CKR_OK;
  // Small data objects go in until the token refuses one; 1000 keeps the loop finite. The check
  // after it makes sure that it ended for lack of room and not through a failed login.
  for (int i = 0; i < 1000 && rv == CKR_OK; ++i) rv = Create(templ, 3);
  EXPECT_EQ(rv, static_cast<CK_RV>(CKR_DEVICE_MEMORY));
  EXPECT_FALSE(Start());
  EXPECT_EQ(TraceLines::Count("SCS - Secure instance not started (no TLS identity)"), 1u);
  CConfig* config = GetConfig();
  ASSERT_NE(config, nullptr);
  // Start gave up at the secure instance and left the plain one unstarted, so it is started here
  // by itself to see how the routes answer without an identity.
  EXPECT_TRUE(plain_->Start(config));
  ReleaseConfig(config);
  const testhttp::Reply reply = testhttp::Exchange(plainPort_, "GET /ca.crt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(testhttp::Member(reply.body, "reasonCode"), "500") << reply.raw;
  EXPECT_EQ(Count(CKO_CERTIFICATE), 0u);
  EXPECT_EQ(Count(CKO_PRIVATE_KEY), 0u);
}

// Filling writes at fixed offsets, so the built-in templates need long-form lengths. The
// certificate's header takes bytes 0 to 3, the header of its signed part 4 to 7 and the version
// field 8 to 12. The serial then has its tag at 13, its length of five at 14 and its value from 15
// to 19.
TEST(ScsTemplate, TheBuiltInTemplatesHaveTheLayoutTheFillingNeeds) {
  for (bool ca : {true, false}) {
    const std::string text = ScsBuiltInTemplate(ca);
    u8* der = nullptr;
    const int n = Base64Decode(&der, text.c_str(), static_cast<u32>(text.size()));
    // Stops the test before the bytes are read if decoding failed or gave too little.
    ASSERT_GT(n, 300);
    EXPECT_EQ(der[0], 0x30);
    // 0x82 says that two length bytes follow; a shorter or longer length form would move
    // everything behind it.
    EXPECT_EQ(der[1], 0x82);
    EXPECT_EQ(der[4], 0x30);
    EXPECT_EQ(der[5], 0x82);
    EXPECT_EQ(der[13], 0x02);
    EXPECT_EQ(der[14], 0x05);
    std::free(der);
  }
}

}  // namespace
