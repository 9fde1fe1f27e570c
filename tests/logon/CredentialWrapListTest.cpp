// The credential wrapping list in the process: records keyed by CSP and
// container, found by key or by a field, their hex fields updated in place,
// and the certificate of a thumbprint.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/service/ServiceMask.h"
#include "core/ConfigTestRoot.h"
#include "logon/CredentialWrapList.h"
#include "pki/Certificate.h"
#include "tokens/TokenListTestSupport.h"

namespace {

// Frees the C string a list function hands out and returns a copy. Null becomes "<null>", so a
// missing record or field compares unequal to an empty one.
std::string Take(char* text) {
  std::string copy = text ? text : "<null>";
  std::free(text);
  return copy;
}

class CredentialWrapListTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    // The list of this process, not the cache service's.
    savedMask_ = ctx_->serviceClientMask;
    // The mask is set before the list is cleared, because it decides which list the calls reach.
    // The other way round, the clearing could go to the service's list.
    ctx_->serviceClientMask = kServiceMaskNone;
    ClearWrapRecords(true);
    ctx_->wrapMode = 0;
  }
  void TearDown() override {
    // Cleared while the mask is still kServiceMaskNone, so the records removed are those the test
    // made in this process. The saved mask goes back only afterwards.
    ClearWrapRecords(true);
    ctx_->wrapMode = 0;
    ctx_->serviceClientMask = savedMask_;
    ConfigTestRoot::TearDown();
  }
  u32 savedMask_ = 0;
};

TEST_F(CredentialWrapListTest, RecordsAreReplacedFoundAndUpdated) {
  const u32 key = WrapRecordKey("CSP", "box");
  EXPECT_NE(key, 0u);
  EXPECT_EQ(WrapRecordKey(nullptr, "box"), 0u);
  // The key depends on the two names joined without a separator: "CSP" + "box" and "CS" + "Pbox"
  // both give "CSPbox". Equal keys therefore do not prove equal names.
  EXPECT_EQ(WrapRecordKey("CS", "Pbox"), key);
  // Key 0 is what WrapRecordKey gives for a null name, so it can never hold a record.
  EXPECT_FALSE(SetWrapRecord(true, 0, "x"));
  // Fields count from 0: CSP, container, reader, key spec, label, serial, flags, thumbprint,
  // certificate in base64. Key spec and flags are eight hex digits.
  ASSERT_TRUE(SetWrapRecord(true, key, "CSP;box;Reader A;00000002;Label;1234;00010008;T1;QUJD"));
  ASSERT_TRUE(SetWrapRecord(true, key, "CSP;box;Reader B;00000002;Label;1234;00010008;T1;QUJD"));
  const u32 other = WrapRecordKey("CSP", "other");
  ASSERT_TRUE(SetWrapRecord(true, other, "CSP;other;Reader B;00000001;;99;00000000;T2;"));
  // One record per key; the newest first.
  EXPECT_EQ(Take(GetWrapRecord(true, key)), "CSP;box;Reader B;00000002;Label;1234;00010008;T1;QUJD");
  // Both records now name "Reader B" in field 2. The one of the other container was stored last,
  // so the search meets it first.
  EXPECT_EQ(Take(FindWrapRecordByField(true, 2, "Reader B")), "CSP;other;Reader B;00000001;;99;00000000;T2;");
  EXPECT_EQ(Take(FindWrapRecordByField(true, 1, "box")), Take(GetWrapRecord(true, key)));
  // An empty field never matches; a field a text lacks neither.
  EXPECT_EQ(Take(FindWrapRecordByField(true, 4, "")), "<null>");
  // The text has nine fields, 0 to 8, so index 12 lies beyond its end.
  EXPECT_EQ(Take(FindWrapRecordByField(true, 12, "x")), "<null>");
  EXPECT_EQ(Take(GetWrapRecord(true, 0x1234)), "<null>");
  // Only the PIN-state bits change: 0x10008 with 0x40008 under the mask.
  ASSERT_TRUE(UpdateWrapRecordNumber(true, key, 6, 0x40008, 0x770000));
  // The mask clears 0x00010008 to 0x00000008, and 0x40008 under the mask adds 0x00040000, giving
  // 00040008. The inner Take result lives until the end of the full expression, so its c_str()
  // stays valid during the call.
  EXPECT_EQ(Take(GetWrapRecordField(Take(GetWrapRecord(true, key)).c_str(), 6)), "00040008");
  // The last field is followed by none, a text field is not 8 digits.
  EXPECT_FALSE(UpdateWrapRecordNumber(true, key, 8, 1, 0xFFFFFFFF));
  EXPECT_FALSE(UpdateWrapRecordNumber(true, key, 1, 1, 0xFFFFFFFF));
  EXPECT_FALSE(UpdateWrapRecordNumber(true, 0x1234, 6, 1, 1));
  // Reading accepts the last field although no ';' follows it, unlike the update above. Index 3 is
  // one past the end and gives null.
  EXPECT_EQ(Take(GetWrapRecordField("a;b;c", 2)), "c");
  EXPECT_EQ(Take(GetWrapRecordField("a;b;c", 3)), "<null>");
  ClearWrapRecords(true);
  EXPECT_EQ(Take(GetWrapRecord(true, key)), "<null>");
}

