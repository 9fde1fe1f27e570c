// The dialogs' pages, images and field texts: the resource root and its
// fall-back to the unpacked page folder, the image lines of "Dialog Image"
// and the texts of "Dialog Field".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/dialogs/DlgResources.h"
#include "core/Compress.h"
#include "core/ConfigTestRoot.h"
#include "core/FileUtil.h"

namespace {

class DlgResourcesTest : public ConfigTestRoot {
 protected:
  void SetUp() override {
    ConfigTestRoot::SetUp();
    temp_ = std::make_unique<ScopedVariable>("TEMP", Path("temp").c_str());
    mkdir(Path("temp").c_str(), 0700);
    mkdir(Path("pages").c_str(), 0700);
  }
  void TearDown() override {
    resource_.reset();
    temp_.reset();
    ConfigTestRoot::TearDown();
  }
  void WriteMain(const std::string& text) { Write(MainPath(), text); }
  // The store's files come from the resource folder named by the variable.
  void UseResourceFolder() {
    resource_ = std::make_unique<ScopedVariable>(ResourceVariable().c_str(), ("file://" + Path("pages")).c_str());
  }
  std::string ResourceVariable() const { return std::string(ctx_->key) + "resource"; }
  void WriteBundle(const std::string& page) {
    std::string buffer(page.size() * 2 + 256, '\0');
    std::memcpy(buffer.data(), page.data(), page.size());
    u32 n = static_cast<u32>(page.size());
    ASSERT_TRUE(CompressData(reinterpret_cast<u8*>(buffer.data()), &n, static_cast<u32>(buffer.size()), kCompressGzip,
                             false));
    ASSERT_TRUE(HelperWriteFile(reinterpret_cast<const u8*>(buffer.data()), n, Path("pages/index.html.gz").c_str()));
  }
  std::string Root() {
    char buffer[300];
    return DlgGetResourceRoot(buffer, sizeof buffer, nullptr) ? std::string(buffer) : "<none>";
  }
  // The image name a search finds, "<none>" for none.
  std::string Find(const char* field, bool loading, u32 size = 0) {
    char name[256];
    char* mime = nullptr;
    u8* data = nullptr;
    u32 n = 0;
    const bool found = DlgFindImage(nullptr, field, loading, nullptr, nullptr, size, &mime, name, sizeof name, &data, &n);
    std::free(mime);
    std::free(data);
    return found ? std::string(name) : "<none>";
  }

