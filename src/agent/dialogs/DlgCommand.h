// The tool commands of the dialogs: "-dialog" shows a dialog of a type and
// runs the actions configured for its answer; "-action" runs actions for a
// token without showing anything.
//
// The secrets of "changepin" and "unlockpin" ("-oldpin", "-newpin", "-puk",
// "-pin") may be "-": each is then read as one line of standard input, in
// that order.
#pragma once

#include "core/Types.h"

// The text behind "-dialog ": 0 when the dialog ended with OK or YES (or
// the actions run on its answer succeeded), else 1.
u32 DlgCommand(void* window, const char* text);
// The whole "-action" command line: always 0.
u32 DlgActionCommand(void* window, const char* text);
// Registers both commands with the dispatcher; the library does at load.
void DlgRegisterCommands();
