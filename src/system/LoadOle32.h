// The COM loader ("ole32"): COM initialisation, class creation, task memory
// and the OLE registration queries. On Linux the library is the stand-in of
// platform/Ole32.h. All but ReadClassStm are mandatory; a COM call of a
// missing library answers NTE_NOT_SUPPORTED (0x80090029), an allocation
// null, a count 0.
#pragma once

#include <cstddef>

#include "core/Guid.h"
#include "core/Types.h"
#include "platform/Ole32.h"
#include "system/Load.h"

class CLoadOle32 : public CLoad {
 public:
  CLoadOle32();
  ~CLoadOle32() override;

  bool Resolve() override;
  void Unload() override;

  i32 CoCreateInstance(const GUID* clsid, void* outer, u32 context, const GUID* iid, void** object);
  i32 CoGetObject(const char16_t* name, void* bind, const GUID* iid, void** object);
  // The class object of a registered class (the stand-in loads its server).
  i32 CoGetClassObject(const GUID* clsid, u32 context, void* server, const GUID* iid, void** object);
  // Unloads the servers whose DllCanUnloadNow answers S_OK.
  void CoFreeUnusedLibraries();
  i32 CoInitialize(void* reserved);
  i32 CoInitializeEx(void* reserved, u32 flags);
  void* CoTaskMemAlloc(size_t size);
  void CoTaskMemFree(void* block);
  void* CoTaskMemRealloc(void* block, size_t size);
  void CoUninitialize();
  i32 CreateOleAdviseHolder(void** holder);
  i32 OleRegEnumVerbs(const GUID* clsid, void** verbs);
  i32 OleRegGetMiscStatus(const GUID* clsid, u32 aspect, u32* status);
  i32 OleRegGetUserType(const GUID* clsid, u32 form, char16_t** type);
  i32 OleSaveToStream(void* object, void* stream);
  i32 ReadClassStm(void* stream, GUID* clsid);
  i32 StringFromGUID2(const GUID* guid, char16_t* buffer, i32 size);
  i32 WriteClassStm(void* stream, const GUID* clsid);

 private:
  struct Table {
    i32 (*CoCreateInstance)(const GUID*, void*, u32, const GUID*, void**);
    i32 (*CoGetObject)(const char16_t*, void*, const GUID*, void**);
    i32 (*CoInitialize)(void*);
    i32 (*CoInitializeEx)(void*, u32);
    void* (*CoTaskMemAlloc)(size_t);
    void (*CoTaskMemFree)(void*);
    void* (*CoTaskMemRealloc)(void*, size_t);
    void (*CoUninitialize)();
    i32 (*CreateOleAdviseHolder)(void**);
    i32 (*OleRegEnumVerbs)(const GUID*, void**);
    i32 (*OleRegGetMiscStatus)(const GUID*, u32, u32*);
    i32 (*OleRegGetUserType)(const GUID*, u32, char16_t**);
    i32 (*OleSaveToStream)(void*, void*);
    i32 (*ReadClassStm)(void*, GUID*);
    i32 (*StringFromGUID2)(const GUID*, char16_t*, i32);
    i32 (*WriteClassStm)(void*, const GUID*);
    i32 (*CoGetClassObject)(const GUID*, u32, void*, const GUID*, void**);
    void (*CoFreeUnusedLibraries)();
  };
  Table table_{};
};

// The process-wide loader; in both lists of ResetFailedLoads and
// ReleaseAllLoaders.
CLoadOle32& LoadOle32();
