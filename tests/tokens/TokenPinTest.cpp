#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agent/service/ServiceMask.h"
#include "core/ConfigTestRoot.h"
#include "core/Encoding.h"
#include "pkcs11/HelperPkcs11TokenValue.h"
#include "tokens/TokenPinTestSupport.h"

namespace {

std::string Base64Of(const std::string& text) {
  char buffer[128] = {};
  Base64EncodeTo(buffer, sizeof buffer, text.data(), static_cast<u32>(text.size()));
  return buffer;
}

size_t CountEntries(const std::string& list) {
  if (list == "<none>" || list.empty()) return 0;
  size_t n = 1;
  for (char c : list) n += c == ';';
  return n;
}

class TokenPinTest : public ConfigTestRoot {
 protected:
  void Settings(const std::string& lines) { Write(MainPath(), "[TokenVSC]\n" + lines); }

  static void Set(CBuffer& buffer, const std::string& text) {
    buffer.SetData(text.data(), static_cast<u32>(text.size()));
  }

  // A user PIN change as the token kinds make it: check, change, record.
  CK_RV Change(const std::string& from, const std::string& to) {
    CBuffer oldPin, newPin;
    Set(oldPin, from);
    Set(newPin, to);
    CK_RV rv = token_.CheckPinPolicy("TokenVSC", newPin, &oldPin, false);
    if (rv != CKR_OK) return rv;
    token_.pin = to;
    token_.UpdatePinHistory(&oldPin, newPin);
    return CKR_OK;
  }

  std::string History() const { return token_.ObjectValue("TokenValuesPrivate"); }

