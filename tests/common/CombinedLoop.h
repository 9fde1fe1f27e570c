// A client serializer whose frames go straight to a combined dispatcher's
// receive entry, as a virtual channel hands them over.
#pragma once

#include <cstring>
#include <vector>

#include "faces/WrapperCombined.h"

template <typename Serializer>
class CCombinedLoop : public Serializer {
 public:
  explicit CCombinedLoop(CWrapperCombined* combined) : combined_(combined) {}
  u32 TransmitFrame(const u8* frame, u32 length, u8* reply, u32* replyLength, u32) override {
    std::vector<u8> answer(0x20000);
    u32 received = static_cast<u32>(answer.size());
    if (!combined_->OnReceive(frame, length, answer.data(), &received) || received < 8 || received - 8 > *replyLength)
      return 0x80FFFFFF;
    u32 result = 0;
    std::memcpy(&result, answer.data() + 4, 4);
    std::memcpy(reply, answer.data() + 8, received - 8);
    *replyLength = received - 8;
    return result;
  }
  // Its channel is the dispatcher itself: nothing to reopen.
  void CheckRemoteServer(u32, u32) override {}

 private:
  CWrapperCombined* combined_;
};
