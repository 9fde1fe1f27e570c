#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ConfigFile.h"
#include "core/ConfigText.h"

namespace {

std::string Value(CConfigText& model, const char* section, const char* key) {
  bool found = false;
  const char* value = model.FindValue(section, key, &found);
  if (!found) return "<absent>";
  return value ? value : "<none>";
}

std::vector<std::string> KeyNames(const CConfigText& model, const char* section) {
  std::vector<std::string> names;
  for (const ConfigSection& s : model.Sections()) {
    if (s.name != section) continue;
    for (const ConfigEntry& e : s.entries) {
      if (!e.name.empty()) names.push_back(e.name);
    }
  }
  return names;
}

std::vector<std::string> SectionNames(const CConfigText& model) {
  std::vector<std::string> names;
  for (const ConfigSection& s : model.Sections()) names.push_back(s.name);
  return names;
}

TEST(ConfigTextParse, LinesKeysAndSections) {
  const std::string longName(256, 'S');
  const std::string maxName(255, 'M');
  struct Case {
    std::string text;
    bool structured;
    const char* section;
    const char* key;
    const char* value;  // "<absent>" when the key must not be found
  } cases[] = {
      // A last line without a line feed is a line like any other.
      {"[Trace]\r\nCall=0x1\r\nMaxSize=5", true, "Trace", "MaxSize", "5"},
      {"[Trace]\r\nCall=0x1\r\nMaxSize=5", true, "Trace", "Call", "0x1"},
      // A byte-order mark or any text before the first '[' is dropped.
      {"\xEF\xBB\xBF[Trace]\nA=1\n", true, "Trace", "A", "1"},
      {"Lead=1\n[Trace]\nA=1\n", true, "", "Lead", "<absent>"},
      {"Lead=1\n[Trace]\nA=1\n", false, "", "Lead", "1"},
      {"[S]\nKey=a=b\n", true, "S", "Key", "a=b"},
      {"[S]\nKey = value\n", true, "S", "Key", " value"},
      {"[S]\nKey = value\n", true, "S", "Key ", " value"},
      {"[S]\nPoll  =100\n", true, "S", "Poll", "100"},
      {"[S]\nPoll  =100\n", true, "S", "Pol", "<absent>"},
      {"[S]\n\tKey=1\n", true, "S", "Key", "1"},
      {"[S]\n\tKey=1\n", false, "S", "Key", "<absent>"},
      {"[S]\n\tKey=1\n", false, "S", "\tKey", "1"},
      {"[S]\nPoll=1\npoll=2\n", true, "S", "POLL", "2"},
      {"[Service Cache]\na=1\n[service cache]\nb=2\n", true, "SERVICE CACHE", "a", "1"},
      {"[Service Cache]\na=1\n[service cache]\nb=2\n", true, "Service Cache", "b", "2"},
      // A header without ']' is ignored: the keys stay in the section before.
      {"[A]\nx=1\n[ABC\ny=2\n", true, "A", "y", "2"},
      {"[A]\nx=1\n[" + longName + "]\ny=2\n", true, "A", "y", "2"},
      {"[" + maxName + "]\ny=2\n", true, maxName.c_str(), "y", "2"},
      {"[S]\n" + longName + "=1\n", true, "S", longName.c_str(), "<absent>"},
      {"[S]\n" + maxName + "=1\n", true, "S", maxName.c_str(), "1"},
      {"[S]\n#Poll=100\n;Poll=7\n", true, "S", "#Poll", "100"},
      {"[S]\n#Poll=100\n;Poll=7\n", true, "S", ";Poll", "7"},
      {"[S] trailing text\nk=v\n", true, "S", "k", "v"},
      {"[S]\nEmpty=\n", true, "S", "Empty", ""},
      {"[S]\n=orphan\n", true, "S", "", "<absent>"},
      // Outside structured mode a CR LF ends the line; the CR is no part of
      // the value.
      {"[S]\r\nk=v\r\n", false, "S", "k", "v"},
      // Blank lines do not exist for the parser.
      {"\n\n[S]\n\n\nk=v\n\n", true, "S", "k", "v"},
      // An unterminated element ends the text.
      {"[A]\nx=1\n<a=YWJj\n[B]\ny=2\n", true, "B", "y", "<absent>"},
      // Text behind "/>" is the next item.
      {"<a=YWJj/>[B]\ny=2\n", true, "B", "y", "2"},
      // A text of UTF-16 code units reads like its 8-bit form.
      {std::string("[\0S\0]\0\n\0k\0=\0v\0\n\0", 16), true, "S", "k", "v"},
  };
  for (const Case& c : cases) {
    CConfigText model;
    ASSERT_TRUE(model.Parse(c.text, c.structured));
    EXPECT_EQ(Value(model, c.section, c.key), c.value)
        << "text '" << c.text << "' structured " << c.structured << " [" << c.section << "] " << c.key;
  }
}

TEST(ConfigTextParse, DuplicatesMergeAtTheFirstPosition) {
  CConfigText model;
  ASSERT_TRUE(model.Parse("[S]\nPoll=1\nOther=x\npoll=2\n[s]\nMore=3\n", true));
  EXPECT_EQ(KeyNames(model, "S"), (std::vector<std::string>{"Poll", "Other", "More"}));
  EXPECT_EQ(Value(model, "S", "Poll"), "2");
}

TEST(ConfigTextParse, KeylessLinesOnlyOutsideStructuredMode) {
  CConfigText structured;
  ASSERT_TRUE(structured.Parse("[S]\nfree text\nk=v\n", true));
  EXPECT_EQ(structured.Sections().back().entries.size(), 1u);
  CConfigText plain;
  ASSERT_TRUE(plain.Parse("[S]\nfree text\nk=v\n", false));
  ASSERT_EQ(plain.Sections().back().entries.size(), 2u);
  EXPECT_EQ(plain.Sections().back().entries[0].value.value_or(""), "free text");
  EXPECT_EQ(Value(plain, "S", "free text"), "<absent>");  // keyless entries have no name
}

TEST(ConfigTextParse, DataElements) {
  const std::string longName(256, 'n');
  struct Case {
    std::string text;
    const char* name;
    const char* bytes;  // null: no entry
  } cases[] = {
      {"<logo=\r\nYWJj\r\n/>", "logo", "abc"},
      {"<logo=YWJj/>", "logo", "abc"},
      {"<  logo=   YW\nJj  />", "LOGO", "abc"},
      {"<logo=/>", "logo", nullptr},     // decodes to nothing
      {"<logo/>", "logo", nullptr},      // no '=': nothing stored
      {"<logo=!!!/>", "logo", nullptr},  // nothing of the alphabet
      {"<" + longName + "=YWJj/>", longName.c_str(), nullptr},
      {"<a=YWJj/><b=ZGVm/>", "b", "def"},
  };
  for (const Case& c : cases) {
    CConfigText model;
    ASSERT_TRUE(model.Parse(c.text, true));
    ConfigDataEntry* entry = model.FindData(c.name);
    if (!c.bytes) {
      EXPECT_EQ(entry, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(entry, nullptr) << c.text;
    EXPECT_EQ(std::string(entry->bytes.begin(), entry->bytes.end()), c.bytes) << c.text;
  }
}

TEST(ConfigTextWrite, SerializesInTheFixedLayout) {
  CConfigText model;
  ASSERT_TRUE(model.Parse("[Trace]\r\nCall=0x1\r\n<logo=YWJj/>", true));
  EXPECT_EQ(model.Serialize(), "\r\n[Trace]\r\nCall=0x1\r\n\r\n<logo=\r\nYWJj\r\n/>\r\n\r\n");

  CConfigText lf;
  ASSERT_TRUE(lf.Parse("[A]\nk=v\n", true));
  EXPECT_EQ(lf.Serialize(), "\n[A]\nk=v\n\n");  // a text without CR keeps LF

  CConfigText empty;
  ASSERT_TRUE(empty.Parse("", true));
  EXPECT_EQ(empty.Serialize(), "");
}

TEST(ConfigTextWrite, RewriteKeepsEverySectionAndDropsFreeText) {
  CConfigText model;
  ASSERT_TRUE(model.Parse("[Empty]\r\n[Keys]\r\n#Key=value\r\ncomment line\r\nk=1\r\n[Last]\r\n", true));
  std::string text = model.Serialize();
  CConfigText again;
  ASSERT_TRUE(again.Parse(text, true));
  EXPECT_EQ(SectionNames(again), (std::vector<std::string>{"", "Empty", "Keys", "Last"}));
  EXPECT_EQ(Value(again, "Keys", "#Key"), "value");
  EXPECT_EQ(text.find("comment line"), std::string::npos);
  EXPECT_EQ(again.Serialize(), text);  // a second round changes nothing
}

// A rewrite keeps the meaning of what it read: nothing stands before the
// first header of structured text (a broken header let keys in there, which
// the next reading dropped along with the data element after them), and a
// key line without a name keeps its '=' where its value would read as a key,
// a header or a data element.
TEST(ConfigTextWrite, RewriteChangesNothingItReads) {
  CConfigText model;
  ASSERT_TRUE(model.Parse("[broken\nlost=a<b\n[S]\nk=v\n=x=y\n=[Z]\n=plain\n<data=YWJj/>\n", true));
  EXPECT_EQ(KeyNames(model, ""), std::vector<std::string>{});
  const std::string text = model.Serialize();
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_NE(text.find("\n=x=y\n"), std::string::npos);
  EXPECT_NE(text.find("\n=[Z]\n"), std::string::npos);
  EXPECT_NE(text.find("\nplain\n"), std::string::npos);  // reads back as itself anyway
  CConfigText again;
  ASSERT_TRUE(again.Parse(text, true));
  EXPECT_EQ(KeyNames(again, "S"), std::vector<std::string>{"k"});
  EXPECT_EQ(SectionNames(again), (std::vector<std::string>{"", "S"}));
  ASSERT_NE(again.FindData("data"), nullptr);
  EXPECT_EQ(again.FindData("data")->bytes, (std::vector<u8>{'a', 'b', 'c'}));
}

TEST(ConfigTextWrite, KeyWithoutValueKeepsItsLine) {
  CConfigText model;
  ASSERT_TRUE(model.Parse("[S]\r\n", true));
  model.SetValueRaw("S", "NoValue", nullptr);
  model.SetValueRaw("S", "Next", "1");
  CConfigText again;
  ASSERT_TRUE(again.Parse(model.Serialize(), true));
  EXPECT_EQ(Value(again, "S", "NoValue"), "");
  EXPECT_EQ(Value(again, "S", "Next"), "1");
}

TEST(ConfigTextWrite, UnnamedSectionStaysInFront) {
  CConfigText model;
  ASSERT_TRUE(model.Parse("", true));
  model.SetValueRaw("A", "k", "1");
  model.SetValueRaw("", "top", "2");
  CConfigText again;
  ASSERT_TRUE(again.Parse(model.Serialize(), false));
  EXPECT_EQ(Value(again, "", "top"), "2");
  EXPECT_EQ(Value(again, "A", "top"), "<absent>");
}

TEST(ConfigTextSort, NamesByKindThenValue) {
  CConfigText model;
  ASSERT_TRUE(model.Parse("[S]\n10=a\n9=b\nB=c   \na=d\n:1=e\n0x2=f\n", true));
  model.Sort();
  EXPECT_EQ(KeyNames(model, "S"), (std::vector<std::string>{"a", "B", ":1", "0x2", "9", "10"}));
  EXPECT_EQ(Value(model, "S", "B"), "c");

  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"a", "B", -1},   {"B", "a", 1},  {"abc", "ABC", 0}, {":x", "x", 0}, {"9", "10", -1},
      {"10", "0xA", 0}, {"z", "1", -1}, {nullptr, "", 0},  {"", "a", -1},
  };
  for (const Case& c : cases) {
    int got = CConfigText::CompareNames(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.order) << (c.a ? c.a : "null") << " vs " << c.b;
  }
}

TEST(ConfigTextSort, ValuesKeepTheirFirstCharacterAndEqualNamesTheirOrder) {
  CConfigText model;
  ASSERT_TRUE(model.Parse("[S]\n=   \nk=  \n", false));
  model.SetValueRaw("S", nullptr, "first");
  model.Sort();
  const auto& entries = model.Sections().back().entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].value.value_or("?"), " ");  // unnamed entries keep their order
  EXPECT_EQ(entries[1].value.value_or("?"), "first");
  EXPECT_EQ(Value(model, "S", "k"), " ");
}

