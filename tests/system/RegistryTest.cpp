#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "system/LoadRegistry.h"
#include "system/LoadTestSupport.h"
#include "system/Registry.h"

namespace {

class RegistryHelpers : public ConfigTestRoot {
 protected:
  std::string ReadString(OsHandle root, const char* key, const char* name) {
    u32 length = 0;
    if (RegistryReadString(root, key, name, nullptr, &length) != 0) return "<error>";
    std::vector<char> buffer(length + 1, 0);
    if (RegistryReadString(root, key, name, buffer.data(), &length) != 0) return "<error>";
    return buffer.data();
  }
};

// A script of the keys below the path, written the way the importer reads
// it: sections in depth-first order, values in their order, texts quoted
// with backslashes and quotes escaped.
void ExportKey(OsHandle root, const std::string& rootName, const std::string& path, std::string* out) {
  OsHandle key = nullptr;
  ASSERT_TRUE(RegistryOpenKey(root, path.c_str(), &key));
  *out += "[" + rootName + "\\" + path + "]\n";
  char name[256];
  u32 type = 0;
  for (u32 index = 0; RegistryEnumValue(key, name, sizeof name, &type, &index) && index < 1000;) {
    std::string shown = name[0] ? "\"" + std::string(name) + "\"" : "@";
    if (type == kWinRegDword) {
      u32 value = 0;
      ASSERT_EQ(RegistryGetDword(root, path.c_str(), name, &value), 0);
      char text[16];
      std::snprintf(text, sizeof text, "dword:%08x", value);
      *out += shown + "=" + text + "\n";
    } else if (type == kWinRegBinary) {
      u8 bytes[64];
      u32 length = sizeof bytes;
      ASSERT_EQ(RegistryReadBinary(root, path.c_str(), name, bytes, &length), 0);
      std::string text = "hex:";
      for (u32 i = 0; i < length; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, i ? ",%02x" : "%02x", bytes[i]);
        text += pair;
      }
      *out += shown + "=" + text + "\n";
    } else {
      char value[512];
      u32 length = sizeof value;
      ASSERT_EQ(RegistryReadString(root, path.c_str(), name, value, &length), 0);
      std::string escaped;
      for (const char* c = value; *c; ++c) {
        if (*c == '\\' || *c == '"') escaped += '\\';
        escaped += *c;
      }
      *out += shown + "=\"" + escaped + "\"\n";
    }
  }
  std::vector<std::string> children;
  for (u32 index = 0; RegistryEnumKey(key, name, sizeof name, &index) && index < 1000;)
    children.emplace_back(name);
  RegistryCloseKey(key);
  for (const std::string& child : children) ExportKey(root, rootName, path + "\\" + child, out);
}

