#include "core/Config.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/ConfigSource.h"
#include "core/Context.h"
#include "core/Encoding.h"
#include "core/GlobalLockTable.h"
#include "core/NumberText.h"
#include "core/SanitizerLock.h"
#include "core/StringUtil.h"
#include "core/TextList.h"

namespace {

constexpr u32 kConfigLock = 30;

// The placeholder engine lies above the configuration and plugs itself in.
std::atomic<ConfigExpander> g_expander{nullptr};
std::atomic<const ConfigOpening*> g_opening{nullptr};

const ConfigOpening* Opening() { return g_opening.load(std::memory_order_acquire); }

// Only a value holding "||" has alternatives to choose from.
const char* Resolve(CConfig* config, const char* value) {
  if (!value || !std::strstr(value, "||")) return value;
  const ConfigOpening* opening = Opening();
  return opening ? opening->resolveAlternatives(config, value) : value;
}

constexpr u32 kNumberTextSize = 256;
constexpr u32 kMaxNumbered = 100;

using Guard = std::lock_guard<std::recursive_mutex>;

// The shared read view of the main configuration kept while
// "CacheConfigObject" is on, and the number of its users. Guarded by global
// lock 30.
struct SharedConfig {
  CConfig* object = nullptr;
  u32 users = 0;
};
SharedConfig g_shared;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StartsWithWord(const char* text, const char* word) {
  u32 n = StrLength(word);
  return n && text && StrCompareNoCaseN(text, word, n) == 0 && text[n] == ' ';
}

// Copies the text when it is shorter than the capacity; true when the
// buffer ends up non-empty.
bool CopyShorter(const char* text, char* buffer, u32 capacity) {
  if (!buffer || !capacity) return false;
  buffer[0] = 0;
  u32 n = StrLength(text);
  if (!text || n >= capacity) return false;
  std::memcpy(buffer, text, n + 1);
  return n > 0;
}

// A ';' list item matches the name with wildcards either way. Unlike the
// list matching of command and program names, section names compare
// without letter case, as everywhere in a configuration.
bool SectionInList(const char* name, const char* list) {
  char** items = TextListSplit(list, ';');
  bool found = false;
  for (char** item = items; item && *item && !found; ++item) {
    found = StrMatchWildcardNoCase(name, *item) || StrMatchWildcardNoCase(*item, name);
  }
  TextListFree(&items);
  return found;
}

bool LockConfig() { return LockByIndex(kConfigLock); }
void UnlockConfig() { UnlockByIndex(kConfigLock); }

}  // namespace

CConfig::CConfig() = default;

CConfig::~CConfig() {
  Close();
  SanitizerLockEnded(&lock_);
}

bool CConfig::Close(bool* full) {
  Guard guard(lock_);
  bool ok = true;
  if (full) *full = false;
  for (auto& source : sources_) {
    if (!source) continue;
    ok = source->Close() && ok;
    if (full && source->WasFull()) *full = true;
    source.reset();
  }
  resolved_.clear();
  conditions_.clear();
  conditionsCollected_ = false;
  return ok;
}

bool CConfig::IsOpen() const { return sources_[0] != nullptr; }

u32 CConfig::FreePlace() const {
  for (u32 i = 0; i < kConfigPlaces; ++i) {
    if (!sources_[i]) return i;
  }
  return kConfigPlaces;
}

const char* CConfig::GetPath() {
  Guard guard(lock_);
  const char* path = sources_[0] ? sources_[0]->GetPath() : nullptr;
  return path && path[0] ? path : nullptr;
}

CConfigSource* CConfig::EnumSource(bool last) const {
  u32 place = 0;
  if (last) {
    while (place + 1 < kConfigPlaces && sources_[place + 1]) ++place;
  }
  return sources_[place].get();
}

bool CConfig::SelectSource(bool last, u32* place) {
  Guard guard(lock_);
  u32 p = 0;
  if (last) {
    while (p + 1 < kConfigPlaces && sources_[p + 1]) ++p;
  }
  if (place) *place = p;
  return sources_[p] != nullptr;
}

bool CConfig::IsEnumerable(const char* key) const { return key && key[0] != '#' && key[0] != ';'; }

