// CSerialize: the client call path (Call, TransmitFrame) and the server
// receive path (OnReceive, HandleCall). The request and reply share one
// buffer: a handler reads its request items before it puts reply items.
#include "rpc/Serialize.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/Config.h"
#include "core/Context.h"
#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "crypto/RandomText.h"
#include "rpc/Communication.h"
#include "rpc/ConnectionLogins.h"
#include "rpc/SerializeProtection.h"

namespace {

u32 ReadLe32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

void WriteLe32(u8* p, u32 value) {
  p[0] = static_cast<u8>(value);
  p[1] = static_cast<u8>(value >> 8);
  p[2] = static_cast<u8>(value >> 16);
  p[3] = static_cast<u8>(value >> 24);
}

// The sender of the request this thread is answering, as its transport
// learnt it from the kernel.
thread_local const CommunicationCaller* currentCaller = nullptr;

void ChannelEndFromTransport(void* context, u64 channel) {
  static_cast<CSerialize*>(context)->RemoveChannelConnections(channel);
}

bool ReceiveFromTransport(void* context, const CommunicationCaller* caller, const u8* request, u32 length,
                          u8* response, u32* responseLength) {
  const CommunicationCaller* previous = currentCaller;
  currentCaller = caller;
  const bool answered =
      static_cast<CSerialize*>(context)->OnReceive(request, length, response, responseLength);
  currentCaller = previous;
  return answered;
}

}  // namespace

CSerialize::CSerialize() : protection_(std::make_unique<CSerializeProtection>()) {}

CSerialize::~CSerialize() {
  Unload();
  std::free(sendName_);
}

const CommunicationCaller* CSerialize::GetCaller() { return currentCaller; }

const CommunicationCaller* CSerialize::SetCaller(const CommunicationCaller* caller) {
  const CommunicationCaller* previous = currentCaller;
  currentCaller = caller;
  return previous;
}

void CSerialize::SetIdentity(const char* componentName, u32 callBase, bool connectionMode,
                             bool contextLimits) {
  componentName_ = componentName;
  callBase_ = callBase & 0xFF00;
  connectionMode_ = connectionMode;
  contextLimits_ = contextLimits;
}

// 24 random characters of 0-9, A-Z and a-z name this client to its server.
bool CSerialize::MakeConnectionId() {
  if (connectionId_) return true;
  char id[kConnectionIdLength + 1] = {};
  if (GenerateRandomText(kRandomDigits | kRandomUpper | kRandomLower, id, kConnectionIdLength) != CKR_OK)
    return false;
  return SetConnectionId(id);
}

bool CSerialize::SetConnectionId(const char* id) {
  if (!id || StrLength(id) != kConnectionIdLength) return false;
  std::free(connectionId_);
  connectionId_ = StrDuplicate(id);
  return connectionId_ != nullptr;
}

void CSerialize::AttachTransport(std::unique_ptr<CCommunication> transport) {
  transport_ = std::move(transport);
  if (transport_ && server_) {
    transport_->SetRequestHandler(ReceiveFromTransport, this);
    transport_->SetChannelEndHandler(ChannelEndFromTransport, this);
  }
}

bool CSerialize::IsConnected() { return transport_ && transport_->IsConnected(); }

void CSerialize::SetSendName(const char* text) {
  if (!text) return;
  char* copy = StrDuplicate(text);
  if (!copy) return;
  std::free(sendName_);
  sendName_ = copy;
}

u32 CSerialize::GetMaxTransmitSize() {
  return transport_ ? transport_->GetMaxTransmitSize(false) : maxTransmitSize_.load();
}

bool CSerialize::SetRelay(CSerialize* relay) {
  relay_ = relay;
  return relay != nullptr;
}

// ---- settings ----

char* CSerialize::GetSectionName() {
  char* section = static_cast<char*>(std::malloc(StrLength(componentName_) + 9));
  if (!section) return nullptr;
  std::memcpy(section, "Service ", 8);
  std::memcpy(section + 8, componentName_, StrLength(componentName_) + 1);
  return section;
}

u32 CSerialize::GetConfigNumber(CConfig* config, const char* section, const char* key, u32 defaultValue) {
  if (!config) return defaultValue;
  u32 value = 0;
  if (section && config->GetDword(section, key, &value, nullptr)) return value;
  if (config->GetDword("Service", key, &value, nullptr)) return value;
  return defaultValue;
}

