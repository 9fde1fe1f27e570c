// Test helpers of the connection lifecycle and the long-message tests: a
// probe with the server's record operations opened, and a transport that
// hands each frame to a server in this process under a caller of the
// test's choice.
#pragma once

#include <cstring>
#include <mutex>
#include <vector>

#include "rpc/Communication.h"
#include "rpc/Serialize.h"
#include "rpc/host/SerializeProbe.h"

namespace lifecycle {

using Bytes = std::vector<u8>;

// Answers its request items unchanged.
constexpr u32 kMirror = probe::kBase | 0x20;

// The probe with the server's record operations opened for the tests.
class CProbe : public probe::CSerializeProbe {
 public:
  explicit CProbe(bool connectionMode = true) : CSerializeProbe(connectionMode) {}
  CProbe(const char* component, bool connectionMode, bool contextLimits) {
    SetIdentity(component, probe::kBase, connectionMode, contextLimits);
  }
  using CSerialize::CreateConnection;
  using CSerialize::GetConnectionLimits;
  using CSerialize::GetCallLock;
  using CSerialize::RemoveIdleConnections;
  using CSerialize::ReceiveWorkerFetch;
  void CloseConnectionContexts(void*) override { ++closed; }
  bool SetConnectionIdForTest(const char* id) { return SetConnectionId(id); }
  // SendHello alone leaves the Goodbye to the caller.
  void SetHelloDoneForTest() { helloDone_ = true; }
  // Ages every record by the given seconds.
  void Age(i64 seconds) {
    std::lock_guard<std::recursive_mutex> guard(connectionGuard_);
    for (SerializeConnection* r = connections_; r; r = r->next) r->lastUse -= seconds;
  }
  u32 ReceiveCommand(u32 call, void* connection, u8* items, u32 length, u32* replyLength) override {
    if (call != kMirror) return CSerializeProbe::ReceiveCommand(call, connection, items, length, replyLength);
    if (*replyLength < length) return CKR_FUNCTION_FAILED;
    *replyLength = length;
    return CKR_OK;
  }
  int closed = 0;
};

// Hands each frame to a server as if the kernel named the sender `caller`.
class CLoopTransport : public CCommunication {
 public:
  CLoopTransport(CSerialize* server, CommunicationCaller caller)
      : CCommunication("Probe", "", false), server_(server), caller_(caller) {}
  bool Transmit(const u8* request, u32 length, u8* response, u32* responseLength, u32 timeout) override {
    lastTimeout = timeout;
    last.assign(request, request + length);
    frames.push_back(last);
    if (!server_) return false;
    // The server's reply capacity, as a transport with a smaller area
    // would offer it.
    if (replyCapacity && *responseLength > replyCapacity) *responseLength = replyCapacity;
    const CommunicationCaller* previous = CSerialize::SetCaller(&caller_);
    const bool ok = server_->OnReceive(request, length, response, responseLength);
    CSerialize::SetCaller(previous);
    return ok;
  }
  CSerialize* server_;
  CommunicationCaller caller_;
  u32 lastTimeout = 0;
  u32 replyCapacity = 0;
  Bytes last;
  std::vector<Bytes> frames;
};

inline CommunicationCaller User(u32 user, u32 process = 0) {
  CommunicationCaller c;
  c.known = true;
  c.userId = user;
  c.processId = process;
  return c;
}

}  // namespace lifecycle
