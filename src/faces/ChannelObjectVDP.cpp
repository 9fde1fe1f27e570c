#include "faces/ChannelObjectVDP.h"

#include <cstring>
#include <vector>

#include "core/Trace.h"
#include "faces/ManagerVDP.h"
#include "rpc/ChannelReplies.h"
#include "rpc/CommunicationWTS.h"
#include "system/LoadVVC.h"

namespace {

constexpr u32 kReadTimeout = 999;

void WriteWord(u8* p, u32 value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (8 * i));
}

}  // namespace

CChannelObjectVDP::CChannelObjectVDP(CManagerVDP* manager, bool trace) : manager_(manager), trace_(trace) {}

CChannelObjectVDP::~CChannelObjectVDP() = default;

void CChannelObjectVDP::Attach(void* handle, u32 maxTransmit) {
  std::lock_guard<std::mutex> guard(lock_);
  handle_ = handle;
  maxTransmit_ = maxTransmit;
  // A channel handed over owes nothing.
  if (replies_) replies_->Reset();
}

bool CChannelObjectVDP::IsAttached() {
  std::lock_guard<std::mutex> guard(lock_);
  return handle_ != nullptr;
}

bool CChannelObjectVDP::Transmit(const u8* request, u32 length, u8* response, u32* responseLength,
                                 u32 timeout) {
  if (!responseLength) return false;
  const u32 capacity = *responseLength;
  *responseLength = 0;
  if (!request || !length || (!response && capacity)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (!handle_ || length > maxTransmit_) return false;
  CLoadWTS& bridge = LoadVVC();
  if (!replies_ || replies_->Capacity() != maxTransmit_ + kChannelPduHeaderSize)
    replies_ = std::make_unique<CChannelReplies>(maxTransmit_ + kChannelPduHeaderSize);
  CChannelReplies::Reader reader = [&](u32 wait, u8* buffer, u32 size, u32* read) {
    *read = 0;
    if (bridge.WTSVirtualChannelRead(handle_, wait, buffer, size, read)) return true;
    if (trace_) TraceMessage("VDP - Channel read failed");
    return false;
  };
  // What is queued now, and the replies of requests that timed out, are
  // not this request's answer.
  if (!replies_->DropQueued(reader)) return false;
  u32 written = 0;
  if (!bridge.WTSVirtualChannelWrite(handle_, request, length, &written) || written != length) {
    if (trace_) TraceMessage("VDP - Channel write failed");
    return false;
  }
  u32 filled = 0;
  const CChannelReplies::Result result = replies_->Take(reader, response, capacity, &filled, timeout, kReadTimeout);
  if (result == CChannelReplies::Result::kTooBig) TraceMessage("VDP - Response too big (max %u bytes)", capacity);
  if (result != CChannelReplies::Result::kTaken || filled == 0) return false;
  *responseLength = filled;
  return true;
}

bool CChannelObjectVDP::Ping(u32 count, u32 size, u32 timeout) {
  std::vector<u8> request(sizeof kVdpPingTag + 4 + size);
  std::vector<u8> response(request.size());
  std::memcpy(request.data(), kVdpPingTag, sizeof kVdpPingTag);
  for (u32 k = 0; k < size; ++k) request[8 + k] = static_cast<u8>(k);
  for (u32 i = 0; i < count; ++i) {
    WriteWord(request.data() + 4, i);
    u32 length = static_cast<u32>(response.size());
    if (!Transmit(request.data(), static_cast<u32>(request.size()), response.data(), &length, timeout) ||
        length != request.size() || std::memcmp(request.data(), response.data(), length) != 0) {
      TraceMessage("VDP - Ping %u of %u not answered", i + 1, count);
      return false;
    }
  }
  return true;
}
