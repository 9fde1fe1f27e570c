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

namespace {

constexpr u32 kLastKeySpec = 8;
constexpr u8 kNonRepudiation = 0x40;

bool CertificateBytes(const CertListEntry* entry, const u8** der, u32* length) {
  u8* bytes = nullptr;
  if (!entry || !entry->certificate || entry->certificate->cert.GetData(&bytes, length) != 0 || !bytes)
    return false;
  *der = bytes;
  return true;
}

// The key identifier of the key specification as the context's container
// names it: its own key identifier, or its certificate's when that suits
// the key specification (non-repudiation for signature keys only, unless
// [CSP] "AcceptBothKeySet"). The key must be on the context's token.
bool KeyIdOf(CspContext* context, u32 keySpec, std::vector<u8>* id) {
  const CK_SESSION_HANDLE session = context->session;
  if (!session) return false;
  const CertListEntry* entry = context->certificate;
  if (!entry) {
    *id = context->keyId;
  } else {
    const CspSettings* settings = CspGetSettings();
    const bool nonRepudiation = entry->certificate && entry->certificate->cert.HasKeyUsage(kNonRepudiation);
    if (!(settings && settings->acceptBothKeySet) && nonRepudiation != CapiIsSignatureKeySpec(keySpec))
      return false;
    const u8* der = nullptr;
    u32 length = 0;
    CK_OBJECT_HANDLE certificate = 0;
    if (!CertificateBytes(entry, &der, &length) ||
        !HelperPkcs11FindCertificateByValue(session, der, length, &certificate))
      return false;
    id->assign(entry->keyId, entry->keyId + entry->keyIdLength);
  }
  if (id->empty()) return false;
  CK_OBJECT_HANDLE key = 0;
  return HelperPkcs11FindKeyById(session, id->data(), static_cast<u32>(id->size()), false, &key) ||
         HelperPkcs11FindKeyById(session, id->data(), static_cast<u32>(id->size()), true, &key);
}

// The PIN of the key's kind, else [CSP] "DefaultPin"; empty: none.
std::string PinOf(const CspContext* context, u32 keySpec) {
  const CBuffer& own = CapiIsSignatureKeySpec(keySpec) ? context->signaturePin : context->exchangePin;
  const CBuffer* pin = own.GetLength() ? &own : nullptr;
  const CspSettings* settings = CspGetSettings();
  if (!pin && settings && settings->defaultPin.GetLength()) pin = &settings->defaultPin;
  if (!pin) return std::string();
  const char* text = reinterpret_cast<const char*>(pin->GetData());
  return std::string(text, strnlen(text, pin->GetLength()));
}

bool LoggedIn(CK_SESSION_HANDLE session) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_SESSION_INFO info{};
  if (!functions || functions->C_GetSessionInfo(session, &info) != CKR_OK) return false;
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS ||
         info.state == CKS_RW_SO_FUNCTIONS;
}

bool LoginRequired(u32 slot) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  CK_TOKEN_INFO info{};
  return functions && functions->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_LOGIN_REQUIRED);
}

enum class Login { kDone, kFailed, kRefused };

Login LogIn(CspContext* context, const std::string& pin, bool silent) {
  if (LoggedIn(context->session) || !LoginRequired(context->slotId)) return Login::kDone;
  const u8* der = nullptr;
  u32 length = 0;
  CertificateBytes(context->certificate, &der, &length);
  if (!pin.empty()) {
    const CK_RV rv = HelperPkcs11LoginWithReport(context->slotId, der, length, context->session, CKU_USER,
                                                 pin.c_str(), nullptr);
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
  const u32 answer = WinprovEnterPin(nullptr, false, &request);
  SecureWipe(request.pin, sizeof request.pin);
  return answer == kWinprovPinLoggedIn && LoggedIn(context->session) ? Login::kDone : Login::kFailed;
}

// Destroys every token object of the class with the identifier.
u32 DestroyObjects(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, const std::vector<u8>& id) {
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return 0;
  CK_BBOOL yes = 1;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_ID, const_cast<u8*>(id.data()), static_cast<CK_ULONG>(id.size())}};
  u32 destroyed = 0;
  for (CK_OBJECT_HANDLE object : HelperPkcs11FindObjects(session, search, 3)) {
    if (functions->C_DestroyObject(session, object) == CKR_OK) ++destroyed;
  }
  return destroyed;
}

void ForgetCache(CspContext* context, u32 keySpec) {
  CspKeyCache& cache = CapiIsSignatureKeySpec(keySpec) ? context->signatureCache : context->exchangeCache;
  const CspKeyCache& other =
      CapiIsSignatureKeySpec(keySpec) ? context->exchangeCache : context->signatureCache;
  if (cache.session && cache.session != context->session && cache.session != other.session)
    HelperPkcs11CloseSession(cache.session);
  cache = CspKeyCache{};
}

}  // namespace

u32 CspDeleteKeySet(CspContext* context, bool certificatesOnly, bool silent, bool* refused) {
  if (refused) *refused = false;
  if (!context) return 0;
  TraceMessage("CSP - DeleteKeySet ...");
  u32 deleted = 0;
  for (u32 keySpec = 1; keySpec <= kLastKeySpec; ++keySpec) {
    std::vector<u8> id;
    if (!KeyIdOf(context, keySpec, &id)) continue;
    std::string pin = PinOf(context, keySpec);
    const Login login = LogIn(context, pin, silent);
    SecureWipe(pin.data(), static_cast<u32>(pin.size()));
    if (login == Login::kRefused && refused) *refused = true;
    if (login != Login::kDone) continue;
    u32 destroyed = DestroyObjects(context->session, CKO_CERTIFICATE, id);
    if (!certificatesOnly) {
      destroyed += DestroyObjects(context->session, CKO_PRIVATE_KEY, id);
      destroyed += DestroyObjects(context->session, CKO_PUBLIC_KEY, id);
      ForgetCache(context, keySpec);
    }
    if (destroyed) ++deleted;
  }
  TraceMessage("CSP - DeleteKeySet ... DONE");
  return deleted;
}
