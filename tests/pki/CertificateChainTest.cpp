// Certificate chains of the three-level test PKI from the data store, the
// tokens and the system stores of the crypt32 stand-in, verified up to a
// trust anchor; and the message dispatch over the soft token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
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
