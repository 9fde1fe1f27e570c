// CSupervisor: card detection, the event queue and its delivery, and the
// callers' operations on readers and logins. Every handler call here runs
// outside the supervisor lock with the handler marked in use.
#include <cstring>
#include <new>

#include "cards/Reader.h"
#include "cards/ReaderExtern.h"
#include "cards/ReaderFactory.h"
#include "core/Buffer.h"
#include "core/Trace.h"
#include "system/OsError.h"
#include "tokens/HandlerSC.h"
#include "tokens/Supervisor.h"
#include "tokens/SupervisorOwner.h"

namespace {

constexpr u32 kEventCardRemoved = 1;
constexpr u32 kEventCardInserted = 2;
constexpr u32 kEventReaderRemoved = 3;
constexpr u32 kEventReaderInserted = 4;
constexpr u32 kRemovalDelaySeconds = 60;
constexpr u32 kBusyTries = 3;
constexpr u32 kBusyPauseMs = 99;
constexpr u32 kForcedCheckTries = 30;

u32 PositionOf(u32 slotId) { return (slotId - 1) / 3; }

bool IsCardSlot(u32 slotId) { return slotId >= 1 && slotId <= kSupervisorSlots; }

}  // namespace

void CSupervisor::QueueEvent(u32 slotId, u32 kind, bool external) {
  if (!IsCardSlot(slotId)) return;
  EventRecord& record = queue_[slotId - 1];
  const char* reader = positions_[PositionOf(slotId)].name.c_str();
  const bool firstOfReader = (slotId - 1) % 3 == 0;
  switch (kind) {
    case kEventCardRemoved:
      record.cardRemoved = 1;
      TraceEvent("Card", reader, "REMOVE");
      break;
    case kEventCardInserted:
      record.cardInserted = 1;
      TraceEvent("Card", reader, "INSERT");
      break;
    case kEventReaderRemoved:
      record.readerRemoved = 1;
      record.external = external;
      if (firstOfReader) TraceEvent("Reader", reader, "REMOVE");
      break;
    case kEventReaderInserted:
      record.readerInserted = 1;
      record.external = external;
      if (firstOfReader) TraceEvent("Reader", reader, "INSERT");
      break;
    default:
      break;
  }
}

void CSupervisor::DetectCards() {
  for (u32 p = 0; p < kSupervisorPositions && running_ && !stop_; ++p) DetectCard(p, false);
}

void CSupervisor::DetectCard(u32 position, bool force) {
  if (position >= kSupervisorPositions) return;
  CHandlerSC* handler = nullptr;
  u8 stored[3] = {};
  for (u32 attempt = 0;; ++attempt) {
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      handler = positions_[position].handler;
      if (!handler) return;
      if (handler->AddUser() == 1) {
        std::memcpy(stored, &cardPresent_[3 * position], sizeof stored);
        break;
      }
      handler->RemoveUser();
    }
    // Someone works with the card: the periodic check passes it by, so it
    // never waits behind a pin-pad entry; a forced check waits a while.
    if (!force || attempt + 1 >= kForcedCheckTries || Stopping()) return;
    OsSleep(kBusyPauseMs);
  }
  bool now[3] = {};
  bool earlierChanged = false;
  for (u32 i = 0; i < 3; ++i) {
    const u32 slotId = 3 * position + 1 + i;
    now[i] = stored[i] != 0;
    if (i > 0 && !earlierChanged) continue;
    if (i > 0 && !now[i - 1]) {
      now[i] = false;
    } else if (force || handler->NeedsCardCheck(slotId, stored[i] != 0)) {
      if (i == 0) TraceMessage("Supervisor - DetectCard ...");
      now[i] = handler->CheckCard(slotId, true);
      if (i == 0) TraceMessage("Supervisor - DetectCard ... DONE");
    }
    if (now[i] != (stored[i] != 0)) earlierChanged = true;
  }
  CReader* reader = handler->GetReader();
  const bool staticReader = reader && reader->IsStaticPcsc();
  const bool open = handler->IsReaderOpen();
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (positions_[position].handler == handler) {
      const bool external = positions_[position].external;
      for (u32 i = 0; i < 3; ++i) {
        const u32 slotId = 3 * position + 1 + i;
        if (now[i] == (cardPresent_[slotId - 1] != 0)) continue;
        cardPresent_[slotId - 1] = now[i];
        if (!staticReader) QueueEvent(slotId, now[i] ? kEventCardInserted : kEventCardRemoved, external);
      }
      if (!open) {
        for (u32 i = 0; i < 3; ++i) {
          const u32 slotId = 3 * position + 1 + i;
          if (!cardPresent_[slotId - 1]) continue;
          QueueEvent(slotId, kEventCardRemoved, external);
          cardPresent_[slotId - 1] = 0;
        }
        countdown_ = InitialCountdown();
      }
    }
    handler->RemoveUser();
  }
  if (!open && !Stopping()) DetectReaders(kDetectPeriodic);
  SendEvents();
}