// ---- reading ----

bool CConfig::GetString(const char* section, const char* key, const char** value, const char* defaultText) {
  if (value) *value = nullptr;
  Guard guard(lock_);
  const char* chosen = nullptr;
  bool found = false;
  for (auto& source : sources_) {
    if (!source) break;
    const char* raw = nullptr;
    if (source->GetValue(section, key, &raw)) {
      chosen = Resolve(this, raw ? raw : "");
      found = true;
      break;
    }
  }
  if (!found) {
    if (!defaultText) return false;
    chosen = Resolve(this, defaultText);
  }
  if (value) *value = chosen;
  return chosen != nullptr;
}

bool CConfig::GetStringCopy(const char* section, const char* key, char* buffer, u32 capacity,
                            const char* defaultText) {
  if (!buffer || !capacity) return false;
  buffer[0] = 0;
  Guard guard(lock_);
  const char* value = nullptr;
  if (!GetString(section, key, &value, defaultText)) return false;
  return CopyShorter(value, buffer, capacity);
}

char* CConfig::GetStringDup(const char* section, const char* key, const char* defaultText, bool expand) {
  char* copy = nullptr;
  {
    Guard guard(lock_);
    const char* value = nullptr;
    if (!GetString(section, key, &value, defaultText)) return nullptr;
    copy = StrDuplicate(value);
  }
  // Expanded outside the lock: placeholders may read other configurations.
  ConfigExpander expander = g_expander.load(std::memory_order_acquire);
  return expand && copy && expander ? expander(copy) : copy;
}

void ConfigSetOpening(const ConfigOpening* opening) { g_opening.store(opening, std::memory_order_release); }

void ConfigSetExpander(ConfigExpander expander) { g_expander.store(expander, std::memory_order_release); }

bool CConfig::GetWideString(const char* section, const char* key, char16_t* buffer, u32 capacity,
                            const char* defaultText) {
  if (!buffer || !capacity) return false;
  buffer[0] = 0;
  Guard guard(lock_);
  const char* value = nullptr;
  if (!GetString(section, key, &value, defaultText)) return false;
  char16_t* wide = nullptr;
  u32 units = Utf8ToWide(value, &wide);
  bool fits = wide && units > 0 && units < capacity;
  if (fits) std::memcpy(buffer, wide, (units + 1) * sizeof(char16_t));
  std::free(wide);
  return fits;
}

bool CConfig::GetNumber64(const char* section, const char* key, i64* value, const char* defaultText) {
  char text[kNumberTextSize];
  if (!GetStringCopy(section, key, text, sizeof text, defaultText)) return false;
  if (value) *value = TextToNumber(text);
  return true;
}

bool CConfig::GetDword(const char* section, const char* key, u32* value, const char* defaultText) {
  i64 number = 0;
  if (!GetNumber64(section, key, &number, defaultText)) return false;
  if (value) *value = static_cast<u32>(number);
  return true;
}

bool CConfig::GetDwordValue(const char* section, const char* key, u32* value, const char* defaultText) {
  return GetDword(section, key, value, defaultText);
}

u32 CConfig::GetDwordDefault(const char* section, const char* key, u32 defaultValue) {
  u32 value = 0;
  return GetDword(section, key, &value, nullptr) ? value : defaultValue;
}

i64 CConfig::GetNumber64Default(const char* section, const char* key, i64 defaultValue) {
  i64 value = 0;
  return GetNumber64(section, key, &value, nullptr) ? value : defaultValue;
}

bool CConfig::GetBool(const char* section, const char* key, bool* value, const char* defaultText) {
  u32 number = 0;
  if (!GetDword(section, key, &number, defaultText)) return false;
  if (value) *value = number != 0;
  return true;
}

bool CConfig::GetBoolDefault(const char* section, const char* key, bool defaultValue) {
  bool value = false;
  return GetBool(section, key, &value, nullptr) ? value : defaultValue;
}

u32 CConfig::GetFlag(const char* section, const char* key, u32 mask, bool defaultValue) {
  return GetBoolDefault(section, key, defaultValue) ? mask : 0;
}

