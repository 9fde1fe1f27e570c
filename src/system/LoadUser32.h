// The window and desktop loader ("user32"): windows, message loops, menus,
// cursors, icons, message boxes and desktops, text as UTF-8. No entry is
// mandatory: a function the system lacks (the DPI functions and the
// message filter of older systems) fails only its own method. On Linux the
// library is the stand-in of platform/User32.h.
#pragma once

#include "core/Types.h"
#include "platform/User32.h"
#include "system/Load.h"

class CLoadUser32 : public CLoad {
 public:
  CLoadUser32();
  ~CLoadUser32() override;

  bool Resolve() override;
  void Unload() override;

  // Failure value 0 (false, null), but 2 (cancel) for MessageBoxW.
  i32 ChangeWindowMessageFilterEx(void* window, u32 message, u32 action, WinChangeFilterStatus* status);
  u32 GetDpiForSystem();
  u32 GetDpiForWindow(void* window);
  // A name above 0xFFFF is a UTF-8 text; below, a resource number.
  void* LoadCursorW(void* instance, const char* name);
  void* SetCursor(void* cursor);
  void* GetDC(void* window);
  void* BeginPaint(void* window, WinPaint* paint);
  i32 EndPaint(void* window, const WinPaint* paint);
  i32 FillRect(void* dc, const WinRect* rect, void* brush);
  void* CreateDesktopW(const char* desktop, const char* device, void* mode, u32 flags, u32 access, void* security);
  void* OpenDesktopW(const char* desktop, u32 flags, i32 inherit, u32 access);
  void* OpenInputDesktop(u32 flags, i32 inherit, u32 access);
  i32 CloseDesktop(void* desktop);
  i32 SwitchDesktop(void* desktop);
  i32 SetThreadDesktop(void* desktop);
  // The buffer unchanged: a name comes back as UTF-16.
  i32 GetUserObjectInformationW(void* object, i32 index, void* buffer, u32 length, u32* needed);
  u16 RegisterClassW(const WinWindowClass* windowClass);
  // Both names must be texts; a class atom is not accepted.
  void* CreateWindowExW(u32 exStyle, const char* className, const char* windowName, u32 style, i32 x, i32 y,
                        i32 width, i32 height, void* parent, void* menu, void* instance, void* param);
  i32 DestroyWindow(void* window);
  void* FindWindowW(const char* className, const char* windowName);
  i32 ShowWindow(void* window, i32 command);
  i32 UpdateWindow(void* window);
  i32 RedrawWindow(void* window, const WinRect* rect, void* region, u32 flags);
  i32 IsWindow(void* window);
  i32 SetForegroundWindow(void* window);
  i32 GetMessageW(WinMessage* message, void* window, u32 low, u32 high);
  i32 TranslateMessage(const WinMessage* message);
  intptr_t DispatchMessageW(const WinMessage* message);
  i32 PostMessageW(void* window, u32 message, uintptr_t wparam, intptr_t lparam);
  intptr_t SendMessageW(void* window, u32 message, uintptr_t wparam, intptr_t lparam);
  // The text as UTF-8 in the caller's buffer of the capacity; its length in
  // bytes, 0 (buffer untouched) when it does not fit.
  i32 GetWindowTextW(void* window, char* buffer, i32 capacity);
  i32 GetClassNameW(void* window, char* buffer, i32 capacity);
  i32 GetCursorPos(WinPoint* point);
  void* CreatePopupMenu();
  i32 DestroyMenu(void* menu);
  i32 InsertMenuItemW(void* menu, u32 item, i32 byPosition, const WinMenuItemInfo* info);
  i32 TrackPopupMenu(void* menu, u32 flags, i32 x, i32 y, i32 reserved, void* window, const WinRect* rect);
  void* LoadImageW(void* instance, const char* name, u32 type, i32 width, i32 height, u32 flags);
  i32 LookupIconIdFromDirectoryEx(const u8* directory, i32 icon, i32 width, i32 height, u32 flags);
  i32 MessageBoxW(void* window, const char* text, const char* caption, u32 type);
  intptr_t SendMessageTimeoutW(void* window, u32 message, uintptr_t wparam, intptr_t lparam, u32 flags,
                               u32 timeout, uintptr_t* result);
  // Failure value -1.
  i32 GetMenuItemCount(void* menu);
  // A text asked for comes back as UTF-16.
  i32 GetMenuItemInfoW(void* menu, u32 item, i32 byPosition, WinMenuItemInfo* info);
  i32 SetMenuItemInfoW(void* menu, u32 item, i32 byPosition, const WinMenuItemInfo* info);
  // A null text inserts an item without text.
  i32 InsertMenuW(void* menu, u32 position, u32 flags, uintptr_t id, const char* text);

