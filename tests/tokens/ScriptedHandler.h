// A smart-card handler with scripted answers and recorded calls, for the
// token, supervisor and core tests; and an external reader driven by a test
// object through the callbacks of the external slot record, whose card
// check can be made to block until the test lets it go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cards/Reader.h"
#include "cards/ReaderExtern.h"
#include "tokens/HandlerSC.h"

struct ScriptedObject {
  CK_OBJECT_HANDLE handle;
  u32 type;  // the attribute the search compares
  std::string value;
};

class ScriptedHandler : public CHandlerSC {
 public:
  ScriptedHandler() { ++Created(); }
  ~ScriptedHandler() override {
    delete reader_;
    ++Destroyed();
  }
  static std::atomic<int>& Created() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& Destroyed() {
    static std::atomic<int> n{0};
    return n;
  }

  // ---- life
  CK_RV OpenReaderByName(const char*, std::recursive_mutex*) override { return CKR_FUNCTION_FAILED; }
  CK_RV OpenReader(CReader* reader, std::recursive_mutex*) override {
    reader_ = reader;
    return CKR_OK;
  }
  void Shutdown() override {
    ++shutdowns;
    if (reader_) reader_->Release();
  }
  bool IsReaderOpen() override { return reader_ && reader_->IsOpen(); }
  bool IsExternal() const override { return true; }
  CReader* GetReader() const override { return reader_; }
  void NotifyReader(bool) override { ++cancels; }

  // ---- card state: the card is in the first slot only
  bool CheckCard(u32 slot, bool) override {
    ++checks;
    return (slot - 1) % 3 == 0 && reader_ && reader_->IsCardPresent();
  }
  // What it saw last, without asking the reader.
  bool IsPresent(u32 slot) override { return (slot - 1) % 3 == 0 && reader_; }
  bool NeedsCardCheck(u32 slot, bool known) override {
    ++needsChecks;
    return (slot - 1) % 3 == 0 && reader_ && reader_->IsCardPresent() != known;
  }
  CK_RV GetSlotInfo(u32, CK_SLOT_INFO* info) override {
    std::memset(info, ' ', sizeof *info);
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    return CKR_OK;
  }

  // ---- forwarding
  CK_RV GetMechanismList(u32, CK_MECHANISM_TYPE* list, u32* count) override {
    if (*count < mechanisms.size()) return CKR_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < mechanisms.size(); ++i) list[i] = mechanisms[i];
    *count = static_cast<u32>(mechanisms.size());
    return CKR_OK;
  }
  CK_RV GetMechanismInfo(u32, CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) override {
    auto it = infos.find(mechanism);
    if (it == infos.end()) return CKR_MECHANISM_INVALID;
    *info = it->second;
    return CKR_OK;
  }
  CK_RV GetTokenInfo(u32, bool, CK_TOKEN_INFO* info) override {
    if (tokenInfoResult != CKR_OK) return tokenInfoResult;
    std::memset(info, ' ', sizeof *info);
    info->flags = CKF_TOKEN_INITIALIZED;
    info->ulSessionCount = 77;  // the token's own counts replace it
    return CKR_OK;
  }
  CK_RV GetIdentity(u32, CBuffer& identity) override { return identity.SetText(cardIdentity.c_str()); }
  bool GetProtectedPukInfo(u32, u32* challenge, u32* response, u32* digest) override {
    *challenge = pukChallenge;
    *response = pukResponse;
    *digest = pukDigest;
    return pukChallenge != 0;
  }
  CK_RV GenerateRandom(u32, CBuffer& buffer) override {
    ++cardRandom;
    buffer.SetLength(buffer.capacity);
    std::memset(buffer.GetData(), 0x5A, buffer.GetLength());
    return CKR_OK;
  }
  CK_RV Sign(u32, CK_MECHANISM_TYPE, CK_OBJECT_HANDLE, const CBuffer&, CBuffer&) override {
    // A card command: the reader's card check stands for it.
    if (reader_) reader_->IsCardPresent();
    return signResult;
  }

  // ---- logins
  CK_RV Logout(u32 slot, bool) override {
    std::lock_guard<std::mutex> guard(lock);
    logouts.push_back(slot);
    return CKR_OK;
  }
  CK_RV SetPin(u32, u32 userType, const CBuffer&, const CBuffer&) override {
    pinChangedFor.push_back(userType);
    return CKR_OK;
  }
  CK_RV UnlockPin(u32, const CBuffer& puk, const CBuffer&) override {
    unlockedWith.assign(reinterpret_cast<const char*>(puk.GetData()), puk.GetLength());
    return CKR_OK;
  }
  CK_RV GetCachedPin(u32 slot, u32 userType, CBuffer& pin) override {
    const std::string& value = userType == CKU_SO ? cachedSo : cachedUser;
    if ((slot - 1) % 3 != cachedPlace || value.empty()) return CKR_FUNCTION_FAILED;
    return pin.SetText(value.c_str());
  }
  CK_RV GetTokenIdentity(u32, CBuffer& identity) override {
    if (tokenIdentity.empty()) return CKR_FUNCTION_FAILED;
    return identity.SetText(tokenIdentity.c_str());
  }
  CK_RV ApplyForeignLogin(u32 slot, const CBuffer& pin) override {
    std::lock_guard<std::mutex> guard(lock);
    foreignLogins.emplace_back(slot,
                               std::string(reinterpret_cast<const char*>(pin.GetData()), pin.GetLength()));
    return CKR_OK;
  }

  // ---- objects
  CK_RV FindObjects(u32, const CAttributes& templ, CK_OBJECT_HANDLE* handles, u32* count) override {
    u32 found = 0;
    for (const ScriptedObject& object : objects) {
      if (found < *count &&
          templ.EqualsValue(object.type, object.value.data(), static_cast<u32>(object.value.size())))
        handles[found++] = object.handle;
    }
    *count = found;
    return CKR_OK;
  }
  CK_RV CreateObject(u32, CAttributes&, CK_OBJECT_HANDLE* handle) override {
    ++creates;
    if (createResult == CKR_OK) *handle = 0x900 + creates;
    return createResult;
  }

  std::mutex lock;
  std::vector<CK_MECHANISM_TYPE> mechanisms;
  std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> infos;
  std::vector<ScriptedObject> objects;
  CK_RV createResult = CKR_OK;
  CK_RV tokenInfoResult = CKR_OK;
  CK_RV signResult = CKR_OK;
  int creates = 0;
  int cardRandom = 0;
  std::string cardIdentity;
  u32 pukChallenge = 0;
  u32 pukResponse = 0;
  u32 pukDigest = 0;
  std::string unlockedWith;
  std::vector<u32> pinChangedFor;
  std::string tokenIdentity;
  std::string cachedUser;
  std::string cachedSo;
  u32 cachedPlace = 0;  // the place within the reader whose PIN is cached
  std::vector<u32> logouts;
  std::vector<std::pair<u32, std::string>> foreignLogins;
  std::atomic<int> checks{0};
  std::atomic<int> needsChecks{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> cancels{0};

 private:
  CReader* reader_ = nullptr;  // owned
};

