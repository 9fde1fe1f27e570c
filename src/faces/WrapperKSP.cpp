/*
 * Runs key storage calls in one pattern: load on demand, take the call lock, use the local
 * function table or the CSerializeKSP client operation, record a failure as the thread's last
 * error, give the lock back. Run holds that pattern, and the VX_ macros build the local and the
 * remote variant of a call for it. OpenProvider and FreeProvider also count the open provider
 * contexts, because the release of the last one can unload the whole wrapper. A later call then
 * loads it again through the same path.
 */
#include "faces/WrapperKSP.h"

#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "system/OsError.h"
#include "winprov/ksp/KspFunctionTable.h"
#include "winprov/ksp/KspHandleStore.h"
#include "winprov/ksp/KspSettings.h"

namespace {

constexpr u32 kComponentIndex = 4;

// Registered while the statics are initialised. The constant exists only to make that call happen,
// hence maybe_unused. The lambda asks for the wrapper at release time, so a process that never
// used it builds one there just to unload it.
[[maybe_unused]] const bool g_releaseStep = ContextAddReleaseStep([] { WrapperKspGet().Unload(); });

}  // namespace

CWrapperKSP::CWrapperKSP() : CProviderWrapper("WrapperKSP", kComponentIndex) {}

// Inside a destructor the call resolves to this class's Unload, so the release runs while the
// members of this class still exist. The object from WrapperKspGet never gets here.
CWrapperKSP::~CWrapperKSP() { Unload(); }

// The initialisation of a local static is thread-safe, so threads that race on the first call get
// the same object.
CWrapperKSP& WrapperKspGet() {
  // Never destroyed: the process context's release step unloads it, and may
  // come after the statics.
  static CWrapperKSP* wrapper = new CWrapperKSP;
  return *wrapper;
}

// ---- loading ---------------------------------------------------------------

bool CWrapperKSP::ProviderEnabled() { return KspLoadSettings(false); }

bool CWrapperKSP::FillTable(KspFunctionTable* table) { return KspFillFunctionTable(table); }

// The mutex is recursive because a load can come back here on the same thread while it already
// holds the lock. That nested call must reset only the connection; going on would close the
// contexts and drop the load in progress.
void CWrapperKSP::Unload() {
  std::lock_guard<std::recursive_mutex> hold(loadMutex_);
  // The serializer's own reset while it loads keeps the providers.
  if (loading_) {
    CSerializeKSP::Unload();
    return;
  }
  // Every provider context still open in this process goes first.
  KspReleaseHandles();
  // The count is cleared only when ReleaseLoad reports that it released a load, so contexts
  // counted under one load are not carried into the next.
  if (ReleaseLoad()) openProviders_.store(0);
}

// Names CSerialize explicitly, so an override in a class between it and this one is passed over.
void CWrapperKSP::IdleCheck() { CSerialize::IdleCheck(); }

// ---- one call --------------------------------------------------------------

template <typename Local, typename Remote>
u32 CWrapperKSP::Run(Local local, Remote remote) {
  // A failed load returns before OsSetLastError, which keeps the thread's last error as the caller
  // had it.
  if (!EnsureInitialized(false)) return kKspFail;
  // A false result does not stop the call: it runs without the lock, and the flag keeps UnlockCall
  // from releasing something that was not taken.
  const bool locked = LockCall();
  // The side is chosen anew for each call and under the lock; only one of the two lambdas runs.
  const u32 code = sending_.load() ? remote() : local(functions_);
  if (code != 0) OsSetLastError(code);
  if (locked) UnlockCall();
  return code;
}

// An entry of the local table, or NTE_FAIL when it is empty.
#define VX_LOCAL(entry, ...) [&](const KspFunctionTable& t) { return t.entry ? t.entry(__VA_ARGS__) : kKspFail; }
// The qualified name switches off virtual dispatch. A plain call would reach the override of this
// class again and recurse through Run without end. Capturing by reference is fine because Run
// finishes before the arguments go out of scope.
#define VX_REMOTE(entry, ...) [&] { return CSerializeKSP::entry(__VA_ARGS__); }
// Contains the return statement, so it ends the function it stands in and nothing after it is
// reached.
#define VX_RUN(entry, ...) return Run(VX_LOCAL(entry, __VA_ARGS__), VX_REMOTE(entry, __VA_ARGS__))

