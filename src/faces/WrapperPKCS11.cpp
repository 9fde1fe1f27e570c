/*
 * Routes the PKCS#11 calls of a process through one function list, which is that of an external
 * library, that of the built-in provider, or one whose entries send the call to a serving process.
 * Load chooses the list and publishes it in functions_. Most calls then go through Forward, which
 * loads on demand, takes the call lock and lets CallEntry fetch the entry by its offset.
 * C_Initialize and C_Finalize keep a count, so that many users in the process share one
 * initialisation. Unload keeps that count and the next load replays it on the new list.
 */
#include "faces/WrapperPKCS11.h"

#include <cstdlib>
#include <cstring>

#include "core/CallTrace.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/HelperProcess.h"
#include "core/Mutex.h"
#include "core/Trace.h"
#include "crypto/Random.h"
#include "faces/Pkcs11ExternalLibrary.h"
#include "pkcs11/NameTables.h"
#include "system/OsError.h"
#include "tokens/TokenList.h"
#include "winprov/csp/CspContextStore.h"
#include "winprov/ksp/KspProvider.h"
#include "winprov/minidriver/MiniDriverTable.h"

// One row per operation that can be sent: list entry, parameter list, argument list. The rows are
// expanded twice, once into the static functions of CSendAccess and once into the assignments of
// SendList, so a new row is enough to make an operation available in send mode, provided
// CSerializePKCS11 has one of that name. An entry without a row stays null in the send list, and
// CallEntry answers it with CKR_FUNCTION_NOT_SUPPORTED.
#define VX_SEND_ROWS \
  VX_SEND(C_Initialize, (void* initArgs), (initArgs)) \
  VX_SEND(C_Finalize, (void* reserved), (reserved)) \
  VX_SEND(C_GetInfo, (CK_INFO* info), (info)) \
  VX_SEND(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count), (tokenPresent, slots, count)) \
  VX_SEND(C_GetSlotInfo, (CK_SLOT_ID slotId, CK_SLOT_INFO* info), (slotId, info)) \
  VX_SEND(C_GetTokenInfo, (CK_SLOT_ID slotId, CK_TOKEN_INFO* info), (slotId, info)) \
  VX_SEND(C_GetMechanismList, (CK_SLOT_ID slotId, CK_MECHANISM_TYPE* mechanisms, CK_ULONG* count), (slotId, mechanisms, count)) \
  VX_SEND(C_GetMechanismInfo, (CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info), (slotId, type, info)) \
  VX_SEND(C_InitToken, (CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength, u8* label), (slotId, pin, pinLength, label)) \
  VX_SEND(C_InitPIN, (CK_SESSION_HANDLE session, u8* pin, CK_ULONG pinLength), (session, pin, pinLength)) \
  VX_SEND(C_SetPIN, (CK_SESSION_HANDLE session, u8* oldPin, CK_ULONG oldLength, u8* newPin, CK_ULONG newLength), (session, oldPin, oldLength, newPin, newLength)) \
  VX_SEND(C_OpenSession, (CK_SLOT_ID slotId, CK_FLAGS flags, void* application, CK_NOTIFY notify, CK_SESSION_HANDLE* session), (slotId, flags, application, notify, session)) \
  VX_SEND(C_CloseSession, (CK_SESSION_HANDLE session), (session)) \
  VX_SEND(C_CloseAllSessions, (CK_SLOT_ID slotId), (slotId)) \
  VX_SEND(C_GetSessionInfo, (CK_SESSION_HANDLE session, CK_SESSION_INFO* info), (session, info)) \
  VX_SEND(C_GetOperationState, (CK_SESSION_HANDLE session, u8* state, CK_ULONG* stateLength), (session, state, stateLength)) \
  VX_SEND(C_SetOperationState, (CK_SESSION_HANDLE session, u8* state, CK_ULONG stateLength, CK_OBJECT_HANDLE encryptionKey, CK_OBJECT_HANDLE authenticationKey), (session, state, stateLength, encryptionKey, authenticationKey)) \
  VX_SEND(C_Login, (CK_SESSION_HANDLE session, CK_USER_TYPE userType, u8* pin, CK_ULONG pinLength), (session, userType, pin, pinLength)) \
  VX_SEND(C_Logout, (CK_SESSION_HANDLE session), (session)) \
  VX_SEND(C_CreateObject, (CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* object), (session, templ, count, object)) \
  VX_SEND(C_CopyObject, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* newObject), (session, object, templ, count, newObject)) \
  VX_SEND(C_DestroyObject, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object), (session, object)) \
  VX_SEND(C_GetObjectSize, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG* size), (session, object, size)) \
  VX_SEND(C_GetAttributeValue, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ, CK_ULONG count), (session, object, templ, count)) \
  VX_SEND(C_SetAttributeValue, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ, CK_ULONG count), (session, object, templ, count)) \
  VX_SEND(C_FindObjectsInit, (CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count), (session, templ, count)) \
  VX_SEND(C_FindObjects, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount, CK_ULONG* count), (session, objects, maxCount, count)) \
  VX_SEND(C_FindObjectsFinal, (CK_SESSION_HANDLE session), (session)) \
  VX_SEND(C_EncryptInit, (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key), (session, mechanism, key)) \
  VX_SEND(C_Encrypt, (CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* encrypted, CK_ULONG* encryptedLength), (session, data, dataLength, encrypted, encryptedLength)) \
  VX_SEND(C_EncryptUpdate, (CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength, u8* encrypted, CK_ULONG* encryptedLength), (session, part, partLength, encrypted, encryptedLength)) \
  VX_SEND(C_EncryptFinal, (CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG* encryptedLength), (session, encrypted, encryptedLength)) \
  VX_SEND(C_DecryptInit, (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key), (session, mechanism, key)) \
  VX_SEND(C_Decrypt, (CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* data, CK_ULONG* dataLength), (session, encrypted, encryptedLength, data, dataLength)) \
  VX_SEND(C_DecryptUpdate, (CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* part, CK_ULONG* partLength), (session, encrypted, encryptedLength, part, partLength)) \
  VX_SEND(C_DecryptFinal, (CK_SESSION_HANDLE session, u8* part, CK_ULONG* partLength), (session, part, partLength)) \
  VX_SEND(C_DigestInit, (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism), (session, mechanism)) \
  VX_SEND(C_Digest, (CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* digest, CK_ULONG* digestLength), (session, data, dataLength, digest, digestLength)) \
  VX_SEND(C_DigestUpdate, (CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength), (session, part, partLength)) \
  VX_SEND(C_DigestKey, (CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key), (session, key)) \
  VX_SEND(C_DigestFinal, (CK_SESSION_HANDLE session, u8* digest, CK_ULONG* digestLength), (session, digest, digestLength)) \
  VX_SEND(C_SignInit, (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key), (session, mechanism, key)) \
  VX_SEND(C_Sign, (CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature, CK_ULONG* signatureLength), (session, data, dataLength, signature, signatureLength)) \
  VX_SEND(C_SignUpdate, (CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength), (session, part, partLength)) \
  VX_SEND(C_SignFinal, (CK_SESSION_HANDLE session, u8* signature, CK_ULONG* signatureLength), (session, signature, signatureLength)) \
  VX_SEND(C_SignRecoverInit, (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key), (session, mechanism, key)) \
  VX_SEND(C_SignRecover, (CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature, CK_ULONG* signatureLength), (session, data, dataLength, signature, signatureLength)) \
  VX_SEND(C_VerifyInit, (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key), (session, mechanism, key)) \
  VX_SEND(C_Verify, (CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature, CK_ULONG signatureLength), (session, data, dataLength, signature, signatureLength)) \
  VX_SEND(C_VerifyUpdate, (CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength), (session, part, partLength)) \
  VX_SEND(C_VerifyFinal, (CK_SESSION_HANDLE session, u8* signature, CK_ULONG signatureLength), (session, signature, signatureLength)) \
  VX_SEND(C_VerifyRecoverInit, (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key), (session, mechanism, key)) \
  VX_SEND(C_VerifyRecover, (CK_SESSION_HANDLE session, u8* signature, CK_ULONG signatureLength, u8* data, CK_ULONG* dataLength), (session, signature, signatureLength, data, dataLength)) \
  VX_SEND(C_GenerateKey, (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* key), (session, mechanism, templ, count, key)) \
  VX_SEND(C_GenerateKeyPair, (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount, CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey), (session, mechanism, publicTemplate, publicCount, privateTemplate, privateCount, publicKey, privateKey)) \
  VX_SEND(C_WrapKey, (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key, u8* wrapped, CK_ULONG* wrappedLength), (session, mechanism, wrappingKey, key, wrapped, wrappedLength)) \
  VX_SEND(C_UnwrapKey, (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrappingKey, u8* wrapped, CK_ULONG wrappedLength, CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* key), (session, mechanism, unwrappingKey, wrapped, wrappedLength, templ, count, key)) \
  VX_SEND(C_DeriveKey, (CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE baseKey, CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* key), (session, mechanism, baseKey, templ, count, key)) \
  VX_SEND(C_SeedRandom, (CK_SESSION_HANDLE session, u8* seed, CK_ULONG seedLength), (session, seed, seedLength)) \
  VX_SEND(C_GenerateRandom, (CK_SESSION_HANDLE session, u8* random, CK_ULONG randomLength), (session, random, randomLength)) \
  VX_SEND(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved), (flags, slot, reserved)) \
  VX_SEND(C_SetTraceCallback, (TraceOutputCallback callback), (callback)) \
  VX_SEND(C_ApplicationTrace, (const char* source, const char* text), (source, text)) \
  VX_SEND(C_Reinitialize, (CK_SLOT_ID slotId), (slotId)) \
  VX_SEND(C_HasNewEvent, (CK_ULONG* counter), (counter)) \
  VX_SEND(C_ResetToken, (CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength), (slotId, pin, pinLength)) \
  VX_SEND(C_UnlockPIN, (CK_SESSION_HANDLE session, u8* puk, CK_ULONG pukLength, u8* pin, CK_ULONG pinLength), (session, puk, pukLength, pin, pinLength)) \
  VX_SEND(C_GenerateChallenge, (CK_SESSION_HANDLE session, u8* challenge, CK_ULONG* challengeLength), (session, challenge, challengeLength)) \
  VX_SEND(C_SetTokenTimeout, (CK_SLOT_ID slotId, CK_ULONG value), (slotId, value)) \
  VX_SEND(C_SetVariable, (const char* name, const char* value), (name, value)) \
  VX_SEND(C_GetVariable, (const char* name, char* buffer, CK_ULONG size), (name, buffer, size)) \
  VX_SEND(C_AddExternalSlot, (const void* reader, CK_ULONG* firstSlotId, CK_ULONG* slotCount), (reader, firstSlotId, slotCount)) \
  VX_SEND(C_RemoveExternalSlot, (CK_SLOT_ID slotId), (slotId)) \
  VX_SEND(PingPong, (u8* block, CK_ULONG* length), (block, length))

