/*
 * Sends PING and REMOTE requests from the server end and matches the answers to them. On message
 * channels RemoteCall and Ping send a message and sit in WaitPending while OnRequestDone or
 * OnRequestAbort records the outcome. On raw TCP they start a worker thread, wake it through
 * sendEvent_ for one request and wait for doneEvent_. Both ways share the reply fields under
 * replyLock_: BeginRequest opens them, and a request number decides whether an answer belongs to
 * the current request. lock_ keeps callers to one request at a time.
 */
#include "faces/ChannelObjectVDPServer.h"

#include <sys/socket.h>

#include <cstring>
#include <new>
#include <vector>

#include "core/HelperText.h"
#include "core/Thread.h"
#include "core/Trace.h"
#include "faces/ManagerVDP.h"
#include "system/LoadNetwork.h"
#include "system/OsError.h"

namespace {

constexpr const char* kRemote = "REMOTE";
constexpr const char* kPing = "PING";
constexpr u32 kWorkerStartTimeout = 10000;
constexpr u32 kWorkerStopTimeout = 10000;
constexpr u32 kWorkerPoll = 10;
constexpr u32 kWorkerWait = 100;
constexpr u32 kStreamCompress = 0x800;
constexpr u32 kStreamEncrypt = 0x400000;
// How long a caller that gave up waits for the worker to drop the request:
// the worker looks every 100 ms.
constexpr u32 kAbandonWait = 3000;

}  // namespace

CChannelObjectVDPServer::~CChannelObjectVDPServer() { StopWorker(); }

// Fills text with a rolling pattern of 64 characters from '0' to 'o', shifted by the number of
// pings sent. With sent 62 and size 4 the offsets are 62, 63, 0, 1, giving "no01". The buffer
// needs size + 1 bytes for the closing zero.
void CChannelObjectVDPServer::PingText(u32 sent, u32 size, char* text) {
  for (u32 i = 0; i < size; ++i) text[i] = static_cast<char>('0' + (sent + i) % 64);
  text[size] = 0;
}

// Opens a request and wipes the outcome of the last one. The reply buffer and its capacity are
// left alone, because RemoteCall sets them beforehand.
void CChannelObjectVDPServer::BeginRequest(u32 id) {
  std::lock_guard<std::mutex> guard(replyLock_);
  expected_ = id;
  inFlight_ = true;
  completed_ = false;
  answered_ = false;
  replyFailed_ = false;
  replyLength_ = 0;
}

bool CChannelObjectVDPServer::RunStreamRequest(u32 timeout) {
  // Until the worker numbers it, an abort ends this request.
  BeginRequest(0);
  abandon_ = false;
  // Must come before sendEvent_ is set: a reset after the wake-up could erase a completion the
  // worker had already signalled, and the caller would wait out its full timeout.
  doneEvent_.Reset();
  sendEvent_.Set();
  const bool waited = doneEvent_.Wait(timeout, false);
  if (!waited) {
    // The worker drops the request, so that its late answer is never taken
    // for the next one's.
    abandon_ = true;
    // This second wait only gives the worker time to let go; the request has failed whatever
    // happens here, since waited stays false.
    doneEvent_.Wait(kAbandonWait, false);
  }
  std::lock_guard<std::mutex> guard(replyLock_);
  const bool ok = waited && completed_ && answered_ && !replyFailed_;
  // From here on a late reply fails the inFlight_ test in OnPingReply and OnRemoteReply and is
  // dropped.
  inFlight_ = false;
  return ok;
}

