// The embedded data store: record lists and containers, where modules keep
// them (resource, sidecar, trailer), safe extraction, the process-wide
// store and its lookups, issuer search and the named variables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/Bytes.h"
#include "common/DerWriter.h"
#include "core/Compress.h"
#include "core/ConfigRegistry.h"
#include "core/ConfigTestRoot.h"
#include "system/DataStore.h"
#include "system/OsModule.h"

namespace {

using Bytes = std::vector<u8>;
using Files = std::map<std::string, std::string>;
using testbytes::PutBe32;

std::string Text(const DataStoreEntry* e) {
  return std::string(reinterpret_cast<const char*>(e->data), e->size);
}

DataStoreEntry* Add(DataStoreEntry* list, const std::string& name, const std::string& data) {
  return DataStoreAddEntry(list, name.c_str(), reinterpret_cast<const u8*>(data.data()),
                           static_cast<u32>(data.size()));
}

// Names in list order, and the whole list as name -> content.
std::vector<std::string> Names(const DataStoreEntry* list) {
  std::vector<std::string> out;
  for (const DataStoreEntry* e = list; e; e = e->next) out.push_back(e->name);
  return out;
}
Files Contents(const DataStoreEntry* list) {
  Files out;
  for (const DataStoreEntry* e = list; e; e = e->next) out[e->name] = Text(e);
  return out;
}

// Text large and repetitive enough to compress below its own size.
std::string Filler(const std::string& seed, size_t n = 600) {
  std::string out;
  while (out.size() < n) out += seed + " ";
  return out;
}

Bytes Container(const DataStoreEntry* list, bool protect) {
  u32 n = 0;
  u8* block = DataStoreSerialize(list, protect, &n);
  Bytes out = block ? Bytes(block, block + n) : Bytes{};
  std::free(block);
  return out;
}

// A record list packed into a plain container by hand, padded as asked.
Bytes PackPlain(const Bytes& records, bool zeroPad) {
  Bytes compressed(records);
  u32 c = static_cast<u32>(compressed.size());
  EXPECT_TRUE(CompressData(compressed.data(), &c, c, kCompressOwn, false));
  compressed.resize(c);
  Bytes out = {'T', 'B'};
  PutBe32(out, static_cast<u32>(records.size()));
  out.insert(out.end(), compressed.begin(), compressed.end());
  u32 pad = 8 - c % 8;
  if (zeroPad && pad == 8) pad = 0;
  for (u32 i = 0; i < pad; ++i) out.push_back(zeroPad ? 0 : static_cast<u8>(pad));
  return out;
}

void Record(Bytes* out, const std::string& name, const std::string& data, u32 declared) {
  out->push_back(static_cast<u8>(name.size()));
  out->insert(out->end(), name.begin(), name.end());
  PutBe32(*out, declared);
  out->insert(out->end(), data.begin(), data.end());
}

class DataStoreTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    char path[kMaxPath];
    if (OsGetLibraryPath(path, sizeof path)) savedLibrary_ = path;
    DataStoreReleaseProcessLists();
  }
  void TearDown() override {
    DataStoreReleaseProcessLists();
    // A loaded store hands its configuration file to the built-in
    // configuration; later tests must not read it.
    config_internal::ForgetStaticConfiguration();
    OsSetLibraryPath(savedLibrary_.c_str());
    ConfigTestRoot::TearDown();
  }

  std::string Make(const std::string& relative) const {
    std::string path = Path(relative);
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
      mkdir(path.substr(0, at).c_str(), 0700);
    }
    return path;
  }
  void WriteTree(const std::string& folder, const Files& files) const {
    for (const auto& [name, content] : files) Write(Make(folder + "/" + name), content);
  }
  static void WriteBytes(const std::string& path, const Bytes& bytes) {
    OsTestRoot::WriteText(path, std::string(bytes.begin(), bytes.end()));
  }
  static Bytes ReadBytes(const std::string& path) { return testbytes::Text(OsTestRoot::ReadText(path)); }

  // A copy of a small ELF library under a new name: a module whose
  // resources can be written.
  std::string CopyModule(const std::string& relative) const {
    std::string path = Make(relative);
    WriteBytes(path, ReadBytes(VEMOX_FAKE_LOAD));
    return path;
  }

  // The store of the tree for the module tests: a folder of files,
  // sub-folders, a dot file (left out) and an empty file (left out).
  Files TreeFiles() const {
    return {{"a.txt", Filler("alpha")},
            {"sub/b.bin", Filler("beta")},
            {"sub/deeper/c.cfg", Filler("[General]\ngamma=1\n")},
            {std::string(ctx_->key) + ".cfg", "[General]\nFromStore=1\n" + Filler("#pad")}};
  }

  std::string savedLibrary_;
};

