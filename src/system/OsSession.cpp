#include "system/OsSession.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextKey.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "platform/SessionActions.h"
#include "system/LoadGDI32.h"
#include "system/LoadPowrprof.h"
#include "system/LoadUser32.h"
#include "system/LoadWTS.h"
#include "system/OsError.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"
#include "system/OsProcess.h"

namespace {

constexpr u32 kRetryMs = 999;
constexpr u32 kOpenAttempts = 29;
constexpr u32 kLockCalls = 30;
constexpr u32 kDefaultDimming = 67;
constexpr u32 kTransparent = 0xFF00FF;
constexpr u32 kPopupStyle = 0xC0000000;
constexpr u32 kDefaultDesktopWait = 300;
constexpr u32 kNotifyForThisSession = 0;
constexpr u32 kDibRgbColours = 0;
constexpr const char* kSection = "Workstation";

struct Action {
  u32 value;
  const char* text;
  const char* name;
};
constexpr Action kActions[] = {
    {kSessionActionNone, "none", "None"},
    {kSessionActionLock, "lock", "Lock"},
    {kSessionActionLogout, "logout", "Logout"},
    {kSessionActionShutdown, "shutdown", "Shutdown"},
    {kSessionActionRestart, "restart", "Restart"},
    {kSessionActionSleep, "sleep", "Sleep"},
    {kSessionActionHibernate, "hibernate", "Hibernate"},
    {kSessionActionDisconnect, "disconnect", "Disconnect"},
};

std::atomic<OsSessionEventNamer> g_namer{nullptr};

// The background windows and their bitmaps, newest first.
struct BackgroundEntry {
  BackgroundEntry* next;
  void* window;
  void* bitmap;
};
BackgroundEntry* g_backgrounds = nullptr;

void* BackgroundBitmap(void* window) {
  for (BackgroundEntry* e = g_backgrounds; e; e = e->next) {
    if (e->window == window) return e->bitmap;
  }
  return nullptr;
}

void RemoveBackground(void* window) {
  for (BackgroundEntry** e = &g_backgrounds; *e; e = &(*e)->next) {
    if ((*e)->window == window) {
      BackgroundEntry* gone = *e;
      *e = gone->next;
      delete gone;
      return;
    }
  }
}

WinBitmapInfoHeader TopDown(i32 width, i32 height) {
  WinBitmapInfoHeader info{};
  info.size = sizeof info;
  info.width = width;
  info.height = -height;
  info.planes = 1;
  info.bitCount = 32;
  return info;
}

bool ReadPixels(void* dc, void* bitmap, i32 width, i32 height, std::vector<u32>* pixels) {
  pixels->assign(static_cast<size_t>(width) * height, 0);
  WinBitmapInfoHeader info = TopDown(width, height);
  return LoadGDI32().GetDIBits(dc, bitmap, 0, static_cast<u32>(height), pixels->data(), &info, kDibRgbColours) ==
         height;
}

// Draws the window's bitmap with 0xFF00FF as the transparent colour: the
// screen is cut out where the picture is opaque, then the picture is laid
// into the hole.
void PaintBackground(void* window) {
  CLoadUser32& user = LoadUser32();
  CLoadGDI32& gdi = LoadGDI32();
  WinPaint paint{};
  void* dc = user.BeginPaint(window, &paint);
  void* bitmap = BackgroundBitmap(window);
  WinBitmap size{};
  if (dc && bitmap && gdi.GetObjectW(bitmap, sizeof size, &size)) {
    void* palette = size.bitsPixel > 8 ? gdi.CreateHalftonePalette(dc) : nullptr;
    void* oldPalette = palette ? gdi.SelectPalette(dc, palette, 0) : nullptr;
    if (palette) gdi.RealizePalette(dc);
    void* memory = gdi.CreateCompatibleDC(dc);
    std::vector<u32> pixels;
    if (memory && ReadPixels(memory, bitmap, size.width, size.height, &pixels)) {
      std::vector<u32> mask(pixels.size()), picture(pixels.size());
      for (size_t i = 0; i < pixels.size(); ++i) {
        const bool clear = (pixels[i] & 0xFFFFFF) == kTransparent;
        mask[i] = clear ? 0xFFFFFF : 0;
        picture[i] = clear ? 0 : pixels[i];
      }
      void* maskBitmap = gdi.CreateBitmap(size.width, size.height, 1, 32, mask.data());
      void* pictureBitmap = gdi.CreateBitmap(size.width, size.height, 1, 32, picture.data());
      for (auto [source, rop] : {std::pair{maskBitmap, kSrcAnd}, std::pair{pictureBitmap, kSrcPaint}}) {
        void* old = gdi.SelectObject(memory, source);
        gdi.BitBlt(dc, 0, 0, size.width, size.height, memory, 0, 0, rop);
        gdi.SelectObject(memory, old);
      }
      gdi.DeleteObject(maskBitmap);
      gdi.DeleteObject(pictureBitmap);
    }
    if (memory) gdi.DeleteDC(memory);
    if (palette) {
      gdi.SelectPalette(dc, oldPalette, 0);
      gdi.DeleteObject(palette);
    }
  }
  user.EndPaint(window, &paint);
}

intptr_t BackgroundProc(void* window, u32 message, uintptr_t wparam, intptr_t lparam) {
  if (message == kWmPaint) {
    PaintBackground(window);
    return 0;
  }
  if (message == kWmWtsSessionChange) {
    const char* name = OsSessionEventName(static_cast<u32>(wparam));
    if (name) {
      TraceMessage("OS - Event '%s'", name);
      if (ProcessContext* ctx = ContextGet()) ctx->sessionStatus = static_cast<u32>(wparam);
    }
  }
  return WinUser::DefWindowProcW(window, message, wparam, lparam);
}

// A picture of the primary screen, dimmed and scaled by percent.
void* Screenshot(u32 dimming, u32 scale) {
  CLoadGDI32& gdi = LoadGDI32();
  const i32 width = WinUser::GetSystemMetrics(kSmCxScreen);
  const i32 height = WinUser::GetSystemMetrics(kSmCyScreen);
  void* screen = gdi.CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  if (!screen) return nullptr;
  void* memory = gdi.CreateCompatibleDC(screen);
  void* bitmap = memory ? gdi.CreateCompatibleBitmap(screen, width, height) : nullptr;
  if (bitmap) {
    void* old = gdi.SelectObject(memory, bitmap);
    if (scale < 10 || scale >= 100) {
      gdi.BitBlt(memory, 0, 0, width, height, screen, 0, 0, kSrcCopy);
    } else {
      gdi.StretchBlt(memory, 0, 0, static_cast<i32>(width * scale / 100), static_cast<i32>(height * scale / 100),
                     screen, 0, 0, width, height, kSrcCopy);
    }
    gdi.SelectObject(memory, old);
    std::vector<u32> pixels;
    if (ReadPixels(memory, bitmap, width, height, &pixels)) {
      const u32 keep = 100 - (dimming > 100 ? 100 : dimming);
      for (u32& p : pixels) {
        u32 out = p & 0xFF000000;
        for (u32 shift = 0; shift < 24; shift += 8) out |= (((p >> shift) & 0xFF) * keep / 100) << shift;
        p = out;
      }
      WinBitmapInfoHeader info = TopDown(width, height);
      gdi.SetDIBits(memory, bitmap, 0, static_cast<u32>(height), pixels.data(), &info, kDibRgbColours);
    }
  }
  if (memory) gdi.DeleteDC(memory);
  gdi.DeleteDC(screen);
  return bitmap;
}

void* SolidBackground(u32 flags) {
  CLoadGDI32& gdi = LoadGDI32();
  const i32 width = WinUser::GetSystemMetrics(kSmCxScreen);
  const i32 height = WinUser::GetSystemMetrics(kSmCyScreen);
  const u32 colour = (flags >> 24 & 0xFF) | (flags >> 16 & 0xFF) << 8 | (flags >> 8 & 0xFF) << 16;
  void* screen = gdi.CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  if (!screen) return nullptr;
  void* memory = gdi.CreateCompatibleDC(screen);
  void* bitmap = memory ? gdi.CreateCompatibleBitmap(screen, width, height) : nullptr;
  void* brush = gdi.CreateSolidBrush(colour);
  if (bitmap && brush) {
    void* old = gdi.SelectObject(memory, bitmap);
    const WinRect all{0, 0, width, height};
    LoadUser32().FillRect(memory, &all, brush);
    gdi.SelectObject(memory, old);
  }
  if (brush) gdi.DeleteObject(brush);
  if (memory) gdi.DeleteDC(memory);
  gdi.DeleteDC(screen);
  return bitmap;
}

void* CreateBackgroundWindow(void* bitmap) {
  CLoadUser32& user = LoadUser32();
  const std::string name = std::string(ContextGetKey()) + "-secure-image";
  char16_t* wideName = nullptr;
  if (!CLoad::ToWide(name.c_str(), &wideName)) return nullptr;
  WinWindowClass wc{};
  wc.procedure = BackgroundProc;
  wc.instance = OsGetOwnModule();
  wc.className = wideName;
  user.RegisterClassW(&wc);  // a class left from an earlier prompt serves as well
  std::free(wideName);
  void* window = user.CreateWindowExW(0, name.c_str(), name.c_str(), kPopupStyle, 0, 0,
                                      WinUser::GetSystemMetrics(kSmCxScreen),
                                      WinUser::GetSystemMetrics(kSmCyScreen), nullptr, nullptr, OsGetOwnModule(),
                                      nullptr);
  if (!window) return nullptr;
  g_backgrounds = new BackgroundEntry{g_backgrounds, window, bitmap};
  user.ShowWindow(window, kSwShow);
  user.UpdateWindow(window);
  user.SetCursor(user.LoadCursorW(nullptr, reinterpret_cast<const char*>(kIdcArrow)));
  return window;
}

bool DesktopName(void* desktop, std::u16string* name) {
  char16_t buffer[128] = {};
  u32 needed = 0;
  if (!desktop || !LoadUser32().GetUserObjectInformationW(desktop, kUoiName, buffer, sizeof buffer - 2, &needed)) {
    return false;
  }
  *name = buffer;
  return true;
}

bool PrivateDesktopIsInput(void* privateDesktop) {
  CLoadUser32& user = LoadUser32();
  void* input = user.OpenInputDesktop(0, 0, kDesktopReadObjects);
  std::u16string inputName, privateName;
  const bool same = DesktopName(input, &inputName) && DesktopName(privateDesktop, &privateName) &&
                    inputName == privateName;
  if (input) user.CloseDesktop(input);
  return same;
}

}  // namespace

