// The kernel32 loader: files and folders, resources, named mutexes, events
// and file mappings, processes, waits, locale and computer name, with UTF-8
// text and under the loaders' exception policy.
//
// It is the file-existence test of every loader's search and does not load
// before the shell32 loader is loaded (while a shell32 loader exists; a
// build without one has nothing to wait for). On Linux the library is the
// built-in stand-in of platform/Kernel32.h; functions that it lacks answer
// their failure value.
#pragma once

#include <atomic>

#include "core/Types.h"
#include "platform/Kernel32.h"
#include "system/Load.h"

class CLoadKernel32 : public CLoad {
 public:
  CLoadKernel32();
  ~CLoadKernel32() override;

  bool Resolve() override;
  void Unload() override;

  // Every method answers its failure value (0, FALSE or null unless said
  // otherwise) when the library or the function is missing or the call
  // throws. Texts are UTF-8 or ANSI; capacities of text results are bytes.
  i32 GetBinaryTypeW(const char* fileName, u32* type);
  // Failure value: the memory passed in.
  void* LocalFree(void* memory);
  // The command line, converted once and kept (the caller must not free it).
  const char* GetCommandLineW();
  u32 GetLongPathNameW(const char* shortPath, char* buffer, u32 capacity);
  i32 GetLocaleInfoW(u32 locale, u32 type, char* buffer, i32 capacity);
  i32 CreateProcessW(const char* application, const char* commandLine,
                     WinSecurityAttributes* processAttributes, WinSecurityAttributes* threadAttributes,
                     i32 inheritHandles, u32 flags, void* environment, const char* directory,
                     WinStartupInfoW* startup, WinProcessInformation* information);
  i32 CreateProcessAsUserW(OsHandle token, const char* application, const char* commandLine,
                           WinSecurityAttributes* processAttributes, WinSecurityAttributes* threadAttributes,
                           i32 inheritHandles, u32 flags, void* environment, const char* directory,
                           WinStartupInfoW* startup, WinProcessInformation* information);
  i32 SetCurrentDirectoryW(const char* folder);
  // The folder and its length plus one when it fits the capacity, else 0
  // with the buffer unchanged.
  u32 GetTempPathW(u32 capacity, char* buffer);
  i32 GetComputerNameW(char* buffer, u32* capacity);
  OsHandle FindFirstFileW(const char* pattern, WinFindDataW* data);
  i32 FindNextFileW(OsHandle find, WinFindDataW* data);
  i32 FindClose(OsHandle find);
  i32 SetFileAttributesW(const char* fileName, u32 attributes);
  // Failure value: kWinInvalidFileAttributes.
  u32 GetFileAttributesW(const char* fileName);
  i32 CopyFileW(const char* source, const char* target, i32 failIfExists);
  i32 MoveFileExW(const char* source, const char* target, u32 flags);
  i32 DeleteFileW(const char* fileName);
  i32 CreateDirectoryW(const char* folder, WinSecurityAttributes* attributes);
  i32 RemoveDirectoryW(const char* folder);
  OsHandle BeginUpdateResourceW(const char* fileName, i32 deleteExisting);
  // Type and name below 0x10000 are numeric identifiers and pass unchanged.
  i32 UpdateResourceW(OsHandle update, const char* type, const char* name, u32 language, void* data,
                      u32 size);
  i32 EndUpdateResourceW(OsHandle update, i32 discard);
  OsHandle FindResourceExW(OsHandle module, const char* type, const char* name, u16 language);
  u32 SizeofResource(OsHandle module, OsHandle resource);
  OsHandle LoadResource(OsHandle module, OsHandle resource);
  void* LockResource(OsHandle data);
  OsHandle OpenMutexW(u32 access, i32 inherit, const char* name);
  OsHandle CreateMutexW(WinSecurityAttributes* attributes, i32 initialOwner, const char* name);
  i32 ReleaseMutex(OsHandle mutex);
  OsHandle OpenFileMappingW(u32 access, i32 inherit, const char* name);
  OsHandle CreateFileMappingW(OsHandle file, WinSecurityAttributes* attributes, u32 protect, u32 sizeHigh,
                              u32 sizeLow, const char* name);
  void* MapViewOfFile(OsHandle mapping, u32 access, u32 offsetHigh, u32 offsetLow, size_t bytes);
  i32 UnmapViewOfFile(const void* view);
  OsHandle OpenEventW(u32 access, i32 inherit, const char* name);
  OsHandle CreateEventW(WinSecurityAttributes* attributes, i32 manualReset, i32 initialState,
                        const char* name);
  i32 SetEvent(OsHandle event);
  i32 ResetEvent(OsHandle event);
  // Failure value: kWinWaitFailed, so that a wait that could not be made is
  // never taken for a signalled object.
  u32 WaitForSingleObject(OsHandle object, u32 milliseconds);
  u32 WaitForSingleObjectEx(OsHandle object, u32 milliseconds, i32 alertable);
  i32 GetProcessHandleCount(OsHandle process, u32* count);
  // Through the psapi loader when kernel32 lacks the function.
  i32 GetProcessMemoryInfo(OsHandle process, WinProcessMemoryCounters* counters, u32 size);
  // Devices ("\\.\" names) and drive letters. Failure value of CreateFileW:
  // kWinInvalidHandle. A drive root is "X:\".
  OsHandle CreateFileW(const char* fileName, u32 access, u32 share, WinSecurityAttributes* security, u32 disposition,
                       u32 flags, OsHandle templateFile);
  i32 DeviceIoControl(OsHandle device, u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned,
                      void* overlapped);
  u32 GetLogicalDrives();
  u32 GetDriveTypeW(const char* root);
  i32 SetVolumeLabelW(const char* root, const char* label);
  // Only the label, as UTF-8 within the capacity in bytes.
  i32 GetVolumeInformationW(const char* root, char* label, u32 capacity);
  // The thread's user-interface language (a language identifier).
  u16 GetThreadUILanguage();
  // The language set, 0 when it was refused; 0 sets the user's default.
  u16 SetThreadUILanguage(u16 language);
  // The loader is usable and the four mapping functions are bound.
  bool IsFileMappingAvailable();

