#include "winprov/ksp/KspKeyAccess.h"

#include <cstring>

#include "core/Memory.h"
#include "pkcs11/FunctionListLayout.h"
#include "pkcs11/HelperPkcs11.h"
#include "pkcs11/HelperPkcs11Objects.h"
#include "rpc/ConnectionLogins.h"
#include "winprov/CspErrorMap.h"
#include "winprov/ProviderAgent.h"
#include "winprov/ksp/KspKey.h"
#include "winprov/ksp/KspProvider.h"
#include "winprov/ksp/KspSettings.h"

namespace {

bool ReadSession(const CK_FUNCTION_LIST* functions, u32 session, bool* loggedIn) {
  CK_SESSION_INFO info{};
  if (functions->C_GetSessionInfo(session, &info) != CKR_OK) return false;
  *loggedIn = info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
  return true;
}

bool FindPrivate(u32 session, KspKey* key, u32* object) {
  CK_OBJECT_HANDLE found = 0;
  if (!HelperPkcs11FindKeyForObject(session, key->object, true, &found)) return false;
  *object = found;
  return true;
}

}  // namespace

u32 KspKeySession(KspKey* key, bool* loggedIn) {
  *loggedIn = false;
  const CK_FUNCTION_LIST* functions = HelperPkcs11GetFunctions();
  if (!functions) return 0;
  if (key->session) {
    if (ReadSession(functions, key->session, loggedIn)) return key->session;
    key->session = 0;
    key->object = 0;
  }
  CK_SESSION_HANDLE session = 0;
  if (functions->C_OpenSession(key->slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return 0;
  key->session = session;
  if (!ReadSession(functions, session, loggedIn)) return 0;
  return session;
}

u32 KspGetKeyObject(KspProvider* provider, KspKey* key, bool isPrivate, bool silent, u32* session,
                    u32* object) {
  *session = 0;
  *object = 0;
  bool loggedIn = false;
  const u32 own = KspKeySession(key, &loggedIn);
  if (own == 0) return kNtePerm;
  KspProperty* certificate = nullptr;
  if (KspFindProperty(key, u"SmartCardKeyCertificate", &certificate) != 0) return kNtePerm;
  const u8* der = certificate->value.data();
  const u32 length = static_cast<u32>(certificate->value.size());
  if (key->object == 0) {
    CK_OBJECT_HANDLE found = 0;
    if (!HelperPkcs11FindKeyByPublicKey(der, length, own, false, &found)) return kNtePerm;
    key->object = found;
  }
  if (!isPrivate) {
    *session = own;
    *object = key->object;
    return 0;
  }
  // In a serving process another connection's login is not this caller's:
  // the token's private objects stay out of its reach until it logs in.
  bool foreign = false;
  if (void* connection = ServingConnection()) {
    if (!loggedIn) {
      ConnectionLogins().RemoveSlot(key->slotId);
    } else if (!ConnectionLogins().Holds(connection, key->slotId)) {
      foreign = true;
      loggedIn = false;
    }
  }
  u32 privateKey = 0;
  if (foreign || !FindPrivate(own, key, &privateKey)) {
    if (!loggedIn) {
      if (silent && !(provider->flags & kKspDisableSilent)) return kNteSilentContext;
      if (!KspPromptPin(provider, key, der, length, foreign)) return kNtePerm;
    }
    if (!FindPrivate(own, key, &privateKey)) return kNtePerm;
  }
  *session = own;
  *object = privateKey;
  return 0;
}

bool KspSilent(const KspProvider* provider, const KspKey* key, u32 flags) {
  return ((provider->openFlags | key->openFlags | flags) & kKspSilentFlag) != 0;
}

bool KspPromptPin(KspProvider* provider, KspKey* key, const u8* certificate, u32 length, bool force) {
  if (!key->session) return false;
  WinprovPinRequest request{};
  request.slotId = key->slotId;
  request.certificate = certificate;
  request.certificateLength = length;
  const u32 answer = WinprovEnterPin(reinterpret_cast<void*>(static_cast<uintptr_t>(provider->window)), force,
                                     &request);
  SecureWipe(request.pin, sizeof request.pin);
  if (answer != kWinprovPinLoggedIn) return false;
  KspHoldLogin(key->slotId);
  return true;
}

void KspHoldLogin(u32 slotId) {
  if (void* connection = ServingConnection()) ConnectionLogins().Add(connection, slotId);
}
