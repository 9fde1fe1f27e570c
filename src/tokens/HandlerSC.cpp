/*
 * Drives one card reader whose card appears as up to three slots, and turns slot calls into calls
 * on the profile that owns the slot's PIN. DetectCard builds the chain from reader to card to
 * profiles; slotCount_ then records how the slots spread over the profiles, and the slot mapping
 * reads that spread. Card operations run between Enter and Leave, which hold a recursive lock and
 * share one card session across nested calls. CheckCard polls for insertion and removal and
 * rebuilds or drops the state. Teardown goes the opposite way: profiles, card, reader.
 */
#include "tokens/HandlerSC.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "cards/Card.h"
#include "cards/CardFactory.h"
#include "cards/Reader.h"
#include "cards/ReaderFactory.h"
#include "core/Context.h"
#include "core/Memory.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/Profile.h"
#include "profiles/ProfileFactory.h"
#include "tokens/SupervisorOwner.h"
#include "tokens/TokenCache.h"

namespace {

// Null means ProfileFind is used. DetectCard loads the pointer once per detection, so a change in
// between cannot mix two finders for one card.
std::atomic<handler_sc_internal::ProfileFinder> gFinder{nullptr};

constexpr u32 kMainIndex = 1;  // slot 3p+1 mod 3
// Bits of validateUpdateCounter, read by CheckExternalUpdate. They combine: logout runs first,
// then redetection, and refusal decides the result last.
constexpr u8 kValidateLogout = 0x02;
constexpr u8 kValidateRedetect = 0x01;
constexpr u8 kValidateRefuse = 0x80;

// Slots 1, 2, 3 use entries 1, 2, 0 of the per-slot arrays, and so do 4, 5, 6. Slot 0 would share
// the entry of the third slot.
u32 StateIndex(u32 slot) { return slot % kHandlerSlotsPerReader; }
// Slots count from 1, hence the shift: slot 6 gives 6 - 5 % 3 = 4, the first slot of the second
// reader. Slot 0 is treated as slot 1.
u32 FirstSlotOf(u32 slot) { return slot ? slot - (slot - 1) % kHandlerSlotsPerReader : 1; }

}  // namespace

void handler_sc_internal::SetProfileFinder(ProfileFinder finder) { gFinder.store(finder); }

CHandlerSC::CHandlerSC() : cache_(TokenCacheCreate()) {}

CHandlerSC::~CHandlerSC() {
  // The profiles were created with the cache pointer, so they must be gone before the cache is
  // deleted.
  Reset();
  delete cache_;
}

HandlerSettings& HandlerGetSettings() {
  static HandlerSettings settings;
  return settings;
}

// ---- life ----

CK_RV CHandlerSC::OpenReaderByName(const char* name, std::recursive_mutex* outerLock) {
  if (!name || !name[0]) return CKR_ARGUMENTS_BAD;
  // Cleared before the reader is created, so it stays false even when opening fails. Reset sets it
  // again.
  external_ = false;
  CReader* reader = CreateReaderByName(name);
  if (!reader) return CKR_FUNCTION_FAILED;
  return OpenReader(reader, outerLock);
}

// Takes ownership of the reader, also when Initialize fails: it is already stored in reader_ by
// then, and Reset or a later open deletes it, so the caller must not.
CK_RV CHandlerSC::OpenReader(CReader* reader, std::recursive_mutex* outerLock) {
  if (!reader) return CKR_ARGUMENTS_BAD;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Reopening with the same pointer keeps card and profiles; deleting here would destroy the
    // reader about to be used.
    if (reader_ != reader) {
      ReleaseProfiles();
      if (card_) {
        if (reader_) reader_->Detach();
        delete card_;
        card_ = nullptr;
      }
      delete reader_;
    }
    reader_ = reader;
    outerLock_ = outerLock;
    if (!reader_->Initialize()) {
      TraceMessage("HandlerSC - Failed to initialize reader");
      return CKR_DEVICE_ERROR;
    }
    ClearSlotState();
  }
  // CheckCard answers from the stored flags for a static reader and never polls it, so its card
  // has to be detected here. Other readers wait for the first poll or EnsureCard.
  if (!reader->IsStaticPcsc()) return CKR_OK;
  if (!Enter()) return CKR_FUNCTION_FAILED;
  CK_RV rv = CKR_OK;
  if (!card_) {
    rv = DetectCard(false);
    if (rv != CKR_OK) TraceMessage("HandlerSC - Detect failed");
  }
  Leave(0, kLeavePlain);
  return rv;
}

