/*
 * Answers questions about an HTTP request straight from its bytes, keeping no state between calls.
 * Header lookups go through one line walker that ends at the blank line, so text in the body is
 * not mistaken for a header. The completeness test combines the place of the blank line with the
 * announced body length, and the origin is the header lookup's value cut down to scheme, host and
 * port.
 */
#include "browser/ScsRequest.h"

#include <cstdlib>
#include <cstring>

#include "core/Encoding.h"
#include "core/StringUtil.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The header block: the bytes before the blank line, or all of them.
u32 HeaderEnd(const char* bytes, u32 count) {
  // The offset lies behind CR LF CR LF, so the block still holds those four bytes; the line walker
  // treats them as line ends.
  const i32 body = ScsFindBodyOffset(bytes, count);
  return body < 0 ? count : static_cast<u32>(body);
}

// Calls visit(line, length) for each line of the header block behind the
// request line; stops when visit answers false.
template <typename Visit>
void ForEachHeaderLine(const char* bytes, u32 count, Visit visit) {
  const u32 end = HeaderEnd(bytes, count);
  u32 at = 0;
  bool first = true;
  while (at < end) {
    u32 stop = at;
    while (stop < end && bytes[stop] != '\r' && bytes[stop] != '\n') ++stop;
    // The first line is the request line and is not a header. A run of CR and LF bytes counts as
    // one line end below, so visit gets no empty lines.
    if (!first && stop > at && !visit(bytes + at, stop - at)) return;
    first = false;
    at = stop;
    while (at < end && (bytes[at] == '\r' || bytes[at] == '\n')) ++at;
  }
}

}  // namespace

i32 ScsFindBodyOffset(const char* bytes, u32 count) {
  if (!bytes) return -1;
  // The bound keeps the four-byte compare inside the buffer. "GET / HTTP/1.1" is 14 bytes, so with
  // its blank line right behind the body starts at 18.
  for (u32 i = 0; i + 4 <= count; ++i)
    if (bytes[i] == '\r' && std::memcmp(bytes + i, "\r\n\r\n", 4) == 0) return static_cast<i32>(i + 4);
  return -1;
}

ScsHeader ScsGetHeaderValue(const char* bytes, u32 count, const char* name, std::string* value) {
  if (!bytes || !name) return ScsHeader::kAbsent;
  const u32 nameLength = StrLength(name);
  ScsHeader result = ScsHeader::kAbsent;
  std::string found;
  ForEachHeaderLine(bytes, count, [&](const char* line, u32 length) {
    u32 at = 0;
    while (at < length && IsBlank(line[at])) ++at;
    // At least one byte must follow the name. A longer name with the same beginning passes this
    // test but fails at the colon: looking for "Origin", the line "Origin-X: a" has '-' there.
    if (length - at <= nameLength || StrCompareNoCaseN(line + at, name, nameLength) != 0) return true;
    at += nameLength;
    while (at < length && IsBlank(line[at])) ++at;
    if (at >= length || line[at] != ':') return true;
    ++at;
    while (at < length && IsBlank(line[at])) ++at;
    u32 stop = length;
    while (stop > at && IsBlank(line[stop - 1])) --stop;
    // The second hit settles the answer, so the walk ends early; the value is handed out only for
    // kFound.
    if (result == ScsHeader::kFound) {
      result = ScsHeader::kDuplicate;
      return false;
    }
    result = ScsHeader::kFound;
    found.assign(line + at, stop - at);
    return true;
  });
  if (result == ScsHeader::kFound && value) *value = found;
  return result;
}

bool ScsGetContentLength(const char* bytes, u32 count, u32* length) {
  *length = 0;
  std::string text;
  const ScsHeader header = ScsGetHeaderValue(bytes, count, "Content-Length", &text);
  if (header == ScsHeader::kAbsent) return true;
  // Ten digits are enough for 4294967295 and keep the u64 sum below from overflowing; the range is
  // checked after the loop.
  if (header == ScsHeader::kDuplicate || text.empty() || text.size() > 10) return false;
  u64 n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<u64>(c - '0');
  }
  if (n > 0xFFFFFFFFu) return false;
  *length = static_cast<u32>(n);
  return true;
}

