/*
 * Exercises CAttributes, an ordered set of attribute entries with flags whose values lie in one
 * block that grows on demand. SetValue and the typed setters check type and size and need a block,
 * while AddEntry also works on a new set and takes types that SetValue refuses. Templates, merges
 * and copies between sets build on these, and reads mark an unavailable value with an all-ones
 * length. Further tests compare random changes with a model, read from several threads during
 * writes, and capture the trace lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/AttributeValue.h"
#include "common/TraceLines.h"
#include "core/Trace.h"
#include "pkcs11/Attributes.h"
#include "system/OsTestRoot.h"

namespace {

using testattributes::ValueOf;

// Serves both as the length that marks an unavailable value and as the index that starts an
// iteration.
constexpr u32 kAllOnes = 0xFFFFFFFF;
constexpr u32 kVendor = 0x80000100;  // a free type of the vendor block

// Lists the types in entry order, duplicates included. The index starts at all-ones and is
// advanced by the call itself; null pointers skip the fields not wanted, and the first code other
// than CKR_OK ends the loop, so an empty set gives an empty list.
std::vector<u32> Types(const CAttributes& set) {
  std::vector<u32> types;
  u32 type = 0;
  for (u32 index = kAllOnes; set.GetEntryFields(&type, nullptr, nullptr, nullptr, &index) == CKR_OK;) {
    types.push_back(type);
  }
  return types;
}

std::vector<u8> Bytes(std::initializer_list<int> list) {
  std::vector<u8> v;
  for (int b : list) v.push_back(static_cast<u8>(b));
  return v;
}

// A set that was never allocated answers reads as if the type were absent, but refuses SetUlong
// with a device error.
TEST(AttributesTest, NewSetIsEmptyAndRefusesValues) {
  CAttributes set;
  EXPECT_FALSE(set.Has(CKA_CLASS));
  EXPECT_EQ(set.GetCount(), 0u);
  u8 buffer[4];
  u32 length = sizeof(buffer);
  EXPECT_EQ(set.GetValue(CKA_CLASS, buffer, &length), CKR_ATTRIBUTE_TYPE_INVALID);
  // The failed read overwrites the buffer size passed in, so a caller has to set the length again
  // before the next try.
  EXPECT_EQ(length, kAllOnes);
  EXPECT_EQ(set.SetUlong(CKA_CLASS, 1), CKR_DEVICE_ERROR);
  CAttributes search;
  // A search without entries holds no condition that could fail, so even an empty set matches it.
  EXPECT_TRUE(set.Matches(search));
  u32 index = kAllOnes;
  AttributeEntry* entry = nullptr;
  EXPECT_EQ(set.Next(&entry, &index), CKR_DEVICE_ERROR);
}

TEST(AttributesTest, TypedValuesRoundTrip) {
  CAttributes set;
  // The 2 is no upper limit: six types go in below.
  ASSERT_EQ(set.Allocate(2, 0), CKR_OK);
  ASSERT_EQ(set.SetUlong(CKA_CLASS, CKO_SECRET_KEY), CKR_OK);
  ASSERT_EQ(set.SetBool(CKA_TOKEN, true), CKR_OK);
  ASSERT_EQ(set.SetString(CKA_LABEL, "my key"), CKR_OK);
  CBuffer key;
  ASSERT_EQ(key.SetData("\x01\x02\x03", 3), CKR_OK);
  ASSERT_EQ(set.SetBuffer(CKA_VALUE, key), CKR_OK);
  // A null string makes an entry with a null value; it neither fails nor leaves the type absent.
  ASSERT_EQ(set.SetString(CKA_ID, nullptr), CKR_OK);
  // Length 0 is enough here because CKA_VALUE_LEN has a fixed size, which gives four zero bytes.
  ASSERT_EQ(set.SetZeroValue(CKA_VALUE_LEN, 0), CKR_OK);

  u32 u = 0;
  EXPECT_EQ(set.GetUlong(CKA_CLASS, &u), CKR_OK);
  EXPECT_EQ(u, CKO_SECRET_KEY);
  EXPECT_EQ(ValueOf(set, CKA_CLASS), Bytes({4, 0, 0, 0}));  // little-endian
  // Starts at neither 0 nor 1, so a read that wrote nothing would show.
  u8 b = 7;
  EXPECT_EQ(set.GetBool(CKA_TOKEN, &b), CKR_OK);
  EXPECT_EQ(b, 1);
  EXPECT_TRUE(set.EqualsString(CKA_LABEL, "my key"));
  // The whole length must agree; a prefix is no match.
  EXPECT_FALSE(set.EqualsString(CKA_LABEL, "my ke"));
  EXPECT_TRUE(set.EqualsUlong(CKA_CLASS, CKO_SECRET_KEY));
  EXPECT_TRUE(set.EqualsBool(CKA_TOKEN, true));
  EXPECT_FALSE(set.EqualsBool(CKA_TOKEN, false));
  EXPECT_FALSE(set.EqualsBool(CKA_PRIVATE, false));  // absent is neither

  CBuffer out;
  EXPECT_EQ(set.GetBuffer(CKA_VALUE, out), CKR_OK);
  EXPECT_EQ(out.GetLength(), 3u);
  EXPECT_EQ(std::memcmp(out.GetData(), "\x01\x02\x03", 3), 0);
  // The buffer still holds the three bytes of the read before, so this also shows that a null
  // value empties it.
  EXPECT_EQ(set.GetBuffer(CKA_ID, out), CKR_OK);  // present, null value
  EXPECT_EQ(out.GetLength(), 0u);
  EXPECT_EQ(set.GetBuffer(CKA_SUBJECT, out), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_TRUE(set.Has(CKA_ID));
  EXPECT_EQ(set.GetValuePointer(CKA_ID), nullptr);
  EXPECT_EQ(set.GetValueLength(CKA_VALUE_LEN), 4u);
  EXPECT_TRUE(set.EqualsUlong(CKA_VALUE_LEN, 0));

  // SetZeroValue needs a length for a type without a fixed size.
  EXPECT_EQ(set.SetZeroValue(CKA_LABEL, 0), CKR_FUNCTION_FAILED);
  EXPECT_EQ(set.SetZeroValue(CKA_LABEL, 3), CKR_OK);
  EXPECT_EQ(ValueOf(set, CKA_LABEL), Bytes({0, 0, 0}));

  // For an absent type the reference is the placeholder and not null, so a null check alone does
  // not tell a caller that the value is missing.
  const void* ref = nullptr;
  u32 refLength = 0;
  EXPECT_EQ(set.GetValueRef(CKA_SUBJECT, &ref, &refLength), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(ref, kAttributePlaceholder);
  EXPECT_EQ(refLength, kAllOnes);
}

// A null buffer asks for the length, and a short buffer gets an error together with the length
// needed: 5 bytes offered for 6 gives CKR_BUFFER_TOO_SMALL and 6. The length is both input and
// output, so it is set anew before each read into a buffer.
TEST(AttributesTest, GetValueTwoCallRule) {
  CAttributes set;
  ASSERT_EQ(set.Allocate(1, 0), CKR_OK);
  ASSERT_EQ(set.SetValue(CKA_VALUE, "abcdef", 6), CKR_OK);
  u32 length = 0;
  EXPECT_EQ(set.GetValue(CKA_VALUE, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 6u);
  // Zero-filled, because the six stored bytes carry no terminator and the string comparison below
  // needs one.
  char buffer[8] = {};
  length = 5;
  EXPECT_EQ(set.GetValue(CKA_VALUE, buffer, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(buffer[0], 0);  // nothing copied
  length = sizeof(buffer);
  EXPECT_EQ(set.GetValue(CKA_VALUE, buffer, &length), CKR_OK);
  EXPECT_EQ(length, 6u);
  EXPECT_STREQ(buffer, "abcdef");

  // A placeholder is not a value.
  ASSERT_EQ(set.AddEntry({CKA_MODULUS, 0, kAttributePlaceholder, 0}), CKR_OK);
  length = sizeof(buffer);
  EXPECT_EQ(set.GetValue(CKA_MODULUS, buffer, &length), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(length, kAllOnes);
}

// Five records go in and three entries result: the placeholder pointer and the all-ones length
// each drop their record without an error. Both labels are kept; a lookup finds the first one,
// while a merge ends with the last.
TEST(AttributesTest, TemplateKeepsDuplicatesAndSkipsUnavailableRecords) {
  char first[] = "first";
  char second[] = "second-value";
  u8 token = 1;
  CK_ATTRIBUTE tmpl[] = {
      {CKA_LABEL, first, 5},          {CKA_TOKEN, &token, 1},
      {CKA_LABEL, second, 12},        {CKA_ID, kAttributePlaceholder, 3},  // value not given
      {CKA_SUBJECT, first, kAllOnes},                                      // length not given
  };
  CAttributes set;
  ASSERT_EQ(set.SetTemplate(tmpl, 5), CKR_OK);
  EXPECT_EQ(Types(set), (std::vector<u32>{CKA_LABEL, CKA_TOKEN, CKA_LABEL}));
  EXPECT_TRUE(set.EqualsString(CKA_LABEL, "first"));
  // The set owns copies, not the caller's memory.
  first[0] = 'X';
  EXPECT_TRUE(set.EqualsString(CKA_LABEL, "first"));

  CAttributes object;
  ASSERT_EQ(object.Allocate(1, 0), CKR_OK);
  ASSERT_EQ(object.SetString(CKA_LABEL, "old"), CKR_OK);
  // Entries are applied in order, so the label goes from "old" to "first" and then to
  // "second-value". CKA_TOKEN is added, which makes two entries.
  ASSERT_EQ(object.Merge(set, false), CKR_OK);
  EXPECT_TRUE(object.EqualsString(CKA_LABEL, "second-value"));
  EXPECT_EQ(object.GetCount(), 2u);

  // A new template replaces the old content.
  ASSERT_EQ(set.SetTemplate(tmpl + 1, 1), CKR_OK);
  EXPECT_EQ(Types(set), (std::vector<u32>{CKA_TOKEN}));
  // A null array with a count above zero is an argument error, not an empty template.
  EXPECT_EQ(set.SetTemplate(nullptr, 2), CKR_ARGUMENTS_BAD);
}

// Callers whose CK_ULONG has eight bytes are served by converting at the border: SetTemplate
// narrows such a value to the four bytes stored, and GetValue widens it again when the buffer has
// room for eight. SetValue does not narrow and refuses eight bytes for CKA_CLASS.
TEST(AttributesTest, CallerUlongOfEightBytes) {
  u64 wide = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &wide, 8}, {CKA_LABEL, &wide, 8}};
  CAttributes set;
  ASSERT_EQ(set.SetTemplate(tmpl, 2), CKR_OK);
  EXPECT_EQ(set.GetValueLength(CKA_CLASS), 4u);
  EXPECT_TRUE(set.EqualsUlong(CKA_CLASS, CKO_PRIVATE_KEY));
  EXPECT_EQ(set.GetValueLength(CKA_LABEL), 8u);  // only fixed 4-byte types narrow

  // All bits are set beforehand, so a high half left unwritten would spoil the comparison.
  u64 out = ~0ull;
  u32 length = 8;
  EXPECT_EQ(set.GetValue(CKA_CLASS, &out, &length), CKR_OK);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(out, static_cast<u64>(CKO_PRIVATE_KEY));  // high half zeroed
  // Seven bytes cannot hold the wide form, so the value comes back in its stored length of four.
  length = 7;
  EXPECT_EQ(set.GetValue(CKA_CLASS, &out, &length), CKR_OK);
  EXPECT_EQ(length, 4u);

  // An all-ones length is refused on the trusted path.
  EXPECT_EQ(set.AddEntry({CKA_ID, 0, &wide, kAllOnes}), CKR_ATTRIBUTE_VALUE_INVALID);
}

// A value may have up to 65536 bytes. A type with a fixed size takes exactly that size or nothing,
// so CKA_CLASS accepts 4 and 0 but not 2 or 8. Unlisted types pass at both ends of the ranges
// 0x80000000 to 0x8000FFFF and 0xFFFF0000 to 0xFFFFFFFF, while 0x80010000 is refused.
TEST(AttributesTest, TypeAndSizeRules) {
  struct Case {
    u32 type;
    u32 length;
    CK_RV expected;
  } cases[] = {
      {CKA_VALUE, 65536, CKR_OK},
      {CKA_VALUE, 65537, CKR_ATTRIBUTE_VALUE_INVALID},
      {CKA_CLASS, 2, CKR_ATTRIBUTE_VALUE_INVALID},
      {CKA_CLASS, 8, CKR_ATTRIBUTE_VALUE_INVALID},
      {CKA_CLASS, 0, CKR_OK},
      {CKA_TOKEN, 4, CKR_ATTRIBUTE_VALUE_INVALID},
      {CKA_TOKEN, 1, CKR_OK},
      {CKA_KEY_GEN_MECHANISM, 4, CKR_OK},  // a key's generating mechanism
      {CKA_KEY_GEN_MECHANISM, 2, CKR_ATTRIBUTE_VALUE_INVALID},
      {0x300 /* CKA_HW_FEATURE_TYPE */, 4, CKR_ATTRIBUTE_TYPE_INVALID},
      {0x83 /* CKA_AC_ISSUER */, 1, CKR_ATTRIBUTE_TYPE_INVALID},
      {0x133 /* CKA_PRIME_BITS */, 1, CKR_ATTRIBUTE_TYPE_INVALID},
      {0x200 /* CKA_SECONDARY_AUTH */, 1, CKR_ATTRIBUTE_TYPE_INVALID},
      {0x80000000, 3, CKR_OK},
      {0x8000FFFF, 3, CKR_OK},
      {0x80010000, 3, CKR_ATTRIBUTE_TYPE_INVALID},
      {0xFFFF0000, 3, CKR_OK},
      {0xFFFFFFFF, 3, CKR_OK},
      {CKA_PROFILE_ID, 4, CKR_OK},
      {CKA_EC_POINT, 65, CKR_OK},
      {CKA_ALWAYS_AUTHENTICATE, 1, CKR_OK},
  };
  // As long as the longest case, so that no row makes the set read past the source.
  std::vector<u8> bytes(65537, 0x5A);
  for (const Case& c : cases) {
    // A new set for each row, so that Has reports on this write alone.
    CAttributes set;
    ASSERT_EQ(set.Allocate(1, 0), CKR_OK);
    EXPECT_EQ(set.SetValue(c.type, bytes.data(), c.length), c.expected)
        << std::hex << c.type << " " << c.length;
    // A refused value must not leave an entry behind.
    EXPECT_EQ(set.Has(c.type), c.expected == CKR_OK) << std::hex << c.type;
  }
  EXPECT_EQ(AttributeFixedSize(CKA_MECHANISM_TYPE), 4u);
  EXPECT_EQ(AttributeFixedSize(CKA_DERIVE), 1u);
  // Zero means that the type has no fixed size.
  EXPECT_EQ(AttributeFixedSize(CKA_SUBJECT), 0u);
}

