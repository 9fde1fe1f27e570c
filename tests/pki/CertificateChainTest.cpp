// Certificate chains of the three-level test PKI from the data store, the
// tokens and the system stores of the crypt32 stand-in, verified up to a
// trust anchor, beside openssl verify on a table of good and bad chains; and
// the message dispatch over the soft token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "pki/CapiStores.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "pki/CertificateChain.h"
#include "pki/CmsTestPki.h"
#include "system/DataStore.h"
#include "system/LoadCrypt32.h"
#include "system/OsModule.h"
#include "tokens/CertList.h"
#include "winprov/CspSettings.h"

namespace {

using testbytes::Bytes;

cmstest::TestPki* SharedPki() {
  static std::unique_ptr<cmstest::TestPki> pki;
  static bool built = false;
  if (!built) {
    built = true;
    pki = std::make_unique<cmstest::TestPki>();
    if (!pki->Build()) pki.reset();
  }
  return pki.get();
}

// The chains of the agreement table, each a leaf with its own CAs, made by
// the openssl program's "ca" command, which sets both validity dates.
// Every certificate has a name of its own, so that openssl and the library
// build the same path.
class ChainCasePki {
 public:
  bool Build() {
    const std::string db = Path("db");
    std::filesystem::create_directories(db + "/new");
    Write("db/index.txt", "");
    Write("db/serial", "1000\n");
    const std::string config = "[ca]\ndefault_ca=d\n[d]\ndatabase=" + db + "/index.txt\nnew_certs_dir=" + db +
                               "/new\nserial=" + db + "/serial\n";
    Write("ca.cnf", config +
                        "default_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n"
                        "[req]\ndistinguished_name=dn\n[dn]\n[v3]\nbasicConstraints=critical,CA:TRUE\n" +
                        kCaExtensions);
    const time_t now = std::time(nullptr);
    const long day = 86400;
    valid_ = {Stamp(now - 30 * day), Stamp(now + 365 * day)};
    expired_ = {Stamp(now - 730 * day), Stamp(now - 365 * day)};
    future_ = {Stamp(now + 365 * day), Stamp(now + 730 * day)};
    const std::string ca = kCaExtensions;
    const std::string leaf =
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nsubjectKeyIdentifier=hash\n"
        "authorityKeyIdentifier=keyid\n";
    return Root("root") && Root("other") &&
           Issue("ca1", "root", ca + "basicConstraints=critical,CA:TRUE,pathlen:0\n") &&
           Issue("good", "ca1", leaf) && Issue("expired", "ca1", leaf, expired_) &&
           Issue("future", "ca1", leaf, future_) &&
           // The same name as ca1, another key: its leaf does not verify with ca1.
           Key("impostor") &&
           Certify("impostor", "impostor", "Case ca1", "root", ca + "basicConstraints=critical,CA:TRUE\n") &&
           Issue("wrongissuer", "impostor", leaf) &&
           // caA and caB issue each other, and no root either.
           Key("caA") && Key("caB") && SelfSign("caA0", "caA", "Case caA") &&
           Certify("caB", "caB", "Case caB", "caA0", ca + "basicConstraints=critical,CA:TRUE\n") &&
           Certify("caA", "caA", "Case caA", "caB", ca + "basicConstraints=critical,CA:TRUE\n") &&
           Issue("looping", "caA", leaf) &&
           Issue("notca", "root", ca + "basicConstraints=critical,CA:FALSE\n") &&
           Issue("notcaleaf", "notca", leaf) &&
           Issue("nocertsign", "root",
                 "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature,cRLSign\n"
                 "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n") &&
           Issue("nocertsignleaf", "nocertsign", leaf) &&
           Issue("pathlen0", "root", ca + "basicConstraints=critical,CA:TRUE,pathlen:0\n") &&
           Issue("below0", "pathlen0", ca + "basicConstraints=critical,CA:TRUE\n") &&
           Issue("toolong", "below0", leaf) &&
           Issue("critical", "ca1", leaf + "1.3.6.1.4.1.55555.1=critical,ASN1:UTF8String:unknown\n") &&
           Issue("oldca", "root", ca + "basicConstraints=critical,CA:TRUE\n", expired_) &&
           Issue("oldcaleaf", "oldca", leaf) && Issue("untrusted", "ca1", leaf) &&
           Issue("pathlen1", "root", ca + "basicConstraints=critical,CA:TRUE,pathlen:1\n") &&
           Issue("below1", "pathlen1", ca + "basicConstraints=critical,CA:TRUE,pathlen:0\n") &&
           Issue("deep", "below1", leaf + kCriticalKnown);
  }

