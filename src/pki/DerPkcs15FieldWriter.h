// Writes the fields of one PKCS#15 structure from the buffer's start, each
// into the space left, and wraps them in place with the structure's tag.
#pragma once

#include "core/Types.h"
#include "pki/Der.h"

class Pkcs15FieldWriter {
 public:
  Pkcs15FieldWriter(u8* out, u32 capacity) : out_(out), capacity_(capacity) {}

  // Runs encode(out, in room / out length) at the write position.
  template <typename Encode>
  int Put(Encode&& encode) {
    u32 room = capacity_ - used_;
    const int rc = encode(out_ + used_, &room);
    if (rc == kDerOk) used_ += room;
    return rc;
  }
  int Value(u8 tag, const DerValue& value) {
    return Put([&](u8* at, u32* room) { return DerEncodeValue(tag, value, at, room); });
  }
  int Bits(u8 tag, const DerValue& bits) {
    return Put([&](u8* at, u32* room) { return DerEncodeNamedBits(tag, bits, at, room); });
  }
  int Integer(u8 tag, u32 value) {
    return Put([&](u8* at, u32* room) { return DerEncodeUInt32At(tag, &value, at, room); });
  }
  // Bytes copied as they stand.
  int Raw(const DerValue& bytes);
  // The written fields wrapped in tag; the element's length goes to total.
  int Wrap(u8 tag, u32* total);

  u32 Used() const { return used_; }

 private:
  u8* out_;
  u32 capacity_;
  u32 used_ = 0;
};