bool CSerialize::GetConfigBool(CConfig* config, const char* section, const char* key, bool defaultValue) {
  return GetConfigNumber(config, section, key, defaultValue ? 1 : 0) != 0;
}

const char* CSerialize::GetConfigString(CConfig* config, const char* section, const char* key,
                                        const char* defaultValue) {
  if (!config) return defaultValue;
  const char* value = nullptr;
  if (section && config->GetString(section, key, &value, nullptr) && value) return value;
  if (config->GetString("Service", key, &value, nullptr) && value) return value;
  return defaultValue;
}

// ---- client ----

namespace {
// Call blocks kept between calls, wiped back to zeros over what each call
// touched: a fresh 128 KiB block per call costs more than the call. They
// are the process's, not each thread's: a thread-local block would be freed
// at the thread's end by code of a library that may be unloaded by then.
// Each block carries its size in the 16 bytes before it.
class CIdleBlocks {
 public:
  ~CIdleBlocks() {
    for (std::atomic<u8*>& slot : slots_) Release(slot.exchange(nullptr));
  }
  u8* Take(u32 size) {
    for (std::atomic<u8*>& slot : slots_) {
      u8* block = slot.exchange(nullptr, std::memory_order_acquire);
      if (!block) continue;
      if (SizeOf(block) >= size) return block;
      Release(block);
    }
    auto* raw = static_cast<u8*>(std::calloc(1, static_cast<size_t>(size) + kHead));
    if (!raw) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    return raw + kHead;
  }
  // The block must be zeros again.
  void Give(u8* block) {
    if (SizeOf(block) <= kKeptSize) {
      for (std::atomic<u8*>& slot : slots_) {
        u8* empty = nullptr;
        if (slot.compare_exchange_strong(empty, block, std::memory_order_release)) return;
      }
    }
    Release(block);
  }
  static u32 SizeOf(const u8* block) {
    u32 size = 0;
    std::memcpy(&size, block - kHead, sizeof size);
    return size;
  }

 private:
  static constexpr u32 kHead = 16;
  // Larger blocks, of requests gathered from chunks, are not kept.
  static constexpr u32 kKeptSize = 2 * kSerializeDefaultTransmitSize;
  static void Release(u8* block) {
    if (block) std::free(block - kHead);
  }
  std::atomic<u8*> slots_[8] = {};
};
CIdleBlocks idleBlocks;

// The block of this thread's outermost call and how far its calls reached,
// frames and replies included.
struct CallExtent {
  const u8* block;
  u32 high;
};
thread_local CallExtent callExtent = {nullptr, 0};

// A call in the thread's block reached `extent` bytes, with room for the
// frame's head and a protected reply's counter and tag.
void NoteCallExtent(const u8* buffer, u64 extent) {
  if (!buffer || buffer != callExtent.block) return;
  extent += kConnectionHeaderSize + kReplyHeadSize + 16;
  const u32 size = CIdleBlocks::SizeOf(buffer);
  if (extent > size) extent = size;
  if (extent > callExtent.high) callExtent.high = static_cast<u32>(extent);
}

// A zeroed block of the size; null when there is no memory.
u8* TakeBlock(u32 size) { return idleBlocks.Take(size); }
}  // namespace

bool CSerialize::IsThreadCallBuffer(const u8* buffer) { return buffer && buffer == callExtent.block; }

u8* CSerialize::GetCallBuffer(u32* capacity) {
  if (capacity) *capacity = 0;
  const u32 size = maxTransmitSize_;
  if (size == 0) return nullptr;
  u8* buffer = TakeBlock(size);
  if (!buffer) return nullptr;
  if (!callExtent.block) callExtent = {buffer, 0};
  if (capacity) *capacity = size;
  return buffer;
}

void CSerialize::FreeCallBuffer(u8* buffer, u32 touched) {
  if (!buffer) return;
  if (buffer == callExtent.block) {
    if (touched < callExtent.high) touched = callExtent.high;
    callExtent = {nullptr, 0};
  }
  const u32 size = CIdleBlocks::SizeOf(buffer);
  SecureWipe(buffer, touched < size ? touched : size);
  idleBlocks.Give(buffer);
}

void CSerialize::CountStatistics(u32 sent, u32 received, bool error) {
  ++transmissions_;
  bytesSent_ += sent;
  bytesReceived_ += received;
  if (error) ++errors_;
}

