#include "tokens/TokenSC.h"

// The card handler answers these once the smart-card token is wired to it.

CTokenSC::~CTokenSC() = default;

CK_RV CTokenSC::EncryptOnCard(CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const CBuffer&, CBuffer&) {
  return CKR_SESSION_CLOSED;
}

CK_RV CTokenSC::DecryptOnCard(CK_OBJECT_HANDLE, CK_MECHANISM_TYPE, const void*, const CBuffer&, CBuffer&) {
  return CKR_SESSION_CLOSED;
}

CK_RV CTokenSC::GetCardMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO*) { return CKR_MECHANISM_INVALID; }
