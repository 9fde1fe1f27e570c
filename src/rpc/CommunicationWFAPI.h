// The virtual-channel transport over a Citrix ICA channel (the wfapi
// library's channel functions). Citrix channel names have at most seven
// characters, and its channels take no open flags.
#pragma once

#include "rpc/CommunicationWTS.h"

constexpr u32 kWfapiChannelNameLimit = 7;
constexpr u32 kWfapiDefaultStyle = 64;

class CCommunicationWFAPI : public CCommunicationWTS {
 public:
  CCommunicationWFAPI(const char* name, const char* arguments, bool trace);
  // Closes here, while the channel functions are still Citrix's.
  ~CCommunicationWFAPI() override;

  bool DefaultChannelName(CConfig* config, char* buffer, u32 size) override;
  void* OpenChannel(u32 session, const char* channelName, u32 flags) override;
  bool CloseChannelHandle(void* handle) override;
  bool WriteChannel(void* handle, const u8* bytes, u32 length, u32* written) override;
  bool ReadChannel(void* handle, u32 timeout, u8* buffer, u32 size, u32* read) override;

  // With "-message" shows a message box on the client and returns its
  // answer (0 on failure); without it connects and returns whether the
  // opening exchange succeeded.
  virtual u32 SendMessage(const char* command);
};
