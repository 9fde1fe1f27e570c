// Token management keeps its marker in this process and, when a cache
// service is reached, in its value "TokenManagement" for the other
// programs; the PIN flags go to the token list.
#include "pkcs11/HelperPkcs11Login.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>

#include "core/HelperProcess.h"
#include "core/Memory.h"
#include "core/ServiceClient.h"
#include "system/OsError.h"
#include "core/Trace.h"
#include "pkcs11/FunctionList.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pkcs11/HelperPkcs11Slots.h"
#include "pkcs11/HelperPkcs11Token.h"
#include "pki/Certificate.h"
#include "system/OsModule.h"
#include "system/OsProcess.h"
#include "tokens/TokenList.h"
#include "tokens/VscAdmin.h"

namespace {

// Returned when there is no function list or it lacks the entry for a login, the session info or a
// PIN change. HelperPkcs11UnlockPin answers a missing entry with CKR_FUNCTION_NOT_SUPPORTED
// instead.
constexpr CK_RV kNotInitialized = 0x190;
constexpr u32 kProgressStepMs = 99;
constexpr u32 kLabelLength = 32;
constexpr const char* kMarkerName = "TokenManagement";

// The pointer is stored, not the record behind it, so the agent must outlive the calls that may
// reach it. Null means no agent: reports are dropped and a PIN dialog counts as cancelled.
std::atomic<const Pkcs11LoginAgent*> g_agent{nullptr};

struct Marker {
  std::mutex lock;
  // Because the terminator is counted, a program without a name still leaves one byte, which
  // differs from no marker at all.
  std::string value;  // with its terminator; empty when none is set
};

Marker& TheMarker() {
  static Marker* marker = new Marker;  // used until the very end of the process
  return *marker;
}

// The acquire pairs with the release store at registration, so a thread that sees the pointer also
// sees the fields filled in before it was registered.
const Pkcs11LoginAgent* Agent() { return g_agent.load(std::memory_order_acquire); }

bool IconIsClientHere() {
  const Pkcs11LoginAgent* agent = Agent();
  return agent && agent->isIconClient && agent->isIconClient() && !OsIsSystemAccount();
}

void ReportFailed(CK_SLOT_ID slot, CK_RV result) {
  const Pkcs11LoginAgent* agent = Agent();
  if (agent && agent->reportLoginFailed) agent->reportLoginFailed(slot, result);
}

void ReportSuccess(CK_SLOT_ID slot, const u8* certificate, u32 length) {
  const Pkcs11LoginAgent* agent = Agent();
  if (agent && agent->reportLoginSuccess) agent->reportLoginSuccess(slot, certificate, length);
}

// Without an agent or its dialog the login ends as cancelled. The answer is also kept in the
// record, so the caller can read it there after the return.
u32 DialogLogin(void* parent, Pkcs11LoginRecord* record) {
  const Pkcs11LoginAgent* agent = Agent();
  const u32 answer = agent && agent->enterPinLogin ? agent->enterPinLogin(parent, record) : kPinDialogCancelled;
  record->dialogAnswer = answer;
  return answer;
}

// PKCS#11 takes PINs through non-const pointers, hence the cast. A null text becomes a null
// pointer with length 0; otherwise the length leaves out the terminator.
u8* PinBytes(const char* text) { return reinterpret_cast<u8*>(const_cast<char*>(text)); }
CK_ULONG PinLength(const char* text) { return text ? static_cast<CK_ULONG>(std::strlen(text)) : 0; }

// True also proves that the function list exists. The logout functions rely on this when they read
// C_Logout after this call without a null check of their own.
bool SessionState(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  return functions && functions->C_GetSessionInfo && functions->C_GetSessionInfo(session, info) == CKR_OK;
}

// The state of a new session on the slot; false when none can be opened.
bool SlotState(CK_SLOT_ID slot, CK_STATE* state) {
  // Login state belongs to the token and is shared by the application's sessions, so a new session
  // shows it. It is closed on both outcomes, and the caller's state stays untouched on failure.
  CK_SESSION_HANDLE session = 0;
  if (HelperPkcs11OpenSession(slot, &session) != CKR_OK) return false;
  CK_SESSION_INFO info{};
  const bool read = SessionState(session, &info);
  HelperPkcs11CloseSession(session);
  if (read) *state = info.state;
  return read;
}

// True for a smart card slot whose main slot is another one; HelperPkcs11LoginForWrite logs such a
// card in at its main slot first.
bool IsSecondaryCardSlot(CK_SLOT_ID slot) {
  return HelperPkcs11IsSmartCardSlot(slot) && GetMainSlotId(static_cast<u32>(slot)) != slot;
}

// The variables of one call are cleared after it on every path, also those
// that a failure left unset.
class CallVariables {
 public:
  // The name pointers are kept for the destructor, so they must outlive the object; the callers
  // pass literals. Names past kMax are not recorded and so not cleared. HelperPkcs11InitToken
  // already uses all four places, so a fifth name needs a larger kMax.
  CallVariables(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (count_ < kMax) names_[count_++] = name;
    }
  }
  ~CallVariables() {
    for (u32 i = 0; i < count_; ++i) HelperPkcs11SetVariable(names_[i], nullptr);
  }
  CallVariables(const CallVariables&) = delete;
  CallVariables& operator=(const CallVariables&) = delete;