// Writing to an existing type changes its value only. The entry keeps its place and its flags
// through longer, shorter and null values, and its neighbours keep their bytes.
TEST(AttributesTest, ReplacingKeepsIndexAndFlags) {
  const u8 t = 1;
  // Covers the three states an entry can start in: placeholder, real value and null value.
  const AttributeEntry table[] = {
      {CKA_CLASS, ATTRIBUTE_PUBLIC | ATTRIBUTE_READ_ONLY, kAttributePlaceholder, 0},
      {CKA_TOKEN, ATTRIBUTE_PUBLIC, const_cast<u8*>(&t), 1},
      {CKA_LABEL, ATTRIBUTE_PUBLIC, nullptr, 0},
      {CKA_VALUE, ATTRIBUTE_SENSITIVE, kAttributePlaceholder, 0},
  };
  CAttributes set;
  // The size is given in bytes, not in entries.
  ASSERT_EQ(set.SetEntries(table, sizeof(table), 0), CKR_OK);
  ASSERT_EQ(set.SetString(CKA_LABEL, "a label"), CKR_OK);
  ASSERT_EQ(set.SetValue(CKA_VALUE, "0123456789", 10), CKR_OK);
  // The label grows after CKA_VALUE was stored, so the ten digits checked below must survive any
  // move this causes.
  ASSERT_EQ(set.SetString(CKA_LABEL, "a much longer label than before"), CKR_OK);
  // The setter writes to an entry flagged read-only; the flag takes effect in an unforced Merge.
  ASSERT_EQ(set.SetUlong(CKA_CLASS, CKO_SECRET_KEY), CKR_OK);
  EXPECT_EQ(Types(set), (std::vector<u32>{CKA_CLASS, CKA_TOKEN, CKA_LABEL, CKA_VALUE}));
  EXPECT_TRUE(set.IsReadOnlyType(CKA_CLASS));
  EXPECT_TRUE(set.IsPublicType(CKA_LABEL));
  EXPECT_TRUE(set.IsSensitiveType(CKA_VALUE));
  EXPECT_FALSE(set.IsSensitiveType(CKA_LABEL));
  // An absent type has no flags, even when the mask asks for any of them.
  EXPECT_FALSE(set.HasFlags(CKA_SUBJECT, ~0u));
  EXPECT_TRUE(set.EqualsString(CKA_LABEL, "a much longer label than before"));
  EXPECT_TRUE(set.EqualsValue(CKA_VALUE, "0123456789", 10));
  EXPECT_TRUE(set.EqualsBool(CKA_TOKEN, true));
  // Back to a null value, then a shorter one.
  ASSERT_EQ(set.SetValue(CKA_LABEL, nullptr, 99), CKR_OK);
  EXPECT_EQ(set.GetValueLength(CKA_LABEL), 0u);
  EXPECT_EQ(set.GetValuePointer(CKA_LABEL), nullptr);
  ASSERT_EQ(set.SetString(CKA_LABEL, "x"), CKR_OK);
  EXPECT_TRUE(set.EqualsValue(CKA_VALUE, "0123456789", 10));
  EXPECT_TRUE(set.IsPublicType(CKA_LABEL));
}

