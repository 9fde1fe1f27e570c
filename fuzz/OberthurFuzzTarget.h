// The Oberthur key container list's fuzz target: the reader over the whole
// input, which lies in a block of exactly its size; its views must point
// inside the input, and what it read goes through the writer with a room
// chosen by the driver's generator: the output stays within it, is one
// whole element, and reads back to the record the writer was given (the
// keys it writes, in order, with index and flags) unless a value needs five
// bytes. A broken invariant traps.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "pki/OberthurContainerList.h"

namespace fuzz {

inline void OberthurRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline bool OberthurWritten(const OberthurKeyInfo& key) {
  return key.keyId.length > 0 && key.keySpec.present;
}

inline void OberthurFuzzOne(const uint8_t* data, size_t size, Random& random) {
  const std::vector<u8> input(data, data + size);
  const u32 length = static_cast<u32>(input.size());
  OberthurContainerInfo info{};
  if (DerOberthurDecodeContainer(input.empty() ? nullptr : input.data(), length, &info) != kDerOk) return;
  for (const OberthurKeyInfo& key : info.keys) {
    if (key.keyId.length == 0) continue;
    OberthurRequire(key.keyId.data >= input.data() &&
                    key.keyId.data + key.keyId.length <= input.data() + size);
  }
  std::vector<u8> out(random.Below(length + 64) + 1);
  u32 written = static_cast<u32>(out.size());
  if (DerOberthurEncodeContainer(info, out.data(), &written) != kDerOk) return;
  OberthurRequire(written <= out.size());
  u32 header = 0;
  const int content = DerDecodeHeader(out.data(), written, &header);
  OberthurRequire(content >= 0 && header + static_cast<u32>(content) == written);

  // A value with the top bit set is written with a leading 00 as five bytes,
  // more than the reader takes: such a record does not read back.
  bool big = (info.index.present && info.index.value >= 0x80000000u) ||
             (info.flags.present && info.flags.value >= 0x80000000u);
  for (const OberthurKeyInfo& key : info.keys)
    big |= OberthurWritten(key) && key.keySpec.value >= 0x80000000u;
  if (big) return;
  OberthurContainerInfo back{};
  OberthurRequire(DerOberthurDecodeContainer(out.data(), written, &back) == kDerOk);
  u32 slot = 0;
  for (const OberthurKeyInfo& key : info.keys) {
    if (!OberthurWritten(key)) continue;
    const OberthurKeyInfo& read = back.keys[slot++];
    OberthurRequire(read.keyId.length == key.keyId.length &&
                    std::memcmp(read.keyId.data, key.keyId.data, key.keyId.length) == 0);
    OberthurRequire(read.keySpec.present && read.keySpec.value == key.keySpec.value);
  }
  OberthurRequire(back.index.present == info.index.present && back.index.value == info.index.value);
  OberthurRequire(back.flags.present == info.flags.present && back.flags.value == info.flags.value);
}

}  // namespace fuzz