TEST(ConfigTextParse, BadInputIsSkippedWithoutHarm) {
  const char* texts[] = {"<",        "[",          "]]]",          "=",    "[=]\n=\n", "<=/>",
                         "<<<</>/>", "[a]\n<b=\n", "\x01\x02\x03", "/>/>", "[]\nk=v"};
  for (const char* text : texts) {
    for (bool structured : {true, false}) {
      CConfigText model;
      EXPECT_TRUE(model.Parse(text, structured)) << text;
      CConfigText again;
      EXPECT_TRUE(again.Parse(model.Serialize(), structured)) << text;
    }
  }
  std::string tooLong(kConfigMaxText, 'x');
  CConfigText model;
  EXPECT_FALSE(model.Parse(tooLong, true));
  EXPECT_TRUE(model.Sections().empty());
  tooLong.pop_back();
  EXPECT_TRUE(model.Parse(tooLong, false));
}

TEST(ConfigTextFile, RefusesWhatWouldNotReadBack) {
  CConfigFile file;
  ASSERT_TRUE(file.Parse("[S]\n", 4, true));
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    bool accepted;
  } cases[] = {
      {"S", "k", "v", true},        {"S", "k", "two\nlines", false},
      {"S", "a=b", "v", false},     {"S", "[k", "v", false},
      {"S", "<k", "v", false},      {"S", "", "v", false},
      {"S]x", "k", "v", false},     {"S\n", "k", "v", false},
      {"S", "k\t", "v", false},     {"S", nullptr, "free text", true},
      {"S", nullptr, "k=v", false}, {"S", nullptr, "[T]", false},
      {"", "top", "v", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file.SetValue(c.section, c.key, c.value), c.accepted)
        << c.section << " / " << (c.key ? c.key : "null") << " / " << c.value;
  }
  EXPECT_FALSE(file.SetData("a=b", reinterpret_cast<const u8*>("x"), 1));
  EXPECT_FALSE(file.SetData("a/>b", reinterpret_cast<const u8*>("x"), 1));
  EXPECT_TRUE(file.SetData("logo", reinterpret_cast<const u8*>("x"), 1));
}

