// The service component "Crypt": keeps container volumes of the encryption
// driver mounted while the user's token can open their key files and
// dismounts them when it cannot; a drive monitor mounts the containers it
// finds on removable drives as they come and dismounts them as they go.
// "-crypt" does the same by hand and writes key files. Log tag "Crypt".
//
// One lock serialises the update rounds, the monitor and the command on
// the drive table, the driver handle and the plug-in handle.
//
// Configuration read here:
//   [Service Crypt]  Name (default "TrueCrypt"), DriveKeepConnected,
//                    DriveOpen, DriveClose (default on), DriveMonitor
//                    (default off); numbered values "letter;label;path"
//   [MiniDriver]     enabled: key files use the external certificate source
#pragma once

#include "core/Types.h"

class CConfig;

constexpr u32 kCryptDriveRecords = 16;
constexpr u32 kCryptStart = 0;
constexpr u32 kCryptStop = 2;
constexpr u32 kCryptRound = 3;

struct CryptDriveRecord {
  u32 drive = 0;  // 0: the first free drive
  char* path = nullptr;
  char* label = nullptr;
  bool mounted = false;
  bool dismountWhenUnavailable = false;
  // The removable drive the container came from, plus one; 0 for none.
  u32 removable = 0;
};

void ServiceCrypt(u32 kind, CConfig* config);
bool CryptInitialize(CConfig* config);
void CryptFinalize();
void CryptLoadDrives(CConfig* config);
// mountedRemovable: the removable drive plus one (0: a configured volume).
bool CryptAddDrive(u32 drive, const char* label, const char* path, u32 mountedRemovable);
bool CryptRemoveDrive(const char* path);
bool CryptIsMounted(const char* path, u32* drive);
u32 CryptMount(u32 drive, const char* path, const char* password, const char* label, bool openExplorer);
// 1 when the key file cannot be read or decrypted.
u32 CryptMountWithKeyFile(u32 drive, const char* path, const char* label, bool openExplorer);
i32 CryptMountAll();
u32 CryptDismount(u32 drive, bool ignoreOpenFiles);
void CryptDismountAll(bool ignoreOpenFiles);
bool CryptCheckDrives();
void CryptStartMonitor();
void CryptStopMonitor();
void CryptScanDrive(u32 drive);
void CryptDriveRemoved(u32 drive);
// "-crypt " and the text behind it.
u32 DriveCommand(const char* arguments);
// "A" to "Z" (either case) give 0 to 25, anything else its number.
u32 DriveParseLetter(const char* text);

// For tests: a copy of the table (texts borrowed until the next change).
u32 CryptGetDrives(CryptDriveRecord* records, u32 capacity);
bool CryptIsInitialized();
