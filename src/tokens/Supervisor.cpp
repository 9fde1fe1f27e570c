// CSupervisor: life, settings, the polling thread, reader detection and the
// reader positions. Card detection, the event queue and the callers' reader
// and login operations are in SupervisorEvents.cpp.
#include "tokens/Supervisor.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cards/CardSettings.h"
#include "cards/Reader.h"
#include "cards/ReaderFactory.h"
#include "core/Config.h"
#include "core/Event.h"
#include "core/TextHelper.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "profiles/ProfileFactory.h"
#include "system/OsError.h"
#include "system/OsTime.h"
#include "tokens/HandlerSC.h"
#include "tokens/SupervisorOwner.h"

namespace {

constexpr const char* kReaderSection = "SmartCardReader";
constexpr const char* kCardSection = "SmartCard";
constexpr u32 kListBufferSize = 1951;
constexpr u32 kMaxNameList = 255;
constexpr u32 kPassesPerReaderDetect = 150;
constexpr u32 kPassesPerCardDetect = 5;
constexpr u32 kFinalizePasses = 30;
constexpr u32 kFinalizePauseMs = 99;
constexpr u32 kRemovalDelaySeconds = 60;

std::atomic<SupervisorHandlerFactory> gHandlerFactory{nullptr};
std::atomic<int> gPollingSupervisors{0};

const char* TrueFalse(bool value) { return value ? "TRUE" : "FALSE"; }

std::string TextSetting(CConfig* config, const char* section, const char* key, u32 limit) {
  char* text = config ? config->GetStringDup(section, key, nullptr, false) : nullptr;
  std::string value = text ? text : "";
  std::free(text);
  if (value.size() > limit) value.resize(limit);
  return value;
}

}  // namespace

void SupervisorSetHandlerFactory(SupervisorHandlerFactory factory) { gHandlerFactory.store(factory); }

bool SupervisorIsPollingActive() { return gPollingSupervisors.load() > 0; }

CSupervisor::CSupervisor(CSupervisorOwner* owner) : owner_(owner), wake_(new (std::nothrow) CEvent()) {}

CSupervisor::~CSupervisor() {
  Finalize();
  // Nobody holds a reference any more: what a polling thread left to finish
  // still used, or what a supervisor that never ran kept, goes now.
  for (Position& slot : positions_) {
    if (!slot.handler) continue;
    slot.handler->Shutdown();
    delete slot.handler;
    slot = Position{};
  }
  PurgeDeleteList(true);
  for (Removed& node : deleteList_) {
    if (!node.shutDown) node.handler->Shutdown();
    delete node.handler;
  }
  deleteList_.clear();
  delete wake_;
}

void CSupervisor::AddRef() { references_.fetch_add(1); }

void CSupervisor::Release() {
  if (references_.fetch_sub(1) == 1) delete this;
}

void CSupervisor::LoadSettings(CConfig* config) {
  ReaderLoadSettings(config);
  poll_ = config ? config->GetDwordDefault(kReaderSection, "Poll", 333) : 333;
  shutdownWait_ = config ? config->GetDwordDefault(kReaderSection, "ShutdownWait", 1500) : 1500;
  detect_ = config ? static_cast<u32>(config->GetNumber64Default(kReaderSection, "Detect", 60)) : 60;
  nameAllow_ = TextSetting(config, kReaderSection, "NameAllow", kMaxNameList);
  nameDeny_ = TextSetting(config, kReaderSection, "NameDeny", kMaxNameList);
  allowReaderRemoval_ = config && config->GetBoolDefault(kReaderSection, "AllowReaderRemoval", false);
  reuseSlotId_ = config && config->GetBoolDefault(kReaderSection, "ReuseSlotID", false);
  HandlerSettings& handler = HandlerGetSettings();
  handler = HandlerSettings{};
  if (config) {
    handler.keepLoggedInLocked = config->GetBoolDefault(kReaderSection, "KeepLoggedInLocked", false);
    handler.keepPinCache = config->GetDwordDefault(kReaderSection, "KeepPinCache", 0);
    handler.validateUpdateCounter = config->GetDwordDefault(kCardSection, "ValidateUpdateCounter", 0);
    handler.autoUpdateKeyId = config->GetBoolDefault(kCardSection, "AutoUpdateKeyId", true);
  }
  CardGetSettings() = CardSettings{};
}

