/*
 * Routes the CryptoAPI calls to a cryptographic provider. The Crypt functions look up the caller's
 * handle, translate it into the provider's own handle and call through that provider's CpTable.
 * The table is either kOwnTable, a software provider built here on CPlatformKey and DigestCompute,
 * or one filled from a library named in the registry. Router() and Own() hold separate handle maps
 * under separate locks, and provider entry points run without the router's lock. A caller acquires
 * a context first and makes hashes and keys in it; releasing the context drops those that are
 * left.
 */
#include "platform/ProviderRouter.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/StringUtil.h"
#include "crypto/Random.h"
#include "crypto/SoftDigest.h"
#include "platform/Advapi32.h"
#include "platform/PlatformKey.h"
#include "platform/PlatformText.h"
#include "platform/Registry.h"
#include "system/OsError.h"
#include "system/OsModule.h"

namespace {

using Handle = uintptr_t;

constexpr u32 kErrorOutOfMemory = 14;
constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kNteFail = 0x80090020;
constexpr u32 kCryptDeleteKeyset = 0x10;
constexpr char kProviderKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";
// Compared with the length of the UTF-8 path, so 259 bytes is the longest path accepted.
constexpr u32 kMaxImagePath = 260;

// These names are served by kOwnTable without a look at the registry. A name outside the list has
// to be registered before it can be acquired.
const char* const kSoftwareProviders[] = {
    "Microsoft Base Cryptographic Provider v1.0",
    "Microsoft Enhanced Cryptographic Provider v1.0",
    "Microsoft Strong Cryptographic Provider",
    "Microsoft Enhanced RSA and AES Cryptographic Provider",
    "Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)",
    "Microsoft RSA SChannel Cryptographic Provider",
    "Microsoft Base DSS Cryptographic Provider",
    "Microsoft Base DSS and Diffie-Hellman Cryptographic Provider",
    "Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider",
    "Microsoft DH SChannel Cryptographic Provider",
};

// Returns the FALSE of the system's interface, so that a check can set the error and leave in one
// statement.
i32 Fail(u32 code) {
  OsSetLastError(code);
  return 0;
}

// The callers reach these functions through plain function addresses, so no exception may leave
// them. Any exception becomes ERROR_OUTOFMEMORY and FALSE. It wraps the calls that hand out new
// handles, since those build strings, objects and map entries.
template <typename F>
i32 Guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    return Fail(kErrorOutOfMemory);
  }
}

// ---- the service-provider interface ------------------------------------------

struct CpTable {
  // The table holds function pointers only, in the order of kEntryNames, because LoadProvider
  // fills it as an array of addresses. Moving, adding or removing an entry means changing
  // kEntryNames and kOwnTable in the same way; the size check below catches a changed count but
  // not a changed order. Handles passed through these entries are the provider's, not the
  // router's.
  i32 (*AcquireContext)(Handle*, const char*, u32, void*);
  i32 (*ReleaseContext)(Handle, u32);
  i32 (*SetProvParam)(Handle, u32, const u8*, u32);
  i32 (*GetProvParam)(Handle, u32, u8*, u32*, u32);
  i32 (*GetUserKey)(Handle, u32, Handle*);
  i32 (*GenKey)(Handle, u32, u32, Handle*);
  i32 (*DestroyKey)(Handle, Handle);
  i32 (*SetKeyParam)(Handle, Handle, u32, const u8*, u32);
  i32 (*GetKeyParam)(Handle, Handle, u32, u8*, u32*, u32);
  i32 (*ExportKey)(Handle, Handle, Handle, u32, u32, u8*, u32*);
  i32 (*ImportKey)(Handle, const u8*, u32, Handle, u32, Handle*);
  i32 (*DeriveKey)(Handle, u32, Handle, u32, Handle*);
  i32 (*DuplicateKey)(Handle, Handle, u32*, u32, Handle*);
  i32 (*GenRandom)(Handle, u32, u8*);
  i32 (*CreateHash)(Handle, u32, Handle, u32, Handle*);
  i32 (*SetHashParam)(Handle, Handle, u32, const u8*, u32);
  i32 (*GetHashParam)(Handle, Handle, u32, u8*, u32*, u32);
  i32 (*HashData)(Handle, Handle, const u8*, u32, u32);
  i32 (*DestroyHash)(Handle, Handle);
  i32 (*SignHash)(Handle, Handle, u32, const char16_t*, u32, u8*, u32*);
  i32 (*VerifySignature)(Handle, Handle, const u8*, u32, Handle, const char16_t*, u32);
  i32 (*Encrypt)(Handle, Handle, Handle, i32, u32, u8*, u32*, u32);
  i32 (*Decrypt)(Handle, Handle, Handle, i32, u32, u8*, u32*);
  // The provider library's own GetLastError where it has one: a provider
  // with a facade of its own keeps its thread's last error there.
  u32 (*LastError)();
};

// In table order.
constexpr const char* kEntryNames[] = {
    "CPAcquireContext", "CPReleaseContext", "CPSetProvParam",   "CPGetProvParam",    "CPGetUserKey",
    "CPGenKey",         "CPDestroyKey",     "CPSetKeyParam",    "CPGetKeyParam",     "CPExportKey",
    "CPImportKey",      "CPDeriveKey",      "CPDuplicateKey",   "CPGenRandom",       "CPCreateHash",
    "CPSetHashParam",   "CPGetHashParam",   "CPHashData",       "CPDestroyHash",     "CPSignHash",
    "CPVerifySignature", "CPEncrypt",       "CPDecrypt",
};
// The entry points, then the last-error reader.
static_assert(sizeof(CpTable) == (sizeof kEntryNames / sizeof kEntryNames[0] + 1) * sizeof(void*));

// ---- the own software provider of verification contexts -----------------------

struct OwnHash {
  // The context that made the hash. A lookup under another context fails even when the hash handle
  // itself exists.
  Handle provider;
  u32 algid;
  u32 mechanism;
  // The whole message is gathered here and digested in one call by OwnFinishHash, so memory grows
  // with the input until then.
  std::vector<u8> data;
  bool finished = false;
  // Sized for the longest digest. Shorter ones fill only the front, SHA-1 for example 20 bytes,
  // and DigestLength tells how much counts.
  u8 value[kSha512Length] = {};
};

