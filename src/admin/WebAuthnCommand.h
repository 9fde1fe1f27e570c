// "-webauthn": a credential-creation request file becomes the answer file
// of the new credential ("-request", "-response"; "storage:" names reach
// the data store). Linking this module registers it.
#pragma once

#include "core/Types.h"

// True when the answer was written.
bool WebAuthnCommand(const char* options);