TEST(AttributesTest, RemoveKeepsOrder) {
  CAttributes set;
  ASSERT_EQ(set.Allocate(3, 0), CKR_OK);
  ASSERT_EQ(set.SetString(CKA_LABEL, "label"), CKR_OK);
  ASSERT_EQ(set.SetString(CKA_ID, "identifier"), CKR_OK);
  ASSERT_EQ(set.SetString(CKA_SUBJECT, "subject"), CKR_OK);
  // Takes out the middle entry, so there is a neighbour on each side whose value must stay intact.
  ASSERT_EQ(set.Remove(CKA_ID), CKR_OK);
  EXPECT_EQ(Types(set), (std::vector<u32>{CKA_LABEL, CKA_SUBJECT}));
  EXPECT_TRUE(set.EqualsString(CKA_LABEL, "label"));
  EXPECT_TRUE(set.EqualsString(CKA_SUBJECT, "subject"));
  EXPECT_EQ(set.Remove(CKA_ID), CKR_ATTRIBUTE_TYPE_INVALID);
  ASSERT_EQ(set.SetString(CKA_ID, "again"), CKR_OK);
  // A type that was removed and set again goes to the end, not back to its old place.
  EXPECT_EQ(Types(set), (std::vector<u32>{CKA_LABEL, CKA_SUBJECT, CKA_ID}));
  EXPECT_TRUE(set.EqualsString(CKA_ID, "again"));
}

