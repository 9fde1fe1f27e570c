#include "tokens/HandlerSC.h"

#include "pkcs11/Pkcs11Definitions.h"

// Not built yet: every operation answers as unsupported.

u8 CHandlerSC::GetLoginPinKind(u32, u32*) { return 0; }
CK_RV CHandlerSC::GetLoginRecord(u32, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::SetLoginRecord(u32, u32, const CBuffer*, bool) { return CKR_FUNCTION_NOT_SUPPORTED; }
void CHandlerSC::ClearLoginRecord(u32, bool) {  }
bool CHandlerSC::IsLoggedIn(u32, u32, const CBuffer*) { return false; }
CK_RV CHandlerSC::Login(u32, u32, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::LoginWithResponse(u32, u32, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::Logout(u32, bool) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::SetPin(u32, u32, const CBuffer&, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::UnlockPin(u32, const CBuffer&, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
void CHandlerSC::ReverifyLogins(u32) {  }
void CHandlerSC::AfterCardOperation(u32, CProfile*, CK_RV) {  }
void CHandlerSC::RestoreCachedPin(u32, bool) {  }
CK_RV CHandlerSC::GetCachedPin(u32, u32, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::InitToken(u32, const CBuffer&, const char*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::ResetToken(u32, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::GetTokenIdentity(u32, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::ApplyForeignLogin(u32, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
