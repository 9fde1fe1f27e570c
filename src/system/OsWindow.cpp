#include "system/OsWindow.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/ContextKey.h"
#include "core/FileUtil.h"
#include "core/StringUtil.h"
#include "platform/Ole32.h"
#include "system/LoadGDI32.h"
#include "system/LoadOle32.h"
#include "system/LoadShell32.h"
#include "system/LoadUser32.h"
#include "system/OsFile.h"
#include "system/OsModule.h"
#include "system/OsProcess.h"
#include "system/OsResource.h"

namespace {

constexpr u32 kOverlappedStyle = 0x00CC0000;  // WS_CAPTION | WS_SYSMENU | WS_THICKFRAME
constexpr i32 kUseDefault = static_cast<i32>(0x80000000);
constexpr uintptr_t kLibraryIcon = 130;
constexpr u32 kTipUnits = 127;
constexpr u32 kSigdnFileSysPath = 0x80058000;
constexpr u32 kCoinitApartment = 0x2;
constexpr u32 kCoinitDisableOle1Dde = 0x4;
constexpr u32 kClsctxInprocServer = 0x1;
constexpr u32 kFosPickFolders = 0x20;
constexpr u32 kFosPathMustExist = 0x800;
constexpr u32 kFosOverwritePrompt = 0x2;
constexpr u32 kMaxIconPath = 259;

std::atomic<bool> g_dpiAware{false};
std::atomic<OsDialogFileLoader> g_dialogLoader{nullptr};
std::atomic<OsHandle> g_iconModule{nullptr};

std::u16string Wide(const char* text) {
  char16_t* wide = nullptr;
  std::u16string out;
  if (CLoad::ToWide(text, &wide) && wide) out = wide;
  std::free(wide);
  return out;
}

std::string Narrow(const char16_t* text) {
  char* narrow = nullptr;
  std::string out;
  if (CLoad::ToText(text, &narrow) && narrow) out = narrow;
  std::free(narrow);
  return out;
}

bool Contains(const std::string& text, const char* part) { return !part || !part[0] || text.find(part) != std::string::npos; }

std::string WindowText(void* window, bool className) {
  char buffer[512] = {};
  const i32 n = className ? LoadUser32().GetClassNameW(window, buffer, sizeof buffer)
                          : LoadUser32().GetWindowTextW(window, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

u32 CopyText(const std::string& text, char* buffer, u32 size) {
  if (!buffer || size == 0) return 0;
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return static_cast<u32>(n);
}

// ---- process-window search ----

struct ProcessSearch {
  u32 processId;
  std::vector<u32> rejected;
  std::vector<u32> accepted;
  std::string programPath;
  const char* className;
  void* found;
};

i32 SearchProcessWindow(void* window, intptr_t context) {
  auto* search = reinterpret_cast<ProcessSearch*>(context);
  u32 owner = 0;
  WinUser::GetWindowThreadProcessId(window, &owner);
  if (!search->className) {
    if (owner != search->processId) return 1;
    search->found = window;
    return 0;
  }
  const bool ownProcess = owner == search->processId;
  if (StrCompareNoCase(WindowText(window, true).c_str(), search->className) == 0) {
    if (ownProcess && !WindowText(window, false).empty()) {
      search->found = window;
      return 0;
    }
    return 1;
  }
  auto known = [](const std::vector<u32>& list, u32 id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  bool related = ownProcess || known(search->accepted, owner);
  if (!related && !known(search->rejected, owner)) {
    char path[kMaxPath] = {};
    if (OsGetProcessPath(owner, path, sizeof path) && search->programPath == path) {
      search->accepted.push_back(owner);
      related = true;
    } else {
      search->rejected.push_back(owner);
    }
  }
  if (related) {
    // Children of a window of the program, searched in the owning process.
    const u32 target = search->processId;
    search->processId = owner;
    WinUser::EnumChildWindows(window, SearchProcessWindow, context);
    search->processId = target;
  }
  return search->found ? 0 : 1;
}

// ---- child-window search ----

struct ChildSearch {
  const char* title;
  const char* className;
  u32 depth;
  void* found;
};

i32 SearchChildWindow(void* window, intptr_t context) {
  auto* search = reinterpret_cast<ChildSearch*>(context);
  if (Contains(WindowText(window, false), search->title) && Contains(WindowText(window, true), search->className)) {
    search->found = window;
    return 0;
  }
  if (search->depth > 1) {
    --search->depth;
    WinUser::EnumChildWindows(window, SearchChildWindow, context);
    ++search->depth;
  }
  return search->found ? 0 : 1;
}

// ---- icons ----

struct UxTheme {
  void* (*begin)(void*, const WinRect*, u32, const WinPaintParams*, void**) = nullptr;
  i32 (*bits)(void*, u32**, i32*) = nullptr;
  i32 (*end)(void*, i32) = nullptr;
};

bool BindUxTheme(UxTheme* theme) {
  const LoadBuiltinLibrary* library = LoadFindBuiltin("uxtheme");
  if (!library) return false;
  for (u32 i = 0; i < library->count; ++i) {
    const PlatformFunction& f = library->functions[i];
    if (std::strcmp(f.name, "BeginBufferedPaint") == 0) theme->begin = reinterpret_cast<decltype(theme->begin)>(f.address);
    if (std::strcmp(f.name, "GetBufferedPaintBits") == 0) theme->bits = reinterpret_cast<decltype(theme->bits)>(f.address);
    if (std::strcmp(f.name, "EndBufferedPaint") == 0) theme->end = reinterpret_cast<decltype(theme->end)>(f.address);
  }
  return theme->begin && theme->bits && theme->end;
}

bool EndsWithIco(const char* name) {
  const size_t n = std::strlen(name);
  return n >= 4 && StrCompareNoCase(name + n - 4, ".ico") == 0;
}

// The icon (keep) or its menu bitmap, or the bitmap, of a file's bytes.
void* LoadImageData(const char* name, const u8* data, u32 length, u32 size, bool keep) {
  if (!name) return nullptr;
  const i32 width = static_cast<i32>(size > 0xFFFF ? size >> 16 : size);
  const i32 height = static_cast<i32>(size > 0xFFFF ? size & 0xFFFF : size);
  std::string path;
  bool temporary = false;
  if (std::strncmp(name, "file:///", 8) == 0) {
    path = name + 8;
    if (path.size() > kMaxIconPath) return nullptr;
  } else {
    // The name becomes part of a file name: no folders in it.
    if (!data || !length || std::strpbrk(name, "/\\") || std::strstr(name, "..")) return nullptr;
    char folder[kMaxPath] = {};
    if (!HelperGetTempPath(folder, sizeof folder)) return nullptr;
    path = std::string(folder);
    if (!path.empty() && path.back() != '/') path += '/';
    path += std::string("~") + ContextGetKey() + "-" + name;
    if (!OsWriteWholeFile(data, length, path.c_str())) return nullptr;
    temporary = true;
  }
  const bool icon = EndsWithIco(name);
  void* image = LoadUser32().LoadImageW(nullptr, path.c_str(), icon ? kImageIcon : kImageBitmap, width, height,
                                        kLrLoadFromFile);
  if (temporary) OsDeleteFile(path.c_str());
  if (!image || !icon || keep) return image;
  void* bitmap = OsIconToBitmap(image, width);
  WinUser::DestroyIcon(image);
  return bitmap;
}

// ---- file chooser ----

struct FilterList {
  std::vector<std::u16string> texts;
  std::vector<WinFileType> types;
};

void ParseFilter(const char* filter, FilterList* list) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string text = filter ? filter : "";
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string entry = text.substr(start, comma - start);
    std::string name = entry, patterns = "*.*";
    const size_t open = entry.find('(');
    const size_t close = entry.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      name = entry.substr(0, open);
      if (!name.empty() && name.back() == ' ') name.pop_back();
      patterns = entry.substr(open + 1, close - open - 1);
    }
    if (!entry.empty()) entries.emplace_back(name, patterns);
    start = comma + 1;
  }
  list->texts.reserve(entries.size() * 2);
  for (const auto& [name, patterns] : entries) {
    list->texts.push_back(Wide(name.c_str()));
    list->texts.push_back(Wide(patterns.c_str()));
  }
  for (size_t i = 0; i + 1 < list->texts.size(); i += 2) {
    list->types.push_back({list->texts[i].c_str(), list->texts[i + 1].c_str()});
  }
}

// ---- console ----

// One byte of standard input, unechoed and without waiting for a line on a
// terminal; -1 at the end or on an error.
i32 ReadKey() {
  termios saved{};
  const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    // Ctrl-C arrives as the key 3, which the console tools take as an
    // abort, instead of ending the process.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  unsigned char c = 0;
  ssize_t n;
  do {
    n = read(STDIN_FILENO, &c, 1);
  } while (n < 0 && errno == EINTR);
  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return n == 1 ? c : -1;
}

}  // namespace

