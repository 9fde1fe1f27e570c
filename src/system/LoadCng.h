// The CNG loaders: the primitive functions (algorithm providers, hashes, key
// pairs, signatures, secret agreement, provider registration) and the key
// storage functions, and the provider registrations on their own. All ask
// for the library "ncrypt", so one entry of section "Load" governs them, and
// each binds it on its own. This platform has no CNG library: its stand-in
// (platform/Cng) serves the key storage functions and the registrations but
// no primitive, so the primitives' loader, which needs all 22 of them,
// reports "not available" unless section "Load" names a library.
#pragma once

#include "core/Types.h"
#include "system/Load.h"

// NTSTATUS / SECURITY_STATUS results; the failure value of every method.
using CngStatus = i32;
// The set top bit makes the cast value negative, -2146893792, so a test for status < 0 catches it.
// For NTSTATUS, 0 and positive values count as success.
constexpr CngStatus kCngFail = static_cast<CngStatus>(0x80090020);  // NTE_FAIL

// Handles (opaque pointers for BCrypt, ULONG_PTR for NCrypt).
using BCryptHandle = void*;
using NCryptHandle = uintptr_t;

// Each BCrypt method has a pointer of the same name and parameter types in Table, so a changed
// signature has to be changed in both places. Algorithm, hash, key and secret handles are all the
// same void*, so the compiler does not notice when one kind is passed for another.
class CLoadBCrypt : public CLoad {
 public:
  CLoadBCrypt();
  ~CLoadBCrypt() override;

  // All 22 functions are mandatory.
  bool Resolve() override;
  void Unload() override;

