#include "faces/WrapperCSP.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/Config.h"
#include "core/Context.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "system/OsError.h"
#include "system/OsTime.h"
#include "winprov/CspErrorMap.h"
#include "winprov/CspSettings.h"
#include "winprov/csp/CspFunctionTable.h"
#include "winprov/csp/CspWinStation.h"

namespace {

constexpr u32 kComponentIndex = 3;
constexpr u32 kMissingEntry = kNteNotSupported;

i64 Now() { return OsGetTime(nullptr); }

bool InMap(CspHandle handle) {
  const u32 low = static_cast<u32>(handle);
  return low >= kCspMapFirstHandle && low <= kCspMapLastHandle;
}

// A proxy serializer for the window station's session, connected from the
// shared configuration; null when it cannot be.
std::unique_ptr<CSerializeCSP> MakeProxy(const std::string& windowStation) {
  auto proxy = std::make_unique<CSerializeCSP>();
  const std::string sendName = "proxy " + windowStation;
  proxy->SetSendName(sendName.c_str());
  proxy->SetSendMode(true);
  CConfig* config = GetConfig();
  const bool ok = proxy->InitializeProvider(config, false, false, nullptr);
  if (config) ReleaseConfig(config);
  if (!ok) return nullptr;
  return proxy;
}

[[maybe_unused]] const bool g_releaseStep = ContextAddReleaseStep([] { WrapperCspGet().Unload(); });

}  // namespace

CWrapperCSP::CWrapperCSP() : CProviderWrapper("WrapperCSP", kComponentIndex) {}

CWrapperCSP::~CWrapperCSP() { Unload(); }

CWrapperCSP& WrapperCspGet() {
  // Never destroyed: the process context's release step unloads it, and may
  // come after the statics.
  static CWrapperCSP* wrapper = new CWrapperCSP;
  return *wrapper;
}

// ---- loading ---------------------------------------------------------------

bool CWrapperCSP::ProviderEnabled() { return CspGetSettings() != nullptr; }

bool CWrapperCSP::FillTable(CspFunctionTable* table) { return CspFillFunctionTable(table); }

void CWrapperCSP::ReadSettings(CConfig* config, const char* section) {
  idleTimeoutSeconds_ = GetConfigNumber(config, section, "IdleTimeout", 604800);
}

bool CWrapperCSP::EnsureInitialized(bool server) {
  if (ReloadingHere()) return CSerializeCSP::EnsureInitialized(server);
  return LoadWithSharedConfig(server);
}

bool CWrapperCSP::Reconnect(bool retry) {
  // Only a wrapper that sends reconnects; its own load stays as it is.
  std::lock_guard<std::recursive_mutex> hold(loadMutex_);
  if (!sending_.load()) return false;
  reloader_ = std::this_thread::get_id();
  const bool ok = CSerializeCSP::Reconnect(retry);
  reloader_ = std::thread::id();
  return ok;
}

void CWrapperCSP::Unload() {
  std::lock_guard<std::recursive_mutex> hold(loadMutex_);
  // The connection's own reset (a reconnection) keeps the load.
  if (ReloadingHere()) {
    CSerializeCSP::Unload();
    return;
  }
  if (!ReleaseLoad()) return;
  std::lock_guard<std::recursive_mutex> maps(mapLock_);
  if (mapsReady_) {
    for (u32 handle = contexts_.NextHandle(0); handle; handle = contexts_.NextHandle(handle)) {
      void* record = nullptr;
      if (!contexts_.Acquire(handle, &record)) continue;
      auto* mapped = static_cast<CspProxyContext*>(record);
      if (mapped->entry && mapped->entry->serializer) mapped->entry->serializer->ReleaseContext(mapped->remote, 0);
      contexts_.Release(handle);
    }
    contexts_.RemoveAll(true);
    proxies_.RemoveAll(true);
  }
}

// ---- the maps --------------------------------------------------------------

