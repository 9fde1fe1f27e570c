// Operating-system facade: the signer of a library file, byte blocks, texts
// protected for the user or the machine, and the running Windows version
// and edition (read from the platform profile).
//
// Signatures: a library file F is signed by the detached file F + ".sig"
// beside it, in DER:
//   LibrarySignature ::= SEQUENCE {
//     version      INTEGER (1),
//     certificate  Certificate,         -- the signer's X.509 certificate
//     algorithm    INTEGER,             -- 1 RSA PKCS#1 v1.5 with SHA-256,
//                                       -- 2 ECDSA with SHA-256
//     signature    OCTET STRING }       -- over the SHA-256 of F's bytes;
//                                       -- RSA: the PKCS#1 block, ECDSA: r || s
// The key that verifies is the certificate's subject public key; a
// signature counts as valid when it verifies under that key. Whether the
// signer is trusted is the loaders' decision (their signer allow-list).
// Names and identity are in system/OsIdentity.h.
#pragma once

#include "core/Types.h"
#include "system/OsIdentity.h"

// The suffix of the detached signature file.
constexpr const char* kOsSignatureSuffix = ".sig";
constexpr u32 kOsSignatureRsaSha256 = 1;
constexpr u32 kOsSignatureEcdsaSha256 = 2;

// Trust results as WinVerifyTrust gives them.
constexpr u32 kTrustNoSignature = 0x800B0100;         // TRUST_E_NOSIGNATURE
constexpr u32 kTrustBadDigest = 0x80096010;           // TRUST_E_BAD_DIGEST
constexpr u32 kTrustSubjectFormUnknown = 0x800B0003;  // TRUST_E_SUBJECT_FORM_UNKNOWN

// {data, 32-bit length}; the data is a heap block of length + 1 bytes whose
// last byte is 0.
struct OsByteBlock {
  u8* data;
  u32 length;
};

// Fills an empty block with a new copy of the bytes; false when memory runs
// out (the block stays empty).
bool OsByteBlockAssign(OsByteBlock* block, const void* data, u32 length);
// Frees the data; pointer and length become 0.
void OsByteBlockFree(OsByteBlock* block);

// True when the file's signature is valid; with a block, the signer's
// certificate (DER) goes into it (empty when it cannot be read). Logs the
// outcome.
bool OsGetFileSigner(const char* path, OsByteBlock* signer);

// Protects (or restores) a short text in place for the current user; an
// empty text stays empty (true).
bool OsProtectUserData(bool protect, char* text, u32 size);
// The same protection for the current user of bytes rather than a text:
// the blob (new, std::free) that the protected form of a text carries
// Base64-encoded behind its mark, without the text's round trip through
// UTF-16 and Base64. Restoring gives the bytes with a zero byte behind them.
bool OsProtectUserBytes(bool protect, const u8* data, u32 length, u8** out, u32* outLength);
// The protected form (Base64) of a text for this machine, or the text of a
// protected form: a new text (std::free), null on failure. A registered
// host protector does the work when there is one.
char* OsProtectComputerData(bool protect, const char* text);

// ---- Windows version ----

// The running version (major << 16 | minor) of the first row of the
// edition's table that fits; 0 when none fits. The client flag tells the
// edition; for 10.0 and later a wanted release text comes back as a new
// copy (std::free), else null.
u32 OsGetWindowsVersion(bool* client, char** release);
bool OsIsWindowsVersionAtLeast(u32 major, u32 minor);
// True for a client (workstation) edition, and when no row fits.
bool OsIsClientEdition();
// The value of a version text; comparison 2 for a trailing '+', 1 for '-',
// else 0.
u32 OsParseVersion(const char* text, u32* comparison);
// The running Windows matches the version text ('+' at least, '-' at most,
// else equal; a major above 16 is a release name compared with the release).
bool OsCheckWindowsVersion(const char* text);
// The product name of the first fitting row, for 10.0 and later with
// " - " and the release text when all fits 63 characters; a process-wide
// buffer, empty while no row has fitted.
const char* OsGetProductName();
// OsGetProductName, or "Unknown".
const char* OsGetPlatformNameText();
// The platform name (or "Unknown") and the hardware address; logs
// "Platform - %s (%s)" when the name is not empty.
bool OsGetPlatformName(char* name, u32 nameSize, char* address, u32 addressSize);
