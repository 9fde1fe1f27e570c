// CCryptoKi: the one PKCS#11 core of the process. It owns the library
// information, the slot table with its empty slots, the session and
// session-object handle stores, the mechanism policy and the memory of the
// last failed login. One recursive lock guards it.
#pragma once

#include <atomic>
#include <mutex>
#include <set>

#include "core/HelperProcess.h"
#include "core/RecursiveSpinMutex.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "tokens/SupervisorOwner.h"

class CBuffer;
class CConfig;
class CEvent;
class CSession;
class CSlot;
class CStoreObject;
class CStoreSession;
class CSupervisor;
class CToken;
class CTokenRTK;
struct RtkToken;

using CK_SESSION_HANDLE = u32;
using CK_NOTIFICATION = u32;
using CK_NOTIFY = CK_RV (*)(CK_SESSION_HANDLE session, CK_NOTIFICATION event, void* application);

// Token kinds are those of HelperTokenKind (core/HelperProcess.h); -1 means
// every kind.
constexpr int kTokenKindAll = -1;

constexpr u32 kSlotTableSize = 100;
constexpr u32 kSessionTokenSlotId = 1000;
constexpr u32 kEmptySlotFirstId = 2000;
constexpr u32 kTpmSlotFirstId = 91;
constexpr u32 kTpmSlotCount = 9;
constexpr u32 kSoftSlotFirstId = 100;
constexpr u32 kSoftSlotCount = 100;
constexpr u32 kCspSlotFirstId = 300;
constexpr u32 kCspSlotCount = 100;

// True when the id lies in the kind's range (every known range for -1).
bool CryptoKiIsSlotOfKind(u32 slotId, int kind);

class CCryptoKi : public CSupervisorOwner {
 public:
  CCryptoKi();
  ~CCryptoKi() override;
  CCryptoKi(const CCryptoKi&) = delete;
  CCryptoKi& operator=(const CCryptoKi&) = delete;

  // Initialisation and the library information.
  CK_RV Initialize(const CK_C_INITIALIZE_ARGS* args);
  CK_RV Finalize();
  CK_RV GetInfo(CK_INFO* info);
  bool IsInitialized();

  // Slots and tokens. GetSlot and GetToken answer raw pointers that stay
  // valid only under the core lock; code that uses a slot or its token
  // outside it takes a reference with AcquireSlot (or CSlotHold).
  CSlot* GetSlot(u32 slotId);
  CToken* GetToken(u32 slotId, bool force, bool any);
  // The slot with one reference more, or null; give it back with ReleaseSlot.
  CSlot* AcquireSlot(u32 slotId);
  void ReleaseSlot(CSlot* slot);
  CK_RV GetSlotInfo(u32 slotId, CK_SLOT_INFO* info);
  CK_RV GetTokenInfo(u32 slotId, CK_TOKEN_INFO* info, bool force, bool any);
  CK_RV GetSlotList(bool tokenPresent, CK_SLOT_ID* list, u32* count);
  u32 CountSlots(int kind);

  // Sessions.
  CK_RV OpenSession(u32 slotId, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                    CK_SESSION_HANDLE* handle);
  CK_RV CloseSession(CK_SESSION_HANDLE handle);
  CK_RV CloseAllSessions(u32 slotId);
  // Acquires an access reference; pair every non-null answer with
  // ReleaseSession.
  CSession* GetSession(CK_SESSION_HANDLE handle);
  void ReleaseSession(CK_SESSION_HANDLE handle);
  CStoreObject* GetObjectStore();
  CStoreSession* GetSessionStore();

  // Mechanism policy and failed-login memory.
  bool IsMechanismAllowed(CK_MECHANISM_TYPE mechanism);
  bool IsRememberedFailedLogin(u32 slotId, const CBuffer& pin, bool* userPinLocked);
  void RememberFailedLogin(u32 slotId, const CBuffer& pin, CK_RV result);

