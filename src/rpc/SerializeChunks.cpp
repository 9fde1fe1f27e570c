// CSerialize: long requests in chunks, long replies in parts, and the
// worker threads of a server. A transfer or a worker result belongs to
// the caller that began it, as the transport named it.
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/Buffer.h"
#include "core/GlobalLockTable.h"
#include "core/Memory.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "crypto/Random.h"
#include "rpc/Communication.h"
#include "rpc/Serialize.h"
#include "system/OsError.h"
#include "system/OsTime.h"

namespace {

constexpr u32 kTransferIdSize = 8;
constexpr u32 kChunkHeadSize = 4 + kTransferIdSize;
constexpr u32 kFetchFrameSize = 12;
constexpr u32 kNotReadySize = 20;
// After this long StopWorker says that it still waits for a worker's call.
constexpr u32 kWorkerStopWaitMs = 30000;

u32 ReadLe32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

void WriteLe32(u8* p, u32 value) {
  p[0] = static_cast<u8>(value);
  p[1] = static_cast<u8>(value >> 8);
  p[2] = static_cast<u8>(value >> 16);
  p[3] = static_cast<u8>(value >> 24);
}

struct Sender {
  bool known = false;
  u32 userId = 0;
  u32 processId = 0;
  bool operator==(const Sender& other) const {
    return known == other.known && userId == other.userId && processId == other.processId;
  }
};

Sender CurrentSender() {
  Sender s;
  const CommunicationCaller* caller = CSerialize::GetCaller();
  if (caller && caller->known) {
    s.known = true;
    s.userId = caller->userId;
    s.processId = caller->processId;
  }
  return s;
}

// The reply [0][2]: memory ran short.
bool ReplyShortOfMemory(u8* reply, u32 capacity, u32* replyLength) {
  if (capacity < kReplyHeadSize) return false;
  WriteLe32(reply, 0);
  WriteLe32(reply + 4, CKR_HOST_MEMORY);
  *replyLength = kReplyHeadSize;
  return true;
}

}  // namespace

struct SerializeTransfer {
  SerializeTransfer* next = nullptr;
  u8 id[kTransferIdSize] = {};
  CBuffer data;
  i64 lastUse = 0;
  Sender sender;
};

struct SerializeWorker {
  CSerialize* owner = nullptr;
  u32 ticket = 0;
  u32 number = 0;
  OsThread* thread = nullptr;
  u8* request = nullptr;
  u32 requestLength = 0;
  u8* response = nullptr;
  u32 responseLength = 0;  // the capacity until the call finished
  u8 handled = 0;
  i64 finished = 0;
  CEvent* wake = nullptr;
  // Set once the worker's call has taken its request (found the
  // connection and checked a protected payload's counter).
  CEvent* admitted = nullptr;
  SerializeWorker* next = nullptr;
  // Written by StopWorker, read by the thread at each turn of its loop.
  std::atomic<bool> running{false};
  std::atomic<bool> exited{false};
  Sender sender;
  CommunicationCaller caller;
};

namespace {

// The worker whose call this thread runs.
thread_local SerializeWorker* runningWorker = nullptr;

u32 WorkerThreadEntry(void* parameter) {
  auto* worker = static_cast<SerializeWorker*>(parameter);
  worker->owner->WorkerLoop(worker);
  return 0;
}

void FreeTransfer(SerializeTransfer* transfer) {
  transfer->data.Erase();
  delete transfer;
}

}  // namespace

// ---- client ----

