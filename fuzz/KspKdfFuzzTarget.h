// Hostile DeriveKey parameter lists: up to 12 buffers of any type and
// length (a buffer may also claim bytes it has none for: a null pointer).
// The walk never reads past a buffer, refuses what it cannot read, and a
// list it takes names a hash and keeps exactly the bytes of its prepend and
// append buffers in order.
#pragma once

#include <cstdint>
#include <vector>

#include "FuzzDriver.h"
#include "crypto/SoftDigest.h"
#include "winprov/ksp/KspSecret.h"

namespace fuzz {

inline void KspKdfFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size > 0x4000) return;
  size_t at = 0;
  auto take = [&]() -> u32 { return at < size ? data[at++] : 0; };
  const u32 count = take() % 13;
  std::vector<std::vector<u8>> values(count);
  std::vector<KspBuffer> buffers(count);
  std::vector<u8> prepend, append;
  bool hollow = false;
  for (u32 i = 0; i < count; ++i) {
    const u32 type = take() % 5;
    const u32 length = take();
    for (u32 k = 0; k < length && at < size; ++k) values[i].push_back(data[at++]);
    const bool missing = random.Below(16) == 0 && length > 0;
    buffers[i] = KspBuffer{missing ? length : static_cast<u32>(values[i].size()), type,
                           missing || values[i].empty() ? nullptr : values[i].data()};
    hollow = hollow || missing;
    if (type == kKspKdfSecretPrepend) prepend.insert(prepend.end(), values[i].begin(), values[i].end());
    if (type == kKspKdfSecretAppend) append.insert(append.end(), values[i].begin(), values[i].end());
  }
  KspBufferDesc list{0, count, count ? buffers.data() : nullptr};
  KspHashKdf kdf;
  const u32 status = KspParseKdfParameters(random.Coin() || count ? &list : nullptr, &kdf);
  if (status != 0) return;
  if (hollow || kdf.hash == 0 || DigestLength(kdf.hash) == 0) __builtin_trap();
  if (kdf.prepend != prepend || kdf.append != append) __builtin_trap();
}

}  // namespace fuzz
