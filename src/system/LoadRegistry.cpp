// The registry loader.
#include "system/LoadRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/Encoding.h"
#include "core/StringUtil.h"
#include "system/LoadAdvapi32.h"

namespace {

// In table order.
constexpr const char* kNames[] = {
    "RegCloseKey",      "RegCreateKeyExW",  "RegDeleteKeyW",  "RegDeleteValueW",
    "RegEnumKeyExW",    "RegEnumValueW",    "RegGetValueW",   "RegOpenKeyExW",
    "RegQueryInfoKeyW", "RegQueryValueExW", "RegSetValueExW",
};
static_assert(sizeof kNames / sizeof kNames[0] == 11);

bool IsTextType(u32 type) { return type == kWinRegSz || type == kWinRegExpandSz; }

// A UTF-16 copy of an argument, freed with the scope; null stays null.
class WideArg {
 public:
  explicit WideArg(const char* text) { ok_ = CLoad::ToWide(text, &wide_); }
  ~WideArg() { std::free(wide_); }
  WideArg(const WideArg&) = delete;
  WideArg& operator=(const WideArg&) = delete;
  bool Ok() const { return ok_; }
  char16_t* Get() const { return wide_; }

 private:
  char16_t* wide_ = nullptr;
  bool ok_ = false;
};

// A temporary UTF-16 buffer of a capacity in characters (null for 0).
class WideBuffer {
 public:
  explicit WideBuffer(u32 units)
      : data_(static_cast<char16_t*>(std::calloc(static_cast<size_t>(units) + 1, sizeof(char16_t)))) {}
  ~WideBuffer() { std::free(data_); }
  WideBuffer(const WideBuffer&) = delete;
  WideBuffer& operator=(const WideBuffer&) = delete;
  char16_t* Get() const { return data_; }

 private:
  char16_t* data_;
};

// The UTF-8 length of UTF-16 data of a byte count (up to a zero unit);
// -1 when the data are no text.
i64 Utf8LengthOf(const u8* data, u32 bytes) {
  u32 units = bytes / 2;
  std::unique_ptr<char16_t[]> wide(new (std::nothrow) char16_t[static_cast<size_t>(units) + 1]);
  if (!wide) return -1;
  std::memcpy(wide.get(), data, static_cast<size_t>(units) * 2);
  wide[units] = 0;
  char* text = nullptr;
  if (!CLoad::ToText(wide.get(), &text)) return -1;
  i64 length = StrLength(text);
  std::free(text);
  return length;
}

}  // namespace

CLoadRegistry::CLoadRegistry() {
  // The one advapi32 stand-in, whose table holds the registry functions
  // besides the others of the library.
  LoadRegisterBuiltin(LoadAdvapi32Builtin());
  LoadRegister(this, "advapi32", true);
}

CLoadRegistry::~CLoadRegistry() {
  LoadUnregister(this);
  CLoadRegistry::Unload();
}

bool CLoadRegistry::Resolve() {
  if (static_) return true;
  if (ResolveTable("advapi32", kNames, &table_, nullptr)) {
    const void* const* entries = reinterpret_cast<const void* const*>(&table_);
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
      if (!entries[i]) {
        // A library without the registry is no registry at all.
        UnloadTable(&table_);
        return false;
      }
    }
    return true;
  }
  // The load was refused or failed: the functions imported at link time
  // serve instead.
  BindStatic();
  return true;
}

void CLoadRegistry::BindStatic() { static_ = true; }

void CLoadRegistry::Unload() {
  static_ = false;
  UnloadTable(&table_);
}

void CLoadRegistry::ResetFailed() {
  static_ = false;
  CLoad::ResetFailed();
}

namespace {

// The link-time import: the stand-in's functions themselves.
struct StaticTable {
  decltype(&PlatformRegCloseKey) RegCloseKey = &PlatformRegCloseKey;
  decltype(&PlatformRegCreateKeyExW) RegCreateKeyExW = &PlatformRegCreateKeyExW;
  decltype(&PlatformRegDeleteKeyW) RegDeleteKeyW = &PlatformRegDeleteKeyW;
  decltype(&PlatformRegDeleteValueW) RegDeleteValueW = &PlatformRegDeleteValueW;
  decltype(&PlatformRegEnumKeyExW) RegEnumKeyExW = &PlatformRegEnumKeyExW;
  decltype(&PlatformRegEnumValueW) RegEnumValueW = &PlatformRegEnumValueW;
  decltype(&PlatformRegGetValueW) RegGetValueW = &PlatformRegGetValueW;
  decltype(&PlatformRegOpenKeyExW) RegOpenKeyExW = &PlatformRegOpenKeyExW;
  decltype(&PlatformRegQueryInfoKeyW) RegQueryInfoKeyW = &PlatformRegQueryInfoKeyW;
  decltype(&PlatformRegQueryValueExW) RegQueryValueExW = &PlatformRegQueryValueExW;
  decltype(&PlatformRegSetValueExW) RegSetValueExW = &PlatformRegSetValueExW;
};
const StaticTable kStatic;

}  // namespace

