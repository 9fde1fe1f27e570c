// The shell's light-weight utility library's stand-in ("shlwapi"): QISearch,
// the table-driven QueryInterface of COM objects.
#pragma once

#include "core/Types.h"
#include "platform/ComInterfaces.h"
#include "platform/PlatformLibrary.h"

const PlatformFunction* PlatformShlwapiFunctions(u32* count);
