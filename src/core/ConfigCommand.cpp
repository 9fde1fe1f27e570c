#include "core/ConfigCommand.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "core/Config.h"
#include "core/ConfigChain.h"
#include "core/ConfigFile.h"
#include "core/ConfigSource.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/Option.h"
#include "core/PathMacro.h"
#include "core/StringUtil.h"
#include "system/LoadRegistry.h"
#include "system/OsFolder.h"
#include "system/OsTime.h"
#include "system/Registry.h"

namespace {

constexpr char kModifyTime[] = "ModifyTime";
constexpr u32 kTimeBytes = 8;
// Key names are at most 255 characters, up to four bytes each in UTF-8.
constexpr u32 kRegistryNameCapacity = 255 * 4 + 1;

struct FreeText {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeText>;

// One configuration object for the length of a call; released (and so
// written back) when it goes out of scope unless Release was called.
class ScopedConfig {
 public:
  explicit ScopedConfig(CConfig* config) : config_(config) {}
  ~ScopedConfig() { Release(); }
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;
  CConfig* operator->() const { return config_; }
  explicit operator bool() const { return config_ != nullptr; }
  CConfig* get() const { return config_; }
  // False when a change could not be stored.
  bool Release() {
    bool ok = ReleaseConfig(config_);
    config_ = nullptr;
    return ok;
  }

 private:
  CConfig* config_;
};

// Writable opens never follow "ConfigurationGlobal": a change goes into the
// configuration that was named, nowhere else.
CConfig* OpenWritable(const char* path) { return OpenConfigFile(path, true, true, false); }
CConfig* OpenReadOnly(const char* path) { return OpenConfigFile(path, false, true, false); }

bool IsRegistryPath(const char* path) { return path && path[0] == 'H' && path[1] == 'K'; }

bool HasSeparator(const char* path) { return StrFindChar(path, '\\') || StrFindChar(path, '/'); }

// The path with its macros expanded, as the file source opens it; empty
// when it cannot be expanded.
std::string ExpandedFilePath(const char* path) {
  if (!path || StrLength(path) >= kMaxPath) return {};
  char expanded[kMaxPath];
  StrCopy(expanded, path);
  return HelperExpandPathEx(expanded, sizeof expanded, false) ? std::string(expanded) : std::string();
}

bool StartsWithVerb(const char* text, const char* verb, const char** rest) {
  u32 n = StrLength(verb);
  if (StrCompareNoCaseN(text, verb, n) != 0) return false;
  *rest = text + n;
  return true;
}

// Option values of one command text. A value can never be longer than the
// text that holds it.
class Options {
 public:
  explicit Options(const char* text) : text_(text ? text : "") {}

  std::optional<std::string> Get(const char* name) const {
    std::string value(text_.size() + 1, '\0');
    if (!HelperGetOption(text_.c_str(), name, value.data(), static_cast<u32>(value.size()))) {
      return std::nullopt;
    }
    value.resize(std::strlen(value.c_str()));
    return value;
  }

  // "-path" first, "-file" only without it; fewer than 260 characters.
  std::optional<std::string> Path() const {
    std::optional<std::string> path = Get("-path");
    if (!path) path = Get("-file");
    if (path && path->size() >= kMaxPath) return std::nullopt;
    return path;
  }