// Blocks until the answer, an abort or the timeout. replyLength carries the capacity of reply in
// and the answer's length out, and is 0 after a failure; a null replyLength is refused before
// anything else.
bool CChannelObjectVDPServer::RemoteCall(const u8* request, u32 size, u8* reply, u32* replyLength,
                                         u32 timeout) {
  if (!replyLength) return false;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CManagerVDP* manager = GetManager();
  if (IsDetail()) TraceMessage("VDP - Remote component data %u bytes", size);
  const u32 capacity = *replyLength;
  *replyLength = 0;
  bool ok = manager->HasMessageInterfaces() && request && size;
  {
    // The pointers are borrowed, not copied. They are set before the worker is started or woken,
    // because BuildStreamRequest reads the request and OnRemoteReply writes the reply through
    // them.
    std::lock_guard<std::mutex> replyGuard(replyLock_);
    request_ = request;
    requestSize_ = size;
    reply_ = reply;
    replyCapacity_ = capacity;
  }
  if (ok && manager->GetChannelType() == kVdpTypeTcpRaw) {
    ok = StartWorker(kVdpWorkerRemote, kWorkerStartTimeout) && RunStreamRequest(timeout);
  } else if (ok) {
    void* message = nullptr;
    ok = CreateMessage(&message);
    if (ok) {
      const VdpChannelContextTable& context = manager->ChannelContext();
      const VdpVariantTable& variant = manager->Variant();
      VdpVariant block{};
      variant.init(&block);
      ok = context.setNamedCommand(message, kRemote) && variant.setBlob(&block, size, request) &&
           context.appendParam(message, &block);
      variant.clear(&block);
      u32 id = 0;
      // The id is known before any answer can be pumped in.
      BeginRequest(0);
      ok = ok && Send(message, false, &id);
      // A message that was not sent is still owned here and must be destroyed; after a successful
      // Send this method no longer touches it.
      if (!ok) {
        DestroyMessage(message);
      } else {
        std::lock_guard<std::mutex> replyGuard(replyLock_);
        expected_ = id;
      }
    }
    if (ok) ok = WaitPending(timeout);
    std::lock_guard<std::mutex> replyGuard(replyLock_);
    // An abort or an answer without a frame is no answer.
    ok = ok && completed_ && answered_ && !replyFailed_;
    inFlight_ = false;
  }
  {
    // Withdrawing the buffers under the lock means a copy in OnRemoteReply has either finished or
    // will find reply_ null, so the caller's memory is not written after the return.
    std::lock_guard<std::mutex> replyGuard(replyLock_);
    if (ok) *replyLength = replyLength_;
    request_ = nullptr;
    requestSize_ = 0;
    reply_ = nullptr;
    replyCapacity_ = 0;
  }
  // On raw TCP an empty answer counts as a failure, while on a message channel an empty blob is a
  // valid answer of length 0.
  if (ok && !*replyLength && manager->GetChannelType() == kVdpTypeTcpRaw) ok = false;
  if (IsDetail()) {
    if (ok) {
      TraceMessage("VDP - Remote component response %u bytes", *replyLength);
    } else {
      TraceMessage("VDP - Remote component response missing");
    }
  }
  return ok;
}

