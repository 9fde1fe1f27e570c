/*
 * Carries the window-manager calls of Win32 in process: windows, message queues, menus, icons and
 * desktops are heap objects listed in one State under one recursive lock, and their addresses
 * serve as handles that are looked up there before use. Callers come in through the name and
 * address tables near the end or through WinUser. Posted messages wait in the queue of the thread
 * that created the window until GetMessageW takes them, while sent and dispatched ones run the
 * window procedure directly on the calling thread. Windows of the user's other processes are
 * reached through WindowChannel. The Platform functions set scripted input such as a menu choice,
 * return what was recorded, and reset the state.
 */
#include "platform/User32.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/Encoding.h"
#include "platform/ImageFile.h"
#include "platform/PlatformProfile.h"
#include "platform/SessionActions.h"
#include "platform/WindowChannel.h"
#include "system/OsFile.h"
#include "system/OsIconFile.h"

namespace {

constexpr u32 kWsVisible = 0x10000000;
constexpr i32 kCwUseDefault = static_cast<i32>(0x80000000);
constexpr u32 kTpmReturnCmd = 0x0100;
constexpr u32 kMiimType = 0x0010;
constexpr u32 kMftString = 0;
constexpr u32 kMfPopup = 0x0010;
// As the target of SendMessageTimeoutW this value makes the message a record instead of a
// delivery.
constexpr uintptr_t kHwndBroadcast = 0xFFFF;
// Without this flag InsertMenuW reads its position argument as the id of the item to insert
// before.
constexpr u32 kMfByPosition = 0x0400;
constexpr u32 kAtomBase = 0xC000;

// CreateWindowExW copies the procedure into each window, so message delivery does not go back to
// the class.
struct WindowClass {
  WinWindowProc procedure = nullptr;
  void* instance = nullptr;
  u16 atom = 0;
};

struct Window {
  std::u16string className;
  std::u16string title;
  WinWindowProc procedure = nullptr;
  u32 processId = 0;
  Window* parent = nullptr;
  WinRect rect{0, 0, 0, 0};
  bool visible = false;
  // Set when a window is created visible, goes from hidden to shown, or is redrawn with the
  // internal paint flag. Whichever of BeginPaint, UpdateWindow and GetMessageW comes first clears
  // it.
  bool needsPaint = false;
  bool foreign = false;
  u64 remote = 0;  // a window of another process of this user: its handle there
  // Message ids allowed by ChangeWindowMessageFilterEx; PlatformWindows reports from it whether
  // both WM_COMMAND and WM_COPYDATA are in.
  std::set<u32> allowed;
  // The creating thread, whose queue gets the posted messages. Foreign windows keep the default
  // id, which equals no running thread, so GetMessageW makes no paint message for them.
  std::thread::id thread;
};

struct Menu;
struct MenuItem {
  PlatformMenuItem shown;
  void* unchecked = nullptr;
  // Belongs to the item once attached: destroying the outer menu destroys this one too.
  Menu* submenu = nullptr;
};
struct Menu {
  std::vector<MenuItem> items;
};

struct Icon {
  PlatformImage image;
};

struct Desktop;
// A separate object for each open, so that two opens of one desktop give two handles that are
// closed independently.
struct DesktopHandle {
  Desktop* desktop;
};
struct Desktop {
  std::u16string name;
  DesktopHandle self{this};  // the thread's handle, never closed
};

// Everything the threads share. Hold the lock for any access, and for as long as a pointer taken
// from these containers is in use.
struct State {
  // Recursive because calls nest while holding it: DestroyWindow calls itself for children, and
  // TrackPopupMenu calls PostMessageW.
  std::recursive_mutex lock;
  // The "any" kind is needed, since std::condition_variable only waits on a plain std::mutex. All
  // threads share this one, so wake it with notify_all.
  std::condition_variable_any wake;
  std::map<std::u16string, WindowClass> classes;
  std::vector<Window*> windows;  // creation order, top to bottom
  std::map<std::thread::id, std::deque<WinMessage>> queues;
  std::set<Menu*> menus;
  std::set<Icon*> icons;
  std::vector<Desktop*> desktops;
  // Only handles from creating or opening a desktop. The handle embedded in a Desktop is not in
  // here, which is how CloseDesktop knows to refuse it.
  std::set<DesktopHandle*> handles;
  // The desktop with the input while the workstation is unlocked; read it through InputDesktop,
  // which takes the lock screen into account.
  Desktop* input = nullptr;
  // While set, SwitchDesktop still reports success but leaves the input where it is.
  bool holdInput = false;
  Window* foreground = nullptr;
  std::vector<PlatformMessageBoxRecord> boxes;
  std::vector<PlatformBroadcast> broadcasts;
  i32 answer = kIdOk;
  std::vector<PlatformMenuShown> shown;
  // The item id the next popup menu returns, used once; 0 means the menu is dismissed without a
  // choice.
  u32 choice = 0;
  WinPoint cursorPosition{0, 0};
  void* cursor = nullptr;
  u32 dpiSystem = 96;
  // 0 lets the windows follow dpiSystem.
  u32 dpiWindow = 0;
  // PlatformUser32Clear does not rewind this, so a class registered after a clear gets a fresh
  // atom.
  u16 nextAtom = kAtomBase;
};

// The static initialiser runs once even when several threads arrive together. The order of the two
// names matters: index 0 is used as the ordinary desktop and index 1 as that of the lock screen.
State& Shared() {
  static State* state = [] {
    auto* s = new State;  // outlives every static destructor
    for (const char16_t* name : {u"Default", u"Winlogon"}) s->desktops.push_back(new Desktop{name});
    s->input = s->desktops[0];
    return s;
  }();
  return *state;
}

// Null until the thread sets or asks for its desktop; GetThreadDesktop then fills in the first
// one.
thread_local Desktop* t_desktop = nullptr;

// A null b matches any text, which gives the window searches their wildcard. Only ASCII letters
// are folded, so "Tray" equals "TRAY", while accented letters must match exactly.
bool EqualNoCase(const std::u16string& a, const char16_t* b) {
  if (!b) return true;
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  // Both texts must end together: for "ab" against "abc" the loop stops at 2, where b still has a
  // character, so they differ.
  return i == a.size() && !b[i];
}

// Compares addresses without reading through the handle, so null or the handle of a destroyed
// window simply gives null. The result holds only while the lock is held.
Window* FindWindowOf(State& s, void* handle) {
  auto it = std::find(s.windows.begin(), s.windows.end(), static_cast<Window*>(handle));
  return it == s.windows.end() ? nullptr : *it;
}

Menu* FindMenu(State& s, void* handle) {
  auto* menu = static_cast<Menu*>(handle);
  return s.menus.count(menu) ? menu : nullptr;
}

// Accepts both kinds of handle: one from opening a desktop, and the embedded one that
// GetThreadDesktop returns.
Desktop* FindDesktop(State& s, void* handle) {
  auto* h = static_cast<DesktopHandle*>(handle);
  if (s.handles.count(h)) return h->desktop;
  for (Desktop* d : s.desktops) {
    if (&d->self == h) return d;
  }
  return nullptr;
}

Desktop* NamedDesktop(State& s, const char16_t* name) {
  if (!name) return nullptr;
  for (Desktop* d : s.desktops) {
    if (EqualNoCase(d->name, name)) return d;
  }
  return nullptr;
}

// While the workstation is locked the second desktop has the input, whatever s.input says. The
// value is kept, so it counts again after unlocking.
Desktop* InputDesktop(State& s) { return PlatformWorkstationLocked() ? s.desktops[1] : s.input; }

// The caller holds the lock. CloseDesktop frees the handle, or PlatformUser32Clear if it is still
// open then.
void* NewDesktopHandle(State& s, Desktop* desktop) {
  auto* h = new DesktopHandle{desktop};
  s.handles.insert(h);
  return h;
}

// A window counts as its own descendant, so callers that want only the children must exclude it
// themselves.
bool IsDescendant(const Window* w, const Window* of) {
  for (; w; w = w->parent) {
    if (w == of) return true;
  }
  return false;
}

// Frees the submenus before the menu and takes each out of s.menus, so a handle to any menu of the
// tree is refused afterwards.
void DestroyMenuTree(State& s, Menu* menu) {
  for (MenuItem& item : menu->items) {
    if (item.submenu) DestroyMenuTree(s, item.submenu);
  }
  s.menus.erase(menu);
  delete menu;
}

std::u16string Text(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

// The capacity includes the terminator: "Hello" into a buffer of 4 copies "Hel", ends it at index
// 3 and returns 3. A null buffer or a capacity of 0 or less writes nothing and returns 0.
i32 CopyOut(const std::u16string& text, char16_t* buffer, i32 capacity) {
  if (!buffer || capacity <= 0) return 0;
  const size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
  std::memcpy(buffer, text.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return static_cast<i32>(n);
}

// ---- the 40 loader entries ----

i32 ChangeWindowMessageFilterEx(void* window, u32 message, u32 action, WinChangeFilterStatus*) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Window* w = FindWindowOf(s, window);
  if (!w) return 0;
  // Any action other than allow takes the message off the list again.
  if (action == kMsgfltAllow) w->allowed.insert(message);
  else w->allowed.erase(message);
  return 1;
}

u32 GetDpiForSystem() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return s.dpiSystem;
}

// Returns 0 for an unknown window, which no DPI setting should be confused with.
u32 GetDpiForWindow(void* window) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  if (!FindWindowOf(s, window)) return 0;
  return s.dpiWindow ? s.dpiWindow : s.dpiSystem;
}

