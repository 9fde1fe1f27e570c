#include "admin/TestCommand.h"

#include "admin/TestCspApps.h"
#include "admin/TestTool.h"
#include "core/Command.h"
#include "core/StringUtil.h"

namespace {

struct TestEntry {
  const char* prefix;  // compared with the text's start, case ignored
  u32 (*run)(const char* rest);
};

const TestEntry kTests[] = {
    {"tool", TestToolCommand},
    {"app ", TestAppCommand},
};

u32 RunTest(void*, const char*, const char* rest) { return TestCommand(rest); }

[[maybe_unused]] const bool g_registered = CommandRegister("-test ", RunTest);

}  // namespace

u32 TestCommand(const char* text) {
  if (!text) text = "";
  while (*text == ' ') ++text;
  for (const TestEntry& entry : kTests) {
    const u32 length = StrLength(entry.prefix);
    if (StrCompareNoCaseN(text, entry.prefix, length) == 0) return entry.run(text + length);
  }
  CommandSetUnknownSubcommand(text);
  return kCommandFailed;
}
