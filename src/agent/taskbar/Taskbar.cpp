/*
 * Runs a notification-area icon on a thread of its own and keeps its picture in step with the
 * service host. TaskbarCreate starts the thread, which creates the hidden window, publishes the
 * object and pumps messages until the window closes. TaskbarStop asks for that end and TaskbarFree
 * waits for it, so they are called in that order. Progress requests find the taskbar through the
 * published pointer and keep a count; the first one starts an animation thread that draws frames
 * until the count is back at 0. A complete round starts a refresh thread, counted in the object so
 * that it is not freed too early.
 */
#include "agent/taskbar/Taskbar.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/service/ServiceControl.h"
#include "agent/service/ServiceHost.h"
#include "agent/service/ServiceMask.h"
#include "agent/taskbar/TaskbarMenu.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/EndSession.h"
#include "core/GlobalLockTable.h"
#include "core/Language.h"
#include "core/StorageDb.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "pkcs11/HelperPkcs11.h"
#include "system/LoadGDI32.h"
#include "system/LoadUser32.h"
#include "system/OsError.h"
#include "system/OsWindow.h"

namespace {

constexpr u32 kRefreshLock = 10;
constexpr u32 kProgressLock = 11;
constexpr const char* kSection = "Service Taskbar";
constexpr const char* kTrayClass = "Shell_TrayWnd";
constexpr const char* kIconPrefix = "taskbar";
constexpr u32 kTipText = 1233;
// Compared with the sum of three colour channels, so the range is 0 to 765. A grey of 129 a
// channel gives 387 and is light, 128 gives 384 and is dark.
constexpr u32 kLightThreshold = 386;
constexpr u32 kIconAttempts = 10;

std::atomic<CTaskbar*> g_published{nullptr};

// The icon ids by index; the animation frames start at 150 (light) and
// 140 (dark), or at 160 for the third set.
u32 IconId(const CTaskbar* taskbar, u32 index) {
  static constexpr u32 kStates[6] = {130, 134, 136, 131, 135, 137};
  if (index < 6) return kStates[index];
  const bool third = taskbar->iconColor >= 3;
  // The third set replaces both the light and the dark frames: index 8 gives 152, or 162 when
  // iconColor is 3 or above.
  if (index < kTaskbarFramesDark) return (third ? 160 : 150) + (index - kTaskbarFramesLight);
  if (index < kTaskbarBitmapOther) return (third ? 160 : 140) + (index - kTaskbarFramesDark);
  static constexpr u32 kBitmaps[4] = {171, 172, 130, 131};
  return kBitmaps[index - kTaskbarBitmapOther];
}

void FreeIcons(CTaskbar* taskbar) {
  for (u32 i = 0; i < kTaskbarIconCount; ++i) {
    if (!taskbar->icons[i]) continue;
    // LoadIcons asks for icons below index 22 and for bitmaps from there on; each kind has its own
    // call to free it.
    if (i < kTaskbarBitmapOther) WinUser::DestroyIcon(taskbar->icons[i]);
    else LoadGDI32().DeleteObject(taskbar->icons[i]);
    taskbar->icons[i] = nullptr;
  }
}

void LoadIcons(CTaskbar* taskbar) {
  FreeIcons(taskbar);
  for (u32 i = 0; i < kTaskbarIconCount; ++i)
    taskbar->icons[i] = OsLoadIcon(kIconPrefix, IconId(taskbar, i), i < kTaskbarBitmapOther);
}

// A key of the section, else of "Service"; false when neither holds it.
bool ReadDword(CConfig* config, const char* key, u32* value) {
  return config && (config->GetDword(kSection, key, value, nullptr) || config->GetDword("Service", key, value, nullptr));
}

const char* ProductName() {
  ProcessContext* ctx = ContextGet();
  return ctx ? ctx->productName : "";
}

// Animates the icon until no progress is requested, then puts the state icon back. The settings
// are read first, so a changed speed or colour applies from the next animation on.
u32 ProgressThread(void* parameter) {
  auto* taskbar = static_cast<CTaskbar*>(parameter);
  TraceMessage("Taskbar - Show progress ...");
  if (taskbar->window && taskbar->running && !taskbar->stopping) {
    CConfig* config = GetConfig();
    TaskbarReadSettings(taskbar, config);
    ReleaseConfig(config);
    char text[256] = "";
    LanguageObject().GetText(kTipText, text, sizeof text);
    const std::string tip = std::string(ProductName()) + " - " + text;
    const u32 first = TaskbarIsLight(&taskbar->iconColor) ? kTaskbarFramesLight : kTaskbarFramesDark;
    // Counts the leading frames that did load. The animation cycles through these alone, and with
    // none it is skipped.
    u32 frames = 0;
    while (frames < kTaskbarFrameCount && taskbar->icons[first + frames]) ++frames;
    // A speed of 0 would keep shown * speed at 0 and the burst below would never end.
    const u32 speed = std::max<u32>(taskbar->iconSpeed, 1);
    if (frames) {
      // The count is looked at after each burst, so even a very short progress shows one. At 49 ms
      // a burst has 21 pictures: 20 * 49 = 980 is still below 1000, 21 * 49 = 1029 is not.
      do {
        // One burst of about a second.
        for (u32 shown = 0; shown * speed < 1000; ++shown) {
          TaskbarShowIcon(taskbar, taskbar->icons[first + shown % frames], tip.c_str());
          OsSleep(speed);
        }
      } while (TaskbarProgressActive(taskbar));
    }
    TaskbarShowIcon(taskbar, TaskbarCurrentIcon(taskbar), nullptr);
  }
  // Clearing the handle under the lock is this thread's last use of the taskbar. EndProgress waits
  // for just that before the window and the icons go.
  IndexLock hold(kProgressLock);
  ThreadClose(taskbar->progressThread);
  taskbar->progressThread = nullptr;
  TraceMessage("Taskbar - Show progress ... done");
  return 0;
}

// Sets the count to 0, which ends the animation after its current burst, and polls until the
// thread has cleared its handle. The lock is released while sleeping, because the thread needs it
// to clear the handle.
void EndProgress(CTaskbar* taskbar) {
  TraceMessage("Taskbar - End progress ...");
  {
    IndexLock hold(kProgressLock);
    taskbar->progressCount = 0;
  }
  for (;;) {
    {
      IndexLock hold(kProgressLock);
      if (!taskbar->progressThread) break;
    }
    OsSleep(std::max<u32>(taskbar->iconSpeed, 1));
  }
  TraceMessage("Taskbar - End progress ... done");
}

// The taskbar is not freed while its count of refreshes is above 0.
u32 RefreshThread(void* parameter) {
  auto* taskbar = static_cast<CTaskbar*>(parameter);
  // The refresh holds a progress request of its own, so the animation goes on after TaskbarRound
  // has lowered the round's request.
  if (TaskbarProgress(true)) {
    {
      IndexLock hold(kRefreshLock);
      TraceMessage("Taskbar - Refresh ...");
      // Waiting for the lock can take a while, so the taskbar must still be published and token
      // events must not be paused by now.
      if (TaskbarPublished() == taskbar && (!taskbar->host || ServiceTokenEventsEnabled(taskbar->host))) {
        HelperClearTemp();
        HelperPkcs11SetVariable("refresh", nullptr);
      }
      TraceMessage("Taskbar - Refresh ... done");
    }
    TaskbarProgress(false);
  }
  // The last use of the taskbar here: once the count is 0, TaskbarFree may delete it.
  taskbar->refreshes.fetch_sub(1);
  return 0;
}

u32 TaskbarThread(void* parameter) {
  auto* taskbar = static_cast<CTaskbar*>(parameter);
  // TaskbarStop sets its flag before it looks for the window, and this thread creates the window
  // before it looks at the flag. One of the two therefore notices the other, whatever the timing.
  if (TaskbarCreateWindow(taskbar, "Taskbar", nullptr, nullptr) && taskbar->stopRequested) {
    // Stopped while it waited for the notification area.
    TaskbarDestroyWindow(taskbar);
  } else if (taskbar->window) {
    taskbar->running = true;
    TraceMessage("Taskbar - Running");
    // Published before the loop starts, since TaskbarWindowProc leaves every message to the
    // default procedure until then.
    TaskbarPublish(taskbar, true);
    TaskbarShowIcon(taskbar, TaskbarCurrentIcon(taskbar), nullptr);
    OsRunMessageLoop(taskbar->window);
    // Set before EndProgress, so that TaskbarProgress cannot start another animation while the
    // last one is being waited for.
    taskbar->stopping = true;
    TraceMessage("Taskbar - Stopping");
    EndProgress(taskbar);
    TaskbarDestroyWindow(taskbar);
    TaskbarPublish(taskbar, false);
    taskbar->running = false;
    taskbar->stopping = false;
    TraceMessage("Taskbar - Stopped");
  }
  taskbar->threadEnded = true;
  return 0;
}

// The host's calls.
void* ComponentCreate(CServiceHost* host, CConfig* config) { return TaskbarCreate(host, config); }
void ComponentStop(void* object) { TaskbarStop(static_cast<CTaskbar*>(object)); }
void ComponentFree(void* object) { TaskbarFree(static_cast<CTaskbar*>(object)); }
void ComponentRound(void* object, bool complete) { TaskbarRound(static_cast<CTaskbar*>(object), complete); }

const ServiceComponentCalls kCalls = {ComponentCreate, ComponentStop, ComponentFree, ComponentRound, nullptr, nullptr};

}  // namespace

