// What the key storage provider takes from the certificate side: the token
// certificates its key list is built from, the certificate stores it hands
// out, the CryptoAPI container a legacy name resolves to, and the
// credential-wrap record of each key.
#pragma once

#include "core/Types.h"

struct CertListEntry;
struct KspSettings;

// The certificates of the present tokens for the slot (0: all), filtered
// and ordered by the settings' "AllowToken", "AllowCertificate" and
// "SortCertificate"; the caller frees the list.
CertListEntry* KspTokenCertificates(const KspSettings& settings, u32 slotId);
// A new memory store of the slot's end-entity (or CA) certificates; the
// caller owns it. Null when none can be made.
void* KspCertificateStoreForSlot(const KspSettings& settings, bool endEntity, u32 slotId);
// The certificate entry of a CryptoAPI container name (not created), the
// name without a reader prefix and as the caller gave it; the caller frees
// it. Null when the name resolves to none.
CertListEntry* KspResolveContainer(const char* containerName, const char* argument);
// Stores the key's credential-wrap record when wrapping is configured.
void KspBuildWrapRecord(const char* providerName, const char* keyName, u32 keySpec, u32 slotId, const u8* der,
                        u32 length);
