/*
 * Lets the program use an external PKCS #11 library, whose interface has 64-bit numbers, through a
 * function list in the internal 32-bit form. Loading copies the library's list into gHost and
 * builds the adapter list kept in gAdapter, both under gBindLock. An adapter entry widens its
 * arguments, calls the same entry of gHost and narrows the result code, lengths and handles on the
 * way back; templates, mechanisms and structures go through the host ABI converters. Sessions
 * opened with a callback keep a record under a separate lock until they are closed. Calls read
 * gHost without a lock, so the library must be loaded before the first call and unloaded only
 * after the last one has returned.
 */
#include "faces/Pkcs11ExternalLibrary.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "core/Config.h"
#include "core/Trace.h"
#include "faces/Pkcs11HostAbi.h"
#include "pkcs11/FunctionList.h"
#include "system/OsModule.h"

namespace {

constexpr char kSection[] = "Service PKCS11";

// The library's own list as it reported it (version and the 68 standard
// entries; the vendor places stay null), and the adapter handed out for it.
// Bound while the library is loaded.
std::mutex gBindLock;
host::CK_FUNCTION_LIST gHost{};
CK_FUNCTION_LIST* gAdapter = nullptr;

// Takes no lock, so a call that blocks inside the library, such as a wait for a slot event, does
// not hold up the others. In return gHost may change only while no adapter call is running.
const host::CK_FUNCTION_LIST& Host() { return gHost; }

// ---- scalar conversions ----

// Handles and slot ids are names, not quantities: they widen unchanged and a
// name the library gives back must fit 32 bits.
host::CK_ULONG Widen(u32 value) { return value; }

// Leaves *out untouched when the value does not fit: 0xFFFFFFFF passes, 0x100000000 gives false.
bool Narrow(host::CK_ULONG value, u32* out) {
  if (value > 0xFFFFFFFFUL) return false;
  *out = static_cast<u32>(value);
  return true;
}

// A result code of the library; one that does not fit 32 bits cannot be
// told apart from ours and becomes a general error.
CK_RV Result(host::CK_RV rv) { return rv > 0xFFFFFFFFUL ? CKR_GENERAL_ERROR : static_cast<CK_RV>(rv); }

// A length or count in and out of the library. The host copy lives for one
// call; Back() writes it into the caller's 32-bit place.
class Length {
 public:
  // The caller's value is read at once, because it is the buffer capacity the library has to see.
  // A null place counts as 0.
  explicit Length(CK_ULONG* place) : place_(place), value_(place ? Widen(*place) : 0) {}
  // A null place reaches the library as null, so the library's own argument check decides the
  // answer.
  host::CK_ULONG* Get() { return place_ ? &value_ : nullptr; }
  host::CK_ULONG Value() const { return value_; }
  // Carries the library's answer back; a length that does not fit turns the
  // result into a general error (the caller could not use it anyway).
  CK_RV Back(CK_RV rv) const {
    // Only these two results come with a meaningful length: the size written, or the size needed.
    // On others the caller's number keeps its old value.
    if (!place_ || (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)) return rv;
    // Converted into a local first, so that a length that does not fit leaves the caller's place
    // as it was.
    u32 value = 0;
    if (HostUlongToInternal(value_, &value) != CKR_OK) return CKR_GENERAL_ERROR;
    *place_ = value;
    return rv;
  }

 private:
  CK_ULONG* place_;
  host::CK_ULONG value_;
};

// A handle the library writes for the caller.
class HandleOut {
 public:
  explicit HandleOut(u32* place) : place_(place) {}
  host::CK_ULONG* Get() { return place_ ? &value_ : nullptr; }
  // Unlike a length, a handle is carried back only on CKR_OK; otherwise the caller's place is not
  // written.
  CK_RV Back(CK_RV rv) const {
    if (!place_ || rv != CKR_OK) return rv;
    return Narrow(value_, place_) ? CKR_OK : CKR_GENERAL_ERROR;
  }

 private:
  u32* place_;
  host::CK_ULONG value_ = 0;
};

// An array of handles, slot ids or mechanism types the library fills:
// `count` is the caller's capacity in, the number of elements out.
CK_RV ArrayBack(CK_RV rv, const std::vector<host::CK_ULONG>& values, host::CK_ULONG count, u32* out) {
  if (rv != CKR_OK || !out) return rv;
  // The count comes from the library, and one above the capacity it was given would read past the
  // end of the vector.
  if (count > values.size()) return CKR_GENERAL_ERROR;
  for (host::CK_ULONG i = 0; i < count; ++i) {
    // Elements are written as they are converted. If the third does not fit, the first two are
    // already in the caller's array when the error is returned, so the array means nothing unless
    // the result is CKR_OK.
    if (!Narrow(values[i], &out[i])) return CKR_GENERAL_ERROR;
  }
  return rv;
}

// Every entry runs inside this: a missing entry is a general error, and no
// exception (out of memory while converting) leaves the adapter.
template <typename Body>
CK_RV Guard(bool present, Body body) noexcept {
  // FillAdapter places no entry the library lacks, so calls through the bound list pass this test.
  // It also answers a call made with an entry pointer kept from before the unload, since unloading
  // clears gHost.
  if (!present) return CKR_GENERAL_ERROR;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    // The function is noexcept, so an exception that got past these handlers would end the
    // process. New work in an entry therefore belongs inside the body.
    return CKR_GENERAL_ERROR;
  }
}

// Supplies both arguments of Guard: the test for the entry and the head of the lambda. The braces
// that follow a use are the lambda's body. Capturing by reference is enough, because Guard runs
// the body before it returns.
#define HOST_ENTRY(name) Host().name != nullptr, [&]() -> CK_RV

// ---- session notifications ----

