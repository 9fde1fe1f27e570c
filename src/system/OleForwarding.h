// The system functions the COM class library of this module calls by name,
// defined here so that the module has no load-time dependency on ole32,
// oleaut32 or gdi32: each forwards to the wrapper of the same name of its
// loader (and so to its signer check and exception policy). 35 are
// exported under the system names; the property frame is internal.
#pragma once

#include <cstddef>

#include "core/Guid.h"
#include "core/Types.h"
#include "platform/Gdi32.h"
#include "platform/Ole32.h"

#define VEMOX_EXPORT extern "C" __attribute__((visibility("default")))

VEMOX_EXPORT i32 CoCreateInstance(const GUID* clsid, void* outer, u32 context, const GUID* iid, void** object);
VEMOX_EXPORT void* CoTaskMemAlloc(size_t size);
VEMOX_EXPORT void CoTaskMemFree(void* block);
VEMOX_EXPORT void* CoTaskMemRealloc(void* block, size_t size);
VEMOX_EXPORT void* CreateDCW(const char16_t* driver, const char16_t* device, const char16_t* output, const void* mode);
VEMOX_EXPORT i32 CreateOleAdviseHolder(void** holder);
VEMOX_EXPORT void* CreateRectRgnIndirect(const WinRect* rect);
VEMOX_EXPORT i32 DeleteDC(void* dc);
VEMOX_EXPORT i32 GetDeviceCaps(void* dc, i32 index);
VEMOX_EXPORT i32 LPtoDP(void* dc, WinPoint* points, i32 count);
VEMOX_EXPORT i32 LoadRegTypeLib(const GUID* id, u16 major, u16 minor, u32 locale, void** library);
VEMOX_EXPORT i32 LoadTypeLib(const char16_t* path, void** library);
VEMOX_EXPORT i32 OleRegEnumVerbs(const GUID* clsid, void** verbs);
VEMOX_EXPORT i32 OleRegGetMiscStatus(const GUID* clsid, u32 aspect, u32* status);
VEMOX_EXPORT i32 OleRegGetUserType(const GUID* clsid, u32 form, char16_t** type);
VEMOX_EXPORT i32 OleSaveToStream(void* object, void* stream);
VEMOX_EXPORT i32 ReadClassStm(void* stream, GUID* clsid);
VEMOX_EXPORT i32 RegisterTypeLib(void* library, const char16_t* path, const char16_t* helpFolder);
VEMOX_EXPORT i32 RestoreDC(void* dc, i32 level);
VEMOX_EXPORT i32 SaveDC(void* dc);
VEMOX_EXPORT i32 SetMapMode(void* dc, i32 mode);
VEMOX_EXPORT i32 SetViewportOrgEx(void* dc, i32 x, i32 y, WinPoint* old);
VEMOX_EXPORT i32 SetWindowOrgEx(void* dc, i32 x, i32 y, WinPoint* old);
VEMOX_EXPORT i32 StringFromGUID2(const GUID* guid, char16_t* buffer, i32 size);
VEMOX_EXPORT char16_t* SysAllocString(const char16_t* text);
VEMOX_EXPORT char16_t* SysAllocStringByteLen(const char* data, u32 bytes);
VEMOX_EXPORT void SysFreeString(char16_t* text);
VEMOX_EXPORT u32 SysStringByteLen(const char16_t* text);
VEMOX_EXPORT u32 SysStringLen(const char16_t* text);
VEMOX_EXPORT i32 UnRegisterTypeLib(const GUID* id, u16 major, u16 minor, u32 locale, u32 kind);
VEMOX_EXPORT i32 VarUI4FromStr(const char16_t* text, u32 locale, u32 flags, u32* value);
VEMOX_EXPORT i32 VariantChangeType(WinVariant* destination, const WinVariant* source, u16 flags, u16 type);
VEMOX_EXPORT i32 VariantClear(WinVariant* variant);
VEMOX_EXPORT void VariantInit(WinVariant* variant);
VEMOX_EXPORT i32 WriteClassStm(void* stream, const GUID* clsid);

i32 ForwardOleCreatePropertyFrame(void* owner, u32 x, u32 y, const char16_t* caption, u32 objects, void** units,
                                   u32 pages, const GUID* pageIds, u32 locale, u32 reserved, void* reserved2);

#undef VEMOX_EXPORT
