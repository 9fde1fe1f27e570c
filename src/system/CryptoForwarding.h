// The system's CryptoAPI and certificate-store functions under their system
// names, so that a caller that loads this module reaches the one stand-in
// state of the process (the provider router and its handles, the
// certificate stores) as a Windows caller reaches advapi32 and crypt32:
// each forwards to the wrapper of the same name of its loader (and so to
// its exception policy). Texts are the system's UTF-16.
#pragma once

#include "core/Types.h"
#include "platform/Advapi32.h"
#include "platform/CertStore.h"

#define VEMOX_EXPORT extern "C" __attribute__((visibility("default")))

// kernel32: the thread's last error, which every function here leaves as
// the system's do.
VEMOX_EXPORT u32 GetLastError();

// advapi32: the 23 CryptoAPI functions of its loader.
VEMOX_EXPORT i32 CryptAcquireContextW(WinCryptProv* prov, const char16_t* container, const char16_t* provider,
                                      u32 type, u32 flags);
VEMOX_EXPORT i32 CryptReleaseContext(WinCryptProv prov, u32 flags);
VEMOX_EXPORT i32 CryptSetProvParam(WinCryptProv prov, u32 param, const u8* data, u32 flags);
VEMOX_EXPORT i32 CryptGetProvParam(WinCryptProv prov, u32 param, u8* data, u32* length, u32 flags);
VEMOX_EXPORT i32 CryptGetUserKey(WinCryptProv prov, u32 keySpec, WinCryptKey* key);
VEMOX_EXPORT i32 CryptGenKey(WinCryptProv prov, u32 algid, u32 flags, WinCryptKey* key);
VEMOX_EXPORT i32 CryptDestroyKey(WinCryptKey key);
VEMOX_EXPORT i32 CryptSetKeyParam(WinCryptKey key, u32 param, const u8* data, u32 flags);
VEMOX_EXPORT i32 CryptGetKeyParam(WinCryptKey key, u32 param, u8* data, u32* length, u32 flags);
VEMOX_EXPORT i32 CryptExportKey(WinCryptKey key, WinCryptKey exchangeKey, u32 blobType, u32 flags, u8* data,
                                u32* length);
VEMOX_EXPORT i32 CryptImportKey(WinCryptProv prov, const u8* data, u32 length, WinCryptKey publicKey, u32 flags,
                                WinCryptKey* key);
VEMOX_EXPORT i32 CryptDeriveKey(WinCryptProv prov, u32 algid, WinCryptHash baseHash, u32 flags, WinCryptKey* key);
VEMOX_EXPORT i32 CryptDuplicateKey(WinCryptKey key, u32* reserved, u32 flags, WinCryptKey* copy);
VEMOX_EXPORT i32 CryptGenRandom(WinCryptProv prov, u32 length, u8* buffer);
VEMOX_EXPORT i32 CryptCreateHash(WinCryptProv prov, u32 algid, WinCryptKey key, u32 flags, WinCryptHash* hash);
VEMOX_EXPORT i32 CryptSetHashParam(WinCryptHash hash, u32 param, const u8* data, u32 flags);
VEMOX_EXPORT i32 CryptGetHashParam(WinCryptHash hash, u32 param, u8* data, u32* length, u32 flags);
VEMOX_EXPORT i32 CryptHashData(WinCryptHash hash, const u8* data, u32 length, u32 flags);
VEMOX_EXPORT i32 CryptDestroyHash(WinCryptHash hash);
VEMOX_EXPORT i32 CryptSignHashW(WinCryptHash hash, u32 keySpec, const char16_t* description, u32 flags,
                                u8* signature, u32* length);
VEMOX_EXPORT i32 CryptVerifySignatureW(WinCryptHash hash, const u8* signature, u32 length, WinCryptKey publicKey,
                                       const char16_t* description, u32 flags);
VEMOX_EXPORT i32 CryptEncrypt(WinCryptKey key, WinCryptHash hash, i32 final, u32 flags, u8* data, u32* length,
                              u32 size);
VEMOX_EXPORT i32 CryptDecrypt(WinCryptKey key, WinCryptHash hash, i32 final, u32 flags, u8* data, u32* length);

// crypt32: opening, walking, searching and closing stores, the properties
// of a certificate and its release, and the message functions.
VEMOX_EXPORT void* CertOpenStore(const char* provider, u32 encoding, uintptr_t prov, u32 flags, const void* para);
VEMOX_EXPORT void* CertOpenSystemStoreW(uintptr_t prov, const char16_t* name);
VEMOX_EXPORT i32 CertCloseStore(void* store, u32 flags);
VEMOX_EXPORT const WinCertContext* CertEnumCertificatesInStore(void* store, const WinCertContext* previous);
VEMOX_EXPORT const WinCertContext* CertFindCertificateInStore(void* store, u32 encoding, u32 findFlags,
                                                               u32 findType, const void* para,
                                                               const WinCertContext* previous);
VEMOX_EXPORT i32 CertGetCertificateContextProperty(const WinCertContext* context, u32 id, void* data, u32* size);
VEMOX_EXPORT i32 CertSetCertificateContextProperty(const WinCertContext* context, u32 id, u32 flags,
                                                   const void* data);
VEMOX_EXPORT i32 CertFreeCertificateContext(const WinCertContext* context);
VEMOX_EXPORT i32 CryptSignMessage(const void* para, i32 detached, u32 count, const u8** data, u32* lengths, u8* out,
                                  u32* outLength);
VEMOX_EXPORT i32 CryptEncryptMessage(const void* para, u32 recipientCount, const WinCertContext** recipients,
                                     const u8* data, u32 length, u8* out, u32* outLength);
VEMOX_EXPORT i32 CryptDecryptMessage(const void* para, const u8* data, u32 length, u8* out, u32* outLength,
                                     const WinCertContext** exchangeCertificate);

#undef VEMOX_EXPORT
