#include "core/ConfigRegistry.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Buffer.h"
#include "core/ConfigFile.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/StringUtil.h"
#include "system/DataStore.h"
#include "system/LoadRegistry.h"
#include "system/Registry.h"

namespace {

constexpr char kDataSection[] = "_DATA_";
constexpr char kPolicyPrefix[] = "SOFTWARE\\Policies\\";
constexpr char kSoftwarePrefix[] = "SOFTWARE\\";
constexpr u32 kSoftwarePrefixLength = sizeof kSoftwarePrefix - 1;
// Longest value text written as a string value; a longer Base64 text is
// stored as the bytes it stands for.
constexpr u32 kMaxStringValue = 16384;
constexpr u32 kCursorIndexMask = 0xFFFF;
constexpr u32 kCursorPolicy = 0x10000;
// Names are at most 255 characters, up to four bytes each in UTF-8.
constexpr u32 kNameCapacity = 255 * 4 + 1;
// Reads repeat when a value grows between the size query and the read.
constexpr int kReadAttempts = 4;
// A forced lookup goes to the data store again only when less is held.
constexpr u32 kStaticShortText = 256;

bool IsConfigType(u32 type) { return type == kWinRegSz || type == kWinRegBinary; }

// Opens a subkey of an open key; null when it is missing.
OsHandle OpenSubkey(OsHandle parent, const std::string& subkey, u32 access) {
  if (!parent) return nullptr;
  OsHandle key = nullptr;
  if (LoadRegistry().RegOpenKeyExW(parent, subkey.c_str(), 0, access, &key) != 0) return nullptr;
  return key;
}

class ScopedKey {
 public:
  explicit ScopedKey(OsHandle key) : key_(key) {}
  ~ScopedKey() {
    if (key_) LoadRegistry().RegCloseKey(key_);
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  OsHandle get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  OsHandle key_;
};

u32 ValueCount(OsHandle key) {
  u32 values = 0;
  if (LoadRegistry().RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                      nullptr, nullptr, nullptr, nullptr) != 0) {
    return 0;
  }
  return values;
}

bool EnumSubkey(OsHandle key, u32 index, std::string* name) {
  char buffer[kNameCapacity];
  u32 length = sizeof buffer;
  if (LoadRegistry().RegEnumKeyExW(key, index, buffer, &length, nullptr, nullptr, nullptr, nullptr) != 0)
    return false;
  name->assign(buffer, length);
  return true;
}

bool DecodeBase64(const std::string& text, std::vector<u8>* bytes) {
  bytes->clear();
  if (text.empty()) return true;
  u8* decoded = nullptr;
  int n = Base64Decode(&decoded, text.c_str(), static_cast<u32>(text.size()));
  if (n < 0 || !decoded) {
    std::free(decoded);
    return false;
  }
  bytes->assign(decoded, decoded + n);
  std::free(decoded);
  return true;
}

// ---- the built-in configuration ----

// The held text: empty before the first lookup, " " when the lookup found
// nothing to use. Never held locked while calling out: the data store hands
// its configuration over through SetStaticConfiguration from inside a
// lookup, and parsing takes configuration locks.
//
// Whether the text may stand in for the main file is kept with it: a text
// that names another global configuration is taken by a forced lookup (for
// "static"), but must not then replace the main file for the rest of the
// process.
enum class MainUse { Unknown, Yes, No };
std::mutex g_staticLock;
CBuffer g_static;
MainUse g_staticMain = MainUse::Unknown;

u32 StaticLength() {
  std::lock_guard<std::mutex> guard(g_staticLock);
  return g_static.GetLength();
}

bool StoreStatic(const void* bytes, u32 n, MainUse use) {
  std::lock_guard<std::mutex> guard(g_staticLock);
  g_staticMain = use;
  return g_static.SetData(bytes, n) == CKR_OK;
}

// The data-store file of the built-in configuration as a text; false when
// there is none.
bool ReadStaticFile(std::string* text) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !ctx->key[0]) return false;
  std::string name = std::string(ctx->key) + ".cfg";
  DataStoreEntry* entry = DataStoreGetFile(name.c_str());
  bool found = entry && entry->data && entry->size;
  if (found) text->assign(reinterpret_cast<const char*>(entry->data), entry->size);
  DataStoreFree(entry);
  return found;
}

