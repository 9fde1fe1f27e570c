// CTaskbar: the program's icon in the notification area, owned by the
// Taskbar component of the per-user agent (or by the "-taskbar" command,
// without host). A thread of its own owns a hidden window named after the
// service and "Taskbar"; the icon shows whether token events run, are
// paused or have nothing to show, and animates while the agent refreshes.
//
// Global lock 11 guards the progress count and the animation thread's
// handle; global lock 10 serialises refreshes.
//
// Configuration read here, section "Service Taskbar": ModeMenu (123),
// LogoColor (0: detect once, 1 dark, 2 light, 3 detect every time),
// IconHidden, IconColor (as LogoColor; 3 and above also the third frame
// set), IconSpeed (49 ms a frame), UseEmptyIcon (1: no certificate list,
// 2: no token), WaitTrayWindowExist (60 s).
#pragma once

#include <atomic>

#include "core/Types.h"

class CConfig;
class CServiceHost;
struct OsThread;

constexpr u32 kTaskbarIconCount = 26;
constexpr u32 kTaskbarCallbackMessage = 0x500;
// Indexes of the icons.
constexpr u32 kTaskbarIconRunning = 0;  // + 1 paused, + 2 empty; + 3 the light set
constexpr u32 kTaskbarFramesLight = 6;
constexpr u32 kTaskbarFramesDark = 14;
constexpr u32 kTaskbarFrameCount = 8;
constexpr u32 kTaskbarBitmapOther = 22;
constexpr u32 kTaskbarBitmapSignature = 23;
constexpr u32 kTaskbarBitmapAboutDark = 24;
constexpr u32 kTaskbarBitmapAboutLight = 25;

// The settings are read again by the animation thread while the window's
// thread uses them, hence atomic.
struct CTaskbar {
  CServiceHost* host = nullptr;  // null for the "-taskbar" command's icon
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  bool round = false;
  std::atomic<u32> modeMenu{0};
  char* customMenu = nullptr;  // the "-taskbar" command's menu text
  std::atomic<void*> window{nullptr};
  OsThread* thread = nullptr;  // the creator's handle
  std::atomic<bool> threadEnded{false};
  std::atomic<bool> stopRequested{false};  // also ends the wait for the notification area
  std::atomic<u32> refreshes{0};  // refresh threads still running
  OsThread* progressThread = nullptr;  // under lock 11
  u32 progressCount = 0;               // under lock 11
  std::atomic<u8> logoColor{0};
  std::atomic<bool> iconHidden{false};
  std::atomic<u32> iconSpeed{49};
  std::atomic<u8> iconColor{0};
  void* icons[kTaskbarIconCount] = {};
  std::atomic<u8> useEmptyIcon{0};
  std::atomic<u32> waitTrayWindowExist{60};
  // Given icons (of the "-taskbar" command) stand for every state.
  bool givenIcons = false;
};

// A new taskbar with its settings read and its thread started; null when
// the thread does not start.
CTaskbar* TaskbarCreate(CServiceHost* host, CConfig* config);
// Removes the icon and closes the window, which ends the thread.
void TaskbarStop(CTaskbar* taskbar);
// Waits for the thread to end, then frees the taskbar.
void TaskbarFree(CTaskbar* taskbar);
// A start round raises the progress once; a complete round refreshes and
// lowers it.
void TaskbarRound(CTaskbar* taskbar, bool complete);
// Raises or lowers the published taskbar's progress; true on success.
bool TaskbarProgress(bool up);
// The window, running, not stopping and some progress requested.
bool TaskbarProgressActive(CTaskbar* taskbar);
// The state icon to show now.
void* TaskbarCurrentIcon(CTaskbar* taskbar);
void TaskbarReadSettings(CTaskbar* taskbar, CConfig* config);
// Light by the setting (LogoColor or IconColor): 2 light, 0 and 3 by the
// notification area's pixel (0 stores what it found), else dark.
bool TaskbarIsLight(std::atomic<u8>* setting);

// The hidden window (with the window procedure of the menus), its icons
// and the tip (null: the product name); a given icon takes the place of
// the state icons.
bool TaskbarCreateWindow(CTaskbar* taskbar, const char* name, const char* tip, void* icon);
void TaskbarDestroyWindow(CTaskbar* taskbar);
// The icon with its tip (null: the product name) unless hidden.
void TaskbarShowIcon(CTaskbar* taskbar, void* icon, const char* tip);
void TaskbarRemoveIcon(CTaskbar* taskbar);

// The running taskbar of this process, which the window procedure and the
// commands find; null when none.
CTaskbar* TaskbarPublished();
void TaskbarPublish(CTaskbar* taskbar, bool on);

// Fills component 9 of the service host.
void TaskbarComponentRegister();
