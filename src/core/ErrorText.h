// Result codes with the facade's error text, for messages.
#pragma once

#include "core/Types.h"

// "0x" + 8 hex digits + ", " + the facade's error text of the code, at most
// 255 characters, in a per-thread buffer valid until the thread's next call.
// A code other than 0 first becomes the thread's last error.
const char* ErrorCodeText(u32 code);
