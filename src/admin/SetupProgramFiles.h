// Setup's program files: the running library and the data store's host
// programs and libraries copied into the install folder and removed again,
// the packages of [Install Packages] expanded into their folders, setup
// programs of the data store run as extra installers, and the data store's
// registry scripts ("i*.reg" on install, "u*.reg" on removal).
//
// On this platform a library's ".so" counts as the Windows ".dll".
//
// Configuration read: [Install Packages] numbered "name;target" entries
// ("%INSTALL%" is the install folder, "-" a folder without package).
//
// Log tag "Setup".
#pragma once

#include <string>

#include "core/Types.h"

class CConfig;
struct DataStoreEntry;

// The path with a trailing separator, unless it ends in one of either kind.
std::string SetupWithSeparator(std::string path);
bool SetupCopyFiles(const char* folder);
bool SetupDeleteFiles(const char* folder, CConfig* config);
// "SAME" when the destination holds the data already.
bool SetupWriteFile(const DataStoreEntry* entry, const char* destination);
// True only when every handled entry succeeded.
bool SetupPackages(bool install, const char* folder, CConfig* config);
// With the static configuration and its install folder.
bool SetupPackagesCommand(bool install);
// The library folder's "<key>setup.exe" with "-install -silent".
bool SetupExtraInstall();
bool SetupRegistryScripts(bool install);
// A data-store setup program run from a private folder (install only).
bool SetupRunExtraInstaller(bool install, const DataStoreEntry* entry);
// The loader's signer rule for a program setup runs: with [Load] Signer
// set (and not "none") its signing certificate must match the list, else
// it runs as a library without that demand would load.
bool SetupSignerAllows(const char* path);
// The static configuration ("static") with its conditions reset, or null.
CConfig* SetupOpenStaticConfig();
// [Install] Directory of the configuration, expanded, with a trailing
// separator; empty when absent, unless the product default is asked for:
// the program files folder and the product name.
bool SetupInstallFolder(CConfig* config, char* buffer, u32 size, bool productDefault = false);
// Writes the files into a fresh private temporary folder ("~<key>" and six
// characters, mode 0700), with a copy of this library when asked, runs the
// named one of them with the arguments (hidden, 180 seconds at most, as an
// argument vector) and deletes the folder again. True when the program ran
// and ended with 0.
bool SetupRunInPrivateFolder(const DataStoreEntry* files, const char* name, const char* arguments,
                             bool withLibrary);
