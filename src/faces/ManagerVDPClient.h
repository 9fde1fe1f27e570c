// The process-wide client manager behind the Horizon VDP plug-in exports:
// its channel objects answer the remote desktop's commands.
#pragma once

#include "faces/ManagerVDP.h"

class CManagerVDPClient : public CManagerVDP {
 public:
  CManagerVDPClient() : CManagerVDP(nullptr, false) {}
  CChannelObjectVDP* CreateChannelObject() override;
};

CManagerVDPClient& ManagerVDPClient();

extern "C" {
bool VDPService_PluginGetTokenName(char* buffer, i32 length);
bool VDPService_PluginInit(const VdpInterfaceRecord* record);
bool VDPService_PluginExit();
bool VDPService_PluginCreateInstance(void* instance, void** object);
bool VDPService_PluginDestroyInstance(void* object);
}