TEST_F(RegistryHelpers, ParseRootTakesOnlyWholeRootNames) {
  struct Case {
    const char* text;
    OsHandle root;
  } const cases[] = {
      {"HKEY_CLASSES_ROOT", kWinHkeyClassesRoot},
      {"hkcr\\CLSID", kWinHkeyClassesRoot},
      {"HKCU", kWinHkeyCurrentUser},
      {"HKEY_CURRENT_USER\\Software", kWinHkeyCurrentUser},
      {"hklm\\Software", kWinHkeyLocalMachine},
      {"HKEY_LOCAL_MACHINE", kWinHkeyLocalMachine},
      {"hku\\.DEFAULT", kWinHkeyUsers},
      {"HKEY_USERS", kWinHkeyUsers},
      {"", nullptr},                             // no default hive
      {"\\Software", nullptr},                   // empty root name
      {"HKEY_CURRENT_CONFIG\\System", nullptr},  // not a root here
      {"HKCUX\\Software", nullptr},              // a longer name
      {"HK\\Software", nullptr},                 // a shorter one
      {"Software\\Vendor", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(RegistryParseRoot(c.text), c.root) << c.text;
  EXPECT_EQ(RegistryParseRoot(nullptr), nullptr);
  EXPECT_FALSE(RegistryPathExists("HKCUX\\Software"));
  EXPECT_EQ(RegistryDeletePath("Nowhere\\Software\\"), kRegistryFail);
  EXPECT_EQ(RegistrySetDword(nullptr, "Software\\X", "v", 1), kRegistryFail);
}

TEST_F(RegistryHelpers, ReadStringFormsEveryType) {
  ASSERT_EQ(RegistrySetDword(kWinHkeyCurrentUser, "Software\\Read", "All", 0xFFFFFFFF), 0);
  u32 length = 0;
  ASSERT_EQ(RegistryReadString(kWinHkeyCurrentUser, "Software\\Read", "All", nullptr, &length), 0);
  EXPECT_EQ(length, 17u);
  char text[32];
  length = sizeof text;
  ASSERT_EQ(RegistryReadString(kWinHkeyCurrentUser, "Software\\Read", "All", text, &length), 0);
  EXPECT_STREQ(text, "-1");
  EXPECT_EQ(length, 3u);

  // UTF-8 longer than its UTF-16 form still reads in two calls.
  const char* japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
  ASSERT_EQ(RegistrySetValue(kWinHkeyCurrentUser, "Software\\Read", "Text", kWinRegSz, japanese, 10), 0);
  EXPECT_EQ(ReadString(kWinHkeyCurrentUser, "Software\\Read", "Text"), japanese);

  ScopedVariable variable("VEMOX_REG_HELPER", "here");
  const char* expand = "at %VEMOX_REG_HELPER%";
  ASSERT_EQ(RegistrySetValue(kWinHkeyCurrentUser, "Software\\Read", "Expand", kWinRegExpandSz, expand, 22),
            0);
  char expanded[64];
  length = sizeof expanded;
  ASSERT_EQ(RegistryReadString(kWinHkeyCurrentUser, "Software\\Read", "Expand", expanded, &length), 0);
  EXPECT_STREQ(expanded, "at here");
  EXPECT_EQ(length, 7u);

  EXPECT_TRUE(RegistryHasValue(kWinHkeyCurrentUser, "Software\\Read", "Text"));
  EXPECT_FALSE(RegistryHasValue(kWinHkeyCurrentUser, "Software\\Read", "Missing"));
  u32 number = 1;
  EXPECT_EQ(RegistryGetDword(kWinHkeyCurrentUser, "Software\\Read", "Text", &number), kRegistryWrongType);
  EXPECT_EQ(number, 0u);
  u8 bytes[8];
  length = sizeof bytes;
  EXPECT_EQ(RegistryReadBinary(kWinHkeyCurrentUser, "Software\\Read", "All", bytes, &length),
            kRegistryWrongType);
  EXPECT_EQ(length, 0u);

  char* value = RegistryGetPathValue("HKCU\\Software\\Read\\All");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "-1");
  std::free(value);
  EXPECT_EQ(RegistryGetPathValue("HKCU\\Read"), nullptr);
  EXPECT_EQ(RegistryGetPathValue("HKCU\\Software\\Read\\Missing"), nullptr);
}

TEST_F(RegistryHelpers, ImportedScriptReadsBackAsItsSource) {
  const std::string script =
      "[HKCU\\Software\\Vemox Test]\n"
      "@=\"default text\"\n"
      "\"Path\"=\"C:\\\\Program Files\\\\Vemox\"\n"
      "\"Quoted\"=\"say \\\"hi\\\"\"\n"
      "\"Literal\"=\"%PATH% and a|b||c\"\n"
      "\"Count\"=dword:0000000a\n"
      "\"Blob\"=hex:01,02,ff\n"
      "[HKCU\\Software\\Vemox Test\\Sub]\n"
      "\"Unicode\"=\"\xC3\xA4\xE2\x82\xAC\"\n";
  ASSERT_TRUE(RegistryImportText(script.c_str(), static_cast<u32>(script.size())));
  std::string exported;
  ExportKey(kWinHkeyCurrentUser, "HKCU", "Software\\Vemox Test", &exported);
  EXPECT_EQ(exported, script);
  u32 count = 0;
  EXPECT_EQ(RegistryGetDword(kWinHkeyCurrentUser, "Software\\Vemox Test", "Count", &count), 0);
  EXPECT_EQ(count, 10u);

  // A key named twice gets the entries of both sections.
  const std::string twice =
      "[HKCU\\Software\\Twice]\n\"a\"=\"1\"\n[HKCU\\Software\\Other]\n\"b\"=\"2\"\n"
      "[HKCU\\Software\\twice]\n\"c\"=\"3\"\n";
  ASSERT_TRUE(RegistryImportText(twice.c_str(), static_cast<u32>(twice.size())));
  EXPECT_TRUE(RegistryHasValue(kWinHkeyCurrentUser, "Software\\Twice", "a"));
  EXPECT_TRUE(RegistryHasValue(kWinHkeyCurrentUser, "Software\\Twice", "c"));
}

TEST_F(RegistryHelpers, ScriptDeletionsAndRefusedEntries) {
  ASSERT_EQ(RegistrySetDword(kWinHkeyCurrentUser, "Software\\Test\\Deep\\Deeper", "x", 1), 0);
  ASSERT_EQ(RegistrySetValue(kWinHkeyCurrentUser, "Software\\Keep", "", kWinRegSz, "d", 2), 0);
  ASSERT_EQ(RegistrySetValue(kWinHkeyCurrentUser, "Software\\Keep", "Gone", kWinRegSz, "g", 2), 0);
  ASSERT_EQ(RegistrySetValue(kWinHkeyCurrentUser, "Software\\Keep", "Stays", kWinRegSz, "s", 2), 0);
  const std::string script =
      "[-HKCU\\Software\\Test]\n"
      "\"Ignored\"=\"not read\"\n"
      "[HKCU\\Software\\Keep]\n"
      "@=\n"
      "\"Gone\"=-\n";
  ASSERT_TRUE(RegistryImportText(script.c_str(), static_cast<u32>(script.size())));
  EXPECT_FALSE(RegistryKeyExists(kWinHkeyCurrentUser, "Software\\Test"));
  EXPECT_FALSE(RegistryHasValue(kWinHkeyCurrentUser, "Software\\Keep", ""));
  EXPECT_FALSE(RegistryHasValue(kWinHkeyCurrentUser, "Software\\Keep", "Gone"));
  EXPECT_TRUE(RegistryHasValue(kWinHkeyCurrentUser, "Software\\Keep", "Stays"));

  // Entries that would store something else than they say fail; the rest
  // of the script still applies.
  struct Bad {
    const char* script;
  } const bad[] = {
      {"[Nowhere\\Software\\Bad]\n\"v\"=\"x\"\n"},        {"[\\Software\\Bad]\n\"v\"=\"x\"\n"},
      {"[HKCU\\Software\\Bad]\n\"v\"=dword:123456789\n"}, {"[HKCU\\Software\\Bad]\n\"v\"=dword:zz\n"},
      {"[HKCU\\Software\\Bad]\n\"v\"=hex:01,0g\n"},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(RegistryImportText(b.script, static_cast<u32>(std::strlen(b.script)))) << b.script;
    EXPECT_FALSE(RegistryHasValue(kWinHkeyCurrentUser, "Software\\Bad", "v")) << b.script;
    EXPECT_FALSE(RegistryHasValue(kWinHkeyLocalMachine, "Software\\Bad", "v")) << b.script;
  }
  const std::string mixed = "[HKCU\\Software\\Bad]\n\"v\"=dword:zz\n\"w\"=\"ok\"\n";
  EXPECT_FALSE(RegistryImportText(mixed.c_str(), static_cast<u32>(mixed.size())));
  EXPECT_TRUE(RegistryHasValue(kWinHkeyCurrentUser, "Software\\Bad", "w"));

  // A header longer than a configuration name would put its entries under
  // the key before it: the script is refused whole.
  std::string longer =
      "[HKCU\\Software\\Before]\n\"a\"=\"1\"\n[HKCU\\Software\\" + std::string(300, 'k') + "]\n\"b\"=\"2\"\n";
  EXPECT_FALSE(RegistryImportText(longer.c_str(), static_cast<u32>(longer.size())));
  EXPECT_FALSE(RegistryKeyExists(kWinHkeyCurrentUser, "Software\\Before"));
}

TEST_F(RegistryHelpers, RegistryCommandDeletesTreesAndValues) {
  ASSERT_EQ(RegistrySetDword(kWinHkeyCurrentUser, "Software\\Test", "Level", 3), 0);
  ASSERT_EQ(RegistrySetDword(kWinHkeyCurrentUser, "Software\\Test", "Other", 4), 0);
  ASSERT_EQ(RegistrySetDword(kWinHkeyCurrentUser, "Software\\Test\\A\\B", "x", 1), 0);
  ASSERT_EQ(RegistrySetDword(kWinHkeyCurrentUser, "Software\\Test\\C", "x", 1), 0);

  EXPECT_TRUE(RegistryCommand("delete HKCU\\Software\\Test\\Level"));
  EXPECT_FALSE(RegistryHasValue(kWinHkeyCurrentUser, "Software\\Test", "Level"));
  EXPECT_TRUE(RegistryHasValue(kWinHkeyCurrentUser, "Software\\Test", "Other"));
  EXPECT_TRUE(RegistryKeyExists(kWinHkeyCurrentUser, "Software\\Test\\A\\B"));

  EXPECT_TRUE(RegistryCommand("DELETE HKCU\\Software\\Test\\"));
  EXPECT_FALSE(RegistryKeyExists(kWinHkeyCurrentUser, "Software\\Test"));
  EXPECT_TRUE(RegistryKeyExists(kWinHkeyCurrentUser, "Software"));

  // Deleting what is not there creates nothing.
  EXPECT_EQ(RegistryDelete(kWinHkeyCurrentUser, "Software\\Absent\\Key", "Value"), kWinErrorRegFileNotFound);
  EXPECT_EQ(RegistryDeleteKey(kWinHkeyCurrentUser, "Software\\Absent\\Key"), kWinErrorRegFileNotFound);
  EXPECT_FALSE(RegistryKeyExists(kWinHkeyCurrentUser, "Software\\Absent"));

  // The default value of a key right under the root goes alone.
  ASSERT_EQ(RegistrySetValue(kWinHkeyCurrentUser, "TopKey", "", kWinRegSz, "d", 2), 0);
  ASSERT_EQ(RegistrySetDword(kWinHkeyCurrentUser, "TopKey", "v", 1), 0);
  EXPECT_EQ(RegistryDelete(kWinHkeyCurrentUser, "TopKey", ""), 0);
  EXPECT_FALSE(RegistryHasValue(kWinHkeyCurrentUser, "TopKey", ""));
  EXPECT_TRUE(RegistryHasValue(kWinHkeyCurrentUser, "TopKey", "v"));

  // A whole root is never deleted through a path.
  EXPECT_FALSE(RegistryCommand("delete HKCU\\"));
  EXPECT_TRUE(RegistryKeyExists(kWinHkeyCurrentUser, "Software"));
  EXPECT_FALSE(RegistryCommand("list HKCU\\Software"));
}

TEST_F(RegistryHelpers, RegistryCommandImportsAFile) {
  std::string file = Path("script.reg");
  Write(file,
        "Windows Registry Editor Version 5.00\r\n\r\n[HKLM\\Software\\Imported]\r\n\"Name\"=\"value\"\r\n");
  EXPECT_TRUE(RegistryCommand(("import " + file).c_str()));
  EXPECT_EQ(ReadString(kWinHkeyLocalMachine, "Software\\Imported", "Name"), "value");
  EXPECT_TRUE(RegistryImportFile(Path("missing.reg").c_str()));  // nothing to apply
}

TEST_F(RegistryHelpers, EnumerationAndEmptyKeys) {
  ASSERT_EQ(RegistrySetDword(kWinHkeyCurrentUser, "Software\\List\\One", "v", 1), 0);
  ASSERT_EQ(RegistrySetDword(kWinHkeyCurrentUser, "Software\\List\\Two", "v", 2), 0);
  EXPECT_TRUE(RegistryIsKeyEmpty(kWinHkeyCurrentUser, "Software\\List", true));
  EXPECT_FALSE(RegistryIsKeyEmpty(kWinHkeyCurrentUser, "Software\\List", false));
  EXPECT_FALSE(RegistryIsKeyEmpty(kWinHkeyCurrentUser, "Software\\List\\One", false));
  EXPECT_FALSE(RegistryIsKeyEmpty(kWinHkeyCurrentUser, "Software\\Missing", true));
  OsHandle key = nullptr;
  ASSERT_TRUE(RegistryOpenKey(kWinHkeyCurrentUser, "Software\\List", &key));
  char name[8];
  u32 index = 0;
  std::vector<std::string> names;
  while (RegistryEnumKey(key, name, sizeof name, &index)) names.emplace_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(index, 3u);  // the failing call advances too
  char tiny[3];
  index = 0;
  EXPECT_FALSE(RegistryEnumKey(key, tiny, sizeof tiny, &index));  // "One" needs four bytes
  EXPECT_STREQ(tiny, "");
  // Opened for enumeration: writes through it are refused.
  u32 value = 5;
  EXPECT_EQ(LoadRegistry().RegSetValueExW(key, "w", 0, kWinRegDword, reinterpret_cast<u8*>(&value), 4),
            kWinErrorRegAccessDenied);
  RegistryCloseKey(key);
  EXPECT_FALSE(RegistryOpenKey(kWinHkeyCurrentUser, "Software\\Missing", &key));
  EXPECT_EQ(key, nullptr);
}

class RegistryLoader : public load_test::LoadFixture {};

TEST_F(RegistryLoader, BindsTheStandInAndFallsBackWhenRefused) {
  CLoadRegistry& loader = LoadRegistry();
  loader.Unload();
  loader.ResetFailed();
  ASSERT_EQ(RegistrySetDword(kWinHkeyCurrentUser, "Software\\Loader", "v", 1), 0);
  EXPECT_TRUE(loader.IsLoaded());

  WriteLoad("1=advapi32,none\n");
  loader.Unload();
  loader.ResetFailed();
  u32 value = 0;
  EXPECT_EQ(RegistryGetDword(kWinHkeyCurrentUser, "Software\\Loader", "v", &value), 0);
  EXPECT_EQ(value, 1u);
  EXPECT_FALSE(loader.IsLoaded());  // served by the link-time functions
  WriteLoad("");
  loader.ResetFailed();  // tries the library again
  EXPECT_EQ(RegistryGetDword(kWinHkeyCurrentUser, "Software\\Loader", "v", &value), 0);
  EXPECT_TRUE(loader.IsLoaded());
}

TEST(RegistryConversions, TextDataAndNames) {
  char16_t* wide = nullptr;
  u32 bytes = 0;
  const u8 text[] = {'a', 'b', 0, 'c'};
  ASSERT_TRUE(CLoadRegistry::TextToData(text, 4, &wide, &bytes));
  EXPECT_EQ(bytes, 6u);  // "ab" and its zero: the text ends at the zero
  EXPECT_EQ(std::u16string(wide), u"ab");
  std::free(wide);

  u8 buffer[8] = {'x', 0, 'y', 0, 0, 0, 0x55, 0x55};
  u32 length = 6;
  ASSERT_TRUE(CLoadRegistry::DataToText(buffer, sizeof buffer, &length));
  EXPECT_STREQ(reinterpret_cast<char*>(buffer), "xy");
  EXPECT_EQ(length, 2u);

  char name[4];
  EXPECT_EQ(CLoadRegistry::NameToText(u"abc", name, sizeof name), 3);
  EXPECT_STREQ(name, "abc");
  EXPECT_EQ(CLoadRegistry::NameToText(u"abcd", name, sizeof name), -1);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(CLoadRegistry::NameToText(u"\x00E4\x00E4", name, 4), -1);  // four bytes and no room for the zero
}

}  // namespace