bool CWrapperCSP::EnsureMaps() {
  std::lock_guard<std::recursive_mutex> maps(mapLock_);
  if (mapsReady_) return true;
  // Set on first use: the two ranges hold 65535 records each.
  mapsReady_ = proxies_.Initialize(kCspMapFirstHandle, kCspMapLastHandle) == 0 &&
               contexts_.Initialize(kCspMapFirstHandle, kCspMapLastHandle) == 0;
  return mapsReady_;
}

u32 CWrapperCSP::GetProxyCount() {
  std::lock_guard<std::recursive_mutex> maps(mapLock_);
  return mapsReady_ ? proxies_.GetCount() : 0;
}

u32 CWrapperCSP::GetMappedContextCount() {
  std::lock_guard<std::recursive_mutex> maps(mapLock_);
  return mapsReady_ ? contexts_.GetCount() : 0;
}

CWrapperCSP::Route CWrapperCSP::Resolve(CspHandle prov) {
  Route route;
  route.handle = prov;
  if (sending_.load()) route.serializer = this;
  std::lock_guard<std::recursive_mutex> maps(mapLock_);
  if (!mapsReady_ || contexts_.GetCount() == 0 || !InMap(prov)) return route;
  const u32 low = static_cast<u32>(prov);
  void* record = nullptr;
  if (!contexts_.Acquire(low, &record)) return route;
  auto* mapped = static_cast<CspProxyContext*>(record);
  mapped->entry->lastUse = Now();
  route.entry = mapped->entry;
  route.serializer = mapped->entry->serializer.get();
  route.handle = static_cast<CspHandle>(mapped->remote);
  contexts_.Release(low);
  return route;
}

std::shared_ptr<CspProxyEntry> CWrapperCSP::FindProxy(const char* container, u32* entryHandle) {
  *entryHandle = 0;
  std::string windowStation;
  if (!CspFindWinStation(container, &windowStation)) return nullptr;
  std::lock_guard<std::recursive_mutex> maps(mapLock_);
  if (!EnsureMaps()) return nullptr;
  for (u32 handle = proxies_.NextHandle(0); handle; handle = proxies_.NextHandle(handle)) {
    void* record = nullptr;
    if (!proxies_.Acquire(handle, &record)) continue;
    std::shared_ptr<CspProxyEntry> entry = *static_cast<std::shared_ptr<CspProxyEntry>*>(record);
    proxies_.Release(handle);
    if (entry->windowStation != windowStation) continue;
    entry->lastUse = Now();
    *entryHandle = handle;
    return entry;
  }
  // A new serializer is the one call made under this lock.
  std::unique_ptr<CSerializeCSP> serializer = (proxyFactory_ ? proxyFactory_ : MakeProxy)(windowStation);
  if (!serializer) {
    TraceMessage("WrapperCSP - Proxy for '%s' not available", windowStation.c_str());
    return nullptr;
  }
  auto entry = std::make_shared<CspProxyEntry>();
  entry->windowStation = windowStation;
  entry->serializer = std::move(serializer);
  entry->lastUse = Now();
  auto* holder = new (std::nothrow) std::shared_ptr<CspProxyEntry>(entry);
  if (!holder || proxies_.Add(holder, entryHandle) != 0) {
    delete holder;
    return nullptr;
  }
  StartIdleThread();
  return entry;
}

void CWrapperCSP::DropMapped(u32 mapHandle) {
  std::lock_guard<std::recursive_mutex> maps(mapLock_);
  void* record = nullptr;
  if (!contexts_.Acquire(mapHandle, &record)) return;
  auto* mapped = static_cast<CspProxyContext*>(record);
  std::shared_ptr<CspProxyEntry> entry = mapped->entry;
  const u32 entryHandle = mapped->entryHandle;
  contexts_.Remove(mapHandle);
  if (entry->contexts > 0) --entry->contexts;
  if (entry->contexts == 0) {
    proxies_.Remove(entryHandle);
  } else {
    entry->lastUse = Now();
  }
}

