// The host executable: hands its command line to the library's entry and
// returns the result as its exit code. A result beyond the 8 bits of an
// exit status (CKR_USER_PIN_NOT_INITIALIZED, 0x102, would read as 2) exits
// with kBeyondStatus instead; the failure line the entry wrote gives the
// whole value.
//
// The arguments are joined into one line with the Windows quoting rules, so
// that the library's option reader sees the text a Windows command line
// would have given it.
//
// The library is loaded with its names kept to itself, as a Windows
// program's DLL keeps them: a PKCS#11 library that it loads in turn (the
// service host's external library) binds its own entries, never the
// library's entries of the same names.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "core/Types.h"
#include "tools/ProgramModule.h"

namespace {

constexpr int kBeyondStatus = 255;

using EntryAdminFn = u32 (*)(void* window, void* instance, const char* commandLine, i32 show);

// One argument in the form the Windows command-line parser splits back:
// quoted when it is empty or holds a blank, tab or quote; backslashes are
// doubled only where they come before a quote.
void AppendQuoted(std::string* line, const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
    *line += argument;
    return;
  }
  *line += '"';
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    line->append(backslashes, '\\');
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, '\\');
  *line += '"';
}

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    AppendQuoted(&line, argv[i]);
  }
  // The library stays loaded: its exit handlers release its own objects.
  const std::string module = DefaultModule();
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  auto entry = handle ? reinterpret_cast<EntryAdminFn>(dlsym(handle, "EntryAdmin")) : nullptr;
  if (!entry) {
    std::fprintf(stderr, "vemox: cannot load %s: %s\n", module.c_str(), handle ? "no EntryAdmin" : dlerror());
    return 1;
  }
  const u32 result = entry(nullptr, nullptr, line.c_str(), 1);
  return result <= 0xFF ? static_cast<int>(result) : kBeyondStatus;
}