  // The library allocates the list and the caller releases it with BCryptFreeBuffer; count is in
  // entries, not bytes.
  CngStatus BCryptEnumProviders(const char16_t* algorithm, u32* count, void** list, u32 flags);
  // With a null output only the needed size goes to result, so a value of unknown length takes two
  // calls. Sizes are in bytes for strings too: 4 characters and the terminator need 10.
  CngStatus BCryptGetProperty(BCryptHandle object, const char16_t* property, u8* output, u32 size,
                              u32* result, u32 flags);
  // A null implementation selects the default provider for the algorithm. Each successful open
  // needs one BCryptCloseAlgorithmProvider.
  CngStatus BCryptOpenAlgorithmProvider(BCryptHandle* algorithm, const char16_t* id,
                                        const char16_t* implementation, u32 flags);
  CngStatus BCryptCloseAlgorithmProvider(BCryptHandle algorithm, u32 flags);
  // A secret makes this a keyed hash (HMAC), which the algorithm must have been opened for; a
  // plain hash takes null and 0. When the caller supplies object as working memory, it must
  // outlive the hash.
  CngStatus BCryptCreateHash(BCryptHandle algorithm, BCryptHandle* hash, u8* object, u32 objectLength,
                             const u8* secret, u32 secretLength, u32 flags);
  CngStatus BCryptHashData(BCryptHandle hash, const u8* input, u32 length, u32 flags);
  // The length must be exactly that of the digest, for example 32 for SHA-256; a larger value is
  // refused, not cut down.
  CngStatus BCryptFinishHash(BCryptHandle hash, u8* output, u32 length, u32 flags);
  // The input is the finished digest, not the message. What padding points to depends on the
  // padding flag in flags; ECDSA keys take null and no flag.
  CngStatus BCryptSignHash(BCryptHandle key, const void* padding, const u8* input, u32 inputLength,
                           u8* output, u32 outputSize, u32* result, u32 flags);
  // Needs the same padding choice as the signing call. A signature that does not match comes back
  // as a failure status, so the status is the whole answer.
  CngStatus BCryptVerifySignature(BCryptHandle key, const void* padding, const u8* hash, u32 hashLength,
                                  const u8* signature, u32 signatureLength, u32 flags);
  // The length is in bits, for example 2048 for RSA. The key cannot be used until
  // BCryptFinalizeKeyPair has run on it.
  CngStatus BCryptGenerateKeyPair(BCryptHandle algorithm, BCryptHandle* key, u32 length, u32 flags);
  // blobType says how the input bytes are laid out, so it must match the type they were exported
  // with. Unlike a generated pair, an imported key needs no BCryptFinalizeKeyPair.
  CngStatus BCryptImportKeyPair(BCryptHandle algorithm, BCryptHandle importKey, const char16_t* blobType,
                                BCryptHandle* key, const u8* input, u32 inputLength, u32 flags);
  CngStatus BCryptFinalizeKeyPair(BCryptHandle key, u32 flags);
  // Turns the handle from BCryptSecretAgreement into key bytes. Both parties must use the same kdf
  // and matching parameters, or they end up with different keys without an error.
  CngStatus BCryptDeriveKey(BCryptHandle secret, const char16_t* kdf, const void* parameters, u8* derived,
                            u32 derivedSize, u32* result, u32 flags);
  // A null output asks for the blob's size in result, as with BCryptGetProperty.
  CngStatus BCryptExportKey(BCryptHandle key, BCryptHandle exportKey, const char16_t* blobType, u8* output,
                            u32 outputSize, u32* result, u32 flags);
  CngStatus BCryptDestroyKey(BCryptHandle key);
  // Gives an opaque handle, not the shared bytes: BCryptDeriveKey draws key material from it, and
  // BCryptDestroySecret ends it. The two key handles stay with the caller.
  CngStatus BCryptSecretAgreement(BCryptHandle privateKey, BCryptHandle publicKey, BCryptHandle* secret,
                                  u32 flags);
  CngStatus BCryptDestroySecret(BCryptHandle secret);
  // The flag is a single byte, like the Windows BOOLEAN and unlike the four-byte BOOL. It has a
  // meaning only when the status reports success.
  CngStatus BCryptGetFipsAlgorithmMode(u8* enabled);
  // Gives no result; does nothing when the library is unavailable.
  void BCryptFreeBuffer(void* buffer);
  CngStatus BCryptRegisterProvider(const char16_t* provider, u32 flags, const void* registration);
  CngStatus BCryptUnregisterProvider(const char16_t* provider);
  // If buffer points to a null pointer, the library allocates the result and the caller releases
  // it with BCryptFreeBuffer.
  CngStatus BCryptQueryProviderRegistration(const char16_t* provider, u32 mode, u32 interface, u32* size,
                                            void** buffer);

 private:
  struct Table {
    CngStatus (*BCryptEnumProviders)(const char16_t*, u32*, void**, u32);
    CngStatus (*BCryptGetProperty)(BCryptHandle, const char16_t*, u8*, u32, u32*, u32);
    CngStatus (*BCryptOpenAlgorithmProvider)(BCryptHandle*, const char16_t*, const char16_t*, u32);
    CngStatus (*BCryptCloseAlgorithmProvider)(BCryptHandle, u32);
    CngStatus (*BCryptCreateHash)(BCryptHandle, BCryptHandle*, u8*, u32, const u8*, u32, u32);
    CngStatus (*BCryptHashData)(BCryptHandle, const u8*, u32, u32);
    CngStatus (*BCryptFinishHash)(BCryptHandle, u8*, u32, u32);
    CngStatus (*BCryptSignHash)(BCryptHandle, const void*, const u8*, u32, u8*, u32, u32*, u32);
    CngStatus (*BCryptVerifySignature)(BCryptHandle, const void*, const u8*, u32, const u8*, u32, u32);
    CngStatus (*BCryptGenerateKeyPair)(BCryptHandle, BCryptHandle*, u32, u32);
    CngStatus (*BCryptImportKeyPair)(BCryptHandle, BCryptHandle, const char16_t*, BCryptHandle*, const u8*,
                                     u32, u32);
    CngStatus (*BCryptFinalizeKeyPair)(BCryptHandle, u32);
    CngStatus (*BCryptDeriveKey)(BCryptHandle, const char16_t*, const void*, u8*, u32, u32*, u32);
    CngStatus (*BCryptExportKey)(BCryptHandle, BCryptHandle, const char16_t*, u8*, u32, u32*, u32);
    CngStatus (*BCryptDestroyKey)(BCryptHandle);
    CngStatus (*BCryptSecretAgreement)(BCryptHandle, BCryptHandle, BCryptHandle*, u32);
    CngStatus (*BCryptDestroySecret)(BCryptHandle);
    CngStatus (*BCryptGetFipsAlgorithmMode)(u8*);
    void (*BCryptFreeBuffer)(void*);
    CngStatus (*BCryptRegisterProvider)(const char16_t*, u32, const void*);
    CngStatus (*BCryptUnregisterProvider)(const char16_t*);
    CngStatus (*BCryptQueryProviderRegistration)(const char16_t*, u32, u32, u32*, void**);
  };
  // The empty braces make each pointer null until the first bind.
  Table table_{};
};

