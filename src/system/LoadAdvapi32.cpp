// The advapi32 CryptoAPI loader and the object security attributes.
#include "system/LoadAdvapi32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Context.h"
#include "core/Encoding.h"
#include "system/LoadKernel32.h"

namespace {

// Reaches the advapi32 functions through a table of entry points and builds security attribute
// records from SDDL text. The constructor makes the built-in library known, the first call fills
// the table through Resolve, and nearly all wrappers then go through Call, which answers 0 when
// nothing usable is bound. Text arguments pass through WideArg first, because the entries take
// UTF-16. One record for the whole process sits in g_attributes under g_attributesLock; it is
// built on demand and has to be given back through ReleaseObjectSecurityAttributes.
constexpr const char* kLibrary = "advapi32";

// In table order; the first 23 are mandatory.
constexpr const char* kNames[] = {
    "CryptAcquireContextW", "CryptReleaseContext",    "CryptSetProvParam",
    "CryptGetProvParam",    "CryptGetUserKey",        "CryptGenKey",
    "CryptDestroyKey",      "CryptSetKeyParam",       "CryptGetKeyParam",
    "CryptExportKey",       "CryptImportKey",         "CryptDeriveKey",
    "CryptDuplicateKey",    "CryptGenRandom",         "CryptCreateHash",
    "CryptSetHashParam",    "CryptGetHashParam",      "CryptHashData",
    "CryptDestroyHash",     "CryptSignHashW",         "CryptVerifySignatureW",
    "CryptEncrypt",         "CryptDecrypt",           "ConvertStringSecurityDescriptorToSecurityDescriptorW",
    "LookupAccountNameW",   "ConvertSidToStringSidW", "CredMarshalCredentialW",
    "CredUnmarshalCredentialW", "CredFree",
};
// Matched to kNames by index: 23 times true, then six times false. A missing CryptDecrypt (index
// 22) makes the whole library unavailable, while a missing LookupAccountNameW (index 24) only
// leaves a null entry, and that one method answers 0.
constexpr bool kMandatory[] = {true, true, true, true, true, true,  true,  true, true,
                               true, true, true, true, true, true,  true,  true, true,
                               true, true, true, true, true, false, false, false,
                               false, false, false};
// A bool takes one byte, so both sides count entries (29 = 29). ResolveTable receives the flags as
// a bare pointer and cannot check their number itself; a shorter array would be read past its end.
static_assert(sizeof kMandatory == sizeof kNames / sizeof kNames[0]);

// A UTF-16 copy of an argument; a null text stays null.
class WideArg {
 public:
  // A null text converts successfully, so Ok() is true while Get() is null. A caller that needs a
  // real text has to test both, as CreateSecurityAttributes does.
  explicit WideArg(const char* text) { ok_ = CLoad::ToWide(text, &wide_); }
  ~WideArg() { std::free(wide_); }
  // The object owns its buffer; a copy would free the same block a second time.
  WideArg(const WideArg&) = delete;
  WideArg& operator=(const WideArg&) = delete;
  bool Ok() const { return ok_; }
  const char16_t* Get() const { return wide_; }

 private:
  char16_t* wide_ = nullptr;
  bool ok_ = false;
};

// Written into each record as nLength and compared again before a record is freed, so it has to
// stay equal to the size of the struct.
constexpr u32 kAttributesLength = 24;
static_assert(sizeof(WinSecurityAttributes) == kAttributesLength);

// The process's record; the process context would be its home.
std::mutex g_attributesLock;
// Owned here and guarded by the lock above. Null means not built yet, failed to build or already
// released; the next GetObjectSecurityAttributes then builds again.
WinSecurityAttributes* g_attributes = nullptr;

}  // namespace