// Besides freeing everything, this lifts a Shutdown: disabled_ is cleared, so the handler can be
// opened again.
void CHandlerSC::Reset() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ReleaseProfiles();
  if (card_) {
    if (reader_) reader_->Detach();
    delete card_;
    card_ = nullptr;
  }
  delete reader_;
  reader_ = nullptr;
  ClearSlotState();
  disabled_ = false;
  keepLocked_ = false;
  external_ = true;
}

void CHandlerSC::Shutdown() {
  // Waits for a running operation to leave before disabling. Card and profiles stay allocated
  // until Reset, but Enter and GetProfile refuse from here on.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  disabled_ = true;
  if (reader_) reader_->Release();
}

bool CHandlerSC::IsReaderOpen() { return reader_ && reader_->IsOpen(); }

bool CHandlerSC::IsStaticReader() { return reader_ && reader_->IsStaticPcsc(); }

// No handler lock: this is how a pin-pad wait that holds it is cut short.
void CHandlerSC::NotifyReader(bool inUse) {
  if (reader_) reader_->Cancel(inUse);
}

void CHandlerSC::ClearSlotState() {
  SecureWipe(records_, sizeof records_);
  SecureWipe(refusedPin_, sizeof refusedPin_);
  std::memset(refusedPinLength_, 0, sizeof refusedPinLength_);
  std::memset(present_, 0, sizeof present_);
  ClearLoadedFlags();
}

// ---- locking ----

bool CHandlerSC::Enter() {
  // True means the lock is held and must be paired with exactly one Leave on the same thread;
  // false means nothing is held. This first test spares a disabled handler the wait for the lock.
  if (disabled_) return false;
  lock_.lock();
  // Tested again because Shutdown may have run while this thread was waiting for the lock.
  if (disabled_) {
    lock_.unlock();
    return false;
  }
  ++enterDepth_;
  // Skipped while keepLocked_ is set, because Leave then did not end the previous session.
  if (!keepLocked_ && reader_) reader_->SetKeepConnected(true);
  return true;
}

// The slot matters for kLeaveLogin alone, which is why plain callers may pass 0.
void CHandlerSC::Leave(u32 slot, u32 mode) {
  if (mode == kLeaveLogin && slot && reader_) {
    CProfile* profile = ProfileOf(slot);
    if (profile && profile->CheckPinPad(GetPinReference(slot, true)) && ReaderGetSettings().lockDelay == 0)
      reader_->SetLockDelay(0);
  }
  // Only a login leave can switch keepLocked_ on; other leaves can only switch it off, once no
  // record shows a login. After the last logout the next outermost Leave therefore ends the card
  // session.
  if (HandlerGetSettings().keepLoggedInLocked) {
    if (mode == kLeaveLogin) {
      if (!keepLocked_) keepLocked_ = AnyLogin();
    } else if (keepLocked_) {
      keepLocked_ = AnyLogin();
    }
  }
  // Nested operations share the outermost one's card session.
  if (enterDepth_ > 0) --enterDepth_;
  if (enterDepth_ == 0 && !keepLocked_ && reader_) reader_->EndSession();
  lock_.unlock();
}

bool CHandlerSC::AnyLogin() const {
  for (const HandlerSlotState& record : records_)
    if (record.loginKind) return true;
  return false;
}

// ---- slot mapping ----

