// One run of the service host in this process, with a main loop of the
// test: the components of the mask start in index order and stop in
// reverse, the token component starts rounds that the host completes, and
// session events pause and resume them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agent/service/ServiceControl.h"
#include "agent/service/ServiceHost.h"
#include "agent/service/ServiceNames.h"
#include "agent/service/ServiceTokenEvent.h"
#include "common/TraceLines.h"
#include "core/Command.h"
#include "core/ConfigTestRoot.h"
#include "core/EndSession.h"
#include "core/Trace.h"
#include "pki/Certificate.h"
#include "platform/SessionActions.h"
#include "platform/User32.h"
#include "system/LoadUser32.h"
#include "tokens/CertList.h"
#include "tokens/TokenEvent.h"
#include "tokens/TokenList.h"

namespace {

class ServiceHostTest : public ConfigTestRoot {
 protected:
  // The trace is cleared before the collector is set, since the tests compare counts and positions
  // of lines from their own run.
  void SetUp() override {
    ConfigTestRoot::SetUp();
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override {
    TraceSetCallback(nullptr);
    ConfigTestRoot::TearDown();
  }
  // The position of the first line holding the text, or npos.
  static size_t Where(const std::string& text) { return TraceLines::Dump().find(text); }
};

CServiceHost* g_host = nullptr;

// The host calls this in place of its own main loop, between the start and stop phases; returning
// ends the run. A failed ASSERT leaves only this function, so the host still stops its components.
void LockAndUnlockLoop(bool, CServiceHost* host, bool) {
  g_host = host;
  // The first pass starts a round although nothing changed; without a
  // certificate component the host completes it.
  ASSERT_TRUE(TraceLines::WaitFor("Service - New token event", 1));
  ASSERT_TRUE(TraceLines::WaitFor("Service - Update round complete ... DONE", 1));
  // The second lock is repeated on purpose: events are already paused then, and a single unlock
  // must be enough to resume them.
  ServiceSessionEvent(host, kSessionLock, "WinSta0");
  ServiceSessionEvent(host, kSessionLock, "WinSta0");
  ServiceSessionEvent(host, kSessionUnlock, "WinSta0");
  ServicePowerEvent(host, 4);
  ServicePowerEvent(host, 0x1234);  // no name: ignored
}

TEST_F(ServiceHostTest, PhasesRoundsAndSessionEvents) {
  Write(MainPath(),
        "[Service]\nCheckLocation=0\nActiveSystem=Event,Token\n[SmartCardReader]\nPoll=300\n"
        "[PKCS11]\nSessionToken=0\n");
  // The first argument picks the component mask: false reads ActiveSystem, true reads ActiveUser.
  RunService(false, LockAndUnlockLoop);
  EXPECT_EQ(ContextGet()->serviceLoopState, 255u);
  EXPECT_EQ(TraceLines::Count("Service - Token event pause"), 1u) << "a repeated lock logs nothing more";
  EXPECT_EQ(TraceLines::Count("Service - Token event continue"), 1u);
  EXPECT_EQ(TraceLines::Count("Service - Power 'PowerSuspend'"), 1u);
  // The shorter text matches a power line of any name, so the count of 1 shows that the code
  // 0x1234 logged nothing.
  EXPECT_EQ(TraceLines::Count("Service - Power '"), 1u);
  const size_t start = Where("Service - Start system ... done");
  const size_t event = Where("Component 'Event' running");
  const size_t token = Where("Component 'Token' running");
  const size_t stop = Where("Service - Stop system ... done");
  const size_t tokenStopped = Where("Component 'Token' stopped");
  const size_t eventStopped = Where("Component 'Event' stopped");
  const size_t cleanup = Where("Service - Cleanup system ... done");
  // A text that is not found gives npos, the largest value. With the cleanup line known to exist,
  // the strict order of the stop lines below also proves that each of them was logged.
  ASSERT_NE(cleanup, std::string::npos) << TraceLines::Dump();
  EXPECT_LT(event, token);
  EXPECT_LT(token, start);
  EXPECT_LT(stop, tokenStopped);
  EXPECT_LT(tokenStopped, eventStopped);
  EXPECT_LT(eventStopped, cleanup);
  EXPECT_FALSE(ServiceIsComponentRunning(kComponentEvent));
}

TEST_F(ServiceHostTest, ComponentsWithoutAModuleStayOff) {
  // A component that cannot be made stays off; the run goes on.
  Write(MainPath(), "[Service]\nCheckLocation=0\nActiveSystem=KSP,Combined\n");
  // No main loop of the test is needed here; the run passes through its phases and returns by
  // itself.
  RunService(false, nullptr);
  EXPECT_EQ(TraceLines::Count("running'"), 0u);
  EXPECT_NE(Where("Service - Cleanup system ... done"), std::string::npos);
}

// The process id in SharedPrefix keeps the shared names of test runs going on at the same time
// apart.
TEST_F(ServiceHostTest, TheCombinedDispatcherLeavesAComponentOfItsProcessAlone) {
  // Its wrapper here works locally: the dispatcher would only answer
  // failures on the component's own connection.
  Write(MainPath(), "[Service]\nCheckLocation=0\nActiveSystem=PKCS11,Combined\nSharedPrefix=vhost" +
                        std::to_string(getpid()) + "\n[PKCS11]\nSessionToken=0\n[SmartCard]\nComponentEnable=0\n");
  RunService(false, nullptr);
  EXPECT_EQ(TraceLines::Count("Component 'PKCS11' running"), 1u) << TraceLines::Dump();
  // PKCS11 is the only component the dispatcher could relay. When it is left alone nothing remains
  // to dispatch, so the load fails and "Combined" stays off while PKCS11 runs.
  EXPECT_EQ(TraceLines::Count("WrapperCombined - Not relayed 'PKCS11': the wrapper works locally"), 1u);
  EXPECT_EQ(TraceLines::Count("WrapperCombined - Load FAILED"), 1u);
  EXPECT_EQ(TraceLines::Count("Component 'Combined' running"), 0u);
}

TEST(ServiceTokenEventRules, IntervalAndPauseLists) {
  // In these cases the interval stays below the poll time it is made from: 100 gives 99, 999 gives
  // 333, and 6000 gives only 999.
  EXPECT_EQ(ServiceTokenEventInterval(100), 99u);
  EXPECT_EQ(ServiceTokenEventInterval(6000), 999u);
  EXPECT_EQ(ServiceTokenEventInterval(999), 333u);
  // The result is 1 for an event that pauses, 2 for one that resumes and 0 for others. The text
  // "1" stands for lock and unlock, "0" for no events. In a list the names before the semicolon
  // pause and those after it resume; case and blanks around names do not matter, so
  // "remoteconnect" matches code 3.
  struct Case {
    const char* text;
    u32 code;
    u32 result;
  } const kCases[] = {
      {"1", kSessionLock, 1},
      {"1", kSessionUnlock, 2},
      {"1", 4, 0},
      {"0", kSessionLock, 0},
      {"SessionLock, RemoteDisconnect;SessionUnlock,remoteconnect", 4, 1},
      {"SessionLock, RemoteDisconnect;SessionUnlock,remoteconnect", 3, 2},
      {"SessionLock, RemoteDisconnect;SessionUnlock,remoteconnect", kSessionLock, 1},
      {"SessionLock,SessionUnlock", kSessionLock, 0},  // no ";": nothing
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ServiceTokenEventClassify(c.text, c.code, SessionEventName(c.code)), c.result)
        << c.text << " " << c.code;
  }
}

// A component of a later module, registered: what its hooks were given.
struct Recorded {
  std::vector<std::string> calls;
  CServiceHost* host = nullptr;
} g_recorded;

// The returned pointer stands for the component. It must not be null, since a component that
// cannot be made stays off.
void* RecordCreate(CServiceHost* host, CConfig*) {
  g_recorded.host = host;
  g_recorded.calls.push_back("create");
  return &g_recorded;
}
void RecordStop(void*) { g_recorded.calls.push_back("stop"); }
void RecordFree(void*) { g_recorded.calls.push_back("free"); }
// The host calls this hook twice for a round, with false when the round starts and with true when
// it is complete.
void RecordRound(void*, bool complete) { g_recorded.calls.push_back(complete ? "complete" : "start"); }
void RecordEvent(void*, u32, const char* name, const char* winStation) {
  // Events that concern the whole session come without a window station. The null pointer is
  // written as "-", because a string cannot be built from it.
  g_recorded.calls.push_back(std::string(name) + "@" + (winStation ? winStation : "-"));
}
// Only the abort event is claimed as an action here. Other events reach RecordEvent all the same,
// as SessionLock does in the test.
bool RecordHasSessionAction(u32 code) { return code == kSessionAbortEnd; }

// The hooks are matched by position, so their order must follow the fields of
// ServiceComponentCalls.
const ServiceComponentCalls kRecordCalls = {RecordCreate, RecordStop,  RecordFree,
                                            RecordRound,  RecordEvent, RecordHasSessionAction};

// Each call is followed by a blank, also the last one, so the expected text ends with a blank too.
std::string Joined() {
  std::string all;
  for (const std::string& call : g_recorded.calls) all += call + " ";
  return all;
}

void EndSessionLoop(bool, CServiceHost* host, bool) {
  ServiceStartRoundThread(host);
  // The round runs on a thread of its own. Waiting for its end before the first event keeps the
  // recorded order of calls fixed.
  ASSERT_TRUE(TraceLines::WaitFor("Service - Update round complete ... DONE", 1));
  ServiceSessionEvent(host, kSessionLock, "WinSta0");
  // The end-session watch raises its abort event in the running host.
  HelperEndSessionRequest("start WinSta0 S-1-5-21-1", nullptr);
  // The abort names the same user SID as the request before it, which ties the two together.
  EndSessionAborted("S-1-5-21-1");
  // True is the question whether the session may end, recorded as SessionQueryEnd; false is the
  // end itself, recorded as SessionEnd.
  ServiceEndSession(host, true);
  ServiceEndSession(host, false);
}

TEST_F(ServiceHostTest, RegisteredComponentGetsRoundsEventsAndTheEndOfTheSession) {
  Write(MainPath(), "[Service]\nCheckLocation=0\nActiveUser=Event,Watch\n");
  // The record is global, so calls of an earlier run are dropped first.
  g_recorded = Recorded{};
  // The component must be registered before the run, because the host creates its components while
  // it starts. It is taken out again right after, so later runs do not find it.
  ServiceRegisterComponent(kComponentWatch, &kRecordCalls);
  RunService(true, EndSessionLoop);
  ServiceRegisterComponent(kComponentWatch, nullptr);
  EXPECT_EQ(Joined(),
            "create start complete SessionLock@WinSta0 SessionAbortEnd@WinSta0 SessionQueryEnd@- SessionEnd@- "
            "stop free ");
  EXPECT_EQ(TraceLines::Count("Service - Component 'Watch' running"), 1u);
  EXPECT_EQ(TraceLines::Count("Service - Event 'SessionEnd'"), 1u);
  // Once the host has ended, the watch reaches it no more.
  g_recorded.calls.clear();
  // The same request and abort as inside the loop, where they reached the component; now the
  // record has to stay empty.
  HelperEndSessionRequest("start WinSta0 S-1-5-21-1", nullptr);
  EndSessionAborted("S-1-5-21-1");
  EXPECT_TRUE(g_recorded.calls.empty()) << Joined();
}

std::vector<u8> ReadData(const char* name) {
  // A missing file gives an empty vector and no error here, so the caller has to check for that.
  std::ifstream in(std::filesystem::path(VEMOX_SOURCE_DIR) / "tests/data/pkcs12" / name, std::ios::binary);
  return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TokenListEntry Entry(u32 slot, bool present, const char* description) {
  // The entry is zeroed and at most size minus 1 characters are copied, so both texts keep a
  // closing zero even when they are cut. A slot without a token gets an empty serial number.
  TokenListEntry entry{};
  entry.slotId = slot;
  entry.present = present;
  std::strncpy(entry.description, description, sizeof entry.description - 1);
  std::strncpy(entry.serialNumber, present ? "0123" : "", sizeof entry.serialNumber - 1);
  return entry;
}

TEST_F(ServiceHostTest, TokenStateAccessors) {
  CServiceHost host;
  // The second argument says what to look for: 1 asks for certificates, 2 for present tokens. A
  // new host has neither.
  EXPECT_FALSE(ServiceHasTokens(&host, 3));
  const TokenListEntry entries[] = {Entry(0x10000, false, "Reader A"), Entry(0x20000, true, "Reader B")};
  ServiceSetTokenEntries(&host, entries, 2);
  EXPECT_EQ(TraceLines::Count("Service - Slot 'Reader A' empty"), 1u);
  EXPECT_EQ(TraceLines::Count("Service - Slot 'Reader B' '0123'"), 1u);
  EXPECT_FALSE(ServiceHasTokens(&host, 1)) << "no certificate list yet";
  EXPECT_TRUE(ServiceHasTokens(&host, 2));
  u32 count = 0;
  // Only slots with a token are returned, so one of the two entries is left. The caller frees the
  // array.
  u32* ids = ServiceGetSlotIds(&host, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], 0x20000u);
  std::free(ids);
  // With both flags false the empty reader is in the list as well. The caller owns this copy too
  // and frees it.
  TokenListEntry* copy = ServiceGetTokenEntries(&host, false, false, &count);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(copy[1].description, "Reader B");
  std::free(copy);

  const std::vector<u8> der = ReadData("ec-cert.der");
  ASSERT_FALSE(der.empty());
  CertificateRecord* record = CertificateCreate(der.data(), static_cast<u32>(der.size()));
  ASSERT_NE(record, nullptr);
  CertListEntry* list = CertListAdd(nullptr, nullptr, 0, nullptr, 2, 0, "Reader A", nullptr, 0, nullptr, 0, 0,
                                    record);
  ASSERT_NE(list, nullptr);
  // The host keeps the list from here on; the test frees only the copy it gets back.
  ServiceSetCertificates(&host, list);
  EXPECT_TRUE(ServiceHasTokens(&host, 1));
  CertListEntry* held = ServiceCopyCertificates(&host);
  ASSERT_NE(held, nullptr);
  EXPECT_NE(held, list) << "a copy";
  EXPECT_TRUE(CertListEqual(held, list));
  // Found by the reader's name, and by the slot.
  TokenListEntry found{};
  // The entry of "Reader A" is found although that slot holds no token.
  ASSERT_TRUE(ServiceFindTokenEntry(&host, held, &found));
  EXPECT_EQ(found.slotId, 0x10000u);
  // The changes touch only the test's copy. With the reader's name emptied, the slot id is all
  // that is left to match, and 0x30000 belongs to no entry.
  held->slotId = 0x20000;
  held->readerName[0] = 0;
  ASSERT_TRUE(ServiceFindTokenEntry(&host, held, &found));
  EXPECT_EQ(found.slotId, 0x20000u);
  held->slotId = 0x30000;
  EXPECT_FALSE(ServiceFindTokenEntry(&host, held, &found));
  CertListFree(held);

  EXPECT_TRUE(ServiceTokenEventsEnabled(&host));
  ServiceEnableTokenEvents(&host, false);
  EXPECT_FALSE(ServiceTokenEventsEnabled(&host));
  ServiceEnableTokenEvents(&host, true);
  EXPECT_TRUE(ServiceTokenEventsEnabled(&host));
  EXPECT_FALSE(ServiceHasMonitorClient(&host)) << "not watched";
  // Setting a null list takes the certificates away again, and the check for 1 turns false once
  // more.
  ServiceSetCertificates(&host, nullptr);
  EXPECT_FALSE(ServiceHasTokens(&host, 1));
  ServiceSetTokenEntries(&host, nullptr, 0);
}

// The session names of the control handler, also of a session seen before.
TEST_F(ServiceHostTest, SessionNamesAndSessionChanges) {
  // The name is allocated for the caller, who frees it. A session without a known name gives a
  // null pointer, not an empty text.
  char* services = ServiceSessionName(0);
  ASSERT_NE(services, nullptr);
  EXPECT_STREQ(services, "Services");
  std::free(services);
  EXPECT_EQ(ServiceSessionName(77), nullptr);
  // The layout follows the notification data Windows passes for a session change: the structure's
  // size, here two fields of 4 bytes, and then the session id.
  struct {
    u32 size;
    u32 sessionId;
  } unseen{8, 77};
  // 14 is the service control code for a session change. The control itself is logged with the
  // event code 7, a lock, but the event stops there because session 77 is unknown.
  ServiceControlHandler(14, kSessionLock, &unseen, nullptr);
  EXPECT_EQ(TraceLines::Count("Service - Event '"), 0u) << "a session never seen is not passed on";
  EXPECT_EQ(TraceLines::Count("Service - Control 'SESSIONCHANGE' (7)"), 1u);
}

// A window of this process that answers the icon's commands.
intptr_t TaskbarProcedure(void* window, u32 message, uintptr_t wparam, intptr_t lparam) {
  // A command with the value 2 is answered with 1 and other commands with 0. Messages other than
  // commands go to the default procedure.
  if (message == kWmCommand) return wparam == 2 ? 1 : 0;
  return WinUser::DefWindowProcW(window, message, wparam, lparam);
}

TEST_F(ServiceHostTest, CommandWordsWaitingAndNamedLists) {
  // Without the icon's window the command fails.
  EXPECT_EQ(ServiceCommand("-service refresh"), kCommandFailed);
  void* window = ServiceCreateWindow(TaskbarProcedure, "Taskbar", 1);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(ServiceCreateWindow(TaskbarProcedure, "Taskbar", 2), nullptr) << "a second one of the name";
  EXPECT_EQ(ServiceCommand("-service refresh"), 0u);
  // The icon answers only "progress"; the other words succeed once the
  // window took them.
  EXPECT_EQ(ServiceCommand("-service pause"), 0u);
  EXPECT_EQ(ServiceCommand("-service progress"), kCommandFailed) << "the window answered 0: no progress";
  LoadUser32().DestroyWindow(window);

  // No such service: the wait gives up after the time.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(ServiceWaitRunning("self", 200));
  const auto took = std::chrono::steady_clock::now() - begin;
  // The lower limit lies 50 ms under the asked 200 ms to allow for coarse timers, and the upper
  // one leaves room for a slow machine while still proving that the wait ends.
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(TraceLines::Count("Service - Wait 'Vemox Service' running FAILED"), 1u) << TraceLines::Dump();

  // The named stop closes the windows of names that begin with the product
  // name, and no other.
  WinWindowClass windowClass{};
  windowClass.procedure = WinUser::DefWindowProcW;
  windowClass.className = u"Elsewhere - Window";
  LoadUser32().RegisterClassW(&windowClass);
  // This window is named in the stop command below as well, but its name does not begin with the
  // product name.
  void* elsewhere = LoadUser32().CreateWindowExW(0, "Elsewhere - Window", "Elsewhere - Window", 0, 0, 0, 0, 0,
                                                 nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(elsewhere, nullptr);
  std::thread owner([] {
    // A window belongs to the thread that creates it, and its messages are fetched there.
    // Creation, message loop and destruction therefore share this thread.
    void* named = ServiceCreateWindow(nullptr, "Other", 1);
    ASSERT_NE(named, nullptr);
    WinMessage message{};
    // The window is checked before each fetch: once the close message has destroyed it, another
    // GetMessageW could wait without end for a message.
    while (LoadUser32().IsWindow(named) && LoadUser32().GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (message.message == kWmClose) LoadUser32().DestroyWindow(message.window);
      LoadUser32().DispatchMessageW(&message);
    }
  });
  // The stop command must not run before the other thread has made its window. It would find
  // nothing to close, and the join below would not return.
  while (!LoadUser32().FindWindowW("Vemox Service - Other - Window", "Vemox Service - Other - Window")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The list gives the names without the " - Window" ending that the windows' titles carry.
  ServiceCommand("-service stop Elsewhere;Vemox Service - Other");
  owner.join();
  EXPECT_EQ(LoadUser32().FindWindowW("Vemox Service - Other - Window", "Vemox Service - Other - Window"), nullptr);
  EXPECT_TRUE(LoadUser32().IsWindow(elsewhere));
  LoadUser32().DestroyWindow(elsewhere);
}

// The token event actions reach the session and the windows.
TEST_F(ServiceHostTest, TokenEventActionsReachSessionAndWindows) {
  // Actions recorded by earlier tests are dropped, so the lock has to be the only entry.
  PlatformSessionClear();
  TokenEventRunCommand("lock", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  const auto actions = PlatformSessionActions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].action, "lock");
  PlatformSessionClear();

  // A window of this process found by a part of its title gets WM_CLOSE,
  // and the process is neither waited for nor ended.
  WinWindowClass windowClass{};
  windowClass.procedure = WinUser::DefWindowProcW;
  windowClass.className = u"Token Window";
  LoadUser32().RegisterClassW(&windowClass);
  void* window = LoadUser32().CreateWindowExW(0, "Token Window", "The token's own window", 0, 0, 0, 0, 0, nullptr,
                                              nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  // With a timeout of 0 the command looks once and returns: 1 when the window is there, 0 when it
  // is not.
  EXPECT_EQ(TokenEventRunCommand("wait -type window -name \"Token Window\" -timeout 0", nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
            1u);
  EXPECT_EQ(TokenEventRunCommand("wait -type window -name Other -timeout 0", nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
            0u);
  const auto begin = std::chrono::steady_clock::now();
  // The words after "close" are matched inside the title "The token's own window", and the result
  // is the number of windows found. The time limit below would be missed if the command waited for
  // this process to end.
  EXPECT_EQ(TokenEventRunCommand("close token's own", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  WinMessage message{};
  // The close request was put into the queue and not yet handled, so the window still exists and
  // the test has to destroy it itself.
  ASSERT_GT(LoadUser32().GetMessageW(&message, window, 0, 0), 0);
  EXPECT_EQ(message.message, kWmClose);
  LoadUser32().DestroyWindow(window);
}

}  // namespace
