#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "tokens/HandlerObjectsTestSupport.h"

namespace {

using handler_objects_test::AliceCertificate;
using handler_objects_test::Bytes;
using handler_objects_test::CTestCard;
using handler_objects_test::CTestProfile;
using handler_objects_test::TestEntry;
using testbytes::Cat;
using testbytes::Hex;

constexpr u32 kSlot = 1;  // the main slot of reader position 0
constexpr u8 kUserSlot = 0x01;
constexpr u32 kModifiable = kObjectModifiable;

const Bytes kKeyId = {0x45};

TestEntry Certificate(u32 flags) {
  return {kObjectKindCertificate, CKC_X_509, {0x3F, 0x00, 0x50, 0x15, 0x43, 0x01}, 0, kKeyId, "Alice", flags,
          AliceCertificate()};
}
TestEntry DataObject(u32 flags) {
  return {kObjectKindData, kDataTypePlain,           {0x3F, 0x00, 0x50, 0x15, 0xD0, 0x01}, 0, {}, "Notes",
          flags,           {'h', 'e', 'l', 'l', 'o'}};
}
// A card key of the certificate's identifier; its public half comes from
// the certificate.
TestEntry PrivateKey(u32 flags) {
  return {kObjectKindPrivateKey, CKK_EC, {0x3F, 0x00, 0x50, 0x15}, 0x81, kKeyId, "Alice key", flags, {}};
}

class HandlerSCObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    TraceLines::Clear();
    saved_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    CHandlerSCTestAccess::Detach(handler_);
    TraceSetCallback(saved_);
  }

  void Attach(std::vector<TestEntry> entries, CardType type = 1) {
    card_ = std::make_unique<CTestCard>(type, "Vemox", "Test Card");
    profile_ = std::make_unique<CTestProfile>(card_.get());
    profile_->entries = std::move(entries);
    CHandlerSCTestAccess::Attach(handler_, card_.get(), profile_.get());
  }
  void LogIn() { CHandlerSCTestAccess::LogIn(handler_, kSlot, kUserSlot, "123456"); }
  // The P-256 key the card gives when it generates or reads one.
  void GiveCardEcKey() {
    const Bytes point = EcPoint();
    const Bytes params = EcParams();
    CardKeyRecord& key = profile_->cardKey;
    key.keyType = kCardKeyEc;
    key.curveLength = static_cast<u32>(params.size());
    std::memcpy(key.curve, params.data(), params.size());
    key.coordinateLength = 32;
    std::memcpy(key.x, point.data(), 32);
    std::memcpy(key.y, point.data() + 32, 32);
  }
  // A P-256 pair generated on the card, with the identifier or none.
  CK_RV GenerateEcPair(bool withId, CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
    const Bytes params = EcParams();
    CAttributes publicTemplate;
    publicTemplate.Allocate(4, 32);
    publicTemplate.SetUlong(CKA_KEY_TYPE, CKK_EC);
    publicTemplate.SetValue(CKA_EC_PARAMS, params.data(), static_cast<u32>(params.size()));
    if (withId) publicTemplate.SetValue(CKA_ID, kKeyId.data(), 1);
    CAttributes privateTemplate;
    privateTemplate.Allocate(2, 8);
    privateTemplate.SetBool(CKA_PRIVATE, true);
    return handler_.GenerateKeyPair(kSlot, CKM_EC_KEY_PAIR_GEN, publicTemplate, privateTemplate, publicKey,
                                    privateKey);
  }
  static Bytes EcPoint() {
    return Hex(
        "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
        "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5");
  }
  static Bytes EcParams() { return Hex("06082A8648CE3D030107"); }

  // The handles a search for the class finds (0xFFFFFFFF: any class).
  std::vector<u32> Find(u32 objectClass) {
    CAttributes templ;
    templ.Allocate(2, 8);
    if (objectClass != 0xFFFFFFFF) templ.SetUlong(CKA_CLASS, objectClass);
    std::vector<u32> handles(32);
    u32 count = static_cast<u32>(handles.size());
    EXPECT_EQ(handler_.FindObjects(kSlot, templ, handles.data(), &count), CKR_OK);
    handles.resize(count);
    return handles;
  }
  u32 FindOne(u32 objectClass) {
    const std::vector<u32> handles = Find(objectClass);
    EXPECT_EQ(handles.size(), 1u);
    return handles.empty() ? 0 : handles[0];
  }
  bool BoolOf(u32 handle, u32 type) {
    CAttributes set;
    set.Allocate(1, 1);
    set.SetBool(type, false);
    EXPECT_EQ(handler_.GetAttributes(kSlot, handle, set, false), CKR_OK);
    return set.EqualsBool(type, true);
  }

  CHandlerSC handler_;
  std::unique_ptr<CTestCard> card_;
  std::unique_ptr<CTestProfile> profile_;
  TraceOutputCallback saved_ = nullptr;
};

