// Slot events, token polling and reinitialisation of the core.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Event.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "pkcs11/CryptoKi.h"
#include "pkcs11/Slot.h"
#include "pki/Certificate.h"
#include "system/OsTime.h"
#include "tokens/Supervisor.h"
#include "tokens/SupervisorOwner.h"
#include "tokens/Token.h"
#include "tokens/TpmAdmin.h"
#include "tokens/VscAdmin.h"

namespace {

using Guard = std::lock_guard<CRecursiveSpinMutex>;

// The storage stamp has whole seconds: a stamp of the running second may
// still change without its value changing, so it is not taken as seen.
constexpr i64 kFreshStampSeconds = 1;

struct Notification {
  CK_SESSION_HANDLE session;
  CK_NOTIFY notify;
  void* application;
};

// The soft tokens of the storage database as a ';' list (null when none).
struct StoredSoftTokens {
  StoredSoftTokens() : text(VscListTokens()) {}
  ~StoredSoftTokens() { std::free(text); }
  StoredSoftTokens(const StoredSoftTokens&) = delete;
  StoredSoftTokens& operator=(const StoredSoftTokens&) = delete;
  char* text;
};

void CountEvent() { TokenCountChange(); }

bool FastEvent() {
  ProcessContext* ctx = ContextGet();
  return ctx && ctx->settings.pkcs11FastEvent;
}

}  // namespace

CK_RV CCryptoKi::RaiseSlotEvent(u32 slotId, bool keepSessions) {
  Guard guard(lock_);
  if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!keepSessions) {
    // Closing the sessions forgets their registrations, so the callbacks are
    // noted first and called once the sessions are gone.
    std::vector<Notification> callbacks;
    for (u32 i = 0; notifyTable_ && i < notifyCount_; ++i) {
      NotifyRecord& record = notifyTable_[i];
      if (record.slotId != slotId || record.slotId == 0) continue;
      if (record.notify) callbacks.push_back({record.session, record.notify, record.application});
      record = {};
    }
    CloseAllSessions(slotId);
    for (const Notification& each : callbacks) each.notify(each.session, CKN_SURRENDER, each.application);
  }
  if (!FindTableSlot(slotId, nullptr)) {
    if (singlePin_ && CryptoKiIsSlotOfKind(slotId, kTokenKindSmartCard) && GetMainSlotId(slotId) != slotId)
      return CKR_FUNCTION_FAILED;
    return CKR_OK;
  }
  if (pendingEvents_.insert(slotId).second && slotEvent_) slotEvent_->Set();
  return CKR_OK;
}

void CCryptoKi::SignalSlotEvent(u32 slotId, bool keepSessions) {
  if (!ContextGet()) return;
  Guard guard(lock_);
  RaiseSlotEvent(slotId, keepSessions);
  CountEvent();
}

void CCryptoKi::SignalTokenChanged(CK_RV result, u32 slotId) {
  if (result != CKR_OK || slotId == kSessionTokenSlotId || !ContextGet()) return;
  Guard guard(lock_);
  RaiseSlotEvent(slotId, true);
  if (FastEvent()) CountEvent();
}

bool CCryptoKi::TakePendingEvent(u32* slotId) {
  Guard guard(lock_);
  if (pendingEvents_.empty()) return false;
  *slotId = *pendingEvents_.begin();
  pendingEvents_.erase(pendingEvents_.begin());
  // The event stays set while anything is pending: resetting it under a
  // waiter that has not yet seen it would leave that waiter asleep.
  if (pendingEvents_.empty() && slotEvent_) slotEvent_->Reset();
  return true;
}

