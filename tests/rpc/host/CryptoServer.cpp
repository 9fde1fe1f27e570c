// vemox-crypto-server: the CryptoAPI and key storage serializers serving
// fake provider tables in a process of their own, or the library's own
// CryptoAPI provider as the serving side of its send mode ("Service CSP")
// with its key storage provider beside it ("Service KSP") when that is on.
//   vemox-crypto-server <csp connections> <prefix> [<ksp connections>]
//   vemox-crypto-server --provider [<csp connections>]
//       (the connections of the configuration unless given)
//       prints "ready" once it listens, ends when its input closes
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "faces/WrapperCSP.h"
#include "faces/WrapperKSP.h"
#include "faces/WrapperPKCS11.h"
#include "pki/CapiStores.h"
#include "rpc/csp/FakeCspProvider.h"
#include "rpc/ksp/FakeKspProvider.h"

namespace {

void WaitForInput() {
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

int ServeProvider(const char* connections) {
  // The provider reaches its tokens through the process's PKCS#11 wrapper,
  // which a program linked statically has only when it names it.
  (void)WrapperPkcs11Get();
  // The certificates name the provider of their keys, as the library's
  // load-time entry has them do.
  CapiRegisterCertificateCalls();
  CWrapperCSP wrapper;
  if (connections) wrapper.SetSendName(connections);
  CConfig* config = GetConfig();
  const bool cspServes = wrapper.Load(config, true, false, false) && wrapper.IsServing();
  // The key storage provider serves beside it when its section is on.
  CWrapperKSP storage;
  const bool storageServes = storage.Load(config, true, false, false) && storage.IsServing();
  if (config) ReleaseConfig(config);
  if (!cspServes && !storageServes) {
    std::fprintf(stderr, "vemox-crypto-server: cannot serve the provider\n");
    return 1;
  }
  std::printf("ready%s%s\n", cspServes ? " csp" : "", storageServes ? " ksp" : "");
  std::fflush(stdout);
  WaitForInput();
  storage.Unload();
  wrapper.Unload();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--provider") {
    ContextEnsure(false);
    return ServeProvider(argc > 2 ? argv[2] : nullptr);
  }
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
  WaitForInput();
  ksp.Unload();
  csp.Unload();
  return 0;
}
