// The setup command: "-install" and "-uninstall" with options (a silent
// setup by the data store's install or uninstall script), and "-setup "
// with "run" or a step word and "-install" or "-uninstall", which runs
// that one registration step in this process. Every run counts in the
// setup state of the process (core/SetupState) from its begin to its end.
//
// Options of "-install" and "-uninstall": "-trace" (trace target),
// "-silent", "-language" (11 characters), "-path" (install folder; default
// [Install] Directory of the static configuration, expanded).
//
// Log tag "Setup".
#pragma once

#include "core/Types.h"

// The whole command line; true when the step or setup succeeded.
bool SetupCommand(const char* commandLine);
// The "-install"/"-uninstall" forms; silent is forced for "-setup run".
bool SetupRun(bool install, bool forceSilent, const char* options);
// Runs the row of the step words as "-setup " would; a row this build
// does not hold is skipped with a log line. The whole sequence reaches the
// steps of other parts of setup this way.
bool SetupRunRow(const char* words);
