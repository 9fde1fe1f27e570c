// Symbolic names of Windows, CryptoAPI and PC/SC result codes for log lines.
#pragma once

#include "core/Types.h"

// Constant name of a known code, "OK" for 0; any other code gives "0x" and 8
// upper-case hex digits in a per-thread buffer that the calling thread's next
// unknown code overwrites. Null without a process context.
const char* HelperErrorName(u32 code);
