// Logins with their reports, PIN changes, token management and the token
// changes of the convenience layer, on the built-in list with a soft token
// (through a recording double where a call must be seen or made to fail).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/TraceLines.h"
#include "core/ConfigTestRoot.h"
#include "core/ServiceClient.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11FakeCards.h"
#include "pkcs11/HelperPkcs11ListDouble.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11SoftFixture.h"
#include "system/OsModule.h"
#include "tokens/TokenList.h"

namespace {

// The desktop side as a test sees it: the dialog's answers (and whether it
// logs in with the PIN), the reports written.
struct RecordingAgent {
  // The agent's callbacks are static functions, so they reach their recorder through this one
  // shared instance. It outlives a single test, which is why SetUp assigns a fresh one.
  static RecordingAgent& Get() {
    static RecordingAgent agent;
    return agent;
  }
  // Cancelled is the answer unless a test sets another, so a dialog that a test did not expect
  // makes its login fail with CKR_CANCEL.
  u32 answer = kPinDialogCancelled;
  const char* dialogPin = nullptr;
  // SetUp puts the fixture's own list here, so the dialog's login bypasses a double that a test
  // installs and does not add to its counts.
  const CK_FUNCTION_LIST* functions = nullptr;
  std::vector<CK_SLOT_ID> dialogSlots;
  std::vector<std::string> reports;

  // Notes the slot first, so refused dialogs are seen too. Only for a "done" answer with a PIN
  // does it log in, over a short session of its own; that is enough because the soft token's login
  // outlasts the session. The answer is returned whatever C_Login gave.
  static u32 Dialog(void*, Pkcs11LoginRecord* record) {
    RecordingAgent& self = Get();
    self.dialogSlots.push_back(record->slot);
    if (self.answer == kPinDialogDone && self.dialogPin) {
      CK_SESSION_HANDLE session = 0;
      self.functions->C_OpenSession(record->slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                    &session);
      self.functions->C_Login(session, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(self.dialogPin)),
                              static_cast<CK_ULONG>(std::strlen(self.dialogPin)));
      self.functions->C_CloseSession(session);
    }
    return self.answer;
  }
  static void Failed(CK_SLOT_ID slot, CK_RV rv) {
    Get().reports.push_back("LoginFailed " + std::to_string(slot) + " " + std::to_string(rv));
  }
  // Keeps only the length of the bytes handed over, so a record with a three-byte certificate on
  // slot 5 reads "LoginSuccess 5 3".
  static void Success(CK_SLOT_ID slot, const u8*, u32 length) {
    Get().reports.push_back("LoginSuccess " + std::to_string(slot) + " " + std::to_string(length));
  }
};

// The entries go by position: the dialog first, the two reports sixth and seventh. The rest stay
// null, so the layer has to cope with an agent that offers only some of them.
const Pkcs11LoginAgent kAgent = {RecordingAgent::Dialog, nullptr, nullptr, nullptr, nullptr,
                                 RecordingAgent::Failed, RecordingAgent::Success, nullptr};

