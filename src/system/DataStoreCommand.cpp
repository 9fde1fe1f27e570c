#include "system/DataStoreCommand.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/FileUtil.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "system/DataStore.h"
#include "system/OsIconFile.h"
#include "system/OsModule.h"
#include "system/OsResource.h"

namespace {

constexpr u32 kOptionSize = 260;
constexpr u32 kIconOptionSize = 228;
constexpr u32 kSetOptionSize = 256;
constexpr u32 kDefaultIconGroup = 130;

// "-file" is looked at before "-path".
bool GetTarget(const char* arguments, char* buffer, u32 size) {
  return (HelperGetOption(arguments, "-file", buffer, size) || HelperGetOption(arguments, "-path", buffer, size)) &&
         buffer[0] != '\0';
}

bool GetValue(const char* arguments, const char* name, char* buffer, u32 size) {
  return HelperGetOption(arguments, name, buffer, size) && buffer[0] != '\0';
}

std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  return last == '/' || last == '\\' ? folder + name : folder + "/" + name;
}

const char* ExtensionOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* dot = std::strrchr(path, '.');
  return dot && (!slash || dot > slash) ? dot : nullptr;
}

// The old copy ".bak" is replaced by the module, which is then copied back,
// so that a failed write leaves the previous module beside it.
bool BackUpModule(const char* module) {
  const std::string backup = std::string(module) + ".bak";
  if (HelperPathExists(backup.c_str())) HelperDeleteFileEx(backup.c_str(), true);
  return HelperMoveFile(module, backup.c_str()) && HelperCopyFile(backup.c_str(), module, true);
}

u32 IconGroup(const char* arguments) {
  u32 id = kDefaultIconGroup;
  if (!HelperGetOptionNumber(arguments, "-id", &id) || id == 0 || id == 0xFFFFFFFF || id > 0xFFFF) {
    id = kDefaultIconGroup;
  }
  return id;
}

}  // namespace

int DataStoreCommand(const char* text) {
  if (text == nullptr) return kDataStoreCommandUnknown;
  struct Word {
    const char* word;
    bool (*run)(const char* arguments);
  };
  static const Word kWords[] = {
      {"load ", DataStoreLoadCommand},           {"diff ", DataStoreDiffCommand},
      {"extract ", DataStoreExtractCommand},     {"set ", ResourceSetCommand},
      {"get ", ResourceGetCommand},              {"icon load ", DataStoreIconLoadCommand},
      {"icon extract ", DataStoreIconExtractCommand},
  };
  for (const Word& word : kWords) {
    const u32 n = static_cast<u32>(std::strlen(word.word));
    if (StrCompareNoCaseN(text, word.word, n) == 0)
      return word.run(text + n) ? kDataStoreCommandDone : kDataStoreCommandFailed;
  }
  return kDataStoreCommandUnknown;
}

bool DataStoreLoadCommand(const char* arguments) {
  char folder[kOptionSize];
  char target[kOptionSize];
  if (!GetValue(arguments, "-content", folder, sizeof folder) || !GetTarget(arguments, target, sizeof target))
    return false;
  DataStoreEntry* list = DataStoreLoadDirectory(nullptr, nullptr, folder);
  if (list == nullptr) return false;
  DataStorePrint(list);
  u32 length = 0;
  u8* container = DataStoreSerialize(list, !HelperHasOption(arguments, "-noprotect"), &length);
  DataStoreFree(list);
  if (container == nullptr) return false;
  const char* extension = ExtensionOf(target);
  const bool written = extension && std::strcmp(extension, ".db") == 0
                           ? HelperWriteFile(container, length, target)
                           : DataStoreWriteModuleData(target, container, length);
  std::free(container);
  if (written) TraceMessage("DataStore - Loaded %u bytes to '%s'", length, target);
  return written;
}

bool DataStoreDiffCommand(const char* arguments) {
  char base[kOptionSize];
  char other[kOptionSize];
  char target[kOptionSize];
  if (!GetValue(arguments, "-base", base, sizeof base) || !GetValue(arguments, "-diff", other, sizeof other) ||
      !GetTarget(arguments, target, sizeof target)) {
    return false;
  }
  DataStoreEntry* baseList = DataStoreLoadResource(base);
  DataStoreEntry* otherList = baseList ? DataStoreLoadResource(other) : nullptr;
  bool done = false;
  if (baseList && otherList) {
    DataStoreEntry* diff = DataStoreDiff(baseList, otherList);
    DataStorePrint(diff);
    u32 length = 0;
    u8* container = diff ? DataStoreSerialize(diff, true, &length) : nullptr;
    // No difference: nothing to write.
    done = diff == nullptr;
    if (container && DataStoreWriteModuleData(target, container, length)) {
      TraceMessage("DataStore - Loaded %u bytes to '%s'", length, target);
      done = true;
    }
    std::free(container);
    DataStoreFree(diff);
  }
  DataStoreFree(otherList);
  DataStoreFree(baseList);
  return done;
}

bool DataStoreExtractCommand(const char* arguments) {
  const u32 size = static_cast<u32>(std::strlen(arguments)) + 1;
  std::string module(size, '\0');
  std::string folder(size, '\0');
  std::string save(size, '\0');
  const bool hasModule = GetTarget(arguments, module.data(), size);
  const char* source = hasModule ? module.c_str() : nullptr;
  if (GetValue(arguments, "-content", folder.data(), size)) return DataStoreExtract(source, folder.c_str());
  if (GetValue(arguments, "-save", save.data(), size)) return DataStoreSave(source, save.c_str());
  return false;
}

