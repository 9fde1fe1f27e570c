// The PKCS#12 password-based key derivation (RFC 7292 appendix B, SHA-1) and
// the HMAC-SHA-1 that PKCS#12 files and the soft token's PIN checks use.
#pragma once

#include "core/Types.h"

constexpr u32 kPkcs12HmacLength = 20;
// Identifier bytes of the derivation: key material, IV, MAC key.
constexpr u8 kPkcs12IdKey = 1;
constexpr u8 kPkcs12IdIv = 2;
constexpr u8 kPkcs12IdMac = 3;
// The password enters as at most this many UTF-16 characters.
constexpr u32 kPkcs12MaxPasswordChars = 32;

// Derives length bytes into out from the UTF-8 password (null or empty: no
// password bytes at all), the id byte, the salt (may be empty) and the
// iteration count (0 and 1 both mean one hash). 0, or -1 when memory runs out
// or the arguments cannot be used (null out with a length).
int Pkcs12DeriveKey(const char* password, u8 id, const u8* salt, u32 saltLength, u32 iterations, u8* out,
                    u32 length);
// Two derivations of the same password, salt and iteration count with their
// own id bytes at once, in about the time of one (a soft token's login needs
// its PIN's MAC key and cipher key). Same results and codes.
int Pkcs12DeriveKeyTwo(const char* password, u8 firstId, u8 secondId, const u8* salt, u32 saltLength,
                       u32 iterations, u8* first, u8* second, u32 length);
// The whole password as PKCS#12 files take it: big-endian UTF-16 with its
// terminator (null or empty: nothing). Returns the byte count, written when
// it fits the capacity, or -1 when the text does not convert.
int Pkcs12PasswordToBytes(const char* password, u8* out, u32 capacity);
// The derivation over password bytes given as they stand, with the hash of
// a digest mechanism (CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384,
// CKM_SHA512); -1 for another mechanism or when memory runs out.
int Pkcs12DeriveKeyFromBytes(u32 hashMechanism, const u8* password, u32 passwordLength, u8 id, const u8* salt,
                             u32 saltLength, u32 iterations, u8* out, u32 length);
// HMAC-SHA-1 of the data under the key; 20 bytes.
void Pkcs12Hmac(const u8* data, u32 length, const u8* key, u32 keyLength, u8 out[kPkcs12HmacLength]);
// Fills n bytes with copies of the m-byte source, the last copy cut; zeros
// when the source is empty.
void Pkcs12Repeat(u8* out, u32 n, const u8* source, u32 m);
