// The token objects behind a CryptoAPI key spec: the public key
// (cached per kind of key spec with its session and certificate)
// and the private key with the same CKA_ID (looked up afresh each time).
// A context that names a key finds it by its identifier; one that names a
// certificate takes that certificate when its key usage suits the key
// spec; the default container chooses among the token's
// certificates by key usage, [CSP] "DefaultCertificate" and the remembered
// "DefaultSignature"/"DefaultKeyExchange" thumbprint.
//
// Key specs 2 to 5 are signature keys (non-repudiation
// certificates), all others exchange keys, unless [CSP] "AcceptBothKeySet"
// lets any certificate serve either.
//
// Log tag "CSP".
#pragma once

#include "core/Buffer.h"
#include "core/Types.h"

struct CspContext;
struct CspKeyCache;

// The cache of the key spec's kind.
CspKeyCache& CspCacheOf(CspContext* context, u32 keySpec);
// Forgets the cached objects of the key spec's kind, closing its
// session when neither the context nor the other cache uses it.
void CspClearCache(CspContext* context, u32 keySpec);

// The public (private false) or private key of the key spec and
// the session it was found in; true when found.
bool CspFindKey(CspContext* context, u32 keySpec, bool isPrivate, u32* session, u32* object);
// The DER of the key spec's certificate (the context's entry, or
// the cached certificate object); false when there is none.
bool CspKeyCertificate(CspContext* context, u32 keySpec, CBuffer* der);