CTaskbar* TaskbarPublished() { return g_published.load(); }

void TaskbarPublish(CTaskbar* taskbar, bool on) {
  if (on) {
    g_published.store(taskbar);
    return;
  }
  // Withdraws the taskbar only if it is the published one; another taskbar's publication stays.
  CTaskbar* expected = taskbar;
  g_published.compare_exchange_strong(expected, nullptr);
}

// Without a configured value, the menu mode, speed and wait return to their defaults, while the
// other settings keep what they have, such as a colour already detected. 0x7B sets all the menu
// bits except kMenuPause.
void TaskbarReadSettings(CTaskbar* taskbar, CConfig* config) {
  u32 value = 0;
  taskbar->modeMenu = ReadDword(config, "ModeMenu", &value) ? value : 0x7B;
  if (ReadDword(config, "LogoColor", &value)) taskbar->logoColor = static_cast<u8>(value);
  if (ReadDword(config, "IconHidden", &value)) taskbar->iconHidden = value != 0;
  if (ReadDword(config, "IconColor", &value)) taskbar->iconColor = static_cast<u8>(value);
  if (ReadDword(config, "UseEmptyIcon", &value)) taskbar->useEmptyIcon = static_cast<u8>(value);
  taskbar->iconSpeed = ReadDword(config, "IconSpeed", &value) ? value : 49;
  taskbar->waitTrayWindowExist = ReadDword(config, "WaitTrayWindowExist", &value) ? value : 60;
}

