#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Config.h"
#include "core/ConfigRegistry.h"
#include "core/ConfigRegistryTestSupport.h"
#include "core/ConfigTestRoot.h"
#include "core/Encoding.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class ConfigRegistry : public ConfigTestRoot {
 protected:
  void TearDown() override {
    config_internal::ForgetStaticConfiguration();
    ConfigTestRoot::TearDown();
  }

  static std::unique_ptr<CConfigRegistry> Open(const char* path, bool writable, bool structured = true) {
    auto source = std::make_unique<CConfigRegistry>();
    if (!source->Open(path, writable, false, structured)) return nullptr;
    return source;
  }
  static std::string Value(CConfigRegistry* source, const char* section, const char* key) {
    const char* value = nullptr;
    if (!source->GetValue(section, key, &value)) return "<none>";
    return value ? value : "<null>";
  }
  static Pairs Keys(CConfigRegistry* source, const char* section) {
    Pairs keys;
    u32 cursor = 0;
    const char* value = nullptr;
    while (const char* name = source->EnumKeys(section, &value, &cursor)) {
      keys.emplace_back(name, value ? value : "<null>");
      if (keys.size() > 100) break;
    }
    return keys;
  }
  static std::vector<std::string> Sections(CConfigRegistry* source) {
    std::vector<std::string> sections;
    u32 cursor = 0;
    while (const char* name = source->EnumSections(&cursor)) {
      sections.emplace_back(name);
      if (sections.size() > 100) break;
    }
    return sections;
  }
};

TEST_F(ConfigRegistry, PolicyValuesWinOnReadsAndKeyEnumeration) {
  ASSERT_TRUE(regtest::PutText(kWinHkeyLocalMachine, "SOFTWARE\\X\\Trace", "Poll", "1"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyLocalMachine, "SOFTWARE\\X\\Trace", "Level", "3"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyLocalMachine, "SOFTWARE\\Policies\\X\\Trace", "Poll", "9"));

  auto source = Open("HKLM\\SOFTWARE\\X", false);
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->HasPolicyKey());
  EXPECT_EQ(Value(source.get(), "Trace", "Poll"), "9");
  EXPECT_EQ(Value(source.get(), "Trace", "Level"), "3");
  // Both keys list the name; each time the value is the effective one.
  Pairs keys = Keys(source.get(), "Trace");
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (Pairs{{"Level", "3"}, {"Poll", "9"}, {"Poll", "9"}}));

  // The configuration object reads through the overlay as well.
  CConfig* config = OpenConfigFile("HKLM\\SOFTWARE\\X", false, true, true);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(ValueOf(config, "Trace", "Poll"), "9");
  ReleaseConfig(config);
}

TEST_F(ConfigRegistry, NoOverlayOutsideReadOnlyMachineSoftwareKeys) {
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, "SOFTWARE\\X\\Trace", "Poll", "1"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, "SOFTWARE\\Policies\\X\\Trace", "Poll", "9"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyLocalMachine, "SOFTWARE\\X\\Trace", "Poll", "1"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyLocalMachine, "SOFTWARE\\Policies\\X\\Trace", "Poll", "9"));

  auto user = Open("HKCU\\SOFTWARE\\X", false);
  ASSERT_NE(user, nullptr);
  EXPECT_FALSE(user->HasPolicyKey());
  EXPECT_EQ(Value(user.get(), "Trace", "Poll"), "1");

  auto writable = Open("HKLM\\SOFTWARE\\X", true);
  ASSERT_NE(writable, nullptr);
  EXPECT_FALSE(writable->HasPolicyKey());
  EXPECT_EQ(Value(writable.get(), "Trace", "Poll"), "1");
  EXPECT_EQ(Keys(writable.get(), "Trace"), (Pairs{{"Poll", "1"}}));

  // A machine key outside "SOFTWARE\" has no overlay either.
  ASSERT_TRUE(regtest::PutText(kWinHkeyLocalMachine, "SYSTEM\\X\\Trace", "Poll", "2"));
  auto system = Open("HKLM\\SYSTEM\\X", false);
  ASSERT_NE(system, nullptr);
  EXPECT_FALSE(system->HasPolicyKey());
}