TEST(ConfigTextFile, EnumerationSkipsUnnamedEntries) {
  const char text[] = "Top=1\n[A]\nx=1\n[B]\n<d=YWJj/>[C]\ny=2\n";
  CConfigFile file;
  ASSERT_TRUE(file.Parse(text, sizeof text - 1, true));
  std::vector<std::string> sections;
  u32 cursor = 0;
  while (const char* name = file.EnumSections(&cursor)) sections.push_back(name);
  EXPECT_EQ(sections, (std::vector<std::string>{"A", "B", "C"}));
  cursor = 0;
  const char* value = nullptr;
  EXPECT_STREQ(file.EnumKeys("a", &value, &cursor), "x");
  EXPECT_STREQ(value, "1");
  EXPECT_EQ(file.EnumKeys("a", &value, &cursor), nullptr);
  cursor = 0;
  EXPECT_EQ(file.EnumKeys("B", &value, &cursor), nullptr);
  cursor = 0;
  EXPECT_EQ(file.EnumKeys("Missing", &value, &cursor), nullptr);
  cursor = 0;
  const u8* bytes = nullptr;
  u32 length = 0;
  EXPECT_STREQ(file.EnumData(&bytes, &length, &cursor), "d");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), "abc");
}

TEST(ConfigTextFile, RestrictedSourceSuppliesOnlyContactKeysOfInstall) {
  const char text[] = "[Install]\nDirectory=/x\nContactMail=a@b\n[Installer]\nPath=p\n[General]\nk=1\n";
  CConfigFile file;
  ASSERT_TRUE(file.Parse(text, sizeof text - 1, true));
  file.SetRestricted();
  const char* value = nullptr;
  EXPECT_FALSE(file.GetValue("Install", "Directory", &value));
  EXPECT_FALSE(file.GetValue("Installer", "Path", &value));
  EXPECT_TRUE(file.GetValue("Install", "ContactMail", &value));
  EXPECT_TRUE(file.GetValue("General", "k", &value));
  EXPECT_TRUE(file.GetValue("install", "Directory", &value));  // letter case counts here
}

}  // namespace
