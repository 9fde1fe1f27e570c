/*
 * Walks two value lists of the current user's registry and deletes values whose name is a stale
 * program path of the product, then writes the running program into the first list. The name test
 * and the stale test must both hold before a value goes. Without a product key in the process
 * context nothing is read or written.
 */
#include "admin/SetupAppCompat.h"

#include <string>

#include "core/Context.h"
#include "core/StringUtil.h"
#include "platform/Registry.h"
#include "system/OsFile.h"
#include "system/OsModule.h"
#include "system/OsPath.h"
#include "system/Registry.h"

namespace {

constexpr char kAssistant[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Compatibility Assistant\\";
constexpr u32 kNameRoom = 1040;

bool IsOurFile(const char* name, const char* key) {
  const size_t offset = OsFileNameOffset(name);
  if (offset == 0) return false;
  const char* file = name + offset;
  const u32 length = static_cast<u32>(std::string(key).size());
  // An empty key would match every name. With the key "abc", "/tmp/abcSetup1.exe" and
  // "/tmp/ABC.exe" match, "/tmp/abcd.exe" does not.
  if (!length || StrCompareNoCaseN(file, key, length) != 0) return false;
  return file[length] == '.' || StrCompareNoCaseN(file + length, "setup", 5) == 0;
}

bool IsStale(const char* name) {
  if (const char* zip = StrFindNoCase(name, ".zip")) {
    // For "/a/b.zip/x.exe" only "/a/b.zip" is looked up, as a program inside an archive is no file
    // of its own.
    if (OsIsSeparator(zip[4])) return !OsFileExists(OsNativePath(std::string(name, zip + 4).c_str()).c_str());
  }
  u32 own = 0;
  u32 type = 0;
  return !OsGetBinaryType(nullptr, &own) || !OsGetBinaryType(OsNativePath(name).c_str(), &type) || type == own;
}

void CleanKey(const std::string& path, const char* key) {
  OsHandle handle = nullptr;
  if (!RegistryOpenKey(kWinHkeyCurrentUser, path.c_str(), &handle) || !handle) return;
  char name[kNameRoom];
  u32 type = 0;
  u32 index = 0;
  while (RegistryEnumValue(handle, name, sizeof name, &type, &index)) {
    if (!IsOurFile(name, key) || !IsStale(name)) continue;
    // The names move up once one goes.
    if (RegistryDelete(kWinHkeyCurrentUser, path.c_str(), name) == 0) index = 0;
  }
  RegistryCloseKey(handle);
}

}  // namespace

void SetupCleanAppCompat() {
  const ProcessContext* ctx = ContextGet();
  if (!ctx || !ctx->key[0]) return;
  const std::string persisted = std::string(kAssistant) + "Persisted";
  CleanKey(persisted, ctx->key);
  CleanKey(std::string(kAssistant) + "Store", ctx->key);
  char program[kNameRoom] = {};
  if (OsGetProgramPath(program, sizeof program) && program[0])
    RegistrySetDword(kWinHkeyCurrentUser, persisted.c_str(), program, 1);
}