const char* CSerialize::GetCallName(u32 callNumber) {
  switch (callNumber & 0xFF) {
    case kSerializeHello:
      return "Hello";
    case kSerializeGoodbye:
      return "Goodbye";
    default:
      return nullptr;
  }
}

namespace {

// The send-order hold of the protected call under way on this thread: the
// transmission lets it go once the request is delivered, so that a reply
// fetched later does not hold the next request back.
thread_local std::unique_lock<std::mutex>* sendOrderHold = nullptr;

struct SendOrderScope {
  std::unique_lock<std::mutex> hold;
  std::unique_lock<std::mutex>* previous;
  SendOrderScope(std::mutex& order, bool take) : previous(sendOrderHold) {
    if (!take) return;
    hold = std::unique_lock<std::mutex>(order);
    sendOrderHold = &hold;
  }
  ~SendOrderScope() { sendOrderHold = previous; }
};

}  // namespace

void CSerialize::ReleaseSendOrder() {
  if (sendOrderHold && sendOrderHold->owns_lock()) sendOrderHold->unlock();
}

void CSerialize::RunPendingUnload() {
  if (unloadPending_.exchange(false)) Unload();
}

u32 CSerialize::Call(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) {
  if (!buffer || !used) return kSerializeFailed;
  u32 result;
  {
    CSerializeCallGate::Call inside(callGate_);
    result = CallInside(callNumber, buffer, used, capacity, timeout);
  }
  RunPendingUnload();
  return result;
}

u32 CSerialize::CallInside(u32 callNumber, u8* buffer, u32* used, u32 capacity, u32 timeout) {
  NoteCallExtent(buffer, *used);
  if (!PutU32(kTagCallCounter, transmissions_, buffer, used, capacity)) {
    if (Detail()) TraceMessage("Serialize - Unable to add statistics counter");
    *used = 0;
    return kSerializeFailed;
  }
  const u32 header = connectionMode_ ? kConnectionHeaderSize : kPlainHeaderSize;
  if (capacity < static_cast<u64>(*used) + header || (connectionMode_ && !connectionId_)) {
    if (Detail())
      TraceMessage("Serialize - Call buffer %u bytes too small (%u bytes required)", capacity,
                   *used + header);
    *used = 0;
    return kSerializeFailed;
  }
  // The header is authenticated with a protected payload: made first.
  u8 head[kConnectionHeaderSize + 4] = {};
  WriteLe32(head, callNumber);
  if (connectionMode_) std::memcpy(head + 4, connectionId_, kConnectionIdLength);
  const u32 function = callNumber & 0xFF;
  SerializeProtection* own = protection_->Own();
  const bool guarded = connectionMode_ && function != kSerializeHello && protection_->HasKey(own) &&
                       !protection_->IsSkipped();
  // Counters must reach the server in the order they were taken.
  SendOrderScope order(sendOrder_, guarded);
  u32 replyCounter = 0;
  if (guarded && !protection_->ProtectData(true, own, head, header, buffer, used, capacity - header,
                                           &replyCounter)) {
    SecureWipe(buffer, *used);
    *used = 0;
    return kSerializeFailed;
  }
  std::memmove(buffer + header, buffer, *used);
  std::memcpy(buffer, head, header);
  NoteCallExtent(buffer, static_cast<u64>(*used) + header);
  u32 replyLength = capacity - header;
  u32 result = Transmit(header, buffer, *used + header, buffer, &replyLength, timeout);
  NoteCallExtent(buffer, static_cast<u64>(replyLength) + header);
  ReleaseSendOrder();
  *used = result == kSerializeFailed ? 0 : replyLength;
  // Every reply but a failure's and the Goodbye's carries counter and tag;
  // it must carry the counter its request kept for it.
  if (guarded && function != kSerializeGoodbye && result != kSerializeFailed) {
    WriteLe32(head + header, result);
    if (!protection_->ProtectData(false, own, head, header + 4, buffer, used, capacity, &replyCounter)) {
      SecureWipe(buffer, *used);
      *used = 0;
      result = kSerializeFailed;
    }
  }
  return result;
}

