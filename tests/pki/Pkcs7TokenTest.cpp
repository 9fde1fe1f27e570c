// CMS signing, verification, enveloping and decryption with keys on a soft
// token, judged by openssl cms both ways: what we make, openssl opens; what
// openssl makes, we open; and changed messages fail on our side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"
#include "pki/CmsTestPki.h"
#include "pki/DerPkcs7.h"
#include "pki/Pkcs7.h"

namespace {

using testbytes::Bytes;

constexpr u32 kPkcs12Class = 0xFFFF0001;
const std::string kText = "CMS content signed and sealed on a token.\n";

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

class Pkcs7TokenTest : public HelperPkcs11SoftFixture {
 protected:
  Pkcs7TokenTest() : HelperPkcs11SoftFixture("cms") {}

  void SetUp() override {
    if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "no openssl";
    pki_ = SharedPki();
    ASSERT_NE(pki_, nullptr) << "the test PKI could not be made";
    HelperPkcs11SoftFixture::SetUp();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    for (const char* name : {"rsa", "ec"}) Import(pki_->File(std::string(name) + ".p12"));
  }
  void TearDown() override {
    for (CertificateRecord* record : records_) CertificateFree(record);
    if (HasFailure() && getenv("CMS_TRACE")) fprintf(stderr, "%s", TraceLines::Dump().c_str());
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

  // A record of a certificate of the PKI; token certificates carry the slot.
  CertificateRecord* Record(const std::string& name) {
    const Bytes der = pki_->Der(name);
    CertificateRecord* record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
    EXPECT_NE(record, nullptr) << name;
    if (!record) return nullptr;
    if (name == "rsa" || name == "ec") record->tag = slot_;
    records_.push_back(record);
    return record;
  }

  Bytes Sign(const char* algorithm, const std::string& signer, bool detached, const Bytes& data,
             CK_RV expected = CKR_OK) {
    CertificateRecord* chain[2] = {Record(signer), Record("ca")};
    u8* message = nullptr;
    u32 length = 0;
    EXPECT_EQ(Pkcs7Sign(nullptr, nullptr, algorithm, kPin, chain, 2, false, detached, 1765000000, false,
                        data.data(), static_cast<u32>(data.size()), &message, &length),
              expected);
    Bytes out(message, message + length);
    std::free(message);
    return out;
  }

  CK_RV Verify(const Bytes& message, const Bytes* detached, std::string* content, std::string* signer) {
    u8* data = nullptr;
    u32 length = 0;
    CertificateRecord* record = nullptr;
    bool verified = false;
    const CK_RV rv = Pkcs7Verify(false, message.data(), static_cast<u32>(message.size()), &data, &length,
                                 &record, &verified, detached ? detached->data() : nullptr,
                                 detached ? static_cast<u32>(detached->size()) : 0);
    EXPECT_EQ(verified, rv == CKR_OK);
    if (content) content->assign(data ? reinterpret_cast<char*>(data) : "", length);
    if (signer && record) {
      char name[128] = {};
      record->cert.GetNameText(true, name, sizeof name, true);
      *signer = name;
    }
    std::free(data);
    CertificateFree(record);
    return rv;
  }

  std::string OpensslVerify(const Bytes& message, bool detached) {
    pki_->WriteBytes("ours.p7s", message);
    pki_->Write("content.txt", kText);
    std::vector<std::string> args = {"cms",
                                     "-verify",
                                     "-binary",
                                     "-inform",
                                     "DER",
                                     "-in",
                                     pki_->Path("ours.p7s"),
                                     "-CAfile",
                                     pki_->Path("root.pem"),
                                     "-purpose",
                                     "any",
                                     "-out",
                                     pki_->Path("verified.txt")};
    if (detached) args.insert(args.end(), {"-content", pki_->Path("content.txt")});
    return requesttest::OpensslAll(args);
  }

  Bytes Bytes_(const std::string& text) { return Bytes(text.begin(), text.end()); }

  TraceOutputCallback saved_ = nullptr;
  cmstest::TestPki* pki_ = nullptr;
  std::vector<CertificateRecord*> records_;
};

struct SignCase {
  const char* name;
  const char* algorithm;
  const char* signer;
};
const SignCase kSignCases[] = {
    {"rsa-pkcs1", "1.2.840.113549.1.1.11", "rsa"},
    {"rsa-pss", "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.1", "rsa"},
    {"ecdsa", "1.2.840.10045.4.3.2", "ec"},
};

TEST_F(Pkcs7TokenTest, OpensslVerifiesOurSignatures) {
  for (const SignCase& c : kSignCases) {
    for (bool detached : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (detached ? " detached" : " attached"));
      const Bytes message = Sign(c.algorithm, c.signer, detached, Bytes_(kText));
      ASSERT_FALSE(message.empty());
      const std::string said = OpensslVerify(message, detached);
      EXPECT_NE(said.find("Verification successful"), std::string::npos) << said;
      EXPECT_EQ(pki_->File("verified.txt"), Bytes_(kText));
      // And our own verification agrees.
      std::string content, signer;
      // A detached signature without its content does not verify.
      EXPECT_EQ(Verify(message, nullptr, &content, &signer), detached ? CKR_SIGNATURE_INVALID : CKR_OK);
      const Bytes text = Bytes_(kText);
      EXPECT_EQ(Verify(message, detached ? &text : nullptr, &content, &signer), CKR_OK);
      EXPECT_EQ(content, kText);
      EXPECT_NE(signer.find(std::string(c.signer) == "rsa" ? "Vemox RSA User" : "Vemox EC User"),
                std::string::npos)
          << signer;
    }
  }
}

TEST_F(Pkcs7TokenTest, SignaturesOverAComputedHash) {
  // SHA-256 of the text, signed with the algorithms that name no digest: the
  // message records SHA-256 and verifies against the content.
  pki_->Write("content.txt", kText);
  const std::string hex = cryptotest::Openssl({"dgst", "-sha256", "-r", pki_->Path("content.txt")});
  const Bytes hash = testbytes::Hex(hex.substr(0, 64));
  ASSERT_EQ(hash.size(), 32u);
  struct Case {
    const char* algorithm;
    const char* signer;
  };
  for (const Case& c : {Case{"1.2.840.113549.1.1.1", "rsa"}, Case{"1.2.840.10045.2.1", "ec"}}) {
    SCOPED_TRACE(c.algorithm);
    const Bytes message = Sign(c.algorithm, c.signer, true, hash);
    ASSERT_FALSE(message.empty());
    CDerPkcs7 p7;
    ASSERT_EQ(p7.Load(message.data(), static_cast<u32>(message.size())), 0);
    EXPECT_STREQ(p7.digestAlgorithm.oid.text, "2.16.840.1.101.3.4.2.1");
    EXPECT_FALSE(p7.hasEncapsulatedContent);
    const std::string said = OpensslVerify(message, true);
    EXPECT_NE(said.find("Verification successful"), std::string::npos) << said;
  }
}

TEST_F(Pkcs7TokenTest, VerifiesOpensslSignaturesAndRejectsChanges) {
  pki_->Write("content.txt", kText);
  struct Case {
    const char* name;
    const char* signer;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"rsa-pkcs1", "rsa", {}},
      {"rsa-pss", "rsa", {"-keyopt", "rsa_padding_mode:pss"}},
      {"ecdsa", "ec", {}},
      {"rsa-no-attributes", "rsa", {"-noattr"}},
      {"ecdsa-no-attributes", "ec", {"-noattr"}},
  };
  const Bytes text = Bytes_(kText);
  for (const Case& c : cases) {
    for (bool detached : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (detached ? " detached" : " attached"));
      std::vector<std::string> args = {"cms",
                                       "-sign",
                                       "-binary",
                                       "-in",
                                       pki_->Path("content.txt"),
                                       "-signer",
                                       pki_->Path(c.signer) + ".pem",
                                       "-inkey",
                                       pki_->Path(c.signer) + ".key",
                                       "-certfile",
                                       pki_->Path("ca.pem"),
                                       "-outform",
                                       "DER",
                                       "-out",
                                       pki_->Path("theirs.p7s"),
                                       "-md",
                                       "sha256"};
      if (!detached) args.push_back("-nodetach");
      args.insert(args.end(), c.options.begin(), c.options.end());
      ASSERT_TRUE(cmstest::OpensslQuiet(args));
      const Bytes message = pki_->File("theirs.p7s");
      std::string content, signer;
      EXPECT_EQ(Verify(message, detached ? &text : nullptr, &content, &signer), CKR_OK);
      EXPECT_EQ(content, kText);

      // A changed content: in the message, or the detached one given.
      Bytes changed = message;
      Bytes other = text;
      other[0] ^= 1;
      if (!detached) {
        const auto at = std::search(changed.begin(), changed.end(), text.begin(), text.end());
        ASSERT_NE(at, changed.end());
        *at ^= 1;
      }
      EXPECT_EQ(Verify(changed, detached ? &other : nullptr, nullptr, nullptr), CKR_SIGNATURE_INVALID);
    }
  }
}

