// PKCS#12 files imported through object creation: the objects a file gives,
// their shared identifier, the key's protection, repeated and failed
// imports, and where CA certificates may go.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/CorpusReplay.h"
#include "common/TraceLines.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "pkcs11/Session.h"
#include "pkcs11/StoreObject.h"
#include "pki/DerCertificate.h"
#include "tokens/SoftTokenTestSupport.h"

namespace {

using Bytes = std::vector<u8>;
using softtoken::Pin;

constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr u32 kPkcs12Class = 0xFFFF0001;
constexpr char kPassword[] = "test1234";
constexpr u32 kSoftSlot = 100;
constexpr u32 kCardSlot = 4;

Bytes DataFile(const std::string& name) {
  return testcorpus::ReadAll(std::filesystem::path(VEMOX_SOURCE_DIR) / "tests/data/pkcs12" / name);
}

// The import template; a null password leaves CKA_PASSWORD out.
void ImportTemplate(CAttributes& set, const Bytes& file, const char* password, const char* label = nullptr,
                    int token = -1, int extractable = -1) {
  set.Allocate(8, static_cast<u32>(file.size()) + 64);
  set.SetUlong(CKA_CLASS, kPkcs12Class);
  if (!file.empty()) set.SetValue(CKA_VALUE, file.data(), static_cast<u32>(file.size()));
  if (password) set.SetString(CKA_PASSWORD, password);
  if (label) set.SetString(CKA_LABEL, label);
  if (token >= 0) set.SetBool(CKA_TOKEN, token != 0);
  if (extractable >= 0) set.SetBool(CKA_EXTRACTABLE, extractable != 0);
}

struct Found {
  CK_OBJECT_HANDLE handle;
  u32 objectClass;
  std::string id;
};

class SessionPkcs12 : public softtoken::SoftTokenFixture {
 protected:
  void SetUp() override {
    SoftTokenFixture::SetUp();
    token_ = Ready("P12 import", 0x00, "1234");
    ASSERT_NE(token_, nullptr);
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(saved_);
    SoftTokenFixture::TearDown();
  }

  // A session on the token as the slot holds it: a session takes its slot
  // id from its token.
  std::unique_ptr<CSession> Open(u32 slot = kSoftSlot, bool login = true) {
    if (slot != kSoftSlot) {
      token_ = std::make_unique<CTokenVSC>();
      EXPECT_EQ(token_->Load(nullptr, slot, "P12 import", nullptr), CKR_OK);
    }
    auto session = std::make_unique<CSession>(token_.get());
    EXPECT_EQ(session->Open(slot, kReadWrite, &store_), CKR_OK);
    if (login) {
      EXPECT_EQ(session->Login(CKU_USER, Pin("1234")), CKR_OK);
    }
    return session;
  }

  CK_RV Import(CSession& session, const std::string& file, CK_OBJECT_HANDLE* handle,
               const char* password = kPassword, int token = -1, int extractable = -1) {
    CAttributes set;
    ImportTemplate(set, DataFile(file), password, "imported", token, extractable);
    return session.CreateObject(set, handle);
  }

  // Every object the session sees, with class and CKA_ID.
  std::vector<Found> Objects(CSession& session) {
    CAttributes all;
    all.Allocate(1, 8);
    std::vector<Found> found;
    EXPECT_EQ(session.FindObjectsInit(all), CKR_OK);
    CK_OBJECT_HANDLE handles[32];
    u32 count = 0;
    EXPECT_EQ(session.FindObjects(handles, &count, 32), CKR_OK);
    EXPECT_EQ(session.FindObjectsFinal(), CKR_OK);
    for (u32 i = 0; i < count; ++i) {
      CAttributes values;
      EXPECT_EQ(session.GetObjectAttributes(handles[i], values, 0), CKR_OK);
      u32 objectClass = 0;
      values.GetUlong(CKA_CLASS, &objectClass);
      // A fresh soft token keeps data objects of its own.
      if (objectClass != CKO_PRIVATE_KEY && objectClass != CKO_PUBLIC_KEY && objectClass != CKO_CERTIFICATE)
        continue;
      const void* id = nullptr;
      u32 idLength = 0;
      std::string idText;
      if (values.GetValueRef(CKA_ID, &id, &idLength) == CKR_OK && id && idLength != 0xFFFFFFFF)
        idText.assign(static_cast<const char*>(id), idLength);
      found.push_back({handles[i], objectClass, idText});
    }
    return found;
  }

