// The Horizon channel manager of the session host: it opens the server end
// of a named channel through the Horizon bridge, waiting for the client's
// plug-in to offer it, and hands it to a channel object.
#pragma once

#include <mutex>

#include "core/Types.h"
#include "rpc/VdpChannel.h"

constexpr u32 kVdpMinTransmit = 256;
constexpr u32 kVdpMaxTransmit = 1048576;
constexpr u32 kVdpDefaultTransmit = 65536;

class CChannelObjectVDP;

class CManagerVDP : public CVdpChannelManager {
 public:
  // An empty name takes the module's file-name key.
  CManagerVDP(const char* channelName, bool trace);
  ~CManagerVDP() override;
  CManagerVDP(const CManagerVDP&) = delete;
  CManagerVDP& operator=(const CManagerVDP&) = delete;

  u32 SetMaxTransmitSize(u32 size) override;
  bool ServerInit(u32 session, u32 channelType, bool encrypt, bool compress, CVdpChannelObject* channel,
                  u32 readyMs, u32 pollMs) override;
  void ServerExit(u32 session, CVdpChannelObject* channel) override;

  const char* GetChannelName() const { return channelName_; }
  u32 GetMaxTransmitSize() const { return maxTransmit_; }
  u32 GetChannelType() const { return channelType_; }
  bool GetTrace() const { return trace_; }

 private:
  char channelName_[64] = {};
  bool trace_;
  u32 maxTransmit_ = kVdpDefaultTransmit;
  u32 channelType_ = 0;
  void* handle_ = nullptr;
  CChannelObjectVDP* attached_ = nullptr;
  std::mutex lock_;
};

// Registers the two classes as the makers of the "vdp" transport (done
// once when the library loads; callable again).
void ManagerVdpRegister();
