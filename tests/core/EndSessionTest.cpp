// The end-session abort watch over the System log stand-in, its requests
// and the session-change notification switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/TraceLines.h"
#include "core/Context.h"
#include "core/EndSession.h"
#include "core/Trace.h"
#include "platform/EventLog.h"
#include "system/OsError.h"
#include "system/OsIdentity.h"
#include "system/OsPeer.h"
#include "system/OsTestRoot.h"

namespace {

// Tests a watch that reports to the service host when a user's pending end of session is aborted.
// The fixture installs fake services and a trace collector. Tests then list items (a window
// station with a user SID), write records to the System log and compare what the fake host
// received with what is still listed. An item is used up by the event it matches, and the watch
// ends once no item is left. Threads are followed through trace lines, so the collector has to be
// in place before a watch starts and until it has stopped. Later tests cover the entry list,
// request checking and the session notification switch.
constexpr const char* kAlice = "S-1-5-21-0-0-0-1001";
constexpr const char* kBob = "S-1-5-21-0-0-0-1002";
constexpr u32 kQualifiers = 32768;

// What the fake service host and watch component saw.
struct HostRecord {
  // Protects the event list, which the code under test may fill from another thread. Its address
  // also serves as the fake host pointer, so ServiceSessionEvent can tell that the registered host
  // was handed back.
  static std::mutex& Guard() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<u32, std::string>>& Events() {
    static std::vector<std::pair<u32, std::string>> events;
    return events;
  }
  static bool& HasAction() {
    static bool has = true;
    return has;
  }
  // Offers an action for the abort code only. Clearing HasAction makes new items be refused.
  static bool WatchHasSessionAction(u32 code) { return code == kSessionAbortEnd && HasAction(); }
  static void ServiceSessionEvent(void* host, u32 code, const char* winStation) {
    std::lock_guard<std::mutex> g(Guard());
    // A call with a wrong host pointer is dropped, so it shows up as a missing event in the
    // expectations. A null name is stored as text because building a std::string from null is
    // undefined.
    if (host == &Guard()) Events().emplace_back(code, winStation ? winStation : "<null>");
  }
  // Empties the record while reading it, so each expectation sees only what was raised since the
  // previous Take.
  static std::vector<std::pair<u32, std::string>> Take() {
    std::lock_guard<std::mutex> g(Guard());
    std::vector<std::pair<u32, std::string>> out;
    out.swap(Events());
    return out;
  }
};

using Lines = TraceLines;

// Compared as exact trace text. The tests count these two lines to learn how many watches have
// begun and ended.
constexpr const char* kWatchStarted = "Helper - Event viewer subscribe reports started";
constexpr const char* kWatchStopped = "Helper - Event viewer subscribe reports stopped";

class EndSessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = root_.Context();
    ASSERT_NE(ctx_, nullptr);
    // Set aside rather than freed, because SetList frees whatever the setting holds. A null
    // setting selects the default list.
    savedList_ = ctx_->settings.endSessionAbort;
    ctx_->settings.endSessionAbort = nullptr;
    HostRecord::HasAction() = true;
    HostRecord::Take();
    EndSessionServices services;
    services.host = &HostRecord::Guard();
    services.WatchHasSessionAction = HostRecord::WatchHasSessionAction;
    services.ServiceSessionEvent = HostRecord::ServiceSessionEvent;
    EndSessionRegisterServices(&services);
    Lines::Clear();
    TraceSetCallMask(0);
    TraceSetCallback(&Lines::Collect);
  }

  void TearDown() override {
    // Has to come first: the comparison below needs both lines of a watch to be collected, and the
    // callback, services and list must stay in place while a watch can still use them.
    EndSessionAbortStopAll();
    EXPECT_EQ(Lines::Count(kWatchStarted), Lines::Count(kWatchStopped)) << "a watch thread outlived the stop";
    TraceSetCallback(nullptr);
    EndSessionRegisterServices(nullptr);
    std::free(ctx_->settings.endSessionAbort);
    ctx_->settings.endSessionAbort = savedList_;
  }

  // The setting owns a malloc'd copy, so it can be replaced or freed at will. Null restores the
  // default list, while "none" turns the feature off.
  void SetList(const char* list) {
    std::free(ctx_->settings.endSessionAbort);
    ctx_->settings.endSessionAbort = list ? strdup(list) : nullptr;
  }

  static bool WriteSystemEvent(const char* source, u16 type, u32 id, u32 qualifiers, const char* sid) {
    PlatformEventRecord record;
    record.source = source;
    record.type = type;
    // The qualifiers form the high 16 bits and the id the low 16: 32768 and 1073 give 0x80000431.
    // The id must stay below 65536 or it would spill into the qualifiers.
    record.eventId = (qualifiers << 16) | id;
    // A null sid stands for a record without a user and is written as an empty string.
    record.sid = sid ? sid : "";
    return PlatformEventLogWrite("System", &record);
  }

  // Writes a record that the default list accepts; 1073 and 1077 are its two ids. Passing another
  // id gives a near miss.
  static bool WriteAbort(const char* sid, u32 id = 1073) {
    return WriteSystemEvent("User32", kWinEventLogWarningType, id, kQualifiers, sid);
  }

  // Starts an item and waits until the watch thread listens.
  static void StartWatched(const char* winStation, const char* user) {
    // Counted before the start, so the wait is for this watch's own line and not one left by an
    // earlier round. Use this helper for an item that launches a watch; further items go through
    // EndSessionAbortStart directly.
    const size_t before = Lines::Count(kWatchStarted);
    EXPECT_EQ(EndSessionAbortStart(winStation, user), 0u);
    ASSERT_TRUE(Lines::WaitFor(kWatchStarted, before + 1));
  }

  // Takes every item of the window station back, true when there was one.
  static bool Listed(const char* winStation, const char* user) {
    // There is no plain lookup, so the item is taken out and added again. A null argument matches
    // any value, which is why the add uses the item's own strings. The add is subject to the usual
    // acceptance check, so a listed item can be probed only while the feature is on.
    EndSessionItem* item = EndSessionAbortTake(winStation, user);
    if (!item) return false;
    EXPECT_TRUE(EndSessionAbortAdd(item->winStation, item->user));
    EndSessionAbortFree(item);
    return true;
  }

  // Supplies the process context whose settings the tests change.
  OsTestRoot root_;
  ProcessContext* ctx_ = nullptr;
  char* savedList_ = nullptr;
};