void* LoadCursorW(void* instance, const char16_t* name) {
  // The name is a resource number carried in a pointer, not a text, so it is compared as an
  // integer and not read through.
  const auto id = reinterpret_cast<uintptr_t>(name);
  // Only the system's cursors; there are no cursor resources here.
  if (instance || id < 32512 || id > 32651) return nullptr;
  // Only the addresses are used, as one stable handle per id: 32512 gives the first byte and 32651
  // the last of the 140.
  static u8 cursors[140];
  return &cursors[id - 32512];
}

// Hands back the cursor it replaces, so the caller can put that one back later.
void* SetCursor(void* cursor) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  void* previous = s.cursor;
  s.cursor = cursor;
  return previous;
}

void* GetDC(void* window) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  if (window && !FindWindowOf(s, window)) return nullptr;
  return PlatformGdiScreenDc();
}

// Gives the window's area with its origin at 0: a window at {10, 20, 110, 70} paints {0, 0, 100,
// 50}. Clearing needsPaint keeps GetMessageW from issuing WM_PAINT for the same request again.
// Pair it with EndPaint, which releases the DC.
void* BeginPaint(void* window, WinPaint* paint) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Window* w = FindWindowOf(s, window);
  if (!w || !paint) return nullptr;
  std::memset(paint, 0, sizeof *paint);
  paint->dc = PlatformGdiScreenDc();
  paint->paint = {0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
  w->needsPaint = false;
  return paint->dc;
}

// Releases the DC that BeginPaint left in the structure, so the same structure must come back
// here.
i32 EndPaint(void*, const WinPaint* paint) {
  if (paint && paint->dc) PlatformGdiDelete(paint->dc);
  return 1;
}

i32 FillRect(void* dc, const WinRect* rect, void* brush) { return PlatformGdiFillRect(dc, rect, brush); }

// A name that already exists, in any ASCII case, gives another handle to that desktop instead of
// an error. A null or empty name fails.
void* CreateDesktopW(const char16_t* name, const char16_t*, void*, u32, u32, void*) {
  if (!name || !name[0]) return nullptr;
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Desktop* desktop = NamedDesktop(s, name);
  if (!desktop) {
    desktop = new Desktop{name};
    s.desktops.push_back(desktop);
  }
  return NewDesktopHandle(s, desktop);
}

void* OpenDesktopW(const char16_t* name, u32, i32, u32) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Desktop* desktop = NamedDesktop(s, name);
  return desktop ? NewDesktopHandle(s, desktop) : nullptr;
}

// The handle stays with the desktop that has the input at this moment; it does not follow later
// switches.
void* OpenInputDesktop(u32, i32, u32) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return NewDesktopHandle(s, InputDesktop(s));
}

// The address is taken out of the set before anything is freed, so an unknown handle or a second
// close returns 0 and deletes nothing.
i32 CloseDesktop(void* handle) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  auto* h = static_cast<DesktopHandle*>(handle);
  if (!s.handles.erase(h)) return 0;  // a thread's own handle stays
  delete h;
  return 1;
}

i32 SwitchDesktop(void* handle) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Desktop* desktop = FindDesktop(s, handle);
  if (!desktop) return 0;
  // The secure desktop of the lock screen keeps the input while locked.
  if (PlatformWorkstationLocked() && desktop != s.desktops[1]) return 0;
  // A held input still returns 1 below, so the caller sees a switch that took no effect.
  if (!s.holdInput) s.input = desktop;
  return 1;
}

// Moves only the calling thread; which desktop has the input does not change.
i32 SetThreadDesktop(void* handle) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Desktop* desktop = FindDesktop(s, handle);
  if (!desktop) return 0;
  t_desktop = desktop;
  return 1;
}

// Works in two steps: a call without a buffer returns 0 but stores the size needed, and a second
// call copies. The size is in bytes with the terminator, so "Default" needs (7 + 1) * 2 = 16.
i32 GetUserObjectInformationW(void* handle, i32 index, void* buffer, u32 length, u32* needed) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Desktop* desktop = FindDesktop(s, handle);
  if (!desktop || index != kUoiName) return 0;
  const u32 bytes = static_cast<u32>((desktop->name.size() + 1) * sizeof(char16_t));
  if (needed) *needed = bytes;
  if (!buffer || length < bytes) return 0;
  std::memcpy(buffer, desktop->name.c_str(), bytes);
  return 1;
}

// What another process of this user asks of this one's windows. An empty
// text matches any.
u64 ChannelFind(const std::u16string& className, const std::u16string& title) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  for (Window* w : s.windows) {
    if (w->parent || w->foreign) continue;
    // An empty text becomes null here because EqualNoCase takes only null as "any"; passed as it
    // is, it would match only an empty name or title.
    if (EqualNoCase(w->className, className.empty() ? nullptr : className.c_str()) &&
        EqualNoCase(w->title, title.empty() ? nullptr : title.c_str())) {
      // The address travels as a plain number, and the other channel calls look it up again before
      // using it.
      return reinterpret_cast<uintptr_t>(w);
    }
  }
  return 0;
}