  // A null value is set as an empty string, because passing null to HelperPkcs11SetVariable is how
  // the destructor clears a variable.
  CK_RV Set(const char* name, const char* value) { return HelperPkcs11SetVariable(name, value ? value : ""); }

 private:
  static constexpr u32 kMax = 4;
  const char* names_[kMax] = {};
  u32 count_ = 0;
};

// Token management for the length of one operation.
class Management {
 public:
  // The callers declare this before anything else, so it is destroyed last and the call variables
  // are gone before management ends. The marker is a single value without a count: a nested
  // Management would clear it while the outer operation still runs.
  Management(bool requireBuiltIn, bool refreshIcon) : refresh_(refreshIcon) {
    result_ = HelperPkcs11BeginTokenManagement(requireBuiltIn);
  }
  ~Management() {
    // A refused begin has set no marker, so ending here would clear one that belongs to another
    // operation.
    if (result_ == CKR_OK) HelperPkcs11EndTokenManagement(refresh_);
  }
  Management(const Management&) = delete;
  Management& operator=(const Management&) = delete;
  CK_RV Result() const { return result_; }

 private:
  bool refresh_;
  CK_RV result_;
};

// C_InitToken expects exactly 32 bytes, padded with blanks and without a terminator. "Card"
// becomes 4 characters and 28 blanks, a longer label is cut at 32 bytes, and null gives blanks
// throughout.
void PadLabel(const char* label, u8 (&padded)[kLabelLength]) {
  std::memset(padded, ' ', sizeof padded);
  if (label) std::memcpy(padded, label, std::min<size_t>(std::strlen(label), sizeof padded));
}

}  // namespace

// The release store publishes the fields of the agent together with the pointer, so they must be
// filled in before this call.
void HelperPkcs11RegisterLoginAgent(const Pkcs11LoginAgent* agent) {
  g_agent.store(agent, std::memory_order_release);
}

void HelperPkcs11SessionSigned(CSession* session, const u8* data, u32 dataLength, u32 signatureLength) {
  const Pkcs11LoginAgent* agent = Agent();
  if (agent && agent->netControlOnSessionSignature)
    agent->netControlOnSessionSignature(session, data, dataLength, signatureLength);
}

// ---- token management -----------------------------------------------------------

void HelperPkcs11WaitTaskbarProgress() {
  const Pkcs11LoginAgent* agent = Agent();
  if (!agent || !agent->iconProgressWait) return;
  const u32 seconds = agent->iconProgressWait();
  if (seconds == 0) return;
  // The limit counts sleeps, not measured time. For 1 second it is 1000: the loop goes on while
  // waited is below that and ends at 11 sleeps, 1089 ms, unless the progress stops sooner.
  const u32 limit = seconds * 1000;
  u32 waited = kProgressStepMs;
  // The first sleep comes before the progress is asked about, so a call with a nonzero limit lasts
  // at least one step.
  OsSleep(kProgressStepMs);
  while (waited < limit && agent->iconInProgress && agent->iconInProgress()) {
    OsSleep(kProgressStepMs);
    waited += kProgressStepMs;
  }
}