int CHandlerSC::ProfileIndexOf(u32 slot) const {
  // Finds the profile by running totals of the PIN counts. With counts 2 and 1, slot 6 has
  // relative 2; the totals are 2, then 3, and 3 >= 3 selects profile 1. Slot 0 and slots beyond
  // the last PIN give -1.
  if (slot == 0) return -1;
  const u32 relative = (slot - 1) % kHandlerSlotsPerReader;
  u32 total = 0;
  for (u32 i = 0; i < kHandlerMaxProfiles && profiles_[i]; ++i) {
    total += slotCount_[i];
    if (total >= relative + 1) return static_cast<int>(i);
  }
  return -1;
}

CProfile* CHandlerSC::ProfileOf(u32 slot) const {
  const int index = ProfileIndexOf(slot);
  return index < 0 ? nullptr : profiles_[index];
}

// The profile and store still belong to the handler, and the profile pointer dies with the next
// ReleaseProfiles, so use both under the lock and fetch them again after a detection.
CProfile* CHandlerSC::GetProfile(u32 slot, CStoreObject** store) {
  if (store) *store = nullptr;
  if (disabled_) return nullptr;
  CProfile* profile = ProfileOf(slot);
  if (!profile) return nullptr;
  // A card with several applications gets the slot's application again.
  profile->ApplyCardContext(profiles_[0] && profiles_[1]);
  if (store) *store = profile->GetObjectStore();
  return profile;
}

// The result is a single bit naming the PIN inside its profile. With counts 2 and 1, slot 2 gives
// 2 and slot 3 gives 1, being the first PIN of the second profile. Zero means that no profile
// covers the slot. With withLogin, an officer login overrides the position.
u8 CHandlerSC::GetPinReference(u32 slot, bool withLogin) {
  if (slot == 0) return 0;
  if (withLogin && records_[StateIndex(slot)].loginKind == kPinKindOfficer) return kPinKindOfficer;
  const int index = ProfileIndexOf(slot);
  if (index < 0) return 0;
  u32 before = 0;
  for (int i = 0; i < index; ++i) before += slotCount_[i];
  const u32 position = (slot - 1) % kHandlerSlotsPerReader - before;
  return position < 3 ? static_cast<u8>(1u << position) : 0;
}

// The reverse of GetPinReference: from a profile and its PIN bits to a slot. With counts 2 and 1
// and slot 5, the reader starts at 4; the second profile with guard 1 gives 4 + 2 + 0 = 6. The
// lowest set bit wins, officer means the profile's first slot, and an unknown profile gives the
// reader's first slot.
u32 CHandlerSC::UpdateSlot(u32 slot, CProfile* profile, u8 guard) {
  if (guard == 0) return 0;
  const u32 first = FirstSlotOf(slot);
  u32 before = 0;
  for (u32 i = 0; i < kHandlerMaxProfiles && profiles_[i]; ++i) {
    if (profiles_[i] == profile) {
      const u32 own = first + before;
      if (guard & kPinKindOfficer) return own;
      for (u32 bit = 0; bit < 4; ++bit)
        if (guard & (1u << bit)) return own + bit;
      return own;
    }
    before += slotCount_[i];
  }
  return first;
}

bool CHandlerSC::IsPresent(u32 slot) { return present_[StateIndex(slot)]; }

// ---- card state ----

CK_RV CHandlerSC::EnsureCard() {
  // A card already held is accepted without asking the reader; noticing a removal is the work of
  // CheckCard.
  if (card_) return CKR_OK;
  const CK_RV rv = DetectCard(false);
  if (rv != CKR_OK) TraceMessage("HandlerSC - Detect failed");
  return rv;
}