struct OwnKey {
  Handle provider;
  std::unique_ptr<CPlatformKey> key;
};

// One lock and one counter serve all three maps. Because the counter is shared, a context, a hash
// and a key never carry the same handle value.
struct OwnState {
  std::mutex lock;
  Handle next = 0x100;
  std::map<Handle, u32> providers;  // handle -> type
  std::map<Handle, std::unique_ptr<OwnHash>> hashes;
  std::map<Handle, OwnKey> keys;
};

// Allocated on first use and never destroyed, so that calls made while the process ends still find
// the lock and the maps. The language makes the initialisation of the static happen once even when
// several threads arrive together.
OwnState& Own() {
  static OwnState* state = new OwnState;
  return *state;
}

bool OwnIsProvider(Handle prov) {
  std::lock_guard<std::mutex> guard(Own().lock);
  return Own().providers.count(prov) == 1;
}

// A hash is used by one thread at a time, as with the system's.
OwnHash* OwnFindHash(Handle prov, Handle hash) {
  // The lock covers the lookup only; the caller works on the returned pointer after it is
  // released. The pointer stays good until the hash is destroyed or its context released, since
  // the map owns the object through a unique_ptr and new entries do not move it.
  std::lock_guard<std::mutex> guard(Own().lock);
  if (!Own().providers.count(prov)) return nullptr;
  auto found = Own().hashes.find(hash);
  return found == Own().hashes.end() || found->second->provider != prov ? nullptr : found->second.get();
}

// A key is used by one thread at a time, as with the system's.
CPlatformKey* OwnFindKey(Handle prov, Handle key) {
  // As with hashes, the pointer outlives the lock and is good only until OwnDestroyKey or
  // OwnReleaseContext removes the entry.
  std::lock_guard<std::mutex> guard(Own().lock);
  if (!Own().providers.count(prov)) return nullptr;
  auto found = Own().keys.find(key);
  return found == Own().keys.end() || found->second.provider != prov ? nullptr : found->second.key.get();
}

// A made key handed out under a handle of the provider; the error as the
// call's result.
i32 OwnAddKey(Handle prov, u32 error, std::unique_ptr<CPlatformKey> made, Handle* key) {
  // The error is tested before the pointer, so a reported cause wins. A null key without an error,
  // as a failed Duplicate would give, is answered as lack of memory.
  if (error) return Fail(error);
  if (!made) return Fail(kWinNteNoMemory);
  std::lock_guard<std::mutex> guard(Own().lock);
  const Handle handle = Own().next++;
  Own().keys[handle] = OwnKey{prov, std::move(made)};
  *key = handle;
  return 1;
}

// Turns the 0-or-error-code answers of CPlatformKey into the form of the table entries: TRUE, or
// FALSE with the last error set.
i32 Result(u32 error) { return error ? Fail(error) : 1; }

struct AlgorithmRow {
  u32 algid;
  u32 mechanism;
};
// The hashes the own provider can make. The mechanism found here stays with the hash and later
// selects the digest, its length and the way a key is derived from it.
constexpr AlgorithmRow kHashAlgorithms[] = {
    {kWinCalgMd5, CKM_MD5},       {kWinCalgSha1, CKM_SHA_1},    {kWinCalgSha256, CKM_SHA256},
    {kWinCalgSha384, CKM_SHA384}, {kWinCalgSha512, CKM_SHA512},
};

// A null or empty container name counts as none. A real name is refused with NTE_BAD_KEYSET even
// when the verification flag is set.
i32 OwnAcquireContext(Handle* prov, const char* container, u32 flags, void*) {
  // There are no key containers here: only verification contexts.
  if ((container && container[0]) || (flags & kWinCryptVerifyContext) != kWinCryptVerifyContext)
    return Fail(kWinNteBadKeyset);
  // The check above needs the flag's bits in full; here everything besides them must be zero. A
  // request to delete a key set therefore never succeeds with this provider.
  if ((flags & ~kWinCryptVerifyContext) != 0) return Fail(kWinNteBadFlags);
  std::lock_guard<std::mutex> guard(Own().lock);
  const Handle handle = Own().next++;
  // Lookups only test whether the handle is present; the stored number stays 0.
  Own().providers[handle] = 0;
  *prov = handle;
  return 1;
}

// Removes the context and its hashes and keys under one lock, so no lookup can find a child whose
// context is already gone. Pointers obtained earlier from OwnFindHash or OwnFindKey end here too.
i32 OwnReleaseContext(Handle prov, u32 flags) {
  if (flags) return Fail(kWinNteBadFlags);
  std::lock_guard<std::mutex> guard(Own().lock);
  if (!Own().providers.erase(prov)) return Fail(kWinNteBadUid);
  for (auto at = Own().hashes.begin(); at != Own().hashes.end();) {
    // erase returns the following element, so the loop steps forward itself only when it keeps the
    // entry. The key loop below works the same way.
    if (at->second->provider == prov)
      at = Own().hashes.erase(at);
    else
      ++at;
  }
  for (auto at = Own().keys.begin(); at != Own().keys.end();) {
    if (at->second.provider == prov)
      at = Own().keys.erase(at);
    else
      ++at;
  }
  return 1;
}

i32 OwnGenRandom(Handle prov, u32 length, u8* buffer) {
  if (!OwnIsProvider(prov)) return Fail(kWinNteBadUid);
  // A null buffer is accepted only for a length of 0.
  if (length && !buffer) return Fail(kErrorInvalidParameter);
  RandomBytes(buffer, length);
  return 1;
}

