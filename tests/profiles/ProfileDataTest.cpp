// Data and key operations of the profile base: reads that try without the
// PIN first, the card-data cache and its keys, pseudo objects, writes, the
// ATR data object and the single retry of a key operation after a pin-pad
// verification.
#include "profiles/ProfileTestSupport.h"

namespace {

// Each test puts files into the fake card or the fake cache, makes one or more calls on profile_,
// and then compares card_.calls and cache_.log with the calls expected. The fakes are declared
// before profile_ because its constructor takes their addresses, and pinInfo_ is attached in the
// constructor body, when all the members exist.
class ProfileDataTest : public ProfileTraceTest {
 protected:
  // With these PIN rules "1234" is within the limits of 4 and 8 characters and is filled up to the
  // stored length of 8 with 0xFF, so the card should see 31 32 33 34 FF FF FF FF. Tests below
  // compare against exactly that value.
  ProfileDataTest() : card_(&reader_), profile_(&card_, &cache_) {
    profile_.SetIdentity("CARD1");
    pinInfo_.minLength = 4;
    pinInfo_.maxLength = 8;
    pinInfo_.storedLength = 8;
    pinInfo_.padChar = 0xFF;
    pinInfo_.flags = kPinFlagInitialized | kPinFlagNeedsPadding | kPinFlagDigitsOnly;
    profile_.pinInfo = &pinInfo_;
  }
  // The room goes in as out.length and the number of bytes read comes back in the same field, so
  // content is cut to it afterwards. On failure content ends up empty, whatever the buffer holds
  // by then. The buffer is sized before its address is taken, as a later resize upwards could move
  // it.
  CK_RV Read(const Bytes& path, Bytes* content, PinRef* pin, u32 room = 64) {
    CardPath p = MakePath(path);
    content->assign(room, 0);
    ByteString out{room, content->data()};
    const CK_RV rv = profile_.ReadData(&p, &out, pin, 0);
    content->resize(rv == CKR_OK ? out.length : 0);
    return rv;
  }
  FakeReader reader_;
  FakeCard card_;
  FakeCache cache_;
  TestProfile profile_;
  PinInfo pinInfo_{};
};

TEST_F(ProfileDataTest, PublicFileIsReadWithoutThePin) {
  card_.files[PathKey(Hex("3F00C000"))] = Hex("0102");
  PinRef pin = MakePin(kPinKindUser, "1234");
  Bytes content;
  ASSERT_EQ(Read(Hex("3F00C000"), &content, &pin), CKR_OK);
  EXPECT_EQ(content, Hex("0102"));
  ASSERT_EQ(card_.Count("ReadFile"), 1u);
  // A PIN was supplied, yet kind 0 shows that the card call carried none. The first attempt
  // succeeded, so there was no reason to use it.
  EXPECT_EQ(card_.Last("ReadFile")->pinKind, 0);
  EXPECT_EQ(card_.Count("VerifyPin"), 0u);
  // The cached entry is marked private although the card gave the file out freely. The mark goes
  // with the PIN the caller passed: the read without a PIN in
  // BareFileIdIsCachedBelowTheApplication stores its entry unmarked.
  EXPECT_EQ(cache_.log.back(), "SetValue 3f00c000 private");
}

TEST_F(ProfileDataTest, RefusedReadIsRepeatedOnceWithThePin) {
  card_.files[PathKey(Hex("3F00C001"))] = Hex("AABBCC");
  // Listing the path here makes the fake card refuse a read that carries no PIN, which is what
  // sets off the second attempt.
  card_.privateFiles.insert(PathKey(Hex("3F00C001")));
  PinRef pin = MakePin(kPinKindUser, "1234");
  Bytes content;
  ASSERT_EQ(Read(Hex("3F00C001"), &content, &pin, 16), CKR_OK);
  EXPECT_EQ(content, Hex("AABBCC"));
  ASSERT_EQ(card_.Count("ReadFile"), 2u);
  EXPECT_EQ(card_.calls[0].pinKind, 0);
  EXPECT_EQ(card_.calls[1].pinKind, kPinKindUser);
  EXPECT_EQ(card_.calls[1].pinValue, Hex("31323334FFFFFFFF"));

  // Without a PIN there is no second read.
  card_.calls.clear();
  // The successful read above left a copy in the cache. Without this line the next read would be
  // answered from that copy and the card would not be called at all.
  cache_.values.clear();
  EXPECT_EQ(Read(Hex("3F00C001"), &content, nullptr), 0x101u);
  EXPECT_EQ(card_.Count("ReadFile"), 1u);
  EXPECT_EQ(TraceLines::Count("Profile - Failed to read file"), 1u);
}

TEST_F(ProfileDataTest, PinVerifiedOnThePadIsNotPresentedAgain) {
  card_.files[PathKey(Hex("3F00C001"))] = Hex("AA");
  card_.privateFiles.insert(PathKey(Hex("3F00C001")));
  PinRef pin = MakePin(kPinKindUser, "");
  // A record that is both verified and empty holds no PIN characters to send. Repeating the read
  // would bring nothing new, so the refusal is returned after one card call, and prepared stays 0
  // because the record was never formatted.
  pin.verified = 1;
  pin.empty = 1;
  Bytes content;
  EXPECT_NE(Read(Hex("3F00C001"), &content, &pin), CKR_OK);
  EXPECT_EQ(card_.Count("ReadFile"), 1u);
  EXPECT_EQ(pin.prepared, 0);
}

TEST_F(ProfileDataTest, CachedContentSparesTheCard) {
  // The value is entered under the key that ReadData computes for this path, while the fake card
  // has no such file. The content can therefore only have come from the cache.
  cache_.values[PathKey(Hex("3F00C000"))] = Hex("0506");
  Bytes content;
  ASSERT_EQ(Read(Hex("3F00C000"), &content, nullptr), CKR_OK);
  EXPECT_EQ(content, Hex("0506"));
  EXPECT_TRUE(card_.calls.empty());

  // The base cache never has anything: the card is read.
  CCardCache empty;
  TestProfile plain(&card_, &empty);
  card_.files[PathKey(Hex("3F00C000"))] = Hex("07");
  CardPath p = MakePath(Hex("3F00C000"));
  u8 room[8];
  // The length starts at 8, the size of the room, and ReadData lowers it to 1, the size of the
  // file.
  ByteString out{sizeof room, room};
  ASSERT_EQ(plain.ReadData(&p, &out, nullptr, 0), CKR_OK);
  EXPECT_EQ(out.length, 1u);
  EXPECT_EQ(card_.Count("ReadFile"), 1u);
}

TEST_F(ProfileDataTest, BareFileIdIsCachedBelowTheApplication) {
  // The first argument is the application's path and the second its AID. With a path set, the
  // two-byte id 2F01 is appended to 3F005015, and the resulting 3F0050152F01 serves both as the
  // cache key and as the path sent to the card.
  profile_.SetApplication(Hex("3F005015"), {});
  card_.files[PathKey(Hex("3F0050152F01"))] = Hex("61");
  Bytes content;
  ASSERT_EQ(Read(Hex("2F01"), &content, nullptr), CKR_OK);
  EXPECT_EQ(content, Hex("61"));
  EXPECT_EQ(cache_.log, (std::vector<std::string>{"GetValue 3f0050152f01", "SetValue 3f0050152f01"}));
  EXPECT_EQ(card_.Last("ReadFile")->path, Hex("3F0050152F01"));

  // Without a path the AID stands in front.
  TestProfile byAid(&card_, &cache_);
  // Now the path is empty and only the AID is known, so the key becomes A0000000630000 followed by
  // 2F01. Only the lookup key matters here, which is why the result of the read is not checked.
  byAid.SetApplication({}, Hex("A0000000630000"));
  cache_.log.clear();
  CardPath p = MakePath(Hex("2F01"));
  u8 room[8];
  ByteString out{sizeof room, room};
  byAid.ReadObjectByPath(&p, &out, 0);
  EXPECT_EQ(cache_.log, (std::vector<std::string>{"GetValue a00000006300002f01"}));
  EXPECT_EQ(p.length, 2u);  // the caller's record is left as it was
}

TEST_F(ProfileDataTest, PseudoPathsNeedNoCard) {
  card_.SetAtrBytes(Hex("3B8A800111"));
  Bytes content;
  CardPath path{};
  u8 room[40];
  ByteString out{sizeof room, room};

  // MakeTag3 turns a tag into a path that names a value instead of a file. IsTag3 has to tell two
  // such paths apart, since ReadData chooses the source of the content by the tag.
  profile_.MakeTag3(&path, kTagAtr);
  EXPECT_TRUE(profile_.IsTag3(&path, kTagAtr));
  EXPECT_FALSE(profile_.IsTag3(&path, kTagSerialNumber));
  ASSERT_EQ(profile_.ReadData(&path, &out, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(room, room + out.length), Hex("3B8A800111"));

  profile_.MakeTag3(&path, kTagSerialNumber);
  // The ATR read left out.length at 5. It has to be set back to the full room, or the ten
  // characters of the serial number would not fit.
  out.length = sizeof room;
  ASSERT_EQ(profile_.ReadData(&path, &out, nullptr, 0), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(room), out.length), "0123456789");

  profile_.MakeTag3(&path, kTagPinLabel);
  // For the PIN label the reference selects the PIN, so 1 gives the text "PIN1" within the label.
  path.reference = 1;
  // The filler makes the clearing visible: the label takes 16 of the 40 bytes and the remaining 24
  // must have been overwritten with zeros, so no 'x' may be left.
  std::memset(room, 'x', sizeof room);
  out.length = sizeof room;
  ASSERT_EQ(profile_.ReadData(&path, &out, nullptr, 0), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(room), out.length), "SmartCard (PIN1)");
  EXPECT_EQ(Bytes(room + out.length, room + sizeof room), Bytes(sizeof room - out.length, 0));
  EXPECT_TRUE(card_.calls.empty());
  EXPECT_TRUE(cache_.log.empty());
}

