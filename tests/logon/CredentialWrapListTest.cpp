// The credential wrapping list in the process: records keyed by CSP and
// container, found by key or by a field, their hex fields updated in place,
// and the certificate of a thumbprint.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ConfigTestRoot.h"
#include "logon/CredentialWrapList.h"
#include "pki/Certificate.h"
#include "tokens/TokenListTestSupport.h"

namespace {

std::string Take(char* text) {
  std::string copy = text ? text : "<null>";
  std::free(text);
  return copy;
}

class CredentialWrapListTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // The list of this process, not the cache service's: no component is
    // a client one here.
    ctx_->serviceClientMask = 0x20000;
    ClearWrapRecords(true);
    ctx_->wrapMode = 0;
  }
  void TearDown() override {
    ClearWrapRecords(true);
    ctx_->wrapMode = 0;
    ctx_->serviceClientMask = 0;
    ConfigTestRoot::TearDown();
  }
};

TEST_F(CredentialWrapListTest, RecordsAreReplacedFoundAndUpdated) {
  const u32 key = WrapRecordKey("CSP", "box");
  EXPECT_NE(key, 0u);
  EXPECT_EQ(WrapRecordKey(nullptr, "box"), 0u);
  EXPECT_EQ(WrapRecordKey("CS", "Pbox"), key);
  EXPECT_FALSE(SetWrapRecord(true, 0, "x"));
  ASSERT_TRUE(SetWrapRecord(true, key, "CSP;box;Reader A;00000002;Label;1234;00010008;T1;QUJD"));
  ASSERT_TRUE(SetWrapRecord(true, key, "CSP;box;Reader B;00000002;Label;1234;00010008;T1;QUJD"));
  const u32 other = WrapRecordKey("CSP", "other");
  ASSERT_TRUE(SetWrapRecord(true, other, "CSP;other;Reader B;00000001;;99;00000000;T2;"));
  // One record per key; the newest first.
  EXPECT_EQ(Take(GetWrapRecord(true, key)), "CSP;box;Reader B;00000002;Label;1234;00010008;T1;QUJD");
  EXPECT_EQ(Take(FindWrapRecordByField(true, 2, "Reader B")), "CSP;other;Reader B;00000001;;99;00000000;T2;");
  EXPECT_EQ(Take(FindWrapRecordByField(true, 1, "box")), Take(GetWrapRecord(true, key)));
  // An empty field never matches; a field a text lacks neither.
  EXPECT_EQ(Take(FindWrapRecordByField(true, 4, "")), "<null>");
  EXPECT_EQ(Take(FindWrapRecordByField(true, 12, "x")), "<null>");
  EXPECT_EQ(Take(GetWrapRecord(true, 0x1234)), "<null>");
  // Only the PIN-state bits change: 0x10008 with 0x40008 under the mask.
  ASSERT_TRUE(UpdateWrapRecordNumber(true, key, 6, 0x40008, 0x770000));
  EXPECT_EQ(Take(GetWrapRecordField(Take(GetWrapRecord(true, key)).c_str(), 6)), "00040008");
  // The last field is followed by none, a text field is not 8 digits.
  EXPECT_FALSE(UpdateWrapRecordNumber(true, key, 8, 1, 0xFFFFFFFF));
  EXPECT_FALSE(UpdateWrapRecordNumber(true, key, 1, 1, 0xFFFFFFFF));
  EXPECT_FALSE(UpdateWrapRecordNumber(true, 0x1234, 6, 1, 1));
  EXPECT_EQ(Take(GetWrapRecordField("a;b;c", 2)), "c");
  EXPECT_EQ(Take(GetWrapRecordField("a;b;c", 3)), "<null>");
  ClearWrapRecords(true);
  EXPECT_EQ(Take(GetWrapRecord(true, key)), "<null>");
}

TEST_F(CredentialWrapListTest, CertificatesComeBackByThumbprintOnlyInWrappingMode) {
  const std::vector<u8> der = MakeTestCertificate("/CN=Wrapped", 30);
  if (der.empty()) GTEST_SKIP() << "no openssl program";
  char thumbprint[41];
  ASSERT_TRUE(CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), thumbprint, sizeof thumbprint));
  const u32 n = static_cast<u32>(der.size());
  // "ModeWrapping" absent: nothing is built or found.
  Write(MainPath(), "[CredentialProvider]\n");
  EXPECT_FALSE(IsModeWrapping());
  EXPECT_FALSE(BuildWrapRecord("CSP", "box", "Reader", 2, "Label", "1234", 8, der.data(), n));
  ctx_->wrapMode = 0;
  Write(MainPath(), "[CredentialProvider]\nModeWrapping=1\n");
  ASSERT_TRUE(IsModeWrapping());
  // A text with ';' makes no record.
  EXPECT_FALSE(BuildWrapRecord("CSP", "bo;x", "Reader", 2, "Label", "1234", 8, der.data(), n));
  EXPECT_EQ(WrapGetCertificate(thumbprint), nullptr);
  ASSERT_TRUE(BuildWrapRecord("CSP", "box", "Reader", 2, "Label", "1234", 0x10008, der.data(), n));
  const std::string text = Take(GetWrapRecord(true, WrapRecordKey("CSP", "box")));
  EXPECT_EQ(text.substr(0, 47), "CSP;box;Reader;00000002;Label;1234;00010008;" + std::string(thumbprint, 3));
  CertificateRecord* record = WrapGetCertificate(thumbprint);
  ASSERT_NE(record, nullptr);
  u8* bytes = nullptr;
  u32 count = 0;
  ASSERT_EQ(record->cert.GetData(&bytes, &count), kDerOk);
  EXPECT_EQ(std::vector<u8>(bytes, bytes + count), der);
  CertificateFree(record);
  EXPECT_EQ(WrapGetCertificate("0000000000000000000000000000000000000000"), nullptr);
  // Switched off, the record is still there but not handed out.
  SetModeWrapping(false);
  EXPECT_EQ(WrapGetCertificate(thumbprint), nullptr);
}

}  // namespace