  std::string Path(const std::string& name) const { return folder_.Path(name); }
  Bytes Der(const std::string& name) const { return cryptotest::ReadFile(Path(name) + ".der"); }
  // The PEM files of the names, one after another, in one file.
  std::string Bundle(const std::string& file, const std::vector<std::string>& names) const {
    Bytes all;
    for (const std::string& name : names) {
      const Bytes pem = cryptotest::ReadFile(Path(name) + ".pem");
      all.insert(all.end(), pem.begin(), pem.end());
    }
    cryptotest::WriteFile(Path(file), all);
    return Path(file);
  }

 private:
  static constexpr const char* kCriticalKnown =
      "extendedKeyUsage=critical,clientAuth\nsubjectAltName=critical,email:deep@example.org\n";
  static constexpr const char* kCaExtensions =
      "keyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
  using Dates = std::pair<std::string, std::string>;

  static std::string Stamp(time_t when) {
    char text[32];
    std::tm parts{};
    gmtime_r(&when, &parts);
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
    return text;
  }
  void Write(const std::string& name, const std::string& text) const {
    cryptotest::WriteFile(Path(name), Bytes(text.begin(), text.end()));
  }
  bool Key(const std::string& name) {
    return cmstest::OpensslQuiet(
        {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", Path(name) + ".key"});
  }
  bool ToDer(const std::string& name) {
    return cmstest::OpensslQuiet(
        {"x509", "-in", Path(name) + ".pem", "-outform", "DER", "-out", Path(name) + ".der"});
  }
  bool SelfSign(const std::string& name, const std::string& key, const std::string& common) {
    keys_[name] = key;
    return cmstest::OpensslQuiet({"req", "-x509", "-new", "-key", Path(key) + ".key", "-subj",
                                  "/O=Vemox Test/CN=" + common, "-days", "3650", "-extensions", "v3",
                                  "-config", Path("ca.cnf"), "-out", Path(name) + ".pem"}) &&
           ToDer(name);
  }
  bool Root(const std::string& name) { return Key(name) && SelfSign(name, name, "Case " + name); }
  // The certificate of the file name for the key, issued by the issuer's.
  bool Certify(const std::string& name, const std::string& key, const std::string& common,
               const std::string& issuer, const std::string& extensions, const Dates& dates = {}) {
    keys_[name] = key;
    Write(name + ".ext", extensions);
    const Dates& when = dates.first.empty() ? valid_ : dates;
    return cmstest::OpensslQuiet({"req", "-new", "-key", Path(key) + ".key", "-subj",
                                  "/O=Vemox Test/CN=" + common, "-out", Path(name) + ".csr"}) &&
           cmstest::OpensslQuiet({"ca",
                                  "-batch",
                                  "-notext",
                                  "-config",
                                  Path("ca.cnf"),
                                  "-cert",
                                  Path(issuer) + ".pem",
                                  "-keyfile",
                                  Path(keys_[issuer]) + ".key",
                                  "-in",
                                  Path(name) + ".csr",
                                  "-out",
                                  Path(name) + ".pem",
                                  "-startdate",
                                  when.first,
                                  "-enddate",
                                  when.second,
                                  "-extfile",
                                  Path(name + ".ext"),
                                  "-preserveDN"}) &&
           ToDer(name);
  }
  bool Issue(const std::string& name, const std::string& issuer, const std::string& extensions,
             const Dates& dates = {}) {
    return Key(name) && Certify(name, name, "Case " + name, issuer, extensions, dates);
  }

  std::map<std::string, std::string> keys_;  // certificate file: key file
  requesttest::TempFolder folder_;
  Dates valid_, expired_, future_;
};

class CertificateChainTest : public HelperPkcs11SoftFixture {
 protected:
  CertificateChainTest() : HelperPkcs11SoftFixture("chains") {}

  void SetUp() override {
    if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "no openssl";
    pki_ = SharedPki();
    ASSERT_NE(pki_, nullptr) << "the test PKI could not be made";
    HelperPkcs11SoftFixture::SetUp();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    for (CertificateRecord* record : records_) CertificateFree(record);
    records_.clear();
    if (HasFailure() && getenv("CMS_TRACE")) fprintf(stderr, "%s", TraceLines::Dump().c_str());
    TraceLines::Clear();
    TraceSetCallback(saved_);
    HelperPkcs11SoftFixture::TearDown();
  }

  CertificateRecord* Record(const std::string& name) {
    const Bytes der = pki_->Der(name);
    CertificateRecord* record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
    EXPECT_NE(record, nullptr) << name;
    records_.push_back(record);
    return record;
  }

  void OnToken(const std::string& name) {
    const Bytes der = pki_->Der(name);
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ULONG type = CKC_X_509;
    CK_BBOOL yes = 1;
    CK_ATTRIBUTE t[4] = {{CKA_CLASS, &certificateClass, 4},
                         {CKA_CERTIFICATE_TYPE, &type, 4},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_VALUE, const_cast<u8*>(der.data()), static_cast<CK_ULONG>(der.size())}};
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(fl_->C_CreateObject(Session(), t, 4, &handle), CKR_OK) << name;
  }

  void InStore(const char* store, const std::string& name) {
    const Bytes der = pki_->Der(name);
    CLoadCrypt32& crypt = LoadCrypt32();
    const std::u16string wide(store, store + std::strlen(store));
    void* handle = crypt.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvSystemW),
                                       kWinX509AsnEncoding, 0, kWinCertSystemStoreCurrentUser, wide.c_str());
    ASSERT_NE(handle, nullptr) << store;
    EXPECT_TRUE(crypt.CertAddEncodedCertificateToStore(handle, kWinX509AsnEncoding, der.data(),
                                                       static_cast<u32>(der.size()),
                                                       kWinCertStoreAddReplaceExisting, nullptr));
    crypt.CertCloseStore(handle, 0);
  }