u32 CWrapperKSP::OpenProvider(KspHandle* provider, const char16_t* name, u32 flags) {
  // The lambda catches the return inside VX_RUN, so that the status can still be looked at before
  // it goes to the caller.
  const u32 code = [&] { VX_RUN(OpenProvider, provider, name, flags); }();
  if (code == 0) openProviders_.fetch_add(1);
  return code;
}

// Follows the steps of Run by hand, because the decision to unload is taken under the call lock
// and carried out after it.
u32 CWrapperKSP::FreeProvider(KspHandle provider) {
  if (!EnsureInitialized(false)) return kKspFail;
  const bool locked = LockCall();
  const u32 code = sending_.load() ? CSerializeKSP::FreeProvider(provider)
                                   : (functions_.FreeProvider ? functions_.FreeProvider(provider) : kKspFail);
  if (code != 0) OsSetLastError(code);
  bool unload = false;
  // Read as signed, a status with the top bit set is a failure: 0 passes and lowers the count,
  // while NTE_FAIL, 0x80090020, is negative and leaves it alone.
  if (static_cast<i32>(code) >= 0) {
    u32 count = openProviders_.load();
    // A failed exchange reloads count, and the test against 0 keeps the counter from wrapping.
    // Afterwards count holds the value before the decrement. With two contexts open, the first
    // release sees 2 and keeps the connection; the second sees 1 and may unload. If the counter
    // was already 0, nothing is unloaded.
    while (count > 0 && !openProviders_.compare_exchange_weak(count, count - 1)) {
    }
    // The last provider over a connection that asks for it takes the
    // connection with it; the next call loads again.
    unload = count == 1 && GetAutoRelease();
  }
  if (locked) UnlockCall();
  // Unloading replaces the call lock, so it runs once the lock is given back.
  if (unload) Unload();
  // The caller gets the status of the provider call; an unload that followed does not change it.
  return code;
}

// The entries from here on add nothing of their own: arguments go unchanged to whichever side Run
// picks.
u32 CWrapperKSP::OpenKey(KspHandle provider, KspHandle* key, const char16_t* name, u32 legacySpec, u32 flags) {
  VX_RUN(OpenKey, provider, key, name, legacySpec, flags);
}

u32 CWrapperKSP::CreatePersistedKey(KspHandle provider, KspHandle* key, const char16_t* algId, const char16_t* name,
                                    u32 legacySpec, u32 flags) {
  VX_RUN(CreatePersistedKey, provider, key, algId, name, legacySpec, flags);
}

u32 CWrapperKSP::GetProviderProperty(KspHandle provider, const char16_t* property, u8* output, u32 outputLength,
                                     u32* result, u32 flags) {
  VX_RUN(GetProviderProperty, provider, property, output, outputLength, result, flags);
}

u32 CWrapperKSP::GetKeyProperty(KspHandle provider, KspHandle key, const char16_t* property, u8* output,
                                u32 outputLength, u32* result, u32 flags) {
  VX_RUN(GetKeyProperty, provider, key, property, output, outputLength, result, flags);
}

u32 CWrapperKSP::SetProviderProperty(KspHandle provider, const char16_t* property, const u8* input,
                                     u32 inputLength, u32 flags) {
  VX_RUN(SetProviderProperty, provider, property, input, inputLength, flags);
}

u32 CWrapperKSP::SetKeyProperty(KspHandle provider, KspHandle key, const char16_t* property, const u8* input,
                                u32 inputLength, u32 flags) {
  VX_RUN(SetKeyProperty, provider, key, property, input, inputLength, flags);
}

u32 CWrapperKSP::FinalizeKey(KspHandle provider, KspHandle key, u32 flags) {
  VX_RUN(FinalizeKey, provider, key, flags);
}

u32 CWrapperKSP::DeleteKey(KspHandle provider, KspHandle key, u32 flags) { VX_RUN(DeleteKey, provider, key, flags); }

// Keys are not counted. Only provider contexts decide when the wrapper may unload.
u32 CWrapperKSP::FreeKey(KspHandle provider, KspHandle key) { VX_RUN(FreeKey, provider, key); }

