// The client of an installed volume-encryption driver of the TrueCrypt
// family: opening its device, the driver version, and the mount, dismount
// and mounted-list requests in the layout each driver version expects. The
// functions keep no state: the caller holds the handle and the version and
// serialises their use.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

constexpr u32 kDriverRequestVersion = 1;
constexpr u32 kDriverRequestMount = 2;
constexpr u32 kDriverRequestList = 3;
constexpr u32 kDriverRequestDismount = 4;

constexpr u32 kDriverMountedListSize = 13944;
constexpr u32 kDriverDriveCount = 26;
constexpr u32 kDriverNameUnits = 260;
constexpr u32 kDriverPasswordMax = 64;

// DriverMount results.
constexpr u32 kDriverMounted = 0;
constexpr u32 kDriverAlreadyMounted = 1;
constexpr u32 kDriverMountFailed = 2;
constexpr u32 kDriverBadKey = 3;
// DriverDismount results.
constexpr u32 kDriverDismounted = 0;
constexpr u32 kDriverDismountFailed = 1;
constexpr u32 kDriverFilesOpen = 2;

// Where a driver version keeps the fields of its mount request. A network
// flag offset of 0: the version has none.
struct DriverMountLayout {
  u32 size;
  u32 name;
  u32 passwordLength;
  u32 password;
  u32 drive;
  u32 network;
  u32 ones[3];
};

// The driver versions served (the version word masked with 0xFF0).
bool DriverIsSupported(u32 version);
// The control code of a request for the version; 0 for an unsupported
// version (the version request has one code for all).
u32 DriverControlCode(u32 version, u32 request);
bool DriverGetMountLayout(u32 version, DriverMountLayout* layout);
// The zero-filled mount request with the name (UTF-16 with its terminator,
// at most 260 units), the password (at most 64 bytes), the drive number and
// the network flag, when the version has one. False when the version or
// the sizes do not fit.
bool DriverBuildMountRequest(u32 version, const char16_t* name, const u8* password, u32 passwordLength, u32 drive,
                             bool network, std::vector<u8>* request);
// The dismount request's size for the version (12 or 16), 0 when none.
u32 DriverDismountSize(u32 version);

// The mounted list of a driver's answer: the mask and the 26 names. False
// (and an empty list) for an answer shorter than the list or a name without
// its terminator.
struct DriverMountedList {
  u32 mask = 0;
  std::u16string names[kDriverDriveCount];
};
bool DriverParseMountedList(const u8* answer, u32 length, DriverMountedList* list);
// The version word of the driver's answer to the version request.
bool DriverParseVersion(const u8* answer, u32 length, u32* version);

// "\\.\" and the name; the invalid handle value (kWinInvalidHandle) when
// the device is missing or its version is not served. The version is 0 when
// the driver did not tell it.
OsHandle DriverOpen(const char* name, u32* version);
void DriverClose(OsHandle device);
// The mask of mounted drives (bit n: drive "A" + n), 0 after a failed call;
// the names into the list when given.
u32 DriverGetMountedList(OsHandle device, u32 version, DriverMountedList* list);
bool DriverIsMounted(OsHandle device, u32 version, const char* path, u32* drive);
// On the drive asked for or, when it is not free, on the first free one
// (the drive used comes back in it).
u32 DriverMount(OsHandle device, u32 version, u32* drive, const char* path, const char* password,
                const char* label);
u32 DriverDismount(OsHandle device, u32 version, u32 drive, bool ignoreOpenFiles);
// The volume name the driver takes for the path ("UNC" in place of the
// first backslash of a UNC path), as UTF-16 of at most 260 units with the
// terminator, and whether it is a network path.
bool DriverVolumeName(std::u16string* name, const char* path, bool* network);
