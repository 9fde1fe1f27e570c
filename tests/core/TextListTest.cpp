#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/StringUtil.h"
#include "core/TextList.h"

namespace {

const char* Show(const char* text) { return text == nullptr ? "(null)" : text; }

std::vector<std::string> Entries(char* const* list) {
  std::vector<std::string> entries;
  for (u32 i = 0; i < TextListCount(list); ++i) {
    entries.emplace_back(TextListGet(list, i));
  }
  return entries;
}

TEST(TextListTest, AppendWalkAndFree) {
  char** list = nullptr;
  EXPECT_EQ(0u, TextListCount(list));
  EXPECT_EQ(nullptr, TextListGet(list, 0));
  EXPECT_EQ(nullptr, TextListNext(list, nullptr));
  char* a = TextListAppend(&list, "a");
  char* b = TextListAppend(&list, "b");
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(nullptr, TextListAppend(&list, nullptr));  // a null entry would end the list early
  EXPECT_EQ(nullptr, TextListAppend(nullptr, "x"));
  EXPECT_EQ(2u, TextListCount(list));
  EXPECT_EQ(nullptr, list[2]);
  EXPECT_EQ(a, TextListNext(list, nullptr));
  EXPECT_EQ(b, TextListNext(list, a));
  EXPECT_EQ(nullptr, TextListNext(list, b));
  const char sameText[] = "a";
  EXPECT_EQ(nullptr, TextListNext(list, sameText));  // identity, not equal text
  EXPECT_EQ(b, TextListGet(list, 1));
  EXPECT_EQ(nullptr, TextListGet(list, 2));
  TextListFree(&list);
  EXPECT_EQ(nullptr, list);
  TextListFree(&list);
  TextListFree(nullptr);
}

TEST(TextListTest, SplitTable) {
  const std::string longField(300, 'x');
  const std::string longText = longField + ";y";
  struct Case {
    const char* text;
    char separator;
    std::vector<std::string> expected;
  } cases[] = {
      {"a,b,c", ',', {"a", "b", "c"}},
      {"a,,b", ',', {"a"}},  // ends at the first empty field
      {",a", ',', {}},
      {"", ',', {}},
      {"a,b,", ',', {"a", "b"}},
      {"a,b", ';', {"a,b"}},
      {longText.c_str(), ';', {std::string(255, 'x'), "y"}},
  };
  for (const Case& c : cases) {
    char** list = TextListSplit(c.text, c.separator);
    EXPECT_EQ(c.expected, Entries(list)) << c.text;
    EXPECT_EQ(c.expected.empty(), list == nullptr) << c.text;  // an empty list is a null array
    TextListFree(&list);
  }
  EXPECT_EQ(nullptr, TextListSplit(nullptr, ','));
}

TEST(TextListTest, GetFieldTable) {
  struct Case {
    const char* text;
    u32 index;
    u32 size;
    const char* expected;
  } cases[] = {
      {"a,,b", 0, 16, "a"}, {"a,,b", 1, 16, ""},       {"a,,b", 2, 16, "b"},
      {"a,,b", 3, 16, ""},  {"abcdef,x", 0, 4, "abc"},  // cut to size - 1
      {"", 0, 16, ""},      {"a,", 1, 16, ""},         {nullptr, 0, 16, ""},
  };
  for (const Case& c : cases) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(std::strlen(c.expected), StrGetField(c.text, ',', c.index, buffer, c.size))
        << Show(c.text) << " #" << c.index;
    EXPECT_STREQ(c.expected, buffer) << Show(c.text) << " #" << c.index;
  }
  char16_t wide[8];
  EXPECT_EQ(2u, WStrGetField(u"ab;cd;e", u';', 1, wide, 8));
  EXPECT_EQ(0, WStrCompare(u"cd", wide));
  EXPECT_EQ(1u, WStrGetField(u"ab;cd", u';', 1, wide, 2));
  EXPECT_EQ(0, WStrCompare(u"c", wide));
  EXPECT_EQ(0u, WStrGetField(u"ab", u';', 1, wide, 8));
  EXPECT_EQ(0u, WStrGetField(nullptr, u';', 0, wide, 8));
}