// The one advapi32 stand-in (registry, event source, CryptoAPI and
// security functions in one table), so that whichever loader of the
// library comes first finds all of them.
const LoadBuiltinLibrary* LoadAdvapi32Builtin() {
  // The initialiser runs once even with concurrent first callers, and the record keeps one address
  // for the life of the process, which the registration relies on because it holds on to the
  // pointer.
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformAdvapi32Functions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

CLoadAdvapi32::CLoadAdvapi32() {
  LoadRegisterBuiltin(LoadAdvapi32Builtin());
  LoadRegister(this, kLibrary, true);
}

// Leaves the registry before unloading, so that ResetFailedLoads and ReleaseAllLoaders no longer
// find a loader that is being torn down.
CLoadAdvapi32::~CLoadAdvapi32() {
  LoadUnregister(this);
  CLoadAdvapi32::Unload();
}

// The table is filled as a plain array of pointers, so kNames must follow the member order of
// Table exactly. Only the number of entries is checked at compile time; two swapped names would
// build and then call a function through the wrong signature.
bool CLoadAdvapi32::Resolve() { return ResolveTable(kLibrary, kNames, &table_, kMandatory); }

void CLoadAdvapi32::Unload() { UnloadTable(&table_); }

i32 CLoadAdvapi32::CryptAcquireContextW(WinCryptProv* prov, const char* container, const char* provider,
                                        u32 type, u32 flags) {
  // Both copies live until the method returns, so the pointers stay valid during the call. A text
  // that cannot be converted answers 0 before the library is even loaded.
  WideArg wideContainer(container);
  WideArg wideProvider(provider);
  if (!wideContainer.Ok() || !wideProvider.Ok()) return 0;
  return Call(table_.CryptAcquireContextW, i32{0}, prov, wideContainer.Get(), wideProvider.Get(), type,
              flags);
}

i32 CLoadAdvapi32::CryptReleaseContext(WinCryptProv prov, u32 flags) {
  // Call takes the entry by reference and reads it only after its scope has run Resolve. Passed by
  // value, the pointer would be copied while still null on the very first call.
  return Call(table_.CryptReleaseContext, i32{0}, prov, flags);
}

i32 CLoadAdvapi32::CryptSetProvParam(WinCryptProv prov, u32 param, const u8* data, u32 flags) {
  return Call(table_.CryptSetProvParam, i32{0}, prov, param, data, flags);
}

// If the library cannot be used, neither data nor *length is written, so the answer has to be
// tested before the length is read.
i32 CLoadAdvapi32::CryptGetProvParam(WinCryptProv prov, u32 param, u8* data, u32* length, u32 flags) {
  return Call(table_.CryptGetProvParam, i32{0}, prov, param, data, length, flags);
}

i32 CLoadAdvapi32::CryptGetUserKey(WinCryptProv prov, u32 keySpec, WinCryptKey* key) {
  return Call(table_.CryptGetUserKey, i32{0}, prov, keySpec, key);
}

i32 CLoadAdvapi32::CryptGenKey(WinCryptProv prov, u32 algid, u32 flags, WinCryptKey* key) {
  return Call(table_.CryptGenKey, i32{0}, prov, algid, flags, key);
}

i32 CLoadAdvapi32::CryptDestroyKey(WinCryptKey key) { return Call(table_.CryptDestroyKey, i32{0}, key); }

i32 CLoadAdvapi32::CryptSetKeyParam(WinCryptKey key, u32 param, const u8* data, u32 flags) {
  return Call(table_.CryptSetKeyParam, i32{0}, key, param, data, flags);
}

i32 CLoadAdvapi32::CryptGetKeyParam(WinCryptKey key, u32 param, u8* data, u32* length, u32 flags) {
  return Call(table_.CryptGetKeyParam, i32{0}, key, param, data, length, flags);
}

i32 CLoadAdvapi32::CryptExportKey(WinCryptKey key, WinCryptKey exchangeKey, u32 blobType, u32 flags, u8* data,
                                  u32* length) {
  return Call(table_.CryptExportKey, i32{0}, key, exchangeKey, blobType, flags, data, length);
}

i32 CLoadAdvapi32::CryptImportKey(WinCryptProv prov, const u8* data, u32 length, WinCryptKey publicKey,
                                  u32 flags, WinCryptKey* key) {
  return Call(table_.CryptImportKey, i32{0}, prov, data, length, publicKey, flags, key);
}

i32 CLoadAdvapi32::CryptDeriveKey(WinCryptProv prov, u32 algid, WinCryptHash baseHash, u32 flags,
                                  WinCryptKey* key) {
  return Call(table_.CryptDeriveKey, i32{0}, prov, algid, baseHash, flags, key);
}

i32 CLoadAdvapi32::CryptDuplicateKey(WinCryptKey key, u32* reserved, u32 flags, WinCryptKey* copy) {
  return Call(table_.CryptDuplicateKey, i32{0}, key, reserved, flags, copy);
}

// An answer of 0 can mean that the buffer was never touched; its content must not be used as
// random bytes then.
i32 CLoadAdvapi32::CryptGenRandom(WinCryptProv prov, u32 length, u8* buffer) {
  return Call(table_.CryptGenRandom, i32{0}, prov, length, buffer);
}

i32 CLoadAdvapi32::CryptCreateHash(WinCryptProv prov, u32 algid, WinCryptKey key, u32 flags,
                                   WinCryptHash* hash) {
  return Call(table_.CryptCreateHash, i32{0}, prov, algid, key, flags, hash);
}

i32 CLoadAdvapi32::CryptSetHashParam(WinCryptHash hash, u32 param, const u8* data, u32 flags) {
  return Call(table_.CryptSetHashParam, i32{0}, hash, param, data, flags);
}

i32 CLoadAdvapi32::CryptGetHashParam(WinCryptHash hash, u32 param, u8* data, u32* length, u32 flags) {
  return Call(table_.CryptGetHashParam, i32{0}, hash, param, data, length, flags);
}

i32 CLoadAdvapi32::CryptHashData(WinCryptHash hash, const u8* data, u32 length, u32 flags) {
  return Call(table_.CryptHashData, i32{0}, hash, data, length, flags);
}

i32 CLoadAdvapi32::CryptDestroyHash(WinCryptHash hash) { return Call(table_.CryptDestroyHash, i32{0}, hash); }

i32 CLoadAdvapi32::CryptSignHashW(WinCryptHash hash, u32 keySpec, const char* description, u32 flags,
                                  u8* signature, u32* length) {
  WideArg wide(description);
  if (!wide.Ok()) return 0;
  return Call(table_.CryptSignHashW, i32{0}, hash, keySpec, wide.Get(), flags, signature, length);
}

i32 CLoadAdvapi32::CryptVerifySignatureW(WinCryptHash hash, const u8* signature, u32 length,
                                         WinCryptKey publicKey, const char* description, u32 flags) {
  WideArg wide(description);
  if (!wide.Ok()) return 0;
  return Call(table_.CryptVerifySignatureW, i32{0}, hash, signature, length, publicKey, wide.Get(), flags);
}

// The size is the capacity of data, whereas *length counts the bytes in use; encryption can make
// the data longer, which is why CryptDecrypt has no such argument.
i32 CLoadAdvapi32::CryptEncrypt(WinCryptKey key, WinCryptHash hash, i32 final, u32 flags, u8* data,
                                u32* length, u32 size) {
  return Call(table_.CryptEncrypt, i32{0}, key, hash, final, flags, data, length, size);
}

i32 CLoadAdvapi32::CryptDecrypt(WinCryptKey key, WinCryptHash hash, i32 final, u32 flags, u8* data,
                                u32* length) {
  return Call(table_.CryptDecrypt, i32{0}, key, hash, final, flags, data, length);
}

i32 CLoadAdvapi32::LookupAccountNameW(const char* system, const char* account, void* sid, u32* sidSize,
                                      char* domain, u32* domainLength, u32* use) {
  WideArg wideSystem(system);
  WideArg wideAccount(account);
  if (!wideSystem.Ok() || !wideAccount.Ok()) return 0;
  // Saved before the call, because the library writes its own length through the same pointer.
  u32 capacity = domainLength ? *domainLength : 0;
  char16_t* wideDomain = nullptr;
  if (domain) {
    if (capacity) domain[0] = 0;
    // One zeroed element more than the capacity: 16 gives 17, so a full buffer still ends in a
    // null, and a capacity of 0 still gives a real buffer.
    wideDomain = static_cast<char16_t*>(std::calloc(capacity + 1, sizeof(char16_t)));
    if (!wideDomain) return 0;
  }
  i32 ok = Call(table_.LookupAccountNameW, i32{0}, wideSystem.Get(), wideAccount.Get(), sid, sidSize,
                wideDomain, domainLength, use);
  if (ok && domain && capacity) {
    char* text = nullptr;
    // The capacity counts UTF-16 characters on the way in but bytes here. With a capacity of 8, a
    // seven-letter ASCII domain is copied (7 < 8); with one two-byte letter among the seven it
    // takes 8 bytes, is not copied, and domain stays empty although the answer is still success.
    if (ToText(wideDomain, &text) && std::strlen(text) < capacity) std::strcpy(domain, text);
    std::free(text);
  }
  std::free(wideDomain);
  return ok;
}

i32 CLoadAdvapi32::ConvertSidToStringSidW(const void* sid, char16_t** text) {
  return Call(table_.ConvertSidToStringSidW, i32{0}, sid, text);
}

i32 CLoadAdvapi32::CredMarshalCredentialW(u32 type, const void* credential, char16_t** marshalled) {
  return Call(table_.CredMarshalCredentialW, i32{0}, type, credential, marshalled);
}

i32 CLoadAdvapi32::CredUnmarshalCredentialW(const char16_t* marshalled, u32* type, void** credential) {
  return Call(table_.CredUnmarshalCredentialW, i32{0}, marshalled, type, credential);
}

// Written out instead of using Call, which needs a failure value to return and so cannot serve a
// void function.
void CLoadAdvapi32::CredFree(void* block) {
  CallScope scope(this);
  if (!block || !scope.Entered() || table_.CredFree == nullptr) return;
  try {
    table_.CredFree(block);
  } catch (...) {
    // The scope holds the loader's lock shared, and OnException may release the library, which
    // takes it exclusively. Without leaving first, the thread would wait for itself.
    scope.Leave();
    OnException(this);
  }
}

WinSecurityAttributes* CLoadAdvapi32::CreateSecurityAttributes(const char* sddl) {
  // Resolves explicitly, since the entry is tested here before any Call could have filled it. It
  // is an optional entry, so it can be null even when the library is usable.
  if (!Resolve() || !table_.ConvertStringSecurityDescriptorToSecurityDescriptorW) return nullptr;
  WideArg wide(sddl);
  if (!wide.Ok() || !wide.Get()) return nullptr;
  auto* record = static_cast<WinSecurityAttributes*>(std::calloc(1, sizeof(WinSecurityAttributes)));
  if (!record) return nullptr;
  record->nLength = kAttributesLength;
  record->bInheritHandle = 1;
  // The library allocates the descriptor and stores it in the record; its size is not asked for.
  // On failure only the record itself is freed.
  if (!Call(table_.ConvertStringSecurityDescriptorToSecurityDescriptorW, i32{0}, wide.Get(),
            kWinSddlRevision1, &record->lpSecurityDescriptor, static_cast<u32*>(nullptr))) {
    std::free(record);
    return nullptr;
  }
  return record;
}

CLoadAdvapi32& LoadAdvapi32() {
  static CLoadAdvapi32 loader;
  return loader;
}

WinSecurityAttributes* GetObjectSecurityAttributes() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return nullptr;
  // Two first callers must not both build (and one of them leak) a record.
  std::lock_guard<std::mutex> guard(g_attributesLock);
  if (!g_attributes) {
    const char* text = ctx->settings.securityStringAllowAll;
    // An invalid configured text is not replaced by the built-in one.
    g_attributes = LoadAdvapi32().CreateSecurityAttributes(text && text[0] ? text : kObjectSecurityDefault);
  }
  return g_attributes;
}