  // The smart-card supervisor. Its calls run outside the core lock: the
  // supervisor works with cards and calls back into the core.
  CK_RV AddExternalSlot(const void* descriptor, u32* firstSlotId, u32* slotCount);
  CK_RV RemoveExternalSlot(u32 slotId);
  void SmartCardReset(const char* readerName);
  void UpdateLoginStatus(u32 slotId);
  void RequestReaderDetect();
  bool IsSupervisorActive();
  // Aborts the pending card wait of a smart-card slot's reader.
  void CancelReader(u32 slotId);
  // The running supervisor with one reference more, or null; give it back
  // with its Release.
  CSupervisor* AcquireSupervisor();

  // What the supervisor asks of the core.
  CK_RV InsertSmartCardSlot(u32 slotId, CHandlerSC* handler) override;
  CK_RV RemoveSmartCardSlot(u32 slotId) override;
  void LogoutSlotAndSignal(u32 slotId, bool present) override;
  bool GetChallengeInfo(u32 slotId, u32* length, u32* second);

  // Slot creation and removal.
  CK_RV InsertSlots(const CK_C_INITIALIZE_ARGS* args, CConfig* config);
  CK_RV InsertSoftTokens(CConfig* config, bool signal);
  CK_RV AddSoftSlot(CConfig* config, const char* name, u32 slotId);
  // The TPM virtual smart cards of TpmListReaderLabels, slots 91..99.
  CK_RV InsertTpmTokens(CConfig* config, bool signal);
  CK_RV AddTpmSlot(CConfig* config, const char* name, u32 slotId);
  // The CryptoAPI-backed tokens of the numbered entries of "TokenCSP".
  CK_RV InsertCspTokens(CConfig* config);
  CK_RV AddCspSlot(CConfig* config, const char* label, const char* provider, const char* manufacturer, u32 flags,
                   u32 slotId);
  // The opening of a loaded token's slot: its label is free, a table index
  // and a slot are taken; on failure the token is deleted.
  CK_RV OpenLoadedSlot(const char* label, CToken* token, u32* index, CSlot** slot);
  // A slot whose token loaded (`loaded` 0) takes its place in the table;
  // otherwise, or when the slot refuses the token, both are deleted.
  CK_RV PlaceLoadedSlot(CK_RV loaded, u32 index, u32 slotId, CSlot* slot, CToken* token, const CK_SLOT_INFO& info);
  CK_RV InsertEmptySlots();
  // The remote tokens of the registered remote-token calls.
  void ConnectRemoteTokens();
  void DisconnectRemoteTokens();
  CK_RV InsertRemoteTokens(CConfig* config, bool signal);
  CK_RV AddRemoteSlot(CConfig* config, const RtkToken& record, u32 slotId);
  bool HasRemoteSlot(u32 remoteId);
  static CTokenRTK* RemoteTokenOf(CSlot* slot);
  u32 GetEventsSetting(CConfig* config, int kind, u32 defaultValue);
  CK_RV AllocateSlotIndex(u32* index, bool fromTop);
  bool AllocateSlotIds(u32* firstId, u32 count);
  CK_RV FindSlotByLabel(const char* label, int kind);
  CK_RV RemoveSlot(u32 slotId);
  void DeferSlotDelete(CSlot* slot);
  void PurgeRemovedSlots(bool force);
  void RemoveUnlistedSlots(const char* list, int kind);

  // Slot events, token polling and reinitialisation. Pending events are kept
  // by slot id, so they stay with their slot when the table shifts.
  CK_RV RaiseSlotEvent(u32 slotId, bool keepSessions);
  void SignalSlotEvent(u32 slotId, bool keepSessions);
  void SignalTokenChanged(CK_RV result, u32 slotId);
  bool TakePendingEvent(u32* slotId);
  CK_RV WaitForSlotEvent(CK_FLAGS flags, u32* slotId, bool skipDetection);
  CK_RV HasNewEvent(u32* counter);
  void DetectNow();
  CK_RV PollTokenEvents(u32 bits) override;
  bool SoftTokenEvents();
  bool TpmTokenEvents();
  bool RemoteTokenEvents();
  bool HasTokenChanged(int kind);
  CK_RV Reinitialize(u32 slotId, bool keepSupervisor);

