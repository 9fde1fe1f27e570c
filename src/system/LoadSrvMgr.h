// The service control manager loader: a second binding of "advapi32" for
// the service functions. On Linux the library is the advapi32 stand-in
// with the service database of platform/ServiceManager.h.
#pragma once

#include "core/Types.h"
#include "platform/ServiceManager.h"
#include "system/Load.h"

// Holds its own table, apart from the other advapi32 loader, so the service functions are resolved
// and unloaded on their own.
class CLoadSrvMgr : public CLoad {
 public:
  // Registers the object's own address, which is why the loader is used as one long-lived
  // instance.
  CLoadSrvMgr();
  ~CLoadSrvMgr() override;

  // All twelve are mandatory.
  bool Resolve() override;
  // Clears the table; also called by the destructor.
  void Unload() override;

  // Texts are UTF-8; a null text stays null. Failure value 0 (null).
  void* OpenSCManagerW(const char* machine, const char* database, u32 access);
  // The dependencies are names each ended by a zero and closed by an empty name, not one plain
  // string.
  void* CreateServiceW(void* manager, const char* name, const char* displayName, u32 access, u32 serviceType,
                       u32 startType, u32 errorControl, const char* binaryPath, const char* loadOrderGroup,
                       u32* tag, const char* dependencies, const char* account, const char* password);
  void* OpenServiceW(void* manager, const char* name, u32 access);
  i32 DeleteService(void* service);
  // Closes handles of the manager and of services alike, not the status handle from
  // RegisterServiceCtrlHandlerExW.
  i32 CloseServiceHandle(void* handle);
  // A count of 0 passes a null array to the library, whatever arguments holds.
  i32 StartServiceW(void* service, u32 count, const char** arguments);
  i32 ControlService(void* service, u32 control, WinServiceStatus* status);
  // Takes the handle that RegisterServiceCtrlHandlerExW returned, not one from OpenServiceW.
  i32 SetServiceStatus(void* statusHandle, const WinServiceStatus* status);
  i32 QueryServiceStatus(void* service, WinServiceStatus* status);
  void* RegisterServiceCtrlHandlerExW(const char* name, WinServiceHandlerEx handler, void* context);
  // On Windows this does not return until the services of the process have stopped.
  i32 StartServiceCtrlDispatcherW(const WinServiceTableEntry* table);

 private:
  // The field order is the order of kNames in the source file; change both together.
  struct Table {
    void* (*OpenSCManagerW)(const char16_t*, const char16_t*, u32);
    void* (*CreateServiceW)(void*, const char16_t*, const char16_t*, u32, u32, u32, u32, const char16_t*,
                            const char16_t*, u32*, const char16_t*, const char16_t*, const char16_t*);
    void* (*OpenServiceW)(void*, const char16_t*, u32);
    i32 (*DeleteService)(void*);
    i32 (*CloseServiceHandle)(void*);
    i32 (*StartServiceW)(void*, u32, const char16_t**);
    i32 (*ControlService)(void*, u32, WinServiceStatus*);
    i32 (*SetServiceStatus)(void*, const WinServiceStatus*);
    i32 (*QueryServiceStatus)(void*, WinServiceStatus*);
    void* (*RegisterServiceCtrlHandlerW)(const char16_t*, WinServiceHandler);
    void* (*RegisterServiceCtrlHandlerExW)(const char16_t*, WinServiceHandlerEx, void*);
    i32 (*StartServiceCtrlDispatcherW)(const WinServiceTableEntry*);
  };
  Table table_{};
};

CLoadSrvMgr& LoadSrvMgr();
