// What the rest of the library asks about setup: whether one runs, whether
// this machine is registered as a client installation, and the file
// removal that setup's steps share. No setup command runs in this build
// yet, so nothing here starts or counts one.
//
// Log tag "Setup".
#pragma once

#include "core/Types.h"

// A setup runs in this process or, with the marker check, in another one.
// False without a process context.
bool SetupIsRunning(bool checkMarker);
// HKLM "SOFTWARE\<maker>\<product>" holds a non-empty "Client" value: the
// maker name cut at its first blank, the product name without blanks.
bool SetupIsClientInstall();
// Deletes an existing file, logging the outcome; a missing file is success
// and logs nothing.
bool SetupDeleteFile(const char* path);