// "ConfigurationGlobal" of section "Install" of a configuration text:
// 0 the text does not parse, 1 the key is missing, 2 present (in *value).
int ReadGlobalLink(const char* text, u32 length, std::string* value) {
  CConfigFile source;
  if (!source.Parse(text ? text : "", text ? length : 0, true)) return 0;
  const char* found = nullptr;
  if (!source.GetValue("Install", "ConfigurationGlobal", &found)) return 1;
  value->assign(found ? found : "");
  return 2;
}

// A text may stand in for the main file when its "ConfigurationGlobal" is
// missing or begins with "static" (letter case significant).
MainUse MainUseOf(const std::string& text) {
  std::string link;
  int kind = ReadGlobalLink(text.data(), static_cast<u32>(text.size()), &link);
  return kind == 1 || (kind == 2 && link.compare(0, 6, "static") == 0) ? MainUse::Yes : MainUse::No;
}

}  // namespace

// ---- CConfigRegistry ----

CConfigRegistry::~CConfigRegistry() { Close(); }

void CConfigRegistry::CloseKeys() {
  if (mainKey_) LoadRegistry().RegCloseKey(mainKey_);
  if (policyKey_) LoadRegistry().RegCloseKey(policyKey_);
  mainKey_ = nullptr;
  policyKey_ = nullptr;
}

bool CConfigRegistry::Open(const char* path, bool writable, bool /*silent*/, bool structured) {
  Close();
  structured_ = structured;
  if (!path || StrLength(path) >= kMaxPath) return false;
  const char* slash = StrFindChar(path, '\\');
  if (!slash) return false;
  // An unknown root is refused: a configuration never lands in a hive that
  // its path does not name.
  OsHandle root = RegistryParseRoot(path);
  if (!root) return false;
  const char* keyPath = slash + 1;
  CLoadRegistry& registry = LoadRegistry();
  i32 result = writable ? registry.RegCreateKeyExW(root, keyPath, 0, nullptr, 0, kRegistryWriteAccess,
                                                   nullptr, &mainKey_, nullptr)
                        : registry.RegOpenKeyExW(root, keyPath, 0, kRegistryOpenAccess, &mainKey_);
  if (result != 0 || !mainKey_) {
    mainKey_ = nullptr;
    return false;
  }
  try {
    if (!writable && root == kWinHkeyLocalMachine &&
        StrCompareNoCaseN(keyPath, kSoftwarePrefix, kSoftwarePrefixLength) == 0) {
      std::string policy = std::string(kPolicyPrefix) + (keyPath + kSoftwarePrefixLength);
      OsHandle key = nullptr;
      if (registry.RegOpenKeyExW(root, policy.c_str(), 0, kRegistryOpenAccess, &key) == 0) policyKey_ = key;
    }
    path_ = path;
  } catch (...) {
    CloseKeys();
    return false;
  }
  writable_ = writable;
  return true;
}

bool CConfigRegistry::Close() {
  CloseKeys();
  path_.clear();
  writable_ = false;
  lastSection_.clear();
  lastKey_.clear();
  lastValue_.clear();
  lastData_.clear();
  return true;
}

std::string CConfigRegistry::SubkeyPath(const char* section) const {
  std::string path = section ? section : "";
  if (structured_) {
    for (char& c : path) {
      if (c == ' ') c = '\\';
    }
  }
  return path;
}

char* CConfigRegistry::KeyPath(const char* section) const {
  if (!section) return nullptr;
  try {
    return StrDuplicate(SubkeyPath(section).c_str());
  } catch (...) {
    return nullptr;
  }
}