u32 CConfig::GetAutoBool(const char* section, const char* key, u32 defaultValue) {
  Guard guard(lock_);
  const char* value = nullptr;
  if (!GetString(section, key, &value, nullptr) || !value || !value[0]) return defaultValue;
  return ParseAutoBool(value);
}

bool CConfig::GetHex(const char* section, const char* key, u8* buffer, u32* length) {
  if (!buffer || !length) return false;
  Guard guard(lock_);
  const char* value = nullptr;
  if (!GetString(section, key, &value, nullptr) || !value) return false;
  int n = HexDecode(value, StrLength(value), buffer, *length);
  if (n <= 0) return false;
  *length = static_cast<u32>(n);
  return true;
}

bool CConfig::GetMappedString(const char* section, const char* key, const char* name, char* buffer,
                              u32 capacity, const char* defaultText) {
  if (!buffer || !capacity) return false;
  buffer[0] = 0;
  Guard guard(lock_);
  const char* value = nullptr;
  if (!GetString(section, key, &value, defaultText) || !value) return false;
  return PairListLookup(value, name, buffer, capacity) > 0;
}

bool CConfig::GetMappedNumber(const char* section, const char* key, const char* name, u32* value,
                              u32 defaultValue) {
  char text[12];
  if (GetMappedString(section, key, name, text, sizeof text, nullptr)) {
    if (value) *value = ParseNumber(text);
    return true;
  }
  if (defaultValue == 0xFFFFFFFF) return false;
  if (value) *value = defaultValue;
  return true;
}

bool CConfig::GetNumberedValue(const char* section, u32 n, const char** value) {
  if (value) *value = nullptr;
  if (n > 999) return false;
  char keys[3][8];
  u32 count = 0;
  std::snprintf(keys[count++], sizeof keys[0], "%u", n);
  if (n < 10) {
    std::snprintf(keys[count++], sizeof keys[0], "0%u", n);
    std::snprintf(keys[count++], sizeof keys[0], "00%u", n);
  } else if (n < 100) {
    std::snprintf(keys[count++], sizeof keys[0], "0%u", n);
  }
  Guard guard(lock_);
  for (u32 i = 0; i < count; ++i) {
    const char* text = nullptr;
    if (GetString(section, keys[i], &text, nullptr) && text && text[0]) {
      if (value) *value = text;
      return true;
    }
  }
  return false;
}

const char* CConfig::GetNumbered(const char* section, u32* counter) {
  if (!counter) return nullptr;
  ProcessContext* ctx = ContextGet();
  bool stopAtGap = ctx && ctx->settings.breakConfigEnumAtEmpty;
  Guard guard(lock_);
  while (*counter < kMaxNumbered) {
    ++*counter;
    const char* value = nullptr;
    if (GetNumberedValue(section, *counter, &value)) return value;
    if (stopAtGap) break;
  }
  return nullptr;
}

bool CConfig::GetNumberedCopy(const char* section, u32* counter, char* buffer, u32 capacity) {
  if (!buffer || !capacity) return false;
  buffer[0] = 0;
  Guard guard(lock_);
  const char* value = GetNumbered(section, counter);
  return value && CopyShorter(value, buffer, capacity);
}

bool CConfig::GetData(const char* name, const u8** bytes, u32* length) {
  if (bytes) *bytes = nullptr;
  if (length) *length = 0;
  Guard guard(lock_);
  for (auto& source : sources_) {
    if (!source) break;
    if (source->GetData(name, bytes, length)) return true;
  }
  return false;
}

bool CConfig::GetDataBase64(const char* name, char* buffer, u32 capacity) {
  if (!buffer || !capacity) return false;
  buffer[0] = 0;
  Guard guard(lock_);
  const u8* bytes = nullptr;
  u32 length = 0;
  if (!GetData(name, &bytes, &length) || !length) return false;
  return Base64EncodeTo(buffer, capacity, bytes, length) > 0;
}

bool CConfig::GetText(const char** text, u32* length) {
  if (text) *text = nullptr;
  if (length) *length = 0;
  Guard guard(lock_);
  return sources_[0] && sources_[0]->GetText(text, length);
}