CK_RV HelperPkcs11BeginTokenManagement(bool requireBuiltIn) {
  // Checked before the marker is touched, so a refusal leaves nothing to undo. Operations that use
  // C_UnlockPIN, C_ResetToken or C_Reinitialize ask for it, since these are not in the standard
  // function list and another library's table does not have them.
  if (requireBuiltIn && !HelperPkcs11IsBuiltIn()) return CKR_FUNCTION_NOT_SUPPORTED;
  if (IconIsClientHere()) HelperPkcs11WaitTaskbarProgress();
  const char* program = OsGetProgramName();
  std::string value(program ? program : "");
  value.push_back('\0');
  {
    Marker& marker = TheMarker();
    // The lock covers just the assignment; the service below is given the local copy, so no
    // service call is made while it is held.
    std::lock_guard<std::mutex> guard(marker.lock);
    marker.value = value;
  }
  // Other programs see it through the cache service, when one is reached.
  if (ServiceClientHasValues())
    ServiceClientSetValue(kMarkerName, reinterpret_cast<const u8*>(value.data()),
                          static_cast<u32>(value.size()));
  return CKR_OK;
}

void HelperPkcs11EndTokenManagement(bool refreshIcon) {
  {
    Marker& marker = TheMarker();
    std::lock_guard<std::mutex> guard(marker.lock);
    marker.value.clear();
  }
  if (ServiceClientHasValues()) ServiceClientSetValue(kMarkerName, nullptr, 0);
  // The list is refreshed after both copies of the marker are cleared, so it no longer runs under
  // token management.
  TokenListRefresh(0);
  if (!IconIsClientHere()) return;
  const Pkcs11LoginAgent* agent = Agent();
  // The agent was checked by IconIsClientHere above. In protected mode the icon is refreshed even
  // for a caller that did not ask, such as a PIN change.
  if ((refreshIcon || IsProtectedMode()) && agent->iconRefresh) agent->iconRefresh();
  HelperPkcs11WaitTaskbarProgress();
}

// Returns the full size of the marker with its terminator, also when the buffer is smaller or
// null; 0 means no marker. The value in the service goes before this process's own.
u32 HelperPkcs11GetTokenManagementMarker(char* buffer, u32 size) {
  std::string value;
  if (ServiceClientHasValues()) {
    u8* shared = nullptr;
    u32 length = 0;
    if (ServiceClientGetValue(kMarkerName, &shared, &length) == 0 && shared && length)
      value.assign(reinterpret_cast<const char*>(shared), length);
    // Runs whatever the service answered; freeing a null pointer does nothing.
    std::free(shared);
  }
  // Without the service, or while it holds no marker, this program's own.
  if (value.empty()) {
    Marker& marker = TheMarker();
    std::lock_guard<std::mutex> guard(marker.lock);
    value = marker.value;
  }
  if (buffer && size) {
    const size_t length = std::min<size_t>(value.size(), size);
    std::memcpy(buffer, value.data(), length);
    // A value that fills the buffer may have been cut, so its last byte is overwritten. "setup"
    // takes 6 bytes: a buffer of 4 gets "set" and a terminator, and the return value is still 6.
    if (length == size) buffer[size - 1] = 0;
  }
  return static_cast<u32>(value.size());
}

bool HelperPkcs11IsTokenManagementBlocked() {
  // Zeroed so that the name ends in a terminator even if the value from the service came without
  // one.
  char name[260] = {};
  // 0 is no marker and 1 is a lone terminator, so a program without a name does not block. The
  // name is not compared with this program's, so its own marker blocks as well.
  if (HelperPkcs11GetTokenManagementMarker(name, sizeof name) <= 1) return false;
  TraceMessage("Helper - Access BLOCKED during token management '%s'", name);
  return true;
}

// ---- logins ---------------------------------------------------------------------

CK_FLAGS HelperPkcs11UpdatePinState(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_RV result,
                                    CK_FLAGS* pinFlags) {
  // Slot 0 stands for a caller that knows just the session; the PIN functions below use it.
  if (slot == 0) {
    CK_SESSION_INFO info{};
    if (SessionState(session, &info)) slot = info.slotID;
  }
  // A success, or being logged in already, leaves the flags at 0, which wipes earlier warnings
  // from the token list. The token is asked for its flags after a failure alone.
  CK_FLAGS flags = 0;
  if (result != CKR_OK && result != CKR_USER_ALREADY_LOGGED_IN) {
    const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
    CK_TOKEN_INFO info{};
    if (functions && functions->C_GetTokenInfo && functions->C_GetTokenInfo(slot, &info) == CKR_OK)
      flags = info.flags;
  }
  if (slot != 0) TokenListSetPinFlags(static_cast<u32>(slot), static_cast<u32>(flags));
  if (pinFlags) *pinFlags = flags;
  return flags;
}

