// The Horizon VDP plug-in manager. On the client machine the host's VDP
// service loads this library as a plug-in and drives one process-wide
// client manager through the five exports; in the remote desktop the "vdp"
// transport makes one server manager per connection, which opens the
// session's server channel and waits until its channel object is ready.
// Every host call goes through the interface tables asked for by
// identifier. Log tag "VDP".
#pragma once

#include "core/Event.h"
#include "core/Types.h"
#include "faces/ServiceVDP.h"
#include "faces/VdpHost.h"
#include "rpc/VdpChannel.h"

constexpr u32 kVdpMinTransmit = 256;
constexpr u32 kVdpMaxTransmit = 1048576;
constexpr u32 kVdpDefaultTransmit = 65536;
constexpr u32 kVdpNameSize = 32;
constexpr u32 kVdpTypeUnknown = 0;
constexpr u32 kVdpTypeMain = 1;
constexpr u32 kVdpTypeVchan = 2;
constexpr u32 kVdpTypeTcp = 3;
constexpr u32 kVdpTypeTcpRaw = 4;
// The call-trace group of the manager's lines.
constexpr u32 kVdpTraceGroup = 31;

class CChannelObjectVDP;

class CManagerVDP : public CServiceVDP, public CVdpChannelManager {
 public:
  // A null name leaves the channel name to the settings.
  CManagerVDP(const char* name, bool detail);
  ~CManagerVDP() override;
  CManagerVDP(const CManagerVDP&) = delete;
  CManagerVDP& operator=(const CManagerVDP&) = delete;

  virtual bool PluginGetTokenName(char* buffer, u32 length);
  virtual bool PluginInit(const VdpInterfaceRecord* record);
  virtual bool PluginExit();
  virtual bool PluginCreateInstance(void* instance, void** object);
  virtual bool PluginDestroyInstance(void* object);
  virtual CChannelObjectVDP* CreateChannelObject();
  virtual void DestroyChannelObject(CChannelObjectVDP* object);

  bool SetChannelName(const char* text);
  void SetMaxTransmit(u32 bytes);
  bool ReadSettings();
  bool IsAvailable() override;
  bool Init(bool server, const VdpInterfaceRecord* record);
  bool ServerInit(u32 session, u32 channelType, bool encryption, bool compression, CVdpChannelObject* object,
                  u32 readyMs, u32 pollMs) override;
  bool ServerExit(u32 session, CVdpChannelObject* object) override;
  bool ClientInit(const VdpInterfaceRecord* record);
  bool ClientExit();
  // Pumps the host's notifications on this thread until the event is set
  // (true) or the time is over.
  bool PumpWait(CEvent* event, u32 timeout);

  u32 SetMaxTransmitSize(u32 size) override {
    SetMaxTransmit(size);
    return maxTransmit_;
  }

  bool IsDetail() const { return detail_; }
  bool IsServer() const { return server_; }
  bool IsInitialized() const { return initialized_; }
  u32 GetMaxTransmit() const { return maxTransmit_; }
  u32 GetChannelType() const { return channelType_; }
  void SetChannelType(u32 type) { channelType_ = type; }
  bool GetCompression() const { return compression_; }
  bool GetEncryption() const { return encryption_; }
  u32 GetReadyTimeout() const { return readyTimeout_; }
  const char* GetChannelName() const { return channelName_; }
  const char* GetObjectName() const { return objectName_; }
  const char* GetTypeCommand() const { return typeCommand_; }

  const VdpServiceChannelTable& ServiceChannel() const { return serviceChannel_; }
  const VdpChannelObjectTable& ChannelObject() const { return channelObject_; }
  const VdpChannelContextTable& ChannelContext() const { return channelContext_; }
  const VdpVariantTable& Variant() const { return variant_; }
  bool HasMessageInterfaces() const { return channelContext_.getNamedCommand && variant_.init; }

  static const VdpChannelSink kChannelSink;
  static const VdpObjectSink kObjectSink;
  static const VdpRequestSink kRequestSink;

 private:
  // The shared server channel goes through ServiceVDP(), never through the
  // manager's own binder part.
  using CServiceVDP::ServerExit;
  using CServiceVDP::ServerInit;

  bool detail_;
  u32 maxTransmit_ = 0;
  u32 readyTimeout_ = 0;
  u32 pollInterval_ = 0;
  bool server_ = false;
  bool initialized_ = false;
  u32 channelType_ = kVdpTypeMain;
  bool compression_ = true;
  bool encryption_ = true;
  char channelName_[kVdpNameSize + 1] = {};
  char objectName_[kVdpNameSize + 4 + 1] = {};
  char typeCommand_[kVdpNameSize + 1] = "ChannelType";
  VdpInterfaceRecord record_{};
  VdpServiceChannelTable serviceChannel_{};
  VdpChannelObjectTable channelObject_{};
  VdpChannelContextTable channelContext_{};
  VdpVariantTable variant_{};
  VdpOpaqueTable overlay_{};
  VdpOpaqueTable streamData_{};
  VdpOpaqueTable observer_{};
};

// Registers the server manager and channel object as the makers of the
// "vdp" transport (done once when the library loads; callable again).
void ManagerVdpRegister();

// The remote-desktop questions and the plug-in registration.
bool VdpIsRemoteSession(const char* argument);
bool VdpSetupPlugin(bool install, const char* arguments);
void VdpTestCommand(const char* arguments);
const char* VdpStateName(i32 state);
const char* VdpObjectStateName(i32 state);
const char* VdpChannelTypeName(u32 type);
