// The running state of setup that the rest of the library asks about:
// whether one runs (in this process, or with the marker check in another
// one), whether it is silent, whether this machine is registered as a
// client installation, and the file removal that setup's steps share. The
// setup command of the administration floor begins and ends its runs here.
//
// The marker file "~<key>_setup.bin" in the user's private data folder
// holds the process id (little-endian u32) of the process that began the
// outermost setup. It is read without following links; a marker of another
// size, one that is a link or one whose process has ended counts as absent.
//
// Log tag "Setup".
#pragma once

#include <string>

#include "core/Types.h"

struct ProcessContext;

// A setup runs in this process or, with the marker check, in another one.
// False without a process context.
bool SetupIsRunning(bool checkMarker);
// A setup runs in this process and one of its commands was silent.
bool SetupIsSilent();
// Begin or end of one setup command; nothing without a process context.
void SetupMarkRunning(bool begin, bool silent);
// The marker's path, empty when the data folder cannot be named.
std::string SetupMarkerPath();
// HKLM "SOFTWARE\<maker>\<product>" holds a non-empty "Client" value: the
// maker name cut at its first blank, the product name without blanks.
bool SetupIsClientRegistered();
constexpr char kSetupClientValue[] = "Client";
// That key, below HKLM.
std::string SetupClientKeyPath(const ProcessContext* ctx);
// Deletes an existing file, logging the outcome; a missing file is success
// and logs nothing.
bool SetupDeleteFile(const char* path);
