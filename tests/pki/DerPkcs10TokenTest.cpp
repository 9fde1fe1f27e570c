// Requests as enrolment builds them: the key pair on a soft token, which
// signs the to-be-signed bytes; openssl req -verify is the judge. Two such
// requests in a CMC request open level by level in openssl asn1parse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/HelperPkcs11CryptoSupport.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "pki/DerCMC.h"
#include "pki/DerPkcs10.h"
#include "pki/DerPkcs10TestSupport.h"

namespace {

using testbytes::Bytes;
using testbytes::Hex;

constexpr char kSha256Rsa[] = "1.2.840.113549.1.1.11";
constexpr char kEcdsaSha256[] = "1.2.840.10045.4.3.2";
constexpr char kSigningTime[] = "1.2.840.113549.1.9.5";

class DerPkcs10TokenTest : public HelperPkcs11SoftFixture {
 protected:
  DerPkcs10TokenTest() : HelperPkcs11SoftFixture("requests") {}

  void SetUp() override {
    if (!cryptotest::HaveOpenssl()) GTEST_SKIP() << "no openssl";
    HelperPkcs11SoftFixture::SetUp();
  }

  struct Pair {
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
  };

  Pair Generate(bool rsa) {
    Pair pair;
    CK_BBOOL no = 0, yes = 1;
    if (rsa) {
      CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
      u32 bits = 2048;
      u8 exponent[] = {1, 0, 1};
      CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, 1},
                            {CKA_MODULUS_BITS, &bits, 4},
                            {CKA_PUBLIC_EXPONENT, exponent, 3},
                            {CKA_VERIFY, &yes, 1}};
      CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}};
      EXPECT_EQ(
          fl_->C_GenerateKeyPair(Session(), &mechanism, pub, 4, priv, 2, &pair.publicKey, &pair.privateKey),
          CKR_OK);
    } else {
      CK_MECHANISM mechanism{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
      u8 p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
      CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, 1}, {CKA_EC_PARAMS, p256, sizeof p256}, {CKA_VERIFY, &yes, 1}};
      CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}};
      EXPECT_EQ(
          fl_->C_GenerateKeyPair(Session(), &mechanism, pub, 3, priv, 2, &pair.publicKey, &pair.privateKey),
          CKR_OK);
    }
    return pair;
  }

  Bytes Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type, Bytes data) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    if (fl_->C_SignInit(Session(), &mechanism, key) != CKR_OK) return {};
    Bytes signature(512);
    CK_ULONG length = signature.size();
    if (fl_->C_Sign(Session(), data.data(), data.size(), signature.data(), &length) != CKR_OK) return {};
    signature.resize(length);
    return signature;
  }

  // A request for the token's key pair, signed on the token; empty when a
  // step fails.
  Bytes Build(bool rsa, const Pair& pair, const char* subject, u8 keyUsage, bool signingTime) {
    CDerPkcs10 request;
    u8* info = nullptr;
    u32 infoLength = 0;
    if (!HelperPkcs11EncodePublicKey(Session(), pair.publicKey, true, &info, &infoLength)) return {};
    const int set = request.SetPublicKey(info, infoLength);
    std::free(info);
    EXPECT_EQ(set, 0);
    EXPECT_EQ(request.SetName(true, subject), 0);
    request.keyUsage = keyUsage;
    if (signingTime) {
      const Bytes time = Hex("170D3236313231373134303030305A");
      EXPECT_EQ(request.AddAttribute(kSigningTime, time.data(), static_cast<u32>(time.size())), 0);
    }
    Bytes tbs(2048);
    u32 tbsLength = static_cast<u32>(tbs.size());
    EXPECT_EQ(request.GetTbs(tbs.data(), &tbsLength), 0);
    tbs.resize(tbsLength);
    Bytes signature = Sign(pair.privateKey, rsa ? CKM_SHA256_RSA_PKCS : CKM_ECDSA_SHA256, tbs);
    if (signature.empty()) return {};
    if (!rsa) signature = cryptotest::EcdsaToDer(signature);
    EXPECT_EQ(request.SetSignatureAlgorithm(rsa ? kSha256Rsa : kEcdsaSha256, signature.data(),
                                            static_cast<u32>(signature.size())),
              0);
    Bytes out(4096);
    u32 outLength = static_cast<u32>(out.size());
    if (request.Encode(out.data(), &outLength) != 0) return {};
    out.resize(outLength);
    return out;
  }

  std::string File(const std::string& name, const Bytes& bytes) {
    const std::string path = folder_.Path(name);
    cryptotest::WriteFile(path, bytes);
    return path;
  }

  requesttest::TempFolder folder_;
};