// With keepLogins the login records and the card object survive and just the profiles are rebuilt.
// Without it the card is identified anew and the logins are wiped.
CK_RV CHandlerSC::DetectCard(bool keepLogins) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  bool identify = true;
  if (!reader_) {
    TraceMessage("HandlerSC - No card reader");
    identify = false;
  } else if (!reader_->IsCardPresent()) {
    TraceMessage("HandlerSC - Card not present");
    identify = false;
  }
  if (identify) {
    ClearLoadedFlags();
    if (!keepLogins) SecureWipe(records_, sizeof records_);
    // Before the card is deleted, since the profiles were built on it.
    ReleaseProfiles();
    if (!keepLogins && card_) {
      reader_->Detach();
      delete card_;
      card_ = nullptr;
    }
    if (!card_) {
      card_ = CreateCard(reader_);
      if (!card_) {
        TraceMessage("HandlerSC - Failed to identify card");
        std::memset(present_, 0, sizeof present_);
        return CKR_TOKEN_NOT_PRESENT;
      }
    }
    // Provisional: the loop at the end recomputes this flag from the profile found.
    present_[kMainIndex] = true;
    const handler_sc_internal::ProfileFinder finder = gFinder.load();
    // One detection object serves all rounds, so a finder can carry what it learned from one index
    // to the next.
    ProfileDetection detection;
    // Capped by the array size, so a larger setting cannot write past profiles_. A setting of 0
    // skips the search and leads to the base class.
    const u32 most = std::min(kHandlerMaxProfiles, ProfileGetSettings().maxProfiles);
    for (u32 index = 0; index < most; ++index) {
      CProfile* profile =
          finder ? finder(card_, cache_, index, &detection) : ProfileFind(card_, cache_, index, &detection);
      if (!profile) break;
      if (profile->SelectApplication(nullptr) != CKR_OK) {
        TraceMessage("HandlerSC - Failed to select profile root");
        delete profile;
        continue;
      }
      if (profile->Initialize() != CKR_OK) {
        TraceMessage("HandlerSC - Failed to initialize profile (%u)", index);
        delete profile;
        continue;
      }
      slotCount_[index] = profile->GetPinCount();
      profiles_[index] = profile;
    }
    if (!profiles_[0] && card_) {
      TraceMessage("HandlerSC - No matchning profile found, using base class");
      // An unrecognised card still gets one slot: with a count of 1 only the reader's first slot
      // maps to a profile.
      profiles_[0] = ProfileCreateByName(card_, cache_);
      if (profiles_[0]) {
        slotCount_[0] = 1;
        profiles_[0]->Initialize();
      } else {
        TraceMessage("HandlerSC - Out of memory");
        reader_->Detach();
        delete card_;
        card_ = nullptr;
      }
    }
  }
  // Reached without a card when identification was skipped and none was held, or when the base
  // profile could not be created.
  if (!card_) {
    std::memset(present_, 0, sizeof present_);
    return CKR_TOKEN_NOT_PRESENT;
  }
  TraceMessage("HandlerSC - New card detected");
  // Relative numbers 1 to 3 stand in for real slots, because the mapping depends on the slot
  // modulo three: slots 2 and 5 both read entry 2. A slot counts as present only if its profile
  // has that PIN.
  for (u32 relative = 1; relative <= kHandlerSlotsPerReader; ++relative) {
    CProfile* profile = ProfileOf(relative);
    present_[StateIndex(relative)] = profile && profile->HasPinKind(GetPinReference(relative, true));
  }
  return CKR_OK;
}

