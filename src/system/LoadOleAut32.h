// The automation loader ("oleaut32"): length-prefixed strings, variants,
// type libraries and the property frame. On Linux the library is the
// stand-in of platform/Ole32.h. All entries are mandatory; failure values
// as for the COM loader.
#pragma once

#include <cstddef>

#include "core/Guid.h"
#include "core/Types.h"
#include "platform/Ole32.h"
#include "system/Load.h"

// Each public wrapper has a slot of the same name and signature in the private Table. CLoad
// supplies the shared machinery for resolving and calling, so this class adds just the typed
// entries and the table they use.
class CLoadOleAut32 : public CLoad {
 public:
  CLoadOleAut32();
  ~CLoadOleAut32() override;

  bool Resolve() override;
  void Unload() override;

  char16_t* SysAllocString(const char16_t* text);
  // Accepts raw bytes, so the data need not be text.
  char16_t* SysAllocStringByteLen(const char* data, u32 bytes);
  void SysFreeString(char16_t* text);
  u32 SysStringLen(const char16_t* text);
  u32 SysStringByteLen(const char16_t* text);
  void VariantInit(WinVariant* variant);
  i32 VariantClear(WinVariant* variant);
  i32 VariantChangeType(WinVariant* destination, const WinVariant* source, u16 flags, u16 type);
  i32 VarUI4FromStr(const char16_t* text, u32 locale, u32 flags, u32* value);
  i32 RegisterTypeLib(void* library, const char16_t* path, const char16_t* helpFolder);
  i32 UnRegisterTypeLib(const GUID* id, u16 major, u16 minor, u32 locale, u32 kind);
  i32 LoadTypeLib(const char16_t* path, void** library);
  i32 LoadRegTypeLib(const GUID* id, u16 major, u16 minor, u32 locale, void** library);
  i32 OleCreatePropertyFrame(void* owner, u32 x, u32 y, const char16_t* caption, u32 objects, void** units, u32 pages, const GUID* pageIds, u32 locale, u32 reserved, void* reserved2);

 private:
  // Slots are filled by position from the name list in the source file. SysStringLen and
  // SysStringByteLen have the same type, so swapping them here alone would compile, yet each would
  // then return the other's count: 3 instead of 6 for a string of three units.
  struct Table {
    char16_t* (*SysAllocString)(const char16_t*);
    char16_t* (*SysAllocStringByteLen)(const char*, u32);
    void (*SysFreeString)(char16_t*);
    u32 (*SysStringLen)(const char16_t*);
    u32 (*SysStringByteLen)(const char16_t*);
    void (*VariantInit)(WinVariant*);
    i32 (*VariantClear)(WinVariant*);
    i32 (*VariantChangeType)(WinVariant*, const WinVariant*, u16, u16);
    i32 (*VarUI4FromStr)(const char16_t*, u32, u32, u32*);
    i32 (*RegisterTypeLib)(void*, const char16_t*, const char16_t*);
    i32 (*UnRegisterTypeLib)(const GUID*, u16, u16, u32, u32);
    i32 (*LoadTypeLib)(const char16_t*, void**);
    i32 (*LoadRegTypeLib)(const GUID*, u16, u16, u32, void**);
    i32 (*OleCreatePropertyFrame)(void*, u32, u32, const char16_t*, u32, void**, u32, const GUID*, u32, u32, void*);
  };
  // Starts with all slots null, which the void wrappers test for before calling.
  Table table_{};
};

// The process-wide loader; in both lists of ResetFailedLoads and
// ReleaseAllLoaders.
CLoadOleAut32& LoadOleAut32();