u32 CConfig::CopyText(char* buffer, u32 capacity) {
  Guard guard(lock_);
  const char* text = nullptr;
  u32 length = 0;
  if (!GetText(&text, &length)) return 0;
  if (buffer && capacity >= length) std::memcpy(buffer, text, length);
  return length;
}

// ---- enumeration ----

const char* CConfig::EnumSections(u32* cursor, bool last) {
  Guard guard(lock_);
  CConfigSource* source = EnumSource(last);
  return source ? source->EnumSections(cursor) : nullptr;
}

const char* CConfig::EnumValues(const char* section, const char** value, u32* cursor, bool last) {
  if (value) *value = nullptr;
  Guard guard(lock_);
  CConfigSource* source = EnumSource(last);
  if (!source) return nullptr;
  while (const char* key = source->EnumKeys(section, value, cursor)) {
    if (IsEnumerable(key)) return key;
  }
  if (value) *value = nullptr;
  return nullptr;
}

const char* CConfig::EnumData(const u8** bytes, u32* length, u32* cursor, bool last) {
  Guard guard(lock_);
  CConfigSource* source = EnumSource(last);
  return source ? source->EnumData(bytes, length, cursor) : nullptr;
}

bool CConfig::HasSection(const char* section) {
  u32 cursor = 0;
  const char* value = nullptr;
  return EnumValues(section, &value, &cursor, false) != nullptr;
}

char* CConfig::FindValueByPrefix(const char* section, const char* word) {
  Guard guard(lock_);
  u32 cursor = 0;
  const char* raw = nullptr;
  while (EnumValues(section, &raw, &cursor, false)) {
    const char* value = Resolve(this, raw ? raw : "");
    if (StartsWithWord(value, word)) return StrDuplicate(value + StrLength(word) + 1);
  }
  return nullptr;
}

char* CConfig::FindAction(const char* /*unused*/, const char* word) {
  u32 n = StrLength(word);
  if (!n) return nullptr;
  Guard guard(lock_);
  u32 cursor = 0;
  const char* raw = nullptr;
  while (EnumValues("Action", &raw, &cursor, false)) {
    const char* value = Resolve(this, raw ? raw : "");
    const char* blank = value ? StrFindChar(value, ' ') : nullptr;
    if (blank && StrCompareNoCaseN(blank + 1, word, n) == 0) {
      return StrDuplicateN(value, static_cast<u32>(blank - value));
    }
  }
  return nullptr;
}

// ---- writing ----

bool CConfig::SetString(const char* section, const char* key, const char* value) {
  Guard guard(lock_);
  CConfigSource* target = sources_[0].get();
  if (!target) return false;
  char numbered[3];
  if (key && target->IsStructured()) {
    // Numbered entries 1 to 9 are stored as "01" to "09" in a structured
    // configuration, so that sorting keeps them in order.
    if (key[0] == '0' && IsDigit(key[1]) && !key[2]) key += 1;
    if (IsDigit(key[0]) && !key[1]) {
      target->Delete(section, key);
      numbered[0] = '0';
      numbered[1] = key[0];
      numbered[2] = 0;
      key = numbered;
    }
  }
  if (!target->SetValue(section, key, value ? value : "")) return false;
  if (key) {
    char* hidden = StrConcat2(":", key);
    if (hidden) target->Delete(section, hidden);
    std::free(hidden);
  }
  return true;
}

bool CConfig::SetDecimal(const char* section, const char* key, i32 value) {
  char text[16];
  return NumberToDecimal(value, text, sizeof text) && SetString(section, key, text);
}

bool CConfig::SetHexDword(const char* section, const char* key, u32 value) {
  char text[11] = "0x";
  return NumberToHex(value, text + 2, sizeof text - 2) && SetString(section, key, text);
}

bool CConfig::SetBool(const char* section, const char* key, bool value) {
  return SetHexDword(section, key, value ? 1 : 0);
}

bool CConfig::SetHex64(const char* section, const char* key, u64 value) {
  char text[19] = "0x";
  return NumberToHex64(value, text + 2, sizeof text - 2) && SetString(section, key, text);
}

