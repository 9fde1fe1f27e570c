// The zlib loader over the system zlib: binding, results, the unload and
// release rules, and the answers when zlib cannot be reached.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "system/LoadZlib.h"
#include "system/OsTestRoot.h"

namespace {

// compress2 then uncompress of a text through the loader.
bool RoundTrip(CLoadZlib& zlib) {
  const std::string text(2000, 'q');
  std::vector<u8> packed(256);
  ZlibLength packedLength = packed.size();
  if (zlib.compress2(packed.data(), &packedLength, reinterpret_cast<const u8*>(text.data()), text.size(),
                     kZlibBestCompression) != kZlibOk) {
    return false;
  }
  std::vector<u8> back(text.size());
  ZlibLength backLength = back.size();
  return zlib.uncompress(back.data(), &backLength, packed.data(), packedLength) == kZlibOk &&
         std::string(back.begin(), back.begin() + backLength) == text;
}

TEST(LoadZlib, SystemZlibIsBoundOnFirstCall) {
  OsTestRoot root;
  CLoadZlib zlib;
  EXPECT_TRUE(zlib.IsNotTried());
  ASSERT_TRUE(RoundTrip(zlib));
  EXPECT_TRUE(zlib.IsLoaded());
  EXPECT_NE(std::string(zlib.GetName()).find(kZlibSystemFile), std::string::npos);

  // Too small an output and a damaged stream are zlib's own answers.
  const u8 zeros[512] = {};
  u8 small[4];
  ZlibLength smallLength = sizeof small;
  EXPECT_EQ(zlib.compress2(small, &smallLength, zeros, sizeof zeros, 9), kZlibBufError);
  const u8 junk[] = {0x78, 0xDA, 0xFF, 0xFF, 0xFF, 0xFF};
  u8 out[64];
  ZlibLength outLength = sizeof out;
  EXPECT_LT(zlib.uncompress(out, &outLength, junk, sizeof junk), 0);

  // An unload clears the entries; the next call binds them again.
  zlib.Unload();
  EXPECT_FALSE(zlib.IsLoaded());
  EXPECT_TRUE(RoundTrip(zlib));
  EXPECT_TRUE(zlib.IsLoaded());
}

TEST(LoadZlib, GzipFilesThroughTheLoader) {
  OsTestRoot root;
  CLoadZlib& zlib = LoadZlib();
  std::string path = root.Path("file.gz");
  ZlibFile file = zlib.gzopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(zlib.gzwrite(file, "hello gzip", 10), 10);
  EXPECT_EQ(zlib.gzclose(file), kZlibOk);
  EXPECT_EQ(std::system(("gzip -t '" + path + "'").c_str()), 0);
  file = zlib.gzopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  char buffer[32] = {};
  EXPECT_EQ(zlib.gzread(file, buffer, sizeof buffer), 10);
  EXPECT_STREQ(buffer, "hello gzip");
  EXPECT_EQ(zlib.gzclose(file), kZlibOk);
  EXPECT_EQ(zlib.gzopen(root.Path("missing/x.gz").c_str(), "rb"), nullptr);
}

TEST(LoadZlib, ProcessLoaderSurvivesReleaseAndReset) {
  OsTestRoot root;
  CLoadZlib& zlib = LoadZlib();
  EXPECT_EQ(LoadFind("ZLIB"), &zlib);
  ASSERT_TRUE(RoundTrip(zlib));
  ReleaseAllLoaders();
  EXPECT_FALSE(zlib.IsLoaded());
  EXPECT_TRUE(RoundTrip(zlib));
  ResetFailedLoads();
  EXPECT_TRUE(zlib.IsLoaded());
  EXPECT_TRUE(RoundTrip(zlib));
}

// Without zlib no call may look like success: compress2 and uncompress
// answer an error code, never Z_OK.
TEST(LoadZlib, AbsentLibraryNeverAnswersSuccess) {
  OsTestRoot root;
  for (const char* library : {"/nonexistent/libz.so.1", static_cast<const char*>(VEMOX_FAKE_LOAD)}) {
    CLoadZlib zlib(library);
    EXPECT_FALSE(zlib.IsAvailable()) << library;
    EXPECT_TRUE(zlib.IsUnavailable()) << library;
    u8 out[16];
    ZlibLength outLength = sizeof out;
    const u8 in[4] = {1, 2, 3, 4};
    EXPECT_EQ(zlib.compress2(out, &outLength, in, sizeof in, 9), kZlibStreamError);
    EXPECT_EQ(zlib.uncompress(out, &outLength, in, sizeof in), kZlibStreamError);
    EXPECT_EQ(outLength, sizeof out);
    EXPECT_EQ(zlib.gzopen(root.Path("x.gz").c_str(), "wb"), nullptr);
    char buffer[4];
    EXPECT_EQ(zlib.gzread(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(zlib.gzwrite(nullptr, buffer, sizeof buffer), 0);
    EXPECT_EQ(zlib.gzclose(nullptr), kZlibStreamError);
    EXPECT_FALSE(OsTestRoot::Exists(root.Path("x.gz")));
  }
}

}  // namespace
