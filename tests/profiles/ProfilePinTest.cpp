// PIN handling of the profile base: the bytes a PIN becomes for the card,
// labels, PIN kinds, verification, change and unblocking with the pin-pad
// requests, and the remaining tries kept in the card-data cache.
#include "profiles/ProfileTestSupport.h"

namespace {

struct PrepareCase {
  const char* name;
  u8 minLength, maxLength, storedLength, padChar, appendNul;
  u32 flags;
  u32 mode;
  std::string value;
  CK_RV result;
  const char* bytes;  // hex of the value afterwards (checked on success)
};

constexpr u32 kInit = kPinFlagInitialized;
constexpr u32 kPadDigits = kInit | kPinFlagNeedsPadding | kPinFlagDigitsOnly;

const PrepareCase kPrepareCases[] = {
    {"raw hex passes unchanged", 6, 8, 8, 0xFF, 0, kPadDigits, kPinModeNew, "0x41FF", CKR_OK, "41ff"},
    {"raw hex of one byte", 4, 8, 8, 0xFF, 0, kPadDigits, kPinModeNew, "0x41", CKR_OK, "41"},
    {"odd hex digits are text", 0, 8, 8, 0, 0, kInit | kPinFlagCaseSensitive, kPinModeVerify, "0x123", CKR_OK,
     "30783132 33"},
    {"lower-case hex is text", 0, 8, 8, 0, 0, kInit, kPinModeVerify, "0x3a3b", CKR_OK, "30583341 3342"},
    {"digits padded", 4, 8, 8, 0xFF, 0, kPadDigits, kPinModeVerify, "1234", CKR_OK, "31323334ffffffff"},
    {"padding stripped then added", 4, 8, 8, 0xFF, 0, kPadDigits, kPinModeNew, "1234\xFF\xFF", CKR_OK,
     "31323334ffffffff"},
    {"letter in digits", 4, 8, 8, 0xFF, 0, kPadDigits, kPinModeVerify, "12a4", CKR_PIN_INVALID, ""},
    {"three digits verify", 4, 8, 8, 0xFF, 0, kPadDigits, kPinModeVerify, "123", CKR_OK, "313233ffffffffff"},
    {"three digits new", 4, 8, 8, 0xFF, 0, kPadDigits, kPinModeNew, "123", CKR_PIN_LEN_RANGE, ""},
    {"three digits unblock", 4, 8, 8, 0xFF, 0, kPadDigits, kPinModeUnblock, "123", CKR_PIN_LEN_RANGE, ""},
    {"too long", 4, 8, 8, 0xFF, 0, kPadDigits, kPinModeVerify, "123456789", CKR_PIN_LEN_RANGE, ""},
    {"empty unblock not padded", 4, 8, 8, 0xFF, 0, kPadDigits, kPinModeUnblock, "", CKR_OK, ""},
    {"empty new too short", 4, 8, 8, 0xFF, 0, kPadDigits, kPinModeNew, "", CKR_PIN_LEN_RANGE, ""},
    {"upper-cased", 0, 8, 8, 0, 0, kInit, kPinModeVerify, "ab1c", CKR_OK, "41423143"},
    {"case kept", 0, 8, 8, 0, 0, kInit | kPinFlagCaseSensitive, kPinModeVerify, "ab1c", CKR_OK, "61623163"},
    {"nul appended", 0, 8, 8, 0, 1, kInit | kPinFlagCaseSensitive, kPinModeVerify, "abc", CKR_OK, "61626300"},
    {"nul not appended at stored length", 0, 8, 3, 0, 1, kInit | kPinFlagCaseSensitive, kPinModeVerify, "abc",
     CKR_OK, "616263"},
    {"bcd odd length", 4, 8, 8, 0xFF, 0, kInit | kPinFlagBcd, kPinModeVerify, "12345", CKR_OK, "12345f"},
    {"bcd even length", 4, 8, 8, 0xFF, 0, kInit | kPinFlagBcd, kPinModeVerify, "1234", CKR_OK, "1234"},
    {"format 2 odd length", 4, 8, 8, 0xFF, 0, kInit | kPinFlagBcd | kPinFlagIso9564Format2, kPinModeVerify,
     "12345", CKR_OK, "2512345f"},
    {"format 2 block", 4, 12, 8, 0xFF, 0, kInit | kPinFlagBcd | kPinFlagIso9564Format2 | kPinFlagNeedsPadding,
     kPinModeVerify, "1234", CKR_OK, "241234ffffffffff"},
    {"half-nibble bcd", 4, 8, 8, 0xFF, 0, kInit | kPinFlagHalfNibbleBcd, kPinModeVerify, "1234", CKR_OK,
     "f1f2f3f4"},
    {"sha-1 whole", 0, 64, 20, 0, 0, kInit | kPinFlagCaseSensitive | kPinFlagSha1, kPinModeVerify, "1234",
     CKR_OK, "7110eda4d09e062aa5e4a390b0a572ac0d2c0220"},
    {"sha-1 cut to stored length", 0, 64, 8, 0, 0, kInit | kPinFlagCaseSensitive | kPinFlagSha1,
     kPinModeVerify, "1234", CKR_OK, "7110eda4d09e062a"},
    {"des form shortens", 0, 64, 8, 0, 0, kInit | kPinFlagCaseSensitive | kPinFlagDesShortened,
     kPinModeVerify, "12345678901234567890", CKR_OK, "15a8482629 01cfee"},
    {"des form to six bytes", 0, 64, 6, 0, 0, kInit | kPinFlagCaseSensitive | kPinFlagDesShortened,
     kPinModeVerify, "12345678901234567890", CKR_OK, "482629 01cfee"},
    {"des form leaves short values", 0, 64, 8, 0, 0, kInit | kPinFlagCaseSensitive | kPinFlagDesShortened,
     kPinModeVerify, "1234", CKR_OK, "31323334"},
    {"stored length above the buffer", 0, 64, 65, 0, 0, kInit, kPinModeVerify, "1234", CKR_GENERAL_ERROR, ""},
};

class ProfilePinTest : public ProfileTraceTest {
 protected:
  ProfilePinTest() : card_(&reader_), profile_(&card_, &cache_) {
    // Known key, so the shortened form can be checked against DES-CBC.
    card_.Set("SmartCard", "PinShortenKey", "0123456789ABCDEF");
  }
  PinInfo Info(u8 min, u8 max, u8 stored, u8 pad, u32 flags) {
    PinInfo info{};
    info.minLength = min;
    info.maxLength = max;
    info.storedLength = stored;
    info.padChar = pad;
    info.flags = flags;
    return info;
  }
  FakeReader reader_;
  FakeCard card_;
  FakeCache cache_;
  TestProfile profile_;
};

TEST_F(ProfilePinTest, PreparePinFormsTheBytesForTheCard) {
  for (const PrepareCase& c : kPrepareCases) {
    SCOPED_TRACE(c.name);
    PinInfo info = Info(c.minLength, c.maxLength, c.storedLength, c.padChar, c.flags);
    info.appendNul = c.appendNul;
    profile_.pinInfo = &info;
    PinRef pin = MakePin(kPinKindUser, c.value);
    EXPECT_EQ(profile_.PreparePin(c.mode, &pin), c.result);
    EXPECT_EQ(pin.prepared, 1);
    if (c.result == CKR_OK) {
      EXPECT_EQ(testbytes::ToHex(PinBytes(pin)), testbytes::ToHex(Hex(c.bytes)));
      EXPECT_EQ(pin.reference, 1);
    }
  }
}

TEST_F(ProfilePinTest, PrepareRunsOnceAndFillsTheRecord) {
  static const u8 kDir[] = {0x3F, 0x00, 0x50, 0x15};
  PinInfo info = Info(4, 8, 8, 0xFF, kPadDigits | kPinFlagLocal);
  info.path = ByteString{sizeof kDir, const_cast<u8*>(kDir)};
  info.familyData[0] = 0x42;
  profile_.pinInfo = &info;
  PinRef pin = MakePin(2, "1234");
  ASSERT_EQ(profile_.PreparePin(kPinModeVerify, &pin), CKR_OK);
  EXPECT_EQ(pin.local, 1);
  EXPECT_EQ(pin.reference, 2);
  EXPECT_EQ(PathKey(pin.path.value, pin.path.length), PathKey(Hex("3F005015")));
  EXPECT_EQ(pin.familyData[0], 0x42);
  const Bytes once = PinBytes(pin);
  ASSERT_EQ(profile_.PreparePin(kPinModeVerify, &pin), CKR_OK);
  EXPECT_EQ(PinBytes(pin), once);

  // No record and no kind: nothing to do.
  EXPECT_EQ(profile_.PreparePin(kPinModeVerify, nullptr), CKR_OK);
  PinRef none = MakePin(0, "abc");
  EXPECT_EQ(profile_.PreparePin(kPinModeNew, &none), CKR_OK);
  EXPECT_EQ(none.prepared, 0);
}

TEST_F(ProfilePinTest, PrepareWarnsForTheBaseAndMarksEmptyValues) {
  PinRef pin = MakePin(kPinKindUser, "");
  pin.verified = 1;
  ASSERT_EQ(profile_.PreparePin(kPinModeVerify, &pin), CKR_OK);
  EXPECT_EQ(pin.empty, 1);
  EXPECT_EQ(TraceLines::Count("Profile - WARNING: Pin NOT initialized"), 1u) << TraceLines::Dump();
}

TEST_F(ProfilePinTest, ChallengeAnswerPassesRawWhenUnblocking) {
  PinInfo info = Info(4, 8, 8, 0xFF, kPadDigits);
  profile_.pinInfo = &info;
  card_.SetChallenge(true);
  PinRef answer = MakePin(0x41, "ab");
  EXPECT_EQ(profile_.PreparePin(kPinModeUnblock, &answer), CKR_OK);
  EXPECT_EQ(PinBytes(answer), Bytes({'a', 'b'}));
  PinRef typed = MakePin(0x01, "ab");
  EXPECT_EQ(profile_.PreparePin(kPinModeUnblock, &typed), CKR_PIN_LEN_RANGE);
}

TEST_F(ProfilePinTest, LengthRuleYieldsToKeepLoggedInLockedForVerifiedValues) {
  PinInfo info = Info(4, 8, 8, 0xFF, kPadDigits);
  profile_.pinInfo = &info;
  card_.Set("SmartCardReader", "KeepLoggedInLocked", "yes");
  PinRef verified = MakePin(kPinKindUser, "123");
  verified.verified = 1;
  EXPECT_EQ(profile_.PreparePin(kPinModeNew, &verified), CKR_OK);
  PinRef fresh = MakePin(kPinKindUser, "123");
  EXPECT_EQ(profile_.PreparePin(kPinModeNew, &fresh), CKR_PIN_LEN_RANGE);
}

TEST_F(ProfilePinTest, EmptyValueForThePinPadSkipsTheLengthRule) {
  PinInfo info = Info(4, 8, 8, 0xFF, kPadDigits);
  profile_.pinInfo = &info;
  PinRef noPad = MakePin(kPinKindUser, "");
  EXPECT_EQ(profile_.PreparePin(kPinModeNew, &noPad), CKR_PIN_LEN_RANGE);
  reader_.SetPinPad(true);
  PinRef pad = MakePin(kPinKindUser, "");
  EXPECT_EQ(profile_.PreparePin(kPinModeNew, &pad), CKR_OK);
  EXPECT_EQ(pad.empty, 1);
}

TEST_F(ProfilePinTest, AnEmptyValueWithoutPinPadCostsTheCardNoTry) {
  PinInfo info = Info(0, 8, 8, 0xFF, kInit | kPinFlagNeedsPadding | kPinFlagBcd | kPinFlagIso9564Format2);
  profile_.pinInfo = &info;
  // Not typed and no pin pad to type it: refused before the card sees it.
  PinRef none = MakePin(kPinKindUser, "");
  EXPECT_EQ(profile_.VerifyPin(&none, false), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(card_.Count("VerifyPin"), 0u);
  // A login verified otherwise (a challenge answer) keeps no value: nothing
  // is padded or packed into one.
  PinRef verified = MakePin(kPinKindUser, "");
  verified.verified = 1;
  EXPECT_EQ(profile_.PreparePin(kPinModeVerify, &verified), CKR_OK);
  EXPECT_EQ(verified.length, 0u);
}

TEST_F(ProfilePinTest, ShortenKeyComesFromTheSettingOrTheBuiltInDefault) {
  u8 key[8];
  ProfileGetPinShortenKey(&card_, key);
  EXPECT_EQ(Bytes(key, key + 8), Hex("0123456789ABCDEF"));

  u8 builtIn[8];
  ProfileGetPinShortenKey(nullptr, builtIn);
  for (const char* bad : {"0123456789ABCDE", "0123456789ABCDEFAB", "0123456789ABCDEG"}) {
    SCOPED_TRACE(bad);
    card_.Set("SmartCard", "PinShortenKey", bad);
    ProfileGetPinShortenKey(&card_, key);
    EXPECT_EQ(Bytes(key, key + 8), Bytes(builtIn, builtIn + 8));
  }
  card_.settings.clear();
  ProfileGetPinShortenKey(&card_, key);
  EXPECT_EQ(Bytes(key, key + 8), Bytes(builtIn, builtIn + 8));
  EXPECT_NE(Bytes(builtIn, builtIn + 8), Bytes(8, 0));

  // The long-PIN form follows the key in use.
  PinInfo info = Info(0, 64, 8, 0, kInit | kPinFlagCaseSensitive | kPinFlagDesShortened);
  profile_.pinInfo = &info;
  PinRef withDefault = MakePin(kPinKindUser, "12345678901234567890");
  ASSERT_EQ(profile_.PreparePin(kPinModeVerify, &withDefault), CKR_OK);
  EXPECT_NE(testbytes::ToHex(PinBytes(withDefault)), "15a848262901cfee");
  EXPECT_EQ(withDefault.length, 8u);
}

TEST_F(ProfilePinTest, LabelsWithAndWithoutSuffix) {
  char label[64];
  EXPECT_EQ(profile_.GetPinLabel(2, label, 16, true), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(TraceLines::Count("Profile - Buffer too small"), 1u);
  ASSERT_EQ(profile_.GetPinLabel(2, label, 32, true), CKR_OK);
  EXPECT_EQ(std::string(label, 32), "SmartCard (PIN2)" + std::string(16, ' '));
  ASSERT_EQ(profile_.GetPinLabel(8, label, 32, true), CKR_OK);
  EXPECT_EQ(std::string(label, 16), "SmartCard (PIN4)");
  ASSERT_EQ(profile_.GetPinLabel(0x80, label, 32, true), CKR_OK);
  EXPECT_EQ(std::string(label, 32), "SmartCard" + std::string(23, ' '));

  char trimmed[40];
  std::memset(trimmed, 'x', sizeof trimmed);
  ASSERT_EQ(profile_.GetPinLabelTrimmed(4, trimmed, sizeof trimmed, true), CKR_OK);
  EXPECT_STREQ(trimmed, "SmartCard (PIN3)");
  ASSERT_EQ(profile_.GetPinLabelTrimmed(1, trimmed, 5, false), CKR_OK);
  EXPECT_EQ(std::string(trimmed, 5), "Smart");
}

TEST_F(ProfilePinTest, PinKindsFollowThePinCount) {
  struct {
    u32 count;
    u8 kind;
    bool has;
  } const cases[] = {
      {0, 1, false}, {0, 0x80, false}, {1, 1, true},  {1, 0x80, true}, {1, 2, false},    {2, 2, true},
      {2, 4, false}, {3, 4, true},     {3, 8, false}, {4, 8, true},    {4, 0x40, false}, {4, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " pins, kind " + std::to_string(c.kind));
    profile_.pinCount = c.count;
    EXPECT_EQ(profile_.HasPinKind(c.kind), c.has);
  }
}

TEST_F(ProfilePinTest, BaseAttributesAndReferences) {
  struct {
    u8 kind;
    u32 flags;
    u8 reference;
  } const cases[] = {{1, 0x01, 1},    {2, 0x01, 2},    {4, 0x01, 0},
                     {0x80, 0x81, 0}, {0x41, 0x41, 1}, {0x42, 0x41, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    PinInfo info{};
    ASSERT_EQ(profile_.CProfile::GetPinInfo(c.kind, &info), CKR_OK);
    EXPECT_EQ(info.flags, c.flags);
    EXPECT_EQ(info.maxLength, 64);
    EXPECT_EQ(info.storedLength, 64);
    PinRef pin{};
    pin.kind = c.kind;
    ASSERT_EQ(profile_.GetPinReference(&pin), CKR_OK);
    EXPECT_EQ(pin.reference, c.reference);
  }
}

TEST_F(ProfilePinTest, PinPadIsDecidedOncePerKind) {
  PinInfo info = Info(4, 8, 8, 0xFF, kInit | kPinFlagDigitsOnly);  // variable length, unpadded
  std::strcpy(info.label, "User PIN");
  profile_.pinInfo = &info;
  EXPECT_FALSE(profile_.CheckPinPad(1));  // no pad on the reader
  reader_.SetPinPad(true);
  EXPECT_FALSE(profile_.CheckPinPad(1));
  EXPECT_EQ(TraceLines::Count("Profile - Pin pad not supported for pin 'User PIN'"), 1u);
  info.flags |= kPinFlagNeedsPadding;
  EXPECT_FALSE(profile_.CheckPinPad(1));  // kept
  EXPECT_TRUE(profile_.CheckPinPad(2));
  EXPECT_FALSE(profile_.CheckPinPad(4));
  EXPECT_FALSE(profile_.CheckPinPad(0x81));
  EXPECT_EQ(TraceLines::Count("Pin pad not supported"), 1u);
}

TEST_F(ProfilePinTest, VerifyWritesThePinPadRequestAndClearsIt) {
  PinInfo info = Info(4, 8, 8, 0xFF, kPadDigits);
  profile_.pinInfo = &info;
  reader_.SetPinPad(true);
  PinRef pin = MakePin(kPinKindUser, "");
  ASSERT_EQ(profile_.VerifyPin(&pin, false), CKR_OK);
  const FakeCardCall* verify = card_.Last("VerifyPin");
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(verify->pinPadCommand, kPinPadVerify);
  EXPECT_EQ(verify->pinLimits, 0x0408);
  EXPECT_EQ(reader_.GetPinPadCommand(), 0);
  EXPECT_EQ(pin.verified, 1);
  EXPECT_EQ(pin.info, nullptr);
  EXPECT_TRUE(profile_.PinPadVerified());

  // BCD packing: the reader is told, and the profile keeps selecting.
  TestProfile bcd(&card_, nullptr);
  PinInfo packed = Info(4, 8, 8, 0xFF, kPadDigits | kPinFlagBcd);
  bcd.pinInfo = &packed;
  PinRef pin2 = MakePin(kPinKindUser, "");
  ASSERT_EQ(bcd.VerifyPin(&pin2, false), CKR_OK);
  EXPECT_EQ(card_.Last("VerifyPin")->pinPadCommand, kPinPadVerify | kPinPadBcd);
  EXPECT_FALSE(bcd.PinPadVerified());
}

TEST_F(ProfilePinTest, VerifySelectsAndReportsFailures) {
  static const u8 kDir[] = {0x3F, 0x00, 0x50, 0x15};
  PinInfo info = Info(4, 8, 8, 0xFF, kPadDigits);
  info.path = ByteString{sizeof kDir, const_cast<u8*>(kDir)};
  profile_.pinInfo = &info;
  profile_.SetApplication({}, Hex("A000000063"));
  card_.Script("VerifyPin", {CKR_PIN_INCORRECT});
  PinRef pin = MakePin(kPinKindUser, "1234");
  EXPECT_EQ(profile_.VerifyPin(&pin, true), CKR_PIN_INCORRECT);
  EXPECT_EQ(pin.verified, 0);
  EXPECT_EQ(card_.Names(), (std::vector<std::string>{"SelectApplication", "SelectPath", "VerifyPin"}));
  EXPECT_EQ(card_.Last("SelectPath")->path, Hex("3F005015"));
  EXPECT_EQ(card_.Last("VerifyPin")->pinValue, Hex("31323334ffffffff"));
  EXPECT_EQ(card_.Last("VerifyPin")->pinPadCommand, 0);
  EXPECT_EQ(TraceLines::Count("Profile - Failed to verify pin"), 1u);
  // The card's bookkeeping took the tries from 63C2.
  EXPECT_EQ(card_.GetPinTries(&pin, false), 2u);

  PinInfo tooShort = Info(4, 8, 8, 0xFF, kPadDigits);
  profile_.pinInfo = &tooShort;
  PinRef bad = MakePin(kPinKindUser, "12a4");
  EXPECT_EQ(profile_.VerifyPin(&bad, false), CKR_PIN_INVALID);
  EXPECT_EQ(card_.Count("VerifyPin"), 1u);
  EXPECT_EQ(TraceLines::Count("Profile - Failed to format pin"), 1u);
}

TEST_F(ProfilePinTest, ChangeResetsTriesOnlyForANewValue) {
  PinInfo info = Info(4, 8, 8, 0xFF, kPadDigits);
  profile_.pinInfo = &info;
  PinRef oldPin = MakePin(kPinKindUser, "1234");
  PinRef newPin = MakePin(kPinKindUser, "5678");
  ASSERT_EQ(profile_.ChangePin(&oldPin, &newPin), CKR_OK);
  EXPECT_EQ(newPin.verified, 1);
  EXPECT_EQ(card_.newPins.back(), Hex("35363738ffffffff"));
  EXPECT_EQ(card_.Count("QueryPinTries"), 1u);  // the state refreshed after the change
  EXPECT_EQ(card_.GetPinTries(&newPin, false), kPinTriesUnknown);

  card_.SetPinTries(&oldPin, 3);
  PinRef same = MakePin(kPinKindUser, "1234");
  PinRef again = MakePin(kPinKindUser, "1234");
  ASSERT_EQ(profile_.ChangePin(&same, &again), CKR_OK);
  EXPECT_EQ(card_.GetPinTries(&same, false), 3u);

  info.flags |= kPinFlagChangeDisabled;
  const size_t before = card_.calls.size();
  PinRef a = MakePin(kPinKindUser, "1234");
  PinRef b = MakePin(kPinKindUser, "5678");
  EXPECT_EQ(profile_.ChangePin(&a, &b), CKR_FUNCTION_FAILED);
  EXPECT_EQ(card_.calls.size(), before);
  EXPECT_EQ(TraceLines::Count("Profile - Pin change disabled"), 1u);
}

TEST_F(ProfilePinTest, ChangeAndUnlockOnThePinPad) {
  PinInfo info = Info(4, 8, 8, 0xFF, kPadDigits);
  profile_.pinInfo = &info;
  reader_.SetPinPad(true);
  PinRef oldPin = MakePin(kPinKindUser, "");
  PinRef newPin = MakePin(kPinKindUser, "");
  ASSERT_EQ(profile_.ChangePin(&oldPin, &newPin), CKR_OK);
  EXPECT_EQ(card_.Last("ChangePin")->pinPadCommand, kPinPadChange);

  PinRef puk = MakePin(0x41, "");
  PinRef pin = MakePin(kPinKindUser, "");
  ASSERT_EQ(profile_.UnlockPin(&puk, &pin), CKR_OK);
  EXPECT_EQ(card_.Last("UnblockPin")->pinPadCommand, kPinPadUnlock);
  EXPECT_EQ(card_.Last("UnblockPin")->pinReference, 1);
  EXPECT_EQ(reader_.GetPinPadCommand(), 0);
}

TEST_F(ProfilePinTest, UnlockDisabledSendsNothing) {
  PinInfo info = Info(4, 8, 8, 0xFF, kPadDigits | kPinFlagUnblockDisabled);
  profile_.pinInfo = &info;
  PinRef puk = MakePin(0x41, "87654321");
  PinRef pin = MakePin(kPinKindUser, "1234");
  EXPECT_EQ(profile_.UnlockPin(&puk, &pin), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(card_.calls.empty());
  EXPECT_EQ(TraceLines::Count("Profile - Pin unlock disabled"), 1u);
}

TEST_F(ProfilePinTest, TriesLiveInTheCacheUnderTheProfileKey) {
  profile_.SetIdentity("SERIAL1");
  profile_.SetIndex(1);
  profile_.pinCount = 2;
  card_.queriedTries = 2;
  EXPECT_EQ(profile_.GetPinState(2), 2u);
  const auto key = std::make_pair(std::string("SERIAL1"), CacheTriesKey(1, 2));
  ASSERT_EQ(cache_.service.count(key), 1u);
  u32 stored;
  std::memcpy(&stored, cache_.service[key].data(), sizeof stored);
  EXPECT_EQ(stored, 2u);

  // Read back from the cache, not from the card.
  card_.queriedTries = 0;
  PinRef pin{};
  pin.kind = 2;
  pin.reference = 2;
  EXPECT_EQ(profile_.GetPinTries(&pin), 2u);
  EXPECT_EQ(card_.Count("QueryPinTries"), 1u);

  // Unknown tries are not cached.
  EXPECT_EQ(profile_.GetPinState(1), 0u);
  card_.queriedTries = kPinTriesUnknown;
  cache_.service.clear();
  EXPECT_EQ(profile_.GetPinState(1), kPinTriesUnknown);
  EXPECT_TRUE(cache_.service.empty());
}

// The PIN's directory is the application's own: selected by the command
// just before, it is not selected again; once another command reached the
// card it is.
TEST_F(ProfilePinTest, TheDirectorySelectedJustBeforeIsNotSelectedAgain) {
  const Bytes dir = Hex("3F005015");
  card_.files[PathKey(dir)] = {};
  PinInfo info = Info(4, 8, 8, 0xFF, kPadDigits);
  info.path = ByteString{static_cast<u32>(dir.size()), const_cast<u8*>(dir.data())};
  profile_.pinInfo = &info;
  profile_.SetApplication(dir, {});
  PinRef pin = MakePin(kPinKindUser, "1234");
  EXPECT_EQ(profile_.VerifyPin(&pin, true), CKR_OK);
  EXPECT_EQ(card_.Names(), (std::vector<std::string>{"SelectPath", "VerifyPin"}));

  card_.calls.clear();
  EXPECT_EQ(profile_.SelectApplication(nullptr), CKR_OK);
  profile_.GetPinState(kPinKindUser);
  EXPECT_EQ(card_.Names(), (std::vector<std::string>{"SelectPath", "QueryPinTries"}));
  card_.calls.clear();
  const u8 command[] = {0x00, 0xCA, 0x00, 0x00, 0x00};
  u8 answer[8];
  u32 length = sizeof answer;
  reader_.Transmit(command, sizeof command, answer, &length, 0);
  profile_.GetPinState(kPinKindUser);
  EXPECT_EQ(card_.Names(), (std::vector<std::string>{"SelectPath", "QueryPinTries"}));
}

TEST_F(ProfilePinTest, ClearingTriesFollowsCountAndSetting) {
  profile_.SetIdentity("S");
  profile_.pinCount = 2;
  for (u8 kind : {1, 2, 4}) cache_.service[{"S", CacheTriesKey(0, kind)}] = {3, 0, 0, 0};
  card_.Set("SmartCard", "ClearPinAttemptsCache", "no");
  profile_.ClearStateFlags();
  EXPECT_EQ(cache_.service.size(), 3u);
  card_.settings.clear();
  profile_.SetStateFlag(0x04, true);
  profile_.ClearStateFlags();
  EXPECT_FALSE(profile_.HasStateFlag(0x04));
  EXPECT_EQ(cache_.service.size(), 1u);
  EXPECT_EQ(cache_.service.count({"S", CacheTriesKey(0, 4)}), 1u);

  TestProfile noCache(&card_, nullptr);
  noCache.ClearPinAttemptsCache();  // nothing to clear, no crash
}

TEST_F(ProfilePinTest, StatusFlagsMarkAKeyAsUnblockingCredential) {
  card_.queriedTries = 3;
  EXPECT_EQ(profile_.GetPinStatusFlags(1), 3u);
  EXPECT_EQ(profile_.GetPinStatusFlags(0x80), 0u);
  PinInfo info = Info(0, 8, 8, 0, kInit | kPinFlagUnblockByKey);
  profile_.pinInfo = &info;
  EXPECT_EQ(profile_.GetPinStatusFlags(0x80), 0x80000000u);
}

TEST_F(ProfilePinTest, ChallengeResponseAndProtectedPukSettings) {
  u32 length = 0, mode = 0;
  EXPECT_FALSE(profile_.UseChallengeResponse(1, &length, &mode));
  card_.Set("SmartCard", "UseChallengeResponse", "0:16");
  EXPECT_FALSE(profile_.UseChallengeResponse(1, &length, &mode));
  card_.Set("SmartCard", "UseChallengeResponse", "3");
  ASSERT_TRUE(profile_.UseChallengeResponse(1, &length, &mode));
  EXPECT_EQ(mode, 3u);
  EXPECT_EQ(length, 8u);
  card_.Set("SmartCard", "UseChallengeResponse", "2:24");
  ASSERT_TRUE(profile_.UseChallengeResponse(1, &length, &mode));
  EXPECT_EQ(length, 24u);

  struct {
    const char* value;
    bool on;
    u32 length;
    u32 digest;
  } const cases[] = {{"0", false, 0, 0},
                     {"1", true, 8, 0x250},
                     {"1:12", true, 12, 0x250},
                     {"1:12:sha512", true, 12, 0x270},
                     {"2:16:sha384", true, 16, 0x260},
                     {"x", false, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    card_.Set("SmartCard", "UseProtectedPUK", c.value);
    bool enabled = false;
    u32 digest = 0;
    length = 0;
    EXPECT_EQ(profile_.UseProtectedPUK(1, &length, &enabled, &digest), c.on);
    if (c.on) {
      EXPECT_EQ(length, c.length);
      EXPECT_EQ(digest, c.digest);
      EXPECT_TRUE(enabled);
    }
  }
}

TEST_F(ProfilePinTest, PinExpireReadOnceWhenAsked) {
  card_.Set("SmartCard", "PinExpire", "90");
  EXPECT_EQ(profile_.GetPinExpire(), 0u);  // the base wants no expiry
  profile_.SetPinExpireUnread();
  EXPECT_EQ(profile_.GetPinExpire(), 90u);
  card_.Set("SmartCard", "PinExpire", "30");
  EXPECT_EQ(profile_.GetPinExpire(), 90u);
}

}  // namespace