// ---- record lists and containers ----

TEST_F(DataStoreTest, SerializeAndParseReverseTheList) {
  DataStoreEntry* list = Add(nullptr, "one", Filler("1"));
  list = Add(list, "two/2.txt", Filler("2"));
  list = Add(list, std::string(128, 'n'), Filler("long name"));
  list = Add(list, "three", Filler("3"));
  for (bool protect : {false, true}) {
    Bytes container = Container(list, protect);
    ASSERT_GT(container.size(), 6u);
    EXPECT_EQ(container[0], protect ? 't' : 'T');
    EXPECT_EQ(container[1], protect ? 'b' : 'B');
    EXPECT_EQ((container.size() - 6) % 8, 0u);
    DataStoreEntry* back = DataStoreParse(container.data(), static_cast<u32>(container.size()));
    // The 128-character name is passed over; the order is reversed.
    EXPECT_EQ(Names(back), (std::vector<std::string>{"one", "two/2.txt", "three"}));
    EXPECT_EQ(Text(DataStoreFind(back, "TWO/2.TXT")), Filler("2"));
    DataStoreFree(back);
  }
  DataStoreFree(list);
}

// What does not compress (a tiny list, random bytes) goes into stored
// blocks: the container is longer than the list and reads back whole.
TEST_F(DataStoreTest, ContentThatDoesNotCompressIsStored) {
  std::string random(70000, '\0');
  u32 state = 0x2545F491;
  for (char& c : random) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  for (const std::string& content : {std::string("xyz"), random}) {
    SCOPED_TRACE(content.size());
    DataStoreEntry* list = Add(nullptr, "a", content);
    for (bool protect : {false, true}) {
      Bytes container = Container(list, protect);
      ASSERT_GT(container.size(), 5 + 1 + content.size());
      EXPECT_LE(container.size(), DataStoreContainerRoom(static_cast<u32>(6 + content.size())));
      DataStoreEntry* back = DataStoreParse(container.data(), static_cast<u32>(container.size()));
      ASSERT_EQ(Names(back), std::vector<std::string>{"a"});
      EXPECT_EQ(Text(back), content);
      DataStoreFree(back);
    }
    DataStoreFree(list);
  }
  // In place, without room to grow, it still fails and leaves the list.
  Bytes records;
  Record(&records, "a", "xyz", 3);
  Bytes buffer = records;
  u32 n = static_cast<u32>(buffer.size());
  EXPECT_FALSE(DataStorePackContainer(false, buffer.data(), &n));
  EXPECT_EQ(buffer, records);
  u32 none = 0;
  EXPECT_EQ(DataStoreSerialize(nullptr, false, &none), nullptr);
}

