// The virtual-channel transports' parsers of what the client machine
// sends: the client-information items that answer the opening request, and
// the channel chunks of a response as the chunk reader takes them (reads
// that return chunks, short reads, failed reads and time-outs). A parse
// must stay inside its input, a response inside its buffer and equal to
// the chunk data delivered; a broken invariant traps, both under libFuzzer
// and in the corpus replay of the normal test run.
//
// Input: the whole of it as client information; then as a read script of
// steps [u8 kind][u16 big-endian length][bytes]: kind bit 0 a failed read
// (bit 1: the pipe is gone, else a time-out), otherwise a read returning
// the bytes. Past the script every read times out; a read that does not
// wait finds nothing queued (the script is what comes after the request).
// Two requests go out, so that a reply left owed by the first is dropped
// by the second.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzDriver.h"
#include "rpc/ChannelClientInfo.h"
#include "rpc/CommunicationWTS.h"
#include "system/OsError.h"

namespace fuzz {

inline void ChannelRequire(bool condition) {
  if (!condition) __builtin_trap();
}

class ChannelFuzzTransport : public CCommunicationWTS {
 public:
  ChannelFuzzTransport(const uint8_t* script, size_t size, bool shortWrite)
      : CCommunicationWTS("FUZZ", "current", false), script_(script), size_(size), shortWrite_(shortWrite) {
    channel_ = this;
    SetState(kCommunicationRunning);
  }
  ~ChannelFuzzTransport() override {
    channel_ = nullptr;  // nothing to close
  }

  bool WriteChannel(void*, const u8*, u32 length, u32* written) override {
    *written = shortWrite_ && length ? length - 1 : length;
    return true;
  }
  bool ReadChannel(void*, u32 timeout, u8* buffer, u32 size, u32* read) override {
    *read = 0;
    if (timeout == 0 || at_ + 3 > size_) return true;  // a time-out
    const u8 kind = script_[at_];
    u32 length = u32{script_[at_ + 1]} << 8 | script_[at_ + 2];
    at_ += 3;
    if (length > size_ - at_) length = static_cast<u32>(size_ - at_);
    const uint8_t* bytes = script_ + at_;
    at_ += length;
    if (kind & 1) {
      OsSetLastError(kind & 2 ? 233 : 1460);
      return false;
    }
    const u32 n = length < size ? length : size;
    std::memcpy(buffer, bytes, n);
    *read = n;
    if (n > kChannelPduHeaderSize) delivered.insert(delivered.end(), bytes + 8, bytes + n);
    return true;
  }

  std::vector<u8> delivered;

 private:
  const uint8_t* script_;
  size_t size_;
  size_t at_ = 0;
  bool shortWrite_;
};

inline void ChannelFuzzOne(const uint8_t* data, size_t size, Random& random) {
  // Client information: every item inside the input.
  u32 walked = 0;
  struct Walk {
    const uint8_t* data;
    size_t size;
    u32* walked;
  } walk{data, size, &walked};
  const u32 count = ChannelInfoItemsParse(
      data, static_cast<u32>(size),
      [](void* context, const ChannelInfoItem& item) {
        auto* w = static_cast<Walk*>(context);
        ChannelRequire(item.value >= w->data + 2 && item.value + item.length <= w->data + w->size);
        *w->walked += 2u + item.length;
      },
      &walk);
  ChannelRequire(walked <= size && (count == 0) == (walked == 0));
  {
    ChannelFuzzTransport transport(data, size, false);
    ChannelRequire(transport.ParseClientInfo(data, static_cast<u32>(size)) == (size != 0));
    const u32 limit = transport.GetMaxTransmitSize(false);
    ChannelRequire(limit >= kCommunicationMinTransmit && limit <= kCommunicationMaxTransmit);
    u8 value[kChannelInfoMaxLength];
    u32 length = 0;
    for (u8 type = 0; type < 3; ++type) {
      if (ChannelClientInfoGet(type, value, sizeof value, &length)) ChannelRequire(length <= sizeof value);
    }
  }

  // The chunk reader over the read script.
  ChannelFuzzTransport transport(data, size, random.Below(16) == 0);
  const u32 capacity = 1 + random.Below(4096);
  std::vector<u8> response(capacity);
  u32 length = capacity;
  bool close = false;
  const bool ok = transport.TransmitChunks(data, size ? 1 : 0, response.data(), &length,
                                           1 + random.Below(4) * 999, &close);
  ChannelRequire(length <= capacity);
  ChannelRequire(!ok || (!close && length > 0));
  ChannelRequire(ok || length == 0);
  if (ok) {
    ChannelRequire(length <= transport.delivered.size());
    ChannelRequire(std::memcmp(response.data(), transport.delivered.data(), length) == 0);
  }
  // The rest of the script answers a second request, after whatever the
  // first one left owed.
  const size_t before = transport.delivered.size();
  length = capacity;
  close = false;
  const bool again = transport.TransmitChunks(data, size ? 1 : 0, response.data(), &length, 999, &close);
  ChannelRequire(length <= capacity);
  ChannelRequire(!again || (!close && length > 0 && length <= transport.delivered.size() - before));
}

}  // namespace fuzz