// Random writes, replacements and removals against a simple model: every
// value must survive the moves of the value area and the growth of the block.
TEST(AttributesTest, RandomChangesMatchModel) {
  // The fixed seed makes each run take the same steps, so a failing step number can be reproduced.
  std::mt19937 random(12345);
  CAttributes set;
  ASSERT_EQ(set.Allocate(0, 0), CKR_OK);
  std::vector<std::pair<u32, std::vector<u8>>> model;  // in entry order
  // Gives the position in the model, or -1 for a type not present.
  auto find = [&model](u32 type) {
    for (size_t i = 0; i < model.size(); ++i) {
      if (model[i].first == type) return static_cast<int>(i);
    }
    return -1;
  };
  for (int step = 0; step < 3000; ++step) {
    // Just 40 types over 3000 steps, so that replacements and removals often hit an existing
    // entry.
    const u32 type = kVendor + random() % 40;
    const int at = find(type);
    // About a quarter of the steps remove; a type the model does not hold must give the error
    // code.
    if (random() % 4 == 0) {
      EXPECT_EQ(set.Remove(type), at < 0 ? CKR_ATTRIBUTE_TYPE_INVALID : CKR_OK);
      if (at >= 0) model.erase(model.begin() + at);
    } else {
      // About one write in five may have up to 2999 bytes, the others up to 39. The mix makes
      // values grow and shrink strongly, and length 0 occurs too.
      const u32 length = random() % 5 == 0 ? random() % 3000 : random() % 40;
      std::vector<u8> value(length);
      for (u8& b : value) b = static_cast<u8>(random());
      ASSERT_EQ(set.SetValue(type, value.data(), length), CKR_OK);
      if (at < 0) {
        // A new type goes to the end, while a replaced one keeps its position; the model has to
        // follow the same rule for the order check below.
        model.emplace_back(type, value);
      } else {
        model[at].second = value;
      }
    }
    // The full content is compared after each step, so a failure points at the step that caused
    // it.
    ASSERT_EQ(set.GetCount(), model.size());
    std::vector<u32> expectedTypes;
    for (const auto& [t, v] : model) {
      expectedTypes.push_back(t);
      ASSERT_EQ(ValueOf(set, t), v) << "step " << step;
    }
    ASSERT_EQ(Types(set), expectedTypes);
  }
}

// The values are read back after all 500 writes, because early ones must survive each later growth
// of the block.
TEST(AttributesTest, ManyEntriesGrowTheBlock) {
  CAttributes set;
  ASSERT_EQ(set.Allocate(0, 0), CKR_OK);
  for (u32 i = 0; i < 500; ++i) {
    const std::string text = "value number " + std::to_string(i);
    ASSERT_EQ(set.SetString(kVendor + i, text.c_str()), CKR_OK);
  }
  // Entries also arrive through the trusted path without any block.
  CAttributes bare;
  // Unlike SetUlong on a new set, AddEntry succeeds here without a prior Allocate.
  ASSERT_EQ(bare.AddEntry({CKA_LABEL, 0, const_cast<char*>("x"), 1}), CKR_OK);
  EXPECT_TRUE(bare.EqualsString(CKA_LABEL, "x"));
  for (u32 i = 0; i < 500; ++i) {
    EXPECT_TRUE(set.EqualsString(kVendor + i, ("value number " + std::to_string(i)).c_str())) << i;
  }
}

