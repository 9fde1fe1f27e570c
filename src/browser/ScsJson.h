// The JSON of the local signing service: a flat reader for the one object
// a page sends (members looked up by name, strings unescaped, nested values
// kept whole for a second pass) and the writer of its replies.
#pragma once

#include <string>
#include <vector>

#include "core/Types.h"

// Longest member name the reader takes.
constexpr u32 kScsJsonMaxName = 31;

// One member the reader looks for or the writer writes.
struct ScsJsonMember {
  // A table is written as {{"name"}, {"other"}}.
  ScsJsonMember(const char* memberName = nullptr) : name(memberName) {}
  const char* name;
  // Reader: the value found (absent: not set); a string unescaped, an
  // array or object whole with its brackets, any other token as written.
  bool present = false;
  bool isNull = false;
  bool nested = false;  // an array or object
  std::string value;
  // Writer: true writes the value unquoted (an array or number the service
  // built); a null value is written when isNull is set.
  bool raw = false;
};

// Reads the text, which must be exactly one JSON object, into the members
// named in the table (names compared without regard to case). Unknown
// members are passed over; a member named twice, a name longer than 31
// bytes, a string holding a zero byte, or broken JSON fails.
bool ScsParseJsonObject(const char* text, u32 length, ScsJsonMember* members, u32 count);
// The strings of a JSON array (the whole text, brackets included); items of
// other kinds are passed over. False, the list empty, when it is no array.
bool ScsParseJsonStringArray(const std::string& text, std::vector<std::string>* list);

// The object with one member per line, two blanks in front, CR LF between.
// A value is written bare when it is raw, a decimal number of digits only
// (no leading zero) or "true"/"false"; else as an escaped string.
std::string ScsBuildJsonObject(const ScsJsonMember* members, u32 count);
// The items as an array of escaped strings (indented to sit in an object);
// empty for an empty list.
std::string ScsBuildJsonArray(const std::vector<std::string>& items);

bool ScsIsNumberText(const std::string& text);
bool ScsIsBooleanText(const std::string& text);
