// The system's key storage functions and provider registrations under
// their system names, so that a caller that loads this module reaches the
// one CNG stand-in state of the process (the router, its handles and the
// registrations) as a Windows caller reaches ncrypt and bcrypt: each
// forwards to the wrapper of the same name of its loader.
#pragma once

#include "core/Types.h"

#define VEMOX_EXPORT extern "C" __attribute__((visibility("default")))

VEMOX_EXPORT i32 NCryptOpenStorageProvider(uintptr_t* provider, const char16_t* name, u32 flags);
VEMOX_EXPORT i32 NCryptGetProperty(uintptr_t object, const char16_t* property, u8* output, u32 size, u32* result,
                                   u32 flags);
VEMOX_EXPORT i32 NCryptSetProperty(uintptr_t object, const char16_t* property, const u8* input, u32 length,
                                   u32 flags);
VEMOX_EXPORT i32 NCryptIsAlgSupported(uintptr_t provider, const char16_t* algorithm, u32 flags);
VEMOX_EXPORT i32 NCryptEnumAlgorithms(uintptr_t provider, u32 operations, u32* count, void** list, u32 flags);
VEMOX_EXPORT i32 NCryptEnumKeys(uintptr_t provider, const char16_t* scope, void** keyName, void** state, u32 flags);
VEMOX_EXPORT i32 NCryptOpenKey(uintptr_t provider, uintptr_t* key, const char16_t* name, u32 keySpec, u32 flags);
VEMOX_EXPORT i32 NCryptExportKey(uintptr_t key, uintptr_t exportKey, const char16_t* blobType,
                                 const void* parameters, u8* output, u32 size, u32* result, u32 flags);
VEMOX_EXPORT i32 NCryptImportKey(uintptr_t provider, uintptr_t importKey, const char16_t* blobType,
                                 const void* parameters, uintptr_t* key, const u8* data, u32 length, u32 flags);
VEMOX_EXPORT i32 NCryptSignHash(uintptr_t key, const void* padding, const u8* hash, u32 hashLength, u8* signature,
                                u32 size, u32* result, u32 flags);
VEMOX_EXPORT i32 NCryptVerifySignature(uintptr_t key, const void* padding, const u8* hash, u32 hashLength,
                                       const u8* signature, u32 signatureLength, u32 flags);
VEMOX_EXPORT i32 NCryptEncrypt(uintptr_t key, const u8* input, u32 inputLength, const void* padding, u8* output,
                               u32 size, u32* result, u32 flags);
VEMOX_EXPORT i32 NCryptDecrypt(uintptr_t key, const u8* input, u32 inputLength, const void* padding, u8* output,
                               u32 size, u32* result, u32 flags);
VEMOX_EXPORT i32 NCryptFreeBuffer(void* buffer);
VEMOX_EXPORT i32 NCryptFreeObject(uintptr_t object);

VEMOX_EXPORT i32 BCryptRegisterProvider(const char16_t* provider, u32 flags, const void* registration);
VEMOX_EXPORT i32 BCryptUnregisterProvider(const char16_t* provider);
VEMOX_EXPORT i32 BCryptQueryProviderRegistration(const char16_t* provider, u32 mode, u32 interface, u32* size,
                                                 void** buffer);
VEMOX_EXPORT void BCryptFreeBuffer(void* buffer);

#undef VEMOX_EXPORT