bool CConfig::SetWideString(const char* section, const char* key, const char16_t* value) {
  char* text = nullptr;
  if (value && value[0] && !WideToUtf8(value, &text)) {
    std::free(text);
    return false;
  }
  bool ok = SetString(section, key, text ? text : "");
  std::free(text);
  return ok;
}

bool CConfig::SetNumberedValue(const char* section, u32 n, const char* value) {
  if (n > 999) return false;
  char key[4];
  std::snprintf(key, sizeof key, "%u", n);
  return SetString(section, key, value);
}

bool CConfig::UpdatePairList(const char* section, const char* key, const char* name, const char* value,
                             u32 maximum) {
  Guard guard(lock_);
  const char* current = nullptr;
  char* old = GetString(section, key, &current, nullptr) ? StrDuplicate(current) : nullptr;
  char* list = PairListUpdate(old, name, value, maximum);
  bool ok = list && SetString(section, key, list);
  std::free(list);
  std::free(old);
  return ok;
}

bool CConfig::SetData(const char* name, const u8* bytes, u32 length) {
  Guard guard(lock_);
  CConfigSource* target = sources_[0].get();
  if (!target) return false;
  const u8* held = nullptr;
  u32 heldLength = 0;
  if (target->GetData(name, &held, &heldLength) && heldLength == length &&
      (length == 0 || std::memcmp(held, bytes, length) == 0)) {
    return true;
  }
  return target->SetData(name, bytes, length);
}

bool CConfig::DeleteData(const char* name) {
  Guard guard(lock_);
  return sources_[0] && sources_[0]->DeleteData(name);
}

bool CConfig::DeletePattern(CConfigSource* source, const char* section, const char* key) {
  bool matched = false;
  std::string previous;
  u32 previousCursor = 0;
  while (true) {
    std::string found;
    u32 cursor = 0;
    if (key) {
      while (const char* name = source->EnumKeys(section, nullptr, &cursor)) {
        if (StrMatchWildcardNoCase(name, key)) {
          found = name;
          break;
        }
      }
    } else {
      while (const char* name = source->EnumSections(&cursor)) {
        if (StrMatchWildcardNoCase(name, section)) {
          found = name;
          break;
        }
      }
    }
    if (found.empty()) return matched;
    // A deletion that leaves the entry in place would repeat for ever.
    if (matched && found == previous && cursor == previousCursor) return false;
    matched = true;
    previous = found;
    previousCursor = cursor;
    bool ok = key ? source->Delete(section, found.c_str()) : source->Delete(found.c_str(), nullptr);
    if (!ok) return false;
  }
}

bool CConfig::Delete(const char* section, const char* key) {
  Guard guard(lock_);
  CConfigSource* target = sources_[0].get();
  if (!target || !section) return false;
  try {
    if (key ? StrFindChar(key, '*') != nullptr : StrFindChar(section, '*') != nullptr) {
      return DeletePattern(target, section, key);
    }
  } catch (...) {
    return false;
  }
  return target->Delete(section, key);
}

bool CConfig::Sort() {
  Guard guard(lock_);
  return sources_[0] && sources_[0]->Sort();
}

bool CConfig::CopySections(CConfig* other, const char* list) {
  if (!other || other == this) return false;
  Guard guard(lock_);
  Guard otherGuard(other->lock_);
  CConfigSource* from = other->EnumSource(true);
  if (!from) return false;
  bool ok = true;
  try {
    u32 sectionCursor = 0;
    while (const char* name = from->EnumSections(&sectionCursor)) {
      if (!SectionInList(name, list)) continue;
      std::string section = name;
      u32 keyCursor = 0;
      const char* value = nullptr;
      while (const char* key = from->EnumKeys(section.c_str(), &value, &keyCursor)) {
        if (IsEnumerable(key)) ok = SetString(section.c_str(), key, value) && ok;
      }
    }
    if (SectionInList("_DATA_", list)) {
      u32 cursor = 0;
      const u8* bytes = nullptr;
      u32 length = 0;
      while (const char* name = from->EnumData(&bytes, &length, &cursor))
        ok = SetData(name, bytes, length) && ok;
    }
  } catch (...) {
    return false;
  }
  return ok;
}

