#include "pki/OberthurContainerList.h"

#include <cstring>

#include "core/Trace.h"

namespace {

constexpr u8 kTagInteger = 0x02;
constexpr u8 kTagOctetString = 0x04;
constexpr u8 kTagSequence = 0x30;
constexpr u8 kTagIndex = 0x80;
constexpr u8 kTagFlags = 0x81;

struct Element {
  const u8* content;
  u32 contentLength;
  u32 length;  // the whole element
};

int ReadElement(const u8* data, u32 available, Element* element) {
  u32 header = 0;
  const int rc = DerGetValue(data, available, &element->content, &element->contentLength, &header);
  if (rc != kDerOk) return rc;
  element->length = header + element->contentLength;
  return kDerOk;
}

int Fail(int rc, const char* message) {
  TraceMessage("DerOberthur - %s", message);
  return rc;
}

int DecodeKey(const u8* data, u32 length, OberthurKeyInfo* key) {
  if (length < 2 || data[0] != kTagSequence)
    return Fail(kDerBadTag, "Failed to decode key container top sequence");
  Element top{};
  if (ReadElement(data, length, &top) != kDerOk) return Fail(kDerBadTag, "Failed to get key container value");
  const u8* at = top.content;
  u32 left = top.contentLength;
  for (u32 position = 0; position < 3 && left > 0; ++position) {
    Element element{};
    const bool readable = ReadElement(at, left, &element) == kDerOk;
    if (position == 0) {
      if (!readable || at[0] != kTagOctetString) return Fail(kDerBadTag, "Key id value missing");
      key->keyId = {element.content, element.contentLength};
    } else if (position == 1) {
      if (!readable || at[0] != kTagInteger) return Fail(kDerBadTag, "Key specification value missing");
      const int rc = DerDecodeUInt32(element.content, element.contentLength, &key->keySpec, 0);
      if (rc != kDerOk) return rc;
    } else {
      TraceMessage("DerOberthur - Ignored der value for key container (%u bytes)",
                   readable ? element.length : left);
      break;
    }
    at += element.length;
    left -= element.length;
  }
  if (key->keyId.data == nullptr) return Fail(kDerBadTag, "Key id value missing");
  return kDerOk;
}

// The keys SEQUENCE's value: at most four keys; any failure fails the list.
bool DecodeKeys(const u8* data, u32 length, OberthurContainerInfo* info) {
  for (u32 slot = 0; slot < kOberthurContainerKeys && length > 0; ++slot) {
    Element element{};
    if (ReadElement(data, length, &element) != kDerOk) {
      TraceMessage("DerOberthur - Failed to get value");
      return false;
    }
    if (DecodeKey(data, element.length, &info->keys[slot]) != kDerOk) {
      TraceMessage("DerOberthur - Failed to decode key info");
      return false;
    }
    data += element.length;
    length -= element.length;
  }
  return true;
}

int DecodeNumber(const Element& element, DerUInt32* value, const char* message) {
  if (element.contentLength > 4) return Fail(kDerBadLength, message);
  return DerDecodeUInt32(element.content, element.contentLength, value, 0);
}

}  // namespace

int DerOberthurDecodeContainer(const u8* data, u32 length, OberthurContainerInfo* info) {
  if (!info) return kDerBadTag;
  std::memset(info, 0, sizeof *info);
  Element top{};
  int rc = data ? ReadElement(data, length, &top) : kDerBadTag;
  if (rc != kDerOk) {
    TraceMessage("DerOberthur - Failed to decode container top sequence");
    return rc;
  }
  const u8* at = top.content;
  u32 left = top.contentLength;
  for (u32 position = 0; left > 0; ++position) {
    Element element{};
    rc = ReadElement(at, left, &element);
    if (rc != kDerOk) return Fail(kDerBadLength, "Failed to get value");
    const u8 tag = at[0];
    if (position == 0) {
      if (tag != kTagSequence) return Fail(kDerBadTag, "Sequence missing for list of keys");
      if (!DecodeKeys(element.content, element.contentLength, info))
        return Fail(kDerBadTag, "Bad encoding list of keys");
    } else if (tag == kTagIndex && !info->index.present && !info->flags.present) {
      rc = DecodeNumber(element, &info->index, "Container index is invalid");
      if (rc != kDerOk) return rc;
    } else if (tag == kTagFlags && !info->flags.present) {
      rc = DecodeNumber(element, &info->flags, "Container flags is invalid");
      if (rc != kDerOk) return rc;
    } else {
      TraceMessage("DerOberthur - Ignored der value for container (%u bytes)", element.length);
      break;
    }
    at += element.length;
    left -= element.length;
  }
  return kDerOk;
}

int DerOberthurEncodeContainer(const OberthurContainerInfo& info, u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  const u32 capacity = *outLength;
  u32 used = 0;
  // Writes one element at the end of what is written so far.
  auto put = [&](int rc, u32 written, const char* message) {
    if (rc != kDerOk) return Fail(rc, message);
    used += written;
    return kDerOk;
  };
  auto wrap = [&](u32 start, const char* message) {
    u32 total = capacity - start;
    const int rc = DerPrependHeader(kTagSequence, used - start, out + start, &total);
    if (rc != kDerOk) return Fail(rc, message);
    used = start + total;
    return kDerOk;
  };

  for (const OberthurKeyInfo& key : info.keys) {
    if (key.keyId.length == 0 || !key.keySpec.present) continue;
    const u32 start = used;
    // Each encoder runs before put reads the length it wrote (the order of
    // a call's arguments is unspecified).
    u32 n = capacity - used;
    int rc = DerEncodeBytes(kTagOctetString, key.keyId.data, key.keyId.length, out + used, &n);
    rc = put(rc, n, "Failed to encode key id");
    if (rc == kDerOk) {
      n = capacity - used;
      rc = DerEncodeUInt32(kTagInteger, key.keySpec.value, out + used, &n);
      rc = put(rc, n, "Failed to encode key specification");
    }
    if (rc == kDerOk) rc = wrap(start, "Failed to encode top sequence");
    if (rc != kDerOk) return Fail(rc, "Failed to encode key info");
  }
  int rc = wrap(0, "Failed to encode key infos");
  if (rc != kDerOk) return rc;
  if (info.index.present) {
    u32 n = capacity - used;
    rc = DerEncodeUInt32(kTagIndex, info.index.value, out + used, &n);
    rc = put(rc, n, "Failed to encode key index");
    if (rc != kDerOk) return rc;
  }
  if (info.flags.present) {
    u32 n = capacity - used;
    rc = DerEncodeUInt32(kTagFlags, info.flags.value, out + used, &n);
    rc = put(rc, n, "Failed to encode flags");
    if (rc != kDerOk) return rc;
  }
  rc = wrap(0, "Failed to encode container info");
  if (rc != kDerOk) return rc;
  *outLength = used;
  return kDerOk;
}
