// The notification-area icon's window procedure, its popup menus and its
// commands. A command is a WM_COMMAND word to the icon's hidden window:
// bits 0-7 the command, the other bytes its arguments (a token entry,
// PIN and item index, a certificate id, a link index). Every menu is built
// and every command runs on the thread that owns the window.
//
// Configuration read here:
//   [Service Taskbar] ActionList  ";" pairs of a menu name ("about",
//                     "view-token", "logon-token", "logout-token", "help",
//                     "support", "admin") and an action: the name of an
//                     entry of section "Action", else a command text; empty
//                     or "none" switches the entry off
//   [Menu] TaskbarToken  ";" token submenu items: action, label[, condition]
//   [Menu] Taskbar       ";" links: action[:condition], label
#pragma once

#include "core/Types.h"

struct CTaskbar;

// Command ids.
enum TaskbarCommandId : u32 {
  kTaskbarAbout = 1,
  kTaskbarRefreshCommand = 2,
  kTaskbarExit = 3,
  kTaskbarTokenView = 4,
  kTaskbarTokenLogon = 5,
  kTaskbarTokenLogout = 6,
  kTaskbarTokenItem = 7,
  kTaskbarCertView = 8,
  kTaskbarHelp = 9,
  kTaskbarSupport = 10,
  kTaskbarAdmin = 11,
  kTaskbarLink = 12,
  kTaskbarTraceToggle = 13,
  kTaskbarTraceOpen = 14,
  kTaskbarTraceClear = 15,
  kTaskbarPause = 16,
  kTaskbarContinue = 17,
  kTaskbarHideIcon = 18,
  kTaskbarShowIconCommand = 19,
  kTaskbarInProgress = 20,
  kTaskbarExternFirst = 100,
};

intptr_t TaskbarWindowProc(void* window, u32 message, uintptr_t wparam, intptr_t lparam);
// The command's answer (0 but for "IN PROGRESS").
intptr_t TaskbarCommand(CTaskbar* taskbar, u32 command);
const char* TaskbarCommandName(u32 id);
// A new text (std::free) of the menu action of ids 1, 4, 5, 6, 9, 10 and
// 11, or null when it is switched off or has none.
char* TaskbarGetAction(u32 id);
bool TaskbarHasAction(u32 id);
// Builds, shows and frees the popup menu.
void TaskbarPopup(CTaskbar* taskbar);
// Closes the icon's window and the agent's; without force not while the
// process monitor watches the host on a client installation.
void TaskbarClose(CTaskbar* taskbar, bool force);
// The certificate id of a certificate's DER: the first four bytes of its
// SHA-1 thumbprint little-endian, bit 31 cleared, bits 0-7 the command 8.
u32 TaskbarCertificateId(const u8* der, u32 length);