// ---- windows and messages ----

void* OsCreateWindow(const char* className, const char* title, WinWindowProc procedure) {
  CLoadUser32& user = LoadUser32();
  if (user.FindWindowW(className, title)) return nullptr;
  const std::u16string wideClass = Wide(className);
  WinWindowClass wc{};
  wc.procedure = procedure;
  wc.instance = OsGetOwnModule();
  wc.icon = user.LoadImageW(OsGetOwnModule(), reinterpret_cast<const char*>(kLibraryIcon), kImageIcon, 0, 0, 0);
  wc.className = wideClass.c_str();
  user.RegisterClassW(&wc);
  void* window = user.CreateWindowExW(0, className, title ? title : "", kOverlappedStyle, kUseDefault, kUseDefault,
                                      kUseDefault, kUseDefault, nullptr, nullptr, OsGetOwnModule(), nullptr);
  if (!window) return nullptr;
  user.ShowWindow(window, kSwHide);
  user.UpdateWindow(window);
  return window;
}

bool OsDestroyWindow(void* window) { return LoadUser32().DestroyWindow(window) != 0; }
bool OsIsWindow(void* window) { return LoadUser32().IsWindow(window) != 0; }
intptr_t OsDefWindowProc(void* window, u32 message, uintptr_t wparam, intptr_t lparam) {
  return WinUser::DefWindowProcW(window, message, wparam, lparam);
}
void* OsFindWindow(const char* className, const char* title) { return LoadUser32().FindWindowW(className, title); }
void* OsGetForegroundWindow() { return WinUser::GetForegroundWindow(); }

