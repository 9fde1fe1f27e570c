// The notification-area icon as the convenience layer reaches it. The icon
// component never runs as a client in this build, so there is nothing to
// refresh and no progress to wait for.
#pragma once

#include "core/Types.h"

bool TaskbarIsClient();
void TaskbarRefresh();
bool TaskbarIsInProgress();
// Seconds to wait for the icon's progress; 0 without an icon.
u32 TaskbarProgressWait();