 private:
  struct Table {
    i32 (*ChangeWindowMessageFilterEx)(void*, u32, u32, WinChangeFilterStatus*);
    u32 (*GetDpiForSystem)();
    u32 (*GetDpiForWindow)(void*);
    void* (*LoadCursorW)(void*, const char16_t*);
    void* (*SetCursor)(void*);
    void* (*GetDC)(void*);
    void* (*BeginPaint)(void*, WinPaint*);
    i32 (*EndPaint)(void*, const WinPaint*);
    i32 (*FillRect)(void*, const WinRect*, void*);
    void* (*CreateDesktopW)(const char16_t*, const char16_t*, void*, u32, u32, void*);
    void* (*OpenDesktopW)(const char16_t*, u32, i32, u32);
    void* (*OpenInputDesktop)(u32, i32, u32);
    i32 (*CloseDesktop)(void*);
    i32 (*SwitchDesktop)(void*);
    i32 (*SetThreadDesktop)(void*);
    i32 (*GetUserObjectInformationW)(void*, i32, void*, u32, u32*);
    u16 (*RegisterClassW)(const WinWindowClass*);
    void* (*CreateWindowExW)(u32, const char16_t*, const char16_t*, u32, i32, i32, i32, i32, void*, void*, void*,
                             void*);
    i32 (*DestroyWindow)(void*);
    void* (*FindWindowW)(const char16_t*, const char16_t*);
    i32 (*ShowWindow)(void*, i32);
    i32 (*UpdateWindow)(void*);
    i32 (*RedrawWindow)(void*, const WinRect*, void*, u32);
    i32 (*IsWindow)(void*);
    i32 (*SetForegroundWindow)(void*);
    i32 (*GetMessageW)(WinMessage*, void*, u32, u32);
    i32 (*TranslateMessage)(const WinMessage*);
    intptr_t (*DispatchMessageW)(const WinMessage*);
    i32 (*PostMessageW)(void*, u32, uintptr_t, intptr_t);
    intptr_t (*SendMessageW)(void*, u32, uintptr_t, intptr_t);
    i32 (*GetWindowTextW)(void*, char16_t*, i32);
    i32 (*GetClassNameW)(void*, char16_t*, i32);
    i32 (*GetCursorPos)(WinPoint*);
    void* (*CreatePopupMenu)();
    i32 (*DestroyMenu)(void*);
    i32 (*InsertMenuItemW)(void*, u32, i32, const WinMenuItemInfo*);
    i32 (*TrackPopupMenu)(void*, u32, i32, i32, i32, void*, const WinRect*);
    void* (*LoadImageW)(void*, const char16_t*, u32, i32, i32, u32);
    i32 (*LookupIconIdFromDirectoryEx)(const u8*, i32, i32, i32, u32);
    i32 (*MessageBoxW)(void*, const char16_t*, const char16_t*, u32);
    i32 (*GetMenuItemCount)(void*);
    i32 (*GetMenuItemInfoW)(void*, u32, i32, WinMenuItemInfo*);
    i32 (*SetMenuItemInfoW)(void*, u32, i32, const WinMenuItemInfo*);
    i32 (*InsertMenuW)(void*, u32, u32, uintptr_t, const char16_t*);
    intptr_t (*SendMessageTimeoutW)(void*, u32, uintptr_t, intptr_t, u32, u32, uintptr_t*);
  };
  Table table_{};
};

// The process-wide loader; in both lists of ResetFailedLoads and
// ReleaseAllLoaders.
CLoadUser32& LoadUser32();
// The built-in stand-in registered for "user32".
const LoadBuiltinLibrary* LoadUser32Builtin();