TEST(PairListTest, LookupTable) {
  struct Case {
    const char* list;
    const char* name;
    u32 size;
    const char* expected;  // null when the lookup fails
  } cases[] = {
      {"x,abc;y,*", "ABCD", 32, "x"},                                  // right side is a prefix of the name
      {"x,abc;y,*", "q", 32, "y"},                                     // right side "*"
      {"*,z", "q", 32, "z"},                                           // left side "*"
      {"plain", "q", 32, "plain"},                                     // no comma at all: the whole text
      {"a,1;b,2", "B", 32, "2"},                                       // left side equal without case
      {"a,1;b,2", "c", 32, nullptr},  {"a,1;;b,2", "b", 32, nullptr},  // the list ends at the empty field
      {"junk;b,2", "b", 32, "2"},                                      // a field without a comma is skipped
      {"v,;b,2", "zz", 32, "v"},                                  // an empty right side matches every name
      {"b,12345", "b", 5, nullptr},                               // does not fit below the size
      {"b,1234", "b", 5, "1234"},     {"a,1,2", "a", 32, "1,2"},  // split at the first comma
      {"a,1", nullptr, 32, nullptr},  {nullptr, "a", 32, nullptr},
  };
  for (const Case& c : cases) {
    char buffer[32];
    std::strcpy(buffer, "unchanged");
    const u32 length = PairListLookup(c.list, c.name, buffer, c.size);
    if (c.expected == nullptr) {
      EXPECT_EQ(0u, length) << Show(c.list) << " / " << Show(c.name);
      EXPECT_STREQ("unchanged", buffer) << Show(c.list) << " / " << Show(c.name);
    } else {
      EXPECT_EQ(std::strlen(c.expected), length) << Show(c.list) << " / " << Show(c.name);
      EXPECT_STREQ(c.expected, buffer) << Show(c.list) << " / " << Show(c.name);
    }
  }
}

TEST(PairListTest, UpdateTable) {
  struct Case {
    const char* old;
    const char* value;
    const char* name;
    u32 maximum;
    const char* expected;
  } cases[] = {
      {"a,1;b,2", "3", "c", 0, "c,3;a,1;b,2"},
      {"a,1;b,2", "2", "c", 0, "c,2;a,1"},    // the old entry of the same value gives way
      {"a,1;b,2", "10", "c", 0, "c,10;b,2"},  // "1" is a prefix of "10": dropped too
      {"a,;b,2", "9", "c", 0, "c,9;b,2"},     // an empty right side is dropped
      {"a,1;junk;b,2", "3", "c", 0, "c,3;a,1;b,2"},
      {"a,1;;b,2", "3", "c", 0, "c,3;a,1"},
      {"a,1;b,2;d,4", "3", "c", 3, "c,3;a,1;b,2"},  // the new entry counts as one
      {"a,1;junk;b,2", "3", "c", 3, "c,3;a,1"},     // dropped fields count as examined
      {"a,1;b,2", "1", nullptr, 0, "b,2"},          // no leading separator
      {"a,1;b,2", "1", nullptr, 1, ""},
      {nullptr, "v", "n", 0, "n,v"},
      {"", "v", "n", 1, "n,v"},
  };
  for (const Case& c : cases) {
    char* updated = PairListUpdate(c.old, c.value, c.name, c.maximum);
    EXPECT_STREQ(c.expected, updated) << Show(c.old) << " + " << Show(c.name) << "," << c.value;
    std::free(updated);
  }
  EXPECT_EQ(nullptr, PairListUpdate("a,1", nullptr, "n", 0));
}

TEST(PairListTest, UpdatedListReadsBack) {
  char* list = PairListUpdate("r1,ATR1;r2,ATR2", "ATR3", "r3", 0);
  char buffer[16];
  EXPECT_EQ(4u, PairListLookup(list, "r3", buffer, sizeof buffer));
  EXPECT_STREQ("ATR3", buffer);
  EXPECT_EQ(2u, PairListLookup(list, "ATR2", buffer, sizeof buffer));
  EXPECT_STREQ("r2", buffer);
  std::free(list);
}

