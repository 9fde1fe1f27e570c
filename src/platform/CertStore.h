// Stand-in for the crypt32 certificate-store, message and data-protection
// functions that the crypt32 loader binds, with the Windows records, flags
// and codes.
//
// System stores: "MY", "Root", "CA", "TrustedPeople" and "AddressBook" of
// the current user (per-user state root) and of the machine (machine state
// root), and of another user as "<SID>\<name>" of the users' location (the
// SID "S-1-22-1-<uid>" or the facade's "S-1-5-21-0-0-0-<uid>"; that user's
// state root, reached only by the user itself and by the system account,
// whose writes there become the user's files), each a folder
// "certstores/<name>/" holding one DER file per certificate, named by the certificate's SHA-1 hash in hex
// ("<hash>.der"), and its properties beside it ("<hash>.prop": one "<id>=<hex>" line per property). Files are
// replaced atomically; the machine stores are written by whoever may write the machine root (root). A memory
// store keeps its certificates in the process.
//
// Done here: open (system, memory) and close; add encoded certificates and
// contexts (these with their properties, in one write) with the dispositions
// new, use-existing, replace-existing (also inheriting properties) and
// always; enumerate; find by any, SHA-1 or MD5 hash,
// encoded subject or issuer name, subject or issuer text (a case-blind
// substring of the name's values), an existing certificate, a property;
// delete; create, duplicate and free contexts; blob properties (the key
// provider record of property 2 in its self-relative form), the computed
// hash properties 3, 4 and 107, enhanced key usage; the certificate
// signature check (RSA PKCS#1 v1.5 with SHA-1/256/384/512); the check of
// PKCS#7 signed messages, enveloping or detached (RSA signers named by
// issuer and serial number, with or without signed attributes; the signer
// certificate from the caller's callback or the message); data protection
// through platform/DataProtection.h (without optional entropy).
// Messages written with provider keys: CryptSignMessage signs through the
// CryptoAPI provider that the signer's key provider data names (RSA or EC,
// SHA-1/256/384/512, the caller's signed attributes with the content type
// and digest); CryptEncryptMessage writes enveloped data for RSA recipients
// (AES-128/192/256, 3DES or RC2 in CBC mode, key transport by issuer and
// serial number); CryptDecryptMessage finds the recipient in the given
// stores and unwraps the content key in its provider (a SIMPLEBLOB imported
// with the exchange key), which then deciphers the content.
// Not done (ERROR_CALL_NOT_IMPLEMENTED, 120): keys of key storage providers
// in the message functions, key agreement recipients, CryptQueryObject and
// CryptMsgGetParam; store providers other than memory and system;
// protection with optional entropy or a prompt. CryptMsgClose of a null
// handle succeeds.
#pragma once

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

constexpr u32 kWinX509AsnEncoding = 0x1;
constexpr u32 kWinPkcs7AsnEncoding = 0x10000;

// Store providers (passed as small integers in place of a name).
constexpr uintptr_t kWinCertStoreProvMemory = 2;
constexpr uintptr_t kWinCertStoreProvSystemA = 9;
constexpr uintptr_t kWinCertStoreProvSystemW = 10;
// Store flags.
constexpr u32 kWinCertSystemStoreCurrentUser = 0x10000;
constexpr u32 kWinCertSystemStoreLocalMachine = 0x20000;
// The stores of any user: the name is "<SID>\<store>".
constexpr u32 kWinCertSystemStoreUsers = 0x60000;
constexpr u32 kWinCertSystemStoreLocationMask = 0xFF0000;
constexpr u32 kWinCertStoreReadOnly = 0x8000;
constexpr u32 kWinCertStoreOpenExisting = 0x4000;
constexpr u32 kWinCertStoreCreateNew = 0x2000;
constexpr u32 kWinCertStoreDelete = 0x10;
constexpr u32 kWinCertCloseStoreForce = 0x1;
constexpr u32 kWinCertCloseStoreCheck = 0x2;
// Dispositions.
constexpr u32 kWinCertStoreAddNew = 1;
constexpr u32 kWinCertStoreAddUseExisting = 2;
constexpr u32 kWinCertStoreAddReplaceExisting = 3;
constexpr u32 kWinCertStoreAddAlways = 4;
constexpr u32 kWinCertStoreAddReplaceExistingInheritProperties = 5;
// Find types.
constexpr u32 kWinCertFindAny = 0;
constexpr u32 kWinCertFindSha1Hash = 0x10000;
constexpr u32 kWinCertFindMd5Hash = 0x40000;
constexpr u32 kWinCertFindIssuerName = 0x20004;
constexpr u32 kWinCertFindSubjectName = 0x20007;
constexpr u32 kWinCertFindProperty = 0x50000;
constexpr u32 kWinCertFindIssuerStrW = 0x80004;
constexpr u32 kWinCertFindSubjectStrW = 0x80007;
constexpr u32 kWinCertFindExisting = 0xD0000;
// Properties.
constexpr u32 kWinCertKeyProvInfoPropId = 2;
constexpr u32 kWinCertSha1HashPropId = 3;
constexpr u32 kWinCertMd5HashPropId = 4;
constexpr u32 kWinCertEnhKeyUsagePropId = 9;
constexpr u32 kWinCertFriendlyNamePropId = 11;
constexpr u32 kWinCertSha256HashPropId = 107;
// Signature check: subject and issuer kinds.
constexpr u32 kWinCryptVerifyCertSignSubjectBlob = 1;
constexpr u32 kWinCryptVerifyCertSignSubjectCert = 2;
constexpr u32 kWinCryptVerifyCertSignIssuerPubkey = 1;
constexpr u32 kWinCryptVerifyCertSignIssuerCert = 2;
// Codes.
constexpr u32 kWinCryptENotFound = 0x80092004;
constexpr u32 kWinCryptEExists = 0x80092005;
constexpr u32 kWinCryptEAsn1Error = 0x80093100;
constexpr u32 kWinNteBadSignature = 0x80090006;
constexpr u32 kWinEInvalidArg = 0x80070057;
constexpr u32 kWinErrorCallNotImplemented = 120;

