// The process-wide CryptoAPI wrapper: every CP export hands its call to one
// CWrapperCSP, which runs it on the provider's local operation table, sends
// it to the serving process (send mode), or, for a container that a
// remote-desktop session registered, to that session's provider through a
// per-session proxy serializer. A server load serves the local table to
// other processes.
//
// Handles a proxy gave are replaced by handles of this object's context
// map (0xF0000001 upwards), so that every later call with one reaches the
// same proxy with the proxy's own handle. Proxy contexts idle for longer
// than "IdleTimeout" of section "Service CSP" are released by the idle
// check.
//
// Log tag "WrapperCSP".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/Types.h"
#include "faces/ProviderWrapper.h"
#include "pkcs11/Store.h"
#include "rpc/SerializeCSP.h"

class CConfig;

constexpr u32 kCspMapFirstHandle = 0xF0000001;
constexpr u32 kCspMapLastHandle = 0xF000FFFF;

// One proxy: the serializer of a window station's session and the number
// of contexts mapped to it.
struct CspProxyEntry {
  std::string windowStation;
  std::unique_ptr<CSerializeCSP> serializer;
  u32 contexts = 0;
  i64 lastUse = 0;
};

// One context acquired through a proxy.
struct CspProxyContext {
  u64 remote = 0;  // the proxy provider's own handle
  std::shared_ptr<CspProxyEntry> entry;
  u32 entryHandle = 0;  // in the proxy map
};

// A CStore of owned records of one type.
template <typename Record>
class CCspMapStore : public CStore {
 public:
  ~CCspMapStore() override { RemoveAll(true); }

 protected:
  void DestroyObject(void* object) override { delete static_cast<Record*>(object); }
};

class CWrapperCSP : public CProviderWrapper<CSerializeCSP, CspFunctionTable> {
 public:
  CWrapperCSP();
  ~CWrapperCSP() override;
  CWrapperCSP(const CWrapperCSP&) = delete;
  CWrapperCSP& operator=(const CWrapperCSP&) = delete;

  // True when loaded; else loads with the shared configuration.
  bool EnsureInitialized(bool server) override;
  bool Reconnect(bool retry) override;
  void Unload() override;
  void IdleCheck() override;

  u32 GetOpenContexts() const { return openContexts_.load(); }
  u32 GetProxyCount();
  u32 GetMappedContextCount();

  // How a proxy serializer is made for a window station (a test replaces
  // it); null when it cannot be initialised.
  using ProxyFactory = std::unique_ptr<CSerializeCSP> (*)(const std::string& windowStation);
  void SetProxyFactory(ProxyFactory factory) { proxyFactory_ = factory; }

  CspBool CPAcquireContext(CspHandle* prov, const char* container, u32 flags, void* vtable);
  CspBool CPCreateHash(CspHandle prov, u32 algId, CspHandle key, u32 flags, CspHandle* hash);
  CspBool CPDecrypt(CspHandle prov, CspHandle key, CspHandle hash, CspBool final, u32 flags, u8* data,
                    u32* dataLength);
  CspBool CPDeriveKey(CspHandle prov, u32 algId, CspHandle baseHash, u32 flags, CspHandle* key);
  CspBool CPDestroyHash(CspHandle prov, CspHandle hash);
  CspBool CPDestroyKey(CspHandle prov, CspHandle key);
  CspBool CPDuplicateHash(CspHandle prov, CspHandle hash, u32* reserved, u32 flags, CspHandle* newHash);
  CspBool CPDuplicateKey(CspHandle prov, CspHandle key, u32* reserved, u32 flags, CspHandle* newKey);
  CspBool CPEncrypt(CspHandle prov, CspHandle key, CspHandle hash, CspBool final, u32 flags, u8* data,
                    u32* dataLength, u32 bufferLength);
  CspBool CPExportKey(CspHandle prov, CspHandle key, CspHandle exportKey, u32 blobType, u32 flags, u8* data,
                      u32* dataLength);
  CspBool CPGenKey(CspHandle prov, u32 algId, u32 flags, CspHandle* key);
  CspBool CPGenRandom(CspHandle prov, u32 length, u8* buffer);
  CspBool CPGetHashParam(CspHandle prov, CspHandle hash, u32 param, u8* data, u32* dataLength, u32 flags);
  CspBool CPGetKeyParam(CspHandle prov, CspHandle key, u32 param, u8* data, u32* dataLength, u32 flags);
  CspBool CPGetProvParam(CspHandle prov, u32 param, u8* data, u32* dataLength, u32 flags);
  CspBool CPGetUserKey(CspHandle prov, u32 keySpec, CspHandle* key);
  CspBool CPHashData(CspHandle prov, CspHandle hash, const u8* data, u32 length, u32 flags);
  CspBool CPHashSessionKey(CspHandle prov, CspHandle hash, CspHandle key, u32 flags);
  CspBool CPImportKey(CspHandle prov, const u8* data, u32 length, CspHandle importKey, u32 flags,
                      CspHandle* key);
  CspBool CPReleaseContext(CspHandle prov, u32 flags);
  CspBool CPSetHashParam(CspHandle prov, CspHandle hash, u32 param, const u8* data, u32 flags);
  CspBool CPSetKeyParam(CspHandle prov, CspHandle key, u32 param, const u8* data, u32 flags);
  CspBool CPSetProvParam(CspHandle prov, u32 param, const u8* data, u32 flags);
  CspBool CPSignHash(CspHandle prov, CspHandle hash, u32 keySpec, const char16_t* description, u32 flags,
                     u8* signature, u32* signatureLength);
  CspBool CPVerifySignature(CspHandle prov, CspHandle hash, const u8* signature, u32 signatureLength,
                            CspHandle publicKey, const char16_t* description, u32 flags);

 private:
  // Where one call goes.
  struct Route {
    CSerializeCSP* serializer = nullptr;  // a proxy's, or this object in send mode
    std::shared_ptr<CspProxyEntry> entry;  // held while the call runs
    CspHandle handle = 0;
  };
  template <typename Local, typename Remote>
  CspBool Run(CspHandle prov, Local local, Remote remote);
  // The call's result as CryptoAPI answers it.
  static CspBool Finish(u32 code);
  bool ProviderEnabled() override;
  bool FillTable(CspFunctionTable* table) override;
  void ReadSettings(CConfig* config, const char* section) override;
  Route Resolve(CspHandle prov);
  bool EnsureMaps();
  std::shared_ptr<CspProxyEntry> FindProxy(const char* container, u32* entryHandle);
  void DropMapped(u32 mapHandle);
  void ReleaseOpenContext();

  std::atomic<u32> openContexts_{0};
  // Guards the two maps; taken after the call lock, never across a call.
  std::recursive_mutex mapLock_;
  bool mapsReady_ = false;
  CCspMapStore<std::shared_ptr<CspProxyEntry>> proxies_;
  CCspMapStore<CspProxyContext> contexts_;
  u32 idleTimeoutSeconds_ = 604800;
  ProxyFactory proxyFactory_ = nullptr;
  std::atomic<std::thread::id> reloader_{};
  bool ReloadingHere() const { return reloader_.load() == std::this_thread::get_id(); }
};

// The process-wide object.
CWrapperCSP& WrapperCspGet();
