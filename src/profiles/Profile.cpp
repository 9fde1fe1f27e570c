#include "profiles/Profile.h"

#include "pkcs11/Pkcs11Definitions.h"

CProfile::CProfile(CCard* card, CCardCache* cache, const u8* dirRecord, u32 dirRecordLength)
    : card_(card), cache_(cache) {
  if (dirRecord && dirRecordLength) dirRecord_.SetData(dirRecord, dirRecordLength);
}

CProfile::~CProfile() = default;

// Not built yet: every operation answers as unsupported.

void CProfile::SetIndex(u32) {  }
CK_RV CProfile::Initialize() { return CKR_FUNCTION_NOT_SUPPORTED; }
bool CProfile::HasCapability(u8) { return false; }
void CProfile::Reload() {  }
CK_RV CProfile::GetManufacturer(char*, u32) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::GetVersion(u8*, u8*) { return CKR_FUNCTION_NOT_SUPPORTED; }
u8 CProfile::GetProfileId() { return 0; }
CK_RV CProfile::GetMechanismList(u32*, u32*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::CheckMechanism(u32, MechanismInfo*) { return CKR_FUNCTION_NOT_SUPPORTED; }
const CBuffer& CProfile::GetIdentity() { return identity_; }
CK_RV CProfile::GetSerialNumberText(char*, u32) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::GetSerialNumber(char*, u32*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::SetSerialNumber(const u8*, u32, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::SetTokenInfo(const CK_TOKEN_INFO*, PinRef*) { return CKR_FUNCTION_NOT_SUPPORTED; }
void CProfile::FillTokenMemoryInfo(CK_TOKEN_INFO*) {  }
CK_RV CProfile::SetVariable(const char*, const char*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::GetVariable(const char*, char*, u32) { return CKR_FUNCTION_NOT_SUPPORTED; }
void CProfile::InvalidateCache() {  }
void CProfile::SetStateFlag(u8, bool) {  }
bool CProfile::HasStateFlag(u8) { return false; }
void CProfile::ClearStateFlags() {  }
CK_RV CProfile::ApplyCardContext(bool) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CProfile::SelectApplication(CardPath*) { return CKR_FUNCTION_NOT_SUPPORTED; }
bool CProfile::NeedsApplicationSelect(const CardPath*) { return false; }
bool CProfile::QualifyPath(CardPath*) { return false; }
CK_RV CProfile::BeginCardSession() { return CKR_FUNCTION_NOT_SUPPORTED; }
void CProfile::EndCardSession() {  }
void CProfile::ForceSecureMessaging(bool) {  }
bool CProfile::GetSettingInt(const char*, const char*, u8, i32*) { return false; }
bool CProfile::GetSettingBool(const char*, const char*, u8, bool*) { return false; }
bool CProfile::GetSettingText(const char*, const char*, u8, char*, u32) { return false; }
void ProfileGetPinShortenKey(CCard*, u8 key[8]) {
  for (int i = 0; i < 8; ++i) key[i] = 0;
}
