/*
 * Binds the window, menu, message and desktop functions of user32 to a table of pointers and
 * offers each as a method. The constructor registers two built-in libraries, user32 and uxtheme,
 * and then the loader; Resolve fills the table and the destructor unregisters and clears it. Texts
 * go in through Wide, which converts them for the length of one call, and window texts and class
 * names come back through TextAnswer. Structures, handles and raw buffers are passed on as given.
 * Call receives the value to answer on failure, which is not 0 for every method.
 */
#include "system/LoadUser32.h"

#include <cstdlib>
#include <cstring>

#include "core/Encoding.h"

namespace {

constexpr const char* kLibrary = "user32";
// The order must match the fields of Table in the header, since ResolveTable pairs this list with
// the table's address. A name put in one place and its field in another would send calls to a
// function of a different signature.
constexpr const char* kNames[] = {
    "ChangeWindowMessageFilterEx", "GetDpiForSystem", "GetDpiForWindow", "LoadCursorW", "SetCursor",
    "GetDC", "BeginPaint", "EndPaint", "FillRect", "CreateDesktopW", "OpenDesktopW", "OpenInputDesktop",
    "CloseDesktop", "SwitchDesktop", "SetThreadDesktop", "GetUserObjectInformationW", "RegisterClassW",
    "CreateWindowExW", "DestroyWindow", "FindWindowW", "ShowWindow", "UpdateWindow", "RedrawWindow", "IsWindow",
    "SetForegroundWindow", "GetMessageW", "TranslateMessage", "DispatchMessageW", "PostMessageW",
    "SendMessageW", "GetWindowTextW", "GetClassNameW", "GetCursorPos", "CreatePopupMenu", "DestroyMenu",
    "InsertMenuItemW", "TrackPopupMenu", "LoadImageW", "LookupIconIdFromDirectoryEx", "MessageBoxW",
    "GetMenuItemCount", "GetMenuItemInfoW", "SetMenuItemInfoW", "InsertMenuW", "SendMessageTimeoutW",
};
// The failure value of MessageBoxW. A box that could not be shown thus reads as a refusal, and a
// caller that asks for consent does not go ahead.
constexpr i32 kCancel = 2;

// Built on the first call and kept for the life of the process, so the pointer given to the
// registry stays valid. The functions are fetched in a statement of their own because that call
// also fills count.
const LoadBuiltinLibrary* Builtin() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformUser32Functions(&count, false);
    return LoadBuiltinLibrary{kLibrary, functions, count};
  }();
  return &library;
}

// Registered here next to user32, although this loader's own table holds no uxtheme function.
const LoadBuiltinLibrary* UxTheme() {
  static const LoadBuiltinLibrary library = [] {
    u32 count = 0;
    const PlatformFunction* functions = PlatformUxThemeFunctions(&count);
    return LoadBuiltinLibrary{"uxtheme", functions, count};
  }();
  return &library;
}

// Converted texts for the length of one call; "failed" when a text given
// could not be converted.
class Wide {
 public:
  explicit Wide(const char* text) : failed_(!CLoad::ToWide(text, &wide_)) {}
  ~Wide() { std::free(wide_); }
  Wide(const Wide&) = delete;
  Wide& operator=(const Wide&) = delete;
  const char16_t* get() const { return wide_; }
  bool failed() const { return failed_; }

 private:
  // Must stay declared before failed_: members are initialized in this order, so the pointer is
  // null before ToWide writes to it. The other way round, the null would overwrite the converted
  // text and leak it.
  char16_t* wide_ = nullptr;
  bool failed_;
};

// Windows passes resource numbers in place of a name pointer, and these fit in 16 bits. So 0x7F00
// is a number and 0x10000 the first value taken for a text; null counts as not a text. This check
// must come before Wide, which would read memory at that address.
bool IsText(const char* name) { return reinterpret_cast<uintptr_t>(name) > 0xFFFF; }

}  // namespace

CLoadUser32::CLoadUser32() {
  LoadRegisterBuiltin(Builtin());
  LoadRegisterBuiltin(UxTheme());
  LoadRegister(this, kLibrary, true);
}

CLoadUser32::~CLoadUser32() {
  LoadUnregister(this);
  // Runs after the loader is off the registry, and is named with its class because a destructor
  // does not dispatch to derived classes.
  CLoadUser32::Unload();
}

// The null in place of a mandatory list lets the loader resolve with some pointers empty, so
// methods must go through Call and not use a table entry directly.
bool CLoadUser32::Resolve() { return ResolveTable(kLibrary, kNames, &table_, nullptr); }