  // Empties the user's stores that a case fills.
  void ClearStores() {
    CLoadCrypt32& crypt = LoadCrypt32();
    for (const char* store : {"CA", "Root", "MY"}) {
      const std::u16string wide(store, store + std::strlen(store));
      void* handle =
          crypt.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvSystemW), kWinX509AsnEncoding, 0,
                              kWinCertSystemStoreCurrentUser, wide.c_str());
      ASSERT_NE(handle, nullptr);
      const WinCertContext* context = nullptr;
      while ((context = crypt.CertEnumCertificatesInStore(handle, nullptr)) != nullptr)
        crypt.CertDeleteCertificateFromStore(context);
      crypt.CertCloseStore(handle, 0);
    }
  }

  // The subjects' common names of the chain built for the certificate.
  std::vector<std::string> Chain(CertificateRecord* record) {
    CertificateRecord* chain[8] = {record};
    u32 count = 8;
    EXPECT_TRUE(CertificateBuildChain(chain, &count, 0));
    std::vector<std::string> names;
    for (u32 i = 0; i < count; ++i) {
      char name[256] = {};
      chain[i]->cert.GetNameText(true, name, sizeof name, true);
      const std::string text(name);
      const size_t at = text.find("CN=");
      names.push_back(at == std::string::npos ? text : text.substr(at + 3));
      if (i) CertificateFree(chain[i]);
    }
    return names;
  }

  TraceOutputCallback saved_ = nullptr;
  cmstest::TestPki* pki_ = nullptr;
  std::vector<CertificateRecord*> records_;
};

const std::vector<std::string> kFullChain = {"Vemox RSA User", "Vemox Test Intermediate", "Vemox Test Root"};