TEST_F(DataStoreTest, BrokenContainersAreRefused) {
  Bytes records;
  Record(&records, "file", Filler("x"), static_cast<u32>(Filler("x").size()));
  Bytes good = PackPlain(records, false);
  struct Case {
    const char* what;
    Bytes container;
  };
  std::vector<Case> cases;
  cases.push_back({"six bytes", Bytes(good.begin(), good.begin() + 6)});
  Bytes c = good;
  c[0] = 'X';
  cases.push_back({"other magic", c});
  c = good;
  c[2] = 0x08;  // plain length 0x08xxxxxx
  cases.push_back({"plain length above the limit", c});
  cases.push_back({"payload not a multiple of 8", Bytes(good.begin(), good.end() - 1)});
  c = good;
  c.back() = 9;
  cases.push_back({"pad count above 8", c});
  c = good;
  c[8] ^= 0xFF;
  cases.push_back({"damaged stream", c});
  c = good;
  c[0] = 't';
  c[1] = 'b';
  cases.push_back({"plain data marked protected", c});
  for (const Case& k : cases) {
    EXPECT_EQ(DataStoreParse(k.container.data(), static_cast<u32>(k.container.size())), nullptr) << k.what;
  }
  DataStoreEntry* list = DataStoreParse(good.data(), static_cast<u32>(good.size()));
  EXPECT_EQ(Names(list), std::vector<std::string>{"file"});
  DataStoreFree(list);
}

TEST_F(DataStoreTest, ZeroPadCountCutsNothing) {
  Bytes records;
  Record(&records, "file", Filler("zero pad"), static_cast<u32>(Filler("zero pad").size()));
  Bytes container = PackPlain(records, true);
  ASSERT_EQ(container.back(), 0);
  DataStoreEntry* list = DataStoreParse(container.data(), static_cast<u32>(container.size()));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Text(list), Filler("zero pad"));
  DataStoreFree(list);
}

TEST_F(DataStoreTest, DamagedRecordListKeepsTheRecordsBeforeIt) {
  Bytes records;
  Record(&records, "first", Filler("1"), static_cast<u32>(Filler("1").size()));
  Record(&records, "empty", "", 0);  // adds nothing
  Record(&records, "second", Filler("2"), static_cast<u32>(Filler("2").size()));
  Record(&records, "last", "short", 0xFFFFFFF0);  // declares more than is left
  Bytes container = PackPlain(records, false);
  DataStoreEntry* list = DataStoreParse(container.data(), static_cast<u32>(container.size()));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"second", "first"}));
  DataStoreFree(list);
}

TEST_F(DataStoreTest, PackContainerClearsTheRestOfTheBuffer) {
  Bytes records;
  Record(&records, "file", Filler("pack"), static_cast<u32>(Filler("pack").size()));
  Bytes buffer = records;
  u32 n = static_cast<u32>(buffer.size());
  ASSERT_TRUE(DataStorePackContainer(false, buffer.data(), &n));
  ASSERT_LT(n, buffer.size());
  for (size_t i = n; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0) << i;
  u8* block = static_cast<u8*>(std::malloc(n));
  std::memcpy(block, buffer.data(), n);
  ASSERT_TRUE(DataStoreUnpackContainer(&block, &n));
  EXPECT_EQ(Bytes(block, block + n), records);
  std::free(block);
}

// ---- list operations ----

