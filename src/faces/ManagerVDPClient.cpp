#include "faces/ManagerVDPClient.h"

#include "faces/ChannelObjectVDPClient.h"

CChannelObjectVDP* CManagerVDPClient::CreateChannelObject() {
  return new (std::nothrow) CChannelObjectVDPClient(this, IsDetail());
}

CManagerVDPClient& ManagerVDPClient() {
  static CManagerVDPClient manager;
  return manager;
}

extern "C" {

__attribute__((visibility("default"))) bool VDPService_PluginGetTokenName(char* buffer, i32 length) {
  return length > 0 && ManagerVDPClient().PluginGetTokenName(buffer, static_cast<u32>(length));
}

__attribute__((visibility("default"))) bool VDPService_PluginInit(const VdpInterfaceRecord* record) {
  if (!record) return false;
  const VdpInterfaceRecord copy = *record;
  return ManagerVDPClient().PluginInit(&copy);
}

__attribute__((visibility("default"))) bool VDPService_PluginExit() { return ManagerVDPClient().PluginExit(); }

__attribute__((visibility("default"))) bool VDPService_PluginCreateInstance(void* instance, void** object) {
  return ManagerVDPClient().PluginCreateInstance(instance, object);
}

__attribute__((visibility("default"))) bool VDPService_PluginDestroyInstance(void* object) {
  return ManagerVDPClient().PluginDestroyInstance(object);
}
}
