// The registry loader: the advapi32 registry functions with UTF-8 names
// and text values, under the loaders' exception policy.
//
// On Linux the library is the built-in stand-in of platform/Registry.h;
// when the load is refused (by the configuration or the signer check) the
// loader binds the stand-in's functions directly, as a module that imports
// them at link time would.
//
// Every method answers NTE_FAIL (kRegistryFail) when the library or the
// function is missing or the call throws; otherwise the library's Windows
// error code (0 for success). Texts are UTF-8 or ANSI.
#pragma once

#include <atomic>

#include "core/Types.h"
#include "platform/Registry.h"
#include "system/Load.h"

// NTE_FAIL, the answer of an unusable registry.
constexpr i32 kRegistryFail = static_cast<i32>(0x80090020u);

class CLoadRegistry : public CLoad {
 public:
  CLoadRegistry();
  ~CLoadRegistry() override;

  bool Resolve() override;
  void Unload() override;
  // Also gives up the link-time functions, so the next call tries the
  // library again.
  void ResetFailed() override;

  i32 RegCloseKey(OsHandle key);
  i32 RegCreateKeyExW(OsHandle key, const char* subKey, u32 reserved, const char* className, u32 options,
                      u32 access, WinSecurityAttributes* security, OsHandle* result, u32* disposition);
  i32 RegDeleteKeyW(OsHandle key, const char* subKey);
  i32 RegDeleteValueW(OsHandle key, const char* valueName);
  // Names: `nameLength` holds the buffer's capacity in bytes on entry and
  // the bytes copied (without the terminating zero) on return. A name whose
  // UTF-8 form does not fit with its zero answers ERROR_MORE_DATA with an
  // empty buffer (a cut name would name another key).
  i32 RegEnumKeyExW(OsHandle key, u32 index, char* name, u32* nameLength, u32* reserved, char* className,
                    u32* classLength, WinFileTime* lastWrite);
  // Data of REG_SZ and REG_EXPAND_SZ come back as UTF-8 (length without the
  // zero); the buffer must hold the value's UTF-16 form. Without a data
  // buffer the size answered fits both forms.
  i32 RegEnumValueW(OsHandle key, u32 index, char* valueName, u32* nameLength, u32* reserved, u32* type,
                    u8* data, u32* dataLength);
  i32 RegGetValueW(OsHandle key, const char* subKey, const char* valueName, u32 flags, u32* type, void* data,
                   u32* dataLength);
  i32 RegOpenKeyExW(OsHandle key, const char* subKey, u32 options, u32 access, OsHandle* result);
  i32 RegQueryInfoKeyW(OsHandle key, char* className, u32* classLength, u32* reserved, u32* subKeys,
                       u32* maxSubKeyLength, u32* maxClassLength, u32* values, u32* maxValueNameLength,
                       u32* maxValueLength, u32* securityDescriptor, WinFileTime* lastWrite);
  i32 RegQueryValueExW(OsHandle key, const char* valueName, u32* reserved, u32* type, u8* data,
                       u32* dataLength);
  // Data of REG_SZ and REG_EXPAND_SZ are UTF-8 bytes (up to the length or
  // a zero) and are written as UTF-16 with the terminating zero.
  i32 RegSetValueExW(OsHandle key, const char* valueName, u32 reserved, u32 type, const u8* data,
                     u32 dataLength);

  // Data conversions (public for tests). A text value read into `data`
  // (UTF-16, `*length` bytes) becomes UTF-8 in place when it fits the
  // capacity; false otherwise (the buffer is then emptied).
  static bool DataToText(u8* data, u32 capacity, u32* length);
  // New UTF-16 data (std::free) for UTF-8 bytes; false when they are no text.
  static bool TextToData(const u8* data, u32 length, char16_t** wide, u32* wideBytes);
  // A UTF-16 name into a UTF-8 buffer of `capacity` bytes; the bytes copied
  // or -1 when it does not fit with its terminating zero.
  static i64 NameToText(const char16_t* name, char* buffer, u32 capacity);

 private:
  struct Table {
    i32 (*RegCloseKey)(OsHandle);
    i32 (*RegCreateKeyExW)(OsHandle, const char16_t*, u32, char16_t*, u32, u32, WinSecurityAttributes*,
                           OsHandle*, u32*);
    i32 (*RegDeleteKeyW)(OsHandle, const char16_t*);
    i32 (*RegDeleteValueW)(OsHandle, const char16_t*);
    i32 (*RegEnumKeyExW)(OsHandle, u32, char16_t*, u32*, u32*, char16_t*, u32*, WinFileTime*);
    i32 (*RegEnumValueW)(OsHandle, u32, char16_t*, u32*, u32*, u32*, u8*, u32*);
    i32 (*RegGetValueW)(OsHandle, const char16_t*, const char16_t*, u32, u32*, void*, u32*);
    i32 (*RegOpenKeyExW)(OsHandle, const char16_t*, u32, u32, OsHandle*);
    i32 (*RegQueryInfoKeyW)(OsHandle, char16_t*, u32*, u32*, u32*, u32*, u32*, u32*, u32*, u32*, u32*,
                            WinFileTime*);
    i32 (*RegQueryValueExW)(OsHandle, const char16_t*, u32*, u32*, u8*, u32*);
    i32 (*RegSetValueExW)(OsHandle, const char16_t*, u32, u32, const u8*, u32);
  };

  // The entries of the link-time import, bound when the load fails.
  void BindStatic();
  // A text value's data into the caller's buffer after a successful read.
  i32 FinishTextRead(i32 result, u32 type, u8* data, u32 capacity, u32* dataLength);

  Table table_{};
  std::atomic<bool> static_{false};  // bound to the link-time import
};

// The process-wide registry loader (built on first use).
CLoadRegistry& LoadRegistry();
