// The profile base's life and card session: initialisation, description,
// application selection and path qualification, secure messaging and the
// per-card settings.
#include "pkcs11/Object.h"
#include "profiles/ProfileTestSupport.h"

namespace {

// The profile is given the addresses of the card and the cache, and the card that of the reader,
// so `profile_` stays the last member: it is built after them and destroyed before them.
class ProfileTest : public ProfileTraceTest {
 protected:
  ProfileTest() : card_(&reader_), profile_(&card_, &cache_) {}
  FakeReader reader_;
  FakeCard card_;
  FakeCache cache_;
  TestProfile profile_;
};

TEST_F(ProfileTest, InitializeGivesTheCardItsIdentityAndPath) {
  // The path is set before Initialize, which hands it on to the card. The empty second argument
  // leaves out the AID.
  profile_.SetApplication(Hex("3F005015"), {});
  ASSERT_EQ(profile_.Initialize(), CKR_OK);
  EXPECT_TRUE(profile_.IsInitialized());
  ASSERT_EQ(card_.identities.size(), 1u);
  // The serial number serves as the identity, and the card and the profile both receive it.
  EXPECT_EQ(card_.identities[0], testbytes::Text("0123456789"));
  EXPECT_TRUE(profile_.GetIdentity().IsEqualBytes("0123456789", 10));
  EXPECT_TRUE(card_.GetApplicationPath().IsEqualBytes(Hex("3F005015").data(), 4));

  // Handles of the store start at the profiles' first handle.
  CObject* object = new CObject();
  u32 handle = 0;
  ASSERT_EQ(profile_.GetObjectStore()->AddObject(object, &handle), CKR_OK);
  EXPECT_EQ(handle, kProfileFirstHandle);
}

// An identity set beforehand survives when the card's serial number yields none, and Initialize
// still succeeds.
TEST_F(ProfileTest, InitializeKeepsAFamilysIdentity) {
  profile_.SetIdentity("FAMILY");
  card_.serial = std::string(40, '7');  // too long: no identifier for the card
  ASSERT_EQ(profile_.Initialize(), CKR_OK);
  EXPECT_TRUE(profile_.GetIdentity().IsEqualBytes("FAMILY", 6));
}

TEST_F(ProfileTest, DescriptionFields) {
  char field[32];
  ASSERT_EQ(profile_.GetManufacturer(field, sizeof field), CKR_OK);
  // The fields have a fixed width and are compared by length, not as terminated text.
  EXPECT_EQ(std::string(field, 9), "<Unknown>");
  ASSERT_EQ(profile_.GetSerialNumberText(field, 16), CKR_OK);
  // Ten digits are filled up with six blanks to the width of 16.
  EXPECT_EQ(std::string(field, 16), "0123456789      ");
  char serial[40];
  // The length is the room on entry and the number of characters on return, without padding.
  u32 length = sizeof serial;
  ASSERT_EQ(profile_.GetSerialNumber(serial, &length), CKR_OK);
  EXPECT_EQ(std::string(serial, length), "0123456789");
  // Starting from 9 makes it visible that the version was written and not just left at zero.
  u8 major = 9, minor = 9;
  profile_.GetVersion(&major, &minor);
  EXPECT_EQ(major, 0);
  EXPECT_EQ(profile_.GetProfileId(), 0);
  EXPECT_EQ(profile_.GetPinCount(), 1u);

  CK_TOKEN_INFO info{};
  profile_.FillTokenMemoryInfo(&info);
  EXPECT_EQ(info.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(info.ulFreePrivateMemory, CK_UNAVAILABLE_INFORMATION);
  // The base itself offers neither changing values nor key generation; it refuses both with fixed
  // codes, even when all arguments are null.
  EXPECT_EQ(profile_.UpdateValue(nullptr, 0, nullptr, nullptr), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(profile_.GenerateKeyPair(nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr),
            CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(ProfileTest, MechanismsAreTheCards) {
  u32 count = 0;
  // A null list asks for the number of mechanisms only, as is usual in PKCS#11.
  ASSERT_EQ(profile_.GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  MechanismInfo info{};
  ASSERT_EQ(profile_.CheckMechanism(1, &info), CKR_OK);
  EXPECT_EQ(info.maxKeySize, 2048u);
  EXPECT_EQ(profile_.CheckMechanism(0x1234, &info), CKR_MECHANISM_INVALID);
}

// The table follows four rules in this order: after a PIN verified on the reader's pad nothing is
// selected; 3F00 alone never needs a selection; a longer path from 3F00 needs one only while a
// selection is pending; a short or empty path always does.
TEST_F(ProfileTest, ApplicationSelectIsNeededForShortPathsOnly) {
  struct {
    const char* path;
    bool pending;
    bool padVerified;
    bool needed;
  } const cases[] = {
      {"3F00", false, false, false}, {"3F00", true, false, false},      {"2F01", false, false, true},
      {"", false, false, true},      {"3F002F01", false, false, false}, {"3F002F01", true, false, true},
      {"2F01", false, true, false},  {"3F002F01", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.pending ? " pending" : "") + (c.padVerified ? " pad" : ""));
    // A new profile for each row keeps the pending and verified states from leaking into the next
    // one.
    TestProfile profile(&card_, nullptr);
    profile.SetSelectPending(c.pending);
    if (c.padVerified) {
      // The verified state is reached the real way, through VerifyPin with an empty PIN on a
      // reader that has a pad. The reader is shared by all rows, so the pad is switched off again
      // afterwards.
      reader_.SetPinPad(true);
      PinInfo info{};
      info.maxLength = 8;
      info.minLength = 8;
      info.storedLength = 8;
      info.flags = kPinFlagInitialized;
      profile.pinInfo = &info;
      PinRef pin = MakePin(kPinKindUser, "");
      ASSERT_EQ(profile.VerifyPin(&pin, false), CKR_OK);
      ASSERT_TRUE(profile.PinPadVerified());
      // `info` ends with this block, so the profile must not keep its address.
      profile.pinInfo = nullptr;
      reader_.SetPinPad(false);
    }
    CardPath path = MakePath(Hex(c.path));
    EXPECT_EQ(profile.NeedsApplicationSelect(&path), c.needed);
  }
}

TEST_F(ProfileTest, QualifyPathPutsTheApplicationInFront) {
  // Application and file id together stay below 32 bytes.
  const std::string kLongest = "3F00" + std::string(54, '1');
  // The longest application has 58 digits, 29 bytes, and makes 31 with the two-byte file id. The
  // one too long has 30 bytes and would make 32, so the path stays as it was.
  const std::string kLongestQualified = kLongest + "5032";
  const std::string kTooLong = "3F00" + std::string(56, '1');
  // Only a path of exactly two bytes other than 3F00 is extended. One byte, a path that already
  // starts at 3F00, or an empty application leaves it unchanged, and the result is false.
  struct {
    const char* application;
    const char* path;
    bool changed;
    const char* result;
  } const cases[] = {
      {"3F005015", "5032", true, "3F0050155032"},
      {"3F005015", "3F00", false, "3F00"},
      {"3F005015", "3F005032", false, "3F005032"},
      {"3F005015", "50", false, "50"},
      {"", "5032", false, "5032"},
      {kLongest.c_str(), "5032", true, kLongestQualified.c_str()},
      {kTooLong.c_str(), "5032", false, "5032"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.application) + " + " + c.path);
    TestProfile profile(&card_, nullptr);
    profile.SetApplication(Hex(c.application), {});
    CardPath path = MakePath(Hex(c.path));
    EXPECT_EQ(profile.QualifyPath(&path), c.changed);
    EXPECT_EQ(Bytes(path.value, path.value + path.length), Hex(c.result));
  }
  EXPECT_FALSE(profile_.QualifyPath(nullptr));
}

// With both a path and an AID set, the path is used for selecting; the AID is still made known to
// the card. The AID selects only when there is no path.
TEST_F(ProfileTest, SelectApplicationByPathOrAid) {
  card_.files[PathKey(Hex("3F005015"))] = {};
  profile_.SetApplication(Hex("3F005015"), Hex("A000000063"));
  // Set so that the check below can show that a successful selection clears it.
  profile_.SetSelectPending(true);
  ASSERT_EQ(profile_.SelectApplication(nullptr), CKR_OK);
  EXPECT_EQ(card_.Names(), (std::vector<std::string>{"SelectPath"}));
  EXPECT_EQ(card_.Last("SelectPath")->path, Hex("3F005015"));
  EXPECT_TRUE(card_.GetApplicationId().IsEqualBytes(Hex("A000000063").data(), 5));
  EXPECT_FALSE(profile_.SelectPending());

  // A bare file id is qualified instead: no separate selection.
  card_.calls.clear();
  CardPath file = MakePath(Hex("5032"));
  ASSERT_EQ(profile_.SelectApplication(&file), CKR_OK);
  EXPECT_TRUE(card_.calls.empty());
  EXPECT_EQ(Bytes(file.value, file.value + file.length), Hex("3F0050155032"));

  TestProfile byAid(&card_, nullptr);
  byAid.SetApplication({}, Hex("A000000063"));
  card_.calls.clear();
  ASSERT_EQ(byAid.SelectApplication(nullptr), CKR_OK);
  EXPECT_EQ(card_.Names(), (std::vector<std::string>{"SelectApplication"}));
  EXPECT_EQ(card_.Last("SelectApplication")->path, Hex("A000000063"));

  TestProfile missing(&card_, nullptr);
  // This path is not among the card's files, so its selection fails.
  missing.SetApplication(Hex("3F00AAAA"), {});
  EXPECT_EQ(missing.SelectApplication(nullptr), CKR_FUNCTION_FAILED);
}

// Selecting an application could disturb a challenge or a secure session in progress, so
// SelectApplication returns without calling the card in both states.
TEST_F(ProfileTest, NoSelectionDuringASessionOrAChallenge) {
  profile_.SetApplication({}, Hex("A000000063"));
  card_.SetChallenge(true);
  EXPECT_EQ(profile_.SelectApplication(nullptr), CKR_OK);
  EXPECT_TRUE(card_.calls.empty());
  card_.SetChallenge(false);

  card_.secureMessagingWorks = true;
  ASSERT_EQ(profile_.BeginCardSession(), CKR_OK);
  EXPECT_TRUE(profile_.SessionOpen());
  // Opening the session selects the application once; the call after it adds nothing. After the
  // session has ended, the next call selects again and the count reaches two.
  EXPECT_EQ(card_.Count("SelectApplication"), 1u);
  profile_.SelectApplication(nullptr);
  EXPECT_EQ(card_.Count("SelectApplication"), 1u);
  profile_.EndCardSession();
  EXPECT_FALSE(profile_.SessionOpen());
  EXPECT_EQ(card_.secureMessagingClosed, 1);
  profile_.SelectApplication(nullptr);
  EXPECT_EQ(card_.Count("SelectApplication"), 2u);

  // If secure messaging cannot be opened, the profile must not count as being in a session, or
  // later selections would be suppressed.
  card_.secureMessagingWorks = false;
  profile_.BeginCardSession();
  EXPECT_FALSE(profile_.SessionOpen());
}

// With an AID alone, applying the context leaves the selection pending. A profile with a path
// passes the path to the card instead and ends with nothing pending.
TEST_F(ProfileTest, CardContextSetsPendingSelection) {
  profile_.SetApplication({}, Hex("A000000063"));
  ASSERT_EQ(profile_.ApplyCardContext(true), CKR_OK);
  EXPECT_TRUE(profile_.SelectPending());
  EXPECT_TRUE(card_.GetApplicationId().IsEqualBytes(Hex("A000000063").data(), 5));

  TestProfile withPath(&card_, nullptr);
  withPath.SetApplication(Hex("3F005015"), Hex("A000000063"));
  withPath.SetSelectPending(true);
  // Passing false takes the application path away from the card and clears a pending selection;
  // passing true puts the path back.
  ASSERT_EQ(withPath.ApplyCardContext(false), CKR_OK);
  EXPECT_FALSE(withPath.SelectPending());
  EXPECT_EQ(card_.GetApplicationPath().GetLength(), 0u);
  ASSERT_EQ(withPath.ApplyCardContext(true), CKR_OK);
  EXPECT_TRUE(card_.GetApplicationPath().IsEqualBytes(Hex("3F005015").data(), 4));
}

TEST_F(ProfileTest, SecureMessagingIsForcedOnceBySetting) {
  // Without the setting, or with 0, nothing is opened. With 1 secure messaging is opened only on
  // request, with 2 also without one.
  struct {
    const char* value;
    bool onRequest;
    int opened;
  } const cases[] = {{nullptr, true, 0}, {"0", true, 0}, {"1", false, 0}, {"1", true, 1}, {"2", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    // Each row has its own card, so the setting and the counter start afresh.
    FakeCard card(&reader_);
    if (c.value) card.Set("SmartCard", "ForceSecureMessaging", c.value);
    TestProfile profile(&card, nullptr);
    profile.ForceSecureMessaging(c.onRequest);
    // The second call must not open secure messaging again; the expected counts never exceed one.
    profile.ForceSecureMessaging(c.onRequest);
    EXPECT_EQ(card.secureMessagingOpened, c.opened);
  }
}

TEST_F(ProfileTest, SettingsGoThroughTheCard) {
  card_.Set("SmartCard", "Number", "12");
  card_.Set("SmartCard", "Flag", "yes");
  i32 number = 0;
  bool flag = false;
  char text[8];
  EXPECT_TRUE(profile_.GetSettingInt("SmartCard", "Number", 1, &number));
  EXPECT_EQ(number, 12);
  EXPECT_TRUE(profile_.GetSettingBool("SmartCard", "Flag", 1, &flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(profile_.GetSettingText("SmartCard", "Flag", 1, text, sizeof text));
  EXPECT_FALSE(profile_.GetSettingText("SmartCard", "Missing", 1, text, sizeof text));
  // Without a card there is nowhere to read settings from, and Initialize reports a failure.
  TestProfile noCard(nullptr, nullptr);
  EXPECT_FALSE(noCard.GetSettingInt("SmartCard", "Number", 1, &number));
  EXPECT_EQ(noCard.Initialize(), CKR_FUNCTION_FAILED);
}

TEST_F(ProfileTest, StateAndCapabilities) {
  // The argument is a mask: 0x03 sets two flags at once, and clearing 0x02 leaves 0x01 set.
  profile_.SetStateFlag(0x03, true);
  EXPECT_TRUE(profile_.HasStateFlag(0x02));
  profile_.SetStateFlag(0x02, false);
  EXPECT_FALSE(profile_.HasStateFlag(0x02));
  EXPECT_TRUE(profile_.HasStateFlag(0x01));
  EXPECT_FALSE(profile_.HasCapability(0xFF));
  profile_.SetIdentity("X");
  profile_.InvalidateCache();
  EXPECT_EQ(cache_.log.back(), "Invalidate");
  // Even an empty response is passed on to the card, whose answer decides the result.
  ByteString response{0, nullptr};
  EXPECT_EQ(profile_.VerifyChallenge(&response), CKR_OK);
  EXPECT_EQ(card_.Count("ExternalAuthenticate"), 1u);
}

}  // namespace
