#include "faces/ManagerVDP.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/CallTrace.h"
#include "core/Config.h"
#include "core/Context.h"
#include "core/HelperProcess.h"
#include "core/HelperText.h"
#include "core/Option.h"
#include "core/StringUtil.h"
#include "core/TextList.h"
#include "core/Trace.h"
#include "faces/ChannelObjectVDP.h"
#include "faces/ChannelObjectVDPServer.h"
#include "rpc/CommunicationVDP.h"
#include "system/OsError.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"
#include "system/Registry.h"

namespace {

constexpr const char* kSection = "Service";
constexpr u32 kDefaultPendingWait = 10000;
constexpr u32 kDefaultPollStep = 10;
constexpr u32 kSettingItemSize = 260;

struct InterfaceRow {
  u32 numbers[3];
  const char* failure;
  int side;  // 0 both, 1 server only, 2 client only
};

// Each identifier after the first of a row is asked for only when the host
// refuses the one before.
constexpr InterfaceRow kInterfaces[] = {
    {{0x10, 0x06, 0}, "VDP - Failed to get service channel interface", 0},
    {{0x0F, 0x0A, 0x02}, "VDP - Failed to get channel object interface", 0},
    {{0x08, 0x03, 0}, "VDP - Failed to get channel context interface", 0},
    {{0x00, 0, 0}, "VDP - Failed to get variant interface", 0},
    {{0x04, 0, 0}, "VDP - Failed to get overlay guest interface", 1},
    {{0x07, 0x05, 0}, "VDP - Failed to get overlay client interface", 2},
    {{0x0E, 0x0C, 0}, "VDP - Failed to get stream data interface", 0},
    {{0x0D, 0, 0}, "VDP - Failed to get observer interface", 0},
};

CChannelObjectVDP* FromUser(void* user) { return static_cast<CChannelObjectVDP*>(user); }

void SinkConnectionState(void* user, i32 first, i32 second) {
  if (user) FromUser(user)->HostConnectionStateChanged(first, second);
}
void SinkChannelState(void* user, i32 first, i32 second) {
  if (user) FromUser(user)->HostChannelStateChanged(first, second);
}
void SinkPeerObject(void* user, const char* name) {
  if (user) FromUser(user)->HostPeerObjectCreated(name);
}
void SinkInvoke(void* user, void* message) {
  if (user) FromUser(user)->HostInvoke(message);
}
void SinkObjectState(void* user) {
  if (user) FromUser(user)->HostObjectStateChanged();
}
void SinkRequestDone(void* user, u32 id, void* message) {
  if (user) FromUser(user)->HostRequestDone(id, message);
}
void SinkRequestAbort(void* user, u32 id, bool byUser, i32 reason) {
  if (user) FromUser(user)->HostRequestAbort(id, byUser, reason);
}

// The call lines of one manager operation.
class CallLines {
 public:
  CallLines(const char* component, const char* call) : component_(component), call_(call) {
    TraceCall(kVdpTraceGroup, component_, call_, nullptr);
  }
  bool End(bool ok) {
    TraceCall(kVdpTraceGroup, component_, call_, ok ? "OK" : "FAILED");
    return ok;
  }

 private:
  const char* component_;
  const char* call_;
};

const char* UnknownName(i32 value) {
  // Built per call: two threads naming unknown values do not share a buffer.
  thread_local char buffer[32];
  std::snprintf(buffer, sizeof buffer, "UNKNOWN %d", value);
  return buffer;
}

CVdpChannelManager* MakeManager(const char* channelName, bool trace) {
  return new (std::nothrow) CManagerVDP(channelName && *channelName ? channelName : nullptr, trace);
}

CVdpChannelObject* MakeChannel(CVdpChannelManager* manager, bool trace) {
  return new (std::nothrow) CChannelObjectVDPServer(static_cast<CManagerVDP*>(manager), trace);
}

constexpr VdpChannelMaker kMaker = {MakeManager, MakeChannel};

const bool g_registered = (VdpChannelSetMaker(&kMaker), true);

}  // namespace