TEST_F(Pkcs7TokenTest, RejectsAChangedMessageDigest) {
  const Bytes message = Sign("1.2.840.113549.1.1.11", "rsa", false, Bytes_(kText));
  CDerPkcs7 p7;
  ASSERT_EQ(p7.Load(message.data(), static_cast<u32>(message.size())), 0);
  // The messageDigest value: OID 1.2.840.113549.1.9.4, SET, OCTET STRING 32.
  const Bytes oid = testbytes::Hex("06092A864886F70D010904");
  Bytes changed = message;
  const auto at = std::search(changed.begin(), changed.end(), oid.begin(), oid.end());
  ASSERT_NE(at, changed.end());
  *(at + oid.size() + 4 + 5) ^= 0x01;
  EXPECT_EQ(Verify(changed, nullptr, nullptr, nullptr), CKR_SIGNATURE_INVALID);
  // A signature made over other bytes fails the same way.
  Bytes signature = message;
  signature[signature.size() - 3] ^= 0x40;
  EXPECT_EQ(Verify(signature, nullptr, nullptr, nullptr), CKR_SIGNATURE_INVALID);
  // Garbage is no signature.
  const Bytes garbage = testbytes::Hex("3003020101");
  EXPECT_EQ(Verify(garbage, nullptr, nullptr, nullptr), CKR_SIGNATURE_INVALID);
}

