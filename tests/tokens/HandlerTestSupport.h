// The smart-card handler under test: a scripted reader whose card comes
// and goes, test profiles made by the handler's discovery from a script
// (PIN count, identity, the card's verdict on a PIN), and a cache client
// that keeps the cross-process PIN entries in memory. The test profiles
// enumerate no objects, so nothing here depends on object loading.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cards/Card.h"
#include "cards/Reader.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/Profile.h"
#include "profiles/ProfileFactory.h"
#include "tokens/HandlerSC.h"
#include "tokens/TokenCache.h"

// In a namespace of their own: other test support of this program has
// classes of the same names.
namespace handler_test {

// A reader whose card is there or not, counting how often it was asked;
// every command is answered 90 00. (The card tests' ScriptReader needs the
// card simulator, which this test program does not link.)
class HandlerReader : public CReader {
 public:
  HandlerReader() {
    name_ = "Script Reader";
    manufacturer_ = "Test Vendor";
  }
  ~HandlerReader() override { StopLockDelayThread(); }

  bool Connect() override { return true; }
  bool IsCardPresent() override {
    ++presenceQueries;
    return present;
  }
  CK_RV OpenCard(u8* atr, u32* length, char*, u32) override {
    if (!atr || !length) return CKR_OK;
    if (!present) return CKR_TOKEN_NOT_PRESENT_READER;
    *length = std::min<u32>(*length, sizeof atr_);
    std::memcpy(atr, atr_, *length);
    return CKR_OK;
  }
  CK_RV CloseCard() override { return CKR_OK; }
  CK_RV TransmitRaw(const u8*, u32, u8* response, u32* responseLength, u32) override {
    ++commands;
    if (*responseLength < 2) return CKR_DEVICE_ERROR;
    response[0] = 0x90;
    response[1] = 0x00;
    *responseLength = 2;
    return CKR_OK;
  }
  void SetName(const std::string& name) { name_ = name; }
  void MakeStaticPcsc() {
    static_ = true;
    kind_ = kReaderKindPcsc;
  }

  bool present = true;
  int presenceQueries = 0;
  int commands = 0;

 private:
  const u8 atr_[4] = {0x3B, 0x02, 0x14, 0x50};
};

// The PinRef records the test profiles were handed, to look at after the
// handler's operation returned: a plain array, so that the look needs no
// call that could reuse the handler's dead stack.
constexpr int kSeenMax = 16;
inline const PinRef* gSeenPins[kSeenMax];
inline int gSeenCount = 0;

// Sets ok to whether every recorded copy is wiped. Use it right after the
// operation, with no call in between (argument temporaries included).
#define HANDLER_COPIES_WIPED(ok)                                                      \
  do {                                                                                \
    ok = gSeenCount > 0;                                                              \
    for (int i_ = 0; i_ < gSeenCount; ++i_) {                                         \
      const volatile u8* b_ = gSeenPins[i_]->value;                                   \
      for (u32 j_ = 0; j_ < kPinValueSize; ++j_)                                      \
        if (b_[j_]) ok = false;                                                       \
      if (*reinterpret_cast<const volatile u32*>(&gSeenPins[i_]->length)) ok = false; \
    }                                                                                 \
  } while (0)

// What one test profile is and answers; the profiles a detection makes are
// new objects, so what they saw is recorded here.
struct ProfileScript {
  u32 pinCount = 1;
  std::string identity = "SN-0001";
  bool pinPad = false;
  u8 profileId = 0;
  bool cardUpdated = false;
  // PINs the card accepts (any when empty); every other value is refused.
  std::vector<std::string> goodPins;
  CK_RV changeResult = CKR_OK;
  CK_RV unlockResult = CKR_OK;
  CK_RV resetResult = CKR_OK;
  // A verification that went through tells the card layer the PIN's tries,
  // as the card families' verifications do.
  bool recordTries = false;

  int made = 0;  // profile objects the detections made
  int verifies = 0;
  std::vector<std::string> verified;  // every value presented
  std::vector<u8> verifiedKinds;
  int changes = 0;
  int unlocks = 0;
  int resets = 0;
  int selects = 0;
  int reloads = 0;
  int pinStates = 0;  // the tries asked of the card
  u8 unlockKind = 0;
};

class TestProfile : public CProfile {
 public:
  TestProfile(CCard* card, CCardCache* cache, ProfileScript* script)
      : CProfile(card, cache), script_(script) {
    identity_.SetText(script->identity.c_str());
    ++script->made;
  }