void CLoadUser32::Unload() { UnloadTable(&table_); }

i32 CLoadUser32::ChangeWindowMessageFilterEx(void* window, u32 message, u32 action, WinChangeFilterStatus* status) {
  return Call(table_.ChangeWindowMessageFilterEx, i32{0}, window, message, action, status);
}
// Both DPI methods answer 0 when the function is missing, so a caller must test for 0 before it
// scales by the answer.
u32 CLoadUser32::GetDpiForSystem() { return Call(table_.GetDpiForSystem, u32{0}); }
u32 CLoadUser32::GetDpiForWindow(void* window) { return Call(table_.GetDpiForWindow, u32{0}, window); }

void* CLoadUser32::LoadCursorW(void* instance, const char* name) {
  if (!IsText(name)) {
    // The number travels unchanged in the pointer; the cast just fits the wide signature and
    // nothing is read through it. A null name takes this path too.
    return Call(table_.LoadCursorW, static_cast<void*>(nullptr), instance, reinterpret_cast<const char16_t*>(name));
  }
  Wide wide(name);
  if (wide.failed()) return nullptr;
  return Call(table_.LoadCursorW, static_cast<void*>(nullptr), instance, wide.get());
}

void* CLoadUser32::SetCursor(void* cursor) { return Call(table_.SetCursor, static_cast<void*>(nullptr), cursor); }
void* CLoadUser32::GetDC(void* window) { return Call(table_.GetDC, static_cast<void*>(nullptr), window); }
// Each successful call needs an EndPaint with the same window and paint structure.
void* CLoadUser32::BeginPaint(void* window, WinPaint* paint) {
  return Call(table_.BeginPaint, static_cast<void*>(nullptr), window, paint);
}
i32 CLoadUser32::EndPaint(void* window, const WinPaint* paint) { return Call(table_.EndPaint, i32{0}, window, paint); }
i32 CLoadUser32::FillRect(void* dc, const WinRect* rect, void* brush) {
  return Call(table_.FillRect, i32{0}, dc, rect, brush);
}

// A null device stays null and is no failure. The handle returned is the caller's to close with
// CloseDesktop.
void* CLoadUser32::CreateDesktopW(const char* desktop, const char* device, void* mode, u32 flags, u32 access,
                                  void* security) {
  Wide name(desktop), deviceName(device);
  if (name.failed() || deviceName.failed()) return nullptr;
  return Call(table_.CreateDesktopW, static_cast<void*>(nullptr), name.get(), deviceName.get(), mode, flags, access,
              security);
}

void* CLoadUser32::OpenDesktopW(const char* desktop, u32 flags, i32 inherit, u32 access) {
  Wide name(desktop);
  if (name.failed()) return nullptr;
  return Call(table_.OpenDesktopW, static_cast<void*>(nullptr), name.get(), flags, inherit, access);
}

void* CLoadUser32::OpenInputDesktop(u32 flags, i32 inherit, u32 access) {
  return Call(table_.OpenInputDesktop, static_cast<void*>(nullptr), flags, inherit, access);
}
i32 CLoadUser32::CloseDesktop(void* desktop) { return Call(table_.CloseDesktop, i32{0}, desktop); }
i32 CLoadUser32::SwitchDesktop(void* desktop) { return Call(table_.SwitchDesktop, i32{0}, desktop); }
i32 CLoadUser32::SetThreadDesktop(void* desktop) { return Call(table_.SetThreadDesktop, i32{0}, desktop); }
i32 CLoadUser32::GetUserObjectInformationW(void* object, i32 index, void* buffer, u32 length, u32* needed) {
  return Call(table_.GetUserObjectInformationW, i32{0}, object, index, buffer, length, needed);
}
// The structure is passed on without conversion, unlike the names given to CreateWindowExW. An
// answer of 0 is failure, since a registered class has a nonzero atom.
u16 CLoadUser32::RegisterClassW(const WinWindowClass* windowClass) {
  return Call(table_.RegisterClassW, u16{0}, windowClass);
}

void* CLoadUser32::CreateWindowExW(u32 exStyle, const char* className, const char* windowName, u32 style, i32 x,
                                   i32 y, i32 width, i32 height, void* parent, void* menu, void* instance,
                                   void* param) {
  // The class name is required, so null is refused with the small numbers. The window name may be
  // null, but a nonzero value up to 0xFFFF is refused before Wide could read from it.
  if (!IsText(className) || (windowName && !IsText(windowName))) return nullptr;
  Wide name(className), title(windowName);
  if (name.failed() || title.failed()) return nullptr;
  return Call(table_.CreateWindowExW, static_cast<void*>(nullptr), exStyle, name.get(), title.get(), style, x, y,
              width, height, parent, menu, instance, param);
}