// Queues the message for the thread that created the window, since the caller may be another
// thread. False means the window is gone or not ours.
bool ChannelPost(u64 window, u32 message, u64 wparam, i64 lparam) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Window* w = FindWindowOf(s, reinterpret_cast<void*>(static_cast<uintptr_t>(window)));
  if (!w || w->foreign) return false;
  s.queues[w->thread].push_back(
      WinMessage{w, message, static_cast<uintptr_t>(wparam), static_cast<intptr_t>(lparam), 0, s.cursorPosition});
  // Wakes every waiting thread, because they share one condition and only the owner of this queue
  // will find something.
  s.wake.notify_all();
  return true;
}

// Declared ahead because ChannelSend needs it before its definition.
intptr_t Send(void* window, u32 message, uintptr_t wparam, intptr_t lparam);

// False means there is no such window to answer, as distinct from an answer of 0 in *result. The
// check has a block of its own, so the lock is released before Send runs the procedure.
bool ChannelSend(u64 window, u32 message, u64 wparam, i64 lparam, i64* result) {
  void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(window));
  {
    State& s = Shared();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    Window* w = FindWindowOf(s, handle);
    if (!w || w->foreign || w->remote || !w->procedure) return false;
  }
  *result = Send(handle, message, static_cast<uintptr_t>(wparam), static_cast<intptr_t>(lparam));
  return true;
}

// Rebuilds the structure around the received bytes, as the sender's pointer means nothing in this
// process. It lives on the stack, which suffices because Send returns only after the procedure has
// finished with it.
bool ChannelCopyData(u64 window, u64 kind, const u8* data, u32 length, i64* result) {
  const WinCopyData copy{static_cast<uintptr_t>(kind), length, data};
  return ChannelSend(window, kWmCopyData, 0, reinterpret_cast<intptr_t>(&copy), result);
}

// Filled by position, so the order must follow the fields of WindowChannelCalls.
const WindowChannelCalls kChannelCalls = {ChannelFind, ChannelPost, ChannelSend, ChannelCopyData};

// Returns the new atom, or 0 for an incomplete description or a name already registered. The first
// class gets 0xC000, the next 0xC001.
u16 RegisterClassW(const WinWindowClass* wc) {
  if (!wc || !wc->className || !wc->className[0] || !wc->procedure) return 0;
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  if (s.classes.count(wc->className)) return 0;  // ERROR_CLASS_ALREADY_EXISTS
  WindowClass& c = s.classes[wc->className];
  c.procedure = wc->procedure;
  c.instance = wc->instance;
  c.atom = s.nextAtom++;
  return c.atom;
}

void* CreateWindowExW(u32, const char16_t* className, const char16_t* title, u32 style, i32 x, i32 y, i32 width,
                      i32 height, void* parent, void*, void*, void*) {
  // Values up to 0xFFFF are class atoms or null rather than pointers to text. Classes are found by
  // name only, so they are refused before the text is read.
  if (reinterpret_cast<uintptr_t>(className) <= 0xFFFF) return nullptr;
  State& s = Shared();
  std::unique_lock<std::recursive_mutex> guard(s.lock);
  auto c = s.classes.find(className);
  if (c == s.classes.end()) return nullptr;
  Window* owner = nullptr;
  // An unknown parent fails the call; it does not quietly produce a top-level window.
  if (parent && !(owner = FindWindowOf(s, parent))) return nullptr;
  auto* w = new Window;
  w->className = className;
  w->title = Text(title);
  w->procedure = c->second.procedure;
  w->processId = static_cast<u32>(getpid());
  w->parent = owner;
  // A default x sets both coordinates to 0, whatever y holds; likewise a default width picks 640
  // by 480 and ignores the height.
  if (x == kCwUseDefault) x = y = 0;
  if (width == kCwUseDefault) width = 640, height = 480;
  // Stored as edges, not as a size: x 10 with width 100 gives a right edge of 110. A negative size
  // counts as 0.
  w->rect = {x, y, x + std::max(width, 0), y + std::max(height, 0)};
  w->visible = style & kWsVisible;
  w->needsPaint = w->visible;
  w->thread = std::this_thread::get_id();
  s.windows.push_back(w);
  // Other processes of this user find a top-level window and post to it.
  if (!owner) WindowChannelListen(kChannelCalls);
  return w;
}

i32 DestroyWindow(void* window) {
  State& s = Shared();
  std::unique_lock<std::recursive_mutex> guard(s.lock);
  Window* w = FindWindowOf(s, window);
  if (!w || w->foreign) return 0;
  // Children first, then the window itself.
  for (Window* other : std::vector<Window*>(s.windows)) {
    if (other != w && IsDescendant(other, w) && FindWindowOf(s, other)) DestroyWindow(other);
  }
  // The procedures of the children have run by now and may have destroyed this window too; that is
  // still success.
  if (!FindWindowOf(s, w)) return 1;
  // Copied while the lock is held, because the call below is made after releasing it.
  WinWindowProc procedure = w->procedure;
  guard.unlock();
  if (procedure) procedure(w, kWmDestroy, 0, 0);
  guard.lock();
  s.windows.erase(std::remove(s.windows.begin(), s.windows.end(), w), s.windows.end());
  // Drops the messages still waiting for this window in every thread's queue. GetMessageW follows
  // the window pointer of a queued message when it filters, so one left behind would lead it to
  // freed memory.
  for (auto& [thread, queue] : s.queues) {
    queue.erase(std::remove_if(queue.begin(), queue.end(), [w](const WinMessage& m) { return m.window == w; }),
                queue.end());
  }
  if (s.foreground == w) s.foreground = nullptr;
  delete w;
  return 1;
}

// Looks among the windows known here first and asks the other processes only when none fits. A
// null class or title matches any.
void* FindWindowW(const char16_t* className, const char16_t* title) {
  State& s = Shared();
  {
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    for (Window* w : s.windows) {
      if (!w->parent && !w->remote && EqualNoCase(w->className, className) && EqualNoCase(w->title, title)) {
        return w;
      }
    }
  }
  // Then the windows of the user's other processes: one found there is
  // known here by a stand-in of its own.
  u64 remote = 0;
  u32 processId = 0;
  // Asked without holding the lock, so other threads can go on using their windows meanwhile. Null
  // turns into an empty text, which the receiving ChannelFind takes as "any".
  if (!WindowChannelFind(Text(className), Text(title), &remote, &processId)) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  for (Window* w : s.windows) {
    // Two processes can have windows at the same address, so the process id must match as well.
    // Reusing the entry keeps one handle per remote window.
    if (w->remote == remote && w->processId == processId) return w;
  }
  auto* w = new Window;
  w->className = Text(className);
  // These are the texts searched for, not ones read from the window, so a search by class alone
  // leaves the title empty.
  w->title = Text(title);
  w->processId = processId;
  // The two fields work together: foreign keeps DestroyWindow and the channel calls away from this
  // entry, and remote sends its messages through the channel.
  w->foreign = true;
  w->remote = remote;
  s.windows.push_back(w);
  return w;
}

// Returns whether the window was visible before, not whether the call succeeded. Only a change
// from hidden to shown asks for painting.
i32 ShowWindow(void* window, i32 command) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Window* w = FindWindowOf(s, window);
  if (!w) return 0;
  const bool was = w->visible;
  w->visible = command != kSwHide;
  if (w->visible && !was) w->needsPaint = true;
  // The thread owning the window may be asleep in GetMessageW and must look for the new paint
  // request.
  s.wake.notify_all();
  return was;
}

