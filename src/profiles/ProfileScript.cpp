#include "profiles/Profile.h"

#include "pkcs11/Pkcs11Definitions.h"

// Not built yet: every operation answers as unsupported.

CK_RV CProfile::InitToken(PinRef*, const ByteString*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::SpecialProfileHandling(void*, const char*, const char*, CardPath*, u32*, u32*, u8*, ByteString*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::SpecialPkcs15Handling(void*, CardPath*, u32, u32, ByteString*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::RunInitScript(const ByteString*, char*, u32, CConfig*) { return CKR_FUNCTION_NOT_SUPPORTED; }
bool CProfile::ReadFileById(u16, ByteString*, u8) { return false; }
bool CProfile::ReadFile(const ByteString*, ByteString*, u8) { return false; }
bool CProfile::RunScriptCommand(const char*, ByteString*, u8, bool) { return false; }
void CProfile::DeleteFileCommand() {  }
bool GenerateCardNumber(char*, u32*) { return false; }