TEST_F(ProfileDataTest, InlineContentIsCopiedAndExpanded) {
  CardPath path{};
  Bytes plain(300, 'z');
  u8 packed[400];
  std::memcpy(packed, plain.data(), plain.size());
  u32 packedLength = static_cast<u32>(plain.size());
  // CompressData works in place and updates packedLength. From here on packed holds the compressed
  // form, and inlineLength has to be that new length and not 300.
  ASSERT_TRUE(card_.CompressData(packed, &packedLength, 1));
  path.hasInlineValue = 1;
  path.inlineValue = packed;
  path.inlineLength = packedLength;
  u8 room[400];
  ByteString out{sizeof room, room};
  ASSERT_EQ(profile_.ReadData(&path, &out, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(room, room + out.length), plain);
  EXPECT_EQ(TraceLines::Count("Profile - Uncompressed data (300 bytes)"), 1u);

  // These four bytes are not compressed data and are copied as they are. With room for two, the
  // call succeeds and returns the first two bytes; it does not report a buffer that is too small.
  const u8 small[] = {1, 2, 3, 4};
  path.inlineValue = const_cast<u8*>(small);
  path.inlineLength = sizeof small;
  out.length = 2;
  ASSERT_EQ(profile_.ReadData(&path, &out, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(room, room + out.length), Bytes({1, 2}));
}

TEST_F(ProfileDataTest, AtrIsTheOneBaseDataObject) {
  const Bytes atr = Hex("3BFF1800FF8131FE55006B02090403010101434E53103180");
  card_.SetAtrBytes(atr);
  u32 cursor = 0;
  ProfileObjectEntry entry{};
  ASSERT_EQ(profile_.NextDataObject(&cursor, &entry), CKR_OK);
  EXPECT_EQ(cursor, 1u);
  EXPECT_EQ(entry.type, kDataTypePlain);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry.label.value), entry.label.length), "ATR");
  EXPECT_EQ(entry.application.length, 0u);
  EXPECT_EQ(entry.objectId.length, 0u);
  EXPECT_EQ(entry.flags, 0xFFu);
  // The entry carries its content along with the path. This is what lets ReadData answer from the
  // record itself later in the test.
  ASSERT_TRUE(entry.path.hasInlineValue);
  EXPECT_EQ(Bytes(entry.path.inlineValue, entry.path.inlineValue + entry.path.inlineLength), atr);

  // Its content comes back through ReadData without the card, also from a
  // copy of the record.
  CardPath copy{};
  CardPathCopy(&copy, entry.path);
  u8 room[64];
  ByteString out{sizeof room, room};
  ASSERT_EQ(profile_.ReadData(&copy, &out, nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(room, room + out.length), atr);
  EXPECT_TRUE(card_.calls.empty());

  // The cursor is 1 after the first entry, so this call is past the end. CKR_FUNCTION_FAILED is
  // how the base profile ends a list.
  EXPECT_EQ(profile_.NextDataObject(&cursor, &entry), CKR_FUNCTION_FAILED);
  // A fresh cursor starts at 0, so the failures below mean that the base has no certificates or
  // private keys at all, not that the list was already used up.
  u32 other = 0;
  EXPECT_EQ(profile_.NextCertificate(&other, &entry), CKR_FUNCTION_FAILED);
  EXPECT_EQ(profile_.NextPrivateKey(&other, &entry, nullptr), CKR_FUNCTION_FAILED);
}