bool TaskbarIsLight(std::atomic<u8>* setting) {
  const u8 choice = setting->load();
  if (choice == 2) return true;
  if (choice != 0 && choice != 3) return false;
  void* tray = OsFindWindow(kTrayClass, nullptr);
  u32 colour = 0;
  // When the notification area cannot be read the answer is dark, but nothing is stored, so a
  // setting of 0 is detected again at the next call.
  if (!tray || !OsGetWindowPixel(tray, &colour)) return false;
  const bool light = (colour & 0xFF) + ((colour >> 8) & 0xFF) + ((colour >> 16) & 0xFF) > kLightThreshold;
  if (choice == 0) setting->store(light ? 2 : 1);
  return light;
}

// Given icons come first, then "empty", then "paused", then "running". A light logo with token
// events paused gives index 3 + 1 = 4.
void* TaskbarCurrentIcon(CTaskbar* taskbar) {
  if (taskbar->givenIcons) return taskbar->icons[kTaskbarIconRunning];
  const u32 base = TaskbarIsLight(&taskbar->logoColor) ? 3 : 0;
  if (taskbar->useEmptyIcon && taskbar->host && !ServiceHasTokens(taskbar->host, taskbar->useEmptyIcon))
    return taskbar->icons[base + 2];
  if (taskbar->host && !ServiceTokenEventsEnabled(taskbar->host)) return taskbar->icons[base + 1];
  return taskbar->icons[base];
}

