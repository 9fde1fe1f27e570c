// What the tests of the harness process share: the library copied under
// this test program's name (so that it reads its configuration and tokens)
// and registered as the provider, and the service host beside it.
#pragma once

#include <filesystem>
#include <string>

#include "winprov/CspTestSupport.h"

struct CspHarnessCopies {
  std::string library, host;
};

// The host finds its module as "vemox.so" in its own folder: there a link
// to the library's copy, whose name the host then goes by.
inline std::string CspTestInstallHost(const std::string& dir, const std::string& library) {
  const std::string host = dir + "/vemox-host";
  std::filesystem::copy_file(VEMOX_HOST, host);
  std::filesystem::permissions(host, std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(std::filesystem::path(library).filename(), dir + "/vemox.so");
  return host;
}

inline CspHarnessCopies CspTestInstallHarness(const std::string& dir, const std::string& provider) {
  std::filesystem::create_directories(dir);
  CspHarnessCopies copies{dir + "/test.so", ""};
  std::filesystem::copy_file(VEMOX_LIBRARY, copies.library);
  copies.host = CspTestInstallHost(dir, copies.library);
  CspTestRegister(provider, copies.library);
  return copies;
}
