// The client side of the service requests ("monitor", "proxy",
// "endsession", ...): the text goes over the cache client's connection to
// the system service. The cache client registers its sender here when it
// is built; until then every request answers "not available".
#pragma once

#include "core/Types.h"

// The result of a request while no sender is registered.
constexpr u32 kServiceNotAvailable = 1062;  // ERROR_SERVICE_NOT_ACTIVE

// Sends the verb and the (already expanded) text; 0 when the service
// answered, with a new reply text in *reply when reply is not null.
using ServiceRequestSender = u32 (*)(const char* verb, const char* text, char** reply);
// A named value of the cache service: set (length 0 removes it) and read
// (on 0, a new buffer for std::free, null with length 0 when missing).
using ServiceValueSetter = u32 (*)(const char* name, const u8* value, u32 length);
using ServiceValueGetter = u32 (*)(const char* name, u8** value, u32* length);

struct ServiceClientFunctions {
  ServiceRequestSender sendRequest = nullptr;
  ServiceValueSetter setValue = nullptr;
  ServiceValueGetter getValue = nullptr;
  // True when the service answers now; null: taken as reachable.
  bool (*isReachable)() = nullptr;
};

// Registers the functions (null, or a null member, removes them).
void ServiceClientRegister(const ServiceClientFunctions* functions);
// A sender is registered and, where it can tell, the service answers.
bool ServiceClientAvailable();
// True when named values reach a cache service.
bool ServiceClientHasValues();
// kServiceNotAvailable while no cache client is registered.
u32 ServiceClientSetValue(const char* name, const u8* value, u32 length);
u32 ServiceClientGetValue(const char* name, u8** value, u32* length);

// Sends the verb and the text with its placeholders expanded; 0 when the
// service answered (reply, when asked for, a new text or null), non-zero
// when it cannot be reached or refuses.
u32 SendServiceRequest(const char* verb, const char* text, char** reply);
