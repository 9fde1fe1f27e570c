// The window system's stand-in ("user32", and the buffered painting of
// "uxtheme"): window classes and windows with a message queue per thread,
// popup menus, cursors, icons and bitmaps on the graphics stand-in, message
// boxes answered by a test, and the desktops of one window station
// ("Default", "Winlogon" and the ones created). Nothing appears on a
// screen: windows paint onto the screen bitmap of platform/Gdi32.h, and
// what the library shows or asks for is recorded for tests.
//
// The workstation lock of platform/SessionActions.h holds the input
// desktop on "Winlogon": switching to another desktop fails while it is
// locked, as it does on the system.
//
// The few window functions that the library calls without a loader are
// declared in namespace WinUser.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"
#include "platform/Gdi32.h"
#include "platform/PlatformLibrary.h"

// Messages.
constexpr u32 kWmNull = 0x0000;
constexpr u32 kWmDestroy = 0x0002;
constexpr u32 kWmPaint = 0x000F;
constexpr u32 kWmClose = 0x0010;
constexpr u32 kWmQuit = 0x0012;
constexpr u32 kWmEndSession = 0x0016;
constexpr u32 kWmCopyData = 0x004A;
constexpr u32 kWmCommand = 0x0111;
constexpr u32 kWmDeviceChange = 0x0219;
constexpr u32 kWmWtsSessionChange = 0x02B1;
// ShowWindow, RedrawWindow.
constexpr i32 kSwHide = 0;
constexpr i32 kSwShow = 5;
constexpr u32 kRdwInternalPaint = 0x0002;
// Menu items.
constexpr u32 kMiimState = 0x0001;
constexpr u32 kMiimId = 0x0002;
constexpr u32 kMiimSubmenu = 0x0004;
constexpr u32 kMiimCheckmarks = 0x0008;
constexpr u32 kMiimString = 0x0040;
constexpr u32 kMiimBitmap = 0x0080;
constexpr u32 kMiimFtype = 0x0100;
constexpr u32 kMftSeparator = 0x0800;
constexpr u32 kMfsGrayed = 0x0003;
constexpr u32 kMfsDisabled = 0x0003;
constexpr u32 kMfsChecked = 0x0008;
constexpr u32 kMfsDefault = 0x1000;
// Message boxes.
constexpr i32 kIdOk = 1;
constexpr i32 kIdCancel = 2;
// Desktops.
constexpr u32 kDesktopReadObjects = 0x0001;
constexpr u32 kDesktopSwitchDesktop = 0x0100;
constexpr u32 kGenericAll = 0x10000000;
constexpr i32 kUoiName = 2;
// System metrics.
constexpr i32 kSmCxScreen = 0;
constexpr i32 kSmCyScreen = 1;
constexpr i32 kSmCxSmIcon = 49;
constexpr i32 kSmRemoteSession = 0x1000;
// Cursors and images.
constexpr uintptr_t kIdcArrow = 32512;
constexpr u32 kImageBitmap = 0;
constexpr u32 kImageIcon = 1;
constexpr u32 kLrLoadFromFile = 0x0010;
constexpr u32 kDiNormal = 0x0003;
// Message filter.
constexpr u32 kMsgfltAllow = 1;
// The error that GetMessageW reports for a window that is not there.
constexpr i32 kGetMessageError = -1;

using WinWindowProc = intptr_t (*)(void* window, u32 message, uintptr_t wparam, intptr_t lparam);

struct WinMessage {
  void* window;
  u32 message;
  uintptr_t wparam;
  intptr_t lparam;
  u32 time;
  WinPoint point;
};

struct WinWindowClass {
  u32 style;
  WinWindowProc procedure;
  i32 classExtra;
  i32 windowExtra;
  void* instance;
  void* icon;
  void* cursor;
  void* background;
  const char16_t* menuName;
  const char16_t* className;
};

struct WinPaint {
  void* dc;
  i32 erase;
  WinRect paint;
  i32 restore;
  i32 incUpdate;
  u8 reserved[32];
};

struct WinMenuItemInfo {
  u32 size;
  u32 mask;
  u32 type;
  u32 state;
  u32 id;
  void* subMenu;
  void* checkedBitmap;
  void* uncheckedBitmap;
  uintptr_t itemData;
  char16_t* typeData;
  u32 textLength;
  void* itemBitmap;
};

struct WinIconInfo {
  i32 isIcon;
  u32 xHotspot;
  u32 yHotspot;
  void* mask;    // a new bitmap, or null for an icon with alpha only
  void* colour;  // a new bitmap
};

// COPYDATASTRUCT: the lparam of WM_COPYDATA.
struct WinCopyData {
  uintptr_t kind;
  u32 length;
  const void* data;
};