bool CHandlerSC::CheckCard(u32 slot, bool poll) {
  if (!ContextGet() || disabled_) return false;
  const u32 i = StateIndex(slot);
  // Without polling, or on a static reader, the answer is the flag left by the last detection or
  // poll.
  if (!poll || IsStaticReader()) return present_[i];
  if (!Enter()) {
    if (present_[i]) TraceMessage("HandlerSC - Card status unavailable");
    return false;
  }
  const bool now = reader_ && reader_->IsCardPresent();
  bool result = now;
  // The stored flag against the reader's answer gives the event: absent to present is an
  // insertion, the reverse a removal, and equal values change nothing.
  if (now && !present_[i]) {
    // Only the reader's first slot identifies the card. The others look in the profiles that
    // detection left, and stay absent while there are none.
    if (i == kMainIndex) {
      TraceMessage("HandlerSC - Card inserted");
      TokenCountChange();
      DetectCard(false);
    }
    CProfile* profile = ProfileOf(slot);
    result = profile && profile->HasPinKind(GetPinReference(slot, true));
    // A slot without a PIN of its own stays absent without an event on
    // every pass.
    if (i != kMainIndex && result) {
      TraceMessage("HandlerSC - Card inserted");
      TokenCountChange();
    }
  } else if (!now && present_[i]) {
    TraceMessage("HandlerSC - Card removed");
    TokenCountChange();
    // The login record goes first, while profile and card still exist; then the profiles, and the
    // card they use after them.
    ClearLoginRecord(slot, true);
    ReleaseProfiles();
    if (reader_) reader_->Detach();
    delete card_;
    card_ = nullptr;
    // Clears the flags of the sibling slots too, so their next poll sees no change and one removal
    // is counted once.
    ClearSlotState();
    // Keeps data cached from the removed card from being served for the next one.
    if (cache_) cache_->Reset();
    result = false;
  }
  // Written last, because DetectCard and ClearSlotState both rewrite the whole array.
  present_[i] = result;
  RestoreCachedPin(slot, false);
  Leave(slot, kLeavePlain);
  return result;
}

// Only compares the reader's state with what the caller knows; no flag changes and no detection
// starts. A static or disabled reader reports no need.
bool CHandlerSC::NeedsCardCheck(u32 slot, bool known) {
  if (IsStaticReader() || !Enter()) return false;
  const bool now = reader_ && reader_->IsCardPresent();
  Leave(slot, kLeavePlain);
  return now != known;
}

CK_RV CHandlerSC::CheckExternalUpdate(u32 slot) {
  const HandlerSettings& settings = HandlerGetSettings();
  const u32 mode = settings.validateUpdateCounter;
  // Mode 0 turns the check off. As an example, 0x83 logs off, redetects and then refuses, while
  // 0x01 redetects and lets the caller go on.
  if (settings.externCardCacheUpdate || mode == 0) return CKR_OK;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CProfile* profile = GetProfile(slot, nullptr);
  if (!profile) return CKR_OK;
  profile->SelectApplication(nullptr);
  if (!profile->CheckCardUpdated(true)) return CKR_OK;
  if (mode & kValidateLogout) {
    // The slots of a reader share one card, so an outside change logs off each of them and not
    // just the slot asked about.
    const u32 first = FirstSlotOf(slot);
    for (u32 s = first; s < first + kHandlerSlotsPerReader; ++s) {
      if (CheckCard(s, false) && RecordShowsLogin(s, kHandlerAnyUser)) {
        TraceMessage("HandlerSC - Auto logoff (slot %u)", s);
        Logout(s, true);
      }
    }
  }
  if (mode & kValidateRedetect) {
    // DetectCard(false) wipes the login records, so they are carried around it in a copy, taken
    // after the logout step. The copy is wiped because it holds login data.
    HandlerSlotState saved[kHandlerSlotsPerReader];
    std::memcpy(saved, records_, sizeof saved);
    // From here on the profile pointer fetched above is dead.
    ReleaseProfiles();
    std::memset(present_, 0, sizeof present_);
    DetectCard(false);
    std::memcpy(records_, saved, sizeof saved);
    SecureWipe(saved, sizeof saved);
  }
  // Refusal comes after the steps above, so the caller gets a failure although the state has
  // already been refreshed.
  const bool refuse = (mode & kValidateRefuse) != 0;
  TraceMessage("HandlerSC - Updated externally (allow continue %s)", refuse ? "FALSE" : "TRUE");
  return refuse ? CKR_FUNCTION_FAILED : CKR_OK;
}

