// Certificate and key writing, the searches and the key facts through the
// convenience layer with SoftHSM2 as the external library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "pkcs11/HelperPkcs11Objects.h"
#include "pkcs11/HelperPkcs11SoftHsmFixture.h"
#include "pkcs11/HelperPkcs11TestPki.h"
#include "pkcs11/HelperPkcs11Write.h"
#include "pki/DerCertificate.h"

namespace {

using Bytes = std::vector<u8>;

u32 Size(const Bytes& bytes) { return static_cast<u32>(bytes.size()); }

// The size goes in as the room of 1024 bytes and comes back as the length written. On failure the
// result is empty, which no encoded key equals.
Bytes PublicKeyInfo(const Bytes& certificate) {
  CDerCertificate cert;
  Bytes info(1024);
  u32 size = Size(info);
  if (cert.Load(certificate.data(), Size(certificate)) != 0 || cert.GetPublicKeyInfo(info.data(), &size) != 0)
    return {};
  info.resize(size);
  return info;
}

class HelperPkcs11ObjectsSoftHsm : public HelperPkcs11SoftHsmFixture {
 protected:
  void SetUp() override {
    HelperPkcs11SoftHsmFixture::SetUp();
    // A skip or a fatal failure in the base SetUp leaves only that function, so it has to be asked
    // for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!HelperPkcs11TestPki::Get().ok) GTEST_SKIP() << "the openssl program is missing or failed";
  }
  // Asks twice: a null pValue gives the length, the second call the bytes. An error returns the
  // single byte 0xEE, so it cannot pass for an empty attribute.
  Bytes Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (list_->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return {0xEE};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    if (list_->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return {0xEE};
    return value;
  }
};

TEST_F(HelperPkcs11ObjectsSoftHsm, ACertificateLandsBesideItsKeyAndIsFoundAndDeleted) {
  const HelperPkcs11TestPki& pki = HelperPkcs11TestPki::Get();
  ASSERT_EQ(HelperPkcs11ImportRsaKeyPair(nullptr, kUserPin, slot_, true, pki.leafKey.data(), Size(pki.leafKey),
                                         "hsm key"),
            CKR_OK);
  // Slot 0 names no slot, and no identifier is passed. The layer finds the key that belongs to the
  // certificate and takes both from it.
  ASSERT_EQ(HelperPkcs11WriteCertificate(nullptr, kUserPin, 0, pki.leaf.data(), Size(pki.leaf), "hsm cert"),
            CKR_OK);
  // The test's own login. It is needed at the end, since private objects show only in a logged-in
  // session and their absence would prove nothing otherwise.
  const CK_SESSION_HANDLE mine = LoggedIn();

  // Found by value over all slots, with its key's identifier.
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE certificate = 0;
  ASSERT_TRUE(HelperPkcs11FindCertificateAnySlot(pki.leaf.data(), Size(pki.leaf), 0, &session, &certificate));
  const Bytes id = Attribute(session, certificate, CKA_ID);
  EXPECT_EQ(id.size(), 8u);
  CK_OBJECT_HANDLE privateKey = 0, publicKey = 0;
  EXPECT_TRUE(HelperPkcs11FindKeyForObject(session, certificate, true, &privateKey));
  EXPECT_TRUE(HelperPkcs11FindKeyForObject(session, certificate, false, &publicKey));
  EXPECT_EQ(Attribute(session, privateKey, CKA_ID), id);
  // 0x80 + 0x20 + 0x10: verify, wrap and encrypt.
  EXPECT_EQ(HelperPkcs11GetKeyUsageBits(session, publicKey), 0xB0u);
  u8* encoded = nullptr;
  u32 length = 0;
  ASSERT_TRUE(HelperPkcs11EncodePublicKey(session, publicKey, true, &encoded, &length));
  EXPECT_EQ(Bytes(encoded, encoded + length), PublicKeyInfo(pki.leaf));
  // The encoding is allocated for the caller, and the pointer is used again for the EC key below.
  std::free(encoded);
  // A successful search hands over its open session. Each one is closed here by hand, which the
  // last line of the test checks.
  HelperPkcs11CloseSession(session);

  // An EC certificate's key as a session object.
  ASSERT_TRUE(HelperPkcs11FindPublicKeyOnSlot(pki.ecLeaf.data(), Size(pki.ecLeaf), true, slot_, &session, &publicKey));
  ASSERT_TRUE(HelperPkcs11EncodePublicKey(session, publicKey, true, &encoded, &length));
  EXPECT_EQ(Bytes(encoded, encoded + length), PublicKeyInfo(pki.ecLeaf));
  std::free(encoded);
  // A session object ends with its session, so the EC key needs no deleting.
  HelperPkcs11CloseSession(session);

  ASSERT_EQ(HelperPkcs11DeleteCertificate(nullptr, kUserPin, 0, pki.leaf.data(), Size(pki.leaf)), CKR_OK);
  EXPECT_FALSE(HelperPkcs11FindCertificateAnySlot(pki.leaf.data(), Size(pki.leaf), 0, &session, &certificate));
  // The identifier was copied before the certificate was deleted. It is now the only way left to
  // name the pair.
  ASSERT_EQ(HelperPkcs11DeleteKeyPairById(nullptr, kUserPin, slot_, id.data(), Size(id)), CKR_OK);
  EXPECT_FALSE(HelperPkcs11HasPublicKeyWithId(slot_, id.data(), Size(id)));
  EXPECT_FALSE(HelperPkcs11FindKeyById(mine, id.data(), Size(id), true, &privateKey));
  ExpectSessionsClosed();
}

}  // namespace