// The mode at this moment decides which side gets the buffer, not the mode in which the buffer was
// handed out.
u32 CWrapperKSP::FreeBuffer(void* buffer) { VX_RUN(FreeBuffer, buffer); }

u32 CWrapperKSP::Encrypt(KspHandle provider, KspHandle key, const u8* input, u32 inputLength, const void* padding,
                         u8* output, u32 outputLength, u32* result, u32 flags) {
  VX_RUN(Encrypt, provider, key, input, inputLength, padding, output, outputLength, result, flags);
}

u32 CWrapperKSP::Decrypt(KspHandle provider, KspHandle key, const u8* input, u32 inputLength, const void* padding,
                         u8* output, u32 outputLength, u32* result, u32 flags) {
  VX_RUN(Decrypt, provider, key, input, inputLength, padding, output, outputLength, result, flags);
}

u32 CWrapperKSP::IsAlgSupported(KspHandle provider, const char16_t* algId, u32 flags) {
  VX_RUN(IsAlgSupported, provider, algId, flags);
}

u32 CWrapperKSP::EnumAlgorithms(KspHandle provider, u32 operations, u32* count, KspAlgorithmName** list,
                                u32 flags) {
  VX_RUN(EnumAlgorithms, provider, operations, count, list, flags);
}

u32 CWrapperKSP::EnumKeys(KspHandle provider, const char16_t* scope, KspKeyName** keyName, void** state,
                          u32 flags) {
  VX_RUN(EnumKeys, provider, scope, keyName, state, flags);
}

u32 CWrapperKSP::ImportKey(KspHandle provider, KspHandle importKey, const char16_t* blobType,
                           const KspBufferDesc* parameters, KspHandle* key, const u8* data, u32 dataLength,
                           u32 flags) {
  VX_RUN(ImportKey, provider, importKey, blobType, parameters, key, data, dataLength, flags);
}

u32 CWrapperKSP::ExportKey(KspHandle provider, KspHandle key, KspHandle exportKey, const char16_t* blobType,
                           const KspBufferDesc* parameters, u8* output, u32 outputLength, u32* result, u32 flags) {
  VX_RUN(ExportKey, provider, key, exportKey, blobType, parameters, output, outputLength, result, flags);
}

u32 CWrapperKSP::SignHash(KspHandle provider, KspHandle key, const void* padding, const u8* hash, u32 hashLength,
                          u8* signature, u32 signatureLength, u32* result, u32 flags) {
  VX_RUN(SignHash, provider, key, padding, hash, hashLength, signature, signatureLength, result, flags);
}

u32 CWrapperKSP::VerifySignature(KspHandle provider, KspHandle key, const void* padding, const u8* hash,
                                 u32 hashLength, const u8* signature, u32 signatureLength, u32 flags) {
  VX_RUN(VerifySignature, provider, key, padding, hash, hashLength, signature, signatureLength, flags);
}

u32 CWrapperKSP::PromptUser(KspHandle provider, KspHandle key, const char16_t* operation, u32 flags) {
  VX_RUN(PromptUser, provider, key, operation, flags);
}

u32 CWrapperKSP::NotifyChangeKey(KspHandle provider, KspHandle* event, u32 flags) {
  VX_RUN(NotifyChangeKey, provider, event, flags);
}

u32 CWrapperKSP::SecretAgreement(KspHandle provider, KspHandle privateKey, KspHandle publicKey, KspHandle* secret,
                                 u32 flags) {
  VX_RUN(SecretAgreement, provider, privateKey, publicKey, secret, flags);
}

u32 CWrapperKSP::DeriveKey(KspHandle provider, KspHandle secret, const char16_t* kdf,
                           const KspBufferDesc* parameters, u8* output, u32 outputLength, u32* result, u32 flags) {
  VX_RUN(DeriveKey, provider, secret, kdf, parameters, output, outputLength, result, flags);
}

u32 CWrapperKSP::FreeSecret(KspHandle provider, KspHandle secret) { VX_RUN(FreeSecret, provider, secret); }

#undef VX_RUN
#undef VX_REMOTE
#undef VX_LOCAL
