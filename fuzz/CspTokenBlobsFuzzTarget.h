// Hostile bytes where the CryptoAPI-backed token reads what a provider
// hands it: a data object's encoding and a PUBLICKEYBLOB. A decoded data
// object encodes again to bytes that decode to the same fields; a blob
// that parses gives a modulus of its bit length.
#pragma once

#include <cstdint>

#include "FuzzDriver.h"
#include "core/Buffer.h"
#include "tokens/TokenCSP.h"

namespace fuzz {

inline void CspTokenBlobsFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 0x10000) return;
  const u32 length = static_cast<u32>(size);
  CBuffer application, label, objectId, value;
  if (TokenCspDecodeDataObject(data, length, application, label, objectId, value)) {
    CBuffer encoded, a, l, o, v;
    if (TokenCspEncodeDataObject(application, label, objectId, value, encoded) != 0) __builtin_trap();
    if (!TokenCspDecodeDataObject(encoded.GetData(), encoded.GetLength(), a, l, o, v)) __builtin_trap();
    if (a.IsDifferent(application) || l.IsDifferent(label) || o.IsDifferent(objectId) || v.IsDifferent(value))
      __builtin_trap();
  }
  CBuffer modulus, exponent;
  u32 bits = 0;
  if (TokenCspParsePublicKeyBlob(data, length, modulus, exponent, &bits)) {
    if (modulus.GetLength() != bits / 8 || exponent.GetLength() == 0 || exponent.GetLength() > 4) __builtin_trap();
  }
}

}  // namespace fuzz
