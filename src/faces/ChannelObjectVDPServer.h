// The remote desktop's end of a Horizon VDP conversation: it tells the
// client the channel type and sends the "REMOTE" frames and "PING" checks
// of the "vdp" transport, whose answers arrive through the request
// callbacks while the sender pumps the host.
#pragma once

#include <mutex>

#include "faces/ChannelObjectVDP.h"
#include "rpc/VdpChannel.h"

class CChannelObjectVDPServer : public CChannelObjectVDP, public CVdpChannelObject {
 public:
  CChannelObjectVDPServer(CManagerVDP* manager, bool detail) : CChannelObjectVDP(manager, detail) {}
  ~CChannelObjectVDPServer() override = default;

  bool RemoteCall(const u8* request, u32 size, u8* reply, u32* replyLength, u32 timeout);
  bool Ping(u32 count, u32 size, u32 timeout) override;

  bool Transmit(const u8* request, u32 length, u8* response, u32* responseLength, u32 timeout) override {
    return RemoteCall(request, length, response, responseLength, timeout);
  }

  void OnRequestDone(u32 requestId, void* message) override;
  void OnRequestAbort(u32 requestId, bool byUser, i32 reason) override;
  void OnPingReply(u32 requestId, u32 stamp);
  void OnRemoteReply(u32 requestId, const u8* data, u32 length);

  u32 GetPingsSent() const { return pingsSent_; }
  u32 GetPingReplies() const { return pingReplies_; }
  // The payload text of the next ping of the size.
  static void PingText(u32 sent, u32 size, char* text);

 private:
  std::recursive_mutex lock_;
  u32 pingSize_ = 0;
  u32 pingsSent_ = 0;
  u32 pingReplies_ = 0;
  const u8* request_ = nullptr;
  u32 requestSize_ = 0;
  u8* reply_ = nullptr;
  u32 replyCapacity_ = 0;
  u32 replyLength_ = 0;
};
