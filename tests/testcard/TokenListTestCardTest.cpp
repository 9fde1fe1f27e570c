// The token list over the whole module: a simulated test card in a host
// reader, found by the supervisor, listed with its token details, and
// listed again only after its removal and insertion make a slot event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cards/ReaderExtern.h"
#include "core/ConfigTestRoot.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/FunctionsVendor.h"
#include "pkcs11/HelperPkcs11.h"
#include "sim/TestCardSim.h"
#include "testcard/TestCardTables.h"
#include "tokens/TokenList.h"

namespace {

using namespace std::chrono_literals;

// A host program's reader whose card the test takes out and puts back.
class RemovableHostReader {
 public:
  RemovableHostReader(const char* name, u32 serial) : name_(name), sim_(serial) {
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
  void SetPresent(bool present) { present_ = present; }

  ExternalSlotRecord record;

 private:
  static RemovableHostReader* Self(void* user) { return static_cast<RemovableHostReader*>(user); }
  static u32 Initialize(void* user, char* name, u32 nameSize, char* manufacturer, u32 manufacturerSize,
                        u16* version, u32* maxTransfer) {
    std::snprintf(name, nameSize, "%s", Self(user)->name_.c_str());
    std::snprintf(manufacturer, manufacturerSize, "%s", "Test");
    *version = 0x0100;
    *maxTransfer = 255;
    return 0;
  }
  static void Removed(void*) {}
  static bool CardPresent(void* user) { return Self(user)->present_.load(); }
  static u32 Open(void* user, u8* atr, u32* atrLength, u32* protocol) {
    if (!Self(user)->present_) return 1;
    const std::vector<u8>& bytes = Self(user)->sim_.Atr();
    if (*atrLength < bytes.size()) return 1;
    std::memcpy(atr, bytes.data(), bytes.size());
    *atrLength = static_cast<u32>(bytes.size());
    *protocol = 1;
    return 0;
  }
  static void Close(void*) {}
  static u32 Send(void* user, const u8* command, u32 length, u8* response, u32* responseLength) {
    if (!Self(user)->present_) return 1;
    const std::vector<u8> answer = Self(user)->sim_.Process(std::span<const u8>(command, length));
    if (answer.size() > *responseLength) return 1;
    std::memcpy(response, answer.data(), answer.size());
    *responseLength = static_cast<u32>(answer.size());
    return 0;
  }

  std::string name_;
  TestCardSim sim_;
  std::atomic<bool> present_{true};
};

class TokenListTestCard : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TestCardInstallTables();
    Write(MainPath(),
          "[PKCS11]\nSessionToken=0\n[SmartCard]\nMaxProfiles=3\n"
          "[SmartCardReader]\nTypeList=none\nPoll=50\nDetect=1\n");
    ClearPathCaches();
    ASSERT_EQ(Pkcs11GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    initialized_ = true;
    Pkcs11WrapperCalls calls{fl_};
    HelperPkcs11RegisterWrapper(&calls);
  }
  void TearDown() override {
    for (int i = 0; i < 4 && TokenListGetMode() != 0; ++i) TokenListRelease(nullptr);
    HelperPkcs11RegisterWrapper(nullptr);
    if (initialized_) {
      EXPECT_EQ(fl_->C_Finalize(nullptr), CKR_OK);
    }
    TestCardRemoveTables();
    ConfigTestRoot::TearDown();
  }

  // The first entry of the reader's slot group as the list shows it.
  bool Entry(u32 slot, TokenListEntry* entry) {
    TokenListEntry found{};
    u32 index = 0;
    while (TokenListNext(true, true, &found, &index)) {
      if (found.slotId == slot) {
        *entry = found;
        return true;
      }
    }
    return false;
  }
  // Waits until the slot's presence is as asked.
  bool WaitPresent(u32 slot, bool present) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    TokenListEntry entry{};
    while (std::chrono::steady_clock::now() < end) {
      if (Entry(slot, &entry) && (entry.present != 0) == present) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  CK_FUNCTION_LIST* fl_ = nullptr;
  bool initialized_ = false;
  RemovableHostReader reader_{"Token list reader", 7};
};

TEST_F(TokenListTestCard, ShowsTheCardAndFollowsItsRemovalAndInsertion) {
  u32 first = 0, count = 0;
  ASSERT_EQ(Pkcs11AddExternalSlot(&reader_.record, &first, &count), CKR_OK);
  ASSERT_TRUE(TokenListOpen(0x22, nullptr, nullptr));
  ASSERT_TRUE(WaitPresent(first, true));
  TokenListEntry entry{};
  ASSERT_TRUE(Entry(first, &entry));
  EXPECT_STREQ(entry.description, "Token list reader");
  CK_TOKEN_INFO info{};
  ASSERT_EQ(fl_->C_GetTokenInfo(first, &info), CKR_OK);
  std::string serial(reinterpret_cast<char*>(info.serialNumber), sizeof info.serialNumber);
  serial.erase(serial.find_last_not_of(' ') + 1);
  EXPECT_EQ(entry.serialNumber, serial);
  EXPECT_NE(entry.label[0], 0);
  EXPECT_EQ(entry.tokenFlags & 0x400u, 0x400u) << "token initialized";
  EXPECT_TRUE(TokenListIsTokenPresent(first));

  reader_.SetPresent(false);
  ASSERT_TRUE(WaitPresent(first, false)) << "the removal reaches the list";
  EXPECT_FALSE(TokenListIsTokenPresent(first));
  reader_.SetPresent(true);
  ASSERT_TRUE(WaitPresent(first, true)) << "and so does the insertion";
  ASSERT_TRUE(Entry(first, &entry));
  EXPECT_EQ(entry.serialNumber, serial);
}

}  // namespace