i32 OwnCreateHash(Handle prov, u32 algid, Handle key, u32 flags, Handle* hash) {
  if (!OwnIsProvider(prov)) return Fail(kWinNteBadUid);
  if (key) return Fail(kWinNteBadKey);  // keyed hashes need keys
  if (flags) return Fail(kWinNteBadFlags);
  for (const AlgorithmRow& row : kHashAlgorithms) {
    if (row.algid != algid) continue;
    // The object is built before the lock is taken; only the handle and the map entry need it.
    auto object = std::make_unique<OwnHash>();
    object->provider = prov;
    object->algid = algid;
    object->mechanism = row.mechanism;
    std::lock_guard<std::mutex> guard(Own().lock);
    const Handle handle = Own().next++;
    Own().hashes[handle] = std::move(object);
    *hash = handle;
    return 1;
  }
  return Fail(kWinNteBadAlgid);
}

i32 OwnHashData(Handle prov, Handle hash, const u8* data, u32 length, u32 flags) {
  OwnHash* object = OwnFindHash(prov, hash);
  if (!object) return Fail(kWinNteBadHash);
  if (flags) return Fail(kWinNteBadFlags);
  // The gathered bytes are dropped once the digest is made, so more input could not continue the
  // same message and must be refused.
  if (object->finished) return Fail(kWinNteBadHashState);
  if (length && !data) return Fail(kErrorInvalidParameter);
  object->data.insert(object->data.end(), data, data + length);
  return 1;
}

// The hash's value, computed once; no more data is taken after it.
bool OwnFinishHash(OwnHash* object) {
  if (object->finished) return true;
  u32 out = sizeof object->value;
  // When the digest fails, the hash stays unfinished and keeps its data, so a later call can try
  // again. On success the second and later calls return the stored value without computing
  // anything.
  if (!DigestCompute(object->mechanism, object->data.data(), static_cast<u32>(object->data.size()), object->value,
                     &out))
    return false;
  object->finished = true;
  object->data.clear();
  return true;
}

i32 OwnGetHashParam(Handle prov, Handle hash, u32 param, u8* data, u32* length, u32 flags) {
  OwnHash* object = OwnFindHash(prov, hash);
  if (!object) return Fail(kWinNteBadHash);
  if (flags) return Fail(kErrorInvalidParameter);
  const u32 size = DigestLength(object->mechanism);
  u8 scratch[4];
  // The two numeric parameters are answered from the scratch bytes. The digest is answered
  // straight from the object, and only then are value and need changed.
  const u8* value = scratch;
  u32 need = 4;
  if (param == kWinHpAlgid || param == kWinHpHashSize) {
    const u32 number = param == kWinHpAlgid ? object->algid : size;
    std::memcpy(scratch, &number, 4);
  } else if (param == kWinHpHashVal) {
    if (!OwnFinishHash(object)) return Fail(kWinNteBadHash);
    value = object->value;
    need = size;
  } else {
    return Fail(kWinNteBadType);
  }
  // Without a buffer the call succeeds and tells the length only.
  if (!data) {
    *length = need;
    return 1;
  }
  // For a SHA-256 value with *length 20, the call stores 32 in *length, copies nothing and fails
  // with ERROR_MORE_DATA. With 32 or more it copies 32 bytes and sets *length to 32.
  if (*length < need) {
    *length = need;
    return Fail(kWinErrorMoreData);
  }
  std::memcpy(data, value, need);
  *length = need;
  return 1;
}

i32 OwnDestroyHash(Handle prov, Handle hash) {
  // Lookup and removal happen under one lock, so of two calls for the same handle only one
  // succeeds. OwnFindHash cannot be used here: it takes the same lock, which is not recursive.
  std::lock_guard<std::mutex> guard(Own().lock);
  if (!Own().providers.count(prov)) return Fail(kWinNteBadUid);
  auto found = Own().hashes.find(hash);
  if (found == Own().hashes.end() || found->second->provider != prov) return Fail(kWinNteBadHash);
  Own().hashes.erase(found);
  return 1;
}

// Requests that need containers or provider parameters: there are none.
i32 OwnSetProvParam(Handle, u32, const u8*, u32) { return Fail(kWinNteBadType); }
i32 OwnGetProvParam(Handle, u32, u8*, u32*, u32) { return Fail(kWinNteBadType); }
i32 OwnGetUserKey(Handle, u32, Handle*) { return Fail(kWinNteNoKey); }
i32 OwnSetHashParam(Handle, Handle, u32, const u8*, u32) { return Fail(kWinNteBadType); }
i32 OwnSignHash(Handle, Handle, u32, const char16_t*, u32, u8*, u32*) { return Fail(kWinNteNoKey); }
i32 OwnVerifySignature(Handle, Handle, const u8*, u32, Handle, const char16_t*, u32) { return Fail(kWinNteBadKey); }

// The keys of a verification context: session keys and RSA keys that
// live as long as their handles.
i32 OwnGenKey(Handle prov, u32 algid, u32 flags, Handle* key) {
  if (!OwnIsProvider(prov)) return Fail(kWinNteBadUid);
  std::unique_ptr<CPlatformKey> made;
  // The key is made without holding the lock, because generating an RSA pair can take long and
  // other threads need the maps meanwhile.
  const u32 error = CPlatformKey::Generate(algid, flags, &made);
  return OwnAddKey(prov, error, std::move(made), key);
}

i32 OwnDeriveKey(Handle prov, u32 algid, Handle hash, u32 flags, Handle* key) {
  OwnHash* object = OwnFindHash(prov, hash);
  if (!object) return Fail(kWinNteBadHash);
  // Deriving closes the hash: no data can be added afterwards. Its value can still be read or
  // serve for another key, since finishing a finished hash just succeeds.
  if (!OwnFinishHash(object)) return Fail(kWinNteBadHash);
  std::unique_ptr<CPlatformKey> made;
  // Only the digest's real length is passed, for MD5 the first 16 of the 64 bytes in value.
  const u32 error = CPlatformKey::Derive(algid, object->mechanism, object->value, DigestLength(object->mechanism),
                                         flags, &made);
  return OwnAddKey(prov, error, std::move(made), key);
}