// A call through the loaded library, or through the link-time import when
// the library could not be loaded; NTE_FAIL when neither is usable or the
// call throws.
#define REGISTRY_CALL(entry, ...)                          \
  do {                                                     \
    if (!Resolve()) return kRegistryFail;                  \
    if (static_) {                                         \
      try {                                                \
        return kStatic.entry(__VA_ARGS__);                 \
      } catch (...) {                                      \
        OnException(this);                                 \
      }                                                    \
      return kRegistryFail;                                \
    }                                                      \
    return Call(table_.entry, kRegistryFail, __VA_ARGS__); \
  } while (false)

namespace {
// The result of a call written with REGISTRY_CALL (which returns it).
template <typename F>
i32 Calling(F f) {
  return f();
}
}  // namespace

i32 CLoadRegistry::RegCloseKey(OsHandle key) { REGISTRY_CALL(RegCloseKey, key); }

i32 CLoadRegistry::RegCreateKeyExW(OsHandle key, const char* subKey, u32 reserved, const char* className,
                                   u32 options, u32 access, WinSecurityAttributes* security, OsHandle* result,
                                   u32* disposition) {
  WideArg sub(subKey), cls(className);
  if (!sub.Ok() || !cls.Ok()) return kRegistryFail;
  REGISTRY_CALL(RegCreateKeyExW, key, sub.Get(), reserved, cls.Get(), options, access, security, result,
                disposition);
}

i32 CLoadRegistry::RegDeleteKeyW(OsHandle key, const char* subKey) {
  WideArg sub(subKey);
  if (!sub.Ok()) return kRegistryFail;
  REGISTRY_CALL(RegDeleteKeyW, key, sub.Get());
}

i32 CLoadRegistry::RegDeleteValueW(OsHandle key, const char* valueName) {
  WideArg name(valueName);
  if (!name.Ok()) return kRegistryFail;
  REGISTRY_CALL(RegDeleteValueW, key, name.Get());
}

i32 CLoadRegistry::RegEnumKeyExW(OsHandle key, u32 index, char* name, u32* nameLength, u32* reserved,
                                 char* className, u32* classLength, WinFileTime* lastWrite) {
  if (!nameLength) return kRegistryFail;
  u32 nameCapacity = *nameLength;
  u32 classCapacity = classLength ? *classLength : 0;
  if (name && nameCapacity) name[0] = 0;
  if (className && classCapacity) className[0] = 0;
  WideBuffer wideName(nameCapacity), wideClass(classCapacity);
  if (!wideName.Get() || !wideClass.Get()) return kRegistryFail;
  u32 nameUnits = nameCapacity, classUnits = classCapacity;
  i32 result = Calling([&]() -> i32 {
    REGISTRY_CALL(RegEnumKeyExW, key, index, name ? wideName.Get() : nullptr, &nameUnits, reserved,
                  className ? wideClass.Get() : nullptr, classLength ? &classUnits : nullptr, lastWrite);
  });
  if (result != 0) return result;
  i64 copied = NameToText(wideName.Get(), name, nameCapacity);
  i64 classCopied = className ? NameToText(wideClass.Get(), className, classCapacity) : 0;
  if (copied < 0 || classCopied < 0) return kWinErrorRegMoreData;
  *nameLength = static_cast<u32>(copied);
  if (classLength && className) *classLength = static_cast<u32>(classCopied);
  return result;
}