TEST_F(Pkcs7TokenTest, DecryptsOpensslEnvelopes) {
  pki_->Write("content.txt", kText);
  struct Case {
    const char* name;
    const char* recipient;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"rsa-v15-aes128", "rsa", {"-aes128"}},
      {"rsa-oaep-aes256", "rsa", {"-aes256", "-keyopt", "rsa_padding_mode:oaep"}},
      {"rsa-3des", "rsa", {"-des3"}},
      {"ec-aes128", "ec", {"-aes128"}},
      {"ec-aes256", "ec", {"-aes256"}},
      {"ec-aes256-sha256kdf", "ec", {"-aes256", "-keyopt", "ecdh_kdf_md:sha256"}},
      {"ec-3des", "ec", {"-des3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"cms",
                                     "-encrypt",
                                     "-binary",
                                     "-in",
                                     pki_->Path("content.txt"),
                                     "-outform",
                                     "DER",
                                     "-out",
                                     pki_->Path("theirs.p7m"),
                                     "-recip",
                                     pki_->Path(c.recipient) + ".pem"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(cmstest::OpensslQuiet(args));
    const Bytes message = pki_->File("theirs.p7m");
    for (bool withRecord : {true, false}) {
      SCOPED_TRACE(withRecord ? "named certificate" : "certificate found");
      u8* data = nullptr;
      u32 length = 0;
      const CK_RV rv = Pkcs7Decrypt(nullptr, withRecord ? Record(c.recipient) : nullptr, kPin, message.data(),
                                    static_cast<u32>(message.size()), &data, &length);
      // Without a record the token's certificate is found by issuer and
      // serial number.
      EXPECT_EQ(rv, CKR_OK);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), kText);
      std::free(data);
    }
  }
  // Not an envelope at all.
  u8* data = nullptr;
  u32 length = 0;
  const Bytes garbage = testbytes::Hex("30050603550403");
  EXPECT_EQ(Pkcs7Decrypt(nullptr, Record("rsa"), kPin, garbage.data(), static_cast<u32>(garbage.size()),
                         &data, &length),
            CKR_ENCRYPTED_DATA_INVALID);
}