  FakePinToken token_;
};

TEST_F(TokenPinTest, NoSettingsPassShortPinAndRecordOnlyTheDate) {
  Settings("");
  token_.pin = "P0";
  EXPECT_EQ(Change("P0", "1"), CKR_OK);
  EXPECT_EQ(token_.HistoryCount(), 0u);
  EXPECT_EQ(token_.Expire(), 0xFFFFFFFFu);
  EXPECT_EQ(History(), "<none>");
  const std::string values = token_.ObjectValue("TokenValues");
  ASSERT_EQ(values.rfind("Password Last Change=", 0), 0u) << values;
  const std::string time = values.substr(21, values.size() - 22);
  EXPECT_EQ(time.size(), 15u);
  EXPECT_EQ(time.back(), 'Z');
  // The temporary login is ended again.
  EXPECT_FALSE(token_.loggedIn);
}

TEST_F(TokenPinTest, HistoryKeepsTheLastPinsAndRefusesThem) {
  Settings("PinHistory=3\n");
  token_.pin = "P0";
  for (const char* next : {"P1", "P2", "P3", "P4"}) ASSERT_EQ(Change(token_.pin, next), CKR_OK) << next;
  const std::string history = History();
  EXPECT_EQ(CountEntries(history), 3u) << history;
  // No entry gives a PIN back: neither the PIN nor its Base64 form is kept.
  for (const char* old : {"P1", "P2", "P3"}) {
    EXPECT_EQ(history.find(old), std::string::npos) << history;
    EXPECT_EQ(history.find(Base64Of(old)), std::string::npos) << history;
  }
  EXPECT_EQ(Change("P4", "P2"), 0xA1u);
  EXPECT_EQ(Change("P4", "P3"), 0xA1u);
  EXPECT_EQ(Change("P4", "P4"), 0xA1u);
  EXPECT_EQ(token_.pin, "P4");
  EXPECT_EQ(Change("P4", "P0"), CKR_OK);  // dropped from the history
  EXPECT_EQ(CountEntries(History()), 3u);
  EXPECT_EQ(Change("P0", "P1"), CKR_OK);  // P1 was the oldest and is gone now
}

TEST_F(TokenPinTest, HistoryOfOneAndOfNone) {
  Settings("PinHistory=1\n");
  token_.pin = "P0";
  ASSERT_EQ(Change("P0", "P1"), CKR_OK);
  ASSERT_EQ(Change("P1", "P2"), CKR_OK);
  EXPECT_EQ(CountEntries(History()), 1u);
  EXPECT_EQ(Change("P2", "P1"), 0xA1u);
  EXPECT_EQ(Change("P2", "P0"), CKR_OK);

  Settings("PinHistory=0\n");
  EXPECT_EQ(Change("P0", "P0"), CKR_OK);
  EXPECT_EQ(Change("P0", "P2"), CKR_OK);
}

TEST_F(TokenPinTest, OldBase64HistoryIsHonouredThenReplaced) {
  Settings("PinHistory=3\n");
  token_.pin = "P3";
  token_.PutObject("TokenValuesPrivate", true,
                   "Password History=" + Base64Of("P1") + ";" + Base64Of("P2") + "\n");
  EXPECT_EQ(Change("P3", "P2"), 0xA1u);
  EXPECT_EQ(Change("P3", "P1"), 0xA1u);
  ASSERT_EQ(Change("P3", "P4"), CKR_OK);
  const std::string history = History();
  EXPECT_EQ(CountEntries(history), 3u) << history;
  EXPECT_EQ(history.find(Base64Of("P1")), std::string::npos) << history;
  EXPECT_EQ(history.find(Base64Of("P2")), std::string::npos) << history;
  // The converted entries still stand for their PINs.
  EXPECT_EQ(Change("P4", "P1"), 0xA1u);
  EXPECT_EQ(Change("P4", "P2"), 0xA1u);
  EXPECT_EQ(Change("P4", "P3"), 0xA1u);
}

TEST_F(TokenPinTest, DamagedHistoryNeitherCrashesNorMatches) {
  Settings("PinHistory=4\n");
  token_.pin = "P0";
  const std::string longEntry(70, 'A');
  const std::string damaged[] = {
      "#",
      "#zz",
      "#" + std::string(56, 'G'),
      "#" + std::string(200, '0'),
      "!!!!",
      "====",
      longEntry,
      ";;;",
      "\x01\x02\xff",
  };
  for (const std::string& list : damaged) {
    token_.pin = "P0";
    token_.objects.clear();
    token_.PutObject("TokenValuesPrivate", true, "Password History=" + list + "\n");
    EXPECT_EQ(Change("P0", "P9"), CKR_OK) << list;
    // The entry added beside the damaged ones works.
    EXPECT_EQ(Change("P9", "P0"), 0xA1u) << list;
  }
  // Entries were read into a 64-byte field: a 60-character one matches, a
  // 64-character one was cut and never matched.
  const std::string pin45(45, 'q');
  token_.pin = "P0";
  token_.objects.clear();
  token_.PutObject("TokenValuesPrivate", true, "Password History=" + Base64Of(pin45) + "\n");
  EXPECT_EQ(Change("P0", pin45), 0xA1u);
  const std::string pin48(48, 'q');
  token_.objects.clear();
  token_.PutObject("TokenValuesPrivate", true, "Password History=" + Base64Of(pin48) + "\n");
  EXPECT_EQ(Change("P0", pin48), CKR_OK);
}

TEST_F(TokenPinTest, HistoryTooLongToReadCountsAsEmpty) {
  Settings("PinHistory=2\n");
  token_.pin = "P0";
  token_.PutObject("TokenValuesPrivate", true, "Password History=" + std::string(10 * 86, 'A') + "\n");
  ASSERT_EQ(Change("P0", "P1"), CKR_OK);
  EXPECT_EQ(CountEntries(History()), 1u) << History();
  // An absurd count neither overflows the bound nor breaks the history.
  Settings("PinHistory=0xFFFFFFFF\n");
  ASSERT_EQ(Change("P1", "P2"), CKR_OK);
  EXPECT_EQ(Change("P2", "P0"), 0xA1u);
  EXPECT_EQ(CountEntries(History()), 2u);
}

TEST_F(TokenPinTest, OtherPinSlotsOfACardKeepNoHistory) {
  FakePinToken second(2);
  second.pin = "P0";
  Settings("PinHistory=3\n");
  CBuffer oldPin, newPin;
  Set(oldPin, "P0");
  Set(newPin, "P0");
  EXPECT_EQ(second.CheckPinPolicy("TokenVSC", newPin, &oldPin, false), CKR_OK);
  second.UpdatePinHistory(&oldPin, newPin);
  second.ResetPinHistory(newPin);
  EXPECT_TRUE(second.objects.empty());
  EXPECT_EQ(second.logins, 0);
}

TEST_F(TokenPinTest, TemporaryLoginWithAWrongOldPinFails) {
  Settings("PinHistory=3\n");
  token_.pin = "P0";
  CBuffer oldPin, newPin;
  Set(oldPin, "bad");
  Set(newPin, "P1");
  EXPECT_EQ(token_.CheckPinPolicy("TokenVSC", newPin, &oldPin, false), CKR_PIN_INCORRECT);
  // A failed check keeps the fields as they were.
  EXPECT_EQ(token_.HistoryCount(), 0u);
  EXPECT_EQ(token_.Expire(), 0u);
  // A login that was already there stays.
  token_.loggedIn = true;
  EXPECT_EQ(token_.CheckPinPolicy("TokenVSC", newPin, &oldPin, false), CKR_OK);
  EXPECT_TRUE(token_.loggedIn);
}

TEST_F(TokenPinTest, PolicySettingsApply) {
  Settings("PinMinLen=4\nPinMaxLen=6\nPinType=0x105\nPinPolicy=0xFFFFFFF0\n");
  CBuffer pin;
  Set(pin, "123");
  EXPECT_EQ(token_.CheckPinPolicy("TokenVSC", pin, nullptr, true), 0xA2u);
  Set(pin, "12a4");
  EXPECT_EQ(token_.CheckPinPolicy("TokenVSC", pin, nullptr, true), 0xA1u);  // type 5 from the low byte
  Set(pin, "1234");
  EXPECT_EQ(token_.CheckPinPolicy("TokenVSC", pin, nullptr, true), CKR_OK);
  // An empty PIN does not pass a required length.
  pin.Clear();
  EXPECT_EQ(token_.CheckPinPolicy("TokenVSC", pin, nullptr, true), 0xA2u);
}

TEST_F(TokenPinTest, WithoutConfigurationTheTokenBoundsHold) {
  FakePinToken token;
  token.SetPinLengths(4, 8);
  EXPECT_EXIT(
      {
        ContextGet()->settings.clearGlobalObjectAtShutdown = true;
        ContextRelease();
        CBuffer pin;
        int failed = GetConfig() == nullptr ? 0 : 10;
        if (token.CheckPinPolicy("TokenVSC", pin, nullptr, false) != 0xA2) failed += 1;
        pin.SetData("123", 3);
        if (token.CheckPinPolicy("TokenVSC", pin, nullptr, false) != 0xA2) failed += 2;
        pin.SetData("123456789", 9);
        if (token.CheckPinPolicy("TokenVSC", pin, nullptr, false) != 0xA2) failed += 4;
        pin.SetData("1234", 4);
        if (token.CheckPinPolicy("TokenVSC", pin, nullptr, false) != CKR_OK) failed += 8;
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TokenPinTest, ResetRemovesTheHistoryAndRecordsTheDate) {
  Settings("PinHistory=3\n");
  token_.pin = "P0";
  ASSERT_EQ(Change("P0", "P1"), CKR_OK);
  ASSERT_EQ(CountEntries(History()), 1u);
  CBuffer pin;
  Set(pin, "P1");
  token_.ResetPinHistory(pin);
  EXPECT_EQ(History(), "<none>");
  EXPECT_NE(token_.ObjectValue("TokenValues").find("Password Last Change="), std::string::npos);
  EXPECT_FALSE(token_.loggedIn);
  // A wrong PIN records nothing.
  ASSERT_EQ(Change("P1", "P2"), CKR_OK);
  Set(pin, "bad");
  token_.ResetPinHistory(pin);
  token_.loggedIn = true;
  EXPECT_EQ(CountEntries(History()), 1u);
}

TEST_F(TokenPinTest, NothingRecordedBeforeAPolicyCheck) {
  token_.pin = "P1";
  CBuffer oldPin, newPin;
  Set(oldPin, "P0");
  Set(newPin, "P1");
  token_.UpdatePinHistory(&oldPin, newPin);
  EXPECT_TRUE(token_.objects.empty());
  EXPECT_EQ(token_.logins, 0);
}

TEST_F(TokenPinTest, WriteFailureLeavesTheChange) {
  Settings("PinHistory=3\n");
  token_.pin = "P0";
  token_.failWrites = true;
  EXPECT_EQ(Change("P0", "P1"), CKR_OK);
  EXPECT_TRUE(token_.objects.empty());
  EXPECT_FALSE(token_.loggedIn);
}

class TokenPinSsoTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    cache_ = token_.UseFakeCache();
    token_.SetSerial("SER-1");
  }
  bool Load(const std::string& lines) {
    Write(MainPath(), "[TokenVSC]\n" + lines);
    CConfig* config = GetConfig();
    bool active = token_.LoadSingleSignOn("TokenVSC", config);
    ReleaseConfig(config);
    return active;
  }

  FakePinToken token_;
  FakeCache* cache_ = nullptr;
};

TEST_F(TokenPinSsoTest, StoresAndReturnsThePinUnderTheSerial) {
  CBuffer pin;
  EXPECT_FALSE(token_.GetSsoPassword(pin));
  EXPECT_EQ(cache_->asked, 0);
  ASSERT_TRUE(Load(""));
  CBuffer given;
  given.SetData("1234", 4);
  EXPECT_TRUE(token_.StoreSsoPassword(&given));
  EXPECT_EQ(cache_->values.count(FakeCache::Key("SER-1", 0x1000001)), 1u);
  ASSERT_TRUE(token_.GetSsoPassword(pin));
  EXPECT_TRUE(pin.IsEqual(given));
  EXPECT_TRUE(token_.StoreSsoPassword(nullptr));
  EXPECT_TRUE(cache_->values.empty());
  EXPECT_FALSE(token_.GetSsoPassword(pin));
  // A value longer than a PIN is not taken.
  cache_->values[FakeCache::Key("SER-1", 0x1000001)] = std::string(65, 'x');
  EXPECT_FALSE(token_.GetSsoPassword(pin));
}

TEST_F(TokenPinSsoTest, InactiveWhenSwitchedOffUnavailableOrWithoutSerial) {
  EXPECT_FALSE(Load("SingleSignOn=0\n"));
  cache_->asked = 0;
  CBuffer pin;
  EXPECT_FALSE(token_.GetSsoPassword(pin));
  EXPECT_FALSE(token_.StoreSsoPassword(&pin));
  EXPECT_EQ(cache_->asked, 0);

  cache_->available = false;
  EXPECT_FALSE(Load(""));
  cache_->available = true;

  FakePinToken blank;
  blank.UseFakeCache();
  blank.SetSerial("");
  CConfig* config = GetConfig();
  EXPECT_FALSE(blank.LoadSingleSignOn("TokenVSC", config));
  EXPECT_FALSE(blank.LoadSingleSignOn(nullptr, config));
  ReleaseConfig(config);
}

TEST_F(TokenPinSsoTest, TheBuiltInClientIsOffWithoutTheCacheInTheClientMask) {
  const u32 saved = ctx_->serviceClientMask;
  ctx_->serviceClientMask = kServiceMaskNone;
  FakePinToken plain;
  plain.SetSerial("SER-2");
  CConfig* config = GetConfig();
  EXPECT_FALSE(plain.LoadSingleSignOn("TokenVSC", config));
  ReleaseConfig(config);
  CCache cache;
  u8 buffer[8];
  u32 length = sizeof buffer;
  EXPECT_FALSE(cache.IsServiceAvailable());
  EXPECT_EQ(cache.GetServiceValue("x", 0x1000001, buffer, &length), CKR_FUNCTION_FAILED);
  EXPECT_EQ(cache.SetServiceValue("x", 0x1000001, buffer, 1), CKR_FUNCTION_FAILED);
  ctx_->serviceClientMask = saved;
}

}  // namespace