// The application's notify callback speaks the internal form; the library
// calls a host-form one. Each session opened with a callback keeps the pair
// until the session is closed.
struct Notify {
  CK_NOTIFY notify;
  void* application;
  // Kept because closing all sessions of a slot names only the slot, while the records are stored
  // by session.
  CK_SLOT_ID slot;
};
// Guards both gNotifies and gPending. The records are held by pointer because the library keeps
// the address of each one; it must not move when a record passes from one container to the other
// or when a container grows.
std::mutex gNotifyLock;
std::map<host::CK_SESSION_HANDLE, std::unique_ptr<Notify>> gNotifies;
// The record of a session that is being opened, until its handle is known.
std::vector<std::unique_ptr<Notify>> gPending;

// Called by the library with the record that AdOpenSession gave it in place of the application's
// pointer. It takes no gNotifyLock, so the application's callback may itself call adapter entries
// that need that lock.
host::CK_RV HostNotify(host::CK_SESSION_HANDLE session, host::CK_NOTIFICATION event, void* application) {
  const auto* record = static_cast<const Notify*>(application);
  u32 handle = 0;
  u32 what = 0;
  // An event that cannot be expressed in 32 bits is dropped. CKR_OK tells the library to carry on,
  // where CKR_CANCEL would ask it to stop the operation.
  if (!record || !record->notify || !Narrow(session, &handle) || !Narrow(event, &what)) return CKR_OK;
  return HostUlongFromInternal(record->notify(handle, what, record->application));
}

// Sessions opened without a callback have no record; erasing their handle does nothing.
void ForgetNotify(host::CK_SESSION_HANDLE session) {
  std::lock_guard<std::mutex> hold(gNotifyLock);
  gNotifies.erase(session);
}

void ForgetSlotNotifies(CK_SLOT_ID slot) {
  std::lock_guard<std::mutex> hold(gNotifyLock);
  std::erase_if(gNotifies, [slot](const auto& entry) { return entry.second->slot == slot; });
}

void ForgetAllNotifies() {
  std::lock_guard<std::mutex> hold(gNotifyLock);
  // Records of sessions still being opened belong to their callers.
  gNotifies.clear();
}

// ---- general ----

CK_RV AdInitialize(void* initArgs) {
  return Guard(HOST_ENTRY(C_Initialize) {
    // Must stay in scope until the library call is over, since the converter may point args into
    // it.
    host::CK_C_INITIALIZE_ARGS storage{};
    void* args = nullptr;
    const CK_RV rv = HostInitArgsFromInternal(initArgs, &storage, &args);
    if (rv != CKR_OK) return rv;
    return Result(Host().C_Initialize(args));
  });
}

CK_RV AdFinalize(void* reserved) {
  return Guard(HOST_ENTRY(C_Finalize) {
    const CK_RV rv = Result(Host().C_Finalize(reserved));
    // Dropped only after success: if finalizing fails, sessions may still be open and the library
    // may still call HostNotify with their records.
    if (rv == CKR_OK) ForgetAllNotifies();
    return rv;
  });
}

// The pattern of the information calls: the library fills a local host-form structure, which is
// converted into the caller's only on CKR_OK. A null info is passed on as null, so the library
// judges it. On an error the caller's structure is not touched.
CK_RV AdGetInfo(CK_INFO* info) {
  return Guard(HOST_ENTRY(C_GetInfo) {
    host::CK_INFO got{};
    const CK_RV rv = Result(Host().C_GetInfo(info ? &got : nullptr));
    return rv == CKR_OK ? HostToInternal(got, info) : rv;
  });
}

CK_RV AdGetFunctionList(CK_FUNCTION_LIST** list) {
  if (!list) return CKR_ARGUMENTS_BAD;
  // Held over both reads of gAdapter, so the pointer handed out and the result code agree. With
  // nothing bound the caller gets a null list and a general error.
  std::lock_guard<std::mutex> hold(gBindLock);
  *list = gAdapter;
  return gAdapter ? CKR_OK : CKR_GENERAL_ERROR;
}

// Slot lists and mechanism lists share their shape: an optional array whose
// capacity and element count travel through `count`.
template <typename Call>
CK_RV ListCall(u32* items, CK_ULONG* count, Call call) {
  Length length(count);
  // With items null the caller asks only for the number, so nothing is allocated and the library
  // gets null. With a capacity of 4 and 2 slots present, the vector holds 4 values, the library
  // fills 2 and sets the length to 2, and ArrayBack copies 2.
  std::vector<host::CK_ULONG> values(items && count ? *count : 0);
  const CK_RV rv = Result(call(items ? values.data() : nullptr, length.Get()));
  // The length goes back before the array, because on CKR_BUFFER_TOO_SMALL the caller still needs
  // the required count although no elements are copied. After the call length.Value() is the
  // library's count and no longer the capacity.
  const CK_RV back = length.Back(rv);
  return ArrayBack(back, values, count ? length.Value() : 0, items);
}

CK_RV AdGetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count) {
  return Guard(HOST_ENTRY(C_GetSlotList) {
    return ListCall(slots, count, [&](host::CK_ULONG* values, host::CK_ULONG* length) {
      return Host().C_GetSlotList(tokenPresent, values, length);
    });
  });
}

CK_RV AdGetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO* info) {
  return Guard(HOST_ENTRY(C_GetSlotInfo) {
    host::CK_SLOT_INFO got{};
    const CK_RV rv = Result(Host().C_GetSlotInfo(Widen(slotId), info ? &got : nullptr));
    return rv == CKR_OK ? HostToInternal(got, info) : rv;
  });
}

CK_RV AdGetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO* info) {
  return Guard(HOST_ENTRY(C_GetTokenInfo) {
    host::CK_TOKEN_INFO got{};
    const CK_RV rv = Result(Host().C_GetTokenInfo(Widen(slotId), info ? &got : nullptr));
    return rv == CKR_OK ? HostToInternal(got, info) : rv;
  });
}