TEST_F(EndSessionFixture, AbortEventRaisesForEachWindowStationOfThatUser) {
  StartWatched("RDP-Tcp#1", kAlice);
  EXPECT_EQ(EndSessionAbortStart("Console", kAlice), 0u);
  EXPECT_EQ(EndSessionAbortStart("RDP-Tcp#2", kBob), 0u);

  // Not an abort: another id, another user, a lower-case provider, an
  // information entry, no qualifiers, no user.
  ASSERT_TRUE(WriteAbort(kAlice, 1074));
  ASSERT_TRUE(WriteAbort("S-1-5-21-0-0-0-1003"));
  ASSERT_TRUE(WriteSystemEvent("user32", kWinEventLogWarningType, 1073, kQualifiers, kAlice));
  ASSERT_TRUE(WriteSystemEvent("User32", kWinEventLogInformationType, 1073, kQualifiers, kAlice));
  ASSERT_TRUE(WriteSystemEvent("User32", kWinEventLogWarningType, 1073, 0, kAlice));
  ASSERT_TRUE(WriteSystemEvent("User32", kWinEventLogWarningType, 1073, kQualifiers, nullptr));
  EXPECT_TRUE(HostRecord::Take().empty());

  // The events are taken without a wait, so the test relies on a record being handled by the time
  // the write returns.
  ASSERT_TRUE(WriteAbort(kAlice));
  auto events = HostRecord::Take();
  // The order in which the two window stations are told is not part of the expectation, so the
  // events are sorted first.
  std::sort(events.begin(), events.end());
  const std::vector<std::pair<u32, std::string>> expected = {{kSessionAbortEnd, "Console"},
                                                             {kSessionAbortEnd, "RDP-Tcp#1"}};
  EXPECT_EQ(events, expected);
  // Raising the event consumed both of Alice's items, while Bob's stays for the last step.
  EXPECT_FALSE(Listed("RDP-Tcp#1", nullptr));
  EXPECT_FALSE(Listed("Console", nullptr));
  EXPECT_TRUE(Listed("RDP-Tcp#2", kBob));

  // A second event finds nothing of Alice's left.
  ASSERT_TRUE(WriteAbort(kAlice));
  EXPECT_TRUE(HostRecord::Take().empty());

  // 1077 is the other default item; Bob's last item goes and the watch
  // ends by itself.
  ASSERT_TRUE(WriteAbort(kBob, 1077));
  EXPECT_EQ(HostRecord::Take(), (std::vector<std::pair<u32, std::string>>{{kSessionAbortEnd, "RDP-Tcp#2"}}));
  // Nothing stopped the watch explicitly, so its end has to be waited for.
  EXPECT_TRUE(Lines::WaitFor(kWatchStopped, 1));
}

