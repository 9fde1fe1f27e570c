// The certificate module's message operations over a soft token: the choice
// between the system's own CMS code and the CryptoAPI stand-in, PIN errors
// that end a decryption, signing in the raw and PKCS#7 formats, the expected
// signer of a verification, and the expiry warning of token certificates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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
#include "system/LoadCrypt32.h"

namespace {

using testbytes::Bytes;

constexpr u32 kPkcs12Class = 0xFFFF0001;
const std::string kText = "A message for the certificate module.\n";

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

class MessageFixture : public HelperPkcs11SoftFixture {
 protected:
  explicit MessageFixture(const char* checkExpire)
      : HelperPkcs11SoftFixture("messages", std::string("CheckExpire=") + checkExpire + "\n") {}

  void SetUp() override {
    if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "no openssl";
    pki_ = SharedPki();
    ASSERT_NE(pki_, nullptr) << "the test PKI could not be made";
    HelperPkcs11SoftFixture::SetUp();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    for (const char* name : {"rsa", "ec"}) Import(pki_->File(std::string(name) + ".p12"));
    ProcessContext* ctx = ContextGet();
    ASSERT_NE(ctx, nullptr);
    encrypt_ = ctx->settings.pluginUseInternalEncrypt;
    verify_ = ctx->settings.pluginUseInternalVerify;
  }
  void TearDown() override {
    if (ProcessContext* ctx = ContextGet()) {
      ctx->settings.pluginUseInternalEncrypt = encrypt_;
      ctx->settings.pluginUseInternalVerify = verify_;
    }
    for (CertificateRecord* record : records_) CertificateFree(record);
    records_.clear();
    TraceLines::Clear();
    TraceSetCallback(saved_);
    HelperPkcs11SoftFixture::TearDown();
  }

  void Import(const Bytes& file) {
    CK_OBJECT_CLASS importClass = kPkcs12Class;
    CK_BBOOL yes = 1;
    CK_ATTRIBUTE t[4] = {{CKA_CLASS, &importClass, 4},
                         {CKA_VALUE, const_cast<u8*>(file.data()), static_cast<CK_ULONG>(file.size())},
                         {CKA_PASSWORD, const_cast<char*>(cmstest::kP12Password), 8},
                         {CKA_TOKEN, &yes, 1}};
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(fl_->C_CreateObject(Session(), t, 4, &handle), CKR_OK);
  }

  CertificateRecord* Record(const std::string& name, bool onToken) {
    const Bytes der = pki_->Der(name);
    CertificateRecord* record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
    EXPECT_NE(record, nullptr) << name;
    if (record && onToken) record->tag = slot_;
    records_.push_back(record);
    return record;
  }

  void InStore(const char* store, const std::string& name) {
    const Bytes der = pki_->Der(name);
    CLoadCrypt32& crypt = LoadCrypt32();
    const std::u16string wide(store, store + std::strlen(store));
    void* handle = crypt.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvSystemW),
                                       kWinX509AsnEncoding, 0, kWinCertSystemStoreCurrentUser, wide.c_str());
    ASSERT_NE(handle, nullptr) << store;
    crypt.CertAddEncodedCertificateToStore(handle, kWinX509AsnEncoding, der.data(),
                                           static_cast<u32>(der.size()), kWinCertStoreAddReplaceExisting,
                                           nullptr);
    crypt.CertCloseStore(handle, 0);
  }

  Bytes Text() const { return Bytes(kText.begin(), kText.end()); }

  TraceOutputCallback saved_ = nullptr;
  cmstest::TestPki* pki_ = nullptr;
  std::vector<CertificateRecord*> records_;
  u32 encrypt_ = 0;
  u32 verify_ = 0;
};

class CertificateMessageTest : public MessageFixture {
 protected:
  CertificateMessageTest() : MessageFixture("5;2000") {}
};

class CertificateNoExpireTest : public MessageFixture {
 protected:
  CertificateNoExpireTest() : MessageFixture("0") {}
};

