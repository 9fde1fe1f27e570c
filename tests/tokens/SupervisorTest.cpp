// The reader supervisor with scripted handlers and external readers: the
// detection budget, the reader positions, the login spread to the same card
// in other readers, and that a reader which blocks stalls neither the other
// readers nor the polling thread nor the finalisation.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/TraceLines.h"
#include "core/Config.h"
#include "core/ConfigTestRoot.h"
#include "core/Trace.h"
#include "tokens/ScriptedHandler.h"
#include "tokens/Supervisor.h"
#include "tokens/SupervisorOwner.h"
#include "tokens/TokenSC.h"

namespace {

class RecordingOwner : public CSupervisorOwner {
 public:
  CK_RV InsertSmartCardSlot(u32 slotId, CHandlerSC*) override {
    std::lock_guard<std::mutex> guard(lock);
    inserted.push_back(slotId);
    return CKR_OK;
  }
  CK_RV RemoveSmartCardSlot(u32 slotId) override {
    std::lock_guard<std::mutex> guard(lock);
    removed.push_back(slotId);
    return CKR_OK;
  }
  void LogoutSlotAndSignal(u32 slotId, bool present) override {
    std::lock_guard<std::mutex> guard(lock);
    signals.emplace_back(slotId, present);
  }
  CK_RV PollTokenEvents(u32) override {
    ++polls;
    return CKR_OK;
  }
  std::vector<u32> Removed() {
    std::lock_guard<std::mutex> guard(lock);
    return removed;
  }

  std::mutex lock;
  std::vector<u32> inserted;
  std::vector<u32> removed;
  std::vector<std::pair<u32, bool>> signals;
  std::atomic<int> polls{0};
};

std::vector<ScriptedHandler*>& Handlers() {
  static std::vector<ScriptedHandler*> all;
  return all;
}

CHandlerSC* MakeHandler() {
  auto* handler = new ScriptedHandler();
  Handlers().push_back(handler);
  return handler;
}

struct SupervisorRelease {
  void operator()(CSupervisor* supervisor) const {
    supervisor->Finalize();
    supervisor->Release();
  }
};
using SupervisorPtr = std::unique_ptr<CSupervisor, SupervisorRelease>;

class SupervisorTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TraceLines::Clear();
    savedCallback_ = TraceGetCallback();
    TraceSetCallback(TraceLines::Collect);
    Handlers().clear();
    SupervisorSetHandlerFactory(MakeHandler);
  }
  void TearDown() override {
    supervisor_.reset();
    readers_.clear();
    SupervisorSetHandlerFactory(nullptr);
    TraceSetCallback(savedCallback_);
    ConfigTestRoot::TearDown();
  }

  // A started supervisor on the given reader settings.
  CSupervisor* Start(const std::string& readerSettings, bool externalOnly = false) {
    Write(MainPath(), "[SmartCard]\nMaxProfiles=3\n[SmartCardReader]\n" + readerSettings);
    CConfig* config = GetConfig();
    supervisor_.reset(new CSupervisor(&owner_));
    EXPECT_TRUE(supervisor_->Initialize(config, externalOnly, false));
    ReleaseConfig(config);
    return supervisor_.get();
  }
  // Adds a host reader; its first slot id, 0 when refused.
  u32 Add(const std::string& name, u32* count = nullptr) {
    readers_.push_back(std::make_unique<TestExternReader>(name));
    u32 slotId = 0;
    u32 slots = 0;
    supervisor_->AddExternalReader(&readers_.back()->record, &slotId, &slots);
    if (count) *count = slots;
    return slotId;
  }
  ScriptedHandler* HandlerOf(u32 slotId) {
    std::string name;
    bool busy = false;
    CHandlerSC* handler = supervisor_->AcquireHandler(slotId, &name, &busy);
    if (handler) supervisor_->ReleaseHandler(handler);
    return static_cast<ScriptedHandler*>(handler);
  }

  RecordingOwner owner_;
  std::vector<std::unique_ptr<TestExternReader>> readers_;
  SupervisorPtr supervisor_;

 private:
  TraceOutputCallback savedCallback_ = nullptr;
};

