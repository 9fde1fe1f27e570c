// CMS messages made and opened with keys that live on tokens: enveloping for
// recipient certificates (RSA key transport, or ephemeral-static EC key
// agreement with a key wrap), decryption with a recipient's token key,
// signing into a SignedData, verification, and the certificates a message
// names. Structure work goes through CDerPkcs7, cryptography through the
// process's PKCS#11 layer; private keys never leave their tokens.
//
// Log tag "PKCS7". Results are CK_RV values: 0, 2 memory, 6 failure, 0x40 a
// message that does not decode (decryption), 0xC0 a signature that does not
// verify. Output blocks are std::malloc'ed and the caller's.
#pragma once

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

struct CertificateRecord;
struct CertListEntry;

// contentOid: the content cipher; keyOid: a key-transport or key-agreement
// OID, or null/empty for the defaults; recipients: a list whose entries hold
// the certificates. Every recipient must be added, else the call fails.
CK_RV Pkcs7Encrypt(const char* contentOid, const char* keyOid, bool appendCertificates,
                   const CertListEntry* recipients, const u8* data, u32 length, u8** message,
                   u32* messageLength);

// With a record the recipient entry of that certificate is used, else the
// first recipient with a certificate on a token (a logged-in one first).
CK_RV Pkcs7Decrypt(void* parent, CertificateRecord* record, const char* pin, const u8* message, u32 length,
                   u8** data, u32* dataLength);

// algorithm: a signature OID text (RSASSA-PSS may carry ",hash OID"); a
// text without digest takes the data as a computed hash. Certificates:
// signer first. signingTime: seconds since 1970 UTC.
CK_RV Pkcs7Sign(void* parent, const char* hostInfo, const char* algorithm, const char* pin,
                CertificateRecord** certificates, u32 count, bool authentication, bool detached,
                i64 signingTime, bool shortTime, const u8* data, u32 length, u8** message,
                u32* messageLength);

// The raw signature of the data with the token key of the certificate.
CK_RV Pkcs7SignWithToken(void* parent, const char* pin, bool authentication, CertificateRecord* signer,
                         CK_MECHANISM* mechanism, const u8* data, u32 length, u8* signature,
                         u32* signatureLength);

// Verifies the first signer of a SignedData with the certificate its signer
// identifier names. A detached signature needs its content; an attached one
// takes none. On success the content and a record of the signer go to the
// caller (each optional) and *verified is set.
CK_RV Pkcs7Verify(bool unsupported, const u8* message, u32 length, u8** content, u32* contentLength,
                  CertificateRecord** signer, bool* verified, const u8* detachedContent = nullptr,
                  u32 detachedLength = 0);

// The combined signature mechanism of the first signer, 0 when unknown; the
// raw one goes to *raw.
CK_MECHANISM_TYPE Pkcs7GetSignatureMechanism(const u8* message, u32 length, CK_MECHANISM_TYPE* raw);

// The certificates of a message, or those its recipients name (from the
// tokens, the "MY" store, or certificates appended after the message).
// New records; 0 when at least one was found, else 6.
CK_RV Pkcs7ListCertificates(const u8* message, u32 length, CertificateRecord** records, u32 capacity,
                            u32* count);
// The same as Base64 (or URL-encoded) DER, each followed by ";".
char* Pkcs7GetCertificateText(const u8* message, u32 length, bool base64);