// The source of a write may lie in the very block that the write moves or grows. The set has to
// cope with that, or it would copy from memory that has already changed.
TEST(AttributesTest, ValueFromTheSameSet) {
  CAttributes set;
  ASSERT_EQ(set.Allocate(0, 0), CKR_OK);
  std::vector<u8> big(5000, 0xAB);
  ASSERT_EQ(set.SetValue(CKA_VALUE, big.data(), 5000), CKR_OK);
  // Copying one attribute of a set into another attribute of the same set
  // grows the block while the source lies in it.
  for (u32 i = 0; i < 8; ++i) ASSERT_EQ(set.CopyAttribute(kVendor + i, set), CKR_OK);
  // The pointer leads into the set's own block, and the new entry needs another 5000 bytes there.
  ASSERT_EQ(set.SetValue(CKA_SUBJECT, set.GetValuePointer(CKA_VALUE), 5000), CKR_OK);
  // The vendor types were absent in the source, so each copy made an entry with a null value.
  for (u32 i = 0; i < 8; ++i) EXPECT_TRUE(set.Has(kVendor + i) && set.GetValueLength(kVendor + i) == 0);
  EXPECT_EQ(ValueOf(set, CKA_SUBJECT), big);
  // Here target and source are both existing entries of the set, and the target shrinks from 5000
  // to 100 bytes.
  ASSERT_EQ(set.SetValue(CKA_VALUE, set.GetValuePointer(CKA_SUBJECT), 100), CKR_OK);
  EXPECT_EQ(ValueOf(set, CKA_VALUE), std::vector<u8>(100, 0xAB));
  ASSERT_EQ(set.CopyAttribute(CKA_LABEL, set), CKR_OK);  // absent: present with a null value
  EXPECT_TRUE(set.Has(CKA_LABEL));
}

// Provides a private key that is marked sensitive and not extractable, so its CKA_PRIME_1 is
// withheld unless the caller asks to read everything. Its other entries are public, some of them
// read-only.
class AttributesKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both values end with SetUp, so the tests depend on SetEntries having copied them.
    const u8 yes = 1;
    const u8 no = 0;
    const AttributeEntry table[] = {
        {CKA_CLASS, ATTRIBUTE_PUBLIC | ATTRIBUTE_READ_ONLY, kAttributePlaceholder, 0},
        {CKA_LABEL, ATTRIBUTE_PUBLIC, nullptr, 0},
        {CKA_SENSITIVE, ATTRIBUTE_PUBLIC, const_cast<u8*>(&yes), 1},
        {CKA_EXTRACTABLE, ATTRIBUTE_PUBLIC, const_cast<u8*>(&no), 1},
        {CKA_MODULUS, ATTRIBUTE_PUBLIC | ATTRIBUTE_READ_ONLY, kAttributePlaceholder, 0},
        {CKA_PRIME_1, ATTRIBUTE_SENSITIVE | ATTRIBUTE_READ_ONLY, kAttributePlaceholder, 0},
    };
    ASSERT_EQ(key_.SetEntries(table, sizeof(table), 0), CKR_OK);
    // Fills the placeholders. Class, modulus and prime are flagged read-only, which does not stop
    // these setters.
    ASSERT_EQ(key_.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY), CKR_OK);
    ASSERT_EQ(key_.SetString(CKA_LABEL, "key"), CKR_OK);
    ASSERT_EQ(key_.SetValue(CKA_MODULUS, "\xC1\xC2\xC3", 3), CKR_OK);
    ASSERT_EQ(key_.SetValue(CKA_PRIME_1, "\x11\x12", 2), CKR_OK);
  }
  CAttributes key_;
};

// GetTemplate handles each record even after one has failed and returns the code of the first
// failure. Here the short modulus buffer comes before the sensitive prime, so CKR_BUFFER_TOO_SMALL
// wins, yet the later records are still marked unavailable.
TEST_F(AttributesKeyTest, TemplateWithholdsSensitiveValues) {
  char label[8] = {};
  u8 modulus[2] = {};
  u8 prime[8] = {};
  CK_ATTRIBUTE tmpl[] = {
      {CKA_LABEL, label, sizeof(label)},   {CKA_MODULUS, nullptr, 0},  // length only
      {CKA_MODULUS, modulus, 2},                                       // one byte short
      {CKA_PRIME_1, prime, sizeof(prime)}, {CKA_SUBJECT, nullptr, 0},  // absent
  };
  EXPECT_EQ(key_.GetTemplate(tmpl, 5, false), CKR_BUFFER_TOO_SMALL);
  EXPECT_STREQ(label, "key");
  EXPECT_EQ(tmpl[0].ulValueLen, 3u);
  EXPECT_EQ(tmpl[1].ulValueLen, 3u);
  EXPECT_EQ(tmpl[2].ulValueLen, kAllOnes) << "too small: no length";
  EXPECT_EQ(tmpl[3].ulValueLen, kAllOnes);
  // A withheld value must not reach the caller's buffer, whatever the code says.
  EXPECT_EQ(prime[0], 0);
  EXPECT_EQ(tmpl[4].ulValueLen, kAllOnes);

  // The first failing record decides the code.
  tmpl[2].ulValueLen = 2;
  // Starting at the prime, the sensitive record now comes before the absent one and sets the code.
  EXPECT_EQ(key_.GetTemplate(tmpl + 3, 2, false), CKR_ATTRIBUTE_SENSITIVE);
  // The refused call left all-ones in the length, so the buffer size must be restored before
  // trying again.
  tmpl[3].ulValueLen = sizeof(prime);
  EXPECT_EQ(key_.GetTemplate(tmpl + 3, 1, true), CKR_OK);
  EXPECT_EQ(tmpl[3].ulValueLen, 2u);
  EXPECT_EQ(prime[0], 0x11);

  // Extractable and not sensitive: readable without read-all.
  ASSERT_EQ(key_.SetBool(CKA_SENSITIVE, false), CKR_OK);
  // The prime is released by both changes together: not sensitive and extractable.
  ASSERT_EQ(key_.SetBool(CKA_EXTRACTABLE, true), CKR_OK);
  tmpl[3].ulValueLen = sizeof(prime);
  EXPECT_EQ(key_.GetTemplate(tmpl + 3, 1, false), CKR_OK);
}

