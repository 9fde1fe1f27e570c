// The independent side of the CryptoAPI self-tests: software key pairs in
// the CNG blob formats, and the CNG verification and key agreement the
// families compare the provider with. No CNG library exists here, so the
// work is done by OpenSSL's libcrypto, loaded at run time (system/
// LoadOpenSSL) and apart from our own cryptography; the blob formats stay
// those of CNG, so that the families read as on Windows.
#pragma once

#include <vector>

#include "core/Types.h"

using TestBytes = std::vector<u8>;

// The CNG algorithm of a key ("RSA", "ECDSA_P256" ... "ECDH_P521") or hash
// ("SHA1" ... "SHA512"); null for another algorithm or size.
const char* TestCngAlgorithmName(u32 algorithm, u32 bits);
// The blob's algorithm and type by its magic ("RSA" "RSAPUBLICBLOB",
// "ECDSA_P256" "ECCPUBLICBLOB" ...); false for a blob of 4 bytes or less
// or an unknown magic.
bool TestCngBlobNames(const u8* blob, u32 length, const char** algorithm, const char** blobType);

// A new key pair of the algorithm and size: the CNG private blob (RSA full
// private or ECC private) or, with convert, the CryptoAPI PRIVATEKEYBLOB
// made of it; and, when publicBlob is given, the CNG public blob.
bool TestCspMakeKeyBlob(u32 algorithm, u32 bits, bool convert, TestBytes* privateBlob, TestBytes* publicBlob);

// The signature over the data's hash checks with the CNG public blob (RSA:
// PKCS#1 v1.5, the signature little-endian as CryptoAPI gives it; EC: r and
// s big-endian). An ECDH public blob is taken as the ECDSA one.
bool TestCngVerify(const u8* publicBlob, u32 publicLength, u32 hash, const u8* data, u32 dataLength,
                   const u8* signature, u32 signatureLength);

// ECDH of the CNG private blob with the CNG public blob, then the "HASH" KDF:
// the hash of the shared X coordinate (big-endian) followed by append.
bool TestCngDerive(const TestBytes& privateBlob, const TestBytes& publicBlob, u32 hash, const u8* append,
                   u32 appendLength, TestBytes* derived);
