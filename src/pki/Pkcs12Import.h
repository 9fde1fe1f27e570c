// The import of a decoded PKCS#12 file: the MAC checked with the whole
// password and the DigestInfo's hash, encrypted safes and shrouded keys
// decrypted in place, and the key and certificate bags handed out one by
// one. Decryption rewrites the caller's copy: import a copy at most once.
//
// Pkcs12Import returns 0, -1 (bad MAC, a safe or key that does not decrypt,
// an unsupported algorithm) or -2 (content that does not decode).
#pragma once

#include "core/Types.h"
#include "pki/Pkcs12Decode.h"

// Iteration counts above this are refused rather than run for minutes.
constexpr u32 kPkcs12MaxIterations = 10000000;

// Checks the MAC with the whole password, decodes the safes and decrypts
// encrypted safes and shrouded keys in place.
int Pkcs12Import(const char* password, Pkcs12Data* data);
// Decrypts data in place under the whole password; the length becomes that
// of the plain text. 0 or -1.
int Pkcs12DecryptData(const char* password, const Pkcs12PbeAlgorithm& algorithm, u8* data, u32* length);
// The next key bag (its PrivateKeyInfo) or X.509 certificate bag (its
// certificate) from index on; index moves past it. 0, or -1 at the end.
int Pkcs12NextBag(const Pkcs12Data& data, u32* kind, const u8** bag, u32* length, u32* index);
// The certificate whose public key is that of the PKCS#8 key; the result
// is a view into its bag.
bool Pkcs12FindCertificateForKey(const Pkcs12Data& data, const u8* key, u32 length, const u8** certificate,
                                 u32* certificateLength);