bool ScsIsRequestComplete(const char* bytes, u32 count, u32* needed) {
  const i32 body = ScsFindBodyOffset(bytes, count);
  if (body < 0) {
    // A request line and headers that are still arriving.
    const bool ping = bytes && count == 4 && std::memcmp(bytes, "ping", 4) == 0;
    // Without a blank line the real length is unknown, so one byte more than received is asked
    // for.
    if (needed) *needed = ping ? count : count + 1;
    return ping;
  }
  u32 total = count;
  u32 length = 0;
  if (ScsGetContentLength(bytes, count, &length)) {
    // The sum is made in 64 bits and capped, since a large announced length plus the header block
    // could wrap around in 32.
    const u64 sum = static_cast<u64>(body) + length;
    total = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(sum);
  }
  if (needed) *needed = total;
  return count >= total;
}

bool ScsHasOverlongHeader(const char* bytes, u32 count) {
  bool overlong = false;
  const u32 end = HeaderEnd(bytes, count);
  // Running up to and including end measures a last line that has no line break; the test for end
  // comes first, so bytes[end] is not read.
  for (u32 at = 0, start = 0; at <= end; ++at) {
    if (at == end || bytes[at] == '\r' || bytes[at] == '\n') {
      if (at - start > kScsMaxHeaderLine) overlong = true;
      start = at + 1;
    }
  }
  return overlong;
}

bool ScsGetQueryParameter(const char* bytes, u32 count, const char* name, std::string* value) {
  if (!bytes || !name) return false;
  u32 lineEnd = 0;
  while (lineEnd < count && bytes[lineEnd] != '\r' && bytes[lineEnd] != '\n') ++lineEnd;
  // The search is confined to the request line: a question mark in a later header does not count.
  const char* mark = static_cast<const char*>(std::memchr(bytes, '?', lineEnd));
  if (!mark) return false;
  const u32 nameLength = StrLength(name);
  u32 at = static_cast<u32>(mark - bytes) + 1;
  while (at < lineEnd && bytes[at] != ' ') {
    u32 stop = at;
    while (stop < lineEnd && bytes[stop] != '&' && bytes[stop] != ' ') ++stop;
    const char* equal = static_cast<const char*>(std::memchr(bytes + at, '=', stop - at));
    // The part before '=' must have exactly the name's length, so "content" does not match
    // "contentType=data"; a parameter without '=' is passed over.
    if (equal && static_cast<u32>(equal - (bytes + at)) == nameLength &&
        StrCompareNoCaseN(bytes + at, name, nameLength) == 0) {
      const std::string text(equal + 1, bytes + stop);
      char* decoded = nullptr;
      const u32 n = UrlDecodeEx(&decoded, text.c_str(), true);
      // When the decoder gives no text the value is empty, yet the parameter still counts as
      // present.
      value->assign(decoded ? decoded : "", decoded ? n : 0);
      std::free(decoded);
      return true;
    }
    at = stop < lineEnd && bytes[stop] == '&' ? stop + 1 : stop;
  }
  return false;
}

std::string ScsGetRequestOrigin(const char* bytes, u32 count) {
  std::string value;
  if (ScsGetHeaderValue(bytes, count, "Origin", &value) != ScsHeader::kFound || value.empty() ||
      StrCompareNoCase(value.c_str(), "null") == 0)
    return kScsUnknownOrigin;
  const size_t scheme = value.find("://");
  if (scheme != std::string::npos) {
    const size_t slash = value.find('/', scheme + 3);
    if (slash != std::string::npos) value.resize(slash);
  }
  return value;
}
