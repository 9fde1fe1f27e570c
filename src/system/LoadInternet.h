// The wininet loader: file transfer and HTTP for the administration tool's
// download, upload and post commands. Linux has no wininet: the library is
// the stand-in of admin/WinInet.h where the administration floor is linked,
// else it is not available and every method answers its failure value.
// Texts are UTF-8 here and UTF-16 at the library boundary.
#pragma once

#include <cstdint>

#include "core/Types.h"
#include "system/Load.h"

using InternetHandle = void*;

constexpr const char* kWinInetLibraryName = "wininet";

class CLoadWinInet : public CLoad {
 public:
  explicit CLoadWinInet(const char* library = kWinInetLibraryName);
  ~CLoadWinInet() override;

  // All 16 entries are mandatory.
  bool Resolve() override;
  void Unload() override;

  // Failure value 0 (false, null) unless noted.
  i32 FtpCreateDirectoryW(InternetHandle connection, const char* directory);
  u32 FtpGetFileSize(InternetHandle file, u32* sizeHigh);
  InternetHandle FtpOpenFileW(InternetHandle connection, const char* fileName, u32 access, u32 flags,
                              uintptr_t context);
  i32 HttpEndRequestW(InternetHandle request, void* buffersOut, u32 flags, uintptr_t context);
  // The accept-type list ends with a null entry; a null list stays null.
  InternetHandle HttpOpenRequestW(InternetHandle connection, const char* verb, const char* objectName,
                                  const char* version, const char* referrer, const char* const* acceptTypes,
                                  u32 flags, uintptr_t context);
  // The system's UTF-16 answer goes to the caller unchanged.
  i32 HttpQueryInfoW(InternetHandle request, u32 infoLevel, void* buffer, u32* bufferLength, u32* index);
  // With headers their length is that of the converted text, whatever the
  // caller gave; without, the caller's length passes.
  i32 HttpSendRequestW(InternetHandle request, const char* headers, u32 headersLength, void* optional,
                       u32 optionalLength);
  i32 HttpSendRequestExW(InternetHandle request, void* buffersIn, void* buffersOut, u32 flags,
                         uintptr_t context);
  i32 InternetCloseHandle(InternetHandle handle);
  InternetHandle InternetConnectW(InternetHandle internet, const char* server, u16 port, const char* userName,
                                  const char* password, u32 service, u32 flags, uintptr_t context);
  // Failure value: the error code given.
  u32 InternetErrorDlg(void* window, InternetHandle request, u32 error, u32 flags, void** data);
  // The response text as UTF-8 into the buffer of *length bytes; true when
  // it fits with its terminator (*length then holds its byte count).
  i32 InternetGetLastResponseInfoW(u32* error, char* buffer, u32* length);
  InternetHandle InternetOpenW(const char* agent, u32 accessType, const char* proxy, const char* proxyBypass,
                               u32 flags);
  i32 InternetReadFile(InternetHandle file, void* buffer, u32 toRead, u32* read);
  i32 InternetSetOptionW(InternetHandle internet, u32 option, void* buffer, u32 bufferLength);
  i32 InternetWriteFile(InternetHandle file, const void* buffer, u32 toWrite, u32* written);

 private:
  struct Table {
    i32 (*FtpCreateDirectoryW)(InternetHandle, const char16_t*);
    u32 (*FtpGetFileSize)(InternetHandle, u32*);
    InternetHandle (*FtpOpenFileW)(InternetHandle, const char16_t*, u32, u32, uintptr_t);
    i32 (*HttpEndRequestW)(InternetHandle, void*, u32, uintptr_t);
    InternetHandle (*HttpOpenRequestW)(InternetHandle, const char16_t*, const char16_t*, const char16_t*,
                                       const char16_t*, const char16_t**, u32, uintptr_t);
    i32 (*HttpQueryInfoW)(InternetHandle, u32, void*, u32*, u32*);
    i32 (*HttpSendRequestW)(InternetHandle, const char16_t*, u32, void*, u32);
    i32 (*HttpSendRequestExW)(InternetHandle, void*, void*, u32, uintptr_t);
    i32 (*InternetCloseHandle)(InternetHandle);
    InternetHandle (*InternetConnectW)(InternetHandle, const char16_t*, u16, const char16_t*, const char16_t*,
                                       u32, u32, uintptr_t);
    u32 (*InternetErrorDlg)(void*, InternetHandle, u32, u32, void**);
    i32 (*InternetGetLastResponseInfoW)(u32*, char16_t*, u32*);
    InternetHandle (*InternetOpenW)(const char16_t*, u32, const char16_t*, const char16_t*, u32);
    i32 (*InternetReadFile)(InternetHandle, void*, u32, u32*);
    i32 (*InternetSetOptionW)(InternetHandle, u32, void*, u32);
    i32 (*InternetWriteFile)(InternetHandle, const void*, u32, u32*);
  };
  Table table_{};
  char* library_ = nullptr;  // owned
  bool registered_ = false;
};

// The process-wide wininet loader (built on first use); in both lists of
// ResetFailedLoads and ReleaseAllLoaders.
CLoadWinInet& LoadWinInet();
