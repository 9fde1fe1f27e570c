// Operating-system facade: kernel-object handles.
#include "system/OsKernelObject.h"

#include "platform/Kernel32.h"

bool OsCloseHandle(OsHandle handle) { return handle != nullptr && PlatformCloseHandle(handle); }

bool OsGetKernelObjectOwner(OsHandle handle, u32* userId) {
  return handle != nullptr && PlatformKernelObjectOwner(handle, userId);
}

bool OsGetMappingSize(OsHandle handle, u64* size) {
  return handle != nullptr && PlatformMappingSize(handle, size);
}
