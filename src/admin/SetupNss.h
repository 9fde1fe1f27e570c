// Setup's registration of the library as a PKCS#11 module in the NSS
// certificate databases of the browsers: each Firefox (ESR) and
// Thunderbird profile that the product's profiles.ini lists, Chromium's
// shared database ($HOME/.pki/nssdb), and the databases of "-root" (a folder
// holding libnss3) with "-profiles" (a folder of profiles, or one database
// when its last component is "nssdb"). NSS is the system's libnss3, loaded
// by its absolute path; each database is opened once, the module added or
// removed by the product name, and NSS shut down again.
//
// A database that cannot be opened fails alone: its lines are logged and the
// others are still handled. A foreign module is never touched.
//
// Log tags "SetupPKCS11" and "NSS".
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

// The most characters of a path option ("-path", "-root", "-profiles").
constexpr u32 kSetupPathMax = 259;

// The "-path" folder with the library's file name when that stays under 260
// characters; without "-path" the install directory with it; else false.
bool SetupGetModulePath(const char* options, char* buffer, u32 size);

// The profile folders that a profiles.ini lists ([Profile*] sections, Path
// relative to the ini's folder when IsRelative=1, else absolute), each once,
// in the order of the file. Entries that name no usable path (empty, too
// long, relative without IsRelative=1, with a ".." component or a control
// character) are left out and counted in *refused (may be null).
std::vector<std::string> NssProfilesFromIni(const char* text, u32 length, const std::string& iniFolder,
                                            u32* refused);

// The "pkcs11 -install"/"-uninstall" step with its options.
bool SetupNss(bool install, const char* options);
// Every sub-folder of the profiles folder, or the folder itself when it ends
// in "nssdb": true when one succeeded or none failed.
bool SetupNssProfiles(bool install, const char* modulePath, const char* appFolder, const char* profiles);
// One database: the module added (when missing) or removed (when there).
bool NssSetupModule(bool install, const char* modulePath, const char* appFolder, const char* profile);
// "updateusermode": the per-user NSS and NPAPI registration; always false.
bool SetupUpdateUserMode();