struct WinChangeFilterStatus {
  u32 size;
  u32 extStatus;
};

// Buffered painting of uxtheme.
struct WinBlendFunction {
  u8 op;
  u8 flags;
  u8 sourceConstantAlpha;
  u8 alphaFormat;
};
struct WinPaintParams {
  u32 size;
  u32 flags;
  const WinRect* exclude;
  const WinBlendFunction* blend;
};
constexpr u32 kBpbfDib = 1;
constexpr u32 kBppfErase = 1;

namespace WinUser {
using EnumWindowsProc = i32 (*)(void* window, intptr_t context);
void* GetForegroundWindow();
i32 EnumWindows(EnumWindowsProc callback, intptr_t context);
i32 EnumChildWindows(void* parent, EnumWindowsProc callback, intptr_t context);
u32 GetWindowThreadProcessId(void* window, u32* processId);
i32 GetWindowRect(void* window, WinRect* rect);
intptr_t DefWindowProcW(void* window, u32 message, uintptr_t wparam, intptr_t lparam);
i32 GetSystemMetrics(i32 index);
// The calling thread's desktop (not to be closed).
void* GetThreadDesktop(u32 threadId);
i32 LockWorkStation();
i32 ExitWindowsEx(u32 flags, u32 reason);
i32 UnregisterClassW(const char16_t* className, void* instance);
i32 DrawIconEx(void* dc, i32 x, i32 y, void* icon, i32 width, i32 height, u32 step, void* brush, u32 flags);
i32 GetIconInfo(void* icon, WinIconInfo* info);
i32 DestroyIcon(void* icon);
}  // namespace WinUser

// What a window is, for tests.
struct PlatformWindowInfo {
  void* handle;
  std::u16string className;
  std::u16string title;
  u32 processId;
  void* parent;
  bool visible;
  bool messagesAllowed;  // WM_COMMAND and WM_COPYDATA through the filter
};
std::vector<PlatformWindowInfo> PlatformWindows();
// A window of another program (no procedure, no queue): a top-level window
// without a parent, else a child of the parent.
void* PlatformWindowAdd(const char16_t* className, const char16_t* title, u32 processId, void* parent);
void PlatformSetForegroundWindow(void* window);

struct PlatformMessageBoxRecord {
  std::u16string caption;
  std::u16string text;
  u32 type;
};
// The button the next message boxes answer (default: OK).
void PlatformMessageBoxAnswer(i32 button);
std::vector<PlatformMessageBoxRecord> PlatformMessageBoxes();

struct PlatformMenuItem {
  u32 id;
  std::u16string text;
  u32 type;
  u32 state;
  void* checkedBitmap;
  bool hasSubmenu;
  void* itemBitmap = nullptr;
  std::vector<PlatformMenuItem> submenu;  // its items when shown
};
// Each menu shown by TrackPopupMenu: its items and the position.
struct PlatformMenuShown {
  std::vector<PlatformMenuItem> items;
  WinPoint position;
};
std::vector<PlatformMenuShown> PlatformMenusShown();
// The item the next menus choose (posted as WM_COMMAND); 0: none.
void PlatformMenuChoose(u32 id);
u32 PlatformMenuCount();
// Each message sent to HWND_BROADCAST: the message, its wParam and, for
// WM_DEVICECHANGE, the record it carried.
struct PlatformBroadcast {
  u32 message;
  uintptr_t wparam;
  std::vector<u8> data;
};
std::vector<PlatformBroadcast> PlatformBroadcasts();
// The items of a menu as they stand, and the submenu of one of them.
std::vector<PlatformMenuItem> PlatformMenuItems(void* menu);
void* PlatformMenuSubmenu(void* menu, u32 position);

void PlatformSetCursorPos(i32 x, i32 y);
// The last cursor set.
void* PlatformCurrentCursor();

// DPI of the system and of every window (0: as the system).
void PlatformSetDpi(u32 system, u32 window);

// The input desktop's name, and a test's hold on it: held, SwitchDesktop
// answers success but the input desktop stays where it is (a desktop that
// never becomes active).
std::u16string PlatformInputDesktop();
void PlatformHoldInputDesktop(bool hold);
// Open desktop handles, for leak checks.
u32 PlatformDesktopHandleCount();

// Windows, menus, icons, desktops and records back to the start state.
void PlatformUser32Clear();

// The function table; without the functions of newer systems (the DPI
// functions and the message filter) when legacy is set.
const PlatformFunction* PlatformUser32Functions(u32* count, bool legacy);
const PlatformFunction* PlatformUxThemeFunctions(u32* count);
