// The named variables of the core: system and token facts, the process-wide
// named values, configuration and environment values, and the actions.
#include "pkcs11/CryptoKi.h"

CK_RV CCryptoKi::GetVariable(const char*, char* buffer, u32 size) {
  if (buffer && size) buffer[0] = 0;
  return CKR_OK;
}
CK_RV CCryptoKi::SetVariable(const char*, const char*) { return CKR_OK; }
CK_RV CCryptoKi::GetPrefixedVariable(const char* shortName, char* buffer, u32 size) {
  return GetVariable(shortName, buffer, size);
}
CK_RV CCryptoKi::SetPrefixedVariable(const char* shortName, const char* value) {
  return SetVariable(shortName, value);
}
CK_RV CCryptoKi::GetMifareVariable(const char*, const char*, char*, u32) { return CKR_FUNCTION_FAILED; }
CK_RV CCryptoKi::SetTokenVariable(const char*, const char*, const char*) { return CKR_FUNCTION_FAILED; }
CToken* CCryptoKi::FindTokenByText(const char*) { return nullptr; }
CK_RV CCryptoKi::SelectSlotByText(const char*) { return CKR_FUNCTION_FAILED; }