TEST_F(DerPkcs10TokenTest, OpensslVerifiesRequestsSignedOnTheToken) {
  struct Case {
    const char* name;
    bool rsa;
    u8 keyUsage;
    bool signingTime;
    const char* shows;  // in openssl's text of the request
    const char* subject;
  };
  // openssl shows a name as written only when its string types say what
  // the bytes are: UTF-8 bytes in a TeletexString read as Latin-1.
  const char* kPlain = "CN=Vemox Request,O=Vemox";
  const char* kAccents = "CN=J\xC3\xBCrgen Gr\xC3\xB6\xC3\x9F,O=Vemox & Co";
  const Case cases[] = {
      {"rsa-plain", true, 0, false, "(none)", kPlain},
      {"rsa-usage", true, 0x80, false, "Digital Signature", kPlain},
      {"rsa-attribute", true, 0xA0, true, "signingTime", kPlain},
      {"ec-plain", false, 0, false, "(none)", kPlain},
      {"ec-usage", false, 0x06, false, "Certificate Sign, CRL Sign", kPlain},
      {"ec-attribute", false, 0x80, true, "signingTime", kPlain},
      {"ec-accents", false, 0, false, "Subject: CN=J\xC3\xBCrgen Gr\xC3\xB6\xC3\x9F, O=Vemox & Co", kAccents},
  };
  const Pair rsa = Generate(true);
  const Pair ec = Generate(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes der = Build(c.rsa, c.rsa ? rsa : ec, c.subject, c.keyUsage, c.signingTime);
    ASSERT_FALSE(der.empty());
    const std::string path = File(std::string(c.name) + ".der", der);
    const std::string verified =
        requesttest::OpensslAll({"req", "-in", path, "-inform", "DER", "-verify", "-noout"});
    EXPECT_NE(verified.find("verify OK"), std::string::npos) << verified;
    EXPECT_EQ(verified.find("fail"), std::string::npos) << verified;
    const std::string text =
        cryptotest::Openssl({"req", "-in", path, "-inform", "DER", "-noout", "-text", "-nameopt", "utf8"});
    if (c.subject == kPlain) {
      EXPECT_NE(text.find("Subject: CN=Vemox Request, O=Vemox"), std::string::npos) << text;
    }
    EXPECT_NE(text.find(c.shows), std::string::npos) << text;
    // An added attribute replaces the requested key usage.
    EXPECT_EQ(text.find("Key Usage") != std::string::npos, c.keyUsage != 0 && !c.signingTime) << text;

    CDerPkcs10 back;
    ASSERT_EQ(back.Load(der.data(), static_cast<u32>(der.size())), 0);
    u8 usage = 0;
    EXPECT_EQ(back.GetKeyUsage(&usage), c.keyUsage && !c.signingTime ? 0 : -1);
    if (c.keyUsage && !c.signingTime) {
      EXPECT_EQ(usage, c.keyUsage);
    }
    EXPECT_EQ(back.GetKeyType(), c.rsa ? 0 : 3);
  }
}

