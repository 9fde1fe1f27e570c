// Slot lists, kinds and the default slot of the convenience layer, on a fake
// wrapper where a failure or a race must be shown and on the built-in list
// with a soft token for the lookups by label and serial number.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "pkcs11/HelperPkcs11Token.h"

namespace {

// ---- A fake wrapper: a slot table, a list that may grow between calls ----

struct FakeSlot {
  CK_SLOT_ID id;
  std::string description;
  CK_FLAGS flags;
  bool infoFails;
};

struct FakeState {
  std::vector<FakeSlot> slots;
  u32 growRounds = 0;  // the second call of that many rounds finds one more slot
  u32 listCalls = 0;
  // Returned by the counting call only. The fake writes the count whatever this value is, so a
  // helper has to go by the result and not by a count that looks usable.
  CK_RV firstCallResult = CKR_OK;
};
// Plain function pointers carry no context, so the fake functions share this global. SetUp
// replaces it before each test, which also drops leftover growth rounds.
FakeState g_fake;

// A null slots pointer asks for the count; otherwise the ids are filled in. Growth happens in the
// filling call before the capacity check: counted 1, grown to 2, the caller's room for 1 gives
// CKR_BUFFER_TOO_SMALL and the needed count. The new id is 150 plus the old size, so a list of one
// gains 151.
CK_RV FakeGetSlotList(CK_BBOOL, CK_SLOT_ID* slots, CK_ULONG* count) {
  ++g_fake.listCalls;
  if (!slots) {
    *count = static_cast<CK_ULONG>(g_fake.slots.size());
    return g_fake.firstCallResult;
  }
  if (g_fake.growRounds > 0) {
    --g_fake.growRounds;
    g_fake.slots.push_back({static_cast<CK_SLOT_ID>(150 + g_fake.slots.size()), "Grown", 0, false});
  }
  if (*count < g_fake.slots.size()) {
    *count = static_cast<CK_ULONG>(g_fake.slots.size());
    return CKR_BUFFER_TOO_SMALL;
  }
  *count = static_cast<CK_ULONG>(g_fake.slots.size());
  for (size_t i = 0; i < g_fake.slots.size(); ++i) slots[i] = g_fake.slots[i].id;
  return CKR_OK;
}

CK_RV FakeGetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info) {
  for (const FakeSlot& slot : g_fake.slots) {
    if (slot.id != id) continue;
    if (slot.infoFails) return CKR_DEVICE_ERROR;
    // PKCS#11 text fields are padded with blanks and have no terminator. The fill covers the whole
    // struct, so flags must be set after it, and a description may not exceed the 64 bytes of its
    // field.
    std::memset(info, ' ', sizeof *info);
    std::memcpy(info->slotDescription, slot.description.data(), slot.description.size());
    info->flags = slot.flags;
    return CKR_OK;
  }
  return CKR_SLOT_ID_INVALID;
}

// Entries other than these two stay null, so a helper under test that calls a further function
// through this list needs a fake for it here.
CK_FUNCTION_LIST FakeList() {
  CK_FUNCTION_LIST list{};
  list.C_GetSlotList = FakeGetSlotList;
  list.C_GetSlotInfo = FakeGetSlotInfo;
  return list;
}

class HelperPkcs11SlotFake : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakeState{};
    // The list is a member because the wrapper registered below refers to it until TearDown takes
    // the registration back.
    list_ = FakeList();
    Pkcs11WrapperCalls calls{&list_};
    HelperPkcs11RegisterWrapper(&calls);
  }
  void TearDown() override { HelperPkcs11RegisterWrapper(nullptr); }

  static std::vector<CK_SLOT_ID> List(bool present = true) {
    // The junk start value makes the null check meaningful: with a count of 0 the helper itself
    // must have written nullptr. With a count above 0 the array belongs to the caller, who
    // releases it with free.
    CK_SLOT_ID* slots = reinterpret_cast<CK_SLOT_ID*>(1);
    const u32 count = HelperPkcs11GetSlotList(present, &slots);
    if (count == 0) {
      EXPECT_EQ(slots, nullptr);
      return {};
    }
    std::vector<CK_SLOT_ID> out(slots, slots + count);
    std::free(slots);
    return out;
  }

  CK_FUNCTION_LIST list_;
};

constexpr CK_FLAGS kProtected = 0x80000000;

