// "-command" of the command dispatcher: the console token administration
// tool between a C_Initialize and a C_Finalize of the process's PKCS#11
// wrapper, its CK_RV the command's result. Linking this module registers it.
#pragma once

#include "core/Types.h"

// The tool's result, or the wrapper's when it cannot be initialised.
u32 CommandToolEntryRun(void* window, const char* line);
