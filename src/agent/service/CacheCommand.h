// The tool command "-cache": clears cached PINs and logon values, registers
// this session's token list, and reads or writes one cache value. Values of
// a protected kind are never shown: "-cache get" logs "********" for them,
// and "-data" or "-pin" given as "-" are read from standard input.
#pragma once

#include "core/Types.h"

// The text after "-cache "; 0, or 1 when the action failed.
u32 CacheCommand(const char* text);
// Stores the serial numbers of the main slots' tokens, joined with ";", as
// this session's token list.
bool CacheRegisterTokenList();
// Clears every cached PIN of this user in this session.
void CacheClearAllPin();
// Logs the token of this session's logon certificate out and clears its
// cached PIN.
void CacheClearLoggedOnPin();
