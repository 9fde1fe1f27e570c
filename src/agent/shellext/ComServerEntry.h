// The exported COM server entry points.
#pragma once

#include "core/Types.h"
#include "platform/ComInterfaces.h"

extern "C" {
i32 DllGetClassObject(const GUID* clsid, const GUID* iid, void** object);
// S_OK when the library may be unloaded, else S_FALSE.
i32 DllCanUnloadNow();
}