// Runs the procedure on the calling thread, whichever thread owns the window, and returns its
// answer. An unknown window, or one without a procedure, answers 0.
intptr_t Send(void* window, u32 message, uintptr_t wparam, intptr_t lparam) {
  State& s = Shared();
  std::unique_lock<std::recursive_mutex> guard(s.lock);
  Window* w = FindWindowOf(s, window);
  if (w && w->remote) {
    // The window of another process answers through its receiver.
    const u32 processId = w->processId;
    const u64 remote = w->remote;
    guard.unlock();
    i64 result = 0;
    // WM_COPYDATA carries a pointer valid only in this process, so the bytes themselves are sent.
    // Other messages go as bare numbers.
    if (message == kWmCopyData) {
      const auto* copy = reinterpret_cast<const WinCopyData*>(lparam);
      if (!copy || !WindowChannelCopyData(processId, remote, copy->kind, static_cast<const u8*>(copy->data),
                                          copy->length, &result))
        return 0;
      return static_cast<intptr_t>(result);
    }
    // A failed send gives 0, which the caller cannot tell from a real answer of 0.
    return WindowChannelSend(processId, remote, message, wparam, lparam, &result) ? static_cast<intptr_t>(result) : 0;
  }
  if (!w || !w->procedure) return 0;
  WinWindowProc procedure = w->procedure;
  // Keeping the lock during the procedure would hold up every other thread's window calls until it
  // returned.
  guard.unlock();
  return procedure(window, message, wparam, lparam);
}

// Sends WM_PAINT at once, bypassing the queue. The flag is cleared first so GetMessageW does not
// deliver the same request again; a hidden window loses it too, but ShowWindow sets it again on
// showing.
i32 UpdateWindow(void* window) {
  State& s = Shared();
  std::unique_lock<std::recursive_mutex> guard(s.lock);
  Window* w = FindWindowOf(s, window);
  if (!w) return 0;
  const bool paint = w->visible && w->needsPaint;
  w->needsPaint = false;
  guard.unlock();
  if (paint) Send(window, kWmPaint, 0, 0);
  return 1;
}

// Marks the whole window and leaves the painting to the message loop; the rectangle is not used.
i32 RedrawWindow(void* window, const WinRect*, void*, u32 flags) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Window* w = FindWindowOf(s, window);
  if (!w) return 0;
  if (flags & kRdwInternalPaint) w->needsPaint = true;
  s.wake.notify_all();
  return 1;
}

i32 IsWindow(void* window) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return FindWindowOf(s, window) ? 1 : 0;
}

i32 SetForegroundWindow(void* window) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Window* w = FindWindowOf(s, window);
  if (!w) return 0;
  s.foreground = w;
  return 1;
}

// A range of 0 to 0 takes every message. WM_QUIT passes any range, so a loop that reads only some
// messages can still end; the window filter is applied before that.
bool Matches(const WinMessage& m, Window* filter, u32 low, u32 high) {
  if (filter && !IsDescendant(static_cast<Window*>(m.window), filter)) return false;
  return (low == 0 && high == 0) || (m.message >= low && m.message <= high) || m.message == kWmQuit;
}

// Returns 1 for a message, 0 for WM_QUIT and kGetMessageError for a null argument or an unknown
// window, so a loop must test for the error separately from the end.
i32 GetMessageW(WinMessage* message, void* window, u32 low, u32 high) {
  if (!message) return kGetMessageError;
  State& s = Shared();
  std::unique_lock<std::recursive_mutex> guard(s.lock);
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    Window* filter = nullptr;
    // Looked up anew on each pass, because the window may be destroyed while this thread waits
    // below.
    if (window && !(filter = FindWindowOf(s, window))) return kGetMessageError;
    // Also fetched anew on each pass: PlatformUser32Clear may empty the map during the wait, and
    // an older reference would dangle. The first use creates an empty queue.
    std::deque<WinMessage>& queue = s.queues[self];
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      // Messages that do not match stay queued in their order for a later call.
      if (!Matches(*it, filter, low, high)) continue;
      *message = *it;
      queue.erase(it);
      return message->message == kWmQuit ? 0 : 1;
    }
    // A window waiting to be painted gets WM_PAINT once the queue is empty.
    for (Window* w : s.windows) {
      if (w->thread != self || !w->visible || !w->needsPaint || (filter && !IsDescendant(w, filter))) continue;
      // Cleared here already, so one request yields one WM_PAINT even if the procedure does not
      // call BeginPaint.
      w->needsPaint = false;
      *message = WinMessage{w, kWmPaint, 0, 0, 0, s.cursorPosition};
      return 1;
    }
    // Releases the lock while asleep. Waking proves nothing, as events for any thread's windows
    // wake them all, so the loop checks everything again.
    s.wake.wait(guard);
  }
}

i32 TranslateMessage(const WinMessage*) { return 0; }  // no keyboard here

intptr_t DispatchMessageW(const WinMessage* message) {
  if (!message) return 0;
  return Send(message->window, message->message, message->wparam, message->lparam);
}

// Returns without waiting for the message to be handled. A null window posts to the calling
// thread's own queue.
i32 PostMessageW(void* window, u32 message, uintptr_t wparam, intptr_t lparam) {
  State& s = Shared();
  std::unique_lock<std::recursive_mutex> guard(s.lock);
  std::thread::id thread = std::this_thread::get_id();
  if (window) {
    Window* w = FindWindowOf(s, window);
    if (!w) return 0;
    if (w->remote) {
      // Copied before the lock is released, as the entry may be gone after that.
      const u32 processId = w->processId;
      const u64 remote = w->remote;
      guard.unlock();
      return WindowChannelPost(processId, remote, message, wparam, lparam) ? 1 : 0;
    }
    if (w->foreign) return 1;  // another program's queue
    thread = w->thread;
  }
  s.queues[thread].push_back(WinMessage{window, message, wparam, lparam, 0, s.cursorPosition});
  s.wake.notify_all();
  return 1;
}

intptr_t SendMessageW(void* window, u32 message, uintptr_t wparam, intptr_t lparam) {
  return Send(window, message, wparam, lparam);
}

i32 GetWindowTextW(void* window, char16_t* buffer, i32 capacity) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Window* w = FindWindowOf(s, window);
  if (!w) return 0;
  return CopyOut(w->title, buffer, capacity);
}

i32 GetClassNameW(void* window, char16_t* buffer, i32 capacity) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Window* w = FindWindowOf(s, window);
  if (!w) return 0;
  return CopyOut(w->className, buffer, capacity);
}

i32 GetCursorPos(WinPoint* point) {
  if (!point) return 0;
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  *point = s.cursorPosition;
  return 1;
}

void* CreatePopupMenu() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  auto* menu = new Menu;
  s.menus.insert(menu);
  return menu;
}

i32 DestroyMenu(void* handle) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Menu* menu = FindMenu(s, handle);
  if (!menu) return 0;
  DestroyMenuTree(s, menu);
  return 1;
}