// Provider and key handles are one integer type here, so "none" is 0 and mixing them up still
// compiles. A BCrypt handle is a pointer and does not convert to this type, so the compiler does
// reject a mix of the two families.
class CLoadNCrypt : public CLoad {
 public:
  CLoadNCrypt();
  ~CLoadNCrypt() override;

  // All 15 functions are mandatory.
  bool Resolve() override;
  void Unload() override;

  CngStatus NCryptOpenStorageProvider(NCryptHandle* provider, const char16_t* name, u32 flags);
  CngStatus NCryptGetProperty(NCryptHandle object, const char16_t* property, u8* output, u32 size,
                              u32* result, u32 flags);
  CngStatus NCryptSetProperty(NCryptHandle object, const char16_t* property, const u8* input, u32 length,
                              u32 flags);
  // The state pointer starts as null and is handed back unchanged on each call to get the next
  // key. Each keyName, and the state after the last call, is released with NCryptFreeBuffer.
  CngStatus NCryptEnumKeys(NCryptHandle provider, const char16_t* scope, void** keyName, void** state,
                           u32 flags);
  CngStatus NCryptOpenKey(NCryptHandle provider, NCryptHandle* key, const char16_t* name, u32 keySpec,
                          u32 flags);
  // The answer is the status itself: success means supported.
  CngStatus NCryptIsAlgSupported(NCryptHandle provider, const char16_t* algorithm, u32 flags);
  CngStatus NCryptEnumAlgorithms(NCryptHandle provider, u32 operations, u32* count, void** list, u32 flags);
  // As in the BCrypt export, a null output only reports the size; parameters has no counterpart
  // there.
  CngStatus NCryptExportKey(NCryptHandle key, NCryptHandle exportKey, const char16_t* blobType,
                            const void* parameters, u8* output, u32 size, u32* result, u32 flags);
  CngStatus NCryptImportKey(NCryptHandle provider, NCryptHandle importKey, const char16_t* blobType,
                            const void* parameters, NCryptHandle* key, const u8* data, u32 length, u32 flags);
  CngStatus NCryptSignHash(NCryptHandle key, const void* padding, const u8* hash, u32 hashLength, u8* signature,
                           u32 size, u32* result, u32 flags);
  CngStatus NCryptVerifySignature(NCryptHandle key, const void* padding, const u8* hash, u32 hashLength,
                                  const u8* signature, u32 signatureLength, u32 flags);
  // Here padding stands between input and output, while NCryptSignHash takes it right after the
  // key.
  CngStatus NCryptEncrypt(NCryptHandle key, const u8* input, u32 inputLength, const void* padding, u8* output,
                          u32 size, u32* result, u32 flags);
  CngStatus NCryptDecrypt(NCryptHandle key, const u8* input, u32 inputLength, const void* padding, u8* output,
                          u32 size, u32* result, u32 flags);
  // For memory the library allocated, such as enumeration results; handles go to NCryptFreeObject
  // instead. Unlike BCryptFreeBuffer, it returns a status.
  CngStatus NCryptFreeBuffer(void* buffer);
  // Serves provider and key handles alike, so each opened or imported one ends here.
  CngStatus NCryptFreeObject(NCryptHandle object);

