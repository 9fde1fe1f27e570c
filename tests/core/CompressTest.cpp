// Compression: the recognised forms, capacities and bounds, interoperation
// with Python's zlib and gzip(1), and the file and command forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Compress.h"
#include "core/FileUtil.h"
#include "system/OsTestRoot.h"

namespace {

using Bytes = std::vector<u8>;

// The block comes from malloc because Expand hands its address to ExpandDataEx, which may change
// the pointer, and releases the result with std::free. An empty input still gets one byte, since
// malloc(0) may return null, and memcpy is skipped because data() of an empty vector may be null
// as well.
u8* HeapCopy(const Bytes& bytes) {
  auto* block = static_cast<u8*>(std::malloc(bytes.size() ? bytes.size() : 1));
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

// Repeats an 18-character phrase, so i % 18 stays on its letters and spaces and never reaches the
// terminating zero. For n = 20000 the phrase appears 1111 times, followed by its first two
// characters, which makes the data shrink strongly.
Bytes Compressible(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<u8>("vemox compression "[i % 18]);
  return out;
}

// A xorshift generator with a fixed seed: each run gets the same bytes, so a failure can be
// repeated. The seed must not be zero, as shifts and XORs would then give zeros forever. The
// output has no repetition for deflate to use, which the tests need for data that does not shrink.
Bytes Random(size_t n) {
  Bytes out(n);
  u32 x = 0x12345678;
  for (u8& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<u8>(x);
  }
  return out;
}

class CompressTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return root_.Path(name); }

  // The string is built from an iterator range, not from a C string, so zero bytes inside the data
  // stay part of it.
  static void WriteFile(const std::string& path, const Bytes& bytes) {
    OsTestRoot::WriteText(path, std::string(bytes.begin(), bytes.end()));
  }
  static Bytes ReadFile(const std::string& path) {
    std::string text = OsTestRoot::ReadText(path);
    return Bytes(text.begin(), text.end());
  }

  // Runs a Python snippet with the input and output file names as argv[1]
  // and argv[2]; true when it exits with 0.
  bool Python(const std::string& code, const std::string& in, const std::string& out) const {
    // The snippet goes through a file, so its own quotes never meet the shell. The three paths are
    // put in single quotes and therefore must not contain one. Each call overwrites the script of
    // the call before.
    std::string script = Path("script.py");
    OsTestRoot::WriteText(script, "import sys, zlib, gzip\n" + code + "\n");
    std::string command = "python3 '" + script + "' '" + in + "' '" + out + "'";
    return std::system(command.c_str()) == 0;
  }

  // ExpandDataEx over a heap copy; the result or nothing.
  static bool Expand(const Bytes& in, Bytes* out, bool lengthFlag = false, u32 hint = 0) {
    u8* block = HeapCopy(in);
    u32 n = static_cast<u32>(in.size());
    // Kept for the failure branch, which checks that the pointer itself, the length and the
    // content are all as they were before the call.
    u8* before = block;
    bool ok = ExpandDataEx(&block, &n, lengthFlag, hint);
    if (ok) {
      out->assign(block, block + n);
    } else {
      EXPECT_EQ(block, before);
      EXPECT_EQ(n, in.size());
      EXPECT_EQ(Bytes(block, block + n), in) << "a failure leaves the block as it was";
    }
    // Frees whatever the pointer holds after the call. On success that may be another block than
    // HeapCopy made, so a replacement has to come from malloc too. The result was copied to out
    // before this.
    std::free(block);
    return ok;
  }

  // CompressData over a copy with the given capacity.
  static bool Compress(const Bytes& in, u32 capacity, u32 mode, bool lengthFlag, Bytes* out) {
    // The buffer holds at least the whole input even when the stated capacity is smaller: 100
    // bytes with capacity 1 give a 100-byte buffer, while CompressData is told that it may use
    // only one.
    Bytes buffer(std::max<size_t>(capacity, in.size()));
    std::memcpy(buffer.data(), in.data(), in.size());
    u32 n = static_cast<u32>(in.size());
    bool ok = CompressData(buffer.data(), &n, capacity, mode, lengthFlag);
    if (ok) {
      out->assign(buffer.begin(), buffer.begin() + n);
      // The bytes between the compressed length and the capacity are expected to be 0xFF. The
      // inputs that succeed in these tests contain no 0xFF, so the fill can't be a leftover of the
      // input.
      for (u32 i = n; i < capacity; ++i) EXPECT_EQ(buffer[i], 0xFF) << "fill at " << i;
    } else {
      EXPECT_EQ(n, in.size());
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), in) << "a failure leaves the buffer as it was";
    }
    return ok;
  }

  OsTestRoot root_;
};

