#include "profiles/Profile.h"

#include "pkcs11/Pkcs11Definitions.h"

// Not built yet: every operation answers as unsupported.

CK_RV CProfile::GetPinLabelTrimmed(u8, char*, u32, bool) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::GetPinLabel(u8, char*, u32, bool) { return CKR_FUNCTION_NOT_SUPPORTED; }
u32 CProfile::GetPinStatusFlags(u8) { return 0; }
bool CProfile::UseChallengeResponse(u8, u32*, u32*) { return false; }
bool CProfile::UseProtectedPUK(u8, u32*, bool*, u32*) { return false; }
bool CProfile::CheckPinPad(u8) { return false; }
u32 CProfile::GetPinExpire() { return 0; }
u32 CProfile::GetPinCount() { return 0; }
bool CProfile::HasPinKind(u8) { return false; }
CK_RV CProfile::GetPinInfo(u8, PinInfo*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::GetPinReference(PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::ResetPinTries(PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
u32 CProfile::GetPinTries(PinRef*) { return 0; }
u32 CProfile::GetPinState(u8) { return 0; }
void CProfile::ClearPinAttemptsCache() {  }
CK_RV CProfile::PreparePin(u32, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::VerifyPin(PinRef*, bool) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::ChangePin(PinRef*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::UnlockPin(PinRef*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::VerifyChallenge(const ByteString*) { return CKR_FUNCTION_NOT_SUPPORTED; }
