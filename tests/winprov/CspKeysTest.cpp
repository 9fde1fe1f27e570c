// The provider's keys on a soft token: generation on the token and in the
// session, the key parameters, export and import as blobs, duplicates,
// destruction, the certificate beside a key and the PINs an application
// sets.
#include <cstring>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Config.h"
#include "pki/Certificate.h"
#include "pki/CapiNames.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSoftFixture.h"
#include "winprov/certs/KeyBlob.h"
#include "winprov/csp/CspGenKey.h"
#include "winprov/csp/CspKeyStore.h"
#include "winprov/csp/CspKeys.h"

namespace {

using Bytes = std::vector<u8>;
constexpr u32 kNewKeySet = 0x8;

class CspKeysTest : public CspSoftFixture {
 protected:
  void SetUp() override {
    CspSoftFixture::SetUp();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
    CspForgetFailedPin();
    MakeToken("Keys");
    Start();
    slot_ = SlotOf("Keys");
  }

  u32 Param(u32 context, u32 key, u32 param) {
    u32 value = 0, length = 4;
    EXPECT_TRUE(GetKeyParam(context, key, param, reinterpret_cast<u8*>(&value), &length, 0))
        << std::hex << param << " " << OsGetLastError();
    return value;
  }
  Bytes Export(u32 context, u32 key, u32 type, u32 exportKey = 0) {
    u32 size = 0;
    EXPECT_TRUE(ExportKey(context, key, exportKey, type, 0, nullptr, &size)) << std::hex << OsGetLastError();
    Bytes blob(size);
    EXPECT_TRUE(ExportKey(context, key, exportKey, type, 0, blob.data(), &size)) << std::hex << OsGetLastError();
    blob.resize(size);
    return blob;
  }
  Bytes Id(const std::string& text) { return Bytes(text.begin(), text.end()); }