void TaskbarShowIcon(CTaskbar* taskbar, void* icon, const char* tip) {
  if (taskbar->iconHidden || !taskbar->window) return;
  OsSetTrayIcon(taskbar->window, kTaskbarCallbackMessage, icon, tip ? tip : ProductName());
}

void TaskbarRemoveIcon(CTaskbar* taskbar) {
  if (taskbar->iconHidden || !taskbar->window) return;
  OsSetTrayIcon(taskbar->window, 0, nullptr, nullptr);
}

bool TaskbarCreateWindow(CTaskbar* taskbar, const char* name, const char* tip, void* icon) {
  const u32 wait = taskbar->waitTrayWindowExist;
  // A hundredth of the wait, in milliseconds: 60 s gives steps of 600 ms. When the time is up the
  // window is created all the same.
  const u32 step = wait * 10;
  if (wait) {
    u32 waited = 0;
    while (!OsFindWindow(kTrayClass, nullptr) && !taskbar->stopRequested) {
      if (waited >= wait * 1000) {
        TraceMessage("Taskbar - WARNING: Window '%s' not found", kTrayClass);
        break;
      }
      TraceMessage("Taskbar - Waiting for traybar window to exist");
      OsSleep(step);
      waited += step;
    }
  }
  taskbar->window = ServiceCreateWindow(TaskbarWindowProc, name, 3);
  if (!taskbar->window) return false;
  HelperSetSessionNotification(taskbar->window, true);
  LoadIcons(taskbar);
  // From here the taskbar owns the given icon and FreeIcons destroys it. After a false return
  // above it still belongs to the caller.
  if (icon) {
    // The given icon stands for every state.
    for (u32 i : {0u, 1u}) {
      if (taskbar->icons[i]) WinUser::DestroyIcon(taskbar->icons[i]);
      taskbar->icons[i] = i == 0 ? icon : nullptr;
    }
    taskbar->givenIcons = true;
    taskbar->logoColor = 1;
  }
  if (!taskbar->iconHidden) {
    const char* shown = tip ? tip : ProductName();
    void* current = TaskbarCurrentIcon(taskbar);
    // Tries up to 11 times with 10 pauses between, about 6 s at a step of 600 ms. An icon that is
    // still refused does not make the function fail.
    for (u32 attempt = 0; !OsSetTrayIcon(taskbar->window, kTaskbarCallbackMessage, current, shown); ++attempt) {
      if (attempt >= kIconAttempts) break;
      TraceMessage("Taskbar - Waiting for traybar to accept icons");
      OsSleep(step ? step : 99);
    }
  }
  return true;
}

void TaskbarDestroyWindow(CTaskbar* taskbar) {
  if (!taskbar->window) return;
  // The icon is registered for the window, so it is removed while the window still exists.
  TaskbarRemoveIcon(taskbar);
  HelperSetSessionNotification(taskbar->window, false);
  OsDestroyWindow(taskbar->window);
  taskbar->window = nullptr;
  FreeIcons(taskbar);
}

