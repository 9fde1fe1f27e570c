// The readers of CryptoAPI key blobs from outside: the private blob for
// every key specification and the public blob. Whatever the bytes, a blob
// is refused with NTE_BAD_DATA or read into values whose sizes follow from
// its header; a broken invariant traps.
#pragma once

#include <cstdint>

#include "FuzzDriver.h"
#include "system/OsError.h"
#include "winprov/certs/KeyBlob.h"

namespace fuzz {

inline void KeyBlobRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline void KeyBlobCheck(const KeyBlobKey& key) {
  if (key.rsa) {
    const size_t n = key.modulus.size();
    KeyBlobRequire(n > 0 && n <= kBlobMaxRsaBits / 8);
    KeyBlobRequire(key.exponent.size() >= 1 && key.exponent.size() <= 4);
    if (!key.prime1.empty()) {
      KeyBlobRequire(key.prime1.size() == n / 2 && key.prime2.size() == n / 2 && key.exponent1.size() == n / 2 &&
                     key.exponent2.size() == n / 2 && key.coefficient.size() == n / 2 &&
                     key.privateExponent.size() == n);
    }
    return;
  }
  KeyBlobRequire(key.keySpec >= 3 && key.keySpec <= 8 && !key.curve.empty());
  KeyBlobRequire(key.point.size() >= 2 && key.point[0] == 0x04);
  const size_t content = key.point.size() - (key.point[1] == 0x81 ? 3 : 2);
  KeyBlobRequire(content % 2 == 0 && content <= 2 * 66);
  KeyBlobRequire(key.value.empty() || key.value.size() * 2 == content);
}

inline void KeyBlobFuzzOne(const uint8_t* data, size_t size, Random& random) {
  const u32 length = static_cast<u32>(size);
  KeyBlobKey key;
  OsSetLastError(0);
  if (KeyBlobParsePublic(data, length, &key)) {
    KeyBlobCheck(key);
  } else {
    KeyBlobRequire(OsGetLastError() == 0x80090005);
  }
  const u32 keySpec = static_cast<u32>(random.Below(10));
  KeyBlobKey secret;
  if (KeyBlobParsePrivate(keySpec, data, length, &secret)) {
    KeyBlobRequire(keySpec >= 1 && keySpec <= 8);
    KeyBlobCheck(secret);
  } else {
    KeyBlobRequire(OsGetLastError() == 0x80090005);
  }
}

}  // namespace fuzz
