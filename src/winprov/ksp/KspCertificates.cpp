#include "winprov/ksp/KspCertificates.h"

#include "tokens/CertList.h"
#include "tokens/TokenList.h"
#include "winprov/ksp/KspSettings.h"

CertListEntry* KspTokenCertificates(const KspSettings& settings, u32 slotId) {
  (void)settings;
  TokenListRefresh(0);
  return CertListReverse(TokenListGetCertificates(slotId));
}

void* KspCertificateStoreForSlot(const KspSettings& settings, bool endEntity, u32 slotId) {
  (void)settings;
  (void)endEntity;
  (void)slotId;
  return nullptr;
}

CertListEntry* KspResolveContainer(const char* containerName) {
  (void)containerName;
  return nullptr;
}

void KspBuildWrapRecord(const char* providerName, const char* keyName, u32 keySpec, u32 slotId, const u8* der,
                        u32 length) {
  (void)providerName;
  (void)keyName;
  (void)keySpec;
  (void)slotId;
  (void)der;
  (void)length;
}
