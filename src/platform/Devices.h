// Stand-in for device control and drive letters (kernel32's CreateFileW on
// "\\.\" device names, DeviceIoControl, GetLogicalDrives, GetDriveTypeW,
// SetVolumeLabelW, GetVolumeInformationW). Nothing is really mounted.
//
// A device "\\.\NAME" is the driver registered as the service NAME: HKLM
// "SYSTEM\CurrentControlSet\Services\NAME" holds the library of the driver
// as "ImagePath", which is loaded on the first open and stays loaded. The
// library exports
//   u32 VemoxDriverControl(u32 code, const void* in, u32 inSize, void* out,
//                          u32 outSize, u32* returned)   (a Win32 error)
// and, optionally,
//   void VemoxDriverAttach(const PlatformDriveServices* services)
// through which it makes drive letters appear and go, as a volume driver
// does when it mounts.
//
// Drive letters live under the machine state root: drive X is the folder
// "drives/X" there, and "drives/X.drive" holds its type and label. Drive C
// is always present (a fixed disk, no folder of its own). The state is
// shared by every process of the machine that uses the same root.
#pragma once

#include <string>

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

// GetDriveTypeW answers.
constexpr u32 kWinDriveUnknown = 0;
constexpr u32 kWinDriveNoRootDir = 1;
constexpr u32 kWinDriveRemovable = 2;
constexpr u32 kWinDriveFixed = 3;
constexpr u32 kWinDriveRemote = 4;
constexpr u32 kWinDriveCdrom = 5;

struct PlatformDriveServices {
  // Drive number 0 (A) to 25 (Z); false when it is taken or cannot be made.
  bool (*addDrive)(u32 drive, u32 type, const char* label);
  bool (*removeDrive)(u32 drive);
};

// For tests and drivers: a drive appears (its folder is made) or goes (its
// folder and everything in it are removed). Drive C is neither.
bool PlatformDriveAdd(u32 drive, u32 type, const char* label);
bool PlatformDriveRemove(u32 drive);
// The folder of a present drive (empty when it is not there), its label.
std::string PlatformDriveFolder(u32 drive);
std::string PlatformDriveLabel(u32 drive);
// Every drive but C goes.
void PlatformDrivesClear();

// Closes a device handle; false when the handle is not one.
bool PlatformDeviceClose(OsHandle handle);

// The functions the kernel32 stand-in offers for devices and drives.
const PlatformFunction* PlatformDeviceFunctions(u32* count);
