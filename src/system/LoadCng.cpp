// The CNG loaders.
#include "system/LoadCng.h"

#include "platform/Cng.h"

namespace {

// Reaches the CNG functions through three separate loaders, one for the BCrypt set, one for the
// NCrypt set and a small one for provider registration. All three bind from the same library name
// and register the same built-in library, but each has its own table, lock and exception count, so
// a release of one leaves the tables of the others alone. A call resolves the table on first use,
// runs under a CallScope and answers kCngFail when the library is unusable or the call throws. The
// scope covers a single call only: an open handle does not keep the library loaded.
constexpr const char* kLibrary = "ncrypt";

// The order has to be the member order of the BCrypt table, which is filled by position. These
// names are looked up in the library named above, the same one that serves the NCrypt names.
constexpr const char* kBCryptNames[] = {
    "BCryptEnumProviders",
    "BCryptGetProperty",
    "BCryptOpenAlgorithmProvider",
    "BCryptCloseAlgorithmProvider",
    "BCryptCreateHash",
    "BCryptHashData",
    "BCryptFinishHash",
    "BCryptSignHash",
    "BCryptVerifySignature",
    "BCryptGenerateKeyPair",
    "BCryptImportKeyPair",
    "BCryptFinalizeKeyPair",
    "BCryptDeriveKey",
    "BCryptExportKey",
    "BCryptDestroyKey",
    "BCryptSecretAgreement",
    "BCryptDestroySecret",
    "BCryptGetFipsAlgorithmMode",
    "BCryptFreeBuffer",
    "BCryptRegisterProvider",
    "BCryptUnregisterProvider",
    "BCryptQueryProviderRegistration",
};
// All or nothing: if a single name is missing, even BCryptUnregisterProvider, the loader is marked
// unavailable and its status methods answer kCngFail. The fixed size matters when a name is added:
// the assert below fails until 22 is raised, but a flag forgotten here would silently become false
// and make the new entry optional.
constexpr bool kBCryptMandatory[22] = {true, true, true, true, true, true, true, true, true, true, true,
                                       true, true, true, true, true, true, true, true, true, true, true};
static_assert(sizeof kBCryptNames / sizeof kBCryptNames[0] == 22);

constexpr const char* kNCryptNames[] = {
    "NCryptOpenStorageProvider",
    "NCryptGetProperty",
    "NCryptSetProperty",
    "NCryptIsAlgSupported",
    "NCryptEnumAlgorithms",
    "NCryptEnumKeys",
    "NCryptOpenKey",
    "NCryptExportKey",
    "NCryptImportKey",
    "NCryptSignHash",
    "NCryptVerifySignature",
    "NCryptEncrypt",
    "NCryptDecrypt",
    "NCryptFreeBuffer",
    "NCryptFreeObject",
};
// The same rule for the NCrypt set. A gap in it does not affect the BCrypt loader, which checks
// only its own names.
constexpr bool kNCryptMandatory[15] = {true, true, true, true, true, true, true, true,
                                       true, true, true, true, true, true, true};
static_assert(sizeof kNCryptNames / sizeof kNCryptNames[0] == 15);

// All four also appear in kBCryptNames, but at other positions: BCryptFreeBuffer is index 3 here
// and 18 there. The lists are therefore not interchangeable. This loader works with a library that
// offers just these four, where CLoadBCrypt would become unavailable.
constexpr const char* kRegistrationNames[] = {
    "BCryptRegisterProvider",
    "BCryptUnregisterProvider",
    "BCryptQueryProviderRegistration",
    "BCryptFreeBuffer",
};
constexpr bool kRegistrationMandatory[4] = {true, true, true, true};

}  // namespace

// Each of the three constructors registers the result, and each gets the same address, because the
// record is a function static that is filled once.
const LoadBuiltinLibrary* LoadCngBuiltin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformCngFunctions(&count);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