void CSupervisor::SendEvents() {
  EventRecord copy[kSupervisorSlots];
  bool any = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (const EventRecord& record : queue_) {
      if (record.cardInserted || record.cardRemoved || record.readerInserted || record.readerRemoved)
        any = true;
    }
    if (!any) return;
    std::memcpy(copy, queue_, sizeof copy);
    for (EventRecord& record : queue_) {
      record.cardInserted = record.cardRemoved = record.readerInserted = record.readerRemoved = 0;
    }
  }
  // A supervisor that is being finalised tells nobody: its owner took the
  // slots down already.
  if (!owner_ || Stopping()) return;
  TraceMessage("Supervisor - SendEvents ...");
  for (u32 slotId = 1; slotId <= kSupervisorSlots; ++slotId) {
    const EventRecord& record = copy[slotId - 1];
    if (record.readerInserted) {
      const u32 position = PositionOf(slotId);
      CHandlerSC* handler = nullptr;
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        handler = positions_[position].handler;
        if (handler) handler->AddUser();
      }
      if (handler) {
        if (owner_->InsertSmartCardSlot(slotId, handler) == CKR_OK) {
          TraceMessage("Supervisor - Reader INSERTED slot %u", slotId);
          owner_->LogoutSlotAndSignal(slotId, true);
        } else {
          TraceMessage("Supervisor - Reader NOT INSERTED slot %u", slotId);
          std::lock_guard<std::recursive_mutex> guard(lock_);
          if (positions_[position].handler == handler)
            RemoveReaderLocked(position, kRemovalDelaySeconds, false, false);
        }
        handler->RemoveUser();
        FinishRemovals();
      }
    }
    if (record.cardInserted) {
      TraceMessage("Supervisor - Card INSERTED slot %u", slotId);
      owner_->LogoutSlotAndSignal(slotId, true);
    }
  }
  for (u32 slotId = 1; slotId <= kSupervisorSlots; ++slotId) {
    const EventRecord& record = copy[slotId - 1];
    if (record.cardRemoved) {
      TraceMessage("Supervisor - Card REMOVED slot %u", slotId);
      owner_->LogoutSlotAndSignal(slotId, false);
    }
    if (record.readerRemoved && owner_->RemoveSmartCardSlot(slotId) == CKR_OK) {
      TraceMessage("Supervisor - Reader REMOVED slot %u", slotId);
    }
  }
  TraceMessage("Supervisor - SendEvents ... DONE");
}

CHandlerSC* CSupervisor::AcquireHandler(u32 slotId, std::string* name, bool* busy) {
  if (busy) *busy = false;
  if (!running_ || stop_ || !IsCardSlot(slotId)) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const Position& slot = positions_[PositionOf(slotId)];
  CHandlerSC* handler = slot.handler;
  if (!handler) return nullptr;
  if (handler->AddUser() != 1) {
    handler->RemoveUser();
    if (busy) *busy = true;
    return nullptr;
  }
  if (name) *name = slot.name;
  return handler;
}

void CSupervisor::ReleaseHandler(CHandlerSC* handler) {
  if (handler) handler->RemoveUser();
}

void CSupervisor::CancelSlot(u32 slotId) {
  if (!IsCardSlot(slotId)) return;
  CHandlerSC* handler = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    handler = positions_[PositionOf(slotId)].handler;
    if (!handler) return;
    handler->AddUser();
  }
  handler->NotifyReader(true);
  handler->RemoveUser();
}

void CSupervisor::SmartCardReset(const char* readerName) {
  if (!running_ || externalOnly_ || !readerName) return;
  TraceMessage("Supervisor - SmartCardReset ...");
  std::vector<std::pair<u32, CHandlerSC*>> matches;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (u32 p = 0; p < kSupervisorPositions; ++p) {
      if (!positions_[p].handler || positions_[p].name != readerName) continue;
      positions_[p].handler->AddUser();
      matches.emplace_back(p, positions_[p].handler);
    }
  }
  for (const auto& [position, handler] : matches) {
    TraceMessage("Supervisor - Automatic logoff for slot %u", 3 * position + 1);
    for (u32 i = 0; i < 3; ++i) handler->Logout(3 * position + 1 + i, true);
    handler->RemoveUser();
  }
  TraceMessage("Supervisor - SmartCardReset ... DONE");
}

