// Drive letters for the volume driver: free drives, and telling Windows
// and the shell that a drive came or went. Drives are numbered 0 (A) to 25
// (Z); the root of a drive is its letter, ":" and "\".
#pragma once

#include <string>

#include "core/Types.h"

constexpr i32 kDriveNone = -1;

// "X:\" into a buffer of at least 4 bytes.
void DriveRoot(u32 drive, char* root);
// D to Z and not in use.
bool DriveIsFree(u32 drive);
// The lowest free drive from D on, or kDriveNone.
i32 DriveFindFree();
void DriveNotifyChange(u32 drive, bool arrived);
void DriveOpenExplorer(u32 drive);
// True when an Explorer window of the drive was found (and asked to close).
bool DriveCloseExplorer(u32 drive);
void DriveRefreshShell(u32 drive);
// Where the files of a present drive are (its root); empty when the drive
// is not there.
std::string DriveFolder(u32 drive);
