// The COM server entry of the library in the least form the shell extension
// needs: its class alone is handed out, and the library may go once no
// factory of it lives.
#include "agent/shellext/ComServerEntry.h"

#include "agent/shellext/ShellExtensionFactory.h"

extern "C" __attribute__((visibility("default"))) i32 DllGetClassObject(const GUID* clsid, const GUID* iid,
                                                                        void** object) {
  return ShellExtensionClassObject(clsid, iid, object);
}

extern "C" __attribute__((visibility("default"))) i32 DllCanUnloadNow() {
  return ShellExtensionCount() ? kComFalse : kComOk;
}