u32 OsGetWindowProcessId(void* window) {
  u32 processId = 0;
  if (!WinUser::GetWindowThreadProcessId(window, &processId)) return 0;
  return processId;
}

u32 OsGetWindowText(void* window, char* buffer, u32 size) { return CopyText(WindowText(window, false), buffer, size); }
u32 OsGetWindowClassName(void* window, char* buffer, u32 size) {
  return CopyText(WindowText(window, true), buffer, size);
}

bool OsGetWindowPixel(void* window, u32* colour) {
  WinRect rect{};
  if (!colour || !WinUser::GetWindowRect(window, &rect) || rect.right <= rect.left || rect.bottom <= rect.top) {
    return false;
  }
  void* dc = LoadUser32().GetDC(nullptr);
  if (!dc) return false;
  *colour = LoadGDI32().GetPixel(dc, rect.left, rect.top);
  LoadGDI32().ReleaseDC(nullptr, dc);
  return true;
}

intptr_t OsSendWindowMessage(void* window, u32 message, uintptr_t wparam, intptr_t lparam, bool post) {
  if (post) return LoadUser32().PostMessageW(window, message, wparam, lparam);
  return LoadUser32().SendMessageW(window, message, wparam, lparam);
}

void OsRunMessageLoop(void* window) {
  CLoadUser32& user = LoadUser32();
  WinMessage message{};
  for (;;) {
    const i32 got = user.GetMessageW(&message, window, 0, 0);
    if (got == 0 || got == kGetMessageError) return;
    if (message.message == kWmClose) return;
    if (message.message == kWmNull) {
      user.UpdateWindow(window);
      user.RedrawWindow(window, nullptr, nullptr, kRdwInternalPaint);
    }
    user.TranslateMessage(&message);
    user.DispatchMessageW(&message);
  }
}