  bool Flag(CSession& session, CK_OBJECT_HANDLE handle, u32 type) {
    CAttributes values;
    EXPECT_EQ(session.GetObjectAttributes(handle, values, 0), CKR_OK);
    return values.EqualsBool(type, true);
  }

  static u32 Count(const std::vector<Found>& objects, u32 objectClass) {
    u32 n = 0;
    for (const Found& f : objects) n += f.objectClass == objectClass ? 1 : 0;
    return n;
  }

  static std::string CertificateId(CSession& session, CK_OBJECT_HANDLE handle) {
    CAttributes values;
    if (session.GetObjectAttributes(handle, values, 0) != CKR_OK) return "<error>";
    const void* id = nullptr;
    u32 length = 0;
    if (values.GetValueRef(CKA_ID, &id, &length) != CKR_OK) return "<none>";
    return std::string(static_cast<const char*>(id), length);
  }

  CStoreObject store_;
  std::unique_ptr<CTokenVSC> token_;
  TraceOutputCallback saved_ = nullptr;
};

TEST_F(SessionPkcs12, KeyPublicKeyAndCertificateShareOneId) {
  struct Case {
    const char* file;
    u32 keyType;
  };
  // The common legacy layout, and key and certificates under 3DES with a
  // SHA-256 MAC (what openssl writes without its legacy provider when asked
  // for 3DES), for RSA and EC keys.
  const Case kCases[] = {{"v3-rsa.p12", CKK_RSA},
                         {"v3-rsa-3des.p12", CKK_RSA},
                         {"v3-ec.p12", CKK_EC},
                         {"v3-ec-3des.p12", CKK_EC}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    ASSERT_NE(token_ = Ready("P12 import", 0x00, "1234"), nullptr);
    auto session = Open();
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(Import(*session, c.file, &handle), CKR_OK);
    const std::vector<Found> objects = Objects(*session);
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(Count(objects, CKO_PRIVATE_KEY), 1u);
    EXPECT_EQ(Count(objects, CKO_PUBLIC_KEY), 1u);
    EXPECT_EQ(Count(objects, CKO_CERTIFICATE), 1u);
    for (const Found& f : objects) {
      EXPECT_EQ(f.id, objects[0].id);
      if (f.objectClass == CKO_CERTIFICATE) {
        EXPECT_EQ(handle, f.handle) << "the certificate's handle";
      }
      if (f.objectClass != CKO_PRIVATE_KEY) continue;
      CAttributes values;
      ASSERT_EQ(session->GetObjectAttributes(f.handle, values, 0), CKR_OK);
      EXPECT_TRUE(values.EqualsUlong(CKA_KEY_TYPE, c.keyType));
      EXPECT_TRUE(values.EqualsBool(CKA_PRIVATE, true));
      EXPECT_TRUE(values.EqualsBool(CKA_SENSITIVE, true));
      EXPECT_TRUE(values.EqualsBool(CKA_EXTRACTABLE, false));
      EXPECT_TRUE(values.EqualsBool(CKA_SIGN, true));
      EXPECT_TRUE(values.EqualsBool(CKA_DECRYPT, c.keyType == CKK_RSA));
      EXPECT_TRUE(values.EqualsString(CKA_LABEL, "imported"));
    }
    EXPECT_EQ(objects[0].id.size(), 8u);
  }
}

TEST_F(SessionPkcs12, ASecondImportCreatesNothing) {
  auto session = Open();
  CK_OBJECT_HANDLE first = 0;
  ASSERT_EQ(Import(*session, "v3-chain.p12", &first), CKR_OK) << TraceLines::Dump();
  ASSERT_NE(first, 0u) << TraceLines::Dump();
  const size_t count = Objects(*session).size();
  CK_OBJECT_HANDLE second = 1;
  EXPECT_EQ(Import(*session, "v3-chain.p12", &second), CKR_OK);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(Objects(*session).size(), count);
}

TEST_F(SessionPkcs12, CaCertificatesOnlyIntoSoftTokenSlots) {
  struct Case {
    u32 slot;
    u32 certificates;
    u32 publicKeys;
  };
  // The chain: the key, its certificate and the CA's; the CA brings its
  // public key along.
  const Case kCases[] = {{kSoftSlot, 2, 2}, {kCardSlot, 1, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.slot);
    ASSERT_NE(token_ = Ready("P12 import", 0x00, "1234"), nullptr);
    auto session = Open(c.slot);
    CK_OBJECT_HANDLE handle = 0;
    TraceLines::Clear();
    ASSERT_EQ(Import(*session, "v3-chain.p12", &handle), CKR_OK);
    const std::vector<Found> objects = Objects(*session);
    EXPECT_EQ(Count(objects, CKO_CERTIFICATE), c.certificates);
    EXPECT_EQ(Count(objects, CKO_PUBLIC_KEY), c.publicKeys);
    EXPECT_EQ(Count(objects, CKO_PRIVATE_KEY), 1u);
    EXPECT_EQ(TraceLines::Count("Token - Ignored import CA certificate"), c.slot == kCardSlot ? 1u : 0u);
    // The handle is the end entity's, whatever the order of the bags.
    CAttributes values;
    ASSERT_EQ(session->GetObjectAttributes(handle, values, 0), CKR_OK);
    const void* der = nullptr;
    u32 length = 0;
    ASSERT_EQ(values.GetValueRef(CKA_VALUE, &der, &length), CKR_OK);
    CDerCertificate certificate;
    ASSERT_EQ(certificate.Load(static_cast<const u8*>(der), length), kDerOk);
    EXPECT_FALSE(certificate.IsCa(false));
  }
}

TEST_F(SessionPkcs12, AVersionOneCertificateCountsAsACa) {
  // Without extensions a certificate cannot say it is none: into a card's
  // slot it is skipped, and the key comes without a certificate handle.
  auto session = Open(kCardSlot);
  CK_OBJECT_HANDLE handle = 7;
  ASSERT_EQ(Import(*session, "legacy-rsa.p12", &handle), CKR_OK);
  EXPECT_EQ(handle, 0u);
  const std::vector<Found> objects = Objects(*session);
  EXPECT_EQ(Count(objects, CKO_CERTIFICATE), 0u);
  EXPECT_EQ(Count(objects, CKO_PRIVATE_KEY), 1u);
  EXPECT_EQ(Count(objects, CKO_PUBLIC_KEY), 1u);
}

TEST_F(SessionPkcs12, FailuresCreateNothing) {
  struct Case {
    const char* name;
    const char* file;
    const char* password;
    bool login;
    CK_RV result;
    const char* line;
  };
  const Case kCases[] = {
      {"wrong password", "legacy-rsa.p12", "wrong", true, CKR_ATTRIBUTE_VALUE_INVALID,
       "Token - Failed to decrypt PKCS12 data"},
      {"no password", "legacy-rsa.p12", nullptr, true, CKR_ATTRIBUTE_VALUE_INVALID,
       "Token - Failed to decrypt PKCS12 data"},
      // PBES2 with Camellia is not among the file's ciphers here.
      {"unsupported cipher", "pbes2-camellia.p12", kPassword, true, CKR_ATTRIBUTE_VALUE_INVALID,
       "Token - Failed to decrypt PKCS12 data"},
      {"not a PFX", "rsa-cert.der", kPassword, true, CKR_ATTRIBUTE_VALUE_INVALID,
       "Token - Failed to decode PKCS12 data"},
      {"no value", "", kPassword, true, CKR_TEMPLATE_INCOMPLETE, "Token - No CKA_VALUE specified"},
      {"no login", "legacy-rsa.p12", kPassword, false, CKR_USER_NOT_LOGGED_IN, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto session = Open(kSoftSlot, c.login);
    CAttributes set;
    ImportTemplate(set, c.file[0] ? DataFile(c.file) : Bytes(), c.password);
    CK_OBJECT_HANDLE handle = 7;
    TraceLines::Clear();
    EXPECT_EQ(session->CreateObject(set, &handle), c.result);
    EXPECT_EQ(handle, 0u);
    if (c.line) {
      EXPECT_EQ(TraceLines::Count(c.line), 1u) << TraceLines::Dump();
    }
    EXPECT_TRUE(Objects(*session).empty());
    if (c.login) {
      EXPECT_EQ(session->Logout(), CKR_OK);
    }
  }
}

TEST_F(SessionPkcs12, TokenAndExtractableFlagsOfTheTemplate) {
  auto session = Open();
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(Import(*session, "v3-ec.p12", &handle, kPassword, 0, 1), CKR_OK);
  const std::vector<Found> objects = Objects(*session);
  ASSERT_EQ(objects.size(), 3u);
  for (const Found& f : objects) {
    EXPECT_FALSE(CSession::IsTokenObjectHandle(f.handle)) << "a session object";
    if (f.objectClass != CKO_PRIVATE_KEY) continue;
    EXPECT_TRUE(Flag(*session, f.handle, CKA_EXTRACTABLE));
    EXPECT_TRUE(Flag(*session, f.handle, CKA_PRIVATE));
    EXPECT_TRUE(Flag(*session, f.handle, CKA_SENSITIVE));
  }
  for (u32 objectClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE}) {
    CAttributes search;
    search.Allocate(1, 8);
    search.SetUlong(CKA_CLASS, objectClass);
    CK_OBJECT_HANDLE handles[8];
    u32 count = 8;
    ASSERT_EQ(token_->FindObjects(search, handles, &count), CKR_OK);
    EXPECT_EQ(count, 0u) << "nothing on the token";
  }
}

// Through the function list: the imported key signs, and the imported public
// key verifies it; a public session may not import.
class Pkcs12CreateObject : public HelperPkcs11SoftFixture {
 protected:
  Pkcs12CreateObject() : HelperPkcs11SoftFixture("P12 create") {}