u32 CSupervisor::InitialCountdown() const {
  if (poll_ != 0 && detect_ != 0 && detect_ != 1 && detect_ != kDetectUnlimited) {
    return detect_ * (1000 / poll_) + 1;
  }
  return detect_;
}

u32 CSupervisor::GetDetectCountdown() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return countdown_;
}

void CSupervisor::LogSettings() {
  CConfig* config = GetConfig();
  auto number = [&](const char* section, const char* key, u32 value) {
    return config ? config->GetDwordDefault(section, key, value) : value;
  };
  auto flag = [&](const char* section, const char* key, bool value) {
    return config ? config->GetBoolDefault(section, key, value) : value;
  };
  const ProfileSettings& profile = ProfileGetSettings();
  const HandlerSettings& handler = HandlerGetSettings();
  TraceMessage("Supervisor - CacheAcceptUnknown:    %u", number(kReaderSection, "CacheAcceptUnknown", 0));
  TraceMessage("Supervisor - CacheValidateCounter:  %s",
               TrueFalse(flag(kReaderSection, "CacheValidateCounter", true)));
  TraceMessage("Supervisor - CacheValidity:         %u", number(kReaderSection, "CacheValidity", 1440));
  TraceMessage("Supervisor - CacheReconnect:        %u", number(kReaderSection, "CacheReconnect", 10));
  TraceMessage("Supervisor - CachePersistent:       %s",
               TrueFalse(flag(kCardSection, "CachePersistent", true)));
  TraceMessage("Supervisor - PinType:               %u", profile.pinType);
  TraceMessage("Supervisor - ObjectSortMode:        %u", profile.objectSortMode);
  TraceMessage("Supervisor - UseInternalUpdate:     %s", TrueFalse(CardGetSettings().useInternalUpdate));
  TraceMessage("Supervisor - CreateUpdateCounter:   %s", TrueFalse(profile.createUpdateCounter));
  TraceMessage("Supervisor - ValidateUpdateCounter: 0x%.2X", handler.validateUpdateCounter);
  TraceMessage("Supervisor - DefaultProfile:        %s", profile.defaultProfile);
  TraceMessage("Supervisor - UseLastUpdate:         %s", TrueFalse(profile.useLastUpdate));
  TraceMessage("Supervisor - ExternCardCacheUpdate: %s", TrueFalse(handler.externCardCacheUpdate));
  if (detect_ != 0) {
    const ReaderSettings& reader = ReaderGetSettings();
    TraceMessage("Supervisor - Detect:                %d", static_cast<int>(countdown_));
    TraceMessage("Supervisor - Poll:                  %u", poll_);
    TraceMessage("Supervisor - NameAllow:             '%s'", nameAllow_.c_str());
    TraceMessage("Supervisor - NameDeny:              '%s'", nameDeny_.c_str());
    TraceMessage("Supervisor - LockTimeout:           %u", reader.lockTimeout);
    TraceMessage("Supervisor - LockDelay:             %u", reader.lockDelay);
    TraceMessage("Supervisor - MaxTransfer:           %u", reader.maxTransfer);
    TraceMessage("Supervisor - Protocol:              %d", reader.protocol);
    TraceMessage("Supervisor - KeepLoggedInLocked:    %s", TrueFalse(handler.keepLoggedInLocked));
    TraceMessage("Supervisor - ReloadOnError:         %u", reader.reloadOnError);
    TraceMessage("Supervisor - AllowReaderRemoval:    %s", TrueFalse(allowReaderRemoval_));
    TraceMessage("Supervisor - KeepPinCache:          %u", handler.keepPinCache);
    TraceMessage("Supervisor - ReuseSlotID:           %s", TrueFalse(reuseSlotId_));
  }
  if (config) ReleaseConfig(config);
}

bool CSupervisor::Initialize(CConfig* config, bool externalOnly, bool externCardCacheUpdate) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (running_) return true;
    TraceMessage("Supervisor - Initialize ...");
    running_ = true;
    stop_ = false;
    pause_ = false;
    if (wake_) wake_->Reset();
    LoadSettings(config);
    CardReadSettings(config);
    if (externalOnly) {
      TraceMessage("Supervisor - Running external only mode");
      externalOnly_ = true;
      poll_ = 0;
      detect_ = 0;
    }
    HandlerGetSettings().externCardCacheUpdate = externCardCacheUpdate;
    countdown_ = InitialCountdown();
    LoadReaderTypes(config);
    ProfileLoadSettings(config);
    LogSettings();
  }
  if (detect_ != 0) {
    const bool changed = DetectReaders(kDetectPeriodic);
    if (changed) DetectCards();
    if (poll_ != 0 && (changed || CanWatchReaders())) running_ = StartPollingThread();
  }
  TraceMessage("Supervisor - Initialize ... DONE");
  return running_;
}