void* OsFindProcessWindow(u32 processId, const char* programPath, const char* className, u32) {
  ProcessSearch search{processId, {}, {}, {}, className && className[0] ? className : nullptr, nullptr};
  if (programPath) {
    search.programPath = programPath;
  } else {
    char path[kMaxPath] = {};
    if (OsGetProcessPath(processId, path, sizeof path)) search.programPath = path;
  }
  WinUser::EnumWindows(SearchProcessWindow, reinterpret_cast<intptr_t>(&search));
  return search.found;
}

void* OsFindChildWindow(const char* title, const char* className, u32 depth, u32* processId) {
  ChildSearch search{title, className, depth, nullptr};
  WinUser::EnumWindows(SearchChildWindow, reinterpret_cast<intptr_t>(&search));
  if (processId) *processId = search.found ? OsGetWindowProcessId(search.found) : 0;
  return search.found;
}

namespace {
struct WindowVisit {
  OsWindowVisitor visitor;
  void* context;
};
i32 VisitWindow(void* window, intptr_t context) {
  auto* visit = reinterpret_cast<WindowVisit*>(context);
  visit->visitor(window, visit->context);
  return 1;
}
}  // namespace

void OsEnumWindows(void* parent, OsWindowVisitor visitor, void* context) {
  if (!visitor) return;
  WindowVisit visit{visitor, context};
  if (parent) {
    WinUser::EnumChildWindows(parent, VisitWindow, reinterpret_cast<intptr_t>(&visit));
  } else {
    WinUser::EnumWindows(VisitWindow, reinterpret_cast<intptr_t>(&visit));
  }
}

void OsSetManifestDpiAware(bool aware) { g_dpiAware.store(aware); }
bool OsIsManifestDpiAware() { return g_dpiAware.load(); }

u32 OsGetDpiScale() {
  CLoadUser32& user = LoadUser32();
  if (!g_dpiAware.load()) {
    void* window = OsFindProcessWindow(static_cast<u32>(getpid()), nullptr, nullptr, 0);
    if (!window) window = user.FindWindowW("Shell_TrayWnd", nullptr);
    if (const u32 dpi = window ? user.GetDpiForWindow(window) : 0) return dpi * 100 / 96;
  }
  return user.GetDpiForSystem() * 100 / 96;
}

// ---- menus and the notification area ----

OsPopupMenu* OsCreatePopupMenu() {
  CLoadUser32& user = LoadUser32();
  void* menu = user.CreatePopupMenu();
  if (!menu) return nullptr;
  auto* record = static_cast<OsPopupMenu*>(std::calloc(1, sizeof(OsPopupMenu)));
  if (!record) {
    user.DestroyMenu(menu);
    return nullptr;
  }
  record->menu = menu;
  WinPoint point{};
  if (user.GetCursorPos(&point)) {
    record->x = point.x;
    record->y = point.y;
  }
  return record;
}

bool OsInsertMenuItem(OsPopupMenu* menu, u32 position, i32 id, const char* text, void* checkBitmap,
                      OsPopupMenu* submenu) {
  if (!menu) return false;
  WinMenuItemInfo info{};
  info.size = sizeof info;
  info.mask = kMiimState | kMiimId | kMiimFtype;
  info.id = static_cast<u32>(id) & 0x7FFFFFFF;
  if (id == -1) info.state = kMfsDisabled | kMfsGrayed;
  else if (id < 0) info.state = kMfsDefault;
  std::u16string wide;
  if (text) {
    wide = Wide(text);
    info.mask |= kMiimString;
    info.typeData = wide.data();
    info.textLength = static_cast<u32>(wide.size());
  } else {
    info.type = kMftSeparator;
  }
  if (checkBitmap) {
    info.state |= kMfsChecked;
    info.mask |= kMiimCheckmarks;
    info.checkedBitmap = checkBitmap;
    info.uncheckedBitmap = checkBitmap;
  }
  if (submenu) {
    info.mask |= kMiimSubmenu;
    info.subMenu = submenu->menu;
    std::free(submenu);  // the menu itself now belongs to the parent
  }
  return LoadUser32().InsertMenuItemW(menu->menu, position, 1, &info) != 0;
}

