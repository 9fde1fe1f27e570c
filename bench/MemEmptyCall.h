// An empty remote call over a send-mode transport, round trip: client and
// listening server of the tests' probe serializer in this process, the
// server on its transport's listen thread. The baseline the remote ways
// are measured against.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "rpc/host/SerializeProbe.h"

inline void MemEmptyCall(benchmark::State& state, const char* protocol) {
  ContextEnsure(false);
  CConfig config;
  config.OpenMemory("", 0, true);
  const std::string connections = std::string(protocol) + " BENCH-" + std::to_string(getpid());
  probe::CSerializeProbe server;
  server.SetSendName(connections.c_str());
  probe::CSerializeProbe client;
  client.SetSendName(connections.c_str());
  if (!server.Initialize(&config, true, false) || !client.Initialize(&config, false, false)) {
    state.SkipWithError("no shared-memory connection");
    return;
  }
  u32 capacity = 0;
  u8* buffer = client.GetCallBuffer(&capacity);
  for (auto _ : state) {
    u32 used = 0;
    if (client.Call(probe::kEmpty, buffer, &used, capacity, 0) != 0) {
      state.SkipWithError("call failed");
      break;
    }
  }
  client.FreeCallBuffer(buffer);
  client.Unload();
  server.Unload();
}
