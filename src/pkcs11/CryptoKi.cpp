// CCryptoKi: initialisation, the slot table and its lookups, slot creation
// for the soft and session tokens, slot removal, the session table, the
// mechanism policy and the failed-login memory.
#include "pkcs11/CryptoKi.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cards/CardServices.h"
#include "cards/ReaderExtern.h"
#include "core/Buffer.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/Event.h"
#include "core/LogonRecord.h"
#include "core/StorageDb.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "crypto/RandomSeed.h"
#include "crypto/SelfTest.h"
#include "crypto/SoftDigest.h"
#include "pkcs11/HelperPkcs11TokenValue.h"
#include "pkcs11/MechanismPolicy.h"
#include "pkcs11/Object.h"
#include "pkcs11/Session.h"
#include "pkcs11/Slot.h"
#include "pkcs11/StoreObject.h"
#include "pkcs11/StoreSession.h"
#include "pki/Certificate.h"
#include "system/OsError.h"
#include "system/OsRandom.h"
#include "tokens/Supervisor.h"
#include "tokens/TokenSession.h"
#include "tokens/TokenTPM.h"
#include "tokens/TokenVSC.h"
#include "tokens/VscAdmin.h"

namespace {

constexpr const char* kSection = "PKCS11";
constexpr u32 kDefaultLimit = 255;
constexpr u32 kUserPinLocked = 0x00040000;
constexpr u32 kWakeRounds = 10;
constexpr u32 kWakePauseMs = 99;

using Guard = std::lock_guard<CRecursiveSpinMutex>;

// The core lock of a lookup that changes no table: shared with the other
// lookups.
using LookupGuard = CRecursiveSpinMutex::ReadHold;

struct KindRange {
  int kind;
  u32 first;
  u32 last;
};
// Slot ids of each token kind; the session token and the empty slots belong
// to no kind.
constexpr KindRange kKindRanges[] = {
    {kTokenKindSmartCard, 1, 90}, {kTokenKindTpm, 91, 99},   {kTokenKindVsc, 100, 199},
    {kTokenKindCsp, 300, 399},    {kTokenKindRtk, 400, 431},
};

const char* OnOff(bool value) { return value ? "ON" : "OFF"; }

u32 MaxSessions() {
  ProcessContext* ctx = ContextGet();
  return ctx && ctx->settings.pkcs11MaxSessions ? ctx->settings.pkcs11MaxSessions : kDefaultLimit;
}

CToken* ResolveToken(u32 slotId) { return CryptoKiGet()->GetToken(slotId, false, false); }

// A text setting of the section as a new text, or null when absent.
char* SettingText(CConfig* config, const char* key) {
  return config->GetStringDup(kSection, key, nullptr, false);
}

// The core that serves the card layer: the one initialised last.
std::atomic<CCryptoKi*> gServingCore{nullptr};

void ServiceSmartCardReset(const char* readerName) {
  if (CCryptoKi* core = gServingCore.load()) core->SmartCardReset(readerName);
}

void ServiceRequestReaderDetect() {
  if (CCryptoKi* core = gServingCore.load()) core->RequestReaderDetect();
}

bool ServiceGetPrefixedVariable(const char* shortName, char* buffer, u32 size) {
  CCryptoKi* core = gServingCore.load();
  return core && core->GetPrefixedVariable(shortName, buffer, size) == CKR_OK;
}

// The reader's 4 big-endian bytes (kind, PINs completed, digits) go to the
// cache service, where the logon tile reads them; none removes them.
void ServicePublishPinPadProgress(const char* readerName, const u8* value, u32 length) {
  if (!value || length != 4) {
    HelperSetPinPadProgress(readerName, 0, 0, 0);
    return;
  }
  HelperSetPinPadProgress(readerName, value[1], value[2], value[3]);
}

bool ServiceReserveTpmSlot(u32* slotId) {
  CCryptoKi* core = gServingCore.load();
  *slotId = kTpmSlotFirstId;
  return core && core->AllocateSlotIds(slotId, kTpmSlotCount);
}

void RegisterServices(CCryptoKi* core) {
  gServingCore.store(core);
  TpmRegisterSlotReserver(ServiceReserveTpmSlot);
  static const CardLayerServices kServices = {ServiceSmartCardReset, ServiceRequestReaderDetect,
                                              ServiceGetPrefixedVariable, ServicePublishPinPadProgress};
  CardRegisterServices(&kServices);
}

void UnregisterServices(CCryptoKi* core) {
  CCryptoKi* expected = core;
  if (!gServingCore.compare_exchange_strong(expected, nullptr)) return;
  CardRegisterServices(nullptr);
  TpmRegisterSlotReserver(nullptr);
}

}  // namespace

