// What the "vdp" transport needs of the Horizon channel plug-in classes:
// a channel manager that starts and stops the server end of a named
// channel, and a channel object that carries one request and its response.
// The remote-desktop face implements them and registers their maker; until
// it does, "vdp" connections fail.
#pragma once

#include "core/Types.h"

class CVdpChannelObject {
 public:
  virtual ~CVdpChannelObject() = default;
  // The response length is the capacity on entry and the bytes received on
  // return; true when a response arrived.
  virtual bool Transmit(const u8* request, u32 length, u8* response, u32* responseLength, u32 timeout) = 0;
  // True when every ping was answered.
  virtual bool Ping(u32 count, u32 size, u32 timeout) = 0;
};

class CVdpChannelManager {
 public:
  virtual ~CVdpChannelManager() = default;
  virtual u32 SetMaxTransmitSize(u32 size) = 0;
  virtual bool ServerInit(u32 session, u32 channelType, bool encrypt, bool compress,
                          CVdpChannelObject* channel, u32 readyMs, u32 pollMs) = 0;
  virtual bool ServerExit(u32 session, CVdpChannelObject* channel) = 0;
};

struct VdpChannelMaker {
  CVdpChannelManager* (*makeManager)(const char* channelName, bool trace);
  CVdpChannelObject* (*makeChannel)(CVdpChannelManager* manager, bool trace);
};

// Registers (null removes) the maker of the plug-in classes.
void VdpChannelSetMaker(const VdpChannelMaker* maker);
const VdpChannelMaker* VdpChannelGetMaker();
