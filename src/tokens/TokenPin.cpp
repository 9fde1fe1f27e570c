#include "tokens/Token.h"

// Placeholder bodies until the PIN rules are built.

CK_RV CToken::CheckPinPolicy(const char*, const CBuffer&, const CBuffer*, bool) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CToken::CheckPinHistory(const CBuffer&, u32, u32, const CBuffer*) { return CKR_FUNCTION_NOT_SUPPORTED; }
void CToken::UpdatePinHistory(const CBuffer*, const CBuffer&) {}
void CToken::ResetPinHistory(const CBuffer&) {}
bool CToken::LoadSingleSignOn(const char*, CConfig*) { return false; }
bool CToken::StoreSsoPassword(const CBuffer*) { return false; }
bool CToken::GetSsoPassword(CBuffer&) { return false; }
