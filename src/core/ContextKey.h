// The file-name key of the live context, taken from the library's own path
// on first use.
#pragma once

#include "core/Types.h"

// Empty without a context.
const char* ContextGetKey();
