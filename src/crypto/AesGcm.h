// AES in Galois/Counter Mode (NIST SP 800-38D): authenticated encryption
// with additional data, on top of the AES block function.
#pragma once

#include "core/Types.h"

constexpr u32 kAesGcmTagLength = 16;
constexpr u32 kAesGcmNonceLength = 12;  // the IV length without GHASH of the IV

// Enciphers length bytes of input into output (which may be the input) and
// writes a tag of tagLength bytes. Keys of 16, 24 or 32 bytes; an IV of at
// least one byte; tags of 4, 8 or 12 to 16 bytes. False, with nothing
// written, for any other parameter.
bool AesGcmEncrypt(const u8* key, u32 keyLength, const u8* iv, u32 ivLength, const u8* aad, u32 aadLength,
                   const u8* input, u32 length, u8* output, u8* tag, u32 tagLength);
// Checks the tag (in constant time) before anything is deciphered: false,
// with output untouched, for a wrong tag, key, IV, additional data or
// ciphertext, or a bad parameter.
bool AesGcmDecrypt(const u8* key, u32 keyLength, const u8* iv, u32 ivLength, const u8* aad, u32 aadLength,
                   const u8* input, u32 length, u8* output, const u8* tag, u32 tagLength);
