// Slot events, token polling and reinitialisation of the core.
#include <mutex>

#include "core/Context.h"
#include "core/Trace.h"
#include "pkcs11/CryptoKi.h"

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;
}  // namespace

CK_RV CCryptoKi::RaiseSlotEvent(u32 slotId, bool keepSessions) {
  Guard guard(lock_);
  if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!FindTableSlot(slotId, nullptr)) return CKR_FUNCTION_FAILED;
  if (!keepSessions) CloseAllSessions(slotId);
  pendingEvents_.insert(slotId);
  return CKR_OK;
}

void CCryptoKi::SignalSlotEvent(u32 slotId, bool keepSessions) {
  if (ContextGet()) RaiseSlotEvent(slotId, keepSessions);
}

void CCryptoKi::SignalTokenChanged(CK_RV result, u32 slotId) {
  if (result == CKR_OK && slotId != kSessionTokenSlotId && ContextGet()) RaiseSlotEvent(slotId, true);
}

bool CCryptoKi::TakePendingEvent(u32* slotId) {
  Guard guard(lock_);
  if (pendingEvents_.empty()) return false;
  *slotId = *pendingEvents_.begin();
  pendingEvents_.erase(pendingEvents_.begin());
  return true;
}

CK_RV CCryptoKi::WaitForSlotEvent(CK_FLAGS flags, u32* slotId, bool) {
  u32 id = 0;
  if (TakePendingEvent(&id)) {
    if (slotId) *slotId = id;
    return CKR_OK;
  }
  return (flags & 1) != 0 ? CKR_NO_EVENT : CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCryptoKi::HasNewEvent(u32*) { return CKR_NO_EVENT; }
void CCryptoKi::DetectNow() {}
CK_RV CCryptoKi::PollTokenEvents(u32) { return CKR_OK; }
bool CCryptoKi::SoftTokenEvents() { return false; }
bool CCryptoKi::TpmTokenEvents() { return false; }
bool CCryptoKi::RemoteTokenEvents() { return false; }
bool CCryptoKi::HasTokenChanged(int) { return false; }
CK_RV CCryptoKi::Reinitialize(u32, bool) { return CKR_FUNCTION_NOT_SUPPORTED; }
