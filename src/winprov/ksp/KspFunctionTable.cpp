#include "winprov/ksp/KspFunctionTable.h"

#include "rpc/KspMemory.h"
#include "winprov/ksp/KspAlgorithms.h"
#include "winprov/ksp/KspCrypto.h"
#include "winprov/ksp/KspKeyTransfer.h"
#include "winprov/ksp/KspProperties.h"
#include "winprov/ksp/KspProviderOps.h"
#include "winprov/ksp/KspSecret.h"

namespace {

constexpr KspFunctionTable kTable = {
    kKspInterfaceVersion,
    kspop::OpenProvider,
    kspop::OpenKey,
    kspop::CreatePersistedKey,
    kspop::GetProviderProperty,
    kspop::GetKeyProperty,
    kspop::SetProviderProperty,
    kspop::SetKeyProperty,
    kspop::FinalizeKey,
    kspop::DeleteKey,
    kspop::FreeProvider,
    kspop::FreeKey,
    kspop::FreeBuffer,
    kspop::Encrypt,
    kspop::Decrypt,
    kspop::IsAlgSupported,
    kspop::EnumAlgorithms,
    kspop::EnumKeys,
    kspop::ImportKey,
    kspop::ExportKey,
    kspop::SignHash,
    kspop::VerifySignature,
    kspop::PromptUser,
    kspop::NotifyChangeKey,
    kspop::SecretAgreement,
    kspop::DeriveKey,
    kspop::FreeSecret,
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