  std::unique_ptr<ScopedVariable> temp_;
  std::unique_ptr<ScopedVariable> resource_;
};

TEST(DlgMime, TypesByExtensionAndDataUrls) {
  const struct {
    const char* name;
    const char* mime;
  } cases[] = {{"a.bmp", "image/bmp"},         {"A.GIF", "image/gif"},  {"x.ico", "image/ico"},
               {"photo.Jpg", "image/jpeg"},    {"p.png", "image/png"},  {"v.svg", "image/svg+xml"},
               {"t.tif", "image/tiff"},        {"file:///x/y.png", "image/png"},
               {"t.tiff", nullptr},            {"page.html", nullptr},  {"png", nullptr},
               {"dir.png/file", nullptr}};
  for (const auto& c : cases) {
    const char* mime = nullptr;
    EXPECT_EQ(DlgIsImageName(c.name, &mime), c.mime != nullptr) << c.name;
    if (c.mime) {
      EXPECT_STREQ(mime, c.mime) << c.name;
    } else {
      EXPECT_EQ(mime, nullptr) << c.name;
    }
  }
  const u8 bytes[] = {'a', 'b', 'c'};
  char* url = DlgMakeDataUrl("image/png", bytes, 3);
  EXPECT_STREQ(url, "data:image/png;base64,YWJj");
  std::free(url);
  url = DlgMakeDataUrl(nullptr, bytes, 3);
  EXPECT_STREQ(url, "YWJj");
  std::free(url);
}

TEST_F(DlgResourcesTest, ResourceRoot) {
  Write(Path("pages/index.html"), "<html/>");
  // The default is the embedded resources.
  WriteMain("[Dialog]\n");
  EXPECT_EQ(Root(), "res:///");
  // An existing folder is kept; a missing one is not.
  WriteMain("[Dialog]\nPathResource=file://" + Path("pages") + "\n");
  EXPECT_EQ(Root(), "file://" + Path("pages"));
  // The variable overrides the setting.
  {
    ScopedVariable variable(ResourceVariable().c_str(), "res:///other");
    EXPECT_EQ(Root(), "res:///other");
  }
  // A missing folder falls back to the page folder, which needs the bundle
  // unpacked once.
  WriteMain("[Dialog]\nPathResource=file://" + Path("missing") + "\n");
  EXPECT_EQ(Root(), "<none>");
  WriteBundle("<html>bundle</html>");
  char folder[300];
  UseResourceFolder();
  ASSERT_TRUE(DlgPreparePages(folder, sizeof folder));
  resource_.reset();
  EXPECT_EQ(Root(), "file://" + std::string(folder));
  EXPECT_EQ(Read(std::string(folder) + "index.html"), "<html>bundle</html>");
}

TEST_F(DlgResourcesTest, PageFolderIsPrivateAndFollowsTheBundle) {
  char folder[300];
  ASSERT_TRUE(DlgGetPageFolder(folder, sizeof folder));
  EXPECT_NE(std::string(folder).find("/gui/01040035/"), std::string::npos) << folder;
  EXPECT_FALSE(DlgPreparePages(folder, 14));
  // No bundle and no folder: nothing to show.
  EXPECT_FALSE(DlgPreparePages(folder, sizeof folder));

  UseResourceFolder();
  WriteBundle("<html>one</html>");
  ASSERT_TRUE(DlgPreparePages(folder, sizeof folder));
  const std::string page = std::string(folder) + "index.html";
  EXPECT_EQ(Read(page), "<html>one</html>");
  EXPECT_FALSE(HelperPathExists((std::string(folder) + "index.html.gz").c_str()));
  struct stat info {};
  ASSERT_EQ(stat(folder, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A page changed on disk, or a new bundle, is unpacked again.
  Write(page, "<html>tampered</html>");
  ASSERT_TRUE(DlgPreparePages(folder, sizeof folder));
  EXPECT_EQ(Read(page), "<html>one</html>");
  WriteBundle("<html>two</html>");
  ASSERT_TRUE(DlgPreparePages(folder, sizeof folder));
  EXPECT_EQ(Read(page), "<html>two</html>");
  // A folder that others may change is made again.
  Write(std::string(folder) + "planted.js", "x");
  ASSERT_EQ(chmod(folder, 0777), 0);
  ASSERT_TRUE(DlgPreparePages(folder, sizeof folder));
  ASSERT_EQ(stat(folder, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(HelperPathExists((std::string(folder) + "planted.js").c_str()));
}

TEST_F(DlgResourcesTest, ImageLines) {
  UseResourceFolder();
  for (const char* name : {"card.png", "tile.png", "load.gif", "default.png", "second.png", "photo.jpg", "big.png"}) {
    Write(Path(std::string("pages/") + name), std::string("data of ") + name);
  }
  Write(Path("disk.png"), "disk image");
  WriteMain(
      "[Dialog Image]\n"
      "1=missing.png\n"
      "2=tile.png -credential TileImage\n"
      "3=big.png -size 48\n"
      "4=load.gif -loading\n"
      "5=default.png -default\n"
      "6=second.png -default\n"
      "7=card.png -dialog\n"
      "8=photo.jpg -credential Photo\n");
  struct {
    const char* field;
    bool loading;
    u32 size;
    const char* found;
  } cases[] = {
      {nullptr, false, 0, "big.png"},        // the first line that loads
      {nullptr, false, 32, "card.png"},      // the size skips big.png
      {nullptr, true, 0, "load.gif"},        // only "-loading" lines serve a loading request
      {"tileimage", false, 32, "tile.png"},  // the field name ignores case
      {"Other", false, 32, "default.png"},   // neither "-dialog" nor another field's line; the first default
      {"Photo", false, 32, "photo.jpg"},
      {"", false, 0, "<none>"},              // an empty field name finds nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Find(c.field, c.loading, c.size), c.found)
        << (c.field ? c.field : "(dialog)") << " loading " << c.loading << " size " << c.size;
  }

  // A "file:///" name is read from disk; a name with a separator otherwise
  // loads nothing.
  char* mime = nullptr;
  u8* data = nullptr;
  u32 n = 0;
  ASSERT_TRUE(DlgLoadImageData(("file://" + Path("disk.png")).c_str(), &mime, &data, &n));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), n), "disk image");
  EXPECT_STREQ(mime, "image/png");
  std::free(mime);
  std::free(data);
  EXPECT_FALSE(DlgLoadImageData("../disk.png", nullptr, &data, &n));
  EXPECT_FALSE(DlgLoadImageData("pages/card.png", nullptr, &data, &n));
  EXPECT_FALSE(DlgLoadImageData("index.html", nullptr, &data, &n));

  // Transparent tile images are PNG only.
  EXPECT_FALSE(DlgGetTransparentImage(nullptr, "Photo", false, nullptr, nullptr, 32, &data, &n));
  EXPECT_EQ(data, nullptr);
  ASSERT_TRUE(DlgGetTransparentImage(nullptr, "TileImage", false, nullptr, nullptr, 32, &data, &n));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), n), "data of tile.png");
  std::free(data);

  // Bytes that are no image make no handle; an unknown field finds none.
  EXPECT_EQ(DlgGetImageBitmap(nullptr, "TileImage", false, nullptr, nullptr, 32), nullptr);
  EXPECT_EQ(DlgGetImageBitmap(nullptr, "", false, nullptr, nullptr, 32), nullptr);

  char* url = DlgGetImageUrl(nullptr, nullptr, nullptr, 32, true);
  EXPECT_STREQ(url, "data:image/png;base64,ZGF0YSBvZiBjYXJkLnBuZw==");
  std::free(url);

  // The dialog file loader serves pages and images, nothing else.
  Write(Path("pages/style.css"), "body{}");
  u8* file = DlgLoadDialogFile("style.css", &n);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(file), n), "body{}");
  std::free(file);
  Write(Path("pages/notes.txt"), "x");
  EXPECT_EQ(DlgLoadDialogFile("notes.txt", &n), nullptr);
}

