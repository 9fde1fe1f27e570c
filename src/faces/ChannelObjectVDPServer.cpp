#include "faces/ChannelObjectVDPServer.h"

#include <cstring>
#include <vector>

#include "core/HelperText.h"
#include "core/Trace.h"
#include "faces/ManagerVDP.h"

namespace {

constexpr const char* kRemote = "REMOTE";
constexpr const char* kPing = "PING";

}  // namespace

void CChannelObjectVDPServer::PingText(u32 sent, u32 size, char* text) {
  for (u32 i = 0; i < size; ++i) text[i] = static_cast<char>('0' + (sent + i) % 64);
  text[size] = 0;
}

bool CChannelObjectVDPServer::RemoteCall(const u8* request, u32 size, u8* reply, u32* replyLength,
                                         u32 timeout) {
  if (!replyLength) return false;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CManagerVDP* manager = GetManager();
  if (IsDetail()) TraceMessage("VDP - Remote component data %u bytes", size);
  const u32 capacity = *replyLength;
  *replyLength = 0;
  bool ok = manager->HasMessageInterfaces() && request && size;
  if (ok && manager->GetChannelType() == kVdpTypeTcpRaw) {
    // The raw stream worker is not part of this build: the raw type carries
    // no calls.
    TraceMessage("VDP - TCP raw side channel not available");
    ok = false;
  }
  request_ = request;
  requestSize_ = size;
  reply_ = reply;
  replyCapacity_ = capacity;
  replyLength_ = 0;
  void* message = nullptr;
  if (ok) ok = CreateMessage(&message);
  if (ok) {
    const VdpChannelContextTable& context = manager->ChannelContext();
    const VdpVariantTable& variant = manager->Variant();
    VdpVariant block{};
    variant.init(&block);
    ok = context.setNamedCommand(message, kRemote) && variant.setBlob(&block, size, request) &&
         context.appendParam(message, &block);
    variant.clear(&block);
    ok = ok && Send(message, false);
    if (!ok) DestroyMessage(message);
  }
  if (ok) ok = WaitPending(timeout);
  if (ok) *replyLength = replyLength_;
  request_ = nullptr;
  requestSize_ = 0;
  reply_ = nullptr;
  replyCapacity_ = 0;
  if (IsDetail()) {
    if (ok) {
      TraceMessage("VDP - Remote component response %u bytes", *replyLength);
    } else {
      TraceMessage("VDP - Remote component response missing");
    }
  }
  return ok;
}

bool CChannelObjectVDPServer::Ping(u32 count, u32 size, u32 timeout) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CManagerVDP* manager = GetManager();
  bool ok = manager->HasMessageInterfaces();
  if (ok && manager->GetChannelType() == kVdpTypeTcpRaw) {
    TraceMessage("VDP - TCP raw side channel not available");
    ok = false;
  }
  pingSize_ = size;
  const u32 before = pingsSent_;
  const u32 repliesBefore = pingReplies_;
  bool sendsOk = ok;
  if (ok) {
    const VdpChannelContextTable& context = manager->ChannelContext();
    const VdpVariantTable& variant = manager->Variant();
    std::vector<char> text(size + 1);
    for (u32 i = 0; i < count; ++i) {
      void* message = nullptr;
      if (!CreateMessage(&message)) continue;
      VdpVariant stamp{};
      VdpVariant payload{};
      variant.init(&stamp);
      variant.init(&payload);
      bool sent = context.setNamedCommand(message, kPing) &&
                  variant.setNumber(&stamp, MillisecondsSince(0)) && context.appendParam(message, &stamp);
      if (sent && size > 0) {
        PingText(pingsSent_, size, text.data());
        sent = variant.setText(&payload, text.data()) && context.appendParam(message, &payload);
      }
      variant.clear(&stamp);
      variant.clear(&payload);
      sent = sent && Send(message, false);
      if (sent) {
        manager->PumpWait(nullptr, 1);
        ++pingsSent_;
      } else {
        DestroyMessage(message);
        sendsOk = false;
      }
    }
  }
  const bool waited = ok && WaitPending(timeout);
  const bool allAnswered = waited && pingsSent_ - before == count && pingReplies_ - repliesBefore == count;
  const bool result = ok && (sendsOk || allAnswered);
  if (result) {
    TraceMessage("VDP - Execute ping success");
  } else {
    TraceMessage("VDP - Execute ping failed (%u %u %u)", count, pingsSent_, pingReplies_);
  }
  return result;
}

void CChannelObjectVDPServer::OnRequestDone(u32 requestId, void* message) {
  CManagerVDP* manager = GetManager();
  char name[33];
  ReadNamedCommand(message, name);
  if (IsDetail()) TraceMessage("VDP - Command '%s' done (id %u)", name, requestId);
  const VdpChannelContextTable& context = manager->ChannelContext();
  const VdpVariantTable& variant = manager->Variant();
  VdpVariant value{};
  variant.init(&value);
  const bool read = context.getReturn && context.getReturn(message, 0, &value);
  if (std::strcmp(name, kPing) == 0) {
    OnPingReply(requestId, read && value.type == kVdpVariantNumber ? value.number : 0);
  } else if (std::strcmp(name, kRemote) == 0) {
    if (read && value.type == kVdpVariantBlob) {
      OnRemoteReply(requestId, value.blob.data, value.blob.size);
    } else {
      OnRemoteReply(requestId, nullptr, 0);
    }
  }
  variant.clear(&value);
}

void CChannelObjectVDPServer::OnRequestAbort(u32 requestId, bool byUser, i32 reason) {
  if (IsDetail())
    TraceMessage("VDP - Command %s abort with reason %d (id %u)", byUser ? "user" : "internal", reason,
                 requestId);
  replyLength_ = 0;
}

void CChannelObjectVDPServer::OnPingReply(u32 requestId, u32 stamp) {
  TraceMessage("VDP - Ping took %ums (%u)", MillisecondsSince(stamp), requestId);
  ++pingReplies_;
}

void CChannelObjectVDPServer::OnRemoteReply(u32 requestId, const u8* data, u32 length) {
  (void)requestId;
  // A late answer of a call that has given up has nowhere to go.
  if (!reply_) return;
  if (length > replyCapacity_) {
    TraceMessage("VDP - Response too big (%u %u)", length, replyCapacity_);
    length = replyCapacity_;
  }
  if (length && data && reply_) std::memcpy(reply_, data, length);
  replyLength_ = length;
}