 private:
  std::string text_;
};

bool SetCommand(const Options& options) {
  std::optional<std::string> path = options.Path();
  if (!path) return false;
  std::optional<std::string> section = options.Get("-section");
  std::optional<std::string> entry = options.Get("-entry");
  std::optional<std::string> value = options.Get("-value");
  if (section && entry && value)
    return ConfigSetValue(path->c_str(), section->c_str(), entry->c_str(), value->c_str());
  std::optional<std::string> name = options.Get("-name");
  if (name && value) return ConfigSetDataFromFile(path->c_str(), name->c_str(), value->c_str());
  return false;
}

bool GetCommand(const Options& options) {
  std::optional<std::string> path = options.Path();
  if (!path) return false;
  std::optional<std::string> section = options.Get("-section");
  std::optional<std::string> entry = options.Get("-entry");
  std::optional<std::string> value = options.Get("-value");
  if (section && entry && value)
    return ConfigGetValueToFile(path->c_str(), section->c_str(), entry->c_str(), value->c_str());
  std::optional<std::string> name = options.Get("-name");
  if (name && value) return ConfigGetDataToFile(path->c_str(), name->c_str(), value->c_str());
  return false;
}

bool DeleteCommand(const Options& options) {
  std::optional<std::string> path = options.Path();
  if (!path) return false;
  std::optional<std::string> section = options.Get("-section");
  if (section) {
    std::optional<std::string> entry = options.Get("-entry");
    bool hasEntry = entry && !entry->empty();
    return DeleteConfigEntry(path->c_str(), section->c_str(), hasEntry ? entry->c_str() : nullptr);
  }
  std::optional<std::string> name = options.Get("-name");
  return name && DeleteConfigData(path->c_str(), name->c_str());
}

bool MergeCommand(const Options& options) {
  std::optional<std::string> target = options.Get("-write");
  std::optional<std::string> source = options.Get("-read");
  std::optional<std::string> sections = options.Get("-sections");
  return target && source && sections && MergeConfig(target->c_str(), source->c_str(), sections->c_str());
}

using VerbHandler = bool (*)(const char* rest);

struct VerbRow {
  const char* verb;  // the blank is part of the verb
  VerbHandler handler;
};

const VerbRow kVerbs[] = {
    {"set ", [](const char* rest) { return SetCommand(Options(rest)); }},
    {"get ", [](const char* rest) { return GetCommand(Options(rest)); }},
    {"delete ", [](const char* rest) { return DeleteCommand(Options(rest)); }},
    {"merge ", [](const char* rest) { return MergeCommand(Options(rest)); }},
    {"sort ", [](const char* rest) { return ConfigSortCommand(rest); }},
    {"condition ", [](const char* rest) { return EvaluateConfigCondition(rest); }},
};

// The value text a command line can carry: "0x..." stands for the bytes it
// decodes to, and "'" for the double quote that a command line cannot pass.
std::optional<std::string> CommandValueText(const char* value) {
  u32 n = StrLength(value);
  if (n >= 2 && value[0] == '0' && value[1] == 'x') {
    std::string bytes(n / 2 + 1, '\0');
    int count = n > 2 ? HexDecode(value, n, reinterpret_cast<u8*>(bytes.data()), n / 2) : 0;
    if (count < 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(count));
    // The decoded bytes are a text: it ends at the first zero.
    bytes.resize(std::strlen(bytes.c_str()));
    return bytes;
  }
  char* utf8 = nullptr;
  if (!AnsiToUtf8Dup(value, &utf8) || !utf8) {
    std::free(utf8);
    return std::nullopt;
  }
  std::string text = utf8;
  std::free(utf8);
  for (char& c : text) {
    if (c == '\'') c = '"';
  }
  return text;
}

bool WriteBytes(const u8* bytes, u32 length, const char* file) {
  return file && file[0] && HelperWriteFile(bytes, length, file);
}

CConfigFile* FileSource(CConfig* config) { return dynamic_cast<CConfigFile*>(config->Source(0)); }

}  // namespace

bool ConfigCommand(const char* text) {
  if (!text) return false;
  try {
    const char* rest = nullptr;
    for (const VerbRow& row : kVerbs) {
      if (StartsWithVerb(text, row.verb, &rest)) return row.handler(rest);
    }
  } catch (...) {
  }
  return false;
}

bool ConfigCommandHasVerb(const char* text) {
  const char* rest = nullptr;
  for (const VerbRow& row : kVerbs) {
    if (text && StartsWithVerb(text, row.verb, &rest)) return true;
  }
  return false;
}

bool ConfigCommandIsCondition(const char* text) {
  const char* rest = nullptr;
  return text && StartsWithVerb(text, "condition ", &rest);
}

// ---- functions behind the verbs ----

bool ConfigSetValue(const char* path, const char* section, const char* key, const char* value) {
  if (!path || !section || !key || !value) return false;
  try {
    std::optional<std::string> text = CommandValueText(value);
    if (!text) return false;
    ScopedConfig config(OpenWritable(path));
    if (!config) return false;
    bool ok = config->SetString(section, key, text->c_str());
    return config.Release() && ok;
  } catch (...) {
    return false;
  }
}

bool ConfigSetDataFromFile(const char* path, const char* name, const char* file) {
  if (!file || !file[0]) return false;
  u8* bytes = nullptr;
  u32 length = HelperReadFile(&bytes, file);
  Owned<u8> owned(bytes);
  return length && bytes && ConfigSetData(path, name, bytes, length);
}

bool ConfigSetData(const char* path, const char* name, const u8* bytes, u32 length) {
  if (!path || !name || !name[0] || (!bytes && length)) return false;
  ScopedConfig config(OpenWritable(path));
  if (!config) return false;
  bool ok = config->SetData(name, bytes, length);
  return config.Release() && ok;
}

bool ConfigGetValueToFile(const char* path, const char* section, const char* key, const char* file) {
  if (!path || !section || !key || !file || !file[0]) return false;
  ScopedConfig config(OpenReadOnly(path));
  if (!config) return false;
  const char* value = nullptr;
  if (!config->GetString(section, key, &value, nullptr) || !value) return false;
  return WriteBytes(reinterpret_cast<const u8*>(value), StrLength(value), file);
}

bool ConfigReadData(const char* path, const char* name, u8** bytes, u32* length) {
  if (!bytes || !length) return false;
  *bytes = nullptr;
  *length = 0;
  if (!path || !name) return false;
  ScopedConfig config(OpenReadOnly(path));
  if (!config) return false;
  const u8* held = nullptr;
  u32 heldLength = 0;
  if (!config->GetData(name, &held, &heldLength) || (!held && heldLength)) return false;
  u8* copy = static_cast<u8*>(std::malloc(static_cast<size_t>(heldLength) + 1));
  if (!copy) return false;
  if (heldLength) std::memcpy(copy, held, heldLength);
  copy[heldLength] = 0;
  *bytes = copy;
  *length = heldLength;
  return true;
}

bool ConfigGetDataToFile(const char* path, const char* name, const char* file) {
  if (!file || !file[0]) return false;
  u8* bytes = nullptr;
  u32 length = 0;
  if (!ConfigReadData(path, name, &bytes, &length)) return false;
  Owned<u8> owned(bytes);
  return WriteBytes(bytes, length, file);
}

bool DeleteConfigEntry(const char* path, const char* section, const char* key) {
  if (!path || !path[0]) return false;
  bool hasSection = section && section[0];
  bool hasKey = key && key[0];
  if (!hasSection && !hasKey) return DeleteConfigPath(path);
  ScopedConfig config(OpenWritable(path));
  if (!config) return false;
  bool ok = config->Delete(hasSection ? section : "", hasKey ? key : nullptr);
  return config.Release() && ok;
}

bool DeleteConfigData(const char* path, const char* name) {
  if (!path || !name) return false;
  ScopedConfig config(OpenWritable(path));
  if (!config) return false;
  bool ok = config->DeleteData(name);
  return config.Release() && ok;
}

bool MergeConfig(const char* target, const char* source, const char* sections) {
  if (!target || !source || !sections) return false;
  if (!ConfigFileExists(source) && !RegistryKeyPathExists(source)) return false;
  ScopedConfig config(OpenWritable(target));
  if (!config) return false;
  bool ok = config->MergeFrom(source, sections);
  return config.Release() && ok;
}

bool ConfigSortCommand(const char* options) {
  try {
    std::optional<std::string> path = Options(options).Path();
    if (!path) return false;
    ScopedConfig config(OpenWritable(path->c_str()));
    if (!config) return false;
    bool ok = config->Sort();
    return config.Release() && ok;
  } catch (...) {
    return false;
  }
}

// ---- configuration path utilities ----

u32 GetConfigPathKind(const char* path) { return IsRegistryPath(path) ? 2 : 1; }

bool DeleteConfigPath(const char* path) {
  if (!path || !path[0]) return false;
  if (IsRegistryPath(path)) return RegistryDeleteKeyPath(path);
  std::string file = ExpandedFilePath(path);
  return !file.empty() && HelperDeleteFile(file.c_str());
}

bool ConfigFileExists(const char* path) {
  if (!path || !HasSeparator(path)) return false;
  std::string file = ExpandedFilePath(path);
  return !file.empty() && HelperPathExists(file.c_str());
}

bool RegistryDeleteKeyPath(const char* path) {
  const char* slash = StrFindChar(path, '\\');
  OsHandle root = slash ? RegistryParseRoot(path) : nullptr;
  if (!root || !slash[1]) return false;
  try {
    std::string key = slash + 1;
    CLoadRegistry& registry = LoadRegistry();
    RegistryDeleteSubkeys(root, key.c_str());
    if (registry.RegDeleteKeyW(root, key.c_str()) != 0) return false;
    // Parents that held nothing but the deleted key go as well.
    for (size_t end = key.rfind('\\'); end != std::string::npos && end > 0; end = key.rfind('\\')) {
      key.resize(end);
      if (!RegistryIsKeyEmpty(root, key.c_str(), false) || registry.RegDeleteKeyW(root, key.c_str()) != 0)
        break;
    }
  } catch (...) {
    return false;
  }
  return true;
}

bool RegistryKeyPathExists(const char* path) {
  const char* first = StrFindChar(path, '\\');
  const char* last = StrFindLastChar(path, '\\');
  if (!first || first == last) return false;
  OsHandle root = RegistryParseRoot(path);
  if (!root) return false;
  try {
    std::string parent(first + 1, last);
    OsHandle key = nullptr;
    if (!RegistryOpenKey(root, parent.c_str(), &key)) return false;
    bool found = false;
    char name[kRegistryNameCapacity];
    for (u32 index = 0; !found && RegistryEnumKey(key, name, sizeof name, &index);) {
      found = std::strcmp(name, last + 1) == 0;
    }
    RegistryCloseKey(key);
    return found;
  } catch (...) {
    return false;
  }
}

i64 GetConfigTime(bool local, bool touch) {
  char path[kMaxPath];
  if (!OsGetConfigurationPath(local, path, sizeof path, false) || !path[0]) return 0;
  return GetConfigPathTime(path, touch);
}

i64 GetConfigPathTime(const char* path, bool touch) {
  return IsRegistryPath(path) ? GetConfigRegistryTime(path, touch) : GetConfigFileTime(path, touch);
}

i64 GetConfigFileTime(const char* path, bool touch) {
  if (!path || !path[0]) return 0;
  // The host program's external storage keeps no times.
  if (std::strncmp(path, "storage:", 8) == 0) return 0;
  if (touch) {
    ScopedConfig config(OpenWritable(path));
    if (config) {
      if (CConfigFile* file = FileSource(config.get())) file->SetModified(true);
      config.Release();
    }
  }
  std::string file = ExpandedFilePath(path);
  if (file.empty()) return 0;
  i64 time = HelperGetFileTime(file.c_str());
  return time > 0 ? time : 0;
}

i64 GetConfigRegistryTime(const char* path, bool touch) {
  if (!IsRegistryPath(path)) return 0;
  ScopedConfig config(touch ? OpenWritable(path) : OpenReadOnly(path));
  if (!config) return 0;
  if (touch) {
    i64 now = OsGetTime(nullptr);
    u8 bytes[kTimeBytes];
    for (u32 i = 0; i < kTimeBytes; ++i) bytes[i] = static_cast<u8>(static_cast<u64>(now) >> (8 * i));
    bool ok = config->SetData(kModifyTime, bytes, kTimeBytes);
    return config.Release() && ok ? now : 0;
  }
  const u8* bytes = nullptr;
  u32 length = 0;
  if (!config->GetData(kModifyTime, &bytes, &length) || !bytes || length != kTimeBytes) return 0;
  u64 time = 0;
  for (u32 i = 0; i < kTimeBytes; ++i) time |= static_cast<u64>(bytes[i]) << (8 * i);
  return static_cast<i64>(time);
}

bool ConfigSelfTest() {
  CConfig* config = new (std::nothrow) CConfig();
  if (config) {
    config->Close();
    delete config;
  }
  return true;
}