CK_RV HelperPkcs11LoginWithReport(CK_SLOT_ID slot, const u8* certificate, u32 certificateLength,
                                  CK_SESSION_HANDLE session, CK_USER_TYPE userType, const char* pin,
                                  CK_FLAGS* pinFlags) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !functions->C_Login) return kNotInitialized;
  const CK_RV rv = functions->C_Login(session, userType, PinBytes(pin), PinLength(pin));
  // Done before the reports, so the token list already holds the new flags when the agent hears of
  // the result.
  HelperPkcs11UpdatePinState(slot, session, rv, pinFlags);
  // Being logged in already is reported as a success but returned unchanged; the callers in this
  // file turn it into CKR_OK.
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
    ReportFailed(slot, rv);
  } else {
    ReportSuccess(slot, certificate, certificateLength);
  }
  return rv;
}

CK_RV HelperPkcs11LoginSlot(CK_SLOT_ID slot, CK_USER_TYPE userType, const char* pin, CK_FLAGS* pinFlags) {
  // Null is refused before a session is opened, while an empty PIN goes on to C_Login with length
  // 0.
  if (!pin) return CKR_FUNCTION_FAILED;
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = HelperPkcs11OpenSession(slot, &session);
  if (rv != CKR_OK) return rv;
  rv = HelperPkcs11LoginWithReport(slot, nullptr, 0, session, userType, pin, pinFlags);
  HelperPkcs11CloseSession(session);
  return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

CK_RV HelperPkcs11LoginSession(void* parent, CK_SESSION_HANDLE session, CK_USER_TYPE userType, const char* pin,
                               Pkcs11LoginRecord* record, bool force) {
  // With a PIN, or when forced, C_Login is called directly and no dialog appears. Forced without a
  // PIN passes a null PIN of length 0. Otherwise the state of the session decides, and the user
  // type plays no part, as the dialog gets just the record.
  if (force || (pin && pin[0])) {
    CK_RV rv = HelperPkcs11LoginWithReport(record ? record->slot : 0, nullptr, 0, session, userType, pin,
                                           nullptr);
    if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
    if (rv != CKR_OK) TraceMessage("HelperPKCS11 - Failed to login session");
    return rv;
  }
  CK_SESSION_INFO info{};
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  const CK_RV got = functions && functions->C_GetSessionInfo ? functions->C_GetSessionInfo(session, &info)
                                                             : kNotInitialized;
  if (got != CKR_OK) {
    TraceMessage("HelperPKCS11 - Failed to get session info");
    return got;
  }
  // Stands in when the caller gives no record, so the dialog and the reports below always have one
  // to work with.
  Pkcs11LoginRecord own{info.slotID, nullptr, 0, 0};
  Pkcs11LoginRecord* used = record ? record : &own;
  // States above the highest known one are treated as not logged in. The states run from 0 to 4,
  // so 3 (read-write user) skips the dialog, while 2 (read-write public) and an unknown 5 open it.
  const bool isPublic = info.state == CKS_RO_PUBLIC_SESSION || info.state == CKS_RW_PUBLIC_SESSION ||
                        info.state > CKS_RW_SO_FUNCTIONS;
  // Before a dialog the slot of the session replaces whatever the record held, so the PIN is asked
  // for the right token. In a logged-in session it just fills in a 0.
  if (isPublic || used->slot == 0) used->slot = info.slotID;
  if (isPublic) {
    const u32 answer = DialogLogin(parent, used);
    if (answer != kPinDialogDone) {
      TraceMessage("HelperPKCS11 - Failed to login session");
      ReportFailed(used->slot, CKR_FUNCTION_FAILED);
      // The caller gets a cancellation for every answer but done, although the agent is told of a
      // general failure.
      return CKR_CANCEL;
    }
  }
  // Reached after a completed dialog and also when the session was logged in before, so the agent
  // hears of a success in both cases.
  ReportSuccess(used->slot, used->certificate, used->certificateLength);
  return CKR_OK;
}

CK_RV HelperPkcs11LoginForWrite(void* parent, CK_SESSION_HANDLE session, CK_USER_TYPE userType,
                                const char* pin, Pkcs11LoginRecord* record) {
  // A PIN that is not empty goes straight to the given session and skips the main slot.
  if (pin && pin[0]) return HelperPkcs11LoginSession(parent, session, userType, pin, record, false);
  CK_SLOT_ID slot = record ? record->slot : 0;
  if (slot == 0) {
    CK_SESSION_INFO info{};
    if (SessionState(session, &info)) slot = info.slotID;
  }
  // The main slot comes first, and a failure there ends the call before the secondary slot is
  // tried.
  if (IsSecondaryCardSlot(slot)) {
    CK_SESSION_HANDLE first = 0;
    const CK_SLOT_ID main = GetMainSlotId(static_cast<u32>(slot));
    CK_RV rv = HelperPkcs11OpenSession(main, &first);
    if (rv != CKR_OK) return rv;
    // A separate record carries the certificate to the main slot's dialog, so the caller's record
    // keeps its own slot and answer.
    Pkcs11LoginRecord mainRecord{main, record ? record->certificate : nullptr,
                                 record ? record->certificateLength : 0, 0};
    rv = HelperPkcs11LoginSession(parent, first, userType, nullptr, &mainRecord, false);
    HelperPkcs11CloseSession(first);
    if (rv != CKR_OK) return rv;
  }
  // Asks through a new session on the slot, not the given one. When the slot is logged in, the
  // call ends here without a report to the agent.
  if (HelperPkcs11IsSlotLoggedIn(slot)) return CKR_OK;
  return HelperPkcs11LoginSession(parent, session, userType, nullptr, record, false);
}

bool HelperPkcs11IsSlotLoggedIn(CK_SLOT_ID slot) {
  CK_STATE state = 0;
  // Only the read-write states count, for the user as well as the security officer; a read-only
  // user session gives false.
  return SlotState(slot, &state) && (state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_SO_FUNCTIONS);
}

bool HelperPkcs11IsLoginNeeded(CK_SLOT_ID slot, const char* pin) {
  // Comes before the PIN check: a secondary slot needs the login even when a PIN is at hand.
  if (IsSecondaryCardSlot(slot)) return true;
  // Any PIN that is not null counts, even an empty one.
  if (pin) return false;
  CK_STATE state = 0;
  if (!SlotState(slot, &state)) return false;
  // A security officer login does not count here, unlike in HelperPkcs11IsSlotLoggedIn. A slot on
  // which no session opens needs no login.
  return state != CKS_RW_USER_FUNCTIONS;
}

CK_RV HelperPkcs11LogoutSlot(CK_SLOT_ID slot) {
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = HelperPkcs11OpenSession(slot, &session);
  if (rv != CKR_OK) return rv;
  CK_SESSION_INFO info{};
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  // SessionState must stay first, as it vouches for the function list used after it. A slot that
  // is not logged in gives the CKR_OK of the opened session.
  if (SessionState(session, &info) &&
      (info.state == CKS_RW_USER_FUNCTIONS || info.state == CKS_RW_SO_FUNCTIONS) && functions->C_Logout) {
    rv = functions->C_Logout(session);
  }
  HelperPkcs11CloseSession(session);
  return rv;
}

void HelperPkcs11LogoutForCertificate(const u8* certificate, u32 length) {
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  if (!HelperPkcs11FindCertificateAndKey(certificate, length, false, &slot, &session, &key)) {
    // The search can fail after it opened a session, for instance when the certificate has no key,
    // so the handle is closed here too.
    HelperPkcs11CloseSession(session);
    return;
  }
  CK_SESSION_INFO info{};
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (SessionState(session, &info) &&
      (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS ||
       info.state == CKS_RW_SO_FUNCTIONS) &&
      functions->C_Logout) {
    functions->C_Logout(session);
  }
  HelperPkcs11CloseSession(session);
}

// ---- PINs -----------------------------------------------------------------------

CK_RV HelperPkcs11SetPin(CK_SESSION_HANDLE session, const char* oldPin, const char* newPin, CK_FLAGS* pinFlags) {
  // A PIN change is a standard function, so unlike the operations below it does not require our
  // own library.
  Management management(false, false);
  if (management.Result() != CKR_OK) return management.Result();
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !functions->C_SetPIN) return kNotInitialized;
  const CK_RV rv =
      functions->C_SetPIN(session, PinBytes(oldPin), PinLength(oldPin), PinBytes(newPin), PinLength(newPin));
  // Slot 0 has the slot read from the session. After a wrong old PIN the token list thus gets the
  // token's current flags, after a success 0.
  HelperPkcs11UpdatePinState(0, session, rv, pinFlags);
  return rv;
}

