/*
 * Checks which attribute types a template may name for each operation, how private templates and
 * private sets are told apart, and what the trace shows of refused, secret or missing values.
 * Cases are written as Attr lists; Records turns a list into PKCS#11 records that only point at
 * its bytes, and MakeTemplate loads such records into a CAttributes. Tests that count log lines
 * run in a fixture that swaps the trace callback for a collector and restores it afterwards.
 * Counts cover everything since the last Clear, so a test clears between its phases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Bytes.h"
#include "common/TraceLines.h"
#include "core/Trace.h"
#include "pkcs11/AttributeRules.h"
#include "system/OsTestRoot.h"

namespace {

using testbytes::Bool;
using testbytes::Ulong;

using Rule = bool (*)(const CAttributes&);

// Owns the value bytes that a record later points to, so it must outlive the records made from it.
struct Attr {
  u32 type;
  std::vector<u8> value;
};

// The records borrow: each pValue points into the vector of its Attr, so the list must stay alive
// and unchanged while they are used. The cast is needed because CK_ATTRIBUTE holds a non-const
// pointer.
std::vector<CK_ATTRIBUTE> Records(const std::vector<Attr>& attributes) {
  std::vector<CK_ATTRIBUTE> records;
  for (const Attr& a : attributes) {
    records.push_back({a.type, const_cast<u8*>(a.value.data()), static_cast<CK_ULONG>(a.value.size())});
  }
  return records;
}

// Returns void because ASSERT_EQ leaves the function with a plain return. A failure therefore ends
// this helper but not the test that called it.
void MakeTemplate(CAttributes& templ, const std::vector<Attr>& attributes) {
  std::vector<CK_ATTRIBUTE> records = Records(attributes);
  ASSERT_EQ(templ.SetTemplate(records.data(), static_cast<u32>(records.size())), CKR_OK);
}

// Logged lines of a fixture's test.
class AttributeRuleTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    // Without this check, tests expecting zero lines would pass merely because tracing is off.
    ASSERT_TRUE(TraceIsMessageOn());
  }
  void TearDown() override { TraceSetCallback(saved_); }
  OsTestRoot root_;
  TraceOutputCallback saved_ = nullptr;
};

// One refused type spoils the whole template: a label passes "create" with CKA_MODULUS but not
// with CKA_VALUE_LEN. The verdict belongs to the operation, as CKA_VALUE_LEN passes "copy" and
// "derive".
TEST_F(AttributeRuleTraceTest, EachOperationRefusesWhatItSetsItself) {
  struct Case {
    const char* name;
    Rule rule;
    std::vector<Attr> attributes;
    bool allowed;
  };
  const Attr label{CKA_LABEL, {'k'}};
  // For a copy the value of CKA_EXTRACTABLE counts: false passes, true does not. CKA_TRUSTED and
  // CKA_LOCAL are refused below even when false.
  const Case cases[] = {
      {"create", CheckCreate, {label, {CKA_MODULUS, {1, 2}}}, true},
      {"create", CheckCreate, {label, {CKA_VALUE_LEN, Ulong(16)}}, false},
      {"create", CheckCreate, {{CKA_TRUSTED, Bool(false)}}, false},
      {"copy", CheckCopy, {{CKA_EXTRACTABLE, Bool(false)}}, true},
      {"copy", CheckCopy, {{CKA_EXTRACTABLE, Bool(true)}}, false},
      {"copy", CheckCopy, {{CKA_VALUE_LEN, Ulong(16)}}, true},
      {"copy", CheckCopy, {{CKA_MODULUS_BITS, Ulong(2048)}}, false},
      {"generate", CheckGenerate, {{CKA_MODULUS_BITS, Ulong(2048)}, {CKA_PUBLIC_EXPONENT, {1, 0, 1}}}, true},
      {"generate", CheckGenerate, {{CKA_MODULUS, {1, 2}}}, false},
      {"generate", CheckGenerate, {{CKA_PRIME, {7}}}, false},
      {"derive", CheckDerive, {{CKA_VALUE_LEN, Ulong(16)}}, true},
      {"derive", CheckDerive, {{CKA_VALUE, {1}}}, false},
      {"unwrap", CheckUnwrap, {{CKA_LOCAL, Bool(false)}}, false},
      {"unwrap", CheckUnwrap, {label}, true},
  };
  for (const Case& c : cases) {
    // "create" is refused twice in the table; without clearing, its line would count 2 the second
    // time.
    TraceLines::Clear();
    CAttributes templ;
    MakeTemplate(templ, c.attributes);
    EXPECT_EQ(c.rule(templ), c.allowed) << c.name << " " << c.attributes.front().type;
    const std::string line =
        std::string("Attributes - All specified attributes may not be specified for ") + c.name;
    EXPECT_EQ(TraceLines::Count(line), c.allowed ? 0u : 1u) << TraceLines::Dump();
  }
}

// Eight entries go in and two stay. Removal goes by type, so the false CKA_DISABLED and the empty
// CKA_UPDATE_SLOT go as well.
TEST(AttributeRuleTest, RemoveInternalDropsWhatACopyDerives) {
  CAttributes set;
  MakeTemplate(set, {{CKA_CLASS, Ulong(CKO_CERTIFICATE)},
                     {CKA_LABEL, {'c'}},
                     {CKA_TRUSTED, Bool(true)},
                     {CKA_LOCAL, Bool(true)},
                     {CKA_VALUE_LEN, Ulong(3)},
                     {CKA_NONREPUDIATION, Bool(true)},
                     {CKA_DISABLED, Bool(false)},
                     {CKA_UPDATE_SLOT, {}}});
  RemoveInternal(set);
  EXPECT_EQ(set.GetCount(), 2u);
  EXPECT_TRUE(set.Has(CKA_CLASS));
  EXPECT_TRUE(set.Has(CKA_LABEL));
  RemoveInternal(set);  // nothing left to remove
  EXPECT_EQ(set.GetCount(), 2u);
}

// For a raw template the record order matters: a secret key class followed by CKA_PRIVATE false
// counts as private, the reverse order does not. The set answers true for both.
TEST(AttributeRuleTest, PrivateTemplatesAndSets) {
  struct Case {
    std::vector<Attr> attributes;
    bool templatePrivate;
    bool setPrivate;
  };
  const Case cases[] = {
      {{{CKA_CLASS, Ulong(CKO_DATA)}}, false, false},
      {{{CKA_CLASS, Ulong(CKO_DATA)}, {CKA_PRIVATE, Bool(true)}}, true, true},
      {{{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)}}, true, false},  // the set needs CKA_PRIVATE to answer
      {{{CKA_CLASS, Ulong(CKO_SECRET_KEY)}, {CKA_PRIVATE, Bool(false)}}, true, true},
      {{{CKA_PRIVATE, Bool(false)}, {CKA_CLASS, Ulong(CKO_SECRET_KEY)}}, false, true},
      {{{CKA_PRIVATE, Ulong(1)}}, false, false},
  };
  for (const Case& c : cases) {
    std::vector<CK_ATTRIBUTE> records = Records(c.attributes);
    EXPECT_EQ(TemplateIsPrivate(records.data(), static_cast<u32>(records.size())), c.templatePrivate);
    CAttributes set;
    // A set without a block refuses SetValue, so this must come first.
    ASSERT_EQ(set.Allocate(2, 0), CKR_OK);
    // The result is left unchecked because the last case offers four bytes for the one-byte
    // CKA_PRIVATE, which the set refuses.
    for (const Attr& a : c.attributes) set.SetValue(a.type, a.value.data(), static_cast<u32>(a.value.size()));
    EXPECT_EQ(IsPrivateObject(set), c.setPrivate);
  }
  // A null array answers false whatever count comes with it.
  EXPECT_FALSE(TemplateIsPrivate(nullptr, 3));
}

// Masking prints two tildes per byte and keeps the length, so the 8-byte prime gives 16 tildes and
// "(8)".
TEST_F(AttributeRuleTraceTest, PrivateKeyTemplateIsMaskedInTheTrace) {
  const std::vector<u8> prime(8, 0xAB);
  const std::vector<u8> modulus(16, 0x01);
  const std::vector<Attr> attributes = {{CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
                                        {CKA_PRIME_1, prime},
                                        {CKA_MODULUS, modulus},
                                        {CKA_LABEL, {'k', 'e', 'y'}}};
  std::vector<CK_ATTRIBUTE> records = Records(attributes);
  TraceTemplate(records.data(), static_cast<u32>(records.size()));
  const std::string pad = "              value: ";
  EXPECT_EQ(TraceLines::Count("  Template[1] type:  CKA_PRIME_1"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count(pad + "0x~~~~~~~~~~~~~~~~ (8)"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count(pad + "0x01010101010101010101010101010101 (16)"), 1u);
  EXPECT_EQ(TraceLines::Count(pad + "'key'"), 1u);
  EXPECT_EQ(TraceLines::Count("ABABAB"), 0u);

  // A public template shows its values, but key material stays masked by
  // its type whatever the class says.
  TraceLines::Clear();
  const std::vector<u8> publicClass = Ulong(CKO_PUBLIC_KEY);
  // Only the pointer changes, since both class values have the same length. publicClass has to
  // live until the trace call is done.
  records[0].pValue = const_cast<u8*>(publicClass.data());
  TraceTemplate(records.data(), static_cast<u32>(records.size()));
  EXPECT_EQ(TraceLines::Count(pad + "0x~~~~~~~~~~~~~~~~ (8)"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count(pad + "0x01010101010101010101010101010101 (16)"), 1u);
  EXPECT_EQ(TraceLines::Count("ABABAB"), 0u);

  // A data object's value counts as secret too.
  TraceLines::Clear();
  // The value is printable, so unmasked it could appear as quoted text like the label above; its 7
  // bytes must give 14 tildes.
  const std::vector<Attr> data = {{CKA_CLASS, Ulong(CKO_DATA)}, {CKA_VALUE, {'s', 'e', 'c', 'r', 'e', 't', '!'}}};
  std::vector<CK_ATTRIBUTE> dataRecords = Records(data);
  TraceTemplate(dataRecords.data(), static_cast<u32>(dataRecords.size()));
  EXPECT_EQ(TraceLines::Count("secret"), 0u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count(pad + "0x~~~~~~~~~~~~~~ (7)"), 1u) << TraceLines::Dump();
}

TEST_F(AttributeRuleTraceTest, ValidationLogsWhatIsMissing) {
  CAttributes set;
  ASSERT_EQ(set.Allocate(4, 0), CKR_OK);
  // Entry order matters here: CKA_VALUE comes before CKA_ID, and both hold the placeholder that
  // stands for a value not yet given.
  const AttributeEntry entries[] = {{CKA_CLASS, ATTRIBUTE_PUBLIC, nullptr, 0},
                                    {CKA_VALUE, ATTRIBUTE_PUBLIC, kAttributePlaceholder, 0},
                                    {CKA_ID, ATTRIBUTE_PUBLIC, kAttributePlaceholder, 0}};
  for (const AttributeEntry& entry : entries) ASSERT_EQ(set.AddEntry(entry), CKR_OK);
  // Gives the class a real value, so that CKA_VALUE is the first entry to fail.
  ASSERT_EQ(set.SetUlong(CKA_CLASS, CKO_CERTIFICATE), CKR_OK);
  EXPECT_FALSE(ValidateKeyAttributes(set));
  EXPECT_EQ(TraceLines::Count("Attributes - Type CKA_VALUE is not valid"), 1u) << TraceLines::Dump();
  EXPECT_EQ(TraceLines::Count("CKA_ID is not valid"), 0u);  // the scan stops at the first
}

}  // namespace