// Nothing is loaded here. The built-in library is made known before the loader is listed, so its
// name can already be mapped when the loader is first reached through the registry.
CLoadBCrypt::CLoadBCrypt() {
  LoadRegisterBuiltin(LoadCngBuiltin());
  LoadRegister(this, kLibrary, true);
}

// Unregistering comes first, so that the release and reset lists no longer reach the object while
// its table is cleared.
CLoadBCrypt::~CLoadBCrypt() {
  LoadUnregister(this);
  CLoadBCrypt::Unload();
}

// Runs at the start of each call through CallScope; the lookup itself happens only while the
// library is in the not tried state. After a failure the loader stays unavailable until
// ResetFailed.
bool CLoadBCrypt::Resolve() { return ResolveTable(kLibrary, kBCryptNames, &table_, kBCryptMandatory); }

// Clears the entries together with the unload, under one lock, so no pointer into a freed module
// remains. The next call binds the table again.
void CLoadBCrypt::Unload() { UnloadTable(&table_); }

// The texts are already UTF-16 and go through unchanged, unlike in the advapi32 loader. The list
// is allocated by the library and goes back through BCryptFreeBuffer.
CngStatus CLoadBCrypt::BCryptEnumProviders(const char16_t* algorithm, u32* count, void** list, u32 flags) {
  return Call(table_.BCryptEnumProviders, kCngFail, algorithm, count, list, flags);
}

// With an unusable library neither output nor *result is written, so the status has to be checked
// before the size is used.
CngStatus CLoadBCrypt::BCryptGetProperty(BCryptHandle object, const char16_t* property, u8* output, u32 size,
                                         u32* result, u32 flags) {
  return Call(table_.BCryptGetProperty, kCngFail, object, property, output, size, result, flags);
}

CngStatus CLoadBCrypt::BCryptOpenAlgorithmProvider(BCryptHandle* algorithm, const char16_t* id,
                                                   const char16_t* implementation, u32 flags) {
  return Call(table_.BCryptOpenAlgorithmProvider, kCngFail, algorithm, id, implementation, flags);
}

CngStatus CLoadBCrypt::BCryptCloseAlgorithmProvider(BCryptHandle algorithm, u32 flags) {
  return Call(table_.BCryptCloseAlgorithmProvider, kCngFail, algorithm, flags);
}

CngStatus CLoadBCrypt::BCryptCreateHash(BCryptHandle algorithm, BCryptHandle* hash, u8* object,
                                        u32 objectLength, const u8* secret, u32 secretLength, u32 flags) {
  return Call(table_.BCryptCreateHash, kCngFail, algorithm, hash, object, objectLength, secret, secretLength,
              flags);
}

CngStatus CLoadBCrypt::BCryptHashData(BCryptHandle hash, const u8* input, u32 length, u32 flags) {
  return Call(table_.BCryptHashData, kCngFail, hash, input, length, flags);
}

CngStatus CLoadBCrypt::BCryptFinishHash(BCryptHandle hash, u8* output, u32 length, u32 flags) {
  return Call(table_.BCryptFinishHash, kCngFail, hash, output, length, flags);
}

CngStatus CLoadBCrypt::BCryptSignHash(BCryptHandle key, const void* padding, const u8* input, u32 inputLength,
                                      u8* output, u32 outputSize, u32* result, u32 flags) {
  return Call(table_.BCryptSignHash, kCngFail, key, padding, input, inputLength, output, outputSize, result,
              flags);
}

CngStatus CLoadBCrypt::BCryptVerifySignature(BCryptHandle key, const void* padding, const u8* hash,
                                             u32 hashLength, const u8* signature, u32 signatureLength,
                                             u32 flags) {
  return Call(table_.BCryptVerifySignature, kCngFail, key, padding, hash, hashLength, signature,
              signatureLength, flags);
}

// The new key is not ready for use yet: BCryptFinalizeKeyPair has to follow, and properties of the
// key are set between the two calls.
CngStatus CLoadBCrypt::BCryptGenerateKeyPair(BCryptHandle algorithm, BCryptHandle* key, u32 length,
                                             u32 flags) {
  return Call(table_.BCryptGenerateKeyPair, kCngFail, algorithm, key, length, flags);
}