u32 CSerialize::TransmitFrame(const u8* frame, u32 length, u8* reply, u32* replyLength, u32 timeout) {
  if (!replyLength) return kSerializeFailed;
  if (!transport_ && server_ && noTransport_) {
    // Handed straight to this object's own server path; the reply keeps
    // its head.
    return HandleCall(frame, length, reply, replyLength) ? 1 : 0;
  }
  if (!transport_) {
    *replyLength = 0;
    return kSerializeFailed;
  }
  const u32 capacity = *replyLength;
  u32 received = capacity;
  if (!transport_->Transmit(frame, length, reply, &received, timeout ? timeout : maxTransmitTime_) ||
      received > capacity) {
    *replyLength = 0;
    CountStatistics(length, 0, true);
    // The object unloads once the call is out of it: other calls may be
    // inside it now.
    if (maxTransmitFail_ && ++transmitFailures_ > maxTransmitFail_) unloadPending_ = true;
    return kSerializeFailed;
  }
  CountStatistics(length, received, false);
  transmitFailures_ = 0;
  if (received < kReplyHeadSize) {
    *replyLength = 0;
    return kSerializeFailed;
  }
  const u32 unused = ReadLe32(reply);
  u32 result = ReadLe32(reply + 4);
  std::memmove(reply, reply + kReplyHeadSize, received - kReplyHeadSize);
  *replyLength = received - kReplyHeadSize;
  if (unused != 0) {
    TraceMessage("Serialize - WARNING: Unused value not zero");
    if (unusedValueRelease_) {
      TraceMessage("Serialize - Corrupt data detected, closing connection");
      unloadPending_ = true;
      *replyLength = 0;
      result = kSerializeFailed;
    }
  }
  return result;
}

// ---- server ----

bool CSerialize::OnReceive(const u8* frame, u32 length, u8* reply, u32* replyLength) {
  if (!replyLength) return false;
  const u32 capacity = *replyLength;
  *replyLength = 0;
  if (!initialized_) {
    TraceMessage("Serialize - Component '%s' not loaded", componentName_);
    return false;
  }
  if (!frame || length <= 4 || !reply) return false;
  switch (frame[0]) {
    case kSerializeChunk:
    case kSerializeLastChunk:
      *replyLength = capacity;
      return ReceiveRequestChunk(frame[0] == kSerializeLastChunk, frame, length, reply, replyLength);
    case kSerializeNextPart:
      *replyLength = capacity;
      return SendResponsePart(false, frame, length, reply, replyLength);
    default:
      break;
  }
  u32 bufferCapacity = 0;
  u8* buffer = TakeReceiveBuffer(&bufferCapacity);
  if (!buffer) return false;
  // A request gathered from chunks, and a worker's result, can be longer
  // than one transmission: they take a buffer of their own size.
  auto grow = [&](u64 wanted) {
    ReleaseReceiveBuffer(buffer, 0);
    buffer = nullptr;
    bufferCapacity = 0;
    if (wanted > 0xFFFFFFFFull) return false;
    buffer = TakeBlock(static_cast<u32>(wanted));
    if (buffer) bufferCapacity = static_cast<u32>(wanted);
    return buffer != nullptr;
  };
  // The reply is written over the request.
  if (static_cast<u64>(length) + kReplyHeadSize > bufferCapacity &&
      !grow(static_cast<u64>(length) + kReplyHeadSize + kConnectionHeaderSize))
    return false;
  u32 answer = bufferCapacity;
  bool ok = false;
  if (frame[0] == kSerializeWorkerResult) {
    ok = ReceiveWorkerFetch(frame, length, buffer, &answer);
    if (!ok && answer > bufferCapacity) {
      if (!grow(answer)) return false;
      answer = bufferCapacity;
      ok = ReceiveWorkerFetch(frame, length, buffer, &answer);
    }
  } else if (SerializeWorker* worker = StartWorker(frame, length, bufferCapacity)) {
    // The next frame is received only once this one's request is taken, so
    // that protected requests are taken in the order they came.
    WaitAdmitted(worker);
    // A call that takes longer than the worker wait answers "not ready".
    workerEvent_->Wait(workerWait_, true);
    ok = CollectWorkerResult(worker, buffer, &answer);
  } else {
    ok = HandleCall(frame, length, buffer, &answer);
  }
  if (ok && answer <= capacity) {
    std::memcpy(reply, buffer, answer);
    *replyLength = answer;
  } else if (ok) {
    // Longer than the transport's reply: it goes back in parts.
    *replyLength = capacity;
    ok = SendResponsePart(true, buffer, answer, reply, replyLength);
  }
  if (!ok) *replyLength = 0;
  // A good answer touched the request copy and the reply; after a failure
  // a handler may have put items it then dropped.
  const u64 touched = static_cast<u64>(length) + kReplyHeadSize;
  u32 wipe = bufferCapacity;
  if (ok)
    wipe =
        static_cast<u32>(touched > answer ? (touched < bufferCapacity ? touched : bufferCapacity) : answer);
  ReleaseReceiveBuffer(buffer, wipe);
  return ok;
}