TEST_F(CertificateMessageTest, EncryptionGoesInternalByTheSettingAndRecipient) {
  struct Case {
    u32 setting;
    const char* recipient;
    CK_RV expected;  // the CryptoAPI's envelopes have RSA recipients only: 6 for EC
  };
  // The CryptoAPI's envelope opens internally too.
  const Case cases[] = {
      {1, "rsa", CKR_OK}, {1, "ec", CKR_OK}, {2, "rsa", CKR_OK}, {0, "ec", CKR_FUNCTION_FAILED}};
  const Bytes text = Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.setting) + " " + c.recipient);
    ContextGet()->settings.pluginUseInternalEncrypt = c.setting;
    CertListEntry entry{};
    entry.certificate = Record(c.recipient, true);
    u8* message = nullptr;
    u32 length = 0;
    EXPECT_EQ(CertificateEncryptMessage("2.16.840.1.101.3.4.1.2", nullptr, false, &entry, text.data(),
                                        static_cast<u32>(text.size()), &message, &length),
              c.expected);
    if (c.expected == CKR_OK) {
      u8* data = nullptr;
      u32 dataLength = 0;
      EXPECT_EQ(
          CertificateDecryptMessage(nullptr, nullptr, kPin, true, false, message, length, &data, &dataLength),
          CKR_OK);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data), dataLength), kText);
      std::free(data);
    }
    std::free(message);
  }
}

TEST_F(CertificateMessageTest, APinErrorEndsTheDecryption) {
  ContextGet()->settings.pluginUseInternalEncrypt = 2;
  CertListEntry entry{};
  entry.certificate = Record("rsa", true);
  const Bytes text = Text();
  u8* message = nullptr;
  u32 length = 0;
  ASSERT_EQ(CertificateEncryptMessage("2.16.840.1.101.3.4.1.2", nullptr, false, &entry, text.data(),
                                      static_cast<u32>(text.size()), &message, &length),
            CKR_OK);
  ASSERT_EQ(fl_->C_Logout(Session()), CKR_OK);
  TraceLines::Clear();
  u8* data = nullptr;
  u32 dataLength = 0;
  EXPECT_EQ(CertificateDecryptMessage(nullptr, Record("rsa", true), "9999", true, false, message, length,
                                      &data, &dataLength),
            CKR_PIN_INCORRECT);
  EXPECT_EQ(TraceLines::Count("Certificate - Failed to decrypt message"), 0u) << TraceLines::Dump();
  // A message that is shorter than its header says is refused before any
  // decryption.
  EXPECT_EQ(
      CertificateDecryptMessage(nullptr, nullptr, kPin, true, false, message, length / 2, &data, &dataLength),
      CKR_FUNCTION_FAILED);
  std::free(message);
}

TEST_F(CertificateMessageTest, SignsRawAndAsPkcs7WithTheChain) {
  InStore("CA", "ca");
  InStore("Root", "root");
  const Bytes text = Text();
  CertificateRecord* signer = Record("rsa", true);
  // Raw: the bare signature, which openssl checks with the certificate.
  u8* raw = nullptr;
  u32 rawLength = 0;
  ASSERT_EQ(CertificateSignData(0, nullptr, "1.2.840.113549.1.1.11", signer, false, kPin, 0, false, 0, false,
                                text.data(), static_cast<u32>(text.size()), &raw, &rawLength),
            CKR_OK);
  EXPECT_EQ(rawLength, 256u);
  pki_->WriteBytes("raw.sig", Bytes(raw, raw + rawLength));
  std::free(raw);
  pki_->Write("text.txt", kText);
  ASSERT_TRUE(cmstest::OpensslQuiet(
      {"x509", "-in", pki_->Path("rsa.pem"), "-pubkey", "-noout", "-out", pki_->Path("rsa.pub")}));
  EXPECT_TRUE(cmstest::OpensslQuiet({"dgst", "-sha256", "-verify", pki_->Path("rsa.pub"), "-signature",
                                     pki_->Path("raw.sig"), pki_->Path("text.txt")}));
  EXPECT_EQ(CertificateSignData(0, "host", "1.2.840.113549.1.1.11", signer, false, kPin, 0, false, 0, false,
                                text.data(), static_cast<u32>(text.size()), &raw, &rawLength),
            static_cast<CK_RV>(-1));
  EXPECT_EQ(CertificateSignData(0, nullptr, "1.2.840.113549.1.1.11", signer, false, kPin, 7, false, 0, false,
                                text.data(), static_cast<u32>(text.size()), &raw, &rawLength),
            static_cast<CK_RV>(-1));

  // PKCS#7 with the chain: openssl needs nothing but the root to verify.
  u8* message = nullptr;
  u32 length = 0;
  ASSERT_EQ(CertificateSignData(0, nullptr, "1.2.840.10045.4.3.2", Record("ec", true), false, kPin, 1, true,
                                0, false, text.data(), static_cast<u32>(text.size()), &message, &length),
            CKR_OK);
  pki_->WriteBytes("chain.p7s", Bytes(message, message + length));
  const std::string said = requesttest::OpensslAll(
      {"cms", "-verify", "-binary", "-inform", "DER", "-in", pki_->Path("chain.p7s"), "-CAfile",
       pki_->Path("root.pem"), "-purpose", "any", "-out", pki_->Path("verified.txt")});
  EXPECT_NE(said.find("Verification successful"), std::string::npos) << said;

  // The expected signer decides; the content and signer are checked too.
  ContextGet()->settings.pluginUseInternalVerify = 2;
  const Bytes ecDer = pki_->Der("ec");
  const Bytes rsaDer = pki_->Der("rsa");
  u32 messageLength = length;
  u8* content = nullptr;
  u32 contentLength = 0;
  EXPECT_EQ(CertificateVerifyMessage(0, Record("rsa", false), message, &messageLength, &content,
                                     &contentLength, nullptr, nullptr),
            CKR_FUNCTION_FAILED);
  EXPECT_EQ(content, nullptr);
  EXPECT_EQ(CertificateVerifyMessage(0, Record("ec", false), message, &messageLength, &content,
                                     &contentLength, nullptr, nullptr),
            CKR_OK);
  std::free(content);
  EXPECT_TRUE(CertificateVerifyMessageContent(message, length, text.data(), static_cast<u32>(text.size()),
                                              ecDer.data(), static_cast<u32>(ecDer.size())));
  EXPECT_FALSE(CertificateVerifyMessageContent(message, length, text.data(),
                                               static_cast<u32>(text.size()) - 1, ecDer.data(),
                                               static_cast<u32>(ecDer.size())));
  EXPECT_FALSE(CertificateVerifyMessageContent(message, length, text.data(), static_cast<u32>(text.size()),
                                               rsaDer.data(), static_cast<u32>(rsaDer.size())));
  std::free(message);
}

