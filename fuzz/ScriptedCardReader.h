// The reader the card-answer targets share: the card's answers are cut from
// the fuzz input in turn, each a big-endian length prefix (one byte, or two
// for cards whose answers run past 255 bytes) and that many bytes of the
// input, status word included, cut to the room the transport offers. Once
// the input is used up every command gets one fixed status word; a target
// whose cards could loop for ever on it also caps the number of commands.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cards/Reader.h"

namespace fuzz {

// An answer of a target's own card, cut to the room the transport offers.
inline void PutCardAnswer(const std::vector<u8>& answer, u8* response, u32* responseLength) {
  const u32 n = std::min<u32>(static_cast<u32>(answer.size()), *responseLength);
  if (n) std::memcpy(response, answer.data(), n);
  *responseLength = n;
}

class ScriptedCardReader : public CReader {
 public:
  ScriptedCardReader(const uint8_t* data, size_t size, i32 protocol) : data_(data), size_(size) {
    protocol_ = protocol;
  }

  void SetLengthBytes(size_t bytes) { lengthBytes_ = bytes; }
  void SetExhaustedStatus(u8 sw1, u8 sw2) {
    sw1_ = sw1;
    sw2_ = sw2;
  }
  // 0: no cap.
  void SetCommandLimit(size_t limit) { commandLimit_ = limit; }

  CK_RV TransmitRaw(const u8*, u32, u8* response, u32* responseLength, u32) override {
    if (commandLimit_ && ++commands_ > commandLimit_) return CKR_DEVICE_ERROR;
    if (size_ - at_ < lengthBytes_) {
      if (*responseLength < 2) return CKR_DEVICE_ERROR;
      response[0] = sw1_;
      response[1] = sw2_;
      *responseLength = 2;
      return CKR_OK;
    }
    size_t n = 0;
    for (size_t i = 0; i < lengthBytes_; ++i) n = (n << 8) | data_[at_++];
    if (n > size_ - at_) n = size_ - at_;
    if (n > *responseLength) n = *responseLength;
    if (n) std::memcpy(response, data_ + at_, n);
    at_ += n;
    *responseLength = static_cast<u32>(n);
    return CKR_OK;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  size_t lengthBytes_ = 1;
  u8 sw1_ = 0x90;
  u8 sw2_ = 0x00;
  size_t commandLimit_ = 0;
  size_t commands_ = 0;
};

}  // namespace fuzz
