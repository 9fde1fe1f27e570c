// The library as an in-process COM server: the four COM exports, the COM
// module's start and end and its lock count, and the choice of the class
// object for a class id (the credential provider's family, the shell
// extension, the scriptable control and its compatibility class id).
#pragma once

#include "core/Guid.h"
#include "core/Types.h"

extern "C" {
i32 DllGetClassObject(const GUID* clsid, const GUID* iid, void** object);
// S_OK only while no object or factory of the library lives.
i32 DllCanUnloadNow();
i32 DllRegisterServer();
i32 DllUnregisterServer();
}

// The full installation or removal of every face, with the library's
// folder; filled by the setup floor when it loads. True on success.
using ComSetupAll = bool (*)(bool install, const char* directory);
void ComSetSetupAll(ComSetupAll setup);
// True while DllRegisterServer or DllUnregisterServer runs the setup.
bool ComIsExportRegistration();

// Once per process; the flag says whether a registration asked.
void ComModuleInit(bool registration);
void ComModuleTerm();
// The module's lock count: each living control and class object and each
// LockServer(true) holds one.
void ComModuleLock();
void ComModuleUnlock();
// The lock count, logged when above 0.
u32 ActiveXHasReferences();

// True for the control's class id, and for the compatibility class id, which
// switches the compatibility version on; false without a process context.
bool IsPluginCtlClsid(const GUID* clsid);
// The compatibility version, empty while it is off.
const char* ComCompatibilityVersion();
