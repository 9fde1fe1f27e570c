// The certificate-store stand-in, driven through the crypt32 loader as the
// certificate layer drives it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/Bytes.h"
#include "core/ConfigTestRoot.h"
#include "crypto/SoftDigest.h"
#include "platform/CertStore.h"
#include "platform/CertTestSupport.h"
#include "system/LoadCrypt32.h"
#include "system/LoadKernel32.h"
#include "system/OsError.h"

namespace {

// Gives each test a store root of its own, the crypt32 loader and two different certificates. The
// helpers wrap the long loader calls and identify certificates by their SHA-1 hash, so tests
// compare sets of hashes and do not depend on the enumeration order.
class CertStoreTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    // The base class goes first because the certificate is made inside the root it sets up.
    ConfigTestRoot::SetUp();
    first_ = cert_test::MakeCertificate(root_.Path(), "Vemox First");
    second_ = cert_test::SystemCaCertificate();
    // A missing openssl command skips the test, while a missing system CA certificate fails it.
    // Both macros return from SetUp, and the test body then does not run.
    if (first_.empty()) GTEST_SKIP() << "no openssl command";
    ASSERT_FALSE(second_.empty()) << "no CA certificate on this system";
  }

  // The provider is a small number passed in a pointer parameter, as the Windows API defines it,
  // hence the cast. The name is widened byte by byte, which is right for ASCII only. Callers own
  // the handle, and null means that the store was refused.
  void* Open(const char* name, bool machine = false, u32 extra = 0) {
    std::u16string wide(name, name + std::strlen(name));
    u32 flags = (machine ? kWinCertSystemStoreLocalMachine : kWinCertSystemStoreCurrentUser) | extra;
    return crypt_.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvSystemW), kWinX509AsnEncoding,
                                0, flags, wide.c_str());
  }

  // The SHA-1 hashes of every certificate the enumeration gives.
  std::multiset<std::string> Enumerate(void* store) {
    // A multiset, so a certificate stored twice would show up as a surplus entry.
    std::multiset<std::string> out;
    const WinCertContext* context = nullptr;
    // Each call frees the context passed in and returns the next one, so a loop that runs to the
    // end has nothing to free. Leaving it early would leak the current context.
    while ((context = crypt_.CertEnumCertificatesInStore(store, context)) != nullptr) {
      out.insert(HashOf(context->pbCertEncoded, context->cbCertEncoded));
    }
    // Null alone does not tell the end from a failure; the last error does. An empty store ends
    // the same way.
    EXPECT_EQ(OsGetLastError(), kWinCryptENotFound);
    return out;
  }

  // The hex text is also the base name of the certificate's file in the store folder, which lets
  // tests build paths from it.
  static std::string HashOf(const u8* data, u32 length) {
    u8 digest[kSha1Length];
    u32 size = sizeof digest;
    DigestCompute(CKM_SHA_1, data, length, digest, &size);
    return testbytes::ToHex(digest, sizeof digest);
  }
  static std::string HashOf(const std::vector<u8>& der) {
    return HashOf(der.data(), static_cast<u32>(der.size()));
  }

  // With the default disposition a certificate that is already present is an error. When out is
  // given it receives a context that the caller must free.
  bool Add(void* store, const std::vector<u8>& der, u32 disposition = kWinCertStoreAddNew,
           const WinCertContext** out = nullptr) {
    return crypt_.CertAddEncodedCertificateToStore(store, kWinX509AsnEncoding, der.data(),
                                                   static_cast<u32>(der.size()), disposition, out) != 0;
  }

  // Adds three certificates, deletes them while walking the store, and closes the handle it was
  // given. It returns void because the ASSERT macros need that; a fatal failure leaves only this
  // function, not the calling loop.
  void DeleteWhileEnumerating(void* store);

  CLoadCrypt32 crypt_;
  // The third certificate is made on first use, since only the deletion test needs it.
  std::vector<u8> first_, second_, third_;
};

TEST_F(CertStoreTest, AddedCertificatesAreFoundAgainByEnumeration) {
  void* store = Open("MY");
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(Enumerate(store).empty());
  ASSERT_TRUE(Add(store, first_));
  ASSERT_TRUE(Add(store, second_));
  std::multiset<std::string> expected = {HashOf(first_), HashOf(second_)};
  EXPECT_EQ(Enumerate(store), expected);
  EXPECT_TRUE(crypt_.CertCloseStore(store, 0));

  // Another handle (as another process would) reads the files back.
  char folder[kMaxPath];
  // The path is asked for as "my", the store was opened as "MY" and is reopened as "My": case must
  // not matter, or the three would lead to different folders. The returned folder already ends in
  // a separator, so the file name is appended directly.
  ASSERT_TRUE(PlatformCertStorePath("my", false, folder, sizeof folder));
  EXPECT_TRUE(OsTestRoot::Exists(std::string(folder) + HashOf(first_) + ".der"));
  void* again = Open("My");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(Enumerate(again), expected);
  // Neither the machine's store nor another store of the user sees them.
  void* machine = Open("MY", true);
  void* root = Open("Root");
  EXPECT_TRUE(Enumerate(machine).empty());
  EXPECT_TRUE(Enumerate(root).empty());
  for (void* s : {again, machine, root}) EXPECT_TRUE(crypt_.CertCloseStore(s, 0));
}

