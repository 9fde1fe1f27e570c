// vemox-crypto-server: the CryptoAPI and key storage serializers serving
// fake provider tables in a process of their own, for the serializers'
// process tests (every call of the tables, and a server killed and started
// again behind the caller's handles). The real providers are served by the
// service host.
//   vemox-crypto-server <csp connections> <prefix> [<ksp connections>]
//       prints "ready" once it listens, ends when its input closes
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "rpc/SerializeCSP.h"
#include "rpc/SerializeKSP.h"
#include "rpc/csp/FakeCspProvider.h"
#include "rpc/ksp/FakeKspProvider.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vemox-crypto-server <csp connections> <prefix> [<ksp connections>]\n");
    return 2;
  }
  ContextEnsure(false);
  const std::string text = std::string("[Service]\nSharedPrefix=") + argv[2] + "\n";
  CConfig config;
  config.OpenMemory(text.c_str(), static_cast<u32>(text.size()), true);
  CSerializeCSP csp;
  csp.SetSendName(argv[1]);
  if (!csp.InitializeProvider(&config, true, false, fakecsp::Table())) {
    std::fprintf(stderr, "vemox-crypto-server: cannot listen\n");
    return 1;
  }
  CSerializeKSP ksp;
  if (argc > 3) {
    ksp.SetSendName(argv[3]);
    if (!ksp.InitializeProvider(&config, true, false, fakeksp::Table())) {
      std::fprintf(stderr, "vemox-crypto-server: cannot listen for key storage\n");
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  ksp.Unload();
  csp.Unload();
  return 0;
}
