// What the tests of the harness process share: the library and the serving
// program copied under this test program's name (so that they read its
// configuration and tokens), the library registered as the provider.
#pragma once

#include <filesystem>
#include <string>

#include "winprov/CspTestSupport.h"

struct CspHarnessCopies {
  std::string library, server;
};

inline CspHarnessCopies CspTestInstallHarness(const std::string& dir, const std::string& provider) {
  std::filesystem::create_directories(dir);
  CspHarnessCopies copies{dir + "/test.so", dir + "/test.crypto-server"};
  std::filesystem::copy_file(VEMOX_LIBRARY, copies.library);
  std::filesystem::copy_file(VEMOX_CRYPTO_SERVER, copies.server);
  std::filesystem::permissions(copies.server, std::filesystem::perms::owner_all);
  CspTestRegister(provider, copies.library);
  return copies;
}
