// The PKCS#11 wrapper over a recording function list (a stand-in for the
// built-in list or for an external library) and over real configurations:
// initialisation counting, the polling slot-event wait, the new-event query
// of a library without one, the swapped PIN pairs and the load failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "../core/ConfigTestRoot.h"
#include "core/PluginMessage.h"
#include "faces/PingPongEntry.h"
#include "faces/WrapperPKCS11.h"
#include "pkcs11/HelperPkcs11.h"

namespace {

// What the recording list saw.
struct Record {
  // The counters and results are atomic because BlockedWaiterIsReleasedByTheLastFinalize polls
  // from a second thread while the test thread reads and compares them.
  std::atomic<int> initialize{0};
  std::atomic<int> finalize{0};
  std::atomic<int> polls{0};
  std::atomic<u32> lastFlags{0};
  std::atomic<CK_RV> initializeResult{CKR_OK};
  std::atomic<CK_RV> finalizeResult{CKR_OK};
  std::atomic<CK_RV> waitResult{CKR_NO_EVENT};
  // Plain fields suffice here: only FakeUnlock writes them, on the test's own thread. SetUp does
  // not reset them, so a test must make its unlock call before reading them.
  u8* firstPointer = nullptr;
  CK_ULONG firstLength = 0;
  u8* secondPointer = nullptr;
  CK_ULONG secondLength = 0;
};
// The entries of a CK_FUNCTION_LIST are plain C functions without a context argument, so what they
// record has to be global.
Record gRecord;

// The call is counted before the prepared result is returned, so a refused initialisation counts
// as a call too. FakeFinalize works the same way, which is why a refused finalisation followed by
// a good one gives a count of 2.
CK_RV FakeInitialize(void*) {
  ++gRecord.initialize;
  return gRecord.initializeResult.load();
}
CK_RV FakeFinalize(void*) {
  ++gRecord.finalize;
  return gRecord.finalizeResult.load();
}
// Returns at once whatever the flags say. A wait that blocks in a test therefore blocks in the
// wrapper, which has to call this again and again.
CK_RV FakeWait(CK_FLAGS flags, CK_SLOT_ID* slot, void*) {
  ++gRecord.polls;
  gRecord.lastFlags = flags;
  const CK_RV rv = gRecord.waitResult.load();
  if (rv == CKR_OK) {
    *slot = 7;
    gRecord.waitResult = CKR_NO_EVENT;  // one event only
  }
  return rv;
}
// Keeps the pointers themselves, not the text, so that a test can tell which of its buffers
// arrived in which place.
CK_RV FakeUnlock(CK_SESSION_HANDLE, u8* first, CK_ULONG firstLength, u8* second, CK_ULONG secondLength) {
  gRecord.firstPointer = first;
  gRecord.firstLength = firstLength;
  gRecord.secondPointer = second;
  gRecord.secondLength = secondLength;
  return CKR_OK;
}
// Slot and flags are ignored; the fixed 42 shows that the caller's session variable was passed
// through to the list.
CK_RV FakeOpen(CK_SLOT_ID, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  *session = 42;
  return CKR_OK;
}

// Only the standard places are filled, as in the copy of an external list.
CK_FUNCTION_LIST MakeList() {
  // Value initialisation leaves the entries not set below null. Tests rely on that: a call whose
  // entry is null must come back as an error instead of jumping through the null pointer.
  CK_FUNCTION_LIST list{};
  list.version = {2, 11};
  list.C_Initialize = FakeInitialize;
  list.C_Finalize = FakeFinalize;
  list.C_WaitForSlotEvent = FakeWait;
  list.C_OpenSession = FakeOpen;
  return list;
}

class WrapperPkcs11Fake : public ::testing::Test {
 protected:
  // gRecord outlives each test, so counts and prepared results are put back here; otherwise a
  // CKR_HOST_MEMORY left by one test would fail the first initialisation of the next.
  void SetUp() override {
    gRecord.initialize = 0;
    gRecord.finalize = 0;
    gRecord.polls = 0;
    gRecord.lastFlags = 0;
    gRecord.initializeResult = CKR_OK;
    gRecord.finalizeResult = CKR_OK;
    gRecord.waitResult = CKR_NO_EVENT;
    list_ = MakeList();
  }
  CK_FUNCTION_LIST list_{};
};

// Only the steps between 0 and 1 reach the list. The count goes 1, 2 with one FakeInitialize call,
// then 1 without a FakeFinalize call, then 0 with one. A further finalisation finds the count at 0
// and is answered by the wrapper with CKR_CRYPTOKI_NOT_INITIALIZED.
TEST_F(WrapperPkcs11Fake, NestedInitialisationsReachTheListOnce) {
  CWrapperPKCS11 wrapper;
  ASSERT_TRUE(wrapper.LoadWithList(&list_, false));
  EXPECT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(gRecord.initialize, 1);
  EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(gRecord.finalize, 0);
  EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(gRecord.finalize, 1);
  EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // A failed first initialisation leaves nothing counted.
  gRecord.initializeResult = CKR_HOST_MEMORY;
  EXPECT_EQ(wrapper.C_Initialize(nullptr), CKR_HOST_MEMORY);
  EXPECT_EQ(wrapper.GetInitializeCount(), 0u);
}

// A last finalisation the list refuses leaves the list initialised, and so
// the count: the two never drift apart.
TEST_F(WrapperPkcs11Fake, RefusedLastFinalisationKeepsTheCount) {
  CWrapperPKCS11 wrapper;
  ASSERT_TRUE(wrapper.LoadWithList(&list_, false));
  ASSERT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
  gRecord.finalizeResult = CKR_ARGUMENTS_BAD;
  // Any non-null address will do. FakeFinalize does not look at the argument; the refusal comes
  // from the finalizeResult prepared above.
  int reserved = 0;
  EXPECT_EQ(wrapper.C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(wrapper.GetInitializeCount(), 1u);
  gRecord.finalizeResult = CKR_OK;
  EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(gRecord.finalize, 2) << "the list is finalised by the second call";
  EXPECT_EQ(wrapper.GetInitializeCount(), 0u);
  EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// CKR_CRYPTOKI_ALREADY_INITIALIZED from the list is reported to the caller as CKR_OK and counted
// as 1. The matching finalisation takes the count back to 0 but must not reach the list, since
// another user in the process initialised it and may still be working with it.
TEST_F(WrapperPkcs11Fake, LibraryInitialisedElsewhereIsLeftInitialised) {
  gRecord.initializeResult = CKR_CRYPTOKI_ALREADY_INITIALIZED;
  CWrapperPKCS11 wrapper;
  ASSERT_TRUE(wrapper.LoadWithList(&list_, true));
  EXPECT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(wrapper.GetInitializeCount(), 1u);
  EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(gRecord.finalize, 0);
  EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// The count belongs to the wrapper's callers, so it survives Unload. On the next load the list is
// initialised once for the whole count of 2, not once per caller: FakeInitialize has then run
// twice, once for each load. Callers can go on to finalise as if nothing had happened.
TEST_F(WrapperPkcs11Fake, ReloadReplaysTheInitialisations) {
  CWrapperPKCS11 wrapper;
  ASSERT_TRUE(wrapper.LoadWithList(&list_, false));
  ASSERT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
  wrapper.Unload();
  EXPECT_FALSE(wrapper.IsLoaded());
  EXPECT_EQ(wrapper.GetInitializeCount(), 2u);
  ASSERT_TRUE(wrapper.LoadWithList(&list_, false));
  EXPECT_EQ(gRecord.initialize, 2);
  EXPECT_EQ(wrapper.GetInitializeCount(), 2u);
  EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_OK);
  // One finalisation in total, over both loads: Unload and the last C_Finalize cannot both have
  // reached the list.
  EXPECT_EQ(gRecord.finalize, 1);
}

TEST_F(WrapperPkcs11Fake, BlockedWaiterIsReleasedByTheLastFinalize) {
  CWrapperPKCS11 wrapper;
  ASSERT_TRUE(wrapper.LoadWithList(&list_, false));
  ASSERT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
  // Starts as CKR_OK, which differs from the expected answer, so the final comparison cannot pass
  // unless the waiter has really stored its result.
  std::atomic<CK_RV> result{CKR_OK};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    // The thread uses the test's locals by reference, so it has to be joined before they go. The
    // checks between here and the join are EXPECTs for that reason: an ASSERT would return early,
    // and destroying a joinable std::thread terminates the program.
    CK_SLOT_ID slot = 0;
    result = wrapper.C_WaitForSlotEvent(0, &slot, nullptr);
    done = true;
  });
  while (gRecord.polls.load() < 2) std::this_thread::yield();
  // The list is only ever polled, never asked to block.
  EXPECT_NE(gRecord.lastFlags.load() & CKF_DONT_BLOCK, 0u);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_OK);
  // The finalisation returns only once the waiter has left.
  EXPECT_TRUE(done.load());
  waiter.join();
  EXPECT_EQ(result.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// With CKF_DONT_BLOCK a quiet list gives CKR_NO_EVENT straight away. Once waitResult is CKR_OK,
// the blocking form passes on slot 7 from FakeWait, which then falls back to no event by itself.
// After the last finalisation the wait is refused even when it would not block.
TEST_F(WrapperPkcs11Fake, BlockingWaitReturnsTheEvent) {
  CWrapperPKCS11 wrapper;
  ASSERT_TRUE(wrapper.LoadWithList(&list_, false));
  ASSERT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(wrapper.C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  gRecord.waitResult = CKR_OK;
  EXPECT_EQ(wrapper.C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 7u);
  EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(wrapper.C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

// The list from MakeList has only the four entries set there. Before C_Initialize the new-event
// query is refused as not initialised; after it, calls without an entry give CKR_GENERAL_ERROR,
// and only the query has a substitute.
TEST_F(WrapperPkcs11Fake, LibraryWithoutVendorEntries) {
  CWrapperPKCS11 wrapper;
  ASSERT_TRUE(wrapper.LoadWithList(&list_, true));
  u32 counter = 0;
  EXPECT_EQ(wrapper.C_HasNewEvent(&counter), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
  // The array holds five bytes with its terminating zero, while the length passed is 4: PIN
  // lengths count the characters only.
  u8 pin[] = "1234";
  EXPECT_EQ(wrapper.C_ResetToken(1, pin, 4), CKR_GENERAL_ERROR);
  char buffer[16];
  EXPECT_EQ(wrapper.C_GetVariable("x", buffer, sizeof buffer), CKR_GENERAL_ERROR);
  EXPECT_EQ(wrapper.C_GetInfo(nullptr), CKR_GENERAL_ERROR);
  // The new-event query falls back to one poll of the slot events.
  EXPECT_EQ(wrapper.C_HasNewEvent(&counter), CKR_FUNCTION_FAILED);
  // One event is made ready. The query consumes it and moves the counter from 0 to 1; FakeWait has
  // then gone back to CKR_NO_EVENT, so the next query fails again.
  gRecord.waitResult = CKR_OK;
  EXPECT_EQ(wrapper.C_HasNewEvent(&counter), CKR_OK);
  EXPECT_EQ(counter, 1u);
  EXPECT_EQ(wrapper.C_HasNewEvent(&counter), CKR_FUNCTION_FAILED);
  EXPECT_EQ(wrapper.C_HasNewEvent(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_OK);
}

// The caller gives the new PIN first and the PUK second, while the list's entry receives the PUK
// first. The lengths differ, 6 and 9, so exchanging the pointers without their lengths would be
// noticed. The comparison is by address, so the caller's own buffers must arrive. No C_Initialize
// is needed for this call.
TEST_F(WrapperPkcs11Fake, UnblockReachesUnlockWithThePairsSwapped) {
  list_.C_UnlockPIN = FakeUnlock;
  CWrapperPKCS11 wrapper;
  ASSERT_TRUE(wrapper.LoadWithList(&list_, false));
  u8 pin[] = "newpin";
  u8 puk[] = "pukpukpuk";
  EXPECT_EQ(wrapper.C_UnblockPIN(1, pin, 6, puk, 9), CKR_OK);
  EXPECT_EQ(gRecord.firstPointer, puk);
  EXPECT_EQ(gRecord.firstLength, 9u);
  EXPECT_EQ(gRecord.secondPointer, pin);
  EXPECT_EQ(gRecord.secondLength, 6u);
}

// Two different errors are kept apart: without a loaded list a call gives CKR_FUNCTION_FAILED, and
// with a list that lacks the entry it gives CKR_GENERAL_ERROR. Neither C_OpenSession nor C_Sign
// loads a list by itself here.
TEST_F(WrapperPkcs11Fake, OpenSessionNeedsALoadedList) {
  CWrapperPKCS11 wrapper;
  CK_SESSION_HANDLE session = 0;
  u8 data[4] = {};
  CK_ULONG length = 0;
  EXPECT_EQ(wrapper.C_OpenSession(1, 6, nullptr, nullptr, &session), CKR_FUNCTION_FAILED);
  EXPECT_EQ(wrapper.C_Sign(1, data, 4, nullptr, &length), CKR_FUNCTION_FAILED);
  ASSERT_TRUE(wrapper.LoadWithList(&list_, false));
  EXPECT_EQ(wrapper.C_OpenSession(1, 6, nullptr, nullptr, &session), CKR_OK);
  EXPECT_EQ(session, 42u);
  EXPECT_EQ(wrapper.C_Sign(1, data, 4, nullptr, &length), CKR_GENERAL_ERROR);  // no entry
}

// The helper gets the list with the first initialisation, not with the load, and loses it with the
// last finalisation. At a count of 2 and again of 1 it still returns the address of list_, so an
// inner finalisation takes nothing away from other users.
TEST_F(WrapperPkcs11Fake, ProcessWideObjectRegistersItsListWhileInitialised) {
  CWrapperPKCS11& wrapper = WrapperPkcs11Get();
  ASSERT_TRUE(wrapper.LoadWithList(&list_, false));
  EXPECT_EQ(HelperPkcs11GetFunctions(), nullptr);
  ASSERT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(HelperPkcs11GetFunctions(), &list_);
  ASSERT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(HelperPkcs11GetFunctions(), &list_);
  EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(HelperPkcs11GetFunctions(), nullptr);
  // This object lives as long as the process, but list_ belongs to the fixture. Without the
  // unload, the wrapper would keep pointing at a destroyed list.
  wrapper.Unload();
}

// Loads driven by a private configuration.
class WrapperPkcs11Config : public ConfigTestRoot {
 protected:
  // The extra text is appended directly, so it continues the [PKCS11] section until it opens one
  // of its own. Each call replaces the whole file, which lets the loops below change configuration
  // for every case.
  void Configure(const std::string& extra) {
    Write(MainPath(), "[PKCS11]\nComponentEnable=1\n" + extra);
    // The service's client mask, where this program has it, is computed
    // once per configuration.
    ctx_->serviceClientMask = 0;
  }
};

// No LoadWithList here: C_Initialize itself loads, and with no library configured it takes the
// built-in list.
TEST_F(WrapperPkcs11Config, BuiltInListWithoutALibrary) {
  Configure("");
  CWrapperPKCS11 wrapper;
  EXPECT_TRUE(wrapper.IsBuiltIn());
  ASSERT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
  CK_INFO info{};
  EXPECT_EQ(wrapper.C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_OK);
  wrapper.Unload();
}

// The ping-pong check of the PKCS#11 channel runs through the process's
// wrapper, here in process.
TEST_F(WrapperPkcs11Config, PingPongCheckRunsThroughTheWrapper) {
  Configure("[Service]\nPingPong=40 70\n");
  EXPECT_EQ(PingPongTest(kPingPongPkcs11), 0u);
  u8 tiny[8] = {};
  u32 length = sizeof tiny;
  EXPECT_NE(PingPongEntrySend(tiny, &length, sizeof tiny), 0u) << "a block without its trailer is refused";
}

// The cases fail at different steps. The first two name a file that does not exist, once through
// the configuration and once through SetLibraryName. The third names the C maths library, which
// can be opened but does not export C_GetFunctionList.
TEST_F(WrapperPkcs11Config, UnusableLibraryIsALoadFailure) {
  const std::string missing = Path("missing.so");
  struct Case {
    const char* what;
    std::string config;
    std::string libraryName;
  } cases[] = {
      {"configured file missing", "[Service PKCS11]\nLibrary=" + missing + "\n", ""},
      {"named file missing", "", missing},
      {"no C_GetFunctionList", "", "libm.so.6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Configure(c.config);
    CWrapperPKCS11 wrapper;
    // The name has to be set before C_Initialize, because that call does the loading.
    if (!c.libraryName.empty()) wrapper.SetLibraryName(c.libraryName.c_str());
    EXPECT_EQ(wrapper.C_Initialize(nullptr), CKR_GENERAL_ERROR);
    EXPECT_FALSE(wrapper.IsLoaded());
    CK_INFO info{};
    EXPECT_EQ(wrapper.C_GetInfo(&info), CKR_GENERAL_ERROR);
    // Never the built-in provider in its place.
    EXPECT_FALSE(wrapper.IsBuiltIn());
  }
}

TEST_F(WrapperPkcs11Config, BlockedSectionCannotLoad) {
  // Written directly, since Configure would also put ComponentEnable=1 into the section.
  Write(MainPath(), "[PKCS11]\nComponentDisable=1\n");
  CWrapperPKCS11 wrapper;
  EXPECT_EQ(wrapper.C_Initialize(nullptr), CKR_GENERAL_ERROR);
  EXPECT_FALSE(wrapper.IsAllowed());
  EXPECT_FALSE(wrapper.IsLoaded());
}

// Both cases ask for the service and differ only in AllowLocal. Left out, the wrapper loads
// locally and EnsureInitialized succeeds; set to 0, it fails. Reconnect fails in both, as there is
// no service to connect to.
TEST_F(WrapperPkcs11Config, SendingWithoutLocalFallBackFails) {
  // The component is served by the service for clients, which cannot be
  // reached in this build.
  struct Case {
    const char* allowLocal;
    bool loads;
  } cases[] = {{"", true}, {"AllowLocal=0\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowLocal);
    Configure(std::string("[Service]\nActiveClient=4\n") + c.allowLocal);
    CWrapperPKCS11 wrapper;
    EXPECT_EQ(wrapper.EnsureInitialized(false), c.loads);
    EXPECT_FALSE(wrapper.Reconnect(true));
  }
}

// Each mode gets a new wrapper and three calls in a row, so a lock left held by one call could
// show up in the next. With a single thread, the test says nothing about callers competing for the
// lock.
TEST_F(WrapperPkcs11Config, LockModesAllServeCalls) {
  for (const char* mode : {"0", "1", "2", "3", "4", "65"}) {
    SCOPED_TRACE(mode);
    Configure(std::string("[Service PKCS11]\nLockMode=") + mode + "\n");
    CWrapperPKCS11 wrapper;
    ASSERT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
    CK_INFO info{};
    EXPECT_EQ(wrapper.C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_OK);
  }
}

TEST_F(WrapperPkcs11Config, ExternalLibraryServesTheCalls) {
  constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
  if (access(kSoftHsm, R_OK) != 0) GTEST_SKIP() << "SoftHSM2 is not installed";
  const std::string tokens = Path("tokens");
  mkdir(tokens.c_str(), 0700);
  Write(Path("softhsm2.conf"), "directories.tokendir = " + tokens + "\nobjectstore.backend = file\n");
  // Set before the wrapper initialises the library, so that SoftHSM uses the private token
  // directory and not the one of the machine.
  setenv("SOFTHSM2_CONF", Path("softhsm2.conf").c_str(), 1);
  Configure(std::string("[Service PKCS11]\nLibrary=") + kSoftHsm + "\n");
  {
    CWrapperPKCS11 wrapper;
    EXPECT_FALSE(wrapper.IsBuiltIn());
    ASSERT_EQ(wrapper.C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    EXPECT_EQ(wrapper.C_GetSlotList(false, nullptr, &count), CKR_OK);
    // SoftHSM offers a free slot for a new token even when its token directory is empty, hence at
    // least one.
    EXPECT_GE(count, 1u);
    char buffer[16];
    EXPECT_EQ(wrapper.C_GetVariable("x", buffer, sizeof buffer), CKR_GENERAL_ERROR);
    u32 counter = 0;
    EXPECT_EQ(wrapper.C_HasNewEvent(&counter), CKR_FUNCTION_FAILED);
    EXPECT_EQ(wrapper.C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(wrapper.C_GetSlotList(false, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    wrapper.Unload();
    EXPECT_FALSE(wrapper.IsLoaded());
  }
  unsetenv("SOFTHSM2_CONF");
}

}  // namespace
