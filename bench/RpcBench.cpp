// An empty remote call over shared memory, round trip (client and listening
// server of the probe serializer in this process, the server on its
// transport's listen thread), next to a plain POSIX round trip of the same
// sizes over a socketpair with an echoing thread, in the same run. The goal
// for "RpcEmptyCall" is at most 20 us; its ratio to "SocketPairRoundTrip"
// is the figure to watch.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "rpc/host/SerializeProbe.h"

namespace {

// Request: call number and the call counter item; reply: its 8-byte head.
constexpr size_t kRequestSize = 4 + 9;
constexpr size_t kReplySize = 8;

void RpcEmptyCall(benchmark::State& state, const char* protocol) {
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

void SocketPairRoundTrip(benchmark::State& state) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = pair[1]] {
    u8 request[kRequestSize], reply[kReplySize] = {};
    for (;;) {
      size_t got = 0;
      while (got < sizeof request) {
        const ssize_t n = read(fd, request + got, sizeof request - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (write(fd, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) return;
    }
  });
  u8 request[kRequestSize] = {2, 9}, reply[kReplySize];
  for (auto _ : state) {
    if (write(pair[0], request, sizeof request) != static_cast<ssize_t>(sizeof request)) break;
    size_t got = 0;
    while (got < sizeof reply) {
      const ssize_t n = read(pair[0], reply + got, sizeof reply - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  close(pair[0]);
  echo.join();
  close(pair[1]);
}

}  // namespace

BENCHMARK_CAPTURE(RpcEmptyCall, mem, "mem")->UseRealTime();
BENCHMARK_CAPTURE(RpcEmptyCall, usr, "usr")->UseRealTime();
BENCHMARK(SocketPairRoundTrip)->UseRealTime();

BENCHMARK_MAIN();
