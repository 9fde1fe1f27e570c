/*
 * Passes a dispatched command line to TokenCommandEntryRun, which receives the tool as a callback.
 */
#include "admin/CommandToolEntry.h"

#include "admin/CommandTool.h"
#include "core/Command.h"
#include "faces/TokenCommandEntry.h"

namespace {

u32 RunTool(void*, const char* line) { return CommandTool(line); }

u32 RunCommand(void* window, const char* line, const char*) { return CommandToolEntryRun(window, line); }

// Nothing reads this flag; it exists so that its initialiser makes the registration.
[[maybe_unused]] const bool g_registered = CommandRegister("-command", RunCommand);

}  // namespace

u32 CommandToolEntryRun(void* window, const char* line) { return TokenCommandEntryRun(RunTool, window, line); }
