// Operating-system facade: closing the kernel-object handles (events,
// mutexes, file mappings) that the kernel32 loader hands out.
#pragma once

#include "core/Types.h"

// True when the handle was open. Works without a process context, so that
// nothing stays open while the context goes away.
bool OsCloseHandle(OsHandle handle);
// The account that owns the object, as the kernel reports it: a peer
// that did not create an object cannot pose as its owner.
bool OsGetKernelObjectOwner(OsHandle handle, u32* userId);
// The real data size of a file mapping, whatever size its user assumes.
bool OsGetMappingSize(OsHandle handle, u64* size);