i32 CLoadUser32::DestroyWindow(void* window) { return Call(table_.DestroyWindow, i32{0}, window); }

// Either name may be null, which leaves it out of the search; otherwise it must point to a text,
// because both are converted without the IsText check.
void* CLoadUser32::FindWindowW(const char* className, const char* windowName) {
  Wide name(className), title(windowName);
  if (name.failed() || title.failed()) return nullptr;
  return Call(table_.FindWindowW, static_cast<void*>(nullptr), name.get(), title.get());
}

i32 CLoadUser32::ShowWindow(void* window, i32 command) { return Call(table_.ShowWindow, i32{0}, window, command); }
i32 CLoadUser32::UpdateWindow(void* window) { return Call(table_.UpdateWindow, i32{0}, window); }
i32 CLoadUser32::RedrawWindow(void* window, const WinRect* rect, void* region, u32 flags) {
  return Call(table_.RedrawWindow, i32{0}, window, rect, region, flags);
}
i32 CLoadUser32::IsWindow(void* window) { return Call(table_.IsWindow, i32{0}, window); }
i32 CLoadUser32::SetForegroundWindow(void* window) { return Call(table_.SetForegroundWindow, i32{0}, window); }
// A failed call answers 0, the same as the quit message, so a message loop ends instead of
// spinning when the function is missing. The library's own error answer of -1 comes through
// unchanged, so loops should test for more than 0.
i32 CLoadUser32::GetMessageW(WinMessage* message, void* window, u32 low, u32 high) {
  return Call(table_.GetMessageW, i32{0}, message, window, low, high);
}
// Belongs between GetMessageW and DispatchMessageW, as it posts the character messages for key
// presses.
i32 CLoadUser32::TranslateMessage(const WinMessage* message) {
  return Call(table_.TranslateMessage, i32{0}, message);
}
intptr_t CLoadUser32::DispatchMessageW(const WinMessage* message) {
  return Call(table_.DispatchMessageW, intptr_t{0}, message);
}
// Returns before the message is handled, so a pointer in wparam or lparam must outlive this call.
i32 CLoadUser32::PostMessageW(void* window, u32 message, uintptr_t wparam, intptr_t lparam) {
  return Call(table_.PostMessageW, i32{0}, window, message, wparam, lparam);
}
// An answer of 0 may be the window's own reply or a failure; the two cannot be told apart here.
intptr_t CLoadUser32::SendMessageW(void* window, u32 message, uintptr_t wparam, intptr_t lparam) {
  return Call(table_.SendMessageW, intptr_t{0}, window, message, wparam, lparam);
}

namespace {
// The UTF-16 answer of a text query as UTF-8 in the caller's buffer.
template <typename Fn>
i32 TextAnswer(Fn query, char* buffer, i32 capacity) {
  // Tested before the cast to size_t below, where a negative capacity would become a huge
  // allocation.
  if (!buffer || capacity <= 0) return 0;
  auto* wide = static_cast<char16_t*>(std::calloc(static_cast<size_t>(capacity), sizeof(char16_t)));
  if (!wide) return 0;
  // The query writes at most capacity units, the size of the wide buffer. An answer of 0 or less
  // goes back as it is and the caller's buffer is not touched.
  const i32 answer = query(wide, capacity);
  if (answer <= 0) {
    std::free(wide);
    return answer;
  }
  // Makes sure the conversion finds an end, even if the query filled the whole buffer.
  wide[capacity - 1] = 0;
  char* text = nullptr;
  i32 length = 0;
  // The capacity counts units for the query but bytes here, and UTF-8 may need more of them. Four
  // letters é are four units but eight bytes: a capacity of 8 passes the query and then fails here
  // with 0, while 9 gives 8.
  if (WideToUtf8(wide, &text) && text && std::strlen(text) < static_cast<size_t>(capacity)) {
    length = static_cast<i32>(std::strlen(text));
    std::memcpy(buffer, text, static_cast<size_t>(length) + 1);
  }
  std::free(text);
  std::free(wide);
  return length;
}
}  // namespace

// The lambda lets TextAnswer own the wide buffer while Call keeps its own failure value. It
// captures by reference, which holds because it runs before this method returns.
i32 CLoadUser32::GetWindowTextW(void* window, char* buffer, i32 capacity) {
  return TextAnswer([&](char16_t* wide, i32 n) { return Call(table_.GetWindowTextW, i32{0}, window, wide, n); },
                    buffer, capacity);
}