// A round is one counting and one filling call. Three growing rounds fail and the fourth succeeds,
// so 4 * 2 = 8 calls return the first slot and the three added ones. With growth that does not
// stop, the helper gives up after 10 * 2 = 20 calls and returns an empty list.
TEST_F(HelperPkcs11SlotFake, AListThatGrowsIsFetchedAgainAtMostTenRounds) {
  g_fake.slots = {{101, "Soft", 0, false}};
  g_fake.growRounds = 3;
  EXPECT_EQ(List(), (std::vector<CK_SLOT_ID>{101, 151, 152, 153}));
  EXPECT_EQ(g_fake.listCalls, 8u);

  g_fake.slots = {{101, "Soft", 0, false}};
  g_fake.listCalls = 0;
  g_fake.growRounds = 1000;
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(g_fake.listCalls, 20u);
}

TEST_F(HelperPkcs11SlotFake, NoSlotsAFailureOrNoWrapperYieldNothing) {
  EXPECT_TRUE(List().empty());  // count 0
  // With a slot in the table the count reads 1, so the empty result below comes from the error
  // code alone.
  g_fake.slots = {{101, "Soft", 0, false}};
  g_fake.firstCallResult = CKR_DEVICE_ERROR;
  EXPECT_TRUE(List().empty());
  g_fake.firstCallResult = CKR_OK;
  // The first call works again by now, which leaves the missing wrapper as the cause of the empty
  // list. Slot 0 stands for no slot.
  HelperPkcs11RegisterWrapper(nullptr);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(HelperPkcs11SelectSlot(), 0u);
  EXPECT_EQ(HelperPkcs11GetSlotList(true, nullptr), 0u);
}

TEST_F(HelperPkcs11SlotFake, SlotInfosFailWholeWhenOneInfoFails) {
  g_fake.slots = {{1, "Reader A", 0, false}, {101, "Soft", 0, false}};
  CK_SLOT_ID* ids = nullptr;
  CK_SLOT_INFO* infos = nullptr;
  ASSERT_EQ(HelperPkcs11GetSlotInfos(true, &ids, &infos), 2u);
  EXPECT_EQ(ids[1], 101u);
  // The ninth byte compared is a blank, which shows that the padding arrives unchanged. Ids and
  // infos are separate allocations, each freed on its own.
  EXPECT_EQ(std::memcmp(infos[0].slotDescription, "Reader A ", 9), 0);
  std::free(ids);
  std::free(infos);

  // The failure hits the second slot, after the first info was read. The partial result must be
  // dropped and both pointers, stale since the frees above, set to null.
  g_fake.slots[1].infoFails = true;
  EXPECT_EQ(HelperPkcs11GetSlotInfos(true, &ids, &infos), 0u);
  EXPECT_EQ(ids, nullptr);
  EXPECT_EQ(infos, nullptr);
}

// The order inside the slot lists matters. In the virtual case 1000 is protected and an
// unprotected 102 follows, yet 1000 is chosen. In the last case 102 would win as the last
// unprotected slot, but its info cannot be read, so 101 stays.
TEST_F(HelperPkcs11SlotFake, DefaultSlotChoice) {
  struct Case {
    std::vector<FakeSlot> slots;
    CK_SLOT_ID expected;
  } cases[] = {
      {{}, 0},
      // The last unprotected slot wins over the protected ones.
      {{{1, "Reader", kProtected, false}, {101, "Soft", 0, false}, {102, "Soft", 0, false}}, 102},
      // Only protected slots: the first of them.
      {{{101, "Soft", kProtected, false}, {102, "Soft", kProtected, false}}, 101},
      // A virtual slot is taken at once.
      {{{101, "Soft", 0, false}, {1000, "Virtual Slot", kProtected, false}, {102, "Soft", 0, false}}, 1000},
      // Unreadable slots are skipped.
      {{{101, "Soft", 0, false}, {102, "Soft", 0, true}}, 101},
  };
  for (const Case& c : cases) {
    g_fake.slots = c.slots;
    EXPECT_EQ(HelperPkcs11SelectSlot(), c.expected) << c.slots.size();
  }
}