void OsSetSessionEventNamer(OsSessionEventNamer namer) { g_namer.store(namer, std::memory_order_release); }

const char* OsSessionEventName(u32 code) {
  OsSessionEventNamer namer = g_namer.load(std::memory_order_acquire);
  return namer ? namer(code) : nullptr;
}

void OsSessionAction(u32 action, bool force) {
  switch (action) {
    case kSessionActionLock:
      OsLockWorkstation();
      break;
    case kSessionActionLogout:
      OsExitWindows(0, force);
      break;
    case kSessionActionShutdown:
      OsExitWindows(1, force);
      break;
    case kSessionActionRestart:
      OsExitWindows(2, force);
      break;
    case kSessionActionSleep:
      OsSuspend(false, force);
      break;
    case kSessionActionHibernate:
      OsSuspend(true, force);
      break;
    case kSessionActionDisconnect:
      OsDisconnectSession();
      break;
    default:
      break;
  }
}

u32 OsParseSessionAction(const char* text) {
  if (!text) return 0;
  for (const Action& a : kActions) {
    if (StrCompareNoCase(text, a.text) == 0) return a.value;
  }
  return 0;
}

const char* OsSessionActionName(u32 value) {
  for (const Action& a : kActions) {
    if (a.value == value) return a.name;
  }
  return nullptr;
}

