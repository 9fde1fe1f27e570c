// CSupervisor: watches the card readers and the cards in them for the
// PKCS#11 core. It keeps 30 reader positions, each with one smart-card
// handler that owns the reader; position p serves the slot ids 3p+1..3p+3.
// A polling thread detects readers and cards; what changed becomes events,
// one record per slot id, delivered to the owner outside the lock.
//
// The lock guards the tables only and is never held across card work: a
// caller marks the handler in use, leaves the lock, works with the handler
// and takes the lock again for the results. So a reader that blocks (a
// pin-pad entry, a host callback that waits) stalls neither the other
// readers nor the polling thread, which passes a handler in use by.
//
// The object is reference-counted: its creator and a running polling
// thread each hold a reference, and the last Release destroys it. A polling
// thread that does not end within "ShutdownWait" is left to finish: it is
// never killed, as it may hold a lock, and what it touches stays alive
// until it returns.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/ThreadSignal.h"
#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

class CConfig;
class CEvent;
class CHandlerSC;
class CReader;
class CSupervisorOwner;
struct ExternalSlotRecord;
struct OsThread;

constexpr u32 kSupervisorPositions = 30;
constexpr u32 kSupervisorSlots = 3 * kSupervisorPositions;
constexpr u32 kDetectUnlimited = 0xFFFFFFFF;

// DetectReaders modes.
constexpr u32 kDetectPeriodic = 0;
constexpr u32 kDetectForced = 1;
constexpr u32 kDetectAfterRemoval = 2;

// The handlers the supervisor creates; tests stand in scripted ones. Null
// restores plain handlers.
using SupervisorHandlerFactory = CHandlerSC* (*)();
void SupervisorSetHandlerFactory(SupervisorHandlerFactory factory);

// True while some supervisor of the process polls (its "Poll" is not 0).
bool SupervisorIsPollingActive();

class CSupervisor {
 public:
  explicit CSupervisor(CSupervisorOwner* owner);
  CSupervisor(const CSupervisor&) = delete;
  CSupervisor& operator=(const CSupervisor&) = delete;

  void AddRef();
  // The last reference destroys the supervisor (finalised first).
  void Release();

  // True when running.
  bool Initialize(CConfig* config, bool externalOnly, bool externCardCacheUpdate);
  void Finalize();
  void Reinitialize(CConfig* config);

  u32 GetPoll() const { return poll_; }
  // A polling thread runs ("Poll" is not 0 and the thread started).
  bool IsPolling() const { return poll_ != 0 && threadRunning_; }
  bool IsRunning() const { return running_; }
  bool IsThreadRunning() const { return threadRunning_; }
  u32 GetDetectCountdown();

  // The slot's handler marked in use, or null (busy set when another caller
  // holds it); give it back with ReleaseHandler.
  CHandlerSC* AcquireHandler(u32 slotId, std::string* name, bool* busy);
  void ReleaseHandler(CHandlerSC* handler);
  // Aborts the slot's pending reader wait (pin pad, card status).
  void CancelSlot(u32 slotId);
  void RequestDetect() { detectRequest_ = true; }
  void SmartCardReset(const char* readerName);
  // After a login or logout: the same card in other readers follows.
  void UpdateLoginStatus(u32 slotId);
  bool AddExternalReader(const ExternalSlotRecord* record, u32* slotId, u32* slotCount);
  bool RemoveExternalReader(u32 slotId);

  // True when a reader was added or removed.
  bool DetectReaders(u32 mode);
  void DetectCards();
  void SendEvents();

 private:
  struct Position {
    CHandlerSC* handler = nullptr;
    std::string name;  // empty: free
    bool external = false;
  };
  struct Removed {
    i64 deadline;
    u32 position;
    CHandlerSC* handler;
    std::string name;
    bool shutDown;  // the handler let go of its reader
  };
  struct EventRecord {
    u8 cardInserted;
    u8 cardRemoved;
    u8 readerInserted;
    u8 readerRemoved;
    u8 external;
  };
  // A removed handler still to be told, outside the lock.
  struct PendingShutdown {
    CHandlerSC* handler;
    u32 position;
    bool logout;
  };

  ~CSupervisor();

  void LoadSettings(CConfig* config);
  void LogSettings();
  u32 InitialCountdown() const;
  bool IsReaderAllowed(const char* name) const;
  // The caller holds the lock; -1 when all are taken.
  int NextPosition();
  bool AddHandler(const char* name, CReader* reader, u32 position);
  // The caller holds the lock; the handler's shutdown is queued for
  // FinishRemovals.
  void RemoveReaderLocked(u32 position, u32 delaySeconds, bool keepEvents, bool logout);
  void FinishRemovals();
  void PurgeDeleteList(bool all);
  void QueueEvent(u32 slotId, u32 kind, bool external);
  void DetectCard(u32 position, bool force);
  bool StartPollingThread();
  // Waits for the thread what is left of "ShutdownWait".
  void StopPollingThread(u32 waited);
  static u32 PollingThread(void* parameter);
  void PollLoop();
  bool Stopping() const { return stop_ || !running_; }

  std::atomic<int> references_{1};
  std::atomic<bool> running_{false};
  std::recursive_mutex lock_;
  CSupervisorOwner* owner_;
  u8 cardPresent_[kSupervisorSlots] = {};
  bool reuseSlotId_ = false;
  u32 positionCounter_ = 0;
  Position positions_[kSupervisorPositions];
  u32 countdown_ = 60;
  u32 poll_ = 333;
  u32 shutdownWait_ = 1500;
  u32 detect_ = 60;
  std::string nameAllow_;
  std::string nameDeny_;
  bool allowReaderRemoval_ = false;
  OsThread* thread_ = nullptr;
  std::atomic<bool> threadRunning_{false};
  // Told when the polling thread ends, so that stopping it takes no longer.
  CThreadSignal pollingEnded_;
  CEvent* wake_ = nullptr;  // owned; set to end the polling thread's sleep
  std::atomic<bool> pause_{false};
  std::atomic<bool> stop_{false};
  std::vector<Removed> deleteList_;
  std::vector<PendingShutdown> shutdowns_;
  std::atomic<bool> detectRequest_{false};
  bool externalOnly_ = false;
  EventRecord queue_[kSupervisorSlots] = {};
};
