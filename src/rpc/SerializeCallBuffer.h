// CSerializeCallBuffer: one call buffer of a serializer's connection, held
// for the length of one call and wiped before it goes back (a call may carry
// PINs, keys or values).
#pragma once

#include "core/Types.h"
#include "rpc/Serialize.h"

class CSerializeCallBuffer {
 public:
  explicit CSerializeCallBuffer(CSerialize* owner) : owner_(owner) { data_ = owner->GetCallBuffer(&capacity_); }
  ~CSerializeCallBuffer() {
    // Only the puts before a call reach past what the calls reached.
    if (data_) owner_->FreeCallBuffer(data_, CSerialize::IsThreadCallBuffer(data_) ? used : capacity_);
  }
  CSerializeCallBuffer(const CSerializeCallBuffer&) = delete;
  CSerializeCallBuffer& operator=(const CSerializeCallBuffer&) = delete;
  u8* data() { return data_; }
  u32 capacity() const { return capacity_; }
  u32 used = 0;

 private:
  CSerialize* owner_;
  u8* data_ = nullptr;
  u32 capacity_ = 0;
};