TEST_F(DataStoreTest, ListOperations) {
  DataStoreEntry* list = Add(nullptr, "logo.ico", "icon");
  list = Add(list, "a.txt", "A");
  EXPECT_EQ(Add(list, "", "x"), list);
  EXPECT_EQ(Add(list, "zero", ""), list);
  EXPECT_EQ(DataStoreAddBase64(list, "b64", ""), list);
  list = DataStoreAddBase64(list, "b64", "aGVsbG8=");
  EXPECT_EQ(Text(DataStoreFind(list, "B64")), "hello");
  EXPECT_EQ(Text(DataStoreFind(list, "LOGO.ICO")), "icon");
  EXPECT_EQ(DataStoreCopyEntry(list, ""), nullptr);
  DataStoreEntry* copy = DataStoreCopyEntry(list, "A.TXT");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->next, nullptr);
  EXPECT_NE(copy->data, DataStoreFind(list, "a.txt")->data);

  // Merge: same names take the second list's data, new names are prepended.
  DataStoreEntry* second = Add(nullptr, "A.txt", "changed");
  second = Add(second, "new.txt", "N");
  list = DataStoreMerge(list, second);
  EXPECT_EQ(Contents(list),
            (Files{{"a.txt", "changed"}, {"b64", "hello"}, {"logo.ico", "icon"}, {"new.txt", "N"}}));

  // Diff: what the other holds new or changed, without the skipped names.
  DataStoreEntry* other = Add(nullptr, "a.txt", "changed");
  other = Add(other, "b64", "hellO");
  other = Add(other, "logo.ico", "other icon");
  other = Add(other, "tool.DLL", "module");
  other = Add(other, "only.txt", "O");
  DataStoreEntry* diff = DataStoreDiff(list, other);
  EXPECT_EQ(Contents(diff), (Files{{"b64", "hellO"}, {"only.txt", "O"}}));
  for (DataStoreEntry* l : {list, second, other, diff, copy}) DataStoreFree(l);

  struct Skip {
    const char* name;
    bool skipped;
  };
  const Skip skips[] = {{"logo.ico", true}, {"logo2.ico", true},  {"LOGO.ICO", false}, {"x.dll", true},
                        {"x.Exe", true},    {"x.dll.txt", false}, {"vemox.so", true},  {"readme", false}};
  for (const Skip& s : skips) EXPECT_EQ(DataStoreIsDiffSkipped(s.name), s.skipped) << s.name;
}

TEST_F(DataStoreTest, ExtractableRefusesOnlyTheStaticConfiguration) {
  std::string key = ctx_->key;
  struct Case {
    std::string name;
    std::string text;
    bool extractable;
  };
  const Case cases[] = {
      {key + ".cfg", "[Install]\nConfigurationGlobal=static\n", false},
      {key + "-x.CONF", "[Install]\nConfigurationGlobal=\n", false},
      {key + ".cfg", "[Install]\nConfigurationGlobal=HKLM\\SOFTWARE\\X\n", true},
      {key + ".cfg", "[General]\nA=1\n", true},
      {"other.cfg", "[Install]\nConfigurationGlobal=static\n", true},
      {key + ".txt", "[Install]\nConfigurationGlobal=static\n", true},
  };
  for (const Case& c : cases) {
    DataStoreEntry* e = Add(nullptr, c.name, c.text);
    EXPECT_EQ(DataStoreIsExtractable(e), c.extractable) << c.name << ": " << c.text;
    DataStoreFree(e);
  }
}

TEST_F(DataStoreTest, NamedValuesMatchExactly) {
  DataStoreEntry* list = NamedValueSet(nullptr, "Name", "one");
  list = NamedValueSet(list, "name", "two");
  EXPECT_STREQ(NamedValueFind(list, "Name"), "one");
  EXPECT_STREQ(NamedValueFind(list, "name"), "two");
  EXPECT_EQ(DataStoreFind(list, "name")->size, 4u) << "the terminator counts";
  list = NamedValueSet(list, "Name", "three");
  EXPECT_STREQ(NamedValueFind(list, "Name"), "three");
  list = NamedValueSet(list, "Name", nullptr);
  EXPECT_EQ(NamedValueFind(list, "Name"), nullptr);
  EXPECT_EQ(Names(list), std::vector<std::string>{"name"});
  DataStoreFree(list);

  // The process-wide list from several threads.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        std::string name = "v" + std::to_string(t) + "_" + std::to_string(i % 10);
        DataStoreSetVariable(name.c_str(), std::to_string(i).c_str());
        std::free(DataStoreGetVariable(name.c_str()));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  char* value = DataStoreGetVariable("v2_9");
  EXPECT_STREQ(value, "199");
  std::free(value);
}

// ---- folders ----

