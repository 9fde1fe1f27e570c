// Whether a process of another account can reach a path: every folder above
// it must let others pass. A checkout below a private home folder (mode
// 0700, as root's is) keeps another account from the build's programs, so
// the tests that run one as another account skip there.
#pragma once

#include <sys/stat.h>

#include <string>

inline bool OtherAccountReaches(const std::string& path) {
  for (size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1)) {
    struct stat info;
    if (stat(path.substr(0, end).c_str(), &info) != 0 || !(info.st_mode & S_IXOTH)) return false;
  }
  return true;
}
