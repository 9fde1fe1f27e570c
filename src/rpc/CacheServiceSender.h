// The least form of the cache client's part in service requests: every
// "monitor", "proxy", "endsession", "tpm" or "memory-mapping" request of
// this process goes to the cache service as an "Action" call over the
// Cache component's connection. The library registers it when it is
// loaded.
#pragma once

#include "core/Types.h"

// Sends one request; kServiceNotAvailable when the service cannot be
// reached, else the service's answer.
u32 CacheSendServiceRequest(const char* verb, const char* text, char** reply);
// Makes it the sender of SendServiceRequest.
void CacheRegisterServiceSender();