i32 OwnImportKey(Handle prov, const u8* data, u32 length, Handle unwrap, u32 flags, Handle* key) {
  if (!OwnIsProvider(prov)) return Fail(kWinNteBadUid);
  const CPlatformKey* unwrapKey = nullptr;
  // Handle 0 means that no unwrapping key is given and leaves the pointer null. A handle that is
  // given but unknown to this context is an error, so that it is not mistaken for a missing one.
  if (unwrap && !(unwrapKey = OwnFindKey(prov, unwrap))) return Fail(kWinNteBadKey);
  std::unique_ptr<CPlatformKey> made;
  const u32 error = CPlatformKey::Import(data, length, unwrapKey, flags, &made);
  return OwnAddKey(prov, error, std::move(made), key);
}

i32 OwnDuplicateKey(Handle prov, Handle key, u32* reserved, u32 flags, Handle* copy) {
  const CPlatformKey* object = OwnFindKey(prov, key);
  if (!object) return Fail(kWinNteBadKey);
  if (reserved || flags) return Fail(kWinNteBadFlags);
  // Passes error 0, as Duplicate reports trouble only through a null result, which OwnAddKey turns
  // into an error.
  return OwnAddKey(prov, 0, object->Duplicate(), copy);
}

i32 OwnDestroyKey(Handle prov, Handle key) {
  std::lock_guard<std::mutex> guard(Own().lock);
  if (!Own().providers.count(prov)) return Fail(kWinNteBadUid);
  auto found = Own().keys.find(key);
  // A key of another context is reported as a bad key, just like one that does not exist.
  if (found == Own().keys.end() || found->second.provider != prov) return Fail(kWinNteBadKey);
  Own().keys.erase(found);
  return 1;
}

i32 OwnSetKeyParam(Handle prov, Handle key, u32 param, const u8* data, u32 flags) {
  CPlatformKey* object = OwnFindKey(prov, key);
  return object ? Result(object->SetParam(param, data, flags)) : Fail(kWinNteBadKey);
}

i32 OwnGetKeyParam(Handle prov, Handle key, u32 param, u8* data, u32* length, u32 flags) {
  const CPlatformKey* object = OwnFindKey(prov, key);
  return object ? Result(object->GetParam(param, data, length, flags)) : Fail(kWinNteBadKey);
}

i32 OwnExportKey(Handle prov, Handle key, Handle wrap, u32 blobType, u32 flags, u8* data, u32* length) {
  const CPlatformKey* object = OwnFindKey(prov, key);
  if (!object) return Fail(kWinNteBadKey);
  const CPlatformKey* wrapKey = nullptr;
  // The wrapping key must belong to the same context; 0 means none and is passed on as null for
  // Export to judge.
  if (wrap && !(wrapKey = OwnFindKey(prov, wrap))) return Fail(kWinNteBadKey);
  return Result(object->Export(wrapKey, blobType, flags, data, length));
}

// The plain text also goes into the hash, when one is given: before
// encryption, after decryption.
i32 OwnEncrypt(Handle prov, Handle key, Handle hash, i32 final, u32 flags, u8* data, u32* length, u32 size) {
  CPlatformKey* object = OwnFindKey(prov, key);
  if (!object) return Fail(kWinNteBadKey);
  // This must come before Encrypt, which overwrites the plain text in place. A call without data
  // only asks for a length, so it adds nothing to the hash. OwnHashData has set the error already,
  // hence the bare 0.
  if (hash && data && !OwnHashData(prov, hash, data, *length, 0)) return 0;
  return Result(object->Encrypt(final != 0, flags, data, length, size));
}

i32 OwnDecrypt(Handle prov, Handle key, Handle hash, i32 final, u32 flags, u8* data, u32* length) {
  CPlatformKey* object = OwnFindKey(prov, key);
  if (!object) return Fail(kWinNteBadKey);
  // The hash handle is checked before decrypting, because Decrypt changes the buffer and the state
  // of the key and could not be undone afterwards.
  if (hash && !OwnFindHash(prov, hash)) return Fail(kWinNteBadHash);
  if (const u32 error = object->Decrypt(final != 0, flags, data, length)) return Fail(error);
  // Hashes as many bytes as *length holds after Decrypt, not the length the caller passed in.
  return hash ? OwnHashData(prov, hash, data, *length, 0) : 1;
}

// Filled by position, so the order has to be that of CpTable. LastError is null because the
// functions above set the thread's last error directly through Fail.
const CpTable kOwnTable = {
    OwnAcquireContext, OwnReleaseContext, OwnSetProvParam,    OwnGetProvParam, OwnGetUserKey,   OwnGenKey,
    OwnDestroyKey,     OwnSetKeyParam,    OwnGetKeyParam,     OwnExportKey,    OwnImportKey,    OwnDeriveKey,
    OwnDuplicateKey,   OwnGenRandom,      OwnCreateHash,      OwnSetHashParam, OwnGetHashParam, OwnHashData,
    OwnDestroyHash,    OwnSignHash,       OwnVerifySignature, OwnEncrypt,      OwnDecrypt,      nullptr,
};

// ---- the router ---------------------------------------------------------------

struct Provider {
  // The image path as registered is the key of the search in LoadProvider. The comparison is
  // exact, so two spellings of one path make two entries.
  std::string image;
  OsHandle module = nullptr;
  // Contexts point at this table, so a Provider must keep its address and may not be removed while
  // a context uses it. The list holds it by unique_ptr for that reason: growing the vector moves
  // the pointers, not the tables.
  CpTable table{};
};

// A router context: the provider's table and the handle that provider gave. It is small and copied
// out of the map, so a call can go on after the lock is released. The table is not owned.
struct Context {
  const CpTable* table;
  Handle native;
};

// A hash or a key: the router's context it belongs to and the provider's
// own handle.
struct Child {
  Handle context;
  Handle native;
};

struct RouterState {
  std::mutex lock;
  // One counter for contexts, hashes and keys, separate from the provider's numbering. If a
  // context of the own provider and then a hash are the first handles made, the caller sees
  // 0x10001 and 0x10002 while the provider knows them as 0x100 and 0x101. The two kinds must not
  // be mixed up in calls.
  Handle next = 0x10001;
  std::vector<std::unique_ptr<Provider>> providers;
  std::map<Handle, Context> contexts;
  std::map<Handle, Child> hashes;
  std::map<Handle, Child> keys;
};

