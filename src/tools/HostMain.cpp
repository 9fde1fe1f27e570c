// The host executable: hands its command line to the library's entry and
// returns the result as its exit code. A result beyond the 8 bits of an
// exit status (CKR_USER_PIN_NOT_INITIALIZED, 0x102, would read as 2) exits
// with kBeyondStatus instead; the failure line the entry wrote gives the
// whole value.
//
// The arguments are joined into one line with the Windows quoting rules, so
// that the library's option reader sees the text a Windows command line
// would have given it.
#include <string>

#include "core/Command.h"

namespace {

constexpr int kBeyondStatus = 255;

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
  const u32 result = EntryAdmin(nullptr, nullptr, line.c_str(), 1);
  return result <= 0xFF ? static_cast<int>(result) : kBeyondStatus;
}
