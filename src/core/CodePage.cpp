// Conversions between the narrow code pages (UTF-8, Windows-1252) and UTF-16, written to the contract of
// MultiByteToWideChar / WideCharToMultiByte with flags 0:
// - Invalid UTF-8 (overlong forms, encoded surrogates, values above U+10FFFF, truncated sequences, stray
//   continuation bytes) is not an error: each maximal ill-formed subpart becomes U+FFFD, as Windows does
//   without MB_ERR_INVALID_CHARS. Decoding never reads past the terminator.
// - An unpaired surrogate in UTF-16 becomes U+FFFD (EF BF BD) in UTF-8.
// - A character without a Windows-1252 form becomes '?' (one per character, a surrogate pair included).
//   Windows would first try a best-fit letter ('A' for U+0100); we never substitute a different letter.
// - Results get room for 2 bytes per UTF-16 unit plus 256 (narrow) or one unit per byte plus 256 (wide),
//   terminator included; a result beyond that fails the conversion. UTF-8 needs up to 3 bytes per unit,
//   so a UTF-8 result gets 3 per unit: any text of the BMP outside Latin script would otherwise be lost.
// - A text counts as UTF-8 when it is well-formed UTF-8: narrow text is UTF-8 inside the program, and a
//   round trip through Windows-1252 would mistake every non-Latin text for ANSI and encode it twice.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/Encoding.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr u32 kExtraRoom = 256;

// Windows-1252 0x80..0x9F; the five positions the code page leaves undefined map to the C1 control of the
// same value, as Windows maps them.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

enum class Form { kUtf8, kWindows1252, kUnknown };

Form FormOf(u32 codePage) {
  if (codePage == CP_UTF8) return Form::kUtf8;
  if (codePage == CP_ACP || codePage == kCodePageWindows1252) return Form::kWindows1252;
  return Form::kUnknown;
}

bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
    return;
  }
  c -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

// Allowed range of the second byte of a sequence and the number of continuation bytes, per lead byte
// (Unicode table 3-7 of well-formed UTF-8). Leads 0x80..0xC1 and 0xF5..0xFF have no entry (count 0).
struct Lead {
  u8 low, high, count;
};
Lead LeadOf(u8 b) {
  if (b >= 0xC2 && b <= 0xDF) return {0x80, 0xBF, 1};
  if (b == 0xE0) return {0xA0, 0xBF, 2};
  if (b == 0xED) return {0x80, 0x9F, 2};
  if (b >= 0xE1 && b <= 0xEF) return {0x80, 0xBF, 2};
  if (b == 0xF0) return {0x90, 0xBF, 3};
  if (b >= 0xF1 && b <= 0xF3) return {0x80, 0xBF, 3};
  if (b == 0xF4) return {0x80, 0x8F, 3};
  return {0, 0, 0};
}

// Decodes one character at text[i], advancing i past it, or past its maximal ill-formed subpart for
// U+FFFD.
char32_t NextUtf8(std::string_view text, size_t& i) {
  u8 b = static_cast<u8>(text[i++]);
  if (b < 0x80) return b;
  Lead lead = LeadOf(b);
  if (lead.count == 0) return kReplacement;
  char32_t c = b & (0x3F >> lead.count);
  for (u8 k = 0; k < lead.count; ++k) {
    if (i >= text.size()) return kReplacement;
    u8 next = static_cast<u8>(text[i]);
    u8 low = k == 0 ? lead.low : 0x80;
    u8 high = k == 0 ? lead.high : 0xBF;
    if (next < low || next > high) return kReplacement;
    c = (c << 6) | (next & 0x3F);
    ++i;
  }
  return c;
}

std::u16string DecodeUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) AppendUtf16(out, NextUtf8(text, i));
  return out;
}

std::u16string Decode1252(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char ch : text) {
    u8 b = static_cast<u8>(ch);
    out.push_back(b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : static_cast<char16_t>(b));
  }
  return out;
}

// Next character of UTF-16 text at text[i]; an unpaired surrogate gives U+FFFD.
char32_t NextUtf16(std::u16string_view text, size_t& i) {
  char32_t u = text[i++];
  if (IsHighSurrogate(u) && i < text.size() && IsLowSurrogate(text[i])) {
    return 0x10000 + ((u - 0xD800) << 10) + (text[i++] - 0xDC00);
  }
  return IsHighSurrogate(u) || IsLowSurrogate(u) ? kReplacement : u;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string EncodeUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) AppendUtf8(out, NextUtf16(text, i));
  return out;
}