// Drops the stored objects but keeps the same profile object, unlike Reinitialize, which builds
// new profiles.
void CHandlerSC::ReloadProfile(u32 slot) {
  if (!Enter()) return;
  CStoreObject* store = nullptr;
  if (CProfile* profile = GetProfile(slot, &store)) {
    if (store) store->RemoveAllObjects();
    ClearLoadedFlags();
    profile->Reload();
  }
  Leave(slot, kLeavePlain);
}

CK_RV CHandlerSC::Reinitialize(u32 slot) {
  if (!Enter()) return CKR_FUNCTION_FAILED;
  CK_RV rv = CKR_OK;
  CStoreObject* store = nullptr;
  CProfile* profile = GetProfile(slot, &store);
  // For another PIN, or while the officer is logged in, nothing happens and the result is CKR_OK.
  if (profile && GetPinReference(slot, true) == kPinKindUser) {
    if (store) store->RemoveAllObjects();
    ClearLoadedFlags();
    profile->InvalidateCache();
    // Keeps logins and card object, but replaces the profiles: neither profile nor store may be
    // used after this call.
    rv = DetectCard(true);
  }
  Leave(slot, kLeavePlain);
  return rv;
}

void CHandlerSC::ReleaseProfiles() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (u32 i = 0; i < kHandlerMaxProfiles; ++i) {
    delete profiles_[i];
    profiles_[i] = nullptr;
    // Zeroed along with the pointers, so that no old PIN count enters the slot mapping of the next
    // card.
    slotCount_[i] = 0;
  }
}

void CHandlerSC::ClearLoadedFlags() {
  std::memset(publicLoaded_, 0, sizeof publicLoaded_);
  std::memset(privateLoadedUser_, 0, sizeof privateLoadedUser_);
  std::memset(privateLoadedSo_, 0, sizeof privateLoadedSo_);
  std::memset(privateSeen_, 0, sizeof privateSeen_);
}

// ---- slot information ----

CK_RV CHandlerSC::GetSlotInfo(u32 slot, CK_SLOT_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  if (!Enter()) return CKR_FUNCTION_FAILED;
  std::memset(info, 0, sizeof *info);
  FormatSlotDescription(slot, reinterpret_cast<char*>(info->slotDescription), sizeof info->slotDescription);
  if (reader_) {
    reader_->GetManufacturer(reinterpret_cast<char*>(info->manufacturerID), sizeof info->manufacturerID);
    reader_->GetVersion(&info->hardwareVersion.major, &info->hardwareVersion.minor);
  } else {
    // PKCS #11 text fields are padded with blanks and carry no NUL, so the zeros from the memset
    // above would not do.
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
  }
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  if (present_[StateIndex(slot)]) info->flags |= CKF_TOKEN_PRESENT;
  // Set until a reader is opened by name; OpenReaderByName clears external_ and Reset sets it.
  if (external_) info->flags |= 0x80000000u;
  Leave(slot, kLeavePlain);
  return CKR_OK;
}

void CHandlerSC::FormatSlotDescription(u32 slot, char* out, u32 width) {
  if (!out || width == 0) return;
  // Twice the field width, so that a name too long for the field is seen as such and can be
  // shortened at a sensible place.
  std::string name(2 * static_cast<size_t>(width) + 1, '\0');
  if (reader_) reader_->GetName(name.data(), static_cast<u32>(name.size()), false);
  name.resize(std::strlen(name.c_str()));
  std::memset(out, ' ', width);
  // A name that fits is copied whole, without a number. Below width 4 there is no room for text, a
  // blank and two digits, so the name is simply cut off.
  if (name.size() <= width || width < 4) {
    std::memcpy(out, name.data(), std::min<size_t>(width, name.size()));
    return;
  }
  // For width 64 a bracket is sought from position 16, then a blank from 32, and failing both the
  // cut falls to 61 to leave room for the number. With " (" at 19 and 20 the cut is 20, trimmed to
  // 19.
  size_t cut = name.find_first_of("([", std::min<u32>(width / 2, 16));
  if (cut == std::string::npos) cut = name.find(' ', std::min<u32>(width / 2, 32));
  if (cut == std::string::npos) cut = width;
  if (cut + 3 > width) cut = width - 3;
  while (cut > 8 && name[cut - 1] == ' ') --cut;
  // The reader's position, counted from 0: slot 4 gives 3 / 3 = 1, written as "01". It keeps
  // readers apart whose names are cut to the same text. The place at cut itself stays blank.
  const u32 position = slot ? (slot - 1) / kHandlerSlotsPerReader : 0;
  std::memcpy(out, name.data(), cut);
  out[cut + 1] = static_cast<char>('0' + position / 10 % 10);
  out[cut + 2] = static_cast<char>('0' + position % 10);
}

