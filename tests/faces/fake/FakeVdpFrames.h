// The frame layout of the stand-in host's stream data mode: "VSDM", the
// whole size, the sequence and the command (32-bit little-endian each),
// then the block. Shared by the stand-in and the reader's fuzz target.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "faces/VdpHost.h"

namespace fakevdp {

constexpr uint32_t kHeader = 16;
constexpr uint8_t kMagic[4] = {'V', 'S', 'D', 'M'};

// The lowest byte goes first whatever the machine's own order: 0x12345678 is stored as 78 56 34
// 12.
inline void PutLe(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetLe(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

// The size field counts the header too, so a block of 5 bytes gives a frame of 21 bytes with 21 at
// offset 4. A null data pointer is accepted when size is 0.
inline std::vector<uint8_t> MakeFrame(uint32_t sequence, uint32_t command, const uint8_t* data, uint32_t size) {
  std::vector<uint8_t> frame(kHeader + size);
  std::memcpy(frame.data(), kMagic, 4);
  PutLe(frame.data() + 4, static_cast<uint32_t>(frame.size()));
  PutLe(frame.data() + 8, sequence);
  PutLe(frame.data() + 12, command);
  if (size) std::memcpy(frame.data() + kHeader, data, size);
  return frame;
}

inline uint32_t HeaderSize(int32_t) { return kHeader; }

// Returns the size field as it stands, or 0 when the bytes do not begin with a header; Parse is
// what holds that field against the real length.
inline uint32_t MessageSize(int32_t, const uint8_t* header, uint32_t length) {
  if (!header || length < kHeader || std::memcmp(header, kMagic, 4) != 0) return 0;
  return GetLe(header + 4);
}

inline bool Parse(int32_t, const uint8_t* bytes, uint32_t length, uint32_t* sequence, uint32_t* reserved,
                  uint32_t* command, bool* mustFree, VdpStreamBlock* block) {
  if (!bytes || length < kHeader || std::memcmp(bytes, kMagic, 4) != 0) return false;
  const uint32_t size = GetLe(bytes + 4);
  // Bytes past the stated size are ignored: with length 30 and a size field of 21, the block is
  // the 5 bytes from offset 16.
  if (size < kHeader || size > length) return false;
  *sequence = GetLe(bytes + 8);
  *reserved = 0;
  *command = GetLe(bytes + 12);
  block->size = size - kHeader;
  // An empty block still gets one byte, so data is non-null on success and null can only mean that
  // the allocation failed.
  block->data = static_cast<uint8_t*>(std::malloc(block->size ? block->size : 1));
  if (!block->data) return false;
  if (block->size) std::memcpy(block->data, bytes + kHeader, block->size);
  *mustFree = true;
  return true;
}

inline void Release(uint8_t* data) { std::free(data); }

}  // namespace fakevdp
