// Hostile shared-memory areas: the words and bytes a client leaves in an
// area for its server ([u32 length][u32 capacity][request]), and those a
// server leaves for its client ([u32 length][response]). The server must
// answer inside the capacity the area allows and the client must take a
// response only inside its buffer and the area; a broken invariant traps,
// both under libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "rpc/CommunicationMemory.h"

namespace fuzz {

inline void MemFrameRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline bool MemFrameEcho(void*, const CommunicationCaller*, const u8* request, u32 length, u8* response,
                         u32* size) {
  if (length > *size) return false;
  std::memmove(response, request, length);
  *size = length;
  return true;
}

inline CCommunicationMemory& MemFrameServer() {
  static CCommunicationMemory* server = [] {
    auto* s = new CCommunicationMemory("Fuzz", "FUZZ", false, true);
    s->SetMaxTransmitSize(4096);
    s->SetRequestHandler(MemFrameEcho, nullptr);
    return s;
  }();
  return *server;
}

inline u32 MemFrameWord(const u8* p) { return u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24; }

inline void MemoryFrameFuzzOne(const uint8_t* data, size_t size, Random& random) {
  // An area of 8 to 8200 bytes holding the input (the rest zero), the way
  // a client left it.
  const u32 areaSize = 8 + random.Below(8193);
  std::vector<u8> bytes(areaSize, 0);
  std::memcpy(bytes.data(), data, size < areaSize ? size : areaSize);
  // Sometimes the two words as the fuzzer's own small values.
  if (size >= 2 && random.Below(4) == 0) {
    bytes[0] = data[0];
    std::memset(bytes.data() + 1, 0, 3);
    bytes[4] = data[1];
    std::memset(bytes.data() + 5, 0, 3);
  }
  const std::vector<u8> before = bytes;
  SharedArea area;
  area.view = bytes.data();
  area.areaSize = areaSize;
  CommunicationCaller caller;
  caller.known = true;
  MemFrameRequire(MemFrameServer().ServeRequest(&area, caller));
  const u32 limit = std::min<u32>(areaSize - 8, MemFrameServer().GetMaxTransmitSize(false));
  const u32 length = MemFrameWord(before.data()), capacity = MemFrameWord(before.data() + 4);
  const u32 answer = MemFrameWord(bytes.data());
  if (length <= limit && capacity <= limit) {
    // The echo: the request, when the capacity takes it.
    MemFrameRequire(answer == (length <= capacity ? length : 0));
    if (answer) MemFrameRequire(std::memcmp(bytes.data() + 4, before.data() + 8, answer) == 0);
  } else {
    MemFrameRequire(answer == 0);
  }
  area.view = nullptr;

  // The same bytes as a server's answer to a request of the client.
  std::vector<u8> response(1 + random.Below(8192));
  const u8 request[] = {'r', 'e', 'q'};
  const u32 received = MemoryTakeResponse(before.data(), areaSize - 8, request, sizeof request, response.data(),
                                          static_cast<u32>(response.size()), "FUZZ");
  MemFrameRequire(received <= response.size() && received <= areaSize - 8);
  if (received) MemFrameRequire(std::memcmp(response.data(), before.data() + 4, received) == 0);
}

}  // namespace fuzz
