#include "core/Option.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/NumberText.h"
#include "core/StringUtil.h"

namespace {

constexpr char kBlank = ' ';
constexpr char kQuote = '"';
constexpr const char* kMask = "********";

// Start of the first occurrence of the name that is followed by a blank or
// the end of the text; null when there is none.
const char* FindOption(const char* text, const char* name) {
  const u32 length = StrLength(name);
  if (text == nullptr || length == 0) {
    return nullptr;
  }
  for (const char* hit = StrFind(text, name); hit != nullptr; hit = StrFind(hit + 1, name)) {
    const char after = hit[length];
    if (after == kBlank || after == '\0') {
      return hit;
    }
  }
  return nullptr;
}

const char* SkipBlanks(const char* p) {
  while (*p == kBlank) {
    ++p;
  }
  return p;
}

// The value that begins at p (blanks already skipped).
std::string_view ValueAt(const char* p) {
  if (*p == kQuote) {
    const char* start = p + 1;
    const char* end = StrFindChar(start, kQuote);
    return end ? std::string_view(start, end - start) : std::string_view(start);
  }
  if (*p == '-') {
    return {};  // a flag: the next word is another option
  }
  const char* end = StrFindChar(p, kBlank);
  return end ? std::string_view(p, end - p) : std::string_view(p);
}

char* NewText(std::string_view text) {
  char* result = static_cast<char*>(std::malloc(text.size() + 1));
  if (result != nullptr) {
    text.copy(result, text.size());
    result[text.size()] = '\0';
  }
  return result;
}

bool ContainsNoCase(std::string_view word, const char* part) {
  const std::string copy(word);
  return StrFindNoCase(copy.c_str(), part) != nullptr;
}

bool EndsWithNoCase(std::string_view word, const char* part) {
  const u32 n = StrLength(part);
  if (word.size() < n) {
    return false;
  }
  const std::string tail(word.substr(word.size() - n));
  return StrCompareNoCase(tail.c_str(), part) == 0;
}

// End of the option word that starts at p: the next blank or the end.
const char* WordEnd(const char* p) {
  const char* end = StrFindChar(p, kBlank);
  return end ? end : p + StrLength(p);
}

// The value behind an option word ending at `wordEnd`, as [start, end) of
// the characters that hide the secret; quotes are not part of it. Every
// blank is stepped over, as the readers do, so that "-pin  1234" is masked.
void ValueSpan(const char* wordEnd, const char** start, const char** end) {
  const char* p = SkipBlanks(wordEnd);
  if (*p == kQuote) {
    ++p;
    const char* close = StrFindChar(p, kQuote);
    *start = p;
    *end = close ? close : p + StrLength(p);
    return;
  }
  *start = p;
  *end = WordEnd(p);
}

bool IsSecretWord(const char* start, const char* end) {
  return HelperIsSecretOption(std::string(start, end - start).c_str());
}

}  // namespace

bool HelperGetOption(const char* text, const char* name, char* buffer, u32 size) {
  if (buffer != nullptr && size > 0) {
    buffer[0] = '\0';
  }
  const char* hit = FindOption(text, name);
  if (hit == nullptr) {
    return false;
  }
  if (buffer == nullptr) {
    return true;
  }
  if (size == 0) {
    return false;
  }
  const std::string_view value = ValueAt(SkipBlanks(hit + StrLength(name)));
  const size_t n = value.size() < size - 1 ? value.size() : size - 1;
  value.copy(buffer, n);
  buffer[n] = '\0';
  return true;
}

bool HelperHasOption(const char* text, const char* name) { return HelperGetOption(text, name, nullptr, 0); }

bool HelperIsDashOptionValue(const char* text, const char* name) {
  if (!text || !name || !name[0]) return false;
  const u32 length = StrLength(name);
  for (const char* at = std::strstr(text, name); at; at = std::strstr(at + 1, name)) {
    if ((at != text && at[-1] != kBlank) || (at[length] != kBlank && at[length] != 0)) continue;
    // The first occurrence is the one the readers take.
    const char* value = at + length;
    while (*value == kBlank) ++value;
    return value[0] == '-' && (value[1] == kBlank || value[1] == 0);
  }
  return false;
}

