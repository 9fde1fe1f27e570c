// The library's key storage provider export: GetKeyStorageInterface hands
// out the one table whose 26 entries call the process-wide wrapper. No
// exception leaves an entry; one that would answers NTE_FAIL.
#include "faces/WrapperKSP.h"
#include "winprov/ksp/KspFunctionTable.h"

#define VEMOX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CWrapperKSP& W() { return WrapperKspGet(); }

template <typename F>
u32 Guard(F body) noexcept {
  try {
    return body();
  } catch (...) {
    return kKspFail;
  }
}

u32 OpenProvider(KspHandle* provider, const char16_t* name, u32 flags) {
  return Guard([&] { return W().OpenProvider(provider, name, flags); });
}
u32 OpenKey(KspHandle provider, KspHandle* key, const char16_t* name, u32 legacySpec, u32 flags) {
  return Guard([&] { return W().OpenKey(provider, key, name, legacySpec, flags); });
}
u32 CreatePersistedKey(KspHandle provider, KspHandle* key, const char16_t* algId, const char16_t* name,
                       u32 legacySpec, u32 flags) {
  return Guard([&] { return W().CreatePersistedKey(provider, key, algId, name, legacySpec, flags); });
}
u32 GetProviderProperty(KspHandle provider, const char16_t* property, u8* output, u32 outputLength, u32* result,
                        u32 flags) {
  return Guard([&] { return W().GetProviderProperty(provider, property, output, outputLength, result, flags); });
}
u32 GetKeyProperty(KspHandle provider, KspHandle key, const char16_t* property, u8* output, u32 outputLength,
                   u32* result, u32 flags) {
  return Guard([&] { return W().GetKeyProperty(provider, key, property, output, outputLength, result, flags); });
}
u32 SetProviderProperty(KspHandle provider, const char16_t* property, const u8* input, u32 inputLength, u32 flags) {
  return Guard([&] { return W().SetProviderProperty(provider, property, input, inputLength, flags); });
}
u32 SetKeyProperty(KspHandle provider, KspHandle key, const char16_t* property, const u8* input, u32 inputLength,
                   u32 flags) {
  return Guard([&] { return W().SetKeyProperty(provider, key, property, input, inputLength, flags); });
}
u32 FinalizeKey(KspHandle provider, KspHandle key, u32 flags) {
  return Guard([&] { return W().FinalizeKey(provider, key, flags); });
}
u32 DeleteKey(KspHandle provider, KspHandle key, u32 flags) {
  return Guard([&] { return W().DeleteKey(provider, key, flags); });
}
u32 FreeProvider(KspHandle provider) {
  return Guard([&] { return W().FreeProvider(provider); });
}
u32 FreeKey(KspHandle provider, KspHandle key) {
  return Guard([&] { return W().FreeKey(provider, key); });
}
u32 FreeBuffer(void* buffer) {
  return Guard([&] { return W().FreeBuffer(buffer); });
}
u32 Encrypt(KspHandle provider, KspHandle key, const u8* input, u32 inputLength, const void* padding, u8* output,
            u32 outputLength, u32* result, u32 flags) {
  return Guard([&] {
    return W().Encrypt(provider, key, input, inputLength, padding, output, outputLength, result, flags);
  });
}
u32 Decrypt(KspHandle provider, KspHandle key, const u8* input, u32 inputLength, const void* padding, u8* output,
            u32 outputLength, u32* result, u32 flags) {
  return Guard([&] {
    return W().Decrypt(provider, key, input, inputLength, padding, output, outputLength, result, flags);
  });
}
u32 IsAlgSupported(KspHandle provider, const char16_t* algId, u32 flags) {
  return Guard([&] { return W().IsAlgSupported(provider, algId, flags); });
}
u32 EnumAlgorithms(KspHandle provider, u32 operations, u32* count, KspAlgorithmName** list, u32 flags) {
  return Guard([&] { return W().EnumAlgorithms(provider, operations, count, list, flags); });
}
u32 EnumKeys(KspHandle provider, const char16_t* scope, KspKeyName** keyName, void** state, u32 flags) {
  return Guard([&] { return W().EnumKeys(provider, scope, keyName, state, flags); });
}
u32 ImportKey(KspHandle provider, KspHandle importKey, const char16_t* blobType, const KspBufferDesc* parameters,
              KspHandle* key, const u8* data, u32 dataLength, u32 flags) {
  return Guard(
      [&] { return W().ImportKey(provider, importKey, blobType, parameters, key, data, dataLength, flags); });
}
u32 ExportKey(KspHandle provider, KspHandle key, KspHandle exportKey, const char16_t* blobType,
              const KspBufferDesc* parameters, u8* output, u32 outputLength, u32* result, u32 flags) {
  return Guard([&] {
    return W().ExportKey(provider, key, exportKey, blobType, parameters, output, outputLength, result, flags);
  });
}
u32 SignHash(KspHandle provider, KspHandle key, const void* padding, const u8* hash, u32 hashLength, u8* signature,
             u32 signatureLength, u32* result, u32 flags) {
  return Guard([&] {
    return W().SignHash(provider, key, padding, hash, hashLength, signature, signatureLength, result, flags);
  });
}
u32 VerifySignature(KspHandle provider, KspHandle key, const void* padding, const u8* hash, u32 hashLength,
                    const u8* signature, u32 signatureLength, u32 flags) {
  return Guard([&] {
    return W().VerifySignature(provider, key, padding, hash, hashLength, signature, signatureLength, flags);
  });
}
u32 PromptUser(KspHandle provider, KspHandle key, const char16_t* operation, u32 flags) {
  return Guard([&] { return W().PromptUser(provider, key, operation, flags); });
}
u32 NotifyChangeKey(KspHandle provider, KspHandle* event, u32 flags) {
  return Guard([&] { return W().NotifyChangeKey(provider, event, flags); });
}
u32 SecretAgreement(KspHandle provider, KspHandle privateKey, KspHandle publicKey, KspHandle* secret, u32 flags) {
  return Guard([&] { return W().SecretAgreement(provider, privateKey, publicKey, secret, flags); });
}
u32 DeriveKey(KspHandle provider, KspHandle secret, const char16_t* kdf, const KspBufferDesc* parameters, u8* output,
              u32 outputLength, u32* result, u32 flags) {
  return Guard(
      [&] { return W().DeriveKey(provider, secret, kdf, parameters, output, outputLength, result, flags); });
}
u32 FreeSecret(KspHandle provider, KspHandle secret) {
  return Guard([&] { return W().FreeSecret(provider, secret); });
}

const KspFunctionTable kExported = {
    kKspInterfaceVersion, OpenProvider,   OpenKey,       CreatePersistedKey, GetProviderProperty,
    GetKeyProperty,       SetProviderProperty, SetKeyProperty, FinalizeKey, DeleteKey,
    FreeProvider,         FreeKey,        FreeBuffer,    Encrypt,            Decrypt,
    IsAlgSupported,       EnumAlgorithms, EnumKeys,      ImportKey,          ExportKey,
    SignHash,             VerifySignature, PromptUser,   NotifyChangeKey,    SecretAgreement,
    DeriveKey,            FreeSecret,
};

}  // namespace

// The provider name and the flags are not looked at; nothing loads here.
VEMOX_EXPORT u32 GetKeyStorageInterface(const char16_t*, const KspFunctionTable** table, u32) {
  if (!table) return 0x80090027;  // NTE_INVALID_PARAMETER
  *table = &kExported;
  return 0;
}
