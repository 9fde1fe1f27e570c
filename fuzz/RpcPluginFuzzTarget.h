// Hostile plug-in request frames to the serving side: missing texts,
// texts without their NUL, Finalize before Initialize and unknown calls,
// on the connections of two clients, over a function table whose handles
// are counted (a connection's handle must be one the table gave out and
// not yet took back). Every answer must be a reply head and items inside
// the reply's capacity.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "FuzzDriver.h"
#include "RpcServeFuzz.h"
#include "rpc/SerializePlugin.h"

namespace fuzz {

inline void PluginRequire(bool condition) {
  if (!condition) __builtin_trap();
}

inline std::set<uintptr_t>& PluginLiveHandles() {
  static auto* handles = new std::set<uintptr_t>;
  return *handles;
}

inline char* PluginText(const char* first, const char* second) {
  const size_t a = first ? std::strlen(first) : 0, b = second ? std::strlen(second) : 0;
  char* text = static_cast<char*>(std::malloc(a + b + 2));
  if (!text) return nullptr;
  if (a) std::memcpy(text, first, a);
  text[a] = '|';
  if (b) std::memcpy(text + a + 1, second, b);
  text[a + b + 1] = 0;
  return text;
}

inline const PluginFunctionTable* PluginFuzzTable() {
  static const PluginFunctionTable table = {
      nullptr,
      [](void*, void*) -> uintptr_t {
        static uintptr_t next = 0;
        if (++next % 7 == 0) return 0;  // a refused Initialize now and then
        PluginLiveHandles().insert(next);
        return next;
      },
      [](uintptr_t handle, void*, void*) { PluginRequire(PluginLiveHandles().erase(handle) == 1); },
      [](uintptr_t handle, const char*, const char*) -> u32 {
        PluginRequire(PluginLiveHandles().count(handle) == 1);
        return 0;
      },
      [](uintptr_t handle, const char* name) -> char* {
        PluginRequire(PluginLiveHandles().count(handle) == 1);
        return (name && name[0] == 'n') ? nullptr : PluginText(name, nullptr);
      },
      [](uintptr_t handle, const char* first, const char* second) -> char* {
        PluginRequire(PluginLiveHandles().count(handle) == 1);
        return PluginText(first, second);
      },
      [](uintptr_t handle, const char*) -> u32 {
        PluginRequire(PluginLiveHandles().count(handle) == 1);
        return static_cast<u32>(handle);
      },
  };
  return &table;
}

using CFuzzPluginClient = CDirectClient<CSerializePlugin>;

struct PluginFuzzSetup {
  CSerializePlugin server;
  std::unique_ptr<CFuzzPluginClient> clients[2];
};

// Kept to the end of the process: the table's handle set must outlive it.
inline PluginFuzzSetup& PluginFuzz() {
  static PluginFuzzSetup& setup = *new PluginFuzzSetup;
  if (!setup.server.IsInitialized()) {
    setup.server.InitializePlugin(nullptr, true, true, nullptr, PluginFuzzTable());
    setup.server.SetMaxTransmitSize(16 * 1024);
    for (auto& client : setup.clients) {
      client = std::make_unique<CFuzzPluginClient>(&setup.server);
      client->InitializePlugin(nullptr, false, true, nullptr, nullptr);
      client->SendHello();
    }
  }
  return setup;
}

inline void RpcPluginFuzzOne(const uint8_t* data, size_t size, Random& random) {
  std::vector<u8> frame(data, data + size);
  // Most frames become calls of this component on a known connection, so
  // that the handlers read the hostile items.
  if (frame.size() >= kConnectionHeaderSize && random.Below(4) != 0) {
    frame[0] = static_cast<u8>(random.Below(8));
    frame[1] = 0x03;
    frame[2] = frame[3] = 0;
    const char* id = PluginFuzz().clients[random.Below(2)]->GetConnectionId();
    if (id) std::memcpy(frame.data() + 4, id, kConnectionIdLength);
    frame[4 + kConnectionIdLength] = 0;
  }
  std::vector<u8> reply(random.Below(4096) + 1);
  u32 length = static_cast<u32>(reply.size());
  const bool answered =
      PluginFuzz().server.OnReceive(frame.data(), static_cast<u32>(frame.size()), reply.data(), &length);
  PluginRequire(length <= reply.size());
  if (answered && length) PluginRequire(length >= kReplyHeadSize);
}

}  // namespace fuzz