namespace {

constexpr u32 kCallGroupWrapper = 11;
constexpr const char* kComponent = "PKCS11";
// Asked first for each setting read by ReadServiceDword; the general section below is the
// fallback.
constexpr const char* kSection = "Service PKCS11";
constexpr const char* kServiceSection = "Service";
constexpr u32 kComponentIndex = 2;
// The pause between two polls in C_WaitForSlotEvent and between two checks in WaitForWaiters. It
// bounds how long a sleeping waiter takes to notice a finalisation, and a larger value makes
// C_Finalize and Unload slower by the same measure.
constexpr u32 kPollMilliseconds = 99;

// The setting LockMode carries one of the modes 0 to 4 in its low four bits and two flags above
// them. 0xC1, for example, is mode 1 with both flags: 0xC1 & 0x0F is 1, and the bits 0x40 and 0x80
// are set.
constexpr u32 kLockNone = 0;
// An unnamed mutex owned by the wrapper, so two wrapper objects do not hold each other up.
constexpr u32 kLockObject = 1;
// An unnamed mutex that all wrapper objects of the process share.
constexpr u32 kLockProcess = 2;
// Shared in the process like mode 2, but created under a name.
constexpr u32 kLockNamedShared = 3;
// Owned by the wrapper like mode 1, but created under a name.
constexpr u32 kLockNamedComponent = 4;
// Passed to the mutex as the trace argument of Lock and Unlock; it has no influence on which mutex
// is used.
constexpr u32 kLockTraceBit = 0x40;
// Asks LockClientCall to recreate the mutex after a failed attempt to take it.
constexpr u32 kLockRecreateBit = 0x80;

// A key of the component section, else of section "Service", else the default.
u32 ReadServiceDword(CConfig* config, const char* key, u32 defaultValue) {
  // Without a configuration the default answers, so a load with a null config still gets usable
  // settings.
  if (!config) return defaultValue;
  u32 value = 0;
  // The test is on the result of GetDword and not on the value, so a 0 found in the component
  // section wins over the general section.
  if (config->GetDword(kSection, key, &value, nullptr)) return value;
  return config->GetDwordDefault(kServiceSection, key, defaultValue);
}

// Process-wide locks of modes 2 and 3, made on first use and kept for the
// life of the process.
CMutex* SharedLock(u32 mode, bool server) {
  static std::mutex guard;
  // The first index is 1 for the named mode and 0 for the unnamed one, the second is 1 for a
  // server. Mode 3 on the client side is therefore locks[1][0].
  static CMutex* locks[2][2] = {};
  std::lock_guard<std::mutex> hold(guard);
  // A reference to the table cell, so that the assignment below stores the new mutex for later
  // calls.
  CMutex*& slot = locks[mode == kLockNamedShared ? 1 : 0][server ? 1 : 0];
  if (!slot) {
    if (mode == kLockNamedShared) {
      // If the allocation fails the cell stays null: the caller gets no lock this time, and the
      // next call tries again.
      slot = new (std::nothrow) CMutex(server ? "Serialize-Server" : "Serialize-Client");
    } else {
      slot = new (std::nothrow) CMutex();
    }
  }
  return slot;
}

void LogCount(u32 count, const char* when) {
  TraceMessage("WrapperPKCS11 - Initialize count %u at %s", count, when);
}

}  // namespace

// Pairs the type of a list member with its byte offset. One template can then read any entry from
// any list, and the compiler still checks the arguments against the entry's real signature.
#define VX_ENTRY(name) \
  EntryAt<decltype(CK_FUNCTION_LIST::name)> { offsetof(CK_FUNCTION_LIST, name) }

// ---- send mode ----------------------------------------------------------------
//
// In send mode the wrapper's list is this one: each entry runs the client
// operation of the wrapper whose call is running on this thread, so that
// loading, counting and the call lock stay the same as in process.

namespace {

// The entries of a function list are plain C functions without a context argument, so the wrapper
// they work for has to be passed on the side. One value per thread keeps simultaneous calls of
// different wrappers apart. It is null while the thread runs no sent call.
thread_local CWrapperPKCS11* tSendTarget = nullptr;

// The client operations are reached without virtual dispatch: the
// wrapper's own functions of the same names are the ones that got here.
class CSendAccess : public CWrapperPKCS11 {
 public:
// The qualified call matters: a virtual one would enter the wrapper's own override, go through
// Forward to this same entry and never end. An entry called from outside a CSendScope has no
// target and reports CKR_GENERAL_ERROR.
#define VX_SEND(field, params, args) \
  static CK_RV Send##field params { return tSendTarget ? Target()->CSerializePKCS11::field args : CKR_GENERAL_ERROR; }
  VX_SEND_ROWS
#undef VX_SEND
 private:
  static CSerializePKCS11* Target() { return tSendTarget; }
};

// Built once, on first use. Its address also serves as the mark of send mode: CallEntry,
// C_OpenSession and C_Sign compare their list with it, so it has to stay one single object.
const CK_FUNCTION_LIST* SendList() {
  static const CK_FUNCTION_LIST list = [] {
    CK_FUNCTION_LIST l;
    // Clears all entries first, so that an operation without a row is a null pointer CallEntry can
    // recognise. The version has to be set after this.
    std::memset(&l, 0, sizeof l);
    l.version = {2, 11};
#define VX_SEND(field, params, args) l.field = &CSendAccess::Send##field;
    VX_SEND_ROWS
#undef VX_SEND
    return l;
  }();
  return &list;
}

// Marks the wrapper whose call runs on this thread; calls nest.
class CSendScope {
 public:
  explicit CSendScope(CWrapperPKCS11* wrapper) : previous_(tSendTarget) {
    // A null wrapper leaves the current target alone. A call to a local list that happens inside a
    // sent call thus does not disturb the outer one.
    if (wrapper) tSendTarget = wrapper;
  }
  // Puts back what the enclosing call had set; for the outermost call that is null.
  ~CSendScope() { tSendTarget = previous_; }
  // A copy would restore the target a second time, at a moment when another call may have set its
  // own.
  CSendScope(const CSendScope&) = delete;
  CSendScope& operator=(const CSendScope&) = delete;

 private:
  CWrapperPKCS11* previous_;
};

}  // namespace

// The flag decides two things: whether the destructor finalises and unloads, and whether Register
// tells the helper layer about this wrapper.
CWrapperPKCS11::CWrapperPKCS11(bool processWide) : processWide_(processWide) {}

