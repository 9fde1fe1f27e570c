// What the serving-side request fuzzers of the connection-mode serializers
// share: a client whose frames go straight to the serving object (the
// tests' direct client; its Hello makes the connection records that the
// hostile frames then use), and one hostile frame sent to the server.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "../tests/rpc/DirectClient.h"
#include "FuzzDriver.h"
#include "rpc/Serialize.h"

namespace fuzz {

inline void RpcServeRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// Most frames become calls (below callLimit) of the component on one of
// the known connections, so that the serving handlers read the hostile
// items. The reply stays inside its capacity and is never shorter than its
// head.
inline void RpcServeFrame(CSerialize& server, const char* const connectionIds[2], u8 component, u32 callLimit,
                          const uint8_t* data, size_t size, Random& random) {
  std::vector<u8> frame(data, data + size);
  if (frame.size() >= kConnectionHeaderSize && random.Below(4) != 0) {
    frame[0] = static_cast<u8>(random.Below(callLimit));
    frame[1] = component;
    frame[2] = frame[3] = 0;
    const char* id = connectionIds[random.Below(2)];
    if (id) std::memcpy(frame.data() + 4, id, kConnectionIdLength);
    frame[4 + kConnectionIdLength] = 0;
  }
  std::vector<u8> reply(random.Below(4096) + 1);
  u32 length = static_cast<u32>(reply.size());
  const bool answered = server.OnReceive(frame.data(), static_cast<u32>(frame.size()), reply.data(), &length);
  RpcServeRequire(length <= reply.size());
  if (answered && length) RpcServeRequire(length >= 8);
}

}  // namespace fuzz
