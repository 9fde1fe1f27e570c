// Native messaging: the message grammar and its encodings against a fake
// plug-in object, the frame loop over files (hostile lengths included),
// secrets kept out of the dumps, and the ping-pong check of a channel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/Buffer.h"
#include "core/Encoding.h"
#include "core/PluginMessage.h"
#include "core/ReverseDigest.h"
#include "system/OsTestRoot.h"

namespace {

std::string B64(const std::string& text) {
  char* encoded = Base64Encode(text.data(), static_cast<u32>(text.size()));
  std::string out = encoded ? encoded : "";
  std::free(encoded);
  return out;
}

std::string Hex(const std::string& text) {
  char* encoded = HexEncodeDup(text.data(), static_cast<u32>(text.size()));
  std::string out = encoded ? encoded : "";
  std::free(encoded);
  return out;
}

struct FakePlugin {
  std::map<std::string, std::string> properties{{"version", "1.2.3"}};
  std::vector<std::string> list{"alpha", "beta"};
  std::vector<std::string> invoked;
  int finalized = 0;
};
FakePlugin* g_fake = nullptr;

char* Dup(const std::string& s) { return strdup(s.c_str()); }

const PluginEntries kFakeEntries = {
    [] { return static_cast<void*>(g_fake); },
    [](void* plugin) { ++static_cast<FakePlugin*>(plugin)->finalized; },
    [](void* plugin, const char* name) -> char* {
      auto& p = static_cast<FakePlugin*>(plugin)->properties;
      auto it = p.find(name);
      return it == p.end() ? nullptr : Dup(it->second);
    },
    [](void* plugin, const char* name, const char* value) {
      static_cast<FakePlugin*>(plugin)->properties[name] = value;
      return true;
    },
    [](void* plugin, const char* name, const char* index) -> char* {
      auto& list = static_cast<FakePlugin*>(plugin)->list;
      const size_t i = std::strtoul(index, nullptr, 10);
      return std::strcmp(name, "items") == 0 && i < list.size() ? Dup(list[i]) : nullptr;
    },
    [](void* plugin, const char* name) -> u32 {
      static_cast<FakePlugin*>(plugin)->invoked.push_back(name);
      return std::strcmp(name, "sign") == 0 ? 0u : 7u;
    },
};

class PluginMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake_;
    PluginRegisterEntries(&kFakeEntries);
  }
  void TearDown() override {
    PluginRegisterEntries(nullptr);
    g_fake = nullptr;
  }

  // The reply to one request; "<none>" when there is none.
  std::string Process(const std::string& request) {
    std::vector<char> text(request.begin(), request.end());
    text.push_back('\0');
    char* reply = nullptr;
    if (!PluginProcessMessage(&fake_, text.data(), &reply)) return "<none>";
    std::string out = reply;
    std::free(reply);
    return out;
  }

  // Writes frames into a file and runs the loop over it; the reply file.
  std::string RunFile(const std::string& input) {
    const std::string in = root_.Path("in.bin");
    const std::string out = root_.Path("out.bin");
    OsTestRoot::WriteText(in, input);
    PluginFileCommand(("-in " + in + " -out " + out).c_str());
    return OsTestRoot::ReadText(out);
  }

  static std::string Frame(const std::string& text) {
    const u32 n = static_cast<u32>(text.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + text;
  }

  OsTestRoot root_;
  FakePlugin fake_;
};

TEST_F(PluginMessageTest, GrammarAndEncodings) {
  const std::string plain = "getproperty version " + B64("1.2.3") + ";";
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case kCases[] = {
      {"getproperty version", plain},
      {"GETPROPERTY version", plain},
      {"B64:" + B64("getproperty version"), "B64:" + B64(plain)},
      {"HEX-" + Hex("getproperty version"), "HEX-" + Hex(plain)},
      {"{\"text\":\"getproperty version\"}", "\"" + plain + "\""},
      {"\"getproperty version\"", "\"" + plain + "\""},
      {"{\"text\":\"B64:" + B64("getproperty version") + "\"}", "\"B64:" + B64(plain) + "\""},
      {"getproperty missing", ""},
      {"enumproperty items", "enumproperty items " + B64("alpha") + " " + B64("beta") + ";"},
      {"enumproperty nothing", "enumproperty nothing;"},
      {"setproperty a ;invoke sign", "setproperty a 0;invoke sign 0;"},
      {"invoke other", "invoke other 7;"},
      {"foo bar baz", "foo bar baz;"},
      {"foo bar baz qux", "foo bar baz qux;"},
      {"foo", ""},
      // An empty command ends the message; what follows is not run.
      {"foo bar;;invoke sign", "foo bar;"},
      {"setproperty a !!!;foo x", "foo x;"},
      {"", "<none>"},
      {"B64:***", "<none>"},
      {"HEX:4", "<none>"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Process(c.request), c.reply) << c.request;
  }
  EXPECT_EQ(fake_.properties["a"], "");
  EXPECT_EQ(fake_.invoked, (std::vector<std::string>{"sign", "other"})) << "nothing ran after an empty command";
}

