// The soft token end to end: created, initialised, logged into with a PIN
// that counts its failures across restarts, given a key and a certificate
// that outlive the token object, signing with the software engine (the
// signature checked by the openssl tool), and deleted.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/Bytes.h"
#include "crypto/Engine.h"
#include "crypto_openssl/OpenSslToolSupport.h"
#include "pkcs11/Session.h"
#include "tokens/SoftTokenTestSupport.h"

using namespace openssltool;
using softtoken::Pin;

namespace {

// A soft token whose stored objects a test session can reach.
class ReachableToken : public CTokenVSC {
 public:
  CObject* Acquire(CK_OBJECT_HANDLE handle) { return objects_.AcquireObject(handle); }
  void Release(CK_OBJECT_HANDLE handle) { objects_.Release(handle); }
};

// The engines read their key values through the session.
class TokenSession : public CSession {
 public:
  explicit TokenSession(ReachableToken* token) : CSession(token), token_(token) {}
  CK_RV GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes, u32 count,
                          bool internal) override {
    CObject* source = token_->Acquire(object);
    if (source == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    const CK_RV rv = source->GetTemplate(attributes, count, internal);
    token_->Release(object);
    return rv;
  }
  CK_RV GetObjectAttributes(CK_OBJECT_HANDLE object, CAttributes& attributes, u32) override {
    CObject* source = token_->Acquire(object);
    if (source == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    const CK_RV rv = attributes.CopyFrom(*source);
    token_->Release(object);
    return rv;
  }
  CK_RV FindObject(const CAttributes& search, CK_OBJECT_HANDLE* handle) override {
    CK_OBJECT_HANDLE handles[2];
    u32 count = 2;
    if (token_->FindObjects(search, handles, &count) != CKR_OK || count != 1) return CKR_FUNCTION_FAILED;
    *handle = handles[0];
    return CKR_OK;
  }

 private:
  ReachableToken* token_;
};

class SoftTokenEndToEnd : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    if (!RunCommand("openssl version")) GTEST_SKIP() << "the openssl tool is not available";
    folder_ = Path("openssl");
    std::filesystem::create_directories(folder_);
  }
  std::string File(const char* name) const { return folder_ + "/" + name; }

  std::unique_ptr<ReachableToken> OpenReachable(const char* label) {
    auto token = std::make_unique<ReachableToken>();
    EXPECT_EQ(token->Load(nullptr, 100, label, nullptr), CKR_OK);
    return token;
  }

  std::string folder_;
};