bool HelperGetOptionNumber(const char* text, const char* name, u32* number) {
  char value[16];
  if (!HelperGetOption(text, name, value, sizeof(value))) {
    return false;
  }
  if (number != nullptr) {
    *number = value[0] == '\0' ? 0xFFFFFFFFu : static_cast<u32>(TextToNumber(value));
  }
  return true;
}

char* HelperReplaceOptionValue(const char* text, const char* name, const char* value) {
  const char* hit = FindOption(text, name);
  if (hit == nullptr) {
    return nullptr;
  }
  const char* start = hit + StrLength(name);
  if (*start != kBlank) {
    return nullptr;  // the name ends the text: there is no value to replace
  }
  ++start;
  const char* end = nullptr;
  if (*start == kQuote) {
    ++start;
    end = StrFindChar(start, kQuote);
    if (end == nullptr) {
      return nullptr;
    }
  } else {
    end = WordEnd(start);
  }
  std::string result;
  try {
    result.assign(text, start - text);
    result += value ? value : "";
    result += end;
  } catch (...) {
    return nullptr;
  }
  return NewText(result);
}

void HelperMaskOption(char* text, const char* name) {
  const u32 length = StrLength(name);
  if (text == nullptr || length == 0) {
    return;
  }
  for (char* dash = StrFindChar(text, '-'); dash != nullptr; dash = StrFindChar(dash, '-')) {
    ++dash;
    if (StrLength(dash) <= length || StrCompareNoCaseN(dash, name, length) != 0) {
      continue;
    }
    const char* start = nullptr;
    const char* end = nullptr;
    ValueSpan(WordEnd(dash), &start, &end);
    char* p = dash + (start - dash);
    for (; p < dash + (end - dash); ++p) {
      *p = '*';
    }
    if (*p == '\0') {
      return;
    }
    dash = p;
  }
}

bool HelperIsSecretOption(const char* name) {
  if (name == nullptr) {
    return false;
  }
  std::string_view word(name);
  while (!word.empty() && word.front() == '-') {
    word.remove_prefix(1);
  }
  if (word.empty()) {
    return false;
  }
  static constexpr const char* kParts[] = {"pin", "puk", "pass", "pwd", "secret", "otp"};
  for (const char* part : kParts) {
    if (ContainsNoCase(word, part)) {
      return true;
    }
  }
  return EndsWithNoCase(word, "key");
}

char* HelperMaskCommandLine(const char* command) {
  if (command == nullptr) {
    return nullptr;
  }
  std::string result;
  try {
    const char* copied = command;  // everything before this is in the result
    const char* dash = StrFindChar(command, '-');
    while (dash != nullptr) {
      const char* wordEnd = WordEnd(dash + 1);
      // "-pin=1234": the name is what comes before the '=', the value the
      // rest of the word, or of the quoted argument the word began.
      const char* equals = static_cast<const char*>(std::memchr(dash + 1, '=', wordEnd - (dash + 1)));
      if (equals != nullptr) {
        if (!IsSecretWord(dash + 1, equals)) {
          dash = StrFindChar(dash + 1, '-');
          continue;
        }
        const char* end = wordEnd;
        if (dash > command && dash[-1] == kQuote) {
          const char* close = StrFindChar(equals + 1, kQuote);
          end = close ? close : equals + 1 + StrLength(equals + 1);
        }
        result.append(copied, equals + 1 - copied);
        if (end > equals + 1) result += kMask;
        copied = end;
        dash = StrFindChar(end, '-');
        continue;
      }
      if (!IsSecretWord(dash + 1, wordEnd)) {
        dash = StrFindChar(dash + 1, '-');
        continue;
      }
      const char* start = nullptr;
      const char* end = nullptr;
      ValueSpan(wordEnd, &start, &end);
      if (*start == '-' && start[-1] != kQuote && IsSecretWord(start + 1, end)) {
        dash = start;  // "-pin -pwd x": the next option hides its own value
        continue;
      }
      result.append(copied, start - copied);
      if (end > start) {
        result += kMask;
      }
      copied = end;
      dash = StrFindChar(end, '-');
    }
    result += copied;
  } catch (...) {
    return nullptr;
  }
  return NewText(result);
}
