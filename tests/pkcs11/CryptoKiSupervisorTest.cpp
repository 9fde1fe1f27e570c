// The core with its smart-card supervisor: host readers become smart-card
// slots with their tokens and go again, card changes seen by the polling
// thread become slot events, the card layer's calls reach the supervisor,
// and no supervisor runs with "Detect" 0.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cards/CardServices.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "pkcs11/CryptoKi.h"
#include "tokens/ScriptedHandler.h"
#include "tokens/Supervisor.h"
#include "tokens/SupervisorOwner.h"
#include "tokens/TokenSC.h"

namespace {

std::vector<ScriptedHandler*>& Made() {
  static std::vector<ScriptedHandler*> all;
  return all;
}

CHandlerSC* MakeScripted() {
  auto* handler = new ScriptedHandler();
  Made().push_back(handler);
  return handler;
}

class CryptoKiSupervisor : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TraceLines::Clear();
    savedCallback_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    Made().clear();
    SupervisorSetHandlerFactory(MakeScripted);
  }
  void TearDown() override {
    core_->Finalize();
    SupervisorSetHandlerFactory(nullptr);
    TraceSetCallback(savedCallback_);
    ConfigTestRoot::TearDown();
  }

  void Start(const std::string& readerSettings, bool externalOnly) {
    Write(MainPath(),
          "[PKCS11]\nSessionToken=0\n[SmartCard]\nMaxProfiles=3\n[SmartCardReader]\n" + readerSettings);
    ClearPathCaches();
    CK_C_INITIALIZE_ARGS args{};
    args.flags = externalOnly ? kInitializeExternalOnly : 0;
    ASSERT_EQ(core_->Initialize(&args), CKR_OK);
  }
  std::vector<CK_SLOT_ID> Present() {
    u32 count = 0;
    EXPECT_EQ(core_->GetSlotList(true, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> list(count);
    if (count) {
      EXPECT_EQ(core_->GetSlotList(true, list.data(), &count), CKR_OK);
    }
    list.resize(count);
    return list;
  }
  void DrainEvents() {
    u32 slot = 0;
    while (core_->WaitForSlotEvent(CKF_DONT_BLOCK, &slot, true) == CKR_OK) {
    }
  }
  // The next slot event, waiting a bounded time; 0 when none came.
  u32 NextEvent() {
    for (int i = 0; i < 400; ++i) {
      u32 slot = 0;
      if (core_->WaitForSlotEvent(CKF_DONT_BLOCK, &slot, true) == CKR_OK) return slot;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }

  // Host readers outlive the core's finalisation, which lets go of them.
  TestExternReader& Reader(const std::string& name) {
    readers_.push_back(std::make_unique<TestExternReader>(name));
    return *readers_.back();
  }

  CCryptoKi* core_ = CryptoKiGet();
  std::vector<std::unique_ptr<TestExternReader>> readers_;

 private:
  TraceOutputCallback savedCallback_ = nullptr;
};

TEST_F(CryptoKiSupervisor, AHostReaderBecomesASmartCardSlotAndGoesAgain) {
  Start("Poll=0\n", true);
  EXPECT_FALSE(core_->IsSupervisorActive());
  TestExternReader& reader = Reader("Host reader");
  u32 first = 0;
  u32 count = 0;
  ASSERT_EQ(core_->AddExternalSlot(&reader.record, &first, &count), CKR_OK);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Present(), (std::vector<CK_SLOT_ID>{1}));
  EXPECT_EQ(TraceLines::Count("CryptoKi - Slot 1 inserted"), 1u);
  {
    std::lock_guard guard(core_->Lock());
    auto* token = dynamic_cast<CTokenSC*>(core_->GetToken(1, false, true));
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->GetHandler(), Made().at(0));
  }
  CK_SLOT_INFO info{};
  EXPECT_EQ(core_->GetSlotInfo(2, &info), CKR_OK);
  EXPECT_EQ(NextEvent(), 1u);

  EXPECT_EQ(core_->RemoveExternalSlot(1), CKR_OK);
  EXPECT_TRUE(Present().empty());
  EXPECT_EQ(core_->GetSlotInfo(1, &info), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(core_->RemoveExternalSlot(1), CKR_FUNCTION_FAILED);
  EXPECT_EQ(core_->RemoveExternalSlot(100), CKR_FUNCTION_FAILED);
  // Only the PC/SC and callback kinds of record are taken.
  ExternalSlotRecord other = reader.record;
  other.kind = 1;
  EXPECT_EQ(core_->AddExternalSlot(&other, &first, &count), CKR_FUNCTION_FAILED);
  EXPECT_EQ(first, 0u);
}

// The minidriver's start leaves out every token kind but the slots it adds;
// a later start of the same process gets them again.
TEST_F(CryptoKiSupervisor, TokenKindsLeftOutByOneInitialisationComeBackWithTheNext) {
  Write(MainPath(), "[PKCS11]\nSessionToken=1\n");
  ClearPathCaches();
  CK_C_INITIALIZE_ARGS args{};
  args.flags = kInitializeExternalOnly | 2;
  ASSERT_EQ(core_->Initialize(&args), CKR_OK);
  CK_SLOT_INFO info{};
  EXPECT_EQ(core_->GetSlotInfo(kSessionTokenSlotId, &info), CKR_SLOT_ID_INVALID);
  core_->Finalize();
  ASSERT_EQ(core_->Initialize(nullptr), CKR_OK);
  EXPECT_EQ(core_->GetSlotInfo(kSessionTokenSlotId, &info), CKR_OK);
}

TEST_F(CryptoKiSupervisor, ClosingASessionInUseCancelsTheReaderWaitAndChangesCount) {
  Start("Poll=0\n", true);
  TestExternReader& reader = Reader("Pin pad");
  u32 first = 0;
  u32 count = 0;
  ASSERT_EQ(core_->AddExternalSlot(&reader.record, &first, &count), CKR_OK);
  CK_SESSION_HANDLE handle = 0;
  ASSERT_EQ(core_->OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &handle), CKR_OK);
  ScriptedHandler* handler = Made().at(0);
  // A call that still holds the session, as one waiting for a pin-pad entry.
  ASSERT_NE(core_->GetSession(handle), nullptr);
  EXPECT_EQ(core_->CloseSession(handle), CKR_OK);
  EXPECT_EQ(handler->cancels, 1);
  core_->ReleaseSession(handle);
  // A card the handler saw come or go counts as a token change.
  const u32 before = ctx_->pkcs11EventCounter;
  TokenCountChange();
  EXPECT_EQ(ctx_->pkcs11EventCounter, before + 1);
}