TEST_F(CertStoreTest, FindDeleteAndDispositions) {
  void* store = Open("TrustedPeople");
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(Add(store, first_));
  ASSERT_TRUE(Add(store, second_));
  // Adding as new refuses a duplicate, while the next two dispositions accept it. None of the
  // three may leave a second copy, so the count stays at 2.
  EXPECT_FALSE(Add(store, first_));
  EXPECT_EQ(OsGetLastError(), kWinCryptEExists);
  EXPECT_TRUE(Add(store, first_, kWinCertStoreAddUseExisting));
  EXPECT_TRUE(Add(store, first_, kWinCertStoreAddReplaceExisting));
  EXPECT_EQ(Enumerate(store).size(), 2u);

  // By hash, by subject text and by encoded subject.
  u8 digest[kSha1Length];
  u32 size = sizeof digest;
  DigestCompute(CKM_SHA_1, first_.data(), static_cast<u32>(first_.size()), digest, &size);
  WinCryptBlob hash{size, digest};
  const WinCertContext* found =
      crypt_.CertFindCertificateInStore(store, kWinX509AsnEncoding, 0, kWinCertFindSha1Hash, &hash, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(HashOf(found->pbCertEncoded, found->cbCertEncoded), HashOf(first_));
  // Passing the found context as the previous one continues the search behind it and frees it, so
  // it must not be used or freed afterwards. A hash matches one certificate, hence null.
  EXPECT_EQ(
      crypt_.CertFindCertificateInStore(store, kWinX509AsnEncoding, 0, kWinCertFindSha1Hash, &hash, found),
      nullptr);
  // The text search ignores case: "vemox first" finds the subject "Vemox First".
  const WinCertContext* bySubject = crypt_.CertFindCertificateInStore(
      store, kWinX509AsnEncoding, 0, kWinCertFindSubjectStrW, u"vemox first", nullptr);
  ASSERT_NE(bySubject, nullptr);
  // The blob is copied but its bytes still belong to bySubject, so that context may be freed only
  // after the search by encoded name.
  WinCryptBlob subject = bySubject->pCertInfo->Subject;
  const WinCertContext* byName = crypt_.CertFindCertificateInStore(
      store, kWinX509AsnEncoding, 0, kWinCertFindSubjectName, &subject, nullptr);
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(HashOf(byName->pbCertEncoded, byName->cbCertEncoded), HashOf(first_));
  EXPECT_EQ(crypt_.CertFindCertificateInStore(store, kWinX509AsnEncoding, 0, kWinCertFindSubjectStrW,
                                              u"nobody", nullptr),
            nullptr);
  EXPECT_EQ(OsGetLastError(), kWinCryptENotFound);

  // Deleting frees the context and removes the files.
  EXPECT_TRUE(crypt_.CertFreeCertificateContext(bySubject));
  // The context is used up whatever the result, so byName must not be freed again. The other
  // certificate has to survive.
  EXPECT_TRUE(crypt_.CertDeleteCertificateFromStore(byName));
  std::multiset<std::string> left = {HashOf(second_)};
  EXPECT_EQ(Enumerate(store), left);
  EXPECT_TRUE(crypt_.CertCloseStore(store, 0));
}

TEST_F(CertStoreTest, DeletingDuringEnumerationGoesOn) {
  // Runs once on a store backed by files and once on one held in memory, as both must keep their
  // place when the current entry disappears.
  for (bool memory : {false, true}) {
    void* store = memory ? crypt_.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvMemory), 0, 0,
                                                0, nullptr)
                         : Open("CA");
    DeleteWhileEnumerating(store);
  }
}