CWrapperPKCS11::~CWrapperPKCS11() {
  // Whatever the callers left initialised is finalised before the list goes.
  // Not for the process-wide object: it dies among the exit handlers, after
  // the built-in core's and an external library's own statics.
  if (!processWide_ && ContextGet()) {
    // Each pass takes one off the count, so a count of 3 needs three passes and only the last one
    // reaches the list. A refused finalisation ends the loop, which would otherwise repeat the
    // same failure for ever.
    while (initializeCount_.load() > 0 && C_Finalize(nullptr) == CKR_OK) {
    }
    Unload();
  }
  // The name is a strdup copy, so it goes back with free. After a full Unload it is already null;
  // it is still set when a name was given but nothing was loaded.
  std::free(libraryName_);
  // Only the wrapper's own mutex is deleted. Those from SharedLock belong to the process and may
  // be in use by another wrapper.
  delete lock_;
}

// Unlike the key storage wrapper this object is destroyed at exit. The flag true tells its
// destructor to leave the list alone then.
CWrapperPKCS11& WrapperPkcs11Get() {
  static CWrapperPKCS11 wrapper(true);
  return wrapper;
}

namespace {

// The convenience layer starts the process's wrapper when a search needs it.
[[maybe_unused]] const bool g_initializer =
    (HelperPkcs11RegisterInitializer([]() -> CK_RV { return WrapperPkcs11Get().C_Initialize(nullptr); }), true);
// The token list starts and stops the wrapper it needs the same way.
const TokenListWrapperCalls g_tokenListCalls{[](void* args) -> u32 { return WrapperPkcs11Get().C_Initialize(args); },
                                             []() -> u32 { return WrapperPkcs11Get().C_Finalize(nullptr); }};
// The comma expression turns a registration into an initialiser, so it runs with the statics of
// this file. The table is registered by address and therefore has static lifetime.
[[maybe_unused]] const bool g_tokenListStart = (TokenListRegisterWrapperCalls(&g_tokenListCalls), true);
// So does the CryptoAPI provider's count of contexts.
const CspPkcs11Calls g_cspCalls{[]() -> u32 { return WrapperPkcs11Get().C_Initialize(nullptr); },
                                []() -> u32 { return WrapperPkcs11Get().C_Finalize(nullptr); }};
// g_cspCalls has to stay defined above g_kspCalls, which copies both of its pointers.
[[maybe_unused]] const bool g_cspStart = (CspRegisterPkcs11Calls(&g_cspCalls), true);
// And each provider context of the key storage provider.
const KspPkcs11Calls g_kspCalls{g_cspCalls.initialize, g_cspCalls.finalize};
[[maybe_unused]] const bool g_kspStart = (KspRegisterPkcs11Calls(&g_kspCalls), true);
// The minidriver starts the wrapper itself, never in send mode, with its
// own initialisation flags.
const MiniDriverPkcs11Calls g_miniDriverCalls{
    []() -> u32 { return WrapperPkcs11Get().GetInitializeCount(); },
    []() -> bool { return WrapperPkcs11Get().Load(nullptr, false, true, true); },
    [](u32 flags) -> u32 {
      // Value-initialised, so the callback pointers and the reserved field are null and only the
      // flags carry information.
      CK_C_INITIALIZE_ARGS args{};
      args.flags = flags;
      // The flags reach the list only if this is the first initialisation. With a count above 0,
      // C_Initialize just counts and does not look at its argument.
      return WrapperPkcs11Get().C_Initialize(&args);
    },
    []() -> u32 { return WrapperPkcs11Get().C_Finalize(nullptr); },
    []() -> bool { return WrapperPkcs11Get().IsSending(); }};
// Load answers true at once for a wrapper that is already loaded, even one that sends its calls.
// The last callback in the table is how the minidriver can tell that case apart.
[[maybe_unused]] const bool g_miniDriverStart = (MiniDriverRegisterPkcs11Calls(&g_miniDriverCalls), true);

}  // namespace

// ---- loading ---------------------------------------------------------------

bool CWrapperPKCS11::IsAllowed() {
  // 0 means not asked yet, 1 refused, 2 allowed. The answer is kept for the life of the wrapper,
  // so a later change of the setting has no effect on it. Two threads that both see 0 simply ask
  // twice.
  u32 state = allowedState_.load();
  if (state == 0) {
    state = HelperIsSectionAllowed("PKCS11", nullptr) ? 2 : 1;
    allowedState_.store(state);
  }
  return state == 2;
}

bool CWrapperPKCS11::SendsCalls(CConfig* config, bool server) {
  // A server load is the receiving end of sent calls and works on a local list, so the send
  // setting is not consulted for it.
  if (server) return false;
  return ShouldSend(config, server, kComponentIndex);
}

// The order of the stores matters. The list goes last and with release, so a thread that reads it
// with acquire also sees the external_ flag that belongs to it.
void CWrapperPKCS11::Bind(const CK_FUNCTION_LIST* list, bool external, OsHandle library) {
  library_ = library;
  external_.store(external);
  functions_.store(list, std::memory_order_release);
}

// Tries the sources in a fixed order: external library, remote connection, built-in provider. A
// server load goes straight to the last. The caller holds loadMutex_, and true means that a list
// has been bound.
bool CWrapperPKCS11::LoadLocked(CConfig* config, bool server, bool noSend) {
  // Read before anything is bound, because the first forwarded call already depends on it. The
  // default of 1 gives each wrapper its own mutex.
  lockMode_.store(ReadServiceDword(config, "LockMode", 1));
  if (!server) {
    OsHandle library = nullptr;
    CK_FUNCTION_LIST* list = nullptr;
    switch (Pkcs11ExternalLoad(config, libraryName_, &library, &list)) {
      case Pkcs11ExternalResult::kLoaded:
        // Kept next to functions_, because Unload hands library and list back to
        // Pkcs11ExternalUnload together.
        externalList_ = list;
        Bind(list, true, library);
        return true;
      case Pkcs11ExternalResult::kFailed:
        // A named library that cannot be used must not be replaced silently
        // by the built-in provider.
        return false;
      // The only outcome that lets the load go on to the other sources.
      case Pkcs11ExternalResult::kNotConfigured:
        break;
    }
  }
  if (!server && !noSend && SendsCalls(config, server)) {
    // Send mode is switched on before the connection is made and taken back below if that fails,
    // so that a fallback to the built-in provider does not start out in it.
    SetSendMode(true);
    if (InitializePkcs11(config, false, false, nullptr)) {
      // Set before Bind publishes the send list, so that a thread which finds that list also finds
      // the wrapper marked as sending.
      sending_.store(true);
      Bind(SendList(), false, nullptr);
      return true;
    }
    // The fallback that follows needs two things: no send name, and AllowLocal other than 0.
    // AllowLocal counts as 1 when it is not configured.
    SetSendMode(false);
    TraceMessage("WrapperPKCS11 - Remote connection failed");
    // A send name asks for that connection and no other.
    if ((sendName_ && *sendName_) || ReadServiceDword(config, "AllowLocal", 1) == 0) return false;
  }
  // Reached by a server load, by a client that does not send, and by a client whose connection
  // failed but which may work locally.
  CK_FUNCTION_LIST* list = nullptr;
  if (Pkcs11GetFunctionList(&list) != CKR_OK || !list) {
    Bind(nullptr, false, nullptr);
    return false;
  }
  if (server) {
    // The server side gets the built-in list to run received calls on. If it cannot start, the
    // function returns before Bind and the list is not published.
    if (!InitializePkcs11(config, true, false, list)) return false;
    serving_ = true;
  }
  Bind(list, false, nullptr);
  return true;
}

// On a loaded wrapper this returns true without comparing the arguments with those of the first
// load. To change between server, sending and local use, Unload has to come first.
bool CWrapperPKCS11::Load(CConfig* config, bool server, bool /*withoutConnection*/, bool noSend) {
  ProcessContext* context = ContextGet();
  // Read once per load attempt. It decides whether the polls for slot events of an external
  // library appear in the trace.
  includeEvents_.store(context != nullptr && context->trace.includeEvent);
  std::lock_guard<std::recursive_mutex> hold(loadMutex_);
  // Checked under the lock, because another thread may have finished loading while this one
  // waited.
  if (loaded_.load()) return true;
  if (!IsAllowed()) return false;
  if (!LoadLocked(config, server, noSend)) {
    TraceMessage("WrapperPKCS11 - Load failed");
    return false;
  }
  TraceMessage("WrapperPKCS11 - Loaded (server='%s' send='%s')", serving_ ? "yes" : "no",
               sending_.load() ? "yes" : "no");
  // Only now may other threads use the wrapper: the list is complete.
  loaded_.store(true, std::memory_order_release);
  // A count left over from before an Unload belongs to callers who still think they are
  // initialised. It is set to 0 first, so that the replay starts afresh. With 3 left over, the
  // first replayed C_Initialize reaches the new list and sets 1, and the other two only raise the
  // count to 2 and 3.
  const u32 count = initializeCount_.exchange(0);
  if (count > 0) ReplayInitialize(count);
  return true;
}