CK_RV CCryptoKi::WaitForSlotEvent(CK_FLAGS flags, u32* slotId, bool skipDetection) {
  if (slotId) *slotId = 0;
  if (!skipDetection) DetectNow();
  CEvent* event = nullptr;
  {
    Guard guard(lock_);
    if (!initialised_ || !slotEvent_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    u32 id = 0;
    if (TakePendingEvent(&id)) {
      TraceMessage("CryptoKi - An event on slot %u", id);
      if (slotId) *slotId = id;
      return CKR_OK;
    }
    if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
    ++waiters_;
    event = slotEvent_;
  }
  // No lock while blocked. The event outlives every counted waiter: the
  // finalisation keeps it while one is still inside.
  event->Wait(0, false);
  Guard guard(lock_);
  bool found = false;
  u32 id = 0;
  if (initialised_ && !pendingEvents_.empty()) {
    id = *pendingEvents_.begin();
    found = true;
  }
  --waiters_;
  if (waiters_ == 0) {
    // Every thread woken by one event reports the same slot; the last one
    // to leave takes the event.
    if (found) pendingEvents_.erase(id);
    if (slotEvent_ && (pendingEvents_.empty() || !initialised_)) slotEvent_->Reset();
    if (!initialised_ && slotEvent_) {
      // The finalisation left the event to the waiters that had not left.
      delete slotEvent_;
      slotEvent_ = nullptr;
    }
  }
  if (!found) {
    TraceMessage("CryptoKi - Wait for slot event cancelled");
    return initialised_ ? CKR_NO_EVENT : CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  TraceMessage("CryptoKi - An event on slot %u", id);
  if (slotId) *slotId = id;
  return CKR_OK;
}

CK_RV CCryptoKi::HasNewEvent(u32* counter) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !counter) return CKR_CRYPTOKI_NOT_INITIALIZED;
  DetectNow();
  Guard guard(lock_);
  if (!FastEvent()) {
    u32 id = 0;
    while (WaitForSlotEvent(CKF_DONT_BLOCK, &id, true) == CKR_OK) CountEvent();
  }
  const u32 now = std::atomic_ref<u32>(ctx->pkcs11EventCounter).load();
  if (now == *counter) return CKR_NO_EVENT;
  *counter = now;
  return CKR_OK;
}

void CCryptoKi::DetectNow() {
  CSupervisor* supervisor = nullptr;
  bool readers = false;
  {
    Guard guard(lock_);
    if (initialised_) supervisor = AcquireSupervisor();
    readers = supervisor && (detectRequested_ || (detectMask_ & 1) != 0);
    if (readers) detectRequested_ = false;
  }
  // The detection works with readers and cards: never under the core lock.
  if (supervisor) {
    const bool changed = readers && supervisor->DetectReaders(kDetectAfterRemoval);
    if (changed || !supervisor->IsPolling()) supervisor->DetectCards();
    supervisor->Release();
  }
  PollTokenEvents(1);
}

CK_RV CCryptoKi::PollTokenEvents(u32 bits) {
  // Without a supervisor no detection pass of its own ever runs; the
  // callers' polls stand in for it, so other processes' tokens are noticed.
  if (!IsSupervisorActive()) bits |= 4;
  bool changed = false;
  {
    Guard guard(lock_);
    if (!initialised_) return CKR_OK;
    changed = (bits & softEventMask_) != 0 && SoftTokenEvents();
    if ((bits & tpmEventMask_) != 0 && TpmTokenEvents()) changed = true;
    if ((bits & remoteEventMask_) != 0 && RemoteTokenEvents()) changed = true;
  }
  return changed ? Reinitialize(0, true) : CKR_OK;
}

bool CCryptoKi::SoftTokenEvents() {
  Guard guard(lock_);
  const i64 stamp = VscStorageChangeTime();
  if (stamp != 0 && stamp == softStamp_) return false;
  if (stamp == 0 && softStamp_ == 0) return false;  // a storage without times is not polled
  softStamp_ = stamp >= OsGetTime(nullptr) - kFreshStampSeconds ? 0 : stamp;
  bool changed = false;
  u32 count = 0;
  StoredSoftTokens names;
  char** list = TextListSplit(names.text, ';');
  for (char** name = list; name && *name; ++name) {
    if (FindSlotByLabel(*name, kTokenKindVsc) != CKR_OK) {
      ++count;  // a slot carries it
    } else {
      TraceMessage("CryptoKi - Soft token '%s' not loaded", *name);
      changed = true;
    }
  }
  TextListFree(&list);
  if (count != CountSlots(kTokenKindVsc)) {
    TraceMessage("CryptoKi - Soft token removed");
    RemoveUnlistedSlots(names.text, kTokenKindVsc);
    changed = true;
  }
  if (!changed && HasTokenChanged(kTokenKindVsc)) {
    TraceMessage("CryptoKi - Soft token event");
    changed = true;
  }
  return changed;
}