TEST_F(CompressTest, UnrecognisedBlocksFailAndStayUnchanged) {
  struct Case {
    const char* what;
    Bytes block;
    bool lengthFlag;
  };
  // Rows four and five hold the same bytes and differ only in the flag. With it, the second byte
  // has to be zero; without it, the stream is taken to start right after the 01, and 05 78 is no
  // zlib header.
  const Case cases[] = {
      {"four bytes", {0x78, 0xDA, 0x03, 0x00}, false},
      {"zlib with another second byte", {0x78, 0x01, 0x03, 0x00, 0x00, 0x00}, false},
      {"gzip with another second byte", {0x1F, 0x8C, 0x08, 0x00, 0x00, 0x00}, false},
      {"long form with a non-zero second byte", {0x01, 0x05, 0x78, 0xDA, 0x03, 0x00}, true},
      {"short form whose stream is not zlib", {0x01, 0x05, 0x78, 0xDA, 0x03, 0x00}, false},
      {"another first byte", {0x02, 0x78, 0xDA, 0x03, 0x00, 0x00}, false},
      {"gzip header only", {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}, false},
  };
  for (const Case& c : cases) {
    Bytes out;
    EXPECT_FALSE(Expand(c.block, &out, c.lengthFlag)) << c.what;
  }
  // A null block address is refused even though the length claims ten bytes.
  u32 n = 10;
  EXPECT_FALSE(ExpandData(nullptr, &n, false));
}

TEST_F(CompressTest, OwnFormsHaveTheirHeadersAndFill) {
  Bytes zeros(300, 0);
  Bytes out;
  ASSERT_TRUE(Compress(zeros, 300, kCompressOwn, false, &out));
  // Stops the test before the next line forms an iterator past the end of a result that is too
  // short.
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0x01, 0x78, 0xDA}));
  Bytes back;
  ASSERT_TRUE(Expand(out, &back));
  EXPECT_EQ(back, zeros);

  ASSERT_TRUE(Compress(zeros, 300, kCompressOwn, true, &out));
  // The long form puts a zero byte and the original length between the 01 and the stream. The
  // length is stored low byte first: 300 is 0x012C, hence 2C 01.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0x01, 0x00, 0x2C, 0x01, 0x78, 0xDA}));
  ASSERT_TRUE(Expand(out, &back, true));
  EXPECT_EQ(back, zeros);
  // The same block without the flag is a short form whose stream begins 00.
  EXPECT_FALSE(Expand(out, &back, false));
}

TEST_F(CompressTest, CompressionFailsWhenItDoesNotFit) {
  Bytes out;
  // Noise does not get smaller, and the headers come on top, so the result exceeds a capacity
  // equal to the input length.
  Bytes noise = Random(1000);
  EXPECT_FALSE(Compress(noise, 1000, kCompressOwn, false, &out));
  EXPECT_FALSE(Compress(noise, 1000, kCompressGzip, false, &out));
  // One byte of capacity can't hold even the 01 78 DA that starts the short form.
  EXPECT_FALSE(Compress(Compressible(100), 1, kCompressOwn, false, &out));
  // Mode 4 lies just above the values 1 to 3 that the extensions map to. The next line repeats the
  // call with a known mode and succeeds, which shows that input and capacity were not the cause.
  EXPECT_FALSE(Compress(Compressible(100), 100, 4, false, &out)) << "unknown mode";
  EXPECT_TRUE(Compress(Compressible(100), 100, kCompressPack, false, &out));
  u32 zero = 0;
  u8 byte = 0;
  // An input of zero bytes is a failure, not an empty stream, although ten bytes of capacity are
  // stated.
  EXPECT_FALSE(CompressData(&byte, &zero, 10, kCompressOwn, false));
}

TEST_F(CompressTest, LongFormInflatesToItsStoredLength) {
  Bytes data = Compressible(1000);
  Bytes stream;
  ASSERT_TRUE(Compress(data, 1000, kCompressOwn, true, &stream));
  // 1000 is 0x03E8, stored as E8 03.
  ASSERT_EQ(Bytes(stream.begin(), stream.begin() + 4), (Bytes{0x01, 0x00, 0xE8, 0x03}));
  Bytes out;
  ASSERT_TRUE(Expand(stream, &out, true));
  EXPECT_EQ(out, data);
  // A stored length below the real one is too small an output: failure.
  stream[2] = 0xE7;
  // The stored length is now 0x03E7, which is 999: a single missing byte is enough to fail.
  EXPECT_FALSE(Expand(stream, &out, true));
}