TEST_F(DataStoreTest, LoadDirectoryNamesFilesBelowTheRoot) {
  WriteTree("tree", TreeFiles());
  Write(Make("tree/.hidden"), "hidden");
  Write(Make("tree/empty.txt"), "");
  DataStoreEntry* list = DataStoreLoadDirectory(nullptr, nullptr, Path("tree").c_str());
  EXPECT_EQ(Contents(list), TreeFiles());
  DataStoreFree(list);
  list = DataStoreLoadDirectory(nullptr, Path("").c_str(), Path("tree/sub").c_str());
  EXPECT_EQ(Contents(list), (Files{{"tree/sub/b.bin", Filler("beta")},
                                   {"tree/sub/deeper/c.cfg", Filler("[General]\ngamma=1\n")}}));
  DataStoreFree(list);
  EXPECT_EQ(DataStoreLoadDirectory(nullptr, nullptr, ""), nullptr);
}

TEST_F(DataStoreTest, ExtractionStaysInsideTheTarget) {
  DataStoreEntry* list = Add(nullptr, "ok/inner.txt", Filler("inner"));
  for (const char* bad : {"../escape.txt", "ok/../../escape2.txt", "/abs-escape.txt", "..\\escape3.txt"}) {
    list = Add(list, bad, Filler("bad"));
  }
  list = Add(list, "plain.txt", Filler("plain"));
  Bytes container = Container(list, false);
  ASSERT_FALSE(container.empty());
  Make("out/target/");
  EXPECT_EQ(DataStoreExtractContainer(container.data(), static_cast<u32>(container.size()),
                                      Path("out/target").c_str()),
            2u);
  EXPECT_EQ(Read(Path("out/target/ok/inner.txt")), Filler("inner"));
  EXPECT_EQ(Read(Path("out/target/plain.txt")), Filler("plain"));
  for (const char* escaped : {"out/escape.txt", "escape2.txt", "out/escape3.txt"}) {
    EXPECT_FALSE(OsTestRoot::Exists(Path(escaped))) << escaped;
  }
  EXPECT_FALSE(OsTestRoot::Exists("/abs-escape.txt"));
  DataStoreFree(list);
  EXPECT_EQ(DataStoreExtractContainer(container.data(), 5, Path("out/x").c_str()), 0u);
}

TEST_F(DataStoreTest, PackedFolderExpandsThroughTheCompressionTool) {
  WriteTree("pack", TreeFiles());
  u32 size = 0;
  ASSERT_TRUE(CompressFile(Path("pack").c_str(), "pz", &size));
  ASSERT_GT(size, 6u);
  std::rename(Path("pack.pz").c_str(), Path("copy.pz").c_str());
  u32 files = 0;
  ASSERT_TRUE(ExpandFile(Path("copy.pz").c_str(), &files));
  EXPECT_EQ(files, TreeFiles().size());
  DataStoreEntry* back = DataStoreLoadDirectory(nullptr, nullptr, Path("copy").c_str());
  EXPECT_EQ(Contents(back), TreeFiles());
  DataStoreFree(back);
}

// ---- modules ----

