#include "pki/CertificateName.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/DnText.h"
#include "core/Encoding.h"
#include "core/Expand.h"
#include "core/StringUtil.h"
#include "core/Trace.h"

namespace {

constexpr u8 kTagSequence = 0x30;
constexpr u8 kTagSet = 0x31;
constexpr u8 kTagOid = 0x06;
constexpr u8 kTagOctetString = 0x04;
constexpr u8 kTagPrintable = 0x13;
constexpr u8 kTagTeletex = 0x14;
constexpr u8 kTagUtf8 = 0x0C;
constexpr u8 kTagBmp = 0x1E;
constexpr u8 kTagContext0 = 0xA0;
constexpr u8 kTagRfc822Name = 0x81;

constexpr u32 kMaxEncodedText = 125;
constexpr u32 kMatchOidSize = 32;
constexpr u32 kMaxPlaceholder = 255;

constexpr const char* kOidEmail = "1.2.840.113549.1.9.1";
constexpr const char* kOidUpn = "1.3.6.1.4.1.311.20.2.3";
constexpr const char* kOidNtdsSid = "1.3.6.1.4.1.311.25.2.1";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view SkipLeadingBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

bool IsSeparatorOfValues(char c) { return c == '+' || c == ',' || c == ';' || c == '='; }

// Copies at most size - 1 bytes and terminates; size must be non-zero.
void CopyCut(std::string_view text, char* buffer, u32 size) {
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
}

// One element of a definite walk: the whole element and its content, bounded
// by the bytes that are left.
struct Element {
  const u8* start;
  u32 length;  // header + content
  u8 tag;
  DerValue content;
};

int NextElement(const u8* data, u32 available, Element* element) {
  const u8* content = nullptr;
  u32 contentLength = 0;
  u32 header = 0;
  const int rc = DerGetValue(data, available, &content, &contentLength, &header);
  if (rc != kDerOk) return rc;
  if (static_cast<u64>(header) + contentLength > available) return kDerBadLength;
  *element = {data, header + contentLength, data[0], {content, contentLength}};
  return kDerOk;
}

// Appends to the name text being written; false when the room is short.
struct TextWriter {
  char* buffer;
  u32 size;
  u32 used = 0;

