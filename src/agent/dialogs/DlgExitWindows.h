// The session-end prompt: the user chooses among the allowed session
// actions (lock, log off, shut down, restart, sleep, hibernate,
// disconnect) with a countdown to a default, and the choice is performed,
// or redirected to a configured action named "ExitWindowsRedirect" and the
// action's name.
//
// The settings word: bits 0-7 the allowed actions, 8-15 the default, 16-23
// the countdown in seconds (0: no prompt, the default at once), bit 24 no
// cancel, bit 26 force.
#pragma once

#include "core/Types.h"

constexpr u32 kExitWindowsDefaultSettings = 0x1E010F;
constexpr u32 kExitWindowsNoCancel = 0x1000000;
constexpr u32 kExitWindowsForce = 0x4000000;

// The "exitwindows" type of "-dialog": the session action performed, or 0.
u32 DlgShowExitWindows(const char* options);
// The chosen action's bit value, or 0.
u32 DlgExitWindowsPrompt(u32 settings);
// Performs (or redirects) one action; a value that is not one does nothing.
void DlgExitWindowsAction(u32 action, bool force);
// The "-exitwindows" tool command: no prompt.
void DlgExitWindowsCommand(const char* options);
// Registers "-exitwindows" with the dispatcher; the library does at load.
void DlgExitWindowsRegisterCommand();
