#include "system/OleForwarding.h"

#include "system/LoadGDI32.h"
#include "system/LoadOle32.h"
#include "system/LoadOleAut32.h"

i32 CoCreateInstance(const GUID* clsid, void* outer, u32 context, const GUID* iid, void** object) { return LoadOle32().CoCreateInstance(clsid, outer, context, iid, object); }
void* CoTaskMemAlloc(size_t size) { return LoadOle32().CoTaskMemAlloc(size); }
void CoTaskMemFree(void* block) { LoadOle32().CoTaskMemFree(block); }
void* CoTaskMemRealloc(void* block, size_t size) { return LoadOle32().CoTaskMemRealloc(block, size); }
void* CreateDCW(const char16_t* driver, const char16_t* device, const char16_t* output, const void* mode) { return LoadGDI32().CreateDCW(driver, device, output, mode); }
i32 CreateOleAdviseHolder(void** holder) { return LoadOle32().CreateOleAdviseHolder(holder); }
void* CreateRectRgnIndirect(const WinRect* rect) { return LoadGDI32().CreateRectRgnIndirect(rect); }
i32 DeleteDC(void* dc) { return LoadGDI32().DeleteDC(dc); }
i32 GetDeviceCaps(void* dc, i32 index) { return LoadGDI32().GetDeviceCaps(dc, index); }
i32 LPtoDP(void* dc, WinPoint* points, i32 count) { return LoadGDI32().LPtoDP(dc, points, count); }
i32 LoadRegTypeLib(const GUID* id, u16 major, u16 minor, u32 locale, void** library) { return LoadOleAut32().LoadRegTypeLib(id, major, minor, locale, library); }
i32 LoadTypeLib(const char16_t* path, void** library) { return LoadOleAut32().LoadTypeLib(path, library); }
i32 OleRegEnumVerbs(const GUID* clsid, void** verbs) { return LoadOle32().OleRegEnumVerbs(clsid, verbs); }
i32 OleRegGetMiscStatus(const GUID* clsid, u32 aspect, u32* status) { return LoadOle32().OleRegGetMiscStatus(clsid, aspect, status); }
i32 OleRegGetUserType(const GUID* clsid, u32 form, char16_t** type) { return LoadOle32().OleRegGetUserType(clsid, form, type); }
i32 OleSaveToStream(void* object, void* stream) { return LoadOle32().OleSaveToStream(object, stream); }
i32 ReadClassStm(void* stream, GUID* clsid) { return LoadOle32().ReadClassStm(stream, clsid); }
i32 RegisterTypeLib(void* library, const char16_t* path, const char16_t* helpFolder) { return LoadOleAut32().RegisterTypeLib(library, path, helpFolder); }
i32 RestoreDC(void* dc, i32 level) { return LoadGDI32().RestoreDC(dc, level); }
i32 SaveDC(void* dc) { return LoadGDI32().SaveDC(dc); }
i32 SetMapMode(void* dc, i32 mode) { return LoadGDI32().SetMapMode(dc, mode); }
i32 SetViewportOrgEx(void* dc, i32 x, i32 y, WinPoint* old) { return LoadGDI32().SetViewportOrgEx(dc, x, y, old); }
i32 SetWindowOrgEx(void* dc, i32 x, i32 y, WinPoint* old) { return LoadGDI32().SetWindowOrgEx(dc, x, y, old); }
i32 StringFromGUID2(const GUID* guid, char16_t* buffer, i32 size) { return LoadOle32().StringFromGUID2(guid, buffer, size); }
char16_t* SysAllocString(const char16_t* text) { return LoadOleAut32().SysAllocString(text); }
char16_t* SysAllocStringByteLen(const char* data, u32 bytes) { return LoadOleAut32().SysAllocStringByteLen(data, bytes); }
void SysFreeString(char16_t* text) { LoadOleAut32().SysFreeString(text); }
u32 SysStringByteLen(const char16_t* text) { return LoadOleAut32().SysStringByteLen(text); }
u32 SysStringLen(const char16_t* text) { return LoadOleAut32().SysStringLen(text); }
i32 UnRegisterTypeLib(const GUID* id, u16 major, u16 minor, u32 locale, u32 kind) { return LoadOleAut32().UnRegisterTypeLib(id, major, minor, locale, kind); }
i32 VarUI4FromStr(const char16_t* text, u32 locale, u32 flags, u32* value) { return LoadOleAut32().VarUI4FromStr(text, locale, flags, value); }
i32 VariantChangeType(WinVariant* destination, const WinVariant* source, u16 flags, u16 type) { return LoadOleAut32().VariantChangeType(destination, source, flags, type); }
i32 VariantClear(WinVariant* variant) { return LoadOleAut32().VariantClear(variant); }
void VariantInit(WinVariant* variant) { LoadOleAut32().VariantInit(variant); }
i32 WriteClassStm(void* stream, const GUID* clsid) { return LoadOle32().WriteClassStm(stream, clsid); }

i32 ForwardOleCreatePropertyFrame(void* owner, u32 x, u32 y, const char16_t* caption, u32 objects, void** units,
                                   u32 pages, const GUID* pageIds, u32 locale, u32 reserved, void* reserved2) {
  return LoadOleAut32().OleCreatePropertyFrame(owner, x, y, caption, objects, units, pages, pageIds, locale, reserved,
                                               reserved2);
}