void CertStoreTest::DeleteWhileEnumerating(void* store) {
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(Add(store, first_));
  ASSERT_TRUE(Add(store, second_));
  // The second round reuses the certificate made in the first, which saves another openssl run.
  if (third_.empty()) third_ = cert_test::MakeCertificate(root_.Path(), "Vemox Third");
  const std::vector<u8>& third = third_;
  ASSERT_TRUE(Add(store, third));
  // The number of distinct hashes shows whether a deletion made the walk skip an entry: it must
  // reach 3 although the store shrinks at every step.
  std::set<std::string> seen;
  const WinCertContext* context = nullptr;
  while ((context = crypt_.CertEnumCertificatesInStore(store, context)) != nullptr) {
    seen.insert(HashOf(context->pbCertEncoded, context->cbCertEncoded));
    // Delete through a duplicate so that the enumeration keeps its context.
    const WinCertContext* other = crypt_.CertFindCertificateInStore(store, kWinX509AsnEncoding, 0,
                                                                    kWinCertFindExisting, context, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(crypt_.CertDeleteCertificateFromStore(other));
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(Enumerate(store).empty());
  EXPECT_TRUE(crypt_.CertCloseStore(store, 0));
}

TEST_F(CertStoreTest, PropertiesPersistWithTheTwoCallRule) {
  void* store = Open("AddressBook");
  const WinCertContext* context = nullptr;
  ASSERT_TRUE(Add(store, first_, kWinCertStoreAddNew, &context));
  ASSERT_NE(context, nullptr);
  std::u16string name = u"Grüße";
  // Property sizes are in bytes and include the terminator here: five characters and a zero make 6
  // * 2 = 12 bytes.
  WinCryptBlob value{static_cast<u32>((name.size() + 1) * 2), reinterpret_cast<u8*>(name.data())};
  EXPECT_TRUE(crypt_.CertSetCertificateContextProperty(context, kWinCertFriendlyNamePropId, 0, &value));
  // Besides the two names, only the provider type 1 and the key spec 2 are nonzero, and these four
  // values are compared after reopening.
  WinCryptKeyProvInfo info{
      const_cast<char16_t*>(u"container-1"), const_cast<char16_t*>(u"Vemox Provider"), 1, 0, 0, nullptr, 2};
  EXPECT_TRUE(crypt_.CertSetCertificateContextProperty(context, kWinCertKeyProvInfoPropId, 0, &info));
  const char* usages[] = {"1.3.6.1.5.5.7.3.2", "1.3.6.1.4.1.311.20.2.2"};
  WinCertEnhKeyUsage usage{2, const_cast<char**>(usages)};
  EXPECT_TRUE(crypt_.CertSetEnhancedKeyUsage(context, &usage));
  EXPECT_TRUE(crypt_.CertFreeCertificateContext(context));
  EXPECT_TRUE(crypt_.CertCloseStore(store, 0));

  // Everything set above went through a context and a handle that are now released, so what is
  // read from here on must come from the stored files.
  store = Open("AddressBook");
  context = crypt_.CertEnumCertificatesInStore(store, nullptr);
  ASSERT_NE(context, nullptr);
  u32 size = 0;
  // A null buffer asks only for the size, 12 bytes for the friendly name, and counts as success.
  ASSERT_TRUE(crypt_.CertGetCertificateContextProperty(context, kWinCertFriendlyNamePropId, nullptr, &size));
  EXPECT_EQ(size, value.cbData);
  std::vector<u8> small(size - 1);
  // One byte too few, 11 against 12, must fail with 234, the Win32 ERROR_MORE_DATA, and put the
  // needed size back into the variable so that the caller can retry.
  u32 smallSize = size - 1;
  EXPECT_FALSE(crypt_.CertGetCertificateContextProperty(context, kWinCertFriendlyNamePropId, small.data(),
                                                        &smallSize));
  EXPECT_EQ(OsGetLastError(), 234u);
  EXPECT_EQ(smallSize, size);
  std::vector<u8> buffer(size);
  ASSERT_TRUE(
      crypt_.CertGetCertificateContextProperty(context, kWinCertFriendlyNamePropId, buffer.data(), &size));
  // The string is built without a length, so it relies on the terminator having been stored with
  // the text.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer.data())), name);

  size = 0;
  ASSERT_TRUE(crypt_.CertGetCertificateContextProperty(context, kWinCertKeyProvInfoPropId, nullptr, &size));
  // The record is the structure followed by its strings, and its pointers lead into the same
  // buffer. It is therefore larger than the structure alone, and back is valid only while record
  // lives and is not resized.
  std::vector<u8> record(size);
  ASSERT_TRUE(
      crypt_.CertGetCertificateContextProperty(context, kWinCertKeyProvInfoPropId, record.data(), &size));
  auto* back = reinterpret_cast<const WinCryptKeyProvInfo*>(record.data());
  EXPECT_EQ(std::u16string(back->pwszContainerName), u"container-1");
  EXPECT_EQ(std::u16string(back->pwszProvName), u"Vemox Provider");
  EXPECT_EQ(back->dwProvType, 1u);
  EXPECT_EQ(back->dwKeySpec, 2u);

  u8 hash[kSha1Length];
  size = sizeof hash;
  // The hash was not set by the test; it has to match the SHA-1 of the encoding. Its length is
  // fixed, so one call with a full-size buffer is enough.
  ASSERT_TRUE(crypt_.CertGetCertificateContextProperty(context, kWinCertSha1HashPropId, hash, &size));
  u8 expected[kSha1Length];
  u32 length = sizeof expected;
  DigestCompute(CKM_SHA_1, first_.data(), static_cast<u32>(first_.size()), expected, &length);
  EXPECT_EQ(std::memcmp(hash, expected, sizeof hash), 0);

  size = 0;
  ASSERT_TRUE(crypt_.CertGetCertificateContextProperty(context, kWinCertEnhKeyUsagePropId, nullptr, &size));
  std::vector<u8> eku(size);
  ASSERT_TRUE(
      crypt_.CertGetCertificateContextProperty(context, kWinCertEnhKeyUsagePropId, eku.data(), &size));
  // The usages went in as a list of OID texts but come back as DER, which begins with the SEQUENCE
  // tag 0x30.
  EXPECT_EQ(eku[0], 0x30);

  // Removing a property, then asking for it.
  EXPECT_TRUE(crypt_.CertSetCertificateContextProperty(context, kWinCertFriendlyNamePropId, 0, nullptr));
  EXPECT_FALSE(crypt_.CertGetCertificateContextProperty(context, kWinCertFriendlyNamePropId, nullptr, &size));
  EXPECT_EQ(OsGetLastError(), kWinCryptENotFound);
  EXPECT_TRUE(crypt_.CertFreeCertificateContext(context));
  EXPECT_TRUE(crypt_.CertCloseStore(store, 0));
}

TEST_F(CertStoreTest, AContextGoesIntoAStoreWithItsProperties) {
  // Properties set on a context of no store travel with it.
  const WinCertContext* staged = crypt_.CertCreateCertificateContext(kWinX509AsnEncoding, first_.data(),
                                                                     static_cast<u32>(first_.size()));
  ASSERT_NE(staged, nullptr);
  WinCryptKeyProvInfo info{
      const_cast<char16_t*>(u"box"), const_cast<char16_t*>(u"Vemox Provider"), 1, 0, 0, nullptr, 2};
  ASSERT_TRUE(crypt_.CertSetCertificateContextProperty(staged, kWinCertKeyProvInfoPropId, 0, &info));
  u8 serial[] = "S1";
  // The size counts the terminator, so the blob has 3 bytes.
  WinCryptBlob blob{sizeof serial, serial};
  ASSERT_TRUE(crypt_.CertSetCertificateContextProperty(staged, 0x8002, 0, &blob));
  void* store = Open("MY");
  const WinCertContext* added = nullptr;
  ASSERT_TRUE(crypt_.CertAddCertificateContextToStore(store, staged, kWinCertStoreAddNew, &added));
  ASSERT_NE(added, nullptr);
  // The returned context is the store's copy, tied to the handle; the staged one still belongs to
  // no store and can be added again.
  EXPECT_EQ(added->hCertStore, store);
  EXPECT_TRUE(crypt_.CertFreeCertificateContext(added));
  EXPECT_FALSE(crypt_.CertAddCertificateContextToStore(store, staged, kWinCertStoreAddNew, nullptr));
  EXPECT_EQ(OsGetLastError(), kWinCryptEExists);
  EXPECT_TRUE(crypt_.CertCloseStore(store, 0));

  // Reads one property of the first certificate in the store, which is enough as the store holds
  // just one. An empty vector stands for a missing certificate as well as a missing property, so
  // the check for the blob's exact bytes comes before the checks for emptiness.
  const auto property = [&](void* from, u32 id) {
    const WinCertContext* context = crypt_.CertEnumCertificatesInStore(from, nullptr);
    std::vector<u8> value;
    u32 size = 0;
    if (context && crypt_.CertGetCertificateContextProperty(context, id, nullptr, &size)) {
      value.resize(size);
      crypt_.CertGetCertificateContextProperty(context, id, value.data(), &size);
    }
    crypt_.CertFreeCertificateContext(context);
    return value;
  };
  store = Open("MY");
  EXPECT_EQ(property(store, 0x8002), std::vector<u8>(serial, serial + sizeof serial));
  EXPECT_FALSE(property(store, kWinCertKeyProvInfoPropId).empty());

  // Replacing sets exactly the new context's properties; inheriting keeps
  // those of the store's copy that the new one lacks.
  const WinCertContext* bare = crypt_.CertCreateCertificateContext(kWinX509AsnEncoding, first_.data(),
                                                                   static_cast<u32>(first_.size()));
  // Inheriting must be tried before plain replacing, because the latter removes the properties
  // that the former is expected to keep.
  ASSERT_TRUE(crypt_.CertAddCertificateContextToStore(store, bare,
                                                      kWinCertStoreAddReplaceExistingInheritProperties, nullptr));
  EXPECT_EQ(property(store, 0x8002), std::vector<u8>(serial, serial + sizeof serial));
  ASSERT_TRUE(crypt_.CertAddCertificateContextToStore(store, bare, kWinCertStoreAddReplaceExisting, nullptr));
  EXPECT_TRUE(property(store, 0x8002).empty());
  EXPECT_TRUE(property(store, kWinCertKeyProvInfoPropId).empty());
  EXPECT_EQ(Enumerate(store).size(), 1u);

  EXPECT_FALSE(crypt_.CertAddCertificateContextToStore(store, nullptr, kWinCertStoreAddNew, nullptr));
  EXPECT_EQ(OsGetLastError(), 6u);  // ERROR_INVALID_HANDLE
  // Adding to a store does not take over the caller's context, so both free-standing contexts are
  // still released here.
  EXPECT_TRUE(crypt_.CertFreeCertificateContext(bare));
  EXPECT_TRUE(crypt_.CertFreeCertificateContext(staged));
  EXPECT_TRUE(crypt_.CertCloseStore(store, 0));
}

TEST_F(CertStoreTest, ContextsDescribeTheCertificate) {
  const WinCertContext* context = crypt_.CertCreateCertificateContext(kWinX509AsnEncoding, first_.data(),
                                                                      static_cast<u32>(first_.size()));
  ASSERT_NE(context, nullptr);
  ASSERT_NE(context->pCertInfo, nullptr);
  EXPECT_EQ(context->hCertStore, nullptr);
  // X.509 counts versions from zero, so 2 stands for version 3.
  EXPECT_EQ(context->pCertInfo->dwVersion, 2u);
  EXPECT_STREQ(context->pCertInfo->SignatureAlgorithm.pszObjId, "1.2.840.113549.1.1.11");
  EXPECT_STREQ(context->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.113549.1.1.1");
  // Self-signed: issuer equals subject.
  const WinCryptBlob& issuer = context->pCertInfo->Issuer;
  const WinCryptBlob& subject = context->pCertInfo->Subject;
  ASSERT_EQ(issuer.cbData, subject.cbData);
  EXPECT_EQ(std::memcmp(issuer.pbData, subject.pbData, issuer.cbData), 0);
  // A FILETIME is a 64-bit count of 100 ns steps split into two halves. One day is 86400 *
  // 10,000,000 = 864,000,000,000 steps, so the quotient below is in days: 30, with a tolerance of
  // 0.01 day or about 14 minutes.
  u64 before =
      (u64{context->pCertInfo->NotBefore.dwHighDateTime} << 32) | context->pCertInfo->NotBefore.dwLowDateTime;
  u64 after =
      (u64{context->pCertInfo->NotAfter.dwHighDateTime} << 32) | context->pCertInfo->NotAfter.dwLowDateTime;
  EXPECT_NEAR(static_cast<double>(after - before) / 864000000000.0, 30.0, 0.01);

  // The signature check with the certificate's own key, and a tampered copy.
  EXPECT_TRUE(crypt_.CryptVerifyCertificateSignatureEx(
      0, kWinX509AsnEncoding, kWinCryptVerifyCertSignSubjectCert, const_cast<WinCertContext*>(context),
      kWinCryptVerifyCertSignIssuerCert, const_cast<WinCertContext*>(context), 0, nullptr));
  std::vector<u8> tampered = first_;
  tampered[tampered.size() - 300] ^= 0x01;  // inside the signed part or the signature
  // The changed copy is passed as an encoded blob, which needs no context of its own, while the
  // key still comes from the intact certificate.
  WinCryptBlob blob{static_cast<u32>(tampered.size()), tampered.data()};
  EXPECT_FALSE(crypt_.CryptVerifyCertificateSignatureEx(
      0, kWinX509AsnEncoding, kWinCryptVerifyCertSignSubjectBlob, &blob, kWinCryptVerifyCertSignIssuerCert,
      const_cast<WinCertContext*>(context), 0, nullptr));
  // A CA certificate of the system, checked against another key, fails.
  WinCryptBlob ca{static_cast<u32>(second_.size()), second_.data()};
  EXPECT_FALSE(crypt_.CryptVerifyCertificateSignatureEx(
      0, kWinX509AsnEncoding, kWinCryptVerifyCertSignSubjectBlob, &ca, kWinCryptVerifyCertSignIssuerCert,
      const_cast<WinCertContext*>(context), 0, nullptr));
  EXPECT_TRUE(crypt_.CertFreeCertificateContext(context));
}

// Bad encodings are refused with the ASN.1 error and write nothing; a
// broken file in a store folder is skipped.
TEST_F(CertStoreTest, BadInputIsRefused) {
  void* store = Open("Root");
  ASSERT_NE(store, nullptr);
  // In order: no bytes, a tag without a length, a length of 0xFFFF with a single byte behind it, a
  // certificate cut in half, and a valid INTEGER where a SEQUENCE belongs.
  std::vector<std::vector<u8>> bad = {
      {},
      {0x30},
      {0x30, 0x82, 0xFF, 0xFF, 0x00},
      std::vector<u8>(first_.begin(), first_.begin() + static_cast<long>(first_.size() / 2)),
      {0x02, 0x01, 0x00},
  };
  // A complete certificate with one byte after it is refused too, so the encoding has to fill the
  // given length exactly.
  std::vector<u8> trailing = first_;
  trailing.push_back(0);
  bad.push_back(trailing);
  for (const auto& der : bad) {
    EXPECT_FALSE(Add(store, der)) << der.size();
    EXPECT_EQ(OsGetLastError(), kWinCryptEAsn1Error);
    EXPECT_EQ(
        crypt_.CertCreateCertificateContext(kWinX509AsnEncoding, der.data(), static_cast<u32>(der.size())),
        nullptr);
  }
  // Random bytes never crash the parser.
  std::vector<u8> noise = first_;
  // The changes are computed, so a crash repeats on the next run, and they add up from round to
  // round. Round 0 flips bit 0 of byte 0, round 1 applies 0x20 at index 7919 modulo the size.
  // Parsing may succeed or fail; only a returned context has to be freed.
  for (size_t i = 0; i < 200; ++i) {
    noise[(i * 7919) % noise.size()] ^= static_cast<u8>(i * 31 + 1);
    const WinCertContext* c = crypt_.CertCreateCertificateContext(kWinX509AsnEncoding, noise.data(),
                                                                  static_cast<u32>(noise.size()));
    if (c) crypt_.CertFreeCertificateContext(c);
  }
  // None of the refused encodings may have left an entry behind.
  EXPECT_TRUE(Enumerate(store).empty());
  ASSERT_TRUE(Add(store, first_));
  char folder[kMaxPath];
  ASSERT_TRUE(PlatformCertStorePath("Root", false, folder, sizeof folder));
  // Forty hex digits have the form of a SHA-1 file name, so the name gives no reason to pass the
  // file over; its content has to.
  OsTestRoot::WriteText(std::string(folder) + std::string(40, 'a') + ".der", "not a certificate");
  std::multiset<std::string> expected = {HashOf(first_)};
  EXPECT_EQ(Enumerate(store), expected);
  // Only known store names can be opened; "Personal" is refused instead of creating a new folder.
  EXPECT_EQ(Open("Personal"), nullptr);
  EXPECT_TRUE(crypt_.CertCloseStore(store, 0));
}

TEST_F(CertStoreTest, ReadOnlyAndMemoryStores) {
  // Opening for reading succeeds even though the store has no certificates yet. Adding then fails
  // with 5, the Win32 ERROR_ACCESS_DENIED.
  void* store = Open("MY", false, kWinCertStoreReadOnly);
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(Add(store, first_));
  EXPECT_EQ(OsGetLastError(), 5u);
  EXPECT_TRUE(crypt_.CertCloseStore(store, 0));

  void* memory =
      crypt_.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvMemory), 0, 0, 0, nullptr);
  ASSERT_NE(memory, nullptr);
  ASSERT_TRUE(Add(memory, first_));
  ASSERT_TRUE(Add(memory, second_));
  std::multiset<std::string> expected = {HashOf(first_), HashOf(second_)};
  EXPECT_EQ(Enumerate(memory), expected);
  // A context outlives the closed store.
  const WinCertContext* context = crypt_.CertEnumCertificatesInStore(memory, nullptr);
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(crypt_.CertCloseStore(memory, 0));
  EXPECT_GT(context->cbCertEncoded, 0u);
  EXPECT_TRUE(crypt_.CertFreeCertificateContext(context));
}

// "<SID>\<name>" in the users' location: the user's own stores by its SID
// in both forms; another user's only for the system account, whose
// certificates there become that user's files.
TEST_F(CertStoreTest, UsersStoresAreReachedByTheirSid) {
  // On this platform the last part of a user's SID is the numeric user id, so the test can build
  // its own SID from geteuid().
  const std::string self = std::to_string(geteuid());
  const auto users = [&](const std::string& path) {
    const std::u16string wide(path.begin(), path.end());
    return crypt_.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvSystemW), kWinX509AsnEncoding,
                                0, kWinCertSystemStoreUsers, wide.c_str());
  };
  void* own = users("S-1-22-1-" + self + "\\MY");
  ASSERT_NE(own, nullptr);
  // Adding by way of the SID and reading by way of the current user's location proves that both
  // names lead to the same files. The second SID form must find them as well.
  ASSERT_TRUE(Add(own, first_));
  crypt_.CertCloseStore(own, 0);
  void* current = Open("MY");
  EXPECT_EQ(Enumerate(current), std::multiset<std::string>{HashOf(first_)});
  crypt_.CertCloseStore(current, 0);
  void* facade = users("S-1-5-21-0-0-0-" + self + "\\my");
  ASSERT_NE(facade, nullptr);
  EXPECT_EQ(Enumerate(facade), std::multiset<std::string>{HashOf(first_)});
  crypt_.CertCloseStore(facade, 0);
  // A path without a SID, a user id that is not a number, a SID that names no single user, and a
  // valid SID with an unknown store name.
  const std::vector<std::string> bad = {"MY", "S-1-22-1-x\\MY", "S-1-1-0\\MY",
                                        "S-1-22-1-" + self + "\\Nowhere"};
  for (const std::string& path : bad) {
    // Cleared first, so that a nonzero error afterwards must come from this call.
    OsSetLastError(0);
    EXPECT_EQ(users(path), nullptr) << path;
    EXPECT_NE(OsGetLastError(), 0u) << path;
  }

  // The checks above have run by now for any account; the rest changes file owners and user ids,
  // which needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to reach another account";
  passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account 'nobody'";
  void* theirs = users("S-1-22-1-" + std::to_string(nobody->pw_uid) + "\\CA");
  ASSERT_NE(theirs, nullptr);
  ASSERT_TRUE(Add(theirs, second_));
  crypt_.CertCloseStore(theirs, 0);
  const std::string folder = root_.Path("users/nobody/certstores/CA");
  struct stat st {};
  ASSERT_EQ(stat((folder + "/" + HashOf(second_) + ".der").c_str(), &st), 0);
  // Both the file and its folder must belong to the other account, otherwise that user could not
  // manage its own store. The last check makes sure that no copy landed in root's store of the
  // same name.
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(stat((root_.Path("certstores/CA/") + HashOf(second_) + ".der").c_str(), &st), -1);
  // The account itself cannot open root's stores.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first, since after setuid the process has lost the right to change
    // it. _exit leaves without running the test framework's exit handlers in the child.
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
    const std::string path = "S-1-22-1-0\\MY";
    const std::u16string wide(path.begin(), path.end());
    void* store = crypt_.CertOpenStore(reinterpret_cast<const char*>(kWinCertStoreProvSystemW),
                                       kWinX509AsnEncoding, 0, kWinCertSystemStoreUsers, wide.c_str());
    // The codes separate the causes: 10 if the ids could not be changed, 11 if the store opened or
    // gave another error than access denied. On Linux the raw status printed below is the code
    // times 256, so 11 shows as 2816.
    _exit(store == nullptr && OsGetLastError() == 5 ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(CertStoreTest, DataProtectionRoundTrip) {
  const char secret[] = "pin 123456";
  // The size includes the terminator, 11 bytes in all, and the same count must come back.
  WinCryptBlob in{sizeof secret, reinterpret_cast<u8*>(const_cast<char*>(secret))};
  WinCryptBlob blob{}, out{};
  ASSERT_TRUE(crypt_.CryptProtectData(&in, u"test", nullptr, nullptr, nullptr, 0, &blob));
  ASSERT_GT(blob.cbData, 0u);
  ASSERT_TRUE(crypt_.CryptUnprotectData(&blob, nullptr, nullptr, nullptr, nullptr, 0, &out));
  ASSERT_EQ(out.cbData, sizeof secret);
  EXPECT_EQ(std::memcmp(out.pbData, secret, sizeof secret), 0);
  // The output buffers are allocated by the call and belong to the caller, who releases them with
  // LocalFree.
  LoadKernel32().LocalFree(out.pbData);
  // One flipped bit in the last byte must make the call fail; returning altered data would go
  // unnoticed by callers.
  blob.pbData[blob.cbData - 1] ^= 1;
  EXPECT_FALSE(crypt_.CryptUnprotectData(&blob, nullptr, nullptr, nullptr, nullptr, 0, &out));
  LoadKernel32().LocalFree(blob.pbData);
  // Entropy cannot be honoured here and is refused rather than ignored.
  u8 salt[] = {1, 2, 3};
  WinCryptBlob entropy{sizeof salt, salt};
  EXPECT_FALSE(crypt_.CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, 0, &blob));
  EXPECT_EQ(OsGetLastError(), kWinErrorCallNotImplemented);
}

}  // namespace

