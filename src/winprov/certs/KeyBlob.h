// CryptoAPI key blobs (PUBLICKEYBLOB, PRIVATEKEYBLOB and the CNG elliptic-
// curve blobs) over the PKCS#11 keys of a token: export of a key object as
// a blob, import of a blob as key objects, and key-pair generation for a
// key spec. All numbers of a blob are little-endian, the token's
// values big-endian. An EC point on the token is an OCTET STRING of X and Y
// (a point that still carries the 04 format byte is read without it).
//
// Failures set the thread's last error to an NTE_ code and return false.
// Log tag "Helper".
#pragma once

#include <vector>

#include "core/Types.h"

constexpr u8 kBlobTypeSimple = 1;
constexpr u8 kBlobTypePublic = 6;
constexpr u8 kBlobTypePrivate = 7;
constexpr u8 kBlobVersion = 2;
constexpr u32 kBlobHeaderLength = 8;
constexpr u32 kBlobMaxRsaBits = 16384;

constexpr u32 kNteBadLen = 0x80090004;
constexpr u32 kNteBadVer = 0x80090007;
constexpr u32 kNteBadKeyState = 0x8009000B;
constexpr u32 kNteNoKey = 0x8009000D;
constexpr u32 kNteTokenKeysetStorageFull = 0x80090023;

// A blob read into the token's form: big-endian values without a blob
// header, the EC point already wrapped as the token keeps it.
struct KeyBlobKey {
  u32 keySpec = 0;   // 1 or 2 (RSA), 3..8 (EC)
  bool rsa = false;  // else EC
  std::vector<u8> exponent, modulus, prime1, prime2, exponent1, exponent2, coefficient, privateExponent;
  std::vector<u8> curve;  // DER of the curve OID
  std::vector<u8> point;  // OCTET STRING of X and Y
  std::vector<u8> value;  // the EC private value
};

// The readers of outside blobs (no token involved). A private blob may
// start with its PRIVATEKEYBLOB header; a public one must.
bool KeyBlobParsePrivate(u32 keySpec, const u8* blob, u32 length, KeyBlobKey* key);
bool KeyBlobParsePublic(const u8* blob, u32 length, KeyBlobKey* key);

// X and Y of a CKA_EC_POINT value: the content of its OCTET STRING (a
// bare value as it is), without a 04 format byte in front of them.
bool KeyBlobPointXY(const u8* value, u32 length, std::vector<u8>* xy);

// With blob null only *size is set; a smaller *size gives
// NTE_BUFFER_TOO_SMALL with the size needed.
bool KeyBlobExportPrivate(u32 session, u32 key, u32 keySpec, u8* blob, u32* size);
bool KeyBlobExportPublic(u32 session, u32 key, u32 keySpec, bool withHeader, u8* blob, u32* size);
// keyId null: the SHA-1 of the modulus (RSA) or wrapped point (EC). The
// handle is that of the public key created or found with the key id, else
// that of the private key.
bool KeyBlobImportPrivate(u32 keySpec, u32 session, bool token, bool extractable, bool createPublicToo,
                          const u8* keyId, u32 keyIdLength, const u8* blob, u32 blobLength, u32* handle);
// A session object; *keySpec is the blob's key spec.
bool KeyBlobImportPublic(u32 session, bool retry, const u8* blob, u32 blobLength, u32* handle, u32* keySpec);
// The pair gets the key id (null: the first 8 bytes of the SHA-1 of the
// modulus or point); the public key value (modulus or point) is copied to
// publicValue when given (*publicValueLength in: capacity, out: length).
bool KeyPairGenerate(u32 keySpec, u32 bits, u32 session, bool token, bool extractable, const u8* keyId,
                     u32 keyIdLength, u8* publicValue, u32* publicValueLength, u32* publicKey, u32* privateKey);
