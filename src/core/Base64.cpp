/*
 * Converts between bytes and Base64 text, in plain, line-broken, in-place and URL forms. Encoders
 * size their output with EncodedLength and share one group loop, while decoders end in
 * Base64DecodeTo, which looks characters up in a table built from the same alphabet. Text and data
 * handed out through a pointer come from malloc and must be released with free. Decoding is
 * lenient: characters outside the alphabet are skipped, so callers that need strict input must
 * check it first.
 */
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "core/Encoding.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLineWidth = 64;

// Inverts the alphabet at compile time: 'A' gives 0, '/' gives 63, and everything else, '='
// included, gives -1. Lookups cast to u8 because a plain char may be negative.
struct DecodeTable {
  i32 value[256];
  constexpr DecodeTable() : value() {
    for (int& v : value) v = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<u8>(kAlphabet[i])] = i;
  }
};
constexpr DecodeTable kDecode;

// Each started group of 3 bytes takes 4 characters, so 4 bytes need 8. The result is 64-bit
// because large inputs exceed 32 bits.
u64 EncodedLength(u32 n) { return 4 * ((static_cast<u64>(n) + 2) / 3); }

// Writes exactly EncodedLength(n) characters, no terminator.
void EncodeInto(char* out, std::span<const u8> in) {
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The bytes 4D 61 6E form 0x4D616E, which splits into 19, 22, 5 and 46 and is written as TWFu.
    u32 group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *out++ = kAlphabet[(group >> 18) & 63];
    *out++ = kAlphabet[(group >> 12) & 63];
    *out++ = kAlphabet[(group >> 6) & 63];
    *out++ = kAlphabet[group & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 0) return;
  // One leftover byte gives two characters and two '=', two give three and one: 4D becomes TQ==,
  // 4D 61 becomes TWE=.
  u32 group = in[i] << 16;
  if (rest == 2) group |= in[i + 1] << 8;
  *out++ = kAlphabet[(group >> 18) & 63];
  *out++ = kAlphabet[(group >> 12) & 63];
  *out++ = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
  *out++ = '=';
}

std::span<const u8> Bytes(const void* bytes, u32 n) { return {static_cast<const u8*>(bytes), n}; }

// The part of the text that carries data: behind the header line and before the footer of an armoured
// (PEM) text, else all of it.
std::string_view ArmourBody(std::string_view text) {
  // Only a text that starts with '-' counts as armoured. A header without a line end yields an
  // empty body, and the next '-' ends the data, as it is not in the alphabet.
  if (text.empty() || text.front() != '-') return text;
  size_t lineEnd = text.find('\n');
  if (lineEnd == std::string_view::npos) return {};
  std::string_view body = text.substr(lineEnd + 1);
  size_t footer = body.find('-');
  return footer == std::string_view::npos ? body : body.substr(0, footer);
}

}  // namespace

// The size must include the terminator, so 3 bytes need a buffer of 5. Empty input succeeds with
// an empty string and returns 0.
int Base64EncodeTo(char* buffer, u32 size, const void* bytes, u32 n) {
  u64 length = EncodedLength(n);
  if (buffer == nullptr || length >= size || length > INT_MAX) return -1;
  if (n > 0 && bytes == nullptr) return -1;
  EncodeInto(buffer, Bytes(bytes, n));
  buffer[length] = '\0';
  return static_cast<int>(length);
}

// Empty input gives null just as a failure does, so callers cannot tell the two apart.
char* Base64Encode(const void* bytes, u32 n) {
  if (n == 0 || bytes == nullptr) return nullptr;
  u64 length = EncodedLength(n);
  if (length >= UINT32_MAX) return nullptr;
  char* text = static_cast<char*>(std::malloc(length + 1));
  if (text == nullptr) return nullptr;
  EncodeInto(text, Bytes(bytes, n));
  text[length] = '\0';
  return text;
}

u32 Base64EncodeDup(char** out, const void* bytes, u32 n) {
  if (out == nullptr) return 0;
  *out = Base64Encode(bytes, n);
  return *out == nullptr ? 0 : static_cast<u32>(EncodedLength(n));
}

u32 Base64EncodeLines(char** out, const void* bytes, u32 n) {
  if (out == nullptr) return 0;
  *out = nullptr;
  char* plain = Base64Encode(bytes, n);
  if (plain == nullptr) return 0;
  u64 length = EncodedLength(n);
  // The last line also gets its CR LF, even when it is short. 49 bytes encode to 68 characters,
  // which makes two lines and a total of 72.
  u64 lines = (length + kLineWidth - 1) / kLineWidth;
  u64 total = length + 2 * lines;
  char* text = total < UINT32_MAX ? static_cast<char*>(std::malloc(total + 1)) : nullptr;
  if (text != nullptr) {
    char* p = text;
    for (u64 pos = 0; pos < length; pos += kLineWidth) {
      u64 chunk = length - pos < kLineWidth ? length - pos : kLineWidth;
      std::memcpy(p, plain + pos, chunk);
      p += chunk;
      *p++ = '\r';
      *p++ = '\n';
    }
    *p = '\0';
  }
  std::free(plain);
  *out = text;
  return text == nullptr ? 0 : static_cast<u32>(total);
}

