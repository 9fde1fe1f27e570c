// A private state root for the targets whose parsers read files or the
// emulated platform state: one folder under /tmp per fuzzing process, made
// on first use, with the process context the facade needs. The corpus
// replay of the normal test run brings its own root and context.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "core/Context.h"
#include "core/ContextLifetime.h"

namespace fuzz {

// The root VEMOX_ROOT names (the replay's), else the fuzzing process's own.
inline std::string FuzzRoot() {
  static const bool made = [] {
    const char* given = std::getenv("VEMOX_ROOT");
    if (!given || !given[0]) {
      char folder[] = "/tmp/vemox-fuzz-XXXXXX";
      if (mkdtemp(folder)) setenv("VEMOX_ROOT", folder, 1);
    }
    return true;
  }();
  (void)made;
  ContextEnsure(false);
  const char* root = std::getenv("VEMOX_ROOT");
  return root ? root : "";
}

}  // namespace fuzz