void CSupervisor::Reinitialize(CConfig* config) {
  if (!running_) return;
  TraceMessage("Supervisor - Reinitialize ...");
  ReloadReaderTypes(config);
  if (DetectReaders(kDetectForced)) DetectCards();
  TraceMessage("Supervisor - Reinitialize ... DONE");
}

bool CSupervisor::StartPollingThread() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (threadRunning_) return true;
  if (thread_) {
    ThreadClose(thread_);
    thread_ = nullptr;
  }
  // The thread's own reference keeps everything it touches alive.
  AddRef();
  threadRunning_ = true;
  gPollingSupervisors.fetch_add(1);
  thread_ = StartThread(PollingThread, this);
  if (!thread_) {
    threadRunning_ = false;
    gPollingSupervisors.fetch_sub(1);
    references_.fetch_sub(1);
    return false;
  }
  return true;
}

u32 CSupervisor::PollingThread(void* parameter) {
  auto* self = static_cast<CSupervisor*>(parameter);
  self->PollLoop();
  TraceMessage("Supervisor - Polling done");
  gPollingSupervisors.fetch_sub(1);
  // The thread's own reference keeps the supervisor alive until here.
  self->pollingEnded_.Apply([self] { self->threadRunning_ = false; });
  self->Release();
  return 0;
}

void CSupervisor::PollLoop() {
  TraceMessage("Supervisor - Polling  started");
  const u32 period = poll_ / 5 ? poll_ / 5 : 1;
  u32 passes = 0;
  for (;;) {
    // The sleep ends early when the supervisor stops.
    if (wake_) {
      wake_->Wait(period, false);
    } else {
      OsSleep(period);
    }
    if (stop_) break;
    if (pause_) continue;
    ++passes;
    if (passes >= kPassesPerReaderDetect || detectRequest_) {
      DetectReaders(kDetectPeriodic);
      passes = 0;
    }
    if (stop_) break;
    if (passes % kPassesPerCardDetect == 0) DetectCards();
    if (stop_) break;
  }
}

void CSupervisor::StopPollingThread(u32 waited) {
  OsThread* thread = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    thread = thread_;
    thread_ = nullptr;
  }
  if (!thread) return;
  const u32 step = poll_ / 10 ? poll_ / 10 : 10;
  while (threadRunning_ && waited < shutdownWait_) {
    pollingEnded_.WaitFor(step, [this] { return !threadRunning_; });
    waited += step;
  }
  if (threadRunning_) {
    // Ending it from outside could leave a lock held; it keeps its
    // reference and finishes on its own once its card call returns.
    TraceMessage("Supervisor - Polling thread left to finish after %u ms", waited);
  } else {
    ThreadJoin(thread, 1000);
  }
  ThreadClose(thread);
}

void CSupervisor::Finalize() {
  if (!running_) return;
  TraceMessage("Supervisor - Finalize ...");
  running_ = false;
  stop_ = true;
  if (wake_) wake_->Set();
  ReaderGetSettings().lockTimeout = 0;
  // The waits for callers and for the polling thread share one budget, so
  // a reader that blocks holds the finalisation no longer than that.
  u32 waited = 0;
  for (u32 pass = 0; pass < kFinalizePasses; ++pass) {
    std::vector<CHandlerSC*> cancel;
    bool inUse = false;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      for (u32 p = 0; p < kSupervisorPositions; ++p) {
        CHandlerSC* handler = positions_[p].handler;
        if (!handler) continue;
        if (pass == 0) cancel.push_back(handler);
        if (handler->Users() > 0) {
          TraceMessage("Supervisor - Reader '%s' in use (%u)", positions_[p].name.c_str(), p);
          inUse = true;
        }
      }
      // Marked so that none goes while it is told.
      for (CHandlerSC* handler : cancel) handler->AddUser();
    }
    for (CHandlerSC* handler : cancel) {
      handler->NotifyReader(handler->Users() > 1);
      handler->RemoveUser();
    }
    if (!inUse || waited >= shutdownWait_) break;
    OsSleep(kFinalizePauseMs);
    waited += kFinalizePauseMs;
  }
  StopPollingThread(waited);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (u32 p = 0; p < kSupervisorPositions; ++p) RemoveReaderLocked(p, kRemovalDelaySeconds, false, false);
  }
  FinishRemovals();
  PurgeDeleteList(true);
  ReleaseReaderTypes();
  TraceMessage("Supervisor - Finalize ... DONE");
}

