// Registry helpers and the registry-script importer.
#include "system/Registry.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/ConfigText.h"
#include "core/Encoding.h"
#include "core/FileUtil.h"
#include "core/NumberText.h"
#include "core/StringUtil.h"
#include "core/TextHelper.h"
#include "system/OsEnvironment.h"

namespace {

struct RootName {
  const char* name;
  OsHandle root;
};

// In the order they are tried.
const RootName kRootNames[] = {
    {"HKEY_CLASSES_ROOT", kWinHkeyClassesRoot},
    {"HKCR", kWinHkeyClassesRoot},
    {"HKEY_CURRENT_USER", kWinHkeyCurrentUser},
    {"HKCU", kWinHkeyCurrentUser},
    {"HKEY_LOCAL_MACHINE", kWinHkeyLocalMachine},
    {"HKLM", kWinHkeyLocalMachine},
    {"HKEY_USERS", kWinHkeyUsers},
    {"HKU", kWinHkeyUsers},
};

// Room for any key name: 255 UTF-16 units are at most 765 UTF-8 bytes.
constexpr u32 kKeyNameBuffer = 3 * kWinRegMaxKeyName + 1;

CLoadRegistry& Reg() { return LoadRegistry(); }

// An opened key, closed with the scope.
class KeyScope {
 public:
  KeyScope() = default;
  ~KeyScope() {
    if (key_) Reg().RegCloseKey(key_);
  }
  KeyScope(const KeyScope&) = delete;
  KeyScope& operator=(const KeyScope&) = delete;
  OsHandle* Out() { return &key_; }
  OsHandle Get() const { return key_; }

 private:
  OsHandle key_ = nullptr;
};

i32 OpenKey(OsHandle root, const char* path, u32 access, KeyScope* key) {
  if (!root) return kRegistryFail;
  return Reg().RegOpenKeyExW(root, path ? path : "", 0, access, key->Out());
}

// A full path split into its root and the rest after the first backslash;
// false without a backslash or a known root.
bool SplitFullPath(const char* fullPath, OsHandle* root, std::string* rest) {
  if (!fullPath) return false;
  const char* slash = StrFindChar(fullPath, '\\');
  if (!slash) return false;
  *root = RegistryParseRoot(fullPath);
  if (!*root) return false;
  rest->assign(slash + 1);
  return true;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool AllHex(const char* text) {
  for (; *text; ++text) {
    if (!IsHexDigit(*text)) return false;
  }
  return true;
}

const char* ValueNameOf(const char* name) { return name && StrCompare(name, "@") == 0 ? "" : name; }

}  // namespace

// ---- roots and keys ----

bool RegistryRootMatches(const char* text, u32 length, const char* name) {
  if (!text || !name) return false;
  return length == StrLength(name) && StrCompareNoCaseN(text, name, length) == 0;
}

OsHandle RegistryParseRoot(const char* text) {
  if (!text) return nullptr;
  // The root name is the text up to its first backslash: "HKCUX" or an
  // empty name is no root (and never falls back to a default hive).
  const char* slash = StrFindChar(text, '\\');
  u32 length = slash ? static_cast<u32>(slash - text) : StrLength(text);
  for (const RootName& row : kRootNames) {
    if (RegistryRootMatches(text, length, row.name)) return row.root;
  }
  return nullptr;
}

bool RegistryKeyExists(OsHandle root, const char* keyPath) {
  KeyScope key;
  return OpenKey(root, keyPath, kRegistryReadAccess, &key) == 0;
}

bool RegistryPathExists(const char* fullPath) {
  OsHandle root = nullptr;
  std::string rest;
  try {
    return SplitFullPath(fullPath, &root, &rest) && RegistryKeyExists(root, rest.c_str());
  } catch (...) {
    return false;
  }
}

bool RegistryOpenKey(OsHandle root, const char* keyPath, OsHandle* key) {
  if (!key) return false;
  *key = nullptr;
  if (!root) return false;
  if (Reg().RegOpenKeyExW(root, keyPath ? keyPath : "", 0, kRegistryOpenAccess, key) == 0) return true;
  *key = nullptr;
  return false;
}

i32 RegistryCloseKey(OsHandle key) { return Reg().RegCloseKey(key); }

bool RegistryEnumKey(OsHandle key, char* name, u32 capacity, u32* index) {
  if (!index) return false;
  u32 at = (*index)++;
  if (!name || !capacity) return false;
  u32 length = capacity;
  return Reg().RegEnumKeyExW(key, at, name, &length, nullptr, nullptr, nullptr, nullptr) == 0;
}

bool RegistryEnumValue(OsHandle key, char* name, u32 capacity, u32* type, u32* index) {
  if (!index) return false;
  u32 at = (*index)++;
  if (!name || !capacity) return false;
  u32 length = capacity;
  return Reg().RegEnumValueW(key, at, name, &length, nullptr, type, nullptr, nullptr) == 0;
}

bool RegistryIsKeyEmpty(OsHandle root, const char* keyPath, bool subkeysAllowed) {
  KeyScope key;
  if (OpenKey(root, keyPath, kRegistryReadAccess, &key) != 0) return false;
  u32 subkeys = 0, values = 0;
  if (Reg().RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr) != 0) {
    return false;
  }
  return values == 0 && (subkeysAllowed || subkeys == 0);
}

