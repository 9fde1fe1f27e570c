#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Json.h"
#include "core/ConfigTestRoot.h"
#include "core/Expand.h"
#include "core/Language.h"
#include "core/LanguageCommand.h"
#include "core/TraceTestSupport.h"

namespace {

using trace_test::Captured;

class LanguageTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    Captured::Take();
    TraceSetCallback(&Captured::Callback);
  }
  void TearDown() override {
    LanguageObject().Unload();
    TraceSetCallback(nullptr);
    Captured::Take();
    ExpandClearServices();
    ConfigTestRoot::TearDown();
  }
  // The main and the user configuration, then a fresh load.
  void Load(const std::string& main, const std::string& user = "") {
    Write(MainPath(), main);
    Write(UserPath(), user);
    ASSERT_TRUE(Language().Reload());
  }
  static CLanguage& Language() { return LanguageObject(); }
  static std::string Text(u32 id, u32 size = 256) {
    std::string buffer(size, 'x');
    return Language().GetText(id, buffer.data(), size);
  }
  static std::string Current() {
    char code[16] = {};
    Language().GetCurrent(code, sizeof code);
    return code;
  }
  static bool Logged(const std::string& part) {
    for (const std::string& line : Captured::Take()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string Folder(const std::string& name) {
    std::string path = Path(name);
    mkdir(path.c_str(), 0700);
    return path;
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
  }
  // Well-formed by the strict reader of the tests and by Python's.
  static std::optional<json::Value> ParseJson(const std::string& path) {
    std::string command = "python3 -c 'import json,sys; json.load(open(sys.argv[1], encoding=\"utf-8\"))' '" +
                          path + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return json::LoadFile(path);
  }
};

// Suite names begin with "Language" for the test selection.
using LanguageSelect = LanguageTest;
using LanguageText = LanguageTest;
using LanguageFiles = LanguageTest;

const char kTwoLanguages[] =
    "[Language en_US]\n0101=English\n0200=Hello\n1312=Card error\n1405=Done\n2001=Plain\n2002=a;b\n"
    "[Language sv_SE]\n0101=Svenska\n0200=Hej\n1312=Kortfel\n";

TEST_F(LanguageSelect, UserCurrentWithDashSelectsItsSection) {
  Load(kTwoLanguages, "[Language]\nCurrent=sv-SE\n");
  EXPECT_EQ(Current(), "sv_SE");
  EXPECT_EQ(Text(100), "sv_SE");
  Load(kTwoLanguages, "[Language]\nCurrent=sv-SE\n");
  EXPECT_TRUE(Logged("Language - Using 'sv_SE' config section 'Language sv_SE'"));
  // The user's choice wins over the main configuration's.
  Load(std::string("[Language]\nCurrent=en_US\n") + kTwoLanguages, "[Language]\nCurrent=sv_SE\n");
  EXPECT_EQ(Current(), "sv_SE");
  Load(std::string("[Language]\nCurrent=en_US\n") + kTwoLanguages);
  EXPECT_EQ(Current(), "en_US");
}

TEST_F(LanguageSelect, UnknownCodesFallBack) {
  struct Case {
    const char* main;
    const char* expected;
  } const cases[] = {
      // No section, no alias, no "Default": en_US.
      {"[Language]\nCurrent=de_DE\n[Language fi_FI]\n0101=Suomi\n[Language en_US]\n0101=English\n", "en_US"},
      // A default without a section: the first language of the configuration.
      {"[Language]\nCurrent=de_DE\nDefault=fr_FR\n[Language fi_FI]\n0101=Suomi\n", "fi_FI"},
      // An alias with a section is taken.
      {"[Language]\nCurrent=nb_NO\nMap=nb_NO,fi_FI\n[Language fi_FI]\n0101=Suomi\n", "fi_FI"},
      // A code too long to be one.
      {"[Language]\nCurrent=sv_SE_x\nDefault=fi-FI\n[Language fi_FI]\n0101=Suomi\n", "fi_FI"},
      // A built-in language needs no section.
      {"[Language]\nCurrent=sv_SE\n", "sv_SE"},
  };
  for (const Case& c : cases) {
    Load(c.main);
    EXPECT_EQ(Current(), c.expected) << c.main;
  }
}

TEST_F(LanguageSelect, OfferedLanguagesAndIds) {
  Load("[Language fi_FI]\n0101=Suomi\nid=0x040B\n[Language sv_SE]\n0101=Svenska (local)\n");
  std::string seen;
  char code[8], name[64];
  u32 index = 0;
  while (Language().EnumLanguages(code, sizeof code, name, sizeof name, &index)) {
    seen += std::string(code) + "=" + name + ";";
  }
  // Configuration sections first, then the built-in languages not listed yet.
  EXPECT_EQ(seen, "fi_FI=Suomi;sv_SE=Svenska (local);en_US=English;");
  EXPECT_EQ(index, 4u);
  EXPECT_TRUE(Language().IsAvailable("FI-fi"));
  EXPECT_FALSE(Language().IsAvailable("de_DE"));
  EXPECT_EQ(Language().GetLanguageId("fi_FI"), 0x040B);
  EXPECT_EQ(Language().GetLanguageId("sv_SE"), 0x041D);  // built in
  EXPECT_EQ(Language().GetLanguageId("de_DE"), 0);

  Load("[Language]\nActive=sv_SE;toolong_X;fi_FI\n[Language fi_FI]\n0101=Suomi\n");
  index = 0;
  EXPECT_TRUE(Language().EnumLanguages(code, sizeof code, nullptr, 0, &index));
  EXPECT_STREQ(code, "sv_SE");
  EXPECT_FALSE(Language().EnumLanguages(code, sizeof code, nullptr, 0, &index));
  EXPECT_STREQ(code, "");
  index = 100;
  EXPECT_FALSE(Language().EnumLanguages(code, sizeof code, nullptr, 0, &index));
}

TEST_F(LanguageText, NumbersSuffixesAndFallback) {
  Load(std::string("[Language]\nCurrent=sv_SE\nShowStringID=1\n") + kTwoLanguages);
  struct Case {
    u32 id;
    const char* expected;
  } const cases[] = {
      {1312, "Kortfel (E12)"},
      {1405, "Done (M05)"},                       // from the default language
      {2001, "Plain [2001]"},                     // ShowStringID
      {2002, "a;b"},                              // not with ';'
      {200, "Hej"},                               // below 1000: no number
      {1255, "Certifikatet har gått ut [1255]"},  // built in
      {4711, ""},
      {10000, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.id), c.expected) << c.id;
  // No room for the suffix: the text alone.
  EXPECT_EQ(Text(1312, 12), "Kortfel");
  EXPECT_EQ(Text(100, 6), "");

  char16_t wide[32];
  Language().GetTextW(200, wide, 32);
  EXPECT_EQ(std::u16string(wide), u"Hej");
  Language().GetTextW(1255, wide, 8);  // cut to the work buffer
  EXPECT_EQ(std::u16string(wide), u"Certifi");

  char title[64];
  std::strcpy(ctx_->productName, "Vemox");
  EXPECT_STREQ(Language().GetTitle(200, title, sizeof title), "Hej - Vemox");
  EXPECT_STREQ(Language().GetTitle(200, title, 8), "Hej");
}

TEST_F(LanguageText, NothingLoadedGivesEmptyTexts) {
  Language().Unload();
  EXPECT_EQ(Text(1312), "");
  EXPECT_EQ(Current(), "");
}

TEST_F(LanguageText, LabelsTranslateByKey) {
  Load("[Language]\nCurrent=sv_SE\n[Language sv_SE]\nUser PIN=Användar-PIN\nEmpty=\n");
  char text[32] = "User PIN";
  EXPECT_EQ(TranslateText(text, sizeof text), std::strlen("Användar-PIN"));
  EXPECT_STREQ(text, "Användar-PIN");
  char empty[32] = "Empty";
  TranslateText(empty, sizeof empty);
  EXPECT_STREQ(empty, "Empty");

  char field[16];
  std::memcpy(field, "User PIN        ", 16);
  TranslatePaddedField(field, 16);
  EXPECT_EQ(std::string(field, 16), "Användar-PIN   ");
  char copy[32];
  CopyPaddedTextEx("User PIN        ", 16, copy, sizeof copy, true);
  EXPECT_STREQ(copy, "Användar-PIN");
  CopyPaddedTextEx("User PIN        ", 16, copy, sizeof copy, false);
  EXPECT_STREQ(copy, "User PIN");
}

TEST_F(LanguageText, PlaceholdersReachTheLanguage) {
  Load("[Language]\nCurrent=sv_SE\n[Language sv_SE]\n3000=Språk {language}\n");
  LanguageRegisterServices();
  char text[128] = "{language}/{string:3000}/{string:1255}";
  EXPECT_TRUE(ExpandVariables(text, sizeof text));
  EXPECT_STREQ(text, "sv_SE/Språk sv_SE/Certifikatet har gått ut");
}

TEST_F(LanguageFiles, CodesOfFileNames) {
  struct Case {
    const char* name;
    const char* code;  // null: none
  } const cases[] = {
      {"sv_SE.cfg", "sv_SE"},
      {"/x/Texts sv-SE.json", "sv_SE"},
      {"C:\\x\\Texts en_US.cfg", "en_US"},
      {"notes.cfg", nullptr},
      {"sv_SE", nullptr},
      {"svSE.cfg", nullptr},
      {"Texts.cfg", nullptr},
  };
  for (const Case& c : cases) {
    char code[8];
    EXPECT_EQ(LanguageCodeFromFileName(c.name, code, sizeof code), c.code != nullptr) << c.name;
    if (c.code) {
      EXPECT_STREQ(code, c.code) << c.name;
    }
  }
}

TEST_F(LanguageFiles, ConvertToJsonAndBackKeepsEveryCharacter) {
  std::string dir = Folder("texts");
  Write(dir + "/Texts sv_SE.cfg",
        "[Language sv_SE]\nid=0x041D\n0101=Svenska\n0300=Say \"hi\" to C:\\temp\\new & <b>\n"
        "0002=två\n[Other]\n0003=skipped\n");
  Write(dir + "/en_US.cfg", "[Language en_US]\n0001=One\n");
  Write(dir + "/notes.cfg", "[Language xx_XX]\n0001=no code in the name\n");
  EXPECT_EQ(LanguageCommand(("convert -type json -path " + dir).c_str()), 5u);
  EXPECT_FALSE(Exists(dir + "/notes.json"));

  std::optional<json::Value> sv = ParseJson(dir + "/Texts sv_SE.json");
  ASSERT_TRUE(sv.has_value()) << Read(dir + "/Texts sv_SE.json");
  ASSERT_EQ(sv->Members().size(), 4u);
  EXPECT_EQ(sv->Members()[0].first, "id");
  EXPECT_EQ(sv->Members()[1].first, "0002");  // number order
  EXPECT_EQ((*sv)["0300"].Str(), "Say 'hi' to C:\\temp\\new & <b>");
  EXPECT_EQ((*sv)["0002"].Str(), "två");
  EXPECT_EQ(Read(dir + "/en_US.json"), "{\n  \"0001\": \"One\"\n}\n");

  // Back into the configuration form in another folder (made when missing).
  std::string out = Path("out/cfg");
  EXPECT_EQ(LanguageCommand(("convert -type cfg -source " + dir + " -destination " + out).c_str()), 5u);
  CConfig* config = OpenConfigFile((out + "/Texts sv_SE.cfg").c_str(), false, true, false);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(ValueOf(config, "Language sv_SE", "0300"), "Say 'hi' to C:\\temp\\new & <b>");
  EXPECT_EQ(ValueOf(config, "Language sv_SE", "id"), "0x041D");
  EXPECT_EQ(ValueOf(config, "Language sv_SE", "0002"), "två");
  ReleaseConfig(config);
}

TEST_F(LanguageFiles, JsonEscapesAreReadAndWrittenBack) {
  std::string dir = Folder("json");
  Write(dir + "/sv_SE.json",
        "{\"id\":\"0x041D\",\"0001\" : \"quote \\\" back \\\\ slash \\/ \\u00e9 \\ud83d\\ude00\",\n"
        "\"0002\": \"line\\nbreak\\ttab\", \"comment\": \"skipped\"}");
  LanguageEntries entries;
  std::string error;
  ASSERT_TRUE(ReadJsonTexts((dir + "/sv_SE.json").c_str(), &entries, &error)) << error;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].value, "quote \" back \\ slash / \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(entries[2].value, "line\nbreak\ttab");

  std::string copy = dir + "/copy sv_SE.json";
  EXPECT_EQ(WriteJsonTexts(copy.c_str(), entries, &error), 3u);
  std::optional<json::Value> doc = ParseJson(copy);
  ASSERT_TRUE(doc.has_value()) << Read(copy);
  EXPECT_EQ((*doc)["0001"].Str(), entries[1].value);
  EXPECT_EQ((*doc)["0002"].Str(), entries[2].value);
  std::string bell = dir + "/bell en_US.json";
  EXPECT_EQ(WriteJsonTexts(bell.c_str(),
                           {{"0001", std::string("a\x01\x7F"
                                                 "b")}},
                           &error),
            1u);
  EXPECT_EQ(Read(bell), "{\n  \"0001\": \"a\\u0001\\u007Fb\"\n}\n");
  EXPECT_TRUE(ParseJson(bell).has_value());

  // The configuration form has one line per text.
  EXPECT_EQ(LanguageCommand(("convert -type cfg -path " + dir).c_str()), 2u * 3u + 1u);
  CConfig* config = OpenConfigFile((dir + "/sv_SE.cfg").c_str(), false, true, false);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(ValueOf(config, "Language sv_SE", "0002"), "line break tab");
  EXPECT_EQ(ValueOf(config, "Language sv_SE", "0001"), entries[1].value);
  ReleaseConfig(config);
}

