// vemox-pkcs11-server: the serving process of PKCS#11 send mode, until the
// service host serves it: the process's PKCS#11 wrapper loaded as the
// server of component "PKCS11", serving the built-in list over the
// connections of its configuration (or the ones given).
//   vemox-pkcs11-server [connections]   prints "ready" once it listens,
//                                       ends when its input closes
#include <unistd.h>

#include <cstdio>

#include "core/Config.h"
#include "core/ContextLifetime.h"
#include "faces/WrapperPKCS11.h"

int main(int argc, char** argv) {
  ContextEnsure(false);
  CWrapperPKCS11 wrapper;
  if (argc > 1) wrapper.SetSendName(argv[1]);
  CConfig* config = GetConfig();
  const bool loaded = wrapper.Load(config, true, false, false);
  if (config) ReleaseConfig(config);
  if (!loaded || !wrapper.IsServing()) {
    std::fprintf(stderr, "vemox-pkcs11-server: cannot listen\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  wrapper.Unload();
  return 0;
}
