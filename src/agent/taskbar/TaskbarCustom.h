// The "-taskbar" tool command: an icon of its own whose popup menu comes
// from the command line ("-menu": items "action,label[,default]" joined by
// ";", at most 255 characters), with "-icon" (an icon id), "-name" (the
// window's name) and "-tip". The message loop runs on the calling thread
// until the window is closed.
#pragma once

#include "core/Types.h"

// 0 when the icon ran, 1 when it could not.
u32 TaskbarCustomCommand(const char* options);
void TaskbarRegisterCommand();
