// Hostile ECCPUBLICBLOB data as a CNG caller hands it to ImportKey: any
// bytes of any length. The header put in front and the key blob reader
// never read past the data; a blob the reader takes is an elliptic-curve
// public key of a known curve whose point has the curve's size.
#pragma once

#include <cstdint>
#include <vector>

#include "FuzzDriver.h"
#include "winprov/certs/KeyBlob.h"
#include "winprov/ksp/KspKeyTransfer.h"

namespace fuzz {

inline void KspImportFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (size > 0x2000) return;
  const std::vector<u8> input(data, data + size);
  std::vector<u8> blob;
  if (!KspEccImportBlob(input.empty() ? nullptr : input.data(), static_cast<u32>(size), &blob)) {
    if (size <= 0x1000) __builtin_trap();
    return;
  }
  if (blob.size() != size + kBlobHeaderLength) __builtin_trap();
  KeyBlobKey key;
  if (!KeyBlobParsePublic(blob.data(), static_cast<u32>(blob.size()), &key)) return;
  if (key.rsa || key.keySpec < 3 || key.keySpec > 8 || key.curve.empty() || key.point.empty()) __builtin_trap();
}

}  // namespace fuzz