CngStatus CLoadBCrypt::BCryptImportKeyPair(BCryptHandle algorithm, BCryptHandle importKey,
                                           const char16_t* blobType, BCryptHandle* key, const u8* input,
                                           u32 inputLength, u32 flags) {
  return Call(table_.BCryptImportKeyPair, kCngFail, algorithm, importKey, blobType, key, input, inputLength,
              flags);
}

CngStatus CLoadBCrypt::BCryptFinalizeKeyPair(BCryptHandle key, u32 flags) {
  return Call(table_.BCryptFinalizeKeyPair, kCngFail, key, flags);
}

// Takes the secret handle made by BCryptSecretAgreement, not a key handle. The secret remains the
// caller's and is ended with BCryptDestroySecret.
CngStatus CLoadBCrypt::BCryptDeriveKey(BCryptHandle secret, const char16_t* kdf, const void* parameters,
                                       u8* derived, u32 derivedSize, u32* result, u32 flags) {
  return Call(table_.BCryptDeriveKey, kCngFail, secret, kdf, parameters, derived, derivedSize, result, flags);
}

CngStatus CLoadBCrypt::BCryptExportKey(BCryptHandle key, BCryptHandle exportKey, const char16_t* blobType,
                                       u8* output, u32 outputSize, u32* result, u32 flags) {
  return Call(table_.BCryptExportKey, kCngFail, key, exportKey, blobType, output, outputSize, result, flags);
}

CngStatus CLoadBCrypt::BCryptDestroyKey(BCryptHandle key) {
  return Call(table_.BCryptDestroyKey, kCngFail, key);
}

CngStatus CLoadBCrypt::BCryptSecretAgreement(BCryptHandle privateKey, BCryptHandle publicKey,
                                             BCryptHandle* secret, u32 flags) {
  return Call(table_.BCryptSecretAgreement, kCngFail, privateKey, publicKey, secret, flags);
}

CngStatus CLoadBCrypt::BCryptDestroySecret(BCryptHandle secret) {
  return Call(table_.BCryptDestroySecret, kCngFail, secret);
}

// The flag is left as it was when the library cannot be used, so a caller must not read it as
// "off" without looking at the status.
CngStatus CLoadBCrypt::BCryptGetFipsAlgorithmMode(u8* enabled) {
  return Call(table_.BCryptGetFipsAlgorithmMode, kCngFail, enabled);
}

// Has no status to return, so it does the work of Call by hand. With an unusable library the
// buffer is simply not freed.
void CLoadBCrypt::BCryptFreeBuffer(void* buffer) {
  CallScope scope(this);
  if (!scope.Entered() || !table_.BCryptFreeBuffer) return;
  try {
    table_.BCryptFreeBuffer(buffer);
  } catch (...) {
    // OnException may unload the library, and that needs the lock exclusively; the shared hold of
    // this scope has to end first or the thread blocks on itself.
    scope.Leave();
    OnException(this);
  }
}

CngStatus CLoadBCrypt::BCryptRegisterProvider(const char16_t* provider, u32 flags, const void* registration) {
  return Call(table_.BCryptRegisterProvider, kCngFail, provider, flags, registration);
}

CngStatus CLoadBCrypt::BCryptUnregisterProvider(const char16_t* provider) {
  return Call(table_.BCryptUnregisterProvider, kCngFail, provider);
}

// When *buffer is null on entry the library allocates the result, which then has to be freed with
// BCryptFreeBuffer. A pointer left uninitialised would be taken for a buffer of *size bytes.
CngStatus CLoadBCrypt::BCryptQueryProviderRegistration(const char16_t* provider, u32 mode, u32 interface,
                                                       u32* size, void** buffer) {
  return Call(table_.BCryptQueryProviderRegistration, kCngFail, provider, mode, interface, size, buffer);
}

CLoadNCrypt::CLoadNCrypt() {
  LoadRegisterBuiltin(LoadCngBuiltin());
  LoadRegister(this, kLibrary, true);
}

