// The certificate lists of the TLS engine: copies of certificates with the
// token slot, PIN and access text behind their keys, a chain built from a
// pool, and the certificates of a token.
#pragma once

#include "core/Types.h"
#include "rpc/TlsContext.h"

// Appends a copy; the new head (the given one unless it was null), null
// when memory runs out (the list is left as it was).
TlsCertificate* TlsCertificateAdd(TlsCertificate* list, u32 slot, const char* pin, const char* access,
                                  const u8* der, u32 length);
TlsCertificate* TlsCertificateCopy(TlsCertificate* list, const TlsCertificate* node);
// Appends from the pool the issuer of start (null: the list's first), then
// that issuer's issuer, and so on, ending after a self-issued one or when
// the pool has none.
TlsCertificate* TlsCertificateAddIssuers(TlsCertificate* list, const TlsCertificate* start,
                                         const TlsCertificate* pool);
void TlsCertificateFree(TlsCertificate* list);
// The token's certificate objects (with the access text as attribute
// 0xFFFF000A when given); the nodes carry the slot, no PIN, no access text.
TlsCertificate* TlsCertificateLoad(CSerializePKCS11* wrapper, u32 slot, const char* access);

// The server chain of a client: each certificate issued by the next (its
// signature checked), the last one an anchor or issued by one, all within
// their validity, and the first naming the host (a DNS name of its
// alternative names, else its common name; "*." matches one label).
bool TlsCertificateCheckChain(const TlsCertificate* chain, const TlsCertificate* anchors, const char* hostName);
