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

struct ServiceClientFunctions {
  ServiceRequestSender sendRequest = nullptr;
};

// Registers the sender (null, or a null function, removes it).
void ServiceClientRegister(const ServiceClientFunctions* functions);
bool ServiceClientAvailable();

// Sends the verb and the text with its placeholders expanded; 0 when the
// service answered (reply, when asked for, a new text or null), non-zero
// when it cannot be reached or refuses.
u32 SendServiceRequest(const char* verb, const char* text, char** reply);
