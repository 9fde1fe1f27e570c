#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "system/IconImages.h"
#include "system/OsFolder.h"
#include "system/OsModule.h"
#include "system/OsResource.h"
#include "system/OsTestRoot.h"

namespace {

using Bytes = std::vector<u8>;
using namespace iconimages;

// An empty result means failure or a resource without bytes. The caller of OsLoadResource owns the
// buffer; data starts as null, so freeing it after a failure does no harm.
Bytes Load(const std::string& module, u32 type, OsResourceId id, i32 size = 0) {
  u8* data = nullptr;
  u32 length = 0;
  Bytes out;
  if (OsLoadResource(module.c_str(), type, id, size, &data, &length)) out.assign(data, data + length);
  std::free(data);
  return out;
}

bool Update(const std::string& module, u32 type, OsResourceId id, const Bytes& data, i32 size = 0) {
  return OsUpdateResource(module.c_str(), type, id, size, data.data(), static_cast<u32>(data.size()));
}

std::string Version(const char* module, const char* name) {
  char* text = nullptr;
  // The string copies the text, so the buffer can be freed before returning.
  std::string value = OsGetVersionInfoString(module, name, &text) ? text : "<none>";
  std::free(text);
  return value;
}

// True when the dynamic loader accepts the file. The load runs in a child
// process, so that nothing the module sets up stays behind in this one.
bool Loads(const std::string& path) {
  pid_t child = fork();
  if (child == 0) {
    // RTLD_NOW resolves the functions at once, so a missing symbol fails here and not at a later
    // call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // _exit leaves out the exit handlers and the flush of output buffers copied from the parent,
    // which would otherwise print twice.
    _exit(handle ? 0 : 1);
  }
  int status = 0;
  // A failed fork gives -1 and counts as not loading, and so does a child that a signal ends while
  // the loader works on a damaged file.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Tests work on a copy of a small system library (modules of every kind
// carry resources the same way) and of this library for its built-in ones.
class OsModuleResource : public ::testing::Test {
 protected:
  // Members are built in the order of declaration, so root must stay ahead of the two paths that
  // use it.
  OsTestRoot root;
  std::string module = root.Path("module.so");
  std::string library = root.Path("vemox.so");

  void SetUp() override {
    char system[kMaxPath];
    ASSERT_TRUE(OsGetSystemDirectory(system, sizeof system));
    Copy(std::string(system) + "libz.so.1", module);
  }

  static void Copy(const std::string& from, const std::string& to) {
    std::string bytes = OsTestRoot::ReadText(from);
    // ASSERT_ macros need a void function and leave only Copy, not the test that called it.
    ASSERT_FALSE(bytes.empty()) << from;
    OsTestRoot::WriteText(to, bytes);
    // The mode is set explicitly because the update test checks that rewriting a module keeps
    // 0755.
    chmod(to.c_str(), 0755);
  }
};

// A leading #number# states the type, and the rest is the id: "#23#page.css" gives page.css.
// Without it the suffix decides, and a name without a known suffix is kRtRcData. Numeric ids may
// be hexadecimal (0x3E7 is 999) and keep 16 bits, so 70000 becomes 4464.
TEST(OsModuleResourceName, TypeAndIdFromTheName) {
  struct Case {
    const char* name;
    u32 type;
    u16 number;
    const char* id;
  } cases[] = {
      {"index.html", kRtHtml, 0, "index.html"},
      {"#5.ico", kRtIcon, 5, nullptr},
      {"#23#page.css", kRtHtml, 0, "page.css"},
      {"999", kRtRcData, 999, nullptr},
      {"app.JS", kRtHtml, 0, "app.JS"},
      {"logo.bmp", kRtBitmap, 0, "logo.bmp"},
      {"x.manifest", kRtManifest, 0, "x.manifest"},
      {"data.bin", kRtRcData, 0, "data.bin"},
      {"#0x18#app.manifest", kRtManifest, 0, "app.manifest"},
      {"0x3E7", kRtRcData, 999, nullptr},
      {"#10#blob.x", kRtRcData, 0, "blob.x"},
      {"70000", kRtRcData, 70000 & 0xFFFF, nullptr},
  };
  for (const Case& c : cases) {
    u32 type = 0;
    // Both fields start filled, so each must be written: a number leaves the name null, and a name
    // leaves the number 0.
    OsResourceId id{7, "junk"};
    ASSERT_TRUE(OsParseResourceName(c.name, &type, &id));
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(id.number, c.number) << c.name;
    EXPECT_STREQ(id.name, c.id) << c.name;
  }
}

TEST_F(OsModuleResource, TheLibraryCarriesItsVersionBlock) {
  EXPECT_EQ(Version(VEMOX_LIBRARY, "FileVersion"), "1.4.0.35");
  // Version names are found without regard to case.
  EXPECT_EQ(Version(VEMOX_LIBRARY, "productname"), "Vemox");
  EXPECT_EQ(Version(VEMOX_LIBRARY, "SpecialBuild"), "<none>");
  EXPECT_EQ(Version(root.Path("missing.so").c_str(), "FileVersion"), "<none>");
  // This module (here the test program, which holds the same objects).
  u8* data = nullptr;
  u32 length = 0;
  ASSERT_TRUE(OsLoadResource(nullptr, kRtVersion, {1, nullptr}, 0, &data, &length));
  EXPECT_EQ(Bytes(data, data + length), Load(VEMOX_LIBRARY, kRtVersion, {1, nullptr}));
  std::free(data);
  // An id with neither number nor name is refused, and so is type 0. The pointer still holds the
  // freed address at this point, so the checks below show that a refusal resets both outputs.
  EXPECT_FALSE(OsLoadResource(nullptr, kRtRcData, {0, nullptr}, 0, &data, &length));
  EXPECT_FALSE(OsLoadResource(nullptr, 0, {1, nullptr}, 0, &data, &length));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST_F(OsModuleResource, UpdatesRoundTripAndKeepTheModuleLoadable) {
  Bytes store = {'t', 'b', 0, 0, 0, 4, 1, 2, 3, 4};
  ASSERT_TRUE(Update(module, kRtRcData, {999, nullptr}, store));
  EXPECT_EQ(Load(module, kRtRcData, {999, nullptr}), store);
  Copy(VEMOX_LIBRARY, library);
  ASSERT_TRUE(Update(library, kRtRcData, {999, nullptr}, store));
  EXPECT_EQ(Load(library, kRtRcData, {999, nullptr}), store);
  EXPECT_EQ(Version(library.c_str(), "FileVersion"), "1.4.0.35");  // built-in resources stay
  EXPECT_TRUE(Loads(library));
  struct stat st {};
  ASSERT_EQ(stat(module.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // sizeof counts the terminator of the literal; the - 1 in the call keeps it out of the resource.
  const char page[] = "body { color: red }";
  ASSERT_TRUE(OsUpdateResourceByName(module.c_str(), "#23#page.css", reinterpret_cast<const u8*>(page),
                                     sizeof page - 1));
  u8* data = nullptr;
  u32 length = 0;
  // The name was stored in small letters and is found in capitals.
  ASSERT_TRUE(OsLoadResourceByName(module.c_str(), "#23#PAGE.CSS", &data, &length));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), page);
  std::free(data);

  // 100000 bytes take the place of 10, so the new data cannot fit into the old space.
  Bytes longer(100000, 0x5A);
  ASSERT_TRUE(Update(module, kRtRcData, {999, nullptr}, longer));
  EXPECT_EQ(Load(module, kRtRcData, {999, nullptr}), longer);
  // Null data with length 0 removes the resource. A second removal fails because nothing is left
  // to remove.
  ASSERT_TRUE(OsUpdateResource(module.c_str(), kRtRcData, {999, nullptr}, 0, nullptr, 0));
  EXPECT_TRUE(Load(module, kRtRcData, {999, nullptr}).empty());
  EXPECT_FALSE(OsUpdateResource(module.c_str(), kRtRcData, {999, nullptr}, 0, nullptr, 0));
  EXPECT_FALSE(Update(module, 0, {999, nullptr}, store));

  EXPECT_TRUE(Loads(module));

  std::string text = root.Path("plain.txt");
  OsTestRoot::WriteText(text, "not a module");
  EXPECT_FALSE(Update(text, kRtRcData, {999, nullptr}, store));
  EXPECT_EQ(OsTestRoot::ReadText(text), "not a module");
}

TEST_F(OsModuleResource, IconGroupsBecomeIconFiles) {
  // Dib takes the size, the bits per pixel and a value that makes the images differ. The group
  // below names them by the ids 1 to 3 under which they are stored.
  Bytes large = Dib(32, 32, 1);
  Bytes small = Dib(16, 32, 2);
  Bytes mono = Dib(48, 1, 3);
  ASSERT_TRUE(Update(module, kRtIcon, {1, nullptr}, large));
  ASSERT_TRUE(Update(module, kRtIcon, {2, nullptr}, small));
  ASSERT_TRUE(Update(module, kRtIcon, {3, nullptr}, mono));
  ASSERT_TRUE(Update(module, kRtGroupIcon, {5, nullptr}, Group({{32, 32, 1}, {16, 32, 2}, {48, 1, 3}})));

  Bytes file = Load(module, kRtIcon, {5, nullptr}, kIconFile);
  // An icon file starts with a 6-byte header and 16 bytes per image, here 54 bytes before the
  // first image.
  ASSERT_GE(file.size(), 6u + 3 * 16);
  EXPECT_EQ(Get16(&file[0]), 0u);
  EXPECT_EQ(Get16(&file[2]), 1u);
  ASSERT_EQ(Get16(&file[4]), 3u);
  // The file lists its images by rising size, although the group names 32 first.
  struct Expected {
    u32 size;
    const Bytes* source;
    u32 sourceBits;
  } expected[] = {{16, &small, 32}, {32, &large, 32}, {48, &mono, 1}};
  u32 offset = 6 + 3 * 16;
  for (u32 i = 0; i < 3; ++i) {
    const u8* entry = &file[6 + 16 * i];
    u32 size = expected[i].size;
    // Every image comes out with 32 bits per pixel. For size 16 that is 16 * 16 * 4 = 1024 colour
    // bytes and, with mask rows padded to four bytes, 64 mask bytes. With the 40-byte header the
    // image takes 1128 bytes, so the second one starts at 54 + 1128 = 1182.
    u32 colour = size * size * 4;
    u32 mask = RowBytes(size, 1) * size;
    EXPECT_EQ(entry[0], size);
    EXPECT_EQ(entry[1], size);
    EXPECT_EQ(entry[2], 0u);
    EXPECT_EQ(Get16(entry + 4), 1u);
    EXPECT_EQ(Get16(entry + 6), 32u);
    EXPECT_EQ(Get32(entry + 8), 40 + colour + mask);
    ASSERT_EQ(Get32(entry + 12), offset);
    ASSERT_LE(offset + 40 + colour + mask, file.size());
    const u8* image = &file[offset];
    EXPECT_EQ(Get32(image), 40u);
    EXPECT_EQ(Get32(image + 4), size);
    // The header of an icon image counts the colour rows and the mask rows together, hence twice
    // the height.
    EXPECT_EQ(Get32(image + 8), 2 * size);
    EXPECT_EQ(Get16(image + 14), 32u);
    EXPECT_EQ(Get32(image + 20), colour + mask);
    const Bytes& source = *expected[i].source;
    // A 1-bit image has a palette of two colours with four bytes each between header and pixels;
    // the 32-bit ones have none.
    u32 palette = expected[i].sourceBits == 1 ? 8 : 0;
    u32 sourceColour = RowBytes(size, expected[i].sourceBits) * size;
    // The mask rows come over unchanged.
    EXPECT_EQ(Bytes(image + 40 + colour, image + 40 + colour + mask),
              Bytes(source.begin() + 40 + palette + sourceColour, source.end()));
    if (expected[i].sourceBits == 32) {
      EXPECT_EQ(Bytes(image + 40, image + 40 + colour),
                Bytes(source.begin() + 40, source.begin() + 40 + colour));
    } else {
      // Each bit picks its palette colour; the top bit is the first pixel.
      u8 first = source[40 + palette];
      u32 expectedColour = (first & 0x80) ? 0x00204060u : 0x00102030u;
      EXPECT_EQ(Get32(image + 40), expectedColour);
    }
    offset += 40 + colour + mask;
  }
  // The images lie without gaps, and the last one ends exactly at the end of the file.
  EXPECT_EQ(offset, file.size());

  // A size picks the nearest image, a larger one first.
  EXPECT_EQ(Load(module, kRtGroupIcon, {5, nullptr}, 20), small);
  EXPECT_EQ(Load(module, kRtGroupIcon, {5, nullptr}, 40), mono);
  // Size 0 returns the group itself. Its entries take 14 bytes, not 16, because they hold a 2-byte
  // id where the file has a 4-byte offset.
  EXPECT_EQ(Load(module, kRtGroupIcon, {5, nullptr}, 0).size(), 6u + 3 * 14);
  Bytes replaced = Dib(32, 32, 9);
  // With a size, the update goes to the image that the group lists for it: 32 leads to icon 1, and
  // the group stays as it is.
  ASSERT_TRUE(Update(module, kRtGroupIcon, {5, nullptr}, replaced, 32));
  EXPECT_EQ(Load(module, kRtIcon, {1, nullptr}), replaced);

  // The same file through a loaded module's handle.
  file = Load(module, kRtIcon, {5, nullptr}, kIconFile);
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  u8* data = nullptr;
  u32 length = 0;
  ASSERT_TRUE(OsBuildIconFile(handle, 5, &data, &length));
  EXPECT_EQ(Bytes(data, data + length), file);
  std::free(data);
  dlclose(handle);

  // Group 170 has a size list of its own; a group without any image of a
  // listed size, or no group at all, gives nothing.
  ASSERT_TRUE(Update(module, kRtGroupIcon, {170, nullptr}, Group({{16, 32, 2}, {48, 1, 3}})));
  file = Load(module, kRtIcon, {170, nullptr}, kIconFile);
  ASSERT_GE(file.size(), 6u);
  // Of the sizes 16 and 48 in this group, only 48 comes through.
  EXPECT_EQ(Get16(&file[4]), 1u);
  EXPECT_EQ(file[6], 48u);
  ASSERT_TRUE(Update(module, kRtGroupIcon, {6, nullptr}, Group({{17, 32, 2}})));
  EXPECT_TRUE(Load(module, kRtIcon, {6, nullptr}, kIconFile).empty());
  EXPECT_FALSE(OsLoadResource(module.c_str(), kRtIcon, {7, nullptr}, kIconFile, &data, &length));
  EXPECT_EQ(data, nullptr);
  // Without group 7 there is no entry that could lead to an image to replace.
  EXPECT_FALSE(Update(module, kRtGroupIcon, {7, nullptr}, replaced, 32));
}

// Malformed module files are refused without reading outside them.
TEST_F(OsModuleResource, MalformedFilesAreRefused) {
  ASSERT_TRUE(Update(module, kRtRcData, {999, nullptr}, Bytes(64, 1)));
  std::string good = OsTestRoot::ReadText(module);
  Bytes base(good.begin(), good.end());
  // The last 12 bytes are the trailer: four for the length of the record list, then an 8-byte
  // mark. The list ends where the trailer begins, so its start is found by going back by that
  // length.
  size_t tail = base.size() - 12;
  u32 listLength = Get32(&base[tail]);
  size_t list = tail - listLength;
  // The list opens with four bytes of magic and a 4-byte record count, so the first record starts
  // at offset 8. Within it the name length sits at 6 and the data length at 8.
  struct Mutation {
    const char* what;
    void (*apply)(Bytes&, size_t list, size_t tail);
  } mutations[] = {
      {"truncated header", [](Bytes& b, size_t, size_t) { b.resize(10); }},
      {"trailer longer than the file", [](Bytes& b, size_t, size_t t) { Put32(b, t, 0xFFFFFFF0u); }},
      {"list magic", [](Bytes& b, size_t l, size_t) { b[l] = 'X'; }},
      {"record count", [](Bytes& b, size_t l, size_t) { Put32(b, l + 4, 0x7FFFFFFFu); }},
      {"data length", [](Bytes& b, size_t l, size_t) { Put32(b, l + 8 + 8, 0x7FFFFFFFu); }},
      {"name length", [](Bytes& b, size_t l, size_t) { Put16(b, l + 8 + 6, 0xFFFF); }},
  };
  for (const Mutation& m : mutations) {
    // Each case starts from the intact file, so one change alone causes the refusal.
    Bytes bytes = base;
    m.apply(bytes, list, tail);
    OsTestRoot::WriteText(module, std::string(bytes.begin(), bytes.end()));
    EXPECT_TRUE(Load(module, kRtRcData, {999, nullptr}).empty()) << m.what;
  }

  // Without a trailer the section table is read: broken tables fail too.
  // The built library carries its data store in a trailer: cut it off.
  std::string plain = OsTestRoot::ReadText(VEMOX_LIBRARY);
  // The size is tested first, since size - 12 would wrap around for a shorter file.
  if (plain.size() > 12 && plain.compare(plain.size() - 8, 8, "VXRSTAIL") == 0) {
    const u32 trailer = Get32(reinterpret_cast<const u8*>(&plain[plain.size() - 12]));
    ASSERT_LE(trailer + 12u, plain.size());
    plain.resize(plain.size() - 12 - trailer);
  }
  Bytes elf(plain.begin(), plain.end());
  OsTestRoot::WriteText(module, plain);
  // The undamaged file must still give its version block. Otherwise the cases below would pass
  // without showing anything.
  ASSERT_FALSE(Load(module, kRtVersion, {1, nullptr}).empty());
  // The positions are those of a 64-bit ELF header. The section table offset has eight bytes
  // there; the four written replace its low half in a little-endian file.
  struct Header {
    const char* what;
    size_t at;
    u32 value;
    int width;
  } headers[] = {
      {"section table offset", 0x28, 0xFFFFFFF0u, 4},
      {"section entry size", 0x3A, 12, 2},
      {"section count", 0x3C, 0xFFFF, 2},
      {"name table index", 0x3E, 0xFFF0, 2},
      {"byte order", 5, 2, 1},
  };
  for (const Header& h : headers) {
    Bytes bytes = elf;
    if (h.width == 4) Put32(bytes, h.at, h.value);
    if (h.width == 2) Put16(bytes, h.at, h.value);
    if (h.width == 1) bytes[h.at] = static_cast<u8>(h.value);
    OsTestRoot::WriteText(module, std::string(bytes.begin(), bytes.end()));
    EXPECT_TRUE(Load(module, kRtVersion, {1, nullptr}).empty()) << h.what;
  }

  // Random damage to the record list never crashes.
  std::mt19937 random(12345);
  for (int round = 0; round < 100; ++round) {
    Bytes bytes = base;
    // tail + 12 is the size of the file, so the damage can hit the list as well as the trailer.
    // The fixed seed repeats the same damage in every run.
    for (int i = 0; i < 4; ++i) bytes[list + random() % (tail + 12 - list)] = static_cast<u8>(random());
    OsTestRoot::WriteText(module, std::string(bytes.begin(), bytes.end()));
    // The results are ignored because a changed data byte may leave a list that still reads well.
    Load(module, kRtRcData, {999, nullptr});
    Load(module, kRtIcon, {5, nullptr}, kIconFile);
  }
}

}  // namespace