bool CSupervisor::IsReaderAllowed(const char* name) const {
  return IsNameInList(name, nameAllow_.c_str(), true) && !IsNameInList(name, nameDeny_.c_str(), false);
}

int CSupervisor::NextPosition() {
  for (u32 k = 0; k < kSupervisorPositions; ++k) {
    const u32 p = (positionCounter_ + k) % kSupervisorPositions;
    if (!positions_[p].name.empty()) continue;
    if (!reuseSlotId_) positionCounter_ = p + 1;
    return static_cast<int>(p);
  }
  TraceMessage("Supervisor - Too many readers (%u)", kSupervisorPositions);
  return -1;
}

bool CSupervisor::AddHandler(const char* name, CReader* reader, u32 position) {
  std::string shown;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!running_ || position >= kSupervisorPositions) return false;
    Position& slot = positions_[position];
    if (!slot.name.empty()) {
      TraceMessage("Supervisor - Position %u already used", position);
      return false;
    }
    if (name && name[0]) {
      shown = name;
    } else if (reader) {
      shown = reader->Name();
    }
    if (shown.empty()) shown = "External " + std::to_string(position);
    // The name reserves the position while the reader opens without the lock.
    slot.name = shown;
  }
  SupervisorHandlerFactory factory = gHandlerFactory.load();
  CHandlerSC* handler = factory ? factory() : new (std::nothrow) CHandlerSC();
  CK_RV rv = CKR_HOST_MEMORY;
  if (handler) {
    handler->AddUser();
    rv = reader ? handler->OpenReader(reader, &lock_) : handler->OpenReaderByName(shown.c_str(), &lock_);
    reader = nullptr;  // the handler owns it now
  }
  delete reader;
  const bool external = handler && rv == CKR_OK && handler->IsExternal();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Position& slot = positions_[position];
  if (rv != CKR_OK || !running_) {
    slot.name.clear();
    if (handler) {
      handler->RemoveUser();
      if (rv == CKR_OK) handler->Shutdown();
      delete handler;
    }
    return false;
  }
  slot.handler = handler;
  slot.external = external;
  for (u32 i = 0; i < 3; ++i) {
    const u32 slotId = 3 * position + 1 + i;
    QueueEvent(slotId, 4, external);
    cardPresent_[slotId - 1] = 0;
  }
  TraceMessage("Supervisor - Added handler %u: '%s'", position, shown.c_str());
  handler->RemoveUser();
  return true;
}

void CSupervisor::RemoveReaderLocked(u32 position, u32 delaySeconds, bool keepEvents, bool logout) {
  if (position >= kSupervisorPositions) return;
  Position& slot = positions_[position];
  if (!slot.handler) return;
  const u32 first = 3 * position + 1;
  if (!keepEvents) {
    for (u32 slotId = first; slotId < first + 3; ++slotId) {
      if (cardPresent_[slotId - 1]) {
        QueueEvent(slotId, 1, slot.external);
        cardPresent_[slotId - 1] = 0;
      }
      QueueEvent(slotId, 3, slot.external);
    }
  }
  TraceMessage("Supervisor - Append '%s' to delete list (%u: %u-%u)", slot.name.c_str(), position, first,
               first + 2);
  i64 now = 0;
  OsGetTime(&now);
  // Told after the lock; marked so that no purge takes it meanwhile.
  slot.handler->AddUser();
  shutdowns_.push_back({slot.handler, position, logout});
  deleteList_.push_back({now + delaySeconds, position, slot.handler, slot.name, false});
  slot = Position{};
}

void CSupervisor::FinishRemovals() {
  for (;;) {
    PendingShutdown next{};
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      if (shutdowns_.empty()) break;
      next = shutdowns_.back();
      shutdowns_.pop_back();
    }
    // A handler another caller is still inside (a card call that blocks)
    // is not told now: letting go of the reader would wait for that call.
    // It is told when it is destroyed, once nobody uses it.
    const bool busy = next.handler->Users() > 1;
    if (!busy) {
      if (next.logout) {
        for (u32 i = 0; i < 3; ++i) next.handler->Logout(3 * next.position + 1 + i, true);
      }
      next.handler->Shutdown();
    }
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (Removed& node : deleteList_) {
      if (node.handler == next.handler) node.shutDown = !busy;
    }
    next.handler->RemoveUser();
  }
  PurgeDeleteList(false);
}