TEST_F(SupervisorTest, DetectZeroStartsNoThreadAndListsNoReaders) {
  CSupervisor* supervisor = Start("Detect=0\nPoll=333\n");
  EXPECT_TRUE(supervisor->IsRunning());
  EXPECT_FALSE(supervisor->IsThreadRunning());
  EXPECT_EQ(TraceLines::Count("Supervisor - DetectReaders ..."), 0u);
  EXPECT_EQ(TraceLines::Count("Supervisor - Polling  started"), 0u);
  EXPECT_EQ(TraceLines::Count("Supervisor - Detect: "), 0u);
  EXPECT_FALSE(supervisor->DetectReaders(kDetectForced));
  EXPECT_EQ(TraceLines::Count("Supervisor - DetectReaders ..."), 0u);
}

TEST_F(SupervisorTest, DetectionBudgetFollowsPollAndDetect) {
  const struct {
    const char* settings;
    const char* line;
  } cases[] = {
      {"Poll=333\nDetect=60\n", "Supervisor - Detect:                181"},
      {"Poll=100\nDetect=5\n", "Supervisor - Detect:                51"},
      {"Poll=0\nDetect=60\n", "Supervisor - Detect:                60"},
      {"Poll=333\nDetect=1\n", "Supervisor - Detect:                1"},
      {"Poll=333\nDetect=-1\n", "Supervisor - Detect:                -1"},
  };
  for (const auto& c : cases) {
    TraceLines::Clear();
    Start(c.settings);
    EXPECT_EQ(TraceLines::Count(c.line), 1u) << c.settings << TraceLines::Dump();
    supervisor_.reset();
  }
}

TEST_F(SupervisorTest, PeriodicDetectionSpendsTheBudget) {
  CSupervisor* supervisor = Start("Poll=0\nDetect=3\n");
  // Initialize spent one.
  EXPECT_EQ(supervisor->GetDetectCountdown(), 2u);
  supervisor->DetectReaders(kDetectPeriodic);
  supervisor->DetectReaders(kDetectPeriodic);
  EXPECT_EQ(supervisor->GetDetectCountdown(), 0u);
  const size_t runs = TraceLines::Count("Supervisor - DetectReaders ... DONE");
  supervisor->DetectReaders(kDetectPeriodic);
  EXPECT_EQ(TraceLines::Count("Supervisor - DetectReaders ... DONE"), runs);
  // A request still detects, without wrapping the budget.
  supervisor->RequestDetect();
  supervisor->DetectReaders(kDetectPeriodic);
  EXPECT_EQ(TraceLines::Count("Supervisor - DetectReaders ... DONE"), runs + 1);
  EXPECT_EQ(supervisor->GetDetectCountdown(), 0u);
}

TEST_F(SupervisorTest, ThirtyReadersFitAndTheThirtyFirstIsRefused) {
  Start("Detect=0\n", true);
  for (u32 i = 0; i < kSupervisorPositions; ++i) {
    u32 count = 0;
    EXPECT_EQ(Add("Reader " + std::to_string(i), &count), 3 * i + 1);
    EXPECT_EQ(count, 1u);
  }
  EXPECT_EQ(Add("Reader 30"), 0u);
  EXPECT_EQ(TraceLines::Count("Supervisor - Too many readers (30)"), 1u);
  // The same name twice is refused too.
  supervisor_->RemoveExternalReader(1);
  EXPECT_EQ(Add("Reader 5"), 0u);
  EXPECT_EQ(TraceLines::Count("Supervisor - Reader already present"), 1u);
}

