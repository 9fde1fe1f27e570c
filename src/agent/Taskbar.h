// The notification-area icon as the rest of the library reaches it: the
// commands and trace text sent to the icon's window ("Taskbar") of the
// agent of this user, and the refresh the providers ask for.
#pragma once

#include "core/Types.h"

// Sends the command to the icon's window ("Taskbar") and waits for its
// answer; true when the answer is not 0.
bool TaskbarSendCommand(u32 command);

// An icon's window runs for this user and refreshes are on.
bool TaskbarIsClient();
// Starts a refresh round ("REFRESH"); false without sending while
// "RefreshTimeout" is 0.
bool TaskbarRefresh();
// The icon shows progress ("IN PROGRESS"); false without sending while
// "RefreshTimeout" is 0.
bool TaskbarIsInProgress();
// Seconds to wait for the icon's progress ("RefreshTimeout"); 0 without an
// icon.
u32 TaskbarProgressWait();
// Hands trace text to the icon's window as copy data; true when there is
// no such window or it took the text.
bool TaskbarSendTrace(const char* text, u32 length);
