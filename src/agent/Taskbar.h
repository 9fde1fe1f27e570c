// The notification-area icon as the convenience layer reaches it. The icon
// component never runs as a client in this build, so there is nothing to
// refresh and no progress to wait for.
#pragma once

#include "core/Types.h"

// Sends the command to the icon's window ("Taskbar") and waits for its
// answer; true when the answer is not 0.
bool TaskbarSendCommand(u32 command);

bool TaskbarIsClient();
void TaskbarRefresh();
bool TaskbarIsInProgress();
// Seconds to wait for the icon's progress; 0 without an icon.
u32 TaskbarProgressWait();