TEST_F(DlgResourcesTest, DefaultServesOnlyWhenNothingElseLoads) {
  UseResourceFolder();
  Write(Path("pages/default.png"), "d");
  Write(Path("pages/card.png"), "c");
  WriteMain("[Dialog Image]\n1=default.png -default\n2=card.png\n");
  EXPECT_EQ(Find(nullptr, false), "card.png");
  WriteMain("[Dialog Image]\n1=default.png -default\n2=gone.png\n");
  EXPECT_EQ(Find(nullptr, false), "default.png");
}

TEST_F(DlgResourcesTest, FieldTexts) {
  WriteMain(
      "[Dialog Field]\n"
      "Text=DLG-PIN:pin;Tile:tile\n"
      "1=pin:Enter the PIN,{NoSuchValue} or plain,Third\n"
      "2=tile:Tile text\n"
      "Info=none;Card info;x\n"
      "Edit=PIN;New PIN;Repeat;Again;PUK,Second PUK;Spare;Response\n");
  char buffer[128];
  struct {
    const char* name;
    u32 index;
    const char* text;  // null: none
  } cases[] = {{"dlg-pin", 0, "Enter the PIN"}, {"DLG-PIN", 2, "Third"}, {"tile", 0, "Tile text"},
               {"dlg-pin", 3, nullptr},         {"dlg-pi", 0, nullptr},  {"other", 0, nullptr}};
  for (const auto& c : cases) {
    const bool found = DlgGetFieldText(c.name, c.index, nullptr, nullptr, buffer, sizeof buffer);
    EXPECT_EQ(found, c.text != nullptr) << c.name << " " << c.index;
    if (c.text && found) {
      EXPECT_STREQ(buffer, c.text) << c.name << " " << c.index;
    }
  }
  EXPECT_FALSE(DlgGetFieldInfo(0, nullptr, nullptr, buffer, sizeof buffer));
  ASSERT_TRUE(DlgGetFieldInfo(1, nullptr, nullptr, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "Card info");
  EXPECT_FALSE(DlgGetFieldInfo(2, nullptr, nullptr, buffer, sizeof buffer));  // one character
  EXPECT_FALSE(DlgGetFieldInfo(3, nullptr, nullptr, buffer, sizeof buffer));
  ASSERT_TRUE(DlgGetEditText(4, 1, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "Second PUK");
  ASSERT_TRUE(DlgGetEditText(4, 0, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "PUK");

  // Alternatives: the first that expands completely.
  std::strcpy(buffer, "first {NoSuchValue};second {NoSuchOther};third");
  ASSERT_TRUE(DlgExpandAlternatives(nullptr, nullptr, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "third");
  // A leading placeholder that fails empties the whole text.
  std::strcpy(buffer, "{NoSuchValue};third");
  ASSERT_TRUE(DlgExpandAlternatives(nullptr, nullptr, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "");
}

}  // namespace