TEST_F(EndSessionFixture, StartAfterTheWatchEndedStartsANewOne) {
  for (size_t round = 1; round <= 3; ++round) {
    StartWatched("Console", kAlice);
    ASSERT_TRUE(WriteAbort(kAlice));
    EXPECT_EQ(HostRecord::Take().size(), 1u) << round;
    // The next round may start only after this watch has reported its end, otherwise StartWatched
    // could wait for a line that a still running watch will not write again. The count is
    // cumulative: round 2 waits for two stopped lines.
    EXPECT_TRUE(Lines::WaitFor(kWatchStopped, round)) << round;
  }
}

TEST_F(EndSessionFixture, StartAndStopRepeatedlyLeavesNoThread) {
  for (int round = 0; round < 12; ++round) {
    EXPECT_EQ(EndSessionAbortStart("Console", kAlice), 0u);
    // Every other round stops before the thread may even have subscribed.
    if (round % 2) {
      // The count includes the even rounds, so a watch stopped right after its start must still
      // have reported started. Round 3, for example, waits for four lines.
      ASSERT_TRUE(Lines::WaitFor(kWatchStarted, static_cast<size_t>(round + 1)));
    }
    EXPECT_EQ(EndSessionAbortStopAll(), 0u);
    // Compared without waiting, which holds only if the stop returns after the thread has written
    // its last line.
    EXPECT_EQ(Lines::Count(kWatchStarted), Lines::Count(kWatchStopped)) << round;
    EXPECT_FALSE(Listed("Console", kAlice));
  }
  // A stop with nothing running returns at once.
  EXPECT_EQ(EndSessionAbortStopAll(), 0u);
}

TEST_F(EndSessionFixture, ItemsAreAcceptedOnlyWhenTheFeatureIsOn) {
  EXPECT_FALSE(EndSessionAbortAdd(nullptr, kAlice));
  EXPECT_FALSE(EndSessionAbortAdd("Console", nullptr));
  EXPECT_FALSE(EndSessionAbortAdd("", kAlice));

  SetList("none");
  // A refused item is no error for the caller: the start still returns 0, and only the list shows
  // that nothing was added.
  EXPECT_EQ(EndSessionAbortStart("Console", kAlice), 0u);
  EXPECT_FALSE(Listed("Console", nullptr));

  SetList(nullptr);
  HostRecord::HasAction() = false;
  EXPECT_EQ(EndSessionAbortStart("Console", kAlice), 0u);
  EXPECT_FALSE(Listed("Console", nullptr));
  EndSessionRegisterServices(nullptr);
  EXPECT_FALSE(EndSessionAbortAdd("Console", kAlice));
  EXPECT_EQ(Lines::Count(kWatchStarted), 0u) << "no thread for a refused item";

  // Once listed, an item stays acceptable (and single) whatever changed.
  EndSessionServices services;
  services.WatchHasSessionAction = HostRecord::WatchHasSessionAction;
  EndSessionRegisterServices(&services);
  HostRecord::HasAction() = true;
  // Adding only lists the item and starts no watch, so the list can be examined without a thread
  // consuming it.
  EXPECT_TRUE(EndSessionAbortAdd("Console", kAlice));
  HostRecord::HasAction() = false;
  EXPECT_TRUE(EndSessionAbortAdd("Console", kAlice));
  // The trace line is written for each accepted add, also for the repeated one, so two lines here
  // do not mean two items.
  EXPECT_EQ(Lines::Count("Helper - End session abort item added 'Console' '" + std::string(kAlice) + "'"),
            2u);
  EndSessionItem* item = EndSessionAbortTake(nullptr, kAlice);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(EndSessionAbortTake(nullptr, nullptr), nullptr) << "the second add made no second item";
  EndSessionAbortFree(item);
  EXPECT_EQ(Lines::Count("Helper - End session abort item removed 'Console'"), 1u);
}

