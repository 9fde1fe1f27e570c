// CCryptoKi: the remote-token slots (400..431), one per token of the
// remote-token list, added and removed as the list changes.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "core/Config.h"
#include "core/Trace.h"
#include "pkcs11/CryptoKi.h"
#include "pkcs11/Slot.h"
#include "tokens/RtkTokenList.h"
#include "tokens/TokenRTK.h"

namespace {

using Guard = std::lock_guard<CRecursiveSpinMutex>;

constexpr u32 kRemoteSlotFirstId = 400;
constexpr u32 kRemoteSlotCount = 32;

// A process connects the remote tokens once, even when that fails; a
// finalisation after a connection lets the next one try again.
std::atomic<bool> g_remoteTried{false};

const RtkFunctionList* Remote() { return TokenRemoteTokenTable(); }

// The list text of the remote tokens and the counter of the list it is.
bool ReadRemoteList(u32* counter, RtkTokenList* list) {
  // The text is freed on both paths, and on failure the caller's list stays as it was.
  const RtkFunctionList* remote = Remote();
  char* text = nullptr;
  if (!remote || !remote->Update || remote->Update(counter, &text) != CKR_OK) {
    std::free(text);
    return false;
  }
  *list = ParseRtkTokenList(text);
  std::free(text);
  return true;
}

}  // namespace

void CCryptoKi::ConnectRemoteTokens() {
  // The exchange sets and tests the flag in one step, so of two calls at the same moment just one
  // goes on to connect.
  if (g_remoteTried.exchange(true)) return;
  const RtkFunctionList* remote = Remote();
  remoteLoaded_ = remote && remote->Connect && remote->Connect() == CKR_OK;
}

void CCryptoKi::DisconnectRemoteTokens() {
  if (!remoteLoaded_) return;
  const RtkFunctionList* remote = Remote();
  if (remote && remote->Disconnect) remote->Disconnect();
  remoteLoaded_ = false;
  g_remoteTried.store(false);
}

CTokenRTK* CCryptoKi::RemoteTokenOf(CSlot* slot) {
  if (!slot || !CryptoKiIsSlotOfKind(slot->GetSlotId(), kTokenKindRtk)) return nullptr;
  // The cast yields null both for a slot without a token and for a token of another class, so
  // callers need a single null check.
  return dynamic_cast<CTokenRTK*>(slot->GetToken(false, true));
}

bool CCryptoKi::HasRemoteSlot(u32 remoteId) {
  for (CSlot* slot : slotTable_) {
    CTokenRTK* token = RemoteTokenOf(slot);
    if (token && token->MatchesRemoteId(remoteId)) return true;
  }
  return false;
}

CK_RV CCryptoKi::InsertRemoteTokens(CConfig* config, bool signal) {
  Guard guard(lock_);
  if (!remoteLoaded_) return CKR_OK;
  TraceMessage("CryptoKi - Insert remote tokens ...");
  remoteEventMask_ = GetEventsSetting(config, kTokenKindRtk, 4);
  remoteStamp_ = 0;
  RtkTokenList list;
  if (ReadRemoteList(&remoteStamp_, &list)) {
    for (const RtkToken& record : list) {
      // Reinitialize calls this again while slots are in place; a record that already has one is
      // passed over, and its slot stays as it is.
      if (HasRemoteSlot(record.key)) continue;
      // AllocateSlotIds starts its search at slotId and overwrites it, so it is set anew for each
      // record: with 400 and 401 taken it becomes 402. Once all 32 ids are taken the loop ends and
      // the remaining records get no slot.
      u32 slotId = kRemoteSlotFirstId;
      if (!AllocateSlotIds(&slotId, kRemoteSlotCount)) break;
      if (AddRemoteSlot(config, record, slotId) == CKR_OK && signal) SignalSlotEvent(slotId, true);
    }
  }
  TraceMessage("CryptoKi - Insert remote tokens ... DONE");
  return CKR_OK;
}

// RemoteTokenEvents passes a null config. The token is loaded and assigned before the slot enters
// the table, so the table holds no slot whose remote token failed to load.
CK_RV CCryptoKi::AddRemoteSlot(CConfig* config, const RtkToken& record, u32 slotId) {
  Guard guard(lock_);
  u32 index = 0;
  CK_RV rv = AllocateSlotIndex(&index, false);
  if (rv != CKR_OK) return rv;
  CTokenRTK* token = new (std::nothrow) CTokenRTK();
  CSlot* slot = new (std::nothrow) CSlot();
  if (!token || !slot) {
    delete token;
    delete slot;
    return CKR_HOST_MEMORY;
  }
  rv = token->Load(config, slotId, record);
  CK_SLOT_INFO info;
  if (rv == CKR_OK) {
    SlotBuildInfo(&info, token->GetName(), CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE, info_);
    rv = slot->Assign(slotId, token, info);
  }
  if (rv != CKR_OK) {
    TraceMessage("CryptoKi - Failed to initialize loaded token %u", slotId);
    delete token;
    delete slot;
    return rv;
  }
  slotTable_[index] = slot;
  TraceMessage("CryptoKi - Added slot %u", slotId);
  return CKR_OK;
}

bool CCryptoKi::RemoteTokenEvents() {
  Guard guard(lock_);
  if (!remoteLoaded_) return false;
  // Reading into a copy keeps remoteStamp_ unchanged when the read fails, so a later poll can
  // still notice the new list. An equal counter is taken to mean the same list, and no slot is
  // touched.
  u32 counter = remoteStamp_;
  RtkTokenList list;
  if (!ReadRemoteList(&counter, &list) || counter == remoteStamp_) return false;
  remoteStamp_ = counter;
  TraceMessage("CryptoKi - Remote token updated (%u)", counter);
  bool changed = false;
  // The ids are collected first because RemoveSlot closes the gap in the table: removing index 3
  // moves index 4 to 3, and a loop still running over the table would step past it.
  std::vector<u32> gone;
  for (CSlot* slot : slotTable_) {
    CTokenRTK* token = RemoteTokenOf(slot);
    if (!token) continue;
    bool listed = false;
    for (const RtkToken& record : list) listed = listed || token->MatchesRemoteId(record.key);
    if (!listed) gone.push_back(slot->GetSlotId());
  }
  for (u32 slotId : gone) {
    RemoveSlot(slotId);
    TraceMessage("CryptoKi - Removed remote token slot %u", slotId);
    changed = true;
  }
  // Removals come before additions, so a new token can take the id and table place that a gone one
  // left.
  for (const RtkToken& record : list) {
    if (HasRemoteSlot(record.key)) continue;
    u32 slotId = kRemoteSlotFirstId;
    if (!AllocateSlotIds(&slotId, kRemoteSlotCount)) break;
    if (AddRemoteSlot(nullptr, record, slotId) == CKR_OK)
      TraceMessage("CryptoKi - Added remote token slot %u", slotId);
  }
  return changed;
}