bool CConfig::MergeFrom(const char* name, const char* list) {
  if (!name) return false;
  CConfig* from = nullptr;
  if (StrCompareNoCase(name, "global") == 0) {
    from = GetConfig();
  } else if (StrCompareNoCase(name, "local") == 0) {
    from = GetWritableConfig(false);
  } else {
    from = OpenConfigFile(name, false, true, false);
  }
  if (!from) return false;
  bool ok = CopySections(from, list);
  ReleaseConfig(from);
  return ok;
}

// ---- plain functions ----

u32 ParseAutoBool(const char* text) {
  struct Word {
    const char* text;
    u32 value;
  };
  static const Word kWords[] = {{"auto", 1},  {"true", 2}, {"yes", 2}, {"1", 2},
                                {"false", 0}, {"no", 0},   {"0", 0}};
  for (const Word& word : kWords) {
    if (StrCompareNoCase(text, word.text) == 0) return word.value;
  }
  return 3;
}

CConfig* AcquireConfig(bool main, bool writable) {
  ProcessContext* ctx = ContextGet();
  if (!ctx || !ctx->key[0] || !LockConfig()) return nullptr;
  bool cache = ctx->settings.cacheConfigObject;
  bool sharable = main && !writable;
  CConfig* result = nullptr;
  if (sharable && cache && g_shared.object) {
    result = g_shared.object;
    ++g_shared.users;
  } else if (CConfig* fresh = new (std::nothrow) CConfig()) {
    const ConfigOpening* opening = Opening();
    bool opened = opening && (main ? opening->openMain(fresh, writable) : opening->openWritable(fresh, writable, false));
    if (!opened) {
      delete fresh;
    } else if (sharable && cache && g_shared.object) {
      // Opening read the data store, whose own GetConfig shared an object
      // meanwhile: keep that one.
      delete fresh;
      result = g_shared.object;
      ++g_shared.users;
    } else {
      result = fresh;
      if (sharable && cache) {
        g_shared.object = fresh;
        ++g_shared.users;
      }
    }
  }
  UnlockConfig();
  return result;
}

CConfig* GetConfigEx(bool writable) { return AcquireConfig(true, writable); }

CConfig* GetConfig() { return GetConfigEx(false); }

CConfig* GetWritableConfig(bool writable) { return AcquireConfig(false, writable); }

CConfig* OpenConfigFile(const char* path, bool writable, bool structured, bool followChain) {
  if (!ContextGet() || !path || !LockConfig()) return nullptr;
  CConfig* config = new (std::nothrow) CConfig();
  const ConfigOpening* opening = Opening();
  if (config && (!opening || !opening->openSource(config, path, writable, structured, followChain))) {
    delete config;
    config = nullptr;
  }
  UnlockConfig();
  return config;
}

CConfig* OpenConfigMemory(const char* text, u32 length) {
  if (!ContextGet() || !LockConfig()) return nullptr;
  CConfig* config = new (std::nothrow) CConfig();
  const ConfigOpening* opening = Opening();
  if (config && (!opening || !opening->openMemory(config, text, length, true))) {
    delete config;
    config = nullptr;
  }
  UnlockConfig();
  return config;
}

bool ReleaseConfig(CConfig* config) {
  ProcessContext* ctx = ContextGet();
  if (!config || !ctx) return true;
  bool locked = LockConfig();
  bool ok = true;
  bool keep = false;
  if (config == g_shared.object) {
    if (g_shared.users) --g_shared.users;
    keep = ctx->settings.cacheConfigObject || g_shared.users != 0;
    if (!keep) g_shared = SharedConfig{};
  }
  if (!keep) {
    ok = config->Close();
    delete config;
  }
  if (locked) UnlockConfig();
  return ok;
}

void ReleaseCachedConfig() {
  ProcessContext* ctx = ContextGet();
  if (!ctx) return;
  bool locked = LockConfig();
  ctx->settings.cacheConfigObject = false;
  if (g_shared.object && g_shared.users == 0) {
    delete g_shared.object;
    g_shared = SharedConfig{};
  }
  if (locked) UnlockConfig();
}