  CK_RV Initialize() override {
    initialized_ = true;
    return CKR_OK;
  }
  bool HasCapability(u8) override { return false; }
  void Reload() override { ++script_->reloads; }
  u8 GetProfileId() override { return script_->profileId; }
  u32 GetPinCount() override { return script_->pinCount; }
  bool HasPinKind(u8 kind) override {
    if (kind == kPinKindOfficer) return true;
    for (u32 i = 0; i < script_->pinCount; ++i)
      if (kind == (1u << i)) return true;
    return false;
  }
  bool CheckPinPad(u8) override { return script_->pinPad; }
  u32 GetPinExpire() override { return 0; }
  u32 GetPinState(u8) override {
    ++script_->pinStates;
    return 3;
  }
  u32 GetPinStatusFlags(u8 kind) override { return 0x100u | kind; }
  CK_RV PreparePin(u32, PinRef*) override { return CKR_OK; }
  CK_RV VerifyPin(PinRef* pin, bool) override {
    ++script_->verifies;
    Record(pin);
    const std::string value(reinterpret_cast<const char*>(pin->value), pin->length);
    script_->verified.push_back(value);
    script_->verifiedKinds.push_back(pin->kind);
    bool good = script_->goodPins.empty();
    for (const std::string& each : script_->goodPins) good = good || each == value;
    if (good && script_->recordTries && card_) {
      PinRef known{};
      known.kind = pin->kind;
      GetPinReference(&known);
      card_->SetPinTries(&known, 3);
    }
    return good ? CKR_OK : CKR_PIN_INCORRECT;
  }
  CK_RV ChangePin(PinRef* oldPin, PinRef* newPin) override {
    ++script_->changes;
    Record(oldPin);
    Record(newPin);
    return script_->changeResult;
  }
  CK_RV UnlockPin(PinRef* puk, PinRef* pin) override {
    ++script_->unlocks;
    script_->unlockKind = puk->kind;
    Record(puk);
    Record(pin);
    return script_->unlockResult;
  }
  CK_RV VerifyChallenge(const ByteString*) override { return CKR_OK; }
  CK_RV ResetToken(PinRef* pin) override {
    ++script_->resets;
    Record(pin);
    return script_->resetResult;
  }
  CK_RV InitToken(PinRef* pin, const ByteString*) override {
    Record(pin);
    return CKR_OK;
  }
  bool CheckCardUpdated(bool) override { return script_->cardUpdated; }
  bool IsUpdateCounterChanged(bool) override { return false; }
  u32 UpdateCounter(PinRef*, bool) override { return 0; }
  CK_RV SelectApplication(CardPath*) override {
    ++script_->selects;
    return CKR_OK;
  }
  CK_RV ApplyCardContext(bool) override { return CKR_OK; }
  CK_RV BeginCardSession() override { return CKR_OK; }
  void EndCardSession() override {}
  void InvalidateCache() override {}
  void SetStateFlag(u8, bool) override {}
  void ClearStateFlags() override {}
  void ForceSecureMessaging(bool) override {}
  bool GetSettingInt(const char*, const char*, u8, i32*) override { return false; }
  // Nothing on the card to enumerate.
  CK_RV NextPrivateKey(u32*, ProfileObjectEntry*, PinRef*) override { return CKR_FUNCTION_FAILED; }
  CK_RV NextPublicKey(u32*, ProfileObjectEntry*) override { return CKR_FUNCTION_FAILED; }
  CK_RV NextSecretKey(u32*, ProfileObjectEntry*) override { return CKR_FUNCTION_FAILED; }
  CK_RV NextCertificate(u32*, ProfileObjectEntry*) override { return CKR_FUNCTION_FAILED; }
  CK_RV NextDataObject(u32*, ProfileObjectEntry*) override { return CKR_FUNCTION_FAILED; }
  CK_RV ReadData(CardPath*, ByteString*, PinRef*, u32) override { return CKR_FUNCTION_FAILED; }

 private:
  void Record(const PinRef* pin) {
    if (gSeenCount < kSeenMax) gSeenPins[gSeenCount++] = pin;
  }
  ProfileScript* script_;
};

// The cross-process entries of the cache service, in memory.
class HandlerCache : public CTokenCache {
 public:
  bool IsServiceAvailable() override { return available; }
  CK_RV GetServiceValue(const char* identity, u32 kind, u8* buffer, u32* length) override {
    ++reads;
    if (!available) return CKR_FUNCTION_FAILED;
    auto it = entries.find(Key(identity, kind));
    if (it == entries.end() || it->second.size() > *length) return CKR_FUNCTION_FAILED;
    std::memcpy(buffer, it->second.data(), it->second.size());
    *length = static_cast<u32>(it->second.size());
    return CKR_OK;
  }
  CK_RV SetServiceValue(const char* identity, u32 kind, const u8* bytes, u32 length) override {
    if (!available) return CKR_FUNCTION_FAILED;
    if (!(bytes && length) && failRemove) return CKR_FUNCTION_FAILED;
    if (bytes && length) {
      ++stores;
      entries[Key(identity, kind)] = std::string(reinterpret_cast<const char*>(bytes), length);
    } else {
      entries.erase(Key(identity, kind));
    }
    return CKR_OK;
  }
  void Reset() override { ++resets; }