bool CryptoKiIsSlotOfKind(u32 slotId, int kind) {
  for (const KindRange& range : kKindRanges) {
    if ((kind == kTokenKindAll || kind == range.kind) && slotId >= range.first && slotId <= range.last)
      return true;
  }
  return false;
}

CCryptoKi::CCryptoKi() {
  info_.cryptokiVersion = {2, 11};
  std::memset(info_.manufacturerID, ' ', sizeof info_.manufacturerID);
  std::memset(info_.libraryDescription, ' ', sizeof info_.libraryDescription);
  info_.libraryVersion = {1, 4};
}

CCryptoKi::~CCryptoKi() { Finalize(); }

bool CCryptoKi::IsInitialized() {
  Guard guard(lock_);
  return initialised_;
}

CK_RV CCryptoKi::GetInfo(CK_INFO* info) {
  *info = info_;
  return CKR_OK;
}

void CCryptoKi::FillInfoNames() {
  ProcessContext* ctx = ContextGet();
  SlotCopyPadded(info_.manufacturerID, sizeof info_.manufacturerID, ctx->companyName);
  SlotCopyPadded(info_.libraryDescription, sizeof info_.libraryDescription, ctx->productName);
}

void CCryptoKi::ReadSettings(CConfig* config) {
  verifyAlgorithms_ = config->GetBoolDefault(kSection, "VerifyAlgorithms", false);
  emptySlotCount_ = config->GetDwordDefault(kSection, "InsertEmptySlots", 0);
  detectMask_ = (config->GetBoolDefault(kSection, "DetectNewSlotsEvent", false) ? 1u : 0u) |
                (config->GetBoolDefault(kSection, "DetectNewSlotsList", false) ? 2u : 0u);
  disableNonRep_ = config->GetBoolDefault(kSection, "DisableNonRep", false);
  disableDuplicate_ = config->GetBoolDefault(kSection, "DisableDuplicate", false);
  ignoreLogout_ = config->GetBoolDefault(kSection, "IgnoreLogout", false);
  singlePin_ = config->GetBoolDefault(kSection, "SinglePin", false);
  logoutAtLastSession_ = config->GetBoolDefault(kSection, "LogoutAtLastSession", false);
  noSupervisor_ = static_cast<i64>(config->GetNumber64Default("SmartCardReader", "Detect", -1)) == 0;
  char* friendlyName = SettingText(config, "FriendlyName");
  ObjectSetLabelTemplate(friendlyName);
  std::free(friendlyName);
  char* allowCertificate = SettingText(config, "AllowCertificate");
  ObjectSetCertificateFilter(allowCertificate);
  std::free(allowCertificate);
  if (TraceIsMessageOn()) {
    TraceMessage("PKCS11 - DetectNewSlotsEvent: %s", OnOff(detectMask_ & 1));
    TraceMessage("PKCS11 - DetectNewSlotsList:  %s", OnOff(detectMask_ & 2));
    TraceMessage("PKCS11 - DisableDuplicate:    %s", OnOff(disableDuplicate_));
    TraceMessage("PKCS11 - DisableNonRep:       %s", OnOff(disableNonRep_));
    TraceMessage("PKCS11 - IgnoreLogout:        %s", OnOff(ignoreLogout_));
    TraceMessage("PKCS11 - InsertEmptySlots:    %u", emptySlotCount_);
    TraceMessage("PKCS11 - LogoutAtLastSession: %s", OnOff(logoutAtLastSession_));
    TraceMessage("PKCS11 - MaxObject:           %u", Pkcs11MaxObjects());
    TraceMessage("PKCS11 - MaxSession:          %u", MaxSessions());
    TraceMessage("PKCS11 - SinglePin:           %s", OnOff(singlePin_));
  }
}