  u32 slot_ = 0;
};

TEST_F(CspKeysTest, TokenKeyPairInItsContainer) {
  const u32 context = CspTestAcquire("MyKeys", kNewKeySet);
  ASSERT_NE(context, 0u);
  u32 key = 0;
  EXPECT_FALSE(GetUserKey(context, kCapiAtSignature, &key));
  EXPECT_EQ(OsGetLastError(), kNteNoKey);
  ASSERT_TRUE(GenKey(context, kCapiAtSignature, (1024u << 16) | kCspCryptExportable, &key))
      << std::hex << OsGetLastError();
  {
    CspContext* record = CspGetContext(context);
    EXPECT_EQ(record->slotId, slot_) << record->containerName;
    CspReleaseContextRef(record);
  }
  EXPECT_EQ(CountObjects(slot_, CKO_PRIVATE_KEY, Id("MyKeys>2")), 1u);
  EXPECT_EQ(CountObjects(slot_, CKO_PUBLIC_KEY, Id("MyKeys>2")), 1u);
  u32 userKey = 0;
  ASSERT_TRUE(GetUserKey(context, kCapiAtSignature, &userKey)) << std::hex << OsGetLastError();

  EXPECT_EQ(Param(context, userKey, kCspKpAlgId), kCalgRsaSign);
  EXPECT_EQ(Param(context, userKey, kCspKpPermissions), 4u);
  EXPECT_EQ(Param(context, userKey, kCspKpKeyLength), 1024u);
  EXPECT_EQ(Param(context, userKey, kCspKpBlockLength), 1024u);
  EXPECT_EQ(Param(context, userKey, kCspKpNoNeedPin), 0u);
  u32 length = 0;
  EXPECT_TRUE(GetKeyParam(context, userKey, kCspKpPinInfo, nullptr, &length, 0));
  EXPECT_EQ(length, kCspPinInfoSize);
  EXPECT_FALSE(GetKeyParam(context, userKey, 0x7777, nullptr, &length, 0));
  EXPECT_EQ(OsGetLastError(), kNteBadType);

  const Bytes publicBlob = Export(context, userKey, kBlobTypePublic);
  ASSERT_EQ(publicBlob.size(), 20u + 128);
  EXPECT_EQ(Export(context, userKey, kBlobTypePrivate).size(), 20u + 9 * 64);

  // The certificate goes beside the key and comes back as its parameter.
  testcert::Spec spec;
  spec.rsa = true;
  spec.keyUsage = 0xC0;
  spec.modulus.assign(publicBlob.rbegin(), publicBlob.rend() - 20);
  const Bytes der = testcert::Build(spec);
  ASSERT_TRUE(SetKeyParam(context, userKey, kCspKpCertificate, der.data(), 0)) << std::hex << OsGetLastError();
  EXPECT_EQ(CountObjects(slot_, CKO_CERTIFICATE, Id("MyKeys>2")), 1u);
  // Another certificate of the container's key takes the old one's place.
  spec.subject = "Renewed";
  spec.serial = 7;
  const Bytes renewed = testcert::Build(spec);
  ASSERT_TRUE(SetKeyParam(context, userKey, kCspKpCertificate, renewed.data(), 0)) << std::hex << OsGetLastError();
  EXPECT_EQ(CountObjects(slot_, CKO_CERTIFICATE, Id("MyKeys>2")), 1u);
  length = 0;
  ASSERT_TRUE(GetKeyParam(context, userKey, kCspKpCertificate, nullptr, &length, 0));
  Bytes stored(length);
  ASSERT_TRUE(GetKeyParam(context, userKey, kCspKpCertificate, stored.data(), &length, 0));
  EXPECT_EQ(stored, renewed);
  const u8 notCertificate[] = {0x30, 0x81, 0x10, 0x00};
  EXPECT_FALSE(SetKeyParam(context, userKey, kCspKpCertificate, notCertificate, 0));
  EXPECT_EQ(OsGetLastError(), kNteBadData);

  // A second pair replaces the first, once it exists.
  ASSERT_TRUE(GenKey(context, kCapiAtSignature, 1024u << 16, &key)) << std::hex << OsGetLastError();
  EXPECT_EQ(CountObjects(slot_, CKO_PRIVATE_KEY, Id("MyKeys>2")), 1u);
  EXPECT_EQ(CountObjects(slot_, CKO_PUBLIC_KEY, Id("MyKeys>2")), 1u);
  EXPECT_NE(Export(context, key, kBlobTypePublic), publicBlob);
  // Not exportable this time.
  u32 size = 0;
  EXPECT_FALSE(ExportKey(context, key, 0, kBlobTypePrivate, 0, nullptr, &size));
  EXPECT_EQ(OsGetLastError(), kNteBadKeyState);

  // Destroying the handle of a token key leaves the key; an unknown handle
  // is refused.
  EXPECT_TRUE(DestroyKey(context, key));
  EXPECT_EQ(CountObjects(slot_, CKO_PRIVATE_KEY, Id("MyKeys>2")), 1u);
  EXPECT_FALSE(DestroyKey(context, key));
  EXPECT_EQ(OsGetLastError(), kNteBadKey);
}

TEST_F(CspKeysTest, SessionKeysAndBlobs) {
  const u32 context = CspTestAcquire("Imports", kNewKeySet);
  ASSERT_NE(context, 0u);
  u32 pair = 0;
  ASSERT_TRUE(GenKey(context, kCalgRsaSign, 1024u << 16, &pair)) << std::hex << OsGetLastError();
  const Bytes privateBlob = Export(context, pair, kBlobTypePrivate);
  ASSERT_EQ(privateBlob.size(), 20u + 9 * 64);
  EXPECT_EQ(privateBlob[5], 0x24);
  // Back as a signature key of its own, on the token once logged in.
  ASSERT_TRUE(SetProvParam(context, kCspPpSignaturePin, reinterpret_cast<const u8*>(kPin), 0));
  u32 imported = 0;
  ASSERT_TRUE(ImportKey(context, privateBlob.data(), static_cast<u32>(privateBlob.size()), 0, kCspCryptExportable,
                        &imported))
      << std::hex << OsGetLastError();
  EXPECT_EQ(CountObjects(slot_, CKO_PRIVATE_KEY, Id("Imports>2")), 1u);
  EXPECT_EQ(Export(context, imported, kBlobTypePublic), Export(context, pair, kBlobTypePublic));

  u32 aes = 0;
  ASSERT_TRUE(GenKey(context, kCalgAes256, kCspCryptExportable, &aes)) << std::hex << OsGetLastError();
  EXPECT_EQ(Param(context, aes, kCspKpKeyLength), 256u);
  EXPECT_EQ(Param(context, aes, kCspKpMode), kCspModeCbc);
  EXPECT_EQ(Param(context, aes, kCspKpAlgId), kCalgAes256);
  EXPECT_EQ(Param(context, aes, kCspKpBlockLength), 128u);
  const Bytes simple = Export(context, aes, kBlobTypeSimple);
  ASSERT_EQ(simple.size(), 8u + 32);
  u32 again = 0;
  ASSERT_TRUE(ImportKey(context, simple.data(), static_cast<u32>(simple.size()), 0, kCspCryptExportable, &again))
      << std::hex << OsGetLastError();
  EXPECT_EQ(Export(context, again, kBlobTypeSimple), simple);
  u32 copy = 0;
  ASSERT_TRUE(DuplicateKey(context, again, nullptr, 0, &copy));
  EXPECT_EQ(Export(context, copy, kBlobTypeSimple), simple);
  EXPECT_TRUE(DestroyKey(context, copy));

  // An encrypted private blob that cannot be deciphered is no key.
  Bytes encrypted = privateBlob;
  encrypted.resize(8 + (privateBlob.size() - 8) / 16 * 16);
  u32 key = 0;
  EXPECT_FALSE(ImportKey(context, encrypted.data(), static_cast<u32>(encrypted.size()), aes, 0, &key));
  EXPECT_EQ(OsGetLastError(), kNteBadData);
  EXPECT_EQ(key, 0u);

  // DES is off by default; other refusals.
  EXPECT_FALSE(GenKey(context, kCalgDes, 0, &key));
  EXPECT_EQ(OsGetLastError(), kNteBadAlgid);
  EXPECT_FALSE(GenKey(context, 0x1234, 0, &key));
  EXPECT_EQ(OsGetLastError(), kNteBadAlgid);
  EXPECT_FALSE(DeriveKey(context, kCalgAes128, 0, 0, &key));
  EXPECT_EQ(OsGetLastError(), 120u);  // NTE_NOT_SUPPORTED as the call's Win32 code
  const u8 shortBlob[] = {1, 2, 0, 0, 0x10, 0x66};
  EXPECT_FALSE(ImportKey(context, shortBlob, sizeof shortBlob, 0, 0, &key));
  EXPECT_EQ(OsGetLastError(), kNteBadType);
  const u8 badVersion[] = {7, 3, 0, 0, 0, 0x24, 0, 0, 1, 2, 3, 4};
  EXPECT_FALSE(ImportKey(context, badVersion, sizeof badVersion, 0, 0, &key));
  EXPECT_EQ(OsGetLastError(), kNteBadVer);
  const u8 badPrivate[] = {7, 2, 0, 0, 0, 0x24, 0, 0, 'R', 'S', 'A', '1', 0, 4, 0, 0};
  EXPECT_FALSE(ImportKey(context, badPrivate, sizeof badPrivate, 0, 0, &key));
  EXPECT_EQ(OsGetLastError(), kNteBadData);
}

TEST_F(CspKeysTest, AWrongPinIsTriedOnce) {
  Configure("", false);
  const u32 context = CspTestAcquire("MyKeys", kNewKeySet);
  ASSERT_NE(context, 0u);
  TraceLines::Clear();
  TraceSetCallback(TraceLines::Collect);
  const char wrong[] = "9999";
  EXPECT_FALSE(SetProvParam(context, kCspPpSignaturePin, reinterpret_cast<const u8*>(wrong), 0));
  EXPECT_EQ(OsGetLastError(), kCspScardWrongChv);
  EXPECT_FALSE(SetProvParam(context, kCspPpSignaturePin, reinterpret_cast<const u8*>(wrong), 0));
  EXPECT_EQ(OsGetLastError(), kCspScardWrongChv);
  EXPECT_EQ(TraceLines::Count("CSP - Already failed to set pin"), 1u);
  // An empty PIN on a token without a pin pad, not logged in.
  const char empty[] = "";
  EXPECT_FALSE(SetProvParam(context, kCspPpSignaturePin, reinterpret_cast<const u8*>(empty), 0));
  EXPECT_EQ(OsGetLastError(), kCspScardWrongChv);
  EXPECT_TRUE(SetProvParam(context, kCspPpSignaturePin, reinterpret_cast<const u8*>(kPin), 0))
      << std::hex << OsGetLastError();
  // The stored PIN generates the key.
  u32 key = 0;
  EXPECT_TRUE(GenKey(context, kCapiAtSignature, 1024u << 16, &key)) << std::hex << OsGetLastError();
  EXPECT_TRUE(SetProvParam(context, kCspPpSignaturePin, nullptr, 0));
}

// The remembered default goes under the certificate's kind: a
// non-repudiation certificate is the signature default, any other the
// key-exchange one.
TEST_F(CspKeysTest, TheDefaultCertificateIsRememberedByItsKind) {
  char text[64] = {};
  struct Case {
    u8 keyUsage;
    const char* key;
    const char* other;
  };
  for (const Case& c : {Case{0xC0, "DefaultSignature", "DefaultKeyExchange"},
                        Case{0xA0, "DefaultKeyExchange", "DefaultSignature"}}) {
    SCOPED_TRACE(c.key);
    DeleteConfigValue("CSP", "DefaultSignature", false);
    DeleteConfigValue("CSP", "DefaultKeyExchange", false);
    testcert::Spec spec;
    spec.rsa = true;
    spec.keyUsage = c.keyUsage;
    const Bytes der = testcert::Build(spec);
    ASSERT_TRUE(CspSetDefaultCertificate(der.data(), static_cast<u32>(der.size())));
    char thumbprint[48] = {};
    ASSERT_TRUE(CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), thumbprint, sizeof thumbprint));
    ASSERT_TRUE(GetConfigString("CSP", c.key, text, sizeof text, false));
    EXPECT_STREQ(text, thumbprint);
    EXPECT_FALSE(GetConfigString("CSP", c.other, text, sizeof text, false));
  }
  EXPECT_FALSE(CspSetDefaultCertificate(nullptr, 0));
}

