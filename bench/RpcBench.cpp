// An empty remote call over shared memory, round trip (client and listening
// server of the probe serializer in this process, the server on its
// transport's listen thread), in the same run as two peers: p11-kit's
// remoting ("p11-kit server" with p11-kit-client.so, C_GetInfo answered by
// the server process; skipped when p11-kit is missing) and a plain POSIX
// round trip of the same sizes over a socketpair with an echoing thread.
// The goal for "RpcEmptyCall" is at most 20 us; its ratios to the peers
// are the figures to watch.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "MemEmptyCall.h"

namespace {

// Request: call number and the call counter item; reply: its 8-byte head.
constexpr size_t kRequestSize = 4 + 9;
constexpr size_t kReplySize = 8;

void RpcEmptyCall(benchmark::State& state, const char* protocol) { MemEmptyCall(state, protocol); }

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

// The host's PKCS#11 ABI, as far as C_GetInfo needs it.
struct HostInfo {
  u8 cryptokiVersion[2];
  u8 manufacturerID[32];
  unsigned long flags;
  u8 libraryDescription[32];
  u8 libraryVersion[2];
};
struct HostFunctionList {
  u8 version[2];
  void* functions[3];  // C_Initialize, C_Finalize, C_GetInfo
};
using HostGetFunctionList = unsigned long (*)(HostFunctionList**);
using HostInitialize = unsigned long (*)(void*);
using HostGetInfo = unsigned long (*)(HostInfo*);

constexpr const char* kP11KitClient = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so";
constexpr const char* kP11KitTrust = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so";

void P11KitGetInfo(benchmark::State& state) {
  const std::string socket = "/tmp/vemox-bench-p11-" + std::to_string(getpid());
  std::vector<std::string> args = {"/usr/bin/p11-kit", "server",     "-f",     "-n", socket,
                                   "--provider",       kP11KitTrust, "pkcs11:"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t server = 0;
  const bool started = access(args[0].c_str(), X_OK) == 0 && access(kP11KitClient, R_OK) == 0 &&
                       posix_spawn(&server, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) {
    state.SkipWithError("p11-kit is not installed");
    return;
  }
  struct stat st {};
  for (int i = 0; i < 500 && stat(socket.c_str(), &st) != 0; ++i) usleep(10000);
  setenv("P11_KIT_SERVER_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  void* library = dlopen(kP11KitClient, RTLD_NOW | RTLD_LOCAL);
  HostFunctionList* list = nullptr;
  auto get = library ? reinterpret_cast<HostGetFunctionList>(dlsym(library, "C_GetFunctionList")) : nullptr;
  if (!get || get(&list) != 0 || reinterpret_cast<HostInitialize>(list->functions[0])(nullptr) != 0) {
    state.SkipWithError("p11-kit-client.so did not connect");
  } else {
    auto getInfo = reinterpret_cast<HostGetInfo>(list->functions[2]);
    HostInfo info{};
    for (auto _ : state) {
      if (getInfo(&info) != 0) {
        state.SkipWithError("C_GetInfo failed");
        break;
      }
    }
    reinterpret_cast<HostInitialize>(list->functions[1])(nullptr);
  }
  if (library) dlclose(library);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  unlink(socket.c_str());
}

}  // namespace

BENCHMARK_CAPTURE(RpcEmptyCall, mem, "mem")->UseRealTime();
BENCHMARK_CAPTURE(RpcEmptyCall, usr, "usr")->UseRealTime();
BENCHMARK(P11KitGetInfo)->UseRealTime();
BENCHMARK(SocketPairRoundTrip)->UseRealTime();

BENCHMARK_MAIN();