TEST_F(CredentialWrapListTest, CertificatesComeBackByThumbprintOnlyInWrappingMode) {
  const std::vector<u8> der = MakeTestCertificate("/CN=Wrapped", 30);
  if (der.empty()) GTEST_SKIP() << "no openssl program";
  // Room for 40 hex digits and the terminator.
  char thumbprint[41];
  ASSERT_TRUE(CertificateGetThumbprintText(der.data(), static_cast<u32>(der.size()), thumbprint, sizeof thumbprint));
  const u32 n = static_cast<u32>(der.size());
  // "ModeWrapping" absent: nothing is built or found.
  Write(MainPath(), "[CredentialProvider]\n");
  EXPECT_FALSE(IsModeWrapping());
  EXPECT_FALSE(BuildWrapRecord("CSP", "box", "Reader", 2, "Label", "1234", 8, der.data(), n));
  // Back to 0, so that the next IsModeWrapping answers from the rewritten file and not from the
  // earlier result.
  ctx_->wrapMode = 0;
  Write(MainPath(), "[CredentialProvider]\nModeWrapping=1\n");
  ASSERT_TRUE(IsModeWrapping());
  // A text with ';' makes no record.
  EXPECT_FALSE(BuildWrapRecord("CSP", "bo;x", "Reader", 2, "Label", "1234", 8, der.data(), n));
  // The refused build left nothing behind that this thumbprint could find.
  EXPECT_EQ(WrapGetCertificate(thumbprint), nullptr);
  ASSERT_TRUE(BuildWrapRecord("CSP", "box", "Reader", 2, "Label", "1234", 0x10008, der.data(), n));
  const std::string text = Take(GetWrapRecord(true, WrapRecordKey("CSP", "box")));
  // The fixed fields with their separators take 44 characters and three digits of the thumbprint
  // follow, hence 47. Key spec 2 and flags 0x10008 appear padded to eight digits.
  EXPECT_EQ(text.substr(0, 47), "CSP;box;Reader;00000002;Label;1234;00010008;" + std::string(thumbprint, 3));
  CertificateRecord* record = WrapGetCertificate(thumbprint);
  ASSERT_NE(record, nullptr);
  // The test frees only the record, not these bytes, and copies them into a vector for the
  // comparison before CertificateFree.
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

// Two container names of one CSP whose keys are the same.
std::pair<std::string, std::string> CollidingContainers() {
  // Maps each key to the number of the name that gave it. If 32-bit keys spread evenly, 2^22 names
  // hold about 2^43 pairs, so some 2^11 collisions are expected and the search ends long before
  // its limit.
  std::unordered_map<u32, u32> seen;
  for (u32 i = 0; i < (1u << 22); ++i) {
    const std::string name = "c" + std::to_string(i);
    // emplace leaves an existing entry alone, so on a collision "at" still holds the earlier
    // name's number. The two names differ because their numbers do.
    auto [at, added] = seen.emplace(WrapRecordKey("CSP", name.c_str()), i);
    if (!added) return {"c" + std::to_string(at->second), name};
  }
  // A pair of empty names means no collision was found; the caller asserts against that.
  return {};
}

TEST_F(CredentialWrapListTest, ContainersSharingAKeyKeepTheirOwnRecords) {
  const std::vector<u8> der = MakeTestCertificate("/CN=Shared", 30);
  if (der.empty()) GTEST_SKIP() << "no openssl program";
  const u32 n = static_cast<u32>(der.size());
  Write(MainPath(), "[CredentialProvider]\nModeWrapping=1\n");
  ASSERT_TRUE(IsModeWrapping());
  const auto [first, second] = CollidingContainers();
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(WrapRecordKey("CSP", first.c_str()), WrapRecordKey("CSP", second.c_str()));
  ASSERT_TRUE(BuildWrapRecord("CSP", first.c_str(), "Reader A", 1, "Ann", "S-A", 0x8, der.data(), n));
  // Same key as the record before, yet it must not replace it: the names inside the text tell the
  // two apart.
  ASSERT_TRUE(BuildWrapRecord("CSP", second.c_str(), "Reader B", 2, "Bo", "S-B", 0x8, der.data(), n));
  // Each rewrite replaces its own record only.
  ASSERT_TRUE(BuildWrapRecord("CSP", first.c_str(), "Reader A", 1, "Ann", "S-A", 0x408, der.data(), n));
  // Only the second container's PIN state changes. Its flags go from 0x8 to 0x40008, while the
  // first keeps the 0x408 of its rewrite.
  EXPECT_TRUE(WrapListUpdatePinState("CSP", second.c_str(), 0x40000));
  const struct {
    std::string container;
    const char *reader, *label, *serial;
    u32 flags, keySpec;
  } cases[] = {{first, "Reader A", "Ann", "S-A", 0x408, 1}, {second, "Reader B", "Bo", "S-B", 0x40008, 2}};
  for (const auto& c : cases) {
    char *label = nullptr, *serial = nullptr, *slot = nullptr;
    u32 flags = 0;
    u8* bytes = nullptr;
    u32 length = 0;
    // The lookup goes by CSP and container, so it has to pick the right one of two records under
    // one key. Texts and certificate bytes come back as copies that the caller frees.
    ASSERT_TRUE(GetWrapRecordInfo("CSP", c.container.c_str(), &label, &serial, &slot, &flags, &bytes, &length));
    EXPECT_EQ(Take(label), c.label);
    EXPECT_EQ(Take(serial), c.serial);
    EXPECT_EQ(Take(slot), c.reader);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(std::vector<u8>(bytes, bytes + length), der);
    std::free(bytes);
    char *csp = nullptr, *container = nullptr;
    u32 keySpec = 0;
    // The search the other way, from reader name to CSP, container and key spec. The certificate
    // outputs may be null when they are not wanted.
    ASSERT_TRUE(FindWrapRecordByReader(c.reader, &csp, &container, &keySpec, nullptr, nullptr));
    EXPECT_EQ(Take(csp), "CSP");
    EXPECT_EQ(Take(container), c.container);
    EXPECT_EQ(keySpec, c.keySpec);
  }
  EXPECT_FALSE(GetWrapRecordInfo("CSP", "c-none", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(FindWrapRecordByReader("Reader C", nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(CredentialWrapListTest, NoAccountReplacesUpdatesOrClearsAnothersRecords) {
  // The first argument of the "As" calls is the account acting on the list. A record belongs to
  // the account that stored it.
  const u32 key = WrapRecordKey("CSP", "box");
  const char* ann = "CSP;box;Reader;00000001;Ann;1;00000008;t;c";
  ASSERT_TRUE(WrapListSetAs(40001, key, ann));
  EXPECT_FALSE(WrapListSetAs(40002, key, "CSP;box;Elsewhere;00000001;Eve;2;00000008;t;c"));
  EXPECT_FALSE(WrapListUpdateAs(40002, key, 6, 0x10000, 0x770000));
  WrapListClearOf(40002);
  // One comparison covers all three attempts: a replacement, an update or a clearing by 40002
  // would each have changed this text.
  EXPECT_EQ(Take(GetWrapRecord(true, key)), ann);
  // Its writer does all three.
  EXPECT_TRUE(WrapListUpdateAs(40001, key, 6, 0x10000, 0x770000));
  // The names must match as whole fields. "CSP;bo" is a prefix of the text too, but it ends inside
  // the container name and finds nothing.
  EXPECT_EQ(Take(WrapListGetByNames(key, "CSP;box")), "CSP;box;Reader;00000001;Ann;1;00010008;t;c");
  EXPECT_EQ(Take(WrapListGetByNames(key, "CSP;bo")), "<null>");
  ASSERT_TRUE(WrapListSetAs(40001, key, "CSP;box;Reader;00000001;Ann;1;00000000;t;c"));
  WrapListClearOf(40001);
  EXPECT_EQ(Take(GetWrapRecord(true, key)), "<null>");
}

TEST_F(CredentialWrapListTest, UnusableFieldsMakeNoRecordAndBrokenRecordsGiveNothing) {
  const std::vector<u8> der = MakeTestCertificate("/CN=Fields", 30);
  if (der.empty()) GTEST_SKIP() << "no openssl program";
  const u32 n = static_cast<u32>(der.size());
  Write(MainPath(), "[CredentialProvider]\nModeWrapping=1\n");
  ASSERT_TRUE(IsModeWrapping());
  // 255 characters is the longest container name accepted; one more is refused, for the label as
  // well.
  const std::string longest(255, 'x'), tooLong(256, 'x');
  const struct {
    const char *csp, *container, *reader, *label, *serial;
    bool built;
  } cases[] = {
      {"CSP", longest.c_str(), "R", "L", "S", true},
      {"CSP", tooLong.c_str(), "R", "L", "S", false},
      {"CSP", "box", "R", tooLong.c_str(), "S", false},
      {"CSP", "box", "R;2", "L", "S", false},
      {"CSP", "box", "R", "L", "S;", false},
      {nullptr, "box", "R", "L", "S", false},
      {"CSP", "box", "R", "L", nullptr, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildWrapRecord(c.csp, c.container, c.reader, 1, c.label, c.serial, 0, der.data(), n), c.built)
        << (c.container ? std::string(c.container).size() : 0);
  // A valid pointer with length 0 is no certificate, so no record is made.
  EXPECT_FALSE(BuildWrapRecord("CSP", "box", "R", 1, "L", "S", 0, der.data(), 0));

  // Records as another writer may have left them: short, or with a
  // certificate that does not decode.
  const struct {
    // SetWrapRecord stores these texts without checking their fields, so it is the reading side
    // that has to refuse them.
    const char* text;
    bool found;
  } records[] = {
      {"CSP;broken;Reader 1;00000001;L;S;00000000;T;@@@@", false},
      {"CSP;short;Reader 2;00000001", false},
      {"CSP;empty;Reader 3;;L;S;00000000;T;MAA=", false},
      {"CSP;fine;Reader 4;00000001;L;S;00000000;T;MAA=", true},
  };
  for (const auto& r : records) {
    const std::string text = r.text;
    // "CSP;" takes four characters. For the first text the next ';' is at 10, so 10 - 4 = 6
    // characters give "broken".
    const std::string container = text.substr(4, text.find(';', 4) - 4);
    ASSERT_TRUE(SetWrapRecord(true, WrapRecordKey("CSP", container.c_str()), r.text));
    // The reader number is the row's position plus one. This works because r is a reference into
    // the array, not a copy.
    const std::string reader = "Reader " + std::to_string(&r - records + 1);
    char *csp = nullptr, *name = nullptr;
    u32 keySpec = 0;
    u8* bytes = nullptr;
    u32 length = 0;
    EXPECT_EQ(FindWrapRecordByReader(reader.c_str(), &csp, &name, &keySpec, &bytes, &length), r.found) << r.text;
    // A refused record leaves the outputs untouched, with no half-filled result to free. The good
    // one decodes to two bytes, so the content need not be a real certificate.
    EXPECT_EQ(csp != nullptr, r.found);
    EXPECT_EQ(length, r.found ? 2u : 0u);
    std::free(csp);
    std::free(name);
    std::free(bytes);
  }
}

}  // namespace
