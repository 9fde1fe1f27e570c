/*
 * Deletes the token objects behind a context's keys. The walk takes one key spec after another,
 * reads the CKA_ID of its public key, makes sure the session that key was found in is logged in,
 * and destroys the token objects carrying that identifier. Key specs are independent: one that
 * cannot be found or logged in to is skipped and the walk goes on. The stored PIN is used when
 * there is one; otherwise the PIN dialog asks, unless the call is silent.
 */
#include "winprov/csp/CspKeySet.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Login.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "pki/CapiNames.h"
#include "pki/Certificate.h"
#include "tokens/CertList.h"
#include "winprov/CspSettings.h"
#include "winprov/ProviderAgent.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/csp/CspKeyLookup.h"
#include "winprov/csp/CspLogin.h"
#include "winprov/csp/CspProvParams.h"

namespace {

constexpr u32 kLastKeySpec = 8;

bool CertificateBytes(const CertListEntry* entry, const u8** der, u32* length) {
  u8* bytes = nullptr;
  if (!entry || !entry->certificate || entry->certificate->cert.GetData(&bytes, length) != 0 || !bytes)
    return false;
  *der = bytes;
  return true;
}

// The identifier of the key spec's public key and the session it
// was found in.
bool KeyIdOf(CspContext* context, u32 keySpec, u32* session, std::vector<u8>* id) {
  u32 key = 0;
  if (!CspFindKey(context, keySpec, false, session, &key)) return false;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  u8 bytes[256];
  CK_ATTRIBUTE read{CKA_ID, bytes, sizeof bytes};
  // An empty identifier must be refused here, since DestroyObjects would otherwise search with an
  // empty CKA_ID. One longer than the 256 byte buffer is refused too.
  if (!functions || functions->C_GetAttributeValue(*session, key, &read, 1) != CKR_OK || read.ulValueLen == 0 ||
      read.ulValueLen > sizeof bytes)
    return false;
  id->assign(bytes, bytes + read.ulValueLen);
  return true;
}

bool LoggedIn(CK_SESSION_HANDLE session) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_SESSION_INFO info{};
  if (!functions || functions->C_GetSessionInfo(session, &info) != CKR_OK) return false;
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS ||
         info.state == CKS_RW_SO_FUNCTIONS;
}

// A token whose information cannot be read counts as needing no login; LogIn then answers kDone
// and the delete is simply tried.
bool LoginRequired(u32 slot) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_TOKEN_INFO info{};
  return functions && functions->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_LOGIN_REQUIRED);
}

// kRefused is kept apart from kFailed because only the refused dialog of a silent call is reported
// through *refused.
enum class Login { kDone, kFailed, kRefused };

Login LogIn(CspContext* context, u32 session, const std::string& pin, bool silent) {
  if (LoggedIn(session) || !LoginRequired(context->slotId)) return Login::kDone;
  const u8* der = nullptr;
  u32 length = 0;
  CertificateBytes(context->certificate, &der, &length);
  // A stored PIN is the only attempt: when the token rejects it, the dialog is not shown as a
  // second chance.
  if (!pin.empty()) {
    const CK_RV rv =
        HelperPkcs11LoginWithReport(context->slotId, der, length, session, CKU_USER, pin.c_str(), nullptr);
    return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN ? Login::kDone : Login::kFailed;
  }
  if (silent) {
    TraceMessage("CSP - Not allowed to show dialog");
    return Login::kRefused;
  }
  WinprovPinRequest request{};
  request.windowStation = context->windowStation.empty() ? nullptr : context->windowStation.c_str();
  request.slotId = context->slotId;
  request.certificate = der;
  request.certificateLength = length;
  const u32 answer = WinprovEnterPin(CspParentWindow(), false, &request);
  SecureWipe(request.pin, sizeof request.pin);
  // The dialog's answer alone is not enough; the session itself must have reached a logged-in
  // state.
  return answer == kWinprovPinLoggedIn && LoggedIn(session) ? Login::kDone : Login::kFailed;
}

// Destroys every token object of the class with the identifier.
u32 DestroyObjects(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, const std::vector<u8>& id) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return 0;
  CK_BBOOL yes = 1;
  // CKA_TOKEN limits the search to stored objects, so session objects with the same identifier
  // stay.
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_ID, const_cast<u8*>(id.data()), static_cast<CK_ULONG>(id.size())}};
  u32 destroyed = 0;
  for (CK_OBJECT_HANDLE object : HelperPkcs11FindObjects(session, search, 3)) {
    if (functions->C_DestroyObject(session, object) == CKR_OK) ++destroyed;
  }
  return destroyed;
}

}  // namespace

u32 CspDeleteKeySet(CspContext* context, bool certificatesOnly, bool silent, bool* refused) {
  if (refused) *refused = false;
  if (!context) return 0;
  TraceMessage("CSP - DeleteKeySet ...");
  u32 deleted = 0;
  for (u32 keySpec = 1; keySpec <= kLastKeySpec; ++keySpec) {
    std::vector<u8> id;
    u32 session = 0;
    if (!KeyIdOf(context, keySpec, &session, &id)) continue;
    std::string pin = CspStoredPin(context, keySpec, true);
    const Login login = LogIn(context, session, pin, silent);
    SecureWipe(pin.data(), static_cast<u32>(pin.size()));
    if (login == Login::kRefused && refused) *refused = true;
    if (login != Login::kDone) continue;
    u32 destroyed = DestroyObjects(session, CKO_CERTIFICATE, id);
    if (!certificatesOnly) {
      destroyed += DestroyObjects(session, CKO_PRIVATE_KEY, id);
      destroyed += DestroyObjects(session, CKO_PUBLIC_KEY, id);
      // Key specs of one kind share a cache, so the destroyed handle has to be forgotten before
      // the next key spec is looked up.
      CspClearCache(context, keySpec);
    }
    // Counts key specs, not objects: a certificate, private key and public key destroyed together
    // add one.
    if (destroyed) ++deleted;
  }
  TraceMessage("CSP - DeleteKeySet ... DONE");
  return deleted;
}