TEST_F(CompressTest, OutputIsBoundedByTheHint) {
  // 1 MiB of zeros compresses to about 1 KiB: more than four times plus
  // 16 KiB, so it needs the hint.
  Bytes zeros(1 << 20, 0);
  Bytes stream;
  ASSERT_TRUE(Compress(zeros, static_cast<u32>(zeros.size()), kCompressOwn, false, &stream));
  // Keeps the test meaningful: for fewer than 4096 bytes, four times the size plus 16 KiB stays
  // below 32 KiB, far from the 1 MiB needed. If the stream were much larger, the call without a
  // hint could succeed.
  ASSERT_LT(stream.size(), 4096u);
  Bytes out;
  EXPECT_FALSE(Expand(stream, &out));
  // A hint that is itself too small does not help; the next call passes the exact size and
  // succeeds.
  EXPECT_FALSE(Expand(stream, &out, false, 1000));
  ASSERT_TRUE(Expand(stream, &out, false, 1 << 20));
  EXPECT_EQ(out.size(), zeros.size());
}

TEST_F(CompressTest, DamagedStreamsFail) {
  // Large enough that a cut file still yields data before its end: zlib's
  // reader reports that only when the file is closed.
  Bytes data = Compressible(20000);
  Bytes own;
  ASSERT_TRUE(Compress(data, 20000, kCompressOwn, false, &own));
  Bytes gz;
  ASSERT_TRUE(Compress(data, 20000, kCompressGzip, false, &gz));
  Bytes out;
  for (const Bytes* form : {&own, &gz}) {
    // Cutting six bytes takes the four-byte check value of a zlib stream and the end of its data,
    // but only part of the eight-byte gzip trailer. Cutting half removes compressed data in both
    // forms.
    for (size_t cut : {size_t{6}, form->size() / 2}) {
      Bytes truncated(form->begin(), form->end() - cut);
      EXPECT_FALSE(Expand(truncated, &out)) << "truncated by " << cut << (form == &gz ? " gzip" : " own");
    }
    Bytes flipped = *form;
    flipped[flipped.size() / 2] ^= 0x5A;
    EXPECT_FALSE(Expand(flipped, &out)) << "corrupted " << (form == &gz ? "gzip" : "own");
  }
  // A wrong check value of a gzip file.
  Bytes badCrc = gz;
  // A gzip file ends with four bytes of CRC-32 and four bytes of length, so this changes the
  // lowest CRC byte. The data still inflates completely; only the comparison of the check value
  // can reject it.
  badCrc[badCrc.size() - 8] ^= 1;
  EXPECT_FALSE(Expand(badCrc, &out));
}

TEST_F(CompressTest, InteroperatesWithPythonZlib) {
  Bytes data = Compressible(1000);
  // Python's stream into ours: a plain zlib stream and the short form.
  WriteFile(Path("plain"), data);
  // Level 9 matters: it makes zlib write 78 DA at the start, the same two bytes our own streams
  // carry. A stream beginning 78 01 is among the unrecognised blocks of the first test.
  ASSERT_TRUE(Python("d = open(sys.argv[1], 'rb').read()\nopen(sys.argv[2], 'wb').write(zlib.compress(d, 9))",
                     Path("plain"), Path("py.z")));
  Bytes stream = ReadFile(Path("py.z"));
  ASSERT_LT(stream.size(), 60u);
  Bytes out;
  ASSERT_TRUE(Expand(stream, &out));
  EXPECT_EQ(out, data);
  Bytes shortForm = {0x01};
  shortForm.insert(shortForm.end(), stream.begin(), stream.end());
  ASSERT_TRUE(Expand(shortForm, &out));
  EXPECT_EQ(out, data);

  // Ours into Python: the stream behind the one-byte header.
  Bytes own;
  ASSERT_TRUE(Compress(data, 1000, kCompressOwn, false, &own));
  WriteFile(Path("ours.z"), own);
  ASSERT_TRUE(
      Python("d = open(sys.argv[1], 'rb').read()\nopen(sys.argv[2], 'wb').write(zlib.decompress(d[1:]))",
             Path("ours.z"), Path("ours.out")));
  EXPECT_EQ(ReadFile(Path("ours.out")), data);
}