// ---- loading ----

TEST_F(HandlerSCObjectsTest, CertificateGivesPublicKeyUnlessShownInEverySlot) {
  struct Case {
    u32 flags;
    size_t publicKeys;
  } cases[] = {{kUserSlot, 1}, {kObjectSlotMask, 0}};
  for (const Case& c : cases) {
    Attach({Certificate(c.flags)});
    EXPECT_EQ(Find(CKO_CERTIFICATE).size(), 1u) << c.flags;
    EXPECT_EQ(Find(CKO_PUBLIC_KEY).size(), c.publicKeys) << c.flags;
    // The key comes from the certificate's bytes as read: one read.
    EXPECT_EQ(profile_->Count("ReadData"), 1u) << c.flags;
    CHandlerSCTestAccess::Detach(handler_);
    handler_.ClearLoadedFlags();
  }
}

TEST_F(HandlerSCObjectsTest, PublicKeyFromCertificateTakesItsKeyUsage) {
  Attach({Certificate(kUserSlot)});
  const u32 key = FindOne(CKO_PUBLIC_KEY);
  // digitalSignature and nonRepudiation: verification only.
  EXPECT_TRUE(BoolOf(key, CKA_VERIFY));
  EXPECT_FALSE(BoolOf(key, CKA_ENCRYPT));
  EXPECT_FALSE(BoolOf(key, CKA_DERIVE));
  CAttributes set;
  set.Allocate(3, 16);
  set.SetUlong(CKA_ACCESS, 0);
  set.SetUlong(CKA_KEY_TYPE, 0);
  ASSERT_EQ(handler_.GetAttributes(kSlot, key, set, false), CKR_OK);
  EXPECT_TRUE(set.EqualsUlong(CKA_KEY_TYPE, CKK_EC));
  EXPECT_TRUE(set.EqualsUlong(CKA_ACCESS, kUserSlot));
}

TEST_F(HandlerSCObjectsTest, LoadedObjectsCarryTheirCardPathAndFlags) {
  const u32 flags = kUserSlot | (kPinKindUser << kObjectGuardShift);
  Attach({Certificate(flags)});
  const u32 handle = FindOne(CKO_CERTIFICATE);
  CAttributes set;
  set.Allocate(4, 32);
  set.SetValue(CKA_PATH, nullptr, 0);
  set.SetUlong(CKA_OFFSET, 0xFF);
  set.SetUlong(CKA_ACCESS, 0);
  set.SetUlong(CKA_UPDATE_SLOT, 0);
  ASSERT_EQ(handler_.GetAttributes(kSlot, handle, set, false), CKR_OK);
  const Bytes path = Certificate(flags).path;
  EXPECT_TRUE(set.EqualsValue(CKA_PATH, path.data(), static_cast<u32>(path.size())));
  EXPECT_TRUE(set.EqualsUlong(CKA_OFFSET, 0));
  EXPECT_TRUE(set.EqualsUlong(CKA_ACCESS, flags));
  EXPECT_TRUE(set.EqualsUlong(CKA_UPDATE_SLOT, kSlot));  // guarded by the first PIN: its slot
}

TEST_F(HandlerSCObjectsTest, PrivateObjectsLoadOnlyAfterLogin) {
  const u32 privateFlags = kUserSlot | kObjectPrivate | kObjectSign | kObjectCardKey;
  Attach({Certificate(kUserSlot), PrivateKey(privateFlags)});
  EXPECT_TRUE(Find(CKO_PRIVATE_KEY).empty());
  LogIn();
  const u32 key = FindOne(CKO_PRIVATE_KEY);
  EXPECT_TRUE(BoolOf(key, CKA_SIGN));
  // The walk after the login hands the enumerator the user's PIN.
  ASSERT_FALSE(profile_->privateEnumerationKinds.empty());
  EXPECT_EQ(profile_->privateEnumerationKinds.back(), kUserSlot);
  // Searching again loads nothing twice.
  EXPECT_EQ(Find(0xFFFFFFFF).size(), 3u);
}

