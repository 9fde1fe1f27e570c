// Shared by the fuzz targets of the plain-frame service components (cache,
// event, trace): most inputs become calls of the component, and every
// answer must be a reply head and items inside the reply's capacity.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "rpc/Communication.h"
#include "rpc/Serialize.h"

namespace fuzz {

inline void ServiceRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// Sends the input as a frame of the component (function below `functions`
// + 1) as the given caller (null: this process).
inline void ServiceFuzzOne(CSerialize& server, u32 base, u32 functions, const CommunicationCaller* caller,
                           const uint8_t* data, size_t size, Random& random) {
  std::vector<u8> frame(data, data + size);
  if (frame.size() >= kPlainHeaderSize && random.Below(4) != 0) {
    const u32 call = base | random.Below(functions + 2);
    std::memcpy(frame.data(), &call, 4);
  }
  std::vector<u8> reply(random.Below(4096) + 1);
  u32 length = static_cast<u32>(reply.size());
  const CommunicationCaller* previous = CSerialize::SetCaller(caller);
  const bool answered = server.OnReceive(frame.data(), static_cast<u32>(frame.size()), reply.data(), &length);
  CSerialize::SetCaller(previous);
  ServiceRequire(length <= reply.size());
  if (answered && length) ServiceRequire(length >= kReplyHeadSize);
}

}  // namespace fuzz