CK_RV CCryptoKi::RunAlgorithmTests() {
  const bool ok = EngineAlgorithmSelfTest();
  TraceMessage("CryptoKi - Algorithm tests %s", ok ? "OK" : "FAILED");
  return ok ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CCryptoKi::Initialize(const CK_C_INITIALIZE_ARGS* args) {
  if (!ContextGet()) return CKR_OK;
  // Every soft token's load asks for the storage path several times.
  StoragePathHold storagePath;
  Guard guard(lock_);
  TraceMessage("CryptoKi - Initialize ...");
  if (initialised_) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  CConfig* config = GetConfig();
  if (!config) return CKR_OK;
  FillInfoNames();
  objectStore_ = new (std::nothrow) CStoreObject();
  sessionStore_ = new (std::nothrow) CStoreSession();
  notifyCount_ = MaxSessions();
  notifyTable_ = new (std::nothrow) NotifyRecord[notifyCount_]();
  // The last run's event serves again (a waiter of it that has not left yet
  // still holds it), except in a forked child: the event's memory is shared
  // with the parent.
  if (slotEvent_ && waiters_ == 0 && slotEventProcess_ != OsGetCurrentProcessId()) {
    delete slotEvent_;
    slotEvent_ = nullptr;
  }
  if (!slotEvent_) {
    slotEvent_ = new (std::nothrow) CEvent();
    slotEventProcess_ = OsGetCurrentProcessId();
  }
  CK_RV rv = CKR_OK;
  if (!objectStore_ || !sessionStore_ || !notifyTable_ || !slotEvent_ || !slotEvent_->IsCreated()) {
    delete objectStore_;
    delete sessionStore_;
    delete[] notifyTable_;
    objectStore_ = nullptr;
    sessionStore_ = nullptr;
    notifyTable_ = nullptr;
    if (waiters_ == 0) {
      delete slotEvent_;
      slotEvent_ = nullptr;
    }
    rv = CKR_HOST_MEMORY;
  } else {
    initialised_ = true;
    ClearSlotTable();
    pendingEvents_.clear();
    slotEvent_->Reset();
    softStamp_ = 0;
    if (HelperIsSectionAllowed(kSection, config)) {
      ReadSettings(config);
      RandomSeedBytes(&info_, sizeof info_);
      u8 seed[64];
      if (OsGetRandom(seed, sizeof seed)) RandomSeedBytes(seed, sizeof seed);
      if (RandomFromOpenSsl(seed, sizeof seed)) RandomSeedBytes(seed, sizeof seed);
      ConnectRemoteTokens();
      if (verifyAlgorithms_) rv = RunAlgorithmTests();
      if (rv == CKR_OK) rv = sessionStore_->Initialize(1, MaxSessions());
      if (rv == CKR_OK) rv = objectStore_->Initialize(1, Pkcs11MaxObjects());
      if (rv == CKR_OK) RegisterServices(this);
      if (rv == CKR_OK) rv = InsertSlots(args, config);
      if (rv == CKR_OK) HelperPkcs11SetTokenResolver(ResolveToken);
    }
  }
  ReleaseConfig(config);
  TraceMessage("CryptoKi - Initialize ... %s", rv == CKR_OK ? "OK" : "FAILED");
  return rv;
}

void CCryptoKi::ClearSlotTable() {
  for (CSlot*& slot : slotTable_) {
    if (slot) DeferSlotDelete(slot);
    slot = nullptr;
  }
}

CK_RV CCryptoKi::Finalize() {
  {
    Guard guard(lock_);
    if (!initialised_) return CKR_OK;
    TraceMessage("CryptoKi - Finalize ...");
    initialised_ = false;
  }
  // Blocked C_WaitForSlotEvent calls wake and answer that CryptoKi is gone.
  for (u32 round = 0; round < kWakeRounds; ++round) {
    {
      Guard guard(lock_);
      if (waiters_ == 0) break;
      TraceMessage("CryptoKi - %u threads waiting for events", waiters_);
      if (slotEvent_) slotEvent_->Set();
    }
    OsSleep(kWakePauseMs);
  }
  Guard guard(lock_);
  HelperPkcs11SetTokenResolver(nullptr);
  pendingEvents_.clear();
  // The event stays for the next initialisation: making it and unmapping it
  // again would be a good part of a warm cycle's cost.
  // Sessions go first: closing them still reaches their tokens.
  delete sessionStore_;
  sessionStore_ = nullptr;
  ClearSlotTable();
  delete objectStore_;
  objectStore_ = nullptr;
  delete[] notifyTable_;
  notifyTable_ = nullptr;
  notifyCount_ = 0;
  if (emptySlot_) DeferSlotDelete(emptySlot_);
  emptySlot_ = nullptr;
  std::free(failedLogin_);
  failedLogin_ = nullptr;
  DisconnectRemoteTokens();
  MechanismPolicyRelease();
  UnregisterServices(this);
  CSupervisor* supervisor = nullptr;
  {
    std::lock_guard<std::mutex> hold(supervisorLock_);
    supervisor = supervisor_;
    supervisor_ = nullptr;
  }
  if (supervisor) {
    // Its polling thread calls into the core, so it stops outside the lock.
    lock_.unlock();
    supervisor->Finalize();
    supervisor->Release();
    lock_.lock();
  }
  PurgeRemovedSlots(true);
  TraceMessage("CryptoKi - Finalize ... OK");
  return CKR_OK;
}

CSlot* CCryptoKi::FindTableSlot(u32 slotId, u32* index) {
  for (u32 i = 0; i < kSlotTableSize; ++i) {
    if (slotTable_[i] && slotTable_[i]->GetSlotId() == slotId) {
      if (index) *index = i;
      return slotTable_[i];
    }
  }
  return nullptr;
}

CSlot* CCryptoKi::GetSlot(u32 slotId) {
  if (slotId == 0) return nullptr;
  Guard guard(lock_);
  CSlot* slot = nullptr;
  if (initialised_) {
    // The empty ids are exactly those the full slot list shows; each answers
    // with the one empty-slot object.
    if (slotId >= kEmptySlotFirstId && slotId - kEmptySlotFirstId < ShownEmptySlots() && emptySlot_) {
      emptySlot_->SetSlotId(slotId);
      return emptySlot_;
    }
    slot = FindTableSlot(slotId, nullptr);
  }
  if (!slot) TraceMessage("CryptoKi - Slot %u not found", slotId);
  return slot;
}

CSlot* CCryptoKi::AcquireSlot(u32 slotId) {
  // Every call on a session holds its slot. A slot of the table only needs
  // the table to stay as it is; the empty slots share one object whose id is
  // set on each lookup, so they take the lock alone.
  if (slotId != 0 && slotId < kEmptySlotFirstId) {
    LookupGuard guard(lock_);
    CSlot* slot = initialised_ ? FindTableSlot(slotId, nullptr) : nullptr;
    if (slot) {
      slot->AddRef();
      return slot;
    }
  }
  Guard guard(lock_);
  CSlot* slot = GetSlot(slotId);
  if (slot) slot->AddRef();
  return slot;
}

void CCryptoKi::ReleaseSlot(CSlot* slot) {
  if (!slot) return;
  bool purge = false;
  {
    LookupGuard guard(lock_);
    slot->Release();
    purge = removedSlots_ != nullptr;
  }
  if (purge) PurgeRemovedSlots(false);
}

CToken* CCryptoKi::GetToken(u32 slotId, bool force, bool any) {
  Guard guard(lock_);
  CSlot* slot = GetSlot(slotId);
  return slot ? slot->GetToken(force, any) : nullptr;
}

CK_RV CCryptoKi::GetSlotInfo(u32 slotId, CK_SLOT_INFO* info) {
  Guard guard(lock_);
  CSlot* slot = GetSlot(slotId);
  if (!slot) {
    TraceMessage("CryptoKi - Failed to get slot %u", slotId);
    return CKR_SLOT_ID_INVALID;
  }
  const CK_RV rv = slot->GetSlotInfo(info, true);
  if (rv != CKR_OK) TraceMessage("CryptoKi - Failed to get slot info (%u)", rv);
  return rv;
}

CK_RV CCryptoKi::GetTokenInfo(u32 slotId, CK_TOKEN_INFO* info, bool force, bool any) {
  Guard guard(lock_);
  CSlot* slot = GetSlot(slotId);
  if (!slot) {
    TraceMessage("CryptoKi - Failed to get slot %u", slotId);
    return CKR_SLOT_ID_INVALID;
  }
  CToken* token = slot->GetToken(force, any);
  if (!token) {
    TraceMessage("CryptoKi - Failed to get token (slot %u)", slotId);
    return CKR_TOKEN_NOT_PRESENT;
  }
  const CK_RV rv = token->GetTokenInfo(info);
  if (rv != CKR_OK) TraceMessage("CryptoKi - Failed to get token info (slot %u)", slotId);
  return rv;
}

CK_RV CCryptoKi::GetSlotList(bool tokenPresent, CK_SLOT_ID* list, u32* count) {
  // The first of the two calls looks for readers and cards, outside the
  // lock: the supervisor works with cards and calls back into the core.
  CSupervisor* supervisor = nullptr;
  bool readers = false;
  if (!list) {
    Guard guard(lock_);
    if (initialised_) supervisor = AcquireSupervisor();
    readers = supervisor && (detectRequested_ || !supervisor->IsPolling() || (detectMask_ & 2) != 0);
    if (readers) detectRequested_ = false;
  }
  if (supervisor) {
    const bool changed = readers && supervisor->DetectReaders(kDetectAfterRemoval);
    if (readers && (tokenPresent || changed)) {
      supervisor->DetectCards();
    } else if (!supervisor->IsPolling()) {
      supervisor->DetectCards();
    }
    supervisor->Release();
  }
  Guard guard(lock_);
  if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const u32 capacity = *count;
  u32 n = 0;
  auto put = [&](u32 id) {
    if (list && n < capacity) list[n] = id;
    ++n;
  };
  for (CSlot* slot : slotTable_) {
    if (slot && (!tokenPresent || slot->IsTokenPresent(false))) put(slot->GetSlotId());
  }
  if (!tokenPresent) {
    for (u32 id = kEmptySlotFirstId; n < emptySlotCount_; ++id) put(id);
  }
  *count = n;
  if (!list) return CKR_OK;
  return capacity < n ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

u32 CCryptoKi::ShownEmptySlots() {
  u32 used = 0;
  for (CSlot* slot : slotTable_) used += slot ? 1 : 0;
  return emptySlotCount_ > used ? emptySlotCount_ - used : 0;
}

u32 CCryptoKi::CountSlots(int kind) {
  Guard guard(lock_);
  u32 n = 0;
  for (CSlot* slot : slotTable_) {
    if (slot && slot->GetSlotId() != 0 &&
        (kind == kTokenKindAll || CryptoKiIsSlotOfKind(slot->GetSlotId(), kind))) {
      ++n;
    }
  }
  return n;
}

// ---- sessions

CK_RV CCryptoKi::OpenSession(u32 slotId, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                             CK_SESSION_HANDLE* handle) {
  // The new session is opened, and deleted on failure, outside the core
  // lock: its own lock comes first wherever both are held.
  CStoreObject* objectStore = nullptr;
  CStoreSession* store = nullptr;
  {
    Guard guard(lock_);
    if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!GetSlot(slotId)) return CKR_SLOT_ID_INVALID;
    objectStore = objectStore_;
    store = sessionStore_;
  }
  CSession* session = new (std::nothrow) CSession();
  if (!session) return CKR_HOST_MEMORY;
  CK_RV rv = session->Open(slotId, flags, objectStore);
  if (rv != CKR_OK) {
    TraceMessage("CryptoKi - Unable to open new session for slot %u", slotId);
    delete session;
    return rv;
  }
  std::unique_lock<CRecursiveSpinMutex> guard(lock_);
  u32 newHandle = 0;
  // A finalisation meanwhile took the stores away.
  if (!initialised_ || sessionStore_ != store) {
    rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  } else if (sessionStore_->AddSession(session, &newHandle) != CKR_OK) {
    TraceMessage("CryptoKi - Unable to add new session for slot %u", slotId);
    sessionStore_->DumpAll();
    rv = CKR_SESSION_COUNT;
  }
  if (rv != CKR_OK) {
    guard.unlock();
    delete session;
    return rv;
  }
  *handle = newHandle;
  TraceMessage("CryptoKi - Session %u opened slot %u", newHandle, slotId);
  if (notify) {
    for (u32 i = 0; i < notifyCount_; ++i) {
      if (notifyTable_[i].slotId == 0) {
        notifyTable_[i] = {newHandle, slotId, notify, application};
        break;
      }
    }
  }
  return CKR_OK;
}

CK_RV CCryptoKi::CloseSession(CK_SESSION_HANDLE handle) {
  // The session's own lock is never waited for under the core lock: a call
  // on this session holds that lock and then asks for the core. So the
  // automatic logout runs between the two core-locked steps.
  CSession* session = nullptr;
  CStoreSession* store = nullptr;
  bool lastOnSlot = false;
  bool cancel = false;
  u32 slotId = 0;
  {
    Guard guard(lock_);
    if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    store = sessionStore_;
    const bool heldElsewhere = store->IsInUse(handle);
    session = store->AcquireSession(handle);
    if (!session) return CKR_SESSION_HANDLE_INVALID;
    slotId = session->GetSlotId();
    cancel = heldElsewhere && CryptoKiIsSlotOfKind(slotId, kTokenKindSmartCard);
    if (logoutAtLastSession_) {
      lastOnSlot = true;
      u32 cursor = 0;
      CSession* each = nullptr;
      while (lastOnSlot && sessionStore_->NextSession(&cursor, &each)) {
        lastOnSlot = each == session || each->GetSlotId() != slotId;
      }
    }
  }
  // A call of another thread may wait on the reader (a pin-pad entry):
  // cancelled, it returns and lets go of the session.
  if (cancel) CancelReader(slotId);
  if (lastOnSlot) {
    CK_SESSION_INFO info{};
    if (session->GetSessionInfo(&info) == CKR_OK &&
        (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS ||
         info.state == CKS_RW_SO_FUNCTIONS)) {
      TraceMessage("CryptoKi - No more sessions, automatic logout slot %u", slotId);
      session->Logout();
    }
  }
  Guard guard(lock_);
  // A finalisation meanwhile took the session with its store.
  if (!initialised_ || sessionStore_ != store) return CKR_CRYPTOKI_NOT_INITIALIZED;
  for (u32 i = 0; i < notifyCount_; ++i) {
    if (notifyTable_[i].session == handle && notifyTable_[i].slotId != 0) notifyTable_[i] = {};
  }
  TraceMessage("CryptoKi - Session %u closed slot %u", handle, slotId);
  // Drops our reference too; the session is destroyed once no call uses it.
  sessionStore_->Remove(handle);
  return CKR_OK;
}

CK_RV CCryptoKi::CloseAllSessions(u32 slotId) {
  Guard guard(lock_);
  if (!initialised_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CSlot* slot = GetSlot(slotId);
  if (!slot) return CKR_SLOT_ID_INVALID;
  sessionStore_->RemoveSlotSessions(slotId);
  for (u32 i = 0; i < notifyCount_; ++i) {
    if (notifyTable_[i].slotId == slotId) notifyTable_[i] = {};
  }
  CToken* token = slot->GetToken(false, false);
  if (token) token->CloseAllSessions();
  return CKR_OK;
}

CSession* CCryptoKi::GetSession(CK_SESSION_HANDLE handle) {
  // The session store counts its accesses itself; the core lock only keeps
  // the store from going away meanwhile.
  LookupGuard guard(lock_);
  if (!initialised_) return nullptr;
  CSession* session = sessionStore_->AcquireSession(handle);
  if (!session) {
    TraceMessage("CryptoKi - Get session %u, session not found", handle);
    return nullptr;
  }
  TraceMessage("CryptoKi - Get session %u, slot %u", handle, session->GetSlotId());
  return session;
}

void CCryptoKi::ReleaseSession(CK_SESSION_HANDLE handle) {
  TraceMessage("CryptoKi - Release session %u", handle);
  {
    LookupGuard guard(lock_);
    if (!initialised_) return;
    // The last access of a closed session destroys it, which reaches the
    // core again: that release takes the lock alone.
    if (sessionStore_->ReleaseUnlessLast(handle)) return;
  }
  Guard guard(lock_);
  if (initialised_) sessionStore_->Release(handle);
}

CStoreObject* CCryptoKi::GetObjectStore() { return objectStore_; }
CStoreSession* CCryptoKi::GetSessionStore() { return sessionStore_; }

// ---- policy and failed logins

bool CCryptoKi::IsMechanismAllowed(CK_MECHANISM_TYPE mechanism) {
  return MechanismPolicyIsAllowed(mechanism);
}

char* CCryptoKi::FailedAttemptFingerprint(u32 slotId, const CBuffer& pin, bool* userPinLocked) {
  const char* section = nullptr;
  if (CryptoKiIsSlotOfKind(slotId, kTokenKindSmartCard)) section = "SmartCard";
  if (CryptoKiIsSlotOfKind(slotId, kTokenKindVsc)) section = "TokenVSC";
  if (CryptoKiIsSlotOfKind(slotId, kTokenKindCsp)) section = "TokenCSP";
  if (CryptoKiIsSlotOfKind(slotId, kTokenKindTpm)) section = "TokenTPM";
  if (CryptoKiIsSlotOfKind(slotId, kTokenKindRtk)) section = "TokenRTK";
  bool remember = false;
  if (!section || !GetConfigBool(section, "RememberFailedAttempt", &remember, false) || !remember)
    return nullptr;
  CK_TOKEN_INFO info{};
  if (GetTokenInfo(slotId, &info, false, false) != CKR_OK) return nullptr;
  if (userPinLocked) *userPinLocked = (info.flags & kUserPinLocked) != 0;
  const u32 position = CryptoKiIsSlotOfKind(slotId, kTokenKindSmartCard) ? slotId - GetMainSlotId(slotId) : 0;
  const u8 positionBytes[4] = {static_cast<u8>(position), static_cast<u8>(position >> 8),
                               static_cast<u8>(position >> 16), static_cast<u8>(position >> 24)};
  Sha1State state;
  Sha1Init(&state);
  Sha1Update(&state, info.serialNumber, sizeof info.serialNumber);
  Sha1Update(&state, positionBytes, sizeof positionBytes);
  Sha1Update(&state, pin.GetData(), pin.GetLength());
  u8 digest[kSha1Length];
  Sha1Final(&state, digest);
  return HexEncodeDup(digest, sizeof digest);
}

bool CCryptoKi::IsRememberedFailedLogin(u32 slotId, const CBuffer& pin, bool* userPinLocked) {
  Guard guard(lock_);
  if (!failedLogin_) return false;
  char* fingerprint = FailedAttemptFingerprint(slotId, pin, userPinLocked);
  const bool same = fingerprint && std::strcmp(fingerprint, failedLogin_) == 0;
  std::free(fingerprint);
  return same;
}

void CCryptoKi::RememberFailedLogin(u32 slotId, const CBuffer& pin, CK_RV result) {
  if (pin.GetLength() == 0 || (result != CKR_PIN_INCORRECT && result != CKR_PIN_LOCKED)) return;
  Guard guard(lock_);
  char* fingerprint = FailedAttemptFingerprint(slotId, pin, nullptr);
  if (!fingerprint) return;
  std::free(failedLogin_);
  failedLogin_ = fingerprint;
  TraceMessage("CryptoKi - Remember failed login slot %u", slotId);
}

// ---- the smart-card supervisor

CSupervisor* CCryptoKi::AcquireSupervisor() {
  std::lock_guard<std::mutex> hold(supervisorLock_);
  if (supervisor_) supervisor_->AddRef();
  return supervisor_;
}

CK_RV CCryptoKi::AddExternalSlot(const void* descriptor, u32* firstSlotId, u32* slotCount) {
  if (firstSlotId) *firstSlotId = 0;
  if (slotCount) *slotCount = 0;
  if (!descriptor || !firstSlotId || !slotCount) return CKR_FUNCTION_FAILED;
  u32 kind = 0;
  std::memcpy(&kind, descriptor, sizeof kind);
  if (kind != kExternalSlotPcsc && kind != kExternalSlotCallbacks) return CKR_FUNCTION_FAILED;
  CSupervisor* supervisor = AcquireSupervisor();
  if (!supervisor) return CKR_FUNCTION_FAILED;
  const bool added = supervisor->AddExternalReader(static_cast<const ExternalSlotRecord*>(descriptor),
                                                   firstSlotId, slotCount);
  supervisor->Release();
  if (!added) return CKR_FUNCTION_FAILED;
  if (singlePin_ && *slotCount > 1) *slotCount = 1;
  return CKR_OK;
}

CK_RV CCryptoKi::RemoveExternalSlot(u32 slotId) {
  if (!CryptoKiIsSlotOfKind(slotId, kTokenKindSmartCard)) return CKR_FUNCTION_FAILED;
  CSupervisor* supervisor = AcquireSupervisor();
  if (!supervisor) return CKR_FUNCTION_FAILED;
  const bool removed = supervisor->RemoveExternalReader(slotId);
  supervisor->Release();
  return removed ? CKR_OK : CKR_FUNCTION_FAILED;
}

void CCryptoKi::SmartCardReset(const char* readerName) {
  // Called from inside a card command: the core lock could be held by a
  // caller that waits for this very card.
  if (CSupervisor* supervisor = AcquireSupervisor()) {
    supervisor->SmartCardReset(readerName);
    supervisor->Release();
  }
}

void CCryptoKi::UpdateLoginStatus(u32 slotId) {
  if (!CryptoKiIsSlotOfKind(slotId, kTokenKindSmartCard)) return;
  if (CSupervisor* supervisor = AcquireSupervisor()) {
    supervisor->UpdateLoginStatus(slotId);
    supervisor->Release();
  }
}

void CCryptoKi::RequestReaderDetect() {
  if (CSupervisor* supervisor = AcquireSupervisor()) {
    supervisor->RequestDetect();
    supervisor->Release();
  }
}

bool CCryptoKi::IsSupervisorActive() {
  CSupervisor* supervisor = AcquireSupervisor();
  const bool polling = supervisor && supervisor->IsPolling();
  if (supervisor) supervisor->Release();
  return polling;
}

void CCryptoKi::CancelReader(u32 slotId) {
  if (!CryptoKiIsSlotOfKind(slotId, kTokenKindSmartCard)) return;
  if (CSupervisor* supervisor = AcquireSupervisor()) {
    supervisor->CancelSlot(slotId);
    supervisor->Release();
  }
}

bool CCryptoKi::GetChallengeInfo(u32 slotId, u32* length, u32* second) {
  Guard guard(lock_);
  CToken* token = GetToken(slotId, false, false);
  if (!token || !token->GetChallengeInfo(length, second)) return false;
  *length *= 2;
  return true;
}

CCryptoKi* CryptoKiGet() {
  static CCryptoKi core;
  return &core;
}

CSlotHold::CSlotHold(u32 slotId) : slot_(CryptoKiGet()->AcquireSlot(slotId)) {}

CSlotHold::~CSlotHold() {
  if (slot_) CryptoKiGet()->ReleaseSlot(slot_);
}

CToken* CSlotHold::Token(bool force, bool any) const { return slot_ ? slot_->GetToken(force, any) : nullptr; }