// ---- forwarding ----

bool CHandlerSC::HasCapability(u32 slot, u8 capability) {
  // Does not call EnsureCard, so the question never starts a detection; without a profile the
  // answer is false.
  if (!Enter()) return false;
  CProfile* profile = GetProfile(slot, nullptr);
  const bool result = profile && profile->HasCapability(capability);
  Leave(0, kLeavePlain);
  return result;
}

bool CHandlerSC::GetSetting(u32 slot, const char* section, const char* key, u32* value) {
  // Enter stands last, so a bad argument returns before the lock is taken and needs no Leave.
  if (!section || !key || !value || !Enter()) return false;
  bool result = false;
  if (CProfile* profile = GetProfile(slot, nullptr)) {
    i32 number = 0;
    result = profile->GetSettingInt(section, key, GetPinReference(slot, true), &number);
    if (result) *value = static_cast<u32>(number);
  }
  Leave(0, kLeavePlain);
  return result;
}

u32 CHandlerSC::GetDeviceError(u32 slot) {
  if (!Enter()) return 0;
  // Zero also stands for a disabled handler, a missing card or a slot without profile.
  u32 result = 0;
  if (EnsureCard() == CKR_OK) {
    if (CProfile* profile = GetProfile(slot, nullptr))
      result = profile->GetPinStatusFlags(GetPinReference(slot, true));
  }
  Leave(slot, kLeavePlain);
  return result;
}

CK_RV CHandlerSC::GetMechanismList(u32 slot, CK_MECHANISM_TYPE* mechanisms, u32* count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  if (!Enter()) return CKR_FUNCTION_FAILED;
  CK_RV rv = EnsureCard();
  if (rv == CKR_OK) {
    CProfile* profile = GetProfile(slot, nullptr);
    rv = profile ? profile->GetMechanismList(mechanisms, count) : CKR_FUNCTION_FAILED;
  }
  Leave(slot, kLeavePlain);
  return rv;
}

CK_RV CHandlerSC::GetMechanismInfo(u32 slot, CK_MECHANISM_TYPE mechanism, CK_MECHANISM_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  if (!Enter()) return CKR_FUNCTION_FAILED;
  CK_RV rv = EnsureCard();
  if (rv == CKR_OK) {
    CProfile* profile = GetProfile(slot, nullptr);
    MechanismInfo found = {};
    rv = profile ? profile->CheckMechanism(mechanism, &found) : CKR_FUNCTION_FAILED;
    // The caller's structure is written on success only.
    if (rv == CKR_OK) {
      info->ulMinKeySize = found.minKeySize;
      info->ulMaxKeySize = found.maxKeySize;
      info->flags = found.flags;
    }
  }
  Leave(slot, kLeavePlain);
  return rv;
}

CK_RV CHandlerSC::GetIdentity(u32 slot, CBuffer& identity) {
  if (!Enter()) return CKR_FUNCTION_FAILED;
  CK_RV rv = EnsureCard();
  if (rv == CKR_OK) {
    CProfile* profile = GetProfile(slot, nullptr);
    // The same test that decides presence in DetectCard: a slot whose profile lacks its PIN
    // reports no token.
    if (profile && profile->HasPinKind(GetPinReference(slot, true)))
      rv = identity.Assign(profile->GetIdentity());
    else
      rv = CKR_TOKEN_NOT_PRESENT;
  }
  Leave(slot, kLeavePlain);
  return rv;
}

