// The process-wide key storage wrapper: every entry of the exported key
// storage table hands its call to one CWrapperKSP, which runs it on the
// provider's local operation table or sends it to the serving process
// (send mode, section "Service KSP"). A server load serves the local table
// to other processes.
//
// The local operations take global lock 4 themselves, always after the
// call lock taken here. A status other than 0 is also the thread's last
// error; a wrapper that cannot load answers NTE_FAIL and leaves the last
// error alone.
//
// Log tag "WrapperKSP".
#pragma once

#include <atomic>

#include "core/Types.h"
#include "faces/ProviderWrapper.h"
#include "rpc/SerializeKSP.h"

class CConfig;

class CWrapperKSP : public CProviderWrapper<CSerializeKSP, KspFunctionTable> {
 public:
  CWrapperKSP();
  ~CWrapperKSP() override;
  CWrapperKSP(const CWrapperKSP&) = delete;
  CWrapperKSP& operator=(const CWrapperKSP&) = delete;

  bool EnsureInitialized(bool server) override { return LoadWithSharedConfig(server); }
  void Unload() override;
  void IdleCheck() override;

  u32 GetOpenProviders() const { return openProviders_.load(); }

  u32 OpenProvider(KspHandle* provider, const char16_t* name, u32 flags) override;
  u32 OpenKey(KspHandle provider, KspHandle* key, const char16_t* name, u32 legacySpec, u32 flags) override;
  u32 CreatePersistedKey(KspHandle provider, KspHandle* key, const char16_t* algId, const char16_t* name,
                         u32 legacySpec, u32 flags) override;
  u32 GetProviderProperty(KspHandle provider, const char16_t* property, u8* output, u32 outputLength, u32* result,
                          u32 flags) override;
  u32 GetKeyProperty(KspHandle provider, KspHandle key, const char16_t* property, u8* output, u32 outputLength,
                     u32* result, u32 flags) override;
  u32 SetProviderProperty(KspHandle provider, const char16_t* property, const u8* input, u32 inputLength,
                          u32 flags) override;
  u32 SetKeyProperty(KspHandle provider, KspHandle key, const char16_t* property, const u8* input, u32 inputLength,
                     u32 flags) override;
  u32 FinalizeKey(KspHandle provider, KspHandle key, u32 flags) override;
  u32 DeleteKey(KspHandle provider, KspHandle key, u32 flags) override;
  u32 FreeProvider(KspHandle provider) override;
  u32 FreeKey(KspHandle provider, KspHandle key) override;
  u32 FreeBuffer(void* buffer) override;
  u32 Encrypt(KspHandle provider, KspHandle key, const u8* input, u32 inputLength, const void* padding, u8* output,
              u32 outputLength, u32* result, u32 flags) override;
  u32 Decrypt(KspHandle provider, KspHandle key, const u8* input, u32 inputLength, const void* padding, u8* output,
              u32 outputLength, u32* result, u32 flags) override;
  u32 IsAlgSupported(KspHandle provider, const char16_t* algId, u32 flags) override;
  u32 EnumAlgorithms(KspHandle provider, u32 operations, u32* count, KspAlgorithmName** list, u32 flags) override;
  u32 EnumKeys(KspHandle provider, const char16_t* scope, KspKeyName** keyName, void** state, u32 flags) override;
  u32 ImportKey(KspHandle provider, KspHandle importKey, const char16_t* blobType, const KspBufferDesc* parameters,
                KspHandle* key, const u8* data, u32 dataLength, u32 flags) override;
  u32 ExportKey(KspHandle provider, KspHandle key, KspHandle exportKey, const char16_t* blobType,
                const KspBufferDesc* parameters, u8* output, u32 outputLength, u32* result, u32 flags) override;
  u32 SignHash(KspHandle provider, KspHandle key, const void* padding, const u8* hash, u32 hashLength,
               u8* signature, u32 signatureLength, u32* result, u32 flags) override;
  u32 VerifySignature(KspHandle provider, KspHandle key, const void* padding, const u8* hash, u32 hashLength,
                      const u8* signature, u32 signatureLength, u32 flags) override;
  u32 PromptUser(KspHandle provider, KspHandle key, const char16_t* operation, u32 flags) override;
  u32 NotifyChangeKey(KspHandle provider, KspHandle* event, u32 flags) override;
  u32 SecretAgreement(KspHandle provider, KspHandle privateKey, KspHandle publicKey, KspHandle* secret,
                      u32 flags) override;
  u32 DeriveKey(KspHandle provider, KspHandle secret, const char16_t* kdf, const KspBufferDesc* parameters,
                u8* output, u32 outputLength, u32* result, u32 flags) override;
  u32 FreeSecret(KspHandle provider, KspHandle secret) override;

 private:
  bool ProviderEnabled() override;
  bool FillTable(KspFunctionTable* table) override;
  template <typename Local, typename Remote>
  u32 Run(Local local, Remote remote);

  std::atomic<u32> openProviders_{0};
};

// The process-wide object.
CWrapperKSP& WrapperKspGet();
