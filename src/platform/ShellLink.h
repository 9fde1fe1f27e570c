// The shell link class of the COM stand-in (CLSID_ShellLink): a link is
// saved as a freedesktop desktop entry, the Linux form of a Start-menu
// link. Path, arguments, description, working folder and icon are kept
// until Save writes "[Desktop Entry]" with Type=Application, Name (the
// description, else the file name without ".desktop"), Exec (the target,
// quoted when needed, and the arguments), Icon and Path.
#pragma once

#include <string>

#include "core/Types.h"

// A new link object (one reference) answering for the interface, or null.
i32 PlatformCreateShellLink(const void* iid, void** object);
// The desktop entry text of a link: the values the link was given.
std::string PlatformDesktopEntry(const std::string& name, const std::string& target, const std::string& arguments,
                                 const std::string& icon, const std::string& directory);