// CRYPT_DATA_BLOB and its kin (x64 layout).
struct WinCryptBlob {
  u32 cbData;
  u8* pbData;
};

struct WinCryptBitBlob {
  u32 cbData;
  u8* pbData;
  u32 cUnusedBits;
};

struct WinCryptAlgorithmIdentifier {
  char* pszObjId;
  WinCryptBlob Parameters;
};

struct WinCertPublicKeyInfo {
  WinCryptAlgorithmIdentifier Algorithm;
  WinCryptBitBlob PublicKey;
};

struct WinFileTimeRecord {
  u32 dwLowDateTime;
  u32 dwHighDateTime;
};

struct WinCertExtension;

// CERT_INFO: the views point into the context's own copy of the encoding;
// the extensions are not decoded (count 0).
struct WinCertInfo {
  u32 dwVersion;
  WinCryptBlob SerialNumber;  // little-endian, as the system gives it
  WinCryptAlgorithmIdentifier SignatureAlgorithm;
  WinCryptBlob Issuer;
  WinFileTimeRecord NotBefore;
  WinFileTimeRecord NotAfter;
  WinCryptBlob Subject;
  WinCertPublicKeyInfo SubjectPublicKeyInfo;
  WinCryptBitBlob IssuerUniqueId;
  WinCryptBitBlob SubjectUniqueId;
  u32 cExtension;
  WinCertExtension* rgExtension;
};

// CERT_CONTEXT.
struct WinCertContext {
  u32 dwCertEncodingType;
  u8* pbCertEncoded;
  u32 cbCertEncoded;
  WinCertInfo* pCertInfo;
  void* hCertStore;
};

// CRYPT_KEY_PROV_INFO (without provider parameters here).
struct WinCryptKeyProvInfo {
  char16_t* pwszContainerName;
  char16_t* pwszProvName;
  u32 dwProvType;
  u32 dwFlags;
  u32 cProvParam;
  void* rgProvParam;
  u32 dwKeySpec;
};

// CERT_ENHKEY_USAGE.
struct WinCertEnhKeyUsage {
  u32 cUsageIdentifier;
  char** rgpszUsageIdentifier;
};

// CRYPT_ATTRIBUTE.
struct WinCryptAttribute {
  char* pszObjId;
  u32 cValue;
  WinCryptBlob* rgValue;
};

// CRYPT_SIGN_MESSAGE_PARA.
struct WinCryptSignMessagePara {
  u32 cbSize;
  u32 dwMsgEncodingType;
  const WinCertContext* pSigningCert;
  WinCryptAlgorithmIdentifier HashAlgorithm;
  void* pvHashAuxInfo;
  u32 cMsgCert;
  const WinCertContext** rgpMsgCert;
  u32 cMsgCrl;
  const void** rgpMsgCrl;
  u32 cAuthAttr;
  WinCryptAttribute* rgAuthAttr;
  u32 cUnauthAttr;
  WinCryptAttribute* rgUnauthAttr;
  u32 dwFlags;
  u32 dwInnerContentType;
};

// CRYPT_VERIFY_MESSAGE_PARA.
struct WinCryptVerifyMessagePara {
  u32 cbSize;
  u32 dwMsgAndCertEncodingType;
  uintptr_t hCryptProv;
  const WinCertContext* (*pfnGetSignerCertificate)(void*, u32, WinCertInfo*, void*);
  void* pvGetArg;
};

// CRYPT_ENCRYPT_MESSAGE_PARA.
struct WinCryptEncryptMessagePara {
  u32 cbSize;
  u32 dwMsgEncodingType;
  uintptr_t hCryptProv;
  WinCryptAlgorithmIdentifier ContentEncryptionAlgorithm;
  void* pvEncryptionAuxInfo;
  u32 dwFlags;
  u32 dwInnerContentType;
};

// CMSG_RC2_AUX_INFO.
struct WinCmsgRc2AuxInfo {
  u32 cbSize;
  u32 dwBitLen;
};

// CRYPT_DECRYPT_MESSAGE_PARA.
struct WinCryptDecryptMessagePara {
  u32 cbSize;
  u32 dwMsgAndCertEncodingType;
  u32 cCertStore;
  void** rghCertStore;
  u32 dwFlags;
};

constexpr u32 kCryptMessageSilentKeysetFlag = 0x40;
constexpr u32 kCryptENoKeyProperty = 0x8009200B;
constexpr u32 kWinNteBadData = 0x80090005;
constexpr u32 kWinNteBadProvType = 0x80090014;

// The folder of a system store; false for an unknown name.
bool PlatformCertStorePath(const char* name, bool machine, char* buffer, u32 size);
// The same for the store of the user with that user id.
bool PlatformCertStorePathOfUser(const char* name, u32 uid, char* buffer, u32 size);

// The functions offered under the name "crypt32".
const PlatformFunction* PlatformCrypt32Functions(u32* count);
