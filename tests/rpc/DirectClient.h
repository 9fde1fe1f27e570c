// A client of an interface serializer that hands its frames straight to a
// serving object of this process, as a given caller: the account a
// transport would have learnt from the kernel (null: from inside the
// process).
#pragma once

#include <cstring>
#include <vector>

#include "rpc/Communication.h"
#include "rpc/Serialize.h"

template <typename Base>
class CDirectClient : public Base {
 public:
  explicit CDirectClient(CSerialize* server) : server_(server) {}
  u32 TransmitFrame(const u8* frame, u32 length, u8* reply, u32* replyLength, u32) override {
    u32 received = *replyLength;
    const CommunicationCaller* previous = CSerialize::SetCaller(caller);
    const bool answered = server_->OnReceive(frame, length, reply, &received);
    CSerialize::SetCaller(previous);
    if (!answered || received < kReplyHeadSize) {
      *replyLength = 0;
      return kSerializeFailed;
    }
    u32 result = 0;
    std::memcpy(&result, reply + 4, 4);
    std::memmove(reply, reply + kReplyHeadSize, received - kReplyHeadSize);
    *replyLength = received - kReplyHeadSize;
    return result;
  }
  // A request of items built by hand; *replied gets the reply's length.
  u32 Raw(u32 call, const std::vector<u8>& items, u32* replied = nullptr) {
    u32 capacity = 0;
    u8* buffer = this->GetCallBuffer(&capacity);
    if (!buffer) return kSerializeFailed;
    std::memcpy(buffer, items.data(), items.size());
    u32 used = static_cast<u32>(items.size());
    const u32 result = this->CSerialize::Call(call, buffer, &used, capacity, 0);
    this->FreeCallBuffer(buffer);
    if (replied) *replied = used;
    return result;
  }
  // Who the server sees; null: this process itself.
  const CommunicationCaller* caller = nullptr;

 private:
  CSerialize* server_;
};

inline CommunicationCaller UserCaller(u32 userId, u32 processId = 0) {
  CommunicationCaller c;
  c.known = true;
  c.userId = userId;
  c.processId = processId;
  return c;
}