WinSecurityAttributes* CreateOwnerOnlySecurityAttributes(u32 userId) {
  char sddl[96];
  // For user 1000 the owner reads S-1-22-1-1000. P blocks inherited entries, and the two that
  // remain give full access to the owner (OW) and the system account (SY). With a ten-digit id the
  // text has 48 characters, well within the buffer.
  std::snprintf(sddl, sizeof(sddl), "O:S-1-22-1-%uD:P(A;;GA;;;OW)(A;;GA;;;SY)", userId);
  return LoadAdvapi32().CreateSecurityAttributes(sddl);
}

void FreeObjectSecurityAttributes(WinSecurityAttributes* attributes) {
  if (!attributes || attributes->nLength != kAttributesLength) return;
  {
    std::lock_guard<std::mutex> guard(g_attributesLock);
    // Forgotten before the memory goes, so that GetObjectSecurityAttributes cannot hand out a
    // record that is being freed. A record of the caller's own leaves the shared one in place.
    if (attributes == g_attributes) g_attributes = nullptr;
  }
  try {
    // Two allocators are involved: the descriptor came from the library and goes back through
    // LocalFree, the record came from calloc. An exception here is caught, so the record is still
    // freed below.
    if (attributes->lpSecurityDescriptor) LoadKernel32().LocalFree(attributes->lpSecurityDescriptor);
  } catch (...) {
    CLoad::OnException(&LoadAdvapi32());
  }
  std::free(attributes);
}

void ReleaseObjectSecurityAttributes() {
  WinSecurityAttributes* kept = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_attributesLock);
    // Only the pointer is read under the lock. FreeObjectSecurityAttributes takes the same mutex,
    // which is not recursive, so calling it from inside this block would deadlock.
    kept = g_attributes;
  }
  FreeObjectSecurityAttributes(kept);
}