bool CCryptoKi::TpmTokenEvents() {
  Guard guard(lock_);
  CConfig* config = GetConfig();
  char* names = TpmListReaderLabels(config);
  if (config) ReleaseConfig(config);
  bool changed = false;
  u32 count = 0;
  char** list = TextListSplit(names, ';');
  for (char** name = list; name && *name; ++name) {
    if (FindSlotByLabel(*name, kTokenKindTpm) != CKR_OK) {
      ++count;
    } else {
      TraceMessage("CryptoKi - TPM token '%s' not loaded", *name);
      changed = true;
    }
  }
  TextListFree(&list);
  if (count != CountSlots(kTokenKindTpm)) {
    TraceMessage("CryptoKi - TPM token removed");
    RemoveUnlistedSlots(names ? names : "", kTokenKindTpm);
    changed = true;
  }
  std::free(names);
  if (!changed && HasTokenChanged(kTokenKindTpm)) {
    TraceMessage("CryptoKi - TPM token event");
    changed = true;
  }
  return changed;
}

bool CCryptoKi::HasTokenChanged(int kind) {
  Guard guard(lock_);
  bool changed = false;
  for (CSlot* slot : slotTable_) {
    CToken* token = slot ? slot->GetToken(false, true) : nullptr;
    // Every token of the kind is asked: each one reloads what changed.
    if (token && CryptoKiIsSlotOfKind(token->GetNumber(), kind) && token->PollChange()) changed = true;
  }
  return changed;
}

CK_RV CCryptoKi::Reinitialize(u32 slotId, bool keepSupervisor) {
  TraceMessage("CryptoKi - Reinitialize ...");
  CSupervisor* supervisor = nullptr;
  {
    Guard guard(lock_);
    if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!keepSupervisor) supervisor = AcquireSupervisor();
  }
  // The supervisor re-reads its settings and detects readers and cards, so
  // it runs before the core lock is taken for the rest.
  if (supervisor) {
    if (CConfig* config = GetConfig()) {
      supervisor->Reinitialize(config);
      ReleaseConfig(config);
    }
    supervisor->Release();
  }
  Guard guard(lock_);
  if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CConfig* config = objectStore_ && sessionStore_ && slotEvent_ ? GetConfig() : nullptr;
  if (config) {
    if (DeleteTokenFromVariable()) {
      // A deleted token must not keep its slot: the next change through it
      // would store the token again.
      StoredSoftTokens names;
      RemoveUnlistedSlots(names.text, kTokenKindVsc);
    }
    bool flagged = false;
    if (slotId != 0 && (!keepSupervisor || !CryptoKiIsSlotOfKind(slotId, kTokenKindSmartCard))) {
      CSlot* slot = FindTableSlot(slotId, nullptr);
      if (slot && slot->ReinitializeToken(config) != CKR_OK) {
        RemoveSlot(slotId);
      } else if (slot) {
        pendingEvents_.insert(slotId);
        flagged = true;
      }
    }
    CreateTokenFromVariable();
    InsertSoftTokens(config, true);
    if (ConfigIsComponentEnabled(config, kTokenKindTpm)) InsertTpmTokens(config, true);
    InsertRemoteTokens(config, true);
    if (flagged) slotEvent_->Set();
    ReleaseConfig(config);
  }
  TraceMessage("CryptoKi - Reinitialize ... %s", "OK");
  return CKR_OK;
}