bool ResourceSetCommand(const char* arguments) {
  char module[kOptionSize];
  char id[kSetOptionSize];
  char content[kSetOptionSize];
  if (!GetTarget(arguments, module, sizeof module) && !OsGetProgramPath(module, sizeof module)) return false;
  if (!GetValue(arguments, "-id", id, sizeof id) || !HelperHasOption(arguments, "-content") ||
      !HelperGetOption(arguments, "-content", content, sizeof content)) {
    return false;
  }
  u8* data = nullptr;
  u32 length = 0;
  // A value that names an existing file is its bytes; any other value is
  // the text itself with its terminating zero.
  if (std::strpbrk(content, "/\\") && HelperPathExists(content)) {
    length = HelperReadFile(&data, content);
    if (data == nullptr || length == 0) {
      std::free(data);
      return false;
    }
  } else {
    length = static_cast<u32>(std::strlen(content)) + 1;
    data = static_cast<u8*>(std::malloc(length));
    if (data == nullptr) return false;
    std::memcpy(data, content, length);
  }
  const bool protect = HelperHasOption(arguments, "-protect") || HelperHasOption(arguments, "-encrypt");
  if (HelperHasOption(arguments, "-compress")) {
    const u32 room = DataStoreContainerRoom(length);
    u8* grown = length <= kDataStoreMaxLength ? static_cast<u8*>(std::realloc(data, room)) : nullptr;
    if (grown == nullptr || !DataStorePackContainer(protect, grown, &length, room)) {
      std::free(grown ? grown : data);
      return false;
    }
    data = grown;
  }
  const bool written = BackUpModule(module) && OsUpdateResourceByName(module, id, data, length);
  if (written) TraceMessage("Helper - Loaded %u bytes to '%s'", length, module);
  std::free(data);
  return written;
}

bool ResourceGetCommand(const char* arguments) {
  char module[kOptionSize];
  char id[kOptionSize];
  char target[kOptionSize];
  if (!GetTarget(arguments, module, sizeof module) || !GetValue(arguments, "-id", id, sizeof id) ||
      !GetValue(arguments, "-content", target, sizeof target)) {
    return false;
  }
  u8* data = nullptr;
  u32 length = 0;
  if (!OsLoadResourceByName(module, id, &data, &length) || data == nullptr) {
    std::free(data);
    return false;
  }
  bool written = false;
  if (!HelperHasOption(arguments, "-expand")) {
    written = HelperWriteFile(data, length, target);
  } else {
    const char* extension = ExtensionOf(target);
    if (extension && DataStoreIsCompressedExtension(extension + 1)) {
      if (HelperWriteFile(data, length, target)) {
        written = DataStoreExpandFile(target, nullptr);
        HelperDeleteFileEx(target, true);
      }
    } else if (DataStoreUnpackContainer(&data, &length)) {
      written = HelperWriteFile(data, length, target);
    }
  }
  std::free(data);
  return written;
}

bool DataStoreIconExtractCommand(const char* arguments) {
  char module[kIconOptionSize];
  char folder[kIconOptionSize];
  const bool hasModule = GetTarget(arguments, module, sizeof module);
  if (!hasModule && !OsGetLibraryPath(module, sizeof module)) return false;
  const std::string target = GetValue(arguments, "-content", folder, sizeof folder) ? folder : FolderOf(module);
  const u32 group = IconGroup(arguments);
  const OsResourceId groupId{static_cast<u16>(group), nullptr};
  for (i32 size : OsIconSizeList(group)) {
    u8* data = nullptr;
    u32 length = 0;
    if (OsLoadResource(module, kRtGroupIcon, groupId, size, &data, &length) && data && length) {
      HelperWriteFile(data, length, Join(target, "ico" + std::to_string(size) + ".bin").c_str());
    }
    std::free(data);
  }
  u8* file = nullptr;
  u32 length = 0;
  if (OsLoadResource(module, kRtIcon, groupId, kIconFile, &file, &length) && file && length) {
    HelperWriteFile(file, length, Join(target, "logo.ico").c_str());
  }
  std::free(file);
  return true;
}

bool DataStoreIconLoadCommand(const char* arguments) {
  char module[kIconOptionSize];
  char folder[kIconOptionSize];
  if (!(HelperGetOption(arguments, "-file", module, sizeof module) && module[0]) &&
      !OsGetProgramPath(module, sizeof module)) {
    return false;
  }
  const std::string source = GetValue(arguments, "-content", folder, sizeof folder) ? folder : FolderOf(module);
  const u32 group = IconGroup(arguments);
  if (!BackUpModule(module)) return false;
  for (i32 size : OsIconSizeList(group)) {
    u8* data = nullptr;
    const u32 length = HelperReadFile(&data, Join(source, "ico" + std::to_string(size) + ".bin").c_str());
    if (data && length &&
        OsUpdateResource(module, kRtGroupIcon, OsResourceId{static_cast<u16>(group), nullptr}, size, data, length)) {
      TraceMessage("DataStore - Loaded icon size %u (%u bytes)", static_cast<u32>(size), length);
    }
    std::free(data);
  }
  return true;
}