CK_RV AdGetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE* mechanisms, CK_ULONG* count) {
  return Guard(HOST_ENTRY(C_GetMechanismList) {
    return ListCall(mechanisms, count, [&](host::CK_ULONG* values, host::CK_ULONG* length) {
      return Host().C_GetMechanismList(Widen(slotId), values, length);
    });
  });
}

CK_RV AdGetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  return Guard(HOST_ENTRY(C_GetMechanismInfo) {
    host::CK_MECHANISM_INFO got{};
    // Types widen without a sign: the vendor-defined type 0x80000001 reaches the library as
    // 0x80000001, not with its upper half set.
    const CK_RV rv = Result(Host().C_GetMechanismInfo(Widen(slotId), Widen(type), info ? &got : nullptr));
    return rv == CKR_OK ? HostToInternal(got, info) : rv;
  });
}

// Byte buffers look the same in both forms, so here and in the other entries their pointers go
// straight to the library and only the lengths are widened. The label has no length argument
// because the standard fixes it at 32 bytes.
CK_RV AdInitToken(CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength, u8* label) {
  return Guard(HOST_ENTRY(C_InitToken) {
    return Result(Host().C_InitToken(Widen(slotId), pin, Widen(pinLength), label));
  });
}

CK_RV AdInitPIN(CK_SESSION_HANDLE session, u8* pin, CK_ULONG pinLength) {
  return Guard(
      HOST_ENTRY(C_InitPIN) { return Result(Host().C_InitPIN(Widen(session), pin, Widen(pinLength))); });
}

CK_RV AdSetPIN(CK_SESSION_HANDLE session, u8* oldPin, CK_ULONG oldLength, u8* newPin, CK_ULONG newLength) {
  return Guard(HOST_ENTRY(C_SetPIN) {
    return Result(Host().C_SetPIN(Widen(session), oldPin, Widen(oldLength), newPin, Widen(newLength)));
  });
}

// ---- sessions ----

CK_RV AdOpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                    CK_SESSION_HANDLE* session) {
  return Guard(HOST_ENTRY(C_OpenSession) {
    Notify* record = nullptr;
    if (notify) {
      // The record must exist before the library is called, since the library needs its address
      // and may notify as soon as the session is open. The handle is not known yet, so the record
      // waits in gPending. Running out of memory here opens no session.
      auto owned = std::make_unique<Notify>(Notify{notify, application, slotId});
      record = owned.get();
      std::lock_guard<std::mutex> hold(gNotifyLock);
      gPending.push_back(std::move(owned));
    }
    host::CK_SESSION_HANDLE opened = 0;
    // With a callback the record takes the place of the application's pointer, which it carries
    // for HostNotify to pass on. Without one the application's own pointer goes through unchanged.
    CK_RV rv = Result(Host().C_OpenSession(Widen(slotId), Widen(flags), record ? record : application,
                                           record ? &HostNotify : nullptr, session ? &opened : nullptr));
    // A handle such as 0x100000001 cannot be named by the caller, who could then never close the
    // session. It is closed here at once, and the changed result also makes the step below discard
    // the record.
    if (rv == CKR_OK && session && !Narrow(opened, session)) {
      if (Host().C_CloseSession) Host().C_CloseSession(opened);
      rv = CKR_GENERAL_ERROR;
    }
    if (record) {
      std::lock_guard<std::mutex> hold(gNotifyLock);
      // The lock was not held during the library call, so other threads may have added or removed
      // records meanwhile. The record is therefore found by its address, not by a remembered
      // position.
      for (auto it = gPending.begin(); it != gPending.end(); ++it) {
        if (it->get() != record) continue;
        // On success the record moves under the session handle, replacing one left there by an
        // earlier session with the same number. On failure it is still owned by gPending, and the
        // erase below frees it.
        if (rv == CKR_OK) gNotifies[opened] = std::move(*it);
        gPending.erase(it);
        break;
      }
    }
    return rv;
  });
}

CK_RV AdCloseSession(CK_SESSION_HANDLE session) {
  return Guard(HOST_ENTRY(C_CloseSession) {
    const CK_RV rv = Result(Host().C_CloseSession(Widen(session)));
    // Only after the library has closed the session: until then it may still call HostNotify with
    // this record, and if closing fails the session goes on using it.
    if (rv == CKR_OK) ForgetNotify(Widen(session));
    return rv;
  });
}

CK_RV AdCloseAllSessions(CK_SLOT_ID slotId) {
  return Guard(HOST_ENTRY(C_CloseAllSessions) {
    const CK_RV rv = Result(Host().C_CloseAllSessions(Widen(slotId)));
    if (rv == CKR_OK) ForgetSlotNotifies(slotId);
    return rv;
  });
}

CK_RV AdGetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
  return Guard(HOST_ENTRY(C_GetSessionInfo) {
    host::CK_SESSION_INFO got{};
    const CK_RV rv = Result(Host().C_GetSessionInfo(Widen(session), info ? &got : nullptr));
    return rv == CKR_OK ? HostToInternal(got, info) : rv;
  });
}

CK_RV AdGetOperationState(CK_SESSION_HANDLE session, u8* state, CK_ULONG* stateLength) {
  return Guard(HOST_ENTRY(C_GetOperationState) {
    Length length(stateLength);
    // The library call is the argument of Back, so it has finished by the time Back reads the
    // length it wrote. The other entries that return a length rely on the same nesting.
    return length.Back(Result(Host().C_GetOperationState(Widen(session), state, length.Get())));
  });
}

CK_RV AdSetOperationState(CK_SESSION_HANDLE session, u8* state, CK_ULONG stateLength,
                          CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authenticationKey) {
  return Guard(HOST_ENTRY(C_SetOperationState) {
    // A key handle of 0, which the standard uses for a key that is not needed, stays 0 when
    // widened.
    return Result(Host().C_SetOperationState(Widen(session), state, Widen(stateLength), Widen(encryptionKey),
                                             Widen(authenticationKey)));
  });
}