 private:
  // The order differs from the methods above: NCryptIsAlgSupported and NCryptEnumAlgorithms stand
  // before NCryptEnumKeys here. Code that fills the table by position has to follow this order,
  // not that of the methods.
  struct Table {
    CngStatus (*NCryptOpenStorageProvider)(NCryptHandle*, const char16_t*, u32);
    CngStatus (*NCryptGetProperty)(NCryptHandle, const char16_t*, u8*, u32, u32*, u32);
    CngStatus (*NCryptSetProperty)(NCryptHandle, const char16_t*, const u8*, u32, u32);
    CngStatus (*NCryptIsAlgSupported)(NCryptHandle, const char16_t*, u32);
    CngStatus (*NCryptEnumAlgorithms)(NCryptHandle, u32, u32*, void**, u32);
    CngStatus (*NCryptEnumKeys)(NCryptHandle, const char16_t*, void**, void**, u32);
    CngStatus (*NCryptOpenKey)(NCryptHandle, NCryptHandle*, const char16_t*, u32, u32);
    CngStatus (*NCryptExportKey)(NCryptHandle, NCryptHandle, const char16_t*, const void*, u8*, u32, u32*, u32);
    CngStatus (*NCryptImportKey)(NCryptHandle, NCryptHandle, const char16_t*, const void*, NCryptHandle*,
                                 const u8*, u32, u32);
    CngStatus (*NCryptSignHash)(NCryptHandle, const void*, const u8*, u32, u8*, u32, u32*, u32);
    CngStatus (*NCryptVerifySignature)(NCryptHandle, const void*, const u8*, u32, const u8*, u32, u32);
    CngStatus (*NCryptEncrypt)(NCryptHandle, const u8*, u32, const void*, u8*, u32, u32*, u32);
    CngStatus (*NCryptDecrypt)(NCryptHandle, const u8*, u32, const void*, u8*, u32, u32*, u32);
    CngStatus (*NCryptFreeBuffer)(void*);
    CngStatus (*NCryptFreeObject)(NCryptHandle);
  };
  Table table_{};
};

// The provider registrations (and the release of what their query
// allocated), bound without the primitives.
class CLoadCngRegistration : public CLoad {
 public:
  CLoadCngRegistration();
  ~CLoadCngRegistration() override;

  // All four functions are mandatory.
  bool Resolve() override;
  void Unload() override;

  CngStatus BCryptRegisterProvider(const char16_t* provider, u32 flags, const void* registration);
  CngStatus BCryptUnregisterProvider(const char16_t* provider);
  CngStatus BCryptQueryProviderRegistration(const char16_t* provider, u32 mode, u32 interface, u32* size,
                                            void** buffer);
  // Does nothing when the library is unavailable.
  void BCryptFreeBuffer(void* buffer);

 private:
  // Repeats four pointers of CLoadBCrypt::Table with the same signatures; a change to one of them
  // belongs in both.
  struct Table {
    CngStatus (*BCryptRegisterProvider)(const char16_t*, u32, const void*);
    CngStatus (*BCryptUnregisterProvider)(const char16_t*);
    CngStatus (*BCryptQueryProviderRegistration)(const char16_t*, u32, u32, u32*, void**);
    void (*BCryptFreeBuffer)(void*);
  };
  Table table_{};
};

// The one CNG stand-in, which every loader of "ncrypt" registers.
const LoadBuiltinLibrary* LoadCngBuiltin();

// The process-wide loaders (built on first use); all are in the lists of
// ResetFailedLoads and ReleaseAllLoaders.
CLoadBCrypt& LoadBCrypt();
CLoadNCrypt& LoadNCrypt();
// Has a table of its own, so the registrations can be bound while LoadBCrypt() is unavailable.
CLoadCngRegistration& LoadCngRegistration();
