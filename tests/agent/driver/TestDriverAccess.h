// The tests' volume driver as the tests reach it: its functions (the same
// library the device stand-in loads, so the same instance), its
// registration as the service "TrueCrypt", and the passwords of the mount
// requests it received.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/crypt/VolumeDriver.h"
#include "core/Types.h"
#include "system/Registry.h"

struct TestDriver {
  void (*reset)(u32) = nullptr;
  void (*scriptDismount)(const u32*, u32) = nullptr;
  void (*failMounts)(u32, u32) = nullptr;
  void (*shortAnswer)(u32, u32) = nullptr;
  void (*unterminated)() = nullptr;
  void (*addMounted)(u32, const char16_t*) = nullptr;
  u32 (*count)() = nullptr;
  u32 (*request)(u32, u32*, u8*, u32) = nullptr;
};

// Null functions when the library cannot be loaded (dlerror tells why).
inline TestDriver* TheTestDriver() {
  static TestDriver driver = [] {
    TestDriver d;
    void* module = dlopen(VEMOX_TEST_VOLUME_DRIVER, RTLD_NOW);
    if (!module) return d;
    d.reset = reinterpret_cast<void (*)(u32)>(dlsym(module, "TestDriverReset"));
    d.scriptDismount = reinterpret_cast<void (*)(const u32*, u32)>(dlsym(module, "TestDriverScriptDismount"));
    d.failMounts = reinterpret_cast<void (*)(u32, u32)>(dlsym(module, "TestDriverFailMounts"));
    d.shortAnswer = reinterpret_cast<void (*)(u32, u32)>(dlsym(module, "TestDriverShortAnswer"));
    d.unterminated = reinterpret_cast<void (*)()>(dlsym(module, "TestDriverUnterminatedList"));
    d.addMounted = reinterpret_cast<void (*)(u32, const char16_t*)>(dlsym(module, "TestDriverAddMounted"));
    d.count = reinterpret_cast<u32 (*)()>(dlsym(module, "TestDriverRequestCount"));
    d.request = reinterpret_cast<u32 (*)(u32, u32*, u8*, u32)>(dlsym(module, "TestDriverRequest"));
    return d;
  }();
  return &driver;
}

inline bool RegisterTestDriver() {
  return RegistrySetTypedValue(kWinHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\TrueCrypt", "ImagePath",
                               VEMOX_TEST_VOLUME_DRIVER) == 0;
}

// The passwords of the mount requests of a driver playing the version.
inline std::vector<std::string> TestDriverMountPasswords(TestDriver* driver, u32 version = 0x720) {
  DriverMountLayout layout{};
  std::vector<std::string> out;
  if (!DriverGetMountLayout(version, &layout)) return out;
  for (u32 n = 0; n < driver->count(); ++n) {
    std::vector<u8> bytes(16384);
    u32 code = 0;
    const u32 size = driver->request(n, &code, bytes.data(), static_cast<u32>(bytes.size()));
    if (code != DriverControlCode(version, kDriverRequestMount) || size != layout.size) continue;
    u32 length = 0;
    std::memcpy(&length, bytes.data() + layout.passwordLength, 4);
    out.emplace_back(reinterpret_cast<const char*>(bytes.data() + layout.password), length);
  }
  return out;
}