const VdpChannelSink CManagerVDP::kChannelSink = {1, SinkConnectionState, SinkChannelState, SinkPeerObject};
const VdpObjectSink CManagerVDP::kObjectSink = {1, SinkInvoke, SinkObjectState};
const VdpRequestSink CManagerVDP::kRequestSink = {1, SinkRequestDone, SinkRequestAbort};

void ManagerVdpRegister() {
  (void)g_registered;
  VdpChannelSetMaker(&kMaker);
}

CManagerVDP::CManagerVDP(const char* name, bool detail) : detail_(detail) {
  if (name) SetChannelName(name);
}

CManagerVDP::~CManagerVDP() = default;

bool CManagerVDP::SetChannelName(const char* text) {
  if (!text) return false;
  if (std::strcmp(text, "default") == 0) text = ContextText(&ProcessContext::key);
  if (std::strlen(text) >= kVdpNameSize) return false;
  char name[kVdpNameSize + 1] = {};
  StrCopyN(name, text, kVdpNameSize);
  char command[kVdpNameSize + 1] = "ChannelType";
  if (char* slash = std::strchr(name, '/')) {
    *slash = 0;
    const char* after = slash + 1;
    if (*after && std::strlen(after) < kVdpNameSize) StrCopyN(command, after, kVdpNameSize);
  }
  StrCopyN(channelName_, name, kVdpNameSize);
  StrCopyN(typeCommand_, command, kVdpNameSize);
  std::snprintf(objectName_, sizeof objectName_, "%sObj", channelName_);
  return true;
}

void CManagerVDP::SetMaxTransmit(u32 bytes) {
  const u32 clamped = bytes < kVdpMinTransmit   ? kVdpMinTransmit
                      : bytes > kVdpMaxTransmit ? kVdpMaxTransmit
                                                : bytes;
  if (clamped == maxTransmit_) return;
  maxTransmit_ = clamped;
  TraceMessage("VDP - Max transmit size %u bytes", maxTransmit_);
}

bool CManagerVDP::ReadSettings() {
  if (maxTransmit_ && channelName_[0]) return true;
  CConfig* config = GetConfig();
  if (!config) return false;
  if (TraceIsMessageOn()) detail_ = config->GetBoolDefault(kSection, "Debug", false);
  if (!channelName_[0]) {
    if (char* text =
            config->GetStringDup(kSection, "ChannelName", ContextText(&ProcessContext::key), false)) {
      for (u32 index = 0;; ++index) {
        char item[kSettingItemSize] = {};
        if (!StrGetField(text, ';', index, item, sizeof item) || !*item) break;
        if (SetChannelName(item)) break;
      }
      std::free(text);
    }
  }
  if (!maxTransmit_)
    SetMaxTransmit(config->GetDwordDefault(kSection, "ChannelMaxTransmit", kVdpDefaultTransmit));
  ReleaseConfig(config);
  return maxTransmit_ && channelName_[0];
}

bool CManagerVDP::IsAvailable() { return ServiceVDP().Bind() && ReadSettings(); }

bool CManagerVDP::Init(bool server, const VdpInterfaceRecord* record) {
  if (!record || !record->query) return false;
  void* tables[] = {&serviceChannel_, &channelObject_, &channelContext_, &variant_,
                    &overlay_,        &overlay_,       &streamData_,     &observer_};
  for (size_t row = 0; row < sizeof kInterfaces / sizeof kInterfaces[0]; ++row) {
    const InterfaceRow& r = kInterfaces[row];
    if ((r.side == 1 && !server) || (r.side == 2 && server)) continue;
    bool found = false;
    for (size_t k = 0; !found && k < 3 && (k == 0 || r.numbers[k]); ++k) {
      char id[kVdpInterfaceIdSize];
      VdpInterfaceId(r.numbers[k], id);
      found = record->query(record->context, id, tables[row]);
    }
    if (!found) {
      TraceMessage("%s", r.failure);
      return false;
    }
  }
  server_ = server;
  record_ = *record;
  return true;
}