// The entries of the target say which types are wanted, and the key fills in their values. A
// refused or absent type does not end the copy: the label comes last and is still filled, while
// the returned code is that of the prime, the first to fail.
TEST_F(AttributesKeyTest, CopyValuesToFillsWantedTypes) {
  CAttributes wanted;
  ASSERT_EQ(wanted.Allocate(4, 0), CKR_OK);
  ASSERT_EQ(wanted.SetValue(CKA_MODULUS, nullptr, 0), CKR_OK);
  ASSERT_EQ(wanted.SetValue(CKA_PRIME_1, "old", 3), CKR_OK);
  ASSERT_EQ(wanted.SetValue(CKA_SUBJECT, "old subject", 11), CKR_OK);
  ASSERT_EQ(wanted.SetValue(CKA_LABEL, nullptr, 0), CKR_OK);
  EXPECT_EQ(key_.CopyValuesTo(wanted, false), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(ValueOf(wanted, CKA_MODULUS), Bytes({0xC1, 0xC2, 0xC3}));
  EXPECT_EQ(ValueOf(wanted, CKA_LABEL), Bytes({'k', 'e', 'y'}));
  // The old value is dropped and not kept, so a caller cannot mistake it for the key's value.
  EXPECT_EQ(wanted.GetValueLength(CKA_PRIME_1), kAllOnes);
  EXPECT_EQ(wanted.GetValueLength(CKA_SUBJECT), kAllOnes);
  u32 length = 0;
  // An unavailable entry reads like an absent type, even when just the length is asked for.
  EXPECT_EQ(wanted.GetValue(CKA_SUBJECT, nullptr, &length), CKR_ATTRIBUTE_TYPE_INVALID);
  // The unavailable entries left no bytes behind: later values stay intact.
  ASSERT_EQ(wanted.SetValue(CKA_SUBJECT, "s", 1), CKR_OK);
  EXPECT_EQ(ValueOf(wanted, CKA_LABEL), Bytes({'k', 'e', 'y'}));
  // The subject got its new value in its old place, so the order is unchanged.
  EXPECT_EQ(Types(wanted), (std::vector<u32>{CKA_MODULUS, CKA_PRIME_1, CKA_SUBJECT, CKA_LABEL}));

  // Read-all into an empty set copies every value (the flags stay behind).
  CAttributes all;
  // A target without entries names no types and therefore receives all of them; with read-all the
  // sensitive prime comes along.
  EXPECT_EQ(key_.CopyValuesTo(all, true), CKR_OK);
  EXPECT_EQ(Types(all), Types(key_));
  EXPECT_EQ(ValueOf(all, CKA_PRIME_1), Bytes({0x11, 0x12}));
  EXPECT_FALSE(all.IsSensitiveType(CKA_PRIME_1));

  CAttributes copy;
  // CopyFrom takes the flags over as well, in contrast to CopyValuesTo.
  ASSERT_EQ(copy.CopyFrom(key_), CKR_OK);
  EXPECT_EQ(Types(copy), Types(key_));
  EXPECT_EQ(ValueOf(copy, CKA_MODULUS), Bytes({0xC1, 0xC2, 0xC3}));
  EXPECT_TRUE(copy.IsSensitiveType(CKA_PRIME_1));
  EXPECT_TRUE(copy.IsReadOnlyType(CKA_CLASS));
}

// An unforced merge stops at the first read-only entry and does not undo what it applied before.
// The order label, modulus, id shows this: the label is changed, the modulus keeps its three bytes
// and the id is never reached.
TEST_F(AttributesKeyTest, MergeHonoursReadOnlyUnlessForced) {
  CAttributes change;
  ASSERT_EQ(change.Allocate(2, 0), CKR_OK);
  ASSERT_EQ(change.AddEntry({CKA_LABEL, 0, const_cast<char*>("new"), 3}), CKR_OK);
  ASSERT_EQ(change.AddEntry({CKA_MODULUS, ATTRIBUTE_READ_ONLY, const_cast<char*>("\x01"), 1}), CKR_OK);
  ASSERT_EQ(change.AddEntry({CKA_ID, 0, const_cast<char*>("id"), 2}), CKR_OK);
  EXPECT_EQ(key_.Merge(change, false), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_TRUE(key_.EqualsString(CKA_LABEL, "new"));  // applied before the stop
  EXPECT_EQ(key_.GetValueLength(CKA_MODULUS), 3u);
  EXPECT_FALSE(key_.Has(CKA_ID));
  // Forced, the same list runs to its end; the label is simply written again.
  EXPECT_EQ(key_.Merge(change, true), CKR_OK);
  EXPECT_EQ(ValueOf(key_, CKA_MODULUS), Bytes({1}));
  EXPECT_TRUE(key_.EqualsString(CKA_ID, "id"));

  // A forced merge into a set without block makes one.
  CAttributes search;
  EXPECT_EQ(search.Merge(change, true), CKR_OK);
  EXPECT_EQ(Types(search), Types(change));
  // A refused value stops the merge with its code.
  CAttributes bad;
  // AddEntry takes this type without complaint, so the refusal comes from the merge. Forcing lifts
  // the read-only rule but not the type rule.
  ASSERT_EQ(bad.AddEntry({0x84 /* CKA_OWNER */, 0, const_cast<char*>("abcd"), 4}), CKR_OK);
  EXPECT_EQ(key_.Merge(bad, true), CKR_ATTRIBUTE_TYPE_INVALID);
}

// Each entry of the search must be present in the key with an equal value. A prefix such as "ke"
// or a type the key lacks makes the whole search fail.
TEST_F(AttributesKeyTest, MatchesEveryEntryOfTheSearch) {
  CAttributes search;
  ASSERT_EQ(search.Allocate(2, 0), CKR_OK);
  EXPECT_TRUE(key_.Matches(search));
  ASSERT_EQ(search.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY), CKR_OK);
  EXPECT_TRUE(key_.Matches(search));
  ASSERT_EQ(search.SetString(CKA_LABEL, "ke"), CKR_OK);
  EXPECT_FALSE(key_.Matches(search));
  ASSERT_EQ(search.SetString(CKA_LABEL, "key"), CKR_OK);
  EXPECT_TRUE(key_.Matches(search));
  ASSERT_EQ(search.SetString(CKA_ID, "x"), CKR_OK);  // absent in the key
  EXPECT_FALSE(key_.Matches(search));
}

// Readers of one key share it while a writer changes a value between two
// lengths: every copy and every match sees one whole value, never a mix.
TEST_F(AttributesKeyTest, ReadersAtOnceSeeWholeValuesWhileOneWrites) {
  // The two labels differ in length and in letter, so a mix of old and new bytes equals neither.
  const std::vector<u8> shortLabel(3, 'a');
  const std::vector<u8> longLabel(40, 'b');
  ASSERT_EQ(key_.SetValue(CKA_LABEL, shortLabel.data(), static_cast<u32>(shortLabel.size())), CKR_OK);
  std::atomic<bool> stop{false};
  // Readers add to a shared counter, which is judged once after they have all ended.
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Odd readers
    // search for the long label, even ones for the short one.
    readers.emplace_back([&, t] {
      CAttributes search;
      ASSERT_EQ(search.Allocate(1, 0), CKR_OK);
      ASSERT_EQ(search.SetValue(CKA_LABEL, t % 2 ? longLabel.data() : shortLabel.data(),
                                static_cast<u32>(t % 2 ? longLabel.size() : shortLabel.size())),
                CKR_OK);
      while (!stop.load()) {
        CAttributes wanted;
        ASSERT_EQ(wanted.Allocate(2, 0), CKR_OK);
        ASSERT_EQ(wanted.SetValue(CKA_LABEL, nullptr, 0), CKR_OK);
        ASSERT_EQ(wanted.SetValue(CKA_MODULUS, nullptr, 0), CKR_OK);
        ASSERT_EQ(key_.CopyValuesTo(wanted, false), CKR_OK);
        const std::vector<u8> label = ValueOf(wanted, CKA_LABEL);
        // Either label is right, since the timing decides which one a reader meets.
        if (label != shortLabel && label != longLabel) ++torn;
        // Nobody writes the modulus, so it must read the same even while label changes move the
        // values around it.
        if (ValueOf(wanted, CKA_MODULUS) != Bytes({0xC1, 0xC2, 0xC3})) ++torn;
        // The answer depends on timing and is not used; the call adds matching to the load on the
        // key.
        key_.Matches(search);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // Starts with the long label and, as the last i is 1999, ends with the short one, which the
    // final check relies on.
    const std::vector<u8>& next = i % 2 ? shortLabel : longLabel;
    ASSERT_EQ(key_.SetValue(CKA_LABEL, next.data(), static_cast<u32>(next.size())), CKR_OK);
  }
  stop = true;
  // All readers must have ended before the counter and the final label are read.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(ValueOf(key_, CKA_LABEL), shortLabel);
}

TEST_F(AttributesKeyTest, IterationGivesEveryEntryInOrder) {
  u32 index = kAllOnes;
  u32 type = 0, flags = 0, length = 0;
  const void* value = nullptr;
  // The all-ones index asks for the first entry and comes back as 0; passing the same variable
  // again moves on by one.
  ASSERT_EQ(key_.GetEntryFields(&type, &flags, &value, &length, &index), CKR_OK);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(type, CKA_CLASS);
  EXPECT_EQ(flags, ATTRIBUTE_PUBLIC | ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(length, 4u);
  // Starts at 1 because the first entry was already read above.
  u32 n = 1;
  while (key_.GetEntryFields(&type, &flags, &value, &length, &index) == CKR_OK) ++n;
  EXPECT_EQ(n, key_.GetCount());
  // Asking again after the end fails again and does not wrap around to the first entry.
  EXPECT_EQ(key_.GetEntryFields(&type, &flags, &value, &length, &index), CKR_DEVICE_ERROR);
}

// The trace lines of the sets, captured in a private root.
class AttributesTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    // With messages off, the captured list would stay empty and the tests would fail further on
    // with a less clear cause.
    ASSERT_TRUE(TraceIsMessageOn());
  }
  void TearDown() override { TraceSetCallback(saved_); }
  // True when a captured line ends with the text.
  static bool Logged(const std::string& text) {
    // Comparing just the end of a line lets it carry any prefix before the message. The size is
    // tested first because the unsigned subtraction would wrap around for a line shorter than the
    // text.
    for (const std::string& line : TraceLines::All()) {
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0)
        return true;
    }
    return false;
  }
  OsTestRoot root_;
  TraceOutputCallback saved_ = nullptr;
};

// Each refusal leaves a line that names its cause: the expected size, the actual size or the type.
TEST_F(AttributesTraceTest, RefusedValuesAreLogged) {
  CAttributes set;
  ASSERT_EQ(set.Allocate(1, 0), CKR_OK);
  std::vector<u8> big(65537);
  EXPECT_EQ(set.SetValue(CKA_CLASS, big.data(), 2), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(set.SetValue(CKA_VALUE, big.data(), 65537), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(set.SetValue(0x84 /* CKA_OWNER */, big.data(), 4), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_TRUE(Logged("Attributes - Value size invalid (expected 4 bytes)")) << TraceLines::Dump();
  EXPECT_TRUE(Logged("Attributes - Value too big (65537 bytes)"));
  EXPECT_TRUE(Logged("Attributes - Type CKA_OWNER is invalid"));

  u8 one = 1;
  CK_ATTRIBUTE tmpl[] = {{CKA_TOKEN, &one, 1}, {CKA_TOKEN, &one, 1}};
  // The repeated type is logged but accepted, so the call still returns CKR_OK.
  EXPECT_EQ(set.SetTemplate(tmpl, 2), CKR_OK);
  EXPECT_TRUE(Logged("Attributes - Type CKA_TOKEN already present (will be overwritten)"));

  CAttributes wanted;
  ASSERT_EQ(wanted.Allocate(1, 0), CKR_OK);
  ASSERT_EQ(wanted.SetValue(CKA_LABEL, nullptr, 0), CKR_OK);
  // The source holds no label, so the copy reports the wanted type both in its code and in the
  // log.
  EXPECT_EQ(set.CopyValuesTo(wanted, false), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_TRUE(Logged("Attributes - Type CKA_LABEL not available"));
}

// In the dump the form of a value depends on its type, content and state: hex, quoted text,
// tildes, "[invalid]" for a placeholder or "[null] (0)" for a null value. The modulus of a private
// key is shown, its prime is masked.
TEST_F(AttributesTraceTest, DumpMasksKeyMaterialOfPrivateObjects) {
  const u8 modulus[] = {0xC1, 0x02, 0x03, 0x04, 0x05};
  const u8 prime[] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  CAttributes key;
  ASSERT_EQ(key.Allocate(6, 0), CKR_OK);
  ASSERT_EQ(key.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY), CKR_OK);
  // Although CKA_PRIVATE is false, the prime must still be masked.
  ASSERT_EQ(key.SetBool(CKA_PRIVATE, false), CKR_OK);
  ASSERT_EQ(key.SetString(CKA_LABEL, "my key"), CKR_OK);
  ASSERT_EQ(key.SetValue(CKA_MODULUS, modulus, sizeof(modulus)), CKR_OK);
  ASSERT_EQ(key.SetValue(CKA_PRIME_1, prime, sizeof(prime)), CKR_OK);
  ASSERT_EQ(key.AddEntry({CKA_PRIME_2, 0, kAttributePlaceholder, 0}), CKR_OK);
  ASSERT_EQ(key.SetValue(CKA_ID, nullptr, 0), CKR_OK);
  // Lands at index 7 as the eighth entry, the one the dump is expected to leave out.
  ASSERT_EQ(key.AddEntry({0xFFFF000A, 0, const_cast<u8*>(prime), 1}), CKR_OK);
  key.Dump();
  const std::string pad = "              value: ";
  EXPECT_TRUE(Logged("  Template[0] type:  CKA_CLASS")) << TraceLines::Dump();
  // CKO_PRIVATE_KEY is 3, stored with its low byte first.
  EXPECT_TRUE(Logged(pad + "0x03000000"));
  EXPECT_TRUE(Logged(pad + "0x00"));
  EXPECT_TRUE(Logged(pad + "'my key'"));
  EXPECT_TRUE(Logged(pad + "0xC102030405 (5)"));
  EXPECT_TRUE(Logged("  Template[4] type:  CKA_PRIME_1"));
  EXPECT_TRUE(Logged(pad + "0x~~~~~~~~~~~~~~~~ (8)"));
  EXPECT_TRUE(Logged(pad + "[invalid]"));
  EXPECT_TRUE(Logged(pad + "[null] (0)"));
  EXPECT_EQ(TraceLines::Count("Template[7]"), 0u);  // the search-only key

  // A public object shows its values, printable ones as text; key material
  // stays masked by its type.
  TraceLines::Clear();
  ASSERT_EQ(key.SetUlong(CKA_CLASS, CKO_PUBLIC_KEY), CKR_OK);
  // The same entry printed "[null] (0)" before; with a printable value it now appears as text.
  ASSERT_EQ(key.SetValue(CKA_ID, "printable", 9), CKR_OK);
  std::vector<u8> large(300, 0xAB);
  ASSERT_EQ(key.SetValue(CKA_MODULUS, large.data(), 300), CKR_OK);
  key.Dump();
  EXPECT_TRUE(Logged(pad + "'printable'")) << TraceLines::Dump();
  std::string hex;
  for (int i = 0; i < 256; ++i) hex += "AB";  // the first 256 bytes only
  // 300 bytes are cut to 512 hex digits and three dots, while the number in brackets still gives
  // the full length.
  EXPECT_TRUE(Logged(pad + "0x" + hex + "... (300)"));
  EXPECT_TRUE(Logged(pad + "0x~~~~~~~~~~~~~~~~ (8)"));  // CKA_PRIME_1
}

}  // namespace