// Sends the pings one after another and stops at the first that fails. It succeeds only when the
// number of accepted replies equals count.
bool CChannelObjectVDPServer::Ping(u32 count, u32 size, u32 timeout) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CManagerVDP* manager = GetManager();
  bool ok = manager->HasMessageInterfaces();
  pingSize_ = size;
  // The reply counter runs on for the life of the object, so only its growth is compared: with 7
  // before and a count of 3, it must stand at 10 afterwards.
  const u32 repliesBefore = pingReplies_;
  if (ok && manager->GetChannelType() == kVdpTypeTcpRaw) {
    ok = StartWorker(kVdpWorkerPing, kWorkerStartTimeout);
    for (u32 i = 0; ok && i < count; ++i) ok = RunStreamRequest(timeout);
    // Stopped whatever the outcome, because a worker keeps its mode and a later RemoteCall needs
    // one in remote mode.
    StopWorker();
  } else if (ok) {
    const VdpChannelContextTable& context = manager->ChannelContext();
    const VdpVariantTable& variant = manager->Variant();
    std::vector<char> text(size + 1);
    for (u32 i = 0; ok && i < count; ++i) {
      void* message = nullptr;
      if (!CreateMessage(&message)) {
        ok = false;
        continue;
      }
      VdpVariant stamp{};
      VdpVariant payload{};
      variant.init(&stamp);
      variant.init(&payload);
      // The stamp must be parameter 0: the client echoes parameters in order, and OnRequestDone
      // takes return value 0 as the stamp.
      bool sent = context.setNamedCommand(message, kPing) &&
                  variant.setNumber(&stamp, MillisecondsSince(0)) && context.appendParam(message, &stamp);
      if (sent && size > 0) {
        PingText(pingsSent_, size, text.data());
        sent = variant.setText(&payload, text.data()) && context.appendParam(message, &payload);
      }
      variant.clear(&stamp);
      variant.clear(&payload);
      u32 id = 0;
      BeginRequest(0);
      sent = sent && Send(message, false, &id);
      if (sent) {
        {
          std::lock_guard<std::mutex> replyGuard(replyLock_);
          expected_ = id;
        }
        ++pingsSent_;
        // One ping at a time, each answered within the wait.
        ok = WaitPending(timeout);
        std::lock_guard<std::mutex> replyGuard(replyLock_);
        ok = ok && completed_ && answered_;
        inFlight_ = false;
      } else {
        DestroyMessage(message);
        ok = false;
      }
    }
  }
  const bool result = ok && pingReplies_ - repliesBefore == count;
  if (result) {
    TraceMessage("VDP - Execute ping success");
  } else {
    TraceMessage("VDP - Execute ping failed (%u %u %u)", count, pingsSent_, pingReplies_);
  }
  return result;
}

// Records the outcome of a request on a message channel from its first return value. A PING reply
// without a number there still counts as answered, with stamp 0, so only the traced time suffers.
// Other command names change nothing.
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
      // Done without an answer frame: the request ends unanswered.
      std::lock_guard<std::mutex> guard(replyLock_);
      if (inFlight_ && requestId == expected_) {
        completed_ = true;
        answered_ = false;
        replyLength_ = 0;
      }
    }
  }
  variant.clear(&value);
}

// Ends the current request as unanswered. An abort for another id is ignored, so a request given
// up earlier cannot end the one now running.
void CChannelObjectVDPServer::OnRequestAbort(u32 requestId, bool byUser, i32 reason) {
  if (IsDetail())
    TraceMessage("VDP - Command %s abort with reason %d (id %u)", byUser ? "user" : "internal", reason,
                 requestId);
  std::lock_guard<std::mutex> guard(replyLock_);
  if (inFlight_ && requestId == expected_) {
    completed_ = true;
    answered_ = false;
    replyLength_ = 0;
  }
}

// Accepts one reply per request: once completed_ is set, a duplicate with the same id is dropped
// and not counted.
bool CChannelObjectVDPServer::OnPingReply(u32 requestId, u32 stamp) {
  std::lock_guard<std::mutex> guard(replyLock_);
  if (!inFlight_ || completed_ || requestId != expected_) {
    if (IsDetail()) TraceMessage("VDP - Late reply dropped (id %u)", requestId);
    return false;
  }
  TraceMessage("VDP - Ping took %ums (%u)", MillisecondsSince(stamp), requestId);
  ++pingReplies_;
  completed_ = true;
  answered_ = true;
  return true;
}

// Returns true when the reply ends the current request, even if it is too big to keep. An answer
// of 5000 bytes for a capacity of 4096 sets replyFailed_, copies nothing and still returns true,
// so the worker stops waiting. The copy is made under replyLock_ so that RemoteCall cannot
// withdraw the buffer meanwhile.
bool CChannelObjectVDPServer::OnRemoteReply(u32 requestId, const u8* data, u32 length) {
  std::lock_guard<std::mutex> guard(replyLock_);
  // A late answer of a call that has given up has nowhere to go.
  if (!reply_ || !inFlight_ || completed_ || requestId != expected_) {
    if (IsDetail()) TraceMessage("VDP - Late reply dropped (id %u)", requestId);
    return false;
  }
  completed_ = true;
  if (length > replyCapacity_) {
    // Cut short, the answer frame would be passed on as a whole one.
    TraceMessage("VDP - Response too big (%u %u)", length, replyCapacity_);
    replyFailed_ = true;
    return true;
  }
  if (length && data) std::memcpy(reply_, data, length);
  replyLength_ = length;
  answered_ = true;
  return true;
}

