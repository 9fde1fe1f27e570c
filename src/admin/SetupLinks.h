// Setup's uninstall entry (HKLM "...\CurrentVersion\Uninstall\<key>") and
// its Start-menu links: a product folder in the common Programs folder
// whose links are desktop entries made through the COM stand-in's shell
// link class, one per [Menu] Start entry whose action runs "self ...".
//
// Configuration read: [Install] ContactSupport; [Menu] Start ("action,link
// name;..."); [Action] through the token events.
//
// Log tag "Setup" (links "Helper").
#pragma once

#include <string>

#include "core/Types.h"

class CConfig;

// The suffix of a link file on this platform.
constexpr char kSetupLinkSuffix[] = ".desktop";

bool SetupUninstallEntry(bool install, const char* folder, CConfig* config);
// True when at least one link was made.
bool SetupCreateShortcuts(CConfig* config, const char* folder);
// With the shared configuration and the install directory.
bool SetupShortcutsCommand();
// Removes the product's Start-menu folder; true when it is gone.
bool SetupDeleteShortcuts();
// "-name folder/link" "-app program" "-cmd arguments".
bool SetupLinkCreate(const char* options);
// "-name folder/link": the whole folder goes.
bool SetupLinkDelete(const char* options);
bool SetupCreateLink(const char* target, const char* arguments, const char* icon, i32 iconIndex,
                     const char* linkPath);
// The sum of the ".exe" and ".so"/".dll" files under the folder, in
// kilobytes rounded.
u32 SetupEstimateSize(const char* folder);
// The publisher: the maker with its legal form, behind ", OEM " the rest.
std::string SetupPublisher();