bool CManagerVDP::ServerInit(u32 session, u32 channelType, bool encryption, bool compression,
                             CVdpChannelObject* channel, u32 readyMs, u32 pollMs) {
  CallLines lines("ManagerVDP", "ServerInit");
  auto* server = dynamic_cast<CChannelObjectVDPServer*>(channel);
  if (!server) return lines.End(false);
  CChannelObjectVDP* object = server;
  if (!IsAvailable()) {
    if (detail_) TraceMessage("VDP - Service component not available");
    return lines.End(false);
  }
  if (initialized_) {
    if (detail_) TraceMessage("VDP - Already initialized");
    return lines.End(false);
  }
  VdpInterfaceRecord record{};
  void* instance = nullptr;
  if (!ServiceVDP().ServerInit(session, channelName_, &record, &instance)) {
    if (detail_) TraceMessage("VDP - Service server initialize failed");
    return lines.End(false);
  }
  readyTimeout_ = readyMs;
  pollInterval_ = pollMs;
  channelType_ = channelType;
  TraceMessage("VDP - Timeout: ready %u, poll %u", readyMs, pollMs);
  compression_ = compression;
  encryption_ = encryption;
  bool registered = false;
  bool ok = Init(true, &record);
  if (!ok && detail_) TraceMessage("VDP - Initialize failed");
  if (ok) {
    registered = object->RegisterSink(instance);
    ok = registered;
    if (!ok && detail_) TraceMessage("VDP - Register channel sink failed");
  }
  if (ok && readyMs > 0) {
    ok = object->WaitReady(readyMs);
    if (!ok && detail_) TraceMessage("VDP - Wait until ready failed");
  }
  if (ok && encryption_) {
    if (channelType_ == kVdpTypeTcp || channelType_ == kVdpTypeTcpRaw) {
      if (!(object->GetObjectOptions() & kVdpObjectEncryption)) {
        TraceMessage("VDP - Peer does not supported encryption");
        ok = false;
      }
    } else {
      if (detail_)
        TraceMessage("VDP - Encryption option not supported for channel type %s (disable)",
                     VdpChannelTypeName(channelType_));
      encryption_ = false;
    }
  }
  if (ok && compression_) {
    if (channelType_ == kVdpTypeMain) {
      if (!(object->GetObjectOptions() & kVdpObjectCompression)) {
        TraceMessage("VDP - Peer does not supported compression");
        ok = false;
      }
    } else {
      if (detail_)
        TraceMessage("VDP - Compression option not supported for channel type %s (disable)",
                     VdpChannelTypeName(channelType_));
      compression_ = false;
    }
  }
  if (ok) {
    initialized_ = true;
    return lines.End(true);
  }
  if (registered) {
    object->DisconnectChannel();
    object->UnregisterSink();
  }
  ServiceVDP().ServerExit(session);
  return lines.End(false);
}

bool CManagerVDP::ServerExit(u32 session, CVdpChannelObject* channel) {
  CallLines lines("ManagerVDP", "ServerExit");
  if (!initialized_) return lines.End(true);
  bool ok = true;
  if (auto* server = dynamic_cast<CChannelObjectVDPServer*>(channel)) {
    CChannelObjectVDP* object = server;
    object->WaitPending(readyTimeout_ ? readyTimeout_ : kDefaultPendingWait);
    if (!object->DisconnectChannel() && detail_) TraceMessage("VDP - Channel disconnect failed");
    if (!object->UnregisterSink() && detail_) TraceMessage("VDP - Unregister channel sink failed");
  }
  if (!ServiceVDP().ServerExit(session)) {
    if (detail_) TraceMessage("VDP - Service server exit failed");
    ok = false;
  }
  initialized_ = false;
  return lines.End(ok);
}