bool OsTrackPopupMenu(OsPopupMenu* menu, void* window) {
  if (!menu) return false;
  CLoadUser32& user = LoadUser32();
  user.SetForegroundWindow(window);
  user.TrackPopupMenu(menu->menu, 0, menu->x, menu->y, 0, window, nullptr);
  user.PostMessageW(window, kWmNull, 0, 0);
  user.UpdateWindow(window);
  return user.RedrawWindow(window, nullptr, nullptr, kRdwInternalPaint) != 0;
}

void OsDestroyPopupMenu(OsPopupMenu* menu) {
  if (!menu) return;
  LoadUser32().DestroyMenu(menu->menu);
  std::free(menu);
}

bool OsSetTrayIcon(void* window, u32 message, void* icon, const char* tip) {
  CLoadShell32& shell = LoadShell32();
  WinNotifyIconData data{};
  data.size = sizeof data;
  data.window = window;
  data.id = 1;
  if (!message && !icon && !tip) return shell.Shell_NotifyIconW(kNimDelete, &data) != 0;
  if (message) {
    data.flags |= kNifMessage;
    data.callbackMessage = message;
  }
  if (icon) {
    data.flags |= kNifIcon;
    data.icon = icon;
  }
  if (tip) {
    data.flags |= kNifTip;
    const std::u16string wide = Wide(tip);
    size_t n = std::min<size_t>(wide.size(), kTipUnits);
    if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] < 0xDC00) --n;  // keep pairs whole
    std::memcpy(data.tip, wide.data(), n * sizeof(char16_t));
    data.tip[n] = 0;
  }
  if (shell.Shell_NotifyIconW(kNimModify, &data)) return true;
  const bool added = shell.Shell_NotifyIconW(kNimAdd, &data) != 0;
  if (added) {
    LoadUser32().ChangeWindowMessageFilterEx(window, kWmCommand, kMsgfltAllow, nullptr);
    LoadUser32().ChangeWindowMessageFilterEx(window, kWmCopyData, kMsgfltAllow, nullptr);
  }
  return added;
}

// ---- icons ----

void OsSetDialogFileLoader(OsDialogFileLoader loader) { g_dialogLoader.store(loader); }

void* OsLoadIcon(const char* prefix, u32 id, bool keep) {
  const i32 size = WinUser::GetSystemMetrics(kSmCxSmIcon);
  if (size == 0) return nullptr;
  const std::string name = std::to_string(id) + ".ico";
  if (prefix) {
    const std::string file = std::string(prefix) + "-" + name;
    if (OsDialogFileLoader loader = g_dialogLoader.load()) {
      u32 length = 0;
      if (u8* data = loader(file.c_str(), &length)) {
        void* image = LoadImageData(file.c_str(), data, length, static_cast<u32>(size), keep);
        std::free(data);
        if (image) return image;
      }
    }
  }
  return OsLoadIconBitmap(id, size, keep);
}

void* OsLoadIconBitmap(u32 id, i32 size, bool asIcon) {
  if (size <= 0) size = WinUser::GetSystemMetrics(kSmCxSmIcon);
  if (size <= 0 || size > 0xFFFF) return nullptr;
  // The library's own icon group, handed to the loader as an icon file.
  OsHandle module = g_iconModule.load();
  u8* data = nullptr;
  u32 length = 0;
  if (!OsBuildIconFile(module ? module : OsGetOwnModule(), id, &data, &length)) return nullptr;
  const std::string name = std::to_string(id) + ".ico";
  void* image = LoadImageData(name.c_str(), data, length, static_cast<u32>(size), asIcon);
  std::free(data);
  return image;
}