CTaskbar* TaskbarCreate(CServiceHost* host, CConfig* config) {
  auto* taskbar = new (std::nothrow) CTaskbar;
  if (!taskbar) return nullptr;
  taskbar->host = host;
  TaskbarReadSettings(taskbar, config);
  taskbar->thread = StartThread(TaskbarThread, taskbar);
  if (!taskbar->thread) {
    delete taskbar;
    return nullptr;
  }
  // Gives the thread about 900 ms to get going. The taskbar is returned even if it does not run
  // yet, as the thread may still be waiting for the notification area.
  for (u32 i = 0; i < 100 && !taskbar->running; ++i) OsSleep(9);
  return taskbar;
}

void TaskbarStop(CTaskbar* taskbar) {
  if (!taskbar) return;
  taskbar->stopRequested = true;
  TaskbarRemoveIcon(taskbar);
  // Posted, because a window can be destroyed only by the thread that created it.
  if (taskbar->window) LoadUser32().PostMessageW(taskbar->window, kWmClose, 0, 0);
}

void TaskbarFree(CTaskbar* taskbar) {
  if (!taskbar) return;
  taskbar->stopRequested = true;
  // Up to about 10 s for the taskbar's thread and as much again for the refreshes.
  for (u32 i = 0; i < 100 && !taskbar->threadEnded; ++i) OsSleep(99);
  for (u32 i = 0; i < 100 && taskbar->refreshes.load(); ++i) OsSleep(99);
  // A thread that still runs keeps its object: better a leak than a use
  // after free.
  if (!taskbar->threadEnded || taskbar->refreshes.load()) {
    TraceMessage("Taskbar - WARNING: Thread still running");
    return;
  }
  if (taskbar->thread) {
    ThreadJoin(taskbar->thread, 1000);
    ThreadClose(taskbar->thread);
  }
  std::free(taskbar->customMenu);
  delete taskbar;
}

void TaskbarRound(CTaskbar* taskbar, bool complete) {
  if (!taskbar) return;
  if (!complete) {
    // Further start rounds before the complete one add no progress, so the single lowering below
    // balances them.
    if (taskbar->round) return;
    taskbar->round = true;
    TaskbarProgress(true);
    return;
  }
  // Counted before the thread starts, so that TaskbarFree cannot see 0 while a refresh is about to
  // run.
  taskbar->refreshes.fetch_add(1);
  if (OsThread* refresh = StartThread(RefreshThread, taskbar)) ThreadClose(refresh);
  else taskbar->refreshes.fetch_sub(1);
  TaskbarProgress(false);
  taskbar->round = false;
}

bool TaskbarProgress(bool up) {
  IndexLock hold(kProgressLock);
  CTaskbar* taskbar = TaskbarPublished();
  bool done = false;
  u32 count = 0;
  if (taskbar && taskbar->window && taskbar->running && !taskbar->stopping && !taskbar->iconHidden) {
    if (!up) {
      done = taskbar->progressCount > 0;
      if (done) --taskbar->progressCount;
    } else if (taskbar->progressThread) {
      // The count goes no higher than 2, enough for a round and the refresh it starts. The round
      // makes it 1, the refresh 2, the round's end 1 and the refresh's end 0. A third request is
      // refused, and its caller must not lower the count.
      done = taskbar->progressCount <= 1;
      if (done) ++taskbar->progressCount;
    } else {
      // The new thread checks the count under this same lock, so it cannot see a half-made start.
      taskbar->progressCount = 1;
      taskbar->progressThread = StartThread(ProgressThread, taskbar);
      done = taskbar->progressThread != nullptr;
      if (!done) taskbar->progressCount = 0;
    }
    count = taskbar->progressCount;
  }
  TraceMessage("Taskbar - Progress %s %s (%u)", up ? "up" : "down", done ? "OK" : "FAILED", count);
  return done;
}

bool TaskbarProgressActive(CTaskbar* taskbar) {
  IndexLock hold(kProgressLock);
  return taskbar && taskbar->window && taskbar->running && !taskbar->stopping && taskbar->progressCount > 0;
}

void TaskbarComponentRegister() { ServiceRegisterComponent(kComponentTaskbar, &kCalls); }