u32 CSerialize::Transmit(u32 /*headerSize*/, const u8* frame, u32 length, u8* reply, u32* replyLength,
                         u32 timeout) {
  if (!replyLength) return kSerializeFailed;
  const u32 capacity = *replyLength;
  const u32 chunkSize = GetMaxTransmitSize();
  u8* chunk = nullptr;
  const u8* send = frame;
  u32 sendLength = length;
  if (chunkSize > 64 && chunkSize < length) {
    chunk = static_cast<u8*>(std::malloc(chunkSize));
    if (!chunk) {
      *replyLength = 0;
      return CKR_HOST_MEMORY;
    }
    WriteLe32(chunk, callBase_ | kSerializeChunk);
    RandomBytes(chunk + 4, kTransferIdSize);
    u32 offset = 0;
    const u32 room = chunkSize - kChunkHeadSize;
    while (length - offset > room) {
      std::memcpy(chunk + kChunkHeadSize, frame + offset, room);
      // The frame may share its buffer with the reply: acknowledgements go
      // to a buffer of their own.
      u8 ack[64];
      u32 ackLength = sizeof ack;
      const u32 result = TransmitFrame(chunk, chunkSize, ack, &ackLength, timeout);
      if (result != 0) {
        SecureWipe(chunk, chunkSize);
        std::free(chunk);
        *replyLength = 0;
        return result == kSerializeNotReady || result == kSerializeMoreParts ? kSerializeFailed : result;
      }
      offset += room;
    }
    WriteLe32(chunk, callBase_ | kSerializeLastChunk);
    std::memcpy(chunk + kChunkHeadSize, frame + offset, length - offset);
    send = chunk;
    sendLength = kChunkHeadSize + length - offset;
  }
  u32 received = capacity;
  u32 result = TransmitFrame(send, sendLength, reply, &received, timeout);
  // The request is delivered: fetching its result must not hold up the
  // protected requests of other threads.
  ReleaseSendOrder();
  if (chunk) {
    SecureWipe(chunk, chunkSize);
    std::free(chunk);
  }

  // Not ready: fetch the worker's result after growing pauses, within the
  // longest wait the settings allow.
  u32 waited = 0;
  for (u32 n = 1; result == kSerializeNotReady; ++n) {
    if (received < kFetchFrameSize) {
      result = kSerializeFailed;
      break;
    }
    u8 fetch[kFetchFrameSize];
    std::memcpy(fetch, reply, kFetchFrameSize);
    const u32 step = n * (workerWait_ / 5);
    const u32 pause = step < 10 * workerWait_ ? step : 10 * workerWait_;
    if (maxNotReadyTime_ && waited + static_cast<u64>(pause) > maxNotReadyTime_) {
      TraceMessage("Serialize - Response not ready after %u ms, giving up", waited);
      result = kSerializeFailed;
      break;
    }
    TraceMessage("Serialize - Response not ready (wait %u)", pause);
    OsSleep(pause);
    waited += pause;
    received = capacity;
    result = TransmitFrame(fetch, kFetchFrameSize, reply, &received, timeout);
  }

  // A reply in parts: each part is [id][data]; the data is joined in place.
  if (result == kSerializeMoreParts) {
    u32 total = 0;
    u32 partLength = received;
    while (partLength > kTransferIdSize) {
      u8* part = reply + total;
      u8 fetch[kFetchFrameSize];
      WriteLe32(fetch, callBase_ | kSerializeNextPart);
      std::memcpy(fetch + 4, part, kTransferIdSize);
      std::memmove(part, part + kTransferIdSize, partLength - kTransferIdSize);
      total += partLength - kTransferIdSize;
      u32 room = capacity - total;
      result = TransmitFrame(fetch, kFetchFrameSize, reply + total, &room, timeout);
      if (result == 0) {
        total += room;
        break;
      }
      if (result != kSerializeMoreParts) break;
      partLength = room;
    }
    received = total;
  }
  // The layer's own values never reach the caller.
  if (result == kSerializeNotReady || result == kSerializeMoreParts) result = kSerializeFailed;
  *replyLength = result == kSerializeFailed ? 0 : received;
  return result;
}

// ---- server: request chunks and reply parts ----