CK_RV AdLogin(CK_SESSION_HANDLE session, CK_USER_TYPE userType, u8* pin, CK_ULONG pinLength) {
  return Guard(HOST_ENTRY(C_Login) {
    // A null PIN with length 0 also passes unchanged; the standard uses it for tokens that have
    // their own way of entering the PIN.
    return Result(Host().C_Login(Widen(session), Widen(userType), pin, Widen(pinLength)));
  });
}

CK_RV AdLogout(CK_SESSION_HANDLE session) {
  return Guard(HOST_ENTRY(C_Logout) { return Result(Host().C_Logout(Widen(session))); });
}

// ---- objects ----

// An input template (values for the library) in host form.
CK_RV HostInput(CHostTemplate* converted, CK_ATTRIBUTE* templ, CK_ULONG count) {
  return converted->FromInternal(templ, count, false);
}

CK_RV AdCreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count,
                     CK_OBJECT_HANDLE* object) {
  return Guard(HOST_ENTRY(C_CreateObject) {
    CHostTemplate converted;
    CK_RV rv = HostInput(&converted, templ, count);
    // A template that cannot be converted ends the call before the library sees it, so no object
    // has been made. The converted template owns what the library reads and must stay in scope
    // through the call.
    if (rv != CKR_OK) return rv;
    HandleOut made(object);
    rv = Result(Host().C_CreateObject(Widen(session), converted.Host(), converted.HostCount(), made.Get()));
    return made.Back(rv);
  });
}

CK_RV AdCopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ, CK_ULONG count,
                   CK_OBJECT_HANDLE* newObject) {
  return Guard(HOST_ENTRY(C_CopyObject) {
    CHostTemplate converted;
    CK_RV rv = HostInput(&converted, templ, count);
    if (rv != CKR_OK) return rv;
    HandleOut made(newObject);
    rv = Result(Host().C_CopyObject(Widen(session), Widen(object), converted.Host(), converted.HostCount(),
                                    made.Get()));
    return made.Back(rv);
  });
}

CK_RV AdDestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return Guard(
      HOST_ENTRY(C_DestroyObject) { return Result(Host().C_DestroyObject(Widen(session), Widen(object))); });
}

CK_RV AdGetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG* size) {
  return Guard(HOST_ENTRY(C_GetObjectSize) {
    Length length(size);
    return length.Back(Result(Host().C_GetObjectSize(Widen(session), Widen(object), length.Get())));
  });
}

// The answers the standard gives with a filled-in template: values and
// lengths come back for the attributes that could be read.
bool CarriesAttributes(CK_RV rv) {
  return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
         rv == CKR_BUFFER_TOO_SMALL;
}

CK_RV AdGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                          CK_ULONG count) {
  return Guard(HOST_ENTRY(C_GetAttributeValue) {
    CHostTemplate converted;
    // The last argument is true only here: this template is to be filled by the library, whereas
    // HostInput passes false for templates that carry values in.
    CK_RV rv = converted.FromInternal(templ, count, true);
    if (rv != CKR_OK) return rv;
    rv = Result(
        Host().C_GetAttributeValue(Widen(session), Widen(object), converted.Host(), converted.HostCount()));
    // With other results the template stays as the caller passed it.
    if (!CarriesAttributes(rv) || !templ) return rv;
    const CK_RV back = converted.ResultsToInternal(templ);
    // The library's own code wins over a failed conversion. CKR_ATTRIBUTE_SENSITIVE is returned
    // even if carrying the values back failed; only CKR_OK gives way to the conversion error.
    return rv == CKR_OK ? back : rv;
  });
}

CK_RV AdSetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                          CK_ULONG count) {
  return Guard(HOST_ENTRY(C_SetAttributeValue) {
    CHostTemplate converted;
    const CK_RV rv = HostInput(&converted, templ, count);
    if (rv != CKR_OK) return rv;
    return Result(
        Host().C_SetAttributeValue(Widen(session), Widen(object), converted.Host(), converted.HostCount()));
  });
}

CK_RV AdFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count) {
  return Guard(HOST_ENTRY(C_FindObjectsInit) {
    CHostTemplate converted;
    // The standard asks for all objects with a count of 0. The converted template lasts only for
    // this call, although the search it starts goes on through AdFindObjects.
    const CK_RV rv = HostInput(&converted, templ, count);
    if (rv != CKR_OK) return rv;
    return Result(Host().C_FindObjectsInit(Widen(session), converted.Host(), converted.HostCount()));
  });
}

CK_RV AdFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                    CK_ULONG* count) {
  return Guard(HOST_ENTRY(C_FindObjects) {
    // Capacity and count are separate arguments here, so ListCall does not fit. With maxCount 10
    // and 3 objects found, the vector holds 10 values, got becomes 3, and 3 handles are copied. A
    // count of 0 marks the end of the search.
    std::vector<host::CK_ULONG> found(objects ? maxCount : 0);
    host::CK_ULONG got = 0;
    const CK_RV rv = Result(Host().C_FindObjects(Widen(session), objects ? found.data() : nullptr,
                                                 Widen(maxCount), count ? &got : nullptr));
    if (rv != CKR_OK || !count) return rv;
    // The count is written before the handles are checked, so after a general error from ArrayBack
    // it may already have changed.
    if (!Narrow(got, count)) return CKR_GENERAL_ERROR;
    return ArrayBack(rv, found, got, objects);
  });
}

CK_RV AdFindObjectsFinal(CK_SESSION_HANDLE session) {
  return Guard(HOST_ENTRY(C_FindObjectsFinal) { return Result(Host().C_FindObjectsFinal(Widen(session))); });
}

// ---- cryptographic operations ----

using HostInit = host::CK_RV (*)(host::CK_SESSION_HANDLE, host::CK_MECHANISM*, host::CK_OBJECT_HANDLE);
using HostData = host::CK_RV (*)(host::CK_SESSION_HANDLE, host::CK_BYTE*, host::CK_ULONG, host::CK_BYTE*,
                                 host::CK_ULONG*);