RouterState& Router() {
  // Never destroyed: a caller's last release may come after the statics.
  static RouterState* state = new RouterState;
  return *state;
}

bool ReadValue(OsHandle key, const char16_t* name, u32* type, std::vector<u8>* data) {
  u32 length = 0;
  // The first query asks for the length only. A value above 64 KiB is treated as unreadable, which
  // bounds the allocation below.
  if (PlatformRegQueryValueExW(key, name, nullptr, type, nullptr, &length) != 0 || length > 0x10000) return false;
  // The two extra zero bytes end a UTF-16 text that was stored without its terminator. The vector
  // is therefore two bytes longer than the value: a DWORD gives 6 bytes, not 4.
  data->assign(length + 2, 0);
  return PlatformRegQueryValueExW(key, name, nullptr, type, data->data(), &length) == 0;
}

// The registration of the name: its image path and type (0 when none), or
// the error the acquisition answers.
u32 FindRegistration(const std::string& name, std::string* image, u32* type) {
  OsHandle key = nullptr;
  const std::u16string path = PlatformToUtf16(kProviderKey + name);
  // A backslash separates keys in a registry path, so a name containing one would reach a key
  // deeper than a provider's own. It is refused before the key is opened, and so there is nothing
  // to close on this path.
  if (name.find('\\') != std::string::npos ||
      PlatformRegOpenKeyExW(kWinHkeyLocalMachine, path.c_str(), 0, kWinKeyQueryValue, &key) != 0)
    return kWinNteKeysetNotDef;
  u32 valueType = 0;
  std::vector<u8> data;
  *type = 0;
  // A missing Type or one that is no DWORD is not an error. The type stays 0, and
  // CryptAcquireContextW then skips its comparison.
  if (ReadValue(key, u"Type", &valueType, &data) && valueType == kWinRegDword && data.size() >= 4)
    std::memcpy(type, data.data(), 4);
  const bool found = ReadValue(key, u"Image Path", &valueType, &data) &&
                     (valueType == kWinRegSz || valueType == kWinRegExpandSz);
  // Closed before the result is judged, so that both outcomes release the key.
  PlatformRegCloseKey(key);
  if (!found) return kWinNteProvDllNotFound;
  *image = PlatformToUtf8(reinterpret_cast<const char16_t*>(data.data()));
  if (image->empty() || image->size() >= kMaxImagePath) return kWinNteProvDllNotFound;
  return 0;
}

// The loaded provider of the image, loaded on first use; null with the
// error. Called under the router's lock.
const CpTable* LoadProvider(const std::string& image, u32* error) {
  RouterState& s = Router();
  // Holding the lock across search, load and insertion keeps two threads from adding the same
  // image twice.
  for (const auto& provider : s.providers) {
    if (provider->image == image) return &provider->table;
  }
  OsHandle module = OsLoadLibrary(image.c_str());
  if (!module) {
    *error = kWinNteProvDllNotFound;
    return nullptr;
  }
  auto provider = std::make_unique<Provider>();
  provider->image = image;
  provider->module = module;
  // Views the table as an array of addresses, entry i belonging to kEntryNames[i]. The size check
  // beside the names backs this; the loop leaves out the last member, LastError.
  void** entries = reinterpret_cast<void**>(&provider->table);
  for (size_t i = 0; i < sizeof kEntryNames / sizeof kEntryNames[0]; ++i) {
    entries[i] = OsGetProcAddress(module, kEntryNames[i]);
    // All 23 entries are required. If one is missing, the library is let go and nothing is
    // recorded, so the next acquisition tries to load it again.
    if (!entries[i]) {
      OsFreeLibrary(module);
      *error = kWinNteProviderDllFail;
      return nullptr;
    }
  }
  // Optional: a library without this export leaves the pointer null, and CallProvider then relies
  // on the last error of the system layer.
  provider->table.LastError = reinterpret_cast<u32 (*)()>(OsGetProcAddress(module, "GetLastError"));
  s.providers.push_back(std::move(provider));
  return &s.providers.back()->table;
}

// Copies the entry out under the lock, so that the caller can run the provider without holding it.
bool FindContext(Handle prov, Context* context) {
  std::lock_guard<std::mutex> guard(Router().lock);
  auto found = Router().contexts.find(prov);
  if (found == Router().contexts.end()) return false;
  *context = found->second;
  return true;
}

// A hash or key and its context.
bool FindChild(const std::map<Handle, Child>& children, Handle handle, Child* child, Context* context) {
  std::lock_guard<std::mutex> guard(Router().lock);
  auto found = children.find(handle);
  if (found == children.end()) return false;
  // The context is looked up in the same locked section as the child, so both copies belong
  // together. A child whose context has been released counts as unknown.
  auto owner = Router().contexts.find(found->second.context);
  if (owner == Router().contexts.end()) return false;
  *child = found->second;
  *context = owner->second;
  return true;
}

// The context stored is the router's handle. CryptReleaseContext finds the children by it, and
// OptionalKey and OptionalHash compare it with the context of the call.
Handle AddChild(std::map<Handle, Child>& children, Handle context, Handle native) {
  std::lock_guard<std::mutex> guard(Router().lock);
  const Handle handle = Router().next++;
  children[handle] = Child{context, native};
  return handle;
}

// Erasing a handle that is already gone does nothing, so it is no error when a release of the
// context came first.
void RemoveChild(std::map<Handle, Child>& children, Handle handle) {
  std::lock_guard<std::mutex> guard(Router().lock);
  children.erase(handle);
}

// A provider call: its result, its last error taken over on failure, a
// FALSE without an error of its own read as NTE_FAIL.
template <typename F>
i32 CallProvider(const CpTable* table, F&& call) {
  // Clears what an earlier call left, so that an old error is not reported as the cause of this
  // failure.
  OsSetLastError(0);
  const i32 ok = call();
  if (!ok && table->LastError) {
    // A provider that reports 0 here does not overwrite an error it set through the system layer.
    if (const u32 error = table->LastError()) OsSetLastError(error);
  }
  if (!ok && OsGetLastError() == 0) OsSetLastError(kNteFail);
  // A provider may return any nonzero number for success; callers get exactly 1.
  return ok ? 1 : 0;
}