bool CSerialize::ReceiveRequestChunk(bool last, const u8* frame, u32 length, u8* reply, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  if (!frame || length <= kChunkHeadSize || !reply) return false;
  // The reply may overlay the frame.
  u8 id[kTransferIdSize];
  std::memcpy(id, frame + 4, kTransferIdSize);
  const Sender sender = CurrentSender();
  const u32 limit = maxGatherSize_ ? maxGatherSize_ : maxTransmitSize_.load();
  SerializeTransfer* whole = nullptr;
  {
    IndexLock lock(kSerializeTransferLock);
    SerializeTransfer* transfer = GetTransfer(id, !last);
    if (!transfer) return false;
    // Someone else's transfer is as good as unknown.
    if (!(transfer->sender == sender)) return false;
    const u32 data = length - kChunkHeadSize;
    // All transfers together hold at most four of the largest request.
    u64 held = 0;
    for (SerializeTransfer* t = transfers_; t; t = t->next) held += t->data.GetLength();
    const bool tooLong = static_cast<u64>(transfer->data.GetLength()) + data > limit;
    if (tooLong || held + data > 4ull * limit ||
        transfer->data.Append(frame + kChunkHeadSize, data) != CKR_OK) {
      if (tooLong)
        TraceMessage("Serialize - Request of more than %u bytes refused", limit);
      else if (held + data > 4ull * limit)
        TraceMessage("Serialize - Request refused: %llu bytes gathered",
                     static_cast<unsigned long long>(held));
      RemoveTransfer(id);
      return ReplyShortOfMemory(reply, capacity, replyLength);
    }
    if (last) {
      // Out of the list before the call: the idle check must not free it.
      SerializeTransfer** link = &transfers_;
      while (*link && *link != transfer) link = &(*link)->next;
      if (*link) *link = transfer->next;
      whole = transfer;
    }
  }
  if (whole) {
    // A gathered frame is a call: not another chunk, part or fetch.
    const u8 function = whole->data.GetLength() >= 4 ? whole->data.GetData()[0] : 0;
    if (function >= kSerializeNextPart && function <= kSerializeWorkerResult) {
      FreeTransfer(whole);
      return false;
    }
    *replyLength = capacity;
    const bool answered = OnReceive(whole->data.GetData(), whole->data.GetLength(), reply, replyLength);
    FreeTransfer(whole);
    return answered;
  }
  if (capacity <= 15) return false;
  WriteLe32(reply, 0);
  WriteLe32(reply + 4, 0);
  std::memcpy(reply + 8, id, kTransferIdSize);
  *replyLength = 16;
  return true;
}

bool CSerialize::SendResponsePart(bool first, const u8* data, u32 length, u8* reply, u32* replyLength) {
  const u32 capacity = *replyLength;
  *replyLength = 0;
  if (!data || !reply || length < 12 || capacity <= 16) return false;
  const Sender sender = CurrentSender();
  IndexLock lock(kSerializeTransferLock);
  u8 id[kTransferIdSize];
  SerializeTransfer* transfer = nullptr;
  if (first) {
    RandomBytes(id, kTransferIdSize);
    transfer = GetTransfer(id, true);
    if (!transfer) return ReplyShortOfMemory(reply, capacity, replyLength);
    transfer->sender = sender;
    if (transfer->data.SetData(data + kReplyHeadSize, length - kReplyHeadSize) != CKR_OK) {
      RemoveTransfer(id);
      return ReplyShortOfMemory(reply, capacity, replyLength);
    }
  } else {
    std::memcpy(id, data + 4, kTransferIdSize);
    transfer = GetTransfer(id, false);
    if (!transfer || !(transfer->sender == sender)) return false;
  }
  const u32 held = transfer->data.GetLength();
  if (static_cast<u64>(held) + 16 > capacity) {
    const u32 part = capacity - 16;
    WriteLe32(reply, 0);
    WriteLe32(reply + 4, kSerializeMoreParts);
    std::memcpy(reply + 8, id, kTransferIdSize);
    std::memcpy(reply + 16, transfer->data.GetData(), part);
    transfer->data.RemoveFront(part);
    *replyLength = capacity;
  } else {
    WriteLe32(reply, 0);
    WriteLe32(reply + 4, 0);
    if (held) std::memcpy(reply + 8, transfer->data.GetData(), held);
    *replyLength = held + kReplyHeadSize;
    RemoveTransfer(id);
  }
  return true;
}