// ---- one call --------------------------------------------------------------

CspBool CWrapperCSP::Finish(u32 code) {
  if (code == 0) return 1;
  OsSetLastError(code);
  return 0;
}

template <typename Local, typename Remote>
CspBool CWrapperCSP::Run(CspHandle prov, Local local, Remote remote) {
  if (!EnsureInitialized(false)) return 0;
  const bool locked = LockCall();
  const Route route = Resolve(prov);
  u32 code = 0;
  if (route.serializer) {
    code = remote(*route.serializer, static_cast<u64>(route.handle));
  } else {
    OsSetLastError(0);
    if (!local(functions_, route.handle)) {
      code = OsGetLastError();
      if (code == 0) code = kNteFail;
    }
  }
  if (locked) UnlockCall();
  return Finish(code);
}

namespace {

// A missing operation of the local table.
CspBool Missing() {
  OsSetLastError(kMissingEntry);
  return 0;
}

// A handle a stub gave back, into the caller's.
void Put(CspHandle* out, u64 value, u32 code) {
  if (out && code == 0) *out = static_cast<CspHandle>(value);
}

}  // namespace

CspBool CWrapperCSP::CPAcquireContext(CspHandle* prov, const char* container, u32 flags, void* vtable) {
  if (!EnsureInitialized(false)) return 0;
  const bool locked = LockCall();
  if (prov) *prov = 0;
  u32 code = 0;
  u32 entryHandle = 0;
  std::shared_ptr<CspProxyEntry> entry = FindProxy(container, &entryHandle);
  if (entry) {
    u64 remote = 0;
    code = entry->serializer->AcquireContext(&remote, container, flags);
    if (code == 0) {
      std::lock_guard<std::recursive_mutex> maps(mapLock_);
      auto* mapped = new (std::nothrow) CspProxyContext{remote, entry, entryHandle};
      u32 mapHandle = 0;
      if (!mapped || contexts_.Add(mapped, &mapHandle) != 0) {
        // No map handle is left: the proxy's context goes again.
        delete mapped;
        entry->serializer->ReleaseContext(remote, 0);
        if (entry->contexts == 0) proxies_.Remove(entryHandle);
        code = kCspErrorMaxSessionsReached;
      } else {
        ++entry->contexts;
        entry->lastUse = Now();
        if (prov) *prov = mapHandle;
      }
    } else {
      std::lock_guard<std::recursive_mutex> maps(mapLock_);
      if (entry->contexts == 0) proxies_.Remove(entryHandle);
    }
  } else if (sending_.load()) {
    u64 remote = 0;
    code = prov ? AcquireContext(&remote, container, flags) : kNteInvalidParameter;
    Put(prov, remote, code);
  } else if (functions_.CPAcquireContext) {
    OsSetLastError(0);
    if (!functions_.CPAcquireContext(prov, container, flags, vtable)) {
      code = OsGetLastError();
      if (code == 0) code = kNteFail;
    }
  } else {
    code = kMissingEntry;
  }
  if (code == 0) openContexts_.fetch_add(1);
  if (locked) UnlockCall();
  return Finish(code);
}

void CWrapperCSP::ReleaseOpenContext() {
  u32 count = openContexts_.load();
  while (count > 0 && !openContexts_.compare_exchange_weak(count, count - 1)) {
  }
  // The last context over a connection that asks for it takes the
  // connection with it; the next call loads again.
  if (count == 1 && GetAutoRelease()) Unload();
}

