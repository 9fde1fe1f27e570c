#include "cards/CardTlv.h"

#include <cstring>

namespace {

// Header length and value length of a length field beginning at offset 1,
// without checking that the value fits; false for other forms.
bool ReadLengthField(const u8* buffer, u32 length, u32* header, u32* value) {
  if (length < 2) return false;
  const u8 first = buffer[1];
  if (first < 0x80) {
    *header = 2;
    *value = first;
  } else if (first == 0x81) {
    if (length < 3) return false;
    *header = 3;
    *value = buffer[2];
  } else if (first == 0x82) {
    if (length < 4) return false;
    *header = 4;
    *value = (u32{buffer[2]} << 8) | buffer[3];
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool CardParseTlvLength(const u8* buffer, u32 length, u32* headerLength, u32* valueLength) {
  if (!buffer) return false;
  u32 header = 0;
  u32 value = 0;
  if (!ReadLengthField(buffer, length, &header, &value)) return false;
  if (value > length - header) return false;
  if (headerLength) *headerLength = header;
  if (valueLength) *valueLength = value;
  return true;
}

CK_RV CardStripTlvHeader(u8 tag, u8* buffer, u32* length) {
  if (!buffer || !length || *length < 2 || buffer[0] != tag) return CKR_ATTRIBUTE_VALUE_INVALID;
  u32 header = 0;
  u32 value = 0;
  if (!CardParseTlvLength(buffer, *length, &header, &value) || header + value != *length) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  std::memmove(buffer, buffer + header, value);
  *length = value;
  return CKR_OK;
}

u32 CardPutTlvLength(u32 length, u8* out) {
  if (length < 0x80) {
    out[0] = static_cast<u8>(length);
    return 1;
  }
  if (length <= 0xFF) {
    out[0] = 0x81;
    out[1] = static_cast<u8>(length);
    return 2;
  }
  out[0] = 0x82;
  out[1] = static_cast<u8>(length >> 8);
  out[2] = static_cast<u8>(length);
  return 3;
}

CK_RV CardPrependTlvHeader(u8 tag, u8* buffer, u32* length, u32 capacity) {
  if (!length || (*length && !buffer)) return CKR_ATTRIBUTE_VALUE_INVALID;
  const u32 value = *length;
  if (value > 0xFFFF) return CKR_ATTRIBUTE_VALUE_INVALID;
  const u32 header = value < 0x80 ? 2 : value <= 0xFF ? 3 : 4;
  if (!buffer || capacity < header || capacity - header < value) return CKR_BUFFER_TOO_SMALL;
  std::memmove(buffer + header, buffer, value);
  buffer[0] = tag;
  CardPutTlvLength(value, buffer + 1);
  *length = header + value;
  return CKR_OK;
}

u32 CardTlvTotalLength(const u8* buffer, u32 length, u32 count) {
  if (!buffer || length == 0) return 0;
  if (length < 3) {
    for (u32 i = 0; i < length; ++i) {
      if (buffer[i] != 0) return length;
    }
    return 0;
  }
  u64 total = 0;
  for (u32 n = 0; n < count && total < length; ++n) {
    const u8* at = buffer + total;
    const u32 left = length - static_cast<u32>(total);
    if (left >= 2 && at[0] == 0xFF && at[1] == 0xFF) break;
    u32 header = 0;
    u32 value = 0;
    if (!ReadLengthField(at, left, &header, &value) || value == 0) break;
    total += u64{header} + value;
    if (total > 0xFFFFFFFFull) return 0xFFFFFFFF;
  }
  return static_cast<u32>(total);
}

bool CardTlvReadComplete(const u8* buffer, u32* read, u32 count) {
  const u32 total = CardTlvTotalLength(buffer, *read, count);
  if (total == 0) {
    *read = 0;
    return true;
  }
  if (total > *read) return false;
  *read = total;
  return true;
}

bool CardFindTaggedRecord(u32 tag, const u8* buffer, u32 length, const u8** value, u32* valueLength) {
  if (!buffer) return false;
  u32 at = 0;
  while (length - at >= 5) {
    const u32 entryTag = (u32{buffer[at]} << 24) | (u32{buffer[at + 1]} << 16) | (u32{buffer[at + 2]} << 8) |
                         buffer[at + 3];
    const u32 entryLength = buffer[at + 4];
    if (entryLength > length - at - 5) return false;
    if (entryTag == tag) {
      if (value) *value = buffer + at + 5;
      if (valueLength) *valueLength = entryLength;
      return true;
    }
    at += 5 + entryLength;
  }
  return false;
}
