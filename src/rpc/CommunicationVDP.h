// The virtual-channel transport over a Horizon VDP service channel: the
// Horizon plug-in classes (a channel manager and its channel object) carry
// each request and its response. A connection named "PING" only opens the
// channel, for the channel test of the ping command.
#pragma once

#include "rpc/CommunicationWTS.h"

class CVdpChannelManager;
class CVdpChannelObject;

// Channel types of the channel manager.
constexpr u32 kVdpChannelMain = 1;
constexpr u32 kVdpChannelVchan = 2;
constexpr u32 kVdpChannelTcp = 3;
constexpr u32 kVdpChannelTcpRaw = 4;
constexpr u32 kVdpDefaultReady = 10000;
constexpr u32 kVdpDefaultPoll = 10;

class CCommunicationVDP : public CCommunicationWTS {
 public:
  CCommunicationVDP(const char* name, const char* arguments, bool trace);
  ~CCommunicationVDP() override;

  bool Connect(CConfig* config, bool listen, u32 size) override;
  void Close() override;
  void CloseChannel() override;
  bool TransmitChunks(const u8* request, u32 length, u8* response, u32* responseLength, u32 timeout,
                      bool* close) override;
  bool IsChannelClosed() override;

  virtual bool Ping(u32 count, u32 size, u32 timeout);
  virtual bool ParseVdpArguments(CConfig* config, u32* session, char* channelName, u32 nameSize, u32* type,
                                 bool* encrypt, bool* compress, u32* ready, u32* poll);
  // "MAIN", "VCHAN", "TCP" or "TCPRAW" (case ignored); false otherwise.
  virtual bool ParseChannelType(const char* text, u32* type);

  CVdpChannelManager* GetManager() const { return manager_; }
  u32 GetSessionId() const { return sessionId_; }

 private:
  CVdpChannelManager* manager_ = nullptr;
  CVdpChannelObject* channelObject_ = nullptr;
  u32 sessionId_ = 0;
};