  u32 Left() const { return size - used; }
  bool Put(std::string_view text) {
    if (text.size() >= Left()) return false;
    std::memcpy(buffer + used, text.data(), text.size());
    used += static_cast<u32>(text.size());
    buffer[used] = 0;
    return true;
  }
};

int DecodeAttribute(const Element& attribute, std::vector<char>& scratch, bool shortNames, TextWriter& out) {
  if (attribute.tag != kTagSequence) {
    TraceMessage("DerCertificate - Failed to decode RDN, not SEQUENCE");
    return kDerBadTag;
  }
  Element oid{};
  if (attribute.content.length == 0 ||
      NextElement(attribute.content.data, attribute.content.length, &oid) != kDerOk || oid.tag != kTagOid) {
    TraceMessage("DerCertificate - Failed to decode RDN, not OID");
    return kDerBadTag;
  }
  const u32 rest = attribute.content.length - oid.length;
  Element value{};
  if (rest == 0 || NextElement(oid.start + oid.length, rest, &value) != kDerOk || value.content.length == 0) {
    return kDerOk;  // an empty value writes nothing but its separators
  }
  u32 textLength = static_cast<u32>(scratch.size());
  if (CertificateDecodeText(value.start, value.length, scratch.data(), &textLength) != kDerOk) {
    return kDerBufferTooSmall;
  }
  if (static_cast<u64>(out.Left()) <= static_cast<u64>(value.length) + 2ull * oid.length + 1) {
    return kDerBufferTooSmall;
  }
  char oidText[kDerOidTextSize];
  const int rc = DerOidToText(oid.start, oid.length, oidText, sizeof oidText);
  if (rc != kDerOk) return rc;
  const char* key = shortNames ? DerOidToShortName(oidText) : nullptr;
  if (!out.Put(key ? key : oidText) || !out.Put("=") ||
      !out.Put(std::string_view(scratch.data(), textLength))) {
    return kDerBufferTooSmall;
  }
  return kDerOk;
}

int DecodeRdn(const Element& rdn, std::vector<char>& scratch, bool shortNames, TextWriter& out) {
  if (rdn.tag != kTagSet) {
    TraceMessage("DerCertificate - Failed to decode RDN, not SET");
    return kDerBadTag;
  }
  const u8* p = rdn.content.data;
  u32 left = rdn.content.length;
  while (left > 0) {
    Element attribute{};
    int rc = NextElement(p, left, &attribute);
    if (rc != kDerOk) return rc;
    rc = DecodeAttribute(attribute, scratch, shortNames, out);
    if (rc != kDerOk) return rc;
    p += attribute.length;
    left -= attribute.length;
    if (left > 0 && (out.Left() < 4 || !out.Put(" + "))) return kDerBufferTooSmall;
  }
  return kDerOk;
}

// The value bytes of an element converted to UTF-8 by its tag.
bool ConvertValue(u8 tag, DerValue content, std::string& text) {
  if (tag == kTagBmp) {
    std::u16string wide;
    for (u32 i = 0; i + 1 < content.length; i += 2) {
      wide.push_back(static_cast<char16_t>((content.data[i] << 8) | content.data[i + 1]));
    }
    const size_t end = wide.find(u'\0');
    if (end != std::u16string::npos) wide.resize(end);
    if (wide.empty()) return true;
    char* utf8 = nullptr;
    const u32 n = WideToUtf8(wide.c_str(), &utf8);
    if (!utf8) return false;
    text.assign(utf8, n);
    std::free(utf8);
    return true;
  }
  if (tag == kTagTeletex) {
    std::string ansi(reinterpret_cast<const char*>(content.data), content.length);
    ansi.resize(std::strlen(ansi.c_str()));
    if (ansi.empty()) return true;
    char* utf8 = nullptr;
    const u32 n = AnsiToUtf8(ansi.c_str(), &utf8);
    if (!utf8) return false;
    text.assign(utf8, n);
    std::free(utf8);
    return true;
  }
  text.assign(reinterpret_cast<const char*>(content.data), content.length);
  return true;
}

// ---- name text walks ----

// Splits text at any of the separators; each part is handed over as it
// stands.
template <typename F>
void ForEachPart(std::string_view text, std::string_view separators, F&& f) {
  while (true) {
    const size_t at = text.find_first_of(separators);
    if (!f(text.substr(0, at))) return;
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

struct Pair {
  std::string_view key;
  std::string_view value;
  bool hasEquals;
};

Pair SplitPair(std::string_view part) {
  const size_t equals = part.find('=');
  if (equals == std::string_view::npos) return {part, {}, false};
  return {part.substr(0, equals), part.substr(equals + 1), true};
}

std::string MatchOid(std::string_view key) {
  const std::string name(key);
  char oid[kMatchOidSize];
  DerNameToOidText(name.c_str(), oid, sizeof oid);
  return oid;
}

bool MatchWildcardView(std::string_view pattern, std::string_view text) {
  pattern = TrimBlanks(pattern);
  text = TrimBlanks(text);
  const auto chars = [](std::string_view a, std::string_view b) {
    return DerMatchChars(a.data(), b.data(), static_cast<u32>(a.size()));
  };
  if (pattern.empty()) return text.empty();
  const bool leading = pattern.front() == '*';
  const bool trailing = pattern.size() >= 2 && pattern.back() == '*';
  std::string_view x = pattern;
  if (leading) x.remove_prefix(1);
  if (trailing) x.remove_suffix(1);
  if (x.size() > text.size()) return false;
  if (leading && trailing) {
    for (size_t at = 0; at + x.size() <= text.size(); ++at) {
      if (chars(x, text.substr(at, x.size()))) return true;
    }
    return false;
  }
  if (leading) return chars(x, text.substr(text.size() - x.size()));
  if (trailing) return chars(x, text.substr(0, x.size()));
  return x.size() == text.size() && chars(x, text);
}

// The value of an attribute runs to the next "+" or ","; one blank before the
// separator belongs to it and is dropped.
std::string_view ValueToSeparator(std::string_view text) {
  std::string_view value = text.substr(0, text.find_first_of("+,"));
  if (value.size() < text.size() && !value.empty() && value.back() == ' ') value.remove_suffix(1);
  return value;
}

// The first value of key in the name text, the key compared as a whole
// (exactly, or without case when noCase).
bool FindValue(std::string_view nameText, std::string_view key, bool noCase, std::string_view* value) {
  size_t at = 0;
  while (at < nameText.size()) {
    while (at < nameText.size() && (IsBlank(nameText[at]) || nameText[at] == '+' || nameText[at] == ','))
      ++at;
    const std::string_view rest = nameText.substr(at);
    const size_t equals = rest.find('=');
    const size_t end = rest.find_first_of("+,");
    if (equals == std::string_view::npos) return false;
    if (end == std::string_view::npos || equals < end) {
      const std::string_view found = rest.substr(0, equals);
      const bool same = noCase ? found.size() == key.size() &&
                                     (key.empty() || StrCompareNoCaseN(found.data(), key.data(),
                                                                       static_cast<u32>(key.size())) == 0)
                               : found == key;
      if (same) {
        *value = ValueToSeparator(rest.substr(equals + 1));
        return true;
      }
    }
    if (end == std::string_view::npos) return false;
    at += end + 1;
  }
  return false;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         (prefix.empty() ||
          StrCompareNoCaseN(text.data(), prefix.data(), static_cast<u32>(prefix.size())) == 0);
}

// ---- Name from text ----

bool IsPrintableStringCharacter(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr(" '()+,-./:=?", c) != nullptr;
}

// PrintableString where its letters suffice, else UTF8String as new names
// are written (RFC 5280); bytes that are not UTF-8 keep the TeletexString
// they always had, since no other string type takes them as they are.
u8 TextTag(const char* text, u32 n) {
  bool printable = true;
  for (u32 i = 0; i < n && printable; ++i) printable = IsPrintableStringCharacter(text[i]);
  if (printable) return kTagPrintable;
  const std::string copy(text, n);
  return copy.find('\0') == std::string::npos && IsUtf8Text(copy.c_str()) ? kTagUtf8 : kTagTeletex;
}

int EncodeAttribute(std::string_view part, u8* work, u32* used, u32 capacity) {
  const Pair pair = SplitPair(part);
  const std::string key(SkipLeadingBlanks(pair.key));
  const u32 start = *used;
  u32 n = capacity - *used;
  int rc = DerEncodeOid(key.c_str(), work + *used, &n);
  if (rc != kDerOk) return rc;
  *used += n;
  if (pair.hasEquals) {
    n = capacity - *used;
    rc = CertificateEncodeText(pair.value.data(), static_cast<u32>(pair.value.size()), work + *used, &n);
    if (rc != kDerOk) return rc;
    *used += n;
  }
  u32 length = *used - start;
  rc = DerWrap(kTagSequence, work + start, &length, capacity - start);
  if (rc != kDerOk) return rc;
  *used = start + length;
  return kDerOk;
}

int EncodeRdn(std::string_view rdn, u8* work, u32* used, u32 capacity) {
  const u32 start = *used;
  int rc = kDerOk;
  ForEachPart(rdn, "+", [&](std::string_view part) {
    rc = EncodeAttribute(part, work, used, capacity);
    return rc == kDerOk;
  });
  if (rc != kDerOk) return rc;
  u32 length = *used - start;
  rc = DerWrap(kTagSet, work + start, &length, capacity - start);
  if (rc != kDerOk) return rc;
  *used = start + length;
  return kDerOk;
}

}  // namespace

// ---- Name element <-> text ----

int CertificateNameToText(const u8* name, u32 length, char* buffer, u32 size, bool shortNames) {
  if (!buffer || size == 0) return kDerBufferTooSmall;
  buffer[0] = 0;
  try {
    // Room for the value texts: UTF-8 of a TeletexString or BMPString may
    // take three bytes for each byte of the element.
    std::vector<char> scratch(3ull * length + 1);
    DerValue top{};
    int rc = DerGetContent(name, length, &top, kTagSequence);
    if (rc != kDerOk) {
      TraceMessage("DerCertificate - Failed to decode RDN top sequence");
      return rc;
    }
    if (static_cast<u64>(top.data - name) + top.length > length) return kDerBadLength;
    TextWriter out{buffer, size};
    const u8* p = top.data;
    u32 left = top.length;
    while (left > 0) {
      Element rdn{};
      rc = NextElement(p, left, &rdn);
      if (rc != kDerOk) return rc;
      rc = DecodeRdn(rdn, scratch, shortNames, out);
      if (rc != kDerOk) return rc;
      p += rdn.length;
      left -= rdn.length;
      if (left > 0 && (out.Left() < 3 || !out.Put(", "))) return kDerBufferTooSmall;
    }
    return kDerOk;
  } catch (const std::bad_alloc&) {
    TraceMessage("DerCertificate - Out of memory");
    return kDerNoMemory;
  }
}

int CertificateDecodeText(const u8* value, u32 length, char* text, u32* textLength) {
  if (!value || length < 2) {
    TraceMessage("DerCertificate - Invalid length for decoding text");
    return kDerBadLength;
  }
  Element element{};
  const int rc = NextElement(value, length, &element);
  if (rc != kDerOk) {
    TraceMessage("DerCertificate - Invalid data for decoding text");
    return rc;
  }
  if (!text || !textLength) return kDerBufferTooSmall;
  try {
    std::string converted;
    if (!ConvertValue(element.tag, element.content, converted)) {
      TraceMessage("DerCertificate - Out of memory");
      return kDerNoMemory;
    }
    std::string cleaned;
    for (char c : converted) {
      if (!IsSeparatorOfValues(c)) cleaned.push_back(c);
    }
    if (cleaned.size() >= *textLength) {
      TraceMessage("DerCertificate - Buffer too small");
      return kDerBufferTooSmall;
    }
    std::memcpy(text, cleaned.data(), cleaned.size());
    text[cleaned.size()] = 0;
    *textLength = static_cast<u32>(cleaned.size());
    return kDerOk;
  } catch (const std::bad_alloc&) {
    TraceMessage("DerCertificate - Out of memory");
    return kDerNoMemory;
  }
}

int CertificateEncodeText(const char* text, u32 n, u8* out, u32* outLength) {
  if (!out || !outLength || (n > 0 && !text) || n > kMaxEncodedText || *outLength < n + 2) {
    TraceMessage("DerCertificate - Invalid length for encoding text");
    return kDerBadLength;
  }
  out[0] = TextTag(text, n);
  out[1] = static_cast<u8>(n);
  if (n > 0) std::memcpy(out + 2, text, n);
  *outLength = n + 2;
  return kDerOk;
}

int CertificateNameFromText(const char* text, u8* out, u32* outLength) {
  if (!text || !out || !outLength) return kDerBadTag;
  try {
    const std::string_view all(text);
    const u32 capacity = static_cast<u32>(3 * all.size() + 30);
    std::vector<u8> work(capacity);
    u32 used = 0;
    int rc = kDerOk;
    ForEachPart(all, ",", [&](std::string_view rdn) {
      rc = EncodeRdn(rdn, work.data(), &used, capacity);
      return rc == kDerOk;
    });
    if (rc != kDerOk) return rc;
    rc = DerWrap(kTagSequence, work.data(), &used, capacity);
    if (rc != kDerOk) return rc;
    if (used > *outLength) return kDerBufferTooSmall;
    std::memcpy(out, work.data(), used);
    *outLength = used;
    return kDerOk;
  } catch (const std::bad_alloc&) {
    return kDerNoMemory;
  }
}

int CertificateNameBuild(const char* text, u8* buffer, u32* used, u32 capacity, DerValue* name) {
  if (!buffer || !used || !name || *used > capacity) return kDerBadTag;
  u32 length = capacity - *used;
  const int rc = CertificateNameFromText(text, buffer + *used, &length);
  if (rc == kDerBufferTooSmall) {
    TraceMessage("DerCertificate - Internal buffer too small");
    return kDerBadOid;
  }
  if (rc != kDerOk) return rc;
  *name = {buffer + *used, length};
  *used += length;
  return kDerOk;
}

// ---- matching ----

bool NameTextMatchPattern(const char* nameText, const char* patterns) {
  if (!patterns || TrimBlanks(patterns).empty()) return true;
  bool matched = false;
  ForEachPart(patterns, ";", [&](std::string_view pattern) {
    pattern = SkipLeadingBlanks(pattern);
    // An empty entry (a trailing ";") is no rule; it must not select every name.
    if (pattern.empty()) return true;
    matched = NameTextMatch(nameText, std::string(pattern).c_str());
    return !matched;
  });
  return matched;
}

bool NameTextMatch(const char* nameText, const char* pattern) {
  if (!pattern || *pattern == 0) return true;
  if (!nameText) return false;
  try {
    std::string name(nameText);
    std::string rule(pattern);
    for (char& c : name) c = c == '+' ? ',' : c;
    for (char& c : rule) c = c == '+' ? ',' : c;
    bool all = true;
    u32 tested = 0;
    ForEachPart(rule, ",", [&](std::string_view part) {
      const Pair pair = SplitPair(SkipLeadingBlanks(part));
      if (!pair.hasEquals) return false;
      ++tested;
      all =
          DerNameMatchAttribute(std::string(pair.key).c_str(), std::string(pair.value).c_str(), name.c_str());
      return all;
    });
    // A pattern without any key=value pair names nothing to compare; it
    // matches no name rather than every name.
    return all && tested > 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool DerNameMatchAttribute(const char* key, const char* pattern, const char* nameText) {
  if (!key || !nameText) return false;
  try {
    const std::string oid = MatchOid(key);
    const std::string_view rule(pattern ? pattern : "");
    bool matched = false;
    ForEachPart(nameText, ",", [&](std::string_view part) {
      const Pair pair = SplitPair(SkipLeadingBlanks(part));
      if (pair.hasEquals && MatchOid(pair.key) == oid) matched = MatchWildcardView(rule, pair.value);
      return !matched;
    });
    return matched;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool DerMatchWildcard(const char* pattern, const char* text) {
  return MatchWildcardView(pattern ? pattern : "", text ? text : "");
}

bool DerMatchChars(const char* a, const char* b, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    if (a[i] != b[i] && a[i] != '?' && b[i] != '?') return false;
  }
  return true;
}

// ---- look-ups on name texts ----

int NameTextGetAttribute(const char* nameText, const char* key, char* buffer, u32 size) {
  if (!buffer || size <= 1) return kDerBadOid;
  buffer[0] = 0;
  if (!nameText || !key) return kDerBadOid;
  std::string_view value;
  // The key is compared as a whole key of the text, so that 2.5.4.3 is not
  // taken for 2.5.4.35 or a value that happens to hold the same digits.
  if (!FindValue(nameText, key, false, &value)) return kDerBadOid;
  CopyCut(value, buffer, size);
  return kDerOk;
}

bool NameTextGetDisplayName(const char* nameText, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  if (!nameText) return false;
  try {
    // The value collector splits at ","; the attributes of one RDN are
    // separated the same way first so that each value stands alone.
    std::string name;
    for (const char* p = nameText; *p; ++p) name.push_back(*p == '+' ? ',' : *p);
    std::vector<char> part(size);
    if (DnGetAttributeValues(name.c_str(), "2.5.4.41", part.data(), size) && part[0]) {
      CopyCut(part.data(), buffer, size);
      return true;
    }
    TextWriter out{buffer, size};
    for (const char* oid : {"2.5.4.3", "2.5.4.5", "2.5.4.11", "2.5.4.10"}) {
      if (!DnGetAttributeValues(name.c_str(), oid, part.data(), size) || part[0] == 0) continue;
      const std::string_view values = TrimBlanks(part.data());
      if (out.used == 0) {
        out.Put(values);
      } else if (values.size() + 2 < out.Left()) {
        out.Put(", ");
        out.Put(values);
      }
    }
    return buffer[0] != 0;
  } catch (const std::bad_alloc&) {
    buffer[0] = 0;
    return false;
  }
}

// ---- placeholders and friendly names ----

int CertificateExpandName(const char* prefix, const char* nameText, char* text, u32 size) {
  if (!prefix || !text || size == 0) return kDerOk;
  try {
    const std::string_view name(nameText ? nameText : "");
    const std::string whole = std::string("{") + prefix + "}";
    const std::string keyed = std::string("{") + prefix + ":";
    const std::string_view source(text, strnlen(text, size));
    std::string result;
    // One pass over the text: inserted values are never searched again.
    size_t at = 0;
    while (at < source.size()) {
      const size_t open = source.find('{', at);
      if (open == std::string_view::npos) break;
      result.append(source.substr(at, open - at));
      const std::string_view rest = source.substr(open);
      const size_t close = rest.find('}');
      std::string_view replacement;
      size_t consumed = 1;
      bool replace = false;
      if (close != std::string_view::npos && StartsWithNoCase(rest, whole) && close + 1 == whole.size()) {
        replacement = name;
        replace = true;
      } else if (close != std::string_view::npos && StartsWithNoCase(rest, keyed)) {
        const std::string_view key = rest.substr(keyed.size(), close - keyed.size());
        std::string_view value;
        if (close + 1 <= kMaxPlaceholder && FindValue(name, key, true, &value)) replacement = value;
        replace = true;
      }
      if (replace) {
        consumed = close + 1;
        // A value that would overflow the text is left out with its placeholder.
        if (result.size() + replacement.size() + (source.size() - open - consumed) < size) {
          result.append(replacement);
        }
      } else {
        result.push_back('{');
      }
      at = open + consumed;
    }
    if (at < source.size()) result.append(source.substr(at));
    CopyCut(result, text, size);
  } catch (const std::bad_alloc&) {
  }
  return kDerOk;
}

int CertificateExpandNames(const char* subjectText, const char* issuerText, char* text, u32 size) {
  CertificateExpandName("subject", subjectText, text, size);
  CertificateExpandName("issuer", issuerText, text, size);
  return kDerOk;
}

bool CertificateFormatName(const CDerCertificate* certificate, u32 certificateLength, const char* subjectText,
                           const char* templates, char* buffer, u32 size) {
  if (!buffer || size == 0) return false;
  buffer[0] = 0;
  if (size < 32) return false;
  try {
    const u32 capacity = certificateLength + 256;
    std::vector<char> work(capacity);
    std::string chosen;
    for (const bool removeUnknown : {false, true}) {
      ForEachPart(templates ? templates : "", ";", [&](std::string_view entry) {
        CopyCut(entry, work.data(), capacity);
        const bool expanded =
            ExpandVariablesEx(work.data(), capacity, nullptr, certificate, nullptr, removeUnknown, true);
        // Only blanks left means no name was found either.
        const std::string_view text(work.data());
        if ((expanded || removeUnknown) && text.find_first_not_of(' ') != std::string_view::npos) {
          chosen = work.data();
        }
        return chosen.empty();
      });
      if (!chosen.empty()) break;
    }
    if (chosen.empty()) {
      NameTextGetAttribute(subjectText, "2.5.4.3", buffer, size);
      chosen = buffer;
    }
    if (chosen.size() >= size) {
      chosen.resize(size - 5);
      chosen += " ...";
    }
    CopyCut(chosen, buffer, size);
    return buffer[0] != 0;
  } catch (const std::bad_alloc&) {
    buffer[0] = 0;
    return false;
  }
}

// ---- extensions ----

namespace {

// The content of the element when it carries the tag and has more than two
// bytes.
bool ContentOf(DerValue element, u8 tag, DerValue* content) {
  Element e{};
  if (element.length <= 2 || NextElement(element.data, element.length, &e) != kDerOk || e.tag != tag)
    return false;
  *content = e.content;
  return true;
}

bool OidIs(const Element& element, const char* oid) {
  char text[kDerOidTextSize];
  return element.tag == kTagOid && DerOidToText(element.start, element.length, text, sizeof text) == kDerOk &&
         std::strcmp(text, oid) == 0;
}

// The UPN of an otherName: type OID, then [0] holding the value element.
bool UpnOf(DerValue otherName, DerValue* upn) {
  Element type{};
  if (NextElement(otherName.data, otherName.length, &type) != kDerOk || !OidIs(type, kOidUpn)) return false;
  DerValue wrapped{};
  if (!ContentOf({type.start + type.length, otherName.length - type.length}, kTagContext0, &wrapped))
    return false;
  Element value{};
  if (NextElement(wrapped.data, wrapped.length, &value) != kDerOk) return false;
  *upn = value.content;
  return true;
}

bool AltNameOf(const u8* altName, u32 length, bool emailFlag, DerValue* result) {
  DerValue octets{};
  DerValue names{};
  if (!altName || !ContentOf({altName, length}, kTagOctetString, &octets) ||
      !ContentOf(octets, kTagSequence, &names)) {
    return false;
  }
  const u8* p = names.data;
  u32 left = names.length;
  while (left > 0) {
    Element name{};
    if (NextElement(p, left, &name) != kDerOk) return false;
    if (emailFlag && name.tag == kTagRfc822Name) {
      *result = name.content;
      return true;
    }
    // Only the first otherName decides whether there is a UPN.
    if (!emailFlag && name.tag == kTagContext0) return UpnOf(name.content, result);
    p += name.length;
    left -= name.length;
  }
  return false;
}

}  // namespace

int CertificateGetAltName(const char* subjectText, const u8* altName, u32 altNameLength, char* buffer,
                          u32 size, bool emailFlag) {
  if (!buffer || size == 0) return kDerBadOid;
  buffer[0] = 0;
  if (emailFlag && subjectText) {
    const std::string_view subject(subjectText);
    const std::string key = std::string(kOidEmail) + "=";
    const size_t at = subject.find(key);
    if (at != std::string_view::npos) {
      CopyCut(ValueToSeparator(subject.substr(at + key.size())), buffer, size);
      if (buffer[0] != 0) return kDerOk;
    }
  }
  DerValue found{};
  if (!AltNameOf(altName, altNameLength, emailFlag, &found)) return kDerBadOid;
  CopyCut(std::string_view(reinterpret_cast<const char*>(found.data), found.length), buffer, size);
  return buffer[0] != 0 ? kDerOk : kDerBadOid;
}

int CertificateGetNtdsSecurityId(const u8* extension, u32 length, char* buffer, u32 size) {
  constexpr int kNotFound = kDerBadTag;
  if (!extension || !buffer || size == 0) return kNotFound;
  buffer[0] = 0;
  DerValue octets{};
  DerValue sequence{};
  DerValue entry{};
  if (!ContentOf({extension, length}, kTagOctetString, &octets) ||
      !ContentOf(octets, kTagSequence, &sequence) || !ContentOf(sequence, kTagContext0, &entry) ||
      entry.length <= 2) {
    return kNotFound;
  }
  Element type{};
  if (NextElement(entry.data, entry.length, &type) != kDerOk || !OidIs(type, kOidNtdsSid)) return kNotFound;
  DerValue wrapped{};
  DerValue sid{};
  if (!ContentOf({type.start + type.length, entry.length - type.length}, kTagContext0, &wrapped) ||
      !ContentOf(wrapped, kTagOctetString, &sid) || sid.length >= size) {
    return kNotFound;
  }
  std::memcpy(buffer, sid.data, sid.length);
  buffer[sid.length] = 0;
  return kDerOk;
}