// The wrapper read and written as JSON: white space, escapes and \u
// sequences in, the reply a JSON string with its quotes escaped; what is
// not JSON keeps the byte rules of the wrapper.
TEST_F(PluginMessageTest, WrapperIsJson) {
  const std::string plain = "getproperty version " + B64("1.2.3") + ";";
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case kCases[] = {
      {" {\n\t\"text\" : \"getproperty version\" } \r\n", "\"" + plain + "\""},
      {"{\"id\":7,\"text\":\"getproperty version\",\"more\":[1,{\"a\":null},true]}", "\"" + plain + "\""},
      {"{\"text\":\"ignored\",\"text\":\"getproperty version\"}", "\"" + plain + "\""},
      {"{\"t\\u0065xt\":\"g\\u0065tproperty\\u0020version\"}", "\"" + plain + "\""},
      {"\"foo say \\\"hi\\\" \\\\ \\/\"", "\"foo say \\\"hi\\\" \\\\ /;\""},
      {"{\"text\":\"foo tab\\tand\\nline\"}", "\"foo tab\\tand\\nline;\""},
      {"{\"text\":\"foo \\u00e9\\u20ac \\ud83d\\ude00\"}", "\"foo \xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80;\""},
      {"{\"text\":\"foo \xC3\xA9\"}", "\"foo \xC3\xA9;\""},
      // Not JSON: the byte rules of the wrapper, as before.
      {"{\"text\":\"foo a\"b\"}", "\"foo a\\\"b;\""},
      {"\"foo a\"b\"", "\"foo a\\\"b;\""},
      {"{\"text\":\"foo \\ud83d\"}", "\"foo \\\\ud83d;\""},
      // A member that is no string, or no member "text": no wrapper, the text
      // itself the payload.
      {"{\"text\":5}", ""},
      {"{\"other\":\"foo x\"}", "{\"other\":\"foo x\"};"},
      // A zero byte would cut the payload short: refused.
      {"{\"text\":\"foo \\u0000 x\"}", "<none>"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Process(c.request), c.reply) << c.request;
  }
}

TEST_F(PluginMessageTest, SetPropertyDecodesItsValueAndGetReturnsIt) {
  EXPECT_EQ(Process("setproperty data " + B64("x y;z")), "setproperty data 0;");
  EXPECT_EQ(fake_.properties["data"], "x y;z");
  EXPECT_EQ(Process("getproperty data"), "getproperty data " + B64("x y;z") + ";");
}

TEST_F(PluginMessageTest, EnumerationStopsAtItsLastIndex) {
  fake_.list.assign(1200, "i");
  const std::string reply = Process("enumproperty items");
  size_t items = 0;
  for (size_t at = reply.find(' ' + B64("i")); at != std::string::npos; at = reply.find(' ' + B64("i"), at + 1)) {
    ++items;
  }
  EXPECT_EQ(items, 1000u);
  EXPECT_EQ(reply.back(), ';');
}

TEST_F(PluginMessageTest, FileLoopAnswersEachFrameAndFinalizes) {
  const std::string replies = RunFile(Frame("getproperty version") + Frame("foo bar") + Frame("invoke sign"));
  EXPECT_EQ(replies, Frame("getproperty version " + B64("1.2.3") + ";") + Frame("foo bar;") + Frame("invoke sign 0;"));
  EXPECT_EQ(fake_.finalized, 1);
  EXPECT_FALSE(PluginIsNativeChannel());
}

TEST_F(PluginMessageTest, FileLoopEndsCleanlyOnBrokenFrames) {
  struct Case {
    const char* what;
    std::string input;
    std::string replies;
  };
  const std::string first = Frame("foo bar");
  const Case kCases[] = {
      {"a zero length ends the loop", Frame("foo bar") + Frame("") + Frame("foo baz"), Frame("foo bar;")},
      {"the largest length is refused", first + std::string("\xFF\xFF\xFF\xFF", 4) + "foo", Frame("foo bar;")},
      {"a length above the limit is refused", first + std::string("\x01\x00\x00\x10", 4) + "x", Frame("foo bar;")},
      {"a short body ends the loop", first + std::string("\x20\x00\x00\x00", 4) + "foo", Frame("foo bar;")},
      {"a short prefix ends the loop", first + std::string("\x05\x00", 2), Frame("foo bar;")},
      {"an undecodable message ends the loop", first + Frame("B64:%%%%") + Frame("foo x"), Frame("foo bar;")},
  };
  for (const Case& c : kCases) {
    fake_.finalized = 0;
    EXPECT_EQ(RunFile(c.input), c.replies) << c.what;
    EXPECT_EQ(fake_.finalized, 1) << c.what;
  }
}