bool CHandlerSC::GetChallengeInfo(u32 slot, u32* length, u32* mode) {
  if (!Enter()) return false;
  CProfile* profile = GetProfile(slot, nullptr);
  const bool result = profile && profile->UseChallengeResponse(GetPinReference(slot, true), length, mode);
  Leave(0, kLeavePlain);
  return result;
}

bool CHandlerSC::GetProtectedPukInfo(u32 slot, u32* challengeLength, u32* responseLength, u32* digest) {
  if (!Enter()) return false;
  CProfile* profile = GetProfile(slot, nullptr);
  u32 length = 0;
  bool enabled = false;
  u32 mechanism = 0;
  const bool result =
      profile && profile->UseProtectedPUK(GetPinReference(slot, true), &length, &enabled, &mechanism);
  Leave(0, kLeavePlain);
  // The response is as long as the challenge it answers.
  if (challengeLength) *challengeLength = result ? length : 0;
  if (responseLength) *responseLength = result && enabled ? length : 0;
  if (digest) *digest = result ? mechanism : 0;
  return result;
}

CK_RV CHandlerSC::GetVariable(u32 slot, const char* name, char* value, u32 size) {
  if (!name || !value) return CKR_ARGUMENTS_BAD;
  if (!Enter()) return CKR_FUNCTION_FAILED;
  CK_RV rv = EnsureCard();
  if (rv == CKR_OK) {
    CProfile* profile = GetProfile(slot, nullptr);
    rv = profile ? profile->GetVariable(name, value, size) : CKR_FUNCTION_FAILED;
  }
  Leave(slot, kLeavePlain);
  return rv;
}

CK_RV CHandlerSC::SetVariable(u32 slot, const char* name, const char* value) {
  // Only the name is checked here; a null value is passed on to the profile.
  if (!name) return CKR_ARGUMENTS_BAD;
  if (!Enter()) return CKR_FUNCTION_FAILED;
  CK_RV rv = EnsureCard();
  if (rv == CKR_OK) {
    CProfile* profile = GetProfile(slot, nullptr);
    rv = profile ? profile->SetVariable(name, value) : CKR_FUNCTION_FAILED;
  }
  Leave(slot, kLeavePlain);
  return rv;
}

CK_RV CHandlerSC::GenerateRandom(u32 slot, CBuffer& buffer) {
  if (!Enter()) return CKR_FUNCTION_FAILED;
  CK_RV rv = EnsureCard();
  if (rv == CKR_OK) {
    // The buffer's capacity is the number of bytes asked for, so the caller must size it first. If
    // the card reports 20 bytes for a capacity of 32, the length becomes 20; a larger report is
    // held to the capacity.
    ByteString out = {buffer.capacity, buffer.GetData()};
    rv = card_->GetChallenge(GetPinReference(slot, true), &out);
    if (rv == CKR_OK) rv = buffer.SetLength(std::min(out.length, buffer.capacity));
  }
  Leave(slot, kLeavePlain);
  return rv;
}

CK_RV CHandlerSC::SeedRandom(u32 slot, const CBuffer& seed) {
  // A disabled handler drops the seed and still reports CKR_OK, unlike GenerateRandom.
  if (!Enter()) return CKR_OK;
  CK_RV rv = EnsureCard();
  if (rv == CKR_OK) rv = card_->SeedRandom(GetPinReference(slot, true), seed.GetData(), seed.GetLength());
  Leave(slot, kLeavePlain);
  return rv;
}

CK_RV CHandlerSC::SetTimeout(u32 seconds) {
  // Reports CKR_OK even when disabled or without a reader, so the result does not tell whether the
  // value reached one.
  if (!Enter()) return CKR_OK;
  if (reader_) reader_->ReleaseLock(seconds);
  Leave(0, kLeavePlain);
  return CKR_OK;
}
