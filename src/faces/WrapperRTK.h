// The process-wide remote-token wrapper: the one object through which the
// remote-token slots reach a remote-token table. It loads, in this order, a
// kit library named by "Library" of section "Service RTK" (whose
// R_GetFunctionList fills the table), send mode to the serving process, or
// the library's own table of its PKCS#11 tokens. A server load (the
// service's component "RTK") serves the own table to other processes.
//
// A kit library that is configured but cannot be loaded, or fills no table,
// fails the load: remote tokens never fall back to the own table unseen.
//
// Log tag "WrapperRTK".
#pragma once

#include <atomic>
#include <mutex>

#include "core/Types.h"
#include "rpc/RemoteTokenOperations.h"
#include "rpc/SerializeRTK.h"
#include "system/Load.h"

class CConfig;

class CWrapperRTK : public CSerializeRTK, public CRemoteTokenOperations {
 public:
  CWrapperRTK();
  ~CWrapperRTK() override;
  CWrapperRTK(const CWrapperRTK&) = delete;
  CWrapperRTK& operator=(const CWrapperRTK&) = delete;

  // The load (once; later calls answer whether it stands).
  bool Load(CConfig* config, bool server, bool withoutConnection, bool noSend);
  bool EnsureInitialized(bool server) override;
  void Unload() override;
  // A kit library's table from "Library" of the section; false when none
  // is configured, loadable or filling.
  bool LoadExternalLibrary(CConfig* config, const char* section);

  bool IsLoaded() const { return loaded_.load(std::memory_order_acquire); }
  bool IsSending() const { return sending_.load(); }
  bool IsServing() const { return serving_; }
  bool UsesKit() { return kit_.IsLoaded(); }

  CK_RV Connect() override;
  CK_RV Disconnect() override;
  CK_RV Update(u32* counter, char** text) override;
  CK_RV Read(const char* name, char** text) override;
  CK_RV Open(u32 key, const char* pin, u32* flags) override;
  CK_RV Close(u32 key, u32* flags) override;
  CK_RV Status(u32 key, u32* flags, CK_BBOOL* loggedIn) override;
  CK_RV Sign(const char* name, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output,
             u32* outputLength) override;
  CK_RV Decrypt(const char* name, CK_MECHANISM* mechanism, const u8* data, u32 length, u8* output,
                u32* outputLength) override;
  CK_RV DeriveKey(const char* name, CK_MECHANISM* mechanism, u8* output, u32* outputLength) override;

 protected:
  void CloseConnectionContexts(void* connection) override;

 private:
  std::recursive_mutex loadMutex_;
  std::atomic<bool> loaded_{false};
  std::atomic<bool> sending_{false};
  bool serving_ = false;
  bool loading_ = false;
  CLoad kit_;
  RtkFunctionList functions_{};
};

// The process-wide object.
CWrapperRTK& WrapperRtkGet();
