// The shell loader ("shell32"): special folders, file information, shell
// execution, dropped files, change notices and the notification area. On
// Linux the library is the stand-in of platform/Shell32.h.
#pragma once

#include "core/Guid.h"
#include "core/Types.h"
#include "platform/Shell32.h"
#include "system/Load.h"

class CLoadShell32 : public CLoad {
 public:
  CLoadShell32();
  ~CLoadShell32() override;

  // All eight are mandatory.
  bool Resolve() override;
  void Unload() override;

  // Without a buffer a count or size query. With one, the path as UTF-8 when
  // it fits the capacity. The library's answer.
  u32 DragQueryFileW(void* drop, u32 index, char* buffer, u32 capacity);
  void SHChangeNotify(i32 event, u32 flags, const void* item1, const void* item2);
  i32 SHCreateItemFromParsingName(const char16_t* path, void* bindContext, const GUID* interfaceId, void** item);
  uintptr_t SHGetFileInfoW(const char* path, u32 attributes, WinFileInfo* info, u32 size, u32 flags);
  // The folder as UTF-8 in the buffer of the given size (bounded; empty on
  // failure). 0 on success.
  i32 SHGetFolderPathW(void* window, i32 folder, void* token, u32 flags, char* path, u32 size);
  i32 SHGetKnownFolderPath(const GUID* folder, u32 flags, void* token, char16_t** path);
  i32 ShellExecuteExW(WinShellExecuteInfo* info);
  i32 Shell_NotifyIconW(u32 message, WinNotifyIconData* data);

 private:
  struct Table {
    u32 (*DragQueryFileW)(void*, u32, char16_t*, u32);
    void (*SHChangeNotify)(i32, u32, const void*, const void*);
    i32 (*SHCreateItemFromParsingName)(const char16_t*, void*, const GUID*, void**);
    uintptr_t (*SHGetFileInfoW)(const char16_t*, u32, WinFileInfo*, u32, u32);
    i32 (*SHGetFolderPathW)(void*, i32, void*, u32, char16_t*);
    i32 (*SHGetKnownFolderPath)(const GUID*, u32, void*, char16_t**);
    i32 (*ShellExecuteExW)(WinShellExecuteInfo*);
    i32 (*Shell_NotifyIconW)(u32, WinNotifyIconData*);
  };
  Table table_{};
};

CLoadShell32& LoadShell32();
