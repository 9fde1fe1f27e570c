// The certificates a CryptoAPI context hands out, on soft tokens: the
// end-entity certificates of the context's token as a memory store with
// their key provider data, friendly names and wrap records, or as the text
// of a certificate list (the last-used certificate marked); no CA
// certificate ever; the empty answers without a token; and a text rebuilt
// into the same store by another process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/RunSelf.h"
#include "core/ContextLifetime.h"
#include "logon/CredentialWrapList.h"
#include "pki/CertStores.h"
#include "rpc/CertStoreText.h"
#include "system/LoadCrypt32.h"
#include "system/OsError.h"
#include "tokens/CertList.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSoftFixture.h"
#include "winprov/csp/CspAcquire.h"
#include "winprov/csp/CspCertificates.h"

namespace {

std::vector<u8> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const void* data, size_t length) {
  std::ofstream(path, std::ios::binary)
      .write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
}

// The buffer parameter's answer by the two-call rule.
u32 Buffer(const CspContext* context, bool endEntity, std::vector<u8>* text) {
  u32 length = 0;
  const u32 code = CspCertificateBuffer(context, endEntity, nullptr, &length);
  text->assign(length, 0xEE);
  if (code != 0 || length == 0) return code;
  u32 shorter = length - 1;
  EXPECT_EQ(CspCertificateBuffer(context, endEntity, text->data(), &shorter), kNteBufferTooSmall);
  EXPECT_EQ(shorter, length);
  return CspCertificateBuffer(context, endEntity, text->data(), &length);
}

std::vector<std::vector<u8>> Certificates(void* store) {
  std::vector<std::vector<u8>> all;
  CLoadCrypt32& crypt = LoadCrypt32();
  for (const WinCertContext* c = crypt.CertEnumCertificatesInStore(store, nullptr); c;
       c = crypt.CertEnumCertificatesInStore(store, c))
    all.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  return all;
}

std::vector<std::vector<u8>> Certificates(const CertListEntry* list) {
  std::vector<std::vector<u8>> all;
  for (; list; list = list->next) {
    u8* der = nullptr;
    u32 length = 0;
    list->certificate->cert.GetData(&der, &length);
    all.emplace_back(der, der + length);
  }
  return all;
}

class CspCertificatesTest : public CspSoftFixture {
 protected:
  // "Alpha" with two end-entity certificates and a CA certificate; "Beta"
  // with one more.
  void Tokens() {
    MakeToken("Alpha");
    MakeToken("Beta");
    Start();
    alpha_ = SlotOf("Alpha");
    beta_ = SlotOf("Beta");
    testcert::Spec spec;
    spec.subject = "First";
    first_ = AddKey(alpha_, "first>1", spec);
    spec.subject = "Second";
    spec.serial = 2;
    spec.keyUsage = 0x40;
    second_ = AddKey(alpha_, "second>2", spec);
    testcert::Spec ca;
    ca.subject = "Issuing CA";
    ca.issuer = "Issuing CA";
    ca.ca = true;
    ca.keyUsage = 0x06;
    ca.serial = 3;
    ca_ = AddKey(alpha_, "issuer", ca);
    spec.subject = "Other";
    spec.serial = 4;
    other_ = AddKey(beta_, "other>1", spec);
  }
  u32 Context(const std::string& name) {
    u32 handle = 0;
    EXPECT_TRUE(AcquireContext(&handle, name.c_str(), 0)) << name;
    return handle;
  }

  u32 alpha_ = 0, beta_ = 0;
  SoftKey first_, second_, ca_, other_;
};

TEST_F(CspCertificatesTest, TheStoreOfAContextHoldsItsTokensEndEntityCertificates) {
  Write(MainPath(),
        Read(MainPath()) + "FriendlyName=Key of {subject:2.5.4.3}\n[CredentialProvider]\nModeWrapping=1\n");
  CspFreeSettings();
  Tokens();
  CspContext* context = CspGetContext(Context("Slot" + std::to_string(alpha_)));
  ASSERT_NE(context, nullptr);
  void* store = nullptr;
  ASSERT_TRUE(CspCertificateStoreParam(context, true, &store));
  // The token list's order, reversed.
  EXPECT_EQ(Certificates(store), (std::vector<std::vector<u8>>{second_.der, first_.der}));
  CLoadCrypt32& crypt = LoadCrypt32();
  const WinCertContext* c = crypt.CertEnumCertificatesInStore(store, nullptr);
  CertKeyProvData data;
  ASSERT_TRUE(CertGetKeyProvInfo(c, &data));
  EXPECT_EQ(data.providerName, "Vemox CSP");
  EXPECT_EQ(data.providerType, 1u);
  EXPECT_EQ(data.containerName, "second");
  EXPECT_EQ(data.keySpec, 3u);
  EXPECT_EQ(data.description, "Key of Second");
  EXPECT_EQ(data.slotId, alpha_);
  crypt.CertFreeCertificateContext(c);
  crypt.CertCloseStore(store, 0);
  // Each handed-out container has its wrap record, with the token's label.
  char* record = GetWrapRecord(false, WrapRecordKey("Vemox CSP", "first"));
  ASSERT_NE(record, nullptr);
  char* label = GetWrapRecordField(record, 4);
  EXPECT_STREQ(label, "Alpha");
  std::free(label);
  std::free(record);
  // The CA store is empty: a token's CA certificates are never handed out.
  ASSERT_TRUE(CspCertificateStoreParam(context, false, &store));
  EXPECT_TRUE(Certificates(store).empty());
  crypt.CertCloseStore(store, 0);
  std::vector<u8> text;
  ASSERT_EQ(Buffer(context, false, &text), 0u);
  EXPECT_EQ(text, std::vector<u8>{0});
  CspReleaseContextRef(context);
  // A context without a slot: the certificates of every token.
  u32 verify = 0;
  ASSERT_TRUE(AcquireContext(&verify, nullptr, kCryptVerifyContext));
  CspContext* any = CspGetContext(verify);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->slotId, 0u);
  ASSERT_TRUE(CspCertificateStoreParam(any, true, &store));
  EXPECT_EQ(Certificates(store).size(), 3u);
  crypt.CertCloseStore(store, 0);
  CspReleaseContextRef(any);
  ClearWrapRecords(true);
  ctx_->wrapMode = 0;
}

