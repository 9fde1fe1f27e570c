// The "-resource" tool commands on copies of a small ELF module: a store
// built from a folder round-trips through the module and a ".db" file, two
// stores give their difference, named resources go in and out, and icon
// images move to files and back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/ConfigTestRoot.h"
#include "system/DataStore.h"
#include "system/DataStoreCommand.h"
#include "system/OsResource.h"

namespace {

using Bytes = std::vector<u8>;

class DataStoreCommandTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    DataStoreReleaseProcessLists();
  }
  void TearDown() override {
    DataStoreReleaseProcessLists();
    ConfigTestRoot::TearDown();
  }

  std::string Make(const std::string& relative) const {
    std::string path = Path(relative);
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
      mkdir(path.substr(0, at).c_str(), 0700);
    }
    return path;
  }
  std::string Module(const std::string& name) const {
    const std::string path = Make(name);
    OsTestRoot::WriteText(path, OsTestRoot::ReadText(VEMOX_FAKE_LOAD));
    return path;
  }
  static void Run(const std::string& text) { DataStoreCommand(text.c_str()); }

  static std::string Resource(const std::string& module, const std::string& name) {
    u8* data = nullptr;
    u32 length = 0;
    std::string out = "<none>";
    if (OsLoadResourceByName(module.c_str(), name.c_str(), &data, &length)) {
      out.assign(reinterpret_cast<const char*>(data), length);
    }
    std::free(data);
    return out;
  }
  static std::string Image(const std::string& module, u16 id) {
    u8* data = nullptr;
    u32 length = 0;
    std::string out;
    if (OsLoadResource(module.c_str(), kRtIcon, {id, nullptr}, 0, &data, &length)) {
      out.assign(reinterpret_cast<const char*>(data), length);
    }
    std::free(data);
    return out;
  }
  // An icon group 130 of two images, 16 and 32 pixels, of the given bytes.
  static void Icons(const std::string& module, const std::string& small, const std::string& large) {
    Bytes group = {0, 0, 1, 0, 2, 0};
    const std::pair<u8, const std::string*> images[] = {{16, &small}, {32, &large}};
    u16 id = 1;
    for (const auto& [size, bytes] : images) {
      const u32 n = static_cast<u32>(bytes->size());
      const u8 entry[14] = {size, size, 0, 0, 1, 0, 32, 0, static_cast<u8>(n), static_cast<u8>(n >> 8), 0, 0,
                            static_cast<u8>(id), 0};
      group.insert(group.end(), entry, entry + 14);
      ASSERT_TRUE(OsUpdateResource(module.c_str(), kRtIcon, {id, nullptr}, 0,
                                   reinterpret_cast<const u8*>(bytes->data()), n));
      ++id;
    }
    ASSERT_TRUE(OsUpdateResource(module.c_str(), kRtGroupIcon, {130, nullptr}, 0, group.data(),
                                 static_cast<u32>(group.size())));
  }
};

TEST_F(DataStoreCommandTest, StoreRoundTripsThroughModuleAndFile) {
  const std::string text(3000, 'a');
  OsTestRoot::WriteText(Make("in/a.txt"), text);
  OsTestRoot::WriteText(Make("in/sub/b.bin"), "b=1\n" + std::string(2000, '#'));
  const std::string module = Module("m/lib.dll");
  Run("LOAD -content " + Path("in") + " -path " + module);
  Make("out/sub/");  // extraction makes no folders
  Run("extract -file " + module + " -content " + Path("out"));
  EXPECT_EQ(OsTestRoot::ReadText(Path("out/a.txt")), text);
  EXPECT_EQ(OsTestRoot::ReadText(Path("out/sub/b.bin")), OsTestRoot::ReadText(Path("in/sub/b.bin")));

  // ".db" exactly: a container file, not a module.
  Run("load -noprotect -content " + Path("in") + " -file " + Path("store.db"));
  const std::string db = OsTestRoot::ReadText(Path("store.db"));
  ASSERT_GE(db.size(), 2u);
  EXPECT_EQ(db.substr(0, 2), "TB");
  Run("load -content " + Path("in") + " -file " + Path("store.DB"));
  EXPECT_FALSE(OsTestRoot::Exists(Path("store.DB"))) << "not a module, and not a .db file either";

  // The plain record list of the module's store.
  Run("get -path " + module + " -id 999 -expand -content " + Path("records.bin"));
  const std::string records = OsTestRoot::ReadText(Path("records.bin"));
  EXPECT_NE(records.find("sub/b.bin"), std::string::npos);
  EXPECT_NE(records.find(text), std::string::npos);

  // The words need their blank; case is ignored.
  Run("load-content " + Path("in") + " -path " + Path("x.db"));
  EXPECT_FALSE(OsTestRoot::Exists(Path("x.db")));
}

