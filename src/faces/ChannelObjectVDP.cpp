#include "faces/ChannelObjectVDP.h"

#include <cstring>

#include "core/CallTrace.h"
#include "core/Trace.h"
#include "faces/ManagerVDP.h"

namespace {

constexpr u32 kSideChannelVchan = 1;
constexpr u32 kSideChannelTcp = 2;

const char* Outcome(bool ok) { return ok ? "successful" : "failed"; }
const char* OnOff(bool on) { return on ? "ON" : "OFF"; }

// The call lines that frame each host notification.
class CallScope {
 public:
  explicit CallScope(const char* call) : call_(call) {
    TraceCall(kVdpTraceGroup, "ManagerVDP", call_, nullptr);
  }
  ~CallScope() { TraceCall(kVdpTraceGroup, "ManagerVDP", call_, "OK"); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  const char* call_;
};

}  // namespace

CChannelObjectVDP::CChannelObjectVDP(CManagerVDP* manager, bool detail) : manager_(manager), detail_(detail) {
  readyEvent_.Create();
  idleEvent_.Create();
  idleEvent_.Set();
}

CChannelObjectVDP::~CChannelObjectVDP() {
  readyEvent_.Close();
  idleEvent_.Close();
}

bool CChannelObjectVDP::RegisterSink(void* instance) {
  if (cookie_ != kVdpNoCookie) {
    if (detail_) TraceMessage("VDP - Channel sink already registered");
    return true;
  }
  const VdpServiceChannelTable& service = manager_->ServiceChannel();
  u32 cookie = kVdpNoCookie;
  const bool ok =
      service.registerSink && service.registerSink(instance, &CManagerVDP::kChannelSink, this, &cookie);
  if (ok) {
    cookie_ = cookie;
    instance_ = instance;
  }
  if (detail_) TraceMessage("VDP - Channel register channel notify sink %s", Outcome(ok));
  if (ok && service.connectionState && service.connectionState(instance_) == kVdpStateConnected) {
    if (detail_) TraceMessage("VDP - Simulating connect callback");
    HostConnectionStateChanged(kVdpStateConnected, kVdpStateConnected);
  }
  return ok;
}

bool CChannelObjectVDP::UnregisterSink() {
  if (cookie_ == kVdpNoCookie) {
    if (detail_) TraceMessage("VDP - Channel sink not registered");
    return true;
  }
  const VdpServiceChannelTable& service = manager_->ServiceChannel();
  if (service.connectionState && service.connectionState(instance_) == kVdpStateConnected) {
    if (detail_) TraceMessage("VDP - Simulating disconnect callback");
    HostConnectionStateChanged(kVdpStateDisconnected, kVdpStateDisconnected);
  }
  const bool ok = service.unregisterSink && service.unregisterSink(cookie_);
  instance_ = nullptr;
  cookie_ = kVdpNoCookie;
  if (detail_) TraceMessage("VDP - Unregister channel notify sink %s", Outcome(ok));
  return ok;
}

bool CChannelObjectVDP::ConnectChannel() {
  const VdpServiceChannelTable& service = manager_->ServiceChannel();
  const bool ok = service.connect && service.connect(instance_);
  if (ok) channelConnected_ = true;
  if (detail_) TraceMessage("VDP - Channel connect %s", Outcome(ok));
  return ok;
}

bool CChannelObjectVDP::DisconnectChannel() {
  const VdpServiceChannelTable& service = manager_->ServiceChannel();
  bool ok = true;
  if (channelConnected_) ok = service.disconnect && service.disconnect(instance_);
  channelConnected_ = false;
  channelState_ = false;
  DestroyObject();
  if (detail_) TraceMessage("VDP - Channel disconnect %s", Outcome(ok));
  return ok;
}

bool CChannelObjectVDP::CreateObject() {
  if (object_) {
    if (detail_) TraceMessage("VDP - Channel object '%s' already created", manager_->GetObjectName());
    return true;
  }
  u32 options = kVdpCreateBase;
  if (manager_->GetCompression()) options |= kVdpCreateCompress;
  if (manager_->GetEncryption()) options |= kVdpCreateEncrypt;
  const VdpChannelObjectTable& objects = manager_->ChannelObject();
  void* created = nullptr;
  const bool ok = objects.createObject &&
                  objects.createObject(instance_, manager_->GetObjectName(), &CManagerVDP::kObjectSink, this,
                                       options, &created) &&
                  created;
  if (ok) object_ = created;
  if (detail_) TraceMessage("VDP - Create channel object '%s' %s", manager_->GetObjectName(), Outcome(ok));
  return ok;
}

bool CChannelObjectVDP::DestroyObject() {
  bool ok = true;
  if (object_) {
    const VdpChannelObjectTable& objects = manager_->ChannelObject();
    ok = objects.destroyObject && objects.destroyObject(object_);
    if (detail_) {
      if (ok) {
        TraceMessage("VDP - Channel object '%s' destroyed", manager_->GetObjectName());
      } else {
        TraceMessage("VDP - Failed to destroy channel object '%s'", manager_->GetObjectName());
      }
    }
    object_ = nullptr;
  }
  if (ready_) {
    readyEvent_.Reset();
    ready_ = false;
    OnNotReady();
  }
  return ok;
}

bool CChannelObjectVDP::RequestSideChannel(u32 kind) {
  const VdpChannelObjectTable& objects = manager_->ChannelObject();
  return objects.requestSideChannel && objects.requestSideChannel(object_, kind, manager_->GetChannelName());
}

void CChannelObjectVDP::OnObjectConnected() {
  if (manager_->IsServer()) {
    void* message = nullptr;
    if (!CreateMessage(&message)) {
      TraceMessage("VDP - Cannot create channel context to send channel type");
    } else {
      const VdpChannelContextTable& context = manager_->ChannelContext();
      const VdpVariantTable& variant = manager_->Variant();
      VdpVariant type{};
      variant.init(&type);
      bool ok = context.setNamedCommand(message, manager_->GetTypeCommand()) &&
                variant.setNumber(&type, manager_->GetChannelType()) && context.appendParam(message, &type);
      variant.clear(&type);
      ok = ok && Send(message, true);
      if (!ok) {
        DestroyMessage(message);
      } else if (manager_->GetChannelType() == kVdpTypeMain) {
        SetReady();
      } else {
        RequestSideChannel(manager_->GetChannelType() == kVdpTypeVchan ? kSideChannelVchan : kSideChannelTcp);
      }
    }
  }
  const VdpChannelObjectTable& objects = manager_->ChannelObject();
  u32 options = 0;
  if (objects.objectOptions && objects.objectOptions(object_, &options)) {
    objectOptions_ = options;
    if (detail_) TraceMessage("VDP - Channel object options 0x%.8X", options);
    TraceMessage("VDP - Channel encryption %s", OnOff(options & kVdpObjectEncryption));
    TraceMessage("VDP - Channel compression %s", OnOff(options & kVdpObjectCompression));
  }
}

bool CChannelObjectVDP::ReadNamedCommand(void* message, char (&name)[33]) {
  name[0] = 0;
  const VdpChannelContextTable& context = manager_->ChannelContext();
  if (!context.getNamedCommand || !context.getNamedCommand(message, name, sizeof name - 1)) {
    name[0] = 0;
    return false;
  }
  name[sizeof name - 1] = 0;
  return true;
}

bool CChannelObjectVDP::ReadParam(void* message, i32 index, VdpVariant* value) {
  const VdpVariantTable& variant = manager_->Variant();
  const VdpChannelContextTable& context = manager_->ChannelContext();
  variant.init(value);
  if (context.getParam && context.getParam(message, index, value)) return true;
  variant.clear(value);
  return false;
}

void CChannelObjectVDP::ClearValue(VdpVariant* value) { manager_->Variant().clear(value); }

i32 CChannelObjectVDP::ParamCount(void* message) {
  const VdpChannelContextTable& context = manager_->ChannelContext();
  return context.paramCount ? context.paramCount(message) : 0;
}

void CChannelObjectVDP::OnChannelTypeCommand(void* message) {
  char name[33];
  ReadNamedCommand(message, name);
  if (std::strcmp(name, manager_->GetTypeCommand()) != 0) {
    TraceMessage("VDP - Discard command '%s' before channel type is received", name);
    return;
  }
  VdpVariant value{};
  if (!ReadParam(message, 0, &value)) {
    TraceMessage("VDP - Get parameter failed");
    return;
  }
  const u16 kind = value.type;
  const u32 type = value.number;
  ClearValue(&value);
  if (kind != kVdpVariantNumber) {
    TraceMessage("VDP - Bad parameter type (%u)", static_cast<u32>(kind));
    return;
  }
  manager_->SetChannelType(type);
  TraceMessage("VDP - Channel type %s", VdpChannelTypeName(type));
  switch (type) {
    case kVdpTypeMain:
      SetReady();
      break;
    case kVdpTypeVchan:
      RequestSideChannel(kSideChannelVchan);
      break;
    case kVdpTypeTcp:
    case kVdpTypeTcpRaw:
      RequestSideChannel(kSideChannelTcp);
      break;
    default:
      TraceMessage("VDP - Invalid channel type (%u)", type);
      break;
  }
}

void CChannelObjectVDP::SetReady() {
  readyEvent_.Set();
  ready_ = true;
  OnReady();
}

bool CChannelObjectVDP::CreateMessage(void** message) {
  *message = nullptr;
  if (!object_) {
    TraceMessage("VDP - Failed to create message (no channel object)");
    return false;
  }
  const VdpChannelObjectTable& objects = manager_->ChannelObject();
  if (!ready_) {
    if (!objects.createMessage || !objects.createMessage(object_, message) || !*message) {
      TraceMessage("VDP - Failed to create message (v1)");
      return false;
    }
    return true;
  }
  const u32 wanted = (manager_->GetCompression() ? kVdpObjectCompression : 0) |
                     (manager_->GetEncryption() ? kVdpObjectEncryption : 0);
  const u32 options = wanted & objectOptions_;
  if ((wanted & kVdpObjectCompression) && !(options & kVdpObjectCompression)) {
    TraceMessage("VDP - Service object does not support compression");
    return false;
  }
  if ((wanted & kVdpObjectEncryption) && !(options & kVdpObjectEncryption)) {
    TraceMessage("VDP - Service object does not support encryption");
    return false;
  }
  if (!objects.createMessageEx || !objects.createMessageEx(object_, options, message) || !*message) {
    TraceMessage("VDP - Failed to create message (v3)");
    return false;
  }
  return true;
}

bool CChannelObjectVDP::DestroyMessage(void* message) {
  const VdpChannelObjectTable& objects = manager_->ChannelObject();
  const bool ok = message && objects.destroyMessage && objects.destroyMessage(message);
  if (!ok) TraceMessage("VDP - Failed to destroy message context");
  return ok;
}

bool CChannelObjectVDP::Send(void* message, bool forced) {
  if (!object_ || (!forced && !ready_)) {
    TraceMessage("VDP - Failed to send message (not ready)");
    return false;
  }
  if (!forced) CountPending(true);
  const VdpChannelObjectTable& objects = manager_->ChannelObject();
  u32 id = 0;
  if (!objects.invoke || !objects.invoke(object_, message, &CManagerVDP::kRequestSink, this, &id)) {
    TraceMessage("VDP - Failed to send message (invoke failed)");
    if (!forced) CountPending(false);
    return false;
  }
  return true;
}

void CChannelObjectVDP::CountPending(bool sent) {
  std::lock_guard<std::mutex> guard(pendingLock_);
  if (sent) {
    ++pending_;
  } else if (pending_ > 0) {
    --pending_;
  }
  if (detail_)
    TraceMessage("VDP - Message %s (%d pending)", sent ? "sent" : "done", static_cast<i32>(pending_));
  if (pending_ > 0) {
    idleEvent_.Reset();
  } else {
    idleEvent_.Set();
  }
}

bool CChannelObjectVDP::WaitPending(u32 timeout) {
  {
    std::lock_guard<std::mutex> guard(pendingLock_);
    if (pending_ == 0) return true;
  }
  manager_->PumpWait(&idleEvent_, timeout);
  std::lock_guard<std::mutex> guard(pendingLock_);
  if (pending_ == 0) return true;
  TraceMessage("VDP - There are %u message(s) still pending (discarded)", pending_);
  pending_ = 0;
  idleEvent_.Set();
  return false;
}

bool CChannelObjectVDP::WaitReady(u32 timeout) {
  const bool ok = manager_->PumpWait(&readyEvent_, timeout);
  if (detail_) TraceMessage("VDP - Plugin instance %sready ", ok ? "" : "not ");
  return ok;
}

void CChannelObjectVDP::HostConnectionStateChanged(i32 first, i32 second) {
  CallScope scope("OnConnectionStateChanged");
  if (first == second) {
    TraceMessage("VDP - Connection state %s", VdpStateName(first));
  } else {
    TraceMessage("VDP - Connection state %s (current %s)", VdpStateName(second), VdpStateName(first));
  }
  if (first == kVdpStateConnected) {
    ConnectChannel();
  } else if (first == kVdpStateDisconnected) {
    DisconnectChannel();
  }
}

void CChannelObjectVDP::HostChannelStateChanged(i32 first, i32 second) {
  CallScope scope("OnChannelStateChanged");
  if (first == second) {
    TraceMessage("VDP - Channel state %s", VdpStateName(first));
  } else {
    TraceMessage("VDP - Channel state %s (current %s)", VdpStateName(second), VdpStateName(first));
  }
  if (second == kVdpStateDisconnected) {
    channelConnected_ = false;
    channelState_ = false;
    DestroyObject();
  } else if (second == kVdpStateConnected) {
    channelState_ = true;
  }
  if (manager_->IsServer() && first == kVdpStateConnected && second == kVdpStateConnected) CreateObject();
}

void CChannelObjectVDP::HostPeerObjectCreated(const char* name) {
  CallScope scope("OnPeerChannelObjectCreated");
  if (!manager_->IsServer() && name && std::strcmp(name, manager_->GetObjectName()) == 0) CreateObject();
}

void CChannelObjectVDP::HostObjectStateChanged() {
  CallScope scope("OnChannelObjectStateChanged");
  const VdpChannelObjectTable& objects = manager_->ChannelObject();
  const i32 state = object_ && objects.objectState ? objects.objectState(object_) : kVdpStateDisconnected;
  if (detail_)
    TraceMessage("VDP - Channel object '%s' is now %s", manager_->GetObjectName(), VdpObjectStateName(state));
  switch (state) {
    case kVdpStateDisconnected:
      DestroyObject();
      break;
    case kVdpStateConnected:
      OnObjectConnected();
      break;
    case kVdpStateSideChannelPending:
      sidePending_ = true;
      break;
    case kVdpStateSideChannelConnected:
      if (sidePending_) {
        sidePending_ = false;
        SetReady();
      } else {
        TraceMessage("VDP - Side channel was not pending when connected was received");
      }
      break;
    default:
      break;
  }
}

void CChannelObjectVDP::HostInvoke(void* message) {
  if (manager_->IsServer() || ready_) {
    OnInvoke(message);
    return;
  }
  char name[33];
  ReadNamedCommand(message, name);
  if (std::strcmp(name, manager_->GetTypeCommand()) == 0) {
    OnChannelTypeCommand(message);
    return;
  }
  TraceMessage("VDP - Received unexpect cmd '%s' (could be old agent)", name);
  ready_ = true;
  OnInvoke(message);
}

void CChannelObjectVDP::HostRequestDone(u32 requestId, void* message) {
  char name[33];
  ReadNamedCommand(message, name);
  if (std::strcmp(name, manager_->GetTypeCommand()) == 0) return;
  CountPending(false);
  OnRequestDone(requestId, message);
}

void CChannelObjectVDP::HostRequestAbort(u32 requestId, bool byUser, i32 reason) {
  CountPending(false);
  OnRequestAbort(requestId, byUser, reason);
}
