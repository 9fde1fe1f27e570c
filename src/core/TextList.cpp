#include "core/TextList.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/Memory.h"
#include "core/NumberText.h"
#include "core/StringUtil.h"

namespace {

constexpr u32 kMaxListField = 255;
constexpr u32 kDefaultPairMaximum = 65535;

// Adds an entry that the list takes over; false (entry not taken) when the
// array cannot grow.
bool AppendOwned(char*** list, char* entry) {
  const u32 count = TextListCount(*list);
  void* grown = std::realloc(*list, (static_cast<size_t>(count) + 2) * sizeof(char*));
  if (grown == nullptr) {
    return false;
  }
  *list = static_cast<char**>(grown);
  (*list)[count] = entry;
  (*list)[count + 1] = nullptr;
  return true;
}

template <typename Unit>
const Unit* FieldEnd(const Unit* start, Unit separator) {
  while (*start != 0 && *start != separator) {
    ++start;
  }
  return start;
}

template <typename Unit>
u32 GetField(const Unit* text, Unit separator, u32 index, Unit* buffer, u32 size) {
  if (buffer != nullptr && size > 0) {
    buffer[0] = 0;
  }
  if (text == nullptr || buffer == nullptr || size == 0) {
    return 0;
  }
  const Unit* start = text;
  for (u32 i = 0; i < index; ++i) {
    const Unit* end = FieldEnd(start, separator);
    if (*end == 0) {
      return 0;
    }
    start = end + 1;
  }
  u32 n = static_cast<u32>(FieldEnd(start, separator) - start);
  if (n > size - 1) {
    n = size - 1;
  }
  MemCopy(buffer, start, n * sizeof(Unit));
  buffer[n] = 0;
  return n;
}

// Calls visit(field) for each ";" field up to the first empty one; visit
// returns true to stop.
template <typename Visit>
void ForEachPairField(std::string_view list, Visit visit) {
  while (!list.empty()) {
    const size_t end = list.find(';');
    const std::string_view field = list.substr(0, end);
    if (field.empty() || visit(field)) {
      return;
    }
    if (end == std::string_view::npos) {
      return;
    }
    list.remove_prefix(end + 1);
  }
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

bool StartsWithNoCase(const char* name, std::string_view prefix) {
  if (name == nullptr) {
    return false;
  }
  const std::string_view text(name);
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

u32 CopyResult(std::string_view result, char* buffer, u32 size) {
  if (buffer == nullptr || result.size() >= size) {
    return 0;
  }
  MemCopy(buffer, result.data(), static_cast<u32>(result.size()));
  buffer[result.size()] = 0;
  return static_cast<u32>(result.size());
}

inline bool BeginsWithDigit(const char* text) { return text != nullptr && *text >= '0' && *text <= '9'; }

// Appends within a block whose size was computed up front.
struct TextBuilder {
  char* block;
  size_t used;
  void Add(std::string_view part) {
    MemCopy(block + used, part.data(), static_cast<u32>(part.size()));
    used += part.size();
    block[used] = 0;
  }
};

bool Affix(std::string_view text, std::string_view part, bool leadingStar, bool trailingStar) {
  if (leadingStar && trailingStar) {
    return text.find(part) != std::string_view::npos;
  }
  if (leadingStar) {
    return text.ends_with(part);
  }
  if (trailingStar) {
    return text.starts_with(part);
  }
  return text == part;
}

bool MatchWildcard(std::string_view text, std::string_view pattern) {
  if (pattern == "any") {
    return true;
  }
  if (pattern == "none") {
    return false;
  }
  const bool leadingStar = pattern.starts_with('*');
  if (leadingStar) {
    pattern.remove_prefix(1);
    if (pattern.empty()) {
      return true;
    }
  }
  const bool trailingStar = pattern.ends_with('*');
  if (trailingStar) {
    pattern.remove_suffix(1);
  }
  if (leadingStar || trailingStar) {
    return Affix(text, pattern, leadingStar, trailingStar);
  }
  // The inner star hands the rest to the leading-star test above, so the
  // recursion is one level deep. An empty pattern matches the empty text.
  for (size_t i = 0;; ++i) {
    if (i == pattern.size()) {
      return i == text.size();
    }
    if (pattern[i] == '*') {
      return MatchWildcard(text.substr(i), pattern.substr(i));
    }
    if (i == text.size() || text[i] != pattern[i]) {
      return false;
    }
  }
}

}  // namespace

u32 TextListCount(char* const* list) {
  u32 count = 0;
  while (list != nullptr && list[count] != nullptr) {
    ++count;
  }
  return count;
}

char* TextListNext(char* const* list, const char* entry) {
  if (list == nullptr) {
    return nullptr;
  }
  if (entry == nullptr) {
    return list[0];
  }
  for (u32 i = 0; list[i] != nullptr; ++i) {
    if (list[i] == entry) {
      return list[i + 1];
    }
  }
  return nullptr;
}

char* TextListGet(char* const* list, u32 index) {
  return index < TextListCount(list) ? list[index] : nullptr;
}

void TextListFree(char*** list) {
  if (list == nullptr || *list == nullptr) {
    return;
  }
  for (char** entry = *list; *entry != nullptr; ++entry) {
    std::free(*entry);
  }
  std::free(*list);
  *list = nullptr;
}

char* TextListAppend(char*** list, const char* text) {
  if (list == nullptr || text == nullptr) {
    return nullptr;
  }
  char* copy = StrDuplicate(text);
  if (copy == nullptr) {
    return nullptr;
  }
  if (!AppendOwned(list, copy)) {
    std::free(copy);
    return nullptr;
  }
  return copy;
}

char** TextListSplit(const char* text, char separator) {
  if (text == nullptr) {
    return nullptr;
  }
  char** list = nullptr;
  const char* start = text;
  for (;;) {
    const char* end = FieldEnd(start, separator);
    const u32 n = static_cast<u32>(end - start);
    if (n == 0) {
      break;
    }
    char* field = StrDuplicateN(start, n < kMaxListField ? n : kMaxListField);
    if (field == nullptr || !AppendOwned(&list, field)) {
      std::free(field);
      TextListFree(&list);
      return nullptr;
    }
    if (*end == 0) {
      break;
    }
    start = end + 1;
  }
  return list;
}

u32 StrGetField(const char* text, char separator, u32 index, char* buffer, u32 size) {
  return GetField(text, separator, index, buffer, size);
}

u32 WStrGetField(const char16_t* text, char16_t separator, u32 index, char16_t* buffer, u32 size) {
  return GetField(text, separator, index, buffer, size);
}

u32 PairListLookup(const char* list, const char* name, char* buffer, u32 size) {
  if (list == nullptr) {
    return 0;
  }
  const std::string_view text(list);
  if (text.find(',') == std::string_view::npos) {
    return CopyResult(text, buffer, size);
  }
  bool found = false;
  std::string_view result;
  ForEachPairField(text, [&](std::string_view field) {
    const size_t comma = field.find(',');
    if (comma == std::string_view::npos) {
      return false;
    }
    const std::string_view left = field.substr(0, comma);
    const std::string_view right = field.substr(comma + 1);
    if (right == "*" || StartsWithNoCase(name, right)) {
      result = left;
      found = true;
    } else if (left == "*" || (name != nullptr && EqualsNoCase(left, name))) {
      result = right;
      found = true;
    }
    return found;
  });
  return found ? CopyResult(result, buffer, size) : 0;
}

char* PairListUpdate(const char* oldList, const char* value, const char* newName, u32 maximum) {
  if (value == nullptr) {
    return nullptr;
  }
  const std::string_view old(oldList == nullptr ? "" : oldList);
  const std::string_view newValue(value);
  const size_t size = StrLength(newName) + old.size() + newValue.size() + 3;
  char* block = static_cast<char*>(std::malloc(size));
  if (block == nullptr) {
    return nullptr;
  }
  block[0] = 0;
  TextBuilder out{block, 0};
  u32 remaining = maximum == 0 ? kDefaultPairMaximum : maximum;
  if (newName != nullptr) {
    out.Add(newName);
    out.Add(",");
    out.Add(newValue);
    --remaining;
  }
  ForEachPairField(old, [&](std::string_view field) {
    if (remaining == 0) {
      return true;
    }
    --remaining;
    const size_t comma = field.find(',');
    if (comma == std::string_view::npos) {
      return false;
    }
    // An old entry for the same value (or a shorter prefix of it) gives way.
    const std::string_view right = field.substr(comma + 1);
    if (newValue.starts_with(right)) {
      return false;
    }
    // Entries are joined; a leading ";" would end the list for every reader.
    if (out.used != 0) {
      out.Add(";");
    }
    out.Add(field);
    return false;
  });
  return block;
}

bool VersionIsLess(const char* a, const char* b, bool reverse) {
  if (!BeginsWithDigit(a) || !BeginsWithDigit(b)) {
    return false;
  }
  for (;;) {
    const u32 partA = static_cast<u32>(TextToNumber(a));
    const u32 partB = static_cast<u32>(TextToNumber(b));
    if (partA != partB) {
      return reverse ? partA > partB : partA < partB;
    }
    const char* dotA = StrFindChar(a, '.');
    const char* dotB = StrFindChar(b, '.');
    if (dotB == nullptr) {
      return reverse && dotA != nullptr;
    }
    if (dotA == nullptr) {
      return !reverse;
    }
    a = dotA + 1;
    b = dotB + 1;
    if (!BeginsWithDigit(a) || !BeginsWithDigit(b)) {
      return false;
    }
  }
}

bool StrMatchWildcard(const char* text, const char* pattern) {
  if (pattern == nullptr) {
    return false;
  }
  return MatchWildcard(text == nullptr ? "" : text, pattern);
}

bool StrMatchWildcardNoCase(const char* text, const char* pattern) {
  char* lowerText = StrDuplicate(text);
  char* lowerPattern = StrDuplicate(pattern);
  bool matched = false;
  if ((text != nullptr && lowerText == nullptr) || (pattern != nullptr && lowerPattern == nullptr)) {
    matched = StrMatchWildcard(text, pattern);
  } else {
    StrToLower(lowerText, StrLength(lowerText));
    StrToLower(lowerPattern, StrLength(lowerPattern));
    matched = StrMatchWildcard(lowerText, lowerPattern);
  }
  std::free(lowerText);
  std::free(lowerPattern);
  return matched;
}

bool StrMatchAffix(const char* text, const char* part, bool leadingStar, bool trailingStar) {
  if (part == nullptr) {
    return false;
  }
  return Affix(text == nullptr ? "" : text, part, leadingStar, trailingStar);
}

std::vector<std::string> TextListItems(const std::string& text, char separator, u32 itemMax) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    if (itemMax && item.size() > itemMax) item.resize(itemMax);
    if (!item.empty()) items.push_back(std::move(item));
    start = end + 1;
  }
  return items;
}
