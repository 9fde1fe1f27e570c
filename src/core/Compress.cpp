// Compression: the in-place block functions over the zlib loader, and the
// file and tool-command forms.
#include "core/Compress.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/FileUtil.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "system/DataStore.h"
#include "system/LoadZlib.h"

namespace {

constexpr u32 kExpandSlack = 16384;
constexpr u32 kMaxPathLength = 259;
constexpr u32 kMaxExtension = 3;

enum class Form { kNone, kZlib, kGzip, kShort, kLong };

struct Recognised {
  Form form;
  u32 offset;  // where the zlib stream starts
};

Recognised Recognise(const u8* data, u32 length, bool lengthFlag) {
  if (length <= 4) return {Form::kNone, 0};
  u8 first = data[0];
  u8 second = data[1];
  if (first == 0x78) {
    bool known = second == 0x5E || second == 0x9C || second == 0xDA;
    return known ? Recognised{Form::kZlib, 0} : Recognised{Form::kNone, 0};
  }
  if (first == 0x1F) return second == 0x8B ? Recognised{Form::kGzip, 0} : Recognised{Form::kNone, 0};
  if (first == 0x01) {
    if (!lengthFlag) return {Form::kShort, 1};
    return second == 0 ? Recognised{Form::kLong, 4} : Recognised{Form::kNone, 0};
  }
  return {Form::kNone, 0};
}

// Replaces the caller's block by the first n bytes of the new one.
void Adopt(u8** buffer, u32* length, u8* block, u32 n) {
  if (u8* shrunk = static_cast<u8*>(std::realloc(block, n ? n : 1))) block = shrunk;
  std::free(*buffer);
  *buffer = block;
  *length = n;
}

bool InflateStream(u8** buffer, u32* length, const Recognised& form, u32 sizeHint) {
  u64 capacity = 0;
  if (form.form == Form::kLong) {
    capacity = static_cast<u32>((*buffer)[2]) | static_cast<u32>((*buffer)[3]) << 8;
  } else {
    capacity = (sizeHint ? u64{sizeHint} : u64{4} * *length) + kExpandSlack;
  }
  // Never more than the largest block the system writes, whatever the input
  // or the hint claims.
  capacity = std::min<u64>(capacity, kCompressMaxLength);
  auto* block = static_cast<u8*>(std::malloc(capacity ? capacity : 1));
  if (!block) return false;
  ZlibLength produced = static_cast<ZlibLength>(capacity);
  int result = LoadZlib().uncompress(block, &produced, *buffer + form.offset, *length - form.offset);
  if (result != kZlibOk || produced > capacity) {
    std::free(block);
    return false;
  }
  Adopt(buffer, length, block, static_cast<u32>(produced));
  return true;
}

// A temporary file that is deleted when it goes out of scope.
class TempFile {
 public:
  TempFile() { made_ = HelperMakeTempFileName("gz", path_, sizeof path_); }
  ~TempFile() {
    if (made_) HelperDeleteFile(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool Made() const { return made_; }
  const char* Path() const { return path_; }

 private:
  char path_[kMaxPath] = {};
  bool made_ = false;
};

// Reads the whole gzip file, doubling the buffer whenever a read fills it.
bool GzipReadAll(ZlibFile file, u32 inputLength, u8** out, u32* outLength) {
  CLoadZlib& zlib = LoadZlib();
  u64 capacity = std::min<u64>(u64{3} * inputLength, kCompressMaxLength);
  auto* data = static_cast<u8*>(std::calloc(capacity, 1));
  if (!data) return false;
  u64 used = 0;
  for (;;) {
    u32 asked = static_cast<u32>(capacity - used);
    int got = zlib.gzread(file, data + used, asked);
    if (got < 0) break;
    used += static_cast<u32>(got);
    if (used < capacity) {
      *out = data;
      *outLength = static_cast<u32>(used);
      return true;
    }
    // Full: room for more, up to the bound.
    if (capacity >= kCompressMaxLength) break;
    u64 grown = std::min<u64>(capacity * 2, kCompressMaxLength);
    auto* bigger = static_cast<u8*>(std::realloc(data, grown));
    if (!bigger) break;
    std::memset(bigger + capacity, 0, grown - capacity);
    data = bigger;
    capacity = grown;
  }
  std::free(data);
  return false;
}

bool InflateGzip(u8** buffer, u32* length) {
  TempFile temp;
  if (!temp.Made() || !HelperWriteFile(*buffer, *length, temp.Path())) return false;
  CLoadZlib& zlib = LoadZlib();
  ZlibFile file = zlib.gzopen(temp.Path(), "rb");
  if (!file) return false;
  u8* data = nullptr;
  u32 n = 0;
  bool read = GzipReadAll(file, *length, &data, &n);
  // zlib reports a file that ends inside its data only at the close.
  bool closed = zlib.gzclose(file) == kZlibOk;
  if (!read || !closed || n == 0) {
    std::free(data);
    return false;
  }
  Adopt(buffer, length, data, n);
  return true;
}

bool CompressOwn(u8* buffer, u32* length, u32 capacity, bool lengthFlag) {
  u32 header = lengthFlag ? 4 : 1;
  if (capacity <= header) return false;
  auto* work = static_cast<u8*>(std::malloc(capacity));
  if (!work) return false;
  ZlibLength produced = capacity - header;
  int result = LoadZlib().compress2(work + header, &produced, buffer, *length, kZlibBestCompression);
  bool ok = result == kZlibOk && produced <= capacity - header;
  if (ok) {
    work[0] = 0x01;
    if (lengthFlag) {
      work[1] = 0x00;
      work[2] = static_cast<u8>(*length & 0xFF);
      work[3] = static_cast<u8>((*length >> 8) & 0xFF);
    }
    *length = header + static_cast<u32>(produced);
    std::memcpy(buffer, work, *length);
  }
  std::free(work);
  return ok;
}

bool CompressGzip(u8* buffer, u32* length, u32 capacity) {
  TempFile temp;
  if (!temp.Made()) return false;
  CLoadZlib& zlib = LoadZlib();
  ZlibFile file = zlib.gzopen(temp.Path(), "wb");
  if (!file) return false;
  bool written = zlib.gzwrite(file, buffer, *length) == static_cast<int>(*length);
  bool closed = zlib.gzclose(file) == kZlibOk;
  if (!written || !closed) return false;
  u8* data = nullptr;
  u32 n = HelperReadFile(&data, temp.Path());
  bool fits = n > 0 && n < capacity;
  if (fits) {
    std::memcpy(buffer, data, n);
    *length = n;
  }
  std::free(data);
  return fits;
}

// The target path and the extension of "target.ext".
bool SplitExtension(const char* path, std::string* target, std::string* extension) {
  if (!path || StrLength(path) > kMaxPathLength) return false;
  const char* dot = StrFindLastChar(path, '.');
  if (!dot || dot == path) return false;
  target->assign(path, static_cast<size_t>(dot - path));
  extension->assign(dot + 1);
  return true;
}

bool WriteTarget(const u8* data, u32 n, const std::string& target) {
  if (HelperPathExists(target.c_str())) HelperDeleteFile(target.c_str());
  return HelperWriteFile(data, n, target.c_str());
}

void SetOut(u32* out, u32 value) {
  if (out) *out = value;
}

}  // namespace

bool ExpandData(u8** buffer, u32* length, bool lengthFlag) {
  return ExpandDataEx(buffer, length, lengthFlag, 0);
}

bool ExpandDataEx(u8** buffer, u32* length, bool lengthFlag, u32 sizeHint) {
  if (!buffer || !*buffer || !length) return false;
  try {
    Recognised form = Recognise(*buffer, *length, lengthFlag);
    switch (form.form) {
      case Form::kNone:
        return false;
      case Form::kGzip:
        return InflateGzip(buffer, length);
      default:
        return InflateStream(buffer, length, form, sizeHint);
    }
  } catch (...) {
    return false;
  }
}

bool CompressData(u8* buffer, u32* length, u32 capacity, u32 mode, bool lengthFlag) {
  if (!buffer || !length || *length == 0 || *length > kCompressMaxLength) return false;
  try {
    bool ok = false;
    if (mode == kCompressOwn || mode == kCompressPack) {
      ok = CompressOwn(buffer, length, capacity, lengthFlag);
    } else if (mode == kCompressGzip) {
      ok = CompressGzip(buffer, length, capacity);
    }
    if (ok && *length < capacity) std::memset(buffer + *length, 0xFF, capacity - *length);
    return ok;
  } catch (...) {
    return false;
  }
}

bool CompressionModeOfExtension(const char* extension, u32* mode) {
  struct Row {
    const char* extension;
    u32 mode;
  };
  static constexpr Row kRows[] = {{"z", kCompressOwn}, {"gz", kCompressGzip}, {"pz", kCompressPack}};
  if (!extension) return false;
  for (const Row& row : kRows) {
    if (StrCompareNoCase(extension, row.extension) == 0) {
      if (mode) *mode = row.mode;
      return true;
    }
  }
  return false;
}

// The external "Expand" utility of section "Utility" runs through the
// utility runner, which this build does not have yet; the work is done here.
bool ExpandFile(const char* path, u32* length) { return ExpandFileWork(path, length); }

bool ExpandFileWork(const char* path, u32* length) {
  SetOut(length, 0);
  try {
    std::string target;
    std::string extension;
    u32 mode = 0;
    if (!SplitExtension(path, &target, &extension) || !CompressionModeOfExtension(extension.c_str(), &mode)) {
      return false;
    }
    u8* content = nullptr;
    u32 n = HelperReadFile(&content, path);
    if (n == 0) return false;
    bool ok = false;
    if (mode == kCompressPack) {
      u32 count = DataStoreExtractContainer(content, n, target.c_str());
      ok = count > 0;
      if (ok) SetOut(length, count);
    } else if (ExpandDataEx(&content, &n, false, 0) && WriteTarget(content, n, target)) {
      ok = true;
      SetOut(length, n);
    }
    std::free(content);
    return ok;
  } catch (...) {
    return false;
  }
}

bool CompressFile(const char* path, const char* extension, u32* length) {
  SetOut(length, 0);
  if (!path || !path[0]) return false;
  if (!extension) extension = "gz";
  u32 mode = 0;
  if (!CompressionModeOfExtension(extension, &mode)) return false;
  if (StrLength(path) + StrLength(extension) > kMaxPathLength) return false;
  try {
    std::string target = std::string(path) + "." + extension;
    u8* data = nullptr;
    u32 n = 0;
    bool ok = false;
    if (mode == kCompressPack) {
      data = DataStorePackDirectory(path, &n);
      ok = data != nullptr;
    } else {
      n = HelperReadFile(&data, path);
      // Data that does not shrink fails: the capacity is the file's size.
      ok = n > 0 && CompressData(data, &n, n, mode == kCompressGzip ? kCompressGzip : kCompressOwn, false);
    }
    ok = ok && WriteTarget(data, n, target);
    std::free(data);
    if (ok) SetOut(length, n);
    return ok;
  } catch (...) {
    return false;
  }
}

bool ExpandCommand(const char* arguments) {
  char path[kMaxPath];
  if (!HelperGetOption(arguments, "-path", path, sizeof path) || !path[0]) return false;
  return ExpandFile(path, nullptr);
}

bool CompressCommand(const char* arguments) {
  char extension[16] = "gz";
  if (HelperHasOption(arguments, "-extension")) {
    if (!HelperGetOption(arguments, "-extension", extension, sizeof extension)) return false;
    if (StrLength(extension) > kMaxExtension || !CompressionModeOfExtension(extension, nullptr)) return false;
  }
  char path[kMaxPath];
  if (!HelperGetOption(arguments, "-path", path, sizeof path) || !path[0]) return false;
  return CompressFile(path, extension, nullptr);
}