// Only insertion by position is offered. The item is built in a local copy and inserted last, so a
// refused call leaves the menu as it was.
i32 InsertMenuItemW(void* handle, u32 position, i32 byPosition, const WinMenuItemInfo* info) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Menu* menu = FindMenu(s, handle);
  if (!menu || !info || !byPosition) return 0;
  MenuItem item;
  if (info->mask & kMiimState) item.shown.state = info->state;
  if (info->mask & kMiimId) item.shown.id = info->id;
  if (info->mask & (kMiimFtype | kMiimType)) item.shown.type = info->type;
  // There are two ways to give a text: the separate string bit, or the older combined type bit,
  // where the pointer is a text only if the type says string and not separator.
  const bool text = (info->mask & kMiimString) || ((info->mask & kMiimType) && (info->type & 0xF) == kMftString &&
                                                   !(info->type & kMftSeparator));
  if (text && info->typeData) item.shown.text = info->typeData;
  if (info->mask & kMiimCheckmarks) {
    item.shown.checkedBitmap = info->checkedBitmap;
    item.unchecked = info->uncheckedBitmap;
  }
  if (info->mask & kMiimSubmenu && info->subMenu) {
    item.submenu = FindMenu(s, info->subMenu);
    // The submenu must be a live menu and not the menu itself, or DestroyMenuTree would recurse
    // without end.
    if (!item.submenu || item.submenu == menu) return 0;
    item.shown.hasSubmenu = true;
  }
  // A position past the end appends: with 3 items, 0xFFFFFFFF becomes 3.
  const size_t at = std::min(static_cast<size_t>(position), menu->items.size());
  menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), item);
  return 1;
}

// The items as shown, with those of their submenus.
std::vector<PlatformMenuItem> ShownItems(const Menu& menu, u32 depth = 0) {
  std::vector<PlatformMenuItem> items;
  for (const MenuItem& item : menu.items) {
    items.push_back(item.shown);
    // Expands submenus from depth 0 to 7 only; items at depth 8 are listed without theirs, which
    // bounds the recursion.
    if (item.submenu && depth < 8) items.back().submenu = ShownItems(*item.submenu, depth + 1);
  }
  return items;
}

// A broadcast reaches other programs' windows only as a record here; a
// window of this process gets it like any sent message.
intptr_t SendMessageTimeoutW(void* window, u32 message, uintptr_t wparam, intptr_t lparam, u32, u32,
                             uintptr_t* result) {
  // Set before anything else, so a broadcast leaves 0 here.
  if (result) *result = 0;
  if (reinterpret_cast<uintptr_t>(window) != kHwndBroadcast) {
    // Waits for the answer however long it takes; the timeout argument is not used.
    const intptr_t answer = Send(window, message, wparam, lparam);
    if (result) *result = static_cast<uintptr_t>(answer);
    return 1;
  }
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  PlatformBroadcast record{message, wparam, {}};
  // WM_DEVICECHANGE carries a record that begins with its own size.
  if (message == kWmDeviceChange && lparam) {
    u32 size = 0;
    // Copied rather than read through a cast, so the address need not be aligned.
    std::memcpy(&size, reinterpret_cast<const void*>(lparam), 4);
    // 12 bytes is the length of the standard DEV_BROADCAST_HDR. With a size outside 12 to 256 the
    // broadcast is still recorded, but without data.
    if (size >= 12 && size <= 256) {
      const auto* bytes = reinterpret_cast<const u8*>(lparam);
      // The bytes are copied because the sender's buffer need not outlive this call, while the
      // record is read later.
      record.data.assign(bytes, bytes + size);
    }
  }
  s.broadcasts.push_back(record);
  return 1;
}

// Returns -1 for an unknown menu, to keep it apart from an empty one.
i32 GetMenuItemCount(void* handle) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Menu* menu = FindMenu(s, handle);
  return menu ? static_cast<i32>(menu->items.size()) : -1;
}

// The item by position, or the first with the id.
MenuItem* FindItem(Menu* menu, u32 item, i32 byPosition) {
  // Lets callers pass the result of FindMenu straight in. The pointer returned is valid only until
  // the menu's items change.
  if (!menu) return nullptr;
  if (byPosition) return item < menu->items.size() ? &menu->items[item] : nullptr;
  for (MenuItem& entry : menu->items) {
    // Searches this menu alone, not its submenus.
    if (entry.shown.id == item) return &entry;
  }
  return nullptr;
}

// Fills only the fields the mask asks for and leaves the others as the caller had them.
i32 GetMenuItemInfoW(void* handle, u32 item, i32 byPosition, WinMenuItemInfo* info) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  MenuItem* entry = FindItem(FindMenu(s, handle), item, byPosition);
  if (!entry || !info) return 0;
  if (info->mask & kMiimId) info->id = entry->shown.id;
  if (info->mask & kMiimState) info->state = entry->shown.state;
  if (info->mask & (kMiimFtype | kMiimType)) info->type = entry->shown.type;
  if (info->mask & kMiimSubmenu) info->subMenu = entry->submenu;
  if (info->mask & kMiimBitmap) info->itemBitmap = entry->shown.itemBitmap;
  if (info->mask & kMiimString) {
    const std::u16string& text = entry->shown.text;
    // The length is the capacity on entry and the full text length on return. "Settings" with a
    // length of 5 copies "Sett" and a terminator and returns 8, so the caller knows to ask again
    // with 9.
    if (info->typeData && info->textLength) {
      const size_t n = std::min<size_t>(text.size(), info->textLength - 1);
      std::memcpy(info->typeData, text.data(), n * sizeof(char16_t));
      info->typeData[n] = 0;
    }
    info->textLength = static_cast<u32>(text.size());
  }
  return 1;
}

i32 SetMenuItemInfoW(void* handle, u32 item, i32 byPosition, const WinMenuItemInfo* info) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Menu* menu = FindMenu(s, handle);
  MenuItem* entry = FindItem(menu, item, byPosition);
  if (!entry || !info) return 0;
  // The submenu comes first because it alone can be refused; failing here leaves the whole item
  // unchanged.
  if (info->mask & kMiimSubmenu) {
    Menu* submenu = info->subMenu ? FindMenu(s, info->subMenu) : nullptr;
    if (info->subMenu && (!submenu || submenu == menu)) return 0;
    // A submenu replaced here is only detached: it stays registered until DestroyMenu is called
    // for it.
    entry->submenu = submenu;
    entry->shown.hasSubmenu = submenu != nullptr;
  }
  if (info->mask & kMiimBitmap) entry->shown.itemBitmap = info->itemBitmap;
  if (info->mask & kMiimId) entry->shown.id = info->id;
  if (info->mask & kMiimState) entry->shown.state = info->state;
  if ((info->mask & kMiimString) && info->typeData) entry->shown.text = info->typeData;
  return 1;
}

// The id argument has two meanings: the handle of a submenu with the popup flag, otherwise the
// item's command id.
i32 InsertMenuW(void* handle, u32 position, u32 flags, uintptr_t id, const char16_t* text) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Menu* menu = FindMenu(s, handle);
  if (!menu) return 0;
  MenuItem item;
  if (flags & kMfPopup) {
    item.submenu = FindMenu(s, reinterpret_cast<void*>(id));
    if (!item.submenu || item.submenu == menu) return 0;
    item.shown.hasSubmenu = true;
  } else {
    item.shown.id = static_cast<u32>(id);
  }
  item.shown.type = flags & kMftSeparator;
  item.shown.state = flags & (kMfsGrayed | kMfsChecked);
  if (text && !(flags & kMftSeparator)) item.shown.text = text;
  // Appends unless a place is found. Without the by-position flag the new item goes before the one
  // with that id: for ids 10, 20, 30 a position of 20 gives index 1, and an unknown id leaves it
  // at the end.
  size_t at = menu->items.size();
  if (flags & kMfByPosition) {
    at = std::min(static_cast<size_t>(position), menu->items.size());
  } else {
    for (size_t i = 0; i < menu->items.size(); ++i) {
      if (menu->items[i].shown.id == position) {
        at = i;
        break;
      }
    }
  }
  menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), item);
  return 1;
}