namespace {

// Signed messages made by `openssl cms` with the test certificate: with
// and without signed attributes, enveloping and detached.
class CertStoreMessageTest : public CertStoreTest {
 protected:
  // Expects content.txt in the root and the certificate and key files from the fixture's setup.
  // The certificate is first converted to PEM for the signing command, and the quotes are needed
  // for the space in "Vemox First". Without -nodetach in the options the message does not contain
  // the content. Any failure gives an empty result.
  std::vector<u8> Sign(const std::string& options, const std::string& name) {
    std::string base = root_.Path() + "/Vemox First";
    std::string out = root_.Path() + "/" + name;
    std::string command = "openssl x509 -inform DER -in '" + base + ".der' -out '" + base +
                          ".pem' && openssl cms -sign -binary -md sha256 -in '" + root_.Path() +
                          "/content.txt' -signer '" + base + ".pem' -inkey '" + base + ".key' -outform DER " +
                          options + " -out '" + out + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    return cert_test::ReadBytes(out);
  }
  // The bytes outside ASCII and the line feed must come back unchanged, which is why the command
  // signs with -binary.
  const std::string content_ = "signed content \xE2\x9C\x93\n";
};

TEST_F(CertStoreMessageTest, SignedMessagesVerify) {
  OsTestRoot::WriteText(root_.Path("content.txt"), content_);
  // Options and expectation belong together: both entries with -nodetach carry the content, and
  // the empty one yields a detached signature. Without attributes the signature covers the content
  // itself, otherwise it covers the attributes that hold its digest.
  struct Case {
    const char* options;
    bool detached;
  } cases[] = {{"-nodetach", false}, {"-nodetach -noattr", false}, {"", true}};
  for (const Case& c : cases) {
    std::vector<u8> message = Sign(c.options, "signed.der");
    ASSERT_FALSE(message.empty()) << c.options;
    const WinCertContext* signer = nullptr;
    if (!c.detached) {
      u32 size = 0;
      // Even the call that only asks for the size has to verify the message. The second call fills
      // the buffer and hands out the signer's certificate.
      ASSERT_TRUE(crypt_.CryptVerifyMessageSignature(
          nullptr, 0, message.data(), static_cast<u32>(message.size()), nullptr, &size, nullptr))
          << c.options << " " << std::hex << OsGetLastError();
      std::vector<u8> decoded(size);
      ASSERT_TRUE(crypt_.CryptVerifyMessageSignature(
          nullptr, 0, message.data(), static_cast<u32>(message.size()), decoded.data(), &size, &signer));
      EXPECT_EQ(std::string(decoded.begin(), decoded.end()), content_);
    } else {
      const u8* parts[] = {reinterpret_cast<const u8*>(content_.data())};
      u32 lengths[] = {static_cast<u32>(content_.size())};
      // The content is passed as an array of pieces with their lengths, here just one. The same
      // message with one more character in the content must fail.
      ASSERT_TRUE(crypt_.CryptVerifyDetachedMessageSignature(
          nullptr, 0, message.data(), static_cast<u32>(message.size()), 1, parts, lengths, &signer))
          << std::hex << OsGetLastError();
      std::string other = content_ + "x";
      const u8* otherParts[] = {reinterpret_cast<const u8*>(other.data())};
      u32 otherLengths[] = {static_cast<u32>(other.size())};
      EXPECT_FALSE(crypt_.CryptVerifyDetachedMessageSignature(nullptr, 0, message.data(),
                                                              static_cast<u32>(message.size()), 1, otherParts,
                                                              otherLengths, nullptr));
    }
    // Both branches have set the signer, which is a context of its own that has to be freed.
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(HashOf(signer->pbCertEncoded, signer->cbCertEncoded), HashOf(first_));
    EXPECT_TRUE(crypt_.CertFreeCertificateContext(signer));
    // A changed byte anywhere fails without a crash; no signer at index 1.
    u32 size = 0;
    EXPECT_FALSE(crypt_.CryptVerifyMessageSignature(
        nullptr, 1, message.data(), static_cast<u32>(message.size()), nullptr, &size, nullptr));
    std::vector<size_t> positions;
    // Every 37th byte keeps the number of verifications small while still touching all regions of
    // the message. The last byte is added explicitly because the step may miss it and it is the
    // one with a fixed expectation.
    for (size_t at = 0; at < message.size(); at += 37) positions.push_back(at);
    positions.push_back(message.size() - 1);
    for (size_t at : positions) {
      std::vector<u8> changed = message;
      changed[at] ^= 0x40;
      const u8* parts[] = {reinterpret_cast<const u8*>(content_.data())};
      u32 lengths[] = {static_cast<u32>(content_.size())};
      // For most positions the call is made only to show that damaged input does not crash it, and
      // its result is left open.
      bool ok =
          c.detached
              ? crypt_.CryptVerifyDetachedMessageSignature(
                    nullptr, 0, changed.data(), static_cast<u32>(changed.size()), 1, parts, lengths, nullptr)
              : crypt_.CryptVerifyMessageSignature(nullptr, 0, changed.data(),
                                                   static_cast<u32>(changed.size()), nullptr, &size, nullptr);
      // A change in the signature (the last bytes) never verifies; one in an
      // unsigned field (the certificate set) may.
      if (at == message.size() - 1) {
        EXPECT_FALSE(ok) << c.options;
      }
    }
  }
}

}  // namespace
