// The "-token", "-login" and "-logout" commands of the command dispatcher:
// each runs between a C_Initialize and a C_Finalize of the process's
// PKCS#11 wrapper. Linking this module registers them with the dispatcher.
#pragma once

#include "core/Types.h"

// The command's result as the dispatcher hands it on; 0x190 (the command
// does not run) when the wrapper cannot be initialised.
u32 TokenCommandEntryRun(u32 (*command)(void* window, const char* text), void* window, const char* text);