using HostPart = host::CK_RV (*)(host::CK_SESSION_HANDLE, host::CK_BYTE*, host::CK_ULONG);
using HostFinal = host::CK_RV (*)(host::CK_SESSION_HANDLE, host::CK_BYTE*, host::CK_ULONG*);

// Shared by the entries that start an operation with a mechanism and a key. The library's entry
// arrives as a pointer, so Guard tests that argument; HOST_ENTRY works only with a name written in
// place.
CK_RV InitCall(HostInit call, CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return Guard(call != nullptr, [&]() -> CK_RV {
    // Holds the host-form mechanism for the library call and is gone afterwards.
    CHostMechanism converted;
    const CK_RV rv = converted.FromInternal(mechanism);
    if (rv != CKR_OK) return rv;
    return Result(call(Widen(session), converted.Host(), Widen(key)));
  });
}

// Data in, data out with a length in/out (encrypt, decrypt, digest, sign,
// their updates and recover forms).
CK_RV DataCall(HostData call, CK_SESSION_HANDLE session, u8* in, CK_ULONG inLength, u8* out,
               CK_ULONG* outLength) {
  return Guard(call != nullptr, [&]() -> CK_RV {
    // The library writes its output straight into the caller's buffer; only the length takes the
    // detour. If a 32-byte digest is asked for with a capacity of 16, the library answers
    // CKR_BUFFER_TOO_SMALL with 32, and Back hands that 32 to the caller. A null out asks for the
    // size in the same way.
    Length length(outLength);
    return length.Back(Result(call(Widen(session), in, Widen(inLength), out, length.Get())));
  });
}

// For entries with one buffer whose length is passed by value: there is no length or handle to
// carry back, only the result code.
CK_RV PartCall(HostPart call, CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength) {
  return Guard(call != nullptr,
               [&]() -> CK_RV { return Result(call(Widen(session), part, Widen(partLength))); });
}

// Ends a multi-part operation: like DataCall but without input, with the same rules for the output
// length.
CK_RV FinalCall(HostFinal call, CK_SESSION_HANDLE session, u8* out, CK_ULONG* outLength) {
  return Guard(call != nullptr, [&]() -> CK_RV {
    Length length(outLength);
    return length.Back(Result(call(Widen(session), out, length.Get())));
  });
}

// From here on, entries with a common signature only choose the pointer from gHost; checks and
// conversion happen in the shared helpers. Choosing the wrong pointer of the same signature would
// still compile, so the two names in each entry have to match.
CK_RV AdEncryptInit(CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return InitCall(Host().C_EncryptInit, s, m, k);
}
CK_RV AdEncrypt(CK_SESSION_HANDLE s, u8* in, CK_ULONG inLength, u8* out, CK_ULONG* outLength) {
  return DataCall(Host().C_Encrypt, s, in, inLength, out, outLength);
}
CK_RV AdEncryptUpdate(CK_SESSION_HANDLE s, u8* in, CK_ULONG inLength, u8* out, CK_ULONG* outLength) {
  return DataCall(Host().C_EncryptUpdate, s, in, inLength, out, outLength);
}
CK_RV AdEncryptFinal(CK_SESSION_HANDLE s, u8* out, CK_ULONG* outLength) {
  return FinalCall(Host().C_EncryptFinal, s, out, outLength);
}
CK_RV AdDecryptInit(CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return InitCall(Host().C_DecryptInit, s, m, k);
}
CK_RV AdDecrypt(CK_SESSION_HANDLE s, u8* in, CK_ULONG inLength, u8* out, CK_ULONG* outLength) {
  return DataCall(Host().C_Decrypt, s, in, inLength, out, outLength);
}
CK_RV AdDecryptUpdate(CK_SESSION_HANDLE s, u8* in, CK_ULONG inLength, u8* out, CK_ULONG* outLength) {
  return DataCall(Host().C_DecryptUpdate, s, in, inLength, out, outLength);
}
CK_RV AdDecryptFinal(CK_SESSION_HANDLE s, u8* out, CK_ULONG* outLength) {
  return FinalCall(Host().C_DecryptFinal, s, out, outLength);
}

// Written out because a digest has no key, so its signature differs from the one InitCall takes.
CK_RV AdDigestInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism) {
  return Guard(HOST_ENTRY(C_DigestInit) {
    CHostMechanism converted;
    const CK_RV rv = converted.FromInternal(mechanism);
    if (rv != CKR_OK) return rv;
    return Result(Host().C_DigestInit(Widen(session), converted.Host()));
  });
}
CK_RV AdDigest(CK_SESSION_HANDLE s, u8* in, CK_ULONG inLength, u8* out, CK_ULONG* outLength) {
  return DataCall(Host().C_Digest, s, in, inLength, out, outLength);
}
CK_RV AdDigestUpdate(CK_SESSION_HANDLE s, u8* part, CK_ULONG partLength) {
  return PartCall(Host().C_DigestUpdate, s, part, partLength);
}
CK_RV AdDigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  return Guard(HOST_ENTRY(C_DigestKey) { return Result(Host().C_DigestKey(Widen(session), Widen(key))); });
}
CK_RV AdDigestFinal(CK_SESSION_HANDLE s, u8* out, CK_ULONG* outLength) {
  return FinalCall(Host().C_DigestFinal, s, out, outLength);
}