// Returns the byte count, or -1 when the output does not fit. A null buffer counts as size 0, so
// it fails as soon as a byte is due.
int Base64DecodeTo(u8* buffer, u32 size, const char* text, u32 textLength) {
  if (text == nullptr) textLength = 0;
  if (buffer == nullptr) size = 0;
  std::string_view body = ArmourBody({text == nullptr ? "" : text, textLength});
  u32 accumulator = 0;
  int bits = 0;
  u64 count = 0;
  for (char c : body) {
    i32 value = kDecode.value[static_cast<u8>(c)];
    // Line breaks, spaces and '=' are all passed over here; padding does not end the decoding.
    if (value < 0) continue;
    accumulator = (accumulator << 6) | static_cast<u32>(value);
    bits += 6;
    if (bits < 8) continue;
    bits -= 8;
    if (count >= size || count >= INT_MAX) return -1;
    // The cast drops older bits still above the byte. Fewer than 8 bits left at the end are
    // discarded: TQ== carries 12 bits and yields one byte.
    buffer[count++] = static_cast<u8>(accumulator >> bits);
  }
  return static_cast<int>(count);
}

int Base64Decode(u8** out, const char* text, u32 textLength) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (text == nullptr || textLength == 0) return -1;
  // Six bits per character at most, plus the terminator.
  u64 room = static_cast<u64>(textLength) * 3 / 4 + 1;
  u8* data = static_cast<u8*>(std::malloc(room + 1));
  if (data == nullptr) return -1;
  int count = Base64DecodeTo(data, static_cast<u32>(room), text, textLength);
  if (count < 0) {
    std::free(data);
    return -1;
  }
  // The added zero is not part of the count. A text without data characters succeeds with 0, and
  // its buffer still has to be freed.
  data[count] = 0;
  *out = data;
  return count;
}

bool Base64InPlace(bool encode, char* text, u32 size) {
  if (text == nullptr || size == 0) return false;
  size_t length = strnlen(text, size);
  // A text without a terminator inside the buffer is refused, as is an empty one.
  if (length == size || length == 0) return false;
  if (!encode) {
    // The decoding is never longer than the text, so it decodes onto itself: each output byte is written
    // only after the characters it came from have been read.
    int count =
        Base64DecodeTo(reinterpret_cast<u8*>(text), static_cast<u32>(length), text, static_cast<u32>(length));
    if (count < 1) return false;
    text[count] = '\0';
    return true;
  }
  u64 encoded = EncodedLength(static_cast<u32>(length));
  if (encoded >= size) return false;
  // Encoded text is longer than its source and would overwrite characters not yet read, so it is
  // built separately. The size check above comes first, so a refusal leaves the text unchanged.
  char* copy = Base64Encode(text, static_cast<u32>(length));
  if (copy == nullptr) return false;
  std::memcpy(text, copy, encoded + 1);
  std::free(copy);
  return true;
}

// Line breaks are ignored and the remaining characters must number a multiple of 4. Empty text
// passes, and '=' is accepted at any position.
bool IsBase64TextN(const char* text, u32 n) {
  if (text == nullptr) return false;
  u32 counted = 0;
  for (u32 i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c != '=' && kDecode.value[static_cast<u8>(c)] < 0) return false;
    ++counted;
  }
  return counted % 4 == 0;
}

bool IsBase64Text(const char* text) {
  if (text == nullptr) return false;
  size_t length = std::strlen(text);
  return length <= UINT32_MAX && IsBase64TextN(text, static_cast<u32>(length));
}

// Rewrites the standard text in place, which works because it never grows. The bytes FB FF give
// +/8= and end as -_8.
char* Base64UrlEncode(const void* bytes, u32 n) {
  char* text = Base64Encode(bytes, n);
  if (!text) return nullptr;
  char* end = text;
  for (char* at = text; *at; ++at) {
    if (*at == '=') break;
    *end++ = *at == '+' ? '-' : *at == '/' ? '_' : *at;
  }
  *end = 0;
  return text;
}

int Base64UrlDecode(u8** out, const char* text, u32 textLength) {
  if (out) *out = nullptr;
  // The upper limit keeps the allocation size from wrapping; at most 3 padding characters are
  // added.
  if (!out || !text || textLength == 0 || textLength > UINT_MAX - 4) return -1;
  char* copy = static_cast<char*>(std::malloc(textLength + 4));
  if (!copy) return -1;
  u32 n = 0;
  for (u32 i = 0; i < textLength; ++i) {
    char c = text[i];
    // Translating before the decoder runs also keeps a leading '-' from being taken for an armour
    // header.
    copy[n++] = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  while (n % 4 != 0) copy[n++] = '=';
  int result = Base64Decode(out, copy, n);
  std::free(copy);
  return result;
}
