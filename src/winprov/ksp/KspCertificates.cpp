#include "winprov/ksp/KspCertificates.h"

#include "logon/CredentialWrapList.h"
#include "pki/CertListFilters.h"
#include "pki/CertStores.h"
#include "winprov/csp/CspContainers.h"
#include "winprov/ksp/KspSettings.h"

CertListEntry* KspTokenCertificates(const KspSettings& settings, u32 slotId) {
  return TokenCertificatesForSlot(slotId, settings.allowToken, settings.allowCertificate.c_str(),
                                  settings.sortCertificate);
}

void* KspCertificateStoreForSlot(const KspSettings& settings, bool endEntity, u32 slotId) {
  return CertMemoryStoreForSlot(endEntity, slotId, settings.allowToken, settings.allowCertificate.c_str(),
                                settings.sortCertificate, settings.allowEmptyMemoryStore,
                                settings.friendlyName.c_str());
}

CertListEntry* KspResolveContainer(const char* containerName, const char* argument) {
  CspResolution resolution;
  CspResolveContainer(containerName, argument, false, &resolution);
  return resolution.TakeCertificate();
}

void KspBuildWrapRecord(const char* providerName, const char* keyName, u32 keySpec, u32 slotId, const u8* der,
                        u32 length) {
  BuildWrapRecordForSlot(providerName, keyName, keySpec, slotId, 0, der, length);
}
