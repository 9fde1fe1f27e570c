// The COM libraries' stand-ins ("ole32", "oleaut32"): per-thread COM
// initialisation, task memory, the system's own classes (the file choosers
// and the component categories manager) and those registered under HKCR
// (ComClassStore.h), GUID texts, length-prefixed UTF-16 strings and the
// variants the system converts. There is no registry of
// type libraries here: registering one is recorded, loading one fails.
#pragma once

#include <string>
#include <vector>

#include "core/Guid.h"
#include "core/Types.h"
#include "platform/PlatformLibrary.h"

constexpr i32 kComOk = 0;
constexpr i32 kComFalse = 1;
constexpr i32 kComNotImplemented = static_cast<i32>(0x80004001);
constexpr i32 kComInvalidArgument = static_cast<i32>(0x80070057);
constexpr i32 kComOutOfMemory = static_cast<i32>(0x8007000E);
constexpr i32 kComCancelled = static_cast<i32>(0x800704C7);  // the user closed the chooser
constexpr i32 kClassNotRegistered = static_cast<i32>(0x80040154);
constexpr i32 kTypeMismatch = static_cast<i32>(0x80020005);
constexpr i32 kTypeCantLoadLibrary = static_cast<i32>(0x80029C4A);

constexpr u16 kVtEmpty = 0;
constexpr u16 kVtI4 = 3;
constexpr u16 kVtBstr = 8;
constexpr u16 kVtUi4 = 19;

struct WinVariant {
  u16 vt;
  u16 reserved[3];
  union {
    i32 lVal;
    u32 ulVal;
    char16_t* bstrVal;
    i64 llVal;
    void* byref;
  };
  void* record;
};
static_assert(sizeof(WinVariant) == 24);

// The file chooser objects of CoCreateInstance.
constexpr GUID kClsidFileOpenDialog = {0xDC1C5A9C, 0xE88A, 0x4DDE, {0xA5, 0xA1, 0x60, 0xF8, 0x2A, 0x20, 0xAE, 0xF7}};
constexpr GUID kClsidFileSaveDialog = {0xC0B4E2F3, 0xBA21, 0x4773, {0x8D, 0xBA, 0x33, 0x5E, 0xC9, 0x46, 0xEB, 0x8B}};

struct WinFileType {
  const char16_t* name;
  const char16_t* pattern;
};

// A file chooser: the options, texts and filters it was given are kept for
// tests; Show answers with the path a test chose (none: cancelled).
class PlatformFileDialog {
 public:
  explicit PlatformFileDialog(bool save) : save_(save) {}
  virtual ~PlatformFileDialog() = default;
  virtual u32 Release();
  virtual i32 SetOptions(u32 options);
  virtual i32 SetTitle(const char16_t* title);
  virtual i32 SetFileName(const char16_t* name);
  virtual i32 SetDefaultExtension(const char16_t* extension);
  virtual i32 SetFileTypes(u32 count, const WinFileType* types);
  // A shell item (platform/Shell32.h) of the initial folder.
  virtual i32 SetFolder(void* item);
  virtual i32 Show(void* owner);
  // A new shell item of the chosen path.
  virtual i32 GetResult(void** item);

 private:
  bool save_;
  u32 references_ = 1;
  std::u16string chosen_;
};

struct PlatformDialogRecord {
  bool save = false;
  u32 options = 0;
  std::u16string title;
  std::u16string fileName;
  std::u16string extension;
  std::vector<std::pair<std::u16string, std::u16string>> types;
  bool folderSet = false;
};

// The path the next chooser answers with (empty: the user cancels).
void PlatformDialogChoose(const std::u16string& path);
// The choosers shown since the last clear.
std::vector<PlatformDialogRecord> PlatformDialogsShown();
void PlatformComClear();
// The apartments still initialised on this thread.
u32 PlatformComThreadInitialised();
// Type-library registrations, in order ("+path" or "-guid").
std::vector<std::u16string> PlatformTypeLibraryRecords();

const PlatformFunction* PlatformOle32Functions(u32* count);
const PlatformFunction* PlatformOleAut32Functions(u32* count);
