#include "tokens/HandlerSC.h"

#include "pkcs11/Pkcs11Definitions.h"

CHandlerSC::CHandlerSC() = default;
CHandlerSC::~CHandlerSC() = default;

HandlerSettings& HandlerGetSettings() {
  static HandlerSettings settings;
  return settings;
}

// Not built yet: every operation answers as unsupported.

CK_RV CHandlerSC::OpenReaderByName(const char*, std::recursive_mutex*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::OpenReader(CReader*, std::recursive_mutex*) { return CKR_FUNCTION_NOT_SUPPORTED; }
void CHandlerSC::Reset() {  }
void CHandlerSC::Shutdown() {  }
bool CHandlerSC::IsReaderOpen() { return false; }
void CHandlerSC::NotifyReader(bool) {  }
bool CHandlerSC::CheckCard(u32, bool) { return false; }
bool CHandlerSC::NeedsCardCheck(u32, bool) { return false; }
CK_RV CHandlerSC::CheckExternalUpdate(u32) { return CKR_FUNCTION_NOT_SUPPORTED; }
void CHandlerSC::ReloadProfile(u32) {  }
CK_RV CHandlerSC::Reinitialize(u32) { return CKR_FUNCTION_NOT_SUPPORTED; }
void CHandlerSC::ReleaseProfiles() {  }
void CHandlerSC::ClearLoadedFlags() {  }
CProfile* CHandlerSC::GetProfile(u32, CStoreObject**) { return nullptr; }
u8 CHandlerSC::GetPinReference(u32, bool) { return 0; }
u32 CHandlerSC::UpdateSlot(u32, CProfile*, u8) { return 0; }
bool CHandlerSC::IsPresent(u32) { return false; }
CK_RV CHandlerSC::GetSlotInfo(u32, CK_SLOT_INFO*) { return CKR_FUNCTION_NOT_SUPPORTED; }
void CHandlerSC::FormatSlotDescription(u32, char*, u32) {  }
bool CHandlerSC::Enter() { return false; }
void CHandlerSC::Leave(u32, u32) {  }
bool CHandlerSC::HasCapability(u32, u8) { return false; }
bool CHandlerSC::GetSetting(u32, const char*, const char*, u32*) { return false; }
u32 CHandlerSC::GetDeviceError(u32) { return 0; }
CK_RV CHandlerSC::GetMechanismList(u32, CK_MECHANISM_TYPE*, u32*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::GetMechanismInfo(u32, CK_MECHANISM_TYPE, CK_MECHANISM_INFO*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::GetIdentity(u32, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
bool CHandlerSC::GetChallengeInfo(u32, u32*, u32*) { return false; }
bool CHandlerSC::GetProtectedPukInfo(u32, u32*, u32*, u32*) { return false; }
CK_RV CHandlerSC::GetVariable(u32, const char*, char*, u32) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::SetVariable(u32, const char*, const char*) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::GenerateRandom(u32, CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::SeedRandom(u32, const CBuffer&) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CHandlerSC::SetTimeout(u32) { return CKR_FUNCTION_NOT_SUPPORTED; }
int CHandlerSC::ProfileIndexOf(u32) const { return 0; }