TEST_F(SoftTokenEndToEnd, CreateInitialiseLoginStoreSignAndDelete) {
  ASSERT_TRUE(RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Quote(File("k.pem")) +
                         " -outform DER -out " + Quote(File("c.der")) +
                         " -subj '/O=Soft Token Test Org/CN=soft' -days 2"));
  ASSERT_TRUE(RunCommand("openssl rsa -in " + Quote(File("k.pem")) + " -traditional -outform DER -out " +
                         Quote(File("k.der"))));
  ASSERT_TRUE(RunCommand("openssl x509 -inform DER -in " + Quote(File("c.der")) + " -pubkey -noout -out " +
                         Quote(File("pub.pem"))));
  const ByteVector keyDer = ReadFile(File("k.der"));
  const ByteVector certificate = ReadFile(File("c.der"));
  DerReader reader{keyDer};
  ByteVector parts[9];
  ASSERT_TRUE(reader.Next(0x30, nullptr));
  for (ByteVector& part : parts) ASSERT_TRUE(reader.Next(0x02, &part));

  // Created and initialised; the first wrong PIN is remembered by the token.
  ASSERT_TRUE(Create("Omega", 0x40));
  {
    auto token = Open("Omega");
    ASSERT_EQ(token->InitToken(Pin("2468"), "Omega"), CKR_OK);
    EXPECT_EQ(token->Login(CKU_USER, Pin("1357")), CKR_PIN_INCORRECT);
  }
  {
    auto token = Open("Omega");
    EXPECT_EQ(token->FailureCount(), 1u);
    ASSERT_EQ(token->Login(CKU_USER, Pin("2468")), CKR_OK);
    EXPECT_EQ(token->FailureCount(), 0u);

    const u8 id[] = {0x4B, 0x31};
    CAttributes key;
    key.Allocate(16, 2048);
    key.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    key.SetUlong(CKA_KEY_TYPE, CKK_RSA);
    key.SetBool(CKA_TOKEN, true);
    key.SetBool(CKA_PRIVATE, true);
    key.SetBool(CKA_SENSITIVE, true);
    key.SetBool(CKA_SIGN, true);
    key.SetValue(CKA_ID, id, sizeof id);
    const u32 types[8] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                          CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    for (u32 i = 0; i < 8; ++i) {
      const ByteVector value = testbytes::WithoutLeadingZeros(parts[i + 1]);
      key.SetValue(types[i], value.data(), static_cast<u32>(value.size()));
    }
    CAttributes cert;
    cert.Allocate(8, static_cast<u32>(certificate.size()) + 64);
    cert.SetUlong(CKA_CLASS, CKO_CERTIFICATE);
    cert.SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    cert.SetBool(CKA_TOKEN, true);
    cert.SetValue(CKA_ID, id, sizeof id);
    cert.SetString(CKA_LABEL, "soft");
    cert.SetValue(CKA_VALUE, certificate.data(), static_cast<u32>(certificate.size()));
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(token->CreateObject(key, &handle), CKR_OK);
    ASSERT_EQ(token->CreateObject(cert, &handle), CKR_OK);
  }

  // A restart: the certificate is public, the key appears with the login.
  auto token = OpenReachable("Omega");
  CK_TOKEN_INFO info{};
  ASSERT_EQ(token->GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 19), "Soft Token Test Org");
  CAttributes search;
  search.Allocate(1, 4);
  search.SetUlong(CKA_CLASS, CKO_CERTIFICATE);
  CK_OBJECT_HANDLE handles[4];
  u32 count = 4;
  ASSERT_EQ(token->FindObjects(search, handles, &count), CKR_OK);
  ASSERT_EQ(count, 1u);
  search.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  count = 4;
  ASSERT_EQ(token->FindObjects(search, handles, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(token->Login(CKU_USER, Pin("2468")), CKR_OK);
  count = 4;
  ASSERT_EQ(token->FindObjects(search, handles, &count), CKR_OK);
  ASSERT_EQ(count, 1u);

  auto session = std::make_unique<TokenSession>(token.get());
  std::unique_ptr<CEngine> engine(token->CreateEngine(CKM_SHA256_RSA_PKCS, session.get()));
  ASSERT_NE(engine, nullptr);
  const CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(engine->Init(kEngineSign, &mechanism, handles[0]), CKR_OK);
  const std::string message = "signed by the soft token";
  CBuffer data;
  data.SetData(message.data(), static_cast<u32>(message.size()));
  CBuffer signature;
  signature.SetLength(512);
  ASSERT_EQ(engine->Sign(data, signature), CKR_OK);
  ASSERT_EQ(signature.GetLength(), 256u);
  ASSERT_TRUE(WriteFile(File("msg.bin"), ByteVector(message.begin(), message.end())));
  ASSERT_TRUE(WriteFile(File("sig.bin"), ByteVector(signature.GetData(), signature.GetData() + 256)));
  EXPECT_TRUE(RunCommand("openssl dgst -sha256 -verify " + Quote(File("pub.pem")) + " -signature " +
                         Quote(File("sig.bin")) + " " + Quote(File("msg.bin"))));
  // The session goes before its token.
  engine.reset();
  session.reset();
  token.reset();

  // Deleted: nothing stays stored.
  ASSERT_TRUE(VscRemoveToken("Omega"));
  bool isProtected = false;
  EXPECT_EQ(VscReadStorage("Omega", &isProtected), nullptr);
}

}  // namespace