TEST_F(EndSessionFixture, StopRemovesOnlyThatWindowStation) {
  ASSERT_TRUE(EndSessionAbortAdd("RDP-Tcp#2", kAlice));
  ASSERT_TRUE(EndSessionAbortAdd("RDP-Tcp#2", kBob));
  ASSERT_TRUE(EndSessionAbortAdd("RDP-Tcp#3", kAlice));
  ASSERT_TRUE(EndSessionAbortAdd("Console", kBob));
  EXPECT_EQ(EndSessionAbortStop("rdp-tcp#2"), 0u);  // names compare exactly
  // Removes the items of both Alice and Bob on this window station; the user plays no part in a
  // stop.
  EXPECT_EQ(EndSessionAbortStop("RDP-Tcp#2"), 0u);
  EXPECT_FALSE(Listed("RDP-Tcp#2", nullptr));
  EXPECT_TRUE(Listed("RDP-Tcp#3", kAlice));
  EXPECT_TRUE(Listed("Console", kBob));
  EXPECT_EQ(EndSessionAbortStop(nullptr), 0u);
}

TEST_F(EndSessionFixture, ScanFindsAnAbortAlreadyInTheLog) {
  // Written before any item exists, so only a scan of the records already in the log can find it.
  ASSERT_TRUE(WriteAbort(kAlice, 1077));
  EXPECT_EQ(EndSessionAbortScan("Console", kAlice), 0u);
  EXPECT_EQ(HostRecord::Take(), (std::vector<std::pair<u32, std::string>>{{kSessionAbortEnd, "Console"}}));
  // Counted without waiting: the scan has to be finished when the call returns.
  EXPECT_EQ(Lines::Count("Helper - Event viewer scan reports stopped"), 1u);
  // A refused item makes no scan that would wait for others' items.
  ASSERT_TRUE(EndSessionAbortAdd("RDP-Tcp#1", kBob));
  SetList("none");
  EXPECT_EQ(EndSessionAbortScan("Console", kAlice), 0u);
  // Still one line, the one from the first scan, so the refused call never began to read the log.
  EXPECT_EQ(Lines::Count("Helper - Event viewer scan reports started"), 1u);
}

// The cases fix the list format: entries separated by semicolons, each a provider, a colon and
// comma-separated triples of level, id and qualifiers. In "A:1 2 3,4 5 6;B:7 8 9" the triple 4 5 6
// belongs to A and 7 8 9 to B alone. A triple needs exactly three numbers with single spaces, and
// provider names compare by case. Only the low byte of the level counts, so 0x103 is read as 3.
TEST_F(EndSessionFixture, MatchListEntries) {
  struct Case {
    const char* list;
    u32 level, id, qualifiers;
    const char* provider;
    bool match;
  } cases[] = {
      {nullptr, 3, 1073, 32768, "User32", true},
      {nullptr, 3, 1077, 32768, "User32", true},
      {nullptr, 0x103, 1073, 32768, "User32", true},  // the level's low byte
      {nullptr, 3, 1074, 32768, "User32", false},
      {nullptr, 3, 1073, 32768, "USER32", false},
      {nullptr, 4, 1073, 32768, "User32", false},
      {"none", 3, 1073, 32768, "User32", false},
      {"", 3, 1073, 32768, "User32", false},
      {"User32 3 1073 32768;Other:1 2 3", 3, 1073, 32768, "User32", false},  // no ":" is skipped
      {"User32 3 1073 32768;Other:1 2 3", 1, 2, 3, "Other", true},
      {"A:1 2 3,4 5 6;B:7 8 9", 4, 5, 6, "A", true},
      {"A:1 2 3,4 5 6;B:7 8 9", 7, 8, 9, "A", false},
      {"A:1 2 3,4 5 6;B:7 8 9", 7, 8, 9, "B", true},
      {"A:1  2 3", 1, 2, 3, "A", false},
      {"A:1 2", 1, 2, 0, "A", false},
      {"A:1 2 3 4", 1, 2, 3, "A", false},
      {"A:1 2 x3", 1, 2, 3, "A", false},
      {"A:1 2 99999999999", 1, 2, 3, "A", false},
      {nullptr, 3, 1073, 32768, nullptr, false},
  };
  for (const Case& c : cases) {
    SetList(c.list);
    EXPECT_EQ(HelperIsEndSessionAbortEvent(c.level, c.id, c.qualifiers, c.provider), c.match)
        << (c.list ? c.list : "<default>") << " / " << (c.provider ? c.provider : "<null>") << " " << c.level
        << " " << c.id << " " << c.qualifiers;
  }
  // An entry over 255 characters is skipped, the next one still counts.
  std::string longEntry = "A:" + std::string(250, '9') + " 1 1,1 2 3";
  // The limit applies to the whole entry up to the semicolon, not to one triple. The first triple
  // has 254 characters, but with "A:" and ",1 2 3" the entry reaches 262, so the well-formed 1 2 3
  // is lost with it.
  SetList((longEntry + ";A:4 5 6").c_str());
  EXPECT_FALSE(HelperIsEndSessionAbortEvent(1, 2, 3, "A"));
  EXPECT_TRUE(HelperIsEndSessionAbortEvent(4, 5, 6, "A"));
  EXPECT_GE(Lines::Count("Helper - Event viewer report 'A' 4 5 6"), 1u);

  SetList(nullptr);
  // Returns a malloc'd string that the caller frees, or null when the feature is off.
  char* list = HelperGetEndSessionAbortList();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list, kEndSessionAbortDefault);
  std::free(list);
  SetList("none");
  EXPECT_EQ(HelperGetEndSessionAbortList(), nullptr);
}