bool OsLockWorkstation() {
  TraceMessage("OS - Lock workstation ...");
  if (OsIsWorkstationLocked(false)) {
    TraceMessage("OS - Workstation already locked");
    return false;
  }
  CLoadUser32& user = LoadUser32();
  bool found = false;
  for (u32 attempt = 0; attempt < kOpenAttempts && !found; ++attempt) {
    if (void* desktop = user.OpenDesktopW("Default", 0, 0, kDesktopSwitchDesktop)) {
      user.CloseDesktop(desktop);
      found = true;
    } else {
      TraceMessage("OS - No desktop to lock");
      OsSleep(kRetryMs);
    }
  }
  TraceMessage("OS - Current status is %s", found ? "open" : "unknown");
  bool locked = false;
  if (found) {
    for (u32 call = 0; call < kLockCalls && !locked; ++call) {
      locked = WinUser::LockWorkStation() != 0;
      if (!locked && call + 1 < kLockCalls) {
        TraceMessage("OS - Failed to initiate lock workstation");
        OsSleep(kRetryMs);
      }
    }
  }
  TraceMessage("OS - Lock workstation ... %s", locked ? "OK" : "FAILED");
  return locked;
}

bool OsExitWindows(u32 mode, bool force) {
  TraceMessage("OS - Exit windows ...");
  // The shutdown privilege has no counterpart here: the request goes as
  // the process's own.
  constexpr u32 kModes[] = {kEwxLogoff, kEwxShutdown, kEwxReboot};
  bool done = false;
  if (mode < 3) done = WinUser::ExitWindowsEx(kModes[mode] | (force ? kEwxForce : 0), 0xFFFFFFFF) != 0;
  TraceMessage("OS - Exit windows ... %s", done ? "SUCCESS" : "FAILED");
  return done;
}