i32 CLoadRegistry::RegEnumValueW(OsHandle key, u32 index, char* valueName, u32* nameLength, u32* reserved,
                                 u32* type, u8* data, u32* dataLength) {
  if (!nameLength) return kRegistryFail;
  u32 nameCapacity = *nameLength;
  if (valueName && nameCapacity) valueName[0] = 0;
  WideBuffer wideName(nameCapacity);
  if (!wideName.Get()) return kRegistryFail;
  u32 nameUnits = nameCapacity;
  u32 valueType = 0;
  u32 capacity = dataLength ? *dataLength : 0;
  i32 result = Calling([&]() -> i32 {
    REGISTRY_CALL(RegEnumValueW, key, index, valueName ? wideName.Get() : nullptr, &nameUnits, reserved,
                  &valueType, data, dataLength);
  });
  if (type) *type = valueType;
  if (result != 0) return result;
  i64 copied = NameToText(wideName.Get(), valueName, nameCapacity);
  if (copied < 0) return kWinErrorRegMoreData;
  *nameLength = static_cast<u32>(copied);
  if (!IsTextType(valueType) || !dataLength) return result;
  if (!data) {
    // The size that fits both the UTF-16 read and the UTF-8 result.
    u32 needed = *dataLength;
    std::unique_ptr<u8[]> probe(new (std::nothrow) u8[static_cast<size_t>(needed) + 2]);
    if (!probe) return kRegistryFail;
    u32 probeLength = needed;
    u32 probeUnits = nameCapacity;
    i32 again = Calling([&]() -> i32 {
      REGISTRY_CALL(RegEnumValueW, key, index, wideName.Get(), &probeUnits, nullptr, nullptr, probe.get(),
                    &probeLength);
    });
    if (again == 0) {
      i64 text = Utf8LengthOf(probe.get(), probeLength);
      if (text >= 0 && static_cast<u32>(text) + 1 > needed) *dataLength = static_cast<u32>(text) + 1;
    }
    return result;
  }
  return DataToText(data, capacity, dataLength) ? result : kWinErrorRegMoreData;
}

i32 CLoadRegistry::RegGetValueW(OsHandle key, const char* subKey, const char* valueName, u32 flags, u32* type,
                                void* data, u32* dataLength) {
  WideArg sub(subKey), name(valueName);
  if (!sub.Ok() || !name.Ok()) return kRegistryFail;
  u32 valueType = 0;
  u32 capacity = dataLength ? *dataLength : 0;
  i32 result = Calling([&]() -> i32 {
    REGISTRY_CALL(RegGetValueW, key, sub.Get(), name.Get(), flags, &valueType, data, dataLength);
  });
  if (type) *type = valueType;
  return FinishTextRead(result, valueType, static_cast<u8*>(data), capacity, dataLength);
}

i32 CLoadRegistry::RegOpenKeyExW(OsHandle key, const char* subKey, u32 options, u32 access,
                                 OsHandle* result) {
  WideArg sub(subKey);
  if (!sub.Ok()) return kRegistryFail;
  REGISTRY_CALL(RegOpenKeyExW, key, sub.Get(), options, access, result);
}

i32 CLoadRegistry::RegQueryInfoKeyW(OsHandle key, char* className, u32* classLength, u32* reserved,
                                    u32* subKeys, u32* maxSubKeyLength, u32* maxClassLength, u32* values,
                                    u32* maxValueNameLength, u32* maxValueLength, u32* securityDescriptor,
                                    WinFileTime* lastWrite) {
  u32 classCapacity = classLength ? *classLength : 0;
  WideBuffer wideClass(classCapacity);
  if (!wideClass.Get()) return kRegistryFail;
  u32 classUnits = classCapacity;
  i32 result = Calling([&]() -> i32 {
    REGISTRY_CALL(RegQueryInfoKeyW, key, className ? wideClass.Get() : nullptr,
                  classLength ? &classUnits : nullptr, reserved, subKeys, maxSubKeyLength, maxClassLength,
                  values, maxValueNameLength, maxValueLength, securityDescriptor, lastWrite);
  });
  if (result != 0 || !className || !classLength) return result;
  i64 copied = NameToText(wideClass.Get(), className, classCapacity);
  if (copied < 0) return kWinErrorRegMoreData;
  *classLength = static_cast<u32>(copied);
  return result;
}