void CSupervisor::PurgeDeleteList(bool all) {
  std::vector<Removed> doomed;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    i64 now = 0;
    OsGetTime(&now);
    for (auto it = deleteList_.begin(); it != deleteList_.end();) {
      // Handlers in use stay, however long the call takes.
      if ((all || it->deadline <= now) && it->handler->Users() == 0) {
        doomed.push_back(*it);
        it = deleteList_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Removed& node : doomed) {
    TraceMessage("Supervisor - Delete '%s' (%u: %u-%u)", node.name.c_str(), node.position,
                 3 * node.position + 1, 3 * node.position + 3);
    // One that was busy when it was removed lets go of its reader now.
    if (!node.shutDown) node.handler->Shutdown();
    delete node.handler;
  }
}

bool CSupervisor::DetectReaders(u32 mode) {
  if (!running_) return false;
  bool changed = false;
  bool removed = false;
  const bool skip =
      externalOnly_ || detect_ == 0 || (mode == kDetectAfterRemoval && !CanWatchReaders()) || stop_;
  bool detect = !skip;
  if (detect && mode == kDetectPeriodic) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!detectRequest_ && countdown_ == 0) {
      detect = false;
    } else if (countdown_ != kDetectUnlimited && countdown_ > 0) {
      --countdown_;
    }
  }
  if (detect) {
    TraceMessage("Supervisor - DetectReaders ...");
    detectRequest_ = false;
    std::vector<char> buffer(kListBufferSize, 0);
    u32 size = kListBufferSize;
    if (ListAllReaders(buffer.data(), &size) != CKR_OK) size = 0;
    std::vector<std::string> names;
    for (u32 at = 0; size > 0 && at < kListBufferSize && buffer[at];) {
      names.emplace_back(&buffer[at]);
      at += static_cast<u32>(names.back().size()) + 1;
    }
    // Which readers are still open is asked outside the lock.
    std::vector<CHandlerSC*> held(kSupervisorPositions, nullptr);
    std::vector<bool> busy(kSupervisorPositions, false);
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      for (u32 p = 0; p < kSupervisorPositions; ++p) {
        held[p] = positions_[p].handler;
        if (held[p]) busy[p] = held[p]->AddUser() > 1;
      }
    }
    // A reader someone works with is there: asking it would wait.
    std::vector<bool> open(kSupervisorPositions, false);
    for (u32 p = 0; p < kSupervisorPositions; ++p) {
      if (held[p]) open[p] = busy[p] || held[p]->IsReaderOpen();
    }
    std::vector<bool> present(kSupervisorPositions, false);
    for (const std::string& name : names) {
      if (!IsReaderAllowed(name.c_str())) {
        if (mode == kDetectForced) TraceMessage("Supervisor - Reader not allowed '%s'", name.c_str());
        continue;
      }
      int position = -1;
      bool known = false;
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        for (u32 p = 0; p < kSupervisorPositions && !known; ++p) {
          if (positions_[p].name != name) continue;
          // A position being added carries its name before its handler.
          known = !positions_[p].handler || (positions_[p].handler == held[p] && open[p]);
          if (known) present[p] = true;
        }
        if (!known) position = NextPosition();
      }
      if (position >= 0 && AddHandler(name.c_str(), nullptr, static_cast<u32>(position))) {
        present[static_cast<u32>(position)] = true;
        changed = true;
      }
    }
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      for (u32 p = 0; p < kSupervisorPositions; ++p) {
        if (held[p]) held[p]->RemoveUser();
      }
      if (allowReaderRemoval_) {
        for (u32 p = 0; p < kSupervisorPositions; ++p) {
          const Position& slot = positions_[p];
          if (slot.name.empty() || !slot.handler || slot.external || present[p]) continue;
          RemoveReaderLocked(p, kRemovalDelaySeconds, false, true);
          removed = true;
          changed = true;
        }
      }
    }
    FinishRemovals();
    TraceMessage("Supervisor - DetectReaders ... DONE");
    if (removed && mode == kDetectPeriodic) DetectReaders(kDetectAfterRemoval);
  }
  SendEvents();
  if (mode == kDetectPeriodic) {
    PurgeDeleteList(false);
    if (!externalOnly_ && owner_ && !stop_) owner_->PollTokenEvents(4);
  }
  return changed;
}