i32 CLoadUser32::GetClassNameW(void* window, char* buffer, i32 capacity) {
  return TextAnswer([&](char16_t* wide, i32 n) { return Call(table_.GetClassNameW, i32{0}, window, wide, n); },
                    buffer, capacity);
}

i32 CLoadUser32::GetCursorPos(WinPoint* point) { return Call(table_.GetCursorPos, i32{0}, point); }
void* CLoadUser32::CreatePopupMenu() { return Call(table_.CreatePopupMenu, static_cast<void*>(nullptr)); }
i32 CLoadUser32::DestroyMenu(void* menu) { return Call(table_.DestroyMenu, i32{0}, menu); }
i32 CLoadUser32::InsertMenuItemW(void* menu, u32 item, i32 byPosition, const WinMenuItemInfo* info) {
  return Call(table_.InsertMenuItemW, i32{0}, menu, item, byPosition, info);
}
// The answer tells whether the message was handled in time, and the window's reply goes to result.
// Nothing here clears result, so it is to be read after a nonzero answer.
intptr_t CLoadUser32::SendMessageTimeoutW(void* window, u32 message, uintptr_t wparam, intptr_t lparam, u32 flags,
                                          u32 timeout, uintptr_t* result) {
  return Call(table_.SendMessageTimeoutW, intptr_t{0}, window, message, wparam, lparam, flags, timeout, result);
}
// The failure value is -1 because 0 is the true count of an empty menu.
i32 CLoadUser32::GetMenuItemCount(void* menu) { return Call(table_.GetMenuItemCount, i32{-1}, menu); }
i32 CLoadUser32::GetMenuItemInfoW(void* menu, u32 item, i32 byPosition, WinMenuItemInfo* info) {
  return Call(table_.GetMenuItemInfoW, i32{0}, menu, item, byPosition, info);
}
i32 CLoadUser32::SetMenuItemInfoW(void* menu, u32 item, i32 byPosition, const WinMenuItemInfo* info) {
  return Call(table_.SetMenuItemInfoW, i32{0}, menu, item, byPosition, info);
}
// The text is converted whatever the flags say, so it must be a UTF-8 string or null and not a
// bitmap handle or other item data.
i32 CLoadUser32::InsertMenuW(void* menu, u32 position, u32 flags, uintptr_t id, const char* text) {
  Wide wide(text);
  if (wide.failed()) return 0;
  return Call(table_.InsertMenuW, i32{0}, menu, position, flags, id, wide.get());
}
// With the flag that returns the chosen command, 0 means that nothing was chosen or that the call
// failed.
i32 CLoadUser32::TrackPopupMenu(void* menu, u32 flags, i32 x, i32 y, i32 reserved, void* window,
                                const WinRect* rect) {
  return Call(table_.TrackPopupMenu, i32{0}, menu, flags, x, y, reserved, window, rect);
}

void* CLoadUser32::LoadImageW(void* instance, const char* name, u32 type, i32 width, i32 height, u32 flags) {
  // The same split as in LoadCursorW: a number or null goes on unchanged and a text is converted
  // first.
  if (!IsText(name)) {
    return Call(table_.LoadImageW, static_cast<void*>(nullptr), instance, reinterpret_cast<const char16_t*>(name),
                type, width, height, flags);
  }
  Wide wide(name);
  if (wide.failed()) return nullptr;
  return Call(table_.LoadImageW, static_cast<void*>(nullptr), instance, wide.get(), type, width, height, flags);
}

i32 CLoadUser32::LookupIconIdFromDirectoryEx(const u8* directory, i32 icon, i32 width, i32 height, u32 flags) {
  return Call(table_.LookupIconIdFromDirectoryEx, i32{0}, directory, icon, width, height, flags);
}

i32 CLoadUser32::MessageBoxW(void* window, const char* text, const char* caption, u32 type) {
  Wide body(text), title(caption);
  // A text that cannot be converted answers like a cancelled box, without showing one.
  if (body.failed() || title.failed()) return kCancel;
  return Call(table_.MessageBoxW, kCancel, window, body.get(), title.get(), type);
}

CLoadUser32& LoadUser32() {
  static CLoadUser32 loader;
  return loader;
}

// Gives other files the same table that the constructor registers, since Builtin itself is local
// to this file.
const LoadBuiltinLibrary* LoadUser32Builtin() { return Builtin(); }
