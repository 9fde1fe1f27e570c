// The names of the key-pair generators outside the library, and the name of
// the generator that key-pair generation would try first.
#pragma once

#include <cstdint>

#include "pkcs11/Pkcs11Definitions.h"

// Room for a generator's name with its terminator.
constexpr u32 kGeneratorNameSize = 64;

// mechanism 0 for RSA, CKM_EC_KEY_PAIR_GEN (0x1040) for EC. True when a name
// was found; the name is cut to fit size bytes with its terminator.
bool KeyGenBackendName(CK_MECHANISM_TYPE mechanism, char* name, u32 size);

// True when the host program registered a usable generator for the
// mechanism (none, or one whose name is 64 characters or longer, is not);
// its name, possibly empty, is copied into the buffer.
bool KeyGenExternalName(CK_MECHANISM_TYPE mechanism, char* name, u32 size);
// The first CNG provider of the algorithm (u"RSA", u"ECDSA_P256"), with
// " FIPS" behind it in FIPS mode; false (and an empty name) when unknown.
bool KeyGenCngName(const char16_t* algorithm, char* name, u32 size);
// The name of an open CryptoAPI provider, a blank and its version as major
// "." minor; false when the provider does not tell.
bool KeyGenCryptoApiProviderName(uintptr_t provider, char* name, u32 size);
// The same for the default RSA provider, opened on the process's own key
// container, which is made for the question and deleted again.
bool KeyGenCryptoApiName(char* name, u32 size);

// The process's own CryptoAPI key container in the default RSA provider:
// an old one is deleted and a new one made. False when that fails.
bool KeyGenOpenCryptoApiContainer(uintptr_t* provider);
// Releases the provider and deletes the container.
void KeyGenCloseCryptoApiContainer(uintptr_t provider);
