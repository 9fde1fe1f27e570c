// The token objects behind a CryptoAPI key spec: the public key
// (cached per kind of key spec with its session and certificate, checked
// on each use) and the private key with the same CKA_ID (checked afresh
// each time: the handle found last is taken only when it still is a
// private key of that identifier).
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
// A session key's session that no cache holds any more is closed once no
// other key of the context lives in it.
void CspLetGoKeySession(CspContext* context, u32 session);

// The public (private false) or private key of the key spec and
// the session it was found in; true when found.
bool CspFindKey(CspContext* context, u32 keySpec, bool isPrivate, u32* session, u32* object);
// The private key of the cached public key, which the caller has just
// found (so it is not checked again); without a cached public key as
// CspFindKey finds it.
bool CspFindPrivateKey(CspContext* context, u32 keySpec, u32* session, u32* object);
// The key type (CKA_KEY_TYPE) and signature size of the key spec's public
// key, read once while the key stays cached.
bool CspPublicKeyShape(CspContext* context, u32 keySpec, u32 session, u32 key, u32* type, u32* size);
// The DER of the key spec's certificate (the context's entry, the cached
// certificate object, else the one of the cached key's CKA_ID, then
// cached); false when there is none.
bool CspKeyCertificate(CspContext* context, u32 keySpec, CBuffer* der);