CK_RV AdSignInit(CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return InitCall(Host().C_SignInit, s, m, k);
}
CK_RV AdSign(CK_SESSION_HANDLE s, u8* in, CK_ULONG inLength, u8* out, CK_ULONG* outLength) {
  return DataCall(Host().C_Sign, s, in, inLength, out, outLength);
}
CK_RV AdSignUpdate(CK_SESSION_HANDLE s, u8* part, CK_ULONG partLength) {
  return PartCall(Host().C_SignUpdate, s, part, partLength);
}
CK_RV AdSignFinal(CK_SESSION_HANDLE s, u8* out, CK_ULONG* outLength) {
  return FinalCall(Host().C_SignFinal, s, out, outLength);
}
CK_RV AdSignRecoverInit(CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return InitCall(Host().C_SignRecoverInit, s, m, k);
}
CK_RV AdSignRecover(CK_SESSION_HANDLE s, u8* in, CK_ULONG inLength, u8* out, CK_ULONG* outLength) {
  return DataCall(Host().C_SignRecover, s, in, inLength, out, outLength);
}

CK_RV AdVerifyInit(CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return InitCall(Host().C_VerifyInit, s, m, k);
}
CK_RV AdVerify(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
               CK_ULONG signatureLength) {
  // The signature is input here, with its length by value; DataCall would treat it as output with
  // a length to write back.
  return Guard(HOST_ENTRY(C_Verify) {
    return Result(
        Host().C_Verify(Widen(session), data, Widen(dataLength), signature, Widen(signatureLength)));
  });
}
CK_RV AdVerifyUpdate(CK_SESSION_HANDLE s, u8* part, CK_ULONG partLength) {
  return PartCall(Host().C_VerifyUpdate, s, part, partLength);
}
// The signature to check is the single input buffer, so this final step has the shape of an update
// and uses PartCall, not FinalCall.
CK_RV AdVerifyFinal(CK_SESSION_HANDLE s, u8* signature, CK_ULONG signatureLength) {
  return PartCall(Host().C_VerifyFinal, s, signature, signatureLength);
}
CK_RV AdVerifyRecoverInit(CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  return InitCall(Host().C_VerifyRecoverInit, s, m, k);
}
CK_RV AdVerifyRecover(CK_SESSION_HANDLE s, u8* in, CK_ULONG inLength, u8* out, CK_ULONG* outLength) {
  return DataCall(Host().C_VerifyRecover, s, in, inLength, out, outLength);
}

CK_RV AdDigestEncryptUpdate(CK_SESSION_HANDLE s, u8* in, CK_ULONG inLength, u8* out, CK_ULONG* outLength) {
  return DataCall(Host().C_DigestEncryptUpdate, s, in, inLength, out, outLength);
}
CK_RV AdDecryptDigestUpdate(CK_SESSION_HANDLE s, u8* in, CK_ULONG inLength, u8* out, CK_ULONG* outLength) {
  return DataCall(Host().C_DecryptDigestUpdate, s, in, inLength, out, outLength);
}
CK_RV AdSignEncryptUpdate(CK_SESSION_HANDLE s, u8* in, CK_ULONG inLength, u8* out, CK_ULONG* outLength) {
  return DataCall(Host().C_SignEncryptUpdate, s, in, inLength, out, outLength);
}
CK_RV AdDecryptVerifyUpdate(CK_SESSION_HANDLE s, u8* in, CK_ULONG inLength, u8* out, CK_ULONG* outLength) {
  return DataCall(Host().C_DecryptVerifyUpdate, s, in, inLength, out, outLength);
}

// ---- keys ----

CK_RV AdGenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* templ, CK_ULONG count,
                    CK_OBJECT_HANDLE* key) {
  return Guard(HOST_ENTRY(C_GenerateKey) {
    CHostMechanism mech;
    CHostTemplate converted;
    // The mechanism is converted first and the template only if that worked, so the first error is
    // the one returned and the library is not called after any failure. The other key entries
    // follow the same order.
    CK_RV rv = mech.FromInternal(mechanism);
    if (rv == CKR_OK) rv = HostInput(&converted, templ, count);
    if (rv != CKR_OK) return rv;
    HandleOut made(key);
    rv = Result(Host().C_GenerateKey(Widen(session), mech.Host(), converted.Host(), converted.HostCount(),
                                     made.Get()));
    return made.Back(rv);
  });
}

CK_RV AdGenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* publicTemplate,
                        CK_ULONG publicCount, CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  return Guard(HOST_ENTRY(C_GenerateKeyPair) {
    CHostMechanism mech;
    CHostTemplate publicPart;
    CHostTemplate privatePart;
    CK_RV rv = mech.FromInternal(mechanism);
    if (rv == CKR_OK) rv = HostInput(&publicPart, publicTemplate, publicCount);
    if (rv == CKR_OK) rv = HostInput(&privatePart, privateTemplate, privateCount);
    if (rv != CKR_OK) return rv;
    HandleOut madePublic(publicKey);
    HandleOut madePrivate(privateKey);
    rv = Result(Host().C_GenerateKeyPair(Widen(session), mech.Host(), publicPart.Host(),
                                         publicPart.HostCount(), privatePart.Host(), privatePart.HostCount(),
                                         madePublic.Get(), madePrivate.Get()));
    // The results are chained. If the public handle does not fit, rv becomes a general error and
    // the private place is not written. If only the private one does not fit, the public handle
    // has already been stored, so both count only when the final result is CKR_OK.
    rv = madePublic.Back(rv);
    return madePrivate.Back(rv);
  });
}

CK_RV AdWrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrappingKey,
                CK_OBJECT_HANDLE key, u8* wrapped, CK_ULONG* wrappedLength) {
  return Guard(HOST_ENTRY(C_WrapKey) {
    CHostMechanism mech;
    const CK_RV rv = mech.FromInternal(mechanism);
    if (rv != CKR_OK) return rv;
    Length length(wrappedLength);
    return length.Back(Result(Host().C_WrapKey(Widen(session), mech.Host(), Widen(wrappingKey), Widen(key),
                                               wrapped, length.Get())));
  });
}

