// The RSA key record in and out of PKCS#11 attribute sets, for the engines
// and the object layer.
#pragma once

#include "crypto/Rsa.h"

class CAttributes;

// Loads the components of a private key from an attribute set into the
// record. With `required` set the key must bring its private exponent and
// modulus (0x13 otherwise); without it every combination loads. 2 when memory
// runs out. A failed load leaves the record without components.
CK_RV RsaKeyLoadPrivate(bool required, const CAttributes& attributes, RsaKey* key);
// Loads the modulus and public exponent of a public key; 0x13 when either is
// missing or empty, 2 when memory runs out.
CK_RV RsaKeyLoadPublic(const CAttributes& attributes, RsaKey* key);
// Writes the key's components into the set (public ones always, the private
// ones for a private record) and CKA_GENERATOR_NAME when the set has none.
// Existing values are overwritten. 0, or the code of a failed write.
CK_RV RsaKeyToAttributes(const RsaKey* key, CAttributes& attributes);
// Fills every RSA component of a private key from CKA_PUBLIC_EXPONENT,
// CKA_PRIME_1 and CKA_PRIME_2.
CK_RV RsaCompletePrivateKey(CAttributes& attributes);