// ---- reads ----

i32 RegistryReadString(OsHandle root, const char* keyPath, const char* valueName, char* buffer, u32* length) {
  if (!length) return kRegistryFail;
  KeyScope key;
  i32 rc = OpenKey(root, keyPath, kRegistryReadAccess, &key);
  if (rc) return rc;
  u32 capacity = *length;
  u32 type = 0;
  rc = Reg().RegQueryValueExW(key.Get(), valueName, nullptr, &type, reinterpret_cast<u8*>(buffer), length);
  if (rc) return rc;
  if (type == kWinRegDword) {
    if (!buffer) {
      *length = 17;
      return 0;
    }
    if (*length != 4) return kRegistryFail;
    i32 number = 0;
    std::memcpy(&number, buffer, 4);
    char text[16];
    if (!NumberToDecimal(number, text, sizeof text)) return kRegistryFail;
    u32 textLength = StrLength(text);
    if (textLength + 1 > capacity) return kRegistryFail;
    std::memcpy(buffer, text, textLength + 1);
    *length = textLength + 1;
    return 0;
  }
  if (!buffer) return 0;
  if (type == kWinRegExpandSz) {
    OsExpandEnvironment(buffer, capacity);
    *length = StrLength(buffer);
  }
  return 0;
}

i32 RegistryGetString(OsHandle root, const char* keyPath, const char* valueName, char* buffer, u32* length) {
  return RegistryReadString(root, keyPath, valueName, buffer, length);
}

bool RegistryHasValue(OsHandle root, const char* keyPath, const char* valueName) {
  u32 length = 0;
  return RegistryReadString(root, keyPath, valueName, nullptr, &length) == 0 && length > 1;
}

char* RegistryGetPathValue(const char* fullPath) {
  try {
    OsHandle root = nullptr;
    std::string rest;
    if (!SplitFullPath(fullPath, &root, &rest)) return nullptr;
    size_t last = rest.rfind('\\');
    if (last == std::string::npos) return nullptr;
    std::string keyPath = rest.substr(0, last);
    std::string valueName = rest.substr(last + 1);
    // One byte more than offered, so the text is always terminated.
    char* buffer = static_cast<char*>(std::calloc(kRegistryPathValueSize + 1, 1));
    if (!buffer) return nullptr;
    u32 length = kRegistryPathValueSize;
    if (RegistryReadString(root, keyPath.c_str(), valueName.c_str(), buffer, &length) != 0) {
      std::free(buffer);
      return nullptr;
    }
    return buffer;
  } catch (...) {
    return nullptr;
  }
}

i32 RegistryReadBinary(OsHandle root, const char* keyPath, const char* valueName, u8* buffer, u32* length) {
  if (!length) return kRegistryFail;
  KeyScope key;
  i32 rc = OpenKey(root, keyPath, kRegistryReadAccess, &key);
  if (rc) return rc;
  u32 type = 0;
  rc = Reg().RegQueryValueExW(key.Get(), valueName, nullptr, &type, buffer, length);
  if ((rc == 0 || rc == kWinErrorRegMoreData) && type != kWinRegBinary) {
    *length = 0;
    return kRegistryWrongType;
  }
  return rc;
}

i32 RegistryGetDword(OsHandle root, const char* keyPath, const char* valueName, u32* value) {
  if (!value) return kRegistryFail;
  *value = 0;
  KeyScope key;
  i32 rc = OpenKey(root, keyPath, kRegistryReadAccess, &key);
  if (rc) return rc;
  u32 type = 0, number = 0, length = sizeof number;
  rc = Reg().RegQueryValueExW(key.Get(), valueName, nullptr, &type, reinterpret_cast<u8*>(&number), &length);
  if ((rc == 0 || rc == kWinErrorRegMoreData) && type != kWinRegDword) return kRegistryWrongType;
  if (rc) return rc;
  if (length != sizeof number) return kRegistryWrongType;
  *value = number;
  return 0;
}

// ---- writes ----