// A key handle argument that may be 0 (none): the provider's handle, or
// false for one that is not a key of the context.
bool OptionalKey(Handle key, Handle context, Handle* native) {
  *native = 0;
  // No handle is a valid answer here. Callers that cannot do without a key test for 0 themselves
  // before calling.
  if (key == 0) return true;
  Child child{};
  Context owner{};
  // A key of another context is refused, because its native handle would mean nothing, or a
  // different key, to the provider of this one.
  if (!FindChild(Router().keys, key, &child, &owner) || child.context != context) return false;
  *native = child.native;
  return true;
}

// The counterpart of OptionalKey for hashes, with the same rules: 0 passes as none, and a hash of
// another context is refused.
bool OptionalHash(Handle hash, Handle context, Handle* native) {
  *native = 0;
  if (hash == 0) return true;
  Child child{};
  Context owner{};
  if (!FindChild(Router().hashes, hash, &child, &owner) || child.context != context) return false;
  *native = child.native;
  return true;
}

i32 CryptAcquireContextW(Handle* prov, const char16_t* container, const char16_t* provider, u32 type, u32 flags) {
  return Guarded([&]() -> i32 {
    if (!prov) return Fail(kErrorInvalidParameter);
    *prov = 0;
    const CpTable* table = &kOwnTable;
    // A null, empty or built-in name goes to the own provider and never touches the registry. Any
    // other name is resolved through its registration and its library.
    if (!PlatformIsOwnProviderName(provider)) {
      std::string image;
      u32 registeredType = 0;
      if (const u32 error = FindRegistration(PlatformToUtf8(provider), &image, &registeredType)) return Fail(error);
      // The types are compared only when both are nonzero: a caller that passes 0 accepts the
      // registered type, and a registration without one accepts the caller's.
      if (registeredType && type && registeredType != type) return Fail(kWinNteProvTypeNoMatch);
      // Held for the loading only. It ends with this block, before the provider is called and
      // before the lock is taken again below, where a second lock by the same thread would block.
      std::lock_guard<std::mutex> guard(Router().lock);
      u32 error = 0;
      table = LoadProvider(image, &error);
      if (!table) return Fail(error);
    }
    const std::string name = PlatformToUtf8(container);
    Handle native = 0;
    // Null and an empty container name are kept apart here and left to the provider to interpret.
    if (!CallProvider(table, [&] {
          return table->AcquireContext(&native, container ? name.c_str() : nullptr, flags, nullptr);
        }))
      return 0;
    // A deleted key set leaves no context.
    if (flags & kCryptDeleteKeyset) return 1;
    // Taken only after the provider has succeeded, so a failed acquisition leaves no entry and
    // *prov stays 0.
    std::lock_guard<std::mutex> guard(Router().lock);
    const Handle handle = Router().next++;
    Router().contexts[handle] = Context{table, native};
    *prov = handle;
    return 1;
  });
}

i32 CryptReleaseContext(Handle prov, u32 flags) {
  Context context{};
  if (!FindContext(prov, &context)) return Fail(kWinNteBadUid);
  // The provider is asked first. If it refuses, as the own one does for nonzero flags, the context
  // and its children stay registered and usable.
  if (!CallProvider(context.table, [&] { return context.table->ReleaseContext(context.native, flags); }))
    return 0;
  std::lock_guard<std::mutex> guard(Router().lock);
  RouterState& s = Router();
  s.contexts.erase(prov);
  // The provider's hashes and keys went with its context.
  for (auto* children : {&s.hashes, &s.keys}) {
    // Without this pass the hash and key handles would stay in the maps with no context behind
    // them.
    for (auto at = children->begin(); at != children->end();) {
      if (at->second.context == prov)
        at = children->erase(at);
      else
        ++at;
    }
  }
  return 1;
}

i32 CryptSetProvParam(Handle prov, u32 param, const u8* data, u32 flags) {
  Context context{};
  if (!FindContext(prov, &context)) return Fail(kWinNteBadUid);
  return CallProvider(context.table,
                      [&] { return context.table->SetProvParam(context.native, param, data, flags); });
}

i32 CryptGetProvParam(Handle prov, u32 param, u8* data, u32* length, u32 flags) {
  Context context{};
  if (!FindContext(prov, &context)) return Fail(kWinNteBadUid);
  // Checked here for all providers, since the length is where they read the buffer's size and
  // write the result.
  if (!length) return Fail(kErrorInvalidParameter);
  return CallProvider(
      context.table, [&] { return context.table->GetProvParam(context.native, param, data, length, flags); });
}

// Makes a key through the provider and hands out a router handle for it.
template <typename F>
i32 MakeKey(Handle prov, Handle* key, F&& make) {
  // The result is set to 0 before the context is looked up, so the failures that follow leave no
  // stale handle with the caller. The router's handle is stored only after the provider has made
  // the key.
  if (!key) return Fail(kErrorInvalidParameter);
  *key = 0;
  Context context{};
  if (!FindContext(prov, &context)) return Fail(kWinNteBadUid);
  Handle native = 0;
  if (!CallProvider(context.table, [&] { return make(context, &native); })) return 0;
  *key = AddChild(Router().keys, prov, native);
  return 1;
}

// With the own provider this ends in NTE_NO_KEY, as it has no containers that could hold a user
// key.
i32 CryptGetUserKey(Handle prov, u32 keySpec, Handle* key) {
  return Guarded([&] {
    return MakeKey(prov, key, [&](const Context& c, Handle* made) { return c.table->GetUserKey(c.native, keySpec, made); });
  });
}

i32 CryptGenKey(Handle prov, u32 algid, u32 flags, Handle* key) {
  return Guarded([&] {
    return MakeKey(prov, key, [&](const Context& c, Handle* made) { return c.table->GenKey(c.native, algid, flags, made); });
  });
}