bool CConfigRegistry::ReadValue(OsHandle parent, const std::string& subkey, const char* key,
                                std::string* text) const {
  ScopedKey sub(OpenSubkey(parent, subkey, kRegistryReadAccess));
  if (!sub) return false;
  CLoadRegistry& registry = LoadRegistry();
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    u32 type = 0;
    u32 size = 0;
    if (registry.RegQueryValueExW(sub.get(), key, nullptr, &type, nullptr, &size) != 0 || !IsConfigType(type))
      return false;
    // Room for a terminator of either text form behind the data.
    std::vector<u8> data(static_cast<size_t>(size) + 4);
    u32 length = static_cast<u32>(data.size());
    i32 result = registry.RegQueryValueExW(sub.get(), key, nullptr, &type, data.data(), &length);
    if (result == kWinErrorRegMoreData) continue;
    if (result != 0 || !IsConfigType(type) || length > data.size()) return false;
    if (type == kWinRegSz) {
      text->assign(reinterpret_cast<const char*>(data.data()), length);
      // A text value ends at its first zero.
      text->resize(std::strlen(text->c_str()));
      return true;
    }
    char* base64 = length ? Base64Encode(data.data(), length) : nullptr;
    if (length && !base64) return false;
    text->assign(base64 ? base64 : "");
    std::free(base64);
    return true;
  }
  return false;
}

bool CConfigRegistry::GetValue(const char* section, const char* key, const char** value) {
  if (value) *value = nullptr;
  if (!section || !key || !mainKey_ || !IsEntryAllowed(section, key)) return false;
  try {
    std::string subkey = SubkeyPath(section);
    std::string text;
    // What the machine policy sets wins.
    bool found =
        (policyKey_ && ReadValue(policyKey_, subkey, key, &text)) || ReadValue(mainKey_, subkey, key, &text);
    if (!found) return false;
    lastValue_ = std::move(text);
  } catch (...) {
    return false;
  }
  if (value) *value = lastValue_.c_str();
  return true;
}

bool CConfigRegistry::NextValueName(OsHandle parent, const std::string& subkey, u32* index,
                                    std::string* name) const {
  ScopedKey sub(OpenSubkey(parent, subkey, kRegistryReadAccess));
  if (!sub) return false;
  CLoadRegistry& registry = LoadRegistry();
  for (u32 i = *index; i <= kCursorIndexMask; ++i) {
    char buffer[kNameCapacity];
    u32 length = sizeof buffer;
    u32 type = 0;
    i32 result = registry.RegEnumValueW(sub.get(), i, buffer, &length, nullptr, &type, nullptr, nullptr);
    if (result == kWinErrorRegMoreData) continue;  // a name longer than any key name
    if (result != 0) return false;
    if (!IsConfigType(type)) continue;
    name->assign(buffer, length);
    *index = i + 1;
    return true;
  }
  return false;
}

const char* CConfigRegistry::EnumKeys(const char* section, const char** value, u32* cursor) {
  if (value) *value = nullptr;
  if (!section || !cursor || !mainKey_) return nullptr;
  try {
    std::string subkey = SubkeyPath(section);
    std::string name;
    while (true) {
      bool policy = (*cursor & kCursorPolicy) != 0;
      OsHandle parent = policy ? policyKey_ : mainKey_;
      u32 index = *cursor & kCursorIndexMask;
      if (parent && NextValueName(parent, subkey, &index, &name)) {
        *cursor = (policy ? kCursorPolicy : 0) | index;
        break;
      }
      // The policy key follows the configuration key.
      if (policy || !policyKey_) {
        *cursor = policy ? *cursor : kCursorPolicy;
        return nullptr;
      }
      *cursor = kCursorPolicy;
    }
    lastKey_ = std::move(name);
    const char* effective = nullptr;
    if (GetValue(section, lastKey_.c_str(), &effective) && value) *value = effective;
  } catch (...) {
    return nullptr;
  }
  return lastKey_.c_str();
}

