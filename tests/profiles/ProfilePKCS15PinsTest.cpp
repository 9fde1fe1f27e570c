// The PKCS#15 profile's PIN objects: which AODF entry a PIN kind names, the
// PIN slot of an object, PinInfo, card references and the token label.
#include <ctime>

#include "ProfilePKCS15TestSupport.h"

namespace p15 {
namespace {

using PinsTest = Pkcs15Test;

// Only borrows the bytes. A value made from a temporary is valid until the end of the full
// expression, so it may be passed straight to a call but must not be stored.
DerValue Id(const Bytes& bytes) { return DerValue{bytes.data(), static_cast<u32>(bytes.size())}; }

// A user PIN is named by one bit, 0x01 or 0x02 here; adding 0x40 asks for the PIN that unblocks
// it, so 0x41 belongs to PIN A, and 0x80 is the officer. The PIN count is 2 because the PUK and
// the officer PIN are left out of it.
TEST_F(PinsTest, KindsNameUserPinsUnblockingPinsAndTheOfficer) {
  Image image;
  image.aodf = StandardAodf();
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  EXPECT_EQ(profile->GetPinCount(), 2u);
  struct Case {
    u8 kind;
    const char* label;
  };
  const Case cases[] = {{0x01, "PIN A"}, {0x02, "PIN B"}, {0x41, "PUK A"}, {0x80, "SO PIN"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    u32 index = 0;
    ASSERT_EQ(profile->FindPinObject(c.kind, &index), CKR_OK);
    EXPECT_EQ(Text(View(profile->AuthObjectAt(index).common.label)), c.label);
    PinInfo info{};
    ASSERT_EQ(profile->GetPinInfo(c.kind, &info), CKR_OK);
    EXPECT_STREQ(info.label, c.label);
  }
  u32 index = 0;
  // 0x04 would be a third user PIN, which this AODF does not have, so the search fails and does
  // not fall back to another PIN.
  EXPECT_EQ(profile->FindPinObject(0x04, &index), CKR_DEVICE_ERROR);
  EXPECT_GT(TraceLines::Count("PKCS15 - Failed to locate the pin"), 0u);
}

TEST_F(PinsTest, MissingPukFallsBackToTheNextUnblockingPinOrThePinItself) {
  Image image;
  // The PIN names no PUK: the first unblocking PIN after it is taken.
  image.aodf =
      Cat({PinObject(Puk("PUK X", 0x11)), PinObject(UserPin("PIN A", 0x01)), PinObject(Puk("PUK Y", 0x12))});
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  u32 index = 0;
  // PUK X stands before PIN A and PUK Y after it. Getting PUK Y proves that the search starts at
  // the PIN and not at the top of the AODF.
  ASSERT_EQ(profile->FindPinObject(0x41, &index), CKR_OK);
  EXPECT_EQ(Text(View(profile->AuthObjectAt(index).common.label)), "PUK Y");
  EXPECT_GT(TraceLines::Count("PKCS15 - Will take first puk after pin object as default"), 0u);

  Image alone;
  alone.aodf = PinObject(UserPin("PIN A", 0x01));
  Load(alone);
  ASSERT_EQ(Start(), CKR_OK);
  PinInfo info{};
  // With no unblocking PIN at all, the request for one still succeeds and describes PIN A itself.
  // The unblock-disabled flag is then the only sign for the caller that unblocking is not
  // possible.
  ASSERT_EQ(profile->GetPinInfo(0x41, &info), CKR_OK);
  EXPECT_STREQ(info.label, "PIN A");
  EXPECT_TRUE(info.flags & kPinFlagUnblockDisabled);
  EXPECT_FALSE(info.flags & kPinFlagChangeDisabled);
  // No SO PIN object: the default officer record.
  ASSERT_EQ(profile->GetPinInfo(0x80, &info), CKR_OK);
  EXPECT_EQ(info.flags, 0x91u);
  EXPECT_EQ(info.minLength, 8);
  EXPECT_EQ(info.maxLength, 24);
}

TEST_F(PinsTest, ObjectSlotsFromAuthenticationIds) {
  Image image;
  image.aodf = StandardAodf();
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  struct Case {
    Bytes authId;
    u8 slot;
  };
  // The first three ids belong to PIN A, PIN B and the officer. The unknown id 0x77 and the empty
  // id are no errors: both fall back to slot 0x01.
  const Case cases[] = {{{0x01}, 0x01}, {{0x02}, 0x02}, {{0x03}, 0x80}, {{0x77}, 0x01}, {{}, 0x01}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testbytes::ToHex(c.authId));
    u8 slot = 0;
    EXPECT_EQ(profile->GetPinSlotForAuthId(Id(c.authId), &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, c.slot);
  }
  EXPECT_TRUE(profile->IsObjectOfPin(Id({0x02}), 0x02));
  EXPECT_FALSE(profile->IsObjectOfPin(Id({0x02}), 0x01));
}

// User PINs take the slots 0x01, 0x02, 0x04 and 0x08 in order, so the fourth still gets 0x08 and
// the fifth has none left. Unlike an unknown auth id, which falls back to the first slot, a known
// PIN without a slot is an error.
TEST_F(PinsTest, FifthUserPinHasNoSlot) {
  Image image;
  for (u8 i = 1; i <= 5; ++i) image.aodf = Cat({image.aodf, PinObject(UserPin("PIN", i))});
  image.prkdf = KeyObject(Key{"Fifth", {0x01}, {0x05}, AppFile(0x4B, 0x01)});
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  u8 slot = 0;
  EXPECT_EQ(profile->GetPinSlotForAuthId(Id({0x04}), &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 0x08);
  EXPECT_EQ(profile->GetPinSlotForAuthId(Id({0x05}), &slot, nullptr), CKR_DEVICE_ERROR);
  EXPECT_GT(TraceLines::Count("PKCS15 - Maximum 4 pin objects supported"), 0u);
  // The key is still listed, shown in no slot.
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  ASSERT_EQ(profile->NextPrivateKey(&cursor, &entry, nullptr), CKR_OK);
  EXPECT_EQ(entry.flags & 0xFFFF, 0u);
}

TEST_F(PinsTest, AccessRulesNameThePinOfAnObjectWithoutAuthId) {
  Image image;
  image.aodf = StandardAodf();
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  // AccessControlRule { accessMode BIT STRING, securityCondition }.
  const Bytes readOnly = Tlv(0x30, Cat({Tlv(0x03, {0x07, 0x80}), Tlv(0x04, {0x01})}));
  // The first byte of a BIT STRING counts its unused bits. 0x05, 0x20 thus has three bits with
  // only bit 2 set, execute in PKCS#15, while 0x07, 0x80 above has the single bit 0, read.
  const Bytes executeByB = Tlv(0x30, Cat({Tlv(0x03, {0x05, 0x20}), Tlv(0x04, {0x02})}));
  const Bytes orList =
      Tlv(0x30, Cat({Tlv(0x03, {0x05, 0x60}), Tlv(0xA2, Cat({Tlv(0x04, {0x66}), Tlv(0x04, {0x03})}))}));
  struct Case {
    const char* name;
    Bytes rules;
    u8 slot;
  };
  // In the first case the read rule names PIN A, but only the execute rule counts, so the slot is
  // that of PIN B. In the or list 0x66 fits no PIN and 0x03 leads to the officer. Rules that grant
  // no use or cannot be parsed end in the default slot 0x01, still with CKR_OK.
  const Case cases[] = {
      {"read only rule is passed over", Cat({readOnly, executeByB}), 0x02},
      {"or list: first known PIN", orList, 0x80},
      {"no rule grants use", readOnly, 0x01},
      {"not der", {0x30, 0x85}, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DerValue rules = Id(c.rules);
    u8 slot = 0;
    // The auth id is left empty so that the access rules decide the slot.
    EXPECT_EQ(profile->GetPinSlotForAuthId(DerValue{nullptr, 0}, &slot, &rules), CKR_OK);
    EXPECT_EQ(slot, c.slot);
  }
  const Bytes both = Cat({readOnly, executeByB});
  // The second argument is the bit number of the access mode: 2 is granted to PIN B alone and 0 to
  // PIN A, while bit 5 is set in neither rule.
  EXPECT_TRUE(profile->HasAccessRuleForPin(Id({0x02}), 2, Id(both)));
  EXPECT_FALSE(profile->HasAccessRuleForPin(Id({0x01}), 2, Id(both)));
  EXPECT_TRUE(profile->HasAccessRuleForPin(Id({0x01}), 0, Id(both)));
  EXPECT_FALSE(profile->HasAccessRuleForPin(Id({0x01}), 5, Id(both)));
}

TEST_F(PinsTest, PinInfoLengthsAndTypes) {
  struct Case {
    const char* name;
    u32 type;
    u32 stored;
    int maximum;
    u8 expectedMaximum;
    u32 typeFlags;
  };
  // A maximum of -1 means the object states none, so it follows from the stored length. BCD packs
  // two digits into a byte, 8 * 2 = 16. An ISO 9564 block spends its first byte on control data: 6
  // bytes hold (6 - 1) * 2 = 10 digits, and 8 bytes would hold 14 but the format ends at 12. A
  // stated maximum is used as it is, 12 even with 8 bytes stored.
  const Case cases[] = {
      {"bcd doubles", 0, 8, -1, 16, 0x300},    {"iso9564 of 8", 4, 8, -1, 12, 0x40300},
      {"iso9564 of 6", 4, 6, -1, 10, 0x40300}, {"ascii numeric", 1, 8, -1, 8, 0x100},
      {"utf8 with maximum", 2, 8, 12, 12, 0},  {"half nibble bcd", 3, 8, 8, 8, 0x500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pin pin = UserPin("PIN", 0x01);
    pin.type = c.type;
    pin.storedLength = c.stored;
    pin.maxLength = c.maximum;
    pin.flags = 0x88;  // case-sensitive, initialized
    pin.reference = 0x81;
    Image image;
    image.aodf = PinObject(pin);
    Load(image);
    ASSERT_EQ(Start(), CKR_OK);
    PinInfo info{};
    ASSERT_EQ(profile->GetPinInfo(0x01, &info), CKR_OK);
    EXPECT_EQ(info.maxLength, c.expectedMaximum);
    EXPECT_EQ(info.storedLength, c.stored);
    EXPECT_EQ(info.minLength, 4);
    // The mask picks out the bits that depend on the PIN type, so the case-sensitive and
    // initialized flags can be checked on their own below.
    EXPECT_EQ(info.flags & 0x40700, c.typeFlags);
    EXPECT_EQ(info.flags & 0xFF, u32{kPinFlagCaseSensitive | kPinFlagInitialized});
    PinRef ref{};
    ref.kind = 0x01;
    ASSERT_EQ(profile->GetPinReference(&ref), CKR_OK);
    EXPECT_EQ(ref.reference, 0x81);
  }
}

// A last change of all zeros counts as never changed. Once a validity in days is configured, such
// a PIN is expired at once, with no age to work out.
TEST_F(PinsTest, NeverChangedPinIsExpiredWithAValidity) {
  Pin pin = UserPin("PIN", 0x01);
  pin.lastChange = "00000000000000Z";
  Image image;
  image.aodf = PinObject(pin);
  Load(image);
  card.Set("SmartCard", "PinExpire", "90");
  ASSERT_EQ(Start(), CKR_OK);
  PinInfo info{};
  ASSERT_EQ(profile->GetPinInfo(0x01, &info), CKR_OK);
  EXPECT_TRUE(info.flags & kPinFlagExpired);
  EXPECT_EQ(TraceLines::Count("PKCS15 - Internal pin expire"), 0u);
}

TEST_F(PinsTest, PinChangeTimeOfTheUpdateCounterDecidesExpiry) {
  // The cases are built relative to the current time, because a fixed change time would pass the
  // 90 days sooner or later and turn the first case around.
  const u32 now = static_cast<u32>(std::time(nullptr));
  struct Case {
    const char* name;
    u32 pinTime;
    bool expired;
  };
  // The validity is 90 days: one day of 86400 seconds is inside it and 91 days are just outside. A
  // recorded time of 0 gives no proof of a change and counts as expired.
  const Case cases[] = {
      {"changed yesterday", now - 86400, false},
      {"changed 91 days ago", now - 91 * 86400, true},
      {"never recorded", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image;
    image.aodf = StandardAodf();
    image.dodf = DataObject(Data{"UpdateCount", "Vemox", AppFile(0x50, 0x02)});
    Load(image);
    // Two DER INTEGERs of four bytes each. The second is the change time of the first user PIN in
    // Unix seconds, high byte first.
    card.files[PathKey(AppFile(0x50, 0x02))] = Bytes{0x02,
                                                     0x04,
                                                     0x10,
                                                     0x00,
                                                     0x00,
                                                     0x00,
                                                     0x02,
                                                     0x04,
                                                     static_cast<u8>(c.pinTime >> 24),
                                                     static_cast<u8>(c.pinTime >> 16),
                                                     static_cast<u8>(c.pinTime >> 8),
                                                     static_cast<u8>(c.pinTime)};
    card.Set("SmartCard", "PinExpire", "90");
    // The same file has new content in each case; a value cached in the round before would hide
    // it.
    cache.values.clear();
    ASSERT_EQ(Start(), CKR_OK);
    PinInfo info{};
    ASSERT_EQ(profile->GetPinInfo(0x01, &info), CKR_OK);
    EXPECT_EQ((info.flags & kPinFlagExpired) != 0, c.expired);
    // Only the first user PIN has its change time kept.
    ASSERT_EQ(profile->GetPinInfo(0x02, &info), CKR_OK);
    EXPECT_FALSE(info.flags & kPinFlagExpired);
    // With a validity the change times need the object: no other mark.
    CardPath mark{};
    EXPECT_FALSE(profile->GetCardUpdateMark(&mark));
  }
}

TEST_F(PinsTest, DirectoryFileForANewObjectOfAPin) {
  Image image;
  image.aodf = StandardAodf();
  image.prkdf = KeyObject(Key{"Key B", {0x02}, {0x02}, AppFile(0x4B, 0x02)});
  Load(image);
  // A second, still empty PrKDF.
  card.files[PathKey(AppFile(0x44, 0x0A))] = Bytes(16, 0x00);
  // Adds a second private key directory and a data object directory to the ODF, so that there is
  // an unused file for keys and one for data objects, but none for secret keys.
  image.extraOdf = Cat({OdfEntry(0, AppFile(0x44, 0x0A)), OdfEntry(7, AppFile(0x44, 0x0B))});
  Load(image);
  card.files[PathKey(AppFile(0x44, 0x0B))] = Bytes(8, 0x00);
  ASSERT_EQ(Start(), CKR_OK);
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  ASSERT_EQ(profile->NextPrivateKey(&cursor, &entry, nullptr), CKR_OK);
  // Remembers which ODF entry the key of PIN B came from. The key is enumerated first so that the
  // table has its entry when PrivateKeyAt is asked.
  const u32 first = profile->PrivateKeyAt(0).directory;
  u32 index = 0;
  // PIN B's objects go where its key is; PIN A's into the unused file.
  ASSERT_EQ(profile->FindDirectoryFile(kPkcs15PrivateKeys, 0, 0x02, &index), CKR_OK);
  EXPECT_EQ(index, first);
  // The index is input as well as result. Going back to 0 starts a new search, whereas the later
  // call keeps the found index and so looks only behind it.
  index = 0;
  ASSERT_EQ(profile->FindDirectoryFile(kPkcs15PrivateKeys, 0, 0x01, &index), CKR_OK);
  EXPECT_NE(index, first);
  EXPECT_EQ(profile->GetOdf().entries[index].kind, kPkcs15PrivateKeys);
  // Nothing after the last one: no room.
  EXPECT_EQ(profile->FindDirectoryFile(kPkcs15PrivateKeys, 0, 0x01, &index), CKR_DEVICE_MEMORY);
  EXPECT_TRUE(profile->HasDirectoryFile(kPkcs15DataObjects, 0, 0x01));
  EXPECT_FALSE(profile->HasDirectoryFile(kPkcs15SecretKeys, 0, 0x01));
  EXPECT_GT(TraceLines::Count("PKCS15 - No empty DF available"), 0u);
}

TEST_F(PinsTest, TriesFromTheCardShowInTheFlags) {
  Image image;
  image.aodf = StandardAodf();
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  const struct {
    u32 tries;
    u32 flag;
  } cases[] = {{0, kPinFlagNoTryLeft}, {1, kPinFlagOneTryLeft}, {2, kPinFlagTwoTriesLeft}, {3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tries);
    PinRef pin{};
    pin.kind = 0x01;
    // Fills in the card's reference for this PIN, so that the try counter is set for the same PIN
    // that GetPinInfo asks about.
    profile->GetPinReference(&pin);
    card.SetPinTries(&pin, c.tries);
    // The PIN state of the round before may be cached here, and GetPinInfo would then report the
    // old number of tries.
    cache.service.clear();
    PinInfo info{};
    ASSERT_EQ(profile->GetPinInfo(0x01, &info), CKR_OK);
    EXPECT_EQ(info.flags & (kPinFlagNoTryLeft | kPinFlagOneTryLeft | kPinFlagTwoTriesLeft), c.flag);
  }
}

TEST_F(PinsTest, UnblockingReferences) {
  struct Case {
    const char* name;
    std::string setting;
    Bytes unblockedBy;
    int pinReference;
    u8 flags;
    u8 expected;
  };
  // The order of precedence is the configured reference, then an unblocking id of exactly one
  // byte, then the reference of the PIN itself. Two bytes such as 0x11, 0x22 cannot serve as a
  // reference, so 0x05 is used. PIN flag 0x40 marks a local PIN and sets the top bit: 0x12 becomes
  // 0x92.
  const Case cases[] = {
      {"configured wins", "0x81", {0x11}, 0x01, 0x00, 0x81},
      {"one-byte common id", "", {0x11}, 0x01, 0x00, 0x11},
      {"the pin's reference", "", {0x11, 0x22}, 0x05, 0x00, 0x05},
      {"local adds 0x80", "", {0x12}, 0x01, 0x40, 0x92},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the reference configured by the first case would win in the later ones as well.
    card.settings.clear();
    if (!c.setting.empty()) card.Set("SmartCard PKCS15", "DefaultRefPUK", c.setting);
    Pin pin = UserPin("PIN", 0x01);
    pin.unblockedBy = c.unblockedBy;
    pin.reference = c.pinReference;
    pin.flags = c.flags;
    Pin puk = Puk("PUK", 0x99);  // names no PIN: the reference comes from the PIN
    // No case expects 0x44, so a result taken from the PUK object by mistake would show. The PUK
    // also stands before the PIN, out of reach of the fallback to the next one.
    puk.reference = 0x44;
    Image image;
    image.aodf = Cat({PinObject(puk), PinObject(pin)});
    Load(image);
    ASSERT_EQ(Start(), CKR_OK);
    PinRef ref{};
    ref.kind = 0x41;
    ASSERT_EQ(profile->GetPinReference(&ref), CKR_OK);
    EXPECT_EQ(ref.reference, c.expected);
  }
}

TEST_F(PinsTest, TokenLabelWithThePinName) {
  Image image;
  Pin pin = UserPin("User", 0x01);
  image.aodf = PinObject(pin);
  image.tokenInfo.label = "Token 123  ";
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  char field[32];
  ASSERT_EQ(profile->GetPinLabel(0x01, field, sizeof field, true), CKR_OK);
  // The field is padded with blanks and has no terminating null, so it is compared over its full
  // 32 bytes. The trailing blanks of the token label are dropped first: 9 characters and the 7 of
  // the PIN name leave 16 blanks.
  EXPECT_EQ(std::string(field, sizeof field), "Token 123 (User)" + std::string(16, ' '));
  ASSERT_EQ(profile->GetPinLabel(0x01, field, sizeof field, false), CKR_OK);
  EXPECT_EQ(std::string(field, sizeof field), "Token 123" + std::string(23, ' '));

  // A long label leaves room for the longest PIN name.
  image.tokenInfo.label = std::string(40, 'L');
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  ASSERT_EQ(profile->GetPinLabel(0x01, field, sizeof field, true), CKR_OK);
  // The PIN name needs 7 of the 32 bytes, so 25 remain for the label. The label is cut and the
  // name stays whole.
  EXPECT_EQ(std::string(field, sizeof field), std::string(25, 'L') + " (User)");
}

TEST_F(PinsTest, VerifyingTheFirstPinChecksTheUpdateMarks) {
  Image image;
  image.aodf = StandardAodf();
  Load(image);
  ASSERT_EQ(Start(), CKR_OK);
  // Counted before the PIN is verified, so that only lines traced by VerifyPin itself can change
  // the result.
  const size_t before = TraceLines::Count("PKCS15 - Failed to create card update object");
  PinRef pin = MakePin(0x01, "1234");
  ASSERT_EQ(profile->VerifyPin(&pin, true), CKR_OK);
  EXPECT_EQ(card.Count("VerifyPin"), 1u);
  // No DODF on this card: no update object can be made, and the cache is
  // told to check its own counter.
  EXPECT_EQ(TraceLines::Count("PKCS15 - Failed to create card update object"), before);
  EXPECT_NE(std::find(cache.log.begin(), cache.log.end(), "Invalidate"), cache.log.end());
  PinRefWipe(&pin);
}

}  // namespace
}  // namespace p15
