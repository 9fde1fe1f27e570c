// Operating-system facade: session actions (lock, log off, shut down,
// restart, sleep, hibernate, disconnect), the workstation's lock and the
// last session-change status, and the private desktop on which a prompt is
// shown over a dimmed picture of the user's screen.
#pragma once

#include "core/Types.h"

// Session actions: single values, not a mask (combined values do nothing).
enum OsSessionActionValue : u32 {
  kSessionActionNone = 0,
  kSessionActionLock = 1,
  kSessionActionLogout = 2,
  kSessionActionShutdown = 4,
  kSessionActionRestart = 8,
  kSessionActionSleep = 16,
  kSessionActionHibernate = 32,
  kSessionActionDisconnect = 64,
};

// Session-change codes as WM_WTSSESSION_CHANGE reports them.
constexpr u32 kSessionConsoleDisconnect = 2;
constexpr u32 kSessionRemoteDisconnect = 4;
constexpr u32 kSessionLock = 7;
constexpr u32 kSessionUnlock = 8;
constexpr u32 kSessionStatusUnknown = 0x80FFFFFF;

void OsSessionAction(u32 action, bool force);
// "none", "lock", "logout", "shutdown", "restart", "sleep", "hibernate",
// "disconnect" (ASCII case ignored); anything else 0.
u32 OsParseSessionAction(const char* text);
// "Lock" and so on; null for a value that is not an action.
const char* OsSessionActionName(u32 value);

// True when this call locked the workstation.
bool OsLockWorkstation();
// Mode 0 log off, 1 shut down, 2 restart; true when the request was taken.
bool OsExitWindows(u32 mode, bool force);
bool OsSuspend(bool hibernate, bool force);
// Starts the system folder's "tsdiscon.exe"; true when it started.
bool OsDisconnectSession();
// With the desktop test: switching to "Default" fails. Without: the last
// session status is a disconnect or a lock.
bool OsIsWorkstationLocked(bool desktopTest);

// The context's status; when unknown, "Status" of [Workstation] of the
// user configuration if not 0; else kSessionStatusUnknown.
u32 OsGetSessionStatus();
// Into the context and the user configuration.
void OsSetSessionStatus(u32 code);
// The session of this process's window station is active.
bool OsIsSessionActive();
// Asked once per process.
bool OsIsRemoteSession();

// The names of session-change codes come from the service layer above; a
// code without a name is not recorded by the secure desktop's window.
using OsSessionEventNamer = const char* (*)(u32 code);
void OsSetSessionEventNamer(OsSessionEventNamer namer);
// The registered name of a session-change code, or null.
const char* OsSessionEventName(u32 code);

// flags: bit 0 screenshot background, bit 1 solid colour, bit 7 wait with
// the lock test at the end; for the screenshot bits 8..15 the dimming
// percent (0 means 67, 255 no screenshot) and bits 16..23 the scale
// percent; for the colour bits 8..15 blue, 16..23 green, 24..31 red.
struct OsSecureDesktop {
  u32 flags;
  void* backgroundBitmap;
  void* backgroundWindow;
  void* previousThreadDesktop;
  void* inputDesktop;
  void* privateDesktop;
};

// Switches to a private desktop named by the file-name key. A desktop that
// cannot be made still gives a record (nothing switched).
bool OsBeginSecureDesktop(OsSecureDesktop** record, u32 flags);
// Waits for the workstation to be unlocked and for the private desktop to
// be the input desktop (at most "SecureDesktopWait" seconds of
// [Workstation], default 300), switches back and frees the record.
void OsEndSecureDesktop(OsSecureDesktop** record);