CspBool CWrapperCSP::CPReleaseContext(CspHandle prov, u32 flags) {
  if (!EnsureInitialized(false)) return 0;
  const bool locked = LockCall();
  const Route route = Resolve(prov);
  u32 code = 0;
  if (route.entry) {
    code = route.serializer->ReleaseContext(static_cast<u64>(route.handle), flags);
    DropMapped(static_cast<u32>(prov));
  } else if (route.serializer) {
    code = route.serializer->ReleaseContext(static_cast<u64>(route.handle), flags);
  } else {
    OsSetLastError(0);
    const CspBool ok = functions_.CPReleaseContext ? functions_.CPReleaseContext(prov, flags) : Missing();
    if (!ok) {
      // A local release that fails keeps the count.
      code = OsGetLastError() ? OsGetLastError() : kNteFail;
      if (locked) UnlockCall();
      return Finish(code);
    }
  }
  if (locked) UnlockCall();
  // Unloading replaces the call lock, so it runs once the lock is given back.
  ReleaseOpenContext();
  return Finish(code);
}

// ---- the other operations ---------------------------------------------------

CspBool CWrapperCSP::CPCreateHash(CspHandle prov, u32 algId, CspHandle key, u32 flags, CspHandle* hash) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPCreateHash ? t.CPCreateHash(p, algId, key, flags, hash) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) {
        u64 made = 0;
        const u32 code = hash ? s.CreateHash(p, algId, key, flags, &made) : kNteInvalidParameter;
        Put(hash, made, code);
        return code;
      });
}

CspBool CWrapperCSP::CPDecrypt(CspHandle prov, CspHandle key, CspHandle hash, CspBool final, u32 flags, u8* data,
                               u32* dataLength) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPDecrypt ? t.CPDecrypt(p, key, hash, final, flags, data, dataLength) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) { return s.Decrypt(p, key, hash, final != 0, flags, data, dataLength); });
}

CspBool CWrapperCSP::CPDeriveKey(CspHandle prov, u32 algId, CspHandle baseHash, u32 flags, CspHandle* key) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPDeriveKey ? t.CPDeriveKey(p, algId, baseHash, flags, key) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) {
        u64 made = 0;
        const u32 code = key ? s.DeriveKey(p, algId, baseHash, flags, &made) : kNteInvalidParameter;
        Put(key, made, code);
        return code;
      });
}

CspBool CWrapperCSP::CPDestroyHash(CspHandle prov, CspHandle hash) {
  return Run(
      prov, [&](const CspFunctionTable& t, CspHandle p) { return t.CPDestroyHash ? t.CPDestroyHash(p, hash) : Missing(); },
      [&](CSerializeCSP& s, u64 p) { return s.DestroyHash(p, hash); });
}

CspBool CWrapperCSP::CPDestroyKey(CspHandle prov, CspHandle key) {
  return Run(
      prov, [&](const CspFunctionTable& t, CspHandle p) { return t.CPDestroyKey ? t.CPDestroyKey(p, key) : Missing(); },
      [&](CSerializeCSP& s, u64 p) { return s.DestroyKey(p, key); });
}

CspBool CWrapperCSP::CPDuplicateHash(CspHandle prov, CspHandle hash, u32* reserved, u32 flags, CspHandle* newHash) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPDuplicateHash ? t.CPDuplicateHash(p, hash, reserved, flags, newHash) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) {
        u64 made = 0;
        const u32 code = newHash ? s.DuplicateHash(p, hash, reserved, flags, &made) : kNteInvalidParameter;
        Put(newHash, made, code);
        return code;
      });
}

CspBool CWrapperCSP::CPDuplicateKey(CspHandle prov, CspHandle key, u32* reserved, u32 flags, CspHandle* newKey) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPDuplicateKey ? t.CPDuplicateKey(p, key, reserved, flags, newKey) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) {
        u64 made = 0;
        const u32 code = newKey ? s.DuplicateKey(p, key, reserved, flags, &made) : kNteInvalidParameter;
        Put(newKey, made, code);
        return code;
      });
}