CLoadNCrypt::~CLoadNCrypt() {
  LoadUnregister(this);
  CLoadNCrypt::Unload();
}

// Fills this loader's own table, even if the BCrypt loader has already bound the same library.
bool CLoadNCrypt::Resolve() { return ResolveTable(kLibrary, kNCryptNames, &table_, kNCryptMandatory); }

void CLoadNCrypt::Unload() { UnloadTable(&table_); }

CngStatus CLoadNCrypt::NCryptOpenStorageProvider(NCryptHandle* provider, const char16_t* name, u32 flags) {
  return Call(table_.NCryptOpenStorageProvider, kCngFail, provider, name, flags);
}

CngStatus CLoadNCrypt::NCryptGetProperty(NCryptHandle object, const char16_t* property, u8* output, u32 size,
                                         u32* result, u32 flags) {
  return Call(table_.NCryptGetProperty, kCngFail, object, property, output, size, result, flags);
}

CngStatus CLoadNCrypt::NCryptSetProperty(NCryptHandle object, const char16_t* property, const u8* input,
                                         u32 length, u32 flags) {
  return Call(table_.NCryptSetProperty, kCngFail, object, property, input, length, flags);
}

// Gives one key per call. The same state pointer has to be passed each time, starting as null, and
// both the state and each key name are freed with NCryptFreeBuffer. The scope argument is a filter
// for the library and has nothing to do with CallScope.
CngStatus CLoadNCrypt::NCryptEnumKeys(NCryptHandle provider, const char16_t* scope, void** keyName,
                                      void** state, u32 flags) {
  return Call(table_.NCryptEnumKeys, kCngFail, provider, scope, keyName, state, flags);
}

CngStatus CLoadNCrypt::NCryptOpenKey(NCryptHandle provider, NCryptHandle* key, const char16_t* name,
                                     u32 keySpec, u32 flags) {
  return Call(table_.NCryptOpenKey, kCngFail, provider, key, name, keySpec, flags);
}

// Unlike its BCrypt counterpart this function returns a status, so it can go through Call.
CngStatus CLoadNCrypt::NCryptFreeBuffer(void* buffer) {
  return Call(table_.NCryptFreeBuffer, kCngFail, buffer);
}

// Serves provider handles and key handles alike; there is no separate close function for either in
// the table.
CngStatus CLoadNCrypt::NCryptFreeObject(NCryptHandle object) {
  return Call(table_.NCryptFreeObject, kCngFail, object);
}

// Built by the first caller, with concurrent ones waiting for it. Construction also puts the
// loader on the reset and release lists, so a loader that was never asked for is not on them.
CLoadBCrypt& LoadBCrypt() {
  static CLoadBCrypt loader;
  return loader;
}

CLoadNCrypt& LoadNCrypt() {
  static CLoadNCrypt loader;
  return loader;
}

// A failure status does not prove that the algorithm is unsupported: a missing library and a call
// that threw also answer kCngFail.
CngStatus CLoadNCrypt::NCryptIsAlgSupported(NCryptHandle provider, const char16_t* algorithm, u32 flags) {
  return Call(table_.NCryptIsAlgSupported, kCngFail, provider, algorithm, flags);
}

CngStatus CLoadNCrypt::NCryptEnumAlgorithms(NCryptHandle provider, u32 operations, u32* count, void** list,
                                            u32 flags) {
  return Call(table_.NCryptEnumAlgorithms, kCngFail, provider, operations, count, list, flags);
}

// Called with a null output it reports the needed size in *result, so an export usually takes two
// calls. Each enters its own scope, and the library is not held between them.
CngStatus CLoadNCrypt::NCryptExportKey(NCryptHandle key, NCryptHandle exportKey, const char16_t* blobType,
                                       const void* parameters, u8* output, u32 size, u32* result, u32 flags) {
  return Call(table_.NCryptExportKey, kCngFail, key, exportKey, blobType, parameters, output, size, result, flags);
}