bool OsSuspend(bool hibernate, bool force) {
  TraceMessage("OS - Suspend windows ...");
  const bool done = LoadPowrprof().SetSuspendState(hibernate ? 1 : 0, force ? 1 : 0, 0) != 0;
  TraceMessage("OS - Suspend windows ... %s", done ? "SUCCESS" : "FAILED");
  return done;
}

bool OsDisconnectSession() {
  TraceMessage("OS - Disconnect workstation ...");
  char folder[kMaxPath] = {};
  bool started = false;
  if (OsGetSystemDirectory(folder, sizeof folder)) {
    const std::string program = std::string(folder) + "/tsdiscon.exe";
    started = OsRunProgram(program.c_str(), nullptr, 0);
  }
  TraceMessage("OS - Disconnect workstation ... %s", started ? "OK" : "FAILED");
  return started;
}

bool OsIsWorkstationLocked(bool desktopTest) {
  if (!desktopTest) {
    const u32 status = OsGetSessionStatus();
    return status == kSessionConsoleDisconnect || status == kSessionRemoteDisconnect || status == kSessionLock;
  }
  CLoadUser32& user = LoadUser32();
  void* desktop = user.OpenDesktopW("Default", 0, 0, kDesktopSwitchDesktop);
  if (!desktop) return false;
  const bool locked = user.SwitchDesktop(desktop) == 0;
  user.CloseDesktop(desktop);
  return locked;
}

u32 OsGetSessionStatus() {
  ProcessContext* ctx = ContextGet();
  if (ctx && ctx->sessionStatus != kSessionStatusUnknown) return ctx->sessionStatus;
  const u32 stored = GetConfigDword(kSection, "Status", true);
  return stored ? stored : kSessionStatusUnknown;
}

void OsSetSessionStatus(u32 code) {
  if (ProcessContext* ctx = ContextGet()) ctx->sessionStatus = code;
  SetConfigDword(kSection, "Status", code, true);
}

bool OsIsSessionActive() {
  char* own = OsGetWinStationName();
  if (!own) return false;
  CLoadWTS& wts = LoadWTS();
  WtsSessionInfo* sessions = nullptr;
  u32 count = 0;
  bool active = false;
  if (wts.WTSEnumerateSessionsW(nullptr, 0, 1, &sessions, &count) && sessions) {
    for (u32 i = 0; i < count && !active; ++i) {
      char* name = nullptr;
      if (sessions[i].winStationName && CLoad::ToText(sessions[i].winStationName, &name) && name) {
        active = std::strcmp(name, own) == 0 && sessions[i].state == kWtsActive;
      }
      std::free(name);
    }
    wts.WTSFreeMemory(sessions);
  }
  std::free(own);
  return active;
}

