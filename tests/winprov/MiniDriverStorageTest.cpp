// The stored form of the minidriver's card file system, on a context
// without a token: the DER rows of the data objects byte for byte, their
// padding, the public and private split, decoding that stops at a foreign
// element, the names and roles of elements, and the card identifier; then
// the fuzz corpora of the object reader and the container map reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../fuzz/MiniDriverStorageFuzzTarget.h"
#include "common/CorpusReplay.h"
#include "common/TraceLines.h"
#include "core/ContextLifetime.h"
#include "core/Trace.h"
#include "tokens/SmartCardGuid.h"

namespace {

using Bytes = std::vector<u8>;

Bytes Encode(CMiniDriverContext& context, bool isPrivate) {
  u8* value = nullptr;
  u32 length = 0;
  EXPECT_TRUE(context.EncodeStorage(1, isPrivate, &value, &length));
  Bytes out(value, value + length);
  context.Free(value);
  return out;
}

void AddFile(CMiniDriverContext& context, const char* directory, const char* file, u32 access, const Bytes& content) {
  MiniDriverElement* e = context.NewFileElement(directory, file, access, content.data(), static_cast<u32>(content.size()));
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(context.AddElement(e));
}

class MiniDriverStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    ContextEnsure(false);
    TraceLines::Clear();
    TraceSetCallback(TraceLines::Collect);
  }
  void TearDown() override { TraceSetCallback(nullptr); }
};

TEST_F(MiniDriverStorage, AFileIsOneElementOfItsDirectoryNameAccessAndContent) {
  fuzz::MiniDriverBareContext bare;
  AddFile(bare.context, nullptr, "cardid", 3, {0x01, 0x02});
  const Bytes expected = {0xA2, 0x11, 0x0C, 0x00, 0x0C, 0x06, 'c', 'a', 'r', 'd', 'i', 'd',
                          0x02, 0x01, 0x03, 0x04, 0x02, 0x01, 0x02};
  EXPECT_EQ(Encode(bare.context, false), expected);
  EXPECT_EQ(TraceLines::Count("MD - Encoded size 19 bytes (real 19)"), 1u);
  // A directory has its name and access only; access 0 is not written.
  fuzz::MiniDriverBareContext directory;
  AddFile(directory.context, "mscp", nullptr, 1, {});
  AddFile(directory.context, "mscp", "x", 0, {});
  EXPECT_EQ(Encode(directory.context, false),
            (Bytes{0xA2, 0x09, 0x0C, 0x04, 'm', 's', 'c', 'p', 0x02, 0x01, 0x01, 0xA2, 0x09, 0x0C, 0x04, 'm', 's', 'c',
                   'p', 0x0C, 0x01, 'x'}));
}

TEST_F(MiniDriverStorage, TheValueIsPaddedToTheWriteBlockSize) {
  struct Case {
    u32 block;
    u32 contentLength;
    u32 stored;
  };
  // Encodings of 10, 192 and 193 bytes in blocks of 192, and of 112 bytes
  // unpadded.
  const Case cases[] = {{192, 0, 192}, {192, 178, 192}, {192, 179, 384}, {0, 100, 112}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentLength);
    fuzz::MiniDriverBareContext bare(c.block);
    AddFile(bare.context, nullptr, "f", 1, Bytes(c.contentLength, 0x55));
    const Bytes value = Encode(bare.context, false);
    EXPECT_EQ(value.size(), c.stored);
    // The padding is zeros, and decoding stops there with success.
    fuzz::MiniDriverBareContext back;
    EXPECT_TRUE(back.context.DecodeStorage(1, false, value.data(), static_cast<u32>(value.size())));
    ASSERT_NE(back.context.FindFile(nullptr, "F"), nullptr);
    EXPECT_EQ(back.context.FindFile(nullptr, "f")->contentLength, c.contentLength);
  }
  // An empty file system in blocks of 192 is one zero block.
  fuzz::MiniDriverBareContext empty(192);
  EXPECT_EQ(Encode(empty.context, false), Bytes(192, 0));
}