  // Variables.
  CK_RV GetVariable(const char* name, char* buffer, u32 size);
  CK_RV SetVariable(const char* name, const char* value);
  CK_RV GetPrefixedVariable(const char* shortName, char* buffer, u32 size);
  CK_RV SetPrefixedVariable(const char* shortName, const char* value);
  CK_RV GetMifareVariable(const char* kind, const char* name, char* buffer, u32 size);
  CK_RV SetTokenVariable(const char* kind, const char* name, const char* value);
  CToken* FindTokenByText(const char* modelPrefix);
  CK_RV SelectSlotByText(const char* description);

  // Settings of the running core.
  bool IsSinglePin() const { return singlePin_; }
  bool IsDisableNonRep() const { return disableNonRep_; }
  bool IsDisableDuplicate() const { return disableDuplicate_; }
  bool IsIgnoreLogout() const { return ignoreLogout_; }
  bool IsLogoutAtLastSession() const { return logoutAtLastSession_; }
  u32 GetEmptySlotCount() const { return emptySlotCount_; }
  CRecursiveSpinMutex& Lock() { return lock_; }

 private:
  struct RemovedSlot {
    CSlot* slot;
    RemovedSlot* next;
  };
  struct NotifyRecord {
    CK_SESSION_HANDLE session;
    u32 slotId;
    CK_NOTIFY notify;
    void* application;
  };

  void ReadSettings(CConfig* config);
  void FillInfoNames();
  CK_RV RunAlgorithmTests();
  CSlot* FindTableSlot(u32 slotId, u32* index);
  // How many empty ids the full slot list appends.
  u32 ShownEmptySlots();
  void ClearSlotTable();
  CK_RV InsertSessionTokenSlot(CConfig* config);
  char* FailedAttemptFingerprint(u32 slotId, const CBuffer& pin, bool* userPinLocked);

  bool initialised_ = false;
  CK_INFO info_{};
  // Calls on sessions share it to find their session and hold its slot;
  // everything that changes the tables takes it alone.
  CRecursiveSpinMutex lock_;
  CStoreObject* objectStore_ = nullptr;
  CStoreSession* sessionStore_ = nullptr;
  CSlot* slotTable_[kSlotTableSize] = {};
  RemovedSlot* removedSlots_ = nullptr;
  std::set<u32> pendingEvents_;
  // Slot events: woken waiters, storage and remote stamps.
  CEvent* slotEvent_ = nullptr;  // owned, manual reset
  u32 slotEventProcess_ = 0;     // the process that made it
  u32 waiters_ = 0;
  i64 softStamp_ = 0;
  u32 remoteStamp_ = 0;
  bool remoteLoaded_ = false;
  // Table index chosen by a token variable, or -1.
  int selectedSlot_ = -1;
  NotifyRecord* notifyTable_ = nullptr;
  u32 notifyCount_ = 0;
  u32 emptySlotCount_ = 0;
  CSlot* emptySlot_ = nullptr;
  bool singlePin_ = false;
  bool disableNonRep_ = false;
  bool disableDuplicate_ = false;
  bool ignoreLogout_ = false;
  bool noSupervisor_ = false;
  bool noTokenKinds_ = false;
  u32 detectMask_ = 0;
  std::atomic<bool> detectRequested_{false};
  // The supervisor, guarded by its own leaf lock so that the card layer's
  // calls never wait for the core lock.
  std::mutex supervisorLock_;
  CSupervisor* supervisor_ = nullptr;
  bool externalOnly_ = false;
  bool externCardCacheUpdate_ = false;
  bool logoutAtLastSession_ = false;
  bool verifyAlgorithms_ = false;
  u32 tpmEventMask_ = 4;
  u32 softEventMask_ = 4;
  u32 remoteEventMask_ = 4;
  char* failedLogin_ = nullptr;  // owned
};

// The process-wide core.
CCryptoKi* CryptoKiGet();

// A slot reference for one call: the slot and its token stay alive until the
// holder goes out of scope, even when the slot is removed meanwhile.
class CSlotHold {
 public:
  explicit CSlotHold(u32 slotId);
  ~CSlotHold();
  CSlotHold(const CSlotHold&) = delete;
  CSlotHold& operator=(const CSlotHold&) = delete;
  CSlot* Slot() const { return slot_; }
  CToken* Token(bool force, bool any) const;

 private:
  CSlot* slot_;
};
