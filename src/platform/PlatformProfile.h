// The platform profile: what this machine answers when the library asks
// the questions of a Windows host (which Windows version and edition, what
// kind of session, whether the browser runs in protected mode).
//
// The profile is the file "platform.cfg" in the machine state root
// ($VEMOX_ROOT/platform.cfg, else /var/lib/vemox/platform.cfg), written in
// the configuration text format, section [Platform]:
//
//   Version=10.0           major.minor of Windows
//   Release=22H2           the release text ("DisplayVersion")
//   Edition=client         "client" (workstation) or "server"
//   SessionKind=console    "console", "rdp", "ica" or "vdp" (Horizon)
//   RemoteSession=0        1 for a remote session; default 1 for every
//                          session kind but "console"
//   WinStation=Console     the window-station name of the session; default
//                          by kind: "Console", "RDP-Tcp#0", "ICA-TCP#0"
//   ProtectedMode=0        1 when the host browser runs in protected mode
//   VdpChannels=           ';' list of the Horizon side channels available
//   RemoteProducts=        ';' list of the remote-desktop products installed
//                          ("horizon", "citrix"); default: the session kind's
//
// A missing file or key gives the default shown. The file is read at each
// question, so that a test can change the answers on the fly.
#pragma once

#include <string>

#include "core/Types.h"

struct PlatformProfile {
  u32 version = 0;  // major << 16 | minor
  std::string release;
  bool clientEdition = true;
  std::string sessionKind;
  bool remoteSession = false;
  std::string winStation;
  bool protectedMode = false;
  std::string vdpChannels;
  std::string remoteProducts;
};

// The profile file's path; false without a state root.
bool PlatformProfilePath(char* buffer, u32 size);
// The profile with its defaults filled in; false only when it could not be
// built (the profile then holds the defaults).
bool PlatformReadProfile(PlatformProfile* profile);

// A version text as a value major << 16 | minor: one or two digits, an
// optional '.', then one or two digits or "H1" (4) or "H2" (9), so that
// release names (21H2, 2009) read like versions; comparison 2 for a
// trailing '+' (at least), 1 for '-' (at most), else 0 (equal).
u32 PlatformParseVersion(const char* text, u32* comparison);
// True when the running version matches the text; texts with a major
// above 16 are release names and compare with the release text.
bool PlatformCheckWindowsVersion(const char* text);
bool PlatformIsClientEdition();
bool PlatformIsRemoteSession();
bool PlatformIsProtectedMode();
// The window-station name begins with the prefix (letter case counts).
bool PlatformIsWinStationType(const char* prefix);
// An ICA or RDP session, as the terminal-server library reports it.
bool PlatformIsTerminalSession();
// The local socket name of a stand-in endpoint of this machine: the prefix
// and a hash of the machine's state root and the name ("" when the root
// cannot be named), so that every test root has endpoints of its own.
std::string PlatformEndpointName(const char* prefix, const std::string& name);
// A Horizon session; with a channel name other than "default", that side
// channel must be available too.
bool PlatformIsVdpSession(const char* channel);