TEST(VersionTest, IsLessTable) {
  struct Case {
    const char* a;
    const char* b;
    bool less;     // flag clear
    bool greater;  // flag set
  } cases[] = {
      {"1.2", "1.10", true, false},  {"1.10", "1.9", false, true},
      {"2", "2", false, false},      {"1.2.3", "1.2.3", false, false},
      {"1.2", "1.2.0", true, false},  // the shorter text is less
      {"1.2.0", "1.2", false, true}, {"2.0", "10.0", true, false},
      {"1.x", "1.2", false, false},  // a part without a digit
      {"1.2", "1.", false, false},   {"v1", "2", false, false},
      {"", "1", false, false},       {nullptr, "1", false, false},
      {"1", nullptr, false, false},  {"4294967295", "1", false, true},  // parts compare unsigned
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.less, VersionIsLess(c.a, c.b, false)) << Show(c.a) << " < " << Show(c.b);
    EXPECT_EQ(c.greater, VersionIsLess(c.a, c.b, true)) << Show(c.a) << " > " << Show(c.b);
  }
}

TEST(WildcardTest, MatchTable) {
  struct Case {
    const char* text;
    const char* pattern;
    bool expected;
  } cases[] = {
      {"cdcd", "*cd", true},    {"cdce", "*cd", false},
      {"abXcd", "ab*cd", true}, {"abcd", "ab*cd", true},  // the star may match nothing
      {"abc", "ab*cd", false},  {"xabcd", "ab*cd", false},
      {"anything", "*", true},  {"", "*", true},
      {"abc", "**", true},      {"abc", "any", true},
      {"any", "none", false},   {"abc", "ANY", false},  // case-sensitive keywords
      {"xabcx", "*abc*", true}, {"abcx", "abc*", true},
      {"xabc", "abc*", false},  {"abc", "abc", true},
      {"abcd", "abc", false},   {"abc", "abcd", false},
      {"", "", true},                                   // an empty pattern matches only the empty text
      {"a", "", false},         {"a*b", "*a*b", true},  // an inner star after a leading one is a character
      {"axxb", "*a*b", false},  {"a1b2c", "a*b*c", false},  // only one inner star: the rest is a suffix test
      {"a1b*c", "a*b*c", true}, {"ABC", "abc", false},
      {nullptr, "*", true},  // a null text is the empty text
      {nullptr, "a", false},    {"a", nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, StrMatchWildcard(c.text, c.pattern)) << Show(c.text) << " ~ " << Show(c.pattern);
  }
}

TEST(WildcardTest, NoCaseAndAffix) {
  EXPECT_TRUE(StrMatchWildcardNoCase("ABC", "abc"));
  EXPECT_TRUE(StrMatchWildcardNoCase("Reader 01", "reader*"));
  EXPECT_TRUE(StrMatchWildcardNoCase("x", "ANY"));
  EXPECT_FALSE(StrMatchWildcardNoCase("x", "NONE"));
  EXPECT_FALSE(StrMatchWildcardNoCase("abd", "ABC"));
  EXPECT_FALSE(StrMatchWildcardNoCase("a", nullptr));

  struct Case {
    const char* text;
    const char* part;
    bool leading;
    bool trailing;
    bool expected;
  } cases[] = {
      {"abc", "abc", false, false, true}, {"abcd", "abc", false, false, false},
      {"xabc", "abc", true, false, true}, {"abcx", "abc", true, false, false},
      {"abcx", "abc", false, true, true}, {"xabc", "abc", false, true, false},
      {"xabcx", "abc", true, true, true}, {"xabx", "abc", true, true, false},
      {"ab", "abc", true, true, false},   {"abc", nullptr, true, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, StrMatchAffix(c.text, c.part, c.leading, c.trailing))
        << c.text << " " << Show(c.part) << c.leading << c.trailing;
  }
}

TEST(TextListItems, NonEmptyItemsCut) {
  using Items = std::vector<std::string>;
  EXPECT_EQ(TextListItems("a;;bc;", ';'), (Items{"a", "bc"}));
  EXPECT_EQ(TextListItems("", ';'), Items{});
  EXPECT_EQ(TextListItems("abcdef;gh", ';', 3), (Items{"abc", "gh"}));
  EXPECT_EQ(TextListItems("1,2", ','), (Items{"1", "2"}));
}

}  // namespace
