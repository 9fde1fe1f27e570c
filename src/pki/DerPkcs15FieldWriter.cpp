/*
 * Appends bytes to a bounded buffer and puts a header before all of them.
 */
#include "pki/DerPkcs15FieldWriter.h"

#include <cstring>

int Pkcs15FieldWriter::Raw(const DerValue& bytes) {
  // Subtracting avoids the wrap that used_ + bytes.length could have.
  if (bytes.length > capacity_ - used_) return kDerBufferTooSmall;
  if (bytes.length) std::memmove(out_ + used_, bytes.data, bytes.length);
  used_ += bytes.length;
  return kDerOk;
}

int Pkcs15FieldWriter::Wrap(u8 tag, u32* total) {
  u32 length = capacity_;
  const int rc = DerPrependHeader(tag, used_, out_, &length);
  if (rc != kDerOk) return rc;
  *total = length;
  return kDerOk;
}
