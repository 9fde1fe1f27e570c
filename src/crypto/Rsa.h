// The raw RSA operations on blocks of modulus size, key-pair generation, the
// completion of a private key from its primes, the pairwise key test, and the
// key record that carries the components. Padding belongs to the engines.
#pragma once

#include "core/Types.h"

// Positions of the components in an RSA key record.
enum RsaComponent : u32 {
  kRsaModulus = 0,
  kRsaPublicExponent,
  kRsaPrivateExponent,
  kRsaPrime1,
  kRsaPrime2,
  kRsaExponent1,
  kRsaExponent2,
  kRsaCoefficient,
  kRsaComponentCount
};

// The PKCS#11 attribute types of the components, in component order.
constexpr u32 kRsaAttributeTypes[kRsaComponentCount] = {0x120, 0x122, 0x123, 0x124,
                                                        0x125, 0x126, 0x127, 0x128};

// Largest modulus the big integers hold.
constexpr u32 kRsaMaxModulusBits = 4096;

// One RSA key. The component strings (big-endian, unsigned) and the generator
// name are heap blocks owned by the record; absent components are null with
// length 0.
struct RsaKey {
  u32 types[kRsaComponentCount];
  u32 isPrivate;    // 1 when the private components are meant to be present
  u32 modulusBits;  // modulus length in bytes times 8
  u8* values[kRsaComponentCount];
  u32 lengths[kRsaComponentCount];
  char* generatorName;
};

// Writes the types and clears everything else.
void RsaKeyInit(RsaKey* key);
// Wipes and frees the components and frees the generator name; the record is
// left as RsaKeyInit leaves it.
void RsaKeyFree(RsaKey* key);
// Wipes and frees the components only.
void RsaKeyFreeComponents(RsaKey* key);

// Completes a private key from e, p and q. The primes keep their own lengths
// (they need not be equal); the modulus takes at least modulusBits / 8
// bytes, rounded up, and never fewer than it needs. 0, or
// CKR_ATTRIBUTE_VALUE_INVALID for values the key cannot be built from
// (a zero or missing prime, e not invertible, a modulus beyond 4096 bits).
CK_RV RsaKeyFromPrimes(u32 modulusBits, u32 eLength, const u8* e, const u8* p, u32 pLength, const u8* q,
                       u32 qLength, RsaKey* key);

// Generates a key pair of modulusBits bits with the public exponent e (at
// most 8 bytes, odd, above 1). 0, CKR_DEVICE_ERROR when no prime was found,
// CKR_ATTRIBUTE_VALUE_INVALID for a size or exponent it cannot make.
CK_RV RsaGenerateKey(u32 modulusBits, const u8* e, u32 eLength, RsaKey* key);

// The private operation in place on a block of length bytes (the engines pass
// blocks of modulus length); the result is written back as length bytes.
CK_RV RsaPrivate(const RsaKey* key, u8* block, u32 length);
// The public operation in place; length must equal the modulus length.
CK_RV RsaPublic(const RsaKey* key, u8* block, u32 length);

// A public key of the modulus and exponent (big-endian, leading zeros
// dropped) into a record that RsaKeyInit left empty; false for an empty,
// oversized or over-long value (an exponent beyond 8 bytes) or when memory
// runs out.
bool RsaKeySetPublic(RsaKey* key, const u8* modulus, u32 modulusLength, const u8* exponent, u32 exponentLength);
// EMSA-PKCS1-v1_5: true when the public step of the signature, which has
// the modulus's length, gives 00 01 FF..FF 00 followed by the payload (a
// DigestInfo, or a bare value), with at least 8 bytes of FF.
bool RsaVerifyPkcs1(const RsaKey* key, const u8* payload, u32 payloadLength, const u8* signature, u32 length);

// Pairwise test: 0 when a random block survives the private and then the
// public operation unchanged, else CKR_FUNCTION_FAILED.
CK_RV RsaKeyTest(const RsaKey* key);
