#include "core/JsonText.h"

#include <cstring>

#include "core/Encoding.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape at p.
bool Hex4(const char* p, const char* end, u32* value) {
  if (end - p < 4) return false;
  *value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = HexValue(p[i]);
    if (digit < 0) return false;
    *value = *value << 4 | static_cast<u32>(digit);
  }
  return true;
}

// The code point of the \u escape at p (its backslash), a surrogate pair
// joined; *length the escape's bytes. False for a lone surrogate.
bool UnicodeEscape(const char* p, const char* end, u32* codePoint, u32* length) {
  u32 first = 0;
  if (!Hex4(p + 2, end, &first)) return false;
  *length = 6;
  if (first >= 0xDC00 && first <= 0xDFFF) return false;
  if (first < 0xD800 || first > 0xDBFF) {
    *codePoint = first;
    return true;
  }
  u32 second = 0;
  if (end - p < 12 || p[6] != '\\' || p[7] != 'u' || !Hex4(p + 8, end, &second) || second < 0xDC00 ||
      second > 0xDFFF)
    return false;
  *codePoint = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  *length = 12;
  return true;
}

char SimpleEscape(char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

bool SkipNumber(const char** at, const char* end) {
  const char* p = *at;
  if (p < end && *p == '-') ++p;
  if (p >= end) return false;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end && *p >= '0' && *p <= '9') ++p;
  } else {
    return false;
  }
  if (p < end && *p == '.') {
    const char* digits = ++p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    if (p == digits) return false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* digits = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    if (p == digits) return false;
  }
  *at = p;
  return true;
}

bool SkipLiteral(const char** at, const char* end, const char* word) {
  const size_t n = std::strlen(word);
  if (static_cast<size_t>(end - *at) < n || std::memcmp(*at, word, n) != 0) return false;
  *at += n;
  return true;
}

bool SkipValueAt(const char** at, const char* end, u32 depth);

// An object or an array: its members or elements, each separated by a
// comma, up to the closing bracket.
bool SkipContainer(const char** at, const char* end, u32 depth) {
  const bool object = **at == '{';
  const char close = object ? '}' : ']';
  if (depth >= kJsonMaxDepth) return false;
  const char* p = JsonSkipSpace(*at + 1, end);
  if (p < end && *p == close) {
    *at = p + 1;
    return true;
  }
  for (;;) {
    if (object) {
      p = JsonSkipSpace(p, end);
      u32 ignored = 0;
      if (!JsonDecodeString(&p, end, nullptr, &ignored)) return false;
      p = JsonSkipSpace(p, end);
      if (p >= end || *p != ':') return false;
      ++p;
    }
    if (!SkipValueAt(&p, end, depth + 1)) return false;
    p = JsonSkipSpace(p, end);
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    if (p < end && *p == close) {
      *at = p + 1;
      return true;
    }
    return false;
  }
}

bool SkipValueAt(const char** at, const char* end, u32 depth) {
  const char* p = JsonSkipSpace(*at, end);
  if (p >= end) return false;
  bool ok = false;
  u32 ignored = 0;
  switch (*p) {
    case '{':
    case '[':
      ok = SkipContainer(&p, end, depth);
      break;
    case '"':
      ok = JsonDecodeString(&p, end, nullptr, &ignored);
      break;
    case 't':
      ok = SkipLiteral(&p, end, "true");
      break;
    case 'f':
      ok = SkipLiteral(&p, end, "false");
      break;
    case 'n':
      ok = SkipLiteral(&p, end, "null");
      break;
    default:
      ok = SkipNumber(&p, end);
      break;
  }
  if (ok) *at = p;
  return ok;
}

}  // namespace

const char* JsonSkipSpace(const char* at, const char* end) {
  while (at < end && IsSpace(*at)) ++at;
  return at;
}

bool JsonDecodeString(const char** at, const char* end, char* out, u32* outLength) {
  const char* p = *at;
  if (p == nullptr || p >= end || *p != '"') return false;
  ++p;
  u32 written = 0;
  for (;;) {
    if (p >= end) return false;
    const char c = *p;
    if (c == '"') break;
    if (static_cast<u8>(c) < 0x20) return false;
    if (c == '\\') {
      if (end - p < 2) return false;
      if (p[1] == 'u') {
        u32 codePoint = 0, length = 0;
        char bytes[4];
        if (!UnicodeEscape(p, end, &codePoint, &length)) return false;
        const u32 n = Utf8FromCodePoint(codePoint, bytes);
        if (n == 0) return false;
        if (out) std::memcpy(out + written, bytes, n);
        written += n;
        p += length;
        continue;
      }
      const char simple = SimpleEscape(p[1]);
      if (simple == 0) return false;
      if (out) out[written] = simple;
      ++written;
      p += 2;
      continue;
    }
    const u32 n = Utf8SequenceLength(p, static_cast<u32>(end - p));
    if (n == 0) return false;
    if (out) std::memmove(out + written, p, n);
    written += n;
    p += n;
  }
  *outLength = written;
  *at = p + 1;
  return true;
}

bool JsonSkipValue(const char** at, const char* end) {
  return at != nullptr && *at != nullptr && SkipValueAt(at, end, 0);
}

std::string JsonEncodeString(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const u8 byte = static_cast<u8>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
      ++i;
      continue;
    }
    const char* named = c == '\b'   ? "\\b"
                        : c == '\f' ? "\\f"
                        : c == '\n' ? "\\n"
                        : c == '\r' ? "\\r"
                        : c == '\t' ? "\\t"
                                    : nullptr;
    if (named) {
      out += named;
      ++i;
      continue;
    }
    const u32 n = byte < 0x20 ? 0 : Utf8SequenceLength(text.data() + i, static_cast<u32>(text.size() - i));
    if (n == 0) {
      out += "\\u00";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
      ++i;
      continue;
    }
    out.append(text.data() + i, n);
    i += n;
  }
  out.push_back('"');
  return out;
}