i32 CryptImportKey(Handle prov, const u8* data, u32 length, Handle publicKey, u32 flags, Handle* key) {
  return Guarded([&]() -> i32 {
    Handle nativeKey = 0;
    // The key that unwraps the blob is optional, but when given it must belong to the context that
    // imports.
    if (!OptionalKey(publicKey, prov, &nativeKey)) return Fail(kWinNteBadKey);
    if (!data && length) return Fail(kErrorInvalidParameter);
    return MakeKey(prov, key, [&](const Context& c, Handle* made) {
      return c.table->ImportKey(c.native, data, length, nativeKey, flags, made);
    });
  });
}

i32 CryptDeriveKey(Handle prov, u32 algid, Handle baseHash, u32 flags, Handle* key) {
  return Guarded([&]() -> i32 {
    Handle nativeHash = 0;
    // The test for 0 is needed because OptionalHash accepts it as "none", while a key cannot be
    // derived without a hash.
    if (!baseHash || !OptionalHash(baseHash, prov, &nativeHash)) return Fail(kWinNteBadHash);
    return MakeKey(prov, key, [&](const Context& c, Handle* made) {
      return c.table->DeriveKey(c.native, algid, nativeHash, flags, made);
    });
  });
}

i32 CryptDuplicateKey(Handle key, u32* reserved, u32 flags, Handle* copy) {
  return Guarded([&]() -> i32 {
    Child child{};
    Context context{};
    if (!FindChild(Router().keys, key, &child, &context)) return Fail(kWinNteBadKey);
    // The copy goes into the context of the original key; the caller names no context of its own.
    return MakeKey(child.context, copy, [&](const Context& c, Handle* made) {
      return c.table->DuplicateKey(c.native, child.native, reserved, flags, made);
    });
  });
}

i32 CryptDestroyKey(Handle key) {
  Child child{};
  Context context{};
  if (!FindChild(Router().keys, key, &child, &context)) return Fail(kWinNteBadKey);
  const i32 ok =
      CallProvider(context.table, [&] { return context.table->DestroyKey(context.native, child.native); });
  // The handle is dropped only when the provider has destroyed the key, so after a failure the
  // caller can still use it or try again.
  if (ok) RemoveChild(Router().keys, key);
  return ok;
}

i32 CryptSetKeyParam(Handle key, u32 param, const u8* data, u32 flags) {
  Child child{};
  Context context{};
  if (!FindChild(Router().keys, key, &child, &context)) return Fail(kWinNteBadKey);
  return CallProvider(context.table, [&] {
    return context.table->SetKeyParam(context.native, child.native, param, data, flags);
  });
}

i32 CryptGetKeyParam(Handle key, u32 param, u8* data, u32* length, u32 flags) {
  Child child{};
  Context context{};
  if (!FindChild(Router().keys, key, &child, &context)) return Fail(kWinNteBadKey);
  if (!length) return Fail(kErrorInvalidParameter);
  return CallProvider(context.table, [&] {
    return context.table->GetKeyParam(context.native, child.native, param, data, length, flags);
  });
}

i32 CryptExportKey(Handle key, Handle exchangeKey, u32 blobType, u32 flags, u8* data, u32* length) {
  Child child{};
  Context context{};
  if (!FindChild(Router().keys, key, &child, &context)) return Fail(kWinNteBadKey);
  Handle nativeExchange = 0;
  // An exchange key has to share the context of the exported key. With 0 the provider receives 0
  // and decides whether the blob type needs one.
  if (!OptionalKey(exchangeKey, child.context, &nativeExchange)) return Fail(kWinNteBadKey);
  if (!length) return Fail(kErrorInvalidParameter);
  return CallProvider(context.table, [&] {
    return context.table->ExportKey(context.native, child.native, nativeExchange, blobType, flags, data, length);
  });
}

i32 CryptGenRandom(Handle prov, u32 length, u8* buffer) {
  Context context{};
  if (!FindContext(prov, &context)) return Fail(kWinNteBadUid);
  // A null buffer passes only with a length of 0, so providers need not expect one with bytes to
  // write.
  if (length && !buffer) return Fail(kErrorInvalidParameter);
  return CallProvider(context.table,
                      [&] { return context.table->GenRandom(context.native, length, buffer); });
}

i32 CryptCreateHash(Handle prov, u32 algid, Handle key, u32 flags, Handle* hash) {
  return Guarded([&]() -> i32 {
    if (!hash) return Fail(kErrorInvalidParameter);
    *hash = 0;
    Context context{};
    if (!FindContext(prov, &context)) return Fail(kWinNteBadUid);
    Handle nativeKey = 0;
    // The key is optional at this level. A provider may need it for a keyed hash; the own one
    // refuses any key with NTE_BAD_KEY.
    if (!OptionalKey(key, prov, &nativeKey)) return Fail(kWinNteBadKey);
    Handle native = 0;
    if (!CallProvider(context.table, [&] {
          return context.table->CreateHash(context.native, algid, nativeKey, flags, &native);
        }))
      return 0;
    *hash = AddChild(Router().hashes, prov, native);
    return 1;
  });
}

i32 CryptSetHashParam(Handle hash, u32 param, const u8* data, u32 flags) {
  Child child{};
  Context context{};
  if (!FindChild(Router().hashes, hash, &child, &context)) return Fail(kWinNteBadHash);
  return CallProvider(context.table, [&] {
    return context.table->SetHashParam(context.native, child.native, param, data, flags);
  });
}

i32 CryptGetHashParam(Handle hash, u32 param, u8* data, u32* length, u32 flags) {
  Child child{};
  Context context{};
  if (!FindChild(Router().hashes, hash, &child, &context)) return Fail(kWinNteBadHash);
  if (!length) return Fail(kErrorInvalidParameter);
  return CallProvider(context.table, [&] {
    return context.table->GetHashParam(context.native, child.native, param, data, length, flags);
  });
}

i32 CryptHashData(Handle hash, const u8* data, u32 length, u32 flags) {
  Child child{};
  Context context{};
  if (!FindChild(Router().hashes, hash, &child, &context)) return Fail(kWinNteBadHash);
  if (!data && length) return Fail(kErrorInvalidParameter);
  return CallProvider(context.table, [&] {
    return context.table->HashData(context.native, child.native, data, length, flags);
  });
}

