// The minidriver's table of contexts on scripted cards: thirty bound at a
// time, the least recently used one released for a thirty-first and
// restored with its token, absent tokens detached and re-attached, the
// wrapper started and ended only by the minidriver's own start, and
// callers' values that are no context of the process never read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/MiniDriverCaller.h"
#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/Context.h"
#include "core/GlobalLockTable.h"
#include "core/Trace.h"
#include "system/OsError.h"
#include "winprov/MiniDriverScriptedFixture.h"
#include "winprov/minidriver/MiniDriver.h"
#include "winprov/minidriver/MiniDriverContext.h"
#include "winprov/minidriver/MiniDriverSettings.h"
#include "winprov/minidriver/MiniDriverTable.h"

namespace {

constexpr u32 kCards = 32;

class MiniDriverTable : public MiniDriverScriptedFixture {
 protected:
  MiniDriverTable() : MiniDriverScriptedFixture(kCards) {}

  void SetUp() override {
    MiniDriverScriptedFixture::SetUp();
    for (u32 i = 0; i < kCards; ++i) {
      script_.AddCard(Handle(i), kAtr).serial = "CARD" + std::to_string(i);
      records_[i].Fill(kCardDataVersionSeven, 0x100, static_cast<PcscHandle>(Handle(i)), kAtr);
    }
  }

  static u64 Handle(u32 i) { return 0x1000 + i; }
  CARD_DATA* Data(u32 i) { return &records_[i].data; }
  CMiniDriverContext* Context(u32 i) { return static_cast<CMiniDriverContext*>(Data(i)->pvVendorSpecific); }
  u32 Acquire(u32 i) { return CardAcquireContext(Data(i), 0); }
  // A call that finds the context and answers for a name it does not know.
  u32 Query(u32 i) {
    u8 buffer[4];
    u32 length = 0;
    return Data(i)->pfnCardGetProperty(Data(i), u"No Such Property", buffer, sizeof buffer, &length, 0);
  }
  u32 Delete(u32 i) { return Data(i)->pfnCardDeleteContext(Data(i)); }
  // The least recently used context is told by the clock's milliseconds.
  static void Tick() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