TEST_F(HandlerSCObjectsTest, ObjectsOfOtherSlotsAreNotLoaded) {
  Attach({DataObject(0x02)});
  EXPECT_TRUE(Find(CKO_DATA).empty());
}

// ---- attributes ----

TEST_F(HandlerSCObjectsTest, ReadingAPrivateObjectNeedsTheLoginAlsoForAllAttributes) {
  Attach({DataObject(kUserSlot | kObjectPrivate)});
  LogIn();
  const u32 handle = FindOne(CKO_DATA);
  for (bool all : {false, true}) {
    CAttributes set;
    set.Allocate(1, 8);
    set.SetValue(CKA_VALUE, nullptr, 0);
    EXPECT_EQ(handler_.GetAttributes(kSlot, handle, set, all), CKR_OK) << all;
    EXPECT_TRUE(set.EqualsValue(CKA_VALUE, "hello", 5)) << all;
  }
  CHandlerSCTestAccess::LogOut(handler_, kSlot);
  for (bool all : {false, true}) {
    CAttributes set;
    if (!all) {
      set.Allocate(1, 8);
      set.SetValue(CKA_VALUE, nullptr, 0);
    }
    EXPECT_EQ(handler_.GetAttributes(kSlot, handle, set, all), CKR_OBJECT_HANDLE_INVALID) << all;
    EXPECT_FALSE(set.EqualsValue(CKA_VALUE, "hello", 5)) << all;
  }
  EXPECT_EQ(TraceLines::Count("HandlerSC - Access of object not allowed"), 2u);
}