i32 CryptDestroyHash(Handle hash) {
  Child child{};
  Context context{};
  if (!FindChild(Router().hashes, hash, &child, &context)) return Fail(kWinNteBadHash);
  const i32 ok =
      CallProvider(context.table, [&] { return context.table->DestroyHash(context.native, child.native); });
  // As with keys, the entry goes only after the provider's success.
  if (ok) RemoveChild(Router().hashes, hash);
  return ok;
}

i32 CryptSignHashW(Handle hash, u32 keySpec, const char16_t* description, u32 flags, u8* signature, u32* length) {
  Child child{};
  Context context{};
  if (!FindChild(Router().hashes, hash, &child, &context)) return Fail(kWinNteBadHash);
  if (!length) return Fail(kErrorInvalidParameter);
  return CallProvider(context.table, [&] {
    return context.table->SignHash(context.native, child.native, keySpec, description, flags, signature, length);
  });
}

i32 CryptVerifySignatureW(Handle hash, const u8* signature, u32 length, Handle publicKey,
                          const char16_t* description, u32 flags) {
  Child child{};
  Context context{};
  if (!FindChild(Router().hashes, hash, &child, &context)) return Fail(kWinNteBadHash);
  Handle nativeKey = 0;
  // Verification always needs a public key, so 0 is refused before OptionalKey would let it pass.
  // The key must come from the hash's context.
  if (!publicKey || !OptionalKey(publicKey, child.context, &nativeKey)) return Fail(kWinNteBadKey);
  if (!signature && length) return Fail(kErrorInvalidParameter);
  return CallProvider(context.table, [&] {
    return context.table->VerifySignature(context.native, child.native, signature, length, nativeKey, description,
                                          flags);
  });
}

i32 CryptEncrypt(Handle key, Handle hash, i32 final, u32 flags, u8* data, u32* length, u32 size) {
  Child child{};
  Context context{};
  if (!FindChild(Router().keys, key, &child, &context)) return Fail(kWinNteBadKey);
  Handle nativeHash = 0;
  // The hash that takes the plain text along is optional and must belong to the key's context.
  // *length carries the data's length in and the result's length out, while size is the room in
  // the buffer.
  if (!OptionalHash(hash, child.context, &nativeHash)) return Fail(kWinNteBadHash);
  if (!length) return Fail(kErrorInvalidParameter);
  return CallProvider(context.table, [&] {
    return context.table->Encrypt(context.native, child.native, nativeHash, final, flags, data, length, size);
  });
}

i32 CryptDecrypt(Handle key, Handle hash, i32 final, u32 flags, u8* data, u32* length) {
  Child child{};
  Context context{};
  if (!FindChild(Router().keys, key, &child, &context)) return Fail(kWinNteBadKey);
  Handle nativeHash = 0;
  // Resolved before the provider runs, so an unknown hash fails while the buffer still holds the
  // cipher text.
  if (!OptionalHash(hash, child.context, &nativeHash)) return Fail(kWinNteBadHash);
  if (!length) return Fail(kErrorInvalidParameter);
  return CallProvider(context.table, [&] {
    return context.table->Decrypt(context.native, child.native, nativeHash, final, flags, data, length);
  });
}

}  // namespace

// No name asks for the default provider, which is the own one here. CryptAcquireContextW uses this
// to choose between kOwnTable and the registry.
bool PlatformIsOwnProviderName(const char16_t* name) {
  if (!name || !name[0]) return true;
  const std::string text = PlatformToUtf8(name);
  for (const char* known : kSoftwareProviders) {
    if (StrCompareNoCase(text.c_str(), known) == 0) return true;
  }
  return false;
}

const PlatformFunction* PlatformCryptoFunctions(u32* count) {
  // Static, so the returned pointer stays valid for the life of the process and the caller must
  // not free it. The addresses carry no type; whoever looks up a name has to call it with the
  // signature of the function listed here.
  static const PlatformFunction kFunctions[] = {
      {"CryptAcquireContextW", PlatformAddress(CryptAcquireContextW)},
      {"CryptReleaseContext", PlatformAddress(CryptReleaseContext)},
      {"CryptSetProvParam", PlatformAddress(CryptSetProvParam)},
      {"CryptGetProvParam", PlatformAddress(CryptGetProvParam)},
      {"CryptGetUserKey", PlatformAddress(CryptGetUserKey)},
      {"CryptGenKey", PlatformAddress(CryptGenKey)},
      {"CryptDestroyKey", PlatformAddress(CryptDestroyKey)},
      {"CryptSetKeyParam", PlatformAddress(CryptSetKeyParam)},
      {"CryptGetKeyParam", PlatformAddress(CryptGetKeyParam)},
      {"CryptExportKey", PlatformAddress(CryptExportKey)},
      {"CryptImportKey", PlatformAddress(CryptImportKey)},
      {"CryptDeriveKey", PlatformAddress(CryptDeriveKey)},
      {"CryptDuplicateKey", PlatformAddress(CryptDuplicateKey)},
      {"CryptGenRandom", PlatformAddress(CryptGenRandom)},
      {"CryptCreateHash", PlatformAddress(CryptCreateHash)},
      {"CryptSetHashParam", PlatformAddress(CryptSetHashParam)},
      {"CryptGetHashParam", PlatformAddress(CryptGetHashParam)},
      {"CryptHashData", PlatformAddress(CryptHashData)},
      {"CryptDestroyHash", PlatformAddress(CryptDestroyHash)},
      {"CryptSignHashW", PlatformAddress(CryptSignHashW)},
      {"CryptVerifySignatureW", PlatformAddress(CryptVerifySignatureW)},
      {"CryptEncrypt", PlatformAddress(CryptEncrypt)},
      {"CryptDecrypt", PlatformAddress(CryptDecrypt)},
  };
  if (count) *count = sizeof kFunctions / sizeof kFunctions[0];
  return kFunctions;
}
