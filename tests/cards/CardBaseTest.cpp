// The card base's identity, defaults, PIN-tries cache, update counter and
// remembered key.
#include "cards/CardSettings.h"
#include "cards/CardTestSupport.h"

namespace {

using CardBase = CardTraceTest;

// The length and the verified mark stay zero. Tests that expect the PIN to be sent set a length
// themselves.
PinRef Pin(u8 kind, u8 reference) {
  PinRef pin{};
  pin.kind = kind;
  pin.reference = reference;
  return pin;
}

// The text fields are padded with blanks to the size given and have no terminating zero, so the
// tests build strings with an explicit length. A size of 4 simply cuts the text.
TEST_F(CardBase, NewCardHasItsDefaults) {
  ScriptReader reader;
  TestCard card(&reader);
  char field[12];
  card.GetVendor(field, sizeof field);
  EXPECT_EQ(std::string(field, sizeof field), "<Unknown>   ");
  card.GetModel(field, 4);
  EXPECT_EQ(std::string(field, 4), "<Unk");
  u8 major = 9;
  u8 minor = 9;
  card.GetVersion(&major, &minor);
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(card.GetCardType(), kCardTypeUnknown);
  for (u8 kind : {1, 2, 0x80}) {
    PinRef pin = Pin(kind, 0x81);
    EXPECT_EQ(card.GetPinTries(&pin, false), kPinTriesUnknown);
  }
  EXPECT_EQ(card.SelectApplication(nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(card.Sign(1, nullptr, nullptr, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(card.PrepareInitToken(nullptr), CKR_OK);
  EXPECT_TRUE(card.IsKeySizeSupported(1, 4096, 0, 0));
  // The base class does not know any status word, not even 9000. A card class has to supply its
  // own mapping.
  EXPECT_EQ(card.MapStatusWord(0x9000), CKR_FUNCTION_FAILED);
  char hex[4];
  EXPECT_EQ(card.GetAtrHex(hex, sizeof hex), CKR_FUNCTION_FAILED);
  const Bytes atr = Hex("3B 02 14 50");
  card.SetAtr(atr.data(), 4);
  // Four ATR bytes need eight digits and a terminating zero, so 9 is the smallest size that works.
  EXPECT_EQ(card.GetAtrHex(hex, sizeof hex), CKR_BUFFER_TOO_SMALL);
  char full[9];
  ASSERT_EQ(card.GetAtrHex(full, sizeof full), CKR_OK);
  EXPECT_STREQ(full, "3B021450");
  // A dash stands for one hex digit of any value. The pattern must cover the whole ATR, so the
  // five characters of the next one do not match.
  EXPECT_TRUE(card.AtrMatches("3B02--50"));
  EXPECT_FALSE(card.AtrMatches("3B02-"));
}

// The cache has four places. A fifth PIN is dropped without pushing out another and reads as
// unknown, while a PIN already held can still be changed when the cache is full.
TEST_F(CardBase, CachesTriesOfFourPins) {
  ScriptReader reader;
  TestCard card(&reader);
  for (u8 r = 1; r <= 4; ++r) {
    PinRef pin = Pin(1, r);
    card.SetPinTries(&pin, r);
  }
  PinRef fifth = Pin(2, 9);
  card.SetPinTries(&fifth, 1);
  EXPECT_EQ(card.GetPinTries(&fifth, false), kPinTriesUnknown);
  PinRef third = Pin(1, 3);
  EXPECT_EQ(card.GetPinTries(&third, false), 3u);
  card.SetPinTries(&third, 0);
  EXPECT_EQ(card.GetPinTries(&third, false), 0u);
}

// The test card returns the result and status word set here. 63C2 stores 2 tries, a locked PIN
// stores 0 and a success stores 3. The final failure must leave that 3 alone.
TEST_F(CardBase, VerifyPinCheckedKeepsTheTries) {
  ScriptReader reader;
  TestCard card(&reader);
  PinRef pin = Pin(1, 0x80);
  pin.length = 4;
  card.verifyResult = 0xA0;
  card.verifySw = 0x63C2;
  EXPECT_EQ(card.VerifyPinChecked(&pin), 0xA0u);
  EXPECT_EQ(card.GetPinTries(&pin, false), 2u);
  card.verifyResult = 0xA4;
  card.verifySw = 0x6983;
  card.VerifyPinChecked(&pin);
  EXPECT_EQ(card.GetPinTries(&pin, false), 0u);
  card.verifyResult = CKR_OK;
  card.verifySw = 0x9000;
  EXPECT_EQ(card.VerifyPinChecked(&pin), CKR_OK);
  EXPECT_EQ(card.GetPinTries(&pin, false), 3u);
  // Another failure without 63xx leaves the cache alone.
  card.verifyResult = CKR_DEVICE_ERROR;
  card.verifySw = 0x6F00;
  card.VerifyPinChecked(&pin);
  EXPECT_EQ(card.GetPinTries(&pin, false), 3u);

  // Verified already and no value: nothing is sent.
  const int before = card.verifies;
  pin.verified = 1;
  pin.length = 0;
  EXPECT_EQ(card.VerifyPinChecked(&pin), CKR_OK);
  EXPECT_EQ(card.verifies, before);
  EXPECT_EQ(TraceLines::Count("Card - Ignore pin verify, since value not available"), 1u);
  // With a pin pad and no verify pending on it, not either.
  reader.SetPinPad(true);
  pin.length = 4;
  EXPECT_EQ(card.VerifyPinChecked(&pin), CKR_OK);
  EXPECT_EQ(card.verifies, before);
  EXPECT_EQ(TraceLines::Count("Card - Ignore pin verify, since pin pad"), 1u);
  // Without the verified mark the PIN is sent again, pin pad or not.
  pin.verified = 0;
  card.VerifyPinChecked(&pin);
  EXPECT_EQ(card.verifies, before + 1);
}

TEST_F(CardBase, PinPadIsNeverUsedByNetCards) {
  ScriptReader reader;
  reader.SetPinPad(true);
  TestCard net(&reader);
  // Type 4 is the .NET card. It turns down the pin pad although the reader has one, and the trace
  // names the reason.
  net.SetType(4);
  EXPECT_FALSE(net.UsePinPad());
  EXPECT_EQ(TraceLines::Count("Card - Pin pad not supported '.NET Smart Card'"), 1u);
  TestCard other(&reader);
  EXPECT_TRUE(other.UsePinPad());
  ScriptReader plain;
  TestCard none(&plain);
  EXPECT_FALSE(none.UsePinPad());
}

TEST_F(CardBase, MechanismDefaultsAndKeySizeLimits) {
  ScriptReader reader;
  TestCard card(&reader);
  u32 list[2];
  u32 count = 0;
  // A count of 0 with a real list is an error, yet the count comes back as 1 so that the caller
  // can retry with enough room.
  EXPECT_EQ(card.GetMechanismList(list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  count = 0;
  EXPECT_EQ(card.GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 1u);
  count = 2;
  EXPECT_EQ(card.GetMechanismList(list, &count), CKR_OK);
  EXPECT_EQ(list[0], 1u);
  MechanismInfo info{};
  EXPECT_EQ(card.GetMechanismInfo(1, &info), CKR_OK);
  EXPECT_EQ(info.flags, 0x67B01u);
  EXPECT_EQ(card.GetMechanismInfo(0x1041, &info), CKR_MECHANISM_INVALID);

  // The settings are shared by the whole process, so they are saved here and put back at the end.
  const CardSettings saved = CardGetSettings();
  // The low half is the minimum and the high half the maximum: 0400 is 1024 and 0800 is 2048. The
  // range of 512 to 4096 shrinks to these limits.
  CardGetSettings().keySizeRsa = 0x08000400;
  info = {512, 4096, 0};
  card.AdjustKeySizes(0x0001, &info);
  EXPECT_EQ(info.minKeySize, 1024u);
  EXPECT_EQ(info.maxKeySize, 2048u);
  info = {512, 4096, 0};
  card.AdjustKeySizes(0x1041, &info);  // EC: no EC limit set
  EXPECT_EQ(info.maxKeySize, 4096u);
  CardGetSettings() = saved;
}

TEST_F(CardBase, SerialNumberFromTheSerialFile) {
  ScriptReader reader;
  TestCard card(&reader);
  // The text is made of two decimal numbers. AB CD gives 43981, and 12 34 56 78 gives 305419896,
  // padded to ten digits as 0305419896.
  card.files[TestCard::Key({0x3F, 0x00, 0x00, 0x02})] = Hex("12 34 56 78 AB CD 00 00");
  // Exactly the 15 digits: no room is needed for a terminating zero.
  char text[15];
  u32 length = sizeof text;
  ASSERT_EQ(card.GetSerialNumber(text, &length), CKR_OK);
  EXPECT_EQ(std::string(text, length), "439810305419896");
  length = 14;
  EXPECT_EQ(card.GetSerialNumber(text, &length), CKR_BUFFER_TOO_SMALL);
  char field[20];
  card.GetSerialNumberText(field, sizeof field);
  EXPECT_EQ(std::string(field, sizeof field), "439810305419896     ");
  card.GetSerialNumberText(field, 6);
  // A field that is too short keeps the last digits, not the first.
  EXPECT_EQ(std::string(field, 6), "419896");
}

// Vendor and model are joined by a blank. A model that already starts with the vendor is used
// alone. If both do not fit, the vendor is dropped: 18 + 1 + 16 is more than 20, so the model
// stands with four blanks.
TEST_F(CardBase, VendorAndModelShareOneField) {
  ScriptReader reader;
  TestCard card(&reader);
  char field[33] = {};
  card.SetModelText("Gemalto", "IDPrime MD");
  card.GetVendorModel(field, 32);
  EXPECT_EQ(std::string(field, 32), "Gemalto IDPrime MD              ");
  card.SetModelText("Gemalto", "Gemalto IAS ECC");
  card.GetVendorModel(field, 32);
  EXPECT_EQ(std::string(field, 32), "Gemalto IAS ECC                 ");
  card.SetModelText("A long vendor name", "and a long model");
  card.GetVendorModel(field, 20);
  EXPECT_EQ(std::string(field, 20), "and a long model    ");
}

TEST_F(CardBase, FindFreeFileIdTriesThirtyOneNumbers) {
  ScriptReader reader;
  TestCard card(&reader);
  const u8 app[] = {0x3F, 0x00, 0x50, 0x15};
  card.SetApplicationPath(app, sizeof app);
  // Occupies the numbers 01 to 1F below 4B. An empty entry is enough, since a file counts as taken
  // once it exists.
  for (u32 n = 1; n <= 31; ++n) card.files[TestCard::Key({0x3F, 0x00, 0x50, 0x15, 0x4B, static_cast<u8>(n)})] = {};
  CardPath path{};
  EXPECT_EQ(card.FindFreeFileId(0, 0x40000, 0, &path), CKR_FUNCTION_FAILED);
  // One select for each number tried, and then the search gives up.
  EXPECT_EQ(card.selects, 31);
  // Private objects start at 43 21.
  ASSERT_EQ(card.FindFreeFileId(0, 0x10000, 0, &path), CKR_OK);
  EXPECT_EQ(Bytes(path.value, path.value + path.length), Hex("3F 00 50 15 43 21"));
  ASSERT_EQ(card.FindFreeFileId(0, 0, 0, &path), CKR_OK);
  EXPECT_EQ(Bytes(path.value, path.value + path.length), Hex("3F 00 50 15 43 11"));
}

// The counters live in a card file and count just when the setting is on. A result of 0 means
// there is no usable counter value.
TEST_F(CardBase, UpdateCounterCountsAndIsZeroWhenNotWritten) {
  ScriptReader reader;
  TestCard card(&reader);
  const CardSettings saved = CardGetSettings();
  card.counterFile = true;
  CardGetSettings().useInternalUpdate = false;
  EXPECT_FALSE(card.EnableUpdateCounter(0, nullptr));
  CardGetSettings().useInternalUpdate = true;
  CardPath copy{};
  ASSERT_TRUE(card.EnableUpdateCounter(0, &copy));
  // The copy must point to its own storage. Pointing into the card's path would tie it to the life
  // of the card.
  EXPECT_EQ(copy.value, copy.inlineStorage);
  EXPECT_EQ(Bytes(copy.value, copy.value + copy.length), Hex("3F 00 50 10"));
  const std::string file = TestCard::Key({0x3F, 0x00, 0x50, 0x10});
  card.files[file] = Hex("00 07 FF FF 10 00");
  EXPECT_EQ(card.ReadUpdateCounter(1), 0x10u);
  EXPECT_EQ(card.ReadUpdateCounter(0), 0u);
  PinRef pin{};
  EXPECT_EQ(card.IncrementUpdateCounter(&pin, 1), 0x11u);
  // Counter 1 is the pair at offset 4, low byte first: 10 00 becomes 11 00, the 17 in the trace
  // below. The same write turns the pair FF FF into zeros.
  EXPECT_EQ(card.files[file], Hex("00 07 00 00 11 00"));
  EXPECT_EQ(card.IncrementUpdateCounter(&pin, 0), 8u);
  EXPECT_EQ(TraceLines::Count("Card - Cache freshness 0:17:8"), 1u) << TraceLines::Dump();
  // A failed write returns 0, so the caller cannot take a number that never reached the card for
  // the new state.
  card.failWrite = true;
  EXPECT_EQ(card.IncrementUpdateCounter(&pin, 1), 0u);
  card.failWrite = false;
  // Three bytes end before the pair at offset 4, so there is nothing to count up.
  card.files[file] = Hex("00 07 00");
  EXPECT_EQ(card.IncrementUpdateCounter(&pin, 1), 0u);
  CardGetSettings() = saved;

  TestCard wrongSize(&reader);
  wrongSize.counterFile = true;
  wrongSize.counterSize = 8;
  EXPECT_FALSE(wrongSize.EnableUpdateCounter(0, nullptr));
}

// There is one place, looked up by key id. A key must be marked valid to be stored, a miss leaves
// the output as it was, and a null key empties the place.
TEST_F(CardBase, RemembersOnePublicKey) {
  ScriptReader reader;
  TestCard card(&reader);
  CardKeyPair key{};
  key.keyType = kCardKeyRsa;
  key.keyId = 3;
  key.modulusBits = 2048;
  key.modulus.length = 256;
  key.modulus.value[0] = 0xC5;
  key.publicExponent.length = 3;
  key.privateExponent.length = 256;
  key.privateExponent.value[0] = 0x77;
  card.RememberPublicKey(&key);  // not valid: ignored
  CardKeyPair out{};
  EXPECT_FALSE(card.GetRememberedPublicKey(3, &out));
  key.valid = 1;
  card.RememberPublicKey(&key);
  out.keyType = 0x55;
  EXPECT_FALSE(card.GetRememberedPublicKey(4, &out));
  EXPECT_EQ(out.keyType, 0x55);  // untouched
  ASSERT_TRUE(card.GetRememberedPublicKey(3, &out));
  EXPECT_EQ(out.modulusBits, 2048u);
  EXPECT_EQ(out.modulus.value[0], 0xC5);
  EXPECT_EQ(out.privateExponent.length, 0u);  // the private half is never kept
  card.RememberPublicKey(nullptr);
  EXPECT_FALSE(card.GetRememberedPublicKey(3, &out));
}

TEST_F(CardBase, RecordsAndTypes) {
  ScriptReader reader;
  TestCard card(&reader);
  CardPath path{};
  // The record holds a reference and no path bytes, which is enough for a key known by its number.
  card.InitPathRecord(0x81, &path);
  EXPECT_EQ(card.GetKeyReference(&path), 0x81);
  EXPECT_EQ(path.length, 0u);
  EXPECT_EQ(path.maxLength, 0u);
  CardPath copy{};
  const u8 bytes[] = {0x3F, 0x00};
  CardPathSet(&path, bytes, 2);
  CardPathCopy(&copy, path);
  EXPECT_EQ(copy.value, copy.inlineStorage);
  EXPECT_EQ(copy.value[1], 0x00);
  // One byte more than the inline storage holds is refused, not cut.
  Bytes tooLong(kCardPathInline + 1);
  EXPECT_FALSE(CardPathSet(&path, tooLong.data(), static_cast<u32>(tooLong.size())));

  // The low byte is the family and the high byte the variant. Asking for 05 matches the family,
  // while a value with a high byte must match in full. 03 is compared with the low byte and so
  // fails.
  card.SetType(0x0305);
  EXPECT_TRUE(card.IsType(0x05));
  EXPECT_TRUE(card.IsType(0x0305));
  EXPECT_FALSE(card.IsType(0x0205));
  EXPECT_FALSE(card.IsType(0x03));
  card.SetVersion(2, 1);
  EXPECT_EQ(TraceLines::Count("Card - Updated version 2.0.1"), 1u);
  // Setting the same version again adds no line, so the count over both calls stays at 1.
  card.SetVersion(2, 1);
  EXPECT_EQ(TraceLines::Count("Card - Updated version"), 1u);
}

// The inner block destroys the card while the reader still exists, so that the reader can be asked
// afterwards.
TEST_F(CardBase, DestructionClosesTheCardSession) {
  ScriptReader reader;
  { TestCard card(&reader); }
  EXPECT_EQ(reader.closes, 1);
}

}  // namespace