// Binds a list the caller supplies, without reading any configuration, so lockMode_ keeps its
// value. The list stays the caller's: neither library_ nor externalList_ is set, and Unload then
// skips Pkcs11ExternalUnload even if external is true. False means a null list or a wrapper that
// is loaded already.
bool CWrapperPKCS11::LoadWithList(const CK_FUNCTION_LIST* list, bool external) {
  std::lock_guard<std::recursive_mutex> hold(loadMutex_);
  if (loaded_.load() || !list) return false;
  Bind(list, external, nullptr);
  loaded_.store(true, std::memory_order_release);
  const u32 count = initializeCount_.exchange(0);
  if (count > 0) ReplayInitialize(count);
  return true;
}

void CWrapperPKCS11::ReplayInitialize(u32 count) {
  // The arguments of the earlier initialisations are not kept, so each replay passes null. If the
  // first one fails, the count stays 0 and the next pass tries the list again.
  for (u32 i = 0; i < count; ++i) C_Initialize(nullptr);
}

bool CWrapperPKCS11::EnsureInitialized(bool server) {
  // While Reconnect runs on this thread, only the connection below has to be set up again. The
  // loaded_ test that follows would report success at once and leave the connection as it is.
  if (ReloadingHere()) return CSerializePKCS11::EnsureInitialized(server);
  // The usual path takes no mutex. Acquire pairs with the release store in Load, so a thread that
  // sees true also sees the bound list.
  if (loaded_.load(std::memory_order_acquire)) return true;
  CConfig* config = GetConfig();
  // Without a configuration this reports success although nothing is loaded and functions_ is
  // still null. Callers therefore have to deal with a null list: Forward ends in
  // CKR_GENERAL_ERROR, while C_Initialize succeeds and only counts.
  if (!config) return true;
  const bool loaded = Load(config, server, false, false);
  // Pairs with GetConfig and runs whether or not the load worked.
  ReleaseConfig(config);
  return loaded;
}

// Rebuilds the connection under an unchanged wrapper: the bound list, the initialisation count and
// the library name stay.
bool CWrapperPKCS11::Reconnect(bool retry) {
  // Only a wrapper that sends reconnects; a local one stays as it is.
  std::lock_guard<std::recursive_mutex> hold(loadMutex_);
  if (!sending_.load()) return false;
  // Marks this thread as the one reloading. If the base class calls back into Unload or
  // EnsureInitialized from here, they see the mark and act on the connection alone instead of
  // taking the whole wrapper down.
  reloader_ = std::this_thread::get_id();
  const bool ok = CSerializePKCS11::Reconnect(retry);
  // A default thread id matches no running thread, which ends the special treatment.
  reloader_ = std::thread::id();
  return ok;
}

bool CWrapperPKCS11::ReconnectTransport() { return Reconnect(false); }

// The caller must have set initializeCount_ to 0 before. Waiters leave their loop only when they
// see that, and this would otherwise go on until events or errors had released them.
void CWrapperPKCS11::WaitForWaiters() {
  while (blockedWaiters_.load() > 0) OsSleep(kPollMilliseconds);
}

void CWrapperPKCS11::Unload() {
  std::lock_guard<std::recursive_mutex> hold(loadMutex_);
  // In these two cases the list, the count and the library name are left alone.
  if (!loaded_.load() || ReloadingHere()) {
    // The connection's own reset (a load in progress, or nothing loaded).
    CSerializePKCS11::Unload();
    return;
  }
  // Comes first, so that calls arriving now go to EnsureInitialized and wait there for the load
  // lock held here, instead of using a list that is about to go.
  loaded_.store(false, std::memory_order_release);
  std::free(libraryName_);
  // The name set by SetLibraryName lasts for one load. It has to be given again before the next
  // one.
  libraryName_ = nullptr;
  // The coming list has not been initialised by this wrapper. With the flag cleared, a C_Finalize
  // before the next load only lowers the count and calls nothing.
  initializedHere_ = false;
  if (blockedWaiters_.load() > 0) {
    // The waiters stop when they see no initialisation left.
    const u32 count = initializeCount_.exchange(0);
    // Polls still use the bound list and may be inside an external library, so they have to be out
    // before that library is released below.
    WaitForWaiters();
    // Added back rather than stored, so that initialisations counted during the wait are kept. The
    // next load replays the sum.
    initializeCount_.fetch_add(count);
  }
  // The helper layer holds the address of calls_, so it has to let go before the list behind it
  // disappears.
  Register(false);
  // Both are null for a list given to LoadWithList, which is then left to its owner.
  if (external_.load() && (library_ || externalList_)) Pkcs11ExternalUnload(library_, externalList_);
  library_ = nullptr;
  externalList_ = nullptr;
  external_.store(false);
  functions_.store(nullptr, std::memory_order_release);
  sending_.store(false);
  serving_ = false;
  SetSendMode(false);
  CSerializePKCS11::Unload();
  TraceMessage("WrapperPKCS11 - Released");
}

// Stores a copy, so the caller may free its string afterwards. Null or an empty string removes the
// name. Only a load reads it: on a loaded wrapper the current list stays, and Unload discards the
// name, so the order is Unload, SetLibraryName, then the next call.
void CWrapperPKCS11::SetLibraryName(const char* name) {
  std::lock_guard<std::recursive_mutex> hold(loadMutex_);
  std::free(libraryName_);
  libraryName_ = nullptr;
  if (name && *name) libraryName_ = strdup(name);
}

bool CWrapperPKCS11::IsBuiltIn() {
  // The result can be ignored, because loaded_ is tested below and a success without a
  // configuration leaves it false.
  EnsureInitialized(false);
  // Only an external list makes the answer false. A wrapper that sends counts as built in as well,
  // since the send list is bound with external false.
  return loaded_.load() && !external_.load();
}

void CWrapperPKCS11::Register(bool on) {
  // The helper layer knows one wrapper only, the process-wide one; other objects must not replace
  // it.
  if (!processWide_) return;
  if (on) {
    // A snapshot of list and flag is taken before the address of calls_ is handed over, so the
    // helper layer finds both filled in.
    calls_.functions = functions_.load();
    calls_.external = external_.load();
    HelperPkcs11RegisterWrapper(calls_.functions ? &calls_ : nullptr);
  } else {
    // Withdrawn first and cleared afterwards, so that no registered table has a null list.
    HelperPkcs11RegisterWrapper(nullptr);
    calls_.functions = nullptr;
  }
}

// ---- the call lock -----------------------------------------------------------

CMutex* CWrapperPKCS11::CallLockObject() {
  // Removes the flag bits: 0x41 and 0x81 both select mode 1.
  const u32 mode = lockMode_.load() & 0x0F;
  if (mode == kLockProcess || mode == kLockNamedShared) return SharedLock(mode, false);
  // Mode 0 and the values 5 to 15 have no mutex, and calls then run unserialised.
  if (mode != kLockObject && mode != kLockNamedComponent) return nullptr;
  // A separate mutex for the creation, so that two first calls do not each make a call lock and
  // then fail to exclude one another.
  std::lock_guard<std::mutex> hold(lockCreate_);
  // The name depends on the mode at the first use. If a later load changes between modes 1 and 4,
  // the existing mutex goes on being used.
  if (!lock_) lock_ = new (std::nothrow) CMutex(mode == kLockNamedComponent ? "PKCS11-Client" : nullptr);
  return lock_;
}

// Tells whether the lock is held, not whether the call may run. On false the callers go on without
// it, and they hand the result to UnlockClientCall, which then does nothing.
bool CWrapperPKCS11::LockClientCall() {
  const u32 mode = lockMode_.load();
  if ((mode & 0x0F) == kLockNone) return false;
  CMutex* lock = CallLockObject();
  if (!lock) return false;
  const bool trace = (mode & kLockTraceBit) != 0;
  if (lock->Lock(trace) == CKR_OK) return true;
  // Helps later calls only. This call does not try again and runs without the lock.
  if ((mode & kLockRecreateBit) != 0) lock->Recreate();
  return false;
}

void CWrapperPKCS11::UnlockClientCall(bool held) {
  if (!held) return;
  // Looks the mutex up again instead of remembering it, so the mode has to lead to the same object
  // as it did when the lock was taken.
  CMutex* lock = CallLockObject();
  if (lock) lock->Unlock((lockMode_.load() & kLockTraceBit) != 0);
}

// ---- forwarding ----------------------------------------------------------------