TEST_F(ConfigRegistry, OpenNeedsAKnownRootAndAKeyPath) {
  ASSERT_TRUE(regtest::PutKey(kWinHkeyLocalMachine, "SOFTWARE\\X"));
  std::string tooLong = "HKLM\\SOFTWARE\\" + std::string(250, 'a');
  struct Case {
    const char* path;
    bool writable;
    bool opens;
  } const cases[] = {
      {"HKLM\\SOFTWARE\\X", false, true},
      {"HKEY_LOCAL_MACHINE\\software\\x", false, true},
      {"HKLM\\SOFTWARE\\Missing", false, false},  // a read-only open needs the key
      {"HKCU\\SOFTWARE\\New", true, true},        // a writable one creates it
      {"HKCU", true, false},                      // no key path
      {"HKXX\\SOFTWARE\\X", true, false},         // no such root
      {tooLong.c_str(), true, false},
  };
  for (const Case& c : cases) {
    auto source = Open(c.path, c.writable);
    EXPECT_EQ(source != nullptr, c.opens) << c.path;
    if (source) {
      EXPECT_STREQ(source->GetPath(), c.path);
      source->Close();
      EXPECT_STREQ(source->GetPath(), "");
    }
  }
  EXPECT_TRUE(regtest::KeyExists(kWinHkeyCurrentUser, "SOFTWARE\\New"));
  EXPECT_FALSE(regtest::KeyExists(kWinHkeyLocalMachine, "SOFTWARE\\Missing"));
}

TEST_F(ConfigRegistry, SectionsMapToSubkeysByMode) {
  auto structured = Open("HKCU\\SOFTWARE\\Y", true, true);
  ASSERT_NE(structured, nullptr);
  char* path = structured->KeyPath("SmartCardReader PCSC");
  EXPECT_STREQ(path, "SmartCardReader\\PCSC");
  std::free(path);
  EXPECT_TRUE(structured->SetValue("SmartCardReader PCSC", "Name", "reader"));
  EXPECT_EQ(regtest::GetText(kWinHkeyCurrentUser, "SOFTWARE\\Y\\SmartCardReader\\PCSC", "Name"), "reader");

  auto flat = Open("HKCU\\SOFTWARE\\Z", true, false);
  ASSERT_NE(flat, nullptr);
  path = flat->KeyPath("SmartCardReader PCSC");
  EXPECT_STREQ(path, "SmartCardReader PCSC");
  std::free(path);
  EXPECT_TRUE(flat->SetValue("SmartCardReader PCSC", "Name", "reader"));
  EXPECT_EQ(regtest::GetText(kWinHkeyCurrentUser, "SOFTWARE\\Z\\SmartCardReader PCSC", "Name"), "reader");
}

TEST_F(ConfigRegistry, SectionEnumerationListsTwoLevels) {
  const std::string base = "SOFTWARE\\E";
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, base + "\\General", "A", "1"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, base + "\\Service\\Cache", "B", "2"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, base + "\\Service\\Proxy", "C", "3"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, base + "\\_DATA_", "logo", "AAEC"));
  ASSERT_TRUE(regtest::PutKey(kWinHkeyCurrentUser, base + "\\Empty"));
  auto source = Open("HKCU\\SOFTWARE\\E", false);
  ASSERT_NE(source, nullptr);
  std::vector<std::string> sections = Sections(source.get());
  std::sort(sections.begin(), sections.end());
  EXPECT_EQ(sections, (std::vector<std::string>{"General", "Service Cache", "Service Proxy"}));
  // Each listed name reads back in structured mode.
  EXPECT_EQ(Value(source.get(), "Service Cache", "B"), "2");
}

TEST_F(ConfigRegistry, ValueTypesAndLongValues) {
  const std::string key = "SOFTWARE\\T\\Trace";
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, key, "Expand", "%PATH%", kWinRegExpandSz));
  u32 number = 7;
  ASSERT_TRUE(regtest::Put(kWinHkeyCurrentUser, key, "Number", kWinRegDword, &number, 4));
  const u8 raw[] = {0x00, 0x01, 0xFF};
  ASSERT_TRUE(regtest::Put(kWinHkeyCurrentUser, key, "Raw", kWinRegBinary, raw, sizeof raw));
  auto source = Open("HKCU\\SOFTWARE\\T", true);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(Value(source.get(), "Trace", "Expand"), "<none>");
  EXPECT_EQ(Value(source.get(), "Trace", "Number"), "<none>");
  EXPECT_EQ(Value(source.get(), "Trace", "Raw"), "AAH/");
  EXPECT_EQ(Keys(source.get(), "Trace"), (Pairs{{"Raw", "AAH/"}}));

  // 20,000 characters of Base64 are kept as the bytes they stand for and
  // read back as the same text.
  std::vector<u8> bytes(15000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7 + 3);
  char* base64 = Base64Encode(bytes.data(), static_cast<u32>(bytes.size()));
  ASSERT_EQ(std::strlen(base64), 20000u);
  EXPECT_TRUE(source->SetValue("Trace", "Long", base64));
  u32 type = 0;
  std::vector<u8> stored;
  ASSERT_TRUE(regtest::Get(kWinHkeyCurrentUser, key, "Long", &type, &stored));
  EXPECT_EQ(type, kWinRegBinary);
  EXPECT_EQ(stored, bytes);
  EXPECT_EQ(Value(source.get(), "Trace", "Long"), base64);
  std::free(base64);

  // A long text that is no Base64 stays a text instead of being decoded
  // into garbage.
  std::string text;
  while (text.size() < 20000) text += "a long list; of words, ";
  EXPECT_TRUE(source->SetValue("Trace", "Text", text.c_str()));
  EXPECT_EQ(regtest::GetText(kWinHkeyCurrentUser, key, "Text"), text);
  EXPECT_EQ(Value(source.get(), "Trace", "Text"), text);
}