CspBool CWrapperCSP::CPEncrypt(CspHandle prov, CspHandle key, CspHandle hash, CspBool final, u32 flags, u8* data,
                               u32* dataLength, u32 bufferLength) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPEncrypt ? t.CPEncrypt(p, key, hash, final, flags, data, dataLength, bufferLength) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) {
        return s.Encrypt(p, key, hash, final != 0, flags, data, dataLength, bufferLength);
      });
}

CspBool CWrapperCSP::CPExportKey(CspHandle prov, CspHandle key, CspHandle exportKey, u32 blobType, u32 flags,
                                 u8* data, u32* dataLength) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPExportKey ? t.CPExportKey(p, key, exportKey, blobType, flags, data, dataLength) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) { return s.ExportKey(p, key, exportKey, blobType, flags, data, dataLength); });
}

CspBool CWrapperCSP::CPGenKey(CspHandle prov, u32 algId, u32 flags, CspHandle* key) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) { return t.CPGenKey ? t.CPGenKey(p, algId, flags, key) : Missing(); },
      [&](CSerializeCSP& s, u64 p) {
        u64 made = 0;
        const u32 code = key ? s.GenKey(p, algId, flags, &made) : kNteInvalidParameter;
        Put(key, made, code);
        return code;
      });
}

CspBool CWrapperCSP::CPGenRandom(CspHandle prov, u32 length, u8* buffer) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) { return t.CPGenRandom ? t.CPGenRandom(p, length, buffer) : Missing(); },
      [&](CSerializeCSP& s, u64 p) { return s.GenRandom(p, length, buffer); });
}

CspBool CWrapperCSP::CPGetHashParam(CspHandle prov, CspHandle hash, u32 param, u8* data, u32* dataLength,
                                    u32 flags) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPGetHashParam ? t.CPGetHashParam(p, hash, param, data, dataLength, flags) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) { return s.GetHashParam(p, hash, param, data, dataLength, flags); });
}

CspBool CWrapperCSP::CPGetKeyParam(CspHandle prov, CspHandle key, u32 param, u8* data, u32* dataLength,
                                   u32 flags) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPGetKeyParam ? t.CPGetKeyParam(p, key, param, data, dataLength, flags) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) { return s.GetKeyParam(p, key, param, data, dataLength, flags); });
}

CspBool CWrapperCSP::CPGetProvParam(CspHandle prov, u32 param, u8* data, u32* dataLength, u32 flags) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPGetProvParam ? t.CPGetProvParam(p, param, data, dataLength, flags) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) { return s.GetProvParam(p, param, data, dataLength, flags); });
}

CspBool CWrapperCSP::CPGetUserKey(CspHandle prov, u32 keySpec, CspHandle* key) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) { return t.CPGetUserKey ? t.CPGetUserKey(p, keySpec, key) : Missing(); },
      [&](CSerializeCSP& s, u64 p) {
        u64 made = 0;
        const u32 code = key ? s.GetUserKey(p, keySpec, &made) : kNteInvalidParameter;
        Put(key, made, code);
        return code;
      });
}

CspBool CWrapperCSP::CPHashData(CspHandle prov, CspHandle hash, const u8* data, u32 length, u32 flags) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPHashData ? t.CPHashData(p, hash, data, length, flags) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) { return s.HashData(p, hash, data, length, flags); });
}

CspBool CWrapperCSP::CPHashSessionKey(CspHandle prov, CspHandle hash, CspHandle key, u32 flags) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPHashSessionKey ? t.CPHashSessionKey(p, hash, key, flags) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) { return s.HashSessionKey(p, hash, key, flags); });
}

CspBool CWrapperCSP::CPImportKey(CspHandle prov, const u8* data, u32 length, CspHandle importKey, u32 flags,
                                 CspHandle* key) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPImportKey ? t.CPImportKey(p, data, length, importKey, flags, key) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) {
        u64 made = 0;
        const u32 code = key ? s.ImportKey(p, data, length, importKey, flags, &made) : kNteInvalidParameter;
        Put(key, made, code);
        return code;
      });
}