TEST_F(DataStoreTest, StoreReadsBackFromResourceSidecarAndTrailer) {
  WriteTree("tree", TreeFiles());
  DataStoreEntry* tree = DataStoreLoadDirectory(nullptr, nullptr, Path("tree").c_str());
  Bytes container = Container(tree, true);
  ASSERT_FALSE(container.empty());
  const u32 n = static_cast<u32>(container.size());
  auto readBack = [&](const char* module) {
    u8* data = nullptr;
    u32 length = 0;
    Bytes out;
    if (DataStoreReadModuleData(module, &data, &length)) out.assign(data, data + length);
    std::free(data);
    return out;
  };

  // 1. The resource of a module file, here also this library.
  std::string module = CopyModule("res/" + std::string(ctx_->libraryFileName));
  ASSERT_TRUE(DataStoreWriteModuleData(module.c_str(), container.data(), n));
  EXPECT_TRUE(OsTestRoot::Exists(module + ".bak"));
  EXPECT_EQ(readBack(module.c_str()), container);
  OsSetLibraryPath(module.c_str());
  EXPECT_EQ(readBack(nullptr), container);
  DataStoreEntry* loaded = DataStoreLoad();
  EXPECT_EQ(Contents(loaded), TreeFiles());
  DataStoreFree(loaded);

  // 2. The sidecar file <key>.db beside this library.
  std::string side = Make("side/") + ctx_->libraryFileName;
  Write(side, "not a module");
  WriteBytes(Path("side/") + ctx_->key + ".db", container);
  OsSetLibraryPath(side.c_str());
  EXPECT_EQ(readBack(nullptr), container);
  EXPECT_EQ(readBack(side.c_str()), container);
  EXPECT_TRUE(readBack(Path("side/other.so").c_str()).empty()) << "only this library has the sidecar";

  // 3. The trailer of a library file that has no resources.
  std::string plain = Make("trail/other.so");
  WriteBytes(plain, Bytes(70000, 0x5A));
  ASSERT_TRUE(DataStoreWriteModuleData(plain.c_str(), container.data(), n));
  Bytes file = ReadBytes(plain);
  ASSERT_EQ(file.size(), 70000u + n + 12);
  EXPECT_EQ(Bytes(file.end() - 8, file.end()), (Bytes{'v', 'e', 'm', 'o', 'x', 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(readBack(plain.c_str()), container);
  DataStoreEntry* trailed = DataStoreLoadResource(plain.c_str());
  EXPECT_EQ(Contents(trailed), TreeFiles());
  DataStoreFree(trailed);
  // A file that already ends with the marker, or a short one, takes none.
  EXPECT_FALSE(DataStoreWriteModuleData(plain.c_str(), container.data(), n));
  std::string small = Make("trail/small.so");
  WriteBytes(small, Bytes(1000, 0x5A));
  EXPECT_FALSE(DataStoreWriteModuleData(small.c_str(), container.data(), n));
  EXPECT_TRUE(readBack(small.c_str()).empty());
  DataStoreFree(tree);
}

// The built library carries the built-in configuration of the repository
// in its own store, the protected resource 999.
TEST_F(DataStoreTest, BuiltLibraryCarriesTheBuiltInConfiguration) {
  u8* data = nullptr;
  u32 length = 0;
  ASSERT_TRUE(DataStoreReadModuleData(VEMOX_LIBRARY, &data, &length));
  ASSERT_GE(length, 2u);
  EXPECT_EQ(data[0], 't') << "protected form";
  EXPECT_EQ(data[1], 'b');
  DataStoreEntry* list = DataStoreParse(data, length);
  std::free(data);
  // The library's own file-name key, whatever this test context uses.
  const std::string name = "vemox.cfg";
  const DataStoreEntry* config = DataStoreFind(list, name.c_str());
  ASSERT_NE(config, nullptr) << name;
  const std::string text(reinterpret_cast<const char*>(config->data), config->size);
  EXPECT_EQ(text, OsTestRoot::ReadText(VEMOX_SOURCE_DIR "/src/" + name));
  for (const char* section : {"[PKCS11]", "[SmartCard]", "[SmartCardReader PCSC]", "[TokenVSC]"}) {
    EXPECT_NE(text.find(section), std::string::npos) << section;
  }
  DataStoreFree(list);
}

TEST_F(DataStoreTest, SaveAndExtractAStore) {
  WriteTree("tree", TreeFiles());
  Write(Make("tree/" + std::string(ctx_->key) + "-static.cfg"), "[Install]\nConfigurationGlobal=static\n");
  std::string module = Make("mod/other.so");
  WriteBytes(module, Bytes(70000, 0x11));
  u32 n = 0;
  u8* packed = DataStorePackDirectory(Path("tree").c_str(), &n);
  ASSERT_NE(packed, nullptr);
  ASSERT_TRUE(DataStoreWriteModuleData(module.c_str(), packed, n));
  std::free(packed);

  ASSERT_TRUE(DataStoreSave(module.c_str(), Path("saved.db").c_str()));
  Bytes saved = ReadBytes(Path("saved.db"));
  ASSERT_GT(saved.size(), 2u);
  EXPECT_EQ(saved[0], 't');
  DataStoreEntry* list = DataStoreParse(saved.data(), static_cast<u32>(saved.size()));
  EXPECT_EQ(Contents(list).size(), TreeFiles().size() + 1);
  DataStoreFree(list);

  // Extract writes names as they are (no folders made) and skips the
  // static configuration and existing targets.
  Make("out/");
  Write(Path("out/a.txt"), "kept");
  ASSERT_TRUE(DataStoreExtract(module.c_str(), Path("out").c_str()));
  EXPECT_EQ(Read(Path("out/a.txt")), "kept");
  EXPECT_EQ(Read(Path("out/") + ctx_->key + ".cfg"), TreeFiles()[std::string(ctx_->key) + ".cfg"]);
  EXPECT_FALSE(OsTestRoot::Exists(Path("out/") + ctx_->key + "-static.cfg"));
  EXPECT_FALSE(OsTestRoot::Exists(Path("out/sub")));
}

// ---- the process-wide store ----

TEST_F(DataStoreTest, GetFileWithoutAStore) {
  OsSetLibraryPath(Make("none/").append(ctx_->libraryFileName).c_str());
  DataStoreEntry* config = DataStoreGetFile(ctx_->configFileName);
  ASSERT_NE(config, nullptr);
  std::string text = Text(config);
  EXPECT_EQ(text.substr(0, 11), "[General]\r\n");
  EXPECT_NE(text.find("ConfigurationGlobal=HKLM\\SOFTWARE\\Quenbridge\\Vemox\\Client\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("Directory=%ProgramFiles%\\Quenbridge\\Vemox\\Client\r\n"), std::string::npos);
  DataStoreFree(config);
  std::string upper = ctx_->configFileName;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(DataStoreGetFile(upper.c_str()), nullptr);
  EXPECT_EQ(DataStoreGetFile("a.txt"), nullptr);

  // No store: an insert frees its entry and creates no list.
  DataStoreInsert(Add(nullptr, "late.txt", "late"));
  EXPECT_EQ(DataStoreGetList(), nullptr);
}

TEST_F(DataStoreTest, GetFileFromTheStoreAndTheDialogFolder) {
  WriteTree("tree", TreeFiles());
  std::string module = CopyModule("res/" + std::string(ctx_->libraryFileName));
  u32 n = 0;
  u8* packed = DataStorePackDirectory(Path("tree").c_str(), &n);
  ASSERT_TRUE(DataStoreWriteModuleData(module.c_str(), packed, n));
  std::free(packed);
  OsSetLibraryPath(module.c_str());

  DataStoreEntry* a = DataStoreGetFile("A.TXT");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Text(a), Filler("alpha"));
  DataStoreFree(a);
  std::string upper = ctx_->configFileName;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  DataStoreEntry* config = DataStoreGetFile(upper.c_str());
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(Text(config), TreeFiles()[ctx_->configFileName]) << "a stored entry is found in any case";
  DataStoreFree(config);
  // The loaded store handed its configuration file to the built-in one.
  char* held = nullptr;
  u32 heldLength = 0;
  ASSERT_TRUE(LoadStaticConfiguration(false, &held, &heldLength));
  EXPECT_EQ(std::string(held, heldLength), TreeFiles()[ctx_->configFileName]);
  std::free(held);

  // A file of the dialog folder joins the list; names may not leave it.
  Write(Make("pages/page.html"), "<html/>");
  Write(Path("secret.txt"), "secret");
  ScopedVariable root((std::string(ctx_->key) + "resource").c_str(), ("file://" + Path("pages")).c_str());
  DataStoreEntry* page = DataStoreGetFile("page.html");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(Text(page), "<html/>");
  DataStoreFree(page);
  EXPECT_NE(DataStoreFind(DataStoreGetList(), "page.html"), nullptr);
  EXPECT_EQ(DataStoreGetFile("../secret.txt"), nullptr);
}

// ---- issuers ----

using derwriter::Cat;
using derwriter::Tlv;
// A certificate with only the fields the search reads.
Bytes Certificate(u8 ski, u8 aki, bool authority) {
  Bytes skiExt = Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x1D, 0x0E}), Tlv(0x04, Tlv(0x04, {ski, ski, ski}))}));
  Bytes akiExt =
      Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x1D, 0x23}), Tlv(0x04, Tlv(0x30, Tlv(0x80, {aki, aki, aki})))}));
  Bytes bcExt = Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x1D, 0x13}), Tlv(0x01, {0xFF}),
                               Tlv(0x04, Tlv(0x30, authority ? Tlv(0x01, {0xFF}) : Bytes{}))}));
  Bytes tbs =
      Tlv(0x30, Cat({Tlv(0x02, {0x01}), Tlv(0x30, {}), Tlv(0xA3, Tlv(0x30, Cat({skiExt, akiExt, bcExt})))}));
  return Tlv(0x30, Cat({tbs, Tlv(0x30, {}), Tlv(0x03, {0x00})}));
}