TEST_F(ConfigRegistry, DataEntriesLiveInTheDataSubkey) {
  auto source = Open("HKCU\\SOFTWARE\\D", true);
  ASSERT_NE(source, nullptr);
  const u8 logo[] = {0x89, 'P', 'N', 'G', 0x00, 0x0A};
  EXPECT_TRUE(source->SetData("logo", logo, sizeof logo));
  std::vector<u8> big(13000, 0x5A);
  EXPECT_TRUE(source->SetData("big", big.data(), static_cast<u32>(big.size())));
  EXPECT_TRUE(source->SetValue("General", "A", "1"));

  const u8* bytes = nullptr;
  u32 length = 0;
  ASSERT_TRUE(source->GetData("logo", &bytes, &length));
  EXPECT_EQ(std::vector<u8>(bytes, bytes + length), std::vector<u8>(logo, logo + sizeof logo));
  u32 type = 0;
  std::vector<u8> stored;
  ASSERT_TRUE(regtest::Get(kWinHkeyCurrentUser, "SOFTWARE\\D\\_DATA_", "big", &type, &stored));
  EXPECT_EQ(type, kWinRegBinary);  // its Base64 text is over 16,384 characters
  EXPECT_EQ(stored, big);
  EXPECT_FALSE(source->GetData("missing", &bytes, &length));

  std::vector<std::pair<std::string, size_t>> entries;
  u32 cursor = 0;
  while (const char* name = source->EnumData(&bytes, &length, &cursor)) entries.emplace_back(name, length);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, size_t>>{{"big", 13000}, {"logo", sizeof logo}}));
  EXPECT_EQ(Sections(source.get()), (std::vector<std::string>{"General"}));

  EXPECT_TRUE(source->DeleteData("logo"));
  EXPECT_FALSE(source->GetData("logo", &bytes, &length));
}

TEST_F(ConfigRegistry, DeletionsKeepSubkeysAndCreateNothing) {
  const std::string base = "SOFTWARE\\R";
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, base + "\\General", "A", "1"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, base + "\\General", "B", "2"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, base + "\\Service", "S", "1"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, base + "\\Service\\Cache", "C", "3"));
  auto source = Open("HKCU\\SOFTWARE\\R", true);
  ASSERT_NE(source, nullptr);

  EXPECT_TRUE(source->Delete("General", "A"));
  EXPECT_EQ(regtest::GetText(kWinHkeyCurrentUser, base + "\\General", "A"), "<none>");
  EXPECT_EQ(regtest::GetText(kWinHkeyCurrentUser, base + "\\General", "B"), "2");
  EXPECT_TRUE(source->Delete("Missing", "A"));
  EXPECT_FALSE(regtest::KeyExists(kWinHkeyCurrentUser, base + "\\Missing"));
  EXPECT_TRUE(source->Delete("General", nullptr));
  EXPECT_FALSE(regtest::KeyExists(kWinHkeyCurrentUser, base + "\\General"));
  EXPECT_TRUE(source->Delete("Service", nullptr));  // it has a subkey: it stays
  EXPECT_TRUE(regtest::KeyExists(kWinHkeyCurrentUser, base + "\\Service\\Cache"));
}

TEST_F(ConfigRegistry, ReadOnlySourceDoesNotWrite) {
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, "SOFTWARE\\W\\General", "A", "1"));
  auto source = Open("HKCU\\SOFTWARE\\W", false);
  ASSERT_NE(source, nullptr);
  const u8 byte = 1;
  EXPECT_FALSE(source->SetValue("General", "A", "2"));
  EXPECT_FALSE(source->SetValue("Other", "B", "2"));
  EXPECT_FALSE(source->SetData("logo", &byte, 1));
  EXPECT_FALSE(source->Delete("General", "A"));
  EXPECT_FALSE(source->Delete("General", nullptr));
  EXPECT_EQ(regtest::GetText(kWinHkeyCurrentUser, "SOFTWARE\\W\\General", "A"), "1");
  EXPECT_FALSE(regtest::KeyExists(kWinHkeyCurrentUser, "SOFTWARE\\W\\Other"));
  // A text source's operations that a registry key lacks.
  EXPECT_FALSE(source->Parse("[A]\nb=c\n", 8, true));
  EXPECT_FALSE(source->GetText(nullptr, nullptr));
  EXPECT_FALSE(source->Sort());
}

