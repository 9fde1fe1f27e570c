// What the Remote Desktop add-in takes from outside: the cached client
// information items ("VCD", Base64 of [type][length][value]) and the
// channel chunks of the session, with their flags and announced totals.
// Items must be stored only when whole; a reply must stay inside its
// response area; the add-in must keep serving. A broken invariant traps,
// both under libFuzzer and in the corpus replay of the normal test run.
//
// Input: [u8 n][n bytes of items], then steps [u8 flags][u16 big-endian
// total][u8 length][bytes] as DATA_RECEIVED events of one channel; a step
// with flag 0x80 completes the writes so far instead.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "faces/WtsAddin.h"
#include "rpc/ChannelClientInfo.h"

namespace fuzz {

inline void WtsAddinRequire(bool condition) {
  if (!condition) __builtin_trap();
}

struct WtsAddinFuzzClient {
  int initHandle = 0;
  u32 openHandle = 0;
  std::vector<void*> pending;
  u32 maxReply = 0;
};

inline WtsAddinFuzzClient& WtsAddinFuzzState() {
  static WtsAddinFuzzClient client;
  return client;
}

inline u32 WtsAddinFuzzInit(void** initHandle, WtsChannelDef*, i32, u32, WtsInitEventFn) {
  *initHandle = &WtsAddinFuzzState().initHandle;
  return 0;
}
inline u32 WtsAddinFuzzOpen(void*, u32* openHandle, char*, WtsOpenEventFn) {
  *openHandle = WtsAddinFuzzState().openHandle = 0x77;
  return 0;
}
inline u32 WtsAddinFuzzClose(u32) { return 0; }
inline u32 WtsAddinFuzzWrite(u32, void* data, u32 length, void* area) {
  WtsAddinRequire(data && length && length <= 0x10000);
  // The reply must be readable to its end.
  volatile u8 last = static_cast<const u8*>(data)[length - 1];
  (void)last;
  WtsAddinFuzzState().pending.push_back(area);
  return 0;
}

inline void WtsAddinFuzzComplete() {
  WtsAddinFuzzClient& client = WtsAddinFuzzState();
  for (void* area : client.pending) WtsOpenEvent(client.openHandle, kWtsEventWriteComplete, area, 0, 0, 0);
  client.pending.clear();
}

inline void WtsAddinFuzzOne(const uint8_t* data, size_t size, Random&) {
  if (!size) return;
  const size_t items = data[0] < size - 1 ? data[0] : size - 1;
  ChannelClientInfoClear();
  const u32 stored = ChannelClientInfoLoadItems(data + 1, static_cast<u32>(items));
  WtsAddinRequire(stored <= items / 2);
  for (u8 type = 0; type <= 1; ++type) {
    u8 value[kChannelInfoMaxLength];
    u32 length = 0;
    if (ChannelClientInfoGet(type, value, sizeof value, &length)) WtsAddinRequire(length <= items);
  }

  WtsInitEvent(nullptr, kWtsEventConnected, nullptr, 0);
  WtsAddinFuzzClient& client = WtsAddinFuzzState();
  if (!WtsOpenCount() || !client.openHandle) {
    WtsResetForTest();
    client = WtsAddinFuzzClient{};
    WtsEntryPoints entry = {sizeof(WtsEntryPoints), 1, WtsAddinFuzzInit, WtsAddinFuzzOpen, WtsAddinFuzzClose,
                            WtsAddinFuzzWrite};
    if (VirtualChannelEntry(&entry)) WtsInitEvent(&client.initHandle, kWtsEventConnected, nullptr, 0);
  }
  for (size_t at = 1 + items; at + 4 <= size;) {
    const u8 flags = data[at];
    const u32 total = u32{data[at + 1]} << 8 | data[at + 2];
    u32 length = data[at + 3];
    at += 4;
    if (length > size - at) length = static_cast<u32>(size - at);
    if (flags & 0x80) {
      WtsAddinFuzzComplete();
    } else {
      std::vector<u8> chunk(data + at, data + at + length);
      WtsOpenEvent(client.openHandle, kWtsEventDataReceived, chunk.data(), length, total, flags & 3);
    }
    at += length;
  }
  WtsAddinFuzzComplete();
  // Each opening starts with its handshake again.
  WtsInitEvent(&client.initHandle, kWtsEventDisconnected, nullptr, 0);
}

}  // namespace fuzz
