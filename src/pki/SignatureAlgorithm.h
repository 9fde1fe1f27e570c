// Links the PKCS#11 mechanism numbers of signatures and digests with the
// algorithm OIDs of X.509, PKCS#10, CMS and PKCS#1, in both directions, and
// splits a combined signature mechanism into its digest and its raw
// signature mechanism.
//
// OID texts of RSASSA-PSS may carry the hash OID after a comma, e.g.
// "1.2.840.113549.1.1.10,2.16.840.1.101.3.4.2.1" for PSS with SHA-256. A bare
// RSASSA-PSS identifier means the SHA-1 defaults of RFC 4055.
#pragma once

#include "core/Types.h"
#include "pki/Der.h"

// The OID text of a mechanism (a static text), null for an unknown one.
const char* CertificateMechanismToOid(u32 mechanism);

// The mechanism of an OID text (the text before a comma decides; a PSS hash
// after it selects the combined PSS mechanism); 0 for an unknown text.
u32 CertificateOidToMechanism(const char* oidText);

// Splits the mechanism of an OID text into the digest applied first (0 for
// none) and the raw signature mechanism; combined receives the mechanism the
// text stands for. False for a text that names no signature. Any out pointer
// may be null.
bool CertificateSplitMechanism(const char* oidText, u32* digest, u32* raw, u32* combined);

// The combined signature mechanism of a key type (CKK_RSA or CKK_EC) and a
// digest mechanism (0xFFFFFFFF for none); 0 when there is none.
u32 CertificateSignatureMechanism(u32 keyType, u32 digest);

// CKK_EC (3) when the OID text names an ECDSA signature or EC key, else
// CKK_RSA (0).
u32 CertificateAlgorithmKeyType(const char* oidText);

// The digest, raw and combined mechanisms of a decoded AlgorithmIdentifier;
// for RSASSA-PSS the parameters decide the hash. Returns the OID text of the
// combined mechanism (static), null when the algorithm or its parameters are
// not supported. Any out pointer may be null.
const char* DerAlgorithmToMechanism(const DerAlgorithm& algorithm, u32* digest, u32* raw, u32* combined);