const char* CConfigRegistry::EnumSections(u32* cursor) {
  if (!cursor || !mainKey_) return nullptr;
  try {
    while (true) {
      u32 index = *cursor & kCursorIndexMask;
      u32 inner = *cursor >> 16;
      std::string first;
      if (index == kCursorIndexMask || !EnumSubkey(mainKey_, index, &first)) return nullptr;
      if (StrCompareNoCase(first.c_str(), kDataSection) == 0) {
        *cursor = index + 1;
        continue;
      }
      ScopedKey sub(OpenSubkey(mainKey_, first, kRegistryOpenAccess));
      if (inner == 0) {
        *cursor = index | (1u << 16);
        if (sub && ValueCount(sub.get()) > 0) {
          lastSection_ = std::move(first);
          return lastSection_.c_str();
        }
        continue;
      }
      std::string second;
      if (sub && inner < 0xFFFF && EnumSubkey(sub.get(), inner - 1, &second)) {
        *cursor = index | ((inner + 1) << 16);
        lastSection_ = first + " " + second;
        return lastSection_.c_str();
      }
      *cursor = index + 1;
    }
  } catch (...) {
    return nullptr;
  }
}

const char* CConfigRegistry::EnumData(const u8** bytes, u32* length, u32* cursor) {
  if (bytes) *bytes = nullptr;
  if (length) *length = 0;
  if (!cursor) return nullptr;
  try {
    const char* value = nullptr;
    while (const char* name = EnumKeys(kDataSection, &value, cursor)) {
      if (!value || !DecodeBase64(value, &lastData_)) continue;  // no data entry
      if (bytes) *bytes = lastData_.data();
      if (length) *length = static_cast<u32>(lastData_.size());
      return name;
    }
  } catch (...) {
  }
  return nullptr;
}

bool CConfigRegistry::GetData(const char* name, const u8** bytes, u32* length) {
  if (bytes) *bytes = nullptr;
  if (length) *length = 0;
  const char* value = nullptr;
  if (!name || !GetValue(kDataSection, name, &value) || !value) return false;
  try {
    if (!DecodeBase64(value, &lastData_)) return false;
  } catch (...) {
    return false;
  }
  if (bytes) *bytes = lastData_.data();
  if (length) *length = static_cast<u32>(lastData_.size());
  return true;
}

bool CConfigRegistry::WriteValue(const char* section, const char* key, const char* value) {
  CLoadRegistry& registry = LoadRegistry();
  OsHandle created = nullptr;
  if (registry.RegCreateKeyExW(mainKey_, SubkeyPath(section).c_str(), 0, nullptr, 0, kRegistryWriteAccess,
                               nullptr, &created, nullptr) != 0) {
    return false;
  }
  ScopedKey sub(created);
  u32 n = StrLength(value);
  if (n <= kMaxStringValue || !IsBase64Text(value)) {
    return registry.RegSetValueExW(sub.get(), key, 0, kWinRegSz, reinterpret_cast<const u8*>(value), n) == 0;
  }
  u8* decoded = nullptr;
  int count = Base64Decode(&decoded, value, n);
  bool ok = count > 0 && decoded &&
            registry.RegSetValueExW(sub.get(), key, 0, kWinRegBinary, decoded, static_cast<u32>(count)) == 0;
  std::free(decoded);
  return ok;
}

bool CConfigRegistry::SetValue(const char* section, const char* key, const char* value) {
  // A source opened for reading does not write, whatever the registry
  // would permit.
  if (!writable_ || !mainKey_ || !section || !key) return false;
  try {
    return WriteValue(section, key, value ? value : "");
  } catch (...) {
    return false;
  }
}

