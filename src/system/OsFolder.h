// Operating-system facade: the special folders the library works in.
//
// All emulated platform state lies under one root. With VEMOX_ROOT set:
//   machine state   $VEMOX_ROOT/
//   per-user state  $VEMOX_ROOT/users/<account>/   (the user profiles: $VEMOX_ROOT/users/)
// otherwise machine state in /var/lib/vemox/ and per-user state in
// $XDG_DATA_HOME/vemox/ (default ~/.local/share/vemox/), the profiles being
// the home folders beside the user's own.
//
// The Windows shell folders map onto it:
//   roaming and local application data   the per-user root
//   LocalAppDataLow                      per-user root + "low/"
//   Internet cache (virtualized root)    per-user root + "cache/"
//   common application data, Program Files (32 and 64 bit)   the machine root
//   user profile                         $VEMOX_ROOT/users/<account>/, else the home folder
//   system folder                        the folder of the C library; what
//                                        setup writes there (provider copies)
//                                        goes to machine root + "system32/"
//                                        while VEMOX_ROOT is set
//   common Programs (Start menu)         machine root + "programs/" while
//                                        VEMOX_ROOT is set, else the
//                                        system's applications folder
//   other programs' machine-wide folders machine root + the system path
//   (browser manifests and plug-ins)     while VEMOX_ROOT is set
// Every folder result ends with '/'.
#pragma once

#include "core/Guid.h"
#include "core/Types.h"
#include "system/OsFile.h"

// Shell folder numbers (CSIDL values).
constexpr u32 kCsidlCommonPrograms = 0x17;
constexpr u32 kCsidlAppData = 0x1A;
constexpr u32 kCsidlLocalAppData = 0x1C;
constexpr u32 kCsidlCommonAppData = 0x23;
constexpr u32 kCsidlWindows = 0x24;
constexpr u32 kCsidlSystem = 0x25;
constexpr u32 kCsidlProgramFiles = 0x26;
constexpr u32 kCsidlProfile = 0x28;
constexpr u32 kCsidlProgramFilesX86 = 0x2A;

// Known-folder identifiers.
constexpr GUID kFolderLocalAppDataLow = {
    0xA520A1A4, 0x1780, 0x4FF6, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}};
constexpr GUID kFolderUserProfiles = {
    0x0762D272, 0xC50A, 0x4BB0, {0xA3, 0x82, 0x69, 0x7D, 0xCD, 0x72, 0x9B, 0x80}};
constexpr GUID kFolderInternetCache = {
    0x352481E8, 0x33BE, 0x4251, {0xBA, 0x85, 0x60, 0x07, 0xCA, 0xED, 0xCF, 0x9D}};

// Modes of OsRedirectSystemPath.
constexpr u32 kRedirectTo32Bit = 0;
constexpr u32 kRedirectTo64Bit = 6;

// The root folder of the machine's or the current user's emulated state.
bool OsGetStateRoot(bool perUser, char* buffer, u32 size);
// The per-user state root an account has under a machine root of the form
// VEMOX_ROOT names.
bool OsGetUserStateRootUnder(const char* machineRoot, u32 uid, char* buffer, u32 size);
// True when the absolute path lies in the current user's state (the
// per-user root or below) or is the user's configuration file: what is
// there is the user's alone, whatever the umask.
bool OsIsUserStatePath(const char* path);
// The mode a new folder gets: 0700 in the user's state and for the folders
// on the way to it inside the home folder; 0711 for the folder of the
// emulated profiles (each account passes to its own, none lists them); else
// 0777, which the umask narrows.
u32 OsNewFolderMode(const char* path);
// Creates the missing folders of the absolute path: those of the user's
// state and on the way to it as OsNewFolderMode says, the others with the
// mode (narrowed by the umask). True when the folder exists.
bool OsCreateFolderPath(const char* folder, u32 mode);
// The per-user state root of an account by its user id; the caller's own
// is that of OsGetStateRoot. False for an unknown account.
bool OsGetStateRootOfUser(u32 uid, char* buffer, u32 size);
bool OsGetFolderPath(u32 csidl, char* buffer, u32 size);
bool OsGetKnownFolderPath(const GUID& folder, char* buffer, u32 size);
// The folder of the system's libraries (the path macro "%SYSTEM%"); cached.
bool OsGetSystemDirectory(char* buffer, u32 size);
// The system folder that setup copies providers into and the provider
// routers find them in: under the machine root while VEMOX_ROOT is set
// (created), else the system folder itself.
bool OsGetSetupSystemDirectory(char* buffer, u32 size);
// The user's temporary folder: $VEMOX_ROOT/users/<account>/tmp/ (created,
// mode 0700) when the root is set, else $TMPDIR, else /tmp/.
bool OsGetTempDirectory(char* buffer, u32 size);
bool OsGetInstallDirectory(char* buffer, u32 size);
bool OsSetInstallDirectory(const char* path);
bool OsHasInstalledLibrary();
// The user's home folder ($HOME, else the account's), where the browsers
// keep their per-user folders.
bool OsGetHomeDirectory(char* buffer, u32 size);
// A machine-wide folder of another program (an absolute system path such
// as a browser's manifest folder): under the machine root while VEMOX_ROOT
// is set, else the path itself; with a trailing separator.
bool OsGetSystemWideFolder(const char* systemPath, char* buffer, u32 size);
// The per-user data folder (normal or low-integrity kind) + the file-name
// key + '/', created with its parents when asked; the text "none" and false
// when it cannot be named.
bool OsGetUserDataDirectory(bool low, char* buffer, u32 size, bool create);
// Path of the local (per-user) or main (machine-wide) configuration file.
bool OsGetConfigurationPath(bool local, char* buffer, u32 size, bool create);
bool OsSetConfigurationPath(bool local, const char* path);
bool OsGetVirtualizedRoot(char* buffer, u32 size);
// Rewrites a path between the 64-bit and the 32-bit folder names (the
// Windows names and the Linux multiarch library folders); true when the new
// path was written (it differs and holds a '*' or exists).
bool OsRedirectSystemPath(u32 mode, char* path, u32 size);
// Calls back with the data folder of the current user, then with that of
// every other user profile; returns the number of callbacks.
u32 OsEnumUserDataDirectories(void* context, OsEnumCallback callback);