TEST_F(Pkcs7TokenTest, OpensslDecryptsOurEnvelopes) {
  struct Case {
    const char* name;
    const char* cipher;
    const char* keyOid;
    std::vector<const char*> recipients;
  };
  const Case cases[] = {
      {"rsa-default-oaep", "2.16.840.1.101.3.4.1.2", nullptr, {"rsa"}},
      {"rsa-v15", "2.16.840.1.101.3.4.1.42", "1.2.840.113549.1.1.1", {"rsa"}},
      {"rsa-3des", "1.2.840.113549.3.7", nullptr, {"rsa"}},
      {"ec-aes128", "2.16.840.1.101.3.4.1.2", nullptr, {"ec"}},
      {"ec-aes256", "2.16.840.1.101.3.4.1.42", nullptr, {"ec"}},
      {"ec-3des", "1.2.840.113549.3.7", nullptr, {"ec"}},
      {"ec-sha1kdf", "2.16.840.1.101.3.4.1.42", "1.3.133.16.840.63.0.2", {"ec"}},
      {"both", "2.16.840.1.101.3.4.1.2", nullptr, {"rsa", "ec"}},
  };
  const Bytes text = Bytes_(kText);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CertListEntry> entries(c.recipients.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      std::memset(&entries[i], 0, sizeof entries[i]);
      entries[i].certificate = Record(c.recipients[i]);
      if (i) entries[i - 1].next = &entries[i];
    }
    u8* message = nullptr;
    u32 length = 0;
    ASSERT_EQ(Pkcs7Encrypt(c.cipher, c.keyOid, false, entries.data(), text.data(),
                           static_cast<u32>(text.size()), &message, &length),
              CKR_OK);
    const Bytes ours(message, message + length);
    std::free(message);
    pki_->WriteBytes("ours.p7m", ours);
    for (const char* recipient : c.recipients) {
      SCOPED_TRACE(recipient);
      std::remove(pki_->Path("decrypted.txt").c_str());
      const std::string said =
          requesttest::OpensslAll({"cms", "-decrypt", "-binary", "-inform", "DER", "-in",
                                   pki_->Path("ours.p7m"), "-recip", pki_->Path(recipient) + ".pem", "-inkey",
                                   pki_->Path(recipient) + ".key", "-out", pki_->Path("decrypted.txt")});
      EXPECT_EQ(pki_->File("decrypted.txt"), text) << said;
      // And back through our own decryption with the token key.
      u8* data = nullptr;
      u32 dataLength = 0;
      EXPECT_EQ(Pkcs7Decrypt(nullptr, Record(recipient), kPin, ours.data(), static_cast<u32>(ours.size()),
                             &data, &dataLength),
                CKR_OK);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(data), dataLength), kText);
      std::free(data);
    }
  }
}

