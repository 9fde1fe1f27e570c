/*
 * Finds the in-process library registered for a class id, loads it once and asks its
 * DllGetClassObject for the class object. One Store, guarded by its lock, holds the loader in use,
 * the servers now loaded and the paths unloaded so far. A request reads the path from the registry
 * first, then reuses or adds a server entry under the lock, and calls into the server after the
 * lock is released. PlatformComFreeUnusedLibraries moves a server from the loaded list to the
 * unloaded one when its DllCanUnloadNow agrees.
 */
#include "platform/ComClassStore.h"

#include <cstdio>
#include <mutex>

#include "platform/ComInterfaces.h"
#include "platform/PlatformText.h"
#include "platform/Registry.h"
#include "system/OsModule.h"

namespace {

constexpr i32 kDllNotFound = static_cast<i32>(0x800401F8);  // CO_E_DLLNOTFOUND
constexpr i32 kErrorInDll = static_cast<i32>(0x800401F9);   // CO_E_ERRORINDLL
constexpr u32 kMaxServerPath = 4096;

using GetClassObjectFn = i32 (*)(const GUID*, const GUID*, void**);
using CanUnloadNowFn = i32 (*)();

void* PlainLoad(const char* path) { return OsLoadLibrary(path); }
void* PlainFind(void* loaded, const char* name) { return OsGetProcAddress(loaded, name); }
void PlainUnload(void* loaded) { OsFreeLibrary(loaded); }
// The entries follow the field order of PlatformComServerLoader: load, find, unload.
const PlatformComServerLoader kPlain = {PlainLoad, PlainFind, PlainUnload};

struct Server {
  std::string path;
  void* loaded;
  GetClassObjectFn getClassObject;
  CanUnloadNowFn canUnloadNow;
};

struct Store {
  // Recursive because the loader and DllCanUnloadNow are called with the lock held; a call from
  // there back into these functions on the same thread would deadlock on a plain mutex.
  std::recursive_mutex lock;
  const PlatformComServerLoader* loader = &kPlain;
  std::vector<Server> servers;
  std::vector<std::string> unloaded;
};

Store& Shared() {
  static Store* store = new Store;  // a server may be released after the statics
  return *store;
}

// The library of the class, empty when it has none.
std::string ServerPath(const GUID& clsid) {
  // The finished key has 6 + 38 + 15 = 59 characters, which fits with its terminator.
  char key[64];
  std::snprintf(key, sizeof key, "CLSID\\{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}\\InprocServer32",
                clsid.Data1, clsid.Data2, clsid.Data3, clsid.Data4[0], clsid.Data4[1], clsid.Data4[2],
                clsid.Data4[3], clsid.Data4[4], clsid.Data4[5], clsid.Data4[6], clsid.Data4[7]);
  OsHandle handle = nullptr;
  if (PlatformRegOpenKeyExW(kWinHkeyClassesRoot, PlatformToUtf16(key).c_str(), 0, kWinKeyQueryValue, &handle) != 0)
    return {};
  u32 type = 0;
  u32 length = 0;
  std::string path;
  // The first query passes no buffer and only learns type and length in bytes. The null value name
  // selects the key's default value. Other types, empty data and 8192 bytes or more leave the path
  // empty, which the caller reports as kClassNotRegistered.
  if (PlatformRegQueryValueExW(handle, nullptr, nullptr, &type, nullptr, &length) == 0 &&
      (type == kWinRegSz || type == kWinRegExpandSz) && length > 0 && length < kMaxServerPath * 2) {
    // The extra zero unit ends the string even when the stored data has no terminator. An odd
    // length fits too: 5 bytes get 5 / 2 + 1 = 3 units, or 6 bytes.
    std::u16string value(length / 2 + 1, u'\0');
    if (PlatformRegQueryValueExW(handle, nullptr, nullptr, &type, reinterpret_cast<u8*>(value.data()), &length) ==
        0)
      path = PlatformToUtf8(value.c_str());
  }
  PlatformRegCloseKey(handle);
  return path;
}

}  // namespace

void PlatformComSetServerLoader(const PlatformComServerLoader* loader) {
  Store& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  // Only the pointer is kept, so the table must outlive its use. Set the loader before any server
  // is loaded, since unloading goes through the loader set at that time.
  s.loader = loader ? loader : &kPlain;
}

i32 PlatformComGetClassObject(const GUID* clsid, const GUID* iid, void** object) {
  if (!clsid || !iid || !object) return kComInvalidArgument;
  *object = nullptr;
  const std::string path = ServerPath(*clsid);
  if (path.empty()) return kClassNotRegistered;
  Store& s = Shared();
  GetClassObjectFn get = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    for (const Server& server : s.servers) {
      // Servers are matched by the exact text of the path, so classes that share a library share
      // one entry.
      if (server.path == path) get = server.getClassObject;
    }
    if (!get) {
      void* loaded = s.loader->load(path.c_str());
      if (!loaded) return kDllNotFound;
      get = reinterpret_cast<GetClassObjectFn>(s.loader->find(loaded, "DllGetClassObject"));
      // May be null; such a server is accepted here and is then never unloaded.
      auto canUnload = reinterpret_cast<CanUnloadNowFn>(s.loader->find(loaded, "DllCanUnloadNow"));
      if (!get) {
        // Without DllGetClassObject the library is of no use, so it is released and not recorded;
        // the next request loads it again.
        s.loader->unload(loaded);
        return kErrorInDll;
      }
      s.servers.push_back({path, loaded, get, canUnload});
    }
  }
  // Called outside the lock, so a slow server does not hold up other threads. Its result goes to
  // the caller unchanged.
  return get(clsid, iid, object);
}

void PlatformComFreeUnusedLibraries() {
  Store& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  for (size_t i = 0; i < s.servers.size();) {
    // A copy, because erase destroys the element while its handle and path are still needed below.
    const Server server = s.servers[i];
    // A server without DllCanUnloadNow stays for the process, as on Windows.
    if (!server.canUnloadNow || server.canUnloadNow() != kComOk) {
      ++i;
      continue;
    }
    // The next server moves into position i, so i is not advanced after an erase.
    s.servers.erase(s.servers.begin() + static_cast<std::ptrdiff_t>(i));
    s.loader->unload(server.loaded);
    s.unloaded.push_back(server.path);
  }
}

std::vector<std::string> PlatformComLoadedServers() {
  Store& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  std::vector<std::string> paths;
  for (const Server& server : s.servers) paths.push_back(server.path);
  return paths;
}

std::vector<std::string> PlatformComUnloadedServers() {
  Store& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return s.unloaded;
}

void PlatformComServersClear() {
  Store& s = Shared();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  // Forgets only the record of unloaded paths; loaded servers stay loaded.
  s.unloaded.clear();
}
