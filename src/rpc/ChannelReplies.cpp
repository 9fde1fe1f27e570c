#include "rpc/ChannelReplies.h"

#include <cstring>

#include "rpc/CommunicationWTS.h"

void CChannelReplies::Reset() {
  owed_ = 0;
  left_ = 0;
  under_ = false;
  dropped_ = 0;
}

bool CChannelReplies::NextChunk(u32 read, const u8** data, u32* length, bool* ended) {
  ChannelChunk parsed;
  if (!ChannelChunkParse(chunk_.data(), read, &parsed) || read == 0) return false;
  if (!under_) {
    under_ = true;
    left_ = parsed.totalLength;
  }
  *data = parsed.data;
  *length = parsed.dataLength;
  // More data than announced ends the reply as well.
  *ended = (parsed.flags & kChannelFlagLast) != 0 || parsed.dataLength >= left_;
  left_ = *ended ? 0 : left_ - parsed.dataLength;
  if (*ended) under_ = false;
  return true;
}

bool CChannelReplies::DropQueued(const Reader& read) {
  // A reply begun without being owed is dropped to its end as well.
  if (under_ && owed_ == 0) owed_ = 1;
  for (;;) {
    u32 n = 0;
    if (!read(0, chunk_.data(), static_cast<u32>(chunk_.size()), &n)) return false;
    if (n == 0) break;
    const u8* data = nullptr;
    u32 length = 0;
    bool ended = false;
    if (!NextChunk(n, &data, &length, &ended)) return false;
    dropped_ += length;
    if (ended && owed_) --owed_;
  }
  if (under_ && owed_ == 0) owed_ = 1;
  return true;
}

CChannelReplies::Result CChannelReplies::Take(const Reader& read, u8* response, u32 capacity, u32* length,
                                              u32 timeout, u32 slice) {
  *length = 0;
  u32 filled = 0;
  bool tooBig = false;
  for (u32 spent = 0; spent < timeout;) {
    u32 n = 0;
    if (!read(slice, chunk_.data(), static_cast<u32>(chunk_.size()), &n)) return Result::kGone;
    if (n == 0) {
      // An empty read waited its whole time as well: counting it keeps a
      // silent peer from holding the call for ever.
      spent += slice;
      continue;
    }
    const u8* data = nullptr;
    u32 chunkLength = 0;
    bool ended = false;
    if (!NextChunk(n, &data, &chunkLength, &ended)) return Result::kBroken;
    if (owed_) {
      dropped_ += chunkLength;
      if (ended) --owed_;
      continue;
    }
    const u32 room = capacity - filled;
    if (chunkLength > room) tooBig = true;
    const u32 copied = chunkLength < room ? chunkLength : room;
    if (copied) std::memcpy(response + filled, data, copied);
    filled += copied;
    if (!ended) continue;
    if (tooBig) return Result::kTooBig;
    *length = filled;
    return Result::kTaken;
  }
  // This request's reply, or what is left of it, comes later: it is owed.
  ++owed_;
  return Result::kTimeout;
}
