// Who sent the request a serving serializer is answering, as its transport
// learnt it from the kernel; for the services that decide by the caller.
#pragma once

#include "core/Types.h"

struct OsPeerIdentity;

// The caller's identity. Frames handed over directly (no transport) come
// from inside this process; false when the transport could not tell.
bool SerializeCallerIdentity(OsPeerIdentity* peer);
// The serving account's own user or the system account: what may change
// the service itself.
bool SerializeCallerIsTrusted(const OsPeerIdentity& peer);