template <typename Entry, typename... Args>
CK_RV CWrapperPKCS11::CallEntry(const CK_FUNCTION_LIST* list, EntryAt<Entry> entry, const char* name,
                                bool trace, Args... args) {
  Entry function = nullptr;
  // Copies the pointer out of the list at the given offset. Going through bytes avoids reading the
  // member through a pointer of another type.
  if (list) std::memcpy(&function, reinterpret_cast<const u8*>(list) + entry.offset, sizeof function);
  // A null list also ends here, with CKR_GENERAL_ERROR, because SendList never returns null. The
  // same code stands for an entry that a local or external list leaves empty; only the send list
  // answers that it does not support the function.
  if (!function) return list == SendList() ? CKR_FUNCTION_NOT_SUPPORTED : CKR_GENERAL_ERROR;
  // Sets the target for the entries of the send list. For other lists the scope gets null and
  // changes nothing.
  CSendScope scope(list == SendList() ? this : nullptr);
  trace = trace && name != nullptr;
  if (trace) TraceCall(kCallGroupWrapper, kComponent, name, nullptr);
  const CK_RV rv = function(args...);
  // The trace receives the name before the call and the name with the return code after it.
  // Arguments are not written, so PINs, data and key handles do not show up through this path.
  if (trace) TraceCall(kCallGroupWrapper, kComponent, name, Pkcs11ReturnCodeName(rv));
  return rv;
}

template <typename Entry, typename... Args>
CK_RV CWrapperPKCS11::Forward(EntryAt<Entry> entry, const char* name, Args... args) {
  // Fails before the lock is touched, so there is nothing to release.
  if (!EnsureInitialized(false)) return CKR_GENERAL_ERROR;
  const bool held = LockClientCall();
  // The list is read after the lock has been taken, so a call that had to wait uses the list bound
  // by then. Tracing is on for external libraries only.
  const CK_RV rv =
      CallEntry(functions_.load(std::memory_order_acquire), entry, name, external_.load(), args...);
  UnlockClientCall(held);
  return rv;
}

// ---- calls with their own rules ---------------------------------------------------

CK_RV CWrapperPKCS11::C_Initialize(void* initArgs) {
  {
    // The common case: the wrapper is in use, so the call is only counted and initArgs is not
    // looked at. The braces end the hold before the load below, because keeping it would take the
    // two locks in the reverse order.
    std::lock_guard<std::recursive_mutex> hold(countMutex_);
    if (initializeCount_.load() > 0) {
      // fetch_add returns the old value, so 1 is added to log the new count.
      LogCount(initializeCount_.fetch_add(1) + 1, "initialize");
      return CKR_OK;
    }
  }
  // Loading takes the load lock, which is always taken before the count lock.
  if (!EnsureInitialized(false)) {
    LogCount(initializeCount_.load(), "initialize");
    return CKR_GENERAL_ERROR;
  }
  // The count lock was free during the load, which is why the count is tested a second time.
  std::lock_guard<std::recursive_mutex> hold(countMutex_);
  if (initializeCount_.load() > 0) {
    // Another thread (or the load's own replay) initialised meanwhile.
    LogCount(initializeCount_.fetch_add(1) + 1, "initialize");
    return CKR_OK;
  }
  // Still null when EnsureInitialized succeeded without a configuration. The initialisation is
  // then counted and the list is not called.
  const CK_FUNCTION_LIST* list = functions_.load(std::memory_order_acquire);
  CK_RV rv = CKR_OK;
  // The count lock, not the call lock, keeps a second initialisation out while this one runs.
  if (list) rv = CallEntry(list, VX_ENTRY(C_Initialize), "C_Initialize", external_.load(), initArgs);
  // A library that someone else in the process has initialised is just as usable, so that answer
  // is turned into success. initializedHere_ then stays false, and the last C_Finalize leaves the
  // library running for whoever started it.
  if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    // Without a list nothing was initialised, so nothing is owed at the end.
    initializedHere_ = list != nullptr && rv == CKR_OK;
    initializeCount_.store(1);
    // From here on the helper layer may call the list directly, so this waits until the
    // initialisation has worked.
    Register(true);
    rv = CKR_OK;
  }
  LogCount(initializeCount_.load(), "initialize");
  return rv;
}

// Holds the count lock to the end, so a C_Initialize on another thread waits until the
// finalisation is complete and then starts from 0.
CK_RV CWrapperPKCS11::C_Finalize(void* reserved) {
  std::lock_guard<std::recursive_mutex> hold(countMutex_);
  const u32 count = initializeCount_.load();
  if (count == 0) {
    LogCount(0, "finalize");
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  // With a count of 3, the first two calls end here with CKR_OK, and the third goes on to the
  // list. Their reserved argument is ignored.
  if (count > 1) {
    initializeCount_.store(count - 1);
    LogCount(count - 1, "finalize");
    return CKR_OK;
  }
  CK_RV rv = CKR_OK;
  // False when the library was already initialised by others or the list has been replaced since.
  // Only the bookkeeping below is then left to do.
  if (initializedHere_) {
    const bool held = LockClientCall();
    rv = CallEntry(functions_.load(std::memory_order_acquire), VX_ENTRY(C_Finalize), "C_Finalize",
                   external_.load(), reserved);
    UnlockClientCall(held);
    // A refused finalisation leaves the list initialised: so does the count.
    if (rv != CKR_OK) {
      LogCount(count, "finalize");
      return rv;
    }
    initializedHere_ = false;
  }
  // The helper layer must stop using the list before the count says that nobody needs it.
  Register(false);
  // Has to come before WaitForWaiters, since this 0 is what makes the waiters leave.
  initializeCount_.store(0);
  // Blocked waiters see the count at 0 within one poll and leave.
  WaitForWaiters();
  // Without a connection there is no automatic release: the wrapper stays
  // loaded.
  LogCount(0, "finalize");
  return rv;
}

// C_OpenSession and C_Sign, the hot calls of a threaded server, neither load
// nor take the call lock in process: they rely on the provider's own locks.
// Sent calls always hold the call lock.
CK_RV CWrapperPKCS11::C_OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                                    CK_SESSION_HANDLE* session) {
  const CK_FUNCTION_LIST* list = functions_.load(std::memory_order_acquire);
  // A null list means nothing has been loaded yet. The caller has to go through C_Initialize or a
  // forwarded call first.
  if (!list) return CKR_FUNCTION_FAILED;
  // The lock is attempted only for the send list. For a local list held stays false, and
  // UnlockClientCall has nothing to do.
  const bool held = list == SendList() && LockClientCall();
  const CK_RV rv = CallEntry(list, VX_ENTRY(C_OpenSession), "C_OpenSession", external_.load(), slotId, flags,
                             application, notify, session);
  UnlockClientCall(held);
  return rv;
}

// Follows the rules of C_OpenSession. In process, signatures on different threads run side by side
// and do not wait for a long call that holds the call lock, such as a key generation.
CK_RV CWrapperPKCS11::C_Sign(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
                             CK_ULONG* signatureLength) {
  const CK_FUNCTION_LIST* list = functions_.load(std::memory_order_acquire);
  if (!list) return CKR_FUNCTION_FAILED;
  const bool held = list == SendList() && LockClientCall();
  const CK_RV rv = CallEntry(list, VX_ENTRY(C_Sign), "C_Sign", external_.load(), session, data, dataLength,
                             signature, signatureLength);
  UnlockClientCall(held);
  return rv;
}

// One query under the call lock, shared by the waiting loop and by the substitute in
// C_HasNewEvent.
CK_RV CWrapperPKCS11::PollSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) {
  const CK_FUNCTION_LIST* list = functions_.load(std::memory_order_acquire);
  // Differs from CKR_NO_EVENT, so a waiting loop ends when the list has gone.
  if (!list) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const bool held = LockClientCall();
  // Event polls have a trace switch of their own. At one poll every 99 ms, a single waiter would
  // otherwise add about ten pairs of lines a second.
  const CK_RV rv = CallEntry(list, VX_ENTRY(C_WaitForSlotEvent), "C_WaitForSlotEvent",
                             external_.load() && includeEvents_.load(), flags, slot, reserved);
  UnlockClientCall(held);
  return rv;
}

