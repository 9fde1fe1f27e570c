// The shell library's stand-in ("shell32"): special folders map onto the
// folders of the state root (system/OsFolder.h); notification-area icons,
// shell executions and change notices are recorded for tests; dropped
// files come from a drop list a test makes; a shell item names a path.
#pragma once

#include <string>
#include <vector>

#include "core/Guid.h"
#include "core/Types.h"
#include "platform/PlatformLibrary.h"

// Shell_NotifyIconW messages and flags.
constexpr u32 kNimAdd = 0;
constexpr u32 kNimModify = 1;
constexpr u32 kNimDelete = 2;
constexpr u32 kNifMessage = 1;
constexpr u32 kNifIcon = 2;
constexpr u32 kNifTip = 4;

struct WinNotifyIconData {
  u32 size;
  void* window;
  u32 id;
  u32 flags;
  u32 callbackMessage;
  void* icon;
  char16_t tip[128];
};

struct WinShellExecuteInfo {
  u32 size;
  u32 mask;
  void* window;
  const char16_t* verb;
  const char16_t* file;
  const char16_t* parameters;
  const char16_t* directory;
  i32 show;
  void* instance;  // out: > 32 on success
  void* process;   // out
};

struct WinFileInfo {
  void* icon;
  i32 iconIndex;
  u32 attributes;
  char16_t displayName[260];
  char16_t typeName[80];
};

// A shell item: the path it names. Released by its owner.
class PlatformShellItem {
 public:
  explicit PlatformShellItem(std::u16string path) : path_(std::move(path)) {}
  virtual ~PlatformShellItem() = default;
  virtual u32 Release();
  // SIGDN_FILESYSPATH: a new UTF-16 copy (std::free) of the path.
  virtual i32 GetDisplayName(u32 form, char16_t** name);

 private:
  std::u16string path_;
  u32 references_ = 1;
};

struct PlatformTrayIcon {
  void* window;
  u32 id;
  u32 callbackMessage;
  void* icon;
  std::u16string tip;
};

std::vector<PlatformTrayIcon> PlatformShellTrayIcons();
// Verb, file and parameters of each shell execution, as UTF-16.
std::vector<std::u16string> PlatformShellExecutions();
u32 PlatformShellChangeNotices();
// Each change notice: its event and, for a path notice, the path.
struct PlatformShellChange {
  i32 event;
  std::u16string path;
};
std::vector<PlatformShellChange> PlatformShellChanges();
void PlatformShellClear();
// A drop handle of the paths (DragQueryFileW); freed with the next clear.
void* PlatformShellMakeDrop(const std::vector<std::u16string>& paths);

const PlatformFunction* PlatformShell32Functions(u32* count);
