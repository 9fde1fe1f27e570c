// The card-driven profile on a card family of the test's own (card family
// 23 with the four hooks): each operation as a case of one table, with its
// result and the card calls it made, in order.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cards/CardDriven.h"
#include "cards/CardTestSupport.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/ProfileFactory.h"
#include "profiles/ProfileMD.h"

namespace {

using Calls = std::vector<std::string>;

class DrivenCard : public CCardDriven {
 public:
  explicit DrivenCard(CReader* reader) : CCardDriven(reader) { SetVersion(2, 7); }

  u32 GetInformationSize() override { return 12; }
  CK_RV LoadInformation(u8* record, u32 size) override {
    bool zero = true;
    for (u32 i = 0; i < size; ++i) zero = zero && record[i] == 0;
    calls.push_back("LoadInformation " + std::to_string(size) + (zero ? " zeroed" : " dirty"));
    return hookResult;
  }
  CK_RV BeginPinOperation(PinRef* pin) override {
    calls.push_back("Begin " + std::to_string(pin->kind));
    return hookResult;
  }
  CK_RV EndPinOperation(PinRef* pin) override {
    calls.push_back("End " + std::to_string(pin->kind));
    return hookResult;
  }
  CK_RV CreateKey(u32 keyType, u32 keySpec, u32 bits, CardKeyRecord*) override {
    calls.push_back("CreateKey " + std::to_string(keyType) + " " + std::to_string(keySpec) + " " +
                    std::to_string(bits));
    return CKR_OK;
  }
  CK_RV GetSerialNumber(char* text, u32* length) override {
    calls.push_back("GetSerialNumber");
    std::memcpy(text, "D23-0042", 8);
    *length = 8;
    return CKR_OK;
  }
  CK_RV VerifyPin(PinRef* pin) override {
    calls.push_back("VerifyPin " + std::to_string(pin->reference) + " " +
                    std::string(reinterpret_cast<const char*>(pin->value), pin->length));
    return verifyResult;
  }
  CK_RV ChangePin(PinRef* oldPin, PinRef*) override {
    calls.push_back("ChangePin " + std::to_string(oldPin->reference));
    return CKR_OK;
  }
  u32 GetPinTries(const PinRef*, bool) override { return tries; }

  Calls calls;
  CK_RV hookResult = CKR_OK;
  CK_RV verifyResult = CKR_OK;
  u32 tries = kPinTriesUnknown;
};

PinRef Pin(u8 kind, const char* value) {
  PinRef pin{};
  pin.kind = kind;
  pin.length = static_cast<u32>(std::strlen(value));
  std::memcpy(pin.value, value, pin.length);
  return pin;
}

class ProfileMDTest : public CardTraceTest {
 protected:
  void SetUp() override {
    CardTraceTest::SetUp();
    card_ = std::make_unique<DrivenCard>(&reader_);
    CProfile* found = nullptr;
    ASSERT_TRUE(ProfileCreateByType(card_.get(), nullptr, 0, &found));
    profile_.reset(found);
    ASSERT_NE(dynamic_cast<CProfileMD*>(found), nullptr);
    card_->calls.clear();
  }