CspBool CWrapperCSP::CPSetHashParam(CspHandle prov, CspHandle hash, u32 param, const u8* data, u32 flags) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPSetHashParam ? t.CPSetHashParam(p, hash, param, data, flags) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) { return s.SetHashParam(p, hash, param, data, flags); });
}

CspBool CWrapperCSP::CPSetKeyParam(CspHandle prov, CspHandle key, u32 param, const u8* data, u32 flags) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPSetKeyParam ? t.CPSetKeyParam(p, key, param, data, flags) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) { return s.SetKeyParam(p, key, param, data, flags); });
}

CspBool CWrapperCSP::CPSetProvParam(CspHandle prov, u32 param, const u8* data, u32 flags) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPSetProvParam ? t.CPSetProvParam(p, param, data, flags) : Missing();
      },
      [&](CSerializeCSP& s, u64 p) { return s.SetProvParam(p, param, data, flags); });
}

CspBool CWrapperCSP::CPSignHash(CspHandle prov, CspHandle hash, u32 keySpec, const char16_t* description,
                                u32 flags, u8* signature, u32* signatureLength) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPSignHash ? t.CPSignHash(p, hash, keySpec, description, flags, signature, signatureLength)
                            : Missing();
      },
      [&](CSerializeCSP& s, u64 p) {
        return s.SignHash(p, hash, keySpec, description, flags, signature, signatureLength);
      });
}

CspBool CWrapperCSP::CPVerifySignature(CspHandle prov, CspHandle hash, const u8* signature, u32 signatureLength,
                                       CspHandle publicKey, const char16_t* description, u32 flags) {
  return Run(
      prov,
      [&](const CspFunctionTable& t, CspHandle p) {
        return t.CPVerifySignature
                   ? t.CPVerifySignature(p, hash, signature, signatureLength, publicKey, description, flags)
                   : Missing();
      },
      [&](CSerializeCSP& s, u64 p) {
        return s.VerifySignature(p, hash, signature, signatureLength, publicKey, description, flags);
      });
}

// ---- idle release ------------------------------------------------------------

void CWrapperCSP::IdleCheck() {
  std::unique_lock<std::recursive_mutex> maps(mapLock_);
  if (mapsReady_ && contexts_.GetCount() > 0) {
    const i64 limit = Now() - static_cast<i64>(idleTimeoutSeconds_);
    // Idle is judged once, when the check starts: releasing a context
    // stamps its proxy as used, which would spare the proxy's other idle
    // contexts.
    std::vector<std::shared_ptr<CspProxyEntry>> idle;
    for (u32 handle = contexts_.NextHandle(0); handle; handle = contexts_.NextHandle(handle)) {
      void* record = nullptr;
      if (!contexts_.Acquire(handle, &record)) continue;
      const std::shared_ptr<CspProxyEntry>& entry = static_cast<CspProxyContext*>(record)->entry;
      if (entry->lastUse < limit && std::find(idle.begin(), idle.end(), entry) == idle.end()) idle.push_back(entry);
      contexts_.Release(handle);
    }
    bool restart = !idle.empty();
    while (restart) {
      restart = false;
      for (u32 handle = contexts_.NextHandle(0); handle; handle = contexts_.NextHandle(handle)) {
        void* record = nullptr;
        if (!contexts_.Acquire(handle, &record)) continue;
        const std::shared_ptr<CspProxyEntry>& entry = static_cast<CspProxyContext*>(record)->entry;
        const bool release = std::find(idle.begin(), idle.end(), entry) != idle.end();
        contexts_.Release(handle);
        if (!release) continue;
        TraceMessage("WrapperCSP - Auto-release of context 0x%.8X", handle);
        maps.unlock();
        CPReleaseContext(handle, 0);
        maps.lock();
        restart = true;
        break;
      }
    }
  }
  maps.unlock();
  CSerializeCSP::IdleCheck();
}
