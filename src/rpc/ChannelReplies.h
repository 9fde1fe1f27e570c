// CChannelReplies: the replies of a virtual channel, read in the order the
// peer sends them. A channel carries no request numbers: a reply that came
// after its request's time-out is still on its way when the next request
// goes out, and must not be taken for that one's answer. So the reader
// counts the replies owed to earlier requests and drops them (also what is
// queued before a request goes out), and knows where a reply ends from its
// chunks (the last-chunk flag, or the total length every chunk header
// carries). A reply larger than the caller's buffer is read to its end and
// refused, never cut.
#pragma once

#include <functional>
#include <vector>

#include "core/Types.h"

class CChannelReplies {
 public:
  // One read of the channel within the time: true with the bytes read (0 on
  // a time-out or an empty read); false when the channel broke.
  using Reader = std::function<bool(u32 timeout, u8* buffer, u32 size, u32* read)>;
  // kGone: a read failed (the channel went); kBroken: a chunk without its
  // header (the channel is out of step).
  enum class Result { kTaken, kTooBig, kTimeout, kGone, kBroken };

  // chunkSize: the largest chunk a read returns, its header included.
  explicit CChannelReplies(u32 chunkSize) : chunk_(chunkSize) {}
  void Reset();
  // Before a request goes out: what is queued now belongs to earlier ones.
  bool DropQueued(const Reader& read);
  // After it went out: the replies owed to earlier requests are dropped,
  // then this one's is read into the response, waiting at most `timeout`
  // ms in reads of `slice` ms. A time-out leaves the reply owed.
  Result Take(const Reader& read, u8* response, u32 capacity, u32* length, u32 timeout, u32 slice);
  u32 Owed() const { return owed_; }
  u32 Capacity() const { return static_cast<u32>(chunk_.size()); }
  // Bytes dropped so far (for the trace).
  u32 Dropped() const { return dropped_; }

 private:
  // The data of one chunk read; false for a chunk without its header.
  bool NextChunk(u32 read, const u8** data, u32* length, bool* ended);

  std::vector<u8> chunk_;
  u32 owed_ = 0;     // replies of earlier requests still to come, one under way among them
  u32 left_ = 0;     // data still due of the reply under way, 0 at a reply's start
  bool under_ = false;  // a reply has begun and not ended
  u32 dropped_ = 0;
};