// Request records as the service fills them from a connection's peer.
OsPeerIdentity Peer(const char* account, u32 userId, const char* winStation, bool administrator) {
  OsPeerIdentity peer;
  peer.processId = 4242;
  peer.userId = userId;
  std::strcpy(peer.account, account);
  std::strcpy(peer.winStation, winStation);
  // An empty window station name gives a peer without a session.
  peer.sessionId = winStation[0] ? 1 : kOsPeerNoSession;
  peer.administrator = administrator;
  return peer;
}

// Returns the account's SID as text, or an empty string when the lookup fails. The size variable
// goes in as the buffer capacity.
std::string SidOf(const char* account) {
  char sid[192];
  u32 size = sizeof sid;
  return OsGetAccountSid(account, reinterpret_cast<u8*>(sid), &size, true) ? sid : "";
}

TEST_F(EndSessionFixture, RequestsNameOnlyThePeersOwnSessionAndUser) {
  const std::string nobody = SidOf("nobody");
  // An empty SID would leave the start requests below without a user, and they would fail for the
  // wrong reason.
  ASSERT_FALSE(nobody.empty());
  const OsPeerIdentity user = Peer("nobody", 65534, "Console", false);
  struct Case {
    std::string request;
    u32 result;
    bool listed;  // Console/nobody afterwards
  } cases[] = {
      {"start Console " + nobody, 0, true},
      {"start Console " + std::string(kBob), 6, true},  // another user
      {"start RDP-Tcp#9 " + nobody, 6, true},           // a foreign session
      {"scan RDP-Tcp#9 " + nobody, 6, true},
      {"stop RDP-Tcp#9", 6, true},
      {"stop-all", 6, true},
      {"stop Console", 0, false},
  };
  // The cases build on each other. The first one lists Console for nobody, the refused ones must
  // leave that item alone, and the last one removes it.
  for (const Case& c : cases) {
    // A non-null marker that is never dereferenced; it shows that the call itself sets the reply
    // to null.
    char* reply = reinterpret_cast<char*>(1);
    EXPECT_EQ(HelperEndSessionRequestFrom(&user, c.request.c_str(), &reply), c.result) << c.request;
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(Listed("Console", nobody.c_str()), c.listed) << c.request;
  }
  EXPECT_FALSE(Listed("RDP-Tcp#9", nullptr));
  EXPECT_FALSE(Listed(nullptr, kBob));
  // Two start cases in the table are refused, and 4242 is the process id that Peer fills in.
  EXPECT_GE(Lines::Count("Helper - End session request 'start' of process 4242 refused"), 2u);

  // The system account speaks for every session.
  const OsPeerIdentity system = Peer("root", 0, "Services", true);
  // The peer's own window station is "Services", yet it may name another station and another user.
  EXPECT_EQ(HelperEndSessionRequestFrom(&system, ("start RDP-Tcp#9 " + std::string(kBob)).c_str(), nullptr),
            0u);
  EXPECT_TRUE(Listed("RDP-Tcp#9", kBob));
  EXPECT_EQ(HelperEndSessionRequestFrom(&system, "stop-all", nullptr), 0u);
  EXPECT_FALSE(Listed(nullptr, nullptr));
  // An unknown account has no user to name.
  const OsPeerIdentity unknown = Peer("", 7777, "Console", false);
  // The window station matches the peer's own, so the refusal comes from the empty account name,
  // which yields no SID to compare with.
  EXPECT_EQ(HelperEndSessionRequestFrom(&unknown, "start Console S-1-5-21-0-0-0-7777", nullptr), 6u);
  EXPECT_EQ(HelperEndSessionRequestFrom(nullptr, "stop-all", nullptr), 6u);
}