TEST_F(LanguageFiles, BadFilesAreRefusedWhole) {
  struct Case {
    const char* text;
    const char* error;
  } const cases[] = {
      {"", "cannot be read"},
      {"[Language sv_SE]\n", "line 1: '{' expected"},
      {"{\"0001\": \"open\n}\n", "line 1: line break or control character"},
      {"{\"0001\": \"a\\qb\"}\n", "bad escape"},
      {"{\"0001\": \"\\ud800\"}\n", "bad escape"},
      {"{\"0001\": 12}\n", "a text in double quotes expected"},
      {"{\n\"0001\": \"a\"\n\"0002\": \"b\"}\n", "line 3: ',' or '}' expected"},
      {"{\"0001\": \"a\"} trailing", "text after the closing"},
      {"{\"0001\": \"a\"", "',' or '}' expected"},
      {"{\"0001\" \"a\"}", "':' expected"},
      {"{\"0001\": \"a\\", "bad escape"},
      {"{\"0001\": \"a", "text not closed"},
  };
  std::string dir = Folder("bad");
  for (const Case& c : cases) {
    Write(dir + "/sv_SE.json", c.text);
    LanguageEntries entries;
    std::string error;
    EXPECT_FALSE(ReadJsonTexts((dir + "/sv_SE.json").c_str(), &entries, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    EXPECT_TRUE(entries.empty());
    // The command writes nothing for it and says why.
    Captured::Take();
    EXPECT_EQ(LanguageCommand(("convert -type cfg -path " + dir).c_str()), 0u) << c.text;
    EXPECT_FALSE(Exists(dir + "/sv_SE.cfg")) << c.text;
    EXPECT_TRUE(Logged("Language - Convert '" + dir + "/sv_SE.json' FAILED")) << c.text;
  }
  LanguageEntries entries;
  std::string error;
  Write(dir + "/fi_FI.cfg", "[Other]\n0001=x\n");
  EXPECT_FALSE(ReadCfgTexts((dir + "/fi_FI.cfg").c_str(), &entries, &error));
  EXPECT_NE(error.find("no 'Language' section"), std::string::npos) << error;
  EXPECT_FALSE(ReadCfgTexts((dir + "/missing.cfg").c_str(), &entries, &error));
  EXPECT_FALSE(ReadLanguageTexts((dir + "/sv_SE.txt").c_str(), &entries, &error));
  // Anything but the two commands and two types does nothing.
  for (const char* line : {"convert -type xml -path /tmp", "convert -type json", "convert -path /tmp",
                           "convert -type json -source /tmp", "list", ""}) {
    EXPECT_EQ(LanguageCommand(line), 0u) << line;
  }
}

TEST_F(LanguageFiles, CompareListsEveryTextOfEveryLanguage) {
  Write(MainPath(),
        "[Language en_US]\n0101=English\n0002=Two\n[Language sv_SE]\n0101=Svenska\n0003=Tre\n"
        "[Language de]\n0004=ignored\n");
  std::string target = Path("compare.cfg");
  EXPECT_EQ(LanguageCommand(("compare " + target).c_str()), 0u);
  CConfig* config = OpenConfigFile(target.c_str(), false, true, false);
  ASSERT_NE(config, nullptr);
  struct Case {
    const char* key;
    const char* value;
  } const cases[] = {
      {"0101-en_US", "English"}, {"0101-sv_SE", "Svenska"}, {"0002-en_US", "Two"}, {"0002-sv_SE", "###"},
      {"0003-en_US", "###"},     {"0003-sv_SE", "Tre"},     {"0004-de", "<none>"}, {"0004-en_US", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueOf(config, "Language", c.key), c.value) << c.key;
  ReleaseConfig(config);
}

}  // namespace
