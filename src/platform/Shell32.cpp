/*
 * Answers shell calls from the state root and the real file system, and keeps what cannot happen
 * here (icons, executions, change notices) in one shared record. The functions in the table write
 * that record, and the PlatformShell readers return copies of it. Each access takes the one mutex,
 * which is not recursive, so a function holding it must not call another that locks.
 * PlatformShellClear empties the record between tests and ends the life of the drop handles.
 */
#include "platform/Shell32.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/Encoding.h"
#include "system/OsFolder.h"

namespace {

constexpr u32 kSigdnFileSysPath = 0x80058000;
constexpr i32 kErrorFileNotFound = static_cast<i32>(0x80070002);
constexpr i32 kInvalidArgument = static_cast<i32>(0x80070057);
constexpr i32 kFail = static_cast<i32>(0x80004005);
constexpr u32 kMaxPathUnits = 260;

struct State {
  std::mutex lock;
  // Keyed by window and id together, so two windows may each own an icon with id 1.
  std::map<std::pair<void*, u32>, PlatformTrayIcon> icons;
  std::vector<std::u16string> executions;
  u32 notices = 0;
  std::vector<PlatformShellChange> changes;
  // Each list has its own allocation because its address is the drop handle; growing the outer
  // vector must not move it.
  std::vector<std::unique_ptr<std::vector<std::u16string>>> drops;
};

// C++ runs the initializer once even when several threads make the first call.
State& Shared() {
  static State* state = new State;  // outlives every static destructor
  return *state;
}

// A failed conversion gives an empty string. The converter's buffer is released on both paths, and
// freeing null does nothing.
std::u16string Wide(const std::string& text) {
  char16_t* wide = nullptr;
  std::u16string out;
  if (Utf8ToWide(text.c_str(), &wide) && wide) out = wide;
  std::free(wide);
  return out;
}

std::string Narrow(const char16_t* text) {
  char* narrow = nullptr;
  std::string out;
  if (text && WideToUtf8(text, &narrow) && narrow) out = narrow;
  std::free(narrow);
  return out;
}

// A folder without its closing '/', as the shell answers.
std::u16string Folder(std::string path) {
  // The size check keeps the root "/" whole; "/home/a/" becomes "/home/a".
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return Wide(path);
}

i32 GetFolderPath(void*, i32 csidl, void*, u32, char16_t* path) {
  if (!path) return kInvalidArgument;
  path[0] = 0;
  char folder[1024];
  // The mask drops flag bits above the folder number: 0x801A asks for folder 0x1A.
  if (!OsGetFolderPath(static_cast<u32>(csidl) & 0xFF, folder, sizeof folder)) return kFail;
  const std::u16string wide = Folder(folder);
  // The caller's buffer is taken to hold 260 units, so 259 plus the terminator is the longest
  // answer. A longer path fails and leaves the empty string set above.
  if (wide.size() >= kMaxPathUnits) return kFail;
  std::memcpy(path, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  return 0;
}

// On success the caller owns the malloc'd copy; on failure the output is null once both pointers
// have passed the check.
i32 GetKnownFolderPath(const GUID* id, u32, void*, char16_t** path) {
  if (!id || !path) return kInvalidArgument;
  *path = nullptr;
  char folder[1024];
  if (!OsGetKnownFolderPath(*id, folder, sizeof folder)) return kErrorFileNotFound;
  const std::u16string wide = Folder(folder);
  *path = static_cast<char16_t*>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
  if (!*path) return static_cast<i32>(0x8007000E);  // E_OUTOFMEMORY
  std::memcpy(*path, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  return 0;
}

// Returns 1 on success and 0 on failure. Adding an existing key and modifying or deleting an
// absent one fail, so the caller sees the same refusals as with a real notification area.
i32 NotifyIcon(u32 message, WinNotifyIconData* data) {
  if (!data) return 0;
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  const auto key = std::make_pair(data->window, data->id);
  auto it = s.icons.find(key);
  switch (message) {
    case kNimAdd:
      if (it != s.icons.end()) return 0;
      it = s.icons.emplace(key, PlatformTrayIcon{data->window, data->id, 0, nullptr, u""}).first;
      break;
    case kNimModify:
      if (it == s.icons.end()) return 0;
      break;
    case kNimDelete:
      return s.icons.erase(key) ? 1 : 0;
    default:
      return 0;
  }
  // Add and modify share this part: a field whose flag is not set keeps its old value, or the
  // empty one that add has just stored.
  if (data->flags & kNifMessage) it->second.callbackMessage = data->callbackMessage;
  if (data->flags & kNifIcon) it->second.icon = data->icon;
  if (data->flags & kNifTip) {
    // The tip is read up to its terminator, so one is forced into the last unit of the caller's
    // array first.
    data->tip[127] = 0;
    it->second.tip = data->tip;
  }
  return 1;
}

i32 ShellExecuteEx(WinShellExecuteInfo* info) {
  if (!info || !info->file) return 0;
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  // The record is verb|file|parameters, with "open" for a null verb: a file a.txt without
  // parameters gives "open|a.txt|".
  std::u16string record = info->verb ? info->verb : u"open";
  record += u'|';
  record += info->file;
  record += u'|';
  if (info->parameters) record += info->parameters;
  s.executions.push_back(record);
  // Callers treat an instance above 32 as success; 42 is merely such a value, not a handle.
  info->instance = reinterpret_cast<void*>(static_cast<uintptr_t>(42));
  info->process = nullptr;
  return 1;
}

void ChangeNotify(i32 event, u32 flags, const void* item, const void*) {
  constexpr u32 kPathW = 5;
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  ++s.notices;
  PlatformShellChange change{event, {}};
  // The item is read as a string only for the wide path form, since other forms may pass something
  // else. The low byte holds the form, so 0x1005 still counts as a path; other notices are
  // recorded with an empty path.
  if ((flags & 0xFF) == kPathW && item) change.path = static_cast<const char16_t*>(item);
  s.changes.push_back(change);
}

u32 DragQueryFile(void* drop, u32 index, char16_t* buffer, u32 capacity) {
  auto* paths = static_cast<std::vector<std::u16string>*>(drop);
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  bool known = false;
  // The handle is compared with the live lists before it is dereferenced, so a pointer that is not
  // among them gives 0.
  for (const auto& owned : s.drops) known = known || owned.get() == paths;
  if (!known) return 0;
  if (index == 0xFFFFFFFF) return static_cast<u32>(paths->size());
  if (index >= paths->size()) return 0;
  const std::u16string& path = (*paths)[index];
  // Without a buffer the answer is the length in units, terminator not counted; the caller adds
  // one for its allocation.
  if (!buffer || capacity == 0) return static_cast<u32>(path.size());
  // Room is kept for the terminator: a path of 10 units with a capacity of 5 yields 4 units and
  // returns 4.
  const size_t n = std::min<size_t>(path.size(), capacity - 1);
  std::memcpy(buffer, path.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return static_cast<u32>(n);
}

uintptr_t GetFileInfo(const char16_t* path, u32, WinFileInfo* info, u32 size, u32) {
  if (!path) return 0;
  const std::string file = Narrow(path);
  struct stat st{};
  if (stat(file.c_str(), &st) != 0) return 0;
  if (info && size >= sizeof(WinFileInfo)) {
    std::memset(info, 0, sizeof *info);
    // Without a '/' the search gives npos, and npos + 1 wraps to 0, so the whole name is kept. A
    // path ending in '/' gives an empty name.
    const std::u16string name = Wide(file.substr(file.find_last_of('/') + 1));
    std::memcpy(info->displayName, name.c_str(), std::min<size_t>(name.size() + 1, 259) * sizeof(char16_t));
    const std::u16string type = S_ISDIR(st.st_mode) ? u"File folder" : u"File";
    std::memcpy(info->typeName, type.c_str(), (type.size() + 1) * sizeof(char16_t));
    info->attributes = S_ISDIR(st.st_mode) ? 0x10 : 0x80;
  }
  return 1;
}

// The path must exist when the item is made; the item then keeps only the text. The caller
// receives its single reference and gives it back with Release.
i32 CreateItem(const char16_t* path, void*, const GUID*, void** item) {
  if (!item) return kInvalidArgument;
  *item = nullptr;
  if (!path) return kInvalidArgument;
  struct stat st{};
  if (stat(Narrow(path).c_str(), &st) != 0) return kErrorFileNotFound;
  *item = new (std::nothrow) PlatformShellItem(path);
  return *item ? 0 : static_cast<i32>(0x8007000E);
}

const PlatformFunction kShell32[] = {
    {"DragQueryFileW", PlatformAddress(DragQueryFile)},
    {"SHChangeNotify", PlatformAddress(ChangeNotify)},
    {"SHCreateItemFromParsingName", PlatformAddress(CreateItem)},
    {"SHGetFileInfoW", PlatformAddress(GetFileInfo)},
    {"SHGetFolderPathW", PlatformAddress(GetFolderPath)},
    {"SHGetKnownFolderPath", PlatformAddress(GetKnownFolderPath)},
    {"ShellExecuteExW", PlatformAddress(ShellExecuteEx)},
    {"Shell_NotifyIconW", PlatformAddress(NotifyIcon)},
};

}  // namespace

u32 PlatformShellItem::Release() {
  // The count is copied first because the object, and its member, may be gone by the return.
  const u32 left = --references_;
  if (left == 0) delete this;
  return left;
}

i32 PlatformShellItem::GetDisplayName(u32 form, char16_t** name) {
  if (!name) return kInvalidArgument;
  *name = nullptr;
  if (form != kSigdnFileSysPath) return kInvalidArgument;
  *name = static_cast<char16_t*>(std::malloc((path_.size() + 1) * sizeof(char16_t)));
  if (!*name) return static_cast<i32>(0x8007000E);
  std::memcpy(*name, path_.c_str(), (path_.size() + 1) * sizeof(char16_t));
  return 0;
}

// The icons come ordered by window address and then id, not in the order they were added.
std::vector<PlatformTrayIcon> PlatformShellTrayIcons() {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  std::vector<PlatformTrayIcon> out;
  for (const auto& [key, icon] : s.icons) out.push_back(icon);
  return out;
}

std::vector<std::u16string> PlatformShellExecutions() {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.executions;
}

u32 PlatformShellChangeNotices() {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.notices;
}

std::vector<PlatformShellChange> PlatformShellChanges() {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.changes;
}

void PlatformShellClear() {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  s.icons.clear();
  s.executions.clear();
  s.notices = 0;
  s.changes.clear();
  s.drops.clear();
}

void* PlatformShellMakeDrop(const std::vector<std::u16string>& paths) {
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  s.drops.push_back(std::make_unique<std::vector<std::u16string>>(paths));
  return s.drops.back().get();
}

const PlatformFunction* PlatformShell32Functions(u32* count) {
  *count = sizeof kShell32 / sizeof kShell32[0];
  return kShell32;
}