void OsSetIconModule(OsHandle module) { g_iconModule.store(module); }

void* OsLoadIconFromData(const char* name, const u8* data, u32 length, u32 size) {
  return LoadImageData(name, data, length, size, false);
}

void* OsIconToBitmap(void* icon, i32 size) {
  UxTheme theme;
  if (!icon || size <= 0 || !BindUxTheme(&theme)) return nullptr;
  CLoadGDI32& gdi = LoadGDI32();
  void* dc = gdi.CreateCompatibleDC(nullptr);
  if (!dc) return nullptr;
  WinBitmapInfoHeader info{};
  info.size = sizeof info;
  info.width = size;
  info.height = size;
  info.planes = 1;
  info.bitCount = 32;
  void* bits = nullptr;
  void* bitmap = gdi.CreateDIBSection(dc, &info, 0, &bits, nullptr, 0);
  if (!bitmap) {
    gdi.DeleteDC(dc);
    return nullptr;
  }
  void* old = gdi.SelectObject(dc, bitmap);
  const WinRect rect{0, 0, size, size};
  const WinBlendFunction blend{0, 0, 255, 1};  // AC_SRC_OVER, AC_SRC_ALPHA
  const WinPaintParams params{sizeof(WinPaintParams), kBppfErase, nullptr, &blend};
  void* paintDc = nullptr;
  void* buffer = theme.begin(dc, &rect, kBpbfDib, &params, &paintDc);
  if (buffer) {
    WinUser::DrawIconEx(paintDc, 0, 0, icon, size, size, 0, nullptr, kDiNormal);
    u32* pixels = nullptr;
    i32 rowWidth = 0;
    if (theme.bits(buffer, &pixels, &rowWidth) == 0 && pixels) {
      const size_t count = static_cast<size_t>(rowWidth) * size;
      bool alpha = false;
      for (size_t i = 0; i < count && !alpha; ++i) alpha = pixels[i] > 0xFFFFFF;
      WinIconInfo iconInfo{};
      if (!alpha && WinUser::GetIconInfo(icon, &iconInfo) && iconInfo.mask) {
        std::vector<u32> mask(static_cast<size_t>(size) * size);
        WinBitmapInfoHeader maskInfo = info;
        maskInfo.height = -size;
        if (gdi.GetDIBits(dc, iconInfo.mask, 0, static_cast<u32>(size), mask.data(), &maskInfo, 0)) {
          for (size_t i = 0; i < mask.size() && i < count; ++i) pixels[i] = mask[i] ? 0 : (pixels[i] | 0xFF000000);
        }
      }
      if (iconInfo.mask) gdi.DeleteObject(iconInfo.mask);
      if (iconInfo.colour) gdi.DeleteObject(iconInfo.colour);
    }
    theme.end(buffer, 1);
  }
  gdi.SelectObject(dc, old);
  gdi.DeleteDC(dc);
  return bitmap;
}

// ---- dialogs ----

i32 OsMessageBox(void* window, const char* caption, const char* text, u32 type) {
  return LoadUser32().MessageBoxW(window, text, caption, type);
}

