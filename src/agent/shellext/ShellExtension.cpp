/*
 * Builds an Explorer submenu from a configured list and runs the action behind the chosen entry.
 * Initialize keeps the data object, QueryContextMenu reads the path out of it, picks a list by
 * file or folder and inserts the items, and InvokeCommand passes the chosen offset to DoMenu. The
 * two halves share path_ and commands_, which QueryContextMenu fills and DoMenu reads later, so a
 * choice refers to the last menu built. An entry has the form "action,label", entries are parted
 * by ";", and a lone "-" is a separator.
 */
#include "agent/shellext/ShellExtension.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/dialogs/DlgFrontEnd.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/Expand.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "logon/QISearch.h"
#include "platform/Kernel32.h"
#include "system/LoadKernel32.h"
#include "system/LoadShell32.h"
#include "system/LoadUser32.h"
#include "system/OsTrust.h"
#include "system/OsWindow.h"

namespace {

// Sizes the list, a single entry and a label alike, so an entry cut out of the list fits its
// buffer.
constexpr u32 kMenuTextMax = 256;
constexpr u32 kMfByPosition = 0x400;
constexpr u32 kMfSeparator = 0x800;
constexpr u32 kShellIconId = 130;

// The menu position where the product's item goes: from the index, the
// first separator or the end of the menu.
u32 ItemPosition(void* menu, u32 index) {
  // With 6 items, index 2 and a separator at 4 the result is 4, which puts the new item just above
  // that separator. A failed count is negative and is tested before the cast, where it would turn
  // into a huge number; the index then comes back unchanged.
  CLoadUser32& user = LoadUser32();
  const i32 count = user.GetMenuItemCount(menu);
  u32 position = index;
  while (count >= 0 && position < static_cast<u32>(count)) {
    WinMenuItemInfo info{};
    info.size = sizeof info;
    info.mask = kMiimFtype;
    if (user.GetMenuItemInfoW(menu, position, 1, &info) && (info.type & kMftSeparator)) break;
    ++position;
  }
  return position;
}

// The one path that the data object holds as dropped files, as UTF-8.
bool SelectedPath(WinDataObject* data, char* path, u32 size) {
  WinFormatEtc format{kCfHdrop, nullptr, kDvAspectContent, -1, kTymedHglobal};
  WinStgMedium medium{};
  if (data->GetData(&format, &medium) != 0) return false;
  bool one = false;
  if (medium.tymed == kTymedHglobal && medium.handle) {
    CLoadShell32& shell = LoadShell32();
    // Index 0xFFFFFFFF asks for the number of dropped files. A selection of several gives false,
    // and so no submenu.
    one = shell.DragQueryFileW(medium.handle, 0xFFFFFFFF, nullptr, 0) == 1 &&
          shell.DragQueryFileW(medium.handle, 0, path, size) != 0 && path[0];
  }
  // The drop list stays its owner's; the medium's reference goes.
  if (medium.release) medium.release->Release();
  return one;
}

// "C:\Docs\a.txt" gives "a.txt"; a path that ends in a separator gives an empty string. The result
// points into the argument.
const char* FileNamePart(const char* path) {
  const char* name = path;
  for (const char* c = path; *c; ++c) {
    if (*c == '\\' || *c == '/') name = c + 1;
  }
  return name;
}

}  // namespace

CShellExtension::~CShellExtension() {
  if (data_) data_->Release();
  std::free(commands_);
}

i32 CShellExtension::QueryInterface(const GUID* iid, void** object) {
  // The second base lies at its own offset inside the object, so the table carries that distance
  // and the search can return a pointer with the right method table.
  const WinQiTab table[] = {
      {&kIidShellExtInit, 0},
      {&kIidContextMenu, static_cast<u32>(reinterpret_cast<char*>(static_cast<WinContextMenu*>(this)) -
                                          reinterpret_cast<char*>(this))},
      {nullptr, 0},
  };
  return CallQISearch(this, table, iid, object);
}

u32 CShellExtension::AddRef() { return ++references_; }

u32 CShellExtension::Release() {
  // The count is held in a local because the members are gone after the delete.
  const u32 left = --references_;
  if (left == 0) delete this;
  return left;
}

// May be called again on the same object: the earlier data object is given back first. Null data
// is accepted, and QueryContextMenu then adds nothing.
i32 CShellExtension::Initialize(const void*, WinDataObject* data, void*) {
  TraceMessage("ShellExtension - Initialize ...");
  if (data_) data_->Release();
  data_ = data;
  if (data_) data_->AddRef();
  TraceMessage("ShellExtension - Initialize ... DONE");
  return 0;
}

bool CShellExtension::InsertMenuItem(void* menu, u32 position, u32 flags, u32 id, const char* text) {
  return LoadUser32().InsertMenuW(menu, position, flags, id, text) != 0;
}