TEST_F(CspCertificatesTest, TheBufferMarksTheLastUsedCertificate) {
  Tokens();
  CertificateSetLastThumbprint(first_.der.data(), static_cast<u32>(first_.der.size()));
  CspContext* context = CspGetContext(Context("Slot" + std::to_string(alpha_)));
  ASSERT_NE(context, nullptr);
  std::vector<u8> text;
  ASSERT_EQ(Buffer(context, true, &text), 0u);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), 0);
  CertListEntry* list = CertListFromText(text.data(), static_cast<u32>(text.size()));
  ASSERT_EQ(CertListCount(list), 2u);
  EXPECT_EQ(Certificates(list), (std::vector<std::vector<u8>>{second_.der, first_.der}));
  EXPECT_EQ(list->flags, 0u);
  EXPECT_EQ(list->next->flags, 1u);
  EXPECT_STREQ(list->next->containerName, "first");
  EXPECT_STREQ(list->next->providerName, "Vemox CSP");
  CertListFree(list);
  CertificateSetLastThumbprintText("none");
  CspReleaseContextRef(context);
}

TEST_F(CspCertificatesTest, WithoutATokenTheAnswersAreEmptyOrFail) {
  Start();
  std::vector<u8> text;
  EXPECT_EQ(Buffer(nullptr, true, &text), 0u);
  EXPECT_TRUE(text.empty());
  void* store = nullptr;
  ASSERT_TRUE(CspCertificateStoreParam(nullptr, true, &store));
  EXPECT_TRUE(Certificates(store).empty());
  LoadCrypt32().CertCloseStore(store, 0);
  Configure("AllowEmptyMemoryStore=0\n");
  u32 length = 99;
  EXPECT_EQ(CspCertificateBuffer(nullptr, true, nullptr, &length), kNteFail);
  EXPECT_EQ(length, 0u);
  OsSetLastError(0);
  EXPECT_FALSE(CspCertificateStoreParam(nullptr, true, &store));
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(OsGetLastError(), kNteFail);
  // Without the provider's settings there is no answer at all.
  Write(MainPath(), "[PKCS11]\nSessionToken=0\n");
  CspFreeSettings();
  length = 99;
  EXPECT_EQ(CspCertificateBuffer(nullptr, true, nullptr, &length), kNteFail);
  EXPECT_EQ(length, 0u);
}

// The other process: the buffer's text (file VEMOX_CSP_TEXT) as a memory
// store, written back as its text (file VEMOX_CSP_OUT).
TEST(CspCertificatesChild, DISABLED_RebuildsTheStore) {
  const char* in = std::getenv("VEMOX_CSP_TEXT");
  const char* out = std::getenv("VEMOX_CSP_OUT");
  // Only the parent test starts it, with its two files.
  if (!in || !out) GTEST_SKIP();
  ContextEnsure(false);
  const std::vector<u8> text = ReadFile(in);
  void* store = CertMemoryStoreFromText(text.data(), static_cast<u32>(text.size()));
  ASSERT_NE(store, nullptr);
  u32 length = 0;
  char* again = CertStoreToText(store, &length);
  ASSERT_NE(again, nullptr);
  WriteFile(out, again, length);
  std::free(again);
  LoadCrypt32().CertCloseStore(store, 0);
}

TEST_F(CspCertificatesTest, ABufferRebuiltInAnotherProcessGivesTheSameList) {
  Tokens();
  CertificateSetLastThumbprint(second_.der.data(), static_cast<u32>(second_.der.size()));
  std::vector<u8> text;
  ASSERT_EQ(Buffer(nullptr, true, &text), 0u);
  CertificateSetLastThumbprintText("none");
  const std::string in = Path("buffer.txt"), out = Path("again.txt");
  WriteFile(in, text.data(), text.size());
  ASSERT_TRUE(RunSelf("CspCertificatesChild.DISABLED_RebuildsTheStore",
                      {"VEMOX_CSP_TEXT=" + in, "VEMOX_CSP_OUT=" + out}));
  const std::vector<u8> again = ReadFile(out);
  CertListEntry* sent = CertListFromText(text.data(), static_cast<u32>(text.size()));
  CertListEntry* back = CertListFromText(again.data(), static_cast<u32>(again.size()));
  ASSERT_EQ(CertListCount(sent), 3u);
  EXPECT_TRUE(CertListEqual(sent, back));
  for (const CertListEntry *a = sent, *b = back; a && b; a = a->next, b = b->next) {
    EXPECT_STREQ(a->providerName, b->providerName);
    EXPECT_STREQ(a->containerName, b->containerName);
    EXPECT_EQ(a->keySpec, b->keySpec);
    EXPECT_EQ(a->slotId, b->slotId);
    EXPECT_EQ(a->flags, b->flags);
  }
  EXPECT_EQ(again, text);
  CertListFree(sent);
  CertListFree(back);
}

}  // namespace