TEST_F(CertificateMessageTest, VerificationGoesToTheStandInWhenItCan) {
  ContextGet()->settings.pluginUseInternalVerify = 1;
  const Bytes text = Text();
  struct Case {
    const char* signer;
    const char* algorithm;
    bool internal;
  };
  for (const Case& c :
       {Case{"rsa", "1.2.840.113549.1.1.11", false}, Case{"ec", "1.2.840.10045.4.3.2", true}}) {
    SCOPED_TRACE(c.signer);
    u8* message = nullptr;
    u32 length = 0;
    ASSERT_EQ(CertificateSignData(0, nullptr, c.algorithm, Record(c.signer, true), false, kPin, 1, false, 0,
                                  false, text.data(), static_cast<u32>(text.size()), &message, &length),
              CKR_OK);
    EXPECT_EQ(CapiCanVerifyMessage(message, length), !c.internal);
    bool internal = !c.internal;
    u32 messageLength = length;
    CertificateRecord* signer = nullptr;
    EXPECT_EQ(
        CertificateVerifyMessage(0, nullptr, message, &messageLength, nullptr, nullptr, &signer, &internal),
        CKR_OK);
    EXPECT_EQ(internal, c.internal);
    EXPECT_TRUE(CertificateIsEqual(signer, Record(c.signer, false)));
    CertificateFree(signer);
    // One changed signature byte fails either way.
    message[length - 5] ^= 0x01;
    EXPECT_EQ(
        CertificateVerifyMessage(0, nullptr, message, &messageLength, nullptr, nullptr, nullptr, nullptr),
        CKR_SIGNATURE_INVALID);
    std::free(message);
  }
}

TEST_F(CertificateMessageTest, ExpiryWarningOfTokenCertificates) {
  u32 remaining = 0;
  // The first entry (5 days) does not apply, the second (2000 days) does.
  EXPECT_TRUE(CertificateCheckExpireWarning(nullptr, Record("rsa", true), &remaining));
  EXPECT_GT(remaining, 86400u * 1000);
  EXPECT_FALSE(CertificateCheckExpireWarning(nullptr, Record("rsa", false), &remaining));
  EXPECT_FALSE(CertificateCheckExpireWarning(nullptr, Record("ca", true), &remaining));
}

TEST_F(CertificateNoExpireTest, ExpiryWarningSwitchedOff) {
  u32 remaining = 7;
  EXPECT_FALSE(CertificateCheckExpireWarning(nullptr, Record("rsa", true), &remaining));
  EXPECT_EQ(remaining, 0u);
}

}  // namespace
