// One end of a Horizon VDP RPC conversation: registration with the host,
// the host's channel object and its life, the channel-type handshake,
// readiness, messages and the count of messages still unanswered. The
// server and client objects add the commands that travel once it is
// ready.
#pragma once

#include <mutex>

#include "core/Event.h"
#include "core/Types.h"
#include "faces/VdpHost.h"

class CManagerVDP;

constexpr u32 kVdpNoCookie = 0xFFFFFFFF;

class CChannelObjectVDP {
 public:
  CChannelObjectVDP(CManagerVDP* manager, bool detail);
  virtual ~CChannelObjectVDP();
  CChannelObjectVDP(const CChannelObjectVDP&) = delete;
  CChannelObjectVDP& operator=(const CChannelObjectVDP&) = delete;

  virtual void OnReady() {}
  virtual void OnNotReady() {}
  virtual void OnRequestDone(u32 requestId, void* message) {
    (void)requestId;
    (void)message;
  }
  virtual void OnRequestAbort(u32 requestId, bool byUser, i32 reason) {
    (void)requestId;
    (void)byUser;
    (void)reason;
  }
  virtual void OnInvoke(void* message) { (void)message; }

  bool RegisterSink(void* instance);
  bool UnregisterSink();
  bool ConnectChannel();
  bool DisconnectChannel();
  bool CreateObject();
  bool DestroyObject();
  void OnObjectConnected();
  void OnChannelTypeCommand(void* message);
  void SetReady();
  bool CreateMessage(void** message);
  bool DestroyMessage(void* message);
  bool Send(void* message, bool forced);
  void CountPending(bool sent);
  bool WaitPending(u32 timeout);
  bool WaitReady(u32 timeout);

  // The host's notifications, with this object as user data.
  void HostConnectionStateChanged(i32 first, i32 second);
  void HostChannelStateChanged(i32 first, i32 second);
  void HostPeerObjectCreated(const char* name);
  void HostInvoke(void* message);
  void HostObjectStateChanged();
  void HostRequestDone(u32 requestId, void* message);
  void HostRequestAbort(u32 requestId, bool byUser, i32 reason);

  CManagerVDP* GetManager() const { return manager_; }
  bool IsReady() const { return ready_; }
  bool IsChannelConnected() const { return channelConnected_; }
  bool HasHostObject() const { return object_ != nullptr; }
  u32 GetPendingCount() const { return pending_; }
  u32 GetObjectOptions() const { return objectOptions_; }
  bool IsDetail() const { return detail_; }

 protected:
  // The named command of a message ("" when it has none).
  bool ReadNamedCommand(void* message, char (&name)[33]);
  // Parameter i of the message, a copy the caller clears with ClearValue
  // (cleared already when it cannot be read).
  bool ReadParam(void* message, i32 index, VdpVariant* value);
  void ClearValue(VdpVariant* value);
  i32 ParamCount(void* message);
  void* GetHostObject() const { return object_; }

 private:
  bool RequestSideChannel(u32 kind);

  CManagerVDP* manager_;
  bool detail_;
  void* instance_ = nullptr;
  void* object_ = nullptr;
  u32 cookie_ = kVdpNoCookie;
  bool channelConnected_ = false;
  bool channelState_ = false;
  bool sidePending_ = false;
  bool ready_ = false;
  CEvent readyEvent_;
  std::mutex pendingLock_;
  CEvent idleEvent_;
  u32 pending_ = 0;
  u32 objectOptions_ = 0;
};
