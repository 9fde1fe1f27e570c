#include "winprov/ksp/KspFunctionTable.h"

#include "rpc/KspMemory.h"
#include "winprov/ksp/KspCrypto.h"
#include "winprov/ksp/KspProperties.h"
#include "winprov/ksp/KspProviderOps.h"

namespace {

constexpr KspFunctionTable kTable = {
    kKspInterfaceVersion,
    kspop::OpenProvider,
    kspop::OpenKey,
    nullptr,  // CreatePersistedKey
    kspop::GetProviderProperty,
    kspop::GetKeyProperty,
    kspop::SetProviderProperty,
    kspop::SetKeyProperty,
    nullptr,  // FinalizeKey
    nullptr,  // DeleteKey
    kspop::FreeProvider,
    kspop::FreeKey,
    kspop::FreeBuffer,
    kspop::Encrypt,
    kspop::Decrypt,
    nullptr,  // IsAlgSupported
    nullptr,  // EnumAlgorithms
    kspop::EnumKeys,
    nullptr,  // ImportKey
    nullptr,  // ExportKey
    kspop::SignHash,
    kspop::VerifySignature,
    nullptr,  // PromptUser
    nullptr,  // NotifyChangeKey
    nullptr,  // SecretAgreement
    nullptr,  // DeriveKey
    nullptr,  // FreeSecret
};

}  // namespace

const KspFunctionTable* KspLocalFunctionTable() { return &kTable; }

bool KspFillFunctionTable(KspFunctionTable* table) {
  if (!table) return false;
  *table = kTable;
  return true;
}

namespace kspop {

u32 FreeBuffer(void* buffer) {
  KspFree(buffer);
  return 0;
}

}  // namespace kspop
