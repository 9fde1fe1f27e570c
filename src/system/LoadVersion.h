// The version loader: the version block of a module file. Linux has no
// version library; its three functions are stood in for by this module
// over the version resource of the file (see OsResource.h), so that callers
// of the loader read the same strings as OsGetVersionInfoString.
//
// The stand-in's block is UTF-16 "name=value" entries, each terminated, and
// one more terminator at the end; the names are those that queries of a
// version block use ("\StringFileInfo\040904B0\FileVersion"). A query of a
// name gives its value text and its length in units with the terminator.
#pragma once

#include "core/Types.h"
#include "system/Load.h"

constexpr const char* kVersionLibraryName = "version";

class CLoadVersion : public CLoad {
 public:
  explicit CLoadVersion(const char* library = kVersionLibraryName);
  ~CLoadVersion() override;

  // All three entries are mandatory.
  bool Resolve() override;
  void Unload() override;

  // Failure value 0.
  u32 GetFileVersionInfoSizeW(const char* path, u32* handle);
  i32 GetFileVersionInfoW(const char* path, u32 handle, u32 length, void* data);
  i32 VerQueryValueW(const void* block, const char* subBlock, void** buffer, u32* length);

 private:
  struct Table {
    u32 (*GetFileVersionInfoSizeW)(const char16_t*, u32*);
    i32 (*GetFileVersionInfoW)(const char16_t*, u32, u32, void*);
    i32 (*VerQueryValueW)(const void*, const char16_t*, void**, u32*);
  };
  Table table_{};
  char* library_ = nullptr;  // owned
  bool registered_ = false;
};

// The process-wide version loader (built on first use); in both lists of
// ResetFailedLoads and ReleaseAllLoaders.
CLoadVersion& LoadVersion();