// The receiving side's block of one request and its reply.
u8* CSerialize::TakeReceiveBuffer(u32* capacity) {
  *capacity = 0;
  const u32 size = maxTransmitSize_;
  if (size == 0) return nullptr;
  u8* buffer = TakeBlock(size);
  if (buffer) *capacity = size;
  return buffer;
}

void CSerialize::ReleaseReceiveBuffer(u8* buffer, u32 used) { FreeCallBuffer(buffer, used); }

bool CSerialize::HandleCall(const u8* frame, u32 length, u8* out, u32* outLength) {
  if (!frame || length == 0 || !out || !outLength || *outLength == 0) return false;
  const u32 capacity = *outLength;
  if (relay_) {
    if (capacity <= kReplyHeadSize) return false;
    u32 replyLength = capacity - kReplyHeadSize;
    const u32 header = connectionMode_ ? kConnectionHeaderSize : kPlainHeaderSize;
    // A target that unloaded itself (automatic release, too many failed
    // transmissions) loads again, as on its own next call.
    if (!relay_->transport_) relay_->EnsureInitialized(false);
    const u32 result = relay_->Transmit(header, frame, length, out + kReplyHeadSize, &replyLength, 0);
    relay_->RunPendingUnload();
    // A target whose peer went away connects again, as its own calls would,
    // so that a later call (or a replay) reaches the peer that came back.
    if (result == kSerializeFailed && length >= 4) relay_->CheckRemoteServer(ReadLe32(frame), result);
    if (replyLength > capacity - kReplyHeadSize) replyLength = 0;
    WriteLe32(out, 0);
    WriteLe32(out + 4, result);
    *outLength = replyLength + kReplyHeadSize;
    return true;
  }
  if (capacity <= 4) return false;
  u32 n = capacity - 4;
  const bool ok = connectionMode_ ? HandleConnectionCall(frame, length, out + 4, &n)
                                  : HandlePlainCall(frame, length, out + 4, &n);
  if (!ok) return false;
  WriteLe32(out, 0);
  *outLength = n + 4;
  return true;
}

bool CSerialize::HandlePlainCall(const u8* frame, u32 length, u8* out, u32* outLength) {
  const u32 capacity = *outLength;
  if (length < kPlainHeaderSize || capacity < length) {
    if (Detail()) TraceMessage("Serialize - Bad data '%s' (%u %u)", componentName_, length, capacity);
    return false;
  }
  const u32 callNumber = ReadLe32(frame);
  std::memmove(out + 4, frame + kPlainHeaderSize, length - kPlainHeaderSize);
  u32 replyLength = capacity - 4;
  const u32 result = ReceiveCommand(callNumber, nullptr, out + 4, length - kPlainHeaderSize, &replyLength);
  if (result == kSerializeFailed) {
    if (Detail()) TraceMessage("Serialize - Receive call %u failed", callNumber);
    replyLength = 0;
  }
  if (replyLength > capacity - 4) replyLength = 0;
  WriteLe32(out, result);
  *outLength = replyLength + 4;
  return true;
}