// A host program's reader behind an external slot record.
struct TestExternReader {
  explicit TestExternReader(const std::string& readerName) : name(readerName) {
    std::memset(&record, 0, sizeof record);
    record.kind = kExternalSlotCallbacks;
    record.user = reinterpret_cast<u64>(this);
    record.initialize = reinterpret_cast<u64>(&Initialize);
    record.removed = reinterpret_cast<u64>(&Removed);
    record.cardPresent = reinterpret_cast<u64>(&CardPresent);
    record.open = reinterpret_cast<u64>(&Open);
    record.close = reinterpret_cast<u64>(&Close);
    record.send = reinterpret_cast<u64>(&Send);
  }

  // The next card checks wait until Unblock.
  void Block() {
    std::lock_guard<std::mutex> guard(lock);
    blocked = true;
  }
  void Unblock() {
    {
      std::lock_guard<std::mutex> guard(lock);
      blocked = false;
    }
    changed.notify_all();
  }
  // True once a card check waits.
  bool WaitUntilStuck() {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return waiting > 0; });
  }

  static u32 Initialize(void* user, char* name, u32 nameSize, char* manufacturer, u32 manufacturerSize,
                        u16* version, u32* maxTransfer) {
    auto* self = static_cast<TestExternReader*>(user);
    std::snprintf(name, nameSize, "%s", self->name.c_str());
    std::snprintf(manufacturer, manufacturerSize, "%s", "Test");
    *version = 0x0100;
    *maxTransfer = 255;
    return 0;
  }
  static void Removed(void* user) { ++static_cast<TestExternReader*>(user)->removed; }
  static bool CardPresent(void* user) {
    auto* self = static_cast<TestExternReader*>(user);
    std::unique_lock<std::mutex> guard(self->lock);
    if (self->blocked) {
      ++self->waiting;
      self->changed.notify_all();
      self->changed.wait(guard, [&] { return !self->blocked; });
      --self->waiting;
    }
    return self->present;
  }
  static u32 Open(void*, u8*, u32* atrLength, u32*) {
    *atrLength = 0;
    return 1;
  }
  static void Close(void*) {}
  static u32 Send(void*, const u8*, u32, u8*, u32* responseLength) {
    *responseLength = 0;
    return 1;
  }

  std::string name;
  ExternalSlotRecord record;
  std::mutex lock;
  std::condition_variable changed;
  bool blocked = false;
  int waiting = 0;
  std::atomic<bool> present{true};
  std::atomic<int> removed{0};
};