TEST_F(DataStoreTest, FindIssuersFollowsTheStoredAuthorities) {
  WriteTree("tree", TreeFiles());
  std::string module = CopyModule("res/" + std::string(ctx_->libraryFileName));
  u32 n = 0;
  u8* packed = DataStorePackDirectory(Path("tree").c_str(), &n);
  ASSERT_TRUE(DataStoreWriteModuleData(module.c_str(), packed, n));
  std::free(packed);
  OsSetLibraryPath(module.c_str());

  const Bytes leaf = Certificate(1, 2, false);
  const Bytes intermediate = Certificate(2, 3, true);
  const Bytes root = Certificate(3, 3, true);
  const Bytes impostor = Certificate(2, 9, false);  // right key id, no authority
  for (const Bytes* c : {&root, &intermediate, &impostor}) {
    DataStoreAddCertificate(c->data(), static_cast<u32>(c->size()));
  }
  auto search = [&](u32 room) {
    std::vector<DataStoreCertificate> chain(room);
    chain[0] = {const_cast<u8*>(leaf.data()), static_cast<u32>(leaf.size())};
    u32 count = room;
    bool added = DataStoreFindIssuers(chain.data(), &count);
    std::vector<Bytes> out;
    for (u32 i = 1; i < count; ++i) {
      out.emplace_back(chain[i].data, chain[i].data + chain[i].length);
      std::free(chain[i].data);
    }
    EXPECT_EQ(added, !out.empty());
    return out;
  };
  EXPECT_EQ(search(8), (std::vector<Bytes>{intermediate, root})) << "the self-issued root ends the chain";
  EXPECT_EQ(search(2), std::vector<Bytes>{intermediate});
  EXPECT_TRUE(search(1).empty());
}

TEST_F(DataStoreTest, InsertsFromThreadsAllArrive) {
  WriteTree("tree", TreeFiles());
  std::string module = CopyModule("res/" + std::string(ctx_->libraryFileName));
  u32 n = 0;
  u8* packed = DataStorePackDirectory(Path("tree").c_str(), &n);
  ASSERT_TRUE(DataStoreWriteModuleData(module.c_str(), packed, n));
  std::free(packed);
  OsSetLibraryPath(module.c_str());
  ASSERT_NE(DataStoreGetList(), nullptr);

  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &found] {
      for (int i = 0; i < 100; ++i) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        DataStoreInsert(Add(nullptr, name, "x"));
        if (DataStoreEntry* e = DataStoreGetFile("a.txt")) {
          ++found;
          DataStoreFree(e);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(found.load(), 400);
  EXPECT_EQ(Names(DataStoreGetList()).size(), TreeFiles().size() + 400);
}

}  // namespace
