// Hostile frames to the combined dispatcher's receive entry, as a virtual
// channel hands them over: any bytes, mostly with a call number of one of
// the interfaces' ranges (or none), and 4-byte client-information queries.
// No interface has a connection here, so every call is answered with a
// failure reply; the reply always stays inside its capacity and a handled
// call answers at least its 8 bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzDriver.h"
#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "faces/WrapperCombined.h"

namespace fuzz {

inline CWrapperCombined& CombinedFuzzObject() {
  static CWrapperCombined* combined = [] {
    ContextEnsure(false);
    auto* object = new CWrapperCombined;
    CConfig* config = GetConfig();
    object->LoadDefault(config, true);
    if (config) ReleaseConfig(config);
    return object;
  }();
  return *combined;
}

inline void CombinedFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size > 0x10000) return;
  CWrapperCombined& combined = CombinedFuzzObject();
  std::vector<u8> frame(data, data + size);
  static const u8 kRanges[] = {0x01, 0x02, 0x03, 0x07, 0x08, 0x09, 0x00};
  if (frame.size() >= 4 && random.Below(4) != 0) frame[1] = kRanges[random.Below(sizeof kRanges)];
  std::vector<u8> reply(random.Below(512) + 1);
  u32 length = static_cast<u32>(reply.size());
  const bool answered = combined.OnReceive(frame.data(), static_cast<u32>(frame.size()), reply.data(), &length);
  if (length > reply.size()) __builtin_trap();
  if (answered && frame.size() > 4 && combined.IsLoaded() && length < 8) __builtin_trap();
}

}  // namespace fuzz