TEST_F(CryptoKiSupervisor, ThePollingThreadTurnsCardChangesIntoSlotEvents) {
  Start("Poll=50\nDetect=1\n", false);
  TestExternReader& reader = Reader("Polled reader");
  u32 first = 0;
  u32 count = 0;
  ASSERT_EQ(core_->AddExternalSlot(&reader.record, &first, &count), CKR_OK);
  ASSERT_EQ(first, 1u);
  // A host reader starts the polling thread.
  EXPECT_TRUE(core_->IsSupervisorActive());
  DrainEvents();
  reader.present = false;
  EXPECT_EQ(NextEvent(), 1u);
  EXPECT_TRUE(TraceLines::WaitFor("Supervisor - Card REMOVED slot 1", 1));
  // A reset that the card layer reports logs the reader's slots out.
  CardServiceSmartCardReset("Polled reader");
  EXPECT_EQ(TraceLines::Count("Supervisor - Automatic logoff for slot 1"), 1u);
  std::lock_guard<std::mutex> guard(Made().at(0)->lock);
  EXPECT_EQ(Made().at(0)->logouts, (std::vector<u32>{1, 2, 3}));
}

TEST_F(CryptoKiSupervisor, WithoutPollingTheSlotListAndEventCallsLookAtTheCards) {
  Start("Poll=0\nDetect=-1\n", false);
  EXPECT_FALSE(core_->IsSupervisorActive());
  TestExternReader& reader = Reader("Unpolled reader");
  u32 first = 0;
  u32 count = 0;
  ASSERT_EQ(core_->AddExternalSlot(&reader.record, &first, &count), CKR_OK);
  DrainEvents();
  reader.present = false;
  EXPECT_EQ(Present(), std::vector<CK_SLOT_ID>{});
  EXPECT_EQ(TraceLines::Count("Supervisor - Card REMOVED slot 1"), 1u);
  reader.present = true;
  u32 slot = 0;
  EXPECT_EQ(core_->WaitForSlotEvent(CKF_DONT_BLOCK, &slot, false), CKR_OK);
  EXPECT_EQ(slot, 1u);
  EXPECT_EQ(TraceLines::Count("Supervisor - Card INSERTED slot 1"), 2u);
}

TEST_F(CryptoKiSupervisor, DetectZeroRunsNoSupervisor) {
  Start("Detect=0\n", false);
  EXPECT_FALSE(core_->IsSupervisorActive());
  TestExternReader& reader = Reader("Unused");
  u32 first = 7;
  u32 count = 7;
  EXPECT_EQ(core_->AddExternalSlot(&reader.record, &first, &count), CKR_FUNCTION_FAILED);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(TraceLines::Count("Supervisor - Initialize ..."), 0u);
}

}  // namespace