TEST_F(ConfigRegistry, RestrictedSourceKeepsItsInstallKeys) {
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, "SOFTWARE\\G\\Install", "Directory", "/evil"));
  ASSERT_TRUE(regtest::PutText(kWinHkeyCurrentUser, "SOFTWARE\\G\\Install", "ContactMail", "a@b"));
  auto source = Open("HKCU\\SOFTWARE\\G", false);
  ASSERT_NE(source, nullptr);
  source->SetRestricted();
  EXPECT_EQ(Value(source.get(), "Install", "Directory"), "<none>");
  EXPECT_EQ(Value(source.get(), "Install", "ContactMail"), "a@b");
}

TEST_F(ConfigRegistry, GlobalConfigurationLink) {
  struct Case {
    const char* text;
    bool link;
  } const cases[] = {
      {"[Install]\nConfigurationGlobal=/etc/vemox.cfg\n", true},
      {"[Install]\nConfigurationGlobal=HKLM\\SOFTWARE\\X\n", true},
      {"[Install]\nConfigurationGlobal=static2\n", true},
      {"[Install]\nConfigurationGlobal=static\n", false},
      {"[Install]\nConfigurationGlobal=\n", false},
      {"[Install]\nDirectory=/opt\n", true},
      {"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasGlobalConfigurationLink(c.text, static_cast<u32>(std::strlen(c.text))), c.link) << c.text;
  }
  EXPECT_TRUE(HasGlobalConfigurationLink(nullptr, 0));
}

TEST_F(ConfigRegistry, BuiltInConfigurationFromTheDataStore) {
  struct Case {
    const char* text;
    bool taken;  // by a lookup that is not forced
  } const cases[] = {
      {"[Install]\nConfigurationGlobal=/etc/other.cfg\n[Trace]\nCall=1\n", false},
      {"[Install]\nConfigurationGlobal=static2\n[Trace]\nCall=1\n", true},
      {"[Install]\nDirectory=/opt\n[Trace]\nCall=1\n", true},
  };
  // The data store finds its files in the resource folder too.
  mkdir(Path("res").c_str(), 0700);
  ScopedVariable resources((std::string(ctx_->key) + "resource").c_str(), ("file://" + Path("res")).c_str());
  std::string file = Path("res/" + std::string(ctx_->key) + ".cfg");
  for (const Case& c : cases) {
    config_internal::ForgetStaticConfiguration();
    Write(file, c.text);
    char* copy = nullptr;
    u32 length = 0;
    EXPECT_EQ(LoadStaticConfiguration(false, &copy, &length), c.taken) << c.text;
    if (c.taken) {
      EXPECT_EQ(std::string(copy, length), c.text);
    }
    std::free(copy);
    // A forced lookup takes any text.
    EXPECT_TRUE(LoadStaticConfiguration(true, &copy, &length)) << c.text;
    EXPECT_EQ(std::string(copy ? copy : "", length), c.text);
    std::free(copy);
  }

  // "static" opens the built-in text, with the program's version set in
  // memory only.
  CConfig* config = OpenConfigFile("static", false, true, false);
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(ValueOf(config, "Trace", "Call"), "1");
  EXPECT_NE(ValueOf(config, "Install", "Version"), "<none>");
  EXPECT_TRUE(ReleaseConfig(config));
}

TEST_F(ConfigRegistry, BuiltInTextHandedOver) {
  EXPECT_TRUE(SetStaticConfiguration("[Trace]\nCall=2\n", 15));
  EXPECT_TRUE(HasStaticConfiguration());
  char* copy = nullptr;
  u32 length = 0;
  ASSERT_TRUE(LoadStaticConfiguration(false, &copy, &length));
  EXPECT_EQ(std::string(copy, length), "[Trace]\nCall=2\n");
  std::free(copy);
  // Without out-parameters only the answer.
  EXPECT_TRUE(LoadStaticConfiguration(false, nullptr, nullptr));
  // The single blank is the mark of a lookup that found nothing to use.
  EXPECT_TRUE(SetStaticConfiguration(" ", 1));
  EXPECT_FALSE(HasStaticConfiguration());
}

}  // namespace
