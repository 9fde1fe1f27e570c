#include "faces/ManagerVDP.h"

#include "core/Context.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "faces/ChannelObjectVDP.h"
#include "system/LoadVVC.h"
#include "system/OsError.h"

namespace {

bool IsValid(void* handle) { return handle && handle != reinterpret_cast<void*>(~uintptr_t{0}); }

CVdpChannelManager* MakeManager(const char* channelName, bool trace) {
  return new (std::nothrow) CManagerVDP(channelName, trace);
}

CVdpChannelObject* MakeChannel(CVdpChannelManager* manager, bool trace) {
  return new (std::nothrow) CChannelObjectVDP(static_cast<CManagerVDP*>(manager), trace);
}

constexpr VdpChannelMaker kMaker = {MakeManager, MakeChannel};

const bool g_registered = (VdpChannelSetMaker(&kMaker), true);

}  // namespace

void ManagerVdpRegister() {
  (void)g_registered;
  VdpChannelSetMaker(&kMaker);
}

CManagerVDP::CManagerVDP(const char* channelName, bool trace) : trace_(trace) {
  const char* name = channelName && *channelName ? channelName : ContextText(&ProcessContext::key);
  StrCopyN(channelName_, name, sizeof channelName_ - 1);
}

CManagerVDP::~CManagerVDP() { ServerExit(0, attached_); }

u32 CManagerVDP::SetMaxTransmitSize(u32 size) {
  u32 clamped = size < kVdpMinTransmit ? kVdpMinTransmit : size > kVdpMaxTransmit ? kVdpMaxTransmit : size;
  if (clamped != maxTransmit_) {
    maxTransmit_ = clamped;
    TraceMessage("VDP - Max transmit size %u bytes", maxTransmit_);
  }
  return maxTransmit_;
}

bool CManagerVDP::ServerInit(u32 session, u32 channelType, bool encrypt, bool compress,
                             CVdpChannelObject* channel, u32 readyMs, u32 pollMs) {
  (void)encrypt;
  (void)compress;
  auto* object = static_cast<CChannelObjectVDP*>(channel);
  if (!object || !*channelName_) return false;
  ServerExit(session, attached_);
  channelType_ = channelType;
  const u32 step = pollMs ? pollMs : 1;
  // The client's plug-in offers the channel some time after the session
  // starts: poll until it is there or the ready time is over.
  for (u32 waited = 0;; waited += step) {
    char name[sizeof channelName_];
    StrCopyN(name, channelName_, sizeof name - 1);
    void* handle = LoadVVC().WTSVirtualChannelOpenEx(session, name, 0);
    if (IsValid(handle)) {
      std::lock_guard<std::mutex> guard(lock_);
      handle_ = handle;
      attached_ = object;
      object->Attach(handle, maxTransmit_);
      if (trace_) TraceMessage("VDP - Channel '%s' ready", channelName_);
      return true;
    }
    if (waited >= readyMs) break;
    OsSleep(step);
  }
  TraceMessage("VDP - Channel '%s' not ready after %u ms", channelName_, readyMs);
  return false;
}

void CManagerVDP::ServerExit(u32 session, CVdpChannelObject* channel) {
  (void)session;
  std::lock_guard<std::mutex> guard(lock_);
  if (channel && channel == attached_) attached_->Attach(nullptr, 0);
  if (channel == attached_) attached_ = nullptr;
  if (IsValid(handle_)) LoadVVC().WTSVirtualChannelClose(handle_);
  handle_ = nullptr;
}