SerializeTransfer* CSerialize::GetTransfer(const u8* id, bool create) {
  IndexLock lock(kSerializeTransferLock);
  for (SerializeTransfer* t = transfers_; t; t = t->next) {
    if (std::memcmp(t->id, id, kTransferIdSize) == 0) {
      OsGetTime(&t->lastUse);
      return t;
    }
  }
  if (!create) return nullptr;
  u32 count = 0;
  for (SerializeTransfer* t = transfers_; t; t = t->next) ++count;
  if (count >= kSerializeMaxTransfers) {
    TraceMessage("Serialize - Transfer refused: %u transfers under way", count);
    return nullptr;
  }
  auto* transfer = new (std::nothrow) SerializeTransfer();
  if (!transfer) return nullptr;
  std::memcpy(transfer->id, id, kTransferIdSize);
  OsGetTime(&transfer->lastUse);
  transfer->sender = CurrentSender();
  transfer->next = transfers_;
  transfers_ = transfer;
  return transfer;
}

void CSerialize::RemoveTransfer(const u8* id) {
  IndexLock lock(kSerializeTransferLock);
  for (SerializeTransfer** link = &transfers_; *link; link = &(*link)->next) {
    if (std::memcmp((*link)->id, id, kTransferIdSize) == 0) {
      SerializeTransfer* transfer = *link;
      *link = transfer->next;
      FreeTransfer(transfer);
      return;
    }
  }
}

void CSerialize::RemoveAllTransfers() {
  IndexLock lock(kSerializeTransferLock);
  while (SerializeTransfer* transfer = transfers_) {
    transfers_ = transfer->next;
    FreeTransfer(transfer);
  }
}

void CSerialize::RemoveIdleTransfers() {
  if (!idleTimeout_) return;
  const i64 now = OsGetTime(nullptr);
  IndexLock lock(kSerializeTransferLock);
  for (SerializeTransfer** link = &transfers_; *link;) {
    SerializeTransfer* transfer = *link;
    if (transfer->lastUse + idleTimeout_ < now) {
      *link = transfer->next;
      FreeTransfer(transfer);
    } else {
      link = &transfer->next;
    }
  }
}

u32 CSerialize::CountTransfers() {
  IndexLock lock(kSerializeTransferLock);
  u32 n = 0;
  for (SerializeTransfer* t = transfers_; t; t = t->next) ++n;
  return n;
}

// ---- server: workers ----

SerializeWorker* CSerialize::GetWorker(u32 number) {
  IndexLock lock(kSerializeWorkerLock);
  if (number) {
    for (SerializeWorker* w = workers_; w; w = w->next)
      if (w->number == number) return w;
    return nullptr;
  }
  SerializeWorker* worker = nullptr;
  for (SerializeWorker* w = workers_; w && !worker; w = w->next)
    if (w->ticket == 0) worker = w;
  if (!worker) {
    worker = new (std::nothrow) SerializeWorker();
    if (!worker) return nullptr;
    worker->wake = new (std::nothrow) CEvent();
    worker->admitted = new (std::nothrow) CEvent();
    if (!worker->wake || !worker->admitted) {
      delete worker->wake;
      delete worker->admitted;
      delete worker;
      return nullptr;
    }
    worker->number = ++workerCounter_;
    worker->next = workers_;
    workers_ = worker;
    TraceMessage("Serialize - Add worker %u", worker->number);
  }
  while (worker->ticket == 0) RandomBytes(&worker->ticket, sizeof worker->ticket);
  return worker;
}