bool CConfigRegistry::SetData(const char* name, const u8* bytes, u32 length) {
  if (!name || !name[0] || (!bytes && length)) return false;
  char* text = length ? Base64Encode(bytes, length) : nullptr;
  if (length && !text) return false;
  bool ok = SetValue(kDataSection, name, text ? text : "");
  std::free(text);
  return ok;
}

bool CConfigRegistry::Delete(const char* section, const char* key) {
  if (!writable_ || !mainKey_ || !section) return false;
  try {
    CLoadRegistry& registry = LoadRegistry();
    std::string subkey = SubkeyPath(section);
    if (!key) {
      // The registry keeps a key that has subkeys of its own.
      if (!subkey.empty()) registry.RegDeleteKeyW(mainKey_, subkey.c_str());
      return true;
    }
    // Deleting a value never creates the key it would be in.
    ScopedKey sub(OpenSubkey(mainKey_, subkey, kRegistryWriteAccess));
    if (sub) registry.RegDeleteValueW(sub.get(), key);
  } catch (...) {
  }
  return true;
}

bool CConfigRegistry::DeleteData(const char* name) { return name && Delete(kDataSection, name); }

// ---- the built-in configuration ----

bool LoadStaticConfiguration(bool force, char** copy, u32* length) {
  if (copy) *copy = nullptr;
  if (length) *length = 0;
  try {
    u32 held = StaticLength();
    if (held == 0 || (force && held < kStaticShortText)) {
      std::string text;
      MainUse use = MainUse::No;
      if (ReadStaticFile(&text)) use = MainUseOf(text);
      if (force || use == MainUse::Yes) {
        if (!text.empty()) StoreStatic(text.data(), static_cast<u32>(text.size()), use);
      }
      // A failed lookup keeps a text that was handed over.
      if (StaticLength() == 0 || (held <= 1 && text.empty())) StoreStatic(" ", 1, MainUse::No);
    }
    std::string heldText;
    MainUse use = MainUse::Unknown;
    {
      std::lock_guard<std::mutex> guard(g_staticLock);
      if (g_static.GetLength() <= 1) return false;
      heldText.assign(reinterpret_cast<const char*>(g_static.GetData()), g_static.GetLength());
      use = g_staticMain;
    }
    if (!force) {
      if (use == MainUse::Unknown) {
        use = MainUseOf(heldText);
        std::lock_guard<std::mutex> guard(g_staticLock);
        if (g_static.GetLength() == heldText.size() &&
            std::memcmp(g_static.GetData(), heldText.data(), heldText.size()) == 0) {
          g_staticMain = use;
        }
      }
      if (use != MainUse::Yes) return false;
    }
    if (copy && length) {
      char* text = static_cast<char*>(std::malloc(heldText.size() + 1));
      if (!text) return false;
      std::memcpy(text, heldText.data(), heldText.size());
      text[heldText.size()] = 0;
      *copy = text;
      *length = static_cast<u32>(heldText.size());
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool HasStaticConfiguration() {
  u32 held = StaticLength();
  if (held) return held > 1;
  try {
    std::string text;
    if (!ReadStaticFile(&text)) return false;
    // Handed over meanwhile by the data store: keep that one.
    if (StaticLength()) return StaticLength() > 1;
    return StoreStatic(text.data(), static_cast<u32>(text.size()), MainUse::Unknown) && text.size() > 1;
  } catch (...) {
    return false;
  }
}

bool SetStaticConfiguration(const char* text, u32 length) {
  if (!ContextGet() || (!text && length)) return false;
  return StoreStatic(text, length, MainUse::Unknown);
}

bool HasGlobalConfigurationLink(const char* text, u32 length) {
  try {
    std::string link;
    if (ReadGlobalLink(text, length, &link) != 2) return true;
    return !link.empty() && link != "static";
  } catch (...) {
    return true;
  }
}

namespace config_internal {
void ForgetStaticConfiguration() {
  std::lock_guard<std::mutex> guard(g_staticLock);
  g_static.Erase();
  g_staticMain = MainUse::Unknown;
}
}  // namespace config_internal
