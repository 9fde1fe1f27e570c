// The channel object of a Horizon channel: one request written to the
// channel, its response read in channel chunks (a CHANNEL_PDU_HEADER and
// data, the last flagged), one exchange at a time. A ping is a request
// "PING", its number and filler bytes that the client echoes.
#pragma once

#include <memory>
#include <mutex>

#include "core/Types.h"
#include "rpc/ChannelReplies.h"
#include "rpc/VdpChannel.h"

class CManagerVDP;

constexpr u8 kVdpPingTag[4] = {'P', 'I', 'N', 'G'};

class CChannelObjectVDP : public CVdpChannelObject {
 public:
  CChannelObjectVDP(CManagerVDP* manager, bool trace);
  ~CChannelObjectVDP() override;
  CChannelObjectVDP(const CChannelObjectVDP&) = delete;
  CChannelObjectVDP& operator=(const CChannelObjectVDP&) = delete;

  bool Transmit(const u8* request, u32 length, u8* response, u32* responseLength, u32 timeout) override;
  bool Ping(u32 count, u32 size, u32 timeout) override;

  // The manager hands the open channel over (null detaches it).
  void Attach(void* handle, u32 maxTransmit);
  bool IsAttached();
  CManagerVDP* GetManager() const { return manager_; }

 private:
  CManagerVDP* manager_;
  bool trace_;
  void* handle_ = nullptr;
  u32 maxTransmit_ = 0;
  std::mutex lock_;
  std::unique_ptr<CChannelReplies> replies_;
};
