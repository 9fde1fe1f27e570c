// Provider helpers that the engines use: the engine mode and the key-pair
// generators a host program registers.
#pragma once

#include "pkcs11/Cryptoki.h"

// A host program's key-pair generator. RSA: parameter = modulus bits (4 bytes,
// little-endian) followed by the public exponent; output = the two primes,
// one per half. EC: parameter = the curve name; output = the private value.
// 0 on success.
using ExternalGenerator = CK_RV (*)(CK_MECHANISM_TYPE mechanism, const u8* parameter, u32 parameterLength,
                                    const u8* seed, u32 seedLength, u8* output, u32* outputLength);

// "EngineMode" of section "PKCS11", read once per process; 0xFFFFFFFF when
// absent or 0.
u32 HelperPkcs11GetEngineMode();
// Registers a generator at the head of the list (a later one for the same
// mechanism is found first). Nothing before the process context exists; 2
// when out of memory.
CK_RV HelperPkcs11AddExternalGenerator(CK_MECHANISM_TYPE mechanism, const char* name, ExternalGenerator function);
// The newest generator registered for the mechanism, its name copied into the
// buffer; null when none.
ExternalGenerator HelperPkcs11FindExternalGenerator(CK_MECHANISM_TYPE mechanism, char* name, u32 size);
// Drops every registration and the remembered engine mode.
void HelperPkcs11ReleaseProcessState();
