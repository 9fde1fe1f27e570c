// The COM interfaces that the shell and the library's in-process classes
// speak: each an abstract class whose virtual functions are the interface's
// table in order (no destructor in the table), and the records they pass.
// The definitions are the project's own, from the interfaces' public
// contracts.
#pragma once

#include "core/Guid.h"
#include "core/Types.h"
#include "platform/Ole32.h"

constexpr i32 kComNoInterface = static_cast<i32>(0x80004002);
constexpr i32 kComPointer = static_cast<i32>(0x80004003);
constexpr i32 kComFail = static_cast<i32>(0x80004005);
constexpr i32 kComNoAggregation = static_cast<i32>(0x80040110);
constexpr i32 kComClassNotAvailable = static_cast<i32>(0x80040111);

constexpr GUID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidContextMenu = {0x000214E4, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidShellExtInit = {0x000214E8, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class WinUnknown {
 public:
  virtual i32 QueryInterface(const GUID* iid, void** object) = 0;
  virtual u32 AddRef() = 0;
  virtual u32 Release() = 0;

 protected:
  ~WinUnknown() = default;
};

class WinClassFactory : public WinUnknown {
 public:
  virtual i32 CreateInstance(WinUnknown* outer, const GUID* iid, void** object) = 0;
  virtual i32 LockServer(i32 lock) = 0;

 protected:
  ~WinClassFactory() = default;
};

// Clipboard formats, aspects and media of a data object.
constexpr u16 kCfHdrop = 15;
constexpr u32 kDvAspectContent = 1;
constexpr u32 kTymedHglobal = 1;

struct WinFormatEtc {
  u16 format;
  void* targetDevice;
  u32 aspect;
  i32 index;
  u32 tymed;
};

struct WinStgMedium {
  u32 tymed;
  void* handle;  // the HGLOBAL of kTymedHglobal
  WinUnknown* release;
};

class WinDataObject : public WinUnknown {
 public:
  virtual i32 GetData(const WinFormatEtc* format, WinStgMedium* medium) = 0;
  virtual i32 GetDataHere(const WinFormatEtc* format, WinStgMedium* medium) = 0;
  virtual i32 QueryGetData(const WinFormatEtc* format) = 0;
  virtual i32 GetCanonicalFormatEtc(const WinFormatEtc* in, WinFormatEtc* out) = 0;
  virtual i32 SetData(const WinFormatEtc* format, WinStgMedium* medium, i32 release) = 0;
  virtual i32 EnumFormatEtc(u32 direction, void** enumerator) = 0;
  virtual i32 DAdvise(const WinFormatEtc* format, u32 flags, void* sink, u32* connection) = 0;
  virtual i32 DUnadvise(u32 connection) = 0;
  virtual i32 EnumDAdvise(void** enumerator) = 0;

 protected:
  ~WinDataObject() = default;
};

class WinShellExtInit : public WinUnknown {
 public:
  virtual i32 Initialize(const void* folder, WinDataObject* data, void* programKey) = 0;

 protected:
  ~WinShellExtInit() = default;
};

// QueryContextMenu flags.
constexpr u32 kCmfExplore = 0x4;
constexpr u32 kCmfItemMenu = 0x80;

// The x64 layout of CMINVOKECOMMANDINFO; a verb below 0x10000 is a command
// offset.
struct WinCmInvokeCommandInfo {
  u32 size;
  u32 mask;
  void* window;
  const char* verb;
  const char* parameters;
  const char* directory;
  i32 show;
  u32 hotKey;
  void* icon;
};

class WinContextMenu : public WinUnknown {
 public:
  virtual i32 QueryContextMenu(void* menu, u32 index, u32 firstCommand, u32 lastCommand, u32 flags) = 0;
  virtual i32 InvokeCommand(WinCmInvokeCommandInfo* info) = 0;
  virtual i32 GetCommandString(uintptr_t command, u32 type, u32* reserved, char* name, u32 size) = 0;

 protected:
  ~WinContextMenu() = default;
};

// An entry of QISearch's table: an interface and where its table lies in
// the object; the table ends with a null interface.
struct WinQiTab {
  const GUID* iid;
  u32 offset;
};

// The shell link (IShellLinkW) and the file it is saved to (IPersistFile).
constexpr GUID kClsidShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIidPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class WinShellLinkW : public WinUnknown {
 public:
  virtual i32 GetPath(char16_t* file, i32 size, void* findData, u32 flags) = 0;
  virtual i32 GetIDList(void** list) = 0;
  virtual i32 SetIDList(const void* list) = 0;
  virtual i32 GetDescription(char16_t* name, i32 size) = 0;
  virtual i32 SetDescription(const char16_t* name) = 0;
  virtual i32 GetWorkingDirectory(char16_t* directory, i32 size) = 0;
  virtual i32 SetWorkingDirectory(const char16_t* directory) = 0;
  virtual i32 GetArguments(char16_t* arguments, i32 size) = 0;
  virtual i32 SetArguments(const char16_t* arguments) = 0;
  virtual i32 GetHotkey(u16* hotkey) = 0;
  virtual i32 SetHotkey(u16 hotkey) = 0;
  virtual i32 GetShowCmd(i32* show) = 0;
  virtual i32 SetShowCmd(i32 show) = 0;
  virtual i32 GetIconLocation(char16_t* path, i32 size, i32* index) = 0;
  virtual i32 SetIconLocation(const char16_t* path, i32 index) = 0;
  virtual i32 SetRelativePath(const char16_t* path, u32 reserved) = 0;
  virtual i32 Resolve(void* window, u32 flags) = 0;
  virtual i32 SetPath(const char16_t* file) = 0;

 protected:
  ~WinShellLinkW() = default;
};

class WinPersistFile : public WinUnknown {
 public:
  virtual i32 GetClassID(GUID* clsid) = 0;
  virtual i32 IsDirty() = 0;
  virtual i32 Load(const char16_t* file, u32 mode) = 0;
  virtual i32 Save(const char16_t* file, i32 remember) = 0;
  virtual i32 SaveCompleted(const char16_t* file) = 0;
  virtual i32 GetCurFile(char16_t** file) = 0;

 protected:
  ~WinPersistFile() = default;
};
