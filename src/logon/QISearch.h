// QueryInterface answered from a table of the object's interfaces, through
// the shell's QISearch (loaded at run time): the COM objects of the logon
// faces and the shell extension share it.
#pragma once

#include "core/Types.h"
#include "platform/ComInterfaces.h"

// The entries are {interface id, offset of its table in the object}, ended
// by a null id. S_OK with a referenced interface, else E_NOINTERFACE (or
// E_POINTER) and a null out.
i32 CallQISearch(void* object, const WinQiTab* table, const GUID* iid, void** out);