CK_RV HelperPkcs11UnlockPin(CK_SESSION_HANDLE session, const char* puk, const char* newPin, CK_FLAGS* pinFlags) {
  Management management(true, false);
  if (management.Result() != CKR_OK) return management.Result();
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions || !functions->C_UnlockPIN) return CKR_FUNCTION_NOT_SUPPORTED;
  const CK_RV rv =
      functions->C_UnlockPIN(session, PinBytes(puk), PinLength(puk), PinBytes(newPin), PinLength(newPin));
  HelperPkcs11UpdatePinState(0, session, rv, pinFlags);
  return rv;
}

// ---- token changes ---------------------------------------------------------------

CK_RV HelperPkcs11InitToken(CK_SLOT_ID slot, const char* label, const char* soKey, const char* puk,
                            const char* profileData, const char* pinPolicy, const char* number) {
  Management management(true, true);
  if (management.Result() != CKR_OK) return management.Result();
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  // All four names are listed before the first is set, so a failure halfway through clears the
  // ones already set.
  CallVariables variables{"init", "puk", "number", "policy"};
  CK_RV rv = variables.Set("init", profileData);
  if (rv == CKR_OK) rv = variables.Set("puk", puk);
  if (rv == CKR_OK) rv = variables.Set("number", number);
  if (rv == CKR_OK) rv = variables.Set("policy", pinPolicy);
  if (rv != CKR_OK) return rv;
  u8 padded[kLabelLength];
  PadLabel(label, padded);
  // The variables must be in place before this call and are cleared when the function returns.
  rv = functions->C_InitToken(slot, PinBytes(soKey), PinLength(soKey), padded);
  // The token is already initialized by now, so the outcome of writing the number does not change
  // the result.
  if (rv == CKR_OK && number && number[0]) HelperPkcs11SetSerialNumberObject(slot, soKey, number);
  return rv;
}

