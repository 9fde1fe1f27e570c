#include "winprov/csp/CspLogin.h"

#include <cstring>

#include "core/Buffer.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pki/CapiNames.h"
#include "pki/Certificate.h"
#include "rpc/ConnectionLogins.h"
#include "system/OsError.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSettings.h"
#include "winprov/ProviderAgent.h"
#include "winprov/csp/CspAcquire.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspKeyLookup.h"
#include "winprov/csp/CspProvParams.h"

namespace {

constexpr u32 kKindFive = 5;

bool StateLoggedIn(CK_STATE state) {
  return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_SO_FUNCTIONS;
}

bool SessionState(u32 session, CK_SESSION_INFO* info) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  return functions && functions->C_GetSessionInfo(session, info) == CKR_OK;
}

// Whether the session's token is logged in for this caller; a login of
// another connection of the serving process does not count.
bool LoggedInForCaller(u32 session, u32* slot, bool* foreign) {
  *foreign = false;
  CK_SESSION_INFO info{};
  if (!SessionState(session, &info)) return false;
  *slot = static_cast<u32>(info.slotID);
  void* connection = ServingConnection();
  if (!StateLoggedIn(info.state)) {
    // Whatever other connections held is gone with the token's login.
    if (connection) ConnectionLogins().RemoveSlot(*slot);
    return false;
  }
  if (!connection || ConnectionLogins().Holds(connection, *slot)) return true;
  *foreign = true;
  return false;
}

void HoldLogin(u32 slot) {
  if (void* connection = ServingConnection()) ConnectionLogins().Add(connection, slot);
}

enum class Outcome { kDone, kFailed, kRefused };

// Step 3: the stored PIN, else the dialog.
Outcome LogInSession(CspContext* context, u32 session, u32 slot, bool foreign, u32 kind, u32 keySpec) {
  CBuffer certificate;
  if (kind != kCspOpGenerate) CspKeyCertificate(context, keySpec, &certificate);
  std::string pin = CspStoredPin(context, keySpec, true);
  if (!pin.empty()) {
    const CK_RV rv = HelperPkcs11LoginWithReport(slot, certificate.GetData(), certificate.GetLength(), session,
                                                 CKU_USER, pin.c_str(), nullptr);
    SecureWipe(pin.data(), static_cast<u32>(pin.size()));
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
      HoldLogin(slot);
      return Outcome::kDone;
    }
    TraceMessage("CSP - Login failed (0x%X)", static_cast<u32>(rv));
    CspClearPin(context, keySpec);
    return Outcome::kFailed;
  }
  if (CspIsSilent(context)) {
    TraceMessage("CSP - Not allowed to show dialog (CRYPT_SILENT)");
    return Outcome::kRefused;
  }
  WinprovPinRequest request{};
  request.windowStation = context->windowStation.empty() ? nullptr : context->windowStation.c_str();
  request.slotId = slot;
  request.pinKind = kind;
  request.certificate = certificate.GetData();
  request.certificateLength = certificate.GetLength();
  // Another connection's login shows no dialog unless forced.
  const u32 answer = WinprovEnterPin(CspParentWindow(), foreign, &request);
  SecureWipe(request.pin, sizeof request.pin);
  if (answer == kWinprovPinLoggedIn) {
    HoldLogin(slot);
    return Outcome::kDone;
  }
  if (answer == kWinprovPinCancelled) OsSetLastError(kCspErrorCancelled);
  return Outcome::kFailed;
}

// Step 2: key-pair generation and kind 5 on a reader's further slot log
// in its first slot too.
bool LogInFirstSlot(CspContext* context, u32 slot, u32 kind, u32 keySpec) {
  const u32 first = GetMainSlotId(slot);
  if (first == slot || CspIsSilent(context) || (kind != kKindFive && kind != kCspOpGenerate) ||
      !CspStoredPin(context, keySpec, true).empty())
    return true;
  CK_SESSION_HANDLE session = 0;
  if (HelperPkcs11OpenSession(first, &session) != CKR_OK) return false;
  u32 firstSlot = first;
  bool foreign = false;
  bool done = LoggedInForCaller(static_cast<u32>(session), &firstSlot, &foreign);
  if (!done) done = LogInSession(context, static_cast<u32>(session), first, foreign, kind, keySpec) == Outcome::kDone;
  HelperPkcs11CloseSession(session);
  return done;
}

}  // namespace

std::string CspStoredPin(const CspContext* context, u32 keySpec, bool fallback) {
  const CBuffer& own = CapiIsSignatureKeySpec(keySpec) ? context->signaturePin : context->exchangePin;
  const CBuffer* pin = own.GetLength() ? &own : nullptr;
  const CspSettings* settings = CspGetSettings();
  if (!pin && fallback && settings && settings->defaultPin.GetLength()) pin = &settings->defaultPin;
  if (!pin) return std::string();
  const char* text = reinterpret_cast<const char*>(pin->GetData());
  return std::string(text, strnlen(text, pin->GetLength()));
}

void CspClearPin(CspContext* context, u32 keySpec) {
  CBuffer& own = CapiIsSignatureKeySpec(keySpec) ? context->signaturePin : context->exchangePin;
  own.Erase();
}

bool CspIsSilent(const CspContext* context) {
  const CspSettings* settings = CspGetSettings();
  return (context->flags & kCryptSilent) && !(settings && settings->silentDisabled);
}

bool CspLogin(CspContext* context, u32 session, u32 kind, u32 keySpec, bool* silentRefused) {
  if (silentRefused) *silentRefused = false;
  CK_SESSION_INFO info{};
  if (!context || !SessionState(session, &info)) {
    TraceMessage("CSP - Bad session");
    return false;
  }
  u32 slot = static_cast<u32>(info.slotID);
  bool foreign = false;
  const bool loggedIn = LoggedInForCaller(session, &slot, &foreign);
  if (!LogInFirstSlot(context, slot, kind, keySpec)) return false;
  if (loggedIn) return true;
  const Outcome outcome = LogInSession(context, session, slot, foreign, kind, keySpec);
  if (outcome == Outcome::kRefused && silentRefused) *silentRefused = true;
  return outcome == Outcome::kDone;
}

bool CspCallerHoldsLogin(u32 session) {
  void* connection = ServingConnection();
  if (!connection) return true;
  u32 slot = 0;
  bool foreign = false;
  return LoggedInForCaller(session, &slot, &foreign);
}