  static std::string Key(const char* identity, u32 kind) {
    return std::string(identity) + "#" + std::to_string(kind);
  }
  std::string* Entry(const std::string& identity) {
    auto it = entries.find(Key(identity.c_str(), kCacheKindUserPin));
    return it == entries.end() ? nullptr : &it->second;
  }

  bool available = true;
  bool failRemove = false;
  std::map<std::string, std::string> entries;
  int reads = 0;
  int stores = 0;
  int resets = 0;
};

// One handler on a scripted reader at a reader position, its profiles
// from the scripts, its cache client a HandlerCache.
class HandlerTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    Scripts().clear();
    gSeenCount = 0;
    LastCache() = nullptr;
    TokenRegisterCacheFactory(&MakeCache);
    handler_sc_internal::SetProfileFinder(&FindProfile);
    TraceLines::Clear();
    savedTrace_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    HandlerGetSettings() = HandlerSettings();
  }
  void TearDown() override {
    handler_.reset();
    TraceSetCallback(savedTrace_);
    handler_sc_internal::SetProfileFinder(nullptr);
    TokenRegisterCacheFactory(nullptr);
    HandlerGetSettings() = HandlerSettings();
    Scripts().clear();
    ConfigTestRoot::TearDown();
  }

  // A new handler and no profiles, for the next case of a table.
  void Restart() {
    handler_.reset();
    Scripts().clear();
    HandlerGetSettings() = HandlerSettings();
    TraceLines::Clear();
    gSeenCount = 0;
  }
  // A profile of the card at the next discovery index.
  ProfileScript& AddProfile(u32 pinCount) {
    Scripts().push_back(std::make_unique<ProfileScript>());
    Scripts().back()->pinCount = pinCount;
    return *Scripts().back();
  }
  ProfileScript& Script(size_t i) { return *Scripts().at(i); }

  // Opens the handler on a new reader; the card is detected at once.
  void Open(bool detect = true, bool staticPcsc = false, std::recursive_mutex* outer = nullptr) {
    handler_ = std::make_unique<CHandlerSC>();
    reader_ = new HandlerReader();
    if (staticPcsc) reader_->MakeStaticPcsc();
    ASSERT_EQ(handler_->OpenReader(reader_, outer), CKR_OK);
    cache_ = LastCache();
    if (detect) {
      ASSERT_EQ(Detect(), CKR_OK);
    }
  }
  CK_RV Detect(bool keepLogins = false) {
    if (!handler_->Enter()) return CKR_FUNCTION_FAILED;
    const CK_RV rv = handler_->DetectCard(keepLogins);
    handler_->Leave(0, kLeavePlain);
    return rv;
  }
  // Slot ids of the handler's position.
  u32 Slot(u32 relative) const { return 3 * position_ + relative; }
  CBuffer Pin(const std::string& text) {
    CBuffer pin;
    pin.SetData(text.data(), static_cast<u32>(text.size()));
    return pin;
  }
  std::string* CachedPin(const std::string& identity = "SN-0001") { return cache_->Entry(identity); }

  std::unique_ptr<CHandlerSC> handler_;
  HandlerReader* reader_ = nullptr;  // owned by the handler
  HandlerCache* cache_ = nullptr;    // owned by the handler
  u32 position_ = 0;

 private:
  static std::vector<std::unique_ptr<ProfileScript>>& Scripts() {
    static std::vector<std::unique_ptr<ProfileScript>> scripts;
    return scripts;
  }
  static HandlerCache*& LastCache() {
    static HandlerCache* cache = nullptr;
    return cache;
  }
  static CTokenCache* MakeCache() {
    LastCache() = new HandlerCache();
    return LastCache();
  }
  static CProfile* FindProfile(CCard* card, CCardCache* cache, u32 index, ProfileDetection*) {
    if (index >= Scripts().size()) return nullptr;
    return new TestProfile(card, cache, Scripts()[index].get());
  }

  TraceOutputCallback savedTrace_ = nullptr;
};

}  // namespace handler_test
