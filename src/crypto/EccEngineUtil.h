// Plain elliptic-curve helpers of the ECDSA and ECDH engines and of the card
// code: DER signature conversion, the split of ECDH shared data, ECDSA with
// given key values and the raw ECDH secret.
#pragma once

#include "core/Buffer.h"
#include "crypto/Ecc.h"
#include "pkcs11/Pkcs11Definitions.h"

// A DER SEQUENCE of the INTEGERs r and s becomes r || s of the byte size
// each, in place, whatever its length; a signature that is no strict DER of
// two fitting numbers stays as it is. 0, or 2 when memory is short.
CK_RV EcdsaSignatureFromDer(CBuffer& signature, u32 size);

// The parts of ECDH shared data. The two-string form (a SEQUENCE of two
// OCTET STRINGs) gives the appended and the prepended part; any other data
// is appended as a whole. True for the two-string form. The parts point
// into the shared data.
struct EcdhSharedParts {
  const u8* append = nullptr;
  u32 appendLength = 0;
  const u8* prepend = nullptr;
  u32 prependLength = 0;
};
bool SplitSharedData(const u8* sharedData, u32 length, EcdhSharedParts* parts);

// ECDSA with a key of the values CEccKey::SetKey takes; signatureLength:
// room in, bytes written out. 0, 0x21, 0x150 or 6.
CK_RV EccSignWithKey(const char* curve, const u8* point, u32 pointLength, const u8* value, u32 valueLength,
                     u32 digestMechanism, const u8* data, u32 dataLength, u8* signature,
                     u32* signatureLength);

// X of the product of the private value and the other party's point on the
// curve; every value and the output of the curve's byte size. 0, else 6.
CK_RV EcdhRawSecret(const EccCurveParams* curve, const u8* d, const u8* otherX, const u8* otherY,
                    const u8* ownX, const u8* ownY, u8* output, u32 length);