i32 RegistrySetValue(OsHandle root, const char* keyPath, const char* valueName, u32 type, const void* data,
                     u32 length) {
  if (!root) return kRegistryFail;
  i32 rc = 0;
  {
    KeyScope key;
    rc = Reg().RegCreateKeyExW(root, keyPath ? keyPath : "", 0, nullptr, 0, kRegistryWriteAccess, nullptr,
                               key.Out(), nullptr);
    if (rc == 0 && ((valueName && valueName[0]) || data)) {
      rc = Reg().RegSetValueExW(key.Get(), valueName, 0, type, static_cast<const u8*>(data), length);
    }
  }
  if (type == kWinRegSz && length == 0 && (!valueName || !valueName[0])) RegistryDelete(root, keyPath, "");
  return rc;
}

i32 RegistrySetDword(OsHandle root, const char* keyPath, const char* valueName, u32 value) {
  return RegistrySetValue(root, keyPath, valueName, kWinRegDword, &value, sizeof value);
}

i32 RegistrySetBinary(OsHandle root, const char* keyPath, const char* valueName, const u8* data, u32 length) {
  return RegistrySetValue(root, keyPath, valueName, kWinRegBinary, data, length);
}

i32 RegistrySetTypedValue(OsHandle root, const char* keyPath, const char* valueName, const char* valueText) {
  const char* text = valueText ? valueText : "";
  const char* name = ValueNameOf(valueName);
  // "@" without a text deletes the default value.
  if (name != valueName && !text[0]) return RegistrySetValue(root, keyPath, "", kWinRegSz, nullptr, 0);
  try {
    if (StrCompareN(text, "dword:", 6) == 0) {
      // Up to eight hex digits; anything else would store another number
      // than the script means.
      const char* digits = text + 6;
      u32 n = StrLength(digits);
      if (n == 0 || n > 8 || !AllHex(digits)) return kRegistryFail;
      std::string hex = std::string("0x") + digits;
      return RegistrySetDword(root, keyPath, name, static_cast<u32>(TextToNumber(hex.c_str())));
    }
    if (StrCompareN(text, "hex:", 4) == 0) {
      std::string digits(text + 4);
      StrRemoveChars(digits.data(), ",");
      digits.resize(StrLength(digits.c_str()));
      if (!AllHex(digits.c_str())) return kRegistryFail;
      std::vector<u8> bytes(digits.size() / 2 + 1);
      int count = HexDecode(digits.c_str(), static_cast<u32>(digits.size()), bytes.data(),
                            static_cast<u32>(bytes.size()));
      if (count < 0) return kRegistryFail;
      return RegistrySetBinary(root, keyPath, name, bytes.data(), static_cast<u32>(count));
    }
  } catch (...) {
    return kRegistryFail;
  }
  u32 length = StrLength(text);
  return RegistrySetValue(root, keyPath, name, kWinRegSz, text, length ? length + 1 : 0);
}

// ---- deletions ----

