// Where the programs beside the library find it: in their own folder in a
// build, in the modules folder (VEMOX_MODULE_FROM_PROGRAM, relative to the
// program's folder) in an install.
#pragma once

#include <unistd.h>

#include <climits>
#include <string>

#ifndef VEMOX_MODULE_FROM_PROGRAM
#define VEMOX_MODULE_FROM_PROGRAM "vemox.so"
#endif

inline std::string BesideThisProgram(const char* name) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  std::string path(self, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

inline std::string DefaultModule() {
  const std::string beside = BesideThisProgram("vemox.so");
  return access(beside.c_str(), F_OK) == 0 ? beside : BesideThisProgram(VEMOX_MODULE_FROM_PROGRAM);
}
