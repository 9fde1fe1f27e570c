// The load and release that the CryptoAPI and key storage wrappers share:
// nothing while the provider is off; send mode when a send name is set or
// the client mask names the component (no-send: never), falling back to
// local work where "AllowLocal" allows; the provider's local table unless
// sending; a server load serves the table.
//
// Each wrapper names its log tag and component and says whether its
// provider is on, how its table is filled and what else its section holds.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Config.h"
#include "core/Trace.h"
#include "core/Types.h"

template <typename Serializer, typename Table>
class CProviderWrapper : public Serializer {
 public:
  CProviderWrapper(const char* tag, u32 componentIndex) : tag_(tag), componentIndex_(componentIndex) {}

  bool Load(CConfig* config, bool server, bool withoutConnection, bool noSend) {
    std::lock_guard<std::recursive_mutex> hold(loadMutex_);
    if (loaded_.load()) return true;
    // A provider that is off loads nothing and says nothing.
    if (!ProviderEnabled()) return false;
    loading_ = true;
    const bool ok = LoadLocked(config, server, withoutConnection, noSend);
    loading_ = false;
    if (!ok) {
      TraceMessage("%s - Load failed", tag_);
      sending_.store(false);
      serving_ = false;
      return false;
    }
    const char* info = this->GetConnectionInfo();
    TraceMessage("%s - Loaded (server='%s' send='%s')", tag_, serving_ && info ? info : "no",
                 sending_.load() && info ? info : "no");
    // Only now may other threads use the wrapper: the table is complete.
    loaded_.store(true, std::memory_order_release);
    return true;
  }

  bool IsLoaded() const { return loaded_.load(std::memory_order_acquire); }
  bool IsSending() const { return sending_.load(); }
  bool IsServing() const { return serving_; }

 protected:
  virtual bool ProviderEnabled() = 0;
  virtual bool FillTable(Table* table) = 0;
  // The section's further settings, read at each load.
  virtual void ReadSettings(CConfig* /*config*/, const char* /*section*/) {}

  bool LoadWithSharedConfig(bool server) {
    if (loaded_.load(std::memory_order_acquire)) return true;
    CConfig* config = GetConfig();
    const bool loaded = Load(config, server, false, false);
    if (config) ReleaseConfig(config);
    return loaded;
  }

  // Under loadMutex_: the serializer's unload and, when the wrapper was
  // loaded, its release; false when there was nothing to release. The
  // serializer's own reset while it loads releases nothing.
  bool ReleaseLoad() {
    if (loading_ || !loaded_.load()) {
      Serializer::Unload();
      return false;
    }
    Serializer::Unload();
    loaded_.store(false, std::memory_order_release);
    sending_.store(false);
    serving_ = false;
    this->SetSendMode(false);
    std::memset(&functions_, 0, sizeof functions_);
    TraceMessage("%s - Released", tag_);
    return true;
  }

  std::recursive_mutex loadMutex_;
  std::atomic<bool> loaded_{false};
  std::atomic<bool> sending_{false};
  bool serving_ = false;
  bool loading_ = false;  // under loadMutex_
  Table functions_{};

 private:
  bool LoadLocked(CConfig* config, bool server, bool withoutConnection, bool noSend) {
    char* section = this->GetSectionName();
    if (!section) return false;
    // The call lock of local work follows "LockMode" as the connection's does.
    this->lockMode_ = this->GetConfigNumber(config, section, "LockMode", 1);
    this->idleCheck_ = this->GetConfigNumber(config, section, "IdleCheck", 3600);
    ReadSettings(config, section);
    bool send = false;
    bool ok = true;
    if (!noSend && this->ShouldSend(config, server, componentIndex_)) {
      send = true;
      this->SetSendMode(true);
      if (!this->InitializeProvider(config, false, withoutConnection, nullptr)) {
        send = false;
        this->SetSendMode(false);
        TraceMessage("%s - Remote connection failed", tag_);
        ok = this->AllowLocal(config, section, true);
      }
    }
    std::free(section);
    sending_.store(send);
    if (ok && (server || !send)) ok = FillTable(&functions_);
    if (ok && server) {
      ok = this->InitializeProvider(config, true, withoutConnection, &functions_);
      serving_ = ok;
    }
    if (!ok) std::memset(&functions_, 0, sizeof functions_);
    return ok;
  }

  const char* tag_;
  u32 componentIndex_;
};