  const std::vector<u8> kAtr = {0x3B, 0x8A, 0x01, 0x02, 0x03, 0x04};
};

TEST_F(MiniDriverTable, AThirtyFirstContextReleasesTheLeastRecentlyUsedOneWhichComesBackWithItsToken) {
  for (u32 i = 0; i < 30; ++i) {
    ASSERT_EQ(Acquire(i), SCARD_S_SUCCESS) << i << TraceLines::Dump();
    Tick();
  }
  EXPECT_EQ(MiniDriverCountContexts(), 30u);
  EXPECT_EQ(mdscript::Installation::AttachedCards(), 30u);
  // The first is used again: the second is now the oldest.
  EXPECT_EQ(Query(0), SCARD_E_UNSUPPORTED_FEATURE);
  Tick();
  CMiniDriverContext* second = Context(1);
  ASSERT_EQ(Acquire(30), SCARD_S_SUCCESS) << TraceLines::Dump();
  EXPECT_EQ(MiniDriverCountContexts(), 30u);
  EXPECT_EQ(TraceLines::Count("MD - Automatic release of context"), 1u);
  EXPECT_EQ(TraceLines::Count("(used 1)"), 1u);
  EXPECT_EQ(second->releasedMark, kMiniDriverReleasedMark);
  EXPECT_EQ(second->binding.firstSlot, 0u);
  EXPECT_NE(Context(30)->binding.firstSlot, 0u);
  EXPECT_EQ(Data(1)->pvVendorSpecific, second);

  // Its next call brings it back, with its token, in place of the oldest
  // other one (now the third).
  Tick();
  TraceLines::Clear();
  CMiniDriverContext* third = Context(2);
  EXPECT_EQ(Query(1), SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(TraceLines::Count("MD - Context auto released and restored"), 1u);
  EXPECT_EQ(TraceLines::Count("MD - PC/SC handles updated"), 1u);
  EXPECT_EQ(TraceLines::Count("MD - Reinitialized pkcs11"), 1u);
  EXPECT_EQ(second->releasedMark, 0u);
  ASSERT_NE(second->binding.firstSlot, 0u);
  EXPECT_EQ(mdscript::CardOfSlot(second->binding.firstSlot)->serial, "CARD1");
  EXPECT_EQ(third->releasedMark, kMiniDriverReleasedMark);
  EXPECT_EQ(MiniDriverCountContexts(), 30u);
  // Deleting a released context restores it first, then frees it.
  EXPECT_EQ(Delete(2), SCARD_S_SUCCESS);
  EXPECT_EQ(Data(2)->pvVendorSpecific, nullptr);
}

TEST_F(MiniDriverTable, AnAbsentTokenIsDetachedAndItsContextReattachesWhenTheCardIsBack) {
  ASSERT_EQ(Acquire(0), SCARD_S_SUCCESS);
  ASSERT_EQ(Acquire(1), SCARD_S_SUCCESS);
  const u32 slot = Context(1)->binding.firstSlot;
  mdscript::Script().cards[Handle(1)].present = false;
  // The next attachment looks for tokens that went away.
  ASSERT_EQ(Acquire(2), SCARD_S_SUCCESS);
  EXPECT_EQ(TraceLines::Count("MD - Token not available for slot " + std::to_string(slot)), 1u);
  EXPECT_EQ(Context(1)->binding.firstSlot, 0u);
  EXPECT_EQ(MiniDriverCountContexts(), 3u);
  mdscript::Script().cards[Handle(1)].present = true;
  EXPECT_EQ(Query(1), SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(TraceLines::Count("MD - PC/SC handles updated"), 1u);
  EXPECT_NE(Context(1)->binding.firstSlot, 0u);
  EXPECT_EQ(TraceLines::Count("MD - Reinitialized pkcs11"), 1u);
}

TEST_F(MiniDriverTable, AReattachmentOnTheSameHandlesReinitialisesTheSlot) {
  ASSERT_EQ(Acquire(0), SCARD_S_SUCCESS);
  CMiniDriverContext* context = Context(0);
  const u32 slot = context->binding.firstSlot;
  const u32 sessions = static_cast<u32>(mdscript::Script().sessions.size());
  ASSERT_GT(sessions, 0u);
  EXPECT_TRUE(MiniDriverReattach(Data(0), context));
  EXPECT_EQ(context->binding.firstSlot, slot);
  EXPECT_EQ(mdscript::Installation::Calls("C_Reinitialize"), 1);
  EXPECT_EQ(TraceLines::Count("MD - Reinitialized pkcs11"), 1u);
  // Its sessions were closed and the user's opened again.
  EXPECT_EQ(mdscript::Script().sessions.size(), 1u);
}

TEST_F(MiniDriverTable, TheMinidriverEndsOnlyTheStartItMadeItself) {
  ASSERT_EQ(Acquire(0), SCARD_S_SUCCESS);
  EXPECT_EQ(mdscript::Script().lastFlags, kMiniDriverInitializeFlags);
  EXPECT_EQ(mdscript::Script().initializeCount, 1u);
  ASSERT_EQ(Acquire(1), SCARD_S_SUCCESS);
  EXPECT_EQ(mdscript::Installation::Calls("C_Initialize"), 1);
  EXPECT_EQ(Delete(0), SCARD_S_SUCCESS);
  EXPECT_EQ(mdscript::Installation::Calls("C_Finalize"), 0);
  EXPECT_EQ(Delete(1), SCARD_S_SUCCESS);
  EXPECT_EQ(mdscript::Installation::Calls("C_Finalize"), 1);
  EXPECT_EQ(mdscript::Script().initializeCount, 0u);

  // Another module started PKCS#11: the minidriver uses it and leaves it.
  mdscript::Script().initializeCount = 1;
  mdscript::Register(true);
  ASSERT_EQ(Acquire(2), SCARD_S_SUCCESS);
  EXPECT_EQ(Delete(2), SCARD_S_SUCCESS);
  EXPECT_EQ(mdscript::Installation::Calls("C_Initialize"), 1);
  EXPECT_EQ(mdscript::Installation::Calls("C_Finalize"), 1);
  EXPECT_EQ(mdscript::Script().initializeCount, 1u);
}

TEST_F(MiniDriverTable, AContextIsRefusedWhereItsTokenCannotBeBound) {
  // PKCS#11 forwarded to another process.
  mdscript::Script().initializeCount = 1;
  mdscript::Script().sending = true;
  mdscript::Register(true);
  EXPECT_EQ(Acquire(0), SCARD_E_CARD_UNSUPPORTED);
  EXPECT_EQ(TraceLines::Count("MD - Remote pkcs11 not allowed for minidriver"), 1u);
  EXPECT_EQ(TraceLines::Count("MD - Failed to initialize pkcs11"), 1u);
  EXPECT_EQ(Data(0)->pvVendorSpecific, nullptr);
  mdscript::Script().sending = false;
  mdscript::Script().initializeCount = 0;
  mdscript::Register(false);

  // No wrapper to start.
  mdscript::Script().loadFails = true;
  EXPECT_EQ(Acquire(0), SCARD_E_CARD_UNSUPPORTED);
  EXPECT_EQ(TraceLines::Count("MD - Failed to initialize pkcs11 (6)"), 1u);
  mdscript::Script().loadFails = false;

  // A card without its serial number object: the slot goes with the context.
  mdscript::Script().cards[Handle(1)].serialObject = false;
  EXPECT_EQ(Acquire(1), SCARD_E_CARD_UNSUPPORTED);
  EXPECT_EQ(TraceLines::Count("MD - Failed to load profile info"), 1u);
  EXPECT_EQ(mdscript::Installation::AttachedCards(), 0u);
  EXPECT_EQ(mdscript::Script().initializeCount, 0u);

  // Another card's ATR.
  records_[2].atr[1] ^= 0xFF;
  EXPECT_EQ(Acquire(2), SCARD_E_CARD_UNSUPPORTED);
  EXPECT_EQ(TraceLines::Count("MD - Bad ATR value"), 1u);
  EXPECT_EQ(mdscript::Installation::AttachedCards(), 0u);

  // The caller's allocator has nothing left.
  Data(3)->pfnCspAlloc = [](size_t) -> void* { return nullptr; };
  EXPECT_EQ(Acquire(3), SCARD_E_CARD_UNSUPPORTED);
  EXPECT_EQ(TraceLines::Count("MD - Out of memory"), 1u);

  // Without the section.
  Write(MainPath(), "[PKCS11]\nComponentEnable=1\n");
  ClearPathCaches();
  MiniDriverFreeSettings();
  EXPECT_EQ(Acquire(4), SCARD_E_CARD_UNSUPPORTED);
  EXPECT_EQ(TraceLines::Count("MD - Configuration not available"), 1u);
  EXPECT_EQ(MiniDriverCountContexts(), 0u);
}

TEST_F(MiniDriverTable, ValuesThatAreNoContextOfTheProcessAreNeverReadThrough) {
  ASSERT_EQ(Acquire(0), SCARD_S_SUCCESS);
  // A block the caller freed: the sanitizer sees any read of it.
  // Only its address is kept, as a stray value would be.
  void* block = std::malloc(sizeof(CMiniDriverContext));
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block);
  std::free(block);
  void* const freed = reinterpret_cast<void*>(address);
  mdcaller::Record& copy = records_[5];
  copy.CopyFrom(records_[0]);
  for (void* value : {freed, reinterpret_cast<void*>(std::uintptr_t{0x10}), static_cast<void*>(&copy)}) {
    copy.data.pvVendorSpecific = value;
    EXPECT_EQ(copy.data.pfnCardQueryCapabilities(&copy.data, nullptr), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(copy.data.pfnCardDeleteContext(&copy.data), SCARD_E_INVALID_PARAMETER);
  }
  EXPECT_EQ(TraceLines::Count("MD - Unknown vendor specific value"), 6u);
  copy.data.pvVendorSpecific = nullptr;
  // Without PKCS#11 started nothing but the table is asked.
  ASSERT_EQ(Delete(0), SCARD_S_SUCCESS);
  copy.data.pvVendorSpecific = freed;
  EXPECT_EQ(copy.data.pfnCardQueryCapabilities(&copy.data, nullptr), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(TraceLines::Count("MD - Bad vendor specific value"), 1u);
  copy.data.pvVendorSpecific = nullptr;
}

TEST_F(MiniDriverTable, WithoutItsLockEveryEntryFailsAndDoesNothing) {
  ASSERT_EQ(Acquire(0), SCARD_S_SUCCESS);
  ProcessContext* pc = ContextGet();
  CMutex* held = pc->globalLocks[kMiniDriverLock];
  pc->globalLocks[kMiniDriverLock] = nullptr;
  CreateGlobalLock(kMiniDriverLock, 0, 0);  // the disabled mark
  const int live = mdcaller::LiveBlocks().load();
  EXPECT_EQ(Acquire(1), SCARD_E_UNEXPECTED);
  EXPECT_EQ(Data(1)->pvVendorSpecific, nullptr);
  EXPECT_EQ(Query(0), SCARD_E_UNEXPECTED);
  EXPECT_EQ(Data(0)->pfnCardCreateContainerEx(Data(0), 0, 0, 0, 0, nullptr, 1), SCARD_E_UNEXPECTED);
  EXPECT_EQ(Delete(0), SCARD_E_UNEXPECTED);
  EXPECT_NE(Data(0)->pfnCardDeleteContext, nullptr);
  EXPECT_EQ(mdcaller::LiveBlocks().load(), live);
  EXPECT_EQ(OsGetLastError(), SCARD_E_UNEXPECTED);
  pc->globalLocks[kMiniDriverLock] = held;
  EXPECT_EQ(Delete(0), SCARD_S_SUCCESS);
}

TEST_F(MiniDriverTable, TheExitLineCarriesTheResultAndLeavesItAsTheLastError) {
  ASSERT_EQ(Acquire(0), SCARD_S_SUCCESS);
  OsSetLastError(0);
  EXPECT_EQ(Query(0), SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(OsGetLastError(), SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(TraceLines::Count("MiniDriver - CardGetProperty ..."), 2u);
  EXPECT_EQ(TraceLines::Count("MiniDriver - CardGetProperty ... 0x80100022, SCARD_E_UNSUPPORTED_FEATURE"),
            1u);
  void* context = Data(0)->pvVendorSpecific;
  Data(0)->pvVendorSpecific = nullptr;
  EXPECT_EQ(Query(0), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(OsGetLastError(), SCARD_E_INVALID_PARAMETER);
  Data(0)->pvVendorSpecific = context;
}

}  // namespace