char To1252(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (int k = 0; k < 32; ++k) {
    if (kCp1252High[k] == c) return static_cast<char>(0x80 + k);
  }
  return '?';
}

std::string Encode1252(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) out.push_back(To1252(NextUtf16(text, i)));
  return out;
}

template <typename Unit>
Unit* NewText(std::basic_string_view<Unit> text) {
  Unit* copy = static_cast<Unit*>(std::malloc((text.size() + 1) * sizeof(Unit)));
  if (copy == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size() * sizeof(Unit));
  copy[text.size()] = 0;
  return copy;
}

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Converted text, empty when the code page is unknown or the result passes its room.
std::u16string ToWide(u32 codePage, std::string_view text) {
  Form form = FormOf(codePage);
  if (form == Form::kUnknown || text.size() >= UINT32_MAX - kExtraRoom) return {};
  std::u16string wide = form == Form::kUtf8 ? DecodeUtf8(text) : Decode1252(text);
  if (wide.size() + 1 > static_cast<u64>(text.size()) + kExtraRoom) return {};
  return wide;
}

std::string ToNarrow(u32 codePage, std::u16string_view text) {
  Form form = FormOf(codePage);
  if (form == Form::kUnknown || text.size() >= UINT32_MAX / 2 - kExtraRoom) return {};
  std::string narrow = form == Form::kUtf8 ? EncodeUtf8(text) : Encode1252(text);
  u64 perUnit = form == Form::kUtf8 ? 3 : 2;
  if (narrow.size() + 1 > perUnit * text.size() + kExtraRoom) return {};
  return narrow;
}