namespace {

// One object for one plain call: the main configuration (user false) or
// the user configuration, read-only.
class ScopedConfig {
 public:
  explicit ScopedConfig(bool user) : config_(AcquireConfig(!user, false)) {}
  ~ScopedConfig() { ReleaseConfig(config_); }
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;
  CConfig* operator->() const { return config_; }
  explicit operator bool() const { return config_ != nullptr; }

 private:
  CConfig* config_;
};

}  // namespace

bool GetConfigString(const char* section, const char* key, char* buffer, u32 capacity, bool user) {
  if (buffer && capacity) buffer[0] = 0;
  ScopedConfig config(user);
  return config && config->GetStringCopy(section, key, buffer, capacity, nullptr);
}

char* GetConfigStringDup(const char* section, const char* key, bool user) {
  return GetConfigStringDupEx(section, key, false, user);
}

char* GetConfigStringDupEx(const char* section, const char* key, bool expand, bool user) {
  ScopedConfig config(user);
  return config ? config->GetStringDup(section, key, nullptr, expand) : nullptr;
}

bool GetConfigNumber(const char* section, const char* key, u32* value, bool user) {
  ScopedConfig config(user);
  return config && config->GetDword(section, key, value, nullptr);
}

u32 GetConfigDword(const char* section, const char* key, bool user) {
  u32 value = 0;
  return GetConfigNumber(section, key, &value, user) ? value : 0;
}

bool GetConfigBool(const char* section, const char* key, bool* value, bool user) {
  ScopedConfig config(user);
  return config && config->GetBool(section, key, value, nullptr);
}

u32 GetConfigAutoBool(const char* section, const char* key, u32 defaultValue) {
  ScopedConfig config(false);
  return config ? config->GetAutoBool(section, key, defaultValue) : 3;
}

char* GetConfigValueByPath(const char* path, bool user) {
  if (!path) return nullptr;
  ScopedConfig config(user);
  if (!config) return nullptr;
  const char* colon = StrFindChar(path, ':');
  if (!colon) {
    const u8* bytes = nullptr;
    u32 length = 0;
    return config->GetData(path, &bytes, &length) && length ? Base64Encode(bytes, length) : nullptr;
  }
  char* section = StrDuplicateN(path, static_cast<u32>(colon - path));
  char* value = section ? config->GetStringDup(section, colon + 1, nullptr, false) : nullptr;
  std::free(section);
  return value;
}

bool GetConfigDataBase64(const char* name, char* buffer, u32 capacity, bool user) {
  if (buffer && capacity) buffer[0] = 0;
  ScopedConfig config(user);
  return config && config->GetDataBase64(name, buffer, capacity);
}

bool GetConfigData(const char* name, u8** bytes, u32* length, bool user) {
  if (bytes) *bytes = nullptr;
  if (length) *length = 0;
  if (!bytes || !length) return false;
  ScopedConfig config(user);
  const u8* held = nullptr;
  u32 heldLength = 0;
  if (!config || !config->GetData(name, &held, &heldLength)) return false;
  u8* copy = static_cast<u8*>(std::malloc(heldLength + 1));
  if (!copy) return false;
  if (heldLength) std::memcpy(copy, held, heldLength);
  copy[heldLength] = 0;
  *bytes = copy;
  *length = heldLength;
  return true;
}

bool SetConfigValue(const char* section, const char* key, const char* value, bool user) {
  CConfig* config = AcquireConfig(!user, true);
  if (!config) return false;
  bool ok = value ? config->SetString(section, key, value) : config->Delete(section, key);
  // The release writes the change; a configuration held in memory keeps
  // nothing and reports that.
  return ReleaseConfig(config) && ok;
}

bool SetConfigDword(const char* section, const char* key, u32 value, bool user) {
  CConfig* config = AcquireConfig(!user, true);
  if (!config) return false;
  bool ok = config->SetHexDword(section, key, value);
  return ReleaseConfig(config) && ok;
}

bool DeleteConfigValue(const char* section, const char* key, bool user) {
  return SetConfigValue(section, key, nullptr, user);
}