// Switches the channel to stream mode on first need and keeps the socket for later calls. A
// failure is not remembered, so the next call tries again.
i32 CChannelObjectVDPServer::GetStreamSocket() {
  if (streamSocket_ != -1) return streamSocket_;
  CManagerVDP* manager = GetManager();
  if (!manager->IsServer() || manager->GetChannelType() != kVdpTypeTcpRaw) return -1;
  const VdpServiceChannelTable& service = manager->ServiceChannel();
  if (!service.streamDataMode) {
    TraceMessage("VDP - Service is too old to support stream data mode");
    return -1;
  }
  i32 socket = -1;
  if (!service.streamDataMode(GetInstance(), manager->GetObjectName(), &socket) || socket < 0) {
    TraceMessage("VDP - Failed to switch to stream data mode");
    return -1;
  }
  streamSocket_ = socket;
  return streamSocket_;
}

bool CChannelObjectVDPServer::StartWorker(u32 mode, u32 timeout) {
  // An existing worker is not restarted in another mode; asking for one is refused.
  if (worker_) return mode_ == mode && running_ != 0;
  CManagerVDP* manager = GetManager();
  mode_ = mode;
  // The worker uses these copies, so a changed setting takes effect only with the next worker.
  workerEncryption_ = manager->GetEncryption();
  workerCompression_ = manager->GetCompression();
  bool ok = (sendEvent_.IsCreated() || sendEvent_.Create()) && (doneEvent_.IsCreated() || doneEvent_.Create());
  running_ = 0;
  // The socket layer stays started while a worker may use it.
  LoadNetwork().Startup();
  if (ok) worker_ = StartThread(&CChannelObjectVDPServer::WorkerThread, this);
  ok = ok && worker_;
  // WorkerLoop sets running_ only after putting both events in their starting state. Without this
  // wait, its reset of sendEvent_ could wipe out the first request.
  for (u32 waited = 0; ok && running_ == 0 && waited < timeout; waited += kWorkerPoll) OsSleep(kWorkerPoll);
  ok = ok && running_ != 0;
  if (!ok) {
    mode_ = kVdpWorkerNone;
    if (worker_) {
      ThreadJoin(worker_, kWorkerStopTimeout);
      ThreadClose(worker_);
      worker_ = nullptr;
    }
    CloseWorkerHandles();
    LoadNetwork().Cleanup();
  }
  TraceMessage("VDP - Worker thread start %s", ok ? "OK" : "FAILED");
  return ok;
}

void CChannelObjectVDPServer::StopWorker() {
  if (!worker_) return;
  // Set before the wake-up, since the worker tests the mode right after waking; the other way
  // round it could take the signal for a request.
  mode_ = kVdpWorkerNone;
  // Woken at once rather than at its next look.
  sendEvent_.Set();
  u32 waited = 0;
  for (; running_ != 0 && waited < kWorkerStopTimeout; waited += kWorkerPoll) OsSleep(kWorkerPoll);
  // A worker stuck past the bound still uses this object: it is waited for
  // until it has ended.
  while (!ThreadJoin(worker_, kWorkerStopTimeout)) TraceMessage("VDP - Worker thread still running");
  ThreadClose(worker_);
  worker_ = nullptr;
  // The events may be closed only after the join, because the worker waits on one and sets the
  // other.
  CloseWorkerHandles();
  LoadNetwork().Cleanup();
  TraceMessage("VDP - Worker thread stop %s", "OK");
}

void CChannelObjectVDPServer::CloseWorkerHandles() {
  sendEvent_.Close();
  doneEvent_.Close();
}