TEST_F(CertificateChainTest, ChainsFromTokensAndStoresVerifyToTheRootAnchor) {
  struct Case {
    const char* name;
    bool intermediateOnToken, rootOnToken, intermediateInCa, rootInRoot;
    u32 whole;  // CertificateVerifyChain with the whole-chain flag
  };
  const Case cases[] = {
      {"token certificates, trusted root store", true, true, false, true, CKR_OK},
      {"stand-in stores", false, false, true, true, CKR_OK},
      {"intermediate on the token, root from the store", true, false, false, true, CKR_OK},
      {"self-signed root only on the token: untrusted", true, true, false, false, CKR_FUNCTION_FAILED},
      {"root in the intermediate store: untrusted", false, false, true, false, CKR_FUNCTION_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh token and fresh stores.
    TearDown();
    session_ = 0;
    initialised_ = false;
    SetUp();
    ClearStores();
    if (c.intermediateOnToken) OnToken("ca");
    if (c.rootOnToken) OnToken("root");
    if (c.intermediateInCa) InStore("CA", "ca");
    if (c.rootInRoot) InStore("Root", "root");
    if (!c.rootOnToken && !c.rootInRoot) InStore("CA", "root");
    CertificateRecord* leaf = Record("rsa");
    EXPECT_EQ(Chain(leaf), kFullChain);
    EXPECT_EQ(CertificateVerifyChain(leaf, false), CKR_OK);
    EXPECT_EQ(CertificateVerifyChain(leaf, true), c.whole);
    EXPECT_STREQ(CertificateGetStatusText(leaf), "valid");
    char* text = CertificateChainToBase64(leaf, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::count(text, text + std::strlen(text), ';'), 2);
    std::free(text);
  }
}

TEST_F(CertificateChainTest, ChainsAgreeWithOpensslVerify) {
  static ChainCasePki* cases = [] {
    auto* made = new ChainCasePki;
    if (!made->Build()) {
      delete made;
      made = nullptr;
    }
    return made;
  }();
  ASSERT_NE(cases, nullptr) << "the chain cases could not be made";
  struct Case {
    const char* leaf;
    std::vector<std::string> intermediates;
    const char* root;
    bool valid;
  };
  const Case kCases[] = {
      {"good", {"ca1"}, "root", true},
      {"expired", {"ca1"}, "root", false},
      {"future", {"ca1"}, "root", false},
      {"wrongissuer", {"ca1"}, "root", false},
      {"looping", {"caA", "caB"}, "root", false},
      {"notcaleaf", {"notca"}, "root", false},
      {"nocertsignleaf", {"nocertsign"}, "root", false},
      {"toolong", {"below0", "pathlen0"}, "root", false},
      {"critical", {"ca1"}, "root", false},
      {"oldcaleaf", {"oldca"}, "root", false},
      {"untrusted", {"ca1", "root"}, "other", false},
      {"deep", {"below1", "pathlen1"}, "root", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.leaf);
    std::vector<std::string> verify = {"verify", "-CAfile", cases->Path(c.root) + ".pem"};
    if (!c.intermediates.empty())
      verify.insert(verify.end(), {"-untrusted", cases->Bundle("untrusted.pem", c.intermediates)});
    verify.push_back(cases->Path(c.leaf) + ".pem");
    EXPECT_EQ(cmstest::OpensslQuiet(verify), c.valid) << "openssl verify";

    ClearStores();
    const auto store = [&](const char* name, const std::string& certificate) {
      const Bytes der = cases->Der(certificate);
      CLoadCrypt32& crypt = LoadCrypt32();
      const std::u16string wide(name, name + std::strlen(name));
      void* handle =
          crypt.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvSystemW), kWinX509AsnEncoding, 0,
                              kWinCertSystemStoreCurrentUser, wide.c_str());
      ASSERT_NE(handle, nullptr);
      EXPECT_TRUE(crypt.CertAddEncodedCertificateToStore(handle, kWinX509AsnEncoding, der.data(),
                                                         static_cast<u32>(der.size()),
                                                         kWinCertStoreAddReplaceExisting, nullptr));
      crypt.CertCloseStore(handle, 0);
    };
    store("Root", c.root);
    for (const std::string& name : c.intermediates) store("CA", name);
    const Bytes der = cases->Der(c.leaf);
    CertificateRecord* leaf = CertificateCreate(der.data(), static_cast<u32>(der.size()));
    ASSERT_NE(leaf, nullptr);
    records_.push_back(leaf);
    EXPECT_EQ(CertificateVerifyChain(leaf, true) == CKR_OK, c.valid) << "the library";
  }
}

TEST_F(CertificateChainTest, ALookAlikeRootIsNoAnchor) {
  // Same name as the real root, another key: the intermediate's signature
  // does not verify with it, so nothing is trusted.
  InStore("CA", "ca");
  InStore("Root", "fake");
  CertificateRecord* leaf = Record("rsa");
  EXPECT_NE(CertificateVerifyChain(leaf, true), CKR_OK);
  EXPECT_FALSE(CertificateVerifySignature(Record("ca"), Record("fake")));
  EXPECT_TRUE(CertificateVerifySignature(Record("ca"), Record("root")));
}

TEST_F(CertificateChainTest, SelfSignedRootsAndMissingIssuers) {
  CertificateRecord* root = Record("root");
  EXPECT_EQ(Chain(root), std::vector<std::string>{"Vemox Test Root"});
  EXPECT_EQ(CertificateVerifyWithIssuer(root, nullptr), CKR_OK);
  // Self-signed is not trusted by itself.
  EXPECT_EQ(CertificateVerifyChain(root, true), CKR_FUNCTION_FAILED);
  InStore("Root", "root");
  EXPECT_EQ(CertificateVerifyChain(root, true), CKR_OK);
  // An end entity whose issuer is nowhere.
  CertificateRecord* leaf = Record("ec");
  EXPECT_EQ(CertificateVerifyWithIssuer(leaf, nullptr), CKR_FUNCTION_FAILED);
  EXPECT_EQ(CertificateGetStatusText(leaf), nullptr);
  // No issuer given and no root: no check, so no success.
  EXPECT_FALSE(CertificateVerifySignature(leaf, nullptr));
}

