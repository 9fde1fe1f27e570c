// The names behind the placeholders "{component-csp}", "{component-ksp}"
// and "{component-md}": the configured CryptoAPI provider, the key storage
// provider, and the system's smart-card provider that reaches the library
// through its minidriver. Handed to the placeholder expansion at load.
#pragma once

#include "core/Types.h"

// False for another component or a buffer too small.
bool ComponentProviderName(const char* component, char* buffer, u32 size);
