// The Explorer context-menu handler: for one selected file or folder, an
// item named after the product with a submenu of the commands that section
// "Menu" names ("ShellFile", "ShellFolder"); choosing one runs the
// configured actions of that name with the selected path. Explorer calls it
// on one thread (threading model "Apartment"), so nothing here locks.
#pragma once


#include "core/Types.h"
#include "platform/ComInterfaces.h"

// {7C3E91B4-5D28-4A6F-8E13-2B9F0C6D4719}
constexpr GUID kClsidShellExtension = {0x7C3E91B4, 0x5D28, 0x4A6F, {0x8E, 0x13, 0x2B, 0x9F, 0x0C, 0x6D, 0x47, 0x19}};

class CShellExtension final : public WinShellExtInit, public WinContextMenu {
 public:
  CShellExtension() = default;
  CShellExtension(const CShellExtension&) = delete;
  CShellExtension& operator=(const CShellExtension&) = delete;

  i32 QueryInterface(const GUID* iid, void** object) override;
  u32 AddRef() override;
  u32 Release() override;
  i32 Initialize(const void* folder, WinDataObject* data, void* programKey) override;
  // InsertMenuW by the flags, the text as UTF-16 (none: an item without
  // text).
  virtual bool InsertMenuItem(void* menu, u32 position, u32 flags, u32 id, const char* text);
  // The number of command ids used, as a success code.
  i32 QueryContextMenu(void* menu, u32 index, u32 firstCommand, u32 lastCommand, u32 flags) override;
  i32 InvokeCommand(WinCmInvokeCommandInfo* info) override;
  i32 GetCommandString(uintptr_t command, u32 type, u32* reserved, char* name, u32 size) override;

  // Runs the command of entry index of the last menu with the selected path.
  void DoMenu(u32 index);

 private:
  ~CShellExtension();

  u32 references_ = 1;
  WinDataObject* data_ = nullptr;  // referenced
  char path_[kMaxPath] = {};
  char* commands_ = nullptr;  // the last menu's configuration text, owned
};