// A signature over other bytes is caught by the oracle: the check above is
// not vacuous.
TEST_F(DerPkcs10TokenTest, OpensslRejectsATamperedRequest) {
  const Pair ec = Generate(false);
  Bytes der = Build(false, ec, "CN=Vemox Request", 0x80, false);
  ASSERT_FALSE(der.empty());
  // One letter of the subject, under the signature.
  const std::string name = "Vemox Request";
  const auto at = std::search(der.begin(), der.end(), name.begin(), name.end());
  ASSERT_NE(at, der.end());
  *at = 'W';
  const std::string path = File("tampered.der", der);
  const std::string verified =
      requesttest::OpensslAll({"req", "-in", path, "-inform", "DER", "-verify", "-noout"});
  EXPECT_EQ(verified.find("verify OK"), std::string::npos) << verified;
}

// ---- CMC ---------------------------------------------------------------------

TEST_F(DerPkcs10TokenTest, CmcRequestOpensLevelByLevel) {
  const Pair rsa = Generate(true);
  const Pair ec = Generate(false);
  const Bytes first = Build(true, rsa, "CN=First", 0x80, false);
  const Bytes second = Build(false, ec, "CN=Second", 0, true);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  CDerCMC cmc;
  ASSERT_EQ(cmc.AddRequest(first.data(), static_cast<u32>(first.size())), 0);
  ASSERT_EQ(cmc.AddRequest(second.data(), static_cast<u32>(second.size())), 0);
  const char password[] = "OTP-4711";
  ASSERT_EQ(cmc.SetOneTimePassword(reinterpret_cast<const u8*>(password), 8), 0);
  Bytes out(8192);
  u32 outLength = static_cast<u32>(out.size());
  ASSERT_EQ(cmc.Encode(out.data(), &outLength), 0);
  out.resize(outLength);
  const std::string path = File("cmc.der", out);

  const std::string top = cryptotest::Openssl({"asn1parse", "-inform", "DER", "-in", path});
  ASSERT_FALSE(top.empty());
  EXPECT_NE(top.find(":pkcs7-signedData"), std::string::npos) << top;
  // The eContent OCTET STRING: its offset is what -strparse opens.
  const size_t octets = top.find("prim: OCTET STRING");
  ASSERT_NE(octets, std::string::npos) << top;
  const size_t lineStart = top.rfind('\n', octets) + 1;
  const std::string offset =
      std::to_string(std::stoul(top.substr(lineStart, top.find(':', lineStart) - lineStart)));
  const std::string pkiData =
      cryptotest::Openssl({"asn1parse", "-inform", "DER", "-in", path, "-strparse", offset, "-i"});
  ASSERT_FALSE(pkiData.empty());
  // The body parts: the password, then the requests in order.
  const size_t password1 = pkiData.find("INTEGER           :01000001");
  const size_t request2 = pkiData.find("INTEGER           :01000002");
  const size_t request3 = pkiData.find("INTEGER           :01000003");
  ASSERT_NE(request2, std::string::npos) << pkiData;
  ASSERT_NE(request3, std::string::npos) << pkiData;
  ASSERT_NE(password1, std::string::npos) << pkiData;
  EXPECT_LT(request2, request3);
  EXPECT_GT(password1, request3);
  EXPECT_NE(pkiData.find(":2.999.1"), std::string::npos) << pkiData;
  EXPECT_NE(pkiData.find("IA5STRING         :OTP-4711"), std::string::npos) << pkiData;
  EXPECT_NE(pkiData.find(":commonName"), std::string::npos) << pkiData;

  // Each request inside is byte for byte the one added, and still verifies.
  const Bytes* requests[] = {&first, &second};
  size_t from = 0;
  for (int i = 0; i < 2; ++i) {
    const Bytes& request = *requests[i];
    auto at = std::search(out.begin() + from, out.end(), request.begin(), request.end());
    ASSERT_NE(at, out.end()) << i;
    from = static_cast<size_t>(at - out.begin()) + request.size();
    const std::string inner = File("inner" + std::to_string(i) + ".der", request);
    const std::string verified =
        requesttest::OpensslAll({"req", "-in", inner, "-inform", "DER", "-verify", "-noout"});
    EXPECT_NE(verified.find("verify OK"), std::string::npos) << verified;
  }
}

}  // namespace
