// The remote desktop's end of a Horizon VDP conversation: it tells the
// client the channel type and sends the "REMOTE" frames and "PING" checks
// of the "vdp" transport. In message mode the answers arrive through the
// request callbacks while the sender pumps the host; on the raw stream
// type one worker thread writes framed requests to the host's socket and
// reads the framed replies.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "core/Event.h"
#include "faces/ChannelObjectVDP.h"
#include "rpc/VdpChannel.h"
#include "system/OsThread.h"

constexpr u32 kVdpWorkerNone = 0;
constexpr u32 kVdpWorkerPing = 1;
constexpr u32 kVdpWorkerRemote = 2;
constexpr u32 kVdpStreamPing = 1;
constexpr u32 kVdpStreamPingReply = 2;
constexpr u32 kVdpStreamRemote = 3;
constexpr u32 kVdpStreamRemoteReply = 4;
constexpr u32 kVdpReceiveMinimum = 16384;

class CChannelObjectVDPServer : public CChannelObjectVDP, public CVdpChannelObject {
 public:
  CChannelObjectVDPServer(CManagerVDP* manager, bool detail) : CChannelObjectVDP(manager, detail) {}
  ~CChannelObjectVDPServer() override;

  bool RemoteCall(const u8* request, u32 size, u8* reply, u32* replyLength, u32 timeout);
  bool Ping(u32 count, u32 size, u32 timeout) override;

  bool Transmit(const u8* request, u32 length, u8* response, u32* responseLength, u32 timeout) override {
    return RemoteCall(request, length, response, responseLength, timeout);
  }

  void OnRequestDone(u32 requestId, void* message) override;
  void OnRequestAbort(u32 requestId, bool byUser, i32 reason) override;
  // True when the reply belonged to the request in flight (a late reply of
  // an earlier one is dropped).
  bool OnPingReply(u32 requestId, u32 stamp);
  bool OnRemoteReply(u32 requestId, const u8* data, u32 length);

  // The raw stream side.
  i32 GetStreamSocket();
  bool StartWorker(u32 mode, u32 timeout);
  void StopWorker();
  bool BuildStreamRequest(const VdpStreamDataTable& stream, i32 socket, VdpStreamBlock* message, u32* expected);
  bool SendStreamRequest(i32* error);
  bool ReserveReceiveBuffer(u32 size);
  // One read from the socket, then the whole frames held: 1 when the
  // request in flight got its answer, 0 when it still waits (a partial or
  // foreign frame), -1 on a read error or a frame that cannot be read.
  i32 ReceiveStreamReplies();
  // The frames held in the receive buffer, as above without the read.
  i32 HandleStreamReplies();
  void CloseWorkerHandles();
  // Bytes for the reader as if they had been received (fuzzing and tests).
  i32 FeedStreamReplies(const u8* bytes, u32 length);

  u32 GetPingsSent() const { return pingsSent_; }
  u32 GetPingReplies() const { return pingReplies_; }
  u32 GetWorkerMode() const { return mode_; }
  bool IsWorkerRunning() const { return running_ != 0; }
  // The payload text of the next ping of the size.
  static void PingText(u32 sent, u32 size, char* text);

 private:
  static u32 WorkerThread(void* self);
  void WorkerLoop();
  // A new request in flight: nothing answered yet.
  void BeginRequest(u32 id);
  void AbortRequest(i32 reason);
  // Hands the kept request to the worker and waits for its end.
  bool RunStreamRequest(u32 timeout);

  std::recursive_mutex lock_;
  u32 pingSize_ = 0;
  u32 pingsSent_ = 0;
  u32 pingReplies_ = 0;
  const u8* request_ = nullptr;
  u32 requestSize_ = 0;
  u8* reply_ = nullptr;
  u32 replyCapacity_ = 0;

  // What the reply callbacks and the caller share.
  std::mutex replyLock_;
  u32 expected_ = 0;  // the id or sequence of the request in flight
  bool inFlight_ = false;
  bool completed_ = false;
  bool answered_ = false;
  bool replyFailed_ = false;
  u32 replyLength_ = 0;

  OsThread* worker_ = nullptr;
  std::atomic<u32> mode_{kVdpWorkerNone};
  bool workerEncryption_ = false;
  bool workerCompression_ = false;
  std::atomic<u32> running_{0};
  std::vector<u8> receive_;
  u32 held_ = 0;
  u32 skip_ = 0;  // bytes still to come of a frame too large to hold
  CEvent sendEvent_;
  CEvent doneEvent_;
  std::atomic<bool> abandon_{false};
  u32 sequence_ = 0;
};
