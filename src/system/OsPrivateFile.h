// Operating-system facade: files that hold one user's secrets and must
// stay closed to every other account.
#pragma once

#include "core/Types.h"

// Makes sure the file exists as a regular file of the current user that
// only its owner may read or write (mode 0600): a missing file is created
// empty with that mode, an own file with wider rights is narrowed. False
// for a link, a file of another owner, or when the file cannot be made so.
bool OsEnsurePrivateFile(const char* path);
// The existing file is a regular file of the current user with no rights
// for group or others; false when missing.
bool OsIsPrivateFile(const char* path);
// Reads at most the capacity from the file without following a link (a
// link, a file of another owner or one with rights for others fails);
// *length holds the bytes read.
bool OsReadPrivateFile(const char* path, u8* buffer, u32 capacity, u32* length);