CK_RV CWrapperPKCS11::C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) {
  // The load comes first because it can replay earlier initialisations and so raise the count.
  if (!EnsureInitialized(false) || initializeCount_.load() == 0) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // A caller that does not want to block gets one poll with its own flags and reserved pointer,
  // and it is not counted as a waiter.
  if ((flags & CKF_DONT_BLOCK) != 0) return PollSlotEvent(flags, slot, reserved);
  // Never block inside the implementation: poll, so that the call lock is
  // free between polls and a finalisation can end the wait.
  blockedWaiters_.fetch_add(1);
  // The answer if a finalisation brings the count to 0 before the first poll.
  CK_RV rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  while (initializeCount_.load() > 0) {
    // Adds the flag whatever the caller asked for, so the implementation returns at once. The
    // caller's reserved pointer is not passed on in this mode.
    rv = PollSlotEvent(flags | CKF_DONT_BLOCK, slot, nullptr);
    // An event and an error both end the wait; only CKR_NO_EVENT leads to another round.
    if (rv != CKR_NO_EVENT) break;
    OsSleep(kPollMilliseconds);
    // Reset for the case that the count drops to 0 during the sleep. The caller then learns that
    // the library was finalised instead of getting CKR_NO_EVENT from a blocking call.
    rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  // Every way out of the loop has to pass here. A return inside it would leave the number too
  // high, and C_Finalize and Unload would wait for ever.
  blockedWaiters_.fetch_sub(1);
  return rv;
}

// The counter goes both ways: the caller passes the value it saw last and gets the current one
// back when something has happened since.
CK_RV CWrapperPKCS11::C_HasNewEvent(u32* counter) {
  if (!EnsureInitialized(false) || initializeCount_.load() == 0) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const CK_FUNCTION_LIST* list = functions_.load(std::memory_order_acquire);
  if (!list) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // The list's own query is preferred. The send list has this entry too, so in send mode the
  // serving side answers.
  if (list->C_HasNewEvent) {
    const bool held = LockClientCall();
    const CK_RV rv = CallEntry(list, VX_ENTRY(C_HasNewEvent), "C_HasNewEvent",
                               external_.load() && includeEvents_.load(), counter);
    UnlockClientCall(held);
    return rv;
  }
  if (!list->C_WaitForSlotEvent) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // A library without the new-event query: one non-blocking poll of its
  // slot events stands for it.
  if (!counter) return CKR_ARGUMENTS_BAD;
  // Needed only as the target of the poll. Which slot had the event is not reported.
  CK_SLOT_ID slot = 0;
  // The total belongs to the wrapper, not to one caller. An event picked up by one caller's poll
  // is therefore still news to another whose counter is behind.
  if (PollSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) eventCounter_.fetch_add(1);
  const u32 current = eventCounter_.load();
  // CKR_FUNCTION_FAILED means nothing new here. A caller passing 4 while the total is 4 gets it if
  // the poll finds no event. If the poll finds one, the total becomes 5, the caller receives 5
  // with CKR_OK, and passing 5 next time fails again until another event comes.
  if (*counter == current) return CKR_FUNCTION_FAILED;
  *counter = current;
  return CKR_OK;
}

CK_RV CWrapperPKCS11::C_UnblockPIN(CK_SESSION_HANDLE session, u8* pin, CK_ULONG pinLength, u8* puk,
                                   CK_ULONG pukLength) {
  // The unlock call takes the PUK pair first.
  return C_UnlockPIN(session, puk, pukLength, pin, pinLength);
}

// ---- plain forwarding ---------------------------------------------------------------

CK_RV CWrapperPKCS11::C_GetInfo(CK_INFO* info) { return Forward(VX_ENTRY(C_GetInfo), "C_GetInfo", info); }

// The entry is named twice in each of these functions. VX_ENTRY selects the function and the
// string only labels the trace, so a mismatch would compile and show a wrong name. Pointers and
// lengths go to the list as given, and the null and size rules are those of the implementation
// behind it.
CK_RV CWrapperPKCS11::C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* slots, CK_ULONG* count) {
  return Forward(VX_ENTRY(C_GetSlotList), "C_GetSlotList", tokenPresent, slots, count);
}

CK_RV CWrapperPKCS11::C_GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO* info) {
  return Forward(VX_ENTRY(C_GetSlotInfo), "C_GetSlotInfo", slotId, info);
}

CK_RV CWrapperPKCS11::C_GetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO* info) {
  return Forward(VX_ENTRY(C_GetTokenInfo), "C_GetTokenInfo", slotId, info);
}

CK_RV CWrapperPKCS11::C_GetMechanismList(CK_SLOT_ID slotId, CK_MECHANISM_TYPE* mechanisms, CK_ULONG* count) {
  return Forward(VX_ENTRY(C_GetMechanismList), "C_GetMechanismList", slotId, mechanisms, count);
}

CK_RV CWrapperPKCS11::C_GetMechanismInfo(CK_SLOT_ID slotId, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  return Forward(VX_ENTRY(C_GetMechanismInfo), "C_GetMechanismInfo", slotId, type, info);
}

CK_RV CWrapperPKCS11::C_InitToken(CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength, u8* label) {
  return Forward(VX_ENTRY(C_InitToken), "C_InitToken", slotId, pin, pinLength, label);
}

CK_RV CWrapperPKCS11::C_InitPIN(CK_SESSION_HANDLE session, u8* pin, CK_ULONG pinLength) {
  return Forward(VX_ENTRY(C_InitPIN), "C_InitPIN", session, pin, pinLength);
}

CK_RV CWrapperPKCS11::C_SetPIN(CK_SESSION_HANDLE session, u8* oldPin, CK_ULONG oldLength, u8* newPin,
                               CK_ULONG newLength) {
  return Forward(VX_ENTRY(C_SetPIN), "C_SetPIN", session, oldPin, oldLength, newPin, newLength);
}

// Takes the call lock in process too, in contrast to C_OpenSession. Closing waits for forwarded
// calls of other threads, while opening does not.
CK_RV CWrapperPKCS11::C_CloseSession(CK_SESSION_HANDLE session) {
  return Forward(VX_ENTRY(C_CloseSession), "C_CloseSession", session);
}

CK_RV CWrapperPKCS11::C_CloseAllSessions(CK_SLOT_ID slotId) {
  return Forward(VX_ENTRY(C_CloseAllSessions), "C_CloseAllSessions", slotId);
}

CK_RV CWrapperPKCS11::C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
  return Forward(VX_ENTRY(C_GetSessionInfo), "C_GetSessionInfo", session, info);
}

CK_RV CWrapperPKCS11::C_GetOperationState(CK_SESSION_HANDLE session, u8* state, CK_ULONG* stateLength) {
  return Forward(VX_ENTRY(C_GetOperationState), "C_GetOperationState", session, state, stateLength);
}

CK_RV CWrapperPKCS11::C_SetOperationState(CK_SESSION_HANDLE session, u8* state, CK_ULONG stateLength,
                                          CK_OBJECT_HANDLE encryptionKey,
                                          CK_OBJECT_HANDLE authenticationKey) {
  return Forward(VX_ENTRY(C_SetOperationState), "C_SetOperationState", session, state, stateLength,
                 encryptionKey, authenticationKey);
}

// May be the call that triggers the load, like any forwarded one. The session handle, however,
// only means something to the list that issued it, so after an Unload the caller needs a new
// session.
CK_RV CWrapperPKCS11::C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, u8* pin, CK_ULONG pinLength) {
  return Forward(VX_ENTRY(C_Login), "C_Login", session, userType, pin, pinLength);
}

CK_RV CWrapperPKCS11::C_Logout(CK_SESSION_HANDLE session) {
  return Forward(VX_ENTRY(C_Logout), "C_Logout", session);
}

CK_RV CWrapperPKCS11::C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count,
                                     CK_OBJECT_HANDLE* object) {
  return Forward(VX_ENTRY(C_CreateObject), "C_CreateObject", session, templ, count, object);
}

CK_RV CWrapperPKCS11::C_CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                                   CK_ULONG count, CK_OBJECT_HANDLE* newObject) {
  return Forward(VX_ENTRY(C_CopyObject), "C_CopyObject", session, object, templ, count, newObject);
}

CK_RV CWrapperPKCS11::C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return Forward(VX_ENTRY(C_DestroyObject), "C_DestroyObject", session, object);
}

CK_RV CWrapperPKCS11::C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG* size) {
  return Forward(VX_ENTRY(C_GetObjectSize), "C_GetObjectSize", session, object, size);
}

CK_RV CWrapperPKCS11::C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                          CK_ATTRIBUTE* templ, CK_ULONG count) {
  return Forward(VX_ENTRY(C_GetAttributeValue), "C_GetAttributeValue", session, object, templ, count);
}

CK_RV CWrapperPKCS11::C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                          CK_ATTRIBUTE* templ, CK_ULONG count) {
  return Forward(VX_ENTRY(C_SetAttributeValue), "C_SetAttributeValue", session, object, templ, count);
}

// The call lock covers each of the three search calls on its own, not the search as a whole. Calls
// of other threads can come between them, so a search depends on no one else using the same
// session.
CK_RV CWrapperPKCS11::C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, CK_ULONG count) {
  return Forward(VX_ENTRY(C_FindObjectsInit), "C_FindObjectsInit", session, templ, count);
}

CK_RV CWrapperPKCS11::C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG maxCount,
                                    CK_ULONG* count) {
  return Forward(VX_ENTRY(C_FindObjects), "C_FindObjects", session, objects, maxCount, count);
}

CK_RV CWrapperPKCS11::C_FindObjectsFinal(CK_SESSION_HANDLE session) {
  return Forward(VX_ENTRY(C_FindObjectsFinal), "C_FindObjectsFinal", session);
}

// As with a search, the lock is free between the initialisation, the updates and the final call.
// The running operation belongs to the session, which is what keeps the operations of several
// threads apart.
CK_RV CWrapperPKCS11::C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                    CK_OBJECT_HANDLE key) {
  return Forward(VX_ENTRY(C_EncryptInit), "C_EncryptInit", session, mechanism, key);
}

