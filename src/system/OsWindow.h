// Operating-system facade: windows and their messages, popup menus and the
// notification-area icon, icons made into 32-bit menu bitmaps, the display
// scale, message boxes and the file and folder choosers, and single keys and
// the cursor of the console.
#pragma once

#include "core/Types.h"
#include "platform/User32.h"

// ---- windows and messages ----

// A hidden window of a newly registered class; null when a window of that
// class and title already exists.
void* OsCreateWindow(const char* className, const char* title, WinWindowProc procedure);
bool OsDestroyWindow(void* window);
bool OsIsWindow(void* window);
intptr_t OsDefWindowProc(void* window, u32 message, uintptr_t wparam, intptr_t lparam);
void* OsFindWindow(const char* className, const char* title);
void* OsGetForegroundWindow();
// 0 on failure.
u32 OsGetWindowProcessId(void* window);
// The title or class name into the buffer (empty on failure); its length.
u32 OsGetWindowText(void* window, char* buffer, u32 size);
u32 OsGetWindowClassName(void* window, char* buffer, u32 size);
// The screen's colour (COLORREF) at the window's top-left corner; false for
// a window without an area.
bool OsGetWindowPixel(void* window, u32* colour);
intptr_t OsSendWindowMessage(void* window, u32 message, uintptr_t wparam, intptr_t lparam, bool post);
// Until WM_CLOSE, WM_QUIT or an error; WM_NULL repaints the window.
void OsRunMessageLoop(void* window);
// A window of the process, or with a class name one of that class with a
// title, in the process or another process of the same program (the
// process's own path when none is given).
void* OsFindProcessWindow(u32 processId, const char* programPath, const char* className, u32 spare);
// The first window whose title contains the title text and whose class name
// contains the class text (either may be null or empty), among the
// top-level windows and depth - 1 levels of children; its process id into
// processId.
void* OsFindChildWindow(const char* title, const char* className, u32 depth, u32* processId);
// Every top-level window, or with a parent every window below it.
using OsWindowVisitor = void (*)(void* window, void* context);
void OsEnumWindows(void* parent, OsWindowVisitor visitor, void* context);
// The display scale in percent.
u32 OsGetDpiScale();
// Whether the host program's manifest declares itself DPI-aware; set by
// the host layer.
void OsSetManifestDpiAware(bool aware);
bool OsIsManifestDpiAware();

// ---- menus and the notification area ----

struct OsPopupMenu {
  void* menu;
  i32 x;  // the cursor when the menu was made
  i32 y;
};
OsPopupMenu* OsCreatePopupMenu();
// Id -1 a greyed item, another negative id the default item; no text a
// separator; a check bitmap checks the item; a submenu's record passes to
// the parent.
bool OsInsertMenuItem(OsPopupMenu* menu, u32 position, i32 id, const char* text, void* checkBitmap,
                      OsPopupMenu* submenu);
bool OsTrackPopupMenu(OsPopupMenu* menu, void* window);
void OsDestroyPopupMenu(OsPopupMenu* menu);
// No message, icon or tip deletes the window's icon; the tip is cut to 127
// characters.
bool OsSetTrayIcon(void* window, u32 message, void* icon, const char* tip);

// ---- icons ----

// The dialog file "<prefix>-<id>.ico", else the library's icon group of
// the id, at the small-icon size; the icon itself with keep, else its menu
// bitmap.
void* OsLoadIcon(const char* prefix, u32 id, bool keep);
// The library's icon group of the id at the size in pixels (0: the
// small-icon size): the icon with asIcon, else a 32-bit bitmap with alpha.
void* OsLoadIconBitmap(u32 id, i32 size, bool asIcon);
// The module whose icon groups stand in for the library's own (null: the
// library itself), so that a test can give icons to a library of its own.
void OsSetIconModule(OsHandle module);
// An icon (name ending ".ico") made into a menu bitmap, or a bitmap. The
// size is width and height, or above 0xFFFF the width in its high and the
// height in its low 16 bits. A name "file:///<path>" loads that file.
void* OsLoadIconFromData(const char* name, const u8* data, u32 length, u32 size);
// A 32-bit bitmap with alpha of the icon drawn at the size.
void* OsIconToBitmap(void* icon, i32 size);
// The dialog files come from the layer above (a new heap block and its
// length, null when not found).
using OsDialogFileLoader = u8* (*)(const char* name, u32* length);
void OsSetDialogFileLoader(OsDialogFileLoader loader);

// ---- dialogs and console ----

i32 OsMessageBox(void* window, const char* caption, const char* text, u32 type);
// Kind 1 a folder, 2 a file to open, 4 a file to save (the first that is
// set). The filter text is "Name (*.a;*.b),Other"; an entry without a
// pattern list gets "*.*". True when a path was chosen and fits.
bool OsFileDialog(void* owner, const char* second, const char* name, u32 kind, const char* filter,
                  const char* extension, char* path, u32 size);
// Column in the low, row in the high 16 bits.
void OsSetConsoleCursor(u32 position);
u32 OsGetConsoleCursor();
// One key, unechoed, Ctrl-C as the key 3; -1 at the end of the input.
i32 OsGetKey();
// A waiting key or -1.
i32 OsPollKey();
// While held, keys typed at a terminal are neither echoed nor kept back
// until Enter, so that a poll sees each key at once; the release puts the
// terminal back as it was. Holds nest.
void OsHoldConsoleKeys(bool hold);
void OsPutChar(i32 character);
void OsSetBinaryStdio();
