// The advapi32 CryptoAPI loader: the legacy key, hash and provider
// functions and three security functions, and the one security descriptor
// that every named kernel object of the library is created with.
// On Linux the library is the built-in stand-in of platform/Advapi32.h.
#pragma once

#include "core/Types.h"
#include "platform/Advapi32.h"
#include "platform/Kernel32.h"
#include "system/Load.h"

class CLoadAdvapi32 : public CLoad {
 public:
  CLoadAdvapi32();
  ~CLoadAdvapi32() override;

  // The 23 CryptoAPI functions are mandatory; the security and credential
  // functions are bound only with them.
  bool Resolve() override;
  void Unload() override;

  // Texts are UTF-8 (or ANSI); a null text stays null. Failure value 0.
  i32 CryptAcquireContextW(WinCryptProv* prov, const char* container, const char* provider, u32 type,
                           u32 flags);
  i32 CryptReleaseContext(WinCryptProv prov, u32 flags);
  i32 CryptSetProvParam(WinCryptProv prov, u32 param, const u8* data, u32 flags);
  i32 CryptGetProvParam(WinCryptProv prov, u32 param, u8* data, u32* length, u32 flags);
  i32 CryptGetUserKey(WinCryptProv prov, u32 keySpec, WinCryptKey* key);
  i32 CryptGenKey(WinCryptProv prov, u32 algid, u32 flags, WinCryptKey* key);
  i32 CryptDestroyKey(WinCryptKey key);
  i32 CryptSetKeyParam(WinCryptKey key, u32 param, const u8* data, u32 flags);
  i32 CryptGetKeyParam(WinCryptKey key, u32 param, u8* data, u32* length, u32 flags);
  i32 CryptExportKey(WinCryptKey key, WinCryptKey exchangeKey, u32 blobType, u32 flags, u8* data,
                     u32* length);
  i32 CryptImportKey(WinCryptProv prov, const u8* data, u32 length, WinCryptKey publicKey, u32 flags,
                     WinCryptKey* key);
  i32 CryptDeriveKey(WinCryptProv prov, u32 algid, WinCryptHash baseHash, u32 flags, WinCryptKey* key);
  i32 CryptDuplicateKey(WinCryptKey key, u32* reserved, u32 flags, WinCryptKey* copy);
  i32 CryptGenRandom(WinCryptProv prov, u32 length, u8* buffer);
  i32 CryptCreateHash(WinCryptProv prov, u32 algid, WinCryptKey key, u32 flags, WinCryptHash* hash);
  i32 CryptSetHashParam(WinCryptHash hash, u32 param, const u8* data, u32 flags);
  i32 CryptGetHashParam(WinCryptHash hash, u32 param, u8* data, u32* length, u32 flags);
  i32 CryptHashData(WinCryptHash hash, const u8* data, u32 length, u32 flags);
  i32 CryptDestroyHash(WinCryptHash hash);
  i32 CryptSignHashW(WinCryptHash hash, u32 keySpec, const char* description, u32 flags, u8* signature,
                     u32* length);
  i32 CryptVerifySignatureW(WinCryptHash hash, const u8* signature, u32 length, WinCryptKey publicKey,
                            const char* description, u32 flags);
  i32 CryptEncrypt(WinCryptKey key, WinCryptHash hash, i32 final, u32 flags, u8* data, u32* length, u32 size);
  i32 CryptDecrypt(WinCryptKey key, WinCryptHash hash, i32 final, u32 flags, u8* data, u32* length);
  // The domain buffer holds *domainLength UTF-16 characters' worth of
  // capacity on entry and gets the domain as text when it fits; the lengths
  // are the system function's (UTF-16 characters).
  i32 LookupAccountNameW(const char* system, const char* account, void* sid, u32* sidSize, char* domain,
                         u32* domainLength, u32* use);
  // The UTF-16 text is freed with CLoadKernel32::LocalFree.
  i32 ConvertSidToStringSidW(const void* sid, char16_t** text);
  // The "@@" form of a credential (platform/CredMarshal.h) and back; the
  // results are freed with CredFree.
  i32 CredMarshalCredentialW(u32 type, const void* credential, char16_t** marshalled);
  i32 CredUnmarshalCredentialW(const char16_t* marshalled, u32* type, void** credential);
  void CredFree(void* block);
  // SDDL text -> new security attributes record (free it with
  // FreeObjectSecurityAttributes), or null.
  WinSecurityAttributes* CreateSecurityAttributes(const char* sddl);

