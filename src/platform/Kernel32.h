// Stand-in for the kernel32 functions that the kernel32 loader binds, with
// the Windows calling conventions and results, built on POSIX.
//
// Texts are UTF-16 (char16_t) as the Windows wide functions take them; both
// "\" and "/" separate path parts. Functions that Linux has no counterpart
// for (resource updates, process creation with Windows start-up records,
// locale records, the native system record) are not offered: their names
// are missing from the table, so a loader reports them as not available.
//
// Kernel objects (events, mutexes, file mappings) are reached through
// handles taken from a counter, never reused within the process; a named
// object is shared by every process of the machine that opens the same
// name (POSIX shared memory under "/vemox.k32.", the name's separators
// replaced by "_"). An object lives until its last handle is closed with
// PlatformCloseHandle and, for a waiting thread, until that wait has ended.
#pragma once

#include "core/Types.h"
#include "platform/PlatformLibrary.h"

// Results and codes, the Windows values.
constexpr u32 kWinInvalidFileAttributes = 0xFFFFFFFF;
constexpr u32 kWinFileAttributeReadOnly = 0x1;
constexpr u32 kWinFileAttributeHidden = 0x2;
constexpr u32 kWinFileAttributeDirectory = 0x10;
constexpr u32 kWinFileAttributeNormal = 0x80;

constexpr u32 kWinWaitObject0 = 0;
constexpr u32 kWinWaitAbandoned = 0x80;
constexpr u32 kWinWaitTimeout = 258;
constexpr u32 kWinWaitFailed = 0xFFFFFFFF;
constexpr u32 kWinInfinite = 0xFFFFFFFF;

constexpr u32 kWinMoveFileReplaceExisting = 0x1;
constexpr u32 kWinMoveFileCopyAllowed = 0x2;

constexpr u32 kWinPageReadOnly = 0x02;
constexpr u32 kWinPageReadWrite = 0x04;
constexpr u32 kWinFileMapWrite = 0x2;
constexpr u32 kWinFileMapRead = 0x4;

constexpr u32 kWinScs32BitBinary = 0;
constexpr u32 kWinScs64BitBinary = 6;

constexpr u32 kWinErrorFileNotFound = 2;
constexpr u32 kWinErrorPathNotFound = 3;
constexpr u32 kWinErrorAccessDenied = 5;
constexpr u32 kWinErrorInvalidHandle = 6;
constexpr u32 kWinErrorNotEnoughMemory = 8;
constexpr u32 kWinErrorFileExists = 80;
constexpr u32 kWinErrorInvalidParameter = 87;
constexpr u32 kWinErrorBufferOverflow = 111;
constexpr u32 kWinErrorDirNotEmpty = 145;
constexpr u32 kWinErrorAlreadyExists = 183;
constexpr u32 kWinErrorBadExeFormat = 193;
constexpr u32 kWinErrorNotOwner = 288;

// The pseudo handle of the current process, and the "no file" handle of a
// mapping backed by the paging file.
inline OsHandle const kWinCurrentProcess = reinterpret_cast<OsHandle>(~uintptr_t{0});
inline OsHandle const kWinInvalidHandle = reinterpret_cast<OsHandle>(~uintptr_t{0});

// The Windows memory counters record (x64 layout).
struct WinProcessMemoryCounters {
  u32 cb;
  u32 PageFaultCount;
  size_t PeakWorkingSetSize;
  size_t WorkingSetSize;
  size_t QuotaPeakPagedPoolUsage;
  size_t QuotaPagedPoolUsage;
  size_t QuotaPeakNonPagedPoolUsage;
  size_t QuotaNonPagedPoolUsage;
  size_t PagefileUsage;
  size_t PeakPagefileUsage;
};

// The Windows security-attributes record. A record whose descriptor was
// made by the advapi32 stand-in gives a created object that descriptor's
// access and owner (owner-only descriptors keep an object to one account
// and the system account); a record without a descriptor opens it to every
// local user; none keeps a mapping to its owner.
struct WinSecurityAttributes {
  u32 nLength;
  void* lpSecurityDescriptor;
  i32 bInheritHandle;
};

// The Windows find record of the wide file search (x64 layout).
struct WinFindDataW {
  u32 dwFileAttributes;
  u32 ftCreationTime[2];
  u32 ftLastAccessTime[2];
  u32 ftLastWriteTime[2];
  u32 nFileSizeHigh;
  u32 nFileSizeLow;
  u32 dwReserved0;
  u32 dwReserved1;
  char16_t cFileName[260];
  char16_t cAlternateFileName[14];
};

// Records of process creation and the native system record, passed through
// by the loader only.
struct WinStartupInfoW;
struct WinProcessInformation;
struct WinSystemInfo;

// The functions offered under the kernel32 and psapi names.
const PlatformFunction* PlatformKernel32Functions(u32* count);
const PlatformFunction* PlatformPsapiFunctions(u32* count);

// Closes a kernel-object handle of the stand-in: true when it was open.
bool PlatformCloseHandle(OsHandle handle);
// The account that owns a named or private kernel object, as the kernel
// reports it (Windows asks the object's security for its owner).
bool PlatformKernelObjectOwner(OsHandle handle, u32* uid);
// The data size of a file mapping as its creator made it.
bool PlatformMappingSize(OsHandle handle, u64* size);