  ScriptReader reader_;
  std::unique_ptr<DrivenCard> card_;
  std::unique_ptr<CProfile> profile_;
};

TEST_F(ProfileMDTest, IsTheProfileOfFamily23WithTheCardsVersion) {
  EXPECT_EQ(profile_->GetProfileId(), 11);
  u8 major = 0, minor = 0;
  profile_->GetVersion(&major, &minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 7);
  TestCard other(&reader_);
  EXPECT_EQ(CProfileMD::Create(&other, nullptr), nullptr);
}

TEST_F(ProfileMDTest, EachOperationAnswersAndCallsTheCardAsTheTableSays) {
  struct Case {
    const char* what;
    std::function<CK_RV(CProfile&, DrivenCard&)> call;
    CK_RV rv;
    Calls calls;
  };
  const Case cases[] = {
      {"initialize loads the card's information",
       [](CProfile& p, DrivenCard&) { return p.Initialize(); },
       CKR_OK,
       {"GetSerialNumber", "LoadInformation 12 zeroed"}},
      {"initialize does not mind the hook failing",
       [](CProfile& p, DrivenCard& c) {
         c.hookResult = CKR_DEVICE_ERROR;
         return p.Initialize();
       },
       CKR_OK,
       {"GetSerialNumber", "LoadInformation 12 zeroed"}},
      {"no PIN label",
       [](CProfile& p, DrivenCard&) {
         char label[32];
         return p.GetPinLabel(1, label, sizeof label, true);
       },
       CKR_FUNCTION_FAILED,
       {}},
      {"the card's serial number",
       [](CProfile& p, DrivenCard&) {
         char field[16];
         const CK_RV rv = p.GetSerialNumberText(field, sizeof field);
         return rv == CKR_OK && std::string(field, sizeof field) == "D23-0042        " ? CKR_OK : CKR_GENERAL_ERROR;
       },
       CKR_OK,
       {"GetSerialNumber"}},
      {"verify between the hooks",
       [](CProfile& p, DrivenCard&) {
         PinRef pin = Pin(1, "1234");
         return p.VerifyPin(&pin, false);
       },
       CKR_OK,
       {"Begin 1", "VerifyPin 1 1234", "End 1"}},
      {"a wrong PIN still ends the bracket, the card's result",
       [](CProfile& p, DrivenCard& c) {
         c.verifyResult = CKR_PIN_INCORRECT;
         c.hookResult = CKR_DEVICE_ERROR;
         PinRef pin = Pin(1, "9999");
         return p.VerifyPin(&pin, false);
       },
       CKR_PIN_INCORRECT,
       {"Begin 1", "VerifyPin 1 9999", "End 1"}},
      {"a PIN of no user role is refused inside the bracket",
       [](CProfile& p, DrivenCard&) {
         PinRef pin = Pin(2, "1234");
         return p.VerifyPin(&pin, false);
       },
       CKR_FUNCTION_FAILED,
       {"Begin 2", "End 2"}},
      {"change between the hooks",
       [](CProfile& p, DrivenCard&) {
         PinRef old = Pin(1, "1234");
         PinRef next = Pin(1, "5678");
         return p.ChangePin(&old, &next);
       },
       CKR_OK,
       {"Begin 1", "ChangePin 1", "End 1"}},
      {"an RSA signature key",
       [](CProfile& p, DrivenCard&) {
         CardKeyRecord key{};
         key.keyType = kCardKeyRsa;
         key.modulusBits = 2048;
         return p.CreatePrivateKey(&key, nullptr, nullptr, kObjectSign, nullptr, nullptr);
       },
       CKR_OK,
       {"CreateKey 0 2 2048"}},
      {"an RSA key that decrypts is an exchange key",
       [](CProfile& p, DrivenCard&) {
         CardKeyRecord key{};
         key.keyType = kCardKeyRsa;
         key.modulusBits = 1024;
         return p.CreatePrivateKey(&key, nullptr, nullptr, kObjectSign | kObjectEncrypt, nullptr, nullptr);
       },
       CKR_OK,
       {"CreateKey 0 1 1024"}},
      {"an RSA key that unwraps is an exchange key",
       [](CProfile& p, DrivenCard&) {
         CardKeyRecord key{};
         key.keyType = kCardKeyRsa;
         key.modulusBits = 3072;
         return p.CreatePrivateKey(&key, nullptr, nullptr, kObjectWrap, nullptr, nullptr);
       },
       CKR_OK,
       {"CreateKey 0 1 3072"}},
      {"an EC key is not created",
       [](CProfile& p, DrivenCard&) {
         CardKeyRecord key{};
         key.keyType = 2;
         return p.CreatePrivateKey(&key, nullptr, nullptr, kObjectSign, nullptr, nullptr);
       },
       CKR_MECHANISM_INVALID,
       {}},
      {"no data is read",
       [](CProfile& p, DrivenCard&) {
         CardPath path{};
         u8 room[8];
         ByteString out{sizeof room, room};
         return p.ReadData(&path, &out, nullptr, 0);
       },
       CKR_FUNCTION_FAILED,
       {}},
      {"no private keys",
       [](CProfile& p, DrivenCard&) {
         u32 cursor = 0;
         ProfileObjectEntry entry{};
         return p.NextPrivateKey(&cursor, &entry, nullptr);
       },
       CKR_FUNCTION_FAILED,
       {}},
      {"no certificates",
       [](CProfile& p, DrivenCard&) {
         u32 cursor = 0;
         ProfileObjectEntry entry{};
         return p.NextCertificate(&cursor, &entry);
       },
       CKR_FUNCTION_FAILED,
       {}},
      {"no data objects",
       [](CProfile& p, DrivenCard&) {
         u32 cursor = 0;
         ProfileObjectEntry entry{};
         return p.NextDataObject(&cursor, &entry);
       },
       CKR_FUNCTION_FAILED,
       {}},
      {"no certificate written",
       [](CProfile& p, DrivenCard&) { return p.WriteCertificate(0, nullptr, nullptr, nullptr, 0, nullptr, nullptr); },
       CKR_FUNCTION_FAILED,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    card_->calls.clear();
    card_->hookResult = CKR_OK;
    card_->verifyResult = CKR_OK;
    EXPECT_EQ(c.call(*profile_, *card_), c.rv);
    EXPECT_EQ(card_->calls, c.calls);
  }
}

TEST_F(ProfileMDTest, PinInfoByRoleAndTries) {
  struct Case {
    u8 kind;
    u32 tries;
    CK_RV rv;
    u8 minLength;
    u32 flags;
  } cases[] = {
      {1, kPinTriesUnknown, CKR_OK, 4, 0x10},
      {1, 3, CKR_OK, 4, 0x10},
      {1, 2, CKR_OK, 4, 0x10 | 0x1000},
      {1, 1, CKR_OK, 4, 0x10 | 0x2000},
      {1, 0, CKR_OK, 4, 0x10 | 0x4000},
      {0x41, kPinTriesUnknown, CKR_OK, 8, 0x10},
      {0x81, 1, CKR_OK, 4, 0x10 | 0x2000},
      {2, 3, CKR_FUNCTION_FAILED, 0, 0},
      {0x40, 3, CKR_FUNCTION_FAILED, 0, 0},
      {0x80, 3, CKR_FUNCTION_FAILED, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int{c.kind} << " tries " << c.tries);
    card_->tries = c.tries;
    PinInfo info{};
    ASSERT_EQ(profile_->GetPinInfo(c.kind, &info), c.rv);
    PinRef pin{};
    pin.kind = c.kind;
    ASSERT_EQ(profile_->GetPinReference(&pin), CKR_OK);
    EXPECT_EQ(pin.reference, c.kind);
    if (c.rv != CKR_OK) continue;
    EXPECT_EQ(info.minLength, c.minLength);
    EXPECT_EQ(info.maxLength, 8);
    EXPECT_EQ(info.storedLength, 8);
    EXPECT_EQ(info.padChar, 0);
    EXPECT_EQ(info.flags, c.flags);
  }
}

TEST_F(ProfileMDTest, AFamily23CardWithoutTheHooksIsStillServed) {
  TestCard plain(&reader_);
  plain.SetType(kCardTypeDriven);
  std::unique_ptr<CProfile> profile(CProfileMD::Create(&plain, nullptr));
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->Initialize(), CKR_OK);
  PinRef pin = Pin(1, "1234");
  EXPECT_EQ(profile->VerifyPin(&pin, false), CKR_OK);
  EXPECT_EQ(plain.verifies, 1);
  CardKeyRecord key{};
  key.keyType = kCardKeyRsa;
  EXPECT_EQ(profile->CreatePrivateKey(&key, nullptr, nullptr, 0, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

}  // namespace
