// The algorithm queries of the key storage provider (which algorithms its
// keys serve, by operation class) and the table entries it does not serve:
// keys are neither created, finalised nor deleted here, and the provider
// neither prompts nor notifies through the table.
#pragma once

#include "rpc/SerializeKSP.h"

// Operation classes of CNG's algorithm lists.
constexpr u32 kKspCipherOperation = 0x1;
constexpr u32 kKspHashOperation = 0x2;
constexpr u32 kKspAsymmetricOperation = 0x4;
constexpr u32 kKspSecretAgreementOperation = 0x8;
constexpr u32 kKspSignatureOperation = 0x10;

namespace kspop {

// 0 for every name EnumAlgorithms lists, else NTE_NOT_SUPPORTED.
u32 IsAlgSupported(KspHandle provider, const char16_t* algId, u32 flags);
// One block (FreeBuffer) of the records and their names, in table order;
// operations 0 lists all.
u32 EnumAlgorithms(KspHandle provider, u32 operations, u32* count, KspAlgorithmName** list, u32 flags);

u32 CreatePersistedKey(KspHandle provider, KspHandle* key, const char16_t* algId, const char16_t* name,
                       u32 legacySpec, u32 flags);
u32 FinalizeKey(KspHandle provider, KspHandle key, u32 flags);
u32 DeleteKey(KspHandle provider, KspHandle key, u32 flags);
u32 PromptUser(KspHandle provider, KspHandle key, const char16_t* operation, u32 flags);
u32 NotifyChangeKey(KspHandle provider, KspHandle* event, u32 flags);

}  // namespace kspop