// Shows nothing and waits for nobody: it records the menu and acts at once on the choice set by
// PlatformMenuChoose.
i32 TrackPopupMenu(void* handle, u32 flags, i32 x, i32 y, i32, void* window, const WinRect*) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Menu* menu = FindMenu(s, handle);
  if (!menu || !FindWindowOf(s, window)) return 0;
  PlatformMenuShown shown;
  shown.position = {x, y};
  // A full copy, so the record can still be read after the menu is destroyed.
  shown.items = ShownItems(*menu);
  s.shown.push_back(shown);
  const u32 choice = s.choice;
  // Used up here, so the next popup counts as dismissed unless a new choice is set.
  s.choice = 0;
  if (flags & kTpmReturnCmd) return static_cast<i32>(choice);
  // Posted, not sent, so the command arrives through the message loop of the window's thread after
  // this call. No choice posts nothing and still returns 1.
  if (choice) PostMessageW(window, kWmCommand, choice, 0);
  return 1;
}

// The icon belongs to whoever holds the handle until DestroyIcon; PlatformUser32Clear frees those
// left.
void* NewIcon(PlatformImage image) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  auto* icon = new Icon{std::move(image)};
  s.icons.insert(icon);
  return icon;
}

// Nearest-neighbour scaling, as a request for another size gets.
PlatformImage Scale(const PlatformImage& image, i32 width, i32 height) {
  // A size of 0 or less on either side, like the image's own size, returns the image unscaled,
  // which also keeps the divisions below from dividing by zero.
  if (width <= 0 || height <= 0 || (width == image.width && height == image.height)) return image;
  PlatformImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height);
  if (!image.mask.empty()) out.mask.resize(out.pixels.size());
  for (i32 y = 0; y < height; ++y) {
    for (i32 x = 0; x < width; ++x) {
      // Integer division picks the source pixel: going from 48 to 16 columns, x 3 reads column 3 *
      // 48 / 16 = 9.
      const size_t from = static_cast<size_t>(y * image.height / height) * image.width + x * image.width / width;
      out.pixels[static_cast<size_t>(y) * width + x] = image.pixels[from];
      if (!image.mask.empty()) out.mask[static_cast<size_t>(y) * width + x] = image.mask[from];
    }
  }
  return out;
}

void* LoadImageW(void*, const char16_t* name, u32 type, i32 width, i32 height, u32 flags) {
  // Only files: the library's own icons come to it as icon files.
  if (reinterpret_cast<uintptr_t>(name) <= 0xFFFF || !(flags & kLrLoadFromFile)) return nullptr;
  char* path = nullptr;
  // The converted path and the file's bytes are both released with std::free below, on failure of
  // the decoding as well.
  if (!WideToUtf8(name, &path) || !path) return nullptr;
  u8* data = nullptr;
  const u32 length = OsReadWholeFile(&data, path);
  std::free(path);
  if (!data) return nullptr;
  PlatformImage image;
  void* result = nullptr;
  if (type == kImageIcon && PlatformDecodeIconFile({data, length}, width, &image)) {
    // The width also goes to the decoder above; the result is then scaled to the exact size. A
    // height of 0 means square, and a width of 0 keeps the decoded size.
    result = NewIcon(Scale(image, width, height ? height : width));
  } else if (type == kImageBitmap && PlatformDecodeBitmapFile({data, length}, &image)) {
    // Bitmaps keep the size stored in the file; the requested one is not applied.
    result = PlatformGdiNewBitmap(image.width, image.height, image.pixels.data());
  }
  std::free(data);
  return result;
}

i32 LookupIconIdFromDirectoryEx(const u8* directory, i32 icon, i32 width, i32, u32) {
  if (!directory || !icon) return 0;
  // The entry count is a little-endian 16-bit number at offset 4, after which come 14-byte
  // entries: 3 entries make 6 + 3 * 14 = 48 bytes. No length is passed in, so the caller must
  // supply a complete directory.
  const size_t count = directory[4] | directory[5] << 8;
  return OsIconLookupId({directory, 6 + count * 14}, width);
}

// Returns at once with the answer set by PlatformMessageBoxAnswer; the texts are kept for
// PlatformMessageBoxes.
i32 MessageBoxW(void*, const char16_t* text, const char16_t* caption, u32 type) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.boxes.push_back({Text(caption), Text(text), type});
  return s.answer;
}

// ---- uxtheme: the buffer is the target itself ----

struct PaintBuffer {
  void* dc;
};

// Hands the target back as the buffer's DC, so drawing takes effect immediately. Fails when the
// target has no pixels to reach. The object returned is freed by EndBufferedPaint.
void* BeginBufferedPaint(void* target, const WinRect* rect, u32, const WinPaintParams* params, void** dc) {
  i32 width = 0, height = 0;
  u32* pixels = PlatformGdiDcPixels(target, &width, &height);
  if (!pixels || !dc) return nullptr;
  if (params && (params->flags & kBppfErase)) {
    const WinRect r = rect ? *rect : WinRect{0, 0, width, height};
    // The rectangle is clipped to the target: columns -5 to 20 on a width of 16 clear 0 to 15.
    // Without that the writes would leave the pixel memory.
    for (i32 y = std::max(r.top, 0); y < std::min(r.bottom, height); ++y) {
      for (i32 x = std::max(r.left, 0); x < std::min(r.right, width); ++x) pixels[y * width + x] = 0;
    }
  }
  *dc = target;
  return new PaintBuffer{target};
}

i32 GetBufferedPaintBits(void* buffer, u32** bits, i32* rowWidth) {
  // The code is E_INVALIDARG; the one at the end, for a DC without pixels, is E_FAIL.
  if (!buffer || !bits) return static_cast<i32>(0x80070057);
  i32 width = 0, height = 0;
  *bits = PlatformGdiDcPixels(static_cast<PaintBuffer*>(buffer)->dc, &width, &height);
  if (rowWidth) *rowWidth = width;
  return *bits ? 0 : static_cast<i32>(0x80004005);
}

// There is nothing to copy back, so the flag saying whether to update the target makes no
// difference.
i32 EndBufferedPaint(void* buffer, i32) {
  delete static_cast<PaintBuffer*>(buffer);
  return 0;
}