TEST_F(SupervisorTest, ReuseSlotIdGivesAReturningReaderItsOldSlots) {
  const struct {
    const char* settings;
    u32 again;
  } cases[] = {{"Detect=0\nReuseSlotID=1\n", 1}, {"Detect=0\nReuseSlotID=0\n", 7}};
  for (const auto& c : cases) {
    Start(c.settings, true);
    EXPECT_EQ(Add("A"), 1u);
    EXPECT_EQ(Add("B"), 4u);
    EXPECT_TRUE(supervisor_->RemoveExternalReader(1));
    EXPECT_EQ(Add("A again"), c.again) << c.settings;
    supervisor_.reset();
  }
}

TEST_F(SupervisorTest, ReadersComeAndGoAsEvents) {
  Start("Detect=0\n", true);
  ASSERT_EQ(Add("A"), 1u);
  EXPECT_EQ(owner_.inserted, (std::vector<u32>{1, 2, 3}));
  // The card of the first slot was found at once.
  EXPECT_EQ(TraceLines::Count("Supervisor - Card INSERTED slot 1"), 1u);
  readers_[0]->present = false;
  supervisor_->DetectCards();
  EXPECT_EQ(TraceLines::Count("Supervisor - Card REMOVED slot 1"), 1u);
  EXPECT_TRUE(supervisor_->RemoveExternalReader(1));
  EXPECT_EQ(owner_.Removed(), (std::vector<u32>{1, 2, 3}));
  EXPECT_FALSE(supervisor_->RemoveExternalReader(1));
  EXPECT_EQ(TraceLines::Count("Supervisor - Append 'A' to delete list (0: 1-3)"), 1u);
}

TEST_F(SupervisorTest, DetectionNeverRemovesAnExternalReader) {
  CSupervisor* supervisor = Start("Detect=-1\nPoll=0\nAllowReaderRemoval=1\n");
  ASSERT_EQ(Add("Host reader"), 1u);
  EXPECT_FALSE(supervisor->DetectReaders(kDetectForced));
  supervisor->DetectReaders(kDetectPeriodic);
  EXPECT_TRUE(owner_.Removed().empty());
  EXPECT_NE(HandlerOf(1), nullptr);
}

TEST_F(SupervisorTest, ALoginIsOfferedToTheSamePlaceInEveryOtherReader) {
  Start("Detect=0\nPoll=0\n");
  ASSERT_EQ(Add("R0"), 1u);
  ASSERT_EQ(Add("R1"), 4u);
  ASSERT_EQ(Add("R2"), 7u);
  ScriptedHandler* h0 = HandlerOf(1);
  ScriptedHandler* h1 = HandlerOf(4);
  ScriptedHandler* h2 = HandlerOf(7);
  ASSERT_TRUE(h0 && h1 && h2);
  h0->tokenIdentity = h1->tokenIdentity = "CARD-A";
  h2->tokenIdentity = "CARD-B";
  // A login on the second slot of the middle reader.
  h1->cachedUser = "1234";
  h1->cachedPlace = 1;
  supervisor_->UpdateLoginStatus(5);
  ASSERT_EQ(h0->foreignLogins.size(), 1u);
  EXPECT_EQ(h0->foreignLogins[0], std::make_pair(2u, std::string("1234")));
  EXPECT_TRUE(h2->foreignLogins.empty());
  EXPECT_TRUE(h1->foreignLogins.empty());
  EXPECT_EQ(TraceLines::Count("Supervisor - Automatic logon user for slot 2: 'R0'"), 1u);
  // A logout spreads as an empty PIN.
  h1->cachedUser.clear();
  supervisor_->UpdateLoginStatus(5);
  ASSERT_EQ(h0->foreignLogins.size(), 2u);
  EXPECT_EQ(h0->foreignLogins[1], std::make_pair(2u, std::string()));
  EXPECT_EQ(TraceLines::Count("Supervisor - Automatic logoff for slot 2: 'R0'"), 1u);
  // An SO login, offered to a reader that stays busy, is given up there.
  h1->cachedSo = "87654321";
  std::string name;
  bool busy = false;
  CHandlerSC* held = supervisor_->AcquireHandler(2, &name, &busy);
  ASSERT_EQ(held, h0);
  supervisor_->UpdateLoginStatus(5);
  supervisor_->ReleaseHandler(held);
  EXPECT_EQ(h0->foreignLogins.size(), 2u);
  EXPECT_EQ(TraceLines::Count("Supervisor - Automatic logon disabled for slot 2"), 1u);
  supervisor_->UpdateLoginStatus(5);
  ASSERT_EQ(h0->foreignLogins.size(), 3u);
  EXPECT_EQ(h0->foreignLogins[2], std::make_pair(2u, std::string("87654321")));
  EXPECT_EQ(TraceLines::Count("Supervisor - Automatic logon so for slot 2: 'R0'"), 1u);
}