TEST_F(ProfileDataTest, SerialPseudoObjectIsWrittenThroughSetSerialNumber) {
  CardPath path{};
  profile_.MakeTag3(&path, kTagSerialNumber);
  u8 value[] = {'4', '2'};
  ByteString data{sizeof value, value};
  // WriteData recognizes the tag and hands the bytes to SetSerialNumber, whose result it returns
  // unchanged. The value still arrives there, as serialWrites shows, and no file is written.
  EXPECT_EQ(profile_.WriteData(&path, &data, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  ASSERT_EQ(profile_.serialWrites.size(), 1u);
  EXPECT_EQ(profile_.serialWrites[0], Bytes({'4', '2'}));
  EXPECT_TRUE(card_.calls.empty());
}

TEST_F(ProfileDataTest, WriteDropsTheCachedCopyEvenOnFailure) {
  PinRef pin = MakePin(kPinKindUser, "1234");
  CardPath path = MakePath(Hex("3F00C000"));
  u8 value[] = {9};
  ByteString data{sizeof value, value};
  ASSERT_EQ(profile_.WriteData(&path, &data, &pin), CKR_OK);
  EXPECT_EQ(card_.Last("WriteFile")->pinValue, Hex("31323334FFFFFFFF"));
  EXPECT_EQ(cache_.log.back(), "RemoveValue 3f00c000");

  // A write that fails may already have changed part of the file, so a copy kept in the cache
  // could differ from the card. The log must therefore show the removal here as well. The script
  // covers one call, and the later write succeeds again.
  card_.Script("WriteFile", {CKR_DEVICE_ERROR});
  cache_.log.clear();
  EXPECT_EQ(profile_.WriteData(&path, &data, nullptr), CKR_DEVICE_ERROR);
  EXPECT_EQ(cache_.log, (std::vector<std::string>{"RemoveValue 3f00c000"}));
  EXPECT_EQ(TraceLines::Count("Profile - Failed to write data"), 1u);

  // A PIN entered on the pad goes to the card as an empty record.
  PinRef padPin = MakePin(kPinKindUser, "");
  padPin.verified = 1;
  padPin.empty = 1;
  ASSERT_EQ(profile_.WriteData(&path, &data, &padPin), CKR_OK);
  EXPECT_EQ(card_.Last("WriteFile")->pinKind, 0);
}

// The reader has a PIN pad here, so an empty PinRef stands for a PIN to be entered at the reader.
// Script queues the results of the coming card calls, and Names lists the calls in the order they
// arrived.
class ProfileKeyTest : public ProfileDataTest {
 protected:
  ProfileKeyTest() { reader_.SetPinPad(true); }
  // The caller keeps the PinRef, so a test can see afterwards whether the operation marked it
  // verified. The output offers 256 bytes on entry, the length that a repeated call has to see
  // again.
  CK_RV SignWith(PinRef* pin) {
    CardPath key = MakePath(Hex("3F004B01"));
    u8 input[] = {1, 2, 3};
    ByteString in{sizeof input, input};
    ByteString out{sizeof output_, output_};
    return profile_.Sign(1, &key, pin, &in, &out);
  }
  u8 output_[256];
};

TEST_F(ProfileKeyTest, PinPadSignatureIsRetriedOnceAfterVerification) {
  card_.Script("Sign", {CKR_PIN_INCORRECT, CKR_OK});
  PinRef pin = MakePin(kPinKindUser, "");
  ASSERT_EQ(SignWith(&pin), CKR_OK);
  EXPECT_EQ(card_.Names(), (std::vector<std::string>{"Sign", "VerifyPin", "Sign"}));
  EXPECT_EQ(card_.Last("VerifyPin")->pinPadCommand, kPinPadVerify);
  EXPECT_EQ(pin.verified, 1);
  // The second call has the caller's room again.
  EXPECT_EQ(card_.outputLengths, (std::vector<u32>{256, 256}));
}

TEST_F(ProfileKeyTest, SecondFailureIsReturned) {
  // The result of the second attempt replaces the first one, so the caller gets 0x30 and not
  // CKR_PIN_INCORRECT. There is no third attempt, and the two refusals leave a single trace line.
  card_.Script("Sign", {CKR_PIN_INCORRECT, 0x30});
  PinRef pin = MakePin(kPinKindUser, "");
  EXPECT_EQ(SignWith(&pin), 0x30u);
  EXPECT_EQ(card_.Count("Sign"), 2u);
  EXPECT_EQ(card_.Count("VerifyPin"), 1u);
  EXPECT_EQ(TraceLines::Count("Profile - Failed to sign"), 1u);
}

TEST_F(ProfileKeyTest, NoRetryForATypedPinOrAFailedVerification) {
  card_.Script("Sign", {CKR_PIN_INCORRECT});
  // A typed PIN has already gone out with the first call. Sending it again would give the same
  // answer and could use up another try on the card.
  PinRef typed = MakePin(kPinKindUser, "1234");
  EXPECT_EQ(SignWith(&typed), CKR_PIN_INCORRECT);
  EXPECT_EQ(card_.Names(), (std::vector<std::string>{"Sign"}));

  card_.calls.clear();
  card_.Script("Sign", {CKR_PIN_INCORRECT});
  // When the verification itself fails, the key operation is not repeated. The caller receives the
  // original CKR_PIN_INCORRECT rather than 0x1 from VerifyPin.
  card_.Script("VerifyPin", {0x1});
  PinRef pad = MakePin(kPinKindUser, "");
  EXPECT_EQ(SignWith(&pad), CKR_PIN_INCORRECT);
  EXPECT_EQ(card_.Names(), (std::vector<std::string>{"Sign", "VerifyPin"}));
  EXPECT_EQ(pad.verified, 0);
}

TEST_F(ProfileKeyTest, EachOperationGoesToItsCardCall) {
  CardPath key = MakePath(Hex("3F004B01"));
  u8 buffer[16];
  ByteString in{4, buffer};
  ByteString out{sizeof buffer, buffer};
  card_.Script("Decrypt", {0x40});
  EXPECT_EQ(profile_.Decrypt(1, nullptr, &key, nullptr, &in, &out), 0x40u);
  EXPECT_EQ(TraceLines::Count("Profile - Failed to decrypt"), 1u);
  EXPECT_EQ(profile_.Derive(0x1050, &key, nullptr, &in, &out), CKR_OK);
  EXPECT_EQ(profile_.Encrypt(0x1082, &key, nullptr, &in, &out), CKR_OK);
  EXPECT_EQ(card_.Names(), (std::vector<std::string>{"Decrypt", "DeriveKey", "SecretKeyDecrypt"}));
  // A missing key path is refused with an argument error.
  EXPECT_EQ(profile_.Sign(1, nullptr, nullptr, &in, &out), CKR_ARGUMENTS_BAD);
}

TEST_F(ProfileDataTest, ReadKeyVerifiesAtTheKeyPath) {
  // The empty entry is enough to make the path exist on the fake card, so that it can be selected.
  card_.files[PathKey(Hex("3F004B01"))] = {};
  CardPath key = MakePath(Hex("3F004B01"));
  CardKeyRecord record{};
  PinRef pin = MakePin(kPinKindUser, "1234");
  ASSERT_EQ(profile_.ReadKey(&key, &record, &pin), CKR_OK);
  // The key's path is selected before the PIN is verified, so the verification takes place where
  // the key lives. Without a PIN neither step is needed and the key is read directly.
  EXPECT_EQ(card_.Names(), (std::vector<std::string>{"SelectPath", "VerifyPin", "ReadPublicKey"}));
  card_.calls.clear();
  ASSERT_EQ(profile_.ReadKey(&key, &record, nullptr), CKR_OK);
  EXPECT_EQ(card_.Names(), (std::vector<std::string>{"ReadPublicKey"}));
  CardPath missing = MakePath(Hex("3F004B02"));
  PinRef again = MakePin(kPinKindUser, "1234");
  EXPECT_NE(profile_.ReadKey(&missing, &record, &again), CKR_OK);
  EXPECT_EQ(TraceLines::Count("Profile - Failed to select path"), 1u);
}

TEST_F(ProfileDataTest, CardUpdateCheckAsksTheCache) {
  // With no data stored for the card there is nothing that could be outdated, so the check stops
  // after this one question to the cache.
  cache_.hasData = false;
  EXPECT_FALSE(profile_.CheckCardUpdated(true));
  EXPECT_EQ(cache_.log, (std::vector<std::string>{"HasCardData"}));
  cache_.hasData = true;
  cache_.counterChanged = true;
  EXPECT_TRUE(profile_.CheckCardUpdated(false));
  EXPECT_EQ(cache_.log.back(), "SetUpdateCounter " + std::to_string(kCacheCounterLast));
  cache_.counterChanged = false;
  EXPECT_FALSE(profile_.CheckCardUpdated(true));
  card_.SetChallenge(true);
  cache_.log.clear();
  // The cache would report a change now, so the false result below can only come from the
  // challenge setting. The empty log confirms that the cache was not even asked.
  cache_.counterChanged = true;
  EXPECT_FALSE(profile_.CheckCardUpdated(false));
  EXPECT_TRUE(cache_.log.empty());

  TestProfile noCache(&card_, nullptr);
  card_.SetChallenge(false);
  EXPECT_FALSE(noCache.CheckCardUpdated(true));
}

TEST_F(ProfileDataTest, FormatPinRecordHandsTheNewCounterToTheCache) {
  PinRef pin = MakePin(kPinKindUser, "1234");
  profile_.FormatPinRecord(&pin, true);
  EXPECT_EQ(pin.prepared, 1);
  EXPECT_TRUE(cache_.log.empty());  // the base has no counter
  profile_.counter = 7;
  // The record is already prepared from the first call, but the counter is still passed on to the
  // cache.
  profile_.FormatPinRecord(&pin, true);
  EXPECT_EQ(cache_.storedCounter, 7u);
  PinRef bad = MakePin(kPinKindUser, "12");
  profile_.FormatPinRecord(&bad, false);  // mode 0: short is fine
  // Four characters satisfy the minimum length, so the letters alone break the digits-only rule.
  // This accounts for the one failure line, and "12" above adds none.
  PinRef letters = MakePin(kPinKindUser, "12ab");
  profile_.FormatPinRecord(&letters, false);
  EXPECT_EQ(TraceLines::Count("Profile - Failed to format pin"), 1u);
}

TEST_F(ProfileDataTest, NewObjectPathIsSuggestedOrSearched) {
  CardPath path = MakePath(Hex("3F004401"));
  path.suggested = 1;
  ASSERT_EQ(profile_.GetNewObjectPath(1, 0, 100, nullptr, &path), CKR_OK);
  EXPECT_EQ(Bytes(path.value, path.value + path.length), Hex("3F004401"));
  EXPECT_EQ(TraceLines::Count("Profile - Will use suggested path for new object"), 1u);
  // Without the suggested mark the path passed in is no longer kept: the search result 4311
  // replaces all four bytes of it.
  path.suggested = 0;
  ASSERT_EQ(profile_.GetNewObjectPath(1, 0, 100, nullptr, &path), CKR_OK);
  EXPECT_EQ(Bytes(path.value, path.value + path.length), Hex("4311"));
}

TEST_F(ProfileDataTest, ApplicationLabelFromTheDirRecord) {
  // The outer length 0F covers 15 bytes: 9 for the AID element (4F, length 7) and 6 for the label
  // element (50, length 4). The AID has to match the application before the label counts.
  const Bytes record = Hex("610F 4F07A0000000630000 5004 4E616D65");
  TestProfile found(&card_, &cache_, record.data(), static_cast<u32>(record.size()));
  found.SetApplication({}, Hex("A0000000630000"));
  EXPECT_EQ(found.FindCachedApplication(), nullptr);  // the setting is off
  card_.Set("SmartCard", "LabelFromEFDIR", "yes");
  char* label = found.FindCachedApplication();
  ASSERT_NE(label, nullptr);
  EXPECT_STREQ(label, "Name");
  // The label is a separate heap string that the caller has to free.
  std::free(label);

  // The setting stays on from here, so the null results come from the records. This one has tag 51
  // where a label would have 50.
  const Bytes noLabel = Hex("610B 4F07A0000000630000 5104");
  TestProfile other(&card_, &cache_, noLabel.data(), static_cast<u32>(noLabel.size()));
  other.SetApplication({}, Hex("A0000000630000"));
  EXPECT_EQ(other.FindCachedApplication(), nullptr);
  // The label claims nine bytes but only two follow. The parser has to compare the length with
  // what is left of the record, or it would read beyond the end.
  const Bytes cut = Hex("610F 4F07A0000000630000 5009 4E61");
  TestProfile truncated(&card_, &cache_, cut.data(), static_cast<u32>(cut.size()));
  truncated.SetApplication({}, Hex("A0000000630000"));
  EXPECT_EQ(truncated.FindCachedApplication(), nullptr);
}

}  // namespace
