// The library's PKCS#11 exports in the host's ABI. Each converts its
// arguments to the internal 32-bit form, calls the process-wide wrapper and
// converts the results back. No exception leaves an export.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "faces/Pkcs11HostAbi.h"
#include "faces/WrapperPKCS11.h"

#define VEMOX_EXPORT extern "C" __attribute__((visibility("default")))

using HUL = host::CK_ULONG;
using HRV = host::CK_RV;

namespace {

// Room given to the provider for lists; far above any slot, mechanism or
// search result count, and small enough to allocate.
constexpr u32 kMaxListEntries = 0x10000;

CWrapperPKCS11& W() { return WrapperPkcs11Get(); }

template <typename F>
HRV Guard(F body) noexcept {
  try {
    return body();
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// The application's own C_Initialize, apart from the wrapper's count that
// the library's other faces share: a second one answers
// CKR_CRYPTOKI_ALREADY_INITIALIZED, and before it every call answers
// CKR_CRYPTOKI_NOT_INITIALIZED before its arguments are looked at.
std::mutex& InitLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::atomic<bool> g_initialized{false};

template <typename F>
HRV Ready(F body) noexcept {
  if (!g_initialized.load(std::memory_order_acquire)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return Guard(body);
}

// A scalar argument; false when it does not fit 32 bits.
bool In(HUL value, u32& out) { return HostUlongToInternal(value, &out) == CKR_OK; }

// The length of what the caller gives (data, PIN, wrapped key); false for a
// false one. Every export bounds its input lengths with this one rule.
bool InLength(HUL length, u32& out) { return HostInputLength(length, kHostMaxInputLength, &out); }

// The room the caller offers for an answer: never more than can be counted.
u32 Room(HUL length) { return length > kHostMaxInputLength ? kHostMaxInputLength : u32(length); }

// An in/out length: the caller's room in, the produced or needed length out.
class LengthArg {
 public:
  explicit LengthArg(HUL* p) : p_(p), value_(p ? Room(*p) : 0), given_(value_) {}
  ~LengthArg() {
    if (p_ && value_ != given_) *p_ = HostUlongFromInternal(value_);
  }
  LengthArg(const LengthArg&) = delete;
  LengthArg& operator=(const LengthArg&) = delete;
  u32* get() { return p_ ? &value_ : nullptr; }

 private:
  HUL* p_;
  u32 value_;
  u32 given_;
};

// An output handle or value, written back on success only.
class OutArg {
 public:
  explicit OutArg(HUL* p) : p_(p) {}
  u32* get() { return p_ ? &value_ : nullptr; }
  HRV Done(CK_RV rv) {
    if (rv == CKR_OK && p_) *p_ = HostUlongFromInternal(value_);
    return rv;
  }

 private:
  HUL* p_;
  u32 value_ = 0;
};

// A list of slot ids or mechanism types with its count.
template <typename Call>
HRV ListCall(HUL* list, HUL* count, Call call) {
  if (count == nullptr) return call(nullptr, nullptr);
  u32 n = *count > kMaxListEntries ? kMaxListEntries : u32(*count);
  // A list with no room is still a list (an empty vector has no address):
  // the answer is its size and CKR_BUFFER_TOO_SMALL, not a size query.
  std::vector<u32> buffer(list ? (n ? n : 1) : 0);
  const CK_RV rv = call(list ? buffer.data() : nullptr, &n);
  if (rv == CKR_OK && list) HostArrayFromInternal(buffer.data(), list, n < buffer.size() ? n : buffer.size());
  if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) *count = HostUlongFromInternal(n);
  return rv;
}

template <typename Internal, typename Host, typename Call>
HRV InfoCall(Host* info, Call call) {
  if (info == nullptr) return call(nullptr);
  Internal internal{};
  const CK_RV rv = call(&internal);
  if (rv == CKR_OK) HostFromInternal(internal, info);
  return rv;
}

// Session callbacks: the provider calls the internal form, which reaches the
// caller's host-form callback through a record that stays allocated for
// reuse (a callback may still be running when its session closes).
struct NotifyRecord {
  host::CK_NOTIFY notify = nullptr;
  void* application = nullptr;
  u32 slot = 0;
};

struct NotifyRecords {
  std::mutex lock;
  std::map<u32, NotifyRecord*> bySession;
  std::vector<NotifyRecord*> spare;
};

NotifyRecords& Notifications() {
  static NotifyRecords* records = new NotifyRecords;
  return *records;
}

CK_RV NotifyThunk(CK_SESSION_HANDLE session, CK_NOTIFICATION event, void* application) {
  const auto* record = static_cast<const NotifyRecord*>(application);
  const host::CK_NOTIFY notify = record->notify;
  if (notify == nullptr) return CKR_OK;
  const HRV rv = notify(session, event, record->application);
  return rv > 0xFFFFFFFFUL ? CKR_GENERAL_ERROR : CK_RV(rv);
}

NotifyRecord* TakeRecord(host::CK_NOTIFY notify, void* application, u32 slot) {
  NotifyRecords& all = Notifications();
  std::lock_guard<std::mutex> hold(all.lock);
  NotifyRecord* record = nullptr;
  if (!all.spare.empty()) {
    record = all.spare.back();
    all.spare.pop_back();
  } else {
    record = new NotifyRecord;
  }
  *record = {notify, application, slot};
  return record;
}

void KeepRecord(u32 session, NotifyRecord* record) {
  NotifyRecords& all = Notifications();
  std::lock_guard<std::mutex> hold(all.lock);
  all.bySession[session] = record;
}

void DropRecord(NotifyRecord* record) {
  NotifyRecords& all = Notifications();
  std::lock_guard<std::mutex> hold(all.lock);
  all.spare.push_back(record);
}

// Records of closed sessions go back to the spare list; `all` drops every
// one of the slot.
void ReleaseRecords(u32 key, bool bySlot) {
  NotifyRecords& all = Notifications();
  std::lock_guard<std::mutex> hold(all.lock);
  for (auto it = all.bySession.begin(); it != all.bySession.end();) {
    if (bySlot ? it->second->slot == key : it->first == key) {
      all.spare.push_back(it->second);
      it = all.bySession.erase(it);
    } else {
      ++it;
    }
  }
}

void ReleaseAllRecords() {
  NotifyRecords& all = Notifications();
  std::lock_guard<std::mutex> hold(all.lock);
  for (auto& [session, record] : all.bySession) all.spare.push_back(record);
  all.bySession.clear();
}

// Data in, data out with an in/out length: encrypt, decrypt, digest, sign...
using DataOut = CK_RV (CWrapperPKCS11::*)(CK_SESSION_HANDLE, u8*, CK_ULONG, u8*, CK_ULONG*);
HRV DataOutCall(DataOut method, HUL session, u8* in, HUL inLength, u8* out, HUL* outLength) {
  u32 s = 0, n = 0;
  if (!In(session, s) || !InLength(inLength, n)) return CKR_ARGUMENTS_BAD;
  LengthArg length(outLength);
  return (W().*method)(s, in, n, out, length.get());
}

// Data in only: the update steps.
using DataIn = CK_RV (CWrapperPKCS11::*)(CK_SESSION_HANDLE, u8*, CK_ULONG);
HRV DataInCall(DataIn method, HUL session, u8* in, HUL inLength) {
  u32 s = 0, n = 0;
  if (!In(session, s) || !InLength(inLength, n)) return CKR_ARGUMENTS_BAD;
  return (W().*method)(s, in, n);
}

// Data out only: the final steps.
using FinalOut = CK_RV (CWrapperPKCS11::*)(CK_SESSION_HANDLE, u8*, CK_ULONG*);
HRV FinalCall(FinalOut method, HUL session, u8* out, HUL* outLength) {
  u32 s = 0;
  if (!In(session, s)) return CKR_ARGUMENTS_BAD;
  LengthArg length(outLength);
  return (W().*method)(s, out, length.get());
}

// An operation's start: session, mechanism, key.
using InitCall = CK_RV (CWrapperPKCS11::*)(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE);
HRV OperationInit(InitCall method, HUL session, host::CK_MECHANISM* mechanism, HUL key) {
  u32 s = 0, k = 0;
  if (!In(session, s) || !In(key, k)) return CKR_ARGUMENTS_BAD;
  CHostMechanism m;
  if (CK_RV rv = m.FromHost(mechanism); rv != CKR_OK) return rv;
  return (W().*method)(s, m.Internal(), k);
}

// A call taking a session only.
using SessionCall = CK_RV (CWrapperPKCS11::*)(CK_SESSION_HANDLE);
HRV OnSession(SessionCall method, HUL session) {
  u32 s = 0;
  if (!In(session, s)) return CKR_ARGUMENTS_BAD;
  return (W().*method)(s);
}

HRV PinPair(HUL session, u8* first, HUL firstLength, u8* second, HUL secondLength,
            CK_RV (CWrapperPKCS11::*method)(CK_SESSION_HANDLE, u8*, CK_ULONG, u8*, CK_ULONG)) {
  u32 s = 0, l1 = 0, l2 = 0;
  if (!In(session, s) || !InLength(firstLength, l1) || !InLength(secondLength, l2)) return CKR_ARGUMENTS_BAD;
  return (W().*method)(s, first, l1, second, l2);
}

}  // namespace

// ---- general ----

VEMOX_EXPORT HRV C_Initialize(void* initArgs) {
  return Guard([&] {
    std::lock_guard<std::mutex> hold(InitLock());
    if (g_initialized.load()) return HRV(CKR_CRYPTOKI_ALREADY_INITIALIZED);
    if (initArgs != nullptr) {
      host::CK_C_INITIALIZE_ARGS given;
      std::memcpy(&given, initArgs, sizeof given);
      if (given.pReserved != nullptr) return HRV(CKR_ARGUMENTS_BAD);
      // The four mutex callbacks come all together or not at all.
      const int callbacks = (given.CreateMutex != nullptr) + (given.DestroyMutex != nullptr) +
                            (given.LockMutex != nullptr) + (given.UnlockMutex != nullptr);
      if (callbacks != 0 && callbacks != 4) return HRV(CKR_ARGUMENTS_BAD);
    }
    CK_C_INITIALIZE_ARGS storage{};
    void* args = nullptr;
    if (CK_RV rv = HostInitArgsToInternal(initArgs, &storage, &args); rv != CKR_OK) return HRV(rv);
    const CK_RV rv = W().C_Initialize(args);
    if (rv == CKR_OK) g_initialized.store(true, std::memory_order_release);
    return HRV(rv);
  });
}

VEMOX_EXPORT HRV C_Finalize(void* reserved) {
  return Guard([&] {
    std::lock_guard<std::mutex> hold(InitLock());
    if (!g_initialized.load()) return HRV(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (reserved != nullptr) return HRV(CKR_ARGUMENTS_BAD);
    const CK_RV rv = W().C_Finalize(nullptr);
    if (rv != CKR_OK) return HRV(rv);
    g_initialized.store(false, std::memory_order_release);
    if (W().GetInitializeCount() == 0) ReleaseAllRecords();
    return HRV(rv);
  });
}

VEMOX_EXPORT HRV C_GetInfo(host::CK_INFO* info) {
  return Ready([&] { return InfoCall<::CK_INFO>(info, [](::CK_INFO* i) { return W().C_GetInfo(i); }); });
}

VEMOX_EXPORT HRV C_GetFunctionList(host::CK_FUNCTION_LIST** list);

VEMOX_EXPORT HRV C_GetSlotList(host::CK_BBOOL tokenPresent, HUL* slots, HUL* count) {
  return Ready([&] {
    return ListCall(slots, count,
                    [&](u32* list, u32* n) { return W().C_GetSlotList(tokenPresent, list, n); });
  });
}

VEMOX_EXPORT HRV C_GetSlotInfo(HUL slotId, host::CK_SLOT_INFO* info) {
  return Ready([&] {
    u32 slot = 0;
    if (!In(slotId, slot)) return HRV(CKR_SLOT_ID_INVALID);
    return InfoCall<::CK_SLOT_INFO>(info, [&](::CK_SLOT_INFO* i) { return W().C_GetSlotInfo(slot, i); });
  });
}

VEMOX_EXPORT HRV C_GetTokenInfo(HUL slotId, host::CK_TOKEN_INFO* info) {
  return Ready([&] {
    u32 slot = 0;
    if (!In(slotId, slot)) return HRV(CKR_SLOT_ID_INVALID);
    return InfoCall<::CK_TOKEN_INFO>(info, [&](::CK_TOKEN_INFO* i) { return W().C_GetTokenInfo(slot, i); });
  });
}

VEMOX_EXPORT HRV C_GetMechanismList(HUL slotId, HUL* mechanisms, HUL* count) {
  return Ready([&] {
    u32 slot = 0;
    if (!In(slotId, slot)) return HRV(CKR_SLOT_ID_INVALID);
    return ListCall(mechanisms, count,
                    [&](u32* list, u32* n) { return W().C_GetMechanismList(slot, list, n); });
  });
}

VEMOX_EXPORT HRV C_GetMechanismInfo(HUL slotId, HUL type, host::CK_MECHANISM_INFO* info) {
  return Ready([&] {
    u32 slot = 0, mechanism = 0;
    if (!In(slotId, slot)) return HRV(CKR_SLOT_ID_INVALID);
    if (!In(type, mechanism)) return HRV(CKR_MECHANISM_INVALID);
    return InfoCall<::CK_MECHANISM_INFO>(
        info, [&](::CK_MECHANISM_INFO* i) { return W().C_GetMechanismInfo(slot, mechanism, i); });
  });
}

VEMOX_EXPORT HRV C_InitToken(HUL slotId, u8* pin, HUL pinLength, u8* label) {
  return Ready([&] {
    u32 slot = 0, length = 0;
    if (!In(slotId, slot) || !InLength(pinLength, length)) return HRV(CKR_ARGUMENTS_BAD);
    return HRV(W().C_InitToken(slot, pin, length, label));
  });
}

VEMOX_EXPORT HRV C_InitPIN(HUL session, u8* pin, HUL pinLength) {
  return Ready([&] {
    u32 s = 0, length = 0;
    if (!In(session, s) || !InLength(pinLength, length)) return HRV(CKR_ARGUMENTS_BAD);
    return HRV(W().C_InitPIN(s, pin, length));
  });
}

VEMOX_EXPORT HRV C_SetPIN(HUL session, u8* oldPin, HUL oldLength, u8* newPin, HUL newLength) {
  return Ready(
      [&] { return PinPair(session, oldPin, oldLength, newPin, newLength, &CWrapperPKCS11::C_SetPIN); });
}

// ---- sessions ----

VEMOX_EXPORT HRV C_OpenSession(HUL slotId, HUL flags, void* application, host::CK_NOTIFY notify,
                               HUL* session) {
  return Ready([&] {
    u32 slot = 0, f = 0;
    if (!In(slotId, slot)) return HRV(CKR_SLOT_ID_INVALID);
    if (!In(flags, f)) return HRV(CKR_ARGUMENTS_BAD);
    OutArg handle(session);
    if (notify == nullptr) return handle.Done(W().C_OpenSession(slot, f, application, nullptr, handle.get()));
    NotifyRecord* record = TakeRecord(notify, application, slot);
    const CK_RV rv = W().C_OpenSession(slot, f, record, &NotifyThunk, handle.get());
    if (rv == CKR_OK && session != nullptr) {
      KeepRecord(*handle.get(), record);
    } else {
      DropRecord(record);
    }
    return handle.Done(rv);
  });
}

VEMOX_EXPORT HRV C_CloseSession(HUL session) {
  return Ready([&] {
    u32 s = 0;
    if (!In(session, s)) return HRV(CKR_SESSION_HANDLE_INVALID);
    const CK_RV rv = W().C_CloseSession(s);
    if (rv == CKR_OK) ReleaseRecords(s, false);
    return HRV(rv);
  });
}

VEMOX_EXPORT HRV C_CloseAllSessions(HUL slotId) {
  return Ready([&] {
    u32 slot = 0;
    if (!In(slotId, slot)) return HRV(CKR_SLOT_ID_INVALID);
    const CK_RV rv = W().C_CloseAllSessions(slot);
    if (rv == CKR_OK) ReleaseRecords(slot, true);
    return HRV(rv);
  });
}

VEMOX_EXPORT HRV C_GetSessionInfo(HUL session, host::CK_SESSION_INFO* info) {
  return Ready([&] {
    u32 s = 0;
    if (!In(session, s)) return HRV(CKR_SESSION_HANDLE_INVALID);
    return InfoCall<::CK_SESSION_INFO>(info,
                                       [&](::CK_SESSION_INFO* i) { return W().C_GetSessionInfo(s, i); });
  });
}

VEMOX_EXPORT HRV C_GetOperationState(HUL session, u8* state, HUL* stateLength) {
  return Ready([&] { return FinalCall(&CWrapperPKCS11::C_GetOperationState, session, state, stateLength); });
}

VEMOX_EXPORT HRV C_SetOperationState(HUL session, u8* state, HUL stateLength, HUL encryptionKey,
                                     HUL authenticationKey) {
  return Ready([&] {
    u32 s = 0, length = 0, e = 0, a = 0;
    if (!In(session, s) || !InLength(stateLength, length) || !In(encryptionKey, e) || !In(authenticationKey, a)) {
      return HRV(CKR_ARGUMENTS_BAD);
    }
    return HRV(W().C_SetOperationState(s, state, length, e, a));
  });
}

VEMOX_EXPORT HRV C_Login(HUL session, HUL userType, u8* pin, HUL pinLength) {
  return Ready([&] {
    u32 s = 0, user = 0, length = 0;
    if (!In(session, s) || !InLength(pinLength, length)) return HRV(CKR_ARGUMENTS_BAD);
    if (!In(userType, user)) return HRV(CKR_USER_TYPE_INVALID);
    return HRV(W().C_Login(s, user, pin, length));
  });
}

VEMOX_EXPORT HRV C_Logout(HUL session) {
  return Ready([&] { return OnSession(&CWrapperPKCS11::C_Logout, session); });
}

// ---- objects ----

VEMOX_EXPORT HRV C_CreateObject(HUL session, host::CK_ATTRIBUTE* templ, HUL count, HUL* object) {
  return Ready([&] {
    u32 s = 0;
    if (!In(session, s)) return HRV(CKR_ARGUMENTS_BAD);
    CHostTemplate t;
    if (CK_RV rv = t.FromHost(templ, count, false); rv != CKR_OK) return HRV(rv);
    OutArg handle(object);
    return handle.Done(W().C_CreateObject(s, t.Internal(), t.InternalCount(), handle.get()));
  });
}

VEMOX_EXPORT HRV C_CopyObject(HUL session, HUL object, host::CK_ATTRIBUTE* templ, HUL count, HUL* newObject) {
  return Ready([&] {
    u32 s = 0, o = 0;
    if (!In(session, s) || !In(object, o)) return HRV(CKR_ARGUMENTS_BAD);
    CHostTemplate t;
    if (CK_RV rv = t.FromHost(templ, count, false); rv != CKR_OK) return HRV(rv);
    OutArg handle(newObject);
    return handle.Done(W().C_CopyObject(s, o, t.Internal(), t.InternalCount(), handle.get()));
  });
}

VEMOX_EXPORT HRV C_DestroyObject(HUL session, HUL object) {
  return Ready([&] {
    u32 s = 0, o = 0;
    if (!In(session, s) || !In(object, o)) return HRV(CKR_ARGUMENTS_BAD);
    return HRV(W().C_DestroyObject(s, o));
  });
}

VEMOX_EXPORT HRV C_GetObjectSize(HUL session, HUL object, HUL* size) {
  return Ready([&] {
    u32 s = 0, o = 0;
    if (!In(session, s) || !In(object, o)) return HRV(CKR_ARGUMENTS_BAD);
    OutArg result(size);
    return result.Done(W().C_GetObjectSize(s, o, result.get()));
  });
}

VEMOX_EXPORT HRV C_GetAttributeValue(HUL session, HUL object, host::CK_ATTRIBUTE* templ, HUL count) {
  return Ready([&] {
    u32 s = 0, o = 0;
    if (!In(session, s) || !In(object, o)) return HRV(CKR_ARGUMENTS_BAD);
    CHostTemplate t;
    if (CK_RV rv = t.FromHost(templ, count, true); rv != CKR_OK) return HRV(rv);
    const CK_RV rv = W().C_GetAttributeValue(s, o, t.Internal(), t.InternalCount());
    // These results still carry a value or length for every attribute.
    if (rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
        rv == CKR_BUFFER_TOO_SMALL) {
      const CK_RV back = t.ResultsToHost(templ);
      if (rv == CKR_OK) return HRV(back);
    }
    return HRV(rv);
  });
}

VEMOX_EXPORT HRV C_SetAttributeValue(HUL session, HUL object, host::CK_ATTRIBUTE* templ, HUL count) {
  return Ready([&] {
    u32 s = 0, o = 0;
    if (!In(session, s) || !In(object, o)) return HRV(CKR_ARGUMENTS_BAD);
    CHostTemplate t;
    if (CK_RV rv = t.FromHost(templ, count, false); rv != CKR_OK) return HRV(rv);
    return HRV(W().C_SetAttributeValue(s, o, t.Internal(), t.InternalCount()));
  });
}

VEMOX_EXPORT HRV C_FindObjectsInit(HUL session, host::CK_ATTRIBUTE* templ, HUL count) {
  return Ready([&] {
    u32 s = 0;
    if (!In(session, s)) return HRV(CKR_ARGUMENTS_BAD);
    CHostTemplate t;
    if (CK_RV rv = t.FromHost(templ, count, false); rv != CKR_OK) return HRV(rv);
    return HRV(W().C_FindObjectsInit(s, t.Internal(), t.InternalCount()));
  });
}

VEMOX_EXPORT HRV C_FindObjects(HUL session, HUL* objects, HUL maxCount, HUL* count) {
  return Ready([&] {
    u32 s = 0;
    if (!In(session, s)) return HRV(CKR_ARGUMENTS_BAD);
    const u32 room = maxCount > kMaxListEntries ? kMaxListEntries : u32(maxCount);
    std::vector<u32> found(objects ? room : 0);
    u32 n = 0;
    const CK_RV rv = W().C_FindObjects(s, objects ? found.data() : nullptr, room, count ? &n : nullptr);
    if (rv == CKR_OK && count) {
      if (n > found.size()) n = u32(found.size());
      HostArrayFromInternal(found.data(), objects, n);
      *count = n;
    }
    return HRV(rv);
  });
}

VEMOX_EXPORT HRV C_FindObjectsFinal(HUL session) {
  return Ready([&] { return OnSession(&CWrapperPKCS11::C_FindObjectsFinal, session); });
}

// ---- encryption, decryption, digests, signatures ----

VEMOX_EXPORT HRV C_EncryptInit(HUL session, host::CK_MECHANISM* mechanism, HUL key) {
  return Ready([&] { return OperationInit(&CWrapperPKCS11::C_EncryptInit, session, mechanism, key); });
}

VEMOX_EXPORT HRV C_Encrypt(HUL session, u8* data, HUL dataLength, u8* encrypted, HUL* encryptedLength) {
  return Ready([&] {
    return DataOutCall(&CWrapperPKCS11::C_Encrypt, session, data, dataLength, encrypted, encryptedLength);
  });
}

VEMOX_EXPORT HRV C_EncryptUpdate(HUL session, u8* part, HUL partLength, u8* encrypted, HUL* encryptedLength) {
  return Ready([&] {
    return DataOutCall(&CWrapperPKCS11::C_EncryptUpdate, session, part, partLength, encrypted,
                       encryptedLength);
  });
}

VEMOX_EXPORT HRV C_EncryptFinal(HUL session, u8* encrypted, HUL* encryptedLength) {
  return Ready(
      [&] { return FinalCall(&CWrapperPKCS11::C_EncryptFinal, session, encrypted, encryptedLength); });
}

VEMOX_EXPORT HRV C_DecryptInit(HUL session, host::CK_MECHANISM* mechanism, HUL key) {
  return Ready([&] { return OperationInit(&CWrapperPKCS11::C_DecryptInit, session, mechanism, key); });
}

VEMOX_EXPORT HRV C_Decrypt(HUL session, u8* encrypted, HUL encryptedLength, u8* data, HUL* dataLength) {
  return Ready([&] {
    return DataOutCall(&CWrapperPKCS11::C_Decrypt, session, encrypted, encryptedLength, data, dataLength);
  });
}

VEMOX_EXPORT HRV C_DecryptUpdate(HUL session, u8* encrypted, HUL encryptedLength, u8* part, HUL* partLength) {
  return Ready([&] {
    return DataOutCall(&CWrapperPKCS11::C_DecryptUpdate, session, encrypted, encryptedLength, part,
                       partLength);
  });
}

VEMOX_EXPORT HRV C_DecryptFinal(HUL session, u8* part, HUL* partLength) {
  return Ready([&] { return FinalCall(&CWrapperPKCS11::C_DecryptFinal, session, part, partLength); });
}

VEMOX_EXPORT HRV C_DigestInit(HUL session, host::CK_MECHANISM* mechanism) {
  return Ready([&] {
    u32 s = 0;
    if (!In(session, s)) return HRV(CKR_ARGUMENTS_BAD);
    CHostMechanism m;
    if (CK_RV rv = m.FromHost(mechanism); rv != CKR_OK) return HRV(rv);
    return HRV(W().C_DigestInit(s, m.Internal()));
  });
}

VEMOX_EXPORT HRV C_Digest(HUL session, u8* data, HUL dataLength, u8* digest, HUL* digestLength) {
  return Ready([&] {
    return DataOutCall(&CWrapperPKCS11::C_Digest, session, data, dataLength, digest, digestLength);
  });
}

VEMOX_EXPORT HRV C_DigestUpdate(HUL session, u8* part, HUL partLength) {
  return Ready([&] { return DataInCall(&CWrapperPKCS11::C_DigestUpdate, session, part, partLength); });
}

VEMOX_EXPORT HRV C_DigestKey(HUL session, HUL key) {
  return Ready([&] {
    u32 s = 0, k = 0;
    if (!In(session, s) || !In(key, k)) return HRV(CKR_ARGUMENTS_BAD);
    return HRV(W().C_DigestKey(s, k));
  });
}

VEMOX_EXPORT HRV C_DigestFinal(HUL session, u8* digest, HUL* digestLength) {
  return Ready([&] { return FinalCall(&CWrapperPKCS11::C_DigestFinal, session, digest, digestLength); });
}

VEMOX_EXPORT HRV C_SignInit(HUL session, host::CK_MECHANISM* mechanism, HUL key) {
  return Ready([&] { return OperationInit(&CWrapperPKCS11::C_SignInit, session, mechanism, key); });
}

VEMOX_EXPORT HRV C_Sign(HUL session, u8* data, HUL dataLength, u8* signature, HUL* signatureLength) {
  return Ready([&] {
    return DataOutCall(&CWrapperPKCS11::C_Sign, session, data, dataLength, signature, signatureLength);
  });
}

VEMOX_EXPORT HRV C_SignUpdate(HUL session, u8* part, HUL partLength) {
  return Ready([&] { return DataInCall(&CWrapperPKCS11::C_SignUpdate, session, part, partLength); });
}

VEMOX_EXPORT HRV C_SignFinal(HUL session, u8* signature, HUL* signatureLength) {
  return Ready([&] { return FinalCall(&CWrapperPKCS11::C_SignFinal, session, signature, signatureLength); });
}

VEMOX_EXPORT HRV C_SignRecoverInit(HUL session, host::CK_MECHANISM* mechanism, HUL key) {
  return Ready([&] { return OperationInit(&CWrapperPKCS11::C_SignRecoverInit, session, mechanism, key); });
}

VEMOX_EXPORT HRV C_SignRecover(HUL session, u8* data, HUL dataLength, u8* signature, HUL* signatureLength) {
  return Ready([&] {
    return DataOutCall(&CWrapperPKCS11::C_SignRecover, session, data, dataLength, signature, signatureLength);
  });
}

VEMOX_EXPORT HRV C_VerifyInit(HUL session, host::CK_MECHANISM* mechanism, HUL key) {
  return Ready([&] { return OperationInit(&CWrapperPKCS11::C_VerifyInit, session, mechanism, key); });
}

VEMOX_EXPORT HRV C_Verify(HUL session, u8* data, HUL dataLength, u8* signature, HUL signatureLength) {
  return Ready([&] {
    u32 s = 0, n = 0, m = 0;
    if (!In(session, s) || !InLength(dataLength, n) || !InLength(signatureLength, m)) return HRV(CKR_ARGUMENTS_BAD);
    return HRV(W().C_Verify(s, data, n, signature, m));
  });
}

VEMOX_EXPORT HRV C_VerifyUpdate(HUL session, u8* part, HUL partLength) {
  return Ready([&] { return DataInCall(&CWrapperPKCS11::C_VerifyUpdate, session, part, partLength); });
}

VEMOX_EXPORT HRV C_VerifyFinal(HUL session, u8* signature, HUL signatureLength) {
  return Ready(
      [&] { return DataInCall(&CWrapperPKCS11::C_VerifyFinal, session, signature, signatureLength); });
}

VEMOX_EXPORT HRV C_VerifyRecoverInit(HUL session, host::CK_MECHANISM* mechanism, HUL key) {
  return Ready([&] { return OperationInit(&CWrapperPKCS11::C_VerifyRecoverInit, session, mechanism, key); });
}

VEMOX_EXPORT HRV C_VerifyRecover(HUL session, u8* signature, HUL signatureLength, u8* data, HUL* dataLength) {
  return Ready([&] {
    return DataOutCall(&CWrapperPKCS11::C_VerifyRecover, session, signature, signatureLength, data,
                       dataLength);
  });
}

// The dual-function updates are not offered.
VEMOX_EXPORT HRV C_DigestEncryptUpdate(HUL, u8*, HUL, u8*, HUL*) { return CKR_FUNCTION_NOT_SUPPORTED; }
VEMOX_EXPORT HRV C_DecryptDigestUpdate(HUL, u8*, HUL, u8*, HUL*) { return CKR_FUNCTION_NOT_SUPPORTED; }
VEMOX_EXPORT HRV C_SignEncryptUpdate(HUL, u8*, HUL, u8*, HUL*) { return CKR_FUNCTION_NOT_SUPPORTED; }
VEMOX_EXPORT HRV C_DecryptVerifyUpdate(HUL, u8*, HUL, u8*, HUL*) { return CKR_FUNCTION_NOT_SUPPORTED; }

// ---- keys ----

VEMOX_EXPORT HRV C_GenerateKey(HUL session, host::CK_MECHANISM* mechanism, host::CK_ATTRIBUTE* templ,
                               HUL count, HUL* key) {
  return Ready([&] {
    u32 s = 0;
    if (!In(session, s)) return HRV(CKR_ARGUMENTS_BAD);
    CHostMechanism m;
    CHostTemplate t;
    if (CK_RV rv = m.FromHost(mechanism); rv != CKR_OK) return HRV(rv);
    if (CK_RV rv = t.FromHost(templ, count, false); rv != CKR_OK) return HRV(rv);
    OutArg handle(key);
    return handle.Done(W().C_GenerateKey(s, m.Internal(), t.Internal(), t.InternalCount(), handle.get()));
  });
}

VEMOX_EXPORT HRV C_GenerateKeyPair(HUL session, host::CK_MECHANISM* mechanism,
                                   host::CK_ATTRIBUTE* publicTemplate, HUL publicCount,
                                   host::CK_ATTRIBUTE* privateTemplate, HUL privateCount, HUL* publicKey,
                                   HUL* privateKey) {
  return Ready([&] {
    u32 s = 0;
    if (!In(session, s)) return HRV(CKR_ARGUMENTS_BAD);
    CHostMechanism m;
    CHostTemplate pub, priv;
    if (CK_RV rv = m.FromHost(mechanism); rv != CKR_OK) return HRV(rv);
    if (CK_RV rv = pub.FromHost(publicTemplate, publicCount, false); rv != CKR_OK) return HRV(rv);
    if (CK_RV rv = priv.FromHost(privateTemplate, privateCount, false); rv != CKR_OK) return HRV(rv);
    OutArg pubHandle(publicKey), privHandle(privateKey);
    const CK_RV rv =
        W().C_GenerateKeyPair(s, m.Internal(), pub.Internal(), pub.InternalCount(), priv.Internal(),
                              priv.InternalCount(), pubHandle.get(), privHandle.get());
    pubHandle.Done(rv);
    return privHandle.Done(rv);
  });
}

VEMOX_EXPORT HRV C_WrapKey(HUL session, host::CK_MECHANISM* mechanism, HUL wrappingKey, HUL key, u8* wrapped,
                           HUL* wrappedLength) {
  return Ready([&] {
    u32 s = 0, w = 0, k = 0;
    if (!In(session, s) || !In(wrappingKey, w) || !In(key, k)) return HRV(CKR_ARGUMENTS_BAD);
    CHostMechanism m;
    if (CK_RV rv = m.FromHost(mechanism); rv != CKR_OK) return HRV(rv);
    LengthArg length(wrappedLength);
    return HRV(W().C_WrapKey(s, m.Internal(), w, k, wrapped, length.get()));
  });
}

VEMOX_EXPORT HRV C_UnwrapKey(HUL session, host::CK_MECHANISM* mechanism, HUL unwrappingKey, u8* wrapped,
                             HUL wrappedLength, host::CK_ATTRIBUTE* templ, HUL count, HUL* key) {
  return Ready([&] {
    u32 s = 0, u = 0, length = 0;
    if (!In(session, s) || !In(unwrappingKey, u) || !InLength(wrappedLength, length)) {
      return HRV(CKR_ARGUMENTS_BAD);
    }
    CHostMechanism m;
    CHostTemplate t;
    if (CK_RV rv = m.FromHost(mechanism); rv != CKR_OK) return HRV(rv);
    if (CK_RV rv = t.FromHost(templ, count, false); rv != CKR_OK) return HRV(rv);
    OutArg handle(key);
    return handle.Done(
        W().C_UnwrapKey(s, m.Internal(), u, wrapped, length, t.Internal(), t.InternalCount(), handle.get()));
  });
}

VEMOX_EXPORT HRV C_DeriveKey(HUL session, host::CK_MECHANISM* mechanism, HUL baseKey,
                             host::CK_ATTRIBUTE* templ, HUL count, HUL* key) {
  return Ready([&] {
    u32 s = 0, b = 0;
    if (!In(session, s) || !In(baseKey, b)) return HRV(CKR_ARGUMENTS_BAD);
    CHostMechanism m;
    CHostTemplate t;
    if (CK_RV rv = m.FromHost(mechanism); rv != CKR_OK) return HRV(rv);
    if (CK_RV rv = t.FromHost(templ, count, false); rv != CKR_OK) return HRV(rv);
    OutArg handle(key);
    return handle.Done(W().C_DeriveKey(s, m.Internal(), b, t.Internal(), t.InternalCount(), handle.get()));
  });
}

VEMOX_EXPORT HRV C_SeedRandom(HUL session, u8* seed, HUL seedLength) {
  return Ready([&] { return DataInCall(&CWrapperPKCS11::C_SeedRandom, session, seed, seedLength); });
}

VEMOX_EXPORT HRV C_GenerateRandom(HUL session, u8* random, HUL randomLength) {
  return Ready([&] { return DataInCall(&CWrapperPKCS11::C_GenerateRandom, session, random, randomLength); });
}

// Functions never run in parallel with the caller.
VEMOX_EXPORT HRV C_GetFunctionStatus(HUL) { return CKR_FUNCTION_NOT_PARALLEL; }
VEMOX_EXPORT HRV C_CancelFunction(HUL) { return CKR_FUNCTION_NOT_PARALLEL; }

VEMOX_EXPORT HRV C_WaitForSlotEvent(HUL flags, HUL* slot, void* reserved) {
  return Ready([&] {
    u32 f = 0;
    if (!In(flags, f)) return HRV(CKR_ARGUMENTS_BAD);
    OutArg result(slot);
    return result.Done(W().C_WaitForSlotEvent(f, result.get(), reserved));
  });
}

// ---- vendor functions ----

VEMOX_EXPORT HRV C_SetTraceCallback(TraceOutputCallback callback) {
  return Guard([&] { return HRV(W().C_SetTraceCallback(callback)); });
}

VEMOX_EXPORT HRV C_ApplicationTrace(const char* source, const char* text) {
  return Guard([&] { return HRV(W().C_ApplicationTrace(source, text)); });
}

VEMOX_EXPORT HRV C_Reinitialize(HUL slotId) {
  return Ready([&] {
    u32 slot = 0;
    if (!In(slotId, slot)) return HRV(CKR_SLOT_ID_INVALID);
    return HRV(W().C_Reinitialize(slot));
  });
}

VEMOX_EXPORT HRV C_HasNewEvent(HUL* counter) {
  return Ready([&] {
    if (counter == nullptr) return HRV(W().C_HasNewEvent(nullptr));
    u32 value = u32(*counter);
    const CK_RV rv = W().C_HasNewEvent(&value);
    *counter = value;
    return HRV(rv);
  });
}

VEMOX_EXPORT HRV C_ResetToken(HUL slotId, u8* pin, HUL pinLength) {
  return Ready([&] {
    u32 slot = 0, length = 0;
    if (!In(slotId, slot) || !InLength(pinLength, length)) return HRV(CKR_ARGUMENTS_BAD);
    return HRV(W().C_ResetToken(slot, pin, length));
  });
}

VEMOX_EXPORT HRV C_UnlockPIN(HUL session, u8* puk, HUL pukLength, u8* pin, HUL pinLength) {
  return Ready(
      [&] { return PinPair(session, puk, pukLength, pin, pinLength, &CWrapperPKCS11::C_UnlockPIN); });
}

// The same operation with the pairs the other way round.
VEMOX_EXPORT HRV C_UnblockPIN(HUL session, u8* pin, HUL pinLength, u8* puk, HUL pukLength) {
  return Ready(
      [&] { return PinPair(session, puk, pukLength, pin, pinLength, &CWrapperPKCS11::C_UnlockPIN); });
}

VEMOX_EXPORT HRV C_GenerateChallenge(HUL session, u8* challenge, HUL* challengeLength) {
  return Ready(
      [&] { return FinalCall(&CWrapperPKCS11::C_GenerateChallenge, session, challenge, challengeLength); });
}

VEMOX_EXPORT HRV C_SetTokenTimeout(HUL slotId, HUL value) {
  return Ready([&] {
    u32 slot = 0, v = 0;
    if (!In(slotId, slot) || !In(value, v)) return HRV(CKR_ARGUMENTS_BAD);
    return HRV(W().C_SetTokenTimeout(slot, v));
  });
}

VEMOX_EXPORT HRV C_SetVariable(const char* name, const char* value) {
  return Guard([&] { return HRV(W().C_SetVariable(name, value)); });
}

VEMOX_EXPORT HRV C_GetVariable(const char* name, char* buffer, HUL size) {
  return Guard([&] { return HRV(W().C_GetVariable(name, buffer, Room(size))); });
}

VEMOX_EXPORT HRV C_AddExternalSlot(const void* reader, HUL* firstSlotId, HUL* slotCount) {
  return Ready([&] {
    OutArg first(firstSlotId), count(slotCount);
    const CK_RV rv = W().C_AddExternalSlot(reader, first.get(), count.get());
    first.Done(rv);
    return count.Done(rv);
  });
}

VEMOX_EXPORT HRV C_RemoveExternalSlot(HUL slotId) {
  return Ready([&] {
    u32 slot = 0;
    if (!In(slotId, slot)) return HRV(CKR_SLOT_ID_INVALID);
    return HRV(W().C_RemoveExternalSlot(slot));
  });
}

VEMOX_EXPORT HRV C_AddExternalGenerator(HUL mechanism, const char* name, ExternalGenerator generator) {
  return Guard([&] {
    u32 m = 0;
    if (!In(mechanism, m)) return HRV(CKR_MECHANISM_INVALID);
    return HRV(W().C_AddExternalGenerator(m, name, generator));
  });
}

VEMOX_EXPORT HRV C_AddExternalProtector(ProtectorCallback protect, ProtectorCallback unprotect) {
  return Guard([&] { return HRV(W().C_AddExternalProtector(protect, unprotect)); });
}

VEMOX_EXPORT HRV C_AddExternalStorage(ExternalStorageRead read, ExternalStorageWrite write) {
  return Guard([&] { return HRV(W().C_AddExternalStorage(read, write)); });
}

// ---- the list ----

namespace {

host::CK_FUNCTION_LIST gExported;

void FillList(host::CK_FUNCTION_LIST& l) {
#define VEMOX_EXPORTED(field, name, trace, rule, params, args) field,
  l = host::CK_FUNCTION_LIST{{2, 11},
                             VEMOX_PKCS11_STANDARD_FUNCTIONS(VEMOX_EXPORTED)
                                 VEMOX_PKCS11_VENDOR_FUNCTIONS(VEMOX_EXPORTED) nullptr};
#undef VEMOX_EXPORTED
}

}  // namespace

VEMOX_EXPORT HRV C_GetFunctionList(host::CK_FUNCTION_LIST** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  FillList(gExported);
  *list = &gExported;
  return CKR_OK;
}