SerializeWorker* CSerialize::StartWorker(const u8* request, u32 length, u32 capacity) {
  IndexLock lock(kSerializeWorkerLock);
  if (workerMode_ != kWorkerOn || !workerEvent_) return nullptr;
  SerializeWorker* w = GetWorker(0);
  if (!w) return nullptr;
  w->request = static_cast<u8*>(std::malloc(length ? length : 1));
  if (w->request) {
    std::memcpy(w->request, request, length);
    w->requestLength = length;
  }
  w->response = static_cast<u8*>(std::calloc(1, capacity ? capacity : 1));
  w->responseLength = w->response ? capacity : 0;
  w->sender = CurrentSender();
  const CommunicationCaller* caller = GetCaller();
  w->caller = caller ? *caller : CommunicationCaller{};
  if (!w->thread) {
    w->owner = this;
    w->running = true;
    w->exited = false;
    w->thread = StartThread(WorkerThreadEntry, w);
    if (!w->thread) w->running = false;
  }
  if (w->thread && w->request && w->response) {
    if (Detail())
      TraceMessage("Serialize - Worker %u active (data %u bytes, response max %u bytes)", w->number, length,
                   capacity);
    workerEvent_->Reset();
    w->admitted->Reset();
    w->wake->Set();
    OsSleep(0);
    return w;
  }
  ResetWorker(w);
  return nullptr;
}

void CSerialize::WorkerLoop(SerializeWorker* w) {
  while (w->running) {
    if (!w->wake->Wait(workerWait_, true)) continue;
    if (!w->running) break;
    u8* request = nullptr;
    u32 length = 0;
    u8* response = nullptr;
    u32 capacity = 0;
    {
      IndexLock lock(kSerializeWorkerLock);
      if (!w->ticket || !w->request || !w->requestLength || !w->response || !w->responseLength || w->finished)
        continue;
      request = w->request;
      length = w->requestLength;
      response = w->response;
      capacity = w->responseLength;
    }
    if (Detail()) TraceMessage("Serialize - Worker %u start (data %u bytes)", w->number, length);
    const CommunicationCaller* previous = SetCaller(&w->caller);
    u32 answer = capacity;
    runningWorker = w;
    const bool handled = HandleCall(request, length, response, &answer);
    AdmitRequest();
    runningWorker = nullptr;
    SetCaller(previous);
    {
      IndexLock lock(kSerializeWorkerLock);
      SecureWipe(w->request, w->requestLength);
      std::free(w->request);
      w->request = nullptr;
      w->requestLength = 0;
      if (handled && answer <= capacity) {
        // Only what the reply used is kept until it is collected.
        u8* kept = static_cast<u8*>(std::malloc(answer ? answer : 1));
        if (kept) std::memcpy(kept, w->response, answer);
        SecureWipe(w->response, capacity);
        std::free(w->response);
        w->response = kept;
        w->responseLength = kept ? answer : 0;
        w->handled = kept ? 1 : 0;
      } else {
        SecureWipe(w->response, capacity);
        std::free(w->response);
        w->response = nullptr;
        w->responseLength = 0;
        w->handled = 0;
      }
      if (Detail())
        TraceMessage("Serialize - Worker %u finished (response %u bytes)", w->number, w->responseLength);
      OsGetTime(&w->finished);
      if (!w->finished) w->finished = 1;
      if (workerEvent_) workerEvent_->Set();
    }
    OsSleep(0);
  }
  w->exited = true;
}

bool CSerialize::CollectWorkerResult(SerializeWorker* w, u8* out, u32* length) {
  IndexLock lock(kSerializeWorkerLock);
  const u32 capacity = *length;
  *length = 0;
  if (!w || !out || capacity <= 19) return false;
  if (w->finished) {
    // Kept for a buffer of the size it needs.
    if (w->response && w->responseLength > capacity) {
      *length = w->responseLength;
      return false;
    }
    bool ok = false;
    if (w->response && w->responseLength <= capacity) {
      std::memcpy(out, w->response, w->responseLength);
      *length = w->responseLength;
      ok = w->handled != 0;
    }
    const u32 kept = w->responseLength;
    ResetWorker(w);
    if (Detail()) TraceMessage("Serialize - Worker %u result collected (response %u bytes)", w->number, kept);
    return ok;
  }
  WriteLe32(out, 0);
  WriteLe32(out + 4, kSerializeNotReady);
  WriteLe32(out + 8, callBase_ | kSerializeWorkerResult);
  WriteLe32(out + 12, w->number);
  WriteLe32(out + 16, w->ticket);
  *length = kNotReadySize;
  if (Detail()) TraceMessage("Serialize - Worker %u busy", w->number);
  return true;
}

