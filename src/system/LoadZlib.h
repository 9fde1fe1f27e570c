// The zlib loader: compression and gzip files through the system zlib
// (libz.so.1), bound at run time so that every call runs under the loaders'
// exception guard. zlib is never linked into the library.
#pragma once

#include "core/Types.h"
#include "system/Load.h"

// zlib's result codes (the values of its 1.2.8 interface).
constexpr int kZlibOk = 0;
constexpr int kZlibStreamEnd = 1;
constexpr int kZlibErrno = -1;
constexpr int kZlibStreamError = -2;
constexpr int kZlibDataError = -3;
constexpr int kZlibMemError = -4;
constexpr int kZlibBufError = -5;
constexpr int kZlibBestCompression = 9;

// zlib's length type (uLong) and its gzip file handle.
using ZlibLength = unsigned long;
using ZlibFile = void*;

// The library name under which section "Load" may name another zlib, and
// the system file used otherwise.
constexpr const char* kZlibLibraryName = "zlib";
constexpr const char* kZlibSystemFile = "libz.so.1";

class CLoadZlib : public CLoad {
 public:
  // Null: the system zlib; otherwise the library name or path to bind.
  explicit CLoadZlib(const char* library = nullptr);
  ~CLoadZlib() override;

  // All six entries are mandatory. Once bound the library is kept mapped
  // for the life of the process; an unload only clears the entries, and the
  // next call binds them again.
  bool Resolve() override;
  void Unload() override;

  // A call that cannot be made answers kZlibStreamError, never kZlibOk.
  int compress2(u8* destination, ZlibLength* destinationLength, const u8* source, ZlibLength sourceLength,
                int level);
  int uncompress(u8* destination, ZlibLength* destinationLength, const u8* source, ZlibLength sourceLength);
  // Null on failure.
  ZlibFile gzopen(const char* path, const char* mode);
  // kZlibStreamError on failure.
  int gzclose(ZlibFile file);
  // -1 (an error, never taken for the end of the data) on failure.
  int gzread(ZlibFile file, void* buffer, u32 length);
  // 0 on failure.
  int gzwrite(ZlibFile file, const void* buffer, u32 length);

 private:
  struct Table {
    int (*compress2)(u8*, ZlibLength*, const u8*, ZlibLength, int);
    int (*uncompress)(u8*, ZlibLength*, const u8*, ZlibLength);
    ZlibFile (*gzopen)(const char*, const char*);
    int (*gzclose)(ZlibFile);
    int (*gzread)(ZlibFile, void*, unsigned);
    int (*gzwrite)(ZlibFile, const void*, unsigned);
  };
  bool LibraryToBind(char* path, u32 size) const;
  static void Pin(const char* path);

  Table table_{};
  char* library_ = nullptr;  // owned; null for the system zlib
};

// The process-wide zlib loader (built on first use). It is in both lists of
// ResetFailedLoads and ReleaseAllLoaders.
CLoadZlib& LoadZlib();