CK_RV CWrapperPKCS11::C_Encrypt(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* encrypted,
                                CK_ULONG* encryptedLength) {
  return Forward(VX_ENTRY(C_Encrypt), "C_Encrypt", session, data, dataLength, encrypted, encryptedLength);
}

CK_RV CWrapperPKCS11::C_EncryptUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength, u8* encrypted,
                                      CK_ULONG* encryptedLength) {
  return Forward(VX_ENTRY(C_EncryptUpdate), "C_EncryptUpdate", session, part, partLength, encrypted,
                 encryptedLength);
}

CK_RV CWrapperPKCS11::C_EncryptFinal(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG* encryptedLength) {
  return Forward(VX_ENTRY(C_EncryptFinal), "C_EncryptFinal", session, encrypted, encryptedLength);
}

CK_RV CWrapperPKCS11::C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                    CK_OBJECT_HANDLE key) {
  return Forward(VX_ENTRY(C_DecryptInit), "C_DecryptInit", session, mechanism, key);
}

CK_RV CWrapperPKCS11::C_Decrypt(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength, u8* data,
                                CK_ULONG* dataLength) {
  return Forward(VX_ENTRY(C_Decrypt), "C_Decrypt", session, encrypted, encryptedLength, data, dataLength);
}

CK_RV CWrapperPKCS11::C_DecryptUpdate(CK_SESSION_HANDLE session, u8* encrypted, CK_ULONG encryptedLength,
                                      u8* part, CK_ULONG* partLength) {
  return Forward(VX_ENTRY(C_DecryptUpdate), "C_DecryptUpdate", session, encrypted, encryptedLength, part,
                 partLength);
}

CK_RV CWrapperPKCS11::C_DecryptFinal(CK_SESSION_HANDLE session, u8* part, CK_ULONG* partLength) {
  return Forward(VX_ENTRY(C_DecryptFinal), "C_DecryptFinal", session, part, partLength);
}

CK_RV CWrapperPKCS11::C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism) {
  return Forward(VX_ENTRY(C_DigestInit), "C_DigestInit", session, mechanism);
}

CK_RV CWrapperPKCS11::C_Digest(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* digest,
                               CK_ULONG* digestLength) {
  return Forward(VX_ENTRY(C_Digest), "C_Digest", session, data, dataLength, digest, digestLength);
}

CK_RV CWrapperPKCS11::C_DigestUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength) {
  return Forward(VX_ENTRY(C_DigestUpdate), "C_DigestUpdate", session, part, partLength);
}

CK_RV CWrapperPKCS11::C_DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  return Forward(VX_ENTRY(C_DigestKey), "C_DigestKey", session, key);
}

CK_RV CWrapperPKCS11::C_DigestFinal(CK_SESSION_HANDLE session, u8* digest, CK_ULONG* digestLength) {
  return Forward(VX_ENTRY(C_DigestFinal), "C_DigestFinal", session, digest, digestLength);
}

// Goes through the call lock although the C_Sign that follows does not in process, so only the
// first half of a signature is serialised there.
CK_RV CWrapperPKCS11::C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return Forward(VX_ENTRY(C_SignInit), "C_SignInit", session, mechanism, key);
}

// Signing in parts stays on the ordinary path with load and lock; only the one-step C_Sign is
// exempt.
CK_RV CWrapperPKCS11::C_SignUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength) {
  return Forward(VX_ENTRY(C_SignUpdate), "C_SignUpdate", session, part, partLength);
}

CK_RV CWrapperPKCS11::C_SignFinal(CK_SESSION_HANDLE session, u8* signature, CK_ULONG* signatureLength) {
  return Forward(VX_ENTRY(C_SignFinal), "C_SignFinal", session, signature, signatureLength);
}

CK_RV CWrapperPKCS11::C_SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                        CK_OBJECT_HANDLE key) {
  return Forward(VX_ENTRY(C_SignRecoverInit), "C_SignRecoverInit", session, mechanism, key);
}

CK_RV CWrapperPKCS11::C_SignRecover(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
                                    CK_ULONG* signatureLength) {
  return Forward(VX_ENTRY(C_SignRecover), "C_SignRecover", session, data, dataLength, signature,
                 signatureLength);
}

CK_RV CWrapperPKCS11::C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return Forward(VX_ENTRY(C_VerifyInit), "C_VerifyInit", session, mechanism, key);
}

// Verification has no shortcut like that of C_Sign: it waits for the call lock on every list.
CK_RV CWrapperPKCS11::C_Verify(CK_SESSION_HANDLE session, u8* data, CK_ULONG dataLength, u8* signature,
                               CK_ULONG signatureLength) {
  return Forward(VX_ENTRY(C_Verify), "C_Verify", session, data, dataLength, signature, signatureLength);
}

CK_RV CWrapperPKCS11::C_VerifyUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength) {
  return Forward(VX_ENTRY(C_VerifyUpdate), "C_VerifyUpdate", session, part, partLength);
}

CK_RV CWrapperPKCS11::C_VerifyFinal(CK_SESSION_HANDLE session, u8* signature, CK_ULONG signatureLength) {
  return Forward(VX_ENTRY(C_VerifyFinal), "C_VerifyFinal", session, signature, signatureLength);
}

CK_RV CWrapperPKCS11::C_VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                          CK_OBJECT_HANDLE key) {
  return Forward(VX_ENTRY(C_VerifyRecoverInit), "C_VerifyRecoverInit", session, mechanism, key);
}

CK_RV CWrapperPKCS11::C_VerifyRecover(CK_SESSION_HANDLE session, u8* signature, CK_ULONG signatureLength,
                                      u8* data, CK_ULONG* dataLength) {
  return Forward(VX_ENTRY(C_VerifyRecover), "C_VerifyRecover", session, signature, signatureLength, data,
                 dataLength);
}

// This and the next three combined operations have no row in VX_SEND_ROWS, so a wrapper that sends
// answers them with CKR_FUNCTION_NOT_SUPPORTED.
CK_RV CWrapperPKCS11::C_DigestEncryptUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength,
                                            u8* encrypted, CK_ULONG* encryptedLength) {
  return Forward(VX_ENTRY(C_DigestEncryptUpdate), "C_DigestEncryptUpdate", session, part, partLength,
                 encrypted, encryptedLength);
}

CK_RV CWrapperPKCS11::C_DecryptDigestUpdate(CK_SESSION_HANDLE session, u8* encrypted,
                                            CK_ULONG encryptedLength, u8* part, CK_ULONG* partLength) {
  return Forward(VX_ENTRY(C_DecryptDigestUpdate), "C_DecryptDigestUpdate", session, encrypted,
                 encryptedLength, part, partLength);
}

CK_RV CWrapperPKCS11::C_SignEncryptUpdate(CK_SESSION_HANDLE session, u8* part, CK_ULONG partLength,
                                          u8* encrypted, CK_ULONG* encryptedLength) {
  return Forward(VX_ENTRY(C_SignEncryptUpdate), "C_SignEncryptUpdate", session, part, partLength, encrypted,
                 encryptedLength);
}

CK_RV CWrapperPKCS11::C_DecryptVerifyUpdate(CK_SESSION_HANDLE session, u8* encrypted,
                                            CK_ULONG encryptedLength, u8* part, CK_ULONG* partLength) {
  return Forward(VX_ENTRY(C_DecryptVerifyUpdate), "C_DecryptVerifyUpdate", session, encrypted,
                 encryptedLength, part, partLength);
}

// In lock mode 1 the lock is held for the whole generation, and other forwarded calls of this
// wrapper wait until it ends.
CK_RV CWrapperPKCS11::C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* templ,
                                    CK_ULONG count, CK_OBJECT_HANDLE* key) {
  return Forward(VX_ENTRY(C_GenerateKey), "C_GenerateKey", session, mechanism, templ, count, key);
}

// The two templates have separate counts, and the public one comes first in templates and results
// alike. WrapperPkcs11GenerateRsaKeyPair below is a ready-made caller.
CK_RV CWrapperPKCS11::C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                        CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                                        CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  return Forward(VX_ENTRY(C_GenerateKeyPair), "C_GenerateKeyPair", session, mechanism, publicTemplate,
                 publicCount, privateTemplate, privateCount, publicKey, privateKey);
}

CK_RV CWrapperPKCS11::C_WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key, u8* wrapped,
                                CK_ULONG* wrappedLength) {
  return Forward(VX_ENTRY(C_WrapKey), "C_WrapKey", session, mechanism, wrappingKey, key, wrapped,
                 wrappedLength);
}

CK_RV CWrapperPKCS11::C_UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                  CK_OBJECT_HANDLE unwrappingKey, u8* wrapped, CK_ULONG wrappedLength,
                                  CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* key) {
  return Forward(VX_ENTRY(C_UnwrapKey), "C_UnwrapKey", session, mechanism, unwrappingKey, wrapped,
                 wrappedLength, templ, count, key);
}

