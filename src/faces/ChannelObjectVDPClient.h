// The client machine's end of a Horizon VDP conversation, one per plug-in
// instance: it echoes "PING" and runs each "REMOTE" frame through a
// combined dispatcher, which relays it to this machine's agent or service.
#pragma once

#include <memory>
#include <mutex>

#include "faces/ChannelObjectVDP.h"

class CWrapperCombined;

class CChannelObjectVDPClient : public CChannelObjectVDP {
 public:
  CChannelObjectVDPClient(CManagerVDP* manager, bool detail);
  ~CChannelObjectVDPClient() override;

  void OnInvoke(void* message) override;

  void EchoPing(void* message, void* answer);
  void ProcessRemote(void* message, void* answer);
  bool GetProcessingObjects(CWrapperCombined** processor, u8** buffer, u32* capacity);

 private:
  // Appends the value as a parameter of the answer, else as a return value
  // of the incoming message.
  bool AppendAnswer(void* message, void* answer, const VdpVariant* value);

  std::mutex lock_;
  std::unique_ptr<u8[]> buffer_;
  u32 capacity_ = 0;
  std::unique_ptr<CWrapperCombined> processor_;
};