bool OsFileDialog(void*, const char*, const char* name, u32 kind, const char* filter, const char* extension,
                  char* path, u32 size) {
  if (!path || size == 0) return false;
  const bool folder = kind & 1, open = !folder && (kind & 2), save = !folder && !open && (kind & 4);
  if (!folder && !open && !save) return false;
  const std::u16string wideName = Wide(name), wideExtension = Wide(extension);
  FilterList filters;
  ParseFilter(filter, &filters);
  CLoadShell32& shell = LoadShell32();
  CLoadOle32& ole = LoadOle32();
  void* initial = nullptr;
  if (path[0] && OsPathExists(path)) {
    const std::u16string widePath = Wide(path);
    shell.SHCreateItemFromParsingName(widePath.c_str(), nullptr, nullptr, &initial);
  }
  const i32 initialised = ole.CoInitializeEx(nullptr, kCoinitApartment | kCoinitDisableOle1Dde);
  void* object = nullptr;
  bool chosen = false;
  ole.CoCreateInstance(save ? &kClsidFileSaveDialog : &kClsidFileOpenDialog, nullptr, kClsctxInprocServer, nullptr,
                       &object);
  if (auto* dialog = static_cast<PlatformFileDialog*>(object)) {
    if (folder) {
      dialog->SetOptions(kFosPickFolders | kFosPathMustExist);
    } else {
      dialog->SetOptions(save ? (kFosOverwritePrompt | kFosPathMustExist) : kFosPathMustExist);
      dialog->SetTitle(wideName.c_str());
      dialog->SetFileName(wideName.c_str());
      dialog->SetDefaultExtension(wideExtension.c_str());
      dialog->SetFileTypes(static_cast<u32>(filters.types.size()), filters.types.data());
    }
    if (initial) dialog->SetFolder(initial);
    void* result = nullptr;
    if (dialog->Show(nullptr) == 0 && dialog->GetResult(&result) == 0 && result) {
      auto* item = static_cast<PlatformShellItem*>(result);
      char16_t* chosenPath = nullptr;
      if (item->GetDisplayName(kSigdnFileSysPath, &chosenPath) == 0 && chosenPath) {
        const std::string text = Narrow(chosenPath);
        if (!text.empty() && text.size() < size) {
          std::memcpy(path, text.c_str(), text.size() + 1);
          chosen = true;
        }
        std::free(chosenPath);
      }
      item->Release();
    }
    dialog->Release();
  }
  if (initialised >= 0) ole.CoUninitialize();
  if (initial) static_cast<PlatformShellItem*>(initial)->Release();
  return chosen;
}

// ---- console ----

void OsSetConsoleCursor(u32 position) {
  // Only a terminal has a cursor; redirected output stays clean.
  if (!isatty(STDOUT_FILENO)) return;
  std::printf("\x1b[%u;%uH", (position >> 16) + 1, (position & 0xFFFF) + 1);
  std::fflush(stdout);
}

u32 OsGetConsoleCursor() {
  if (!isatty(STDOUT_FILENO) || !isatty(STDIN_FILENO)) return 0;
  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return 0;
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 2;  // a terminal that does not answer gives up quickly
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  std::fputs("\x1b[6n", stdout);
  std::fflush(stdout);
  char reply[32] = {};
  size_t n = 0;
  while (n + 1 < sizeof reply) {
    char c = 0;
    if (read(STDIN_FILENO, &c, 1) != 1) break;
    reply[n++] = c;
    if (c == 'R') break;
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  unsigned row = 0, column = 0;
  if (std::sscanf(reply, "\x1b[%u;%uR", &row, &column) != 2 || row == 0 || column == 0) return 0;
  return ((row - 1) & 0xFFFF) << 16 | ((column - 1) & 0xFFFF);
}

i32 OsGetKey() { return ReadKey(); }

i32 OsPollKey() {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (poll(&fd, 1, 0) != 1 || !(fd.revents & (POLLIN | POLLHUP))) return -1;
  return ReadKey();
}

void OsHoldConsoleKeys(bool hold) {
  static std::mutex lock;
  static termios saved{};
  static u32 holds = 0;
  static bool changed = false;
  std::lock_guard<std::mutex> guard(lock);
  if (hold) {
    if (holds++ != 0) return;
    changed = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (!changed) return;
    termios held = saved;
    held.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    held.c_cc[VMIN] = 1;
    held.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &held);
    return;
  }
  if (holds == 0 || --holds != 0) return;
  if (changed) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  changed = false;
}

void OsPutChar(i32 character) {
  const unsigned char c = static_cast<unsigned char>(character);
  ssize_t n;
  do {
    n = write(STDOUT_FILENO, &c, 1);
  } while (n < 0 && errno == EINTR);
}

// Standard streams have no text mode here: nothing to switch.
void OsSetBinaryStdio() {}