i32 CShellExtension::QueryContextMenu(void* menu, u32 index, u32 firstCommand, u32 lastCommand, u32 flags) {
  TraceMessage("ShellExtension - QueryContextMenu ...");
  TraceMessage("ShellExtension - Flags 0x%.8X", flags);
  // Dropped before anything can fail, so that a query which adds no entries leaves DoMenu nothing
  // to run from an older menu.
  std::free(commands_);
  commands_ = nullptr;
  u32 entries = 0;
  if ((flags & (kCmfExplore | kCmfItemMenu)) && data_ && menu) {
    const u32 position = ItemPosition(menu, index);
    char list[kMenuTextMax] = {};
    if (SelectedPath(data_, path_, sizeof path_)) {
      TraceMessage("ShellExtension - Path '%s'", path_);
      const u32 attributes = LoadKernel32().GetFileAttributesW(path_);
      // The invalid value has all bits set, the directory bit too, so without the first test an
      // unreadable path would count as a folder.
      const bool folder = attributes != kWinInvalidFileAttributes && (attributes & kWinFileAttributeDirectory);
      if (!GetConfigString("Menu", folder ? "ShellFolder" : "ShellFile", list, sizeof list, false)) list[0] = 0;
    }
    CLoadUser32& user = LoadUser32();
    void* popup = StrLength(list) > 1 ? user.CreatePopupMenu() : nullptr;
    // n is at once the field number in the list, the position in the popup and the offset of the
    // command id. With ids 100 to 102 at most three entries fit, as the last id is included.
    for (u32 n = 0; popup && firstCommand + n <= lastCommand; ++n) {
      char entry[kMenuTextMax];
      if (StrGetField(list, ';', n, entry, sizeof entry) == 0) break;
      if (std::strcmp(entry, "-") == 0) {
        TraceMessage("ShellExtension - Menu %u '---'", n);
        // A separator uses up an id as well. For "a,Sign;-;b,Check" and first id 100, "Check" gets
        // 102, comes back as offset 2 and finds field 2 again.
        if (!InsertMenuItem(popup, n, kMfByPosition | kMfSeparator, firstCommand + n, nullptr)) break;
        ++entries;
        continue;
      }
      char* comma = std::strchr(entry, ',');
      // An entry without a comma ends the menu; the ones before it stay.
      if (!comma) break;
      *comma = 0;
      char label[kMenuTextMax];
      StrCopyN(label, comma + 1, sizeof label - 1);
      // Unknown names stay for the two of the menu; the path goes in last,
      // so that nothing in a file name is taken for a placeholder.
      ExpandVariables(label, sizeof label);
      StrReplaceAll(label, sizeof label, "{path}", path_);
      StrReplaceAll(label, sizeof label, "{file}", FileNamePart(path_));
      if (!label[0]) break;
      TraceMessage("ShellExtension - Menu %u '%s' (%s)", n, entry, label);
      if (!InsertMenuItem(popup, n, kMfByPosition, firstCommand + n, label)) break;
      ++entries;
    }
    if (entries) {
      ProcessContext* ctx = ContextGet();
      const char* product = ctx && ctx->productName[0] ? ctx->productName : "Vemox";
      // Inserted as a plain item first; the call by position below then hangs the popup on it.
      InsertMenuItem(menu, position, kMfByPosition, 0, product);
      WinMenuItemInfo info{};
      info.size = sizeof info;
      info.mask = kMiimSubmenu;
      info.subMenu = popup;
      if (OsIsWindowsVersionAtLeast(6, 1)) {
        info.itemBitmap = OsLoadIcon("shell", kShellIconId, false);
        // The picture is optional: without the mask bit the item shows its text alone.
        if (info.itemBitmap) info.mask |= kMiimBitmap;
      }
      // Once attached, the popup belongs to the menu and is destroyed along with it, so it is
      // freed here only when attaching failed.
      if (!user.SetMenuItemInfoW(menu, position, 1, &info)) user.DestroyMenu(popup);
      // The raw list is kept, not the expanded labels, so DoMenu splits it at the same places.
      commands_ = StrDuplicate(list);
    } else if (popup) {
      user.DestroyMenu(popup);
    }
  }
  TraceMessage("ShellExtension - QueryContextMenu ... 0x%.8X", entries);
  // The shell expects the highest offset used plus one. The loop stops at the first entry it can't
  // insert, so the offsets have no gaps and the count is that number.
  return static_cast<i32>(entries & 0xFFFF);
}

i32 CShellExtension::InvokeCommand(WinCmInvokeCommandInfo* info) {
  TraceMessage("ShellExtension - InvokeCommand ...");
  const uintptr_t verb = info ? reinterpret_cast<uintptr_t>(info->verb) : 0;
  // A verb with a non-zero high word is a pointer to a command name, not an offset; only offsets
  // are accepted.
  if (!info || (verb >> 16) != 0) return kComInvalidArgument;
  DoMenu(static_cast<u32>(verb & 0xFFFF));
  TraceMessage("ShellExtension - InvokeCommand ... DONE");
  return 0;
}

i32 CShellExtension::GetCommandString(uintptr_t, u32, u32*, char*, u32) { return 0; }

void CShellExtension::DoMenu(u32 index) {
  TraceMessage("ShellExtension - DoMenu ...");
  TraceMessage("ShellExtension - Command index %u", index);
  char entry[kMenuTextMax];
  // An index beyond the list, or no list at all, runs nothing.
  if (commands_ && StrGetField(commands_, ';', index, entry, sizeof entry) != 0) {
    if (char* comma = std::strchr(entry, ',')) *comma = 0;
    TraceMessage("ShellExtension - Command '%s' (%s)", entry, path_);
    // The path is one argument of whatever the action runs.
    RunTokenAction(nullptr, entry, 0, nullptr, path_, nullptr);
  }
  TraceMessage("ShellExtension - DoMenu ... DONE");
}
