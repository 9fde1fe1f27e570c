// Random bytes from the system's other generators (CryptoAPI, OpenSSL) and
// the seeding of our own generator with the caller's bytes.
#pragma once

#include "core/Buffer.h"
#include "core/Types.h"

// True when a CryptoAPI verification context delivered length random bytes.
bool RandomFromCryptoApi(void* buffer, u32 length);
// True when OpenSSL is usable and its RAND_bytes answered positively.
bool RandomFromOpenSsl(void* buffer, u32 length);
// Stirs the bytes into the process's generator. 0, or CKR_ARGUMENTS_BAD for
// a null pointer with a length (nothing is stirred).
CK_RV RandomSeedBytes(const void* bytes, u32 length);
// RandomSeedBytes over the buffer's content.
CK_RV RandomSeedBuffer(const CBuffer& buffer);