bool OsIsRemoteSession() {
  static const bool remote = WinUser::GetSystemMetrics(kSmRemoteSession) != 0;
  return remote;
}

bool OsBeginSecureDesktop(OsSecureDesktop** record, u32 flags) {
  if (!record) return false;
  *record = nullptr;
  auto* r = static_cast<OsSecureDesktop*>(std::calloc(1, sizeof(OsSecureDesktop)));
  if (!r) return false;
  r->flags = flags;
  const u32 level = flags >> 8 & 0xFF;
  if (flags & 1) {
    if (level != 255) r->backgroundBitmap = Screenshot(level ? level : kDefaultDimming, flags >> 16 & 0xFF);
  } else if (flags & 2) {
    r->backgroundBitmap = SolidBackground(flags);
  }
  CLoadUser32& user = LoadUser32();
  r->previousThreadDesktop = WinUser::GetThreadDesktop(0);
  r->inputDesktop = user.OpenInputDesktop(0, 0, kDesktopSwitchDesktop);
  r->privateDesktop = user.CreateDesktopW(ContextGetKey(), nullptr, nullptr, 0, kGenericAll, nullptr);
  if (r->privateDesktop) {
    user.SwitchDesktop(r->privateDesktop);
    user.SetThreadDesktop(r->privateDesktop);
    if (ProcessContext* ctx = ContextGet()) ctx->sessionStatus = kSessionStatusUnknown;
    if (r->backgroundBitmap) {
      r->backgroundWindow = CreateBackgroundWindow(r->backgroundBitmap);
      if (r->backgroundWindow) LoadWTS().WTSRegisterSessionNotification(r->backgroundWindow, kNotifyForThisSession);
    }
  }
  *record = r;
  TraceMessage("OS - Begin secure desktop %s", "OK");
  return true;
}

void OsEndSecureDesktop(OsSecureDesktop** record) {
  if (!record || !*record) return;
  OsSecureDesktop* r = *record;
  CLoadUser32& user = LoadUser32();
  if (r->privateDesktop) {
    u32 round = 0;
    for (;;) {
      const bool locked = (r->flags & 0x80) ? OsIsWorkstationLocked(false) : [] {
        ProcessContext* ctx = ContextGet();
        return ctx && ctx->sessionStatus == kSessionLock;
      }();
      if (!locked) break;
      TraceMessage("OS - Wait for workstation unlocked %u", ++round);
      OsSleep(kRetryMs);
    }
    // A desktop that never becomes the input desktop (another secure
    // desktop holding the input) must not keep the prompt's thread forever.
    u32 limit = kDefaultDesktopWait;
    GetConfigNumber(kSection, "SecureDesktopWait", &limit, false);
    round = 0;
    while (!PrivateDesktopIsInput(r->privateDesktop) && round < limit) {
      TraceMessage("OS - Wait for desktop active %u", ++round);
      OsSleep(kRetryMs);
    }
    if (r->inputDesktop) user.SwitchDesktop(r->inputDesktop);
    if (r->previousThreadDesktop) user.SetThreadDesktop(r->previousThreadDesktop);
    if (r->backgroundWindow) {
      LoadWTS().WTSUnRegisterSessionNotification(r->backgroundWindow);
      user.ShowWindow(r->backgroundWindow, kSwHide);
      user.SendMessageW(r->backgroundWindow, kWmClose, 0, 0);
      RemoveBackground(r->backgroundWindow);
    }
    user.CloseDesktop(r->privateDesktop);
  }
  if (r->backgroundBitmap) LoadGDI32().DeleteObject(r->backgroundBitmap);
  if (r->inputDesktop) user.CloseDesktop(r->inputDesktop);
  if (r->previousThreadDesktop) user.CloseDesktop(r->previousThreadDesktop);
  std::free(r);
  *record = nullptr;
  TraceMessage("OS - End secure desktop done");
}
