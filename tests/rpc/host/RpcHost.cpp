// vemox-rpc-host: the probe serializer as a program of its own, for the
// tests that need a second process.
//   vemox-rpc-host server <connections> [prefix]      listens; prints "ready"
//                                 once it does, ends when its input closes
//   vemox-rpc-host client <connections> <n> [prefix]  n echo calls; prints
//                                 "ok <n>"
// The prefix is the shared-memory prefix ("SharedPrefix" of section
// "Service"): the default one is made of the program's own file-name key.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "rpc/host/SerializeProbe.h"

namespace {

int Serve(probe::CSerializeProbe& server, CConfig& config) {
  if (!server.Initialize(&config, true, false)) {
    std::fprintf(stderr, "vemox-rpc-host: cannot listen\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  server.Unload();
  return 0;
}

int Echo(probe::CSerializeProbe& client, CConfig& config, int count) {
  if (!client.Initialize(&config, false, false)) {
    std::fprintf(stderr, "vemox-rpc-host: cannot connect\n");
    return 1;
  }
  const std::vector<u8> request = probe::EveryTagItems();
  for (int i = 0; i < count; ++i) {
    std::vector<u8> reply;
    const u32 result = client.CallItems(probe::kEcho, request, &reply);
    if (result != 0 || reply != request) {
      std::fprintf(stderr, "vemox-rpc-host: call %d answered 0x%08X\n", i, result);
      return 1;
    }
  }
  std::printf("ok %d\n", count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "server") != 0 && std::strcmp(argv[1], "client") != 0)) {
    std::fprintf(stderr,
                 "usage: vemox-rpc-host server <connections> [prefix] | client <connections> <n> [prefix]\n");
    return 2;
  }
  ContextEnsure(false);
  const bool server = std::strcmp(argv[1], "server") == 0;
  const int prefixAt = server ? 3 : 4;
  std::string text;
  if (argc > prefixAt) text = std::string("[Service]\nSharedPrefix=") + argv[prefixAt] + "\n";
  CConfig config;
  config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
  probe::CSerializeProbe serializer;
  serializer.SetSendName(argv[2]);
  if (server) return Serve(serializer, config);
  return Echo(serializer, config, argc > 3 ? std::atoi(argv[3]) : 1);
}
