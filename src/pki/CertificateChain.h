// The second half of the certificate module: issuer chains from the embedded
// data store, the tokens and the system stores; certificate signature checks
// and chain verification up to a trust anchor; the status word and expiry
// warning of token certificates; and the dispatch of message encryption,
// decryption, signing and verification to the system's own CMS code or the
// CryptoAPI.
//
// A chain is an array of record pointers: entry 0 is the caller's
// certificate, the issuers that follow are new records the caller frees.
// Trust anchors are the certificates of the "Root" stores and those of the
// data store; a self-signed certificate is no anchor by itself.
//
// Log tag "Certificate". Codes are PKCS#11 values (0, 2, 6, 0xC0, the
// tokens' codes) or -1 where told.
#pragma once

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

class CConfig;
struct CertificateRecord;
struct CertListEntry;

constexpr u32 kCertificateChainCapacity = 128;

// *count: the array's capacity in, the chain's length out. True when entry
// 0 is set.
bool CertificateBuildChain(CertificateRecord** chain, u32* count, u32 flags);
// The certificate and its issuers as Base64 DER joined by ";"; std::free.
char* CertificateChainToBase64(CertificateRecord* record, u32 flags);
// The record's signature checked with the issuer's key (without an issuer a
// root CA is its own); false whenever it cannot be checked.
bool CertificateVerifySignature(CertificateRecord* record, CertificateRecord* issuer);
// 0, 2 (memory) or 6; the issuer goes to the caller when asked (not for a
// root verified against itself).
u32 CertificateVerifyWithIssuer(CertificateRecord* record, CertificateRecord** issuer);
// With the whole-chain flag every issuer up to a trust anchor is verified and
// must be a CA within its validity.
u32 CertificateVerifyChain(CertificateRecord* record, bool wholeChain);
// "expired", "future", "valid", "revoked" or null.
const char* CertificateGetStatusText(CertificateRecord* record);
bool CertificateCheckExpireWarning(CConfig* config, CertificateRecord* record, u32* remaining);

bool CertificateUseInternalEncrypt(const CertListEntry* recipients);
bool CertificateUseInternalVerify(const u8* message, u32 length);

CK_RV CertificateEncryptMessage(const char* contentOid, const char* keyOid, bool appendCertificates,
                                const CertListEntry* recipients, const u8* data, u32 length, u8** message,
                                u32* messageLength);
CK_RV CertificateDecryptMessage(void* parent, CertificateRecord* record, const char* pin, bool allowFallback,
                                bool internalOff, const u8* message, u32 length, u8** data, u32* dataLength);
// format 0 raw, 1 and 2 PKCS#7; with includeChain the signer's chain goes
// into the message.
CK_RV CertificateSignData(CK_SESSION_HANDLE session, const char* hostValue, const char* algorithm,
                          CertificateRecord* record, bool expectNonRepudiation, const char* pin, u32 format,
                          bool includeChain, u32 chainFlags, bool detached, const u8* data, u32 length,
                          u8** out, u32* outLength);
// 0, 0xC0 or 6; the signer must be the expected one when given.
CK_RV CertificateVerifyMessage(u32 flags, CertificateRecord* expected, const u8* message, u32* length,
                               u8** content, u32* contentLength, CertificateRecord** signer, bool* internal);
bool CertificateVerifyMessageContent(const u8* message, u32 length, const u8* content, u32 contentLength,
                                     const u8* certificate, u32 certificateLength);
