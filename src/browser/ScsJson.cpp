/*
 * Reads a flat JSON object into a caller's table of members and writes such a table back as text.
 * The reader moves one cursor through the text with the core JSON helpers; a nested value lands in
 * its member as raw text, which the caller can hand to the object or array reader for a second
 * pass. The writer decides from a member's flags and value whether quotes are needed. When the
 * object reader fails, the table may already be partly filled, so the result must be checked
 * first.
 */
#include "browser/ScsJson.h"

#include <cstring>

#include "core/JsonText.h"
#include "core/StringUtil.h"

namespace {

// The string token at *at decoded; false for a broken one or one that
// holds a zero byte (the service passes its texts on as C strings).
bool ReadString(const char** at, const char* end, std::string* out) {
  const char* start = *at;
  u32 checked = 0;
  if (!JsonDecodeString(at, end, nullptr, &checked)) return false;
  std::string decoded(static_cast<size_t>(*at - start), '\0');
  const char* again = start;
  u32 length = 0;
  if (!JsonDecodeString(&again, end, decoded.data(), &length)) return false;
  decoded.resize(length);
  if (decoded.find('\0') != std::string::npos) return false;
  *out = std::move(decoded);
  return true;
}

// Entries without a name are passed by, and of two entries with the same name the first wins.
ScsJsonMember* FindMember(ScsJsonMember* members, u32 count, const std::string& name) {
  for (u32 i = 0; i < count; ++i)
    if (members[i].name && StrCompareNoCase(members[i].name, name.c_str()) == 0) return &members[i];
  return nullptr;
}

}  // namespace

bool ScsParseJsonObject(const char* text, u32 length, ScsJsonMember* members, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    members[i].present = false;
    members[i].isNull = false;
    members[i].nested = false;
    members[i].value.clear();
  }
  if (!text || !length) return false;
  const char* end = text + length;
  const char* at = JsonSkipSpace(text, end);
  if (at >= end || *at != '{') return false;
  at = JsonSkipSpace(at + 1, end);
  if (at < end && *at == '}') return JsonSkipSpace(at + 1, end) == end;
  for (;;) {
    std::string name;
    if (at >= end || *at != '"' || !ReadString(&at, end, &name) || name.size() > kScsJsonMaxName) return false;
    at = JsonSkipSpace(at, end);
    if (at >= end || *at != ':') return false;
    at = JsonSkipSpace(at + 1, end);
    if (at >= end) return false;
    ScsJsonMember* member = FindMember(members, count, name);
    // present doubles as the mark that this name was already read, which is how a repeat is
    // caught.
    if (member && member->present) return false;
    if (*at == '"') {
      std::string value;
      if (!ReadString(&at, end, &value)) return false;
      if (member) member->value = std::move(value);
    } else {
      const char* start = at;
      if (!JsonSkipValue(&at, end)) return false;
      if (member) {
        member->value.assign(start, static_cast<size_t>(at - start));
        // Quoted text took the other branch, so the string "null" stays a value and just the bare
        // word sets isNull.
        member->isNull = member->value == "null";
        member->nested = *start == '[' || *start == '{';
        if (member->isNull) member->value.clear();
      }
    }
    if (member) member->present = true;
    at = JsonSkipSpace(at, end);
    if (at >= end) return false;
    if (*at == '}') return JsonSkipSpace(at + 1, end) == end;
    if (*at != ',') return false;
    // The loop demands a quote next, so a comma right before the closing brace fails.
    at = JsonSkipSpace(at + 1, end);
  }
}

bool ScsParseJsonStringArray(const std::string& text, std::vector<std::string>* list) {
  list->clear();
  const char* at = text.data();
  const char* end = at + text.size();
  at = JsonSkipSpace(at, end);
  if (at >= end || *at != '[') return false;
  at = JsonSkipSpace(at + 1, end);
  if (at < end && *at == ']') return JsonSkipSpace(at + 1, end) == end;
  for (;;) {
    if (at >= end) break;
    if (*at == '"') {
      std::string item;
      if (!ReadString(&at, end, &item)) break;
      list->push_back(std::move(item));
    } else if (!JsonSkipValue(&at, end)) {
      break;
    }
    at = JsonSkipSpace(at, end);
    if (at < end && *at == ']') {
      if (JsonSkipSpace(at + 1, end) == end) return true;
      break;
    }
    if (at >= end || *at != ',') break;
    at = JsonSkipSpace(at + 1, end);
  }
  // Each break ends up here, so the items read before an error do not reach the caller.
  list->clear();
  return false;
}

// Digits alone count: "0" and "42" pass, while "-5", "1.5" and an empty text do not and so are
// written in quotes.
bool ScsIsNumberText(const std::string& text) {
  // JSON numbers have no leading zero: "051" stays a string.
  if (text.empty() || (text[0] == '0' && text.size() > 1)) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ScsIsBooleanText(const std::string& text) { return text == "true" || text == "false"; }

std::string ScsBuildJsonObject(const ScsJsonMember* members, u32 count) {
  std::string out = "{\r\n";
  for (u32 i = 0; i < count; ++i) {
    const ScsJsonMember& m = members[i];
    out += "  ";
    out += JsonEncodeString(m.name ? m.name : "");
    out += ": ";
    if (m.isNull)
      out += "null";
    else if (m.raw || ScsIsNumberText(m.value) || ScsIsBooleanText(m.value))
      out += m.value;
    else
      out += JsonEncodeString(m.value);
    if (i + 1 < count) out += ",";
    out += "\r\n";
  }
  out += "}";
  return out;
}

std::string ScsBuildJsonArray(const std::vector<std::string>& items) {
  // No text rather than "[]": the sign reply relies on this to leave out its "chain" member.
  if (items.empty()) return std::string();
  std::string out = "[\r\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out += "    ";
    out += JsonEncodeString(items[i]);
    if (i + 1 < items.size()) out += ",";
    out += "\r\n";
  }
  out += "  ]";
  return out;
}
