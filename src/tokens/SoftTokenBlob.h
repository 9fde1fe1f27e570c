// The software-token blob: every object of a soft token, the PIN salt and the
// PIN verifier in one byte string (big-endian numbers):
//   0 major 1, 1 minor 4, 2..9 salt (all zero: no PIN), 10..17 verifier,
//   18..19 iterations, 20 reserved, 21 record count, 22.. object records.
// Object record: attribute count, private flag, then [type][flags][len][value]
// attribute records; flag bit 0 marks a value enciphered in private records.
#pragma once

#include "core/Buffer.h"
#include "core/Types.h"

constexpr u8 kSoftBlobMajorVersion = 1;
constexpr u8 kSoftBlobMinorVersion = 4;
constexpr u32 kSoftBlobHeaderSize = 22;
constexpr u32 kSoftBlobSaltSize = 8;
constexpr u32 kSoftBlobVerifierSize = 8;
constexpr u32 kSoftBlobSaltOffset = 2;
constexpr u32 kSoftBlobVerifierOffset = 10;
constexpr u32 kSoftBlobIterationsOffset = 18;
constexpr u32 kSoftBlobCountOffset = 21;
constexpr u32 kSoftBlobMaxRecords = 255;
constexpr u32 kSoftPinKeySize = 128;
constexpr u32 kSoftTokenInfoSize = 43;  // or 39 without the policy word
constexpr u32 kSoftUpdateCountSize = 12;

// The 22-byte empty blob.
void SoftBlobCreateEmpty(CBuffer& blob);
// The number of object records (byte 21); 0 for a blob shorter than a header.
u32 SoftBlobRecordCount(const CBuffer& blob);
// A PIN has been set: the salt is not all zero.
bool SoftBlobHasPin(const CBuffer& blob);
// The iteration count the PIN derivation uses: the stored one, at least 2000.
u32 SoftBlobIterations(const CBuffer& blob);
// Size of the object record at the offset; 0 when it runs past the end.
u32 SoftBlobRecordSize(const u8* blob, u32 length, u32 offset);
// Offset of record index (0-based); 0 when it does not exist or is broken.
u32 SoftBlobRecordOffset(const u8* blob, u32 length, u32 index);
// Enciphers or deciphers (the same walk) the flagged values of the private
// records with one RC4 keystream under the key; 0x30 when a record runs past
// the end (the blob is then restored) or the blob is shorter than a header;
// logs "TokenVSC - Token object invalid" then. 2 when memory runs out, 7
// without a key.
CK_RV SoftBlobCryptPrivateValues(CBuffer& blob, const u8* key, u32 keyLength);
// The PIN key of identifier 1 (encryption) or 3 (MAC): PKCS#12 derivation with
// SHA-1 over the PIN as big-endian UTF-16 (at most 32 characters, terminated
// when shorter), the blob's salt and max(iterations, 2000). 128 bytes are
// the key sizes in use; any output length is derived. 7 for a blob shorter
// than a header or a PIN holding a zero byte, 2 when memory runs out.
CK_RV SoftBlobDerivePinKey(const CBuffer& blob, u8 id, const u8* pin, u32 pinLength, u8* out, u32 outLength);
// The MAC key (id 3) and the cipher key (id 1) of a login at once.
CK_RV SoftBlobDerivePinKeys(const CBuffer& blob, const u8* pin, u32 pinLength, u8* macKey, u8* cipherKey,
                            u32 outLength);
// The first 8 bytes of HMAC-SHA-1(macKey, salt).
void SoftBlobVerifier(const u8* macKey, u32 macKeyLength, const u8* salt, u8 out[8]);
// The verifier of the blob's salt under the MAC key equals bytes 10..17.
bool SoftBlobCheckVerifier(const CBuffer& blob, const u8* macKey, u32 macKeyLength);
