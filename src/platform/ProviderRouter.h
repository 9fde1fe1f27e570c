// The legacy CryptoAPI of the advapi32 stand-in: a router to the
// cryptographic service providers registered under HKLM
// "SOFTWARE\Microsoft\Cryptography\Defaults\Provider\<name>", whose "Image
// Path" library it loads with the facade's module functions and calls
// through its 23 CP entry points, and its own software provider.
//
// A null provider name and the names of the Microsoft software providers
// always stay the stand-in's own provider, whatever is registered as a
// type's default, so that the library itself never reaches a registered
// provider (itself among them) through here. The own provider has no key
// containers: a context opened with CRYPT_VERIFYCONTEXT (no container)
// gives random bytes (the library's generator), hashes (MD5, SHA-1,
// SHA-256/384/512 of our own digests) and the keys of platform/PlatformKey.h
// (session keys generated, derived or imported, RSA keys generated or
// imported, SIMPLEBLOB export and import, CryptEncrypt and CryptDecrypt),
// which go with their context. Every other request fails with the code the
// system gives when it cannot be served:
//   a named container or a context without CRYPT_VERIFYCONTEXT  NTE_BAD_KEYSET
//   CryptGetUserKey, CryptSignHashW                              NTE_NO_KEY
//   CryptVerifySignatureW, a keyed hash                          NTE_BAD_KEY
//   Crypt(Set|Get)ProvParam, CryptSetHashParam                   NTE_BAD_TYPE
//
// Handles are the router's own numbers, never a provider's: a handle of
// one kind or of another context's provider names nothing. An unregistered
// name answers NTE_KEYSET_NOT_DEF, a library that does not load
// NTE_PROV_DLL_NOT_FOUND, one without the CP entry points
// NTE_PROVIDER_DLL_FAIL, a registered "Type" other than the one asked for
// NTE_PROV_TYPE_NO_MATCH. A loaded provider stays loaded for the process.
#pragma once

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

constexpr u32 kWinNteKeysetNotDef = 0x80090019;
constexpr u32 kWinNteProvTypeNoMatch = 0x8009001B;
constexpr u32 kWinNteProviderDllFail = 0x8009001D;
constexpr u32 kWinNteProvDllNotFound = 0x8009001E;

// True for the names the own provider answers to (null and empty too).
bool PlatformIsOwnProviderName(const char16_t* name);

// The 23 CryptoAPI functions of the advapi32 table.
const PlatformFunction* PlatformCryptoFunctions(u32* count);