// The position of the first three entries matters: PlatformUser32Functions leaves them out for
// older systems by skipping that many, so add new entries after them.
const PlatformFunction kUser32[] = {
    {"ChangeWindowMessageFilterEx", PlatformAddress(ChangeWindowMessageFilterEx)},
    {"GetDpiForSystem", PlatformAddress(GetDpiForSystem)},
    {"GetDpiForWindow", PlatformAddress(GetDpiForWindow)},
    {"LoadCursorW", PlatformAddress(LoadCursorW)},
    {"SetCursor", PlatformAddress(SetCursor)},
    {"GetDC", PlatformAddress(GetDC)},
    {"BeginPaint", PlatformAddress(BeginPaint)},
    {"EndPaint", PlatformAddress(EndPaint)},
    {"FillRect", PlatformAddress(FillRect)},
    {"CreateDesktopW", PlatformAddress(CreateDesktopW)},
    {"OpenDesktopW", PlatformAddress(OpenDesktopW)},
    {"OpenInputDesktop", PlatformAddress(OpenInputDesktop)},
    {"CloseDesktop", PlatformAddress(CloseDesktop)},
    {"SwitchDesktop", PlatformAddress(SwitchDesktop)},
    {"SetThreadDesktop", PlatformAddress(SetThreadDesktop)},
    {"GetUserObjectInformationW", PlatformAddress(GetUserObjectInformationW)},
    {"RegisterClassW", PlatformAddress(RegisterClassW)},
    {"CreateWindowExW", PlatformAddress(CreateWindowExW)},
    {"DestroyWindow", PlatformAddress(DestroyWindow)},
    {"FindWindowW", PlatformAddress(FindWindowW)},
    {"ShowWindow", PlatformAddress(ShowWindow)},
    {"UpdateWindow", PlatformAddress(UpdateWindow)},
    {"RedrawWindow", PlatformAddress(RedrawWindow)},
    {"IsWindow", PlatformAddress(IsWindow)},
    {"SetForegroundWindow", PlatformAddress(SetForegroundWindow)},
    {"GetMessageW", PlatformAddress(GetMessageW)},
    {"TranslateMessage", PlatformAddress(TranslateMessage)},
    {"DispatchMessageW", PlatformAddress(DispatchMessageW)},
    {"PostMessageW", PlatformAddress(PostMessageW)},
    {"SendMessageW", PlatformAddress(SendMessageW)},
    {"GetWindowTextW", PlatformAddress(GetWindowTextW)},
    {"GetClassNameW", PlatformAddress(GetClassNameW)},
    {"GetCursorPos", PlatformAddress(GetCursorPos)},
    {"CreatePopupMenu", PlatformAddress(CreatePopupMenu)},
    {"DestroyMenu", PlatformAddress(DestroyMenu)},
    {"InsertMenuItemW", PlatformAddress(InsertMenuItemW)},
    {"TrackPopupMenu", PlatformAddress(TrackPopupMenu)},
    {"LoadImageW", PlatformAddress(LoadImageW)},
    {"LookupIconIdFromDirectoryEx", PlatformAddress(LookupIconIdFromDirectoryEx)},
    {"MessageBoxW", PlatformAddress(MessageBoxW)},
    {"GetMenuItemCount", PlatformAddress(GetMenuItemCount)},
    {"GetMenuItemInfoW", PlatformAddress(GetMenuItemInfoW)},
    {"SetMenuItemInfoW", PlatformAddress(SetMenuItemInfoW)},
    {"InsertMenuW", PlatformAddress(InsertMenuW)},
    {"SendMessageTimeoutW", PlatformAddress(SendMessageTimeoutW)},
};
// Windows before 10 (1607) lack the first three.
constexpr u32 kNewerFunctions = 3;

const PlatformFunction kUxTheme[] = {
    {"BeginBufferedPaint", PlatformAddress(BeginBufferedPaint)},
    {"GetBufferedPaintBits", PlatformAddress(GetBufferedPaintBits)},
    {"EndBufferedPaint", PlatformAddress(EndBufferedPaint)},
};

}  // namespace

namespace WinUser {

void* GetForegroundWindow() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return s.foreground;
}

namespace {
// Lists either all descendants of the parent or the top-level windows. The list is copied and the
// lock released before the callbacks, so they may create or destroy windows; a later entry can
// therefore name a window that is already gone.
i32 Enumerate(Window* parent, bool all, EnumWindowsProc callback, intptr_t context) {
  if (!callback) return 0;
  std::vector<Window*> list;
  {
    State& s = Shared();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    for (Window* w : s.windows) {
      if (all ? (w != parent && IsDescendant(w, parent)) : !w->parent) list.push_back(w);
    }
  }
  for (Window* w : list) {
    // A callback returning 0 ends the listing early, but the result is still 1.
    if (!callback(w, context)) break;
  }
  return 1;
}
}  // namespace

i32 EnumWindows(EnumWindowsProc callback, intptr_t context) { return Enumerate(nullptr, false, callback, context); }

i32 EnumChildWindows(void* parent, EnumWindowsProc callback, intptr_t context) {
  Window* w = nullptr;
  {
    State& s = Shared();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    w = FindWindowOf(s, parent);
  }
  // A null or unknown parent lists the top-level windows instead.
  if (!w) return EnumWindows(callback, context);
  return Enumerate(w, true, callback, context);
}

u32 GetWindowThreadProcessId(void* window, u32* processId) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Window* w = FindWindowOf(s, window);
  if (processId) *processId = w ? w->processId : 0;
  // Derived from a hash of the thread's id, so it is not the system's number for the thread. The
  // lowest bit is forced to 1 because 0 stands for an unknown window.
  return w ? static_cast<u32>(std::hash<std::thread::id>{}(w->thread) | 1) : 0;
}

i32 GetWindowRect(void* window, WinRect* rect) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Window* w = FindWindowOf(s, window);
  if (!w || !rect) return 0;
  *rect = w->rect;
  return 1;
}

// Only WM_CLOSE has a default effect: it destroys the window, whose procedure then gets
// WM_DESTROY.
intptr_t DefWindowProcW(void* window, u32 message, uintptr_t, intptr_t) {
  if (message == kWmClose) DestroyWindow(window);
  return 0;
}

i32 GetSystemMetrics(i32 index) {
  i32 width = 0, height = 0;
  switch (index) {
    case kSmCxScreen:
      PlatformGdiScreenSize(&width, &height);
      return width;
    case kSmCyScreen:
      PlatformGdiScreenSize(&width, &height);
      return height;
    case kSmCxSmIcon:
      // 16 pixels at 96 DPI, in proportion otherwise: 144 DPI gives 24.
      return static_cast<i32>(16 * GetDpiForSystem() / 96);
    case kSmRemoteSession:
      return PlatformIsRemoteSession() ? 1 : 0;
    default:
      return 0;
  }
}

// Answers for the calling thread whatever thread id is passed. The handle is the desktop's own,
// which need not be closed and which CloseDesktop refuses.
void* GetThreadDesktop(u32) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  if (!t_desktop) t_desktop = s.desktops[0];
  return &t_desktop->self;
}

i32 LockWorkStation() {
  // Asked before recording, so a refused request leaves no record.
  if (PlatformSessionRefused("lock")) return 0;
  PlatformSessionRecord("lock", false);
  return 1;
}

i32 ExitWindowsEx(u32 flags, u32) {
  static const char* const kActions[] = {"logoff", "shutdown", "restart"};
  // The low two bits select the action: 0 logs off, 1 shuts down, 2 restarts. The value 3 has no
  // entry and must be turned down before the table is indexed.
  const u32 mode = flags & 3;
  if (mode > 2 || PlatformSessionRefused(kActions[mode])) return 0;
  PlatformSessionRecord(kActions[mode], flags & kEwxForce);
  return 1;
}

i32 UnregisterClassW(const char16_t* className, void*) {
  if (!className) return 0;
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  for (Window* w : s.windows) {
    if (w->className == className) return 0;  // still in use
  }
  return s.classes.erase(className) ? 1 : 0;
}