bool HelperPkcs11SetSerialNumberObject(CK_SLOT_ID slot, const char* soKey, const char* number) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_SESSION_HANDLE session = 0;
  if (!number || HelperPkcs11OpenSession(slot, &session) != CKR_OK) return false;
  bool loggedInHere = false;
  CK_SESSION_INFO info{};
  // An existing security officer login is used as it is. Otherwise one is made here and noted, so
  // that the logout below undoes this login and not the caller's.
  if (!SessionState(session, &info) || info.state != CKS_RW_SO_FUNCTIONS) {
    const CK_RV rv = functions->C_Login(session, CKU_SO, PinBytes(soKey), PinLength(soKey));
    loggedInHere = rv == CKR_OK;
  }
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  static const char kLabel[] = "TokenSerialNumber";
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_LABEL, const_cast<char*>(kLabel), sizeof kLabel - 1}};
  CK_OBJECT_HANDLE object = 0;
  bool written = false;
  // The object must exist already; none is created here, and without it the function returns
  // false.
  if (HelperPkcs11FindSingleObject(session, search, 2, &object)) {
    CK_ATTRIBUTE value{CKA_VALUE, const_cast<char*>(number), static_cast<CK_ULONG>(std::strlen(number))};
    written = functions->C_SetAttributeValue(session, object, &value, 1) == CKR_OK;
  }
  if (loggedInHere) functions->C_Logout(session);
  HelperPkcs11CloseSession(session);
  return written;
}

CK_RV HelperPkcs11ResetToken(CK_SLOT_ID slot, const char* pin, const char* profileData) {
  Management management(true, true);
  if (management.Result() != CKR_OK) return management.Result();
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CallVariables variables{"reset"};
  // Carries the profile data to C_ResetToken, which has no parameter for it; cleared on return.
  const CK_RV rv = variables.Set("reset", profileData);
  if (rv != CKR_OK) return rv;
  if (!functions->C_ResetToken) return CKR_FUNCTION_NOT_SUPPORTED;
  return functions->C_ResetToken(slot, PinBytes(pin), PinLength(pin));
}

