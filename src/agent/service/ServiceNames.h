// The names of service controls, service states, power events and session
// events, for the log and for the event dispatch.
#pragma once

#include "core/Types.h"
#include "system/OsSession.h"

constexpr u32 kSessionQueryEnd = 0x80000001;
constexpr u32 kSessionEnd = 0x80000002;

// "UNKNOWN" for a code without a name.
const char* ServiceControlName(u32 control);
const char* ServiceStateName(u32 state);
// Null for a code without a name (it is ignored).
const char* PowerEventName(u32 code);
const char* SessionEventName(u32 code);