CK_RV AdUnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrappingKey,
                  u8* wrapped, CK_ULONG wrappedLength, CK_ATTRIBUTE* templ, CK_ULONG count,
                  CK_OBJECT_HANDLE* key) {
  return Guard(HOST_ENTRY(C_UnwrapKey) {
    CHostMechanism mech;
    CHostTemplate converted;
    CK_RV rv = mech.FromInternal(mechanism);
    if (rv == CKR_OK) rv = HostInput(&converted, templ, count);
    if (rv != CKR_OK) return rv;
    HandleOut made(key);
    rv =
        Result(Host().C_UnwrapKey(Widen(session), mech.Host(), Widen(unwrappingKey), wrapped,
                                  Widen(wrappedLength), converted.Host(), converted.HostCount(), made.Get()));
    return made.Back(rv);
  });
}

CK_RV AdDeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE baseKey,
                  CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* key) {
  return Guard(HOST_ENTRY(C_DeriveKey) {
    CHostMechanism mech;
    CHostTemplate converted;
    CK_RV rv = mech.FromInternal(mechanism);
    if (rv == CKR_OK) rv = HostInput(&converted, templ, count);
    if (rv != CKR_OK) return rv;
    // A null key place is passed to the library as null, and Back then returns the library's code
    // as it is.
    HandleOut made(key);
    rv = Result(Host().C_DeriveKey(Widen(session), mech.Host(), Widen(baseKey), converted.Host(),
                                   converted.HostCount(), made.Get()));
    return made.Back(rv);
  });
}

CK_RV AdSeedRandom(CK_SESSION_HANDLE s, u8* seed, CK_ULONG seedLength) {
  return PartCall(Host().C_SeedRandom, s, seed, seedLength);
}
// The buffer is output here, but its length is fixed by the caller and never written back, so
// PartCall fits.
CK_RV AdGenerateRandom(CK_SESSION_HANDLE s, u8* random, CK_ULONG randomLength) {
  return PartCall(Host().C_GenerateRandom, s, random, randomLength);
}

CK_RV AdGetFunctionStatus(CK_SESSION_HANDLE session) {
  return Guard(
      HOST_ENTRY(C_GetFunctionStatus) { return Result(Host().C_GetFunctionStatus(Widen(session))); });
}
CK_RV AdCancelFunction(CK_SESSION_HANDLE session) {
  return Guard(HOST_ENTRY(C_CancelFunction) { return Result(Host().C_CancelFunction(Widen(session))); });
}

CK_RV AdWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) {
  return Guard(HOST_ENTRY(C_WaitForSlotEvent) {
    // The slot is written only on CKR_OK, so a poll that finds no event leaves the caller's value
    // alone. The call may block for long and holds neither lock while it does.
    HandleOut which(slot);
    return which.Back(Result(Host().C_WaitForSlotEvent(Widen(flags), which.Get(), reserved)));
  });
}

#undef HOST_ENTRY

// ---- the list ----

// An adapter entry is placed only where the library has the entry itself,
// so that the caller sees the same gaps as in the library's list. The list
// is packed: entries are written by offset, never through an aligned
// pointer.
template <typename Entry>
void Place(size_t offset, const void* hostEntry, Entry adapter, CK_FUNCTION_LIST* list) {
  // For a gap nothing is written, and the place keeps the null it had from the zeroed list.
  if (hostEntry) std::memcpy(reinterpret_cast<u8*>(list) + offset, &adapter, sizeof adapter);
}