TEST_F(CompressTest, GzipInteroperatesWithGzipAndPython) {
  Bytes data = Compressible(20000);
  Bytes gz;
  ASSERT_TRUE(Compress(data, 20000, kCompressGzip, false, &gz));
  ASSERT_EQ(Bytes(gz.begin(), gz.begin() + 2), (Bytes{0x1F, 0x8B}));
  WriteFile(Path("ours.gz"), gz);
  EXPECT_EQ(std::system(("gzip -t '" + Path("ours.gz") + "'").c_str()), 0);
  ASSERT_TRUE(Python("open(sys.argv[2], 'wb').write(gzip.decompress(open(sys.argv[1], 'rb').read()))",
                     Path("ours.gz"), Path("ours.plain")));
  EXPECT_EQ(ReadFile(Path("ours.plain")), data);

  // Python's gzip file, expanding to more than three times its size, so the
  // read buffer grows.
  WriteFile(Path("plain"), data);
  ASSERT_TRUE(Python("open(sys.argv[2], 'wb').write(gzip.compress(open(sys.argv[1], 'rb').read()))",
                     Path("plain"), Path("py.gz")));
  Bytes out;
  ASSERT_TRUE(Expand(ReadFile(Path("py.gz")), &out));
  EXPECT_EQ(out, data);
}

TEST_F(CompressTest, ExtensionsMapToModes) {
  struct Case {
    const char* extension;
    bool known;
    u32 mode;
  };
  // Letter case is ignored, and both an unlisted and an empty extension are unknown. The mode is
  // compared only for known extensions, so nothing is required of it after a refusal.
  const Case cases[] = {{"z", true, 1}, {"GZ", true, 2}, {"Pz", true, 3}, {"zip", false, 0}, {"", false, 0}};
  for (const Case& c : cases) {
    u32 mode = 0;
    EXPECT_EQ(CompressionModeOfExtension(c.extension, &mode), c.known) << c.extension;
    if (c.known) {
      EXPECT_EQ(mode, c.mode) << c.extension;
    }
  }
}

TEST_F(CompressTest, CommandsCompressAndExpandFiles) {
  Bytes data = Compressible(4000);
  std::string file = Path("data.txt");
  WriteFile(file, data);

  // The extension is appended as it was typed, so the new file ends in .GZ and not in .gz. That
  // leaves room for the separate .gz file made further down.
  EXPECT_TRUE(CompressCommand(("-extension GZ -path \"" + file + "\"").c_str()));
  ASSERT_TRUE(OsTestRoot::Exists(file + ".GZ"));
  EXPECT_EQ(std::system(("gzip -t '" + file + ".GZ'").c_str()), 0);
  EXPECT_FALSE(CompressCommand(("-extension zip -path \"" + file + "\"").c_str()));
  EXPECT_FALSE(CompressCommand(("-extension gzip -path \"" + file + "\"").c_str()));
  EXPECT_FALSE(CompressCommand("-extension gz"));
  EXPECT_FALSE(OsTestRoot::Exists(file + ".zip"));

  u32 written = 0;
  ASSERT_TRUE(CompressFile(file.c_str(), "z", &written));
  EXPECT_EQ(ReadFile(file + ".z").size(), written);
  // A null extension selects gz, as the next line shows.
  EXPECT_TRUE(CompressFile(file.c_str(), nullptr, &written));
  EXPECT_TRUE(OsTestRoot::Exists(file + ".gz"));

  // Expanding replaces the file the name leads to; the form comes from the
  // content, not the extension.
  std::rename((file + ".GZ").c_str(), (file + ".z").c_str());
  // The old content is replaced by three bytes first, so finding the original data afterwards
  // proves that the expansion wrote the file. The source now has a .z name but gzip content.
  WriteFile(file, {'o', 'l', 'd'});
  ASSERT_TRUE(ExpandCommand(("-path " + file + ".z").c_str()));
  EXPECT_EQ(ReadFile(file), data);
  ASSERT_TRUE(ExpandFile((file + ".gz").c_str(), &written));
  EXPECT_EQ(written, data.size());

  EXPECT_FALSE(ExpandFile(Path("missing.gz").c_str(), nullptr));
  EXPECT_FALSE(ExpandFile(file.c_str(), nullptr)) << "unknown extension";
  EXPECT_FALSE(ExpandCommand("-file x.gz"));
  std::string noise = Path("noise.bin");
  WriteFile(noise, Random(3000));
  // The refused compression must also leave no .gz file behind, which the next line checks.
  EXPECT_FALSE(CompressFile(noise.c_str(), "gz", nullptr)) << "data that does not shrink";
  EXPECT_FALSE(OsTestRoot::Exists(noise + ".gz"));
}

}  // namespace