TEST_F(EndSessionFixture, MalformedRequestsAreRefused) {
  // A peer with full rights is used so that each refusal below comes from the form of the request.
  // Verbs are case-sensitive, words are separated by exactly one space, and missing or extra words
  // are refused.
  const OsPeerIdentity system = Peer("root", 0, "Services", true);
  const char* requests[] = {"",
                            "start",
                            "start Console",
                            "start Console S-1 extra",
                            "start  Console S-1",
                            "start Console S-1 ",
                            "Start Console S-1",
                            "stop",
                            "stop Console now",
                            "stop-all now",
                            "scan Console",
                            "restart Console S-1"};
  for (const char* request : requests) {
    EXPECT_EQ(HelperEndSessionRequestFrom(&system, request, nullptr), 6u) << "'" << request << "'";
  }
  EXPECT_FALSE(Listed(nullptr, nullptr));
  char* reply = reinterpret_cast<char*>(1);
  EXPECT_EQ(HelperEndSessionRequest(nullptr, &reply), 6u);
  EXPECT_EQ(reply, nullptr);
  // No peer is passed here, so the outcome depends on the rights of the account running the tests.
  // For an administrator, stopping a station without items succeeds.
  EXPECT_EQ(HelperEndSessionRequest("stop NoSuchStation", nullptr), OsIsAdministrator() ? 0u : 6u);
}

// Stands in for the two system functions and keeps their calls in order. Answer is the result both
// return, where zero means failure.
struct NotifyRecord {
  static std::vector<std::pair<OsHandle, u32>>& Calls() {
    static std::vector<std::pair<OsHandle, u32>> calls;
    return calls;
  }
  static i32& Answer() {
    static i32 answer = 1;
    return answer;
  }
  static i32 Register(OsHandle window, u32 flags) {
    Calls().emplace_back(window, flags);
    return Answer();
  }
  static i32 Unregister(OsHandle window) {
    // Unregistering has no flags, so this value marks the call in the shared list; registering is
    // expected to pass 0.
    Calls().emplace_back(window, 0xFFFFFFFFu);
    return Answer();
  }
};

TEST_F(EndSessionFixture, SessionNotificationSwitch) {
  OsHandle window = reinterpret_cast<OsHandle>(0x1234);
  EXPECT_FALSE(HelperSetSessionNotification(window, true)) << "no remote-session functions";
  SessionNotificationFunctions functions;
  functions.WTSRegisterSessionNotification = NotifyRecord::Register;
  functions.WTSUnRegisterSessionNotification = NotifyRecord::Unregister;
  SessionNotificationRegister(&functions);
  NotifyRecord::Calls().clear();
  NotifyRecord::Answer() = 1;
  EXPECT_TRUE(HelperSetSessionNotification(window, true));
  EXPECT_TRUE(HelperSetSessionNotification(window, false));
  // The function is still called and recorded, but its failure must reach the caller and no
  // enabled line may be traced.
  NotifyRecord::Answer() = 0;
  EXPECT_FALSE(HelperSetSessionNotification(window, true));
  // A null window is refused before the system function is reached, so it adds no fourth entry to
  // the expected calls.
  EXPECT_FALSE(HelperSetSessionNotification(nullptr, true));
  SessionNotificationRegister(nullptr);
  const std::vector<std::pair<OsHandle, u32>> expected = {{window, 0}, {window, 0xFFFFFFFFu}, {window, 0}};
  EXPECT_EQ(NotifyRecord::Calls(), expected);
  // Two enable calls reached the function, but only the one that succeeded is traced.
  EXPECT_EQ(Lines::Count("System - Session notification enabled"), 1u);
  EXPECT_EQ(Lines::Count("System - Session notification disabled"), 1u);
}

}  // namespace
