// Hostile Hello frames to the proxy relay's Hello rebuilding: any bytes
// behind a connection header, rebuilt as the relay does when it keeps the
// client's protection texts and when it answers them itself, into reply
// buffers of any size. The rebuilt frame always stays inside its buffer,
// keeps the header and carries items again.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "core/ContextLifetime.h"
#include "faces/WrapperProxy.h"

namespace fuzz {

inline CWrapperProxy& ProxyHelloFuzzObject() {
  static CWrapperProxy* proxy = [] {
    ContextEnsure(false);
    return new CWrapperProxy;
  }();
  return *proxy;
}

inline void ProxyHelloFuzzOne(const uint8_t* data, size_t size, Random& random) {
  if (size > 0x10000) return;
  CWrapperProxy& proxy = ProxyHelloFuzzObject();
  std::vector<u8> frame(data, data + size);
  if (frame.empty() || random.Below(4) != 0) {
    // Mostly a Hello of some interface.
    if (frame.size() < 2) frame.resize(2);
    frame[0] = 0;
  }
  const u8 point[] = {4, 1, 2, 3, 4, 5, 6, 7};
  const bool own = random.Below(2) == 0;
  std::vector<u8> out(random.Below(frame.size() + 600) + 1);
  u32 length = static_cast<u32>(out.size());
  const bool rebuilt = proxy.RebuildHello(frame.data(), static_cast<u32>(frame.size()), own ? "none" : "secp256r1",
                                          own ? "none" : "2.16.840.1.101.3.4.1.2", own ? nullptr : point,
                                          own ? 0 : sizeof point, out.data(), &length);
  if (length > out.size()) __builtin_trap();
  if (rebuilt && (length <= 29 || std::memcmp(out.data(), frame.data(), 29) != 0)) __builtin_trap();
}

}  // namespace fuzz