 private:
  struct Table {
    void (*GetNativeSystemInfo)(WinSystemInfo*);
    i32 (*IsWow64Process)(OsHandle, i32*);
    i32 (*GetBinaryTypeW)(const char16_t*, u32*);
    void* (*LocalFree)(void*);
    char16_t* (*GetEnvironmentStringsW)();
    char16_t* (*GetCommandLineW)();
    u32 (*GetLongPathNameW)(const char16_t*, char16_t*, u32);
    i32 (*GetLocaleInfoW)(u32, u32, char16_t*, i32);
    i32 (*CreateProcessW)(const char16_t*, char16_t*, WinSecurityAttributes*, WinSecurityAttributes*, i32,
                          u32, void*, const char16_t*, WinStartupInfoW*, WinProcessInformation*);
    i32 (*CreateProcessAsUserW)(OsHandle, const char16_t*, char16_t*, WinSecurityAttributes*,
                                WinSecurityAttributes*, i32, u32, void*, const char16_t*, WinStartupInfoW*,
                                WinProcessInformation*);
    i32 (*SetCurrentDirectoryW)(const char16_t*);
    u32 (*GetTempPathW)(u32, char16_t*);
    i32 (*GetComputerNameW)(char16_t*, u32*);
    OsHandle (*FindFirstFileW)(const char16_t*, WinFindDataW*);
    i32 (*FindNextFileW)(OsHandle, WinFindDataW*);
    i32 (*FindClose)(OsHandle);
    i32 (*SetFileAttributesW)(const char16_t*, u32);
    u32 (*GetFileAttributesW)(const char16_t*);
    i32 (*CopyFileW)(const char16_t*, const char16_t*, i32);
    i32 (*MoveFileExW)(const char16_t*, const char16_t*, u32);
    i32 (*DeleteFileW)(const char16_t*);
    i32 (*CreateDirectoryW)(const char16_t*, WinSecurityAttributes*);
    i32 (*RemoveDirectoryW)(const char16_t*);
    OsHandle (*BeginUpdateResourceW)(const char16_t*, i32);
    i32 (*UpdateResourceW)(OsHandle, const char16_t*, const char16_t*, u16, void*, u32);
    i32 (*EndUpdateResourceW)(OsHandle, i32);
    OsHandle (*FindResourceExW)(OsHandle, const char16_t*, const char16_t*, u16);
    u32 (*SizeofResource)(OsHandle, OsHandle);
    OsHandle (*LoadResource)(OsHandle, OsHandle);
    void* (*LockResource)(OsHandle);
    OsHandle (*OpenMutexW)(u32, i32, const char16_t*);
    OsHandle (*CreateMutexW)(WinSecurityAttributes*, i32, const char16_t*);
    i32 (*ReleaseMutex)(OsHandle);
    OsHandle (*OpenFileMappingW)(u32, i32, const char16_t*);
    OsHandle (*CreateFileMappingW)(OsHandle, WinSecurityAttributes*, u32, u32, u32, const char16_t*);
    void* (*MapViewOfFile)(OsHandle, u32, u32, u32, size_t);
    i32 (*UnmapViewOfFile)(const void*);
    OsHandle (*OpenEventW)(u32, i32, const char16_t*);
    OsHandle (*CreateEventW)(WinSecurityAttributes*, i32, i32, const char16_t*);
    i32 (*SetEvent)(OsHandle);
    i32 (*ResetEvent)(OsHandle);
    u32 (*WaitForSingleObject)(OsHandle, u32);
    u32 (*WaitForSingleObjectEx)(OsHandle, u32, i32);
    i32 (*GetProcessHandleCount)(OsHandle, u32*);
    i32 (*GetProcessMemoryInfo)(OsHandle, WinProcessMemoryCounters*, u32);
    OsHandle (*CreateFileW)(const char16_t*, u32, u32, WinSecurityAttributes*, u32, u32, OsHandle);
    i32 (*DeviceIoControl)(OsHandle, u32, const void*, u32, void*, u32, u32*, void*);
    u32 (*GetLogicalDrives)();
    u32 (*GetDriveTypeW)(const char16_t*);
    i32 (*SetVolumeLabelW)(const char16_t*, const char16_t*);
    i32 (*GetVolumeInformationW)(const char16_t*, char16_t*, u32, u32*, u32*, u32*, char16_t*, u32);
    u16 (*GetThreadUILanguage)();
    u16 (*SetThreadUILanguage)(u16);
  };

  Table table_{};
  std::atomic<char*> commandLine_{nullptr};  // owned; survives Unload
};

// The process-wide kernel32 loader (built on first use).
CLoadKernel32& LoadKernel32();