// The padding is trimmed while the inner blank of "Reader 7" is kept. The size includes the
// terminator: 65 holds a full 64-byte field, and 5 cuts the text to the four characters "Read" and
// still reports success.
TEST_F(HelperPkcs11SlotFake, SlotDescriptions) {
  g_fake.slots = {{4, "Reader 7", 0, false}, {5, "", 0, false}, {6, "x", 0, true}};
  char text[65];
  EXPECT_TRUE(HelperPkcs11GetSlotDescription(4, text, sizeof text));
  EXPECT_STREQ(text, "Reader 7");
  EXPECT_TRUE(HelperPkcs11GetSlotDescription(4, text, 5));
  EXPECT_STREQ(text, "Read");
  EXPECT_FALSE(HelperPkcs11GetSlotDescription(5, text, sizeof text));  // blank
  EXPECT_FALSE(HelperPkcs11GetSlotDescription(6, text, sizeof text));  // unreadable
  EXPECT_FALSE(HelperPkcs11GetSlotDescription(7, text, sizeof text));  // unknown
  EXPECT_FALSE(HelperPkcs11GetSlotDescription(0, text, sizeof text));
  EXPECT_FALSE(HelperPkcs11GetSlotDescription(4, nullptr, 0));
}

// The table probes both ends of the id ranges: 1 to 90 smart cards, 91 to 99 TPM, 100 to 199 VSC,
// 200 to 299 local, 300 to 399 CSP, 400 to 431 RTK. Smart card ids come in threes per reader, so
// the index is (id - 1) % 3: 4 gives 0 and 90 gives 2. Other kinds report index 0.
TEST(HelperPkcs11Slot, KindsByIdTable) {
  struct Case {
    CK_SLOT_ID slot;
    u32 kind;
    u32 readerIndex;
  } cases[] = {
      {0, kSlotKindNone, 0},      {1, kSlotKindSmartCard, 0}, {2, kSlotKindSmartCard, 1},
      {3, kSlotKindSmartCard, 2}, {4, kSlotKindSmartCard, 0}, {90, kSlotKindSmartCard, 2},
      {91, kSlotKindTpm, 0},      {99, kSlotKindTpm, 0},      {100, kSlotKindVsc, 0},
      {199, kSlotKindVsc, 0},     {200, kSlotKindLocal, 0},   {299, kSlotKindLocal, 0},
      {300, kSlotKindCsp, 0},     {399, kSlotKindCsp, 0},     {400, kSlotKindRtk, 0},
      {431, kSlotKindRtk, 0},     {432, kSlotKindNone, 0},    {1000, kSlotKindNone, 0},
      {2000, kSlotKindNone, 0},
  };
  for (const Case& c : cases) {
    // Starts outside the kinds 0 to 5, so a kind the helper failed to write shows up in the
    // comparison below.
    u32 kind = 7;
    EXPECT_EQ(HelperPkcs11GetSlotKind(c.slot, &kind), c.kind != kSlotKindNone) << c.slot;
    EXPECT_EQ(kind, c.kind) << c.slot;
    EXPECT_EQ(HelperPkcs11GetReaderSlotIndex(c.slot), c.readerIndex) << c.slot;
    EXPECT_EQ(HelperPkcs11IsSmartCardSlot(c.slot), c.kind == kSlotKindSmartCard) << c.slot;
    EXPECT_EQ(HelperPkcs11IsVscSlot(c.slot), c.kind == kSlotKindVsc) << c.slot;
    EXPECT_EQ(HelperPkcs11IsTpmSlot(c.slot), c.kind == kSlotKindTpm) << c.slot;
    EXPECT_EQ(HelperPkcs11IsRtkSlot(c.slot), c.kind == kSlotKindRtk) << c.slot;
    for (u32 other = 0; other < 6; ++other) {
      EXPECT_EQ(HelperPkcs11IsSlotOfKind(c.slot, other), other == c.kind) << c.slot;
      // The plural form takes a bit mask with bit n for kind n, so 0x3F below accepts all six
      // kinds and still rejects an id without one.
      EXPECT_EQ(HelperPkcs11IsSlotOfKinds(c.slot, 1u << other), other == c.kind) << c.slot;
    }
    EXPECT_EQ(HelperPkcs11IsSlotOfKinds(c.slot, 0x3F), c.kind != kSlotKindNone) << c.slot;
  }
  EXPECT_FALSE(HelperPkcs11GetSlotKind(5000, nullptr));
}