i32 CLoadRegistry::RegQueryValueExW(OsHandle key, const char* valueName, u32* reserved, u32* type, u8* data,
                                    u32* dataLength) {
  WideArg name(valueName);
  if (!name.Ok()) return kRegistryFail;
  u32 valueType = 0;
  u32 capacity = dataLength ? *dataLength : 0;
  i32 result = Calling([&]() -> i32 {
    REGISTRY_CALL(RegQueryValueExW, key, name.Get(), reserved, &valueType, data, dataLength);
  });
  if (type) *type = valueType;
  if (result == 0 && IsTextType(valueType) && !data && dataLength) {
    // The size that fits both the UTF-16 read and the UTF-8 result.
    u32 needed = *dataLength;
    std::unique_ptr<u8[]> probe(new (std::nothrow) u8[static_cast<size_t>(needed) + 2]);
    if (!probe) return kRegistryFail;
    u32 probeLength = needed;
    i32 again = Calling([&]() -> i32 {
      REGISTRY_CALL(RegQueryValueExW, key, name.Get(), nullptr, nullptr, probe.get(), &probeLength);
    });
    if (again == 0) {
      i64 text = Utf8LengthOf(probe.get(), probeLength);
      if (text >= 0 && static_cast<u32>(text) + 1 > needed) *dataLength = static_cast<u32>(text) + 1;
    }
    return result;
  }
  return FinishTextRead(result, valueType, data, capacity, dataLength);
}

i32 CLoadRegistry::RegSetValueExW(OsHandle key, const char* valueName, u32 reserved, u32 type, const u8* data,
                                  u32 dataLength) {
  WideArg name(valueName);
  if (!name.Ok()) return kRegistryFail;
  if (!IsTextType(type) || !data) {
    REGISTRY_CALL(RegSetValueExW, key, name.Get(), reserved, type, data, dataLength);
  }
  char16_t* wide = nullptr;
  u32 wideBytes = 0;
  if (!TextToData(data, dataLength, &wide, &wideBytes)) return kRegistryFail;
  std::unique_ptr<char16_t, decltype(&std::free)> owned(wide, &std::free);
  const u8* bytes = reinterpret_cast<const u8*>(wide);
  REGISTRY_CALL(RegSetValueExW, key, name.Get(), reserved, type, bytes, wideBytes);
}

#undef REGISTRY_CALL

i32 CLoadRegistry::FinishTextRead(i32 result, u32 type, u8* data, u32 capacity, u32* dataLength) {
  if (result != 0 || !data || !dataLength || !IsTextType(type)) return result;
  if (DataToText(data, capacity, dataLength)) return result;
  return kWinErrorRegMoreData;
}

bool CLoadRegistry::DataToText(u8* data, u32 capacity, u32* length) {
  if (!data || !length) return false;
  u32 units = std::min(*length, capacity) / 2;
  std::unique_ptr<char16_t[]> wide(new (std::nothrow) char16_t[static_cast<size_t>(units) + 1]);
  if (!wide) return false;
  std::memcpy(wide.get(), data, static_cast<size_t>(units) * 2);
  wide[units] = 0;
  char* text = nullptr;
  bool ok = CLoad::ToText(wide.get(), &text);
  u32 textLength = ok ? StrLength(text) : 0;
  if (ok && textLength < capacity) {
    std::memcpy(data, text, textLength + 1);
    *length = textLength;
  } else {
    // Too long for the buffer as UTF-8: the size that a second read needs.
    if (capacity) data[0] = 0;
    if (ok) *length = std::max(*length, textLength + 1);
    ok = false;
  }
  std::free(text);
  return ok;
}

bool CLoadRegistry::TextToData(const u8* data, u32 length, char16_t** wide, u32* wideBytes) {
  if (!wide || !wideBytes) return false;
  *wide = nullptr;
  *wideBytes = 0;
  u32 n = 0;
  while (data && n < length && data[n]) ++n;
  std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
  if (!text) return false;
  if (n) std::memcpy(text.get(), data, n);
  text[n] = 0;
  if (!CLoad::ToWide(text.get(), wide) || !*wide) return false;
  u32 units = 0;
  while ((*wide)[units]) ++units;
  *wideBytes = (units + 1) * 2;
  return true;
}

i64 CLoadRegistry::NameToText(const char16_t* name, char* buffer, u32 capacity) {
  if (!buffer) return 0;
  if (capacity) buffer[0] = 0;
  char* text = nullptr;
  if (!name || !CLoad::ToText(name, &text)) return -1;
  u32 length = StrLength(text);
  i64 result = -1;
  if (length < capacity) {
    std::memcpy(buffer, text, length + 1);
    result = length;
  }
  std::free(text);
  return result;
}

CLoadRegistry& LoadRegistry() {
  static CLoadRegistry loader;
  return loader;
}
