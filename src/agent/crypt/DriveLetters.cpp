/*
 * Picks free drive letters from the system's drive mask, announces drives that come and go, and
 * opens or closes the Explorer windows that show them. It keeps no state: each call asks the
 * system again, so a letter reported free can be taken before it is used. DriveRoot supplies the
 * "X:\" text on which the shell calls and the window search build. Closing works by window text,
 * with an enumeration callback that compares titles and address bars.
 */
#include "agent/crypt/DriveLetters.h"

#include <cstring>
#include <string>

#include "core/Trace.h"
#include "platform/Devices.h"
#include "platform/PlatformText.h"
#include "system/LoadKernel32.h"
#include "system/LoadShell32.h"
#include "system/LoadUser32.h"
#include "system/OsWindow.h"

namespace {

constexpr u32 kFirstFree = 3;  // D
constexpr u32 kDriveCount = 26;
constexpr i32 kMediaInserted = 0x20;
constexpr i32 kMediaRemoved = 0x40;
constexpr u32 kPathW = 5;
constexpr u32 kExecuteMask = 0x500;
constexpr i32 kShowNormal = 1;
constexpr uintptr_t kBroadcast = 0xFFFF;
constexpr uintptr_t kDeviceArrival = 0x8000;
constexpr uintptr_t kDeviceRemoveComplete = 0x8004;
constexpr u32 kSmtoNormal = 0;
constexpr u32 kBroadcastWait = 500;

std::u16string WideRoot(u32 drive) {
  char root[4];
  DriveRoot(drive, root);
  return PlatformToUtf16(root);
}

struct ExplorerSearch {
  std::string root;    // "X:\"
  std::string letter;  // "(X:)"
  bool found = false;
};

// A substring match, so for drive 4 both "(E:)" and a folder below the drive such as "E:\docs"
// count.
bool Names(const std::string& text, const ExplorerSearch& search) {
  return text.find(search.root) != std::string::npos || text.find(search.letter) != std::string::npos;
}

std::string ClassOf(void* window) {
  char name[256] = {};
  OsGetWindowClassName(window, name, sizeof name);
  return name;
}

struct ChildFind {
  const char* className;
  void* found = nullptr;
};

void FindChild(void* window, void* context) {
  auto* find = static_cast<ChildFind*>(context);
  // The callback returns nothing and cannot end the enumeration, so the null test is what keeps
  // the first match.
  if (!find->found && ClassOf(window) == find->className) find->found = window;
}

// The first window of the class below the parent.
void* ChildOf(void* parent, const char* className) {
  // Lets the nested calls in VisitExplorer fall through to null at the first missing level;
  // DriveCloseExplorer passes a null parent to enumerate from the top.
  if (!parent) return nullptr;
  ChildFind find{className};
  OsEnumWindows(parent, FindChild, &find);
  return find.found;
}

void VisitExplorer(void* window, void* context) {
  auto* search = static_cast<ExplorerSearch*>(context);
  if (ClassOf(window) != "CabinetWClass") return;
  char text[256] = {};
  OsGetWindowText(window, text, sizeof text);
  bool close = Names(text, *search);
  // The address bar is looked up only when the title does not name the drive.
  if (!close) {
    void* address = ChildOf(ChildOf(ChildOf(window, "WorkerW"), "ReBarWindow32"), "ComboBoxEx32");
    if (address) {
      char addressText[256] = {};
      OsGetWindowText(address, addressText, sizeof addressText);
      close = Names(addressText, *search);
    }
  }
  if (close) {
    OsSendWindowMessage(window, kWmClose, 0, 0, true);
    // Records that a close was requested, not that the window has gone. The enumeration continues,
    // so further windows of the drive are asked too.
    search->found = true;
  }
}

}  // namespace

void DriveRoot(u32 drive, char* root) {
  // A number out of range gives "A:\", so callers have to check the number themselves if that
  // matters.
  root[0] = static_cast<char>('A' + (drive < kDriveCount ? drive : 0));
  root[1] = ':';
  root[2] = '\\';
  root[3] = '\0';
}

bool DriveIsFree(u32 drive) {
  // A, B and C are refused even when unused. The range test also keeps the shift below within the
  // 32-bit mask.
  if (drive < kFirstFree || drive >= kDriveCount) return false;
  return (LoadKernel32().GetLogicalDrives() & (1u << drive)) == 0;
}

// Example: a mask of 0x0C has C and D in use, so the search skips bit 3 and returns 4 (E).
i32 DriveFindFree() {
  const u32 used = LoadKernel32().GetLogicalDrives();
  for (u32 drive = kFirstFree; drive < kDriveCount; ++drive) {
    if ((used & (1u << drive)) == 0) return static_cast<i32>(drive);
  }
  return kDriveNone;
}

void DriveNotifyChange(u32 drive, bool arrived) {
  const std::u16string root = WideRoot(drive);
  LoadShell32().SHChangeNotify(arrived ? kMediaInserted : kMediaRemoved, kPathW, root.c_str(), nullptr);
  // DEV_BROADCAST_VOLUME: size, device type (volume), reserved, unit mask,
  // flags.
  const u32 record[5] = {20, 2, 0, 1u << (drive < kDriveCount ? drive : 0), 0};
  uintptr_t answer = 0;
  // The record lies on this stack, so the message must be delivered before the function returns.
  // The timeout keeps a window that does not answer from holding up the caller for good.
  LoadUser32().SendMessageTimeoutW(reinterpret_cast<void*>(kBroadcast), kWmDeviceChange,
                                   arrived ? kDeviceArrival : kDeviceRemoveComplete,
                                   reinterpret_cast<intptr_t>(record), kSmtoNormal, kBroadcastWait, &answer);
}

void DriveOpenExplorer(u32 drive) {
  const std::u16string root = WideRoot(drive);
  WinShellExecuteInfo info{};
  info.size = sizeof info;
  info.mask = kExecuteMask;
  info.verb = u"open";
  // The structure only borrows these pointers, so the root text has to outlive the call.
  info.file = root.c_str();
  info.directory = root.c_str();
  info.show = kShowNormal;
  LoadShell32().ShellExecuteExW(&info);
}

bool DriveCloseExplorer(u32 drive) {
  ExplorerSearch search;
  char root[4];
  DriveRoot(drive, root);
  search.root = root;
  search.letter = std::string("(") + root[0] + ":)";
  OsEnumWindows(nullptr, VisitExplorer, &search);
  return search.found;
}

void DriveRefreshShell(u32 drive) {
  char root[4];
  DriveRoot(drive, root);
  WinFileInfo info{};
  // The result is discarded; the call is made for the shell's lookup of the root.
  LoadShell32().SHGetFileInfoW(root, 0, &info, sizeof info, 0);
}

std::string DriveFolder(u32 drive) { return drive < kDriveCount ? PlatformDriveFolder(drive) : std::string(); }