// A session key unwrapped by the exchange key of a chosen certificate lives
// in that key's own session: it stays usable when the key spec's cache
// lets that session go, and goes with its handle.
TEST_F(CspKeysTest, AnUnwrappedKeyOutlivesTheMoveOfItsCache) {
  testcert::Spec spec;
  spec.rsa = true;
  spec.keyUsage = 0x20;
  AddKey(slot_, "transport", spec, true, true);
  const u32 context = CspTestAcquire("Slot" + std::to_string(slot_));
  ASSERT_NE(context, 0u);
  ASSERT_TRUE(SetProvParam(context, kCspPpKeyExchangePin, reinterpret_cast<const u8*>(kPin), 0));
  u32 exchange = 0, aes = 0;
  ASSERT_TRUE(GetUserKey(context, kCapiAtKeyExchange, &exchange)) << std::hex << OsGetLastError();
  ASSERT_TRUE(GenKey(context, kCalgAes128, kCspCryptExportable, &aes)) << std::hex << OsGetLastError();
  const Bytes plain = Export(context, aes, kBlobTypeSimple);
  const Bytes wrapped = Export(context, aes, kBlobTypeSimple, exchange);
  ASSERT_GT(wrapped.size(), 12u + 128);
  u32 unwrapped = 0;
  ASSERT_TRUE(ImportKey(context, wrapped.data(), static_cast<u32>(wrapped.size()), exchange, kCspCryptExportable,
                        &unwrapped))
      << std::hex << OsGetLastError();
  EXPECT_EQ(Export(context, unwrapped, kBlobTypeSimple), plain);
  // Another application takes the exchange key's public half away: the
  // cache lets go of its session at the next look-up.
  CK_SESSION_HANDLE session = Session(slot_);
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  char id[] = "transport";
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_ID, id, sizeof id - 1}};
  CK_OBJECT_HANDLE objects[2];
  CK_ULONG found = 0;
  ASSERT_EQ(fl_->C_FindObjectsInit(session, search, 2), CKR_OK);
  fl_->C_FindObjects(session, objects, 2, &found);
  fl_->C_FindObjectsFinal(session);
  ASSERT_EQ(found, 1u);
  EXPECT_EQ(fl_->C_DestroyObject(session, objects[0]), CKR_OK);
  fl_->C_CloseSession(session);
  u32 gone = 0;
  EXPECT_FALSE(GetUserKey(context, kCapiAtKeyExchange, &gone));
  EXPECT_GT(TraceLines::Count("is gone"), 0u);
  EXPECT_EQ(Export(context, unwrapped, kBlobTypeSimple), plain);
  EXPECT_EQ(Param(context, unwrapped, kCspKpKeyLength), 128u);
  TraceLines::Clear();
  EXPECT_TRUE(DestroyKey(context, unwrapped));
  EXPECT_EQ(TraceLines::Count("CSP - Failed to destroy key"), 0u) << TraceLines::Dump();
  EXPECT_TRUE(ReleaseContext(context, 0));
}

}  // namespace
