/*
 * Hands every exported call straight to the member function of the same name on the object its
 * loader returns: LoadNCrypt for the key storage calls, LoadCngRegistration for the provider
 * registration calls. Nothing is stored, checked, converted or copied on the way, so handles,
 * buffers, sizes and null pointers reach the wrapper as the caller gave them, and its status comes
 * back unchanged. The loader is asked again on each call, so no function here has to run before
 * another to set this layer up.
 */
#include "system/CngForwarding.h"

#include "system/LoadCng.h"

i32 NCryptOpenStorageProvider(uintptr_t* provider, const char16_t* name, u32 flags) {
  // The call goes through the loader's object, so the equal name selects its member function and
  // does not recurse into this exported one.
  return LoadNCrypt().NCryptOpenStorageProvider(provider, name, flags);
}
i32 NCryptGetProperty(uintptr_t object, const char16_t* property, u8* output, u32 size, u32* result, u32 flags) {
  return LoadNCrypt().NCryptGetProperty(object, property, output, size, result, flags);
}
i32 NCryptSetProperty(uintptr_t object, const char16_t* property, const u8* input, u32 length, u32 flags) {
  return LoadNCrypt().NCryptSetProperty(object, property, input, length, flags);
}
i32 NCryptIsAlgSupported(uintptr_t provider, const char16_t* algorithm, u32 flags) {
  return LoadNCrypt().NCryptIsAlgSupported(provider, algorithm, flags);
}
i32 NCryptEnumAlgorithms(uintptr_t provider, u32 operations, u32* count, void** list, u32 flags) {
  return LoadNCrypt().NCryptEnumAlgorithms(provider, operations, count, list, flags);
}
i32 NCryptEnumKeys(uintptr_t provider, const char16_t* scope, void** keyName, void** state, u32 flags) {
  return LoadNCrypt().NCryptEnumKeys(provider, scope, keyName, state, flags);
}
i32 NCryptOpenKey(uintptr_t provider, uintptr_t* key, const char16_t* name, u32 keySpec, u32 flags) {
  return LoadNCrypt().NCryptOpenKey(provider, key, name, keySpec, flags);
}
i32 NCryptExportKey(uintptr_t key, uintptr_t exportKey, const char16_t* blobType, const void* parameters,
                    u8* output, u32 size, u32* result, u32 flags) {
  return LoadNCrypt().NCryptExportKey(key, exportKey, blobType, parameters, output, size, result, flags);
}
i32 NCryptImportKey(uintptr_t provider, uintptr_t importKey, const char16_t* blobType, const void* parameters,
                    uintptr_t* key, const u8* data, u32 length, u32 flags) {
  return LoadNCrypt().NCryptImportKey(provider, importKey, blobType, parameters, key, data, length, flags);
}
i32 NCryptSignHash(uintptr_t key, const void* padding, const u8* hash, u32 hashLength, u8* signature, u32 size,
                   u32* result, u32 flags) {
  return LoadNCrypt().NCryptSignHash(key, padding, hash, hashLength, signature, size, result, flags);
}
i32 NCryptVerifySignature(uintptr_t key, const void* padding, const u8* hash, u32 hashLength, const u8* signature,
                          u32 signatureLength, u32 flags) {
  return LoadNCrypt().NCryptVerifySignature(key, padding, hash, hashLength, signature, signatureLength, flags);
}
i32 NCryptEncrypt(uintptr_t key, const u8* input, u32 inputLength, const void* padding, u8* output, u32 size,
                  u32* result, u32 flags) {
  return LoadNCrypt().NCryptEncrypt(key, input, inputLength, padding, output, size, result, flags);
}
i32 NCryptDecrypt(uintptr_t key, const u8* input, u32 inputLength, const void* padding, u8* output, u32 size,
                  u32* result, u32 flags) {
  return LoadNCrypt().NCryptDecrypt(key, input, inputLength, padding, output, size, result, flags);
}
// Buffers and handles have separate release calls: this one takes memory such as the enumerations
// hand out, NCryptFreeObject takes the integer handles.
i32 NCryptFreeBuffer(void* buffer) { return LoadNCrypt().NCryptFreeBuffer(buffer); }
i32 NCryptFreeObject(uintptr_t object) { return LoadNCrypt().NCryptFreeObject(object); }

// From here on the other loader serves the calls, so a registration and a later query must both go
// through LoadCngRegistration to meet the same state.
i32 BCryptRegisterProvider(const char16_t* provider, u32 flags, const void* registration) {
  return LoadCngRegistration().BCryptRegisterProvider(provider, flags, registration);
}
i32 BCryptUnregisterProvider(const char16_t* provider) {
  return LoadCngRegistration().BCryptUnregisterProvider(provider);
}
i32 BCryptQueryProviderRegistration(const char16_t* provider, u32 mode, u32 interface, u32* size, void** buffer) {
  return LoadCngRegistration().BCryptQueryProviderRegistration(provider, mode, interface, size, buffer);
}
// Has no status to return. Memory obtained through BCryptQueryProviderRegistration belongs here
// and not in NCryptFreeBuffer, which goes to the other loader.
void BCryptFreeBuffer(void* buffer) { LoadCngRegistration().BCryptFreeBuffer(buffer); }