bool CSerialize::ReceiveWorkerFetch(const u8* frame, u32 length, u8* buffer, u32* bufferLength) {
  const u32 capacity = *bufferLength;
  *bufferLength = 0;
  if (length != kFetchFrameSize) return false;
  const u32 number = ReadLe32(frame + 4);
  const u32 ticket = ReadLe32(frame + 8);
  IndexLock lock(kSerializeWorkerLock);
  SerializeWorker* w = number ? GetWorker(number) : nullptr;
  if (!w || !w->ticket || w->ticket != ticket || !(w->sender == CurrentSender())) return false;
  *bufferLength = capacity;
  return CollectWorkerResult(w, buffer, bufferLength);
}

void CSerialize::ResetWorker(SerializeWorker* w) {
  IndexLock lock(kSerializeWorkerLock);
  if (w->request) {
    SecureWipe(w->request, w->requestLength);
    std::free(w->request);
  }
  if (w->response) {
    SecureWipe(w->response, w->responseLength);
    std::free(w->response);
  }
  w->request = w->response = nullptr;
  w->ticket = w->requestLength = w->responseLength = 0;
  w->handled = 0;
  w->finished = 0;
  w->sender = Sender{};
  w->caller = CommunicationCaller{};
}

void CSerialize::ClearIdleWorkers() {
  if (!idleTimeout_) return;
  const i64 now = OsGetTime(nullptr);
  IndexLock lock(kSerializeWorkerLock);
  for (SerializeWorker* w = workers_; w; w = w->next) {
    if (w->ticket && w->finished && w->finished + idleTimeout_ < now) {
      TraceMessage("Serialize - Clear worker %u (idle)", w->number);
      ResetWorker(w);
    }
  }
}

// Called with the worker out of the list: the thread is asked to leave
// and waited for outside lock 28, which it needs to finish its call.
void CSerialize::StopWorker(SerializeWorker* w) {
  if (Detail()) TraceMessage("Serialize - Worker %u (%u) going down", w->number, w->ticket);
  w->running = false;
  if (w->wake) w->wake->Set();
  // A thread inside a call uses this object and the worker: both wait for
  // it.
  for (u32 waited = 0; w->thread && !w->exited; waited += 10) {
    if (waited == kWorkerStopWaitMs) TraceMessage("Serialize - Worker %u still busy", w->number);
    OsSleep(10);
  }
  if (w->thread && !ThreadWaitExit(w->thread, 1000)) ThreadClose(w->thread);
  w->thread = nullptr;
  ResetWorker(w);
  if (Detail()) TraceMessage("Serialize - Worker %u (%u) stopped", w->number, w->ticket);
  delete w->wake;
  delete w->admitted;
  delete w;
}

void CSerialize::AdmitRequest() {
  if (runningWorker && runningWorker->admitted) runningWorker->admitted->Set();
}

void CSerialize::WaitAdmitted(SerializeWorker* worker) {
  // Taking a request is quick; the bound only keeps a stuck worker from
  // holding the transport.
  constexpr u32 kAdmitWaitMs = 30000;
  if (worker && worker->admitted) worker->admitted->Wait(kAdmitWaitMs, false);
}

void CSerialize::StopAllWorkers() {
  SerializeWorker* list = nullptr;
  {
    IndexLock lock(kSerializeWorkerLock);
    list = workers_;
    workers_ = nullptr;
    workerCounter_ = 0;
  }
  if (list && Detail()) TraceMessage("Serialize - All workers going down");
  while (list) {
    SerializeWorker* w = list;
    list = w->next;
    w->next = nullptr;
    StopWorker(w);
  }
  if (Detail()) TraceMessage("Serialize - All workers stopped");
  IndexLock lock(kSerializeWorkerLock);
  workerEvent_.reset();
  workerMode_ = kWorkerOff;
}

u32 CSerialize::CountWorkers() {
  IndexLock lock(kSerializeWorkerLock);
  u32 n = 0;
  for (SerializeWorker* w = workers_; w; w = w->next) ++n;
  return n;
}
