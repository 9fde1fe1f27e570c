// Names and numbers of the Windows provider side: the key specs (1 and 2
// the RSA exchange and signature keys, 3..5 ECDSA and 6..8 ECDH on P-256,
// P-384 and P-521), CryptoAPI algorithm identifiers and their names in
// trace lines, key specs derived from algorithms, key types and
// certificates, the curves of the key specs, the CryptoAPI providers
// registered under HKLM, and a certificate's friendly name as the
// CryptoAPI provider shows it.
#pragma once

#include "core/Types.h"

struct CertificateRecord;

constexpr u32 kCapiKeySpecNone = 0;
constexpr u32 kCapiAtKeyExchange = 1;
constexpr u32 kCapiAtSignature = 2;
constexpr u32 kCapiAtEcdsaP256 = 3;
constexpr u32 kCapiAtEcdsaP384 = 4;
constexpr u32 kCapiAtEcdsaP521 = 5;
constexpr u32 kCapiAtEcdheP256 = 6;
constexpr u32 kCapiAtEcdheP384 = 7;
constexpr u32 kCapiAtEcdheP521 = 8;

constexpr u32 kCalgEcdsa = 0x2203;
constexpr u32 kCalgRsaSign = 0x2400;
constexpr u32 kCalgDes = 0x6601;
constexpr u32 kCalgRc2 = 0x6602;
constexpr u32 kCalg3Des = 0x6603;
constexpr u32 kCalgAes128 = 0x660E;
constexpr u32 kCalgAes192 = 0x660F;
constexpr u32 kCalgAes256 = 0x6610;
constexpr u32 kCalgRc4 = 0x6801;
constexpr u32 kCalgMd5 = 0x8003;
constexpr u32 kCalgSha1 = 0x8004;
constexpr u32 kCalgSsl3ShaMd5 = 0x8008;
constexpr u32 kCalgSha256 = 0x800C;
constexpr u32 kCalgSha384 = 0x800D;
constexpr u32 kCalgSha512 = 0x800E;
constexpr u32 kCalgRsaKeyx = 0xA400;
constexpr u32 kCalgEcdh = 0xAA05;

// The key-spec name for 0..8, the algorithm's name, or "0x" and the four
// upper-case hexadecimal digits of the low 16 bits (a text of the calling
// thread, valid until its next call).
const char* CapiAlgName(u32 value);
// CapiAlgName without its "CALG_" or "AT_" prefix.
const char* CapiAlgShortName(u32 value);
// A leading "CALG_" and then "AT_" are skipped (case-sensitive); the rest
// is compared ignoring case. 0 for an unknown name.
u32 CapiAlgFromName(const char* text);

// CALG_RSA_KEYX 1, CALG_RSA_SIGN 2, CALG_ECDSA 3..5 and CALG_ECDH 6..8 by
// 256/384/521 bits; otherwise 0.
u32 CapiKeySpecFromAlg(u32 algId, u32 bits);
// Key type 0 (RSA): 2 for signature, else 1; key type 3 (EC): 3..5 for
// signature, else 6..8, by bits; otherwise 0.
u32 KeySpecFromKeyType(bool isSignature, u32 keyType, u32 bits);
// RSA: 2 with non-repudiation (0x40) in the key usage byte, else 1; EC:
// 6..8 with key agreement (0x08), else 3..5; otherwise 0.
u32 CapiKeySpecFromKeyType(u32 keyType, u8 keyUsageByte, u32 bits);
// 0 for a CA certificate or one without a key usage extension; otherwise
// CapiKeySpecFromKeyType of its key.
u32 CapiKeySpecForCertificate(CertificateRecord* record);
// Key specs 2 to 5.
bool CapiIsSignatureKeySpec(u32 keySpec);

// The DER of the key spec's curve OID; false for a key spec without one or
// a buffer too small (*length in: capacity, out: length).
bool CurveOidForKeySpec(u32 keySpec, u8* der, u32* length);
// 256, 384, 521 or 0.
u32 CurveBitsForKeySpec(u32 keySpec);

// The REG_DWORD "Type" of the provider's key under HKLM
// "SOFTWARE\Microsoft\Cryptography\Defaults\Provider\"; 0 when missing.
u32 CapiProviderTypeFromRegistry(const char* providerName);
// The key has a non-empty "Image Path" (below 260 characters) that holds no
// "\" or names an existing file; the type is its "Type" (0 when missing).
bool CapiProviderRegistered(const char* providerName, u32* providerType);
bool CapiGetProviderType(const char* providerName, u32* providerType);

// The friendly name from [CSP] "FriendlyName" (else [PKCS11] "FriendlyName",
// else "{subject:2.5.4.3} ({issuer:2.5.4.3})"); false for an empty one.
bool CspCertificateFriendlyName(CertificateRecord* record, char* text, u32 length);
bool CspGetCertificateFriendlyName(const u8* der, u32 length, char* text, u32 textLength);