// Narrow-to-narrow through UTF-16. strict: no text at all when the first step gives nothing.
u32 Recode(u32 from, u32 to, const char* text, char** out, bool strict) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (text == nullptr) return 0;
  try {
    std::u16string wide = ToWide(from, text);
    if (strict && wide.empty()) return 0;
    std::string narrow = ToNarrow(to, wide);
    *out = NewText<char>(narrow);
    return *out == nullptr ? 0 : static_cast<u32>(narrow.size());
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

char* Duplicate(const char* text) { return NewText<char>(std::string_view(text)); }

// Length of the longest prefix of UTF-8 text within limit bytes that ends on a character boundary.
size_t Utf8Cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t cut = limit;
  while (cut > 0 && (static_cast<u8>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

u32 MultiByteToWideDup(u32 codePage, const char* text, char16_t** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (text == nullptr) return 0;
  try {
    std::u16string wide = ToWide(codePage, text);
    *out = NewText<char16_t>(wide);
    return *out == nullptr ? 0 : static_cast<u32>(wide.size());
  } catch (const std::bad_alloc&) {
    *out = NewText<char16_t>(std::u16string_view());
    return 0;
  }
}

u32 WideToMultiByteDup(u32 codePage, const char16_t* text, char** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (text == nullptr) return 0;
  try {
    std::string narrow = ToNarrow(codePage, std::u16string_view(text, WideLength(text)));
    *out = NewText<char>(narrow);
    return *out == nullptr ? 0 : static_cast<u32>(narrow.size());
  } catch (const std::bad_alloc&) {
    *out = NewText<char>(std::string_view());
    return 0;
  }
}

u32 Utf8ToWide(const char* text, char16_t** out) { return MultiByteToWideDup(CP_UTF8, text, out); }
u32 WideToUtf8(const char16_t* text, char** out) { return WideToMultiByteDup(CP_UTF8, text, out); }
u32 AnsiToUtf8(const char* text, char** out) { return Recode(CP_ACP, CP_UTF8, text, out, false); }
u32 AnsiToUtf8Strict(const char* text, char** out) { return Recode(CP_ACP, CP_UTF8, text, out, true); }
u32 Utf8ToAnsi(const char* text, char** out) { return Recode(CP_UTF8, CP_ACP, text, out, false); }
u32 Utf8ToAnsiStrict(const char* text, char** out) { return Recode(CP_UTF8, CP_ACP, text, out, true); }

bool IsUtf8Text(const char* text) {
  if (text == nullptr || text[0] == 0) return false;
  std::string_view view(text);
  for (size_t i = 0; i < view.size();) {
    size_t start = i;
    // U+FFFD stands for an ill-formed part unless it was written out as EF BF BD.
    if (NextUtf8(view, i) == kReplacement && view.substr(start, i - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

u32 Utf8SequenceLength(const char* text, u32 available) {
  if (text == nullptr || available == 0) return 0;
  const u8 b = static_cast<u8>(text[0]);
  if (b < 0x80) return 1;
  const Lead lead = LeadOf(b);
  if (lead.count == 0 || available <= lead.count) return 0;
  for (u8 k = 1; k <= lead.count; ++k) {
    const u8 next = static_cast<u8>(text[k]);
    if (next < (k == 1 ? lead.low : 0x80) || next > (k == 1 ? lead.high : 0xBF)) return 0;
  }
  return lead.count + 1u;
}

u32 Utf8FromCodePoint(u32 codePoint, char* out) {
  if (out == nullptr || codePoint > 0x10FFFF || IsHighSurrogate(codePoint) || IsLowSurrogate(codePoint))
    return 0;
  std::string bytes;
  AppendUtf8(bytes, codePoint);
  std::memcpy(out, bytes.data(), bytes.size());
  return static_cast<u32>(bytes.size());
}

bool IsPrintableAscii(const char* text, u32 n) {
  if (text == nullptr) return false;
  for (u32 i = 0; i < n && text[i] != '\0'; ++i) {
    if (text[i] < 0x20 || text[i] > 0x7E) return false;
  }
  return true;
}

bool AnsiToUtf8Dup(const char* text, char** out) {
  if (out == nullptr) return false;
  *out = nullptr;
  if (text == nullptr) return false;
  if (IsPrintableAscii(text, UINT32_MAX) || IsUtf8Text(text)) {
    *out = Duplicate(text);
    return *out != nullptr;
  }
  if (AnsiToUtf8(text, out) > 0) return true;
  std::free(*out);
  *out = nullptr;
  return false;
}

bool Utf8ToAnsiDup(const char* text, char** out) {
  if (out == nullptr) return false;
  *out = nullptr;
  if (text == nullptr) return false;
  if (IsPrintableAscii(text, UINT32_MAX) || !IsUtf8Text(text)) {
    *out = Duplicate(text);
    return *out != nullptr;
  }
  if (Utf8ToAnsi(text, out) > 0) return true;
  std::free(*out);
  *out = nullptr;
  return false;
}

u32 TextToWide(const char* text, char16_t** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  char* utf8 = nullptr;
  u32 units = 0;
  if (AnsiToUtf8Dup(text, &utf8)) units = Utf8ToWide(utf8, out);
  std::free(utf8);
  if (*out == nullptr) *out = NewText<char16_t>(std::u16string_view());
  return units;
}

u32 WideToUtf8Buffer(const char16_t* text, char* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  char* utf8 = nullptr;
  u32 length = WideToUtf8(text, &utf8);
  // A character that does not fit is left out whole rather than cut into an invalid sequence.
  size_t kept = length == 0 ? 0 : Utf8Cut(std::string_view(utf8, length), size - 1);
  if (kept > 0) std::memcpy(buffer, utf8, kept);
  buffer[kept] = '\0';
  std::free(utf8);
  return static_cast<u32>(kept);
}

u32 Utf8ToWideBuffer(const char* text, char16_t* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = 0;
  char16_t* wide = nullptr;
  u32 units = Utf8ToWide(text, &wide);
  u32 kept = units < size - 1 ? units : size - 1;
  // Never end on the first half of a surrogate pair.
  if (kept < units && kept > 0 && IsHighSurrogate(wide[kept - 1])) --kept;
  if (kept > 0) std::memcpy(buffer, wide, kept * sizeof(char16_t));
  buffer[kept] = 0;
  std::free(wide);
  return kept;
}

u32 Latin1ToUtf8(const char* text, char* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return 0;
  u32 length = 0;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    u8 b = static_cast<u8>(*p);
    u32 need = b < 0x80 ? 1 : 2;
    if (length + need + 1 > size) break;
    if (b < 0x80) {
      buffer[length++] = static_cast<char>(b);
    } else {
      buffer[length++] = static_cast<char>(0xC0 | (b >> 6));
      buffer[length++] = static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  buffer[length] = '\0';
  return length;
}

u32 Utf8ToLatin1(const char* text, char* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return 0;
  u32 length = 0;
  for (const char* p = text; p != nullptr && *p != '\0' && length + 1 < size; ++p) {
    u8 first = static_cast<u8>(*p);
    if (first < 0x80) {
      buffer[length++] = static_cast<char>(first);
      continue;
    }
    // A lead byte at the very end has no second byte: it is dropped, and the terminator is not passed.
    if (p[1] == '\0') break;
    u8 second = static_cast<u8>(*++p);
    buffer[length++] = static_cast<char>(0x80 | ((first & 1) << 6) | (second & 0x3F));
  }
  buffer[length] = '\0';
  return length;
}
