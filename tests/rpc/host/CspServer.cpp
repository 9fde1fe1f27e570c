// vemox-csp-server: the CryptoAPI serializer serving a fake provider table
// in a process of its own.
//   vemox-csp-server <connections> <prefix>   prints "ready" once it
//                                             listens, ends when its input closes
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "rpc/csp/FakeCspProvider.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vemox-csp-server <connections> <prefix>\n");
    return 2;
  }
  ContextEnsure(false);
  const std::string text = std::string("[Service]\nSharedPrefix=") + argv[2] + "\n[Service CSP]\nMaxContexts=4\n";
  CConfig config;
  config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
  CSerializeCSP server;
  server.SetSendName(argv[1]);
  if (!server.InitializeProvider(&config, true, false, fakecsp::Table())) {
    std::fprintf(stderr, "vemox-csp-server: cannot listen\n");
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
