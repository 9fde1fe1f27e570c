// The decoders of PKCS#12 files (RFC 7292) in password-integrity mode: the
// PFX and its safes and bags into fixed tables (Pkcs12Import.h decrypts and
// hands them out).
//
// Every view points into the caller's copy of the PFX, which decoding (the
// joining of constructed OCTET STRINGs) and import (decryption) rewrite; the
// caller keeps that copy alive and unchanged while it uses the result, and
// imports a copy at most once. Nothing is allocated but the scratch of the
// key derivation and the private copy of Pkcs12IsPfx.
//
// The decoders return the codes of Der.h (0, -1, -3, -4, -5).
#pragma once

#include "core/Types.h"
#include "pki/Der.h"

constexpr u32 kPkcs12MaxSafes = 64;
constexpr u32 kPkcs12MaxBags = 64;

// Safe kinds, by content type.
constexpr u32 kPkcs12SafeOther = 0;
constexpr u32 kPkcs12SafeData = 1;       // 1.2.840.113549.1.7.1
constexpr u32 kPkcs12SafeEncrypted = 2;  // 1.2.840.113549.1.7.6

// Bag kinds, by bag id (1.2.840.113549.1.12.10.1.n).
constexpr u32 kPkcs12BagOther = 0;
constexpr u32 kPkcs12BagKey = 1;
constexpr u32 kPkcs12BagShroudedKey = 2;
constexpr u32 kPkcs12BagCertificate = 3;
constexpr u32 kPkcs12BagCrl = 4;
constexpr u32 kPkcs12BagSecret = 5;
constexpr u32 kPkcs12BagSafeContents = 6;

constexpr const char* kPkcs12OidX509Certificate = "1.2.840.113549.1.9.22.1";

// The pkcs-12PbeIds (1.2.840.113549.1.12.1.1 to .6) and their ciphers;
// AES comes only with PBES2.
enum class Pkcs12Cipher { Rc4, Des3, Rc2, Aes };
struct Pkcs12PbeCipher {
  const char* oid;
  Pkcs12Cipher cipher;
  u32 keyLength;
  u32 ivLength;  // 0 for RC4
};
// The entry of the OID, or null.
const Pkcs12PbeCipher* Pkcs12FindPbeCipher(const char* oid);

// PBES2 (RFC 8018) with PBKDF2, the scheme today's writers use for bags.
constexpr const char* kPkcs12OidPbes2 = "1.2.840.113549.1.5.13";
struct Pkcs12Pbes2 {
  u32 digest;  // the HMAC of the derivation: CKM_SHA_1 ... CKM_SHA512
  DerValue salt;
  DerUInt32 iterations;
  Pkcs12Cipher cipher;  // Aes or Des3, in CBC mode
  u32 keyLength;
  DerValue iv;  // one block
};

// A password-based algorithm (or, for the MAC, the DigestInfo's algorithm
// and digest).
struct Pkcs12PbeAlgorithm {
  DerOid algorithm;
  DerValue parameters;  // the whole parameter SEQUENCE
  DerValue salt;
  DerUInt32 iterations;  // 1 when absent
  DerValue data;         // the encrypted octets, or the MAC digest
};

// One ContentInfo of the authenticated safe (or the authSafe itself).
struct Pkcs12Safe {
  DerOid contentType;
  u32 kind;
  // data: the octets of the OCTET STRING; encryptedData: the EncryptedData
  // element; after decryption the plain SafeContents, and kind data.
  DerValue content;
};

struct Pkcs12Bag {
  DerOid bagId;
  u32 kind;
  DerValue value;                  // the content of the bag's [0]
  DerValue key;                    // keyBag, secretBag: the PrivateKeyInfo
  Pkcs12PbeAlgorithm shroudedKey;  // pkcs8ShroudedKeyBag
  DerOid certId;                   // certBag
  DerValue certValue;              // the certValue [0] content
  DerValue certificate;            // the DER inside the x509Certificate OCTET STRING
};

struct Pkcs12Data {
  DerUInt32 version;
  Pkcs12Safe authSafe;
  Pkcs12PbeAlgorithm mac;  // salt and iterations are those of the MacData
  Pkcs12Safe safes[kPkcs12MaxSafes];
  u32 safeCount;
  Pkcs12Bag bags[kPkcs12MaxBags];  // shared by all safes
  u32 bagCount;
};

// Zero-fills the record and decodes the PFX.
int Pkcs12Decode(u8* data, u32 length, Pkcs12Data* out);
// False for 4 bytes or fewer or a first byte other than 30; otherwise
// whether a private copy decodes.
bool Pkcs12IsPfx(const u8* data, u32 length);

// ---- Structure decoders ----------------------------------------------------
// Each takes one whole element (tag and length included) unless it says
// otherwise; bytes after the last expected field are ignored.

int Pkcs12DecodeContentInfo(const u8* element, u32 length, Pkcs12Safe* safe);
// The content of the [0] of a data ContentInfo: one OCTET STRING, whose
// parts are joined in place when it is constructed.
int Pkcs12DecodeDataContent(const u8* element, u32 length, DerValue* octets);
// The authSafe's octets: SEQUENCE OF ContentInfo into the safe table.
int Pkcs12DecodeAuthenticatedSafe(const u8* data, u32 length, Pkcs12Data* out);
int Pkcs12DecodeMacData(const u8* element, u32 length, Pkcs12PbeAlgorithm* mac);
int Pkcs12DecodeDigestInfo(const u8* element, u32 length, Pkcs12PbeAlgorithm* mac);
// For PBES2 the salt and count are those of its derivation.
int Pkcs12DecodePbeAlgorithm(const u8* element, u32 length, Pkcs12PbeAlgorithm* algorithm);
// PBES2-params; kDerUnsupported for a derivation, HMAC or cipher other than
// those above, or a key length other than the cipher's.
int Pkcs12DecodePbes2Params(const u8* element, u32 length, Pkcs12Pbes2* out);
// pkcs-12PbeParams: salt and iterations.
int Pkcs12DecodePbeParams(const u8* element, u32 length, Pkcs12PbeAlgorithm* algorithm);
int Pkcs12DecodeEncryptedData(const u8* element, u32 length, Pkcs12PbeAlgorithm* algorithm);
int Pkcs12DecodeEncryptedContentInfo(const u8* element, u32 length, Pkcs12PbeAlgorithm* algorithm);
// SEQUENCE OF SafeBag into the free bag entries; the count of bags decoded
// goes to decoded.
int Pkcs12DecodeSafeContents(const u8* data, u32 length, Pkcs12Data* out, u32* decoded);
int Pkcs12DecodeSafeBag(const u8* element, u32 length, Pkcs12Bag* bag);
// The content of a pkcs8ShroudedKeyBag's [0]: EncryptedPrivateKeyInfo.
int Pkcs12DecodeShroudedKeyBag(const u8* element, u32 length, Pkcs12PbeAlgorithm* key);
// The content of a certBag's [0]: CertBag.
int Pkcs12DecodeCertBag(const u8* element, u32 length, Pkcs12Bag* bag);
// -5 when the capacity is below length. Data that starts with tag 04: the
// contents of the consecutive OCTET STRINGs copied one after another to out
// (out may be data) and their joined length returned in outLength; data of
// another tag is copied as it stands.
int Pkcs12JoinOctetStrings(const u8* data, u32 length, u8* out, u32* outLength);
