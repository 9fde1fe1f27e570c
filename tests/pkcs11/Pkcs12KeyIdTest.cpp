// The identifier a key from a PKCS#12 file takes on a soft token: the
// CKA_ID of a key object that already holds its public key, else the public
// key's own identifier.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/CorpusReplay.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "pkcs11/Pkcs12KeyId.h"
#include "pki/DerKeyPair.h"
#include "pki/Pkcs12Import.h"

namespace {

using Bytes = std::vector<u8>;

Bytes DataFile(const std::string& name) {
  return testcorpus::ReadAll(std::filesystem::path(VEMOX_SOURCE_DIR) / "tests/data/pkcs12" / name);
}

class Pkcs12KeyId : public HelperPkcs11SoftFixture {
 protected:
  Pkcs12KeyId() : HelperPkcs11SoftFixture("P12 ids") {}

  // An RSA public key token object with the key's modulus and the CKA_ID.
  void PublicKey(const CDerKeyPair& key, const std::string& id) {
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    u32 keyType = CKK_RSA;
    CK_BBOOL yes = 1;
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &keyClass, 4},
        {CKA_KEY_TYPE, &keyType, 4},
        {CKA_TOKEN, &yes, 1},
        {CKA_MODULUS, const_cast<u8*>(key.modulus.value.data), key.modulus.value.length},
        {CKA_PUBLIC_EXPONENT, const_cast<u8*>(key.publicExp.value.data), key.publicExp.value.length},
        {CKA_ID, const_cast<char*>(id.data()), static_cast<CK_ULONG>(id.size())}};
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(fl_->C_CreateObject(Session(), t, 6, &handle), CKR_OK);
  }
};

TEST_F(Pkcs12KeyId, KeyAndCertificateTakeTheTokenKeysId) {
  Bytes file = DataFile("chain.p12");
  auto pfx = std::make_unique<Pkcs12Data>();
  ASSERT_EQ(Pkcs12Decode(file.data(), static_cast<u32>(file.size()), pfx.get()), kDerOk);
  ASSERT_EQ(Pkcs12Import("test1234", pfx.get()), 0);
  const Bytes keyDer = DataFile("rsa-key.der");
  const Bytes certificate = DataFile("rsa-cert.der");
  CDerKeyPair key;
  ASSERT_EQ(key.Load(keyDer.data(), static_cast<u32>(keyDer.size())), kDerOk);
  u8 own[8];
  ASSERT_TRUE(key.GetKeyIdentifier(own, 8));

  struct Case {
    const char* name;
    const Bytes* bag;
  };
  const Case cases[] = {{"KeyBag", &keyDer}, {"CertificateBag", &certificate}};
  // Before the token holds the key: the public key's identifier.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u8 id[64];
    u32 length = sizeof id;
    ASSERT_TRUE(Pkcs12GetKeyId(*pfx, Session(), c.bag->data(), static_cast<u32>(c.bag->size()), id, &length));
    EXPECT_EQ(Bytes(id, id + length), Bytes(own, own + 8));
  }
  PublicKey(key, "token-id");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u8 id[64];
    u32 length = sizeof id;
    ASSERT_TRUE(Pkcs12GetKeyId(*pfx, Session(), c.bag->data(), static_cast<u32>(c.bag->size()), id, &length));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id), length), "token-id");
    // Without a session the token is not asked.
    length = sizeof id;
    ASSERT_TRUE(Pkcs12GetKeyId(*pfx, 0, c.bag->data(), static_cast<u32>(c.bag->size()), id, &length));
    EXPECT_EQ(Bytes(id, id + length), Bytes(own, own + 8));
  }
}

}  // namespace