TEST_F(DataStoreCommandTest, DiffHoldsOnlyWhatTheBaseLacks) {
  const std::string same(1500, 's');
  OsTestRoot::WriteText(Make("base/same.txt"), same);
  OsTestRoot::WriteText(Make("next/same.txt"), same);
  OsTestRoot::WriteText(Make("next/new.txt"), std::string(1500, 'n'));
  OsTestRoot::WriteText(Make("next/tool.dll"), std::string(1500, 'd'));
  const std::string base = Module("base.so");
  const std::string next = Module("next.so");
  const std::string target = Module("diff.so");
  Run("load -content " + Path("base") + " -path " + base);
  Run("load -content " + Path("next") + " -path " + next);
  Run("diff -base " + base + " -diff " + next + " -path " + target);
  Run("extract -path " + target + " -content " + Path("d"));
  EXPECT_EQ(OsTestRoot::ReadText(Path("d/new.txt")), std::string(1500, 'n'));
  EXPECT_FALSE(OsTestRoot::Exists(Path("d/same.txt")));
  EXPECT_FALSE(OsTestRoot::Exists(Path("d/tool.dll")));
}

TEST_F(DataStoreCommandTest, NamedResourcesGoInAndOut) {
  const std::string module = Module("r/mod.so");
  Run("set -file " + module + " -id a.txt -content hello");
  EXPECT_EQ(Resource(module, "a.txt"), std::string("hello", 6)) << "the text with its zero byte";
  EXPECT_TRUE(OsTestRoot::Exists(module + ".bak"));
  const std::string content(4000, 'q');
  OsTestRoot::WriteText(Path("r/page.html"), content);
  Run("set -file " + module + " -id page.html -content " + Path("r/page.html"));
  EXPECT_EQ(Resource(module, "page.html"), content);
  Run("get -file " + module + " -id page.html -content " + Path("r/back.html"));
  EXPECT_EQ(OsTestRoot::ReadText(Path("r/back.html")), content);

  // Packed in a container and expanded on the way out.
  Run("set -file " + module + " -id packed.bin -compress -protect -content " + Path("r/page.html"));
  EXPECT_NE(Resource(module, "packed.bin"), content);
  Run("get -file " + module + " -id packed.bin -expand -content " + Path("r/unpacked.txt"));
  EXPECT_EQ(OsTestRoot::ReadText(Path("r/unpacked.txt")), content);
  // Something that is not a container writes nothing.
  Run("get -file " + module + " -id page.html -expand -content " + Path("r/none.txt"));
  EXPECT_FALSE(OsTestRoot::Exists(Path("r/none.txt")));
  // Without -id nothing is written.
  const std::string before = OsTestRoot::ReadText(module);
  Run("set -file " + module + " -content hello");
  EXPECT_EQ(OsTestRoot::ReadText(module), before);
}

TEST_F(DataStoreCommandTest, IconImagesMoveToFilesAndBack) {
  const std::string source = Module("i/source.so");
  const std::string target = Module("i/target.so");
  Icons(source, std::string(40, 'S'), std::string(80, 'L'));
  Icons(target, std::string(40, 's'), std::string(80, 'l'));
  Run("icon extract -file " + source + " -content " + Make("i/icons/"));
  EXPECT_EQ(OsTestRoot::ReadText(Path("i/icons/ico16.bin")), std::string(40, 'S'));
  EXPECT_EQ(OsTestRoot::ReadText(Path("i/icons/ico32.bin")), std::string(80, 'L'));
  Run("icon load -file " + target + " -content " + Path("i/icons"));
  EXPECT_EQ(Image(target, 1), Image(source, 1));
  EXPECT_EQ(Image(target, 2), Image(source, 2));
  EXPECT_TRUE(OsTestRoot::Exists(target + ".bak"));
}

}  // namespace