u32 CChannelObjectVDPServer::WorkerThread(void* self) {
  static_cast<CChannelObjectVDPServer*>(self)->WorkerLoop();
  return 0;
}

void CChannelObjectVDPServer::AbortRequest(i32 reason) {
  u32 id = 0;
  {
    // Only the id is read under the lock: OnRequestAbort takes the same non-recursive mutex and
    // would deadlock if it were still held.
    std::lock_guard<std::mutex> guard(replyLock_);
    id = expected_;
  }
  OnRequestAbort(id, false, reason);
  // Signalled after the failure is recorded, since the waiting caller reads the outcome as soon as
  // it wakes.
  doneEvent_.Set();
}

// Handles one request per wake-up: get the socket, send, then collect bytes until a reply is
// accepted. Once a request is taken up, success sets doneEvent_ directly and failure sets it
// through AbortRequest, so the caller is released either way.
void CChannelObjectVDPServer::WorkerLoop() {
  TraceMessage("VDP - Worker tcp raw running");
  sendEvent_.Reset();
  doneEvent_.Set();
  running_ = OsGetCurrentThreadId();
  while (mode_ != kVdpWorkerNone) {
    if (!sendEvent_.Wait(kWorkerWait, false)) continue;
    sendEvent_.Reset();
    if (mode_ == kVdpWorkerNone) break;
    const i32 socket = GetStreamSocket();
    if (socket == -1) {
      if (IsDetail()) TraceMessage("VDP - Unable to retrieve tcp raw socket");
      AbortRequest(-1);
      continue;
    }
    i32 error = 0;
    if (!SendStreamRequest(&error)) {
      if (IsDetail()) TraceMessage("VDP - Send tcp raw socket failed (%d)", error);
      AbortRequest(error);
      continue;
    }
    i32 last = 0;
    bool done = false;
    while (!done) {
      // Tested on each pass, and select waits at most 100 ms, so a stop or an abandoned request is
      // noticed soon even on a silent socket.
      if (mode_ == kVdpWorkerNone || abandon_) break;
      fd_set read;
      FD_ZERO(&read);
      FD_SET(socket, &read);
      // The set and the timeout are rebuilt for each pass because select may change both. 100 *
      // 1000 microseconds make the 100 ms.
      timeval wait{0, static_cast<long>(kWorkerWait) * 1000};
      last = LoadNetwork().select(socket + 1, &read, nullptr, nullptr, &wait);
      if (last < 0) {
        if (IsDetail()) TraceMessage("VDP - Select tcp raw socket failed (%d)", last);
        break;
      }
      if (last == 0) continue;
      // Zero means that no reply was accepted yet, because a frame is incomplete or belonged to an
      // earlier request, and the loop goes on reading.
      const i32 handled = ReceiveStreamReplies();
      if (handled > 0) done = true;
      if (handled < 0) {
        if (IsDetail()) TraceMessage("VDP - Receive tcp raw socket failed (%d)", last);
        break;
      }
    }
    if (done) {
      doneEvent_.Set();
    } else {
      AbortRequest(last);
    }
  }
  TraceMessage("VDP - Worker tcp raw stopped");
  running_ = 0;
}

