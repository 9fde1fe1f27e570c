#include "tokens/HandlerSC.h"

#include <cstring>

#include "cards/Reader.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/Profile.h"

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
CK_RV CHandlerSC::DetectCard(bool) { return card_ ? CKR_OK : CKR_TOKEN_NOT_PRESENT; }
bool CHandlerSC::CheckCard(u32, bool) { return false; }
bool CHandlerSC::NeedsCardCheck(u32, bool) { return false; }
CK_RV CHandlerSC::Reinitialize(u32) { return CKR_FUNCTION_NOT_SUPPORTED; }
void CHandlerSC::ReleaseProfiles() {  }
bool CHandlerSC::IsPresent(u32) { return false; }
CK_RV CHandlerSC::GetSlotInfo(u32, CK_SLOT_INFO*) { return CKR_FUNCTION_NOT_SUPPORTED; }
void CHandlerSC::FormatSlotDescription(u32, char*, u32) {  }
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

// Slot mapping, locking and the update check, as the object operations use
// them.

int CHandlerSC::ProfileIndexOf(u32 slot) const {
  if (slot == 0) return -1;
  const u32 relative = (slot - 1) % kHandlerSlotsPerReader;
  u32 total = 0;
  for (u32 i = 0; i < kHandlerMaxProfiles && profiles_[i]; ++i) {
    total += slotCount_[i];
    if (total > relative) return static_cast<int>(i);
  }
  return -1;
}

CProfile* CHandlerSC::GetProfile(u32 slot, CStoreObject** store) {
  if (store) *store = nullptr;
  if (disabled_) return nullptr;
  const int index = ProfileIndexOf(slot);
  if (index < 0) return nullptr;
  CProfile* profile = profiles_[index];
  profile->ApplyCardContext(profiles_[0] && profiles_[1]);
  if (store) *store = profile->GetObjectStore();
  return profile;
}

u8 CHandlerSC::GetPinReference(u32 slot, bool withLogin) {
  const int index = ProfileIndexOf(slot);
  if (index < 0) return 0;
  if (withLogin && records_[slot % kHandlerSlotsPerReader].loginKind == kPinKindOfficer) {
    return kPinKindOfficer;
  }
  u32 before = 0;
  for (int i = 0; i < index; ++i) before += slotCount_[i];
  const u32 position = (slot - 1) % kHandlerSlotsPerReader - before;
  return position < 3 ? static_cast<u8>(1u << position) : 0;
}

u32 CHandlerSC::UpdateSlot(u32 slot, CProfile* profile, u8 guard) {
  if (guard == 0) return 0;
  const u32 main = slot - (slot - 1) % kHandlerSlotsPerReader;
  u32 before = 0;
  for (u32 i = 0; i < kHandlerMaxProfiles && profiles_[i]; ++i) {
    if (profiles_[i] == profile) return main + before + 1 - guard;
    before += slotCount_[i];
  }
  return main;
}

void CHandlerSC::ClearLoadedFlags() {
  std::memset(publicLoaded_, 0, sizeof publicLoaded_);
  std::memset(privateLoadedUser_, 0, sizeof privateLoadedUser_);
  std::memset(privateLoadedSo_, 0, sizeof privateLoadedSo_);
}

void CHandlerSC::ReloadProfile(u32 slot) {
  CStoreObject* store = nullptr;
  CProfile* profile = GetProfile(slot, &store);
  if (!profile) return;
  store->RemoveAllObjects();
  ClearLoadedFlags();
  profile->Reload();
}

bool CHandlerSC::Enter() {
  if (disabled_) return false;
  lock_.lock();
  if (keepLocked_) return true;
  if (reader_) reader_->SetKeepConnected(true);
  return true;
}

void CHandlerSC::Leave(u32, u32 mode) {
  if (HandlerGetSettings().keepLoggedInLocked) {
    bool anyLogin = false;
    for (const HandlerSlotState& record : records_) anyLogin = anyLogin || record.loginKind != 0;
    if (mode == kLeaveLogin ? !keepLocked_ : keepLocked_) keepLocked_ = anyLogin;
  }
  if (!keepLocked_ && reader_) reader_->EndSession();
  lock_.unlock();
}

CK_RV CHandlerSC::CheckExternalUpdate(u32 slot) {
  const HandlerSettings& settings = HandlerGetSettings();
  if (settings.externCardCacheUpdate || settings.validateUpdateCounter == 0) return CKR_OK;
  CProfile* profile = GetProfile(slot, nullptr);
  if (!profile) return CKR_OK;
  profile->SelectApplication(nullptr);
  if (!profile->CheckCardUpdated(true)) return CKR_OK;
  const u32 main = slot - (slot - 1) % kHandlerSlotsPerReader;
  if (settings.validateUpdateCounter & 0x02) {
    for (u32 s = main; s < main + kHandlerSlotsPerReader; ++s) {
      if (CheckCard(s, false) && IsLoggedIn(s, kHandlerAnyUser, nullptr)) {
        TraceMessage("HandlerSC - Auto logoff (slot %u)", s);
        Logout(s, true);
      }
    }
  }
  if (settings.validateUpdateCounter & 0x01) {
    HandlerSlotState saved[kHandlerSlotsPerReader];
    std::memcpy(saved, records_, sizeof saved);
    ReleaseProfiles();
    std::memset(present_, 0, sizeof present_);
    DetectCard(false);
    std::memcpy(records_, saved, sizeof saved);
    SecureWipe(saved, sizeof saved);
  }
  const bool refuse = (settings.validateUpdateCounter & 0x80) != 0;
  TraceMessage("HandlerSC - Updated externally (allow continue %s)", refuse ? "FALSE" : "TRUE");
  return refuse ? CKR_FUNCTION_FAILED : CKR_OK;
}