i32 RegistryDeleteSubkeys(OsHandle rootOrKey, const char* path) {
  KeyScope key;
  i32 rc = OpenKey(rootOrKey, path, kRegistryWriteAccess, &key);
  if (rc) return rc;
  char name[kKeyNameBuffer];
  i32 result = 0;
  while (true) {
    u32 length = sizeof name;
    if (Reg().RegEnumKeyExW(key.Get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
    RegistryDeleteSubkeys(key.Get(), name);
    result = Reg().RegDeleteKeyW(key.Get(), name);
    if (result != 0) break;
  }
  return result;
}

i32 RegistryDelete(OsHandle root, const char* path, const char* valueName) {
  if (!path || !root) return kRegistryFail;
  if (valueName) {
    // The key is opened, never created: deleting leaves nothing behind.
    KeyScope key;
    i32 rc = OpenKey(root, path, kRegistryWriteAccess, &key);
    return rc ? rc : Reg().RegDeleteValueW(key.Get(), valueName);
  }
  // A key deletion needs a key: an empty path would empty the whole root.
  if (!path[0]) return kRegistryFail;
  try {
    std::string keyPath(path);
    size_t last = keyPath.rfind('\\');
    if (last == std::string::npos) {
      RegistryDeleteSubkeys(root, path);
      return Reg().RegDeleteKeyW(root, path);
    }
    std::string parentPath = keyPath.substr(0, last);
    std::string leaf = keyPath.substr(last + 1);
    if (leaf.empty()) return kRegistryFail;
    KeyScope parent;
    i32 rc = OpenKey(root, parentPath.c_str(), kRegistryWriteAccess, &parent);
    if (rc) return rc;
    RegistryDeleteSubkeys(parent.Get(), leaf.c_str());
    return Reg().RegDeleteKeyW(parent.Get(), leaf.c_str());
  } catch (...) {
    return kRegistryFail;
  }
}

i32 RegistryDeleteKey(OsHandle root, const char* path) { return RegistryDelete(root, path, nullptr); }

i32 RegistryDeletePath(const char* fullPath) {
  try {
    OsHandle root = nullptr;
    std::string rest;
    if (!SplitFullPath(fullPath, &root, &rest)) return kRegistryFail;
    if (!rest.empty() && rest.back() == '\\') {
      rest.pop_back();
      return RegistryDelete(root, rest.c_str(), nullptr);
    }
    size_t last = rest.rfind('\\');
    std::string keyPath = last == std::string::npos ? std::string() : rest.substr(0, last);
    std::string valueName = last == std::string::npos ? rest : rest.substr(last + 1);
    return RegistryDelete(root, keyPath.c_str(), valueName.c_str());
  } catch (...) {
    return kRegistryFail;
  }
}

// ---- scripts ----

void RegistryStripQuotes(char* text) {
  if (!text) return;
  u32 n = StrLength(text);
  if (n < 2 || text[0] != '"' || text[n - 1] != '"') return;
  std::memmove(text, text + 1, n - 2);
  text[n - 2] = 0;
}

void RegistryUnescape(char* text) {
  if (!text) return;
  char* out = text;
  for (const char* in = text; *in; ++in) {
    if (*in == '\\' && in[1]) ++in;
    *out++ = *in;
  }
  *out = 0;
}

namespace {

// Headers and names the configuration text cannot hold would put entries
// under another key or drop them: such a script is refused whole.
bool HasOverlongNames(const char* text, u32 size) {
  std::string_view all(text, size);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    std::string_view line =
        all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? all.size() : end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '<') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close != std::string_view::npos && close - 1 > kConfigMaxName) return true;
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && eq > kConfigMaxName) return true;
  }
  return false;
}

// One entry of a value section.
bool ImportEntry(OsHandle root, const char* keyPath, const char* key, const char* value) {
  std::string name(key);
  RegistryStripQuotes(name.data());
  name.resize(StrLength(name.c_str()));
  const char* text = value ? value : "";
  if (text[0] == '-') return RegistryDelete(root, keyPath, ValueNameOf(name.c_str())) == 0;
  // The value is taken as written: no placeholders, no alternatives.
  std::string data(text);
  RegistryStripQuotes(data.data());
  RegistryUnescape(data.data());
  return RegistrySetTypedValue(root, keyPath, name.c_str(), data.c_str()) == 0;
}

bool ImportSection(CConfig* config, const char* section) {
  bool deletion = section[0] == '-';
  const char* fullPath = deletion ? section + 1 : section;
  const char* slash = StrFindChar(fullPath, '\\');
  if (!slash) return true;  // no key path: passed over
  OsHandle root = RegistryParseRoot(fullPath);
  if (!root) return false;
  std::string keyPath(slash + 1);
  if (deletion) return RegistryDelete(root, keyPath.c_str(), nullptr) == 0;
  bool ok = true;
  u32 cursor = 0;
  const char* value = nullptr;
  while (const char* key = config->EnumValues(section, &value, &cursor)) {
    std::string name(key);
    std::string text(value ? value : "");
    if (!ImportEntry(root, keyPath.c_str(), name.c_str(), text.c_str())) ok = false;
  }
  return ok;
}

}  // namespace

bool RegistryImportText(const char* text, u32 size) {
  if (!text) return true;
  try {
    if (HasOverlongNames(text, size)) return false;
    CConfig* config = OpenConfigMemory(text, size);
    if (!config) return false;
    std::vector<std::string> sections;
    u32 cursor = 0;
    while (const char* section = config->EnumSections(&cursor)) {
      if (section[0]) sections.emplace_back(section);
    }
    bool ok = true;
    for (const std::string& section : sections) {
      if (!ImportSection(config, section.c_str())) ok = false;
    }
    ReleaseConfig(config);
    return ok;
  } catch (...) {
    return false;
  }
}

bool RegistryImportFile(const char* fileName) {
  if (!fileName) return true;
  u8* buffer = nullptr;
  u32 n = HelperReadFile(&buffer, fileName);
  if (!buffer) return true;
  bool ok = RegistryImportText(reinterpret_cast<const char*>(buffer), n);
  std::free(buffer);
  return ok;
}

bool RegistryCommand(const char* arguments) {
  if (!arguments) return false;
  if (StrCompareNoCaseN(arguments, "delete ", 7) == 0) return RegistryDeletePath(arguments + 7) == 0;
  if (StrCompareNoCaseN(arguments, "import ", 7) == 0) return RegistryImportFile(arguments + 7);
  return false;
}