TEST_F(HandlerSCObjectsTest, BadHandleIsRefused) {
  Attach({});
  CAttributes set;
  EXPECT_EQ(handler_.GetAttributes(kSlot, 0x80000077, set, true), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(HandlerSCObjectsTest, OnlyLabelIdAndValueCanBeSet) {
  struct Case {
    TestEntry entry;
    u32 objectClass;
    CK_RV expected;
  } cases[] = {
      {Certificate(kUserSlot | kModifiable), CKO_CERTIFICATE, CKR_ATTRIBUTE_READ_ONLY},  // has a subject
      {DataObject(kUserSlot | kModifiable), CKO_DATA, CKR_ATTRIBUTE_TYPE_INVALID},       // has none
  };
  for (const Case& c : cases) {
    Attach({c.entry});
    LogIn();
    const u32 handle = FindOne(c.objectClass);
    CAttributes templ;
    templ.Allocate(1, 8);
    const Bytes subject = Hex("3000");
    templ.SetValue(CKA_SUBJECT, subject.data(), static_cast<u32>(subject.size()));
    EXPECT_EQ(handler_.SetAttributes(kSlot, handle, templ), c.expected) << c.objectClass;
    CHandlerSCTestAccess::Detach(handler_);
    handler_.ClearLoadedFlags();
  }
  EXPECT_EQ(TraceLines::Count("HandlerSC - Only possible to set CKA_LABEL, CKA_ID and CKA_VALUE"), 2u);
}

TEST_F(HandlerSCObjectsTest, SettingALabelGoesToTheCardAndNeedsALogin) {
  Attach({DataObject(kUserSlot | kModifiable)});
  const u32 handle = FindOne(CKO_DATA);
  CAttributes templ;
  templ.Allocate(1, 8);
  templ.SetString(CKA_LABEL, "Renamed");
  EXPECT_EQ(handler_.SetAttributes(kSlot, handle, templ), CKR_USER_NOT_LOGGED_IN);
  LogIn();
  EXPECT_EQ(handler_.SetAttributes(kSlot, handle, templ), CKR_OK);
  EXPECT_EQ(profile_->Count("UpdateLabel"), 1u);
  CAttributes label;
  label.Allocate(1, 16);
  label.SetValue(CKA_LABEL, nullptr, 0);
  ASSERT_EQ(handler_.GetAttributes(kSlot, handle, label, false), CKR_OK);
  EXPECT_TRUE(label.EqualsString(CKA_LABEL, "Renamed"));
}

TEST_F(HandlerSCObjectsTest, OnDemandDataObjectIsReadAtEachRequest) {
  Attach({DataObject(kUserSlot | kObjectExtractable)});
  const u32 handle = FindOne(CKO_DATA);
  auto value = [&]() {
    CAttributes set;
    set.Allocate(1, 8);
    set.SetValue(CKA_VALUE, nullptr, 0);
    EXPECT_EQ(handler_.GetAttributes(kSlot, handle, set, false), CKR_OK);
    const ByteString bytes{set.GetValueLength(CKA_VALUE),
                           static_cast<u8*>(const_cast<void*>(set.GetValuePointer(CKA_VALUE)))};
    return std::string(reinterpret_cast<const char*>(bytes.value), bytes.value ? bytes.length : 0);
  };
  profile_->entries[0].content = {'n', 'e', 'w'};
  EXPECT_EQ(value(), "new");
  // A read that fails gives an empty value, not an error.
  profile_->entries[0].path = {0x3F, 0x00, 0x77, 0x77};
  EXPECT_EQ(value(), "");
  EXPECT_EQ(TraceLines::Count("HandlerSC - Failed to update profile data object value"), 1u);
}

TEST_F(HandlerSCObjectsTest, ChangedUpdateCountReloadsTheProfile) {
  TestEntry counter = DataObject(kUserSlot | kObjectExtractable);
  counter.label = "UpdateCount";
  counter.content = {0, 0, 0, 1};
  Attach({counter});
  const u32 handle = FindOne(CKO_DATA);
  profile_->entries[0].content = {0, 0, 0, 2};
  profile_->cardUpdated = true;
  CAttributes set;
  set.Allocate(1, 8);
  set.SetValue(CKA_VALUE, nullptr, 0);
  ASSERT_EQ(handler_.GetAttributes(kSlot, handle, set, false), CKR_OK);
  const u8 now[] = {0, 0, 0, 2};
  EXPECT_TRUE(set.EqualsValue(CKA_VALUE, now, 4));
  EXPECT_EQ(TraceLines::Count("HandlerSC - Card updated by another process"), 1u);
  EXPECT_EQ(profile_->Count("Reload"), 1u);
  // The objects went with the reload and come back with the next search.
  CAttributes again;
  EXPECT_EQ(handler_.GetAttributes(kSlot, handle, again, true), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(Find(CKO_DATA).size(), 1u);
}

TEST_F(HandlerSCObjectsTest, NewKeyIdFollowsToLinkedObjects) {
  struct Case {
    bool autoUpdate;
    u32 cardUpdates;
    bool publicKeyFollows;
  } cases[] = {{true, 2, true}, {false, 1, false}};
  const bool saved = HandlerGetSettings().autoUpdateKeyId;
  for (const Case& c : cases) {
    HandlerGetSettings().autoUpdateKeyId = c.autoUpdate;
    Attach({Certificate(kUserSlot | kModifiable)});
    LogIn();
    const u32 certificate = FindOne(CKO_CERTIFICATE);
    const u32 key = FindOne(CKO_PUBLIC_KEY);
    CAttributes templ;
    templ.Allocate(1, 8);
    const u8 newId = 0x46;
    templ.SetValue(CKA_ID, &newId, 1);
    EXPECT_EQ(handler_.SetAttributes(kSlot, certificate, templ), CKR_OK) << c.autoUpdate;
    EXPECT_EQ(profile_->Count("UpdateId"), c.cardUpdates) << c.autoUpdate;
    CAttributes id;
    id.Allocate(1, 8);
    id.SetValue(CKA_ID, nullptr, 0);
    ASSERT_EQ(handler_.GetAttributes(kSlot, key, id, false), CKR_OK);
    EXPECT_EQ(id.EqualsValue(CKA_ID, &newId, 1), c.publicKeyFollows) << c.autoUpdate;
    CHandlerSCTestAccess::Detach(handler_);
    handler_.ClearLoadedFlags();
  }
  HandlerGetSettings().autoUpdateKeyId = saved;
}

TEST_F(HandlerSCObjectsTest, CreatedDataObjectIsLoadedFromTheReturnedPath) {
  Attach({});
  LogIn();
  CAttributes templ;
  templ.Allocate(4, 32);
  templ.SetUlong(CKA_CLASS, CKO_DATA);
  templ.SetString(CKA_LABEL, "Memo");
  templ.SetValue(CKA_VALUE, "abc", 3);
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(handler_.CreateObject(kSlot, templ, &handle), CKR_OK);
  CAttributes set;
  set.Allocate(3, 32);
  set.SetValue(CKA_VALUE, nullptr, 0);
  set.SetUlong(CKA_ACCESS, 0);
  ASSERT_EQ(handler_.GetAttributes(kSlot, handle, set, false), CKR_OK);
  EXPECT_TRUE(set.EqualsValue(CKA_VALUE, "abc", 3));
  EXPECT_TRUE(set.EqualsUlong(CKA_ACCESS, kUserSlot | kModifiable));
}

// ---- import ----

class HandlerSCImportTest : public HandlerSCObjectsTest {
 protected:
  CK_RV Import(const std::vector<std::pair<u32, Bytes>>& values, u32 keyType) {
    CAttributes templ;
    templ.Allocate(12, 2048);
    templ.SetUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    templ.SetUlong(CKA_KEY_TYPE, keyType);
    templ.SetValue(CKA_ID, kKeyId.data(), 1);
    for (const auto& [type, value] : values)
      templ.SetValue(type, value.data(), static_cast<u32>(value.size()));
    CK_OBJECT_HANDLE handle = 0;
    return handler_.CreateObject(kSlot, templ, &handle);
  }
};

TEST_F(HandlerSCImportTest, EcPointMustMatchTheCurve) {
  const Bytes params = Hex("06082A8648CE3D030107");  // P-256
  const Bytes value(32, 0x11);
  struct Case {
    Bytes point;
    CK_RV expected;
    u32 created;
  } cases[] = {
      {Cat(Hex("0440"), Bytes(64, 0x22)), CKR_FUNCTION_NOT_SUPPORTED, 1},  // reaches the profile
      {Cat(Hex("048183"), Bytes(131, 0x22)), CKR_TEMPLATE_INCONSISTENT, 0},
      {Cat(Hex("0442"), Bytes(66, 0x22)), CKR_TEMPLATE_INCONSISTENT, 0},  // halves longer than the value
      {Cat(Hex("0340"), Bytes(64, 0x22)), CKR_TEMPLATE_INCONSISTENT, 0},  // not an OCTET STRING
  };
  for (const Case& c : cases) {
    Attach({});
    LogIn();
    EXPECT_EQ(Import({{CKA_EC_PARAMS, params}, {CKA_EC_POINT, c.point}, {CKA_VALUE, value}}, CKK_EC),
              c.expected)
        << c.point.size();
    EXPECT_EQ(profile_->Count("CreatePrivateKey"), c.created) << c.point.size();
    CHandlerSCTestAccess::Detach(handler_);
  }
}

TEST_F(HandlerSCImportTest, RsaPartsLongerThanTheKeyRecordAreRefused) {
  const Bytes exponent = Hex("010001");
  struct Case {
    u32 type;
    size_t length;
    CK_RV expected;
    u32 created;
  } cases[] = {
      {CKA_MODULUS, 512, CKR_FUNCTION_NOT_SUPPORTED, 1},
      {CKA_MODULUS, 513, CKR_ATTRIBUTE_VALUE_INVALID, 0},
      {CKA_PRIVATE_EXPONENT, 513, CKR_ATTRIBUTE_VALUE_INVALID, 0},
      {CKA_PRIME_1, 257, CKR_ATTRIBUTE_VALUE_INVALID, 0},
      {CKA_COEFFICIENT, 257, CKR_ATTRIBUTE_VALUE_INVALID, 0},
  };
  for (const Case& c : cases) {
    Attach({});
    LogIn();
    std::vector<std::pair<u32, Bytes>> values = {{CKA_PUBLIC_EXPONENT, exponent},
                                                 {CKA_MODULUS, Bytes(256, 0xC5)},
                                                 {CKA_PRIVATE_EXPONENT, Bytes(256, 0x33)},
                                                 {CKA_PRIME_1, Bytes(128, 0xE1)},
                                                 {CKA_PRIME_2, Bytes(128, 0xE3)}};
    values.push_back({c.type, Bytes(c.length, 0xC5)});
    EXPECT_EQ(Import(values, CKK_RSA), c.expected) << c.type << " " << c.length;
    EXPECT_EQ(profile_->Count("CreatePrivateKey"), c.created) << c.type << " " << c.length;
    if (c.created) {
      EXPECT_EQ(profile_->createdModulusLength, 512u);
    }
    CHandlerSCTestAccess::Detach(handler_);
  }
}

TEST_F(HandlerSCImportTest, CreatingNeedsALoginAndAClass) {
  Attach({});
  CAttributes templ;
  templ.Allocate(1, 8);
  templ.SetString(CKA_LABEL, "x");
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(handler_.CreateObject(kSlot, templ, &handle), CKR_USER_NOT_LOGGED_IN);
  LogIn();
  EXPECT_EQ(handler_.CreateObject(kSlot, templ, &handle), CKR_TEMPLATE_INCOMPLETE);
}

TEST_F(HandlerSCObjectsTest, GeneratedPairThatDoesNotLoadIsRemoved) {
  struct Case {
    bool cardKey;
    CK_RV expected;
    size_t privateKeys;
    u32 deletes;
  } cases[] = {{true, CKR_OK, 1, 0}, {false, CKR_FUNCTION_FAILED, 0, 1}};
  for (const Case& c : cases) {
    Attach({});
    LogIn();
    if (c.cardKey) GiveCardEcKey();
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    EXPECT_EQ(GenerateEcPair(true, &publicKey, &privateKey), c.expected) << c.cardKey;
    EXPECT_EQ(Find(CKO_PRIVATE_KEY).size(), c.privateKeys) << c.cardKey;
    EXPECT_EQ(profile_->Count("DeletePrivateKey"), c.deletes) << c.cardKey;
    if (c.expected == CKR_OK) {
      // The key stays on the card: its public half is read as a card key.
      EXPECT_EQ(profile_->Count("ReadKey"), 1u);
      EXPECT_NE(privateKey, 0u);
      EXPECT_TRUE(BoolOf(privateKey, CKA_NEVER_EXTRACTABLE));
    }
    CHandlerSCTestAccess::Detach(handler_);
    handler_.ClearLoadedFlags();
  }
}

// A card key's private object takes its public half from the pair just
// generated, with an identifier or without one (given later, as a CSP
// does): else the key could not be used before the token is read again.
TEST_F(HandlerSCObjectsTest, GeneratedPrivateKeyCarriesThePublicHalfOfItsPair) {
  for (const bool withId : {true, false}) {
    Attach({});
    LogIn();
    GiveCardEcKey();
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    ASSERT_EQ(GenerateEcPair(withId, &publicKey, &privateKey), CKR_OK) << withId;
    CAttributes publicHalf;
    publicHalf.Allocate(2, 160);
    publicHalf.SetValue(CKA_EC_POINT, nullptr, 0);
    publicHalf.SetValue(CKA_EC_PARAMS, nullptr, 0);
    ASSERT_EQ(handler_.GetAttributes(kSlot, static_cast<u32>(publicKey), publicHalf, false), CKR_OK);
    ASSERT_GT(publicHalf.GetValueLength(CKA_EC_POINT), 64u);
    CAttributes privateHalf;
    privateHalf.Allocate(2, 160);
    privateHalf.SetValue(CKA_EC_POINT, nullptr, 0);
    privateHalf.SetValue(CKA_EC_PARAMS, nullptr, 0);
    ASSERT_EQ(handler_.GetAttributes(kSlot, static_cast<u32>(privateKey), privateHalf, false), CKR_OK) << withId;
    for (const u32 type : {static_cast<u32>(CKA_EC_POINT), static_cast<u32>(CKA_EC_PARAMS)}) {
      EXPECT_TRUE(privateHalf.EqualsValue(type, publicHalf.GetValuePointer(type), publicHalf.GetValueLength(type)))
          << withId << " " << type;
    }
    CHandlerSCTestAccess::Detach(handler_);
    handler_.ClearLoadedFlags();
  }
}

// ---- key operations and deletion ----

TEST_F(HandlerSCObjectsTest, AlwaysAuthenticateEndsTheLoginAfterASignatureOnly) {
  const u32 flags =
      kUserSlot | kObjectPrivate | kObjectSign | kObjectEncrypt | kObjectCardKey | kObjectAlwaysAuthenticate;
  struct Case {
    bool sign;
    bool loggedInAfter;
  } cases[] = {{true, false}, {false, true}};
  for (const Case& c : cases) {
    Attach({Certificate(kUserSlot), PrivateKey(flags)});
    LogIn();
    const u32 key = FindOne(CKO_PRIVATE_KEY);
    CBuffer input;
    input.SetData("data", 4);
    CBuffer output;
    output.Reserve(64);
    const CK_RV rv = c.sign ? handler_.Sign(kSlot, CKM_ECDSA, key, input, output)
                            : handler_.Decrypt(kSlot, CKM_ECDSA, nullptr, key, input, output);
    EXPECT_EQ(rv, CKR_OK) << c.sign;
    EXPECT_EQ(output.GetLength(), 4u) << c.sign;
    EXPECT_EQ(handler_.IsLoggedIn(kSlot, kHandlerAnyUser, nullptr), c.loggedInAfter) << c.sign;
    CHandlerSCTestAccess::Detach(handler_);
    handler_.ClearLoadedFlags();
  }
  EXPECT_EQ(TraceLines::Count("HandlerSC - Single use of key"), 1u);
}

TEST_F(HandlerSCObjectsTest, KeyOperationWithABadHandle) {
  Attach({});
  LogIn();
  CBuffer input;
  input.SetData("data", 4);
  CBuffer output;
  output.Reserve(64);
  EXPECT_EQ(handler_.Sign(kSlot, CKM_ECDSA, 0x80000099, input, output), CKR_KEY_HANDLE_INVALID);
}

TEST_F(HandlerSCObjectsTest, DestroyWithARefusedPinKeepsTheLoginAndTheObject) {
  struct Case {
    CK_RV card;
    CK_RV expected;
    size_t left;
  } cases[] = {{CKR_PIN_INCORRECT_CARD, CKR_FUNCTION_FAILED, 1}, {CKR_OK, CKR_OK, 0}};
  for (const Case& c : cases) {
    Attach({DataObject(kUserSlot | kModifiable)});
    LogIn();
    const u32 handle = FindOne(CKO_DATA);
    profile_->deleteResult = c.card;
    EXPECT_EQ(handler_.DestroyObject(kSlot, handle), c.expected) << c.card;
    EXPECT_EQ(profile_->Count("DeleteDataObject"), 1u) << c.card;
    EXPECT_EQ(CHandlerSCTestAccess::LoginKind(handler_, kSlot), kUserSlot) << c.card;
    EXPECT_EQ(Find(CKO_DATA).size(), c.left) << c.card;
    CHandlerSCTestAccess::Detach(handler_);
    handler_.ClearLoadedFlags();
  }
}

// ---- token information ----

TEST_F(HandlerSCObjectsTest, TokenInfoOfTheBaseProfile) {
  struct Case {
    CardType type;
    CK_RV expected;
  } cases[] = {{kCardTypeUnknown, CKR_TOKEN_NOT_RECOGNIZED},
               {kCardTypeUnsupported, CKR_TOKEN_NOT_RECOGNIZED},
               {7, CKR_OK}};
  for (const Case& c : cases) {
    Attach({}, c.type);
    profile_->profileId = 0;
    CK_TOKEN_INFO info{};
    EXPECT_EQ(handler_.GetTokenInfo(kSlot, false, &info), c.expected) << c.type;
    if (c.expected == CKR_OK) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 15), "Vemox Test Card");
      EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 10), "0011223344");
    }
    CHandlerSCTestAccess::Detach(handler_);
  }
}

TEST_F(HandlerSCObjectsTest, TokenInfoOfAProfile) {
  Attach({});
  CK_TOKEN_INFO info{};
  ASSERT_EQ(handler_.GetTokenInfo(kSlot, true, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 8), "Test PIN");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 10), "Vemox Test");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 4), "SN42");
  EXPECT_EQ(info.flags & (CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED | CKF_RNG),
            CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED | CKF_RNG);
  EXPECT_EQ(info.ulMaxPinLen, 8u);
  EXPECT_EQ(info.ulMinPinLen, 4u);
  EXPECT_EQ(info.firmwareVersion.major, 2);
  EXPECT_EQ(info.ulTotalPublicMemory, 0xFFFFFFFFu);
}

}  // namespace