i32 DrawIconEx(void* dc, i32 x, i32 y, void* handle, i32 width, i32 height, u32, void*, u32) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  auto* icon = static_cast<Icon*>(handle);
  if (!s.icons.count(icon)) return 0;
  // A width or height of 0 means the icon's own.
  const PlatformImage image = Scale(icon->image, width ? width : icon->image.width,
                                    height ? height : icon->image.height);
  i32 tw = 0, th = 0;
  u32* pixels = PlatformGdiDcPixels(dc, &tw, &th);
  if (!pixels) return 0;
  bool alpha = false;
  // One pixel with a non-zero top byte marks the whole image as carrying alpha, and then the mask
  // is not consulted.
  for (u32 p : image.pixels) alpha |= (p >> 24) != 0;
  for (i32 row = 0; row < image.height; ++row) {
    for (i32 col = 0; col < image.width; ++col) {
      const i32 ty = y + row, tx = x + col;
      // Parts of the icon outside the target are skipped, so negative or overhanging positions are
      // allowed.
      if (ty < 0 || ty >= th || tx < 0 || tx >= tw) continue;
      const size_t at = static_cast<size_t>(row) * image.width + col;
      const u32 p = image.pixels[at];
      u32& d = pixels[static_cast<size_t>(ty) * tw + tx];
      if (alpha) {
        // No blending: a pixel with any alpha replaces the target's, and one without leaves it
        // alone.
        if (p >> 24) d = p;
      } else if (image.mask.empty() || !image.mask[at]) {
        d = p & 0xFFFFFF;  // drawing without alpha leaves it 0
      }
    }
  }
  return 1;
}

i32 GetIconInfo(void* handle, WinIconInfo* info) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  auto* icon = static_cast<Icon*>(handle);
  if (!s.icons.count(icon) || !info) return 0;
  const PlatformImage& image = icon->image;
  std::memset(info, 0, sizeof *info);
  info->isIcon = 1;
  info->xHotspot = static_cast<u32>(image.width / 2);
  info->yHotspot = static_cast<u32>(image.height / 2);
  // New bitmaps are made for the colours and, if there is one, the mask; as with the Windows call,
  // the caller must delete them.
  info->colour = PlatformGdiNewBitmap(image.width, image.height, image.pixels.data());
  if (!image.mask.empty()) {
    std::vector<u32> mask(image.mask.size());
    // Widens each mask entry to a pixel: white where the icon is transparent, black where it is
    // drawn.
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = image.mask[i] ? 0xFFFFFFu : 0;
    info->mask = PlatformGdiNewBitmap(image.width, image.height, mask.data());
  }
  return 1;
}

i32 DestroyIcon(void* handle) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  auto* icon = static_cast<Icon*>(handle);
  // Removed from the set before it is freed, so destroying the same handle twice returns 0 the
  // second time.
  if (!s.icons.erase(icon)) return 0;
  delete icon;
  return 1;
}

}  // namespace WinUser

std::vector<PlatformWindowInfo> PlatformWindows() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  std::vector<PlatformWindowInfo> list;
  for (Window* w : s.windows) {
    list.push_back({w, w->className, w->title, w->processId, w->parent, w->visible,
                    w->allowed.count(kWmCommand) && w->allowed.count(kWmCopyData)});
  }
  return list;
}

// Adds a window as if another program owned it. It has no procedure: posts to it succeed without
// being queued, sent messages answer 0, and DestroyWindow refuses it.
void* PlatformWindowAdd(const char16_t* className, const char16_t* title, u32 processId, void* parent) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Window* owner = parent ? FindWindowOf(s, parent) : nullptr;
  if (parent && !owner) return nullptr;
  auto* w = new Window;
  w->className = Text(className);
  w->title = Text(title);
  w->processId = processId;
  w->parent = owner;
  w->rect = {0, 0, 100, 100};
  w->visible = true;
  w->foreign = true;
  s.windows.push_back(w);
  return w;
}

void PlatformSetForegroundWindow(void* window) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  // An unknown or null handle clears the foreground window, whereas SetForegroundWindow would
  // leave it as it was.
  s.foreground = FindWindowOf(s, window);
}

void PlatformMessageBoxAnswer(i32 button) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.answer = button;
}

std::vector<PlatformMessageBoxRecord> PlatformMessageBoxes() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return s.boxes;
}

std::vector<PlatformMenuShown> PlatformMenusShown() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return s.shown;
}

void PlatformMenuChoose(u32 id) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.choice = id;
}

u32 PlatformMenuCount() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return static_cast<u32>(s.menus.size());
}

// Gives this level only, with no nested items filled in; go down with PlatformMenuSubmenu.
std::vector<PlatformMenuItem> PlatformMenuItems(void* handle) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  std::vector<PlatformMenuItem> out;
  if (Menu* menu = FindMenu(s, handle)) {
    for (const MenuItem& item : menu->items) out.push_back(item.shown);
  }
  return out;
}

void* PlatformMenuSubmenu(void* handle, u32 position) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Menu* menu = FindMenu(s, handle);
  return menu && position < menu->items.size() ? menu->items[position].submenu : nullptr;
}

std::vector<PlatformBroadcast> PlatformBroadcasts() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return s.broadcasts;
}

void PlatformSetCursorPos(i32 x, i32 y) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.cursorPosition = {x, y};
}

void* PlatformCurrentCursor() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return s.cursor;
}

// The window value applies to every window, and 0 makes them use the system value.
void PlatformSetDpi(u32 system, u32 window) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.dpiSystem = system;
  s.dpiWindow = window;
}

std::u16string PlatformInputDesktop() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return InputDesktop(s)->name;
}

void PlatformHoldInputDesktop(bool hold) {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.holdInput = hold;
}

u32 PlatformDesktopHandleCount() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return static_cast<u32>(s.handles.size());
}

// No window may be in use on another thread during this: the objects are freed directly, without
// WM_DESTROY, and old handles become unknown.
void PlatformUser32Clear() {
  State& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  for (Window* w : s.windows) delete w;
  s.windows.clear();
  s.classes.clear();
  s.queues.clear();
  // Submenus are in this set too, so each menu is deleted by itself; going through DestroyMenuTree
  // would free them twice.
  for (Menu* m : s.menus) delete m;
  s.menus.clear();
  for (Icon* i : s.icons) delete i;
  s.icons.clear();
  for (DesktopHandle* h : s.handles) delete h;
  s.handles.clear();
  // Created desktops stay: a thread may still be on one.
  s.input = s.desktops[0];
  s.holdInput = false;
  s.foreground = nullptr;
  s.boxes.clear();
  s.broadcasts.clear();
  s.answer = kIdOk;
  s.shown.clear();
  s.choice = 0;
  s.cursorPosition = {0, 0};
  s.cursor = nullptr;
  s.dpiSystem = 96;
  s.dpiWindow = 0;
  // Resets the calling thread only; other threads keep the desktop they chose.
  t_desktop = nullptr;
}

const PlatformFunction* PlatformUser32Functions(u32* count, bool legacy) {
  *count = static_cast<u32>(std::size(kUser32)) - (legacy ? kNewerFunctions : 0);
  // The start moves by the same number the count above was reduced by, so the shorter table still
  // ends at the last entry.
  return legacy ? kUser32 + kNewerFunctions : kUser32;
}

const PlatformFunction* PlatformUxThemeFunctions(u32* count) {
  *count = static_cast<u32>(std::size(kUxTheme));
  return kUxTheme;
}