  CK_RV Import(CK_SESSION_HANDLE session, const Bytes& file, CK_OBJECT_HANDLE* handle) {
    CK_OBJECT_CLASS p12 = kPkcs12Class;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &p12, 4},
                        {CKA_VALUE, const_cast<u8*>(file.data()), static_cast<CK_ULONG>(file.size())},
                        {CKA_PASSWORD, const_cast<char*>(kPassword), 8}};
    return fl_->C_CreateObject(session, t, 3, handle);
  }

  CK_OBJECT_HANDLE FindKey(CK_OBJECT_CLASS keyClass, const std::string& id) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &keyClass, 4},
                        {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())}};
    CK_OBJECT_HANDLE found[2] = {};
    CK_ULONG count = 0;
    EXPECT_EQ(fl_->C_FindObjectsInit(Session(), t, 2), CKR_OK);
    EXPECT_EQ(fl_->C_FindObjects(Session(), found, 2, &count), CKR_OK);
    EXPECT_EQ(fl_->C_FindObjectsFinal(Session()), CKR_OK);
    EXPECT_EQ(count, 1u);
    return found[0];
  }
};

TEST_F(Pkcs12CreateObject, ImportedKeySignsAndItsPublicKeyVerifies) {
  const Bytes file = DataFile("v3-chain.p12");
  CK_SESSION_HANDLE outside = 0;
  ASSERT_EQ(fl_->C_OpenSession(slot_, kReadWrite, nullptr, nullptr, &outside), CKR_OK);
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(Import(outside, file, &handle), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Import(Session(), file, &handle), CKR_OK);
  ASSERT_NE(handle, 0u);
  char id[64];
  CK_ATTRIBUTE idAttribute{CKA_ID, id, sizeof id};
  ASSERT_EQ(fl_->C_GetAttributeValue(Session(), handle, &idAttribute, 1), CKR_OK);
  const std::string keyId(id, idAttribute.ulValueLen);
  const CK_OBJECT_HANDLE privateKey = FindKey(CKO_PRIVATE_KEY, keyId);
  const CK_OBJECT_HANDLE publicKey = FindKey(CKO_PUBLIC_KEY, keyId);

  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  u8 data[] = "signed by an imported key";
  u8 signature[512];
  CK_ULONG signatureLength = sizeof signature;
  ASSERT_EQ(fl_->C_SignInit(Session(), &mechanism, privateKey), CKR_OK);
  ASSERT_EQ(fl_->C_Sign(Session(), data, sizeof data, signature, &signatureLength), CKR_OK);
  ASSERT_EQ(fl_->C_VerifyInit(Session(), &mechanism, publicKey), CKR_OK);
  EXPECT_EQ(fl_->C_Verify(Session(), data, sizeof data, signature, signatureLength), CKR_OK);

  // Sensitive: the private exponent does not come out.
  u8 exponent[512];
  CK_ATTRIBUTE secret{CKA_PRIVATE_EXPONENT, exponent, sizeof exponent};
  EXPECT_EQ(fl_->C_GetAttributeValue(Session(), privateKey, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
  fl_->C_CloseSession(outside);
}

}  // namespace
