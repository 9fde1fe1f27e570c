// The "-test " command: its first word picks the test to run, which gets
// the rest of the text ("tool": the self-test tool).
#pragma once

#include "core/Types.h"

// The test's result (0, or 1 when it failed); 1 for an unknown word.
u32 TestCommand(const char* text);