CK_RV CWrapperPKCS11::C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                                  CK_OBJECT_HANDLE baseKey, CK_ATTRIBUTE* templ, CK_ULONG count,
                                  CK_OBJECT_HANDLE* key) {
  return Forward(VX_ENTRY(C_DeriveKey), "C_DeriveKey", session, mechanism, baseKey, templ, count, key);
}

CK_RV CWrapperPKCS11::C_SeedRandom(CK_SESSION_HANDLE session, u8* seed, CK_ULONG seedLength) {
  return Forward(VX_ENTRY(C_SeedRandom), "C_SeedRandom", session, seed, seedLength);
}

CK_RV CWrapperPKCS11::C_GenerateRandom(CK_SESSION_HANDLE session, u8* random, CK_ULONG randomLength) {
  return Forward(VX_ENTRY(C_GenerateRandom), "C_GenerateRandom", session, random, randomLength);
}

// Not among the sendable rows either, and the same holds for C_CancelFunction: in send mode both
// are answered as not supported.
CK_RV CWrapperPKCS11::C_GetFunctionStatus(CK_SESSION_HANDLE session) {
  return Forward(VX_ENTRY(C_GetFunctionStatus), "C_GetFunctionStatus", session);
}

CK_RV CWrapperPKCS11::C_CancelFunction(CK_SESSION_HANDLE session) {
  return Forward(VX_ENTRY(C_CancelFunction), "C_CancelFunction", session);
}

// The null name makes CallEntry skip its trace lines, so calls that concern the trace itself leave
// none of their own, even with an external library.
CK_RV CWrapperPKCS11::C_SetTraceCallback(TraceOutputCallback callback) {
  return Forward(VX_ENTRY(C_SetTraceCallback), nullptr, callback);
}

CK_RV CWrapperPKCS11::C_ApplicationTrace(const char* source, const char* text) {
  return Forward(VX_ENTRY(C_ApplicationTrace), nullptr, source, text);
}

// Concerns one slot of the loaded list. The initialisation count and the connection are not
// touched.
CK_RV CWrapperPKCS11::C_Reinitialize(CK_SLOT_ID slotId) {
  return Forward(VX_ENTRY(C_Reinitialize), "C_Reinitialize", slotId);
}

CK_RV CWrapperPKCS11::C_ResetToken(CK_SLOT_ID slotId, u8* pin, CK_ULONG pinLength) {
  return Forward(VX_ENTRY(C_ResetToken), "C_ResetToken", slotId, pin, pinLength);
}

// The PUK pair stands before the PIN pair, the reverse of C_UnblockPIN. All four arguments have
// types that would compile in either order.
CK_RV CWrapperPKCS11::C_UnlockPIN(CK_SESSION_HANDLE session, u8* puk, CK_ULONG pukLength, u8* pin,
                                  CK_ULONG pinLength) {
  return Forward(VX_ENTRY(C_UnlockPIN), "C_UnlockPIN", session, puk, pukLength, pin, pinLength);
}

CK_RV CWrapperPKCS11::C_GenerateChallenge(CK_SESSION_HANDLE session, u8* challenge,
                                          CK_ULONG* challengeLength) {
  return Forward(VX_ENTRY(C_GenerateChallenge), "C_GenerateChallenge", session, challenge, challengeLength);
}

// The u32 value is converted to the parameter type of the entry when CallEntry makes the call.
CK_RV CWrapperPKCS11::C_SetTokenTimeout(CK_SLOT_ID slotId, u32 value) {
  return Forward(VX_ENTRY(C_SetTokenTimeout), "C_SetTokenTimeout", slotId, value);
}

CK_RV CWrapperPKCS11::C_SetVariable(const char* name, const char* value) {
  return Forward(VX_ENTRY(C_SetVariable), "C_SetVariable", name, value);
}

CK_RV CWrapperPKCS11::C_GetVariable(const char* name, char* buffer, u32 size) {
  return Forward(VX_ENTRY(C_GetVariable), "C_GetVariable", name, buffer, size);
}

// The u32 pointers are passed to an entry declared with CK_ULONG pointers. Pointers are not
// converted implicitly, so this compiles only as long as both names stand for the same type;
// C_HasNewEvent relies on the same fact.
CK_RV CWrapperPKCS11::C_AddExternalSlot(const void* reader, u32* firstSlotId, u32* slotCount) {
  return Forward(VX_ENTRY(C_AddExternalSlot), "C_AddExternalSlot", reader, firstSlotId, slotCount);
}

CK_RV CWrapperPKCS11::C_RemoveExternalSlot(CK_SLOT_ID slotId) {
  return Forward(VX_ENTRY(C_RemoveExternalSlot), "C_RemoveExternalSlot", slotId);
}

// The three registrations from here on take function pointers, which mean something only inside
// this process. They have no row in VX_SEND_ROWS and are not supported in send mode.
CK_RV CWrapperPKCS11::C_AddExternalGenerator(CK_MECHANISM_TYPE mechanism, const char* name,
                                             ExternalGenerator generator) {
  return Forward(VX_ENTRY(C_AddExternalGenerator), "C_AddExternalGenerator", mechanism, name, generator);
}

CK_RV CWrapperPKCS11::C_AddExternalProtector(ProtectorCallback protect, ProtectorCallback unprotect) {
  return Forward(VX_ENTRY(C_AddExternalProtector), "C_AddExternalProtector", protect, unprotect);
}

CK_RV CWrapperPKCS11::C_AddExternalStorage(ExternalStorageRead read, ExternalStorageWrite write) {
  return Forward(VX_ENTRY(C_AddExternalStorage), "C_AddExternalStorage", read, write);
}

// Has a row of its own, so on a sending wrapper the block makes the trip through the connection.
CK_RV CWrapperPKCS11::PingPong(u8* block, CK_ULONG* length) {
  return Forward(VX_ENTRY(PingPong), "PingPong", block, length);
}

// Creates an RSA pair as permanent token objects with fixed usage flags; the caller chooses only
// the size. The session must be open already and allowed to create private token objects. The
// result is the unchanged answer of C_GenerateKeyPair.
CK_RV WrapperPkcs11GenerateRsaKeyPair(CWrapperPKCS11& wrapper, CK_SESSION_HANDLE session, u32 bits,
                                      CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  u8 id[8];
  // The same eight random bytes go into both templates as CKA_ID, which is how the two halves can
  // be matched later.
  RandomBytes(id, sizeof id);
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = 1, no = 0;
  // The attribute value is a CK_ULONG by definition, so the u32 is copied into a variable of that
  // type and its size is given with it.
  CK_ULONG modulusBits = bits;
  // Most significant byte first: 0x010001 is 65536 + 1, the common exponent 65537.
  u8 exponent[] = {0x01, 0x00, 0x01};
  // The entries hold pointers to the locals above, so those have to live until the call returns.
  // The public half is marked as not private, so it can be read without a login, and it gets the
  // uses that match the private half: verify, wrap and encrypt.
  CK_ATTRIBUTE publicTemplate[] = {
      {CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_PRIVATE, &no, 1},                         {CKA_TOKEN, &yes, 1},
      {CKA_MODIFIABLE, &yes, 1},                     {CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits},
      {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}, {CKA_VERIFY, &yes, 1},
      {CKA_VERIFY_RECOVER, &yes, 1},                 {CKA_WRAP, &yes, 1},
      {CKA_ENCRYPT, &yes, 1},                        {CKA_DERIVE, &no, 1},
      {CKA_ID, id, sizeof id}};
  // Sensitive and not extractable together keep the key value inside the token: it can be neither
  // read in the clear nor wrapped out. The uses mirror the public template with sign, unwrap and
  // decrypt, and derivation is off in both.
  CK_ATTRIBUTE privateTemplate[] = {
      {CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_KEY_TYPE, &type, sizeof type},
      {CKA_SENSITIVE, &yes, 1},                        {CKA_EXTRACTABLE, &no, 1},
      {CKA_PRIVATE, &yes, 1},                          {CKA_TOKEN, &yes, 1},
      {CKA_MODIFIABLE, &yes, 1},                       {CKA_SIGN, &yes, 1},
      {CKA_SIGN_RECOVER, &yes, 1},                     {CKA_UNWRAP, &yes, 1},
      {CKA_DECRYPT, &yes, 1},                          {CKA_DERIVE, &no, 1},
      {CKA_ID, id, sizeof id}};
  CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  // Both counts are written out, and each template has exactly 13 entries. Whoever adds or removes
  // an attribute has to change the number with it: one too high reads past the array, one too low
  // drops the CKA_ID at the end.
  return wrapper.C_GenerateKeyPair(session, &mechanism, publicTemplate, 13, privateTemplate, 13, publicKey,
                                   privateKey);
}