bool CManagerVDP::ClientInit(const VdpInterfaceRecord* record) {
  CallLines lines("ManagerVDP", "ClientInit");
  if (initialized_) {
    TraceMessage("VDP - Already initialized");
    return lines.End(false);
  }
  if (!Init(false, record)) {
    TraceMessage("VDP - Initialize failed");
    return lines.End(false);
  }
  initialized_ = true;
  return lines.End(true);
}

bool CManagerVDP::ClientExit() {
  CallLines lines("ManagerVDP", "ClientExit");
  const bool was = initialized_;
  initialized_ = false;
  if (!was) TraceMessage("Not initialized");
  return lines.End(was);
}

bool CManagerVDP::PumpWait(CEvent* event, u32 timeout) {
  const u32 limit = pollInterval_ ? pollInterval_ : kDefaultPollStep;
  const u32 total = timeout ? timeout : 1;
  const u32 start = MillisecondsSince(0);
  for (;;) {
    if (serviceChannel_.poll) serviceChannel_.poll();
    const u32 elapsed = MillisecondsSince(start);
    const u32 remaining = elapsed >= total ? 1 : total - elapsed;
    const u32 step = remaining < limit ? remaining : limit;
    if (event) {
      if (event->Wait(step, false)) return true;
      if (!event->IsCreated()) return false;
    } else {
      OsSleep(step);
    }
    if (MillisecondsSince(start) >= total) break;
  }
  return false;
}

bool CManagerVDP::PluginGetTokenName(char* buffer, u32 length) {
  CallLines lines("ServiceVDP", "PluginGetTokenName");
  ReadSettings();
  if (!buffer || !channelName_[0] || std::strlen(channelName_) >= length) return lines.End(false);
  StrCopyN(buffer, channelName_, length - 1);
  TraceMessage("VDP - Virtual channel '%s' available", channelName_);
  return lines.End(true);
}

bool CManagerVDP::PluginInit(const VdpInterfaceRecord* record) {
  CallLines lines("ServiceVDP", "PluginInit");
  ReadSettings();
  return lines.End(ClientInit(record));
}

bool CManagerVDP::PluginExit() {
  CallLines lines("ServiceVDP", "PluginExit");
  ReadSettings();
  return lines.End(ClientExit());
}

bool CManagerVDP::PluginCreateInstance(void* instance, void** object) {
  CallLines lines("ServiceVDP", "PluginCreateInstance");
  if (!initialized_ || !object) return lines.End(false);
  CChannelObjectVDP* created = CreateChannelObject();
  if (!created) return lines.End(false);
  const bool ok = created->RegisterSink(instance);
  *object = created;
  return lines.End(ok);
}

bool CManagerVDP::PluginDestroyInstance(void* object) {
  CallLines lines("ServiceVDP", "PluginDestroyInstance");
  if (!object) return lines.End(false);
  auto* channel = static_cast<CChannelObjectVDP*>(object);
  channel->DisconnectChannel();
  channel->UnregisterSink();
  DestroyChannelObject(channel);
  return lines.End(true);
}

CChannelObjectVDP* CManagerVDP::CreateChannelObject() {
  return new (std::nothrow) CChannelObjectVDP(this, detail_);
}

void CManagerVDP::DestroyChannelObject(CChannelObjectVDP* object) { delete object; }

const char* VdpStateName(i32 state) {
  switch (state) {
    case kVdpStateUninitialized:
      return "UNINITIALIZED";
    case kVdpStateDisconnected:
      return "DISCONNECTED";
    case kVdpStatePending:
      return "PENDING";
    case kVdpStateConnected:
      return "CONNECTED";
    default:
      return UnknownName(state);
  }
}

const char* VdpObjectStateName(i32 state) {
  switch (state) {
    case kVdpStateSideChannelPending:
      return "SIDE_CHANNEL_PENDING";
    case kVdpStateSideChannelConnected:
      return "SIDE_CHANNEL_CONNECTED";
    default:
      return VdpStateName(state);
  }
}