// Encrypting needs no key of the sender's: the content key of the message
// and the recipient's public key are session objects, so no token needs to
// be logged in, also for recipients whose certificates are on no token.
TEST_F(Pkcs7TokenTest, EncryptsForOthersWithNoTokenLoggedIn) {
  pki_->Write("other.ext", "basicConstraints=CA:FALSE\nkeyUsage=keyEncipherment\n");
  ASSERT_TRUE(cmstest::OpensslQuiet({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                     pki_->Path("other.key"), "-out", pki_->Path("other.pem"), "-subj",
                                     "/CN=Vemox Other Recipient", "-days", "30", "-addext",
                                     "keyUsage=keyEncipherment", "-addext", "basicConstraints=CA:FALSE"}));
  ASSERT_TRUE(cmstest::OpensslQuiet(
      {"x509", "-in", pki_->Path("other.pem"), "-outform", "DER", "-out", pki_->Path("other.der")}));
  ASSERT_EQ(fl_->C_Logout(Session()), CKR_OK);
  CK_SESSION_INFO info{};
  ASSERT_EQ(fl_->C_GetSessionInfo(Session(), &info), CKR_OK);
  ASSERT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  const Bytes text = Bytes_(kText);
  for (const char* recipient : {"other", "ecleaf"}) {
    SCOPED_TRACE(recipient);
    CertListEntry entry{};
    entry.certificate = Record(recipient);
    u8* message = nullptr;
    u32 length = 0;
    ASSERT_EQ(Pkcs7Encrypt("2.16.840.1.101.3.4.1.42", nullptr, false, &entry, text.data(),
                           static_cast<u32>(text.size()), &message, &length),
              CKR_OK)
        << TraceLines::Dump();
    pki_->WriteBytes("others.p7m", Bytes(message, message + length));
    std::free(message);
    std::remove(pki_->Path("decrypted.txt").c_str());
    const std::string said =
        requesttest::OpensslAll({"cms", "-decrypt", "-binary", "-inform", "DER", "-in",
                                 pki_->Path("others.p7m"), "-recip", pki_->Path(recipient) + ".pem", "-inkey",
                                 pki_->Path(recipient) + ".key", "-out", pki_->Path("decrypted.txt")});
    EXPECT_EQ(pki_->File("decrypted.txt"), text) << said;
  }
  // Nothing of the messages stays behind on the token.
  EXPECT_EQ(fl_->C_GetSessionInfo(Session(), &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
}

TEST_F(Pkcs7TokenTest, EncryptionFailsWhenARecipientFails) {
  // The root has no key usage for encryption; DES has no key wrap for EC.
  struct Case {
    const char* name;
    const char* cipher;
    std::vector<const char*> recipients;
  };
  const Case cases[] = {
      {"CA certificate among the recipients", "2.16.840.1.101.3.4.1.2", {"rsa", "root"}},
      {"EC recipient with DES", "1.3.14.3.2.7", {"ec"}},
  };
  const Bytes text = Bytes_(kText);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CertListEntry> entries(c.recipients.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      std::memset(&entries[i], 0, sizeof entries[i]);
      entries[i].certificate = Record(c.recipients[i]);
      if (i) entries[i - 1].next = &entries[i];
    }
    u8* message = nullptr;
    u32 length = 0;
    EXPECT_EQ(Pkcs7Encrypt(c.cipher, nullptr, false, entries.data(), text.data(),
                           static_cast<u32>(text.size()), &message, &length),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(message, nullptr);
  }
}

TEST_F(Pkcs7TokenTest, AppendedCertificatesAreFoundForTheRecipients) {
  CertListEntry entry{};
  entry.certificate = Record("rsa");
  const Bytes text = Bytes_(kText);
  u8* message = nullptr;
  u32 length = 0;
  ASSERT_EQ(Pkcs7Encrypt("2.16.840.1.101.3.4.1.2", nullptr, true, &entry, text.data(),
                         static_cast<u32>(text.size()), &message, &length),
            CKR_OK);
  const Bytes ours(message, message + length);
  std::free(message);
  CDerPkcs7 p7;
  ASSERT_EQ(p7.Load(ours.data(), static_cast<u32>(ours.size())), 0);
  u8* working = nullptr;
  u32 workingLength = 0;
  p7.GetData(&working, &workingLength);
  EXPECT_EQ(workingLength + pki_->Der("rsa").size(), ours.size());
  CertificateRecord* found[4] = {};
  u32 count = 0;
  ASSERT_EQ(Pkcs7ListCertificates(ours.data(), static_cast<u32>(ours.size()), found, 4, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  u8* der = nullptr;
  u32 derLength = 0;
  found[0]->cert.GetData(&der, &derLength);
  EXPECT_EQ(Bytes(der, der + derLength), pki_->Der("rsa"));
  CertificateFree(found[0]);
  char* list = Pkcs7GetCertificateText(ours.data(), static_cast<u32>(ours.size()), true);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list).back(), ';');
  std::free(list);
}

}  // namespace
