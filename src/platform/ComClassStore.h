// The COM stand-in's registered classes: a class id is looked up under
// HKCR "CLSID\{...}\InprocServer32" in the registry stand-in, that library
// is loaded and its DllGetClassObject answers; CoFreeUnusedLibraries asks
// each loaded server's DllCanUnloadNow before letting it go. The loading is
// a hook: the system floor puts its loader (search and signer check) here;
// until then the facade's plain dlopen serves.
#pragma once

#include <string>
#include <vector>

#include "core/Guid.h"
#include "core/Types.h"

struct PlatformComServerLoader {
  void* (*load)(const char* path);  // a loader handle, null on failure
  void* (*find)(void* loaded, const char* name);
  void (*unload)(void* loaded);
};

// Null restores the plain loader.
void PlatformComSetServerLoader(const PlatformComServerLoader* loader);
// REGDB_E_CLASSNOTREG for a class without a library, CO_E_DLLNOTFOUND when
// the library does not load, CO_E_ERRORINDLL without DllGetClassObject.
i32 PlatformComGetClassObject(const GUID* clsid, const GUID* iid, void** object);
void PlatformComFreeUnusedLibraries();
// The paths of the servers loaded now, in load order.
std::vector<std::string> PlatformComLoadedServers();
// The servers unloaded since the last clear, in order.
std::vector<std::string> PlatformComUnloadedServers();
void PlatformComServersClear();