TEST(HelperPkcs11Slot, KindNamesAndSlotTexts) {
  // The position in this array is the kind's number, so the loop also pins the numeric values of
  // the kinds.
  const char* names[] = {"SmartCard", "TokenVSC", "TokenCSP", "TokenTPM", "TokenLocal", "TokenRTK"};
  for (u32 kind = 0; kind < 6; ++kind) EXPECT_STREQ(HelperPkcs11GetTokenKindName(kind), names[kind]);
  EXPECT_EQ(HelperPkcs11GetTokenKindName(6), nullptr);
  EXPECT_EQ(HelperPkcs11GetTokenKindName(kSlotKindNone), nullptr);

  struct Case {
    const char* description;
    bool empty;
    bool emptyOnly;
    bool isVirtual;
  } cases[] = {
      {"Empty Slot", true, true, false},   {"Empty Slot 2", true, true, false},
      {"Virtual Slot", true, false, true}, {"Internal Soft Token", false, false, false},
      {"empty slot", false, false, false}, {"", false, false, false},
  };
  for (const Case& c : cases) {
    CK_SLOT_INFO info;
    std::memset(&info, ' ', sizeof info);
    std::memcpy(info.slotDescription, c.description, std::strlen(c.description));
    // With false a virtual slot counts as empty too; with true only the "Empty Slot" texts do.
    // These match by prefix and case, so "Empty Slot 2" passes, while "empty slot" and a blank
    // field do not.
    EXPECT_EQ(HelperPkcs11IsEmptySlot(info, false), c.empty) << c.description;
    EXPECT_EQ(HelperPkcs11IsEmptySlot(info, true), c.emptyOnly) << c.description;
    EXPECT_EQ(HelperPkcs11IsVirtualSlot(info), c.isVirtual) << c.description;
  }
}

// ---- On the built-in list with a soft token ----

constexpr char kLabel[] = "Finder";

class HelperPkcs11SlotSoft : public HelperPkcs11SoftFixture {
 protected:
  HelperPkcs11SlotSoft() : HelperPkcs11SoftFixture(kLabel) {}
  void SetUp() override {
    HelperPkcs11SoftFixture::SetUp();
    CK_TOKEN_INFO info{};
    ASSERT_EQ(fl_->C_GetTokenInfo(slot_, &info), CKR_OK);
    serial_.assign(reinterpret_cast<char*>(info.serialNumber), 16);
    // Cuts the blank padding of the 16-byte field. For an all-blank serial the search gives npos,
    // npos + 1 wraps to 0, and the string becomes empty.
    serial_.erase(serial_.find_last_not_of(' ') + 1);
  }

  std::string serial_;
};

// This test does not call Session(), so the session count of 0 at its end covers the helpers'
// sessions alone.
TEST_F(HelperPkcs11SlotSoft, FindsTheTokenByLabelSerialAndSlotText) {
  EXPECT_TRUE(HelperPkcs11IsVscSlot(slot_));
  EXPECT_EQ(HelperPkcs11SelectSlot(), slot_);
  EXPECT_EQ(HelperPkcs11FindSlotByLabel(kLabel), slot_);
  EXPECT_EQ(HelperPkcs11FindSlotByLabel("Find"), 0u);
  EXPECT_EQ(HelperPkcs11FindSlotByLabel(""), 0u);
  EXPECT_EQ(HelperPkcs11FindSlotByLabel(nullptr), 0u);

  // Seven digits are read as a slot id further down, so a serial of at least eight characters
  // keeps the two forms apart.
  ASSERT_GE(serial_.size(), 8u);
  EXPECT_EQ(HelperPkcs11FindSlotBySerial(serial_.c_str()), slot_);
  // A blank and one digit after the serial are added to the token's slot: " 2" gives slot_ + 2,
  // whereas the two digits of " 22" give 0.
  EXPECT_EQ(HelperPkcs11FindSlotBySerial((serial_ + " 2").c_str()), slot_ + 2);
  EXPECT_EQ(HelperPkcs11FindSlotBySerial(serial_.substr(1).c_str()), 0u);  // compared in full
  EXPECT_EQ(HelperPkcs11FindSlotBySerial((serial_ + " 22").c_str()), 0u);

  EXPECT_EQ(HelperPkcs11ParseSlotId(std::to_string(slot_).c_str()), slot_);
  EXPECT_EQ(HelperPkcs11ParseSlotId("1234567"), 1234567u);  // short texts are ids
  EXPECT_EQ(HelperPkcs11ParseSlotId("12a"), 0u);
  EXPECT_EQ(HelperPkcs11ParseSlotId(""), 0u);
  EXPECT_EQ(HelperPkcs11ParseSlotId((serial_ + " 1").c_str()), slot_ + 1);

  char description[65];
  ASSERT_TRUE(HelperPkcs11GetSlotDescription(slot_, description, sizeof description));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(description).rfind("Internal Soft Token", 0), 0u) << description;

  // Every helper closed its session.
  EXPECT_EQ(SessionCount(), 0u);
}

}  // namespace