TEST_F(CertificateChainTest, EcdsaSignedCertificatesVerify) {
  OnToken("ecroot");
  InStore("Root", "ecroot");
  CertificateRecord* leaf = Record("ecleaf");
  EXPECT_TRUE(CertificateVerifySignature(leaf, Record("ecroot")));
  EXPECT_FALSE(CertificateVerifySignature(leaf, Record("root")));
  EXPECT_EQ(CertificateVerifyChain(leaf, true), CKR_OK);
  // A changed to-be-signed byte breaks the signature.
  Bytes der = pki_->Der("ecleaf");
  der[40] ^= 0x01;
  CertificateRecord* changed = CertificateCreate(der.data(), static_cast<u32>(der.size()));
  if (changed) {
    records_.push_back(changed);
    EXPECT_FALSE(CertificateVerifySignature(changed, Record("ecroot")));
  }
}

TEST_F(CertificateChainTest, DataStoreRootsAreAnchors) {
  // The library's store as a sidecar file beside a stand-in library path,
  // holding the intermediate and the root.
  ProcessContext* ctx = ContextGet();
  ASSERT_NE(ctx, nullptr);
  char library[512] = {};
  ASSERT_TRUE(OsGetLibraryDirectory(library, sizeof library));
  const std::string original = std::string(library) + (OsGetLibraryName() ? OsGetLibraryName() : "");
  const std::string folder = pki_->Path("store-tree");
  std::filesystem::create_directories(folder);
  cryptotest::WriteFile(folder + "/ca.crt", pki_->Der("ca"));
  cryptotest::WriteFile(folder + "/root.crt", pki_->Der("root"));
  u32 packedLength = 0;
  u8* packed = DataStorePackDirectory(folder.c_str(), &packedLength);
  ASSERT_NE(packed, nullptr);
  std::filesystem::create_directories(pki_->Path("side"));
  cryptotest::WriteFile(pki_->Path("side/") + ctx->key + ".db", Bytes(packed, packed + packedLength));
  std::free(packed);
  const std::string side = pki_->Path("side/") + ctx->libraryFileName;
  pki_->Write("side/" + std::string(ctx->libraryFileName), "not a module");
  ASSERT_TRUE(OsSetLibraryPath(side.c_str()));
  DataStoreReleaseProcessLists();

  CertificateRecord* leaf = Record("rsa");
  EXPECT_EQ(Chain(leaf), kFullChain);
  EXPECT_EQ(CertificateVerifyChain(leaf, true), CKR_OK);
  // The same chain without the store has no anchor.
  OsSetLibraryPath(original.c_str());
  DataStoreReleaseProcessLists();
  InStore("CA", "ca");
  InStore("CA", "root");
  EXPECT_EQ(CertificateVerifyChain(leaf, true), CKR_FUNCTION_FAILED);
}

TEST_F(CertificateChainTest, StoreLookupsAndSettings) {
  InStore("MY", "rsa");
  CertificateRecord* rsa = Record("rsa");
  CertificateRecord* found = nullptr;
  ASSERT_TRUE(
      CertificateFindByIssuerSerial(rsa->cert.issuer.data, rsa->cert.issuer.length,
                                    rsa->cert.serialNumber.data, rsa->cert.serialNumber.length, &found) ||
      (CapiRegisterCertificateCalls(),
       CertificateFindByIssuerSerial(rsa->cert.issuer.data, rsa->cert.issuer.length,
                                     rsa->cert.serialNumber.data, rsa->cert.serialNumber.length, &found)));
  EXPECT_TRUE(CertificateIsEqual(found, rsa));
  EXPECT_FALSE(CertificateIsEqual(found, Record("ec")));
  CertificateFree(found);
  CertListEntry* list = CertListReadStore("MY");
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(CertificateIsEqual(list->certificate, rsa));
  CertListFree(list);
  Write(MainPath(), Read(MainPath()) + "[CSP]\n");
  CspFreeSettings();
  ASSERT_NE(CspGetSettings(), nullptr);
  EXPECT_EQ(CspGetSettings()->otherStoreList, "TrustedPeople;addressbook");
  CspFreeSettings();
}

}  // namespace