 private:
  struct Table {
    i32 (*CryptAcquireContextW)(WinCryptProv*, const char16_t*, const char16_t*, u32, u32);
    i32 (*CryptReleaseContext)(WinCryptProv, u32);
    i32 (*CryptSetProvParam)(WinCryptProv, u32, const u8*, u32);
    i32 (*CryptGetProvParam)(WinCryptProv, u32, u8*, u32*, u32);
    i32 (*CryptGetUserKey)(WinCryptProv, u32, WinCryptKey*);
    i32 (*CryptGenKey)(WinCryptProv, u32, u32, WinCryptKey*);
    i32 (*CryptDestroyKey)(WinCryptKey);
    i32 (*CryptSetKeyParam)(WinCryptKey, u32, const u8*, u32);
    i32 (*CryptGetKeyParam)(WinCryptKey, u32, u8*, u32*, u32);
    i32 (*CryptExportKey)(WinCryptKey, WinCryptKey, u32, u32, u8*, u32*);
    i32 (*CryptImportKey)(WinCryptProv, const u8*, u32, WinCryptKey, u32, WinCryptKey*);
    i32 (*CryptDeriveKey)(WinCryptProv, u32, WinCryptHash, u32, WinCryptKey*);
    i32 (*CryptDuplicateKey)(WinCryptKey, u32*, u32, WinCryptKey*);
    i32 (*CryptGenRandom)(WinCryptProv, u32, u8*);
    i32 (*CryptCreateHash)(WinCryptProv, u32, WinCryptKey, u32, WinCryptHash*);
    i32 (*CryptSetHashParam)(WinCryptHash, u32, const u8*, u32);
    i32 (*CryptGetHashParam)(WinCryptHash, u32, u8*, u32*, u32);
    i32 (*CryptHashData)(WinCryptHash, const u8*, u32, u32);
    i32 (*CryptDestroyHash)(WinCryptHash);
    i32 (*CryptSignHashW)(WinCryptHash, u32, const char16_t*, u32, u8*, u32*);
    i32 (*CryptVerifySignatureW)(WinCryptHash, const u8*, u32, WinCryptKey, const char16_t*, u32);
    i32 (*CryptEncrypt)(WinCryptKey, WinCryptHash, i32, u32, u8*, u32*, u32);
    i32 (*CryptDecrypt)(WinCryptKey, WinCryptHash, i32, u32, u8*, u32*);
    i32 (*ConvertStringSecurityDescriptorToSecurityDescriptorW)(const char16_t*, u32, void**, u32*);
    i32 (*LookupAccountNameW)(const char16_t*, const char16_t*, void*, u32*, char16_t*, u32*, u32*);
    i32 (*ConvertSidToStringSidW)(const void*, char16_t**);
    i32 (*CredMarshalCredentialW)(u32, const void*, char16_t**);
    i32 (*CredUnmarshalCredentialW)(const char16_t*, u32*, void**);
    void (*CredFree)(void*);
  };
  Table table_{};
};

// The process-wide advapi32 CryptoAPI loader (built on first use); in the
// lists of ResetFailedLoads and ReleaseAllLoaders.
CLoadAdvapi32& LoadAdvapi32();

// The built-in advapi32 library of this platform: every advapi32 loader
// registers it.
const LoadBuiltinLibrary* LoadAdvapi32Builtin();

// The built-in SDDL text of the object security attributes: full access for
// the local service account, the administrators and the interactive user.
constexpr const char* kObjectSecurityDefault = "D:(A;;GA;;;LS)(A;;GA;;;BA)(A;;GA;;;IU)";

// The process's object security attributes, built on the first call from
// "SecurityStringAllowAll" of section "General" or the built-in text; the
// same record on every call; null without a process context or when it
// cannot be built (the next call tries again).
WinSecurityAttributes* GetObjectSecurityAttributes();
// Attributes that keep a named object to one account and the system
// account (a service serving that user): no other user may open it. A new
// record, freed with FreeObjectSecurityAttributes; null when it cannot be
// built.
WinSecurityAttributes* CreateOwnerOnlySecurityAttributes(u32 userId);
// Frees a record (a null one, or one whose length is not 24, is left
// alone); the process's own record is forgotten with it. Run at release.
void FreeObjectSecurityAttributes(WinSecurityAttributes* attributes);
// The release step: frees the process's record when one was built (and
// builds none). The record lives here until the process context holds it.
void ReleaseObjectSecurityAttributes();