// Place copies raw bytes and would accept any function, so the assertion compares the type of the
// list's field with that of the adapter entry and stops the build when they differ. PLACE(Login)
// ties C_Login to AdLogin. It uses the variable named list at the point of use.
#define PLACE(name)                                                                         \
  static_assert(std::is_same_v<decltype(CK_FUNCTION_LIST::C_##name), decltype(&Ad##name)>); \
  Place(offsetof(CK_FUNCTION_LIST, C_##name), reinterpret_cast<const void*>(gHost.C_##name), &Ad##name, list)

// Needs gHost filled and a zeroed list, because it reads the version and the gaps from the one and
// leaves the gaps untouched in the other. A function added to the standard list needs an Ad
// function of the same name, or this does not compile.
void FillAdapter(CK_FUNCTION_LIST* list) {
  list->version = CK_VERSION{gHost.version.major, gHost.version.minor};
#define VEMOX_PLACE(field, name, trace, rule, params, args) PLACE(name);
  VEMOX_PKCS11_STANDARD_FUNCTIONS(VEMOX_PLACE)
#undef VEMOX_PLACE
}

#undef PLACE

// The library's list: its version and the 68 standard entries, the rest of
// the copy null.
void CopyStandard(const host::CK_FUNCTION_LIST& from) {
  // Cleared first, so that the places after the standard entries are null.
  gHost = host::CK_FUNCTION_LIST{};
  // Ends right after the last standard entry: 8 bytes for the version with its padding and 8 for
  // each of 68 entries, 552 in all. Nothing beyond that is read, because a library's list may stop
  // there.
  constexpr size_t kStandardBytes = offsetof(host::CK_FUNCTION_LIST, C_WaitForSlotEvent) + sizeof(void*);
  static_assert(kStandardBytes == 8 + 8 * kFunctionListStandardEntries);
  std::memcpy(static_cast<void*>(&gHost), &from, kStandardBytes);
}

// The library name: the wrapper's own when set, else "Library" of the
// section (no other section is asked).
std::string LibraryName(CConfig* config, const char* libraryName) {
  // An empty name counts as not set and falls through to the configuration.
  if (libraryName && *libraryName) return libraryName;
  const char* configured = nullptr;
  if (config && config->GetString(kSection, "Library", &configured, nullptr) && configured) return configured;
  return {};
}

// "PCSC" names a library the external one relies on; it stays loaded for
// the life of the process and its failure does not matter.
void PreloadPcsc(CConfig* config) {
  const char* name = nullptr;
  if (!config || !config->GetString(kSection, "PCSC", &name, nullptr) || !name || !*name) return;
  // The handle is not kept, so nothing here can release the library again.
  OsLoadLibraryRetry(name, true);
}

using GetFunctionListFn = host::CK_RV (*)(host::CK_FUNCTION_LIST**);

}  // namespace

// The module's own export (Pkcs11Exports.cpp).
extern "C" host::CK_RV C_GetFunctionList(host::CK_FUNCTION_LIST** list);

namespace {

// True when an entry of the library's list is an entry of this module's own
// list: a program that links this module exports the same entry names, and
// the library's references to its own entries may have bound to ours. The
// adapter would then call back into itself and lock up.
bool EntriesAreOurs(const host::CK_FUNCTION_LIST& theirs) {
  host::CK_FUNCTION_LIST* ours = nullptr;
  // Without a list of our own there is nothing to compare with, so the library is accepted.
  if (C_GetFunctionList(&ours) != CKR_OK || !ours) return false;
  // Skips the version, which may well be equal in two unrelated lists.
  constexpr size_t kFirst = offsetof(host::CK_FUNCTION_LIST, C_Initialize);
  const auto* a = reinterpret_cast<const unsigned char*>(&theirs) + kFirst;
  const auto* b = reinterpret_cast<const unsigned char*>(ours) + kFirst;
  // An entry has the same position in both lists, so comparing place by place is enough to find a
  // name that was bound to ours.
  for (u32 i = 0; i < kFunctionListStandardEntries; ++i) {
    void* mine = nullptr;
    void* other = nullptr;
    std::memcpy(&other, a + i * sizeof(void*), sizeof(void*));
    std::memcpy(&mine, b + i * sizeof(void*), sizeof(void*));
    // One shared entry is enough to refuse the library. Places that are null in both lists do not
    // count as a match.
    if (other && other == mine) return true;
  }
  return false;
}

Pkcs11ExternalResult LoadBound(CConfig* config, const char* libraryName, OsHandle* library,
                               CK_FUNCTION_LIST** functions) {
  // Has to come before the library that relies on it is loaded. It also runs when no library turns
  // out to be configured.
  PreloadPcsc(config);
  const std::string name = LibraryName(config, libraryName);
  if (name.empty()) return Pkcs11ExternalResult::kNotConfigured;

  // Held until the adapter is published, so two loads at the same time cannot both find gAdapter
  // null.
  std::lock_guard<std::mutex> hold(gBindLock);
  // The adapter serves one library at a time.
  if (gAdapter) return Pkcs11ExternalResult::kFailed;
  OsHandle handle = OsLoadLibraryRetry(name.c_str(), true, true);
  if (!handle) return Pkcs11ExternalResult::kFailed;
  auto getList = reinterpret_cast<GetFunctionListFn>(OsGetProcAddress(handle, "C_GetFunctionList"));
  // The tests below stop at the first that applies: the pointer is checked for null and compared
  // with our own export before it is called, and the list pointer is looked at only after CKR_OK.
  host::CK_FUNCTION_LIST* hostList = nullptr;
  // "Library" naming this very module would call itself for ever.
  if (!getList || getList == &C_GetFunctionList || getList(&hostList) != CKR_OK || !hostList) {
    // The caller's handle is not set until everything has worked, so each failure from here on has
    // to release the library itself.
    OsFreeLibrary(handle);
    return Pkcs11ExternalResult::kFailed;
  }
  if (EntriesAreOurs(*hostList)) {
    TraceMessage("PKCS11 - Library '%s' calls back into this module", name.c_str());
    OsFreeLibrary(handle);
    return Pkcs11ExternalResult::kFailed;
  }
  // Zeroed, so entries that are not placed stay null. Allocated with calloc because
  // Pkcs11ExternalUnload releases it with free.
  auto* adapter = static_cast<CK_FUNCTION_LIST*>(std::calloc(1, sizeof(CK_FUNCTION_LIST)));
  if (!adapter) {
    OsFreeLibrary(handle);
    return Pkcs11ExternalResult::kFailed;
  }
  // The order matters: FillAdapter reads gHost, and gAdapter is set last, when the list is
  // complete.
  CopyStandard(*hostList);
  FillAdapter(adapter);
  gAdapter = adapter;
  *library = handle;
  *functions = adapter;
  return Pkcs11ExternalResult::kLoaded;
}

}  // namespace

// Both outputs are cleared before anything else can fail, so on any result but kLoaded the caller
// holds null for both. kNotConfigured is kept apart from kFailed, so the caller can tell a missing
// setting from a library that did not load.
Pkcs11ExternalResult Pkcs11ExternalLoad(CConfig* config, const char* libraryName, OsHandle* library,
                                        CK_FUNCTION_LIST** functions) {
  if (!library || !functions) return Pkcs11ExternalResult::kFailed;
  *library = nullptr;
  *functions = nullptr;
  try {
    return LoadBound(config, libraryName, library, functions);
  } catch (...) {
    return Pkcs11ExternalResult::kFailed;
  }
}

// Takes the handle and list from Pkcs11ExternalLoad. Whether the list is still bound is decided
// under the lock, so of two calls with the same list only one frees it. Afterwards another library
// can be loaded.
void Pkcs11ExternalUnload(OsHandle library, CK_FUNCTION_LIST* functions) {
  bool bound = false;
  {
    std::lock_guard<std::mutex> hold(gBindLock);
    bound = functions && functions == gAdapter;
    if (bound) {
      gAdapter = nullptr;
      // The entries point into the library's code, so they are cleared before the library is
      // released at the end.
      gHost = host::CK_FUNCTION_LIST{};
    }
  }
  // A list that is no longer bound was released before: freeing it again
  // would free it twice.
  if (bound) {
    // Done after gBindLock is released, so the two locks are never held together here.
    ForgetAllNotifies();
    std::free(functions);
  }
  // Released even when the list was not the bound one, so a handle must be passed in only once for
  // each load.
  if (library) OsFreeLibrary(library);
}