// Turns the current request into a framed block that the caller must release, and sets expected to
// the payload room its answer needs. A ping of size 16 has a block of 20 bytes, stamp and text;
// its buffer holds 21, because PingText's closing zero is written but not sent.
bool CChannelObjectVDPServer::BuildStreamRequest(const VdpStreamDataTable& stream, i32 socket,
                                                 VdpStreamBlock* message, u32* expected) {
  std::vector<u8> ping;
  VdpStreamBlock block{};
  u32 command = 0;
  if (mode_ == kVdpWorkerPing) {
    ping.resize(4 + pingSize_ + 1);
    const u32 stamp = MillisecondsSince(0);
    // Lowest byte first, as HandleStreamReplies puts it together again: 0x01020304 is stored as 04
    // 03 02 01.
    for (u32 i = 0; i < 4; ++i) ping[i] = static_cast<u8>(stamp >> (8 * i));
    PingText(pingsSent_, pingSize_, reinterpret_cast<char*>(ping.data() + 4));
    block = {4 + pingSize_, ping.data()};
    *expected = block.size;
    ++pingsSent_;
    command = kVdpStreamPing;
  } else if (mode_ == kVdpWorkerRemote) {
    std::lock_guard<std::mutex> guard(replyLock_);
    block = {requestSize_, const_cast<u8*>(request_)};
    *expected = replyCapacity_;
    command = kVdpStreamRemote;
  }
  if (!command || !block.size || !block.data || !stream.build) return false;
  ++sequence_;
  // Zero is skipped on wrap-around, since RunStreamRequest uses it for a request that has no
  // number yet: 0xFFFFFFFF is followed by 1.
  if (!sequence_) ++sequence_;
  // The number is expected before anything is sent, so even an immediate answer finds its request
  // open.
  BeginRequest(sequence_);
  u32 options = 0;
  if (workerCompression_) options |= kStreamCompress;
  if (workerEncryption_) options |= kStreamEncrypt;
  u32 sequence = sequence_;
  *message = {};
  const bool ok = stream.build(socket, options, &sequence, command, &block, message);
  // The build call may put its own number in place of the proposed one; the reply is then matched
  // against that.
  if (ok && sequence != sequence_) {
    std::lock_guard<std::mutex> guard(replyLock_);
    sequence_ = sequence;
    expected_ = sequence;
  }
  return ok && message->size && message->data;
}