void CSupervisor::UpdateLoginStatus(u32 slotId) {
  if (!running_ || externalOnly_ || !IsCardSlot(slotId)) return;
  TraceMessage("Supervisor - UpdateLoginStatus ...");
  CBuffer identity;
  CBuffer pin;
  bool so = false;
  bool busy = false;
  if (CHandlerSC* handler = AcquireHandler(slotId, nullptr, &busy)) {
    if (handler->GetTokenIdentity(slotId, identity) != CKR_OK) identity.Clear();
    if (handler->GetCachedPin(slotId, CKU_USER, pin) != CKR_OK || pin.GetLength() == 0) {
      pin.Erase();
      so = handler->GetCachedPin(slotId, CKU_SO, pin) == CKR_OK && pin.GetLength() > 0;
      if (!so) pin.Erase();
    }
    ReleaseHandler(handler);
  }
  if (identity.GetLength() > 0) {
    const char* action = pin.GetLength() > 0 ? "logon" : "logoff";
    const char* role = pin.GetLength() == 0 ? "" : so ? "so " : "user ";
    const u32 place = (slotId - 1) % 3;
    for (u32 p = 0; p < kSupervisorPositions && !Stopping(); ++p) {
      const u32 other = 3 * p + 1 + place;
      if (other == slotId) continue;
      std::string name;
      CHandlerSC* handler = nullptr;
      for (u32 attempt = 0; attempt < kBusyTries && !Stopping(); ++attempt) {
        handler = AcquireHandler(other, &name, &busy);
        if (handler || !busy) break;
        OsSleep(kBusyPauseMs);
      }
      if (!handler) {
        if (busy) TraceMessage("Supervisor - Automatic %s disabled for slot %u", action, other);
        continue;
      }
      CBuffer otherIdentity;
      if (handler->GetTokenIdentity(other, otherIdentity) == CKR_OK && otherIdentity.IsEqual(identity)) {
        TraceMessage("Supervisor - Automatic %s %sfor slot %u: '%s'", action, role, other, name.c_str());
        // Counted as a login there only once that card accepted the PIN.
        handler->ApplyForeignLogin(other, pin);
      }
      ReleaseHandler(handler);
    }
  }
  pin.Erase();
  TraceMessage("Supervisor - UpdateLoginStatus ... DONE");
}

bool CSupervisor::AddExternalReader(const ExternalSlotRecord* record, u32* slotId, u32* slotCount) {
  if (slotId) *slotId = 0;
  if (slotCount) *slotCount = 0;
  if (!running_ || !record) return false;
  TraceMessage("Supervisor - AddExternalReader ...");
  pause_ = true;
  u32 candidate = 0;
  int position = -1;
  // The host's callbacks run outside the lock.
  CReader* reader = CreateExternalReader(record);
  if (!reader) {
    TraceMessage("Supervisor - Failed to allocate reader");
  } else {
    bool duplicate = false;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      const std::string name = reader->Name();
      for (const Position& each : positions_) duplicate = duplicate || (!name.empty() && each.name == name);
      if (!duplicate) {
        position = NextPosition();
        if (position < 0) TraceMessage("Supervisor - Failed to get next position");
      }
    }
    if (duplicate) {
      TraceMessage("Supervisor - Reader already present");
      delete reader;
    } else if (position < 0) {
      delete reader;
    } else if (!AddHandler(nullptr, reader, static_cast<u32>(position))) {
      TraceMessage("Supervisor - Failed to get new handler");
      position = -1;
    } else {
      candidate = 3 * static_cast<u32>(position) + 1;
    }
  }
  if (candidate != 0) {
    // A host's reader callbacks name the reader by its slot from the
    // first card detection on.
    if (slotId) *slotId = candidate;
    DetectCard(static_cast<u32>(position), true);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const u32 p = static_cast<u32>(position);
    if (!positions_[p].handler) {
      TraceMessage("Supervisor - Slot %u missing after detect card status", candidate);
      candidate = 0;
    } else if (slotCount) {
      *slotCount = 1 + cardPresent_[3 * p + 1] + cardPresent_[3 * p + 2];
    }
  }
  SendEvents();
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    pause_ = false;
  }
  if (poll_ != 0 && !threadRunning_ && running_) StartPollingThread();
  if (slotId) *slotId = candidate;
  TraceMessage("Supervisor - AddExternalReader ... %s", candidate ? "OK" : "FAILED");
  return candidate != 0;
}

bool CSupervisor::RemoveExternalReader(u32 slotId) {
  if (!running_) return false;
  TraceMessage("Supervisor - RemoveExternalReader ...");
  bool removed = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const u32 position = slotId >= 1 ? PositionOf(slotId) : kSupervisorPositions;
    if (position < kSupervisorPositions && positions_[position].handler) {
      RemoveReaderLocked(position, kRemovalDelaySeconds, false, false);
      removed = true;
    }
  }
  FinishRemovals();
  TraceMessage("Supervisor - RemoveExternalReader ... %s", removed ? "OK" : "FAILED");
  SendEvents();
  return removed;
}