CngStatus CLoadNCrypt::NCryptImportKey(NCryptHandle provider, NCryptHandle importKey, const char16_t* blobType,
                                       const void* parameters, NCryptHandle* key, const u8* data, u32 length,
                                       u32 flags) {
  return Call(table_.NCryptImportKey, kCngFail, provider, importKey, blobType, parameters, key, data, length, flags);
}

// The type behind padding depends on flags, so the pointer is passed on untyped and unchecked; the
// two arguments have to agree.
CngStatus CLoadNCrypt::NCryptSignHash(NCryptHandle key, const void* padding, const u8* hash, u32 hashLength,
                                      u8* signature, u32 size, u32* result, u32 flags) {
  return Call(table_.NCryptSignHash, kCngFail, key, padding, hash, hashLength, signature, size, result, flags);
}

CngStatus CLoadNCrypt::NCryptVerifySignature(NCryptHandle key, const void* padding, const u8* hash, u32 hashLength,
                                             const u8* signature, u32 signatureLength, u32 flags) {
  return Call(table_.NCryptVerifySignature, kCngFail, key, padding, hash, hashLength, signature, signatureLength,
              flags);
}

// The padding comes after the input here and in NCryptDecrypt, whereas signing and verifying take
// it before the hash.
CngStatus CLoadNCrypt::NCryptEncrypt(NCryptHandle key, const u8* input, u32 inputLength, const void* padding,
                                     u8* output, u32 size, u32* result, u32 flags) {
  return Call(table_.NCryptEncrypt, kCngFail, key, input, inputLength, padding, output, size, result, flags);
}

CngStatus CLoadNCrypt::NCryptDecrypt(NCryptHandle key, const u8* input, u32 inputLength, const void* padding,
                                     u8* output, u32 size, u32* result, u32 flags) {
  return Call(table_.NCryptDecrypt, kCngFail, key, input, inputLength, padding, output, size, result, flags);
}

// Registers under the same library name as the other two loaders, so the name alone does not tell
// the three apart in the registry.
CLoadCngRegistration::CLoadCngRegistration() {
  LoadRegisterBuiltin(LoadCngBuiltin());
  LoadRegister(this, kLibrary, true);
}

CLoadCngRegistration::~CLoadCngRegistration() {
  LoadUnregister(this);
  CLoadCngRegistration::Unload();
}

// Needs only the four registration entries, so it can succeed independently of the state of the
// BCrypt loader.
bool CLoadCngRegistration::Resolve() {
  return ResolveTable(kLibrary, kRegistrationNames, &table_, kRegistrationMandatory);
}

void CLoadCngRegistration::Unload() { UnloadTable(&table_); }

CngStatus CLoadCngRegistration::BCryptRegisterProvider(const char16_t* provider, u32 flags,
                                                       const void* registration) {
  return Call(table_.BCryptRegisterProvider, kCngFail, provider, flags, registration);
}

CngStatus CLoadCngRegistration::BCryptUnregisterProvider(const char16_t* provider) {
  return Call(table_.BCryptUnregisterProvider, kCngFail, provider);
}

// A buffer allocated by this call can be freed through this class, without binding the larger
// BCrypt table.
CngStatus CLoadCngRegistration::BCryptQueryProviderRegistration(const char16_t* provider, u32 mode, u32 interface,
                                                                u32* size, void** buffer) {
  return Call(table_.BCryptQueryProviderRegistration, kCngFail, provider, mode, interface, size, buffer);
}

void CLoadCngRegistration::BCryptFreeBuffer(void* buffer) {
  CallScope scope(this);
  if (!scope.Entered() || !table_.BCryptFreeBuffer) return;
  try {
    table_.BCryptFreeBuffer(buffer);
  } catch (...) {
    // Ends the shared hold before the exception policy runs, for the same reason as in
    // CLoadBCrypt::BCryptFreeBuffer.
    scope.Leave();
    OnException(this);
  }
}

CLoadCngRegistration& LoadCngRegistration() {
  static CLoadCngRegistration loader;
  return loader;
}