// Makes room for a reply and discards the bytes held so far, even when the buffer is already large
// enough. It grows but does not shrink. skip_ is kept, so the rest of an oversized frame is still
// passed over.
bool CChannelObjectVDPServer::ReserveReceiveBuffer(u32 size) {
  if (size < kVdpReceiveMinimum) size = kVdpReceiveMinimum;
  held_ = 0;
  if (size <= receive_.size()) return true;
  try {
    receive_.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool CChannelObjectVDPServer::SendStreamRequest(i32* error) {
  *error = 0;
  const i32 socket = GetStreamSocket();
  const VdpStreamDataTable& stream = GetManager()->StreamData();
  VdpStreamBlock message{};
  u32 expected = 0;
  bool ok = socket != -1 && BuildStreamRequest(stream, socket, &message, &expected);
  const u32 header = ok && stream.headerSize ? stream.headerSize(socket) : 0;
  // The comparison keeps expected + header from wrapping: with a header of 16, an expected size of
  // 0xFFFFFFF0 is refused. The room is reserved before sending, so a request whose answer could
  // not be held is not sent.
  ok = ok && header && expected <= 0xFFFFFFFFu - header && ReserveReceiveBuffer(expected + header);
  u32 sent = 0;
  // send may take only part of the block: if 600 of 1000 bytes go out, the next pass sends the
  // remaining 400 from offset 600.
  while (ok && sent < message.size) {
    const i32 n = LoadNetwork().send(socket, reinterpret_cast<const char*>(message.data) + sent,
                                     static_cast<i32>(message.size - sent), MSG_NOSIGNAL);
    if (n <= 0) {
      *error = n;
      ok = false;
      break;
    }
    sent += static_cast<u32>(n);
  }
  if (message.data && stream.release) stream.release(message.data);
  if (IsDetail()) TraceMessage("VDP - Send tcp raw request %s (%u)", ok ? "OK" : "FAILED", sequence_);
  return ok;
}

// Makes a single recv call behind the bytes already held, after select has reported data. A return
// of 0 from recv means the peer has closed the connection and counts as a failure, like an error.
i32 CChannelObjectVDPServer::ReceiveStreamReplies() {
  const i32 socket = GetStreamSocket();
  if (socket == -1 || held_ >= receive_.size()) return -1;
  const i32 n = LoadNetwork().recv(socket, reinterpret_cast<char*>(receive_.data() + held_),
                                   static_cast<i32>(receive_.size() - held_), 0);
  if (n <= 0) return -1;
  held_ += static_cast<u32>(n);
  return HandleStreamReplies();
}

// Takes bytes from memory instead of the socket and treats them just like received ones. Input
// larger than the free room is refused whole.
i32 CChannelObjectVDPServer::FeedStreamReplies(const u8* bytes, u32 length) {
  if (receive_.size() < kVdpReceiveMinimum && !ReserveReceiveBuffer(kVdpReceiveMinimum)) return -1;
  if (length > receive_.size() - held_) return -1;
  if (length) std::memcpy(receive_.data() + held_, bytes, length);
  held_ += length;
  return HandleStreamReplies();
}

// Takes the complete frames out of the held bytes. Returns 1 when a reply ended the current
// request, 0 when more bytes are needed, and -1 on failure.
i32 CChannelObjectVDPServer::HandleStreamReplies() {
  const VdpStreamDataTable& stream = GetManager()->StreamData();
  const i32 socket = streamSocket_;
  const u32 header = stream.headerSize ? stream.headerSize(socket) : 0;
  if (!header || !stream.messageSize || !stream.parse) return -1;
  // The rest of an oversized frame is dropped first: with skip_ 300 and 120 bytes held, all 120 go
  // and 180 remain to be skipped.
  if (skip_) {
    const u32 n = skip_ < held_ ? skip_ : held_;
    std::memmove(receive_.data(), receive_.data() + n, held_ - n);
    held_ -= n;
    skip_ -= n;
  }
  i32 result = 0;
  u32 offset = 0;
  while (held_ - offset >= header) {
    const u8* at = receive_.data() + offset;
    const u32 size = stream.messageSize(socket, at, held_ - offset);
    // This test also guarantees progress, since an accepted frame advances offset by at least a
    // header.
    if (size < header) {
      // Not a frame: what is held is garbage.
      TraceMessage("VDP - Get stream data info failed");
      held_ = 0;
      return -1;
    }
    if (size > receive_.size()) {
      // A frame that could never fit is passed over as it comes in.
      TraceMessage("VDP - Response too big (%u %u)", size, static_cast<u32>(receive_.size()));
      // Only the part not yet received is left to skip: a frame of 10000 bytes with 1000 held
      // leaves 9000.
      skip_ = size - (held_ - offset);
      held_ = 0;
      // A reply accepted earlier in the same batch still counts, so its caller is not told of a
      // failure.
      return result > 0 ? result : -1;
    }
    if (size > held_ - offset) break;
    u32 sequence = 0;
    u32 reserved = 0;
    u32 command = 0;
    bool mustFree = false;
    VdpStreamBlock block{};
    if (!stream.parse(socket, at, size, &sequence, &reserved, &command, &mustFree, &block)) {
      TraceMessage("VDP - Get stream data info failed");
      held_ = 0;
      return -1;
    }
    if (command == kVdpStreamPingReply) {
      if (block.size >= 4 && block.data) {
        const u32 stamp = static_cast<u32>(block.data[0]) | static_cast<u32>(block.data[1]) << 8 |
                          static_cast<u32>(block.data[2]) << 16 | static_cast<u32>(block.data[3]) << 24;
        if (OnPingReply(sequence, stamp)) result = 1;
      }
    } else if (command == kVdpStreamRemoteReply) {
      if (OnRemoteReply(sequence, block.data, block.size)) result = 1;
    } else {
      TraceMessage("VDP - Unknwon tcp raw response (%u)", command);
    }
    // Released only after the handlers have run, because OnRemoteReply copies from this block.
    if (mustFree && block.data && stream.release) stream.release(block.data);
    offset += size;
  }
  if (offset) {
    // The start of an incomplete frame moves to the front for the next read. With 500 bytes held
    // and two frames of 200 handled, the last 100 are kept. The ranges may overlap, hence memmove.
    std::memmove(receive_.data(), receive_.data() + offset, held_ - offset);
    held_ -= offset;
  }
  return result;
}