const char* VdpChannelTypeName(u32 type) {
  switch (type) {
    case kVdpTypeUnknown:
      return "UNKNOWN";
    case kVdpTypeMain:
      return "MAIN";
    case kVdpTypeVchan:
      return "VCHAN";
    case kVdpTypeTcp:
      return "TCP";
    case kVdpTypeTcpRaw:
      return "TCPRAW";
    default:
      return UnknownName(static_cast<i32>(type));
  }
}

bool VdpIsRemoteSession(const char* argument) {
  if (IsServicesSession()) return false;
  if (argument && std::strcmp(argument, "default") != 0) return ServiceVDP().DetectProtocol(argument);
  if (argument || IsRunningAsSystem()) return ServiceVDP().DetectProtocol(ContextText(&ProcessContext::key));
  char protocol[17] = {};
  u32 length = sizeof protocol - 1;
  if (RegistryGetString(RegistryParseRoot("HKEY_CURRENT_USER"), "Volatile Environment", "ViewClient_Protocol",
                        protocol, &length) != 0)
    return false;
  protocol[sizeof protocol - 1] = 0;
  return std::strcmp(protocol, "BLAST") == 0 || std::strcmp(protocol, "PCOIP") == 0;
}

bool VdpSetupPlugin(bool install, const char* arguments) {
  static const char* const kRoots[] = {"SOFTWARE\\VMware, Inc.\\VMware VDPService\\Plugins\\",
                                       "SOFTWARE\\Omnissa\\Horizon\\VDPService\\Plugins\\"};
  const OsHandle machine = RegistryParseRoot("HKEY_LOCAL_MACHINE");
  bool any = false;
  for (const char* root : kRoots) {
    std::string rootKey(root);
    rootKey.pop_back();
    if (!RegistryKeyExists(machine, rootKey.c_str())) continue;
    const std::string key = std::string(root) + ContextText(&ProcessContext::key);
    if (!install) {
      any = RegistryDeleteKey(machine, key.c_str()) == 0 || any;
      continue;
    }
    char path[kMaxPath] = {};
    if (!HelperGetOption(arguments, "-file", path, sizeof path) || !*path) {
      char directory[kMaxPath] = {};
      char own[kMaxPath] = {};
      if (!OsGetInstallDirectory(directory, sizeof directory) || !OsGetLibraryPath(own, sizeof own)) continue;
      const char* slash = std::strrchr(own, '/');
      std::snprintf(path, sizeof path, "%s/%s", directory, slash ? slash + 1 : own);
    }
    any = RegistrySetValue(machine, key.c_str(), "dll", 1, path, static_cast<u32>(std::strlen(path))) == 0 ||
          any;
  }
  return any;
}

void VdpTestCommand(const char* arguments) {
  const bool debug = HelperHasOption(arguments, "-debug");
  char parameter[kMaxPath] = {};
  const bool hasParameter = HelperGetOption(arguments, "-param", parameter, sizeof parameter);
  u32 transmit = kVdpDefaultTransmit;
  HelperGetOptionNumber(arguments, "-transmit", &transmit);
  if (HelperHasOption(arguments, "-create")) {
    CCommunicationVDP transport("TEST", hasParameter ? parameter : nullptr, debug);
    transport.Connect(nullptr, false, transmit);
    return;
  }
  u32 count = 0;
  if (!HelperGetOptionNumber(arguments, "-ping", &count)) return;
  u32 size = 0;
  u32 timeout = 1000;
  HelperGetOptionNumber(arguments, "-size", &size);
  HelperGetOptionNumber(arguments, "-timeout", &timeout);
  CCommunicationVDP transport("PING", hasParameter ? parameter : nullptr, debug);
  if (transport.Connect(nullptr, false, transmit)) transport.Ping(count, size, timeout);
}