bool CSerialize::HandleConnectionCall(const u8* frame, u32 length, u8* out, u32* outLength) {
  const u32 capacity = *outLength;
  if (length < kConnectionHeaderSize || frame[4 + kConnectionIdLength] != 0 || capacity < length) {
    if (Detail())
      TraceMessage("Serialize - Bad data '%s' (%u %u %u)", componentName_, length, capacity,
                   kConnectionHeaderSize);
    return false;
  }
  const u32 callNumber = ReadLe32(frame);
  char id[kConnectionIdLength + 1];
  std::memcpy(id, frame + 4, kConnectionIdLength);
  id[kConnectionIdLength] = 0;
  // The header is authenticated with a protected payload; the reply may
  // overlay the frame.
  u8 head[kConnectionHeaderSize + 4];
  std::memcpy(head, frame, kConnectionHeaderSize);
  const u32 itemsLength = length - kConnectionHeaderSize;
  std::memmove(out + 4, frame + kConnectionHeaderSize, itemsLength);
  u8* items = out + 4;
  u32 replyLength = capacity - 4;
  u32 result = kSerializeFailed;
  switch (callNumber & 0xFF) {
    case kSerializeHello:
      result = ReceiveHello(id, items, itemsLength, &replyLength);
      if (result != 0) {
        if (Detail()) TraceMessage("Serialize - Receive hello failed");
        replyLength = 0;
      }
      break;
    case kSerializeGoodbye: {
      // A protected connection is ended only by its own client.
      const bool own = CheckProtectedGoodbye(head, id, items, itemsLength);
      AdmitRequest();
      if (!own) {
        replyLength = 0;
        break;
      }
      result = ReceiveGoodbye(id, items, itemsLength, &replyLength);
      if (result != 0) {
        if (Detail()) TraceMessage("Serialize - Receive goodbye failed");
        replyLength = 0;
      }
      break;
    }
    default: {
      void* connection = nullptr;
      if (!FindConnection(id, &connection)) {
        if (Detail()) TraceMessage("Serialize - Unknown connection '%s'", id);
        replyLength = 0;
        break;
      }
      SerializeProtection* guard = &static_cast<SerializeConnection*>(connection)->protection;
      const bool guarded = guard->key && !protection_->IsSkipped();
      u32 plainLength = itemsLength;
      // The reply answers with the counter after the request's own, also
      // when other requests of the connection were taken meanwhile.
      u32 counter = 0;
      // A payload that fails its check never reaches the interface.
      const bool taken = !guarded || protection_->ProtectData(false, guard, head, kConnectionHeaderSize, items,
                                                              &plainLength, itemsLength, &counter);
      AdmitRequest();
      if (!taken) {
        ReleaseConnection(connection);
        replyLength = 0;
        break;
      }
      if (guarded) replyLength = replyLength > kProtectOverhead ? replyLength - kProtectOverhead : 0;
      {
        // What runs below the serializer may ask whose call this is.
        CServingConnectionScope serving(connection);
        result = (callNumber & 0xFF) == kSerializeStatus
                     ? ReceiveStatus(connection, items, plainLength, &replyLength)
                     : ReceiveCommand(callNumber, connection, items, plainLength, &replyLength);
      }
      if (guarded && result != kSerializeFailed) {
        WriteLe32(head + kConnectionHeaderSize, result);
        u32 replyCounter = counter + 1;
        if (replyLength > capacity - 4 ||
            !protection_->ProtectData(true, guard, head, sizeof head, items, &replyLength, capacity - 4,
                                      &replyCounter)) {
          SecureWipe(items, capacity - 4);
          replyLength = 0;
          result = kSerializeFailed;
        }
      }
      ReleaseConnection(connection);
      if (result == kSerializeFailed) {
        TraceMessage("Serialize - Connection is dead");
        replyLength = 0;
      }
      break;
    }
  }
  if (replyLength > capacity - 4) replyLength = 0;
  WriteLe32(out, result);
  *outLength = replyLength + 4;
  return true;
}

bool CSerialize::CheckProtectedGoodbye(const u8* head, const char* id, u8* items, u32 itemsLength) {
  void* connection = nullptr;
  if (!FindConnection(id, &connection)) return true;
  SerializeProtection* guard = &static_cast<SerializeConnection*>(connection)->protection;
  u32 plainLength = itemsLength;
  const bool ok =
      !guard->key || protection_->IsSkipped() ||
      protection_->ProtectData(false, guard, head, kConnectionHeaderSize, items, &plainLength, itemsLength);
  ReleaseConnection(connection);
  return ok;
}

bool CSerialize::ReadProtectAlgorithm(CConfig* config, const char* section) {
  return protection_->ReadProtectAlgorithm(GetConfigString(config, section, "ProtectAlgorithm", "none"));
}

u32 CSerialize::ReceiveCommand(u32 /*callNumber*/, void* /*connection*/, u8* /*items*/, u32 /*itemsLength*/,
                               u32* replyLength) {
  if (replyLength) *replyLength = 0;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
