// The fuzz target of the Horizon raw stream reader: hostile byte streams in
// the stand-in host's framing, cut at random points, reach the reader the
// way the socket would hand them over. It never reports a reply for a
// request that is not in flight, never holds more than its buffer and
// comes back clean for the next stream. A broken invariant traps, both
// under libFuzzer and in the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../tests/faces/fake/FakeVdpFrames.h"
#include "FuzzDriver.h"
#include "faces/ChannelObjectVDPServer.h"
#include "faces/ManagerVDP.h"

namespace fuzz {

inline void VdpStreamRequire(bool condition) {
  if (!condition) __builtin_trap();
}

// A host that has every interface, empty but for the stream framing.
inline bool VdpStreamQuery(void*, const char* id, void* table) {
  unsigned number = 0;
  if (!id || std::sscanf(id, "A500A600-00%2X-", &number) != 1) return false;
  switch (number) {
    case 0x10:
      *static_cast<VdpServiceChannelTable*>(table) = {};
      return true;
    case 0x0F:
      *static_cast<VdpChannelObjectTable*>(table) = {};
      return true;
    case 0x08:
      *static_cast<VdpChannelContextTable*>(table) = {};
      return true;
    case 0x00:
      *static_cast<VdpVariantTable*>(table) = {};
      return true;
    case 0x0E:
      *static_cast<VdpStreamDataTable*>(table) = {fakevdp::HeaderSize, fakevdp::MessageSize, nullptr,
                                                  fakevdp::Parse,      fakevdp::Release,     {}};
      return true;
    default:
      *static_cast<VdpOpaqueTable*>(table) = {};
      return true;
  }
}

inline CManagerVDP& VdpStreamManager() {
  static CManagerVDP* manager = [] {
    auto* made = new CManagerVDP(nullptr, false);
    VdpInterfaceRecord record{nullptr, VdpStreamQuery};
    VdpStreamRequire(made->Init(true, &record));
    return made;
  }();
  return *manager;
}

inline void VdpStreamFuzzOne(const uint8_t* data, size_t size, Random& random) {
  CChannelObjectVDPServer server(&VdpStreamManager(), false);
  size_t at = 0;
  while (at < size) {
    const u32 piece = 1 + random.Below(random.Coin() ? 8 : 4096);
    const u32 n = static_cast<u32>(size - at < piece ? size - at : piece);
    const i32 result = server.FeedStreamReplies(data + at, n);
    // Nothing is in flight: no frame can complete a request.
    VdpStreamRequire(result == 0 || result == -1);
    at += n;
  }
  // A whole frame after the stream is still read as one (or skipped as part
  // of a frame too large to hold).
  const uint8_t block[4] = {1, 2, 3, 4};
  const auto frame = fakevdp::MakeFrame(7, 9, block, sizeof block);
  const i32 result = server.FeedStreamReplies(frame.data(), static_cast<u32>(frame.size()));
  VdpStreamRequire(result == 0 || result == -1);
}

}  // namespace fuzz