TEST_F(MiniDriverStorage, APrivateFileStandsInThePublicObjectWithoutItsContent) {
  fuzz::MiniDriverBareContext bare;
  AddFile(bare.context, nullptr, "secret", 5, {0xAA, 0xBB});
  AddFile(bare.context, nullptr, "open", 1, {0xCC});
  const Bytes secretPublic = {0xA2, 0x0D, 0x0C, 0x00, 0x0C, 0x06, 's', 'e', 'c', 'r', 'e', 't', 0x02, 0x01, 0x05};
  const Bytes open = {0xA2, 0x0E, 0x0C, 0x00, 0x0C, 0x04, 'o', 'p', 'e', 'n', 0x02, 0x01, 0x01, 0x04, 0x01, 0xCC};
  Bytes publicValue = secretPublic;
  publicValue.insert(publicValue.end(), open.begin(), open.end());
  EXPECT_EQ(Encode(bare.context, false), publicValue);
  const Bytes privateValue = {0xA2, 0x11, 0x0C, 0x00, 0x0C, 0x06, 's', 'e', 'c', 'r',
                              'e',  't',  0x02, 0x01, 0x05, 0x04, 0x02, 0xAA, 0xBB};
  EXPECT_EQ(Encode(bare.context, true), privateValue);
  // The private object read first keeps its content when the public one
  // (without it) is read after it.
  fuzz::MiniDriverBareContext back;
  ASSERT_TRUE(back.context.DecodeStorage(1, true, privateValue.data(), static_cast<u32>(privateValue.size())));
  ASSERT_TRUE(back.context.DecodeStorage(1, false, publicValue.data(), static_cast<u32>(publicValue.size())));
  const MiniDriverElement* secret = back.context.FindFile(nullptr, "secret");
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(Bytes(secret->content, secret->content + secret->contentLength), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(secret->role, 1u);
}

TEST_F(MiniDriverStorage, DecodingTakesContainersAndStopsAtAForeignElement) {
  fuzz::MiniDriverBareContext bare;
  // A container: index 3, flags 1, key spec 2, 2048 bits, key id "k1", name "N".
  const Bytes container = {0xA1, 0x16, 0x02, 0x01, 0x03, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02,
                           0x02, 0x02, 0x08, 0x00, 0x04, 0x02, 'k',  '1',  0x0C, 0x01, 'N', 0x05, 0x00};
  Bytes value = container;
  const Bytes foreign = {0x30, 0x03, 0x02, 0x01, 0x01};
  value.insert(value.end(), foreign.begin(), foreign.end());
  value.insert(value.end(), {0xA2, 0x04, 0x0C, 0x00, 0x0C, 0x00});
  EXPECT_FALSE(bare.context.DecodeStorage(2, false, value.data(), static_cast<u32>(value.size())));
  EXPECT_EQ(TraceLines::Count("MD - Decode admin virtual file system ... FAILED"), 1u);
  EXPECT_EQ(TraceLines::Count("MD - Ignored der value (0 bytes)"), 1u);
  // What came before the foreign element stays.
  const MiniDriverElement* c = bare.context.FindContainer(3, 2);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->containerFlags, 1u);
  EXPECT_EQ(c->keyBits, 2048u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c->keyId), c->keyIdLength), "k1");
  EXPECT_STREQ(c->fileName, "N");
  EXPECT_EQ(c->role, 2u);
  EXPECT_EQ(bare.Count(kMdElementFile), 0u);
  // Broken elements fail without taking anything.
  struct Case {
    Bytes value;
    const char* message;
  };
  const Case cases[] = {
      {{0xA2, 0x03, 0x02, 0x01, 0x01}, "MD - Directory missing"},
      {{0xA1, 0x03, 0x04, 0x01, 0x01}, "MD - Index missing"},
      {{0xA1, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, "MD - KeySpec missing"},
      {{0xA1, 0x0C, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, "MD - KeyId missing"},
      {{0xA2, 0x7F, 0x0C, 0x00}, "MD - Failed to get elem top sequence"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    TraceLines::Clear();
    fuzz::MiniDriverBareContext broken;
    EXPECT_FALSE(broken.context.DecodeStorage(1, false, k.value.data(), static_cast<u32>(k.value.size())));
    EXPECT_EQ(TraceLines::Count(k.message), 1u);
    EXPECT_EQ(broken.context.elementCount, 0u);
  }
}

TEST_F(MiniDriverStorage, NamesRolesAndTheListKeepTheirRules) {
  struct NameCase {
    const char* name;
    bool valid;
  };
  const NameCase names[] = {{"", false},          {"a", true},        {"abcdefgh", true}, {"abcdefghi", false},
                            {"a?b", false},       {"a|b", false},     {"a\\b", false},    {"a/b", false},
                            {"a\x1f", false},     {"\xE9t\xE9", true}, {"a b", true},      {"a\"", false}};
  for (const NameCase& c : names) EXPECT_EQ(MiniDriverValidName(c.name), c.valid) << c.name;
  // Element roles: files by access, directories by theirs.
  const u32 fileRoles[] = {0, 1, 1, 2, 0, 1, 2, 0};
  for (u32 access = 0; access < 8; ++access) EXPECT_EQ(MiniDriverElementRole(false, access), fileRoles[access]);
  EXPECT_EQ(MiniDriverElementRole(true, 2), 1u);
  EXPECT_EQ(MiniDriverElementRole(true, 3), 0u);
  // The list grows by blocks and a lookup ignores ASCII case.
  fuzz::MiniDriverBareContext bare;
  for (int i = 0; i < 25; ++i) AddFile(bare.context, nullptr, ("f" + std::to_string(i)).c_str(), 1, {});
  AddFile(bare.context, "mscp", nullptr, 1, {});
  AddFile(bare.context, "mscp", "cmapfile", 1, {0x01});
  EXPECT_EQ(bare.context.elementCount, 27u);
  EXPECT_EQ(bare.context.elementCapacity, 30u);
  EXPECT_NE(bare.context.FindFile("MSCP", "CMAPFILE"), nullptr);
  EXPECT_TRUE(bare.context.NameExists(nullptr, "MSCP"));
  // The same identity replaces the element.
  AddFile(bare.context, "mscp", "CMAPFILE", 1, {0x02, 0x03});
  EXPECT_EQ(bare.context.elementCount, 27u);
  EXPECT_EQ(bare.context.FindFile("mscp", "cmapfile")->contentLength, 2u);
  bare.context.RemoveElement(bare.context.FindFile(nullptr, "f3"));
  EXPECT_EQ(bare.context.FindFile(nullptr, "f3"), nullptr);
  EXPECT_NE(bare.context.FindFile(nullptr, "f24"), nullptr);
}

TEST_F(MiniDriverStorage, TheCardIdentifierComesFromTheSerialText) {
  struct Case {
    const char* serial;
    Bytes guid;
  };
  const Case cases[] = {
      {"1234", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34}},
      {"00112233445566778899AABBCCDDEEFF",
       {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
      {"card serial no 0042",
       {0xEE, ' ', 's', 'e', 'r', 'i', 'a', 'l', ' ', 'n', 'o', ' ', '0', '0', '4', '2'}},
  };
  for (const Case& c : cases) {
    u8 guid[16] = {};
    ASSERT_TRUE(SmartCardGuidFromText(c.serial, guid, 16)) << c.serial;
    EXPECT_EQ(Bytes(guid, guid + 16), c.guid) << c.serial;
  }
  u8 small[15];
  EXPECT_FALSE(SmartCardGuidFromText("12", small, 15));
}

TEST(MiniDriverStorageCorpus, ReplaysEveryInput) {
  ContextEnsure(false);
  testcorpus::Replay("mdstorage", fuzz::MiniDriverStorageFuzzOne);
  testcorpus::Replay("mdmap", fuzz::MiniDriverMapFuzzOne);
}

}  // namespace