TEST_F(PluginMessageTest, HashPrefixMakesTheWholeFileOneRequest) {
  EXPECT_EQ(RunFile("####foo bar;invoke sign"), Frame("foo bar;invoke sign 0;"));
}

TEST_F(PluginMessageTest, WithoutAPluginObjectCommandsAreRefused) {
  PluginRegisterEntries(nullptr);
  EXPECT_EQ(RunFile(Frame("getproperty version;setproperty a " + B64("b") + ";invoke sign;foo bar")),
            Frame("invoke sign 50;foo bar;"));
}

TEST_F(PluginMessageTest, SecretValuesAreMaskedForDumps) {
  // The plug-in's secret names too: the data to be signed, a token's data.
  const std::string text = "setproperty pin " + B64("123456") +
                           ";setproperty data abc;foo password hunter2;setproperty TokenData x;setproperty label y";
  char* masked = PluginMaskMessage(text.c_str(), static_cast<u32>(text.size()));
  ASSERT_NE(masked, nullptr);
  EXPECT_STREQ(masked,
               "setproperty pin ********;setproperty data ********;foo password ********;setproperty TokenData "
               "********;setproperty label y");
  std::free(masked);
  // A wrapped request is masked as its payload, escapes decoded.
  const std::string wrapped = "{ \"text\" : \"setproperty \\u0070in " + B64("123456") + "\" }";
  masked = PluginMaskMessage(wrapped.c_str(), static_cast<u32>(wrapped.size()));
  ASSERT_NE(masked, nullptr);
  EXPECT_STREQ(masked, "setproperty pin ********");
  std::free(masked);
}

std::vector<u8> g_lastBlock;
u32 EchoChannel(u8* block, u32* length, u32) {
  g_lastBlock.assign(block, block + *length);
  return ReverseWithDigest(block, *length) == CKR_OK ? 0 : 6;
}
u32 DamagingChannel(u8* block, u32* length, u32 capacity) {
  const u32 rv = EchoChannel(block, length, capacity);
  block[0] ^= 1;
  return rv;
}
u32 FailingChannel(u8*, u32*, u32) { return 0x30; }

TEST(PingPongTest, ChannelsAndTheirFailures) {
  OsTestRoot root;
  EXPECT_EQ(PingPongTest(3), 0x54u);
  PingPongRegisterChannel(kPingPongPkcs11, nullptr);
  EXPECT_EQ(PingPongTest(kPingPongPkcs11), kPluginNotAvailable);
  PingPongRegisterChannel(kPingPongPkcs11, EchoChannel);
  EXPECT_EQ(PingPongTest(kPingPongPkcs11), 0u);
  EXPECT_EQ(g_lastBlock.size(), 2048u + 255u) << "the last exchange is the longest";
  PingPongRegisterChannel(kPingPongPkcs11, DamagingChannel);
  EXPECT_EQ(PingPongTest(kPingPongPkcs11), 6u);
  PingPongRegisterChannel(kPingPongCache, FailingChannel);
  EXPECT_EQ(PingPongTest(kPingPongCache), 0x30u);
  PingPongRegisterChannel(kPingPongPkcs11, nullptr);
  PingPongRegisterChannel(kPingPongCache, nullptr);
  // A block whose trailer was altered is refused by the far side.
  std::vector<u8> block(64, 0x11);
  EXPECT_EQ(ReverseWithDigest(block.data(), static_cast<u32>(block.size())), CKR_FUNCTION_FAILED);
}

TEST(TpmRequestTest, ForwardsToTheRegisteredCommand) {
  char* reply = nullptr;
  EXPECT_EQ(HelperTpmRequest("list", &reply), kPluginNotAvailable);
  EXPECT_EQ(reply, nullptr);
  TpmRegisterCommand([](const char* text, char** out) -> u32 {
    *out = strdup(text);
    return 0;
  });
  EXPECT_EQ(HelperTpmRequest("list", &reply), 0u);
  ASSERT_NE(reply, nullptr);
  EXPECT_STREQ(reply, "list");
  std::free(reply);
  TpmRegisterCommand(nullptr);
}

}  // namespace