class HelperPkcs11Login : public HelperPkcs11SoftFixture {
 protected:
  HelperPkcs11Login() : HelperPkcs11SoftFixture("LoginToken") {}
  // The base fixture goes first because fl_ is copied into the agent. Replacing the whole agent
  // drops the answers, slots and reports of the test before.
  void SetUp() override {
    HelperPkcs11SoftFixture::SetUp();
    RecordingAgent::Get() = RecordingAgent{};
    RecordingAgent::Get().functions = fl_;
    HelperPkcs11RegisterLoginAgent(&kAgent);
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  // Undoes SetUp backwards: the trace callback and the agent are withdrawn while the fixture below
  // them still stands.
  void TearDown() override {
    TraceSetCallback(nullptr);
    HelperPkcs11RegisterLoginAgent(nullptr);
    HelperPkcs11SoftFixture::TearDown();
  }
  std::vector<std::string>& Reports() { return RecordingAgent::Get().reports; }
  std::string Slot() const { return std::to_string(slot_); }
  // The soft token keeps its login across sessions.
  void LogIn() {
    // The session is opened once and kept in session_. A test that closes it must also set
    // session_ to 0, or the next LogIn would use a dead handle.
    if (!session_) session_ = OpenPublic();
    // The length is written as 4, so it has to change together with kPin.
    const CK_RV rv = fl_->C_Login(session_, CKU_USER, reinterpret_cast<u8*>(const_cast<char*>(kPin)), 4);
    // Being logged in already counts as success, which lets tests call this in either state.
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
  }
  // Works over a session of its own and ignores what C_Logout returns, so it may be called when
  // nobody is logged in. session_ stays open, but its login is gone as well, since the login
  // belongs to the token.
  void LogOut() {
    const CK_SESSION_HANDLE session = OpenPublic();
    fl_->C_Logout(session);
    fl_->C_CloseSession(session);
  }
  // The caller owns the session and has to close it.
  CK_SESSION_HANDLE OpenPublic() {
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(fl_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    return session;
  }
};

// Begin and End take a flag that asks for the built-in provider. With true, another maker's
// library or no library at all is refused and no marker is left, so no End follows; with false the
// marker is set regardless of the library.
TEST_F(HelperPkcs11Login, TokenManagementMarker) {
  EXPECT_FALSE(HelperPkcs11IsTokenManagementBlocked());
  const u32 refreshes = TokenListRefreshCount();
  ASSERT_EQ(HelperPkcs11BeginTokenManagement(true), CKR_OK);
  char name[64] = {};
  // The length counts the closing zero, so only a value above 1 means that there is a name.
  EXPECT_GT(HelperPkcs11GetTokenManagementMarker(name, sizeof name), 1u);
  EXPECT_TRUE(HelperPkcs11IsTokenManagementBlocked());
  // The line is traced by the query that finds the marker. The query before Begin found none and
  // so adds nothing to the count.
  EXPECT_EQ(TraceLines::Count(std::string("Helper - Access BLOCKED during token management '") + name + "'"), 1u);
  HelperPkcs11EndTokenManagement(true);
  EXPECT_FALSE(HelperPkcs11IsTokenManagementBlocked());
  // Without a marker the length is 0, and a null buffer of size 0 is accepted for asking.
  EXPECT_EQ(HelperPkcs11GetTokenManagementMarker(nullptr, 0), 0u);
  // The whole Begin and End pair refreshes the token list exactly once.
  EXPECT_EQ(TokenListRefreshCount(), refreshes + 1);

  // Another maker's library, or none, cannot manage the built-in tokens.
  HelperPkcs11ListDouble external;
  external.Install(fl_, true);
  EXPECT_EQ(HelperPkcs11BeginTokenManagement(true), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_FALSE(HelperPkcs11IsTokenManagementBlocked());
  ASSERT_EQ(HelperPkcs11BeginTokenManagement(false), CKR_OK);
  HelperPkcs11EndTokenManagement(false);
  HelperPkcs11RegisterWrapper(nullptr);
  EXPECT_EQ(HelperPkcs11BeginTokenManagement(true), CKR_FUNCTION_NOT_SUPPORTED);
}

// The cache service as the marker's carrier between programs: a value that
// another program left is seen here, this program's marker lands there.
std::map<std::string, std::string> g_cacheValues;
// The service's lambdas below capture nothing, so they share their values and this switch with the
// test through globals.
bool g_cacheDown = false;

TEST_F(HelperPkcs11Login, TokenManagementMarkerGoesThroughTheCacheService) {
  ServiceClientFunctions functions;
  // An empty value deletes the entry, which is how the marker is taken away; deleting a name that
  // is not there gives 6.
  functions.setValue = [](const char* name, const u8* value, u32 length) -> u32 {
    if (g_cacheDown) return kServiceNotAvailable;
    if (length == 0) return g_cacheValues.erase(name) ? 0 : 6;
    g_cacheValues[name].assign(reinterpret_cast<const char*>(value), length);
    return 0;
  };
  // A missing name returns 0 and leaves both outputs unwritten, so the caller can tell it only by
  // what it put there before. A found value goes out in a malloc block that this function does not
  // keep.
  functions.getValue = [](const char* name, u8** value, u32* length) -> u32 {
    if (g_cacheDown) return kServiceNotAvailable;
    const auto found = g_cacheValues.find(name);
    if (found == g_cacheValues.end()) return 0;
    *length = static_cast<u32>(found->second.size());
    *value = static_cast<u8*>(std::malloc(*length));
    std::memcpy(*value, found->second.data(), *length);
    return 0;
  };
  // The globals outlast a test run, so both are put into a known state before the service is
  // registered.
  g_cacheValues.clear();
  g_cacheDown = false;
  ServiceClientRegister(&functions);

  ASSERT_EQ(HelperPkcs11BeginTokenManagement(false), CKR_OK);
  const std::string program = OsGetProgramName();
  // The stored value carries its closing zero. It is added as a one-character string because
  // appending the literal "\0" would add nothing.
  EXPECT_EQ(g_cacheValues["TokenManagement"], program + std::string(1, '\0'));
  HelperPkcs11EndTokenManagement(false);
  EXPECT_EQ(g_cacheValues.count("TokenManagement"), 0u);
  EXPECT_FALSE(HelperPkcs11IsTokenManagementBlocked());

  // Another program manages a token.
  g_cacheValues["TokenManagement"] = std::string("vemox-tool\0", 11);
  char name[64] = {};
  // "vemox-tool" has 10 characters and the stored zero makes 11, which is the length returned.
  EXPECT_EQ(HelperPkcs11GetTokenManagementMarker(name, sizeof name), 11u);
  EXPECT_STREQ(name, "vemox-tool");
  EXPECT_TRUE(HelperPkcs11IsTokenManagementBlocked());
  // The other program's marker is removed, so what is seen below can only be this program's own.
  g_cacheValues.clear();

  // A service that cannot be reached leaves this program's own marker.
  g_cacheDown = true;
  ASSERT_EQ(HelperPkcs11BeginTokenManagement(false), CKR_OK);
  EXPECT_TRUE(HelperPkcs11IsTokenManagementBlocked());
  HelperPkcs11EndTokenManagement(false);
  EXPECT_FALSE(HelperPkcs11IsTokenManagementBlocked());
  // functions is a local of this test, so the service is unregistered before it goes away.
  ServiceClientRegister(nullptr);
}

// Each case seeds the stored flags, sets the login state and then looks at four things: the
// result, the caller's flags, the stored flags and the report.
TEST_F(HelperPkcs11Login, LoginSlotResultsFlagsAndReports) {
  struct Case {
    const char* what;
    const char* pin;
    bool loggedInBefore;
    CK_RV rv;
    bool flagsZero;
    const char* report;  // null: none
  } cases[] = {
      {"no PIN", nullptr, false, CKR_FUNCTION_FAILED, true, nullptr},
      {"wrong PIN", "0000", false, CKR_PIN_INCORRECT, false, "LoginFailed"},
      {"right PIN", kPin, false, CKR_OK, true, "LoginSuccess"},
      {"already logged in", kPin, true, CKR_OK, true, "LoginSuccess"},  // 0x100 is success
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reports().clear();
    if (c.loggedInBefore) {
      // The state is set for every case, because the right PIN leaves the token logged in and
      // would otherwise decide the next case.
      LogIn();
    } else {
      LogOut();
    }
    // Neither seed is a value a login would leave, so the checks can tell written flags from
    // untouched ones.
    TokenListSetPinFlags(static_cast<u32>(slot_), 0xDEAD);
    CK_FLAGS flags = 0xBEEF;
    EXPECT_EQ(HelperPkcs11LoginSlot(slot_, CKU_USER, c.pin, &flags), c.rv);
    u32 stored = 0;
    ASSERT_TRUE(TokenListGetPinFlags(static_cast<u32>(slot_), &stored));
    // Without a PIN the call fails before a login is tried: the stored flags keep their seed and
    // no report is written.
    if (c.pin == nullptr) {
      EXPECT_EQ(stored, 0xDEADu);  // nothing was tried
      EXPECT_TRUE(Reports().empty());
      continue;
    }
    EXPECT_EQ(stored, static_cast<u32>(flags));
    EXPECT_EQ(flags == 0, c.flagsZero) << flags;
    if (!c.flagsZero) {
      EXPECT_NE(flags & CKF_USER_PIN_INITIALIZED, 0u);
    }
    // One attempt makes exactly one report, for failure and success alike.
    ASSERT_EQ(Reports().size(), 1u);
    // rfind from position 0 is a test for the prefix.
    EXPECT_EQ(Reports()[0].rfind(c.report, 0), 0u) << Reports()[0];
    // The blanks on both sides keep slot 1 from matching inside 11.
    EXPECT_NE(Reports()[0].find(" " + Slot() + " "), std::string::npos) << Reports()[0];
  }
}

TEST_F(HelperPkcs11Login, SessionLoginThroughTheDialog) {
  // Only the length of these bytes matters here: it comes back as the 3 at the end of the success
  // report.
  const u8 certificate[3] = {0x30, 0x01, 0x00};
  struct Case {
    const char* what;
    u32 answer;
    bool loggedInBefore;
    CK_RV rv;
    size_t dialogs;
    const char* report;
  } cases[] = {
      {"cancelled", kPinDialogCancelled, false, CKR_CANCEL, 1, "LoginFailed"},
      {"failed", kPinDialogLoginFailed, false, CKR_CANCEL, 1, "LoginFailed"},
      {"done", kPinDialogDone, false, CKR_OK, 1, "LoginSuccess"},
      {"already user", kPinDialogCancelled, true, CKR_OK, 0, "LoginSuccess"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.loggedInBefore) {
      LogIn();
    } else {
      LogOut();
    }
    RecordingAgent& agent = RecordingAgent::Get();
    agent.answer = c.answer;
    // The PIN is set for all cases, but the dialog uses it only when its answer is "done".
    agent.dialogPin = kPin;
    agent.dialogSlots.clear();
    agent.reports.clear();
    TraceLines::Clear();
    const CK_SESSION_HANDLE session = OpenPublic();
    // The record starts with slot 0, although the session belongs to slot_. The call has to fill
    // in the real slot, which the dialog and the later check both see.
    Pkcs11LoginRecord record{0, certificate, sizeof certificate, 0};
    // A null PIN without force leads to the dialog. In the last case the dialog would cancel, so
    // CKR_OK there proves that the existing login was noticed first.
    EXPECT_EQ(HelperPkcs11LoginSession(nullptr, session, CKU_USER, nullptr, &record, false), c.rv);
    EXPECT_EQ(agent.dialogSlots.size(), c.dialogs);
    if (c.dialogs) {
      EXPECT_EQ(agent.dialogSlots[0], slot_);
    }
    EXPECT_EQ(record.slot, slot_);
    ASSERT_EQ(agent.reports.size(), 1u);
    EXPECT_EQ(agent.reports[0].rfind(c.report, 0), 0u);
    if (c.rv == CKR_OK) {
      EXPECT_EQ(agent.reports[0], "LoginSuccess " + Slot() + " 3");  // with the record's certificate
    }
    // The failure line is traced once for a failed login and not at all for a good one.
    EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Failed to login session"), c.rv == CKR_OK ? 0u : 1u);
    fl_->C_CloseSession(session);
  }

  // The direct path: a PIN text (or force) needs no dialog.
  RecordingAgent::Get().dialogSlots.clear();
  LogOut();
  const CK_SESSION_HANDLE session = OpenPublic();
  Pkcs11LoginRecord record{slot_, nullptr, 0, 0};
  // The three calls build on each other: the wrong PIN leaves the token logged out, the right one
  // logs in, and the forced one meets the login already there and still returns CKR_OK.
  EXPECT_EQ(HelperPkcs11LoginSession(nullptr, session, CKU_USER, "0000", &record, false), CKR_PIN_INCORRECT);
  EXPECT_EQ(HelperPkcs11LoginSession(nullptr, session, CKU_USER, kPin, &record, false), CKR_OK);
  EXPECT_EQ(HelperPkcs11LoginSession(nullptr, session, CKU_USER, kPin, &record, true), CKR_OK);  // 0x100
  EXPECT_TRUE(RecordingAgent::Get().dialogSlots.empty());
  fl_->C_CloseSession(session);
}

TEST_F(HelperPkcs11Login, LoginStateLogoutAndLoginForWrite) {
  EXPECT_FALSE(HelperPkcs11IsSlotLoggedIn(slot_));
  // A login is needed only when nobody is logged in and no PIN text is at hand.
  EXPECT_TRUE(HelperPkcs11IsLoginNeeded(slot_, nullptr));
  EXPECT_FALSE(HelperPkcs11IsLoginNeeded(slot_, kPin));
  EXPECT_FALSE(HelperPkcs11IsLoginNeeded(999, nullptr));  // no session there

  // Without a PIN text the dialog is asked; it answers cancelled by default.
  const CK_SESSION_HANDLE session = OpenPublic();
  Pkcs11LoginRecord record{slot_, nullptr, 0, 0};
  EXPECT_EQ(HelperPkcs11LoginForWrite(nullptr, session, CKU_USER, nullptr, &record), CKR_CANCEL);
  EXPECT_EQ(HelperPkcs11LoginForWrite(nullptr, session, CKU_USER, kPin, &record), CKR_OK);
  EXPECT_TRUE(HelperPkcs11IsSlotLoggedIn(slot_));
  EXPECT_FALSE(HelperPkcs11IsLoginNeeded(slot_, nullptr));
  RecordingAgent::Get().dialogSlots.clear();
  // The dialog would still answer cancelled, so CKR_OK with no slot recorded shows that it was not
  // asked.
  EXPECT_EQ(HelperPkcs11LoginForWrite(nullptr, session, CKU_USER, nullptr, &record), CKR_OK);
  EXPECT_TRUE(RecordingAgent::Get().dialogSlots.empty());  // already logged in

  EXPECT_EQ(HelperPkcs11LogoutSlot(slot_), CKR_OK);
  EXPECT_FALSE(HelperPkcs11IsSlotLoggedIn(slot_));
  EXPECT_EQ(HelperPkcs11LogoutSlot(slot_), CKR_OK);  // nothing to log out
  fl_->C_CloseSession(session);

  // Without any agent the dialog counts as cancelled.
  HelperPkcs11RegisterLoginAgent(nullptr);
  const CK_SESSION_HANDLE other = OpenPublic();
  // An empty PIN text takes the dialog path just as a null one does, and a null record is
  // accepted.
  EXPECT_EQ(HelperPkcs11LoginSession(nullptr, other, CKU_USER, "", nullptr, false), CKR_CANCEL);
  fl_->C_CloseSession(other);
}

TEST_F(HelperPkcs11Login, PinChangeAndUnlockByLibraryKind) {
  HelperPkcs11ListDouble list;
  // LogIn and OpenPublic go through fl_ and not through the registered wrapper, so the double
  // counts only what the layer itself calls.
  list.Install(fl_);
  LogIn();
  const CK_SESSION_HANDLE session = session_;
  // A start value of 1 makes it visible that a successful change writes 0.
  CK_FLAGS flags = 1;
  EXPECT_EQ(HelperPkcs11SetPin(session, kPin, "2468", &flags), CKR_OK);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(HelperPkcs11SetPin(session, "2468", kPin, nullptr), CKR_OK);
  EXPECT_EQ(list.Count("C_SetPIN"), 2);
  // The result is left open here; what counts is that the call reaches C_UnlockPIN. The PIN is
  // still kPin afterwards, since the change further down starts from it.
  HelperPkcs11UnlockPin(session, "12345678", "2468", &flags);
  EXPECT_EQ(list.Count("C_UnlockPIN"), 1);
  EXPECT_FALSE(HelperPkcs11IsTokenManagementBlocked());

  // Through another maker's library only the standard call is made.
  HelperPkcs11ListDouble external;
  // Installing a second double makes it the current one, so calls from here on are counted in
  // external and no longer in list.
  external.Install(fl_, true);
  EXPECT_EQ(HelperPkcs11UnlockPin(session, "12345678", "2468", &flags), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(external.Count("C_UnlockPIN"), 0);
  EXPECT_EQ(HelperPkcs11SetPin(session, kPin, "2468", nullptr), CKR_OK);
  EXPECT_EQ(external.Count("C_SetPIN"), 1);
  EXPECT_EQ(HelperPkcs11SetPin(session, "2468", kPin, nullptr), CKR_OK);
}

// The double notes a variable before it fails it, so setBeforeFailure includes the failing one: 1
// for "init", the first, and 4 for "policy", the last. An empty name fails nothing.
TEST_F(HelperPkcs11Login, InitTokenSetsAndClearsItsVariables) {
  struct Case {
    const char* what;
    const char* fail;
    CK_RV rv;
    int initTokenCalls;
    size_t setBeforeFailure;
  } cases[] = {
      {"init fails", "init", CKR_FUNCTION_FAILED, 0, 1},
      {"policy fails", "policy", CKR_FUNCTION_FAILED, 0, 4},
      {"all set", "", CKR_OK, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn();
    // This object is the witness: if it is still found afterwards, the token was not initialized.
    Data("Keep", "me");
    // PKCS#11 refuses C_InitToken while a session is open on the token, so the session is closed
    // first and the handle cleared for the next LogIn.
    fl_->C_CloseSession(session_);
    session_ = 0;
    HelperPkcs11ListDouble list;
    list.Install(fl_);
    list.failVariable = c.fail;
    EXPECT_EQ(HelperPkcs11InitToken(slot_, "LoginToken", kPin, nullptr, "profile", nullptr, nullptr), c.rv);
    EXPECT_EQ(list.Count("C_InitToken"), c.initTokenCalls);
    // Set in their order up to the failure, then all four cleared.
    const std::vector<std::string> order = {"vemox-init=profile", "vemox-puk=", "vemox-number=",
                                            "vemox-policy="};
    // The clearing of all four variables follows in each case, which gives 5, 8 and 8 entries.
    ASSERT_EQ(list.variables.size(), c.setBeforeFailure + 4);
    for (size_t i = 0; i < 4; ++i) {
      if (i < c.setBeforeFailure) {
        EXPECT_EQ(list.variables[i], order[i]);
      }
      // A cleared variable is recorded without "=", so the expected text is cut there:
      // "vemox-init=profile" becomes "vemox-init".
      EXPECT_EQ(list.variables[c.setBeforeFailure + i], order[i].substr(0, order[i].find('=')));
    }
    EXPECT_FALSE(HelperPkcs11IsTokenManagementBlocked());
    // A failed variable leaves the token untouched.
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_ATTRIBUTE search{CKA_CLASS, &dataClass, 4};
    // Logging in with kPin has to work in all three cases, also after the initialization that went
    // through.
    LogIn();
    ASSERT_EQ(fl_->C_FindObjectsInit(session_, &search, 1), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    ASSERT_EQ(fl_->C_FindObjects(session_, found, 4, &count), CKR_OK);
    fl_->C_FindObjectsFinal(session_);
    // Only the failed cases say anything about the object; after a real initialization the count
    // is left open.
    if (c.rv != CKR_OK) {
      EXPECT_GT(count, 0u);
    }
    // The double ends with this pass of the loop, so the fixture's plain list is registered again
    // in its place.
    HelperPkcs11RegisterWrapper(nullptr);
    Pkcs11WrapperCalls calls{fl_};
    HelperPkcs11RegisterWrapper(&calls);
    fl_->C_CloseSession(session_);
    session_ = 0;
  }
}

// Runs from real creation and deletion to doubles that fake the outcome. Success is judged by the
// token list afterwards: a created token must show its label, a deleted one must no longer do so.
TEST_F(HelperPkcs11Login, CreateAndDeleteTokens) {
  CK_SLOT_ID created = 0;
  ASSERT_EQ(HelperPkcs11CreateToken(nullptr, 0, "Fresh", 0, 0, 0, nullptr, nullptr, nullptr, &created), CKR_OK);
  EXPECT_NE(created, 0u);
  EXPECT_EQ(HelperPkcs11FindSlotByLabel("Fresh"), created);
  EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Created token (" + std::to_string(created) + ")"), 1u);
  EXPECT_FALSE(HelperPkcs11IsTokenManagementBlocked());
  ASSERT_EQ(HelperPkcs11DeleteToken(created), CKR_OK);
  EXPECT_EQ(HelperPkcs11FindSlotByLabel("Fresh"), 0u);
  // Slot 0 means that no token was named: the call succeeds and only leaves a trace line, while an
  // unknown slot such as 999 fails because its label cannot be read.
  EXPECT_EQ(HelperPkcs11DeleteToken(0), CKR_OK);
  EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Token slot not specified"), 1u);
  EXPECT_EQ(HelperPkcs11DeleteToken(999), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Failed to get token label"), 1u);

  // An invalid label asks for nothing; a present token of that label is the
  // answer, none gives 6.
  HelperPkcs11ListDouble list;
  list.Install(fl_);
  list.rewriteSlot = slot_;
  list.label = "Card: Alice";
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(HelperPkcs11CreateToken("VSC", 1, "Card: Alice", 4, 8, 0, nullptr, nullptr, nullptr, &slot), CKR_OK);
  EXPECT_EQ(slot, slot_);
  EXPECT_EQ(HelperPkcs11CreateToken("VSC", 1, "Card: Bob", 4, 8, 0, nullptr, nullptr, nullptr, &slot),
            CKR_FUNCTION_FAILED);
  // slot still held slot_ from the call before, so the failure must have set it to 0.
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Token not created"), 1u);
  EXPECT_EQ(list.Count("C_SetVariable"), 0);
  EXPECT_EQ(list.Count("C_Reinitialize"), 0);

  // The request text, and the PUK beside it.
  list.swallowReinitialize = true;
  // The swallowed C_Reinitialize keeps any token "Other" from appearing, so the call fails after
  // sending its request. In the text the null name reads VSC, 0x102 becomes 0x00000002, the 0
  // becomes 0xFFFFFFFF and 12 becomes 0x0000000C.
  EXPECT_EQ(HelperPkcs11CreateToken(nullptr, 0x102, "Other", 0, 12, 3, "P", "1234", "D", &slot),
            CKR_FUNCTION_FAILED);
  // Two variables set and two cleared; the calls above asked for nothing, so the list was still
  // empty.
  ASSERT_EQ(list.variables.size(), 4u);
  EXPECT_EQ(list.variables[0],
            "vemox-createtoken=VSC;0x00000002;0xFFFFFFFF;0x0000000C;0x00000003;P;Other;D");
  EXPECT_EQ(list.variables[1], "vemox-puk=1234");
  EXPECT_EQ(list.variables[2], "vemox-createtoken");  // both cleared after the call
  EXPECT_EQ(list.variables[3], "vemox-puk");
  EXPECT_EQ(list.Count("C_Reinitialize"), 1);

  // A label that stays present deletes only when its serial number is "0".
  list.label = "";
  list.variables.clear();
  // The reinitialization is still swallowed, so the token stays listed after the request, and its
  // serial number alone decides between deleted and not deleted.
  list.serial = "0";
  EXPECT_EQ(HelperPkcs11DeleteToken(slot_), CKR_OK);
  EXPECT_EQ(list.variables[0], "vemox-deletetoken=LoginToken");
  list.serial = "1234";
  EXPECT_EQ(HelperPkcs11DeleteToken(slot_), CKR_FUNCTION_FAILED);
  EXPECT_EQ(TraceLines::Count("HelperPKCS11 - Token not deleted"), 1u);

  // Another maker's library: nothing is created.
  HelperPkcs11ListDouble external;
  external.Install(fl_, true);
  EXPECT_EQ(HelperPkcs11CreateToken(nullptr, 0, "Fresh", 0, 0, 0, nullptr, nullptr, nullptr, &slot),
            CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(HelperPkcs11DeleteToken(slot_), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(HelperPkcs11Login, SerialNumberObjectAndReset) {
  LogIn();
  const CK_OBJECT_HANDLE serial = Data("TokenSerialNumber", "0000");
  // Logged out on purpose: the call has to log in with the PIN it is given and log out again when
  // done.
  fl_->C_Logout(session_);
  EXPECT_TRUE(HelperPkcs11SetSerialNumberObject(slot_, kPin, "4711"));
  EXPECT_EQ(Value(serial), "4711");
  EXPECT_FALSE(HelperPkcs11IsSlotLoggedIn(slot_));  // logged out again
  EXPECT_FALSE(HelperPkcs11SetSerialNumberObject(slot_, kPin, nullptr));
  // Without the object the same call fails, so it writes to an existing object and does not create
  // one.
  fl_->C_DestroyObject(Session(), serial);
  EXPECT_FALSE(HelperPkcs11SetSerialNumberObject(slot_, kPin, "4711"));  // no object to write

  HelperPkcs11ListDouble list;
  list.Install(fl_);
  const u32 refreshes = TokenListRefreshCount();
  // The result is not looked at, only what the call does: the variable is set, C_ResetToken
  // called, the variable cleared and the token list refreshed once.
  HelperPkcs11ResetToken(slot_, kPin, "profile");
  EXPECT_EQ(list.Count("C_ResetToken"), 1);
  EXPECT_EQ(list.variables, (std::vector<std::string>{"vemox-reset=profile", "vemox-reset"}));
  EXPECT_EQ(TokenListRefreshCount(), refreshes + 1);
  list.failVariable = "reset";
  EXPECT_EQ(HelperPkcs11ResetToken(slot_, kPin, "profile"), CKR_FUNCTION_FAILED);
  // The count stays at 1 because a variable that cannot be set ends the call before C_ResetToken.
  EXPECT_EQ(list.Count("C_ResetToken"), 1);
  // The double is a local, so it is unregistered before it goes out of scope.
  HelperPkcs11RegisterWrapper(nullptr);
}

// A reader's secondary card slot logs its first slot in first, through the
// dialog, on the stand-in library.
struct CardDialog {
  static std::vector<CK_SLOT_ID>& Asked() {
    static std::vector<CK_SLOT_ID> asked;
    return asked;
  }
  // The slot is noted before the answer is chosen, so a refused one appears in the list too. A 99
  // among the logged-in slots is no slot but a switch that makes slot 1 refuse; otherwise the slot
  // is marked as logged in.
  static u32 Answer(void*, Pkcs11LoginRecord* record) {
    Asked().push_back(record->slot);
    if (record->slot == 1 && fakecards::Fake().loggedIn.count(99)) return kPinDialogCancelled;
    fakecards::Fake().loggedIn.insert(record->slot);
    return kPinDialogDone;
  }
};
const Pkcs11LoginAgent kCardAgent = {CardDialog::Answer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

class HelperPkcs11LoginCards : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    fake_ = std::make_unique<fakecards::Registration>();
    HelperPkcs11RegisterLoginAgent(&kCardAgent);
  }
  void TearDown() override {
    HelperPkcs11RegisterLoginAgent(nullptr);
    EXPECT_EQ(fakecards::Fake().openSessions, 0) << "a session was left open";
    fake_.reset();
    ConfigTestRoot::TearDown();
  }
  std::unique_ptr<fakecards::Registration> fake_;
};

// For slot 2 the dialog comes for slot 1 and then for slot 2, leaving out those already logged in.
// If slot 1 is refused, the login ends with CKR_CANCEL and slot 2 is not asked at all.
TEST_F(HelperPkcs11LoginCards, ASecondarySlotLogsInItsReadersFirstSlotFirst) {
  struct Case {
    const char* what;
    std::set<CK_SLOT_ID> loggedIn;
    CK_SLOT_ID slot;
    CK_RV rv;
    std::vector<CK_SLOT_ID> asked;
  } const cases[] = {
      {"both", {}, 2, CKR_OK, {1, 2}},
      {"first is logged in", {1}, 2, CKR_OK, {2}},
      {"first slot refused", {99}, 2, CKR_CANCEL, {1}},
      {"a first slot", {}, 1, CKR_OK, {1}},
      {"all logged in", {1, 2}, 2, CKR_OK, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole state is replaced, so slots and logins of the previous case are gone before the
    // three slots are added again.
    fakecards::Fake() = fakecards::State{};
    for (CK_SLOT_ID slot : {1, 2, 3}) fakecards::Registration::AddSlot(slot, "Card", "M1");
    fakecards::Fake().loggedIn = c.loggedIn;
    CardDialog::Asked().clear();
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(HelperPkcs11OpenSession(c.slot, &session), CKR_OK);
    Pkcs11LoginRecord record{c.slot, nullptr, 0, 0};
    EXPECT_EQ(HelperPkcs11LoginForWrite(nullptr, session, CKU_USER, nullptr, &record), c.rv);
    EXPECT_EQ(CardDialog::Asked(), c.asked);
    HelperPkcs11CloseSession(session);
    // Slot 2 is expected to need a login even after a good one; slot 1 no longer does once it is
    // logged in.
    EXPECT_EQ(HelperPkcs11IsLoginNeeded(c.slot, nullptr), c.slot == 2 || c.rv != CKR_OK);
  }
}

// The icon's progress is waited for in 99 ms steps, at most its wait.
struct ProgressIcon {
  static u32& Wait() {
    static u32 wait = 0;
    return wait;
  }
  static int& Busy() {
    static int busy = 0;
    return busy;
  }
  static u32 WaitSeconds() { return Wait(); }
  // A negative Busy stays busy without being counted down. From 3 it answers true three times and
  // then false, which leaves -1, so Busy has to be set again before another wait.
  static bool InProgress() { return Busy() < 0 || Busy()-- > 0; }
};
const Pkcs11LoginAgent kProgressAgent = {nullptr, nullptr, nullptr, ProgressIcon::InProgress,
                                         ProgressIcon::WaitSeconds, nullptr, nullptr, nullptr};

// A wait of 0 takes no step. Otherwise a step comes before each question: busy 0 takes one step of
// 99 ms, busy 3 takes four, 396 ms, and an icon that is always busy is given up after about a
// second.
TEST(HelperPkcs11Progress, WaitsInStepsWhileTheIconShowsProgress) {
  HelperPkcs11RegisterLoginAgent(&kProgressAgent);
  struct Case {
    u32 wait;
    int busy;  // steps the icon stays busy; -1 always
    u64 fromMs, toMs;
  } const cases[] = {{0, -1, 0, 100}, {1, 0, 95, 600}, {1, 3, 390, 1000}, {1, -1, 980, 2000}};
  for (const Case& c : cases) {
    ProgressIcon::Wait() = c.wait;
    ProgressIcon::Busy() = c.busy;
    const auto start = std::chrono::steady_clock::now();
    HelperPkcs11WaitTaskbarProgress();
    const auto ms = static_cast<u64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    // The lower bounds lie just under the sum of the steps, and the upper ones leave room for a
    // slow machine.
    EXPECT_GE(ms, c.fromMs) << c.wait << " " << c.busy;
    EXPECT_LE(ms, c.toMs) << c.wait << " " << c.busy;
  }
  HelperPkcs11RegisterLoginAgent(nullptr);
}

}  // namespace