TEST_F(SupervisorTest, AReaderBlockedInACardCommandStallsNoOtherReader) {
  Start("Detect=0\nPoll=50\nShutdownWait=2000\n");
  ASSERT_EQ(Add("Blocked"), 1u);
  ASSERT_EQ(Add("Free"), 4u);
  ASSERT_TRUE(supervisor_->IsThreadRunning());
  ScriptedHandler* blocked = HandlerOf(1);
  ScriptedHandler* free = HandlerOf(4);
  ASSERT_TRUE(blocked && free);
  CTokenSC blockedToken;
  CTokenSC freeToken;
  ASSERT_EQ(blockedToken.Bind(nullptr, 1, blocked), CKR_OK);
  ASSERT_EQ(freeToken.Bind(nullptr, 4, free), CKR_OK);
  readers_[0]->Block();
  std::thread caller([&] {
    CBuffer data;
    CBuffer signature;
    data.SetText("x");
    blockedToken.Sign(1, CKM_RSA_PKCS, data, signature);
  });
  ASSERT_TRUE(readers_[0]->WaitUntilStuck());
  const int blockedChecks = blocked->needsChecks;
  const int freeChecks = free->needsChecks;
  // The polling thread goes on with the other reader, whose slot answers.
  for (int i = 0; i < 400 && free->needsChecks < freeChecks + 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(free->needsChecks, freeChecks + 5);
  EXPECT_TRUE(freeToken.IsPresent(true));
  // The blocked reader's token answers from what it saw last.
  EXPECT_TRUE(blockedToken.IsPresent(true));
  std::string name;
  bool busy = false;
  EXPECT_EQ(supervisor_->AcquireHandler(1, &name, &busy), nullptr);
  EXPECT_TRUE(busy);
  EXPECT_EQ(blocked->needsChecks, blockedChecks);
  readers_[0]->Unblock();
  caller.join();
}

TEST_F(SupervisorTest, FinalizeWithAStuckReaderEndsWithinShutdownWait) {
  Start("Detect=0\nPoll=50\nShutdownWait=400\n");
  ASSERT_EQ(Add("Stuck"), 1u);
  ASSERT_TRUE(supervisor_->IsThreadRunning());
  const int created = ScriptedHandler::Created();
  readers_[0]->present = false;
  readers_[0]->Block();
  // The polling thread's next card check waits in the host's callback.
  ASSERT_TRUE(readers_[0]->WaitUntilStuck());
  const auto start = std::chrono::steady_clock::now();
  CSupervisor* supervisor = supervisor_.release();
  supervisor->Finalize();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(400 + 1100));
  EXPECT_EQ(TraceLines::Count("Supervisor - Polling thread left to finish"), 1u);
  EXPECT_EQ(TraceLines::Count("Supervisor - Finalize ... DONE"), 1u);
  // The thread keeps the supervisor alive and ends it once it returns.
  supervisor->Release();
  EXPECT_LT(ScriptedHandler::Destroyed(), created);
  readers_[0]->Unblock();
  EXPECT_TRUE(TraceLines::WaitFor("Supervisor - Polling done", 1));
  for (int i = 0; i < 400 && ScriptedHandler::Destroyed() < created; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ScriptedHandler::Destroyed(), created);
  EXPECT_EQ(owner_.Removed().size(), 0u);
}

}  // namespace
