// Direct registry access for the configuration tests: they put values in
// place and look at what a configuration stored through the loader, not
// through the code under test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Registry.h"
#include "system/LoadRegistry.h"

namespace regtest {

inline bool Put(OsHandle root, const std::string& key, const char* name, u32 type, const void* data,
                u32 size) {
  OsHandle handle = nullptr;
  if (LoadRegistry().RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, kWinKeyAllAccess, nullptr, &handle,
                                     nullptr) != 0) {
    return false;
  }
  bool ok = LoadRegistry().RegSetValueExW(handle, name, 0, type, static_cast<const u8*>(data), size) ==
            kWinErrorSuccess;
  LoadRegistry().RegCloseKey(handle);
  return ok;
}

inline bool PutText(OsHandle root, const std::string& key, const char* name, const std::string& text,
                    u32 type = kWinRegSz) {
  return Put(root, key, name, type, text.c_str(), static_cast<u32>(text.size()));
}

inline bool PutKey(OsHandle root, const std::string& key) {
  OsHandle handle = nullptr;
  if (LoadRegistry().RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, kWinKeyAllAccess, nullptr, &handle,
                                     nullptr) != 0) {
    return false;
  }
  LoadRegistry().RegCloseKey(handle);
  return true;
}

inline bool KeyExists(OsHandle root, const std::string& key) {
  OsHandle handle = nullptr;
  if (LoadRegistry().RegOpenKeyExW(root, key.c_str(), 0, kWinKeyQueryValue, &handle) != 0) return false;
  LoadRegistry().RegCloseKey(handle);
  return true;
}

// The raw value and its type; false when it is missing.
inline bool Get(OsHandle root, const std::string& key, const char* name, u32* type, std::vector<u8>* data) {
  OsHandle handle = nullptr;
  if (LoadRegistry().RegOpenKeyExW(root, key.c_str(), 0, kWinKeyQueryValue, &handle) != 0) return false;
  u32 size = 0;
  bool ok = LoadRegistry().RegQueryValueExW(handle, name, nullptr, type, nullptr, &size) == 0;
  if (ok) {
    data->assign(size + 4, 0);
    u32 length = static_cast<u32>(data->size());
    ok = LoadRegistry().RegQueryValueExW(handle, name, nullptr, type, data->data(), &length) == 0;
    data->resize(ok ? length : 0);
  }
  LoadRegistry().RegCloseKey(handle);
  return ok;
}

inline std::string GetText(OsHandle root, const std::string& key, const char* name) {
  u32 type = 0;
  std::vector<u8> data;
  if (!Get(root, key, name, &type, &data)) return "<none>";
  if (type != kWinRegSz) return "<type " + std::to_string(type) + ">";
  return std::string(data.begin(), data.end());
}

}  // namespace regtest
