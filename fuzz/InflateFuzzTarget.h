// The inflate of card data, data-store payloads and service answers: the
// input as a block in each recognised form (zlib, gzip, the own short and
// long forms), with and without a size hint; and the input compressed in
// every mode, which must expand back to itself. A broken invariant traps,
// both under libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "FuzzRoot.h"
#include "core/Compress.h"

namespace fuzz {

inline void InflateRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline u8* InflateCopy(const uint8_t* data, size_t size) {
  auto* block = static_cast<u8*>(std::malloc(size ? size : 1));
  if (block && size) std::memcpy(block, data, size);
  return block;
}

inline void InflateFuzzOne(const uint8_t* data, size_t size, Random& random) {
  FuzzRoot();
  for (bool lengthFlag : {false, true}) {
    u8* block = InflateCopy(data, size);
    u32 length = static_cast<u32>(size);
    const u32 hint = random.Coin() ? 0 : random.Below(70000);
    if (block && ExpandDataEx(&block, &length, lengthFlag, hint)) {
      InflateRequire(block != nullptr && length <= kCompressMaxLength);
    }
    std::free(block);
  }
  // What is compressed expands to what it was.
  const u32 mode = 1 + random.Below(3);
  const bool lengthFlag = random.Coin() && size < 0x10000;
  std::vector<u8> room(size * 2 + 64);
  if (size) std::memcpy(room.data(), data, size);
  u32 length = static_cast<u32>(size);
  if (size && CompressData(room.data(), &length, static_cast<u32>(room.size()), mode, lengthFlag)) {
    u8* block = InflateCopy(room.data(), length);
    InflateRequire(block != nullptr && ExpandData(&block, &length, lengthFlag));
    InflateRequire(length == size && std::memcmp(block, data, size) == 0);
    std::free(block);
  }
}

}  // namespace fuzz