CK_RV HelperPkcs11CreateToken(const char* kind, u32 renewMode, const char* label, u32 pinMin, u32 pinMax,
                              u32 pinType, const char* pinPolicy, const char* puk, const char* tokenData,
                              CK_SLOT_ID* slot) {
  // Cleared first, so every failure leaves the caller with slot 0.
  if (slot) *slot = 0;
  Management management(true, true);
  if (management.Result() != CKR_OK) return management.Result();
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!kind || !kind[0]) kind = "VSC";
  // Only the low byte counts and 0 becomes 1: 0x102 gives mode 2, 0x100 gives mode 1.
  u32 mode = renewMode & 0xFF;
  if (mode == 0) mode = 1;
  // A limit of 0 is sent as all bits set, not as a real length.
  if (pinMin == 0) pinMin = 0xFFFFFFFF;
  if (pinMax == 0) pinMax = 0xFFFFFFFF;
  // Without a valid label no request is made, but a label that was given is still searched for
  // below.
  if (label && VscIsValidTokenLabel(label, true)) {
    std::string request;
    char numbers[64];
    // Fixed width keeps the fields at 8 digits. Mode 1, limits 4 and 0 and type 0 give
    // ";0x00000001;0x00000004;0xFFFFFFFF;0x00000000;", which is 45 characters and fits the buffer.
    std::snprintf(numbers, sizeof numbers, ";0x%.8X;0x%.8X;0x%.8X;0x%.8X;", mode, pinMin, pinMax, pinType);
    request.append(kind).append(numbers);
    request.append(pinPolicy ? pinPolicy : "").append(";").append(label).append(";");
    request.append(tokenData ? tokenData : "");
    CK_RV rv = CKR_OK;
    {
      // The inner block bounds the life of the request: the variables are there while
      // C_Reinitialize runs and are cleared before the new token is searched for.
      CallVariables variables{"createtoken", "puk"};
      rv = variables.Set("createtoken", request.c_str());
      if (rv == CKR_OK && puk && puk[0]) variables.Set("puk", puk);
      if (rv == CKR_OK && functions->C_Reinitialize) functions->C_Reinitialize(0);
    }
    // Wiped before the result is looked at, so a failure leaves no copy in this string either.
    SecureWipe(request.data(), static_cast<u32>(request.size()));
    if (rv != CKR_OK) return rv;
  }
  // C_Reinitialize's own answer is not used; a slot that carries the label is the proof that the
  // token exists.
  const CK_SLOT_ID found = label ? HelperPkcs11FindSlotByLabel(label) : 0;
  if (found == 0) {
    TraceMessage("HelperPKCS11 - Token not created");
    return CKR_FUNCTION_FAILED;
  }
  TraceMessage("HelperPKCS11 - Created token (%u)", static_cast<u32>(found));
  if (slot) *slot = found;
  return CKR_OK;
}

CK_RV HelperPkcs11DeleteToken(CK_SLOT_ID slot) {
  Management management(true, true);
  if (management.Result() != CKR_OK) return management.Result();
  // Slot 0 names no token, so the call ends as a success without changing anything.
  if (slot == 0) {
    TraceMessage("HelperPKCS11 - Token slot not specified");
    return CKR_OK;
  }
  char label[kLabelLength + 1] = {};
  // Read before the deletion, because the token is named by its label in the request and looked up
  // by it afterwards.
  if (!HelperPkcs11GetTokenLabel(slot, label, sizeof label, true)) {
    TraceMessage("HelperPKCS11 - Failed to get token label");
    return CKR_FUNCTION_FAILED;
  }
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  {
    CallVariables variables{"deletetoken"};
    const CK_RV rv = variables.Set("deletetoken", label);
    if (rv != CKR_OK) return rv;
    if (functions->C_Reinitialize) functions->C_Reinitialize(slot);
  }
  const CK_SLOT_ID still = HelperPkcs11FindSlotByLabel(label);
  if (still == 0) return CKR_OK;
  char serial[40] = {};
  // A slot that still shows the label counts as deleted when its serial number reads "0".
  if (HelperPkcs11GetTokenSerial(still, serial, sizeof serial) && std::strcmp(serial, "0") == 0) return CKR_OK;
  TraceMessage("HelperPKCS11 - Token not deleted");
  return CKR_FUNCTION_FAILED;
}
