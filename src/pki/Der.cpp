#include "pki/Der.h"

#include <cstdlib>
#include <cstring>

#include "core/Memory.h"
#include "core/StringUtil.h"
#include "core/Trace.h"

namespace {

constexpr u8 kTagOid = 0x06;
constexpr u8 kTagNull = 0x05;
constexpr u8 kTagSequence = 0x30;
constexpr const char* kOidRsassaPss = "1.2.840.113549.1.1.10";
// The short form holds at most this many content bytes.
constexpr u32 kMaxOidContent = 127;

int InvalidLength() {
  TraceMessage("Der - Invalid length encoding");
  return kDerBadLength;
}

bool IsTwoByteTagLead(u8 byte) { return byte == 0x5F || byte == 0x7F; }

int DecodeHeader(const u8* data, u32 available, u32* headerLength, u32 depth);

// Walks the elements of indefinite-length content (starting after the 80
// length byte) up to the end-of-contents octets, which the result includes.
i64 MeasureIndefinite(const u8* data, u32 available, u32 depth) {
  if (depth >= kDerMaxIndefiniteDepth) {
    TraceMessage("Der - Indefinite lengths nested too deep");
    return kDerBadLength;
  }
  u32 offset = 2;
  for (;;) {
    if (available - offset < 2) return InvalidLength();
    if (data[offset] == 0 && data[offset + 1] == 0) break;
    u32 innerHeader = 0;
    const int inner = DecodeHeader(data + offset, available - offset, &innerHeader, depth + 1);
    if (inner < 0) return inner;
    // The inner element lies within the bytes given to it, so this stays
    // within available.
    offset += innerHeader + static_cast<u32>(inner);
  }
  return offset;  // the walked elements plus the two 00 bytes
}

int DecodeHeader(const u8* data, u32 available, u32* headerLength, u32 depth) {
  if (!data) {
    TraceMessage("Der - Invalid encoding");
    return kDerBadTag;
  }
  if (available < 2) return InvalidLength();
  // Card data uses tags of two bytes led by 5F or 7F; with only two bytes
  // left the first byte is a tag of its own.
  u32 tagExtra = 0;
  while (available - tagExtra > 2 && IsTwoByteTagLead(data[tagExtra])) ++tagExtra;
  const u8* header = data + tagExtra;
  const u32 left = available - tagExtra;

  const u8 lengthByte = header[1];
  u32 headerSize = 2;
  u64 content = 0;
  if (lengthByte < 0x80) {
    content = lengthByte;
  } else if (lengthByte == 0x80) {
    const i64 walked = MeasureIndefinite(header, left, depth);
    if (walked < 0) return static_cast<int>(walked);
    content = static_cast<u64>(walked);
  } else {
    const u32 count = lengthByte & 0x7F;
    if (count > 4 || left - 2 < count) return InvalidLength();
    for (u32 i = 0; i < count; ++i) content = (content << 8) | header[2 + i];
    headerSize += count;
  }
  if (content > kDerMaxContentLength || headerSize + content > left) return InvalidLength();
  if (headerLength) *headerLength = headerSize + tagExtra;
  return static_cast<int>(content);
}

u32 HeaderSizeFor(u32 length) {
  if (length < 0x80) return 2;
  if (length < 0x100) return 3;
  if (length < 0x10000) return 4;
  if (length < 0x1000000) return 5;
  return 6;
}

// Moves the content right and writes tag and minimal length in front; the
// caller has checked the room.
u32 PutHeader(u8 tag, u32 contentLength, u8* buffer) {
  const u32 size = HeaderSizeFor(contentLength);
  std::memmove(buffer + size, buffer, contentLength);
  buffer[0] = tag;
  if (size == 2) {
    buffer[1] = static_cast<u8>(contentLength);
  } else {
    const u32 count = size - 2;
    buffer[1] = static_cast<u8>(0x80 | count);
    for (u32 i = 0; i < count; ++i) buffer[2 + i] = static_cast<u8>(contentLength >> (8 * (count - 1 - i)));
  }
  return size + contentLength;
}

// Decimal text of one arc; returns its length (at most 10).
u32 ArcText(u32 value, char digits[12]) {
  char reversed[12];
  u32 n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (u32 i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
  return n;
}

// Formats the subidentifiers as dotted text. Returns the characters the text
// needs (without terminator), or -4 when the last subidentifier is cut off.
// Writes only when the text fits.
int FormatOid(const u8* content, u32 length, char* text, u32 capacity) {
  u32 needed = 0;
  bool first = true;
  u32 value = 0;
  bool pending = false;
  for (u32 i = 0; i < length; ++i) {
    value = (value << 7) | (content[i] & 0x7F);  // wider arcs keep their low 32 bits
    pending = true;
    if (content[i] & 0x80) continue;
    u32 arcs[2];
    u32 arcCount = 1;
    if (first) {
      arcs[0] = value < 40 ? 0 : value < 80 ? 1 : 2;
      arcs[1] = value - 40 * arcs[0];
      arcCount = 2;
      first = false;
    } else {
      arcs[0] = value;
    }
    for (u32 a = 0; a < arcCount; ++a) {
      char digits[12];
      const u32 n = ArcText(arcs[a], digits);
      const u32 start = needed == 0 ? 0 : 1;
      if (text && needed + start + n < capacity) {
        if (start) text[needed] = '.';
        std::memcpy(text + needed + start, digits, n);
      }
      needed += start + n;
    }
    value = 0;
    pending = false;
  }
  if (pending) {
    TraceMessage("Der - Oid subidentifier cut off");
    return kDerBadLength;
  }
  return static_cast<int>(needed);
}

struct ShortName {
  const char* oid;
  const char* name;
};

constexpr ShortName kShortNames[] = {
    {"2.5.4.6", "C"},  {"2.5.4.3", "CN"},
    {"2.5.4.10", "O"}, {"2.5.4.11", "OU"},
    {"2.5.4.12", "T"}, {"2.5.4.4", "SN"},
    {"2.5.4.42", "G"}, {"1.2.840.113549.1.9.1", "E"},
    {"2.5.4.7", "L"},  {"0.9.2342.19200300.100.1.25", "DC"},
};
constexpr const char* kSerialNumberName = "serialnumber";
constexpr const char* kSerialNumberOid = "2.5.4.5";

// Appends one value as base-128 subidentifier; false when the content would
// exceed the short length form.
bool PutSubidentifier(u64 value, u8* content, u32* used) {
  u8 groups[10];
  u32 n = 0;
  do {
    groups[n++] = static_cast<u8>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  if (*used + n > kMaxOidContent) return false;
  for (u32 i = 0; i < n; ++i)
    content[(*used)++] = static_cast<u8>(groups[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
  return true;
}

// One arc of a dotted text: decimal, or hexadecimal after "0x", up to the
// next character that is no digit. False for a negative or an arc beyond 64
// bits, which no subidentifier here can carry.
bool ParseArc(const char* text, u64* value) {
  if (*text == '-') return false;
  u32 base = 10;
  if (text[0] == '0' && text[1] == 'x') {
    base = 16;
    text += 2;
  }
  u64 result = 0;
  for (;; ++text) {
    u32 digit;
    const char c = *text;
    if (c >= '0' && c <= '9') {
      digit = static_cast<u32>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<u32>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<u32>(c - 'A' + 10);
    } else {
      break;
    }
    if (result > (~u64{0} - digit) / base) return false;
    result = result * base + digit;
  }
  *value = result;
  return true;
}

int BadOid(const char* text) {
  TraceMessage("Der - Bad oid: '%s'", text);
  return kDerBadOid;
}

}  // namespace

// ---- Readers -------------------------------------------------------------

int DerDecodeHeader(const u8* data, u32 available, u32* headerLength) {
  return DecodeHeader(data, available, headerLength, 0);
}

int DerGetValue(const u8* data, u32 available, const u8** content, u32* contentLength, u32* headerLength) {
  u32 header = 0;
  const int length = DecodeHeader(data, available, &header, 0);
  if (length < 0) return length;
  if (content) *content = data + header;
  if (contentLength) *contentLength = static_cast<u32>(length);
  if (headerLength) *headerLength = header;
  return kDerOk;
}

int DerGetContent(const u8* data, u32 available, DerValue* value, u8 tag) {
  if (!data || !value) return kDerBadTag;
  if (tag == 0) {
    *value = {data, available};
    return kDerOk;
  }
  if (available == 0 || data[0] != tag) return kDerBadTag;
  const u8* content = nullptr;
  u32 length = 0;
  const int rc = DerGetValue(data, available, &content, &length, nullptr);
  if (rc != kDerOk) return rc;
  *value = {content, length};
  return kDerOk;
}

int DerDecodeUInt32(const u8* data, u32 length, DerUInt32* value, u8 tag) {
  if (!data || !value) return kDerBadTag;
  const u8* content = data;
  u32 count = length;
  if (tag != 0) {
    if (length < 2) return kDerBadLength;
    if (data[0] != tag) return kDerBadTag;
    if (data[1] >= 0x80 || data[1] != length - 2) return kDerBadLength;
    content = data + 2;
    count = length - 2;
  }
  if (count > 4) {
    TraceMessage("Der - Integer too big");
    return kDerBadLength;
  }
  u32 result = 0;
  for (u32 i = 0; i < count; ++i) result = (result << 8) | content[i];
  value->value = result;
  value->present = 1;
  return kDerOk;
}

int DerOidToText(const u8* data, u32 length, char* text, u32 capacity) {
  if (!data) return kDerBadTag;
  if (length < 2) return kDerBadLength;
  if (data[0] != kTagOid) return kDerBadTag;
  const u8* content = nullptr;
  u32 contentLength = 0;
  const int rc = DerGetValue(data, length, &content, &contentLength, nullptr);
  if (rc != kDerOk) return rc;
  const int needed = FormatOid(content, contentLength, nullptr, 0);
  if (needed < 0) return needed;
  if (!text || static_cast<u32>(needed) >= capacity) return kDerBufferTooSmall;
  FormatOid(content, contentLength, text, capacity);
  text[needed] = '\0';
  return kDerOk;
}

int DerDecodeOid(const u8* data, u32 length, DerOid* oid) {
  if (!oid) return kDerBadTag;
  char text[kDerOidTextSize];
  const int rc = DerOidToText(data, length, text, sizeof text);
  if (rc != kDerOk) return rc;
  oid->der = data;
  oid->length = length;
  std::memcpy(oid->text, text, sizeof text);
  return kDerOk;
}

int DerDecodeAlgorithm(const u8* data, u32 length, DerAlgorithm* algorithm) {
  if (!data || !algorithm) return kDerBadTag;
  if (length < 2) return kDerBadLength;
  if (data[0] != kTagSequence) return kDerBadTag;
  DerAlgorithm result{};
  result.encoding = {data, length};
  const u8* content = nullptr;
  u32 contentLength = 0;
  int rc = DerGetValue(data, length, &content, &contentLength, nullptr);
  if (rc != kDerOk) {
    TraceMessage("Der - Failed to get algorithm info");
    return rc;
  }
  u32 oidHeader = 0;
  const int oidContent = DerDecodeHeader(content, contentLength, &oidHeader);
  if (oidContent < 0) {
    TraceMessage("Der - Failed to get oid");
    return oidContent;
  }
  const u32 oidLength = oidHeader + static_cast<u32>(oidContent);
  result.oid.der = content;
  result.oid.length = oidLength;
  result.parameters = {content + oidLength, contentLength - oidLength};
  rc = DerOidToText(content, oidLength, result.oid.text, sizeof result.oid.text);
  if (rc != kDerOk) {
    TraceMessage("Der - Failed to print oid");
    return rc;
  }
  *algorithm = result;
  return kDerOk;
}

int DerGetBitStringBits(const u8* content, u32 length, DerValue* bits) {
  if (!bits) return kDerOk;
  if (!content || length < 2) {
    *bits = {content, 0};
  } else {
    *bits = {content + 1, length - 1};
  }
  return kDerOk;
}

const u8* DerSplitElement(const u8* data, u32* remaining, u32* contentLength) {
  if (!data || !remaining || *remaining < 3) return nullptr;
  const u32 available = *remaining;
  const u8 lengthByte = data[1];
  u32 header = 2;
  u64 length = lengthByte;
  if (lengthByte >= 0x80) {
    const u32 count = lengthByte & 0x7F;
    if (count > 4 || available - 2 < count) return nullptr;
    length = 0;
    for (u32 i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
    header += count;
  }
  if (length > available - header) return nullptr;
  *remaining = available - header - static_cast<u32>(length);
  if (contentLength) *contentLength = static_cast<u32>(length);
  return data + header;
}

const u8* DerSkipHeader(const u8* data, u32* length) {
  if (!length) return nullptr;
  u32 remaining = *length;
  u32 content = 0;
  const u8* result = DerSplitElement(data, &remaining, &content);
  if (result) *length = content;
  return result;
}

// ---- Writers -------------------------------------------------------------

int DerPrependHeader(u8 tag, u32 contentLength, u8* buffer, u32* total) {
  if (!buffer || !total) return kDerBadTag;
  if (static_cast<u64>(HeaderSizeFor(contentLength)) + contentLength > *total) return kDerBufferTooSmall;
  *total = PutHeader(tag, contentLength, buffer);
  return kDerOk;
}

int DerWrap(u8 tag, u8* buffer, u32* length, u32 capacity) {
  if (!buffer || !length) return kDerBadTag;
  const u32 content = *length;
  // The header room is judged by the capacity, not by the content.
  const u32 room = HeaderSizeFor(capacity);
  if (content > capacity || capacity - content < room) {
    TraceMessage("Der - Buffer too small: have %u, need %u", capacity,
                 static_cast<u32>(static_cast<u64>(content) + room));
    return kDerBufferTooSmall;
  }
  *length = PutHeader(tag, content, buffer);
  return kDerOk;
}

void DerAppend(std::vector<u8>* out, u8 tag, const u8* data, u32 length) {
  const size_t at = out->size();
  out->resize(at + HeaderSizeFor(length) + length);
  if (length) std::memcpy(out->data() + at, data, length);
  PutHeader(tag, length, out->data() + at);
}

int DerEncodeBytes(u8 tag, const u8* data, u32 length, u8* out, u32* outLength) {
  if (!out || !outLength || (!data && length)) return kDerBadTag;
  if (*outLength < length) return kDerBufferTooSmall;
  u32 total = *outLength;
  if (static_cast<u64>(HeaderSizeFor(length)) + length > total) return kDerBufferTooSmall;
  if (length) std::memmove(out, data, length);
  const int rc = DerPrependHeader(tag, length, out, &total);
  if (rc == kDerOk) *outLength = total;
  return rc;
}

int DerEncodeValue(u8 tag, const DerValue& value, u8* out, u32* outLength) {
  return DerEncodeBytes(tag, value.data, value.length, out, outLength);
}

int DerEncodeBytesWrap(u8 tag, const u8* data, u32 length, u8* out, u32* outLength) {
  if (!out || !outLength || (!data && length)) return kDerBadTag;
  const u32 capacity = *outLength;
  if (capacity < static_cast<u64>(length) + 2) return kDerBufferTooSmall;
  if (length) std::memmove(out, data, length);
  u32 total = length;
  const int rc = DerWrap(tag, out, &total, capacity);
  if (rc == kDerOk) *outLength = total;
  return rc;
}

int DerEncodeValueOrElement(u8 tag, const DerValue& value, u8* out, u32* outLength) {
  if (!out || !outLength || (!value.data && value.length)) return kDerBadTag;
  if (*outLength < value.length) return kDerBufferTooSmall;
  if (value.length > 0 && value.data[0] == tag) {
    std::memmove(out, value.data, value.length);
    *outLength = value.length;
    return kDerOk;
  }
  return DerEncodeBytes(tag, value.data, value.length, out, outLength);
}

int DerEncodeUnsigned(u8 tag, const u8* bytes, u32 count, u8* out, u32* outLength) {
  if (!out || !outLength || (!bytes && count)) return kDerBadTag;
  const u32 pad = (count > 0 && (bytes[0] & 0x80)) ? 1 : 0;
  const u64 content = static_cast<u64>(count) + pad;
  if (static_cast<u64>(HeaderSizeFor(static_cast<u32>(content))) + content > *outLength) {
    return kDerBufferTooSmall;
  }
  if (count) std::memmove(out + pad, bytes, count);
  if (pad) out[0] = 0x00;
  u32 total = *outLength;
  const int rc = DerPrependHeader(tag, static_cast<u32>(content), out, &total);
  if (rc == kDerOk) *outLength = total;
  return rc;
}

int DerEncodeUInt32(u8 tag, u32 value, u8* out, u32* outLength) {
  u8 bytes[4] = {static_cast<u8>(value >> 24), static_cast<u8>(value >> 16), static_cast<u8>(value >> 8),
                 static_cast<u8>(value)};
  u32 skip = 0;
  while (skip < 3 && bytes[skip] == 0) ++skip;
  return DerEncodeUnsigned(tag, bytes + skip, 4 - skip, out, outLength);
}

int DerEncodeUInt32At(u8 tag, const u32* value, u8* out, u32* outLength) {
  if (!value) return kDerBadTag;
  return DerEncodeUInt32(tag, *value, out, outLength);
}

int DerEncodeBoolean(u8 tag, bool flag, u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  if (*outLength < 3) return kDerBufferTooSmall;
  out[0] = tag;
  out[1] = 0x01;
  out[2] = flag ? 0xFF : 0x00;
  *outLength = 3;
  return kDerOk;
}

int DerEncodeBitString(u8 tag, const u8* data, u32 length, u8* out, u32* outLength) {
  if (!out || !outLength || (!data && length)) return kDerBadTag;
  const u32 capacity = *outLength;
  if (capacity < static_cast<u64>(length) + 3) return kDerBufferTooSmall;
  if (length) std::memmove(out + 1, data, length);
  out[0] = 0x00;
  u32 total = length + 1;
  const int rc = DerWrap(tag, out, &total, capacity);
  if (rc == kDerOk) *outLength = total;
  return rc;
}

int DerEncodeNamedBits(u8 tag, const DerValue& bits, u8* out, u32* outLength) {
  if (!out || !outLength || (!bits.data && bits.length)) return kDerBadTag;
  u32 length = bits.length;
  while (length > 0 && bits.data[length - 1] == 0) --length;
  u8 unused = 0;
  if (length > 0) {
    for (u8 last = bits.data[length - 1]; !(last & 1); last >>= 1) ++unused;
  }
  const u64 content = static_cast<u64>(length) + 1;
  if (content > *outLength) {
    TraceMessage("DER - Buffer too small, no space for bit string value (0x%X)", tag);
    return kDerBufferTooSmall;
  }
  if (static_cast<u64>(HeaderSizeFor(static_cast<u32>(content))) + content > *outLength) {
    return kDerBufferTooSmall;
  }
  if (length) std::memmove(out + 1, bits.data, length);
  out[0] = unused;
  u32 total = *outLength;
  const int rc = DerPrependHeader(tag, static_cast<u32>(content), out, &total);
  if (rc == kDerOk) *outLength = total;
  return rc;
}

int DerEncodeOid(const char* text, u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  const char* start = text;
  while (start && (*start == ' ' || *start == '\t')) ++start;
  const char* oid = DerShortNameToOid(start);
  if (!oid || !StrFindChar(oid, '.')) return BadOid(text ? text : "");

  u8 content[kMaxOidContent];
  u32 used = 0;
  u64 firstArc = 0;
  u32 index = 0;
  for (const char* p = oid; p; ++index) {
    u64 value = 0;
    if (!ParseArc(p, &value)) return BadOid(text);
    if (index == 0) {
      firstArc = value;
    } else {
      u64 sub = value;
      if (index == 1) {
        if (firstArc > (~u64{0} - value) / 40) return BadOid(text);
        sub = 40 * firstArc + value;
      }
      if (!PutSubidentifier(sub, content, &used)) {
        TraceMessage("Der - Oid too long: '%s'", text);
        return kDerBadLength;
      }
    }
    p = StrFindChar(p, '.');
    if (p) ++p;
  }
  if (static_cast<u64>(used) + 2 > *outLength) return kDerBufferTooSmall;
  out[0] = kTagOid;
  out[1] = static_cast<u8>(used);
  std::memcpy(out + 2, content, used);
  *outLength = used + 2;
  return kDerOk;
}

int DerTextToOid(const char* text, u8* out, u32* outLength) { return DerEncodeOid(text, out, outLength); }

int DerEncodeAlgorithm(const DerAlgorithm& algorithm, u8* out, u32* outLength) {
  if (!out || !outLength) return kDerBadTag;
  const u32 capacity = *outLength;
  u32 used = capacity;
  int rc = DerEncodeOid(algorithm.oid.text, out, &used);
  if (rc != kDerOk) {
    TraceMessage("Der - Failed to encode oid");
    return rc;
  }
  const DerValue& parameters = algorithm.parameters;
  if (parameters.length > 0) {
    if (!parameters.data) return kDerBadTag;
    if (capacity - used < parameters.length) {
      TraceMessage("Der - Failed to encode parameter value");
      return kDerBufferTooSmall;
    }
    std::memmove(out + used, parameters.data, parameters.length);
    used += parameters.length;
  } else if (StrCompare(algorithm.oid.text, kOidRsassaPss) != 0) {
    // Every algorithm but RSASSA-PSS gets NULL parameters when it has none.
    if (capacity - used < 2) {
      TraceMessage("Der - Failed to encode empty value");
      return kDerBufferTooSmall;
    }
    out[used++] = kTagNull;
    out[used++] = 0x00;
  }
  rc = DerWrap(kTagSequence, out, &used, capacity);
  if (rc != kDerOk) {
    TraceMessage("Der - Failed to encode algorithm top sequence");
    return rc;
  }
  *outLength = used;
  return kDerOk;
}

// ---- OID texts -----------------------------------------------------------

const char* DerOidToShortName(const char* oidText) {
  if (!oidText) return nullptr;
  for (const ShortName& entry : kShortNames) {
    if (StrCompareNoCase(entry.oid, oidText) == 0) return entry.name;
  }
  return nullptr;
}

const char* DerShortNameToOid(const char* name) {
  if (!name) return nullptr;
  for (const ShortName& entry : kShortNames) {
    if (StrCompareNoCase(entry.name, name) == 0) return entry.oid;
  }
  if (StrCompareNoCase(name, kSerialNumberName) == 0) return kSerialNumberOid;
  if (StrCompareNoCaseN(name, "OID.", 4) == 0) return name + 4;
  return name;
}

const char* DerNameToOidText(const char* name, char* buffer, u32 capacity) {
  const char* oid = DerShortNameToOid(name);
  if (!buffer) return oid;
  if (capacity == 0) return buffer;
  StrCopyN(buffer, oid ? oid : "", capacity - 1);
  return buffer;
}

// ---- CDer ----------------------------------------------------------------

CDer::~CDer() { CDer::Clear(); }

int CDer::Clear() {
  // Key encodings pass through here; nothing of them stays in freed memory.
  SecureWipe(data, length);
  std::free(data);
  SecureWipe(source, sourceLength);
  std::free(source);
  data = nullptr;
  length = 0;
  source = nullptr;
  sourceLength = 0;
  return kDerOk;
}

int CDer::Load(const u8* bytes, u32 count) {
  if (!bytes && count) return kDerBadTag;
  const size_t size = count ? count : 1;
  u8* working = static_cast<u8*>(std::malloc(size));
  u8* copy = static_cast<u8*>(std::malloc(size));
  if (!working || !copy) {
    std::free(working);
    std::free(copy);
    TraceMessage("Der - Out of memory");
    return kDerNoMemory;
  }
  if (count) {
    std::memcpy(working, bytes, count);
    std::memcpy(copy, bytes, count);
  }
  data = working;
  length = count;
  source = copy;
  sourceLength = count;
  return kDerOk;
}

int CDer::Encode(u8*, u32*) { return kDerNotImplemented; }

int CDer::GetData(u8** bytes, u32* count) {
  if (bytes) *bytes = data;
  if (count) *count = length;
  return kDerOk;
}
