// The least form of the cache client's part in service requests: every
// "monitor", "proxy", "endsession", "tpm" or "memory-mapping" request of
// this process goes to the cache service as an "Action" call over the
// Cache component's connection, and named values as "SetValue" and
// "GetValue" calls. The library registers it when it is
// loaded.
#pragma once

#include "core/Types.h"

// Sends one request; kServiceNotAvailable when the service cannot be
// reached, else the service's answer.
u32 CacheSendServiceRequest(const char* verb, const char* text, char** reply);
// A named value of the cache service (the token-management marker among
// them): set (length 0 removes it) and read (null with length 0 when
// missing).
u32 CacheSendSetValue(const char* name, const u8* value, u32 length);
u32 CacheSendGetValue(const char* name, u8** value, u32* length);
// True when a cache service answers on the configured connection.
bool CacheServiceReachable();
// Makes them the sender of SendServiceRequest and the named values.
void CacheRegisterServiceSender();
